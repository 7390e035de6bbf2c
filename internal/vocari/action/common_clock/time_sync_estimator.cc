/*
 * Turns noisy time-sync measurements into one clock offset with an error bound. A measurement is
 * weighted by the inverse square of its half round trip and enters a delay window; unless its
 * delay is far above that window's mean, the offset plus and minus the delay then goes as two
 * samples into a short mean window and a long regression window. An estimate blends the short mean
 * with the line's value at the current time, and the mean counts for less as the estimator ages.
 * Old samples leave by being applied again with negated weight, so samples must arrive in time
 * order.
 */
#include "internal/vocari/action/common_clock/time_sync_estimator.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vocari_client {

namespace {

constexpr double kStudentT99[100] = {
    31.821, 6.965, 4.541, 3.747, 3.365, 3.143, 2.998, 2.896, 2.821, 2.764,
    2.718,  2.681, 2.650, 2.624, 2.602, 2.583, 2.567, 2.552, 2.539, 2.528,
    2.518,  2.508, 2.500, 2.492, 2.485, 2.479, 2.473, 2.467, 2.462, 2.457,
    2.453,  2.449, 2.445, 2.441, 2.438, 2.434, 2.431, 2.429, 2.426, 2.423,
    2.421,  2.418, 2.416, 2.414, 2.412, 2.410, 2.408, 2.407, 2.405, 2.403,
    2.402,  2.400, 2.399, 2.397, 2.396, 2.395, 2.394, 2.392, 2.391, 2.390,
    2.389,  2.388, 2.387, 2.386, 2.385, 2.384, 2.383, 2.382, 2.382, 2.381,
    2.380,  2.379, 2.379, 2.378, 2.377, 2.376, 2.376, 2.375, 2.374, 2.374,
    2.373,  2.373, 2.372, 2.372, 2.371, 2.370, 2.370, 2.369, 2.369, 2.368,
    2.368,  2.368, 2.367, 2.367, 2.366, 2.366, 2.365, 2.365, 2.365, 2.364,
};

// Rounds half away from zero; false when |value| is not finite or does not fit.
bool RoundToInt64(double value, int64_t* out) {
  // 9.2e18 lies just under 2^63 (about 9.223e18), so the cast below stays in range. On failure
  // |out| keeps its old value.
  if (!std::isfinite(value) || value >= 9.2e18 || value <= -9.2e18)
    return false;
  *out = static_cast<int64_t>(std::round(value));
  return true;
}

// Truncates toward zero; false as RoundToInt64.
bool TruncateToInt64(double value, int64_t* out) {
  if (!std::isfinite(value) || value >= 9.2e18 || value <= -9.2e18)
    return false;
  *out = static_cast<int64_t>(value);
  return true;
}

}  // namespace

double StudentT99(int k) {
  if (k < 1)
    return 0;
  return kStudentT99[std::min(k, 100) - 1];
}

void WeightedMeanVariance::Update(double value, double weight) {
  const double new_w = w + weight;
  q += weight * std::fabs(weight);
  if (new_w != 0) {
    // The old |w| is needed for |s|, so |w| is stored last. From 10 with weight 1, adding 20 with
    // weight 3 gives r = 7.5, mean 17.5 and s = 75; removing it gives r = -7.5 and leads back to
    // 10 and 0.
    const double d = value - mean;
    const double r = d * weight / new_w;
    mean += r;
    s += w * d * r;
  } else {
    mean = 0;
    s = 0;
  }
  w = new_w;
}

void WeightedSampleWindow::Add(int64_t time, int64_t value, double weight) {
  stats_.Update(static_cast<double>(value), weight);
  samples_.push_back({time, value, weight});
  ++count_;
  // A sample exactly |length_| old stays. Nothing expires between calls, so the reading methods
  // see the window as the last Add left it.
  while (!samples_.empty() && time - samples_.front().time > length_) {
    const WeightedSample& oldest = samples_.front();
    stats_.Update(static_cast<double>(oldest.value), -oldest.weight);
    samples_.pop_front();
    --count_;
  }
}

// W² / Q is the effective sample count, 4 for four equal weights: 4800, 5200, 4800 and 5200 give S
// / W = 40000 and a standard error of sqrt(40000 / 4) = 100.
bool WeightedSampleWindow::GetStatistics(int64_t* mean, double* standard_error) const {
  if (count_ == 0 || stats_.w == 0 || stats_.q == 0)
    return false;
  if (!RoundToInt64(stats_.mean, mean))
    return false;
  // Removals by negated weight can leave a tiny negative S from rounding.
  *standard_error = std::sqrt(std::max(0.0, stats_.s) / stats_.w / (stats_.w * stats_.w / stats_.q));
  return std::isfinite(*standard_error);
}

void WeightedRegressionWindow::Add(int64_t time, int64_t value, double weight) {
  // The cross sum pairs the value's deviation from the old mean with the time's deviation from the
  // new one. With unit weights, (0, 0) then (2, 4) adds 4 * (2 - 1) = 4, which is exact; two old
  // means would give 8. Removal below keeps the same order.
  double m = values_.mean;
  times_.Update(static_cast<double>(time), weight);
  values_.Update(static_cast<double>(value), weight);
  sxy_ += (static_cast<double>(value) - m) * ((static_cast<double>(time) - times_.mean) * weight);
  samples_.push_back({time, value, weight});
  ++count_;
  while (!samples_.empty() && time - samples_.front().time > length_) {
    const WeightedSample oldest = samples_.front();
    samples_.pop_front();
    --count_;
    m = values_.mean;
    times_.Update(static_cast<double>(oldest.time), -oldest.weight);
    values_.Update(static_cast<double>(oldest.value), -oldest.weight);
    sxy_ -= (static_cast<double>(oldest.value) - m) *
            ((static_cast<double>(oldest.time) - times_.mean) * oldest.weight);
  }
  Fit();
}

void WeightedRegressionWindow::Fit() {
  // The variance divides by count_ - 2, and equal times have no slope. An invalid fit leaves the
  // old coefficients in place, and |valid_| keeps Predict from using them.
  valid_ = count_ >= 3 && times_.w != 0 && times_.s != 0;
  if (!valid_)
    return;
  const double sxx = times_.s;
  slope_ = sxy_ / sxx;
  slope_variance_ =
      std::max(0.0, (values_.s - sxy_ * sxy_ / sxx) / static_cast<double>(count_ - 2) / sxx);
  mean_variance_ = std::max(0.0, sxx * slope_variance_ / times_.w);
}

bool WeightedRegressionWindow::Predict(int64_t time, int64_t* value,
                                       double* standard_error) const {
  if (!valid_)
    return false;
  const double b = static_cast<double>(time) - times_.mean;
  if (!RoundToInt64(values_.mean + b * slope_, value))
    return false;
  *standard_error = std::sqrt(mean_variance_ + b * b * slope_variance_);
  return std::isfinite(*standard_error);
}

// |clock_| is declared before |start_time_|, so it is ready when the start time is read through
// it.
TimeSyncEstimator::TimeSyncEstimator(Clock clock)
    : clock_(std::move(clock)), start_time_(clock_.Run()) {}

void TimeSyncEstimator::AddMeasurement(int64_t offset, int64_t half_round_trip,
                                       int64_t receive_time) {
  // A round trip of 0 or 1 µs would give an infinite weight.
  const double half_for_weight = static_cast<double>(std::max<int64_t>(half_round_trip, 1));
  const double weight = (1000.0 / half_for_weight) * (1000.0 / half_for_weight);
  // Window D takes the measurement even if it is refused next, so the bound can follow a path that
  // has become slower.
  window_d_.Add(receive_time, half_round_trip, weight);
  const double mean_d = window_d_.mean();
  if (1.5f * static_cast<float>(mean_d) < static_cast<float>(half_round_trip))
    return;
  int64_t upper = 0;
  int64_t lower = 0;
  // The requester keeps both within range; checked all the same.
  if (__builtin_add_overflow(offset, half_round_trip, &upper) ||
      __builtin_sub_overflow(offset, half_round_trip, &lower)) {
    // Leaving before either sample is added keeps windows O and R in pairs, which GetEstimate
    // relies on when it halves their counts.
    return;
  }
  window_o_.Add(receive_time, upper, weight);
  window_o_.Add(receive_time, lower, weight);
  window_r_.Add(receive_time, upper, weight);
  window_r_.Add(receive_time, lower, weight);
}

bool TimeSyncEstimator::GetEstimate(int64_t* offset, double* error) const {
  const int64_t now = clock_.Run();
  int64_t mean_o = 0;
  double se_o = 0;
  if (window_o_.count() < 4 || !window_o_.GetStatistics(&mean_o, &se_o))
    return false;
  const int n_o = static_cast<int>(window_o_.count());
  // Two samples are one measurement, so 4 samples give k = 1 and the factor 31.821.
  double e_o = StudentT99(n_o / 2 - 1) * se_o;
  // Until the regression holds 30 samples, the mean takes its place and the blend yields the mean
  // itself.
  double p = static_cast<double>(mean_o);
  double e_p = e_o;
  int64_t predicted = 0;
  double se_r = 0;
  if (window_r_.count() >= 30 && window_r_.Predict(now, &predicted, &se_r)) {
    p = static_cast<double>(predicted);
    e_p = StudentT99(static_cast<int>(window_r_.count()) / 2 - 2) * se_r;
  }
  const double age = static_cast<double>(now) - static_cast<double>(start_time_);
  // The fade is 2/3 after 100 s. Past the period it has to stop at 0, since the formula would go
  // on to a negative weight.
  const double fade = age > static_cast<double>(kBlendPeriodUs)
                          ? 0.0
                          : (static_cast<double>(kBlendPeriodUs) - age) / kBlendPeriodUs;
  // Identical measurements give a standard error of 0, and 1/0² has no use as a
  // weight: errors enter the blend as at least 1 µs.
  e_o = std::max(e_o, 1.0);
  e_p = std::max(e_p, 1.0);
  // With errors of 10 for the line and 20 for the mean and a fade of 0.5, the weights are 0.01 and
  // 0.00125: 1045 and 1000 blend to 1040, with an error of about 11.1.
  const double w_p = 1.0 / (e_p * e_p);
  const double w_o = fade / (e_o * e_o);
  int64_t result = 0;
  if (!TruncateToInt64((w_o * static_cast<double>(mean_o) + w_p * p) / (w_o + w_p), &result))
    return false;
  const double result_error = (e_p * w_p + e_o * w_o) / (w_o + w_p);
  if (!std::isfinite(result_error))
    return false;
  *offset = result;
  *error = result_error;
  return true;
}

}  // namespace vocari_client
