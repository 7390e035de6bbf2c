// Hotword data files whose known weights fire while a tone of a chosen frequency is
// present, for the tests and benchmarks of the detector and of the components that
// drive it (no trained model exists here). Built with the data-file builder; free of
// any test framework.
//
// The hotword network's first layer has one unit per tone: over a stack of frames it
// adds twice the tone's filterbank channel and subtracts the channels three below and
// three above, so a steady tone fires it while silence, white noise and speech (whose
// spectra do not peak that sharply for that long) leave it at zero. The last layer
// turns the units' sum into a two-way softmax (background, hotword); the one hotword
// has the single target 1. Variants add a coarse network of the same kind over a
// shorter stack, or a speaker-id network whose d-vector is the energy of eight channel
// bands, so tones of different frequencies give different speakers.
#ifndef SPEECH_MICRO_TESTING_TONE_HOTWORD_DATA_H_
#define SPEECH_MICRO_TESTING_TONE_HOTWORD_DATA_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "speech/micro/data/hotword_data_file.h"

namespace speech {
namespace micro {
namespace test {

constexpr int32_t kToneSampleRate = 16000;
constexpr int32_t kToneFrameStepMs = 10;
constexpr int64_t kToneSpeakerVerifierId = 0x70AE5EED;

struct ToneHotwordOptions {
  std::vector<double> tone_hz = {1000.0};
  int32_t channels = 40;
  int32_t stack_frames = 10;   // Frames per hotword network input.
  int32_t hidden_units = 0;    // First-layer units; at least one per tone (0: exactly that).
  int32_t middle_units = 0;    // Units of a middle layer (0: none).
  int32_t outputs = 2;         // Network outputs; 2 and more.
  int16_t smoothing_frames = 5;
  int32_t sliding_window_frames = 10;
  float threshold = 0.5f;
  float lower_threshold = -1.0f;       // -1: none.
  float enrollment_threshold = -1.0f;  // -1: the threshold.
  bool coarse = false;
  int32_t coarse_stack_frames = 3;
  int32_t coarse_pad_frames = 20;
  int32_t rewind_frames = 40;
  bool speaker_id = false;
  int32_t speaker_rewind_steps = 15;  // Frames before the detection's.
  int32_t speaker_bands = 8;  // D-vector length.
  float speaker_threshold = 0.8f;
  int32_t dvector_type = 0;
  bool with_model_id = true;
  std::string model_id_text = "tone-hotword:";
  // Changes the parsed form of the file just before it is written (for files whose
  // parts do not fit together).
  std::function<void(MicroHotwordDataFile*)> edit_file;
};

std::vector<uint8_t> BuildToneHotwordData(const ToneHotwordOptions& options);

// The filterbank channel (of options.channels) where a tone of |hz| peaks.
int32_t ToneChannel(double hz, int32_t channels);

// A sine of |hz| at |amplitude| (peak, int16 scale), |count| samples at 16 kHz.
std::vector<int16_t> ToneSamples(double hz, double amplitude, int32_t count);
// Adds the tone, with 10 ms faded edges, into |audio| at |start| for |count| samples,
// saturating.
void AddTone(std::vector<int16_t>* audio, double hz, double amplitude, int32_t start,
             int32_t count);
// Gaussian white noise of standard deviation |sigma|.
std::vector<int16_t> WhiteNoise(double sigma, int32_t count, uint32_t seed);

// |text| spoken by espeak-ng and converted by sox to 16 kHz mono 16-bit, in a
// temporary directory. False when a tool is missing or fails.
bool SpokenText(const std::string& text, std::vector<int16_t>* samples);

}  // namespace test
}  // namespace micro
}  // namespace speech

#endif  // SPEECH_MICRO_TESTING_TONE_HOTWORD_DATA_H_
