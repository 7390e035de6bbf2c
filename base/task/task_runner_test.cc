/*
 * Checks on which thread tasks, replies and their bound arguments run and are destroyed when work
 * crosses between the main thread's loop and a real worker thread. The tests hand work to the
 * worker, then either run the main loop until a reply or condition arrives, or stop the worker and
 * look at what it recorded. Thread ids written by callbacks and destructors are the main evidence,
 * with 0 standing for "not recorded yet". Those callbacks write through pointers to locals, so a
 * test must wait for them before it returns.
 */
#include "base/task/task_runner.h"

#include <memory>
#include <string>

#include "base/bind.h"
#include "base/memory/weak_ptr.h"
#include "base/task/bind_post_task.h"
#include "base/test/run_loop.h"
#include "base/test/task_environment.h"
#include "base/threading/platform_thread.h"
#include "base/threading/thread.h"
#include "base/threading/thread_task_runner_handle.h"
#include "base/message_loop/message_loop.h"
#include "base/synchronization/waitable_event.h"
#include <vector>
#include "gtest/gtest.h"

namespace base {
namespace {

// Records the thread it dies on.
class ThreadNoted {
 public:
  explicit ThreadNoted(PlatformThreadId* destroyed_on) : destroyed_on_(destroyed_on) {}
  ~ThreadNoted() { *destroyed_on_ = PlatformThread::CurrentId(); }

 private:
  // Borrowed: the target must outlive this object, even while a queue on another thread owns the
  // object.
  PlatformThreadId* destroyed_on_;
};

class TaskRunnerTest : public testing::Test {
 public:
  void SetUp() override { ASSERT_TRUE(worker_.Start()); }

  // Declared before worker_ and so destroyed after it: the main thread still has its runner while
  // the worker is torn down.
  test::TaskEnvironment env_;
  const PlatformThreadId main_id_ = PlatformThread::CurrentId();
  Thread worker_{"Worker"};
};

TEST_F(TaskRunnerTest, PostTaskAndReplyRunsTheReplyOnTheCallerAfterTheTask) {
  PlatformThreadId task_on = 0;
  PlatformThreadId reply_on = 0;
  bool task_ran_first = false;
  test::RunLoop run_loop;
  // The order is proved through task_on: it starts at 0 and only the task sets it, so a reply that
  // ran first would leave task_ran_first false.
  worker_.task_runner()->PostTaskAndReply(
      FROM_HERE, BindOnce([](PlatformThreadId* t) { *t = PlatformThread::CurrentId(); }, &task_on),
      BindOnce(
          [](PlatformThreadId* task, PlatformThreadId* reply, bool* first, OnceClosure quit) {
            *reply = PlatformThread::CurrentId();
            *first = *task != 0;
            // Called last, after the results are written. It only posts Quit() to the main loop,
            // so Run() returns once this reply has finished.
            std::move(quit).Run();
          },
          &task_on, &reply_on, &task_ran_first, run_loop.QuitClosure()));
  ASSERT_TRUE(run_loop.Run());
  EXPECT_EQ(task_on, worker_.GetThreadId());
  EXPECT_EQ(reply_on, main_id_);
  EXPECT_TRUE(task_ran_first);
}

TEST_F(TaskRunnerTest, PostTaskAndReplyWithResultHandsTheResultBack) {
  std::string result;
  test::RunLoop run_loop;
  // The string is made on the worker but reaches the caller through the slot the reply owns, so
  // only the main thread touches the local result.
  worker_.task_runner()->PostTaskAndReplyWithResult(
      FROM_HERE, BindOnce([] { return std::string("computed"); }),
      BindOnce([](std::string* out, OnceClosure quit, std::string value) {
        *out = value;
        std::move(quit).Run();
      }, &result, run_loop.QuitClosure()));
  ASSERT_TRUE(run_loop.Run());
  EXPECT_EQ(result, "computed");
}

TEST_F(TaskRunnerTest, ReplyOfADroppedTaskIsDestroyedOnTheCaller) {
  PlatformThreadId reply_destroyed_on = 0;
  bool task_ran = false;
  WaitableEvent release;
  // The worker's loop quits right after this task, dropping what is queued behind it.
  worker_.task_runner()->PostTask(FROM_HERE, BindOnce(
                                                 [](WaitableEvent* e) {
                                                   // Holds the worker until the next post is queued
                                                   // behind this task. If the worker quit first, that
                                                   // post could be refused and its reply destroyed on
                                                   // the posting thread, and the test would pass
                                                   // without a task ever being dropped.
                                                   e->Wait();
                                                   MessageLoop::current()->Quit();
                                                 },
                                                 &release));
  // Expected path: the dropped task dies on the worker, the relay's destructor there finds itself
  // off the origin sequence and posts the reply home, and the main loop destroys it unrun.
  worker_.task_runner()->PostTaskAndReply(
      FROM_HERE, BindOnce([](bool* r) { *r = true; }, &task_ran),
      BindOnce([](std::unique_ptr<ThreadNoted>) { ADD_FAILURE() << "reply must not run"; },
               std::make_unique<ThreadNoted>(&reply_destroyed_on)));
  release.Signal();
  // The main loop has to run here, because the reply comes home as a task posted to it.
  ASSERT_TRUE(test::RunUntil([&] { return reply_destroyed_on != 0; }));
  EXPECT_EQ(reply_destroyed_on, main_id_);
  EXPECT_FALSE(task_ran);
}

TEST_F(TaskRunnerTest, DeleteSoonDeletesOnTheTargetThread) {
  PlatformThreadId destroyed_on = 0;
  EXPECT_TRUE(worker_.task_runner()->DeleteSoon(FROM_HERE, new ThreadNoted(&destroyed_on)));
  PlatformThreadId unique_destroyed_on = 0;
  EXPECT_TRUE(worker_.task_runner()->DeleteSoon(
      FROM_HERE, std::make_unique<ThreadNoted>(&unique_destroyed_on)));
  // Taken before Stop(), so the comparison does not depend on what a stopped Thread reports.
  const PlatformThreadId worker_id = worker_.GetThreadId();
  // No loop runs in this test: the expectations rely on Stop() returning only after both queued
  // deletions have happened.
  worker_.Stop();
  EXPECT_EQ(destroyed_on, worker_id);
  EXPECT_EQ(unique_destroyed_on, worker_id);
}

TEST_F(TaskRunnerTest, BindPostTaskLandsOnTheBoundRunner) {
  struct Client {
    void OnResult(int value) {
      thread = PlatformThread::CurrentId();
      results.push_back(value);
    }
    PlatformThreadId thread = 0;
    std::vector<int> results;
    // Last member, so it is destroyed first and weak pointers are invalidated before the fields
    // they lead to.
    WeakPtrFactory<Client> weak_factory{this};
  } client;

  // A reply callback bound to the main thread, run by the worker.
  OnceCallback<void(int)> once_reply =
      BindPostTaskToCurrentDefault(BindOnce(&Client::OnResult, client.weak_factory.GetWeakPtr()));
  // Names its runner explicitly, while the once callback above takes the current thread's default;
  // both lead to the main thread.
  RepeatingCallback<void(int)> repeating_reply = BindPostTask(
      env_.GetMainThreadTaskRunner(),
      BindRepeating(&Client::OnResult, client.weak_factory.GetWeakPtr()));
  worker_.task_runner()->PostTask(
      FROM_HERE, BindOnce(
                     [](OnceCallback<void(int)> once, RepeatingCallback<void(int)> repeating) {
                       // Running a bound callback here only posts to the main thread, so these
                       // three calls become three main-loop tasks that arrive as 1, 2, 3.
                       std::move(once).Run(1);
                       repeating.Run(2);
                       repeating.Run(3);
                     },
                     std::move(once_reply), repeating_reply));
  // From here on the copy bound into the worker's task must keep the callback usable by itself.
  repeating_reply.Reset();
  ASSERT_TRUE(test::RunUntil([&] { return client.results.size() == 3; }));
  EXPECT_EQ(client.results, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(client.thread, main_id_);
}

TEST_F(TaskRunnerTest, UnrunBindPostTaskCallbackIsDestroyedOnItsRunner) {
  PlatformThreadId destroyed_on = 0;
  OnceClosure wrapped = BindPostTask(
      worker_.task_runner(),
      BindOnce([](std::unique_ptr<ThreadNoted>) {}, std::make_unique<ThreadNoted>(&destroyed_on)));
  wrapped.Reset();  // Dropped on the main thread without running.
  const PlatformThreadId worker_id = worker_.GetThreadId();
  // Also waits for the wrapped callback's argument, which Reset() sent to the worker to be
  // destroyed.
  worker_.Stop();
  EXPECT_EQ(destroyed_on, worker_id);
}

}  // namespace
}  // namespace base
