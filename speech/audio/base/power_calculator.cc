/*
 * Computes power in one pass over the samples, in double, and applies the format's scale once at
 * the end. ComputePower picks the sample type, AccumulateBuffer picks the memory layout, and
 * Accumulate adds to a sum and peak that ComputePower has set to zero.
 */
#include "speech/audio/base/power_calculator.h"

#include <algorithm>

#include "base/logging.h"

namespace speech {
namespace audio {

namespace {

template <typename T>
void Accumulate(const T* samples, int count, double* sum, double* peak) {
  for (int i = 0; i < count; ++i) {
    // Converting before squaring matters: (-2147483648)² is 2^62, far outside int32_t.
    const double x = static_cast<double>(samples[i]);
    const double square = x * x;
    *sum += square;
    *peak = std::max(*peak, square);
  }
}

template <typename T>
void AccumulateBuffer(const AudioBuffer& buffer, double* sum, double* peak) {
  // Interleaved samples form one run behind channel 0, so 160 frames of 2 channels are read as 320
  // samples; planar data has one run per channel.
  if (IsInterleaved(buffer.sample_format())) {
    Accumulate(buffer.channel<T>(0), buffer.frame_count() * buffer.channel_count(), sum,
               peak);
  } else {
    for (int c = 0; c < buffer.channel_count(); ++c) {
      Accumulate(buffer.channel<T>(c), buffer.frame_count(), sum, peak);
    }
  }
}

}  // namespace

// static
void PowerCalculator::ComputePower(const AudioBuffer& buffer, double* mean_power,
                                   double* peak_power) {
  double sum = 0.0;
  double peak = 0.0;
  double scale = 1.0;
  switch (buffer.sample_format()) {
    case SampleFormat::PlanarInt16:
    case SampleFormat::InterleavedInt16:
      AccumulateBuffer<int16_t>(buffer, &sum, &peak);
      scale = 1.0 / (32767.0 * 32767.0);
      break;
    case SampleFormat::PlanarInt32:
    case SampleFormat::InterleavedInt32:
      AccumulateBuffer<int32_t>(buffer, &sum, &peak);
      scale = 1.0 / (2147483647.0 * 2147483647.0);
      break;
    case SampleFormat::PlanarFloat32:
    case SampleFormat::InterleavedFloat32:
      AccumulateBuffer<float>(buffer, &sum, &peak);
      break;
    default:
      LOG(FATAL) << "Unhandled format in power evaluation";
  }
  // The cast comes first so that the product is formed in double and cannot overflow int.
  const double count =
      static_cast<double>(buffer.channel_count()) * buffer.frame_count();
  *mean_power = sum / count * scale;
  *peak_power = peak * scale;
}

}  // namespace audio
}  // namespace speech
