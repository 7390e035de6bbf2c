// Timers that run a task on a sequenced task runner after a delay.
//
//   OneShotTimer           runs its OnceClosure once, |delay| after Start().
//   RetainingOneShotTimer  as OneShotTimer, but keeps its task, so Reset() can run it
//                          again after it fired.
//   RepeatingTimer         runs its task every |delay| until stopped; each run is
//                          scheduled |delay| after the previous one ran.
//
// Start() while running replaces the task and restarts with the new delay. Reset()
// restarts the delay with the current task. Stop() cancels; a timer destroyed while
// running is stopped. GetCurrentDelay() reads the period.
//
// Thread rules: a timer is started, stopped, reset and destroyed on one sequence (it
// binds on the first Start) and its task runs there. The task runner is, unless set
// with SetTaskRunner(), the current sequence's runner at Start(); under test that is
// typically a TestMockTimeTaskRunner, which makes the timer run on virtual time. The
// tick clock (default: the real clock) only feeds desired_run_time(); pass the mock
// runner's clock when a test reads it.
//
// The task may destroy the timer. Timers do not own their receiver: the method forms
// of Start() bind it unretained, since a timer is normally a member of its receiver.
#ifndef BASE_TIMER_TIMER_H_
#define BASE_TIMER_TIMER_H_

#include "base/bind.h"
#include "base/callback.h"
#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/sequence_checker.h"
#include "base/task/sequenced_task_runner.h"
#include "base/time/clock.h"
#include "base/time/time.h"

namespace base {
namespace internal {

class TimerBase {
 public:
  explicit TimerBase(const TickClock* tick_clock = nullptr);
  TimerBase(const TimerBase&) = delete;
  TimerBase& operator=(const TimerBase&) = delete;
  virtual ~TimerBase();

  bool IsRunning() const;
  TimeDelta GetCurrentDelay() const;
  // When the pending run is due, by the timer's tick clock; null when not running.
  TimeTicks desired_run_time() const;

  // Must be called while the timer is not running.
  void SetTaskRunner(scoped_refptr<SequencedTaskRunner> task_runner);

  void Stop();
  // Restarts the current delay with the current task. CHECKs that there is one.
  virtual void Reset();

 protected:
  // Schedules a run |delay| from now, cancelling any pending one.
  void StartInternal(const Location& posted_from, TimeDelta delay);
  void ScheduleNextRun();
  void MarkNotRunning();
  virtual bool HasTask() const = 0;
  virtual void OnStop() {}
  // The scheduled run is due; the subclass updates its state, then runs the task as
  // its last action (the task may destroy the timer).
  virtual void RunUserTask() = 0;

  SEQUENCE_CHECKER(sequence_checker_);

 private:
  void OnScheduledTaskInvoked();
  TimeTicks Now() const;

  const TickClock* const tick_clock_;
  scoped_refptr<SequencedTaskRunner> task_runner_;
  Location posted_from_;
  TimeDelta delay_;
  TimeTicks desired_run_time_;
  bool is_running_ = false;
  WeakPtrFactory<TimerBase> weak_factory_{this};
};

}  // namespace internal

class OneShotTimer : public internal::TimerBase {
 public:
  using TimerBase::TimerBase;
  ~OneShotTimer() override;

  void Start(const Location& posted_from, TimeDelta delay, OnceClosure user_task);
  template <class Receiver>
  void Start(const Location& posted_from, TimeDelta delay, Receiver* receiver,
             void (Receiver::*method)()) {
    Start(posted_from, delay, BindOnce(method, Unretained(receiver)));
  }
  // Runs the task now, synchronously, and stops. CHECKs that the timer is running.
  void FireNow();

 private:
  bool HasTask() const override { return !user_task_.is_null(); }
  void OnStop() override { user_task_.Reset(); }
  void RunUserTask() override;

  OnceClosure user_task_;
};

class RetainingOneShotTimer : public internal::TimerBase {
 public:
  using TimerBase::TimerBase;
  ~RetainingOneShotTimer() override;

  void Start(const Location& posted_from, TimeDelta delay, RepeatingClosure user_task);
  template <class Receiver>
  void Start(const Location& posted_from, TimeDelta delay, Receiver* receiver,
             void (Receiver::*method)()) {
    Start(posted_from, delay, BindRepeating(method, Unretained(receiver)));
  }
  const RepeatingClosure& user_task() const { return user_task_; }

 private:
  bool HasTask() const override { return !user_task_.is_null(); }
  void RunUserTask() override;

  RepeatingClosure user_task_;
};

class RepeatingTimer : public internal::TimerBase {
 public:
  using TimerBase::TimerBase;
  ~RepeatingTimer() override;

  void Start(const Location& posted_from, TimeDelta delay, RepeatingClosure user_task);
  template <class Receiver>
  void Start(const Location& posted_from, TimeDelta delay, Receiver* receiver,
             void (Receiver::*method)()) {
    Start(posted_from, delay, BindRepeating(method, Unretained(receiver)));
  }
  const RepeatingClosure& user_task() const { return user_task_; }

 private:
  bool HasTask() const override { return !user_task_.is_null(); }
  void RunUserTask() override;

  RepeatingClosure user_task_;
};

}  // namespace base

#endif  // BASE_TIMER_TIMER_H_
