/*
 * Drives the scheduler with mock time, so waits of hours or days run at once on the test's own
 * thread. The fixture passes in a mock runner through a small factory, and wake-ups stay there as
 * tasks until a test runs them or moves time forward. Callbacks write names to |fired_| and the
 * bus subscription writes to |published_|; tests compare both with exact lists, so order and
 * duplicates count. Build or BuildWithUnsetClock has to run before |scheduler_| is used. The step
 * detector test and the last test use real threads and real waits instead.
 */
#include "internal/vocari/scheduler/time_event_scheduler.h"

#include <memory>
#include <string>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/test_mock_time_task_runner.h"
#include "base/threading/platform_thread.h"
#include "base/time/clock.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "internal/vocari/monitoring/monitoring_event.h"
#include "internal/vocari/scheduler/recurrence_util.h"
#include "internal/vocari/scheduler/stepped_test_clock.h"
#include "internal/vocari/scheduler/wall_clock_step_detector.h"
#include "shared/utils/log_helpers.h"
#include "shared/utils/power/power_manager.h"

namespace vocari_client {
namespace {

using monitoring::TimeEventSchedulerEvent;

// Hands the scheduler a runner of the test's choice instead of its thread's.
class FixedRunnerFactory : public PowerTaskRunnerFactory {
 public:
  FixedRunnerFactory(PowerManager* power_manager,
                     base::scoped_refptr<base::SequencedTaskRunner> runner)
      : PowerTaskRunnerFactory(power_manager), runner_(std::move(runner)) {}
  // Ignores |task_runner|, the runner offered for wrapping, so every wake-up lands on |runner_|
  // and the test decides when it runs. The two expectations pin the kind and name that the
  // scheduler must ask for.
  base::scoped_refptr<base::SequencedTaskRunner> CreateTaskRunner(
      base::scoped_refptr<base::SequencedTaskRunner> task_runner, int kind,
      const std::string& name, base::TimeDelta companion_duration) override {
    EXPECT_EQ(kind, kPowerManaged);
    EXPECT_EQ(name, "TimeEventScheduler");
    return runner_;
  }

 private:
  base::scoped_refptr<base::SequencedTaskRunner> runner_;
};

class TimeEventSchedulerTest : public testing::Test {
 protected:
  // |start| null: the mock runner's usual start.
  explicit TimeEventSchedulerTest(base::Time start = base::Time())
      : runner_(start.is_null() ? base::MakeRefCounted<base::TestMockTimeTaskRunner>()
                                : base::MakeRefCounted<base::TestMockTimeTaskRunner>(
                                      start, base::TimeTicks() + base::TimeDelta::FromHours(1))) {
    // The subscription is given |runner_| for its deliveries, so a test runs the mock runner
    // before it reads or clears |published_|.
    subscription_ = metrics_.Subscribe<TimeEventSchedulerEvent>(
        base::BindRepeating(
            [](std::vector<std::string>* seen, const TimeEventSchedulerEvent& event) {
              // An entry is the action number, a space and the published id, such as "0
              // GENERIC_ACTION-a" for an added action with id "a".
              seen->push_back(std::to_string(event.type) + " " + event.id);
            },
            &published_),
        runner_);
  }
  // Personal-data logging is a process-wide switch, so it is turned off again here; otherwise a
  // test that enables it would change the log output of the tests after it.
  ~TimeEventSchedulerTest() override {
    scheduler_.reset();
    vocari::SetPiiLoggingEnabled(false);
  }

  // Kept apart from the constructor so that a test can choose the clock. By default the scheduler
  // reads the runner's mock clock, and wall time and wake-up delays then advance together.
  void Build(const base::Clock* clock = nullptr) {
    scheduler_ = std::make_unique<TimeEventScheduler>(
        &metrics_, &factory_, clock ? clock : runner_->GetMockClock());
  }
  // A device that booted with its clock unset reads a time before 2000.
  void BuildWithUnsetClock(base::SimpleTestClock* clock) {
    // The ASSERT below leaves only this helper, not the calling test, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    base::Time before;
    ASSERT_TRUE(base::Time::FromUTCExploded({1999, 12, 5, 31, 12, 0, 0, 0}, &before));
    clock->SetNow(before);
    Build(clock);
  }
  base::Time Now() { return runner_->GetMockClock()->Now(); }
  TimeEventCallback Record(const std::string& name) {
    return base::BindRepeating(
        [](std::vector<std::string>* fired, std::string name, const TimeEvent&) {
          fired->push_back(name);
        },
        &fired_, name);
  }
  // Takes its fire time from the mock clock, so |in| is only exact for a scheduler built on that
  // same clock. A zero |in| gives an event that is due at once.
  TimeEvent Action(const std::string& id, base::TimeDelta in) {
    return TimeEvent(id, Now() + in, Record(id));
  }

  // Declared first because the initialisers of |context_| and |factory_| below use it.
  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_;
  base::TestMockTimeTaskRunner::ScopedContext context_{runner_};
  monitoring::MetricsManager metrics_;
  PowerManager power_manager_{nullptr};
  FixedRunnerFactory factory_{&power_manager_, runner_};
  std::unique_ptr<monitoring::Subscription> subscription_;
  std::vector<std::string> published_;
  std::vector<std::string> fired_;
  // Declared last, so it would go before the bus and the factory it was built with even without
  // the reset in the destructor.
  std::unique_ptr<TimeEventScheduler> scheduler_;
};

TEST_F(TimeEventSchedulerTest, OrderAndInactiveEvents) {
  Build();
  vocari::SetPiiLoggingEnabled(true);
  // A timer built from a duration and a remaining time has no fire time to wait for and is
  // inactive. While it is alone it is the head of the queue, which is the case PopDueEvent logs
  // and refuses.
  TimeEvent paused("paused-1", "", base::TimeDelta::FromMinutes(5), base::TimeDelta::FromMinutes(2),
                   Now());
  ASSERT_TRUE(scheduler_->AddOrUpdateEvent(paused, false));
  {
    base::test::ScopedLogCapture log(false);
    EXPECT_FALSE(scheduler_->PopDueEvent());
    EXPECT_TRUE(log.Contains("is not active (disabled / "));
  }
  ASSERT_TRUE(scheduler_->AddOrUpdateEvent(Action("first", base::TimeDelta::FromSeconds(1)), false));
  // Mock time has not moved, so both actions have the same fire time and their order must come
  // from insertion. Both must also pass the paused timer, although it was queued before them.
  ASSERT_TRUE(scheduler_->AddOrUpdateEvent(Action("second", base::TimeDelta::FromSeconds(1)), false));
  std::vector<TimeEvent> all = scheduler_->GetAllEvents();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id, "first");
  EXPECT_EQ(all[1].id, "second");
  EXPECT_EQ(all[2].id, "paused-1");
  runner_->FastForwardBy(base::TimeDelta::FromSeconds(2));
  EXPECT_EQ(fired_, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(scheduler_->GetAllEvents().size(), 1u);
}

TEST_F(TimeEventSchedulerTest, DueWindowAndLateness) {
  Build();
  // The due window is 50 ms: an event 40 ms ahead can be popped already, one 60 ms ahead can't.
  // The pops are made directly, without waiting for a wake-up.
  ASSERT_TRUE(scheduler_->AddOrUpdateEvent(Action("soon", base::TimeDelta::FromMilliseconds(40)), false));
  EXPECT_TRUE(scheduler_->PopDueEvent());
  ASSERT_TRUE(scheduler_->AddOrUpdateEvent(Action("later", base::TimeDelta::FromMilliseconds(60)), false));
  EXPECT_FALSE(scheduler_->PopDueEvent());
  scheduler_->ClearAll();

  // Late wake-ups: the clock moves without running the posted wake-up.
  ASSERT_TRUE(scheduler_->AddOrUpdateEvent(Action("five", base::TimeDelta()), false));
  // Exactly 5 s late still counts as on time, since only an event more than 5 s overdue is
  // discarded.
  runner_->AdvanceMockTickClock(base::TimeDelta::FromSeconds(5));
  EXPECT_TRUE(scheduler_->PopDueEvent());
  // Runs the wake-ups left over from the popped and cleared events, along with pending deliveries,
  // so that |published_| starts empty for the alarm below.
  runner_->RunUntilIdle();
  published_.clear();
  AlarmSchedule daily(10, 0, 0, 0x7f);
  // The first fire time is simply now; the 10:00 daily schedule matters only when the next
  // recurrence is worked out.
  TimeEvent alarm("alarm-1", Now(), "", daily, Record("alarm-1"));
  ASSERT_TRUE(scheduler_->AddOrUpdateEvent(alarm, false));
  // One millisecond over the limit, so the alarm is discarded instead of returned, yet it must
  // still be re-armed first.
  runner_->AdvanceMockTickClock(base::TimeDelta::FromMilliseconds(5001));
  EXPECT_FALSE(scheduler_->PopDueEvent());
  runner_->RunUntilIdle();
  // One add and one removal: queueing the next recurrence publishes nothing of its own.
  EXPECT_EQ(published_, (std::vector<std::string>{"0 ALARM-alarm-1", "3 ALARM-alarm-1"}));
  ASSERT_EQ(scheduler_->GetAllEvents().size(), 1u);  // Its next recurrence stays.
  EXPECT_GT(scheduler_->GetAllEvents()[0].fire_time, Now());
}

TEST_F(TimeEventSchedulerTest, PublishedActions) {
  Build();
  // With |update_only| an unknown id is refused, and the expected list below shows that nothing is
  // published for it.
  EXPECT_FALSE(scheduler_->AddOrUpdateEvent(Action("unknown", base::TimeDelta::FromHours(1)), true));
  ASSERT_TRUE(scheduler_->AddOrUpdateEvent(Action("a", base::TimeDelta::FromHours(1)), false));
  // Replacing an event publishes two actions, the removal of the old one (3) and then the addition
  // of the new one (0).
  ASSERT_TRUE(scheduler_->AddOrUpdateEvent(Action("a", base::TimeDelta::FromHours(2)), true));
  AlarmSchedule snoozed;
  // A snoozed alarm is published with action 4 where a plain addition gives 0.
  snoozed.snoozed = true;
  ASSERT_TRUE(scheduler_->AddOrUpdateEvent(
      TimeEvent("b", Now() + base::TimeDelta::FromHours(1), "", snoozed, Record("b")), false));
  EXPECT_TRUE(scheduler_->RemoveEvent("b"));
  EXPECT_FALSE(scheduler_->RemoveEvent("b"));
  scheduler_->ClearAll();
  // Three hours go past the wake-ups armed for one and two hours, so they run against an empty
  // queue. This also delivers the published events.
  runner_->FastForwardBy(base::TimeDelta::FromHours(3));
  EXPECT_EQ(published_, (std::vector<std::string>{"0 GENERIC_ACTION-a", "3 GENERIC_ACTION-a",
                                                  "0 GENERIC_ACTION-a", "4 ALARM-b",
                                                  "3 ALARM-b"}));
  EXPECT_TRUE(fired_.empty());  // The pending wake-ups found nothing.
}

TEST_F(TimeEventSchedulerTest, WeeklyAlarmReArms) {
  Build();
  base::Time::Exploded now;
  Now().LocalExplode(&now);
  // Picks the next full hour, on tomorrow's weekday. At 10:20 on a Wednesday (day 3) that is 11:00
  // with bit 4, Thursday; on a Saturday (6) the modulo wraps to bit 0, Sunday.
  AlarmSchedule weekly((now.hour + 1) % 24, 0, 0, 1 << ((now.day_of_week + 1) % 7));
  base::Time first;
  ASSERT_TRUE(GetNextOccurrence(runner_->GetMockClock(), weekly.hour, 0, 0,
                                weekly.recurrence_mask, &first));
  ASSERT_TRUE(scheduler_->AddOrUpdateEvent(TimeEvent("weekly", first, "", weekly,
                                                     Record("weekly")),
                                           false));
  runner_->FastForwardBy(first - Now() + base::TimeDelta::FromSeconds(1));
  EXPECT_EQ(fired_.size(), 1u);
  std::vector<TimeEvent> queued = scheduler_->GetAllEvents();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].id, "weekly");
  // The re-armed event must carry the callback along, or the second firing a week later would do
  // nothing.
  EXPECT_TRUE(queued[0].callback);
  runner_->FastForwardBy(base::TimeDelta::FromDays(7));
  EXPECT_EQ(fired_.size(), 2u);
}

base::Time LocalTime(int year, int month, int day, int hour, int minute) {
  base::Time::Exploded e;
  e.year = year;
  e.month = month;
  e.day_of_month = day;
  e.hour = hour;
  e.minute = minute;
  base::Time t;
  // A function that returns a value can't use ASSERT, so a failed conversion is recorded here and
  // the test goes on.
  EXPECT_TRUE(base::Time::FromLocalExploded(e, &t));
  return t;
}

// Past 2038, where a 32-bit time_t ends, events still fire when they are due.
class TimeEventSchedulerPast2038Test : public TimeEventSchedulerTest {
 protected:
  // The start is handed to the mock runner itself, so its clock reads 2040 before the scheduler is
  // built.
  TimeEventSchedulerPast2038Test() : TimeEventSchedulerTest(LocalTime(2040, 1, 1, 0, 0)) {}
};

TEST_F(TimeEventSchedulerPast2038Test, OneShotAndAlarmFireOnTime) {
  Build();
  const base::Time start = Now();
  const base::Time one_shot = LocalTime(2040, 1, 1, 3, 0);
  ASSERT_TRUE(scheduler_->AddOrUpdateEvent(TimeEvent("one-shot", one_shot, Record("one-shot")),
                                           false));
  AlarmSchedule daily(7, 30, 0, 0x7f);
  base::Time alarm_time;
  ASSERT_TRUE(GetNextOccurrence(runner_->GetMockClock(), 7, 30, 0, 0x7f, &alarm_time));
  // The clock reads midnight, so the next 07:30 is still on the same day.
  EXPECT_EQ(alarm_time, LocalTime(2040, 1, 1, 7, 30));
  ASSERT_TRUE(scheduler_->AddOrUpdateEvent(
      TimeEvent("alarm-2040", alarm_time, "", daily, Record("alarm-2040")), false));

  // Each event is checked one second before and one second after its time, so firing early fails
  // as surely as firing late. |until| is a point in time, and the loop turns it into a distance
  // from the current mock time.
  struct Step {
    base::Time until;
    std::vector<std::string> fired;
  } steps[] = {
      {one_shot - base::TimeDelta::FromSeconds(1), {}},
      {one_shot + base::TimeDelta::FromSeconds(1), {"one-shot"}},
      {alarm_time - base::TimeDelta::FromSeconds(1), {"one-shot"}},
      {alarm_time + base::TimeDelta::FromSeconds(1), {"one-shot", "alarm-2040"}},
  };
  for (const Step& step : steps) {
    runner_->FastForwardBy(step.until - Now());
    EXPECT_EQ(fired_, step.fired) << (step.until - start);
  }
  // The alarm re-armed for the next day, still in 2040.
  std::vector<TimeEvent> queued = scheduler_->GetAllEvents();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].fire_time, LocalTime(2040, 1, 2, 7, 30));
}

TEST_F(TimeEventSchedulerTest, UnsetClockRetriesEveryTenSeconds) {
  base::SimpleTestClock clock;
  ASSERT_NO_FATAL_FAILURE(BuildWithUnsetClock(&clock));
  const base::Time fire_time = base::Time::FromUnixSeconds(1800000000);
  ASSERT_TRUE(scheduler_->AddOrUpdateEvent(TimeEvent("early", fire_time, Record("early")), false));
  // The test clock stands still while the runner moves, so retries come at 10, 20 and 30 s and the
  // one for 40 s is left pending. More than one pending task would mean that retries pile up.
  runner_->FastForwardBy(base::TimeDelta::FromSeconds(35));
  EXPECT_TRUE(fired_.empty());
  EXPECT_EQ(runner_->GetPendingTaskCount(), 1u);  // Only the next retry.

  // Once the clock is set, the next retry arms the real wake-up.
  clock.SetNow(fire_time - base::TimeDelta::FromMilliseconds(5));
  // The retry at 40 s sees the set clock and arms a 5 ms wake-up. The test clock still reads 5 ms
  // before the fire time then, but that is inside the 50 ms window, so the event fires.
  runner_->FastForwardBy(base::TimeDelta::FromSeconds(10));
  EXPECT_EQ(fired_, std::vector<std::string>{"early"});
  EXPECT_EQ(runner_->GetPendingTaskCount(), 0u);
}

// An alarm and a timer set before the wall clock is set forward or back fire at their
// wall times, whether the step is reported or (back) only shows as an early wake-up.
TEST_F(TimeEventSchedulerTest, EventsKeepTheirWallTimeAcrossClockSteps) {
  // The step comes 5 minutes in. Forward, the wall clock reads start + 15 and the timer is 15
  // minutes away, not 25. Back, it reads start - 5 and the timer is 35 minutes away, so the old
  // wake-up would come at start + 20, ten minutes early.
  const base::TimeDelta kTen = base::TimeDelta::FromMinutes(10);
  const struct {
    const char* name;
    base::TimeDelta step;
    bool reported;
  } cases[] = {{"forward", kTen, true}, {"back", -kTen, true}, {"back unreported", -kTen, false}};
  for (const auto& c : cases) {
    SteppedTestClock clock(runner_->GetMockClock());
    Build(&clock);
    fired_.clear();
    const base::Time start = clock.Now();
    const base::Time timer_time = start + base::TimeDelta::FromMinutes(30);
    const base::Time alarm_time = start + base::TimeDelta::FromMinutes(60);
    ASSERT_TRUE(scheduler_->AddOrUpdateEvent(
        TimeEvent("timer", timer_time, "", base::TimeDelta::FromMinutes(30), start,
                  Record("timer")),
        false));
    // A recurrence mask of 0 makes this a one-time alarm, which lets the queue run empty for the
    // check at the end. It fires at |alarm_time|, whatever the 7:00 in its schedule says.
    ASSERT_TRUE(scheduler_->AddOrUpdateEvent(
        TimeEvent("alarm", alarm_time, "", AlarmSchedule(7, 0, 0, 0), Record("alarm")), false));
    runner_->FastForwardBy(base::TimeDelta::FromMinutes(5));
    clock.Step(c.step);
    if (c.reported)
      scheduler_->OnWallClockStepped();
    for (const auto& expected : {std::make_pair(timer_time, std::vector<std::string>{"timer"}),
                                 std::make_pair(alarm_time,
                                                std::vector<std::string>{"timer", "alarm"})}) {
      // Measured on the stepped clock, so the wait ends one second before the event's wall time in
      // all three cases. The next two seconds carry it past.
      runner_->FastForwardBy(expected.first - clock.Now() - base::TimeDelta::FromSeconds(1));
      EXPECT_EQ(fired_.size(), expected.second.size() - 1) << c.name;
      runner_->FastForwardBy(base::TimeDelta::FromSeconds(2));
      EXPECT_EQ(fired_, expected.second) << c.name;
    }
    // Nothing left armed: no stale wake-up lives on.
    runner_->FastForwardBy(base::TimeDelta::FromDays(1));
    EXPECT_EQ(fired_.size(), 2u) << c.name;
    EXPECT_EQ(runner_->GetPendingTaskCount(), 0u) << c.name;
    // |clock| ends with this loop pass and the scheduler keeps a plain pointer to it, so the
    // scheduler has to go first.
    scheduler_.reset();
  }
}

// An event whose time passed while the clock was not yet set is still discarded
// once the clock is set, as one missed while the device was off.
TEST_F(TimeEventSchedulerTest, EventMissedWhileTheClockWasUnsetStaysMissed) {
  base::SimpleTestClock clock;
  ASSERT_NO_FATAL_FAILURE(BuildWithUnsetClock(&clock));
  const base::Time fire_time = base::Time::FromUnixSeconds(1800000000);
  ASSERT_TRUE(scheduler_->AddOrUpdateEvent(TimeEvent("missed", fire_time, Record("missed")), false));
  // Lets the 10 s retry run with the clock unset and delivers the addition, which is then cleared
  // so that only the removal is left to compare.
  runner_->FastForwardBy(base::TimeDelta::FromSeconds(15));
  published_.clear();
  // One minute late is far beyond the 5 s limit. A one-time action has no next recurrence, so
  // after the discard the queue is empty.
  clock.SetNow(fire_time + base::TimeDelta::FromMinutes(1));
  scheduler_->OnWallClockStepped();
  runner_->FastForwardBy(base::TimeDelta::FromSeconds(30));
  EXPECT_TRUE(fired_.empty());
  EXPECT_TRUE(scheduler_->GetAllEvents().empty());
  EXPECT_EQ(published_, std::vector<std::string>{
                            std::to_string(TimeEventSchedulerEvent::REMOVED) +
                                            " GENERIC_ACTION-missed"});
  EXPECT_EQ(runner_->GetPendingTaskCount(), 0u);
}

// The detector's thread turns every readiness of its descriptor into one report, and
// stops when destroyed. The kernel's own report (a cancelled timerfd) needs the wall
// clock set, which a test must not do to the machine it runs on; the timerfd itself
// must be accepted.
TEST(WallClockStepDetectorTest, ReportsEachNotification) {
  // |reports| is written on the detector's thread and read here, so both sides take the lock.
  base::Lock lock;
  int reports = 0;
  // Resets itself after each successful wait, so every pass of the loop needs a new report.
  base::WaitableEvent reported(base::WaitableEvent::ResetPolicy::AUTOMATIC);
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::unique_ptr<WallClockStepDetector> detector =
      WallClockStepDetector::CreateForDescriptor(fd, [&] {
        {
          base::AutoLock hold(lock);
          ++reports;
        }
        reported.Signal();
      });
  ASSERT_TRUE(detector);
  // Waits for each report before writing again: an eventfd adds its writes up, so two quick ones
  // could show as a single readiness.
  for (int i = 1; i <= 3; ++i) {
    const uint64_t one = 1;
    ASSERT_EQ(write(fd, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
    ASSERT_TRUE(reported.TimedWait(base::TimeDelta::FromSeconds(10)));
    base::AutoLock hold(lock);
    EXPECT_EQ(reports, i);
  }
  detector.reset();
  EXPECT_TRUE(WallClockStepDetector::Create([] {}));
}

TEST_F(TimeEventSchedulerTest, CallbacksMayCallBackIn) {
  Build();
  TimeEventScheduler* scheduler = scheduler_.get();
  ASSERT_TRUE(scheduler_->AddOrUpdateEvent(Action("victim", base::TimeDelta::FromHours(1)), false));
  // Due at once. The callback removes one event and adds another, which would deadlock if the
  // scheduler still held its lock while running it.
  TimeEvent reentrant("reentrant", Now(),
                      base::BindRepeating(
                          [](TimeEventScheduler* scheduler, const TimeEvent& event) {
                            scheduler->RemoveEvent("victim");
                            scheduler->AddOrUpdateEvent(
                                TimeEvent("added", event.fire_time + base::TimeDelta::FromHours(2),
                                          TimeEventCallback()),
                                false);
                          },
                          scheduler));
  ASSERT_TRUE(scheduler_->AddOrUpdateEvent(reentrant, false));
  runner_->RunUntilIdle();
  std::vector<TimeEvent> queued = scheduler_->GetAllEvents();
  // The fired event left the queue before its callback ran and "victim" was removed by it, so only
  // "added" remains.
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].id, "added");
}

TEST_F(TimeEventSchedulerTest, DestructionRunsNoCallback) {
  Build();
  ASSERT_TRUE(scheduler_->AddOrUpdateEvent(Action("due", base::TimeDelta()), false));
  ASSERT_TRUE(scheduler_->AddOrUpdateEvent(Action("later", base::TimeDelta::FromSeconds(5)), false));
  // Both wake-ups are still posted on the runner, which outlives the scheduler. Moving time on
  // runs them after destruction, where they must do nothing.
  scheduler_.reset();
  runner_->FastForwardBy(base::TimeDelta::FromSeconds(10));
  EXPECT_TRUE(fired_.empty());
}

TEST_F(TimeEventSchedulerTest, PersonalDataLines) {
  Build();
  const std::string id = "personal-alarm-id";
  for (bool pii : {false, true}) {
    vocari::SetPiiLoggingEnabled(pii);
    base::test::ScopedLogCapture log(false);
    AlarmSchedule daily(10, 0, 0, 0x7f);
    // A daily alarm that is due now goes through adding, firing and re-arming in one run, so it
    // reaches all the log lines checked below.
    ASSERT_TRUE(scheduler_->AddOrUpdateEvent(TimeEvent(id, Now(), "", daily, Record(id)), false));
    runner_->RunUntilIdle();
    // Compared with |pii| so that each line must be absent when the switch is off and present when
    // it is on.
    EXPECT_EQ(log.Contains(id), pii);
    EXPECT_EQ(log.Contains("Rescheduling event: "), pii);
    EXPECT_EQ(log.Contains("Firing!"), pii);
    // The alarm has re-armed itself, so it is dropped to let the second pass start with an empty
    // queue.
    scheduler_->ClearAll();
  }
}

TEST(TimeEventSchedulerThreadTest, FiresOnItsOwnThread) {
  monitoring::MetricsManager metrics;
  PowerManager power_manager(nullptr);
  PowerTaskRunnerFactory factory(&power_manager);
  // Uses the real clock and thread, with no mock runner, so the wait below is in real time.
  std::unique_ptr<TimeEventScheduler> scheduler = TimeEventScheduler::Create(&metrics, &factory);
  base::WaitableEvent fired;
  std::string thread_name;
  ASSERT_TRUE(scheduler->AddOrUpdateEvent(
      TimeEvent("now", base::Time::Now(),
                base::BindRepeating(
                    [](base::WaitableEvent* fired, std::string* name, const TimeEvent&) {
                      *name = base::PlatformThread::GetName();
                      // The name is written before the signal and read only after the wait
                      // returns, so it needs no lock.
                      fired->Signal();
                    },
                    &fired, &thread_name)),
      false));
  ASSERT_TRUE(fired.TimedWait(base::TimeDelta::FromSeconds(10)));
  EXPECT_EQ(thread_name, "EventSchedulerThread");
}

}  // namespace
}  // namespace vocari_client
