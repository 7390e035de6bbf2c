/*
 * Sets up one of two back ends for the test's thread and forwards calls to it: a real MessageLoop,
 * or a mock-time runner installed as the thread's current runner. The constructor fills either
 * loop_ or mock_runner_, and the choice holds until destruction, so the other methods branch on
 * mock_runner_ alone. The clock and fast-forward methods go through CheckedMockRunner(), which
 * stops the test in system-time mode.
 */
#include "base/test/task_environment.h"

#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "base/test/run_loop.h"

namespace base {
namespace test {

TaskEnvironment::TaskEnvironment(TimeSource time_source, MainThreadType main_thread_type) {
  if (time_source == TimeSource::MOCK_TIME) {
    CHECK(main_thread_type == MainThreadType::DEFAULT) << "mock time has no IO loop";
    mock_runner_ = MakeRefCounted<TestMockTimeTaskRunner>();
    mock_context_ = std::make_unique<TestMockTimeTaskRunner::ScopedContext>(mock_runner_);
  } else {
    loop_ = std::make_unique<MessageLoop>(main_thread_type == MainThreadType::IO
                                              ? MessagePumpType::IO
                                              : MessagePumpType::DEFAULT);
  }
}

TaskEnvironment::~TaskEnvironment() {
  // Clearing is repeated because a dying task's destructor may post another task, which lands in
  // the queue just emptied.
  if (mock_runner_) {
    // Pending tasks die while the runner is still this thread's runner.
    while (mock_runner_->HasPendingTask()) mock_runner_->ClearPendingTasks();
    mock_context_.reset();
  }
  loop_.reset();
}

scoped_refptr<SingleThreadTaskRunner> TaskEnvironment::GetMainThreadTaskRunner() const {
  if (mock_runner_) return mock_runner_;
  return loop_->task_runner();
}

void TaskEnvironment::RunUntilIdle() {
  if (mock_runner_) {
    mock_runner_->RunUntilIdle();
  } else {
    // A temporary RunLoop binds to the calling thread's loop, so this must be called on the
    // environment's own thread.
    RunLoop().RunUntilIdle();
  }
}

TestMockTimeTaskRunner* TaskEnvironment::CheckedMockRunner() const {
  CHECK(mock_runner_) << "needs TimeSource::MOCK_TIME";
  return mock_runner_.get();
}

void TaskEnvironment::FastForwardBy(TimeDelta delta) {
  CheckedMockRunner()->FastForwardBy(delta);
}

void TaskEnvironment::FastForwardUntilNoTasksRemain() {
  CheckedMockRunner()->FastForwardUntilNoTasksRemain();
}

TimeTicks TaskEnvironment::NowTicks() const {
  return CheckedMockRunner()->NowTicks();
}

const TickClock* TaskEnvironment::GetMockTickClock() const {
  return CheckedMockRunner()->GetMockTickClock();
}

const Clock* TaskEnvironment::GetMockClock() const {
  return CheckedMockRunner()->GetMockClock();
}

}  // namespace test
}  // namespace base
