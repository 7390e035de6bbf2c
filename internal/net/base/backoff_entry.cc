#include "internal/net/base/backoff_entry.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/logging.h"
#include "base/rand_util.h"
#include "base/time/clock.h"

namespace vocari_client {
namespace net {

BackoffEntry::BackoffEntry(const Policy* policy) : BackoffEntry(policy, nullptr) {}

BackoffEntry::BackoffEntry(const Policy* policy, const base::TickClock* clock)
    : policy_(policy), clock_(clock) {
  CHECK(policy_);
}

BackoffEntry::~BackoffEntry() = default;

void BackoffEntry::InformOfRequest(bool succeeded) {
  if (!succeeded) {
    ++failure_count_;
    exponential_backoff_release_time_ = CalculateReleaseTime();
    return;
  }

  // One success does not wipe out a history of failures.
  if (failure_count_ > 0) --failure_count_;

  base::TimeDelta delay;
  if (policy_->always_use_initial_delay) {
    delay = base::TimeDelta::FromMilliseconds(policy_->initial_delay_ms);
  }
  exponential_backoff_release_time_ =
      std::max(GetTimeTicksNow() + delay, exponential_backoff_release_time_);
}

bool BackoffEntry::ShouldRejectRequest() const {
  return exponential_backoff_release_time_ > GetTimeTicksNow();
}

base::TimeDelta BackoffEntry::GetTimeUntilRelease() const {
  const base::TimeTicks now = GetTimeTicksNow();
  if (exponential_backoff_release_time_ <= now) return base::TimeDelta();
  return exponential_backoff_release_time_ - now;
}

void BackoffEntry::Reset() {
  failure_count_ = 0;
  exponential_backoff_release_time_ = base::TimeTicks();
}

base::TimeTicks BackoffEntry::CalculateReleaseTime() const {
  const base::TimeTicks now = GetTimeTicksNow();

  int effective_failure_count =
      std::max(0, failure_count_ - policy_->num_errors_to_ignore);
  if (policy_->always_use_initial_delay) ++effective_failure_count;
  if (effective_failure_count == 0) {
    return std::max(now, exponential_backoff_release_time_);
  }

  double delay_ms = policy_->initial_delay_ms *
                    std::pow(policy_->multiply_factor, effective_failure_count - 1);
  delay_ms -= delay_ms * (base::RandDouble() * policy_->jitter_factor);
  // Rounds the usual positive values to the nearest whole millisecond.
  delay_ms += 0.5;

  // Turns the double into microseconds without undefined conversions: anything that
  // does not fit (infinite, NaN, or beyond the time range) becomes the largest delay.
  constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();
  constexpr double kTwoTo63 = 9223372036854775808.0;
  base::TimeDelta delay = base::TimeDelta::Max();
  if (delay_ms >= -kTwoTo63 && delay_ms < kTwoTo63) {
    const int64_t whole_ms = static_cast<int64_t>(delay_ms);
    const int64_t limit = kMaxInt64 / base::kMicrosecondsPerMillisecond;
    if (whole_ms <= limit && whole_ms >= -limit) {
      delay = base::TimeDelta::FromMicroseconds(whole_ms * base::kMicrosecondsPerMillisecond);
    }
  }

  // Time arithmetic saturates, so neither sum can wrap.
  base::TimeTicks release_time = now + delay;
  base::TimeTicks cap = base::TimeTicks::Max();
  if (policy_->maximum_backoff_ms >= 0) {
    cap = now + base::TimeDelta::FromMilliseconds(policy_->maximum_backoff_ms);
  }
  release_time = std::min(release_time, cap);

  // A new failure never brings the release time forward.
  return std::max(release_time, exponential_backoff_release_time_);
}

base::TimeTicks BackoffEntry::GetTimeTicksNow() const {
  return clock_ ? clock_->NowTicks() : base::TimeTicks::Now();
}

}  // namespace net
}  // namespace vocari_client
