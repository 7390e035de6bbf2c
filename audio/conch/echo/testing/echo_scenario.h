// Test and benchmark signals for the echo canceller: a far end and a near end spoken by
// espeak-ng in two voices, resampled to 16 kHz with sox, a synthetic room response
// whose direct path is its first and largest tap, a bulk delay and background noise.
// Also the objective measures (ERLE, near-end loss). Free of any test framework, so
// the benchmark uses it too. Generated at run time; nothing is checked in.
#ifndef AUDIO_CONCH_ECHO_TESTING_ECHO_SCENARIO_H_
#define AUDIO_CONCH_ECHO_TESTING_ECHO_SCENARIO_H_

#include <cstdint>
#include <string>
#include <vector>

namespace lumo_audio_conch {
namespace test {

constexpr int kScenarioRateHz = 16000;

struct EchoScenario {
  int delay_samples = 0;
  // Full-scale int32 (16-bit speech shifted left by 16).
  std::vector<int32_t> far_end;   // The reference.
  std::vector<int32_t> near_end;  // Clean near-end talker, zero outside double talk.
  std::vector<int32_t> echo;      // Far end through the room and the delay.
  std::vector<int32_t> mic;       // echo + near_end + noise.
  int double_talk_begin = 0;      // Sample range where the near end talks.
  int double_talk_end = 0;
  std::vector<float> room_response;
};

// Speech from espeak-ng (|voice|, e.g. "en-us" or "en-gb+f3") at 16 kHz mono int16.
// False with |*error| set when a tool is missing or fails (bounded to 60 s each).
bool SynthesizeSpeech(const std::string& text, const std::string& voice,
                      std::vector<int16_t>* samples, std::string* error);

// Builds a scenario of about |seconds| of far-end speech with a near-end talker in
// the last third, bulk delay |delay_ms|, noise about 30 dB below the echo.
bool MakeEchoScenario(int delay_ms, double seconds, EchoScenario* scenario,
                      std::string* error);

// |x| through the scenario's bulk delay and room response.
std::vector<int32_t> Reverberate(const EchoScenario& scenario, const std::vector<int32_t>& x);

// 10 log10 of mic power over output power on [begin, end).
double Erle(const std::vector<int32_t>& mic, const std::vector<int32_t>& output, int begin,
            int end);

// Near-end loss in dB during [begin, end): -20 log10 of the gain of |output| projected
// on the clean near end (0 dB: the near end kept whole).
double NearEndLossDb(const std::vector<int32_t>& near_end, const std::vector<int32_t>& output,
                     int begin, int end);

}  // namespace test
}  // namespace lumo_audio_conch

#endif  // AUDIO_CONCH_ECHO_TESTING_ECHO_SCENARIO_H_
