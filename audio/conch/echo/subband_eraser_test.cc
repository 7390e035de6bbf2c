#include "audio/conch/echo/subband_eraser.h"

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "audio/conch/echo/subband_multichannel_eraser.h"
#include "audio/conch/echo/subband_single_channel_eraser.h"
#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"

namespace lumo_audio_conch {
namespace {

using C = std::complex<float>;

LpcEraserConfig Config(int references, int probes, int order, int update_rate,
                       float threshold = 0.0f, float forgetting = 0.95f) {
  LpcEraserConfig c;
  c.num_reference_channels = references;
  c.num_probe_channels = probes;
  c.order = order;
  c.xcorr_config.forgetting_factor = forgetting;
  c.update_rate = update_rate;
  c.reference_power_threshold = threshold;
  return c;
}

template <typename T>
std::vector<int> UpdateFrames(int update_rate, int frames, int quiet_every) {
  auto eraser = CreateSubbandEraser<T>(Config(1, 1, 1, update_rate, 0.5f));
  std::vector<int> updates;
  int adapted = 0;
  for (int f = 0; f < frames; ++f) {
    const bool quiet = quiet_every && f % quiet_every == 0;
    C x = quiet ? C(0.1f, 0) : C(1, 0);
    C y(0.5f, 0), out;
    const int before = eraser->frames_since_update();
    eraser->Process(&x, &y, &out);
    if (!quiet) ++adapted;
    if (eraser->frames_since_update() == 0 && (before > 0 || !quiet)) updates.push_back(adapted);
  }
  return updates;
}

TEST(SubbandEraserTest, UpdateSchedule) {
  struct Case {
    int rate;
    int quiet_every;  // Frames below the threshold do not count.
    std::vector<int> adapted_frames_at_update;
  } cases[] = {
      {9, 0, {3, 6, 9, 18, 27}},
      {5, 0, {1, 2, 3, 8, 13, 18}},
      {9, 4, {3, 6, 9, 18}},
      {1, 0, {1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    const int frames = c.quiet_every ? 24 : c.adapted_frames_at_update.back();
    EXPECT_EQ(UpdateFrames<C>(c.rate, frames, c.quiet_every), c.adapted_frames_at_update)
        << "rate " << c.rate;
    EXPECT_EQ(UpdateFrames<float>(c.rate, frames, c.quiet_every), c.adapted_frames_at_update)
        << "rate " << c.rate;
  }
}

TEST(SubbandEraserTest, NewEraserPassesProbe) {
  for (int probes : {1, 2}) {
    auto complex_eraser = CreateSubbandEraser<C>(Config(1, probes, 2, 100));
    auto magnitude_eraser = CreateSubbandEraser<float>(Config(1, probes, 2, 100));
    const C x(3, 4);
    const C y[2] = {C(0.5f, -2), C(1e-3f, 0)};
    C out[2];
    complex_eraser->Process(&x, y, out);
    for (int j = 0; j < probes; ++j) EXPECT_EQ(out[j], y[j]);
    magnitude_eraser->Process(&x, y, out);
    for (int j = 0; j < probes; ++j) {
      const float m = std::abs(y[j]);
      EXPECT_NEAR(std::abs(out[j] - y[j] * (m / (m + 1e-5f))), 0, 1e-7);
    }
  }
}

// A random complex reference through a fixed 2-tap complex filter plus small noise:
// the complex eraser's residual must fall by at least 40 dB.
TEST(SubbandEraserTest, ComplexEraserRemovesPerBinEcho) {
  for (int probes : {1, 2}) {
    auto eraser = CreateSubbandEraser<C>(Config(1, probes, 2, 16, 0.0f, 0.995f));
    std::mt19937 rng(probes);
    std::normal_distribution<float> n;
    const C h[2][2] = {{C(0.8f, -0.3f), C(-0.2f, 0.4f)}, {C(-0.5f, 0.1f), C(0.3f, 0.3f)}};
    C previous;
    double echo_power = 0, residual_power = 0;
    for (int f = 0; f < 4000; ++f) {
      const C x(n(rng), n(rng));
      C y[2], out[2];
      for (int j = 0; j < probes; ++j) {
        y[j] = h[j][0] * x + h[j][1] * previous + 1e-3f * C(n(rng), n(rng));
      }
      previous = x;
      eraser->Process(&x, y, out);
      if (f >= 3000) {
        for (int j = 0; j < probes; ++j) {
          echo_power += std::norm(y[j]);
          residual_power += std::norm(out[j]);
        }
      }
    }
    const double erle = 10 * std::log10(echo_power / residual_power);
    EXPECT_GT(erle, 40.0) << "probes " << probes;
  }
}

TEST(SubbandEraserTest, MagnitudeGainRules) {
  // Order 1 with the reference magnitude at twice the probe's: after the first update
  // (rate 1) the filter is 0.5 and the estimate equals the probe magnitude.
  auto eraser = CreateSubbandEraser<float>(Config(1, 1, 1, 1, 0.0f, 0.5f));
  const C x(2, 0);
  const C y(0, 1);
  C out;
  eraser->Process(&x, &y, &out);  // Update after this frame.
  eraser->Process(&x, &y, &out);
  EXPECT_NEAR(std::abs(out), 0, 1e-5);  // Estimate equals magnitude: zero gain.
  const C louder(4, 0);
  eraser->Process(&louder, &y, &out);  // Estimate above the probe: zero, not negative.
  EXPECT_EQ(out, C());

  // A negative estimate counts as 0: the probe passes with gain m / (m + 1e-5).
  auto negative = std::make_unique<SubbandMultichannelEraser<float>>(Config(2, 1, 1, 1000));
  const C refs[2] = {C(1, 0), C(1, 0)};
  negative->Process(refs, &y, &out);
  EXPECT_NEAR(std::abs(out - y), 0, 1e-4);
}

TEST(SubbandEraserTest, MultichannelWithOneReferenceSolvesBothProbes) {
  auto eraser = CreateSubbandEraser<C>(Config(1, 2, 2, 4, 0.0f, 0.99f));
  auto* multichannel = dynamic_cast<SubbandMultichannelEraser<C>*>(eraser.get());
  ASSERT_NE(multichannel, nullptr);
  std::mt19937 rng(3);
  std::normal_distribution<float> n;
  C previous;
  for (int f = 0; f < 2000; ++f) {
    const C x(n(rng), n(rng));
    const C y[2] = {C(0.5f, 0) * x + C(0, 0.25f) * previous, C(-1, 1) * x};
    previous = x;
    C out[2];
    eraser->Process(&x, y, out);
  }
  const auto& c = multichannel->coefficients();
  EXPECT_NEAR(std::abs(c[0][0] - C(0.5f, 0)), 0, 1e-2);
  EXPECT_NEAR(std::abs(c[0][1] - C(0, 0.25f)), 0, 1e-2);
  EXPECT_NEAR(std::abs(c[1][0] - C(-1, 1)), 0, 1e-2);
  EXPECT_NEAR(std::abs(c[1][1]), 0, 1e-2);

  // Reset zeroes every probe's coefficients and restores adaptation and the fast start.
  eraser->set_adaptation_enabled(false);
  eraser->Reset();
  EXPECT_TRUE(eraser->adaptation_enabled());
  EXPECT_EQ(eraser->num_updates(), 0);
  for (const auto& v : multichannel->coefficients()) EXPECT_EQ(v, std::vector<C>(2));
}

// The complex multichannel eraser's output is the probe minus the plain complex
// sum of its filters over the last references, bit for bit, also while a reference
// is infinite and NaN and just after (where the language's product recovers
// infinities), and with odd orders.
TEST(SubbandEraserTest, ComplexMultichannelOutputIsThatOfPlainComplexArithmetic) {
  for (int order : {3, 4}) {
    SubbandMultichannelEraser<C> eraser(Config(2, 2, order, 5));
    std::vector<std::vector<C>> history(2, std::vector<C>(order));
    std::mt19937 rng(order);
    std::normal_distribution<float> n;
    for (int f = 0; f < 60; ++f) {
      C x[2] = {C(n(rng), n(rng)), C(n(rng), n(rng))};
      if (f >= 40 && f < 42) x[0] = C(INFINITY, NAN);
      const C y[2] = {C(0.5f, 0) * x[0] + C(n(rng), n(rng)) * 0.1f, C(-1, 1) * x[1]};
      for (int k = 0; k < 2; ++k) {
        history[k].insert(history[k].begin(), x[k]);
        history[k].pop_back();
      }
      const std::vector<std::vector<C>> c = eraser.coefficients();
      C out[2];
      eraser.Process(x, y, out);
      for (int j = 0; j < 2; ++j) {
        C estimate;
        for (int k = 0; k < 2; ++k) {
          for (int l = 0; l < order; ++l) estimate += c[j * 2 + k][l] * history[k][l];
        }
        const C want = y[j] - estimate;
        EXPECT_EQ(std::memcmp(&out[j], &want, sizeof(C)), 0)
            << "order " << order << " frame " << f << " probe " << j << ": " << out[j]
            << " against " << want;
      }
    }
  }
}

TEST(SubbandEraserTest, DisabledAdaptationFreezesFilterButKeepsErasing) {
  for (bool multichannel : {false, true}) {
    std::unique_ptr<SubbandEraser<C>> eraser;
    if (multichannel) {
      eraser = std::make_unique<SubbandMultichannelEraser<C>>(Config(1, 1, 1, 2, 0.0f, 0.5f));
    } else {
      eraser = CreateSubbandEraser<C>(Config(1, 1, 1, 2, 0.0f, 0.5f));
    }
    const C x(1, 0);
    const C y(0.5f, 0);
    C out;
    for (int f = 0; f < 20; ++f) eraser->Process(&x, &y, &out);
    EXPECT_NEAR(std::abs(out), 0, 1e-3);
    eraser->set_adaptation_enabled(false);
    const int updates = eraser->num_updates();
    const int frames = eraser->frames_since_update();
    const C other(2, 0);
    for (int f = 0; f < 20; ++f) eraser->Process(&x, &other, &out);
    EXPECT_EQ(eraser->frames_since_update(), frames);
    EXPECT_EQ(eraser->num_updates(), updates);
    EXPECT_NEAR(std::abs(out - C(1.5f, 0)), 0, 1e-3);  // Old filter 0.5 still applied.
  }
}

TEST(SubbandEraserTest, CreateScalesThreshold) {
  struct Case {
    int solver_type;
    float threshold;
    bool expect_update;  // Reference power 1e-3: active only above the threshold.
  } cases[] = {{0, 10.0f, true}, {2, 10.0f, false}, {2, 0.5f, true}};
  for (const Case& c : cases) {
    LpcEraserConfig config = Config(2, 1, 1, 1, c.threshold);
    config.solver_type = c.solver_type;
    auto eraser = CreateSubbandEraser<C>(config);
    const C refs[2] = {C(0.0316f, 0), C(0.0316f, 0)};
    const C y(1, 0);
    C out;
    eraser->Process(refs, &y, &out);
    EXPECT_EQ(eraser->num_updates() == 1, c.expect_update) << c.solver_type << " " << c.threshold;
  }
}

// A reference so faint that its power is above 0 but its weighted autocorrelation
// underflows to 0: order 1 then divides by r[0] = 0. The eraser keeps its last filter
// and its output stays finite instead of turning into NaN.
TEST(SubbandEraserTest, NonFiniteSolutionKeepsPreviousCoefficients) {
  struct Case {
    const char* name;
    std::unique_ptr<SubbandEraser<C>> eraser;
  };
  std::vector<Case> cases;
  cases.push_back({"single", CreateSubbandEraser<C>(Config(1, 1, 1, 1))});
  cases.push_back({"multi", CreateSubbandEraser<C>(Config(1, 2, 1, 1))});
  for (Case& c : cases) {
    base::test::ScopedLogCapture capture(false);
    const C x(1e-22f, 0);
    const C y[2] = {C(1, 2), C(3, 4)};
    C out[2];
    for (int f = 0; f < 5; ++f) c.eraser->Process(&x, y, out);
    EXPECT_EQ(out[0], y[0]) << c.name;
    EXPECT_EQ(c.eraser->num_updates(), 3) << c.name;
    EXPECT_GE(capture.CountContaining("Failed to update LP coefficients."), 1) << c.name;
  }
}

}  // namespace
}  // namespace lumo_audio_conch
