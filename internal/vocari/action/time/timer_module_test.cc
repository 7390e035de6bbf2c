/*
 * Checks how the timer module turns timer messages into scheduler events and back, when it reports
 * a change, and which timers it drops at local midnight. The fixture owns one environment with the
 * scheduler, player, store, manager and task runner; a test builds the module on it, runs actions
 * and then reads the events, the saved record or the logged calls. Time moves when a test
 * fast-forwards the runner, so the reaping tests look one second before a midnight and again right
 * at it.
 */
#include "internal/vocari/action/time/timer_module.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "internal/vocari/action/action_processor.h"
#include "internal/vocari/action/time/time_module_test_support.h"
#include "shared/proto/timer_params.pb.h"

namespace vocari_client {
namespace {

using test::Strings;
using vocari::api::params::Timer;
using vocari::api::params::TimerParams;

// Monday 2026-06-15 06:00:00 EDT.
constexpr int64_t kStart = 1781517600;

// Durations are in milliseconds. Fire time and last update stay unset, so the module has to derive
// both from its clock.
Timer RunningTimer(const std::string& id, int64_t remaining_ms) {
  Timer timer;
  timer.set_id(id);
  timer.set_status(Timer::RUNNING);
  timer.set_original_duration(remaining_ms);
  timer.set_remaining_duration(remaining_ms);
  return timer;
}

// The original and the remaining duration are equal here. The caller picks the last update, in
// Unix seconds, because the reaping judges a paused timer by it.
Timer PausedTimer(const std::string& id, int64_t remaining_ms, int64_t last_updated_seconds) {
  Timer timer = RunningTimer(id, remaining_ms);
  timer.set_status(Timer::PAUSED);
  timer.mutable_last_updated()->set_seconds(last_updated_seconds);
  return timer;
}

TimerParams Timers(std::vector<Timer> timers) {
  TimerParams params;
  for (Timer& timer : timers)
    *params.add_timers() = timer;
  return params;
}

class TimerModuleTest : public testing::Test {
 protected:
  explicit TimerModuleTest(int64_t start = kStart, const char* zone = "America/New_York")
      : env_(start, zone) {}
  // The module only borrows what the environment holds, so it has to go first.
  ~TimerModuleTest() override { module_.reset(); }

  // The constructor posts a TimerUpdate and setting the listener pushes the list at once. Draining
  // the runner before clearing the log and the commands keeps both out of what a test counts.
  // Scheduler and store are left as they are, so a second call restores what an earlier module
  // saved.
  void Build() {
    module_ = std::make_unique<TimerModule>(&env_.scheduler_, env_.player_.get(), &env_.store_,
                                            &env_.manager_, env_.clock());
    module_->SetTimerStateListener(&env_.display_);
    env_.runner_->RunUntilIdle();
    env_.log_.clear();
    env_.manager_.commands.clear();
  }
  std::vector<TimeEvent> TimerEvents() {
    return env_.scheduler_.GetEventsOfType(TimeEventType::TIMER);
  }
  ActionResult Run(const std::string& name, const TimerParams& params) {
    return test::RunAction(module_.get(), name, &params, "timer_params");
  }

  test::TimeModuleEnvironment env_;
  std::unique_ptr<TimerModule> module_;
};

TEST_F(TimerModuleTest, DeferredUpdateThroughTheLegacyAction) {
  Build();
  std::unique_ptr<ActionProcessor> processor = ActionProcessor::Create(&env_.metrics_);
  processor->RegisterModule(module_.get());
  // Something rings when the turn starts.
  env_.player_->StartAlarm(TimeEvent("old", base::Time::FromUnixSeconds(kStart), "",
                                     AlarmSchedule(6, 0, 0, 0), TimeEventCallback()));
  const TimerParams params = Timers({RunningTimer("t", 60000)});
  // The interrupted pass must come first: it stops the one ringing alarm and leaves no event
  // behind, so the second pass starts silent and with an empty scheduler.
  for (bool interrupt : {true, false}) {
    SCOPED_TRACE(interrupt);
    env_.log_.clear();
    env_.manager_.commands.clear();
    const int saves = env_.store_.saves;
    std::unique_ptr<Action> action = processor->CreateAction(
        "timer.CREATE_TIMER", ActionContext::Builder().AddArg("timer_params", params).Build());
    action->Start();
    // The ringing stopped at once; nothing else happened yet.
    EXPECT_EQ(env_.log_, interrupt ? Strings{"CancelTimerAlarmActivity"} : Strings{});
    EXPECT_TRUE(TimerEvents().empty());
    EXPECT_EQ(env_.store_.saves, saves);
    std::vector<ActionResult> results;
    auto record = base::BindRepeating(
        [](std::vector<ActionResult>* out, const ActionResult& r) { out->push_back(r); },
        &results);
    if (interrupt) {
      // Interrupted before Execute, the update is given up, but there is no callback to tell yet.
      // Execute then delivers the single CANCELLED, and the second interrupt adds nothing.
      action->Interrupt();
      action->Interrupt();
      action->Execute(record);
      ASSERT_EQ(results.size(), 1u);
      EXPECT_EQ(results[0].status, CANCELLED);
      EXPECT_EQ(results[0].message, "");
      EXPECT_TRUE(TimerEvents().empty());
      EXPECT_TRUE(env_.manager_.commands.empty());
    } else {
      action->Execute(record);
      ASSERT_EQ(results.size(), 1u);
      EXPECT_EQ(results[0].status, OK);
      action->Interrupt();
      EXPECT_EQ(results.size(), 1u);
      ASSERT_EQ(TimerEvents().size(), 1u);
      EXPECT_EQ(env_.store_.saves, saves + 1);
      EXPECT_EQ(env_.log_, (Strings{"SendTimersUpdate", "TimerUpdate"}));
    }
  }
}

TEST_F(TimerModuleTest, CreateSignalsReadyForSpeechAndWaitsForRun) {
  Build();
  const TimerParams params = Timers({RunningTimer("t", 60000)});
  std::unique_ptr<ActionContext> context =
      ActionContext::Builder().AddArg("timer_params", params).Build();
  int ready = 0;
  std::vector<ActionResult> results;
  std::unique_ptr<LegacyActionHandle> pending = module_->HandleAction(
      "timer.CREATE_TIMER", *context, false, base::BindRepeating([](int* n) { ++*n; }, &ready),
      base::BindRepeating(
          [](std::vector<ActionResult>* out, const ActionResult& r) { out->push_back(r); },
          &results));
  ASSERT_TRUE(pending);
  EXPECT_EQ(ready, 1);
  EXPECT_TRUE(results.empty());
  EXPECT_TRUE(TimerEvents().empty());
  EXPECT_TRUE(env_.manager_.commands.empty());
  pending->Run();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, OK);
  EXPECT_EQ(TimerEvents().size(), 1u);
  // A second run, or an interrupt afterwards, changes nothing.
  pending->Run();
  pending->Interrupt();
  EXPECT_EQ(results.size(), 1u);
}

TEST_F(TimerModuleTest, Conversions) {
  Build();
  // Paused: inactive, remaining kept, listed back with status 2 and the remaining time.
  Timer paused = PausedTimer("p", 300000, kStart - 10);
  paused.mutable_last_updated()->set_nanos(123456789);
  ASSERT_EQ(Run("timer.CREATE_TIMER", Timers({paused, RunningTimer("r", 60000)})).status, OK);
  // The paused timer was passed first but is listed second: running events come before inactive
  // ones.
  std::vector<TimeEvent> events = TimerEvents();
  ASSERT_EQ(events.size(), 2u);
  const TimeEvent& running = events[0];
  const TimeEvent& inactive = events[1];
  EXPECT_EQ(running.id, "r");
  EXPECT_TRUE(running.active);
  // No fire time was given, so it is now plus the remaining 60000 ms; the last update, also
  // missing, becomes now.
  EXPECT_EQ(running.fire_time, env_.Now() + base::TimeDelta::FromMinutes(1));
  EXPECT_EQ(running.last_updated, env_.Now());
  EXPECT_EQ(inactive.id, "p");
  EXPECT_FALSE(inactive.active);
  EXPECT_EQ(inactive.remaining_duration, base::TimeDelta::FromMinutes(5));
  ASSERT_FALSE(env_.manager_.commands.empty());
  EXPECT_NE(env_.manager_.commands.back().json.find(
                "{\"id\":\"timer/p\",\"original_duration\":300000,"
                "\"remaining_duration\":300000,\"status\":2}"),
            std::string::npos)
      << env_.manager_.commands.back().json;

  // A given fire time is taken as it is.
  Timer fixed = RunningTimer("f", 1000);
  // The fire time is in milliseconds. It wins over the remaining duration, which alone would give
  // 1 second from now instead of 90.
  fixed.set_fire_time((kStart + 90) * 1000);
  TimeEvent event;
  ASSERT_EQ(module_->ConvertTimer(fixed, &event).status, OK);
  EXPECT_EQ(event.fire_time, base::Time::FromUnixSeconds(kStart + 90));

  // last_updated keeps its milliseconds across a save and a restore.
  module_.reset();
  // With the scheduler emptied, the timers seen below can only come from the saved record. The old
  // module is already gone too; Build alone would construct the new one before releasing the old.
  env_.scheduler_.ClearAll();
  Build();
  TimerParams restored;
  ASSERT_TRUE(restored.ParseFromString(module_->GetModuleContexts()[0].value));
  bool found = false;
  for (const Timer& timer : restored.timers()) {
    if (timer.id() != "p")
      continue;
    found = true;
    EXPECT_EQ(timer.last_updated().seconds(), kStart - 10);
    // Cut to whole milliseconds: of 123456789 ns, 123 ms are kept.
    EXPECT_EQ(timer.last_updated().nanos(), 123000000);
    EXPECT_EQ(timer.status(), Timer::PAUSED);
  }
  EXPECT_TRUE(found);
}

TEST_F(TimerModuleTest, ReapingAtLocalMidnight) {
  // Today's midnight is 2026-06-15 04:00Z; the next one 2026-06-16 04:00Z.
  constexpr int64_t kNextMidnight = 1781582400;
  Build();
  // The limit is strict. At midnight "stale" has been idle for 12 hours and one second and goes,
  // while "fresh" has been idle for exactly 12 hours and stays. The running timer lasts 48 hours,
  // so it cannot fire within the 42 hours this test covers.
  EXPECT_EQ(Run("timer.CREATE_TIMER",
                Timers({PausedTimer("stale", 60000, kNextMidnight - 12 * 3600 - 1),
                        PausedTimer("fresh", 60000, kNextMidnight - 12 * 3600),
                        RunningTimer("running", 48 * 3600 * 1000)}))
                .status,
            OK);
  // The running timer was last updated now, long before midnight, and stays anyway.
  env_.log_.clear();
  env_.runner_->FastForwardBy(base::Time::FromUnixSeconds(kNextMidnight) - env_.Now() -
                              base::TimeDelta::FromSeconds(1));
  EXPECT_TRUE(env_.log_.empty());
  env_.runner_->FastForwardBy(base::TimeDelta::FromSeconds(1));
  EXPECT_EQ(env_.log_, (Strings{"SendTimersUpdate", "TimerUpdate"}));
  Strings left;
  for (const TimeEvent& event : TimerEvents())
    left.push_back(event.id);
  EXPECT_EQ(left, (Strings{"running", "fresh"}));
  EXPECT_EQ(env_.store_.Saved<TimerParams>("timer").timers_size(), 2);

  // The next midnight is armed: one more update a day later, nothing in between.
  env_.log_.clear();
  env_.runner_->FastForwardBy(base::TimeDelta::FromHours(24) - base::TimeDelta::FromSeconds(1));
  EXPECT_TRUE(env_.log_.empty());
  env_.runner_->FastForwardBy(base::TimeDelta::FromSeconds(1));
  EXPECT_EQ(env_.log_, (Strings{"SendTimersUpdate", "TimerUpdate"}));
  EXPECT_EQ(TimerEvents().size(), 1u) << "fresh has now been idle for more than 12 hours";
}

TEST_F(TimerModuleTest, ReapingWithoutTimersSendsNothing) {
  Build();
  // From 06:00 local time, three days cover three midnights, after 18, 42 and 66 hours.
  env_.runner_->FastForwardBy(base::TimeDelta::FromDays(3));
  EXPECT_TRUE(env_.log_.empty());
  EXPECT_TRUE(env_.manager_.commands.empty());
}

// 2023-03-11 12:00 CST in Havana; the next day's midnight is skipped.
class HavanaTimerModuleTest : public TimerModuleTest {
 protected:
  HavanaTimerModuleTest() : TimerModuleTest(1678554000, "America/Havana") {}
};

TEST_F(HavanaTimerModuleTest, ReapingRunsOnceADayAcrossASkippedMidnight) {
  Build();
  // A timer must exist, as a reaping with an empty list sends nothing. This one is running and so
  // is not dropped, yet each reaping still sends an update, which lets the updates count the
  // reapings. Its five days outlast the last reaping, 59 hours after the start.
  ASSERT_EQ(Run("timer.CREATE_TIMER", Timers({RunningTimer("r", 5 * 24 * 3600 * 1000LL)})).status,
            OK);
  env_.log_.clear();
  // 2023-03-12 01:00 CDT (05:00Z) starts the day that has no midnight. The next
  // reaping is that start plus 24 hours (01:00 CDT on the 13th, an hour late, as the
  // reaping counts whole days), then midnight again (04:00Z on the 14th).
  const int64_t reapings[] = {1678597200, 1678683600, 1678766400};
  // The waits are 12, 24 and 23 hours. No update until one second before and exactly one at the
  // instant itself rules out both an early and a doubled reaping.
  for (int64_t at : reapings) {
    env_.runner_->FastForwardBy(base::Time::FromUnixSeconds(at) - env_.Now() -
                                base::TimeDelta::FromSeconds(1));
    EXPECT_EQ(std::count(env_.log_.begin(), env_.log_.end(), "TimerUpdate"), 0) << at;
    env_.runner_->FastForwardBy(base::TimeDelta::FromSeconds(1));
    EXPECT_EQ(std::count(env_.log_.begin(), env_.log_.end(), "TimerUpdate"), 1) << at;
    env_.log_.clear();
  }
}

}  // namespace
}  // namespace vocari_client
