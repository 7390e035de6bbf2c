/*
 * Implements the event as a flag guarded by a mutex, with a condition variable to wake waiters.
 * Waits test the flag itself, so a Signal() that comes before the wait is not lost.
 */
#include "base/synchronization/waitable_event.h"

#include <algorithm>
#include <chrono>

namespace base {

WaitableEvent::WaitableEvent(ResetPolicy reset_policy, InitialState initial_state)
    : reset_policy_(reset_policy), signaled_(initial_state == InitialState::SIGNALED) {}

WaitableEvent::~WaitableEvent() = default;

void WaitableEvent::Signal() {
  std::lock_guard<std::mutex> hold(mutex_);
  signaled_ = true;
  if (reset_policy_ == ResetPolicy::MANUAL) {
    cv_.notify_all();
  } else {
    cv_.notify_one();
  }
}

void WaitableEvent::Reset() {
  std::lock_guard<std::mutex> hold(mutex_);
  signaled_ = false;
}

void WaitableEvent::Wait() {
  std::unique_lock<std::mutex> hold(mutex_);
  cv_.wait(hold, [this] { return signaled_; });
  // Cleared under the mutex that the wait returned with, so no two waiters can consume the same
  // signal.
  if (reset_policy_ == ResetPolicy::AUTOMATIC) signaled_ = false;
}

bool WaitableEvent::TimedWait(TimeDelta wait_delta) {
  std::unique_lock<std::mutex> hold(mutex_);
  if (!wait_delta.is_max()) {
    // A fixed deadline keeps spurious wake-ups from extending the wait; a maximum delta skips this
    // sum, which could overflow.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::microseconds(std::max<int64_t>(0, wait_delta.InMicroseconds()));
    if (!cv_.wait_until(hold, deadline, [this] { return signaled_; })) return false;
  } else {
    cv_.wait(hold, [this] { return signaled_; });
  }
  if (reset_policy_ == ResetPolicy::AUTOMATIC) signaled_ = false;
  return true;
}

bool WaitableEvent::IsSignaled() {
  return TimedWait(TimeDelta());
}

}  // namespace base
