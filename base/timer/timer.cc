/*
 * Runs a task after a delay, once or repeatedly, by posting a delayed callback bound to a weak
 * pointer. Starting stores the task in the subclass, then the base records the delay and posts;
 * when the callback comes due it enters the subclass's RunUserTask(), which updates the state
 * before running the task. At most one posted callback is live, since scheduling or stopping
 * invalidates the weak pointers of earlier ones, which then do nothing when their time comes.
 */
#include "base/timer/timer.h"

#include <utility>

#include "base/logging.h"
#include "base/threading/sequenced_task_runner_handle.h"

namespace base {
namespace internal {

TimerBase::TimerBase(const TickClock* tick_clock) : tick_clock_(tick_clock) {
  // Timers are often built on one sequence and used on another.
  DETACH_FROM_SEQUENCE(sequence_checker_);
}

TimerBase::~TimerBase() {
  DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_checker_);
  // Cancels the scheduled run (weak pointers die with the factory).
}

bool TimerBase::IsRunning() const {
  DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_checker_);
  return is_running_;
}

TimeDelta TimerBase::GetCurrentDelay() const {
  DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_checker_);
  return delay_;
}

TimeTicks TimerBase::desired_run_time() const {
  DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_checker_);
  // The field keeps its old value after a stop or a run, so the flag decides whether it still
  // means anything.
  return is_running_ ? desired_run_time_ : TimeTicks();
}

void TimerBase::SetTaskRunner(scoped_refptr<SequencedTaskRunner> task_runner) {
  DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_checker_);
  CHECK(!is_running_) << "set the task runner before starting the timer";
  task_runner_ = std::move(task_runner);
}

void TimerBase::Stop() {
  DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_checker_);
  is_running_ = false;
  weak_factory_.InvalidateWeakPtrs();
  OnStop();
}

void TimerBase::Reset() {
  DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_checker_);
  CHECK(HasTask()) << "Reset() on a timer without a task";
  // Needs only a task, not a running timer, so this also starts a stopped timer whose subclass
  // kept its task.
  ScheduleNextRun();
}

void TimerBase::StartInternal(const Location& posted_from, TimeDelta delay) {
  DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_checker_);
  posted_from_ = posted_from;
  delay_ = delay;
  ScheduleNextRun();
}

void TimerBase::ScheduleNextRun() {
  // The previous schedule, if any, is cancelled by invalidating its weak pointer.
  weak_factory_.InvalidateWeakPtrs();
  // The runner picked here is kept for later starts.
  if (!task_runner_) task_runner_ = SequencedTaskRunnerHandle::Get();
  is_running_ = true;
  desired_run_time_ = Now() + delay_;
  task_runner_->PostDelayedTask(
      posted_from_, BindOnce(&TimerBase::OnScheduledTaskInvoked, weak_factory_.GetWeakPtr()),
      delay_);
}

void TimerBase::MarkNotRunning() {
  is_running_ = false;
}

void TimerBase::OnScheduledTaskInvoked() {
  DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_checker_);
  RunUserTask();  // May destroy |this|.
}

TimeTicks TimerBase::Now() const {
  return tick_clock_ ? tick_clock_->NowTicks() : TimeTicks::Now();
}

}  // namespace internal

OneShotTimer::~OneShotTimer() = default;

void OneShotTimer::Start(const Location& posted_from, TimeDelta delay, OnceClosure user_task) {
  CHECK(user_task) << "starting a timer without a task";
  user_task_ = std::move(user_task);
  StartInternal(posted_from, delay);
}

void OneShotTimer::FireNow() {
  CHECK(IsRunning()) << "FireNow() on a timer that is not running";
  OnceClosure task = std::move(user_task_);
  // Stop() clears user_task_ through OnStop(), so the task has to be moved out first.
  Stop();
  std::move(task).Run();
}

void OneShotTimer::RunUserTask() {
  // Cleared before the task runs, so a Start() made inside the task is not overwritten afterwards.
  MarkNotRunning();
  OnceClosure task = std::move(user_task_);
  std::move(task).Run();
}

RetainingOneShotTimer::~RetainingOneShotTimer() = default;

void RetainingOneShotTimer::Start(const Location& posted_from, TimeDelta delay,
                                  RepeatingClosure user_task) {
  CHECK(user_task) << "starting a timer without a task";
  user_task_ = std::move(user_task);
  StartInternal(posted_from, delay);
}

void RetainingOneShotTimer::RunUserTask() {
  MarkNotRunning();
  // The local copy keeps the closure alive if the task calls Start() or destroys the timer.
  // user_task_ stays set for a later Reset().
  RepeatingClosure task = user_task_;
  task.Run();
}

RepeatingTimer::~RepeatingTimer() = default;

void RepeatingTimer::Start(const Location& posted_from, TimeDelta delay,
                           RepeatingClosure user_task) {
  CHECK(user_task) << "starting a timer without a task";
  user_task_ = std::move(user_task);
  StartInternal(posted_from, delay);
}

void RepeatingTimer::RunUserTask() {
  // Scheduled first, so the task may stop, restart or destroy the timer.
  ScheduleNextRun();
  // The next delay already counts from the start of this run, so lateness adds up: with a 100 ms
  // delay, a run at 103 ms puts the next at 203 ms, not 200.
  RepeatingClosure task = user_task_;
  task.Run();
}

}  // namespace base
