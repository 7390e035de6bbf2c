#include "speech/audio/processor/testing/capture_signals.h"

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>

#include "speech/audio/base/testing/audio_test_tools.h"
#include "speech/micro/testing/tone_hotword_data.h"

namespace speech {
namespace audio {
namespace test {

// The scenario with a stereo loopback (the right channel plays the far end 3 ms later
// at half level), a second microphone 20 samples later at 0.8, a stretch of near end
// alone at the end, and optionally a tone burst from the near end or in the playback.
void MakeSignals(const lumo_audio_conch::test::EchoScenario& s, Tone tone, Signals* out) {
  const int scenario_length = static_cast<int>(s.mic.size());
  const int length = scenario_length + kNearOnlySamples;
  std::vector<int32_t> left(length, 0), right(length, 0), near(length, 0);
  for (int i = 0; i < scenario_length; ++i) left[i] = s.far_end[i];
  // The near end alone: the double-talk speech once more, with the far end silent.
  const int double_talk_length = scenario_length - s.double_talk_begin;
  for (int i = 0; i < kNearOnlySamples && double_talk_length > 0; ++i) {
    near[scenario_length + i] = s.near_end[s.double_talk_begin + i % double_talk_length];
  }
  for (int i = s.double_talk_begin; i < scenario_length; ++i) near[i] = s.near_end[i];
  if (tone != Tone::kNone) {
    std::vector<int16_t> burst(length, 0);
    micro::test::AddTone(&burst, kToneHz, 12000.0, kToneAt, kToneSamples);
    std::vector<int32_t>& target = tone == Tone::kNearEnd ? near : left;
    for (int i = 0; i < length; ++i) target[i] += static_cast<int32_t>(burst[i]) * 65536;
  }
  for (int i = 48; i < length; ++i) right[i] = left[i - 48] / 2;

  lumo_audio_conch::test::EchoScenario room = s;
  const std::vector<int32_t> echo_left = lumo_audio_conch::test::Reverberate(room, left);
  const std::vector<int32_t> echo_right = lumo_audio_conch::test::Reverberate(room, right);
  std::mt19937 rng(7);
  std::normal_distribution<double> gauss(0.0, 1.0);
  double echo_power = 0;
  for (int i = 0; i < scenario_length; ++i) echo_power += double(s.echo[i]) * s.echo[i];
  const double noise_rms = std::sqrt(echo_power / scenario_length) * std::pow(10.0, -30.0 / 20);
  out->mic.assign(2, std::vector<int32_t>(length));
  for (int i = 0; i < length; ++i) {
    const double echo = echo_left[i] / 2.0 + echo_right[i] / 2.0;
    const double echo_late = i >= 20 ? echo_left[i - 20] / 2.0 + echo_right[i - 20] / 2.0 : 0.0;
    const double a = echo + near[i] + noise_rms * gauss(rng);
    const double b = 0.8 * echo_late + near[i] + noise_rms * gauss(rng);
    out->mic[0][i] = static_cast<int32_t>(std::fmax(-2147483647.0, std::fmin(2147483647.0, a)));
    out->mic[1][i] = static_cast<int32_t>(std::fmax(-2147483647.0, std::fmin(2147483647.0, b)));
  }
  out->loopback = {left, right};
  out->near_end = near;
  out->double_talk_begin = s.double_talk_begin;
  out->near_only_begin = scenario_length;
}

// Every channel resampled to 48 kHz by sox (32-bit raw in and out).
bool To48k(const std::vector<std::vector<int32_t>>& in, std::vector<std::vector<int32_t>>* out) {
  ScopedTestDir dir;
  out->clear();
  for (size_t c = 0; c < in.size(); ++c) {
    const std::string src = dir.Append("in" + std::to_string(c) + ".raw");
    const std::string dst = dir.Append("out" + std::to_string(c) + ".raw");
    if (!WriteFileBytes(src, in[c].data(), in[c].size() * 4)) return false;
    ToolResult r = RunTool({"sox", "-t", "raw", "-r", "16000", "-e", "signed", "-b", "32", "-c",
                            "1", src, "-t", "raw", "-r", "48000", "-e", "signed", "-b", "32",
                            "-c", "1", dst},
                           60);
    std::vector<uint8_t> bytes;
    if (r.exit_code != 0 || !ReadFileBytes(dst, &bytes)) return false;
    std::vector<int32_t> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    out->push_back(std::move(samples));
  }
  return true;
}

}  // namespace test
}  // namespace audio
}  // namespace speech
