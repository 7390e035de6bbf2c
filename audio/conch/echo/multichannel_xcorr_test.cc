/*
 * Feeds the correlator short sequences and compares its matrices with values worked out from the
 * definition. Simple cases cover the decay, the pause after inactivity, and the index layout with
 * its conjugation. The longest test runs a plain model of the same recurrence alongside and
 * demands identical bits, which ties the paired and the plain complex paths to one result.
 */
#include "audio/conch/echo/multichannel_xcorr.h"

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "gtest/gtest.h"

namespace lumo_audio_conch {
namespace {

TEST(MultichannelXcorrTest, ForgettingFactorHalf) {
  MultichannelXcorr<float> xcorr(1, 1, 0, 0.5f);
  const float one = 1.0f;
  const bool active = true;
  ASSERT_TRUE(xcorr.Update(&one, &active, &one));
  // From zero, 0.5 * 0 + 0.5 * 1 = 0.5; the second update gives 0.5 * 0.5 + 0.5 * 1 = 0.75.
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
    // The inactive update was the first of depth refusals, leaving depth - 1 here: five at depth
    // 6, none at depth 1.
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
      // Only the second update contributes, because at the first one the lag 1 entry of the
      // history was still zero.
      C lag1 = g * x2[i] * std::conj(x1[j]);
      // Matches Update, which forces the lag 0 diagonal to be real.
      if (i == j) lag0.imag(0);
      EXPECT_NEAR(std::abs(xcorr.reference_correlation()[j + i * 2][0] - lag0), 0, 1e-6);
      EXPECT_NEAR(std::abs(xcorr.reference_correlation()[j + i * 2][1] - lag1), 0, 1e-6);
      // Both updates use the same y, and only the reference side is conjugated.
      C p0 = lambda * (g * y[i] * std::conj(x1[j])) + g * y[i] * std::conj(x2[j]);
      EXPECT_NEAR(std::abs(xcorr.probe_correlation()[j + i * 2][0] - p0), 0, 1e-6);
    }
  }
  xcorr.Reset();
  EXPECT_EQ(xcorr.probe_correlation()[3][1], C());
}

// Compares bytes because NaN never equals itself under ==, and because == would accept -0 for +0.
bool SameBits(const std::vector<std::complex<float>>& a,
              const std::vector<std::complex<float>>& b) {
  return a.size() == b.size() &&
         std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
}

// Every value is what the plain complex arithmetic gives, bit for bit, with odd
// depths, once products overflow, and once a reference is infinite and NaN (where the
// language's product recovers infinities from both parts NaN).
TEST(MultichannelXcorrTest, ComplexValuesAreThoseOfPlainComplexArithmetic) {
  using C = std::complex<float>;
  const float lambda = 0.9f;
  const float gain = 1 - lambda;
  // Depth 1 uses only the single-value tail of the paired loop, 4 only pairs, and 3 both.
  for (int depth : {1, 3, 4}) {
    // Two factors near 1e20 multiply to about 1e40, beyond the float range; such values also
    // exceed the 2^60 bound and so force the plain loop.
    for (float scale : {1.0f, 1e20f, INFINITY}) {
      const int n = 2, m = 3;
      MultichannelXcorr<C> xcorr(n, m, depth - 1, lambda);
      std::vector<std::vector<C>> history(n, std::vector<C>(depth));
      std::vector<std::vector<C>> r(n * n, std::vector<C>(depth));
      std::vector<std::vector<C>> p(n * m, std::vector<C>(depth));
      std::mt19937 rng(depth);
      std::normal_distribution<float> normal;
      const bool active[2] = {true, true};
      // Updates 21 to 28 carry the scale. The 11 after them outlast the longest history, 4, so the
      // return to the paired path is covered too.
      for (int t = 0; t < 40; ++t) {
        // The large values come for a stretch after the first few updates.
        const float s = t > 20 && t <= 28 ? scale : 1.0f;
        C x[2], y[3];
        for (C& v : x) v = C(s * normal(rng), s * normal(rng));
        if (std::isinf(s)) x[0] = C(INFINITY, NAN);
        for (C& v : y) v = C(normal(rng), normal(rng));
        for (int j = 0; j < n; ++j) {
          // Inserting at the front keeps the newest value at lag 0, the order in which the class
          // reads its histories.
          history[j].insert(history[j].begin(), std::conj(x[j]));
          history[j].pop_back();
        }
        if (!xcorr.Update(x, active, y)) continue;
        for (int i = 0; i < n; ++i) {
          for (int j = 0; j < n; ++j) {
            for (int l = 0; l < depth; ++l) {
              // The grouping matters: gain is applied to the current value first, as in the class,
              // and another order could round differently.
              r[j + i * n][l] = lambda * r[j + i * n][l] + (gain * x[i]) * history[j][l];
            }
          }
          // Clearing inside the loop equals clearing after all rows, since no other row touches
          // this vector.
          r[i + i * n][0].imag(0);
        }
        for (int i = 0; i < m; ++i) {
          for (int j = 0; j < n; ++j) {
            for (int l = 0; l < depth; ++l) {
              p[j + i * n][l] = lambda * p[j + i * n][l] + (gain * y[i]) * history[j][l];
            }
          }
        }
        const auto got_r = xcorr.reference_correlation();
        const auto got_p = xcorr.probe_correlation();
        for (int k = 0; k < n * n; ++k) {
          ASSERT_TRUE(SameBits(got_r[k], r[k])) << depth << " " << scale << " " << t << " " << k;
        }
        for (int k = 0; k < n * m; ++k) {
          ASSERT_TRUE(SameBits(got_p[k], p[k])) << depth << " " << scale << " " << t << " " << k;
        }
      }
    }
  }
}

TEST(MultichannelXcorrTest, ConstructionChecks) {
  EXPECT_DEATH(MultichannelXcorr<float>(0, 1, 0, 0.5f), "num_reference_channels_ > 0");
  EXPECT_DEATH(MultichannelXcorr<float>(1, 0, 0, 0.5f), "num_probe_channels_ > 0");
  // The message names memory_depth because -1 + 1 = 0 fails that check first.
  EXPECT_DEATH(MultichannelXcorr<float>(1, 1, -1, 0.5f), "memory_depth > 0");
  // Both ends are excluded: at 1 new values would get weight 0, and at 0 nothing of the past would
  // remain.
  EXPECT_DEATH(MultichannelXcorr<float>(1, 1, 0, 1.0f), "forgetting_factor < 1");
  EXPECT_DEATH(MultichannelXcorr<float>(1, 1, 0, 0.0f), "forgetting_factor > 0");
}

}  // namespace
}  // namespace lumo_audio_conch
