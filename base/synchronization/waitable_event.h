// An event that threads wait on until another thread signals it.
//
// MANUAL reset: stays signaled until Reset(); every waiter wakes.
// AUTOMATIC reset: each Signal() releases one waiter (or the next Wait), and the event
// is unsignaled again once a wait has returned true.
//
// Thread-safe: any thread may signal, reset or wait. The event must outlive its
// waiters.
#ifndef BASE_SYNCHRONIZATION_WAITABLE_EVENT_H_
#define BASE_SYNCHRONIZATION_WAITABLE_EVENT_H_

#include <condition_variable>
#include <mutex>

#include "base/time/time.h"

namespace base {

class WaitableEvent {
 public:
  enum class ResetPolicy { MANUAL, AUTOMATIC };
  enum class InitialState { SIGNALED, NOT_SIGNALED };

  explicit WaitableEvent(ResetPolicy reset_policy = ResetPolicy::MANUAL,
                         InitialState initial_state = InitialState::NOT_SIGNALED);
  WaitableEvent(const WaitableEvent&) = delete;
  WaitableEvent& operator=(const WaitableEvent&) = delete;
  ~WaitableEvent();

  void Signal();
  void Reset();
  // Blocks until signaled.
  void Wait();
  // Blocks until signaled or |wait_delta| has passed; true when signaled. A negative or
  // zero delta only polls.
  bool TimedWait(TimeDelta wait_delta);
  // Non-blocking; for an AUTOMATIC event a true answer consumes the signal.
  bool IsSignaled();

 private:
  const ResetPolicy reset_policy_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signaled_;
};

}  // namespace base

#endif  // BASE_SYNCHRONIZATION_WAITABLE_EVENT_H_
