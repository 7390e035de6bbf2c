/*
 * Drives the alarm module, and the timer module beside it, against a shared environment of
 * scheduler, player, store, manager and mock clock. Actions go through the same entry point as in
 * use, and the tests then look at the result, the scheduled events, the saved record, the recorded
 * commands and an ordered log of sounds and notifications. Time moves only when a test advances
 * the runner, which is what makes alarms fire. Several tests stand for a restart by destroying the
 * modules, clearing the scheduler and building them anew on the same store.
 */
#include "internal/vocari/action/time/alarm_module.h"

#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/test/scoped_log_capture.h"
#include "contrib/platform/file/file_provider_impl.h"
#include "gtest/gtest.h"
#include "internal/vocari/action/time/time_module_test_support.h"
#include "internal/vocari/action/time/timer_module.h"
#include "shared/proto/alarm_params.pb.h"
#include "shared/proto/datetime_type.pb.h"
#include "shared/proto/ringtone_task_metadata.pb.h"
#include "shared/proto/timer_params.pb.h"

namespace vocari_client {
namespace {

using test::Strings;
using vocari::api::params::Alarm;
using vocari::api::params::AlarmParams;
using vocari::api::params::Timer;
using vocari::api::params::TimerParams;

// Monday 2026-06-15 06:00:00 EDT.
constexpr int64_t kStart = 1781517600;
constexpr int64_t kMinute = 60;

// Takes Unix seconds and stores milliseconds. The patterns are fixed at 07:00 on 2026-06-15
// whatever |fire_seconds| is, so in these tests it is the fire time, not the pattern, that decides
// when an alarm rings.
Alarm DatedAlarm(const std::string& id, int64_t fire_seconds, const std::string& label = "") {
  Alarm alarm;
  alarm.set_id(id);
  alarm.set_fire_time(fire_seconds * 1000);
  alarm.set_status(Alarm::SCHEDULED);
  alarm.mutable_time_pattern()->set_hour(7);
  alarm.mutable_date_pattern()->set_year(2026);
  alarm.mutable_date_pattern()->set_month(6);
  alarm.mutable_date_pattern()->set_day(15);
  if (!label.empty())
    alarm.set_label(label);
  return alarm;
}

// Keeps the order given, which matters where a test expects the first alarm to ring or the first
// failure to be reported.
AlarmParams Alarms(std::vector<Alarm> alarms) {
  AlarmParams params;
  for (Alarm& alarm : alarms)
    *params.add_alarms() = alarm;
  return params;
}

class AlarmModuleTest : public testing::Test {
 protected:
  AlarmModuleTest() : env_(kStart, "America/New_York") {}
  ~AlarmModuleTest() override {
    alarm_module_.reset();
    timer_module_.reset();
  }

  // Runs the commands posted during restoring and then forgets them, so a test starts with an
  // empty log and command list. The store is left alone, so a second call restores what was saved
  // before and serves as a restart.
  void Build() {
    alarm_module_ = std::make_unique<AlarmModule>(&env_.scheduler_, env_.player_.get(),
                                                  &env_.store_, &env_.manager_, env_.clock());
    timer_module_ = std::make_unique<TimerModule>(&env_.scheduler_, env_.player_.get(),
                                                  &env_.store_, &env_.manager_, env_.clock());
    env_.runner_->RunUntilIdle();
    env_.log_.clear();
    env_.manager_.commands.clear();
  }

  // A null |params| means an action without arguments, which the alarm module accepts only for
  // snooze and stop.
  ActionResult Alarm_(const std::string& name, const AlarmParams* params) {
    return test::RunAction(alarm_module_.get(), name, params, "alarm_params");
  }
  ActionResult Timer_(const std::string& name, const TimerParams* params) {
    return test::RunAction(timer_module_.get(), name, params, "timer_params");
  }
  std::vector<TimeEvent> AlarmEvents() {
    return env_.scheduler_.GetEventsOfType(TimeEventType::ALARM);
  }
  // Asks the module for its list as it is now; it does not look at the commands that were sent. No
  // context gives empty params.
  AlarmParams LastAlarmUpdate() {
    AlarmParams params;
    std::vector<ModuleContext> contexts = alarm_module_->GetModuleContexts();
    if (!contexts.empty()) {
      EXPECT_TRUE(params.ParseFromString(contexts[0].value));
    }
    return params;
  }
  // Lets |id| (due now) fire.
  void FireNow() { env_.runner_->FastForwardBy(base::TimeDelta::FromSeconds(1)); }

  // Declared before the modules, which borrow the scheduler, player, store and manager from it, so
  // that it is destroyed after them.
  test::TimeModuleEnvironment env_;
  std::unique_ptr<AlarmModule> alarm_module_;
  std::unique_ptr<TimerModule> timer_module_;
};

TEST_F(AlarmModuleTest, Descriptors) {
  Build();
  EXPECT_EQ(alarm_module_->GetName(), "alarm");
  EXPECT_EQ(timer_module_->GetName(), "timer");
  // |names| and |versions| run in parallel and in the order the module lists its actions, so
  // reordering the descriptors fails the test too.
  struct Case {
    ActionModule* module;
    Strings names;
    std::vector<int32_t> versions;
  } cases[] = {
      {alarm_module_.get(),
       {"alarm.CREATE_ALARM", "alarm.UPDATE_ALARM", "alarm.REMOVE_ALARM", "alarm.SNOOZE_LOCAL",
        "alarm.RING_ALARM", "alarm.STOP_ALARM"},
       {1, 1, 1, 1, 3, 1}},
      {timer_module_.get(),
       {"timer.CREATE_TIMER", "timer.UPDATE_TIMER", "timer.REMOVE_TIMER", "timer.RING_TIMER",
        "timer.STOP_TIMER"},
       {1, 1, 1, 2, 1}},
  };
  for (const Case& c : cases) {
    const std::vector<ActionDescriptor> actions = c.module->GetSupportedActions();
    // Has to stop the test on a mismatch, since the loop below indexes the expected lists by the
    // size of the actual one.
    ASSERT_EQ(actions.size(), c.names.size());
    for (size_t i = 0; i < actions.size(); ++i) {
      EXPECT_EQ(actions[i].action_name, c.names[i]);
      EXPECT_EQ(actions[i].version, c.versions[i]);
      EXPECT_TRUE(actions[i].param_type_name.empty());
      EXPECT_FALSE(actions[i].supported_execution);
    }
  }
}

TEST_F(AlarmModuleTest, ResultsOfBothModules) {
  Build();
  AlarmParams no_date = Alarms({DatedAlarm("nd", kStart + 3600)});
  // Leaves neither a date nor a recurrence, the one combination that ConvertAlarm rejects.
  no_date.mutable_alarms(0)->clear_date_pattern();
  const AlarmParams unknown = Alarms({DatedAlarm("nope", kStart + 3600)});
  const AlarmParams empty_alarms;
  Timer valid;
  valid.set_id("t");
  valid.set_original_duration(60000);
  valid.set_remaining_duration(60000);
  Timer no_id = valid;
  no_id.clear_id();
  Timer no_original = valid;
  no_original.clear_original_duration();
  Timer no_time = valid;
  no_time.clear_remaining_duration();
  // Two valid timers, because ringing a timer takes exactly one; |none| covers the other side of
  // that rule.
  TimerParams two;
  *two.add_timers() = valid;
  *two.add_timers() = valid;
  TimerParams none;
  TimerParams unknown_timer;
  *unknown_timer.add_timers() = valid;
  unknown_timer.mutable_timers(0)->set_id("nope");
  auto one = [](const Timer& timer) {
    TimerParams params;
    *params.add_timers() = timer;
    return params;
  };
  const TimerParams invalid_id = one(no_id), invalid_original = one(no_original),
                    invalid_time = one(no_time);

  // |alarm| picks both the module and the type |args| is cast to. The cast is unchecked, so the
  // flag has to match the message the pointer really refers to. The bogus names appear with and
  // without arguments because missing arguments are reported before an unknown name.
  struct Case {
    bool alarm;
    std::string name;
    const google::protobuf::MessageLite* args;
    int32_t status;
    std::string message;
  } cases[] = {
      {true, "alarm.CREATE_ALARM", nullptr, INVALID_ARGUMENT, "No alarms in arguments"},
      {true, "alarm.BOGUS", nullptr, INVALID_ARGUMENT, "No alarms in arguments"},
      {true, "alarm.BOGUS", &unknown, UNIMPLEMENTED, "Unknown action: alarm.BOGUS"},
      {true, "alarm.CREATE_ALARM", &no_date, INVALID_ARGUMENT, "Missing required field"},
      {true, "alarm.UPDATE_ALARM", &unknown, INTERNAL_ERROR, "Failed to schedule event: nope"},
      {true, "alarm.RING_ALARM", &empty_alarms, INVALID_ARGUMENT, "No alarm in the params."},
      {true, "alarm.RING_ALARM", &no_date, INVALID_ARGUMENT, "Missing required field"},
      {true, "alarm.REMOVE_ALARM", &unknown, OK, ""},
      {true, "alarm.STOP_ALARM", nullptr, OK, ""},
      {true, "alarm.SNOOZE_LOCAL", nullptr, OK, ""},
      {false, "timer.CREATE_TIMER", nullptr, INVALID_ARGUMENT, "No timers in arguments"},
      {false, "timer.BOGUS", nullptr, INVALID_ARGUMENT, "No timers in arguments"},
      {false, "timer.BOGUS", &two, UNIMPLEMENTED, "Unknown action: timer.BOGUS"},
      {false, "timer.CREATE_TIMER", &invalid_id, INVALID_ARGUMENT, "Invalid timer"},
      {false, "timer.CREATE_TIMER", &invalid_original, INVALID_ARGUMENT, "Invalid timer"},
      {false, "timer.CREATE_TIMER", &invalid_time, INVALID_ARGUMENT, "Invalid timer"},
      {false, "timer.UPDATE_TIMER", &unknown_timer, INTERNAL_ERROR, "Failed to schedule timer"},
      {false, "timer.RING_TIMER", &two, INVALID_ARGUMENT, "TimerParams should have 1 timer"},
      {false, "timer.RING_TIMER", &none, INVALID_ARGUMENT, "TimerParams should have 1 timer"},
      {false, "timer.RING_TIMER", &invalid_id, INVALID_ARGUMENT, "Invalid timer"},
      {false, "timer.REMOVE_TIMER", &unknown_timer, OK, ""},
      {false, "timer.STOP_TIMER", nullptr, OK, ""},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so a warning logged by an earlier one cannot satisfy the check
    // below.
    base::test::ScopedLogCapture log(false);
    const ActionResult result =
        c.alarm ? Alarm_(c.name, static_cast<const AlarmParams*>(c.args))
                : Timer_(c.name, static_cast<const TimerParams*>(c.args));
    EXPECT_EQ(result.status, c.status) << c.name << " " << c.message;
    EXPECT_EQ(result.message, c.message) << c.name;
    if (c.status == UNIMPLEMENTED) {
      EXPECT_TRUE(log.Contains("Unable to handle action: " + c.name));
    }
  }
  // Nothing rang, so nothing was scheduled by the failures.
  EXPECT_TRUE(AlarmEvents().empty());
  // The same holds for the timers, whose cases ran in the same environment and could otherwise
  // have left events behind for later ones.
  EXPECT_TRUE(env_.scheduler_.GetEventsOfType(TimeEventType::TIMER).empty());
}

TEST_F(AlarmModuleTest, UpdateReAddsTheRingingAlarmAndReportsTheFirstFailure) {
  Build();
  // "ring" is due at the current mock time and fires as soon as the clock moves, while "a" stays
  // an hour ahead.
  const AlarmParams create = Alarms({DatedAlarm("ring", kStart), DatedAlarm("a", kStart + 3600)});
  ASSERT_EQ(Alarm_("alarm.CREATE_ALARM", &create).status, OK);
  FireNow();
  ASSERT_TRUE(env_.player_->GetRingingEvent());
  // Only "a" is left: firing has taken the one-time alarm "ring" out of the scheduler.
  EXPECT_EQ(AlarmEvents().size(), 1u);
  env_.manager_.commands.clear();
  // Creating the alarms has saved already, so the number of saves is compared with this starting
  // value.
  const int saves = env_.store_.saves;

  // Neither "ring" nor "x" is in the scheduler at this point. "ring" is accepted because it is the
  // one ringing, "x" is refused, and "a" comes after the failure to show that the loop goes on.
  const AlarmParams update = Alarms({DatedAlarm("ring", kStart + 600), DatedAlarm("x", kStart),
                                     DatedAlarm("a", kStart + 7200)});
  const ActionResult result = Alarm_("alarm.UPDATE_ALARM", &update);
  EXPECT_EQ(result.status, INTERNAL_ERROR);
  EXPECT_EQ(result.message, "Failed to schedule event: x");
  // An update silences the player even though one of its alarms failed.
  EXPECT_FALSE(env_.player_->GetRingingEvent());
  const std::vector<TimeEvent> events = AlarmEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].id, "ring");
  EXPECT_EQ(events[1].id, "a");
  EXPECT_EQ(events[1].fire_time, base::Time::FromUnixSeconds(kStart + 7200));
  // One save and one command cover the whole batch of three, and the saved list has the two alarms
  // that went in.
  EXPECT_EQ(env_.store_.saves, saves + 1);
  EXPECT_EQ(env_.store_.Saved<AlarmParams>("alarm").alarms_size(), 2);
  ASSERT_EQ(env_.manager_.commands.size(), 1u);
  EXPECT_EQ(env_.manager_.commands[0].name, "AlarmUpdate");
  EXPECT_EQ(env_.manager_.commands[0].action_type, "alarm");
}

TEST_F(AlarmModuleTest, RecurringAlarmIsListedWithAscendingDays) {
  Build();
  AlarmParams params = Alarms({DatedAlarm("r", kStart + 3600)});
  params.mutable_alarms(0)->clear_date_pattern();
  // Unsorted on purpose, with 9 and -2 outside the range of 0 to 6. The valid days give the mask
  // 32 + 2 + 8 = 42, which is read back as 1, 3, 5.
  for (int day : {5, 1, 3, 9, -2})
    params.mutable_alarms(0)->mutable_recurrence()->add_days_of_week(day);
  ASSERT_EQ(Alarm_("alarm.CREATE_ALARM", &params).status, OK);
  ASSERT_EQ(env_.manager_.commands.size(), 1u);
  const std::string& json = env_.manager_.commands[0].json;
  EXPECT_NE(json.find("\"recurrence\":[1,3,5]"), std::string::npos) << json;
  // An alarm is listed with either a recurrence or a date, so the date fields of the event must
  // not show up here.
  EXPECT_EQ(json.find("date_pattern"), std::string::npos);
}

TEST_F(AlarmModuleTest, FiringAlarmAndTimer) {
  Build();
  const AlarmParams create =
      Alarms({DatedAlarm("plain", kStart + 60), DatedAlarm("named", kStart + 120, "Walk")});
  ASSERT_EQ(Alarm_("alarm.CREATE_ALARM", &create).status, OK);
  // Drops the AlarmUpdate entry of the creation, so that the log below has only what firing
  // causes.
  env_.log_.clear();
  const int saves = env_.store_.saves;
  env_.runner_->FastForwardBy(base::TimeDelta::FromSeconds(60));
  EXPECT_EQ(env_.log_, (Strings{"StartAlarmSound plain", "AlarmTrigger"}));
  EXPECT_TRUE(env_.manager_.voiceless().empty());
  env_.log_.clear();
  // "named" fires while "plain" is still ringing. The player replaces the one with the other, so
  // no cancel entry is expected between them.
  env_.runner_->FastForwardBy(base::TimeDelta::FromSeconds(60));
  EXPECT_EQ(env_.log_, (Strings{"StartAlarmSound named", "AlarmTrigger"}));
  // Only the alarm with a label asks for speech: the list was still empty after "plain" and has
  // one entry now.
  ASSERT_EQ(env_.manager_.voiceless().size(), 1u);
  EXPECT_EQ(env_.manager_.voiceless()[0].input_name, "vcri.input.GENERATE_LABEL_TTS");
  // Firing by itself does not write the store.
  EXPECT_EQ(env_.store_.saves, saves);
  // The ringing alarm is listed first, with status 2.
  const AlarmParams listed = LastAlarmUpdate();
  // "plain" has been replaced in the player and has left the scheduler, so it is listed neither as
  // ringing nor as scheduled.
  ASSERT_EQ(listed.alarms_size(), 1);
  EXPECT_EQ(listed.alarms(0).id(), "named");
  EXPECT_EQ(listed.alarms(0).status(), Alarm::FIRED);
  EXPECT_EQ(listed.snooze_duration(), 600000);

  // A timer fires while the alarm rings.
  timer_module_->SetTimerStateListener(&env_.display_);
  Timer timer;
  timer.set_id("t");
  timer.set_original_duration(30000);
  timer.set_remaining_duration(30000);
  TimerParams timers;
  *timers.add_timers() = timer;
  // Created without stopping the alarm: straight into the scheduler.
  TimeEvent event;
  // The event comes from the timer module's own conversion, so it carries that module's callback
  // and fires as a created timer would.
  ASSERT_EQ(timer_module_->ConvertTimer(timer, &event).status, OK);
  ASSERT_TRUE(env_.scheduler_.AddOrUpdateEvent(event, false));
  env_.log_.clear();
  env_.runner_->FastForwardBy(base::TimeDelta::FromSeconds(30));
  // The order is part of the check: the ringing alarm is cancelled, then the timer sounds, then
  // the display is updated, and the trigger command goes out last.
  EXPECT_EQ(env_.log_, (Strings{"CancelTimerAlarmActivity", "StartAlarmSound t",
                                "SendTimersUpdate", "TimerTrigger"}));
  ASSERT_FALSE(env_.display_.updates.empty());
  ASSERT_EQ(env_.display_.updates.back().timer_params().timers_size(), 1);
  EXPECT_EQ(env_.display_.updates.back().timer_params().timers(0).status(), Timer::FIRED);
}

TEST_F(AlarmModuleTest, RingAlarmRingsTheFirstOfSeveral) {
  Build();
  const AlarmParams two = Alarms({DatedAlarm("first", kStart), DatedAlarm("second", kStart)});
  base::test::ScopedLogCapture log(false);
  EXPECT_EQ(Alarm_("alarm.RING_ALARM", &two).status, OK);
  EXPECT_TRUE(log.Contains("There are 2 alarms in the params."));
  // The whole log is compared, so this also shows that no AlarmUpdate was sent. Ringing on request
  // adds nothing to the scheduler and saves nothing.
  EXPECT_EQ(env_.log_, (Strings{"StartAlarmSound first"}));
  EXPECT_TRUE(AlarmEvents().empty());
  EXPECT_EQ(env_.store_.saves, 0);
}

// Does not use the fixture, because each case moves the clock and needs an environment of its own
// that starts at 06:00 again.
TEST(AlarmModuleSnoozeTest, Snooze) {
  struct Case {
    const char* name;
    int64_t snooze_after;  // Seconds after 07:00.
    int64_t expected_due;  // Seconds after 07:00.
  } cases[] = {
      {"within the snooze", 3 * kMinute, 10 * kMinute},
      // Rang longer than the snooze: counted from now, not born expired.
      {"late", 12 * kMinute, 22 * kMinute},
  };
  const int64_t seven = kStart + 3600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TimeModuleEnvironment env(kStart, "America/New_York");
    AlarmModule module(&env.scheduler_, env.player_.get(), &env.store_, &env.manager_,
                       env.clock());
    // The expected times below assume a snooze of ten minutes; with another duration they would
    // mean nothing, so the test stops here.
    ASSERT_TRUE(env.player_->GetSnoozeDuration() == 600000);
    const AlarmParams create = Alarms({DatedAlarm("s", seven)});
    ASSERT_EQ(test::RunAction(&module, "alarm.CREATE_ALARM", &create, "alarm_params").status, OK);
    // Advances by the distance to 07:00 instead of a fixed step, so the alarm comes due exactly at
    // the end of the move.
    env.runner_->FastForwardBy(base::Time::FromUnixSeconds(seven) - env.Now());
    ASSERT_TRUE(env.player_->GetRingingEvent());
    env.runner_->FastForwardBy(base::Time::FromUnixSeconds(seven + c.snooze_after) - env.Now());
    // Forgets the commands of creating and firing, so the single one counted below belongs to the
    // snooze.
    env.manager_.commands.clear();
    ASSERT_EQ(test::RunAction(&module, "alarm.SNOOZE_LOCAL", nullptr, "").status, OK);
    EXPECT_FALSE(env.player_->GetRingingEvent());
    const std::vector<TimeEvent> events = env.scheduler_.GetEventsOfType(TimeEventType::ALARM);
    // The fired alarm had left the scheduler, so this one event is the alarm put back under its
    // old id.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].fire_time, base::Time::FromUnixSeconds(seven + c.expected_due));
    EXPECT_TRUE(events[0].alarm_schedule.snoozed);
    const AlarmParams saved = env.store_.Saved<AlarmParams>("alarm");
    ASSERT_EQ(saved.alarms_size(), 1);
    // The status has to be in the saved record as well, since it is what marks the alarm as
    // snoozed after a restart.
    EXPECT_EQ(saved.alarms(0).status(), Alarm::SNOOZED);
    ASSERT_EQ(env.manager_.commands.size(), 1u);
    EXPECT_EQ(env.manager_.commands[0].name, "AlarmUpdate");
    env.log_.clear();
    // The snoozed alarm has to ring by itself at the new time, with the same sound and trigger as
    // the first time.
    env.runner_->FastForwardBy(base::Time::FromUnixSeconds(seven + c.expected_due) - env.Now());
    EXPECT_EQ(env.log_, (Strings{"StartAlarmSound s", "AlarmTrigger"}));
  }
}

TEST_F(AlarmModuleTest, MediaAlarmKeepsItsFlagThroughSnoozeAndRestore) {
  Build();
  AlarmParams create = Alarms({DatedAlarm("m", kStart + 60)});
  create.mutable_alarms(0)->mutable_ringtone_task_metadata()->set_task_type(
      vocari::api::core_types::RingtoneTaskMetadata::MEDIA);
  ASSERT_EQ(Alarm_("alarm.CREATE_ALARM", &create).status, OK);
  env_.runner_->FastForwardBy(base::TimeDelta::FromSeconds(60));
  std::unique_ptr<TimeEvent> ringing = env_.player_->GetRingingEvent();
  ASSERT_TRUE(ringing);
  // The flag is checked at three stages, since it passes through a conversion before each: while
  // ringing, in the saved record after the snooze, and in the event restored from it.
  EXPECT_TRUE(ringing->alarm_schedule.media_alarm);
  ASSERT_EQ(Alarm_("alarm.SNOOZE_LOCAL", nullptr).status, OK);
  EXPECT_EQ(env_.store_.Saved<AlarmParams>("alarm").alarms(0).ringtone_task_metadata().task_type(),
            vocari::api::core_types::RingtoneTaskMetadata::MEDIA);

  // Restart.
  alarm_module_.reset();
  timer_module_.reset();
  // Without this the events of the destroyed module would still be in the scheduler, and the
  // checks below could pass without restoring anything.
  env_.scheduler_.ClearAll();
  Build();
  const std::vector<TimeEvent> events = AlarmEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].alarm_schedule.media_alarm);
  // Comes from the SNOOZED status in the record, which ConvertAlarm turns back into the flag.
  EXPECT_TRUE(events[0].alarm_schedule.snoozed);
}

TEST_F(AlarmModuleTest, Restore) {
  Build();
  const AlarmParams three = Alarms({DatedAlarm("a", kStart + 60), DatedAlarm("b", kStart + 120),
                                    DatedAlarm("c", kStart + 180)});
  ASSERT_EQ(Alarm_("alarm.CREATE_ALARM", &three).status, OK);
  alarm_module_.reset();
  timer_module_.reset();
  env_.scheduler_.ClearAll();
  env_.manager_.commands.clear();

  // Built by hand, since Build() would run the posted commands and clear them before they could be
  // counted.
  alarm_module_ = std::make_unique<AlarmModule>(&env_.scheduler_, env_.player_.get(),
                                                &env_.store_, &env_.manager_, env_.clock());
  // The alarms are scheduled inside the constructor, before the runner has had a turn; only the
  // commands wait.
  EXPECT_EQ(AlarmEvents().size(), 3u);
  EXPECT_TRUE(env_.manager_.commands.empty()) << "the commands are posted";
  env_.runner_->RunUntilIdle();
  // One command for each restored alarm, not one for the whole list.
  ASSERT_EQ(env_.manager_.commands.size(), 3u);
  for (const auto& command : env_.manager_.commands)
    EXPECT_EQ(command.name, "AlarmUpdate");

  // Destroyed before its posted commands run: nothing is sent.
  alarm_module_.reset();
  env_.scheduler_.ClearAll();
  env_.manager_.commands.clear();
  alarm_module_ = std::make_unique<AlarmModule>(&env_.scheduler_, env_.player_.get(),
                                                &env_.store_, &env_.manager_, env_.clock());
  // The posted commands hold weak pointers, which are invalidated here, so the runner has nothing
  // to call.
  alarm_module_.reset();
  env_.runner_->RunUntilIdle();
  EXPECT_TRUE(env_.manager_.commands.empty());
}

TEST_F(AlarmModuleTest, EmptyAndUnreadableStores) {
  // Nothing stored: no alarm command, one timer command with no entries.
  Build();
  // Built again without Build(), whose clearing would hide the commands this test is about.
  alarm_module_.reset();
  timer_module_.reset();
  env_.manager_.commands.clear();
  alarm_module_ = std::make_unique<AlarmModule>(&env_.scheduler_, env_.player_.get(),
                                                &env_.store_, &env_.manager_, env_.clock());
  timer_module_ = std::make_unique<TimerModule>(&env_.scheduler_, env_.player_.get(),
                                                &env_.store_, &env_.manager_, env_.clock());
  env_.runner_->RunUntilIdle();
  // The alarm module posts its commands per stored alarm and so sends none here; the single
  // command is the timer module's.
  ASSERT_EQ(env_.manager_.commands.size(), 1u);
  EXPECT_EQ(env_.manager_.commands[0].name, "TimerUpdate");
  EXPECT_NE(env_.manager_.commands[0].json.find("\"entries\":[]"), std::string::npos);

  // Records that do not parse start both modules empty, with no command.
  alarm_module_.reset();
  timer_module_.reset();
  // The alarm record is a proper envelope around bytes that do not parse. The timer record is
  // written out directly, with its length given because it contains NUL bytes at which a plain C
  // string would end: 12 + 8 + 3 = 23.
  env_.store_.blobs["alarm"] = vocari::WrapScrambledBlob("\x0a\xff garbage", test::kTestStoreKey);
  env_.store_.blobs["timer"] = std::string("JKLMNOPQRSTU\x01\0\0\0\0\0\0\0xyz", 23);
  env_.manager_.commands.clear();
  // Has to begin before the modules are built, because their constructors read the store and the
  // message is printed there.
  testing::internal::CaptureStdout();
  alarm_module_ = std::make_unique<AlarmModule>(&env_.scheduler_, env_.player_.get(),
                                                &env_.store_, &env_.manager_, env_.clock());
  timer_module_ = std::make_unique<TimerModule>(&env_.scheduler_, env_.player_.get(),
                                                &env_.store_, &env_.manager_, env_.clock());
  // An exact comparison, so the message has to appear once and nothing else may be printed by
  // either constructor.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Version 1 not supported.\n");
  env_.runner_->RunUntilIdle();
  // Unlike a store with nothing in it, an unreadable timer record does not lead to a TimerUpdate
  // either.
  EXPECT_TRUE(env_.manager_.commands.empty());
  EXPECT_TRUE(alarm_module_->GetModuleContexts().empty());
  EXPECT_TRUE(timer_module_->GetModuleContexts().empty());
}

TEST_F(AlarmModuleTest, SoftResetAfterTheSchedulerWasCleared) {
  Build();
  timer_module_->SetTimerStateListener(&env_.display_);
  const AlarmParams create = Alarms({DatedAlarm("a", kStart + 60)});
  ASSERT_EQ(Alarm_("alarm.CREATE_ALARM", &create).status, OK);
  Timer timer;
  timer.set_id("t");
  timer.set_original_duration(30000);
  timer.set_remaining_duration(30000);
  TimerParams timers;
  *timers.add_timers() = timer;
  ASSERT_EQ(Timer_("timer.CREATE_TIMER", &timers).status, OK);
  // The modules do not empty anything on a soft reset, so the player and the scheduler are cleared
  // first. In the other order the old alarm and timer would be saved and sent again.
  env_.player_->Cancel();
  env_.scheduler_.ClearAll();
  env_.log_.clear();
  env_.manager_.commands.clear();
  alarm_module_->OnSoftReset();
  timer_module_->OnSoftReset();
  EXPECT_EQ(env_.store_.Saved<AlarmParams>("alarm").alarms_size(), 0);
  EXPECT_EQ(env_.store_.Saved<TimerParams>("timer").timers_size(), 0);
  // The timer module updates the display before it sends its command, and both modules report even
  // though their lists are empty.
  EXPECT_EQ(env_.log_, (Strings{"AlarmUpdate", "SendTimersUpdate", "TimerUpdate"}));
  for (const auto& command : env_.manager_.commands)
    EXPECT_NE(command.json.find("\"entries\":[]"), std::string::npos) << command.json;
  // An empty timer list reaches the display as an update without timer params, not as one with an
  // empty list in them.
  EXPECT_FALSE(env_.display_.updates.back().has_timer_params());
}

// A store that writes each module's record in the envelope through the reference
// file provider.
class FileEnvelopeStore : public ModulePersistStore {
 public:
  // |files| is borrowed and has to outlive the store.
  explicit FileEnvelopeStore(vocari::FileProvider* files) : files_(files) {}
  // The name of the module is the file name, so two modules can share one store without
  // overwriting each other.
  bool Restore(ActionModule* module, google::protobuf::MessageLite* message) override {
    return message->ParseFromString(vocari::UnwrapScrambledBlob(
        files_->ReadFile("vocari/module/" + module->GetName()), test::kTestStoreKey));
  }
  // Asks the module for its context, so the record is the list at the moment of the call. When
  // there is no context a record is still written, which replaces the former list instead of
  // leaving it to be restored.
  bool Save(ActionModule* module) override {
    const std::vector<ModuleContext> contexts = module->GetModuleContexts();
    return files_->WriteFile(
        "vocari/module/" + module->GetName(),
        vocari::WrapScrambledBlob(contexts.empty() ? "" : contexts[0].value,
                                  test::kTestStoreKey));
  }

 private:
  vocari::FileProvider* const files_;
};

TEST_F(AlarmModuleTest, PersistedBytesReadBack) {
  char dir_template[] = "/tmp/alarm_module_test.XXXXXX";
  // mkdtemp() writes the generated name into the buffer, which is why the template is a char array
  // and not a pointer to a literal.
  ASSERT_TRUE(mkdtemp(dir_template));
  const std::string dir = dir_template;
  {
    // The inner scope ends the modules, the store and the file provider before the directory is
    // removed. They are destroyed in reverse order, so each goes before what it borrows.
    vocari::FileProviderImpl files("{\"platform_config\":{\"root_path\":\"" + dir + "\"}}");
    FileEnvelopeStore store(&files);
    AlarmModule alarms(&env_.scheduler_, env_.player_.get(), &store, &env_.manager_,
                       env_.clock());
    TimerModule timers(&env_.scheduler_, env_.player_.get(), &store, &env_.manager_,
                       env_.clock());
    const AlarmParams create = Alarms({DatedAlarm("a", kStart + 60, "Gym")});
    ASSERT_EQ(test::RunAction(&alarms, "alarm.CREATE_ALARM", &create, "alarm_params").status,
              OK);
    Timer timer;
    timer.set_id("t");
    timer.set_original_duration(30000);
    // Different from the original duration, so a mix-up of the two fields would show in the last
    // check.
    timer.set_remaining_duration(20000);
    timer.set_status(Timer::PAUSED);
    TimerParams params;
    *params.add_timers() = timer;
    ASSERT_EQ(test::RunAction(&timers, "timer.CREATE_TIMER", &params, "timer_params").status, OK);
    struct Case {
      ActionModule* module;
      google::protobuf::MessageLite* message;
    };
    AlarmParams alarm_back;
    TimerParams timer_back;
    for (const Case& c : {Case{&alarms, &alarm_back}, Case{&timers, &timer_back}}) {
      const std::string raw = files.ReadFile("vocari/module/" + c.module->GetName());
      // Makes sure there is enough data for the prefix comparison and a body behind it.
      ASSERT_GT(raw.size(), 20u);
      EXPECT_EQ(raw.substr(0, 12), "JKLMNOPQRSTU");
      ASSERT_TRUE(c.message->ParseFromString(vocari::UnwrapScrambledBlob(raw, test::kTestStoreKey)));
      // Nothing has changed since the save and the clock has not moved, so the record read back
      // must serialize to the very bytes the module reports now.
      EXPECT_EQ(c.message->SerializeAsString(), c.module->GetModuleContexts()[0].value);
    }
    EXPECT_EQ(alarm_back.alarms(0).label(), "Gym");
    EXPECT_EQ(timer_back.timers(0).remaining_duration(), 20000);
  }
  std::filesystem::remove_all(dir);
}

TEST_F(AlarmModuleTest, MalformedInputAtTheLimits) {
  Build();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  AlarmParams alarms = Alarms({DatedAlarm("far", 0), DatedAlarm("past", 0)});
  // The extremes are set directly in milliseconds, because DatedAlarm multiplies its argument by
  // 1000 and would overflow.
  alarms.mutable_alarms(0)->set_fire_time(kMax);
  alarms.mutable_alarms(1)->set_fire_time(kMin);
  alarms.mutable_alarms(1)->clear_date_pattern();
  // Neither value is a day from 0 to 6. Such days and the negative hour below must not make the
  // creation fail.
  alarms.mutable_alarms(1)->mutable_recurrence()->add_days_of_week(2147483647);
  alarms.mutable_alarms(1)->mutable_recurrence()->add_days_of_week(-1);
  alarms.mutable_alarms(1)->mutable_time_pattern()->set_hour(-5);
  EXPECT_EQ(Alarm_("alarm.CREATE_ALARM", &alarms).status, OK);
  const AlarmParams listed = LastAlarmUpdate();
  for (const Alarm& alarm : listed.alarms()) {
    if (alarm.id() == "far") {
      // The value goes through base::Time and back, and must come out neither wrapped nor
      // shortened.
      EXPECT_EQ(alarm.fire_time(), kMax);
    }
  }

  Timer timer;
  timer.set_id("huge");
  // The largest durations together with the largest update time, so that plain addition of them
  // would overflow.
  timer.set_original_duration(kMax);
  timer.set_remaining_duration(kMax);
  timer.mutable_last_updated()->set_seconds(kMax);
  timer.mutable_last_updated()->set_nanos(999999999);
  // Keeps the largest remaining duration of the copy while its other times sit at the lower limit,
  // so differences between them leave the range as well.
  Timer negative = timer;
  negative.set_id("negative");
  negative.set_original_duration(kMin);
  negative.set_fire_time(kMin);
  negative.mutable_last_updated()->set_seconds(kMin);
  negative.mutable_last_updated()->set_nanos(-999999999);
  TimerParams timers;
  *timers.add_timers() = timer;
  *timers.add_timers() = negative;
  EXPECT_EQ(Timer_("timer.CREATE_TIMER", &timers).status, OK);
  // Still listed, and a day of reaping later nothing has crashed.
  EXPECT_FALSE(timer_module_->GetModuleContexts().empty());
  env_.runner_->FastForwardBy(base::TimeDelta::FromDays(1));
}

TEST_F(AlarmModuleTest, NothingReachesDestroyedModules) {
  Build();
  const AlarmParams create = Alarms({DatedAlarm("a", kStart + 60)});
  ASSERT_EQ(Alarm_("alarm.CREATE_ALARM", &create).status, OK);
  Timer timer;
  timer.set_id("t");
  timer.set_original_duration(30000);
  timer.set_remaining_duration(30000);
  TimerParams timers;
  *timers.add_timers() = timer;
  ASSERT_EQ(Timer_("timer.CREATE_TIMER", &timers).status, OK);
  // An update that has not run yet.
  std::unique_ptr<ActionContext> context =
      ActionContext::Builder().AddArg("timer_params", timers).Build();
  // Declared before the handle, whose callback holds a pointer to it, so it is still there when
  // the handle runs.
  std::vector<ActionResult> results;
  std::unique_ptr<LegacyActionHandle> pending = timer_module_->HandleAction(
      "timer.UPDATE_TIMER", *context, false, base::BindRepeating([] {}),
      base::BindRepeating(
          [](std::vector<ActionResult>* out, const ActionResult& r) { out->push_back(r); },
          &results));
  // An update of a timer is handed back as a handle and waits for Run(), which leaves it open
  // while the modules are destroyed.
  ASSERT_TRUE(pending);

  // The scheduler is not cleared here, so the alarm due after 60 seconds and the timer due after
  // 30 still come up while the clock runs on, with no module left to receive them.
  alarm_module_.reset();
  timer_module_.reset();
  env_.log_.clear();
  env_.manager_.commands.clear();
  env_.runner_->FastForwardBy(base::TimeDelta::FromDays(2));
  pending->Run();
  ASSERT_EQ(results.size(), 1u);
  // The open action still has to report, and exactly once, so that its caller is not left waiting.
  EXPECT_EQ(results[0].status, CANCELLED);
  // The message is built only when the check fails, that is, when the log has a first entry to
  // show.
  EXPECT_TRUE(env_.log_.empty()) << env_.log_[0];
  EXPECT_TRUE(env_.manager_.commands.empty());
}

}  // namespace
}  // namespace vocari_client
