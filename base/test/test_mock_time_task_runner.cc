/*
 * Keeps posted tasks in a heap ordered by virtual due time and runs them only when the owning
 * thread asks. The driving methods share ProcessTasksNoLaterThan() and differ in the time limit
 * and in whether the clocks then move on to it. now_ticks_ is the one stored time, from which
 * Now() derives the wall clock. lock_ guards heap, sequence number and time, since other threads
 * may post.
 */
#include "base/test/test_mock_time_task_runner.h"

#include <algorithm>
#include <utility>

#include "base/logging.h"
#include "base/threading/thread_task_runner_handle.h"

namespace base {
namespace {

// 2020-09-13 12:26:40 UTC and one day of uptime: fixed, and far from "null".
constexpr int64_t kStartUnixSeconds = 1600000000;
constexpr TimeDelta kStartUptime = Days(1);

}  // namespace

TestMockTimeTaskRunner::ScopedContext::ScopedContext(
    scoped_refptr<TestMockTimeTaskRunner> runner)
    : handle_(std::make_unique<ThreadTaskRunnerHandle>(std::move(runner))) {}

TestMockTimeTaskRunner::ScopedContext::~ScopedContext() = default;

TestMockTimeTaskRunner::TestMockTimeTaskRunner()
    : TestMockTimeTaskRunner(Time::FromUnixSeconds(kStartUnixSeconds), TimeTicks() + kStartUptime) {
}

TestMockTimeTaskRunner::TestMockTimeTaskRunner(Time start_time, TimeTicks start_ticks)
    : start_time_(start_time), start_ticks_(start_ticks), now_ticks_(start_ticks) {}

TestMockTimeTaskRunner::~TestMockTimeTaskRunner() = default;

void TestMockTimeTaskRunner::FastForwardBy(TimeDelta delta) {
  CHECK(!delta.is_negative()) << "time does not go back";
  // With a delta of 10 s and tasks due in 4 s and 12 s, the first runs at +4 s, the second stays
  // queued, and the clocks end at +10 s.
  ProcessTasksNoLaterThan(delta, true);
}

void TestMockTimeTaskRunner::FastForwardUntilNoTasksRemain() {
  // False leaves the clocks at the last task's due time instead of pushing them to the maximum.
  ProcessTasksNoLaterThan(TimeDelta::Max(), false);
}

void TestMockTimeTaskRunner::RunUntilIdle() {
  ProcessTasksNoLaterThan(TimeDelta(), false);
}

void TestMockTimeTaskRunner::AdvanceMockTickClock(TimeDelta delta) {
  CHECK(!delta.is_negative()) << "time does not go back";
  // Tasks whose due time is passed stay queued and run late, at the next drive.
  ForwardClocksTo(NowTicks() + delta);
}

void TestMockTimeTaskRunner::ClearPendingTasks() {
  std::vector<PendingTask> doomed;
  {
    std::lock_guard<std::mutex> hold(lock_);
    doomed.swap(tasks_);
  }
  // Destroyed outside the lock: destructors may post.
}

Time TestMockTimeTaskRunner::Now() const {
  std::lock_guard<std::mutex> hold(lock_);
  return start_time_ + (now_ticks_ - start_ticks_);
}

TimeTicks TestMockTimeTaskRunner::NowTicks() const {
  std::lock_guard<std::mutex> hold(lock_);
  return now_ticks_;
}

bool TestMockTimeTaskRunner::HasPendingTask() const {
  return GetPendingTaskCount() > 0;
}

size_t TestMockTimeTaskRunner::GetPendingTaskCount() const {
  std::lock_guard<std::mutex> hold(lock_);
  return tasks_.size();
}

TimeDelta TestMockTimeTaskRunner::NextPendingTaskDelay() const {
  std::lock_guard<std::mutex> hold(lock_);
  // A cancelled task (bound to a weak pointer that is gone, as a stopped timer's is)
  // never runs: what is awaited is the next task that will.
  bool found = false;
  TimeTicks next;
  // Scans everything: the heap's front may be cancelled, and the entries behind it are only partly
  // ordered.
  for (const PendingTask& pending : tasks_) {
    if (pending.task.IsCancelled()) continue;
    if (!found || pending.delayed_run_time < next) next = pending.delayed_run_time;
    found = true;
  }
  // Negative when AdvanceMockTickClock() has moved past the task's due time.
  return found ? next - now_ticks_ : TimeDelta::Max();
}

bool TestMockTimeTaskRunner::PostDelayedTask(const Location& from_here, OnceClosure task,
                                             TimeDelta delay) {
  DCHECK(task) << "posting a null task from " << from_here.ToString();
  std::lock_guard<std::mutex> hold(lock_);
  // A negative delay counts as zero, so no task is due before the moment it was posted.
  const TimeTicks due = now_ticks_ + std::max(delay, TimeDelta());
  tasks_.emplace_back(from_here, std::move(task), due, next_sequence_num_++);
  // Standard heaps keep the greatest element in front; comparing with RunsAfter makes that the
  // task to run first.
  std::push_heap(tasks_.begin(), tasks_.end(), &PendingTask::RunsAfter);
  return true;
}

bool TestMockTimeTaskRunner::RunsTasksInCurrentSequence() const {
  return thread_checker_.CalledOnValidThread();
}

void TestMockTimeTaskRunner::ProcessTasksNoLaterThan(TimeDelta max_delta, bool advance_to_end) {
  CHECK(thread_checker_.CalledOnValidThread()) << "driven from another thread";
  // Fixed before the loop, so clocks moved by the tasks themselves do not widen the window.
  const TimeTicks end = NowTicks() + max_delta;  // Saturates at Max().
  for (;;) {
    OnceClosure task;
    {
      std::lock_guard<std::mutex> hold(lock_);
      // The front is the earliest task, so if it is too late, so are the rest. Looking afresh each
      // round picks up tasks posted by the one just run.
      if (tasks_.empty() || tasks_.front().delayed_run_time > end) break;
      std::pop_heap(tasks_.begin(), tasks_.end(), &PendingTask::RunsAfter);
      PendingTask next = std::move(tasks_.back());
      tasks_.pop_back();
      // Never backwards: a task due at 3 s runs at 5 s if the clocks already stand there.
      if (next.delayed_run_time > now_ticks_) now_ticks_ = next.delayed_run_time;
      task = std::move(next.task);
    }
    // Run without the lock, because a task that posts or reads the time takes the same
    // non-recursive mutex.
    std::move(task).Run();
  }
  if (advance_to_end) ForwardClocksTo(end);
}

void TestMockTimeTaskRunner::ForwardClocksTo(TimeTicks ticks) {
  std::lock_guard<std::mutex> hold(lock_);
  // A task may already have advanced the clocks beyond the target; they then stay where they are.
  if (ticks > now_ticks_) now_ticks_ = ticks;
}

}  // namespace base
