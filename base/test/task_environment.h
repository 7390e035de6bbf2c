// The main thread of a test, with a task runner of its own.
//
// SYSTEM_TIME: a real message loop (DEFAULT, or IO for descriptor watching) runs on the
// test's thread; drive it with RunUntilIdle() or base::test::RunLoop / RunUntil.
// MOCK_TIME: a TestMockTimeTaskRunner is the thread's runner; drive it with
// RunUntilIdle(), FastForwardBy() and FastForwardUntilNoTasksRemain(), and hand
// GetMockTickClock()/GetMockClock() to the code under test. MOCK_TIME has no IO loop.
//
// Either way the runner is the thread's ThreadTaskRunnerHandle while the environment
// exists. Create it first in the fixture so it is destroyed last; pending tasks are
// destroyed with it, on this thread.
#ifndef BASE_TEST_TASK_ENVIRONMENT_H_
#define BASE_TEST_TASK_ENVIRONMENT_H_

#include <memory>

#include "base/memory/ref_counted.h"
#include "base/task/single_thread_task_runner.h"
#include "base/test/test_mock_time_task_runner.h"
#include "base/time/clock.h"
#include "base/time/time.h"

namespace base {

class MessageLoop;

namespace test {

class TaskEnvironment {
 public:
  enum class TimeSource { SYSTEM_TIME, MOCK_TIME };
  enum class MainThreadType { DEFAULT, IO };

  explicit TaskEnvironment(TimeSource time_source = TimeSource::SYSTEM_TIME,
                           MainThreadType main_thread_type = MainThreadType::DEFAULT);
  explicit TaskEnvironment(MainThreadType main_thread_type)
      : TaskEnvironment(TimeSource::SYSTEM_TIME, main_thread_type) {}
  TaskEnvironment(const TaskEnvironment&) = delete;
  TaskEnvironment& operator=(const TaskEnvironment&) = delete;
  ~TaskEnvironment();

  scoped_refptr<SingleThreadTaskRunner> GetMainThreadTaskRunner() const;
  // Runs what is due now (and what that posts), then returns.
  void RunUntilIdle();

  // MOCK_TIME only (CHECKed).
  void FastForwardBy(TimeDelta delta);
  void FastForwardUntilNoTasksRemain();
  TimeTicks NowTicks() const;
  const TickClock* GetMockTickClock() const;
  const Clock* GetMockClock() const;
  TestMockTimeTaskRunner* mock_time_task_runner() const { return mock_runner_.get(); }

 private:
  TestMockTimeTaskRunner* CheckedMockRunner() const;

  std::unique_ptr<MessageLoop> loop_;
  scoped_refptr<TestMockTimeTaskRunner> mock_runner_;
  std::unique_ptr<TestMockTimeTaskRunner::ScopedContext> mock_context_;
};

}  // namespace test
}  // namespace base

#endif  // BASE_TEST_TASK_ENVIRONMENT_H_
