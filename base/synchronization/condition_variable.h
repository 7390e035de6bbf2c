// A condition variable tied to one base::Lock.
//
// The lock must be held when calling Wait/TimedWait; it is released while waiting and
// held again on return. Waits may wake spuriously: callers loop on their condition.
// Signal/Broadcast may be called from any thread, with or without the lock held.
#ifndef BASE_SYNCHRONIZATION_CONDITION_VARIABLE_H_
#define BASE_SYNCHRONIZATION_CONDITION_VARIABLE_H_

#include <condition_variable>

#include "base/synchronization/lock.h"
#include "base/time/time.h"

namespace base {

class ConditionVariable {
 public:
  // |user_lock| must outlive this object.
  explicit ConditionVariable(Lock* user_lock) : user_lock_(user_lock) {}
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;

  void Wait();
  // Waits at most |max_time|; returns as Wait does (the caller checks its condition).
  void TimedWait(TimeDelta max_time);
  void Signal() { cv_.notify_one(); }
  void Broadcast() { cv_.notify_all(); }

 private:
  Lock* const user_lock_;
  std::condition_variable cv_;
};

}  // namespace base

#endif  // BASE_SYNCHRONIZATION_CONDITION_VARIABLE_H_
