// The whole capture chain as a listener would hear it: espeak-ng speech through a
// synthetic room, a stereo loopback, fed as timestamped 10 ms blocks at 16 kHz and, made
// with sox, at 48 kHz stereo S32. Measured against the same run with the eraser entries
// disabled, so the high-pass filter counts alike in both. A failing run leaves its
// signals as WAV files for listening.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/test/test_mock_time_task_runner.h"
#include "gtest/gtest.h"
#include "speech/audio/base/testing/audio_test_tools.h"
#include "speech/audio/base/testing/require_tools.h"
#include "speech/audio/base/wav_writer.h"
#include "speech/audio/processor/pipeline_asr.h"
#include "speech/audio/processor/testing/block_feeder.h"
#include "speech/audio/processor/testing/capture_signals.h"
#include "speech/micro/testing/tone_hotword_data.h"
#include "audio/conch/echo/testing/echo_scenario.h"

namespace speech {
namespace audio {
namespace {

namespace conch_test = lumo_audio_conch::test;

// Positions and lengths in the tests count frames at this rate, also for the 48 kHz runs, because
// the chain's output is 16 kHz either way.
constexpr int kRate = 16000;
constexpr double kScenarioSeconds = 10.0;
using test::kToneAt;
using test::kToneSamples;
using test::Signals;
using test::Tone;
// Each run stops with a failure past this wall time (it needs about 10 s alone under
// the sanitizers); the four runs of a test stay within its CTest timeout.
constexpr auto kTimeBound = std::chrono::seconds(120);
// Measured 19.5 dB at 16 kHz and 22.5 dB at 48 kHz S32.
constexpr double kErleFloorDb = 15.0;

// What one pass through the chain leaves for the checks; a run stopped by the time bound returns
// what it had so far.
struct RunResult {
  std::vector<int32_t> output;  // Channel 0 at 16 kHz, placed by timestamp.
  // The first non-zero value the pipeline gives; 0 at the end means that it never aligned.
  int alignment_latency_ms = 0;
  bool detected = false;
  // Start of the capture block whose processing made the pipeline active, in 16 kHz frames from
  // the first capture block; -1 without a detection.
  int detected_at = -1;
  // Length of the second output of that same ProcessInput call, 0 if there was none.
  int pre_trigger_frames = 0;
};

// The iterators carry the length, so zero bytes inside the model survive the move into a string.
std::string ToneModel() {
  std::vector<uint8_t> bytes = micro::test::BuildToneHotwordData({});
  return std::string(bytes.begin(), bytes.end());
}

// Feeds both streams block by block into a fresh pipeline and lays its output on a time line that
// starts at the first capture block. Two runs on the same signals can then be compared sample by
// sample, whatever delay the chain adds.
RunResult RunChain(const std::vector<std::vector<int32_t>>& mic,
                   const std::vector<std::vector<int32_t>>& loopback, int rate, bool eraser,
                   bool hotword) {
  // Pipeline and feeder share this mock clock, which moves only in the loop below, so timestamps
  // don't depend on how fast the machine is.
  auto runner = base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  PipelineParams params;
  params.set_input_sample_rate(rate);
  params.set_output_sample_rate(kRate);
  params.set_input_channel_count(2);
  PipelineAsrParams* asr = params.mutable_asr_params();
  asr->set_reference_channel_count(2);
  asr->set_playout_eraser_enabled(eraser);
  // The dynamic gain comes only with the hotword; without it the levels of the erased and the
  // plain run can be compared directly.
  if (hotword) {
    asr->set_hotword_data(ToneModel());
    asr->set_pre_trigger_audio_ms(1000);
    asr->mutable_asr_dynamic_gain_control_params();
  }
  PipelineAsr pipeline(runner->GetMockTickClock());
  pipeline.Init(params);

  const SampleFormat format =
      rate == kRate ? SampleFormat::InterleavedInt16 : SampleFormat::InterleavedInt32;
  test::FeederStream mic_stream{mic, rate, format};
  test::FeederStream loopback_stream{loopback, rate, format};
  test::BlockFeeder feeder(std::move(mic_stream), std::move(loopback_stream),
                           runner->GetMockTickClock());

  RunResult result;
  // Needs 64 bits: ten seconds at 48 kHz are 480000 samples, and 480000 * 16000 is beyond int32_t.
  // The division by 48000 then gives 160000.
  const int length = static_cast<int>(static_cast<int64_t>(mic[0].size()) * kRate / rate);
  // Stretches for which the chain delivers nothing stay silent instead of shifting what follows.
  result.output.assign(length, 0);
  int64_t t0 = kUnsetTimestamp;
  auto place = [&](const AudioBuffer* out) {
    if (!out || out->timestamp() == kUnsetTimestamp) return;
    // Timestamps are in microseconds: a buffer stamped 10000 after t0 lands at frame 160.
    const int64_t pos = std::llround((out->timestamp() - t0) * double(kRate) / 1e6);
    const int16_t* samples = out->channel<int16_t>(0);
    for (int f = 0; f < out->frame_count(); ++f) {
      // The chain's timestamps may reach outside the recording; such frames are dropped.
      if (pos + f >= 0 && pos + f < length) {
        // The samples are interleaved, hence the stride. The factor moves 16 bits to the int32_t
        // full scale of the input signals, so 1000 becomes 65536000.
        result.output[pos + f] = static_cast<int32_t>(samples[f * out->channel_count()]) * 65536;
      }
    }
  };
  // Real time, unlike the mock clock, since it guards against a run that is too slow.
  const auto deadline = std::chrono::steady_clock::now() + kTimeBound;
  while (feeder.HasNext()) {
    runner->AdvanceMockTickClock(base::Milliseconds(10));
    // The loopback goes in ahead of the capture block of the same step, so the reference is there
    // when its echo is processed. This call can return output too, which is placed only once t0 is
    // known.
    PipelineAsr::Output from_loopback = pipeline.ProcessReference(feeder.NextLoopback());
    auto block = feeder.NextMic();
    if (t0 == kUnsetTimestamp) t0 = block->timestamp();
    const int64_t block_pos = (block->timestamp() - t0) * kRate / 1000000;
    place(from_loopback.first.get());
    PipelineAsr::Output out = pipeline.ProcessInput(std::move(block));
    place(out.first.get());
    if (!result.alignment_latency_ms) result.alignment_latency_ms = pipeline.alignment_latency_ms();
    // Only the first active block counts; later ones would overwrite the position and the
    // pre-trigger length.
    if (pipeline.state() == PipelineAsr::State::ASR_ACTIVE && !result.detected) {
      result.detected = true;
      result.detected_at = static_cast<int>(block_pos);
      result.pre_trigger_frames = out.second ? out.second->frame_count() : 0;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "time bound exceeded";
      break;
    }
  }
  return result;
}

// Mean power over [begin, end), which must not be empty. A constant 1000 gives 60 dB; the tiny
// start value keeps silence away from the logarithm of zero.
double PowerDb(const std::vector<int32_t>& x, int begin, int end) {
  double sum = 1e-9;
  for (int i = begin; i < end; ++i) sum += double(x[i]) * x[i];
  return 10.0 * std::log10(sum / (end - begin));
}

void WriteWav(const std::string& path, const std::vector<int32_t>& samples) {
  const int32_t* data = samples.data();
  const void* channels[] = {data};
  auto buffer = AudioBuffer::CreateFromChannelData(
      BufferFormat(SampleFormat::InterleavedInt32, 1, kRate), static_cast<int>(samples.size()),
      channels, 0);
  WavWriter writer(path);
  writer.Write(*buffer);
  writer.Close();
}

class CaptureChainTest : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOLS("espeak-ng", "sox");
    std::string error;
    // A fatal failure here keeps the test body from running on an empty scenario.
    ASSERT_TRUE(conch_test::MakeEchoScenario(10, kScenarioSeconds, &scenario_, &error)) << error;
  }

  // On failure, the signals of the run for listening.
  void KeepForListening(const std::string& label, const Signals& s,
                        const std::vector<std::pair<std::string, const std::vector<int32_t>*>>&
                            outputs) {
    // Looks at the whole test so far, so once one case has failed, the later cases are written as
    // well.
    if (!HasFailure()) return;
    const std::string dir = "/tmp/capture_chain_" + std::to_string(getpid()) + "_" + label;
    test::RunTool({"mkdir", "-p", dir}, 10);
    // The inputs are written from the 16 kHz signals, also when the run itself was fed their 48
    // kHz versions.
    WriteWav(dir + "/mic.wav", s.mic[0]);
    WriteWav(dir + "/loopback_left.wav", s.loopback[0]);
    for (const auto& o : outputs) WriteWav(dir + "/" + o.first + ".wav", *o.second);
    printf("signals of the failing run written to %s\n", dir.c_str());
  }

  conch_test::EchoScenario scenario_;
};

// Runs each rate with and without the eraser and compares the two outputs in three stretches: echo
// alone, both talking, near end alone.
TEST_F(CaptureChainTest, EchoIsErasedAndTheNearEndKept) {
  Signals s;
  test::MakeSignals(scenario_, Tone::kNone, &s);
  std::vector<std::vector<int32_t>> mic48, loopback48;
  ASSERT_TRUE(test::To48k(s.mic, &mic48));
  ASSERT_TRUE(test::To48k(s.loopback, &loopback48));

  struct Rate {
    const char* label;
    int rate;
    const std::vector<std::vector<int32_t>>* mic;
    const std::vector<std::vector<int32_t>>* loopback;
  };
  const Rate rates[] = {{"16k", 16000, &s.mic, &s.loopback},
                        {"48k_s32", 48000, &mic48, &loopback48}};
  for (const Rate& r : rates) {
    SCOPED_TRACE(r.label);
    RunResult erased = RunChain(*r.mic, *r.loopback, r.rate, true, false);
    RunResult plain = RunChain(*r.mic, *r.loopback, r.rate, false, false);
    // Stops the test, because without alignment the figures below would say nothing about the
    // canceller.
    ASSERT_GT(erased.alignment_latency_ms, 0) << "never aligned";
    // The first three seconds, 48000 frames, are left to the canceller to adapt and don't count
    // towards the ERLE.
    const int converged = 3 * kRate;
    // Skip the edges of the stretches: the room tail and the block delay.
    const double erle =
        conch_test::Erle(plain.output, erased.output, converged, s.double_talk_begin - kRate / 10);
    const int near_begin = s.near_only_begin + kRate / 4;
    const int near_end = s.length() - kRate / 5;
    // A difference of levels is a ratio of powers: the 1 dB allowed below lets the erased power
    // lie between about 0.79 and 1.26 times the plain one.
    const double near_diff =
        PowerDb(erased.output, near_begin, near_end) - PowerDb(plain.output, near_begin, near_end);
    // The double-talk losses are printed for comparison and not checked.
    const double loss_erased = conch_test::NearEndLossDb(s.near_end, erased.output,
                                                         s.double_talk_begin + kRate / 2,
                                                         s.near_only_begin);
    const double loss_plain = conch_test::NearEndLossDb(s.near_end, plain.output,
                                                        s.double_talk_begin + kRate / 2,
                                                        s.near_only_begin);
    printf("%s: aligned after %d ms, ERLE %.1f dB, near-end-only power %+.2f dB, double-talk "
           "loss %.2f dB (%.2f dB without the eraser)\n",
           r.label, erased.alignment_latency_ms, erle, near_diff, loss_erased, loss_plain);
    EXPECT_GT(erle, kErleFloorDb);
    EXPECT_LT(std::fabs(near_diff), 1.0);
    KeepForListening(r.label, s, {{"erased", &erased.output}, {"plain", &plain.output}});
  }
}

// The same tone must start the capture when spoken in the room and must not when it comes from the
// loudspeaker, with the eraser in front of the hotword model.
TEST_F(CaptureChainTest, ToneFromTheNearEndStartsCaptureButNotFromThePlayback) {
  struct Case {
    const char* label;
    Tone tone;
    bool detected;
  };
  const Case cases[] = {{"near_end_tone", Tone::kNearEnd, true},
                        {"played_back_tone", Tone::kPlayedBack, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Signals s;
    test::MakeSignals(scenario_, c.tone, &s);
    RunResult run = RunChain(s.mic, s.loopback, kRate, true, true);
    EXPECT_EQ(run.detected, c.detected);
    if (c.detected) {
      // From the start of the tone to half a second after its end; an earlier hit would have been
      // caused by something else.
      EXPECT_GE(run.detected_at, kToneAt);
      EXPECT_LT(run.detected_at, kToneAt + kToneSamples + kRate / 2);
      // More than 8000 frames, half of the 1000 ms that RunChain asks for.
      EXPECT_GT(run.pre_trigger_frames, kRate / 2);  // The pre-trigger audio came along.
    }
    KeepForListening(c.label, s, {{"erased", &run.output}});
  }
}

}  // namespace
}  // namespace audio
}  // namespace speech
