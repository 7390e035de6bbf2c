#include "base/synchronization/condition_variable.h"

#include <chrono>
#include <mutex>

namespace base {

void ConditionVariable::Wait() {
  std::unique_lock<std::mutex> hold(user_lock_->mutex_, std::adopt_lock);
  cv_.wait(hold);
  hold.release();  // The caller still holds the lock.
}

void ConditionVariable::TimedWait(TimeDelta max_time) {
  std::unique_lock<std::mutex> hold(user_lock_->mutex_, std::adopt_lock);
  if (max_time.is_positive()) {
    // Saturate: a "forever" wait must not overflow the clock arithmetic.
    const int64_t us = max_time.is_max() ? int64_t{365} * kMicrosecondsPerDay
                                         : max_time.InMicroseconds();
    cv_.wait_for(hold, std::chrono::microseconds(us));
  }
  hold.release();
}

}  // namespace base
