#include "audio/conch/echo/block_sliding_average.h"

#include <complex>
#include <random>

#include "gtest/gtest.h"

namespace lumo_audio_conch {
namespace {

TEST(BlockSlidingAverageTest, AverageOfNothingIsZero) {
  BlockSlidingAverage<float> average(160, 100);
  EXPECT_EQ(average.GetAverage(), 0.0f);  // Not 0/0.
  BlockSlidingAverage<std::complex<float>> complex_average(4, 2);
  EXPECT_EQ(complex_average.GetAverage(), std::complex<float>());
  average.Add(2.0f);
  average.Reset();
  EXPECT_EQ(average.GetAverage(), 0.0f);
}

TEST(BlockSlidingAverageTest, MeanThenSlidingWindow) {
  BlockSlidingAverage<float> average(/*block_size=*/4, /*blocks_per_window=*/3, 1000);
  // Inside the first block: the plain mean.
  average.Add(1);
  average.Add(2);
  average.Add(6);
  EXPECT_FLOAT_EQ(average.GetAverage(), 3.0f);
  average.Add(3);  // Block 1 complete: sum 12.
  EXPECT_FLOAT_EQ(average.GetAverage(), 3.0f);
  for (int i = 0; i < 4; ++i) average.Add(5);  // Block 2: 20.
  for (int i = 0; i < 4; ++i) average.Add(1);  // Block 3: 4; window full.
  EXPECT_FLOAT_EQ(average.GetAverage(), 36.0f / 12);
  for (int i = 0; i < 4; ++i) average.Add(0);  // Block 1 leaves; divisor stays 12.
  EXPECT_FLOAT_EQ(average.GetAverage(), 24.0f / 12);
  average.Add(12);  // Partial block counts on top of the window.
  EXPECT_FLOAT_EQ(average.GetAverage(), 36.0f / 13);
  // After a reset of a filled window the divisor is the full window at once.
  average.Reset();
  for (int i = 0; i < 4; ++i) average.Add(3);
  EXPECT_FLOAT_EQ(average.GetAverage(), 12.0f / 12);
}

TEST(BlockSlidingAverageTest, RecomputationMatchesExactSum) {
  BlockSlidingAverage<float> average(10, 100, 1000);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> value(0.0f, 1e6f);
  for (int block = 0; block < 999; ++block) {
    for (int i = 0; i < 10; ++i) average.Add(value(rng));
  }
  for (int i = 0; i < 10; ++i) average.Add(value(rng));  // The 1000th block.
  EXPECT_EQ(average.window_sum(), average.ExactWindowSum());
  EXPECT_DEATH(BlockSlidingAverage<float>(1, 10, 9), "sum_recompute_rate >= blocks_per_window");
}

TEST(BlockSlidingAverageTest, ComplexMatchesFloatPartByPart) {
  BlockSlidingAverage<std::complex<float>> complex_average(3, 4, 8);
  BlockSlidingAverage<float> re(3, 4, 8);
  BlockSlidingAverage<float> im(3, 4, 8);
  std::mt19937 rng(7);
  std::normal_distribution<float> value;
  for (int i = 0; i < 200; ++i) {
    const float a = value(rng);
    const float b = value(rng);
    complex_average.Add(a, b);
    re.Add(a);
    im.Add(b);
    const std::complex<float> got = complex_average.GetAverage();
    ASSERT_NEAR(got.real(), re.GetAverage(), 1e-5) << i;
    ASSERT_NEAR(got.imag(), im.GetAverage(), 1e-5) << i;
  }
}

}  // namespace
}  // namespace lumo_audio_conch
