/*
 * Builds repeatable echo test signals and measures how well a canceller did on them.
 * MakeEchoScenario() synthesizes two voices with external tools, loops them to the wanted length,
 * passes the far end through a random decaying room with Reverberate(), and mixes echo, near end
 * and noise into the microphone signal. Erle() and NearEndLossDb() then score an output over a
 * sample range. The random generator is seeded from the delay and serves first the room and then
 * the noise, so the order of the draws is part of the result.
 */
#include "audio/conch/echo/testing/echo_scenario.h"

#include <cmath>
#include <cstring>
#include <random>

#include "speech/audio/base/testing/audio_test_tools.h"

namespace lumo_audio_conch {
namespace test {
namespace {

using speech::audio::test::ReadFileBytes;
using speech::audio::test::RunTool;
using speech::audio::test::ScopedTestDir;

const char kFarText[] =
    "The weather today is mostly sunny with a light breeze from the west. In the "
    "afternoon clouds will gather over the hills and a few showers may reach the "
    "valley before the evening. Tomorrow starts cool and bright, and the wind turns "
    "to the north. Here is your music, playing the latest album from your library.";
const char kNearText[] =
    "Hey, stop the music please and set a timer for ten minutes, then tell me the news.";

// Loops the input to fill the length: 3 samples stretched to 7 are read as 0 1 2 0 1 2 0. An empty
// input is refused, since the modulo would divide by zero.
bool Repeat(const std::vector<int16_t>& in, size_t length, std::vector<int16_t>* out) {
  if (in.empty()) return false;
  out->resize(length);
  for (size_t i = 0; i < length; ++i) (*out)[i] = in[i % in.size()];
  return true;
}

}  // namespace

bool SynthesizeSpeech(const std::string& text, const std::string& voice,
                      std::vector<int16_t>* samples, std::string* error) {
  ScopedTestDir dir;
  if (dir.path().empty()) {
    *error = "no temporary directory";
    return false;
  }
  const std::string wav = dir.Append("speech.wav");
  const std::string raw = dir.Append("speech.raw");
  auto espeak = RunTool({"espeak-ng", "-v", voice, "-s", "160", "-w", wav, text});
  if (espeak.exit_code != 0) {
    *error = "espeak-ng failed: " + espeak.errors;
    return false;
  }
  // No dither, so every run builds the same scenario.
  auto sox = RunTool({"sox", "-D", wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer",
                      "-t", "raw", raw});
  if (sox.exit_code != 0) {
    *error = "sox failed: " + sox.errors;
    return false;
  }
  std::vector<uint8_t> bytes;
  // Fewer than two bytes is not even one sample, so success means at least one sample was read.
  if (!ReadFileBytes(raw, &bytes) || bytes.size() < 2) {
    *error = "no samples";
    return false;
  }
  // The division drops an odd last byte: 5 bytes give 2 samples, and the copy below reads only 4.
  samples->resize(bytes.size() / 2);
  std::memcpy(samples->data(), bytes.data(), samples->size() * 2);
  return true;
}

bool MakeEchoScenario(int delay_ms, double seconds, EchoScenario* s, std::string* error) {
  std::vector<int16_t> far_speech, near_speech;
  if (!SynthesizeSpeech(kFarText, "en-us", &far_speech, error) ||
      !SynthesizeSpeech(kNearText, "en-gb+f3", &near_speech, error)) {
    return false;
  }
  const size_t length = static_cast<size_t>(seconds * kScenarioRateHz);
  std::vector<int16_t> far16, near16;
  // The results need no check, because SynthesizeSpeech() never succeeds with an empty vector.
  Repeat(far_speech, length, &far16);
  Repeat(near_speech, length, &near16);

  // Room: direct path first and largest, then an exponentially decaying tail of 60 ms.
  std::mt19937 rng(static_cast<unsigned>(delay_ms));
  std::normal_distribution<float> gauss;
  const int taps = 960;
  s->room_response.assign(taps, 0.0f);
  s->room_response[0] = 0.6f;
  for (int t = 1; t < taps; ++t) {
    // The envelope falls by a factor of e every 240 taps, or 15 ms, to about 0.02 at the end. A
    // draw would have to exceed 7.5 in size to outgrow the direct path of 0.6.
    s->room_response[t] = 0.08f * gauss(rng) * std::exp(-static_cast<float>(t) / 240.0f);
  }
  // Multiplying first keeps the precision: 25 ms gives 400000 / 1000 = 400 samples.
  s->delay_samples = delay_ms * kScenarioRateHz / 1000;
  s->far_end.resize(length);
  s->near_end.assign(length, 0);
  s->echo.assign(length, 0);
  s->mic.resize(length);
  // Even -32768 * 65536 just fits in int32, and a product avoids shifting a negative number.
  for (size_t i = 0; i < length; ++i) s->far_end[i] = static_cast<int32_t>(far16[i]) * 65536;
  // Reverberate() reads the delay and the room response from the scenario, so both must be set by
  // now.
  std::vector<int32_t> echo32 = Reverberate(*s, s->far_end);
  std::vector<double> echo(echo32.begin(), echo32.end());
  s->double_talk_begin = static_cast<int>(length * 2 / 3);
  s->double_talk_end = static_cast<int>(length);
  for (int i = s->double_talk_begin; i < s->double_talk_end; ++i) {
    // Half the far end's scale, about 6 dB lower. The near-end text starts from its first sample
    // where double talk begins.
    s->near_end[i] = static_cast<int32_t>(near16[i - s->double_talk_begin]) * 32768;
  }
  double echo_power = 0;
  for (double v : echo) echo_power += v * v;
  // The level is an amplitude, hence the division by 20: -30 dB is a factor of about 0.032 on the
  // echo's RMS over the whole signal.
  const double noise_rms = std::sqrt(echo_power / length) * std::pow(10.0, -30.0 / 20);
  for (size_t i = 0; i < length; ++i) {
    s->echo[i] = static_cast<int32_t>(echo[i]);
    const double v = echo[i] + s->near_end[i] + noise_rms * gauss(rng);
    // Echo, near end and noise can add up beyond int32, and converting such a double would be
    // undefined, so the sum is clipped first.
    s->mic[i] = static_cast<int32_t>(std::fmax(-2147483647.0, std::fmin(2147483647.0, v)));
  }
  return true;
}

// Direct convolution, with output as long as the input, so the tail after the end is cut off. With
// a delay of 400, samples 0 to 399 are zero, out[400] is room_response[0] * x[0], and out[401]
// adds room_response[1] * x[0] to room_response[0] * x[1].
std::vector<int32_t> Reverberate(const EchoScenario& s, const std::vector<int32_t>& x) {
  std::vector<int32_t> out(x.size(), 0);
  const int taps = static_cast<int>(s.room_response.size());
  for (size_t i = 0; i < x.size(); ++i) {
    const int64_t start = static_cast<int64_t>(i) - s.delay_samples;
    double v = 0;
    for (int t = 0; t < taps && start - t >= 0; ++t) v += s.room_response[t] * x[start - t];
    out[i] = static_cast<int32_t>(v);
  }
  return out;
}

double Erle(const std::vector<int32_t>& mic, const std::vector<int32_t>& output, int begin,
            int end) {
  double mic_power = 0, out_power = 0;
  for (int i = begin; i < end; ++i) {
    // The cast comes before the product, which would overflow in int32.
    mic_power += static_cast<double>(mic[i]) * mic[i];
    out_power += static_cast<double>(output[i]) * output[i];
  }
  // Sums of 1e12 and 1e10 give 20 dB. The floor of 1 keeps the ratio finite for a silent output.
  return 10 * std::log10(mic_power / std::fmax(out_power, 1.0));
}

// The gain is the least-squares fit of the near end to the output, so residual echo unrelated to
// the near end largely averages out. The range should lie within double talk, as the clean near
// end is zero elsewhere.
double NearEndLossDb(const std::vector<int32_t>& near_end, const std::vector<int32_t>& output,
                     int begin, int end) {
  double cross = 0, power = 0;
  for (int i = begin; i < end; ++i) {
    cross += static_cast<double>(output[i]) * near_end[i];
    power += static_cast<double>(near_end[i]) * near_end[i];
  }
  // A gain of 0.5 gives about 6 dB. Zero or negative gains are floored at 1e-9, which reads as 180
  // dB.
  return -20 * std::log10(std::fmax(cross / power, 1e-9));
}

}  // namespace test
}  // namespace lumo_audio_conch
