#include "audio/conch/echo/xcorr.h"

#include <cmath>
#include <complex>
#include <vector>

#include "audio/conch/echo/xcorr_exp_window.h"
#include "audio/conch/echo/xcorr_sliding_window.h"
#include "gtest/gtest.h"

namespace lumo_audio_conch {
namespace {

using C = std::complex<float>;

TEST(XcorrExpWindowTest, HandWorkedUpdatesAndReset) {
  // c[k] = 0.5 c[k] + 0.5 x(t) y(t - k), y before the first update being 0:
  // (1, 2): c0 = 1, c1 = 0. (3, 4): c0 = 0.5 + 6 = 6.5, c1 = 0.5 × 3 × 2 = 3.
  // (-2, 1): c0 = 3.25 - 1 = 2.25, c1 = 1.5 - 0.5 × 2 × 4 = -2.5.
  XcorrExpWindow<float> real(1, 0.5f);
  const struct {
    float x, y, c0, c1;
  } kSteps[] = {{1, 2, 1, 0}, {3, 4, 6.5f, 3}, {-2, 1, 2.25f, -2.5f}};
  for (const auto& step : kSteps) {
    real.Update(step.x, step.y);
    EXPECT_EQ(real.Get(), (std::vector<float>{step.c0, step.c1})) << "after x " << step.x;
  }
  XcorrExpWindow<C> xcorr(2, 0.9f);
  xcorr.Update(C(1, 0), C(1, 0));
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

// x(t) = 2 y(t) with y(t) = e^(i w t): every product x(t) conj(y(t - k)) is 2 e^(i w k),
// so each lag carries its own phase. The exponential window weighs the T - k products
// seen at lag k by (1 - lambda) lambda^j: 2 e^(i w k) (1 - lambda^(T - k)). The sliding
// window after 20 updates holds updates 12 .. 19, all past every lag: 2 e^(i w k).
TEST(XcorrTest, PhasorGivesEachLagItsPhase) {
  const double w = 0.3;
  const int kUpdates = 20;
  const struct {
    const char* label;
    XcorrConfig config;
    double lambda;  // 0 for the sliding window.
  } kCases[] = {{"exponential", {false, 0, 0, 0.9f}, 0.9}, {"sliding", {true, 3, 6, 0.0f}, 0.0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    auto xcorr = CreateXcorr<C>(2, c.config);
    for (int t = 0; t < kUpdates; ++t) {
      const C y(static_cast<float>(std::cos(w * t)), static_cast<float>(std::sin(w * t)));
      xcorr->Update(2.0f * y, y);
    }
    for (int k = 0; k <= 2; ++k) {
      const std::complex<double> expected =
          2.0 * std::polar(1.0, w * k) * (1.0 - std::pow(c.lambda, kUpdates - k));
      EXPECT_NEAR(xcorr->Get()[k].real(), expected.real(), 1e-5) << "lag " << k;
      EXPECT_NEAR(xcorr->Get()[k].imag(), expected.imag(), 1e-5) << "lag " << k;
    }
  }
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
