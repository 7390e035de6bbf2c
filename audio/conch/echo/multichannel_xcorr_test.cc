#include "audio/conch/echo/multichannel_xcorr.h"

#include <complex>

#include "gtest/gtest.h"

namespace lumo_audio_conch {
namespace {

TEST(MultichannelXcorrTest, ForgettingFactorHalf) {
  MultichannelXcorr<float> xcorr(1, 1, 0, 0.5f);
  const float one = 1.0f;
  const bool active = true;
  ASSERT_TRUE(xcorr.Update(&one, &active, &one));
  EXPECT_FLOAT_EQ(xcorr.reference_correlation()[0][0], 0.5f);
  EXPECT_FLOAT_EQ(xcorr.probe_correlation()[0][0], 0.5f);
  ASSERT_TRUE(xcorr.Update(&one, &active, &one));
  EXPECT_FLOAT_EQ(xcorr.reference_correlation()[0][0], 0.75f);
}

// A clear activity bit freezes the matrices for exactly memory-depth updates.
TEST(MultichannelXcorrTest, ActivityCountdown) {
  for (int max_lag : {0, 2, 5}) {
    const int depth = max_lag + 1;
    MultichannelXcorr<float> xcorr(2, 1, max_lag, 0.9f);
    const float x[2] = {1.0f, 2.0f};
    const float y = 3.0f;
    bool active[2] = {true, true};
    EXPECT_TRUE(xcorr.Update(x, active, &y)) << "all settled after Reset";
    active[1] = false;
    EXPECT_FALSE(xcorr.Update(x, active, &y));
    active[1] = true;
    for (int i = 1; i < depth; ++i) {
      const auto before = xcorr.reference_correlation();
      EXPECT_FALSE(xcorr.Update(x, active, &y)) << "depth " << depth << " update " << i;
      EXPECT_EQ(xcorr.reference_correlation(), before);
    }
    EXPECT_TRUE(xcorr.Update(x, active, &y)) << "depth " << depth;
  }
}

TEST(MultichannelXcorrTest, ComplexLayoutAndConjugation) {
  using C = std::complex<float>;
  const float lambda = 0.75f;
  MultichannelXcorr<C> xcorr(2, 2, 1, lambda);
  const C x1[2] = {C(1, 1), C(0, 2)};
  const C x2[2] = {C(2, -1), C(1, 0)};
  const C y[2] = {C(0, 1), C(3, 0)};
  const bool active[2] = {true, true};
  ASSERT_TRUE(xcorr.Update(x1, active, y));
  ASSERT_TRUE(xcorr.Update(x2, active, y));
  const float g = 1 - lambda;
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) {
      // Lag 0 and lag 1 of (current reference i, delayed reference j).
      C lag0 = lambda * (g * x1[i] * std::conj(x1[j])) + g * x2[i] * std::conj(x2[j]);
      C lag1 = g * x2[i] * std::conj(x1[j]);
      if (i == j) lag0.imag(0);
      EXPECT_NEAR(std::abs(xcorr.reference_correlation()[j + i * 2][0] - lag0), 0, 1e-6);
      EXPECT_NEAR(std::abs(xcorr.reference_correlation()[j + i * 2][1] - lag1), 0, 1e-6);
      C p0 = lambda * (g * y[i] * std::conj(x1[j])) + g * y[i] * std::conj(x2[j]);
      EXPECT_NEAR(std::abs(xcorr.probe_correlation()[j + i * 2][0] - p0), 0, 1e-6);
    }
  }
  xcorr.Reset();
  EXPECT_EQ(xcorr.probe_correlation()[3][1], C());
}

TEST(MultichannelXcorrTest, ConstructionChecks) {
  EXPECT_DEATH(MultichannelXcorr<float>(0, 1, 0, 0.5f), "num_reference_channels_ > 0");
  EXPECT_DEATH(MultichannelXcorr<float>(1, 0, 0, 0.5f), "num_probe_channels_ > 0");
  EXPECT_DEATH(MultichannelXcorr<float>(1, 1, -1, 0.5f), "memory_depth > 0");
  EXPECT_DEATH(MultichannelXcorr<float>(1, 1, 0, 1.0f), "forgetting_factor < 1");
  EXPECT_DEATH(MultichannelXcorr<float>(1, 1, 0, 0.0f), "forgetting_factor > 0");
}

}  // namespace
}  // namespace lumo_audio_conch
