/*
 * Checks ComputePower against values worked out by hand. Filled builds constant buffers, for which
 * mean and peak must agree, and these cover both layouts and the three sample types. A second test
 * uses channels of different level, so that mixing up mean and peak would show.
 */
#include "speech/audio/base/power_calculator.h"

#include <vector>

#include <gtest/gtest.h>

namespace speech {
namespace audio {
namespace {

// Gives 160 frames in which every sample is |value|. An interleaved run holds all channels, so 3
// channels need 480 writes through one pointer, while a planar run needs 160.
template <typename T>
std::unique_ptr<AudioBuffer> Filled(SampleFormat format, int channels, T value) {
  std::unique_ptr<AudioBuffer> buffer =
      AudioBuffer::Create(BufferFormat(format, channels, 16000), 160, 0);
  for (int c = 0; c < buffer->channel_pointer_count(); ++c) {
    const int count = IsInterleaved(format) ? 160 * channels : 160;
    for (int i = 0; i < count; ++i) buffer->channel<T>(c)[i] = value;
  }
  return buffer;
}

TEST(PowerCalculatorTest, FullScaleIsOne) {
  struct Case {
    const char* what;
    std::unique_ptr<AudioBuffer> buffer;
    double mean;
    double peak;
  };
  // The 16-bit scale divides by 32767², so the most negative sample lands slightly above 1.
  const double kNegative16 = 32768.0 * 32768.0 / (32767.0 * 32767.0);  // ≈ 1.000061
  Case cases[] = {
      {"16-bit 32767", Filled<int16_t>(SampleFormat::InterleavedInt16, 1, 32767), 1.0, 1.0},
      {"16-bit -32768", Filled<int16_t>(SampleFormat::PlanarInt16, 2, -32768), kNegative16,
       kNegative16},
      {"16-bit zeros", Filled<int16_t>(SampleFormat::InterleavedInt16, 2, 0), 0.0, 0.0},
      {"32-bit full scale", Filled<int32_t>(SampleFormat::PlanarInt32, 1, 2147483647), 1.0,
       1.0},
      {"float 0.5", Filled<float>(SampleFormat::PlanarFloat32, 2, 0.5f), 0.25, 0.25},
      {"float -0.5 interleaved", Filled<float>(SampleFormat::InterleavedFloat32, 3, -0.5f),
       0.25, 0.25},
  };
  for (const Case& c : cases) {
    // Power is never negative, so an output left unwritten fails the comparison.
    double mean = -1;
    double peak = -1;
    PowerCalculator::ComputePower(*c.buffer, &mean, &peak);
    // The scale is a rounded reciprocal, so the comparison allows a few units in the last place
    // instead of exact equality.
    EXPECT_DOUBLE_EQ(c.mean, mean) << c.what;
    EXPECT_DOUBLE_EQ(c.peak, peak) << c.what;
  }
  EXPECT_NEAR(1.000061, kNegative16, 1e-6);
}

TEST(PowerCalculatorTest, MeanAndPeakDiffer) {
  // Channel 0 at half scale, channel 1 silent: mean 0.125, peak 0.25.
  const float left[] = {0.5f, -0.5f};
  const float right[] = {0.0f, 0.0f};
  // Planar input takes one pointer per channel. The four squares are 0.25, 0.25, 0 and 0, which
  // sum to 0.5.
  const void* channels[] = {left, right};
  std::unique_ptr<AudioBuffer> buffer = AudioBuffer::CreateFromChannelData(
      BufferFormat(SampleFormat::PlanarFloat32, 2, 16000), 2, channels, 0);
  double mean = 0;
  double peak = 0;
  PowerCalculator::ComputePower(*buffer, &mean, &peak);
  EXPECT_DOUBLE_EQ(0.125, mean);
  EXPECT_DOUBLE_EQ(0.25, peak);
}

}  // namespace
}  // namespace audio
}  // namespace speech
