/*
 * Checks the loop's task order, quitting when idle, teardown and run timeout on the real clock.
 * The two teardown tests build a MessageLoop in an inner scope, so its destructor has finished
 * before the final expectations look at state kept outside. The other tests set up their thread
 * with a TaskEnvironment.
 */
#include "base/message_loop/message_loop.h"

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/message_loop/loop_destruction_observer.h"
#include "base/test/run_loop.h"
#include "base/test/task_environment.h"
#include "base/threading/thread_task_runner_handle.h"
#include "gtest/gtest-spi.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(MessageLoopTest, ImmediateTasksInPostingOrderDelayedTasksByDueTimeTiesInPostingOrder) {
  test::TaskEnvironment env;
  std::vector<std::string> order;
  auto record = [&](const char* name) {
    return BindOnce([](std::vector<std::string>* o, std::string n) { o->push_back(n); }, &order,
                    std::string(name));
  };
  scoped_refptr<SingleThreadTaskRunner> runner = ThreadTaskRunnerHandle::Get();
  // Real time, but the expected order does not depend on how fast the posts go:
  // each delayed task's due time is known to lie between the clock read before
  // and after its post, and only orders those bounds decide are checked.
  struct Delayed {
    std::string name;
    TimeTicks earliest_due;
    TimeTicks latest_due;
  };
  std::vector<Delayed> delayed;  // In posting order.
  auto post_delayed = [&](const char* name, TimeDelta delay) {
    // The queue reads the clock itself during the post, so the true due time lies between these
    // two readings plus the delay.
    const TimeTicks before = TimeTicks::Now();
    runner->PostDelayedTask(FROM_HERE, record(name), delay);
    delayed.push_back({name, before + delay, TimeTicks::Now() + delay});
  };
  // Delays are posted out of due order and mixed with immediate tasks, so running everything in
  // posting order would not pass.
  post_delayed("d3", Milliseconds(3));
  post_delayed("d1a", Milliseconds(1));
  runner->PostTask(FROM_HERE, record("i1"));
  post_delayed("d2", Milliseconds(2));
  runner->PostTask(FROM_HERE, record("i2"));
  post_delayed("d1b", Milliseconds(1));
  runner->PostTask(FROM_HERE, record("i3"));
  // Seven is the four delayed tasks plus the three immediate ones; with all recorded, position()
  // finds every name.
  ASSERT_TRUE(test::RunUntil([&] { return order.size() == 7; }));

  auto position = [&](const std::string& name) {
    return std::find(order.begin(), order.end(), name) - order.begin();
  };
  EXPECT_LT(position("i1"), position("i2"));
  EXPECT_LT(position("i2"), position("i3"));
  for (size_t a = 0; a < delayed.size(); ++a) {
    for (size_t b = a + 1; b < delayed.size(); ++b) {
      const Delayed& first = delayed[a];  // Posted first.
      const Delayed& second = delayed[b];
      SCOPED_TRACE(first.name + " / " + second.name);
      // Due no later than the other, and posted first: runs first (ties included).
      if (first.latest_due <= second.earliest_due) {
        // Always reached for d1a and d1b: their delays are equal and the clock reading after the
        // first post is no later than the one before the second, so the tie is checked on every
        // run.
        EXPECT_LT(position(first.name), position(second.name));
      }
      // Strict, because equal due times go in posting order. If d3 is posted between 0 and 0.1 ms
      // it is due at 3 to 3.1; d1a, posted between 0.1 and 0.2, is due at 1.1 to 1.2, so d1a must
      // run first. Were d1a's post to end only at 2.5, its range would reach 3.5, and neither
      // check would apply.
      if (second.latest_due < first.earliest_due) {
        EXPECT_LT(position(second.name), position(first.name));
      }
    }
  }
}

TEST(MessageLoopTest, QuitWhenIdleRunsWhatIsDueButNotFutureTasks) {
  test::TaskEnvironment env;
  int ran = 0;
  scoped_refptr<SingleThreadTaskRunner> runner = ThreadTaskRunnerHandle::Get();
  runner->PostTask(FROM_HERE, BindOnce(
                                  [](int* r) {
                                    ++*r;
                                    // Posted while a batch runs, so it waits for the next round.
                                    // The loop looks at quit_when_idle only after a round that did
                                    // no work, so this task still runs and brings the count to 2.
                                    ThreadTaskRunnerHandle::Get()->PostTask(
                                        FROM_HERE, BindOnce([](int* r2) { ++*r2; }, r));
                                  },
                                  &ran));
  // Adds 100 rather than 1, so running it early would give 102 and could not be mistaken for the
  // nested task.
  runner->PostDelayedTask(FROM_HERE, BindOnce([](int* r) { *r += 100; }, &ran), Hours(1));
  env.RunUntilIdle();
  EXPECT_EQ(ran, 2);
}

TEST(MessageLoopTest, DestructionDestroysPendingTasksAndLaterPostsAreRefused) {
  int live = 0;
  struct Tracked {
    explicit Tracked(int* l) : live(l) { ++*live; }
    ~Tracked() {
      --*live;
      // Destructors of dropped tasks may still find the runner, and their posts fail.
      EXPECT_FALSE(ThreadTaskRunnerHandle::Get()->PostTask(FROM_HERE, BindOnce([] {})));
    }
    int* live;
  };
  // Declared outside the loop's scope: it keeps a reference to the task queue, so the post after
  // destruction reaches a closed queue and returns false.
  scoped_refptr<SingleThreadTaskRunner> runner;
  {
    MessageLoop loop;
    runner = loop.task_runner();
    // The loop is never run, so both tasks are still in the incoming queue when the destructor
    // takes and destroys them.
    runner->PostTask(FROM_HERE, BindOnce([](std::unique_ptr<Tracked>) {},
                                         std::make_unique<Tracked>(&live)));
    runner->PostDelayedTask(FROM_HERE, BindOnce([](std::unique_ptr<Tracked>) {},
                                                std::make_unique<Tracked>(&live)),
                            Hours(1));
    EXPECT_EQ(live, 2);
  }
  EXPECT_EQ(live, 0);
  EXPECT_FALSE(runner->PostTask(FROM_HERE, BindOnce([] {})));
  EXPECT_FALSE(ThreadTaskRunnerHandle::IsSet());
}

TEST(MessageLoopTest, DestructionObserversAreToldOnceAfterPendingTasksAreGone) {
  struct Recorder : LoopDestructionObserver {
    Recorder(std::string n, std::vector<std::string>* l, bool* p) : name(std::move(n)), log(l),
                                                                   pending_alive(p) {}
    void WillDestroyCurrentMessageLoop() override {
      log->push_back(name);
      EXPECT_FALSE(*pending_alive) << name;  // The loop's tasks went first.
      EXPECT_FALSE(ThreadTaskRunnerHandle::Get()->PostTask(FROM_HERE, BindOnce([] {})));
      // The observer being told is already off the list, so this erases a different entry, and the
      // destructor's loop rereads the back of the list afterwards.
      if (also_remove) RemoveLoopDestructionObserver(also_remove);
    }
    std::string name;
    std::vector<std::string>* log;
    bool* pending_alive;
    LoopDestructionObserver* also_remove = nullptr;
  };
  std::vector<std::string> log;
  bool pending_alive = false;
  // These outlive the loop below, as they must: registration stores plain pointers and takes no
  // ownership.
  Recorder first("first", &log, &pending_alive), second("second", &log, &pending_alive),
      removed("removed", &log, &pending_alive), dropped("dropped", &log, &pending_alive),
      last("last", &log, &pending_alive);
  last.also_remove = &dropped;
  {
    MessageLoop loop;
    struct Pending {
      // True from here until the pending task is destroyed, which lets each observer check that
      // the tasks went first.
      explicit Pending(bool* a) : alive(a) { *alive = true; }
      ~Pending() { *alive = false; }
      bool* alive;
    };
    loop.task_runner()->PostDelayedTask(
        FROM_HERE, BindOnce([](std::unique_ptr<Pending>) {}, std::make_unique<Pending>(&pending_alive)),
        Hours(1));
    for (Recorder* r : {&first, &second, &removed, &dropped, &last}) {
      EXPECT_TRUE(AddLoopDestructionObserver(r));
    }
    RemoveLoopDestructionObserver(&removed);
    RemoveLoopDestructionObserver(&removed);  // A second removal does nothing.
  }
  // Told from the back of the list: "last" goes first and removes "dropped", leaving "second" and
  // then "first". "removed" was unregistered before teardown.
  EXPECT_EQ(log, (std::vector<std::string>{"last", "second", "first"}));

  // A later loop on the same thread starts with no observers.
  log.clear();
  { MessageLoop loop; }
  EXPECT_TRUE(log.empty());

  // A thread without a loop has nothing to observe.
  bool added = true;
  // The current loop is thread-local, so the new thread sees none even if its creator has one.
  // Joining before the check makes reading the result free of a race.
  std::thread([&] { added = AddLoopDestructionObserver(&first); }).join();
  EXPECT_FALSE(added);
}

TEST(MessageLoopTest, RunLoopTimesOutWithAFailureInsteadOfHanging) {
  test::TaskEnvironment env;
  bool passed = true;
  testing::TestPartResultArray failures;
  {
    // Collects the expected failure in the array instead of failing this test. The inner scope
    // ends the interception, so the expectations below report normally.
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    // No task is posted to end the run, so the 10 ms limit has to.
    passed = test::RunLoop(Milliseconds(10)).Run();
  }
  EXPECT_FALSE(passed);
  ASSERT_EQ(failures.size(), 1);
  EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("timed out"),
            std::string::npos);
}

}  // namespace
}  // namespace base
