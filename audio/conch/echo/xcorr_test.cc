#include "audio/conch/echo/xcorr.h"

#include <complex>
#include <random>
#include <vector>

#include "audio/conch/echo/xcorr_exp_window.h"
#include "audio/conch/echo/xcorr_sliding_window.h"
#include "gtest/gtest.h"

namespace lumo_audio_conch {
namespace {

using C = std::complex<float>;

TEST(XcorrExpWindowTest, Formula) {
  const float lambda = 0.9f;
  XcorrExpWindow<C> xcorr(2, lambda);
  std::mt19937 rng(1);
  std::normal_distribution<float> n;
  std::vector<C> xs, ys;
  std::vector<C> expected(3);
  for (int t = 0; t < 50; ++t) {
    const C x(n(rng), n(rng));
    const C y(n(rng), n(rng));
    xs.push_back(x);
    ys.push_back(y);
    xcorr.Update(x, y);
    for (int k = 0; k < 3; ++k) {
      const C past = t >= k ? ys[t - k] : C();
      expected[k] = lambda * expected[k] + (1 - lambda) * x * std::conj(past);
    }
    if (t == 0) {
      EXPECT_EQ(xcorr.Get()[1], C());
      EXPECT_EQ(xcorr.Get()[2], C());
    }
  }
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(std::abs(xcorr.Get()[k] - expected[k]), 0, 1e-5);
  xcorr.Reset();
  EXPECT_EQ(xcorr.Get(), std::vector<C>(3));
  xcorr.Update(C(1, 0), C(1, 0));
  EXPECT_EQ(xcorr.Get()[1], C());  // The past of y is zeros again.

  // The history holds conj(y): i * conj(i) = 1.
  XcorrExpWindow<C> unit(0, 0.75f);
  unit.Update(C(0, 1), C(0, 1));
  EXPECT_NEAR(std::abs(unit.Get()[0] - C(0.25f, 0)), 0, 1e-7);
}

TEST(XcorrSlidingWindowTest, MeanOverWindow) {
  // max_lag 1, memory 6, step 3.
  XcorrSlidingWindow<float> xcorr(1, 6, 3);
  std::vector<float> xs, ys;
  for (int t = 0; t < 20; ++t) {
    xs.push_back(static_cast<float>(t % 5) - 1.5f);
    ys.push_back(static_cast<float>(t % 3) + 0.5f);
    xcorr.Update(xs.back(), ys.back());
    // Window: the newest complete blocks (up to 2 of 3 updates) plus the partial one.
    const int complete = (t + 1) / 3 * 3;
    const int first = std::max(0, complete - 6);
    for (int k = 0; k < 2; ++k) {
      float sum = 0;
      for (int i = first; i <= t; ++i) sum += xs[i] * (i >= k ? ys[i - k] : 0.0f);
      EXPECT_NEAR(xcorr.Get()[k], sum / (t + 1 - first), 1e-5) << "t " << t << " k " << k;
    }
  }
  xcorr.Reset();
  EXPECT_EQ(xcorr.Get(), std::vector<float>(2));
  EXPECT_DEATH(XcorrSlidingWindow<float>(1, 7, 3), "0 == memory % slide_step");
}

TEST(XcorrTest, FactoryAndChecks) {
  XcorrConfig exponential{false, 0, 0, 0.5f};
  auto a = CreateXcorr<float>(0, exponential);
  a->Update(2.0f, 3.0f);
  EXPECT_FLOAT_EQ(a->Get()[0], 3.0f);
  XcorrConfig moving{true, 2, 2, 0.0f};
  auto b = CreateXcorr<C>(0, moving);
  b->Update(C(2, 0), C(0, 1));
  EXPECT_NEAR(std::abs(b->Get()[0] - C(0, -2)), 0, 1e-6);
  EXPECT_DEATH(XcorrExpWindow<float>(-1, 0.5f), "max_lag >= 0");
  EXPECT_DEATH(XcorrExpWindow<float>(0, 1.0f), "forgetting_factor < 1.0f");
}

}  // namespace
}  // namespace lumo_audio_conch
