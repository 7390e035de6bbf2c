// The signals of the whole-chain test and benchmark: the echo scenario of the echo
// canceller's tests (espeak-ng speech, room response, 10 ms bulk delay, noise 30 dB
// under the echo) with a stereo loopback and two microphones, a stretch of near end
// alone, optionally a tone burst, and a 48 kHz copy made with sox. Free of any test
// framework.
#ifndef SPEECH_AUDIO_PROCESSOR_TESTING_CAPTURE_SIGNALS_H_
#define SPEECH_AUDIO_PROCESSOR_TESTING_CAPTURE_SIGNALS_H_

#include <cstdint>
#include <vector>

#include "audio/conch/echo/testing/echo_scenario.h"

namespace speech {
namespace audio {
namespace test {

constexpr int kCaptureRate = 16000;
constexpr int kNearOnlySamples = 2 * kCaptureRate;
constexpr int kToneAt = 6 * kCaptureRate;  // After convergence, before double talk.
constexpr int kToneSamples = kCaptureRate * 6 / 10;
constexpr double kToneHz = 1000.0;

struct Signals {
  std::vector<std::vector<int32_t>> mic;       // Two microphones, full-scale int32.
  std::vector<std::vector<int32_t>> loopback;  // Stereo playback.
  std::vector<int32_t> near_end;
  int double_talk_begin = 0;
  int near_only_begin = 0;
  int length() const { return static_cast<int>(mic[0].size()); }
};

enum class Tone { kNone, kNearEnd, kPlayedBack };

// The scenario with a stereo loopback (the right channel plays the far end 3 ms later
// at half level), a second microphone hearing the echo 20 samples later at 0.8, 2 s of
// near end alone at the end, and optionally a tone burst (kToneHz at kToneAt) from the
// near end or in the playback.
void MakeSignals(const lumo_audio_conch::test::EchoScenario& scenario, Tone tone,
                 Signals* out);

// Every channel resampled from 16 kHz to 48 kHz by sox (32-bit raw in and out).
bool To48k(const std::vector<std::vector<int32_t>>& in, std::vector<std::vector<int32_t>>* out);

}  // namespace test
}  // namespace audio
}  // namespace speech

#endif  // SPEECH_AUDIO_PROCESSOR_TESTING_CAPTURE_SIGNALS_H_
