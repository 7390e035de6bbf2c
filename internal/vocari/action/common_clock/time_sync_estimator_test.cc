/*
 * Checks the clock statistics without sockets or real time: a test sets the current time by hand,
 * feeds measurements to an estimator and looks at the window counts and the resulting offset. The
 * running sums are compared with a direct recomputation over the kept samples, and the Student
 * table with Boost's quantile. The packet's byte layout and the requester's choice of interval are
 * covered here too, as both are plain functions of their input.
 */
#include "internal/vocari/action/common_clock/time_sync_estimator.h"

#include <cmath>
#include <random>
#include <vector>

#include <boost/math/distributions/students_t.hpp>
#include <gtest/gtest.h>

#include "base/bind.h"
#include "internal/vocari/action/common_clock/time_sync_packet.h"
#include "internal/vocari/action/common_clock/time_sync_requester.h"

namespace vocari_client {
namespace {

constexpr int64_t kSecond = 1000000;

class TimeSyncEstimatorTest : public ::testing::Test {
 protected:
  // The callback keeps a pointer to |now_|, so a test moves time by changing the field, and the
  // estimator must not outlive the fixture.
  TimeSyncEstimator::Clock clock() {
    return base::BindRepeating([](const int64_t* now) { return *now; }, &now_);
  }
  int64_t now_ = 1000 * kSecond;
};

TEST(TimeSyncPacketTest, LayoutAndLengths) {
  TimeSyncPacket packet;
  packet.type = TimeSyncPacket::kDelayResponse;
  packet.request_time = 0x0102030405060708;
  packet.response_time = -2;
  // One byte longer than a packet, to show further down that trailing data is accepted.
  char bytes[21] = {};
  EXPECT_FALSE(packet.Write(bytes, 19));
  ASSERT_TRUE(packet.Write(bytes, 20));
  // Fields are big-endian: the type in bytes 0 and 1, the request time from byte 4 and the
  // response time from byte 12, where -2 becomes seven ff bytes and fe in two's complement.
  const unsigned char expected[20] = {0x00, 0x02, 0x00, 0x00, 0x01, 0x02, 0x03,
                                      0x04, 0x05, 0x06, 0x07, 0x08, 0xff, 0xff,
                                      0xff, 0xff, 0xff, 0xff, 0xff, 0xfe};
  EXPECT_EQ(0, memcmp(bytes, expected, 20));
  bytes[2] = 0x55;  // The reserved field is ignored.
  bytes[20] = 0x77;
  for (size_t size : {19u, 20u, 21u}) {
    TimeSyncPacket read;
    EXPECT_EQ(read.Read(bytes, size), size >= 20) << size;
    if (size >= 20) {
      EXPECT_EQ(read.type, 2);
      EXPECT_EQ(read.request_time, 0x0102030405060708);
      EXPECT_EQ(read.response_time, -2);
    }
  }
}

TEST_F(TimeSyncEstimatorTest, AnEstimateNeedsTwoMeasurementsWithin30Seconds) {
  TimeSyncEstimator estimator(clock());
  int64_t offset = 0;
  double error = 0;
  estimator.AddMeasurement(5000, 200, now_);
  EXPECT_FALSE(estimator.GetEstimate(&offset, &error));
  now_ += 31 * kSecond;  // The first one has left the 30 s windows.
  estimator.AddMeasurement(5000, 200, now_);
  EXPECT_FALSE(estimator.GetEstimate(&offset, &error));
  // A measurement puts two samples into window O and one into window D, so 2 here means a single
  // measurement, below the 4 samples an estimate needs.
  EXPECT_EQ(estimator.window_o().count(), 2u);
  EXPECT_EQ(estimator.window_d().count(), 1u);
  EXPECT_EQ(estimator.window_r().count(), 4u);  // The 600 s window keeps both.
  now_ += kSecond;
  estimator.AddMeasurement(5100, 200, now_);
  ASSERT_TRUE(estimator.GetEstimate(&offset, &error));
  // Window O holds 5200, 4800, 5300 and 4900 with equal weights, whose mean is 5050.
  EXPECT_NEAR(offset, 5050, 1);
  EXPECT_GT(error, 0);
  // Even the newest earlier sample is now more than 600 s old, so the next Add leaves just its own
  // pair in window R.
  now_ += 601 * kSecond;
  estimator.AddMeasurement(5100, 200, now_);
  EXPECT_EQ(estimator.window_r().count(), 2u);
}

TEST_F(TimeSyncEstimatorTest, AHalfRoundTripAboveOneAndAHalfMeansChangesWindowDOnly) {
  TimeSyncEstimator estimator(clock());
  for (int i = 0; i < 5; ++i) {
    now_ += kSecond;
    estimator.AddMeasurement(1000, 100, now_);
  }
  const size_t o = estimator.window_o().count();
  const size_t r = estimator.window_r().count();
  now_ += kSecond;
  // Its weight is 1 against 100 for each earlier one, so the mean of window D rises only to about
  // 101.8 and the bound to about 152.7, far below 1000.
  estimator.AddMeasurement(999999, 1000, now_);
  EXPECT_EQ(estimator.window_d().count(), 6u);
  EXPECT_EQ(estimator.window_o().count(), o);
  EXPECT_EQ(estimator.window_r().count(), r);
  // Just under the bound is taken.
  now_ += kSecond;
  estimator.AddMeasurement(1000, 110, now_);
  EXPECT_EQ(estimator.window_o().count(), o + 2);
}

// Two-pass weighted statistics over the kept samples agree with the running ones.
TEST_F(TimeSyncEstimatorTest, RunningStatisticsAgreeWithATwoPassRecomputation) {
  TimeSyncEstimator estimator(clock());
  std::mt19937 rng(62);
  // The steps are 1 to 2 s long, so the run lasts at least 800 s and both window lengths see many
  // removals. Half round trips stay below 140, under 1.5 times the smallest possible mean of 100,
  // so no measurement is refused.
  for (int i = 0; i < 800; ++i) {
    now_ += kSecond + static_cast<int64_t>(rng() % 1000000);
    const int64_t half = 100 + static_cast<int64_t>(rng() % 40);
    const int64_t offset = 20000 + i * 3 + static_cast<int64_t>(rng() % 200);
    estimator.AddMeasurement(offset, half, now_);
  }
  const WeightedSampleWindow& o = estimator.window_o();
  double w = 0, q = 0, sum = 0;
  for (const WeightedSample& s : o.samples()) {
    w += s.weight;
    q += s.weight * s.weight;
    sum += s.weight * static_cast<double>(s.value);
  }
  const double mean = sum / w;
  double ss = 0;
  for (const WeightedSample& s : o.samples())
    ss += s.weight * (static_cast<double>(s.value) - mean) * (static_cast<double>(s.value) - mean);
  EXPECT_NEAR(o.stats().mean, mean, 1e-6 * std::fabs(mean));
  EXPECT_NEAR(o.stats().w, w, 1e-9 * w);
  EXPECT_NEAR(o.stats().q, q, 1e-9 * q);
  // The squared deviations get a wider tolerance than the sums above, because rounding from the
  // additions and removals builds up in them.
  EXPECT_NEAR(o.stats().s, ss, 1e-4 * ss + 1e-6);

  // The regression: weighted least squares over window R's samples.
  const WeightedRegressionWindow& r = estimator.window_r();
  double sw = 0, st = 0, sv = 0;
  for (const WeightedSample& s : r.samples()) {
    sw += s.weight;
    st += s.weight * static_cast<double>(s.time);
    sv += s.weight * static_cast<double>(s.value);
  }
  // The means come first and the deviations are squared in a second pass; squares of the raw
  // times, above 1e18, would lose digits in a double.
  const double tm = st / sw, vm = sv / sw;
  double sxx = 0, sxy = 0;
  for (const WeightedSample& s : r.samples()) {
    sxx += s.weight * (static_cast<double>(s.time) - tm) * (static_cast<double>(s.time) - tm);
    sxy += s.weight * (static_cast<double>(s.time) - tm) * (static_cast<double>(s.value) - vm);
  }
  const int64_t at = now_ + 5 * kSecond;
  const double expected = vm + (static_cast<double>(at) - tm) * sxy / sxx;
  int64_t predicted = 0;
  double se = 0;
  ASSERT_TRUE(r.Predict(at, &predicted, &se));
  EXPECT_NEAR(static_cast<double>(predicted), expected, 2.0);
  EXPECT_GT(se, 0);
}

TEST_F(TimeSyncEstimatorTest, TheThirtySecondMeanFadesOutOverFiveMinutes) {
  TimeSyncEstimator estimator(clock());
  const int64_t start = now_;
  // An offset drifting by 10 µs per second, measured every second.
  auto measure = [&](int seconds) {
    for (int i = 0; i < seconds; ++i) {
      now_ += kSecond;
      estimator.AddMeasurement(1000 + (now_ - start) / 100000, 50, now_);
    }
  };
  // Window O now covers seconds 70 to 100 and averages about 1850, while the line reaches about
  // 2000. The fade is 2/3, so both sides have weight.
  measure(100);
  ASSERT_GE(estimator.window_r().count(), 30u);
  int64_t mean_o = 0, predicted = 0, offset = 0;
  double se = 0, error = 0;
  ASSERT_TRUE(estimator.window_o().GetStatistics(&mean_o, &se));
  ASSERT_TRUE(estimator.window_r().Predict(now_, &predicted, &se));
  ASSERT_TRUE(estimator.GetEstimate(&offset, &error));
  // Blended: strictly between the 30 s mean and the regression.
  ASSERT_LT(mean_o, predicted);
  EXPECT_GT(offset, mean_o);
  EXPECT_LT(offset, predicted);

  // 301 s in total, since an age of exactly 300 s is not yet past the period.
  measure(201);  // Past 300 s: only the regression counts.
  ASSERT_TRUE(estimator.window_r().Predict(now_, &predicted, &se));
  ASSERT_TRUE(estimator.GetEstimate(&offset, &error));
  EXPECT_EQ(offset, predicted);
}

TEST(StudentT99Test, TableMatchesTheQuantileToThreeDecimals) {
  for (int k = 1; k <= 100; ++k) {
    const double q = boost::math::quantile(boost::math::students_t(k), 0.99);
    // Half a unit of the third decimal is the most that rounding can add; 1e-9 allows for the
    // floating-point comparison.
    EXPECT_NEAR(StudentT99(k), q, 0.0005 + 1e-9) << k;
  }
  EXPECT_EQ(StudentT99(0), 0);
  EXPECT_EQ(StudentT99(150), StudentT99(100));
  EXPECT_EQ(StudentT99(1), 31.821);
  EXPECT_EQ(StudentT99(100), 2.364);
}

TEST_F(TimeSyncEstimatorTest, DegenerateMeasurementsStillGiveAFiniteEstimate) {
  const struct {
    const char* name;
    int64_t half;
  } cases[] = {{"round trip 0", 0}, {"half round trip 1", 1}, {"identical", 120}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TimeSyncEstimator estimator(clock());
    // Three measurements give 6 samples, enough for the mean but not for the regression. With a
    // half round trip of 0 all six are 777 and the standard error is 0, so the 1 µs floor in
    // GetEstimate keeps the weights finite.
    for (int i = 0; i < 3; ++i) {
      now_ += kSecond;
      estimator.AddMeasurement(777, c.half, now_);
    }
    int64_t offset = 0;
    double error = 0;
    ASSERT_TRUE(estimator.GetEstimate(&offset, &error));
    EXPECT_TRUE(std::isfinite(error));
    EXPECT_NEAR(offset, 777, c.half + 1);
  }
}

TEST(TimeSyncRequesterTest, RequestIntervalFollowsTheError) {
  const struct {
    bool has;
    double error;
    // With an estimate, the values follow 500000 / error held between 1000 and 5000: 250 gives
    // 2000. An error of 0 means the longest interval with an estimate and the shortest without
    // one.
    int interval_ms;
  } cases[] = {{true, 50, 5000},   {true, 100, 5000}, {true, 250, 2000}, {true, 500, 1000},
               {true, 5000, 1000}, {true, 0, 5000},   {false, 0, 1000}};
  for (const auto& c : cases) {
    EXPECT_EQ(TimeSyncRequester::RequestIntervalMs(c.has, c.error), c.interval_ms)
        << c.has << " " << c.error;
  }
}

}  // namespace
}  // namespace vocari_client
