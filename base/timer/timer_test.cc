/*
 * Checks one-shot, repeating and retaining timers against a mock clock that moves only when a test
 * fast-forwards it. Tasks made by RecordFire append the virtual time of each firing to fires_,
 * which tests compare with exact offsets. The last test counts calls on a receiver instead, driven
 * by a second task runner.
 */
#include "base/timer/timer.h"

#include <memory>
#include <vector>

#include "base/test/task_environment.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Every timer test runs on virtual time; the times below are exact.
class TimerTest : public testing::Test {
 public:
  TimeDelta Elapsed() const { return env_.NowTicks() - start_; }
  // The callback holds a raw pointer to the fixture, so a timer that can still run it must not
  // outlive the fixture.
  RepeatingClosure RecordFire() {
    return BindRepeating([](TimerTest* self) { self->fires_.push_back(self->Elapsed()); },
                         Unretained(this));
  }

  // Must stay declared before start_, whose initializer reads this clock.
  test::TaskEnvironment env_{test::TaskEnvironment::TimeSource::MOCK_TIME};
  const TimeTicks start_ = env_.NowTicks();
  std::vector<TimeDelta> fires_;
};

TEST_F(TimerTest, OneShotFiresOnceAtItsDelay) {
  OneShotTimer timer(env_.GetMockTickClock());
  timer.Start(FROM_HERE, Seconds(5), RecordFire());
  EXPECT_TRUE(timer.IsRunning());
  EXPECT_EQ(timer.GetCurrentDelay(), Seconds(5));
  EXPECT_EQ(timer.desired_run_time(), start_ + Seconds(5));
  env_.FastForwardBy(Seconds(4));
  EXPECT_TRUE(fires_.empty());
  // The clock reaches 14 s, so a second firing at 10 s would show in the list.
  env_.FastForwardBy(Seconds(10));
  EXPECT_EQ(fires_, (std::vector<TimeDelta>{Seconds(5)}));
  EXPECT_FALSE(timer.IsRunning());
}

TEST_F(TimerTest, ResetStopAndRestartChangeWhenItFires) {
  struct Case {
    const char* name;
    void (*act)(OneShotTimer* timer, TimerTest* test);  // Runs at t = 3 s.
    std::vector<TimeDelta> expected;
  };
  // Each act comes 3 s into a 5 s delay: Reset gives 3 + 5 = 8, a new Start gives 3 + 1 = 4, and
  // FireNow runs the task at 3 and drops the run due at 5.
  const Case cases[] = {
      {"reset restarts the delay", [](OneShotTimer* t, TimerTest*) { t->Reset(); },
       {Seconds(8)}},
      {"stop cancels", [](OneShotTimer* t, TimerTest*) { t->Stop(); }, {}},
      {"start again with a new delay",
       [](OneShotTimer* t, TimerTest* test) { t->Start(FROM_HERE, Seconds(1), test->RecordFire()); },
       {Seconds(4)}},
      {"fire now", [](OneShotTimer* t, TimerTest*) { t->FireNow(); }, {Seconds(3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fires_.clear();
    const TimeTicks case_start = env_.NowTicks();
    OneShotTimer timer;
    timer.Start(FROM_HERE, Seconds(5), RecordFire());
    env_.FastForwardBy(Seconds(3));
    c.act(&timer, this);
    env_.FastForwardBy(Seconds(20));
    // The clock is not rewound between cases, and each uses 23 s. The third case starts at 46 s,
    // so its firing at 50 s becomes 4 s.
    for (TimeDelta& fire : fires_) fire -= case_start - start_;
    EXPECT_EQ(fires_, c.expected);
  }
}

TEST_F(TimerTest, RepeatingFiresEveryPeriodUntilStoppedFromItsTask) {
  RepeatingTimer timer;
  int runs = 0;
  timer.Start(FROM_HERE, Milliseconds(100), BindRepeating(
                                                [](TimerTest* self, RepeatingTimer* t, int* n) {
                                                  self->fires_.push_back(self->Elapsed());
                                                  if (++*n == 3) t->Stop();
                                                },
                                                Unretained(this), Unretained(&timer), &runs));
  // One second has room for ten periods; three entries show that Stop works from inside the task.
  env_.FastForwardBy(Seconds(1));
  EXPECT_EQ(fires_, (std::vector<TimeDelta>{Milliseconds(100), Milliseconds(200),
                                            Milliseconds(300)}));
  EXPECT_FALSE(timer.IsRunning());
  EXPECT_EQ(timer.GetCurrentDelay(), Milliseconds(100));

  // Restart with another period.
  fires_.clear();
  // The clock stands at 1000 ms, so runs fall at 1250 and 1500; the next, at 1750, lies past the
  // 1600 ms reached here.
  timer.Start(FROM_HERE, Milliseconds(250), RecordFire());
  env_.FastForwardBy(Milliseconds(600));
  EXPECT_EQ(fires_, (std::vector<TimeDelta>{Milliseconds(1250), Milliseconds(1500)}));
}

TEST_F(TimerTest, RetainingOneShotCanBeResetAfterFiring) {
  RetainingOneShotTimer timer;
  timer.Start(FROM_HERE, Seconds(2), RecordFire());
  env_.FastForwardBy(Seconds(3));
  EXPECT_FALSE(timer.IsRunning());
  // Firing left the task in the timer, so Reset at 3 s can schedule it again for 3 + 2 = 5 s.
  timer.Reset();
  env_.FastForwardBy(Seconds(3));
  EXPECT_EQ(fires_, (std::vector<TimeDelta>{Seconds(2), Seconds(5)}));
}

TEST_F(TimerTest, TaskMayDestroyItsTimerAndDestroyedTimerNeverFires) {
  auto self_deleting = std::make_unique<OneShotTimer>();
  // The task resets the local unique_ptr through its address, destroying the timer while that
  // timer's task is running.
  self_deleting->Start(FROM_HERE, Seconds(1),
                       BindOnce([](std::unique_ptr<OneShotTimer>* t) { t->reset(); },
                                &self_deleting));
  auto repeating = std::make_unique<RepeatingTimer>();
  repeating->Start(FROM_HERE, Seconds(1),
                   BindRepeating([](std::unique_ptr<RepeatingTimer>* t) { t->reset(); },
                                 &repeating));
  {
    // Leaves scope before the clock moves, so its pending run must be dropped with it.
    OneShotTimer destroyed;
    destroyed.Start(FROM_HERE, Seconds(1), RecordFire());
  }
  env_.FastForwardBy(Seconds(2));
  EXPECT_EQ(self_deleting, nullptr);
  EXPECT_EQ(repeating, nullptr);
  EXPECT_TRUE(fires_.empty());
}

TEST_F(TimerTest, MethodFormAndExplicitTaskRunner) {
  struct Receiver {
    void OnTimer() { ++hits; }
    int hits = 0;
  } receiver;
  auto other_runner = MakeRefCounted<TestMockTimeTaskRunner>();
  OneShotTimer timer;
  timer.SetTaskRunner(other_runner);
  timer.Start(FROM_HERE, Seconds(1), &receiver, &Receiver::OnTimer);
  env_.FastForwardBy(Seconds(5));
  EXPECT_EQ(receiver.hits, 0) << "the timer posts to its own runner, not the current one";
  // This runner keeps its own virtual time, which the 5 s above did not move.
  other_runner->FastForwardBy(Seconds(1));
  EXPECT_EQ(receiver.hits, 1);
}

}  // namespace
}  // namespace base
