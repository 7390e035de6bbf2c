// Tells when the wall clock is set (stepped) while the device runs: NTP answering
// after a boot with a stale clock, a user setting the time. Wake-ups are posted as
// delays on the monotonic clock, so after a step every pending wake-up is off by
// the step's size and must be armed again.
//
// The kernel reports a step through a timerfd on the wall clock armed with
// TFD_TIMER_CANCEL_ON_SET: a read then fails with ECANCELED. The detector arms one
// far in the future and watches it on its own thread "ClockStepWatch"; every time
// the descriptor turns readable it drains it, arms it again and runs the callback
// on that thread. Suspend and resume do not count as a step (the wall clock is not
// set), so an event slept through stays missed.
#ifndef INTERNAL_VOCARI_SCHEDULER_WALL_CLOCK_STEP_DETECTOR_H_
#define INTERNAL_VOCARI_SCHEDULER_WALL_CLOCK_STEP_DETECTOR_H_

#include <functional>
#include <memory>

#include "base/threading/platform_thread.h"

namespace vocari_client {

class WallClockStepDetector : public base::PlatformThread::Delegate {
 public:
  using Callback = std::function<void()>;

  // Null (with an ERROR line) when the timerfd or the thread cannot be made: the
  // caller then runs without step detection.
  static std::unique_ptr<WallClockStepDetector> Create(Callback on_step);
  // Watches |fd| (taken over) instead of a timerfd of its own: every time it turns
  // readable counts as a step. For tests.
  static std::unique_ptr<WallClockStepDetector> CreateForDescriptor(int fd, Callback on_step);

  WallClockStepDetector(const WallClockStepDetector&) = delete;
  WallClockStepDetector& operator=(const WallClockStepDetector&) = delete;
  // Stops and joins the thread; no callback runs after it returns.
  ~WallClockStepDetector() override;

 private:
  WallClockStepDetector(int fd, bool is_timer, Callback on_step);
  bool Start();
  void ThreadMain() override;

  const int fd_;
  const bool is_timer_;
  const Callback on_step_;
  int stop_fd_ = -1;
  base::PlatformThreadHandle thread_;
  bool started_ = false;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_SCHEDULER_WALL_CLOCK_STEP_DETECTOR_H_
