/*
 * Checks on which thread, in what order and whether at all a bound callback runs. Real threads
 * play the bound and the calling side, except where a mock runner lets the test hold tasks back
 * and count them. RunOn and Flush do the synchronising: each posts a task and blocks until it has
 * run, by which time the tasks queued earlier on that thread have run too. Tracked shows what
 * became of an argument or an owned object by recording the thread that destroyed it.
 */
#include "shared/utils/bind_to_task_runner.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/callback_helpers.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/test_mock_time_task_runner.h"
#include "base/threading/platform_thread.h"
#include "base/threading/thread.h"
#include "base/time/time.h"
#include "gtest/gtest.h"

namespace vocari_client {
namespace {

// Bounds each wait, so that a lost task fails the test after 10 seconds instead of hanging it.
constexpr base::TimeDelta kWait = base::TimeDelta::FromSeconds(10);

// Runs |closure| on |thread| and waits (bounded) until it has run.
void RunOn(base::Thread& thread, base::OnceClosure closure) {
  base::WaitableEvent done;
  thread.task_runner()->PostTask(FROM_HERE, base::BindOnce(
                                                [](base::OnceClosure c, base::WaitableEvent* e) {
                                                  std::move(c).Run();
                                                  // Signalled after the closure returns, so whatever
                                                  // the closure wrote is visible to the waiting
                                                  // thread.
                                                  e->Signal();
                                                },
                                                std::move(closure), &done));
  // A failing ASSERT leaves this helper, not the test that called it, which goes on with the
  // failure recorded.
  ASSERT_TRUE(done.TimedWait(kWait));
}

// Waits (bounded) until every task posted to |thread| so far has run.
void Flush(base::Thread& thread) { RunOn(thread, base::DoNothing()); }

// Sets a flag when destroyed, to see where and whether an argument goes away.
struct Tracked {
  explicit Tracked(std::atomic<base::PlatformThreadId>* destroyed_on) : destroyed_on(destroyed_on) {}
  // The tests start the flag at 0, so any other value means destroyed and also names the thread.
  // It is atomic because that thread is often not the one reading it.
  ~Tracked() { destroyed_on->store(base::PlatformThread::CurrentId()); }
  std::atomic<base::PlatformThreadId>* destroyed_on;
};

TEST(BindToTaskRunnerTest, RepeatingRunsInOrderOnTheBoundRunner) {
  base::Thread bound("Bound"), caller("Caller");
  ASSERT_TRUE(bound.Start());
  ASSERT_TRUE(caller.Start());

  // The bound callback holds raw pointers to these locals, which are destroyed before the threads
  // declared above them. Flush has to drain |bound| before the test ends.
  base::Lock lock;
  std::vector<int> values;
  std::vector<base::PlatformThreadId> threads;
  base::RepeatingCallback<void(int)> wrapped = BindToTaskRunner(
      bound.task_runner(), base::BindRepeating(
                               [](base::Lock* lock, std::vector<int>* values,
                                  std::vector<base::PlatformThreadId>* threads, int v) {
                                 base::AutoLock hold(*lock);
                                 values->push_back(v);
                                 threads->push_back(base::PlatformThread::CurrentId());
                               },
                               &lock, &values, &threads));

  RunOn(caller, base::BindOnce(
                    [](base::RepeatingCallback<void(int)> cb) {
                      cb.Run(1);
                      cb.Run(2);
                      cb.Run(3);
                    },
                    wrapped));
  // RunOn returned only after the three runs had posted their tasks, so this one queues behind
  // them; once it is done, 1, 2 and 3 are recorded.
  Flush(bound);

  base::AutoLock hold(lock);
  EXPECT_EQ(values, (std::vector<int>{1, 2, 3}));
  ASSERT_EQ(threads.size(), 3u);
  for (base::PlatformThreadId id : threads) EXPECT_EQ(id, bound.GetThreadId());
}

TEST(BindToTaskRunnerTest, OnceDeliversAMoveOnlyArgumentOnTheBoundRunner) {
  base::Thread bound("Bound");
  ASSERT_TRUE(bound.Start());

  std::atomic<int> got{0};
  std::atomic<base::PlatformThreadId> ran_on{0};
  base::OnceCallback<void(std::unique_ptr<int>)> wrapped = BindToTaskRunner(
      bound.task_runner(),
      base::BindOnce(
          [](std::atomic<int>* got, std::atomic<base::PlatformThreadId>* ran_on,
             std::unique_ptr<int> value) {
            got->store(*value);
            ran_on->store(base::PlatformThread::CurrentId());
          },
          &got, &ran_on));
  // A once callback can only be run as an rvalue. The unique_ptr cannot be copied, so it has to be
  // moved at each step from this call into the posted task and on to the lambda.
  std::move(wrapped).Run(std::make_unique<int>(42));
  Flush(bound);

  EXPECT_EQ(got.load(), 42);
  EXPECT_EQ(ran_on.load(), bound.GetThreadId());
}

TEST(BindToTaskRunnerTest, RunAfterTheThreadStoppedDropsTheCallAndItsArguments) {
  base::Thread bound("Bound");
  ASSERT_TRUE(bound.Start());
  std::atomic<bool> ran{false};
  auto body = [](std::atomic<bool>* ran, std::unique_ptr<Tracked>) { ran->store(true); };
  // Both forms are bound while the thread still runs, so they hold a runner that stops accepting
  // tasks later.
  base::OnceCallback<void(std::unique_ptr<Tracked>)> once =
      BindToTaskRunner(bound.task_runner(), base::BindOnce(body, &ran));
  base::RepeatingCallback<void(std::unique_ptr<Tracked>)> repeating =
      BindToTaskRunner(bound.task_runner(), base::BindRepeating(body, &ran));
  // Stop joins the thread; the runs below therefore post to a runner that refuses them.
  bound.Stop();

  std::atomic<base::PlatformThreadId> once_arg{0}, repeating_arg{0};
  std::move(once).Run(std::make_unique<Tracked>(&once_arg));
  repeating.Run(std::make_unique<Tracked>(&repeating_arg));

  EXPECT_FALSE(ran.load());
  // The refused tasks took the arguments with them; LSan reports anything left.
  EXPECT_NE(once_arg.load(), 0);
  // Any nonzero id passes: what matters is that the argument was destroyed, not on which thread.
  EXPECT_NE(repeating_arg.load(), 0);
}

TEST(BindToTaskRunnerTest, CurrentTaskRunnerComesBackToTheCreatingSequence) {
  auto runner = base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  // Makes the mock runner the current one for this scope, which is what BindToCurrentTaskRunner
  // looks up.
  base::TestMockTimeTaskRunner::ScopedContext context(runner);
  base::Thread other("Other");
  ASSERT_TRUE(other.Start());

  // A plain int is enough, because the increments happen on this thread, inside RunUntilIdle.
  int runs = 0;
  base::RepeatingClosure back =
      BindToCurrentTaskRunner(base::BindRepeating([](int* runs) { ++*runs; }, &runs));
  RunOn(other, back);
  RunOn(other, back);
  EXPECT_EQ(runs, 0);
  // The two runs on |other| have returned, and each has left one task waiting here.
  EXPECT_EQ(runner->GetPendingTaskCount(), 2u);
  runner->RunUntilIdle();
  EXPECT_EQ(runs, 2);
}

TEST(IoThreadDestructorTest, DeletesTheObjectOnTheIoThread) {
  base::Thread io("VocariIOThread"), manager("Manager");
  ASSERT_TRUE(io.StartWithOptions(base::Thread::Options(base::MessagePumpType::IO, 0)));
  ASSERT_TRUE(manager.Start());

  std::atomic<base::PlatformThreadId> destroyed_on{0};
  auto owner = std::make_unique<IoThreadDestructor<Tracked>>(
      io.task_runner(), std::make_unique<Tracked>(&destroyed_on));
  ASSERT_NE(owner->get(), nullptr);

  // The empty lambda takes ownership, so the wrapper is destroyed on |manager| when the call ends.
  // That posts the deletion of the Tracked object to |io|.
  RunOn(manager, base::BindOnce([](std::unique_ptr<IoThreadDestructor<Tracked>>) {},
                                std::move(owner)));
  // The deletion was posted before RunOn returned, so it is ahead of this task in the queue.
  Flush(io);
  EXPECT_EQ(destroyed_on.load(), io.GetThreadId());
}

}  // namespace
}  // namespace vocari_client
