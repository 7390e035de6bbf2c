// The statistics behind the shared clock: weighted running mean and variance,
// time-bounded sample windows with a weighted linear regression, the Student factor,
// and the estimator that turns time-sync measurements into an offset between the
// local clock and the clock source, with an error bound.
//
// All times and values are µs of the audio timestamp clock. Plain objects, not
// thread-safe: the requester guards its estimator with its mutex.
#ifndef INTERNAL_VOCARI_ACTION_COMMON_CLOCK_TIME_SYNC_ESTIMATOR_H_
#define INTERNAL_VOCARI_ACTION_COMMON_CLOCK_TIME_SYNC_ESTIMATOR_H_

#include <cstddef>
#include <cstdint>
#include <deque>

#include "base/callback.h"

namespace vocari_client {

// The one-sided 99 % quantile of Student's t with |k| degrees of freedom, to three
// decimals: 0 for k < 1, the k = 100 value above 100.
double StudentT99(int k);

// West's weighted incremental mean and variance. A sample is removed by updating
// with its negated weight.
struct WeightedMeanVariance {
  double mean = 0;
  double s = 0;  // Weighted sum of squared deviations.
  double w = 0;  // Sum of weights.
  double q = 0;  // Sum of squared weights (a removal subtracts).

  void Update(double value, double weight);
};

struct WeightedSample {
  int64_t time;
  int64_t value;
  double weight;
};

// Samples of the last |length| µs (by sample time) and their weighted statistics.
class WeightedSampleWindow {
 public:
  explicit WeightedSampleWindow(int64_t length) : length_(length) {}

  void Add(int64_t time, int64_t value, double weight);
  // False when the window is empty or its weights sum to 0. |mean| is rounded to the
  // nearest integer (halves away from zero); |standard_error| is
  // sqrt(S / W / (W² / Q)).
  bool GetStatistics(int64_t* mean, double* standard_error) const;
  double mean() const { return stats_.mean; }
  size_t count() const { return count_; }
  const std::deque<WeightedSample>& samples() const { return samples_; }
  const WeightedMeanVariance& stats() const { return stats_; }

 private:
  const int64_t length_;
  std::deque<WeightedSample> samples_;
  size_t count_ = 0;
  WeightedMeanVariance stats_;
};

// Samples of the last |length| µs and a weighted least-squares line through them.
class WeightedRegressionWindow {
 public:
  explicit WeightedRegressionWindow(int64_t length) : length_(length) {}

  void Add(int64_t time, int64_t value, double weight);
  // The fitted value at |time| and its standard error; false unless the fit is valid
  // (three samples or more, non-zero weight and time spread).
  bool Predict(int64_t time, int64_t* value, double* standard_error) const;
  size_t count() const { return count_; }
  const std::deque<WeightedSample>& samples() const { return samples_; }

 private:
  void Fit();

  const int64_t length_;
  WeightedMeanVariance times_;
  WeightedMeanVariance values_;
  double sxy_ = 0;
  std::deque<WeightedSample> samples_;
  size_t count_ = 0;
  double slope_ = 0;
  double slope_variance_ = 0;
  double mean_variance_ = 0;
  bool valid_ = false;
};

class TimeSyncEstimator {
 public:
  using Clock = base::RepeatingCallback<int64_t()>;

  static constexpr int64_t kShortWindowUs = 30000000;   // Windows D and O.
  static constexpr int64_t kLongWindowUs = 600000000;   // Window R.
  static constexpr int64_t kBlendPeriodUs = 300000000;  // The 30 s mean fades out.

  explicit TimeSyncEstimator(Clock clock);

  // One measurement: the offset (local minus source), half the round trip and the
  // local receive time.
  void AddMeasurement(int64_t offset, int64_t half_round_trip, int64_t receive_time);
  // The offset (local minus source) and its error bound; false while there is none.
  bool GetEstimate(int64_t* offset, double* error) const;

  const WeightedSampleWindow& window_d() const { return window_d_; }
  const WeightedSampleWindow& window_o() const { return window_o_; }
  const WeightedRegressionWindow& window_r() const { return window_r_; }

 private:
  const Clock clock_;
  WeightedSampleWindow window_d_{kShortWindowUs};
  WeightedSampleWindow window_o_{kShortWindowUs};
  WeightedRegressionWindow window_r_{kLongWindowUs};
  const int64_t start_time_;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTION_COMMON_CLOCK_TIME_SYNC_ESTIMATOR_H_
