// A task runner on virtual time, for testing time-driven code without sleeping.
//
// Tasks run only when the test drives the runner, on the driving thread:
//   RunUntilIdle()                   runs every task that is due now, including ones
//                                    posted meanwhile; time does not move.
//   FastForwardBy(d)                 runs tasks due within |d| in due order, moving
//                                    the clocks to each task's due time, and ends with
//                                    the clocks exactly |d| later.
//   FastForwardUntilNoTasksRemain()  as above until no task is left; the clocks stop
//                                    at the last task's due time. Never returns while
//                                    something keeps re-posting (a repeating timer).
//   AdvanceMockTickClock(d)          moves the clocks without running anything.
// Order: by due time, ties in posting order (an undelayed task is due now).
//
// GetMockTickClock()/GetMockClock() read the virtual time; they stay valid while the
// runner lives. The clocks start at a fixed, non-null instant.
//
// While a ScopedContext exists, the runner is the current thread's task runner
// (ThreadTaskRunnerHandle / SequencedTaskRunnerHandle), so code under test that posts
// to "the current runner" or starts timers lands here.
//
// Pending tasks that hold a reference to the runner (a reply on its way back, for
// example) keep it alive; ClearPendingTasks() breaks such cycles at the end of a test
// (TaskEnvironment does it).
//
// Thread rules: any thread may post; the runner counts as running on the thread that
// created it, which is the one that drives it.
#ifndef BASE_TEST_TEST_MOCK_TIME_TASK_RUNNER_H_
#define BASE_TEST_TEST_MOCK_TIME_TASK_RUNNER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/message_loop/pending_task.h"
#include "base/task/single_thread_task_runner.h"
#include "base/threading/thread_checker.h"
#include "base/time/clock.h"
#include "base/time/time.h"

namespace base {

class ThreadTaskRunnerHandle;

class TestMockTimeTaskRunner : public SingleThreadTaskRunner {
 public:
  class ScopedContext {
   public:
    explicit ScopedContext(scoped_refptr<TestMockTimeTaskRunner> runner);
    ScopedContext(const ScopedContext&) = delete;
    ScopedContext& operator=(const ScopedContext&) = delete;
    ~ScopedContext();

   private:
    std::unique_ptr<ThreadTaskRunnerHandle> handle_;
  };

  TestMockTimeTaskRunner();
  TestMockTimeTaskRunner(Time start_time, TimeTicks start_ticks);
  TestMockTimeTaskRunner(const TestMockTimeTaskRunner&) = delete;
  TestMockTimeTaskRunner& operator=(const TestMockTimeTaskRunner&) = delete;

  void FastForwardBy(TimeDelta delta);
  void FastForwardUntilNoTasksRemain();
  void RunUntilIdle();
  void AdvanceMockTickClock(TimeDelta delta);
  // Destroys every pending task without running it.
  void ClearPendingTasks();

  Time Now() const;
  TimeTicks NowTicks() const;
  const Clock* GetMockClock() const { return &mock_clock_; }
  const TickClock* GetMockTickClock() const { return &mock_tick_clock_; }

  bool HasPendingTask() const;
  size_t GetPendingTaskCount() const;
  // Delay until the next task that is not cancelled is due; TimeDelta::Max() when
  // there is none.
  TimeDelta NextPendingTaskDelay() const;

  // SingleThreadTaskRunner:
  bool PostDelayedTask(const Location& from_here, OnceClosure task, TimeDelta delay) override;
  bool RunsTasksInCurrentSequence() const override;

 private:
  class MockClock : public Clock {
   public:
    explicit MockClock(const TestMockTimeTaskRunner* runner) : runner_(runner) {}
    Time Now() const override { return runner_->Now(); }

   private:
    const TestMockTimeTaskRunner* runner_;
  };
  class MockTickClock : public TickClock {
   public:
    explicit MockTickClock(const TestMockTimeTaskRunner* runner) : runner_(runner) {}
    TimeTicks NowTicks() const override { return runner_->NowTicks(); }

   private:
    const TestMockTimeTaskRunner* runner_;
  };

  ~TestMockTimeTaskRunner() override;

  // Runs tasks due no later than now + |max_delta|; |advance_to_end| then sets the
  // clocks to that end.
  void ProcessTasksNoLaterThan(TimeDelta max_delta, bool advance_to_end);
  void ForwardClocksTo(TimeTicks ticks);

  ThreadCheckerImpl thread_checker_;
  MockClock mock_clock_{this};
  MockTickClock mock_tick_clock_{this};

  mutable std::mutex lock_;
  std::vector<PendingTask> tasks_;  // Min-heap by PendingTask::RunsAfter.
  uint64_t next_sequence_num_ = 0;
  const Time start_time_;
  const TimeTicks start_ticks_;
  TimeTicks now_ticks_;
};

}  // namespace base

#endif  // BASE_TEST_TEST_MOCK_TIME_TASK_RUNNER_H_
