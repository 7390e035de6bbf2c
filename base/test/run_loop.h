// Test helpers that run the calling thread's real message loop (a TaskEnvironment
// with SYSTEM_TIME, or a MessageLoop) until something happens, always within a time
// bound, so a test that waits for another thread or for a socket never hangs.
//
//   base::test::RunLoop run_loop;
//   worker.task_runner()->PostTaskAndReply(FROM_HERE, work, run_loop.QuitClosure());
//   ASSERT_TRUE(run_loop.Run());   // false (and a test failure) after the timeout
//
//   ASSERT_TRUE(base::test::RunUntil([&] { return socket_done; }));
//
// The timeout is real time: it bounds waits for real threads and descriptors. For
// time-driven behaviour use mock time instead (TestMockTimeTaskRunner).
// Loop-thread only, except QuitClosure(), whose closure may run on any thread.
#ifndef BASE_TEST_RUN_LOOP_H_
#define BASE_TEST_RUN_LOOP_H_

#include <functional>

#include "base/callback.h"
#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/single_thread_task_runner.h"
#include "base/time/time.h"

namespace base {
namespace test {

// Long enough for a loaded machine running sanitizers; short enough to fail a test.
constexpr TimeDelta kDefaultRunTimeout = Seconds(30);

class RunLoop {
 public:
  explicit RunLoop(TimeDelta timeout = kDefaultRunTimeout);
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;
  ~RunLoop();

  // Runs until Quit(); returns true then. On timeout records a test failure naming
  // |from_here| and returns false. Returns at once if Quit() came first.
  bool Run(const Location& from_here = FROM_HERE);
  // Runs until there is nothing to do now (delayed tasks not yet due do not count).
  void RunUntilIdle();

  void Quit();
  // A closure that quits this run loop, from any thread; harmless after the RunLoop
  // is gone.
  OnceClosure QuitClosure();

 private:
  const TimeDelta timeout_;
  scoped_refptr<SingleThreadTaskRunner> task_runner_;
  bool quit_called_ = false;
  WeakPtrFactory<RunLoop> weak_factory_{this};
};

// Runs the current loop until |condition| holds (checked after every task and every
// descriptor notification). Returns true when it does; on timeout records a test
// failure naming |from_here| and returns false.
bool RunUntil(const std::function<bool()>& condition, TimeDelta timeout = kDefaultRunTimeout,
              const Location& from_here = FROM_HERE);

}  // namespace test
}  // namespace base

#endif  // BASE_TEST_RUN_LOOP_H_
