// Objective measures of the echo canceller on speech through a synthetic room: lag,
// time to alignment, ERLE on far-end-only stretches and near-end loss in double talk.
#include <cstdio>
#include <vector>

#include "audio/conch/echo/echo_canceller.h"
#include "audio/conch/echo/testing/echo_scenario.h"
#include "gtest/gtest.h"
#include "speech/audio/base/testing/audio_test_tools.h"
#include "speech/audio/base/testing/require_tools.h"

namespace lumo_audio_conch {
namespace {

using test::EchoScenario;

EchoCancellerConfig FrontEndConfig(int references, int probes) {
  EchoCancellerConfig config(references, probes);
  config.order = 4;
  config.forgetting_factor = 0.995f;
  config.update_rate_sec = references == 1 ? 0.5f : 1.5f;
  config.hop_factor = 4;
  config.probe_channels_to_align.clear();
  for (int c = 0; c < probes; ++c) config.probe_channels_to_align.push_back(c);
  return config;
}

struct Result {
  int aligned_at = -1;
  int32_t lag = -1;
  std::vector<std::vector<int32_t>> output;
  float suppression_db = 0;
};

Result RunCanceller(const EchoCancellerConfig& config, const std::vector<std::vector<int32_t>>& refs,
                    const std::vector<std::vector<int32_t>>& mics) {
  EchoCanceller ec(16000, 500, 500, 10, 0.2f, config);
  Result r;
  r.output.resize(mics.size());
  const int length = static_cast<int>(mics[0].size());
  auto collect = [&](int n) {
    for (size_t c = 0; c < mics.size(); ++c) {
      r.output[c].insert(r.output[c].end(), ec.erased_channels()[c], ec.erased_channels()[c] + n);
    }
  };
  for (int i = 0; i + 160 <= length; i += 160) {
    std::vector<const int32_t*> ref, mic;
    for (const auto& x : refs) ref.push_back(x.data() + i);
    for (const auto& x : mics) mic.push_back(x.data() + i);
    collect(ec.AddReference(ref, 160));
    collect(ec.ProcessProbeSamples(mic, 160));
    if (r.aligned_at < 0 && ec.state() == EraserState::kErasing) {
      r.aligned_at = i + 160;
      r.lag = ec.alignment_result().lag_samples;
    }
    if (i + 160 == length * 2 / 3 / 160 * 160) r.suppression_db = ec.GetSuppressionLevelDb();
  }
  collect(ec.SwitchToPassingThrough());
  return r;
}

class EchoCancellerObjectiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOLS("espeak-ng", "sox");
  }
};

TEST_F(EchoCancellerObjectiveTest, MonoAcrossBulkDelays) {
  for (int delay_ms : {5, 10, 15, 20, 25}) {
    EchoScenario s;
    std::string error;
    ASSERT_TRUE(test::MakeEchoScenario(delay_ms, 15.0, &s, &error)) << error;
    Result r = RunCanceller(FrontEndConfig(1, 1), {s.far_end}, {s.mic});
    ASSERT_GT(r.aligned_at, 0) << delay_ms;
    ASSERT_EQ(r.output[0].size(), s.mic.size());
    const int converged = r.aligned_at + 3 * 16000;
    ASSERT_LT(converged, s.double_talk_begin);
    const double erle = test::Erle(s.mic, r.output[0], converged, s.double_talk_begin);
    const double loss =
        test::NearEndLossDb(s.near_end, r.output[0], s.double_talk_begin, s.double_talk_end);
    printf("delay %2d ms: lag %d (true %d), aligned after %.2f s, ERLE %.1f dB, "
           "suppression %.1f dB, near-end loss %.2f dB\n",
           delay_ms, r.lag, s.delay_samples, r.aligned_at / 16000.0, erle, r.suppression_db,
           loss);
    EXPECT_NEAR(r.lag, s.delay_samples, 3) << delay_ms;
    // Measured 28 to 29 dB with the noise 30 dB below the echo; near-end loss 0.01 dB.
    EXPECT_GT(erle, 25.0) << delay_ms;
    EXPECT_LT(std::abs(loss), 1.0) << delay_ms;
  }
}

TEST_F(EchoCancellerObjectiveTest, TwoMicsAndStereoReference) {
  EchoScenario s;
  std::string error;
  ASSERT_TRUE(test::MakeEchoScenario(15, 15.0, &s, &error)) << error;
  // Two mics: the second hears the echo 20 samples later and at 0.8 of the level.
  std::vector<int32_t> mic2(s.mic.size());
  for (size_t i = 0; i < s.mic.size(); ++i) {
    mic2[i] = static_cast<int32_t>((i >= 20 ? 0.8 * s.echo[i - 20] : 0.0) + s.near_end[i]);
  }
  Result two = RunCanceller(FrontEndConfig(1, 2), {s.far_end}, {s.mic, mic2});
  ASSERT_GT(two.aligned_at, 0);
  const int converged = two.aligned_at + 3 * 16000;
  const double erle0 = test::Erle(s.mic, two.output[0], converged, s.double_talk_begin);
  const double erle1 = test::Erle(mic2, two.output[1], converged, s.double_talk_begin);
  printf("2 mics: ERLE %.1f dB and %.1f dB\n", erle0, erle1);
  // Measured 17.5 dB and 18.0 dB. The multichannel eraser pauses its statistics for
  // order frames after any frame with a silent reference bin, which the pauses of the
  // speech make frequent; the single-channel eraser reaches 28 dB on the same mic.
  EXPECT_GT(erle0, 15.0);
  EXPECT_GT(erle1, 15.0);

  // Stereo reference stored as sum and difference: the right channel plays the far end
  // 3 ms later, and the mic hears both through the room.
  std::vector<int32_t> left = s.far_end, right(s.far_end.size(), 0);
  for (size_t i = 48; i < right.size(); ++i) right[i] = s.far_end[i - 48] / 2;
  const std::vector<int32_t> echo_left = test::Reverberate(s, left);
  const std::vector<int32_t> echo_right = test::Reverberate(s, right);
  std::vector<int32_t> mic_stereo(s.mic.size());
  for (size_t i = 0; i < mic_stereo.size(); ++i) {
    mic_stereo[i] = static_cast<int32_t>(static_cast<int64_t>(echo_left[i]) / 2 +
                                         echo_right[i] / 2 + s.near_end[i]);
  }
  Result stereo = RunCanceller(FrontEndConfig(2, 1), {left, right}, {mic_stereo});
  ASSERT_GT(stereo.aligned_at, 0);
  const double erle =
      test::Erle(mic_stereo, stereo.output[0], stereo.aligned_at + 3 * 16000, s.double_talk_begin);
  printf("stereo reference (sum/difference): ERLE %.1f dB\n", erle);
  EXPECT_GT(erle, 10.0);  // Measured 13.3 dB, bounded as the two mics above.
}

}  // namespace
}  // namespace lumo_audio_conch
