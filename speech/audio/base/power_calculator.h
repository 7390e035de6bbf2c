// Mean and peak power of one AudioBuffer on a scale where a full-scale sample has
// power 1.0. Stateless; any thread.
#ifndef SPEECH_AUDIO_BASE_POWER_CALCULATOR_H_
#define SPEECH_AUDIO_BASE_POWER_CALCULATOR_H_

#include "speech/audio/base/audio_buffer.h"

namespace speech {
namespace audio {

class PowerCalculator {
 public:
  // Mean of x² over every sample of every channel, and the largest x², scaled by
  // 1/32767² (16-bit), 1/2147483647² (32-bit) or 1 (float).
  static void ComputePower(const AudioBuffer& buffer, double* mean_power,
                           double* peak_power);
};

}  // namespace audio
}  // namespace speech

#endif  // SPEECH_AUDIO_BASE_POWER_CALCULATOR_H_
