/*
 * Exercises a task runner with a virtual clock, so that delays of seconds are tested without real
 * waiting. The tests post closures to the fixture's runner, move its time by hand and check what
 * ran, when, and what is still pending. Closures made by the fixture write their name and the
 * virtual time to a shared log, so one comparison covers order and timing together.
 */
#include "base/test/test_mock_time_task_runner.h"

#include <string>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/memory/weak_ptr.h"
#include "base/threading/thread_task_runner_handle.h"
#include "gtest/gtest.h"

namespace base {
namespace {

class TestMockTimeTaskRunnerTest : public testing::Test {
 public:
  // Records "name@ms" where ms is the virtual time since the start.
  OnceClosure Record(const std::string& name) {
    // The clock is read when the closure runs, not when Record() is called. Unretained holds
    // because the closures run only while a test body drives the fixture's own runner.
    return BindOnce(
        [](TestMockTimeTaskRunnerTest* self, std::string n) {
          self->log_.push_back(
              n + "@" + std::to_string((self->runner_->NowTicks() - self->start_).InMilliseconds()));
        },
        Unretained(this), name);
  }

  scoped_refptr<TestMockTimeTaskRunner> runner_ = MakeRefCounted<TestMockTimeTaskRunner>();
  // Initialised from runner_, so it must stay declared after it: members are initialised in
  // declaration order.
  const TimeTicks start_ = runner_->NowTicks();
  std::vector<std::string> log_;
};

TEST_F(TestMockTimeTaskRunnerTest, RunsByDueTimeThenPostingOrderAtExactVirtualTimes) {
  runner_->PostDelayedTask(FROM_HERE, Record("c30"), Milliseconds(30));
  runner_->PostDelayedTask(FROM_HERE, Record("a10"), Milliseconds(10));
  runner_->PostTask(FROM_HERE, Record("now1"));
  runner_->PostDelayedTask(FROM_HERE, Record("b10"), Milliseconds(10));
  runner_->PostTask(FROM_HERE, Record("now2"));

  runner_->RunUntilIdle();
  EXPECT_EQ(log_, (std::vector<std::string>{"now1@0", "now2@0"}));
  EXPECT_EQ(runner_->NowTicks(), start_) << "RunUntilIdle does not move time";
  // Time still stands at 0, so the nearest delayed task is the full 10 ms away.
  EXPECT_EQ(runner_->NextPendingTaskDelay(), Milliseconds(10));

  // 25 ms covers both 10 ms tasks but not the 30 ms one. The two tied tasks run in posting order,
  // and the clock ends at the requested 25, not at the last task run.
  runner_->FastForwardBy(Milliseconds(25));
  EXPECT_EQ(log_, (std::vector<std::string>{"now1@0", "now2@0", "a10@10", "b10@10"}));
  EXPECT_EQ(runner_->NowTicks() - start_, Milliseconds(25));

  runner_->FastForwardUntilNoTasksRemain();
  EXPECT_EQ(log_.back(), "c30@30");
  EXPECT_EQ(runner_->NowTicks() - start_, Milliseconds(30)) << "stops at the last task";
  EXPECT_FALSE(runner_->HasPendingTask());
}

TEST_F(TestMockTimeTaskRunnerTest, TasksPostedWhileRunningAreDueFromTheirPostTime) {
  runner_->PostDelayedTask(FROM_HERE,
                           BindOnce(
                               [](TestMockTimeTaskRunnerTest* self) {
                                 self->runner_->PostDelayedTask(FROM_HERE, self->Record("inner"),
                                                                Milliseconds(5));
                               },
                               Unretained(this)),
                           Milliseconds(10));
  // The outer task runs at 10 and posts with a 5 ms delay, so the inner one is due at 15. At 14
  // the log must be empty; a delay counted from the start of the test would have made it due at 5.
  runner_->FastForwardBy(Milliseconds(14));
  EXPECT_TRUE(log_.empty());
  runner_->FastForwardBy(Milliseconds(1));
  EXPECT_EQ(log_, (std::vector<std::string>{"inner@15"}));
}

TEST_F(TestMockTimeTaskRunnerTest, ClocksAdvanceTogetherAndOnlyWhenDriven) {
  const Time wall_start = runner_->GetMockClock()->Now();
  EXPECT_FALSE(wall_start.is_null());
  EXPECT_FALSE(start_.is_null());
  // The two ways of moving time add up: 3 s here and 2 s below must show as 5 s on both the wall
  // clock and the tick clock.
  runner_->AdvanceMockTickClock(Seconds(3));
  runner_->FastForwardBy(Seconds(2));
  EXPECT_EQ(runner_->GetMockTickClock()->NowTicks() - start_, Seconds(5));
  EXPECT_EQ(runner_->GetMockClock()->Now() - wall_start, Seconds(5));
}

TEST_F(TestMockTimeTaskRunnerTest, ScopedContextMakesItTheCurrentRunnerAndOtherThreadsMayPost) {
  EXPECT_FALSE(ThreadTaskRunnerHandle::IsSet());
  {
    TestMockTimeTaskRunner::ScopedContext context(runner_);
    EXPECT_EQ(ThreadTaskRunnerHandle::Get(), runner_);
    EXPECT_TRUE(ThreadTaskRunnerHandle::Get()->BelongsToCurrentThread());
  }
  EXPECT_FALSE(ThreadTaskRunnerHandle::IsSet());

  // Starts as true so that the check below passes only if the other thread really stored false.
  bool belongs_elsewhere = true;
  std::thread([&] {
    belongs_elsewhere = runner_->RunsTasksInCurrentSequence();
    // Only the post happens on the other thread. The closure runs in FastForwardBy() on the test's
    // thread, after the join, so log_ needs no lock.
    runner_->PostDelayedTask(FROM_HERE, Record("from_thread"), Seconds(1));
  }).join();
  EXPECT_FALSE(belongs_elsewhere);
  runner_->FastForwardBy(Seconds(1));
  EXPECT_EQ(log_, (std::vector<std::string>{"from_thread@1000"}));
}

TEST_F(TestMockTimeTaskRunnerTest, ClearedTasksAreDestroyedWithoutRunning) {
  int live = 0;
  // Counts its living instances. The closure owns one through a unique_ptr, so the count drops to
  // 0 only when the closure itself is destroyed.
  struct Tracked {
    explicit Tracked(int* l) : live(l) { ++*live; }
    ~Tracked() { --*live; }
    int* live;
  };
  bool ran = false;
  runner_->PostDelayedTask(
      FROM_HERE, BindOnce([](bool* r, std::unique_ptr<Tracked>) { *r = true; }, &ran,
                          std::make_unique<Tracked>(&live)),
      Seconds(1));
  EXPECT_EQ(live, 1);
  runner_->ClearPendingTasks();
  EXPECT_EQ(live, 0);
  // Goes past the 1 s due time, so a task that had survived the clearing would run and set the
  // flag.
  runner_->FastForwardBy(Seconds(2));
  EXPECT_FALSE(ran);
}

// A task whose weak receiver has gone (a stopped timer's) will never run: the next
// pending delay is that of the next task that will.
TEST_F(TestMockTimeTaskRunnerTest, CancelledTasksAreNotAwaited) {
  struct Receiver {
    void Run() {}
    WeakPtrFactory<Receiver> weak_factory{this};
  };
  Receiver receiver;
  runner_->PostDelayedTask(FROM_HERE, BindOnce(&Receiver::Run, receiver.weak_factory.GetWeakPtr()),
                           Seconds(1));
  runner_->PostDelayedTask(FROM_HERE, Record("later"), Seconds(5));
  EXPECT_EQ(runner_->NextPendingTaskDelay(), Seconds(1));
  // Cancels the first task through its weak pointer alone, while it is still queued; the reported
  // delay must then skip from 1 s to 5 s.
  receiver.weak_factory.InvalidateWeakPtrs();
  EXPECT_EQ(runner_->NextPendingTaskDelay(), Seconds(5));
  runner_->FastForwardBy(Seconds(5));
  // With nothing left to run, the delay is reported as Max rather than zero, which would read as a
  // task due now.
  EXPECT_EQ(runner_->NextPendingTaskDelay(), TimeDelta::Max());
}

}  // namespace
}  // namespace base
