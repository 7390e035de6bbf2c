/*
 * Runs the calling thread's message loop until a flag, a condition, an idle queue or a deadline
 * ends it. Run() and RunUntil() put a predicate and a deadline in a RunState and hand it to the
 * loop; for Run() the predicate reads the flag that Quit() sets. Once the loop returns, the
 * predicate is tested again to tell success from timeout.
 */
#include "base/test/run_loop.h"

#include "base/bind.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "gtest/gtest.h"

namespace base {
namespace test {
namespace {

MessageLoop* CurrentLoop() {
  MessageLoop* loop = MessageLoop::current();
  CHECK(loop) << "this thread runs no message loop (use a TaskEnvironment with SYSTEM_TIME)";
  return loop;
}

}  // namespace

RunLoop::RunLoop(TimeDelta timeout)
    : timeout_(timeout), task_runner_(CurrentLoop()->task_runner()) {}

RunLoop::~RunLoop() = default;

bool RunLoop::Run(const Location& from_here) {
  // The flag is not reset, so after one Quit() later calls to Run() also return at once.
  if (quit_called_) return true;
  MessageLoop::RunState state;
  state.until = [this] { return quit_called_; };
  state.deadline = TimeTicks::Now() + timeout_;
  CurrentLoop()->Run(&state);
  if (quit_called_) return true;
  ADD_FAILURE() << "RunLoop timed out after " << timeout_ << " at " << from_here.ToString();
  return false;
}

void RunLoop::RunUntilIdle() {
  MessageLoop::RunState state;
  state.quit_when_idle = true;
  CurrentLoop()->Run(&state);
}

void RunLoop::Quit() {
  quit_called_ = true;
}

OnceClosure RunLoop::QuitClosure() {
  return BindOnce(
      [](scoped_refptr<SingleThreadTaskRunner> runner, WeakPtr<RunLoop> loop) {
        // Posting means the weak pointer is dereferenced only on the loop's thread, where a
        // RunLoop already gone turns the call into nothing.
        runner->PostTask(FROM_HERE, BindOnce(&RunLoop::Quit, std::move(loop)));
      },
      task_runner_, weak_factory_.GetWeakPtr());
}

bool RunUntil(const std::function<bool()>& condition, TimeDelta timeout,
              const Location& from_here) {
  if (condition()) return true;
  MessageLoop::RunState state;
  state.until = condition;
  state.deadline = TimeTicks::Now() + timeout;
  CurrentLoop()->Run(&state);
  if (condition()) return true;
  ADD_FAILURE() << "condition not met within " << timeout << " at " << from_here.ToString();
  return false;
}

}  // namespace test
}  // namespace base
