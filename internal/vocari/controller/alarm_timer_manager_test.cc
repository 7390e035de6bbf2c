/*
 * Exercises AlarmTimerManagerImpl by feeding it scheduler reports and ringing notices, then
 * checking what it returns, which scheduler requests it sends, what it stores on disk and what it
 * logs. The fixture joins a mock task runner, a hand-set clock, a file provider on a temporary
 * directory, and fakes for the scheduler side and the sound player. Helpers build a DelayedAction
 * and a matching ConversationDelta, and Report passes them in and then drains the runner, because
 * listeners are notified through posted tasks. Requests the manager sends do not change its events
 * by themselves; a later report does. The last test swaps the mock runner for a real thread to
 * check listener registration and destruction.
 */
#include "internal/vocari/controller/alarm_timer_manager_impl.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/test_mock_time_task_runner.h"
#include "base/threading/thread.h"
#include "base/time/clock.h"
#include "contrib/platform/file/file_provider_impl.h"
#include "contrib/platform/platform_api.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/vocari/controller/testing/fake_vocari_manager_internal.h"
#include "internal/vocari/scheduler/alarm_sound_player.h"
#include "internal/vocari/scheduler/time_event.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/delayed_action.pb.h"
#include "shared/proto/scheduler_args.pb.h"
#include "shared/proto/typed_value.h"
#include "shared/utils/scrambled_blob/scrambled_blob.h"

namespace vocari_client {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vocari::api::ConversationDelta;
using vocari::api::core_types::DelayedAction;
using vocari::api::params::Alarm;
using vocari::api::params::AlarmParams;
using vocari::api::params::Timer;
using vocari::api::params::TimerParams;

// 2030-01-01 00:00:00 UTC; the tests run in UTC.
constexpr int64_t kNowMs = 1893456000000;

// Runs during static initialization, before main starts the tests, so the time zone and the blob
// key are in place before a manager reads or writes a store. tzset makes the C library pick up the
// new TZ value. The IsSet check leaves a key alone that was set earlier.
const bool g_setup = [] {
  setenv("TZ", "UTC", 1);
  tzset();
  if (!vocari::ScrambledBlobKey::IsSet())
    vocari::ScrambledBlobKey::Set("alarm-timer-test-key");
  return true;
}();

// Stands in for the real player: Cancel counts the call, runs an optional hook and returns
// whatever the test put in ringing. The hook lets a test look at other state at the very moment of
// cancelling, which is how the order of cancel and removal is checked.
class FakeSoundPlayer : public AlarmSoundPlayer {
 public:
  explicit FakeSoundPlayer(base::scoped_refptr<base::SequencedTaskRunner> runner)
      : AlarmSoundPlayer(AlarmOptions(), nullptr, nullptr, std::move(runner)) {}
  bool Cancel() override {
    ++cancels;
    // Calling an empty std::function throws, so tests that set no hook depend on this check.
    if (on_cancel)
      on_cancel();
    return ringing;
  }
  int cancels = 0;
  bool ringing = false;
  std::function<void()> on_cancel;
};

// Offers file access and nothing else; the other providers are null. The file provider is
// borrowed, so it has to outlive this object. The fixture gets that by declaring files_ before
// platform_.
class FilesPlatform : public vocari::PlatformApi {
 public:
  explicit FilesPlatform(vocari::FileProvider* files) : files_(files) {}
  vocari::AudioInputProvider* GetAudioInputProvider() override { return nullptr; }
  vocari::AudioOutputProvider* GetAudioOutputProvider() override { return nullptr; }
  vocari::AuthProvider* GetAuthProvider() override { return nullptr; }
  vocari::FileProvider* GetFileProvider() override { return files_; }
  vocari::NetworkProvider* GetNetworkProvider() override { return nullptr; }
  vocari::SystemProvider* GetSystemProvider() override { return nullptr; }

 private:
  vocari::FileProvider* const files_;
};

// Counts listener calls and releases through the listener's plain functions.
struct ListenerCounts {
  // Atomic because the thread test raises the counts on its activity thread while the test thread
  // reads them.
  std::atomic<int> runs{0};
  std::atomic<int> releases{0};
};

// The lambdas capture nothing, so they convert to plain function pointers. The counts travel as
// the void* context, and the cast back must name the same type that was passed in.
AlarmTimerListener Listener(ListenerCounts* counts) {
  return AlarmTimerListener(
      counts, [](void* c) { ++static_cast<ListenerCounts*>(c)->runs; },
      [](void* c) { ++static_cast<ListenerCounts*>(c)->releases; });
}

// Times are whole seconds here, while kNowMs is in milliseconds, so callers divide first: kNowMs /
// 1000 + 60 gives 1893456060, one minute from now. Recurrence stays unset unless the caller adds
// it.
DelayedAction AlarmAction(const std::string& id, int64_t fire_seconds) {
  DelayedAction action;
  action.set_id(id);
  action.set_type("alarm");
  action.mutable_fire_time()->set_seconds(fire_seconds);
  return action;
}

// A paused timer is built with a fire time of 0, enabled false and the remaining time as its
// duration. For a running timer the duration is the full length.
DelayedAction TimerAction(const std::string& id, int64_t fire_seconds, int64_t duration_seconds,
                          bool enabled) {
  DelayedAction action;
  action.set_id(id);
  action.set_type("timer");
  action.mutable_fire_time()->set_seconds(fire_seconds);
  // A negative value such as -1 leaves the duration absent, which the manager treats differently
  // from a duration of 0.
  if (duration_seconds >= 0)
    action.mutable_duration()->set_seconds(duration_seconds);
  action.set_enabled(enabled);
  return action;
}

// The status comes as an int so that plain enum values can be passed and are cast in one place.
Alarm MakeAlarm(const std::string& id, int status, const std::string& label) {
  Alarm alarm;
  alarm.set_id(id);
  alarm.set_status(static_cast<Alarm::Status>(status));
  // An empty label leaves the field absent instead of present but empty, the same distinction the
  // creation tests check with has_label.
  if (!label.empty())
    alarm.set_label(label);
  return alarm;
}

// Sets no fire time and no durations, so what the tests read back for those comes from the
// DelayedAction and not from this message.
Timer MakeTimer(const std::string& id, int status, const std::string& label) {
  Timer timer;
  timer.set_id(id);
  timer.set_status(static_cast<Timer::Status>(status));
  if (!label.empty())
    timer.set_label(label);
  return timer;
}

// A delta with one notify input carrying |params| under |key|.
ConversationDelta Notify(const std::string& input_name, const std::string& key,
                         const google::protobuf::MessageLite& params) {
  ConversationDelta delta;
  // The mutable_ calls create the nested messages on the way, so the delta ends up with exactly
  // one interaction.
  vocari::api::ClientInput* input =
      delta.add_interactions()->mutable_client_interaction()->mutable_client_input();
  input->set_input_name(input_name);
  // operator[] creates the map entry and PackTypedValue fills it with the type name and the
  // serialized bytes. The manager looks at both, as the malformed input test shows.
  vocari::PackTypedValue(params, &(*input->mutable_params())[key]);
  return delta;
}

// Shorthand for the common case of one alarm that the scheduler reports together with its message.
ConversationDelta OneAlarm(const std::string& id, int status, const std::string& label) {
  AlarmParams params;
  *params.add_alarms() = MakeAlarm(id, status, label);
  return Notify("alarm.NOTIFY", "alarm_params", params);
}

// Holds one manager and everything it points to. The manager gets raw pointers to internal_,
// player_, platform_ and clock_, so those members are declared before it and outlive it.
class AlarmTimerManagerTest : public ::testing::Test {
 protected:
  // The order matters: the directory must exist before the file provider uses it, the platform
  // needs the provider, and the manager comes last because it reads its stores while being
  // constructed.
  AlarmTimerManagerTest() {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dir_template[] = "/tmp/alarm_timer_manager_test.XXXXXX";
    // gtest's ASSERT macros return from the function and cannot be used in a constructor, hence
    // CHECK.
    CHECK(mkdtemp(dir_template));
    dir_ = dir_template;
    files_ = std::make_unique<vocari::FileProviderImpl>(
        "{\"platform_config\":{\"root_path\":\"" + dir_ + "/\"}}");
    platform_ = std::make_unique<FilesPlatform>(files_.get());
    clock_.SetNow(base::Time::FromJavaTime(kNowMs));
    player_ = std::make_unique<FakeSoundPlayer>(runner_);
    Restart();
  }
  // The manager goes first, while the runner and player it uses still exist. Tasks it left queued
  // are then dropped without running, and the directory is deleted once no manager can write to
  // it.
  ~AlarmTimerManagerTest() override {
    manager_.reset();
    runner_->ClearPendingTasks();
    std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }

  // A new manager over the same files.
  void Restart() {
    // Assigning the new manager directly would construct it before the old one is destroyed, and
    // for a moment two managers would share the same files.
    manager_.reset();
    manager_ = std::make_unique<AlarmTimerManagerImpl>(&internal_, player_.get(), platform_.get(),
                                                       &clock_, runner_);
  }

  // The last ExecuteAction's SET arguments.
  vocari::api::client_op::SetSchedulerActionArgs LastSet() {
    vocari::api::client_op::SetSchedulerActionArgs set;
    // The fake appends one entry per ExecuteAction call, so the last entry belongs to the call the
    // test has just made.
    std::vector<test::FakeVocariManagerInternal::Executed> executed = internal_.executed();
    EXPECT_FALSE(executed.empty());
    // EXPECT does not leave the function, so this return keeps back() from being called on an
    // empty vector. The caller then sees an empty message along with the failed expectation.
    if (executed.empty())
      return set;
    EXPECT_EQ(executed.back().action_name, "scheduler.SET");
    EXPECT_TRUE(vocari::GetProtobufMapValue(executed.back().args, "scheduler_set_action_args", &set));
    return set;
  }

  // Returns the bytes as stored, still wrapped, or an empty string where no store has been
  // written.
  std::string ReadStore(const char* path) { return files_->ReadSecureFile(path); }

  // Decodes the file itself, so the test sees what a restarted manager would see and not what the
  // current one holds in memory.
  AlarmParams StoredAlarms() {
    AlarmParams params;
    EXPECT_TRUE(params.ParseFromString(
        vocari::UnwrapScrambledBlob(ReadStore(AlarmTimerManagerImpl::kAlarmStorePath))));
    return params;
  }
  // The timer counterpart of StoredAlarms. Parsing zero bytes is valid in protobuf and gives a
  // message without timers, so an emptied store still passes the expectation.
  TimerParams StoredTimers() {
    TimerParams params;
    EXPECT_TRUE(params.ParseFromString(
        vocari::UnwrapScrambledBlob(ReadStore(AlarmTimerManagerImpl::kTimerStorePath))));
    return params;
  }

  // Reports |action| as the scheduler module does and runs the notifications.
  void Report(const DelayedAction& action, const ConversationDelta* delta = nullptr) {
    // A null delta stands for a report that brings no message, as after a restart; the manager
    // then has to fall back on the message it kept.
    manager_->OnDelayedActionUpdated(action, delta);
    // Runs the tasks that are due without moving mock time, so the delayed cleanup of stopped
    // alarms stays pending until a test calls FastForwardBy.
    runner_->RunUntilIdle();
  }

  // This runner's time and clock_ are independent. FastForwardBy runs delayed tasks but does not
  // change the time the manager reads from clock_, and advancing clock_ runs no task.
  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_ =
      base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  // Makes runner_ the current task runner of the test thread for as long as the fixture lives.
  base::TestMockTimeTaskRunner::ScopedContext context_{runner_};
  // Collects messages over the whole test, including those from the constructor, so tests call
  // Clear before they compare an exact list.
  base::test::ScopedLogCapture log_{false};
  std::string dir_;
  std::unique_ptr<vocari::FileProviderImpl> files_;
  std::unique_ptr<FilesPlatform> platform_;
  base::SimpleTestClock clock_;
  test::FakeVocariManagerInternal internal_;
  std::unique_ptr<FakeSoundPlayer> player_;
  std::unique_ptr<AlarmTimerManagerImpl> manager_;
};

// A first start without store files is a normal state: reads give empty answers and nothing is
// logged.
TEST_F(AlarmTimerManagerTest, EmptyStoreGivesEmptyReads) {
  EXPECT_THAT(manager_->GetAllEvents(), IsEmpty());
  // Asked twice to show that a read does not change what the next read returns.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(manager_->GetNextEvent().type, AlarmTimerEventType::NONE);
  EXPECT_EQ(manager_->GetRingingEvent().type, AlarmTimerEventType::NONE);
  EXPECT_FALSE(manager_->StopRingingEvent());
  EXPECT_THAT(log_.messages(), IsEmpty());
}

// Shows that the ringing event is built from the TimeEvent alone, with no earlier report, and that
// each start replaces the ringing event before it.
TEST_F(AlarmTimerManagerTest, RingingRecords) {
  TimeEvent timer("t", base::Time::FromJavaTime(kNowMs + 5000), "tea", base::Seconds(300),
                  base::Time::FromJavaTime(kNowMs), TimeEventCallback());
  manager_->OnFiringEventStarted(timer);
  AlarmTimerEvent ringing = manager_->GetRingingEvent();
  EXPECT_EQ(ringing.type, AlarmTimerEventType::TIMER);
  // No report has given "t" an event id, so the record carries 0.
  EXPECT_EQ(ringing.timer.timer_id, 0);
  EXPECT_EQ(ringing.timer.state, TimerState::FIRED);
  EXPECT_EQ(ringing.timer.fire_time, kNowMs + 5000);
  // The 300 s duration comes back as 300000 ms; the time that has passed since the start plays no
  // part in it.
  EXPECT_EQ(ringing.timer.original_duration_ms, 300000);
  EXPECT_EQ(ringing.timer.label, "tea");
  // The list includes the ringing event although the scheduler has not reported it.
  std::vector<AlarmTimerEvent> all = manager_->GetAllEvents();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].type, AlarmTimerEventType::TIMER);
  EXPECT_EQ(all[0].timer.state, TimerState::FIRED);

  // Monday (bit 1) and Sunday (bit 0): Sunday first.
  TimeEvent alarm("a", base::Time::FromJavaTime(kNowMs), "wake",
                  AlarmSchedule(7, 0, 0, 0b11), TimeEventCallback());
  // The timer was not stopped first; starting the alarm is enough to replace it as the ringing
  // event.
  manager_->OnFiringEventStarted(alarm);
  ringing = manager_->GetRingingEvent();
  EXPECT_EQ(ringing.type, AlarmTimerEventType::ALARM);
  EXPECT_EQ(ringing.alarm.state, AlarmState::FIRED);
  // Mask bits count from Sunday, while recurrence_days counts from Monday. Bit 0 therefore becomes
  // 6 and bit 1 becomes 0, in the order of the bits.
  EXPECT_THAT(ringing.alarm.recurrence_days, ElementsAre(6, 0));
  EXPECT_EQ(ringing.alarm.label, "wake");

  // These types have no alarm or timer form. Starting one still replaces what was ringing, so the
  // alarm from above is gone from both reads.
  for (TimeEventType type : {TimeEventType::HOLD, TimeEventType::GENERIC_ACTION}) {
    TimeEvent other;
    other.id = "x";
    other.type = type;
    manager_->OnFiringEventStarted(other);
    EXPECT_EQ(manager_->GetRingingEvent().type, AlarmTimerEventType::NONE);
    EXPECT_THAT(manager_->GetAllEvents(), IsEmpty());
  }
}

// Covers the order behind GetNextEvent. Scheduled or snoozed alarms and running timers compete by
// fire time; fired, paused and empty events are inactive and do not come before anything.
TEST_F(AlarmTimerManagerTest, NextEventOrder) {
  auto alarm = [](int32_t state, int64_t time) {
    AlarmTimerEvent e;
    e.type = AlarmTimerEventType::ALARM;
    e.alarm.state = state;
    e.alarm.fire_time = time;
    return e;
  };
  auto timer = [](int32_t state, int64_t time) {
    AlarmTimerEvent e;
    e.type = AlarmTimerEventType::TIMER;
    e.timer.state = state;
    e.timer.fire_time = time;
    return e;
  };
  struct Case {
    AlarmTimerEvent x;
    AlarmTimerEvent y;
    bool before;
  };
  // At 900 the snoozed alarm precedes the running timer at 1000. The timer in turn precedes a
  // fired alarm at 800, since being active outweighs the earlier time. A fired alarm and a paused
  // timer give false in both directions, so neither ranks first.
  const Case cases[] = {
      {alarm(AlarmState::SNOOZED, 900), timer(TimerState::RUNNING, 1000), true},
      {timer(TimerState::RUNNING, 1000), alarm(AlarmState::SCHEDULED, 900), false},
      {timer(TimerState::RUNNING, 1000), alarm(AlarmState::FIRED, 800), true},
      {alarm(AlarmState::FIRED, 800), timer(TimerState::PAUSED, 0), false},
      {timer(TimerState::PAUSED, 0), alarm(AlarmState::FIRED, 800), false},
      {alarm(AlarmState::SCHEDULED, 5), AlarmTimerEvent(), true},
      // Times compare unsigned: a negative time is the latest.
      {alarm(AlarmState::SCHEDULED, -1), alarm(AlarmState::SCHEDULED, 5), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AlarmTimerManagerImpl::IsBefore(c.x, c.y), c.before);

  // Through the manager: all inactive gives the empty event.
  const ConversationDelta fired = OneAlarm("fired", Alarm::FIRED, "");
  // The action lies 60 s ahead, but the message says FIRED and the message decides the state. The
  // alarm is therefore listed, yet not offered as the next event.
  Report(AlarmAction("fired", kNowMs / 1000 + 60), &fired);
  EXPECT_EQ(manager_->GetAllEvents().size(), 1u);
  EXPECT_EQ(manager_->GetNextEvent().type, AlarmTimerEventType::NONE);
  TimerParams running;
  *running.add_timers() = MakeTimer("run", Timer::RUNNING, "");
  const ConversationDelta delta = Notify("timer.NOTIFY", "timer_params", running);
  // With one active event present, the fired alarm no longer matters and the timer is returned, 30
  // s or 30000 ms from now.
  Report(TimerAction("run", kNowMs / 1000 + 30, 30, true), &delta);
  const AlarmTimerEvent next = manager_->GetNextEvent();
  EXPECT_EQ(next.type, AlarmTimerEventType::TIMER);
  EXPECT_EQ(next.timer.fire_time, kNowMs + 30000);
}

// Follows how a report, its delta and the message kept from earlier reports are merged into one
// event, first in a running manager and then across a restart.
TEST_F(AlarmTimerManagerTest, TrackingReports) {
  ListenerCounts events;
  manager_->RegisterEventListener(Listener(&events));

  // Ids in order of first report; a second report keeps its id.
  AlarmParams several;
  *several.add_alarms() = MakeAlarm("other", Alarm::SNOOZED, "no");
  *several.add_alarms() = MakeAlarm("a1", Alarm::SCHEDULED, "gym");
  // The delta carries two alarms, with "other" first. The label and state must come from the entry
  // whose id matches the action, so taking the first entry would give "no" and SNOOZED.
  const ConversationDelta delta = Notify("alarm.NOTIFY", "alarm_params", several);
  DelayedAction a1 = AlarmAction("a1", kNowMs / 1000 + 3600);
  a1.mutable_recurrence()->add_days_of_week(1);
  a1.mutable_recurrence()->add_days_of_week(0);
  Report(a1, &delta);
  TimerParams timers;
  *timers.add_timers() = MakeTimer("t1", Timer::PAUSED, "tea");
  const ConversationDelta timer_delta = Notify("timer.NOTIFY", "timer_params", timers);
  Report(TimerAction("t1", 0, 90, false), &timer_delta);
  // One notification per report: one for the alarm and one for the timer.
  EXPECT_EQ(events.runs, 2);

  std::vector<AlarmTimerEvent> all = manager_->GetAllEvents();
  ASSERT_EQ(all.size(), 2u);
  // The order of alarms and timers in the list is not part of what is tested, so the events are
  // picked by type.
  const AlarmTimerEvent& alarm_event = all[0].type == AlarmTimerEventType::ALARM ? all[0] : all[1];
  const AlarmTimerEvent& timer_event = all[0].type == AlarmTimerEventType::TIMER ? all[0] : all[1];
  EXPECT_EQ(alarm_event.alarm.alarm_id, 0);
  EXPECT_EQ(alarm_event.alarm.state, AlarmState::SCHEDULED);
  EXPECT_EQ(alarm_event.alarm.label, "gym");
  // Reported days count from Sunday as 0. Day 1 becomes 0 and day 0 becomes 6, in the order they
  // were reported.
  EXPECT_THAT(alarm_event.alarm.recurrence_days, ElementsAre(0, 6));
  EXPECT_EQ(timer_event.timer.timer_id, 1);
  EXPECT_EQ(timer_event.timer.state, TimerState::PAUSED);
  EXPECT_EQ(timer_event.timer.remaining_duration_ms, 90000);
  // A paused report supplies the remaining time. The original duration has had no source so far
  // and stays 0.
  EXPECT_EQ(timer_event.timer.original_duration_ms, 0);
  EXPECT_EQ(timer_event.timer.label, "tea");

  // An update without delta, label or recurrence keeps what it had; the kept
  // message gives the state.
  Report(AlarmAction("a1", kNowMs / 1000 + 7200));
  all = manager_->GetAllEvents();
  const AlarmTimerEvent& updated = all[0].type == AlarmTimerEventType::ALARM ? all[0] : all[1];
  EXPECT_EQ(updated.alarm.alarm_id, 0);
  // The fire time follows the new action, 7200 s or 7200000 ms ahead, while the fields the action
  // lacks keep their values.
  EXPECT_EQ(updated.alarm.fire_time, kNowMs + 7200000);
  EXPECT_EQ(updated.alarm.label, "gym");
  EXPECT_THAT(updated.alarm.recurrence_days, ElementsAre(0, 6));
  EXPECT_EQ(updated.alarm.state, AlarmState::SCHEDULED);

  // Timer durations.
  struct Case {
    DelayedAction action;
    int64_t original;
    int64_t remaining;
  };
  // The cases build on each other, so their order matters. A running report of 300 s sets the
  // original and clears the remaining time. Pausing with 45 s keeps 300000 and sets 45000. Running
  // again without a duration turns those 45000 ms into the original. The last case exceeds int64_t
  // once multiplied by 1000, so it stops at INT64_MAX.
  const Case cases[] = {
      {TimerAction("t1", kNowMs / 1000 + 300, 300, true), 300000, 0},
      {TimerAction("t1", 0, 45, false), 300000, 45000},
      {TimerAction("t1", kNowMs / 1000 + 45, -1, true), 45000, 0},
      // Outside numbers saturate.
      {TimerAction("t1", 0, INT64_MAX / 10, false), 45000, INT64_MAX},
  };
  for (const Case& c : cases) {
    Report(c.action);
    for (const AlarmTimerEvent& e : manager_->GetAllEvents()) {
      // The alarm a1 is still tracked and appears in the same list.
      if (e.type != AlarmTimerEventType::TIMER)
        continue;
      EXPECT_EQ(e.timer.timer_id, 1);
      EXPECT_EQ(e.timer.original_duration_ms, c.original);
      EXPECT_EQ(e.timer.remaining_duration_ms, c.remaining);
    }
  }

  // A restart: the scheduler reports without delta; the store gives label and state.
  Restart();
  // Cleared here so that the check for an empty log covers just the report made after the restart.
  log_.Clear();
  Report(AlarmAction("a1", kNowMs / 1000 + 7200));
  all = manager_->GetAllEvents();
  // The message of t1 is in its store too, but a stored message alone makes no event. An event
  // appears again when the scheduler reports its action.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].alarm.alarm_id, 0);
  EXPECT_EQ(all[0].alarm.label, "gym");
  EXPECT_EQ(all[0].alarm.state, AlarmState::SCHEDULED);
  EXPECT_THAT(log_.messages(), IsEmpty());

  // Nothing kept and nothing in the delta: tracked with an empty message.
  Report(AlarmAction("unknown", kNowMs / 1000 + 60));
  // The missing message is logged as an error, but the event is still tracked, as the count below
  // shows.
  EXPECT_THAT(log_.MessagesAt(base::LOG_ERROR),
              ElementsAre("Failed to find alarm proto in internal storage"));
  EXPECT_EQ(manager_->GetAllEvents().size(), 2u);

  // Another type is not tracked; its removal only warns.
  DelayedAction sleep = AlarmAction("s", 0);
  // Reuses the alarm helper for its id and time, then overwrites the type with one the manager
  // does not track.
  sleep.set_type("sleep_timer");
  Report(sleep);
  log_.Clear();
  manager_->OnDelayedActionRemoved(sleep);
  runner_->RunUntilIdle();
  // The warning carries a fixed text in place of the action id, so ids do not reach the log.
  EXPECT_THAT(log_.MessagesAt(base::LOG_WARNING),
              ElementsAre("Event not found for action id [Redacted PII]"));
  EXPECT_EQ(manager_->GetAllEvents().size(), 2u);
}

// Follows events from report to trigger, ringing and stop. A stopped timer is forgotten at once,
// but a stopped alarm is kept for a while, because a snooze makes the scheduler report the same id
// again.
TEST_F(AlarmTimerManagerTest, TriggeredAndRinging) {
  ListenerCounts events;
  ListenerCounts ringing;
  manager_->RegisterEventListener(Listener(&events));
  manager_->RegisterRingingStateListener(Listener(&ringing));
  AlarmParams alarms;
  *alarms.add_alarms() = MakeAlarm("once", Alarm::SCHEDULED, "");
  *alarms.add_alarms() = MakeAlarm("snoozy", Alarm::SCHEDULED, "");
  const ConversationDelta delta = Notify("alarm.NOTIFY", "alarm_params", alarms);
  Report(AlarmAction("once", kNowMs / 1000 + 60), &delta);
  Report(AlarmAction("snoozy", kNowMs / 1000 + 60), &delta);
  TimerParams timers;
  *timers.add_timers() = MakeTimer("tm", Timer::RUNNING, "");
  const ConversationDelta timer_delta = Notify("timer.NOTIFY", "timer_params", timers);
  Report(TimerAction("tm", kNowMs / 1000 + 60, 60, true), &timer_delta);
  ASSERT_EQ(manager_->GetAllEvents().size(), 3u);
  // The three reports above have already notified the listener, so the count starts again before
  // the triggers.
  events.runs = 0;

  // Triggered: hidden, no event notice.
  for (const char* id : {"once", "snoozy", "tm"}) {
    DelayedAction action = AlarmAction(id, 0);
    // The helper marks the action as an alarm; the type must match the tracked event for the
    // timer.
    if (std::string(id) == "tm")
      action.set_type("timer");
    manager_->OnDelayedActionTriggered(action);
  }
  runner_->RunUntilIdle();
  // Triggered events are hidden rather than erased: the alarm store still holds both alarms
  // further down.
  EXPECT_THAT(manager_->GetAllEvents(), IsEmpty());
  EXPECT_EQ(events.runs, 0);

  // The timer rings and stops: gone from the maps and the blob at once.
  TimeEvent timer_event("tm", base::Time::FromJavaTime(kNowMs), "", base::Seconds(60),
                        base::Time::FromJavaTime(kNowMs), TimeEventCallback());
  manager_->OnFiringEventStarted(timer_event);
  runner_->RunUntilIdle();
  // Ringing listeners run on the start and again on the stop, independently of the event
  // listeners, whose count stays at 0.
  EXPECT_EQ(ringing.runs, 1);
  manager_->OnFiringEventStopped();
  runner_->RunUntilIdle();
  EXPECT_EQ(ringing.runs, 2);
  EXPECT_EQ(events.runs, 0);
  EXPECT_EQ(StoredTimers().timers_size(), 0);

  // Both alarms ring in turn; one is snoozed (re-reported), the other is not.
  for (const char* id : {"once", "snoozy"}) {
    TimeEvent alarm_event(id, base::Time::FromJavaTime(kNowMs), "", AlarmSchedule(),
                          TimeEventCallback());
    // The second alarm starts before the cleanup of the first is due, so the manager has to
    // remember more than one stopped alarm at a time.
    manager_->OnFiringEventStarted(alarm_event);
    manager_->OnFiringEventStopped();
  }
  Report(AlarmAction("snoozy", kNowMs / 1000 + 660));
  // The new report for "snoozy" has been handled, yet "once" is still stored, because its cleanup
  // waits for mock time to pass.
  EXPECT_EQ(StoredAlarms().alarms_size(), 2);
  // After 9 s both alarms are still stored; after 2 more, at 11 s, the cleanup has run. The checks
  // bracket the delay instead of relying on its exact end.
  runner_->FastForwardBy(base::Seconds(9));
  EXPECT_EQ(StoredAlarms().alarms_size(), 2);
  runner_->FastForwardBy(base::Seconds(2));
  // The one-shot alarm that rang leaves memory and the blob; the snoozed one stays.
  const AlarmParams stored = StoredAlarms();
  ASSERT_EQ(stored.alarms_size(), 1);
  EXPECT_EQ(stored.alarms(0).id(), "snoozy");
  std::vector<AlarmTimerEvent> all = manager_->GetAllEvents();
  ASSERT_EQ(all.size(), 1u);
  // "snoozy" is visible again with the time from its second report, 660 s ahead, which also saved
  // it from the cleanup.
  EXPECT_EQ(all[0].alarm.fire_time, kNowMs + 660000);

  // Stopping with nothing ringing still tells the ringing listeners.
  ringing.runs = 0;
  manager_->OnFiringEventStopped();
  runner_->RunUntilIdle();
  EXPECT_EQ(ringing.runs, 1);
}

// RemoveEvent hides the event, asks the scheduler and, if refused, posts a task that brings the
// event back. The test stops at each stage to check what a caller sees.
TEST_F(AlarmTimerManagerTest, RemovalAndItsFailure) {
  TimerParams timers;
  *timers.add_timers() = MakeTimer("tm", Timer::RUNNING, "");
  const ConversationDelta delta = Notify("timer.NOTIFY", "timer_params", timers);
  Report(TimerAction("tm", kNowMs / 1000 + 60, 60, true), &delta);

  // No event has id 7, so the call ends with a warning before it reaches the scheduler.
  manager_->RemoveEvent(7);
  EXPECT_THAT(log_.MessagesAt(base::LOG_WARNING),
              ElementsAre("Failed to find matched action id for event 7"));
  EXPECT_THAT(internal_.executed(), IsEmpty());

  // The scheduler refuses the removal: the event comes back and can be removed again.
  internal_.set_action_result(ActionResult{INTERNAL_ERROR, "no"});
  manager_->RemoveEvent(0);
  // The request is sent inside RemoveEvent itself; the runner has not been drained yet.
  ASSERT_EQ(internal_.executed().size(), 1u);
  EXPECT_EQ(internal_.executed()[0].action_name, "scheduler.REMOVE");
  vocari::api::client_op::RemoveSchedulerActionArgs remove;
  ASSERT_TRUE(vocari::GetProtobufMapValue(internal_.executed()[0].args,
                                          "scheduler_remove_action_args", &remove));
  EXPECT_EQ(remove.delayed_action_id(), "tm");
  EXPECT_TRUE(log_.Contains("Unable to remove event: no"));
  // Before the posted restore runs, the event is being removed.
  EXPECT_THAT(manager_->GetAllEvents(), IsEmpty());
  log_.Clear();
  // While a removal is pending, a pause is turned away with the same warning as a second removal,
  // so neither sends another request.
  manager_->PauseTimer(0);
  manager_->RemoveEvent(0);
  EXPECT_THAT(log_.MessagesAt(base::LOG_WARNING),
              ElementsAre("Event 0 is already being removed", "Event 0 is already being removed"));
  EXPECT_EQ(internal_.executed().size(), 1u);
  // Runs the posted restore, after which the event is listed again under the same id.
  runner_->RunUntilIdle();
  EXPECT_EQ(manager_->GetAllEvents().size(), 1u);

  // Accepted this time; confirmed by the scheduler module.
  internal_.set_action_result(ActionResult{OK, ""});
  // Event id 0 still works after the restore, and this time a second request goes out.
  manager_->RemoveEvent(0);
  EXPECT_EQ(internal_.executed().size(), 2u);
  runner_->RunUntilIdle();
  EXPECT_THAT(manager_->GetAllEvents(), IsEmpty());
  // Removal goes by id and type, so the times passed here do not matter. This confirmation is what
  // drops the timer from the manager and from its store.
  manager_->OnDelayedActionRemoved(TimerAction("tm", 0, 0, true));
  runner_->RunUntilIdle();
  EXPECT_EQ(StoredTimers().timers_size(), 0);
  log_.Clear();
  // Once confirmed, the id is unknown. That is why the text differs from the "already being
  // removed" warning of a pending removal.
  manager_->RemoveEvent(0);
  EXPECT_THAT(log_.MessagesAt(base::LOG_WARNING),
              ElementsAre("Failed to find matched action id for event 0"));
}

// Checks an order that final state alone would not reveal: the sound is cancelled before the
// scheduler is asked to remove the alarm.
TEST_F(AlarmTimerManagerTest, RemovingTheRingingAlarmStopsItFirst) {
  AlarmParams alarms;
  *alarms.add_alarms() = MakeAlarm("a", Alarm::SCHEDULED, "");
  const ConversationDelta delta = Notify("alarm.NOTIFY", "alarm_params", alarms);
  Report(AlarmAction("a", kNowMs / 1000 + 60), &delta);
  manager_->OnFiringEventStarted(
      TimeEvent("a", base::Time::FromJavaTime(kNowMs), "", AlarmSchedule(), TimeEventCallback()));
  // Starts at a value the test cannot reach by counting, so a hook that never ran is not mistaken
  // for the expected 0.
  size_t executed_at_cancel = 99;
  player_->on_cancel = [&] { executed_at_cancel = internal_.executed().size(); };
  manager_->RemoveEvent(0);
  EXPECT_EQ(player_->cancels, 1);
  EXPECT_EQ(executed_at_cancel, 0u);
  EXPECT_EQ(internal_.executed().size(), 1u);
}

// Writes chosen bytes into the alarm store and restarts, to show which blobs are accepted, which
// give a warning, and that a bad one leaves an empty map instead of stopping the manager.
TEST_F(AlarmTimerManagerTest, StoreRoundTripsAndRefusesDamage) {
  // A save then a restore gives the same maps.
  AlarmParams alarms;
  *alarms.add_alarms() = MakeAlarm("a", Alarm::SNOOZED, "gym");
  const ConversationDelta delta = Notify("alarm.NOTIFY", "alarm_params", alarms);
  Report(AlarmAction("a", kNowMs / 1000 + 60), &delta);
  const std::string blob = ReadStore(AlarmTimerManagerImpl::kAlarmStorePath);
  // A stored blob begins with these 12 characters. The byte after them, at index 12, is the one
  // changed for the version case below.
  EXPECT_EQ(blob.compare(0, 12, "JKLMNOPQRSTU"), 0);
  // Comparing the serialized bytes covers the whole message, so a field lost on the way would show
  // up.
  EXPECT_EQ(StoredAlarms().alarms(0).SerializeAsString(), alarms.alarms(0).SerializeAsString());
  // No timer was ever saved.
  EXPECT_EQ(ReadStore(AlarmTimerManagerImpl::kTimerStorePath), "");

  struct Case {
    const char* name;
    std::string blob;
    std::vector<std::string> ids;  // Restored, in report order below.
    std::string warning;
  };
  AlarmParams plain;
  *plain.add_alarms() = MakeAlarm("p", Alarm::SCHEDULED, "first");
  *plain.add_alarms() = MakeAlarm("p", Alarm::SCHEDULED, "second");
  *plain.add_alarms() = MakeAlarm("", Alarm::SCHEDULED, "no id");
  // MakeAlarm sets the id even when it is empty; clearing it makes the field truly absent.
  plain.mutable_alarms(2)->clear_id();
  std::string version_1 = vocari::WrapScrambledBlob(plain.SerializeAsString());
  version_1[12] = 1;
  // Data without the signature is read as plain protobuf. That is why the first case is restored,
  // and why the garbage gets as far as the parser and fails there. An empty blob and a bare
  // signature both count as a store without alarms, so neither gives a warning.
  const Case cases[] = {
      {"plain blob, first of a duplicate wins, no id dropped", plain.SerializeAsString(), {"p"},
       ""},
      {"empty blob", "", {}, ""},
      {"garbage", std::string("\xff\xff\xff\xff", 4), {}, "Failed to restore alarms proto."},
      {"truncated", vocari::WrapScrambledBlob(plain.SerializeAsString()).substr(0, 30), {},
       "Failed to restore alarms proto."},
      {"signature only", "JKLMNOPQRSTU", {}, ""},
      {"version 1", version_1, {}, "Failed to restore alarms proto."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written while the previous manager is still alive. Restart destroys that manager before the
    // new one reads the file, so the cases depend on destruction not saving the store.
    ASSERT_TRUE(files_->WriteSecureFile(AlarmTimerManagerImpl::kAlarmStorePath, c.blob));
    log_.Clear();
    // The version message goes to stdout and not to the log, so it has to be captured separately.
    testing::internal::CaptureStdout();
    Restart();
    const std::string out = testing::internal::GetCapturedStdout();
    if (std::string(c.name) == "version 1") {
      EXPECT_EQ(out, "Version 1 not supported.\n");
    }
    if (c.warning.empty()) {
      EXPECT_THAT(log_.messages(), IsEmpty());
    } else {
      EXPECT_THAT(log_.MessagesAt(base::LOG_WARNING), ElementsAre(c.warning));
    }
    // Restored messages give the label when the action is reported without delta.
    for (const std::string& id : {std::string("p")}) {
      log_.Clear();
      Report(AlarmAction(id, kNowMs / 1000 + 60));
      // The ids are either {"p"} or empty, so asking for "p" answers both kinds of case: a missing
      // message shows up as the logged error.
      const bool restored = !c.ids.empty();
      EXPECT_EQ(log_.Contains("Failed to find alarm proto in internal storage"), !restored);
      if (restored) {
        // Both stored alarms have the id "p", and the label tells which of them was kept.
        EXPECT_EQ(manager_->GetAllEvents()[0].alarm.label, "first");
      }
    }
  }

  // An emptied map leaves no file and restores as empty.
  Restart();
  const ConversationDelta x = OneAlarm("x", Alarm::SCHEDULED, "");
  Report(AlarmAction("x", kNowMs / 1000 + 60), &x);
  manager_->OnDelayedActionRemoved(AlarmAction("x", 0));
  const std::string alarm_file = dir_ + "/" + AlarmTimerManagerImpl::kAlarmStorePath;
  struct stat info;
  // The runner has not been drained since the removal, so the file must already be gone when
  // OnDelayedActionRemoved returns.
  EXPECT_NE(stat(alarm_file.c_str(), &info), 0);
  log_.Clear();
  Restart();
  EXPECT_THAT(log_.messages(), IsEmpty());

  // A failed write (a directory in the file's place) warns and keeps memory; the
  // next save writes everything.
  ASSERT_EQ(mkdir(alarm_file.c_str(), 0700), 0);
  const ConversationDelta y = OneAlarm("y", Alarm::SCHEDULED, "late");
  Report(AlarmAction("y", kNowMs / 1000 + 60), &y);
  EXPECT_THAT(log_.MessagesAt(base::LOG_WARNING), ElementsAre("Failed to save alarms proto."));
  EXPECT_EQ(manager_->GetAllEvents().size(), 1u);
  // Works because the failed save left nothing inside the directory.
  ASSERT_EQ(rmdir(alarm_file.c_str()), 0);
  // This report has no delta, so the label "late" that ends up on disk must come from the message
  // kept in memory through the failed write.
  Report(AlarmAction("y", kNowMs / 1000 + 120));
  const AlarmParams saved = StoredAlarms();
  ASSERT_EQ(saved.alarms_size(), 1);
  EXPECT_EQ(saved.alarms(0).label(), "late");
}

// Feeds wrong, missing and extreme values through the same entry points as normal reports and
// fixes the answer for each one.
TEST_F(AlarmTimerManagerTest, MalformedInputGetsDefinedAnswers) {
  // Notify entries under a wrong type name or with bytes that do not parse are passed
  // over; a later interaction with a good entry is used.
  ConversationDelta delta;
  // Writes the type name and bytes directly instead of using PackTypedValue, so they can disagree.
  // Each call adds its own interaction to the shared delta.
  auto add_entry = [&delta](const std::string& name, const std::string& key,
                            const std::string& type_name, const std::string& bytes) {
    vocari::api::ClientInput* input =
        delta.add_interactions()->mutable_client_interaction()->mutable_client_input();
    input->set_input_name(name);
    vocari::api::Protobuf& value = (*input->mutable_params())[key];
    value.set_type_name(type_name);
    value.set_value(bytes);
  };
  AlarmParams good;
  *good.add_alarms() = MakeAlarm("a", Alarm::SNOOZED, "good");
  add_entry("alarm.NOTIFY", "alarm_params", "some.Other", good.SerializeAsString());
  add_entry("alarm.NOTIFY", "alarm_params", "vocari.api.params.AlarmParams", "\xff\xff\xff");
  // Right type and valid bytes, but under the input name for timers, so it does not count as an
  // alarm notice.
  add_entry("timer.NOTIFY", "alarm_params", "vocari.api.params.AlarmParams",
            good.SerializeAsString());
  delta.add_interactions();  // No client interaction at all.
  add_entry("alarm.NOTIFY", "alarm_params", "vocari.api.params.AlarmParams",
            good.SerializeAsString());
  DelayedAction action = AlarmAction("a", kNowMs / 1000 + 60);
  // Days outside 0..6 map by the same rule: 0 or less is Sunday, others d - 1.
  for (int32_t day : {-3, 0, 7, 100})
    action.mutable_recurrence()->add_days_of_week(day);
  Report(action, &delta);
  std::vector<AlarmTimerEvent> all = manager_->GetAllEvents();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].alarm.label, "good");
  EXPECT_EQ(all[0].alarm.state, AlarmState::SNOOZED);
  // -3 and 0 count as Sunday, which is 6. Day 7 also gives 6 through d - 1, and 100 gives 99,
  // since the upper end is not limited.
  EXPECT_THAT(all[0].alarm.recurrence_days, ElementsAre(6, 6, 6, 99));

  // Actions with missing fields: no type is ignored; no id, no time and no duration
  // is still tracked, with an empty message.
  DelayedAction untyped;
  untyped.set_id("u");
  Report(untyped);
  DelayedAction bare;
  bare.set_type("timer");
  log_.Clear();
  Report(bare);
  EXPECT_THAT(log_.MessagesAt(base::LOG_ERROR),
              Contains("Failed to find timer proto in internal storage"));
  all = manager_->GetAllEvents();
  // The alarm and the bare timer are listed; the untyped action is not.
  ASSERT_EQ(all.size(), 2u);
  const AlarmTimerEvent& timer = all[0].type == AlarmTimerEventType::TIMER ? all[0] : all[1];
  // An empty message has no status to take over, so the state is NONE.
  EXPECT_EQ(timer.timer.state, TimerState::NONE);
  EXPECT_EQ(timer.timer.original_duration_ms, 0);

  // Huge durations saturate instead of overflowing.
  Report(TimerAction("huge", kNowMs / 1000, INT64_MAX, true));
  // The helper leaves out negative durations, so the lowest value has to be set by hand
  // afterwards.
  DelayedAction tiny = TimerAction("tiny", kNowMs / 1000, -1, true);
  tiny.mutable_duration()->set_seconds(INT64_MIN);
  Report(tiny);
  for (const AlarmTimerEvent& e : manager_->GetAllEvents()) {
    // Ids follow the order of first reports: 0 is the alarm, 1 the bare timer, 2 "huge" and 3
    // "tiny". The first two are not part of this check.
    if (e.type != AlarmTimerEventType::TIMER || e.timer.timer_id < 2)
      continue;
    EXPECT_EQ(e.timer.original_duration_ms, e.timer.timer_id == 2 ? INT64_MAX : INT64_MIN);
  }

  // An oversized garbage store gives the warning and an empty map.
  ASSERT_TRUE(files_->WriteSecureFile(AlarmTimerManagerImpl::kTimerStorePath,
                                      std::string(2 << 20, '\xff')));
  // The store now holds 2 << 20 bytes, or 2097152, of data that does not parse. Clearing the log
  // leaves just the warnings of the restart.
  log_.Clear();
  Restart();
  EXPECT_THAT(log_.MessagesAt(base::LOG_WARNING), ElementsAre("Failed to restore timers proto."));
}

// Uses the type's own stream operator, so the expected warnings follow its format without spelling
// it out.
std::string Printed(const TimeOfDay& t) {
  std::ostringstream out;
  out << t;
  return out.str();
}
std::string Printed(const Date& d) {
  std::ostringstream out;
  out << d;
  return out.str();
}

// Checks that bad times stop before the scheduler is called, and that an accepted alarm is
// described the same way in the action, its fallback operation and the notify input.
TEST_F(AlarmTimerManagerTest, CreateAlarm) {
  struct Case {
    const char* name;
    TimeOfDay time;
    Date date;
    std::string label;
    std::string warning;  // Empty: sent.
  };
  const TimeOfDay kLate{23, 59, 59};
  const Date kTomorrow{2030, 1, 2};
  const std::string kPassed = "Can't set alarm on the time which has already passed. ";
  // The clock stands at midnight on 2030-01-01. Hours, minutes, seconds, months and days are tried
  // just past their limits. 31 February passes those range checks and is turned down by the later
  // check on the resulting time. "now itself" shows that the time must lie strictly ahead.
  const Case cases[] = {
      {"last second of tomorrow", kLate, kTomorrow, "", ""},
      {"with a label", {7, 0, 0}, kTomorrow, "Gym", ""},
      {"hour 24", {24, 0, 0}, kTomorrow, "", "Time of day is invalid: " + Printed(TimeOfDay{24, 0, 0})},
      {"minute 60", {1, 60, 0}, kTomorrow, "", "Time of day is invalid: " + Printed(TimeOfDay{1, 60, 0})},
      {"second 60", {1, 0, 60}, kTomorrow, "", "Time of day is invalid: " + Printed(TimeOfDay{1, 0, 60})},
      {"hour -1", {-1, 0, 0}, kTomorrow, "", "Time of day is invalid: " + Printed(TimeOfDay{-1, 0, 0})},
      {"month 0", kLate, {2030, 0, 2}, "", "Date is invalid: " + Printed(Date{2030, 0, 2})},
      {"month 13", kLate, {2030, 13, 2}, "", "Date is invalid: " + Printed(Date{2030, 13, 2})},
      {"day 0", kLate, {2030, 1, 0}, "", "Date is invalid: " + Printed(Date{2030, 1, 0})},
      {"day 32", kLate, {2030, 1, 32}, "", "Date is invalid: " + Printed(Date{2030, 1, 32})},
      {"year -1", kLate, {-1, 1, 2}, "", "Date is invalid: " + Printed(Date{-1, 1, 2})},
      {"31 February", kLate, {2031, 2, 31}, "",
       kPassed + Printed(kLate) + " " + Printed(Date{2031, 2, 31})},
      {"now itself", {0, 0, 0}, {2030, 1, 1}, "",
       kPassed + Printed(TimeOfDay{0, 0, 0}) + " " + Printed(Date{2030, 1, 1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the recorded calls, so a rejected case can show that it sent nothing.
    internal_.Clear();
    log_.Clear();
    manager_->CreateAlarm(c.time, c.date, c.label);
    if (!c.warning.empty()) {
      EXPECT_THAT(log_.MessagesAt(base::LOG_WARNING), ElementsAre(c.warning));
      EXPECT_THAT(internal_.executed(), IsEmpty());
      continue;
    }
    const vocari::api::client_op::SetSchedulerActionArgs set = LastSet();
    const DelayedAction& action = set.delayed_action();
    // The caller does not supply an id, so the test checks its length here and further down that
    // the alarm carries the same one.
    EXPECT_EQ(action.id().size(), 36u);
    EXPECT_EQ(action.type(), "alarm");
    // Counts days from 1 January 2030, so it holds for dates in that month. For 2 January at
    // 23:59:59 it adds 86400000 and 86399000 ms to kNowMs.
    const int64_t expected_ms = kNowMs + 86400000LL * (c.date.day - 1) +
                                (c.time.hour * 3600LL + c.time.minute * 60 + c.time.second) * 1000;
    EXPECT_EQ(action.fire_time().seconds(), expected_ms / 1000);
    // The action fires at one absolute time. The clock time and date the user chose are kept in
    // the alarm message instead.
    EXPECT_FALSE(action.has_time_pattern());
    EXPECT_FALSE(action.has_date_pattern());
    EXPECT_FALSE(action.has_duration());
    EXPECT_EQ(action.fallback_client_op().name(), "alarm.RING_ALARM");
    AlarmParams ring;
    ASSERT_TRUE(vocari::GetProtobufMapValue(action.fallback_client_op().args(), "alarm_params", &ring));
    ASSERT_EQ(ring.alarms_size(), 1);
    const Alarm& alarm = ring.alarms(0);
    EXPECT_EQ(alarm.id(), action.id());
    // The message holds milliseconds, while the action above holds whole seconds.
    EXPECT_EQ(alarm.fire_time(), expected_ms);
    EXPECT_EQ(alarm.time_pattern().hour(), c.time.hour);
    EXPECT_EQ(alarm.date_pattern().day(), c.date.day);
    EXPECT_EQ(alarm.status(), Alarm::SCHEDULED);
    EXPECT_EQ(alarm.has_label(), !c.label.empty());
    EXPECT_EQ(alarm.label(), c.label);
    // The notify input carries the same alarm.
    ASSERT_EQ(set.conversation_delta().interactions_size(), 1);
    const vocari::api::ClientInput& input =
        set.conversation_delta().interactions(0).client_interaction().client_input();
    EXPECT_EQ(input.input_name(), "alarm.NOTIFY");
    EXPECT_EQ(input.params().at("alarm_params").type_name(), "vocari.api.params.AlarmParams");
    // Equal bytes show that the notify input and the fallback operation carry the same alarm, not
    // just similar fields.
    EXPECT_EQ(input.params().at("alarm_params").value(), ring.SerializeAsString());
  }
}

// A snooze needs a ringing alarm with the given id. It cancels the sound and sends the alarm back
// to the scheduler under its old id with a later fire time.
TEST_F(AlarmTimerManagerTest, SnoozeAlarm) {
  const ConversationDelta delta = OneAlarm("a", Alarm::SCHEDULED, "wake");
  Report(AlarmAction("a", kNowMs / 1000 + 60), &delta);
  const ConversationDelta other = OneAlarm("b", Alarm::SCHEDULED, "");
  Report(AlarmAction("b", kNowMs / 1000 + 90), &other);

  // Nothing or a timer ringing.
  log_.Clear();
  manager_->SnoozeAlarm(0, 60);
  manager_->OnFiringEventStarted(TimeEvent("t", base::Time::FromJavaTime(kNowMs), "",
                                           base::Seconds(5), base::Time(), TimeEventCallback()));
  manager_->SnoozeAlarm(0, 60);
  manager_->OnFiringEventStarted(TimeEvent("a", base::Time::FromJavaTime(kNowMs), "wake",
                                           AlarmSchedule(7, 30, 0, 3, 4, 2030),
                                           TimeEventCallback()));
  // "a" has id 0 and is ringing, while id 1 belongs to "b", so the ids do not match and the snooze
  // is refused.
  manager_->SnoozeAlarm(1, 60);
  EXPECT_THAT(log_.MessagesAt(base::LOG_INFO),
              ElementsAre("No ringing alarm found", "No ringing alarm found",
                          "Can't snooze alarm which is not ringing now"));
  EXPECT_THAT(internal_.executed(), IsEmpty());
  // The refused calls leave the sound alone as well.
  EXPECT_EQ(player_->cancels, 0);

  struct Case {
    int32_t snooze_seconds;
    int32_t mask;
    int64_t snooze_ms;
  };
  // Zero and negative lengths fall back to 600 s, or 600000 ms; 300 s is used as given. The last
  // case adds a recurrence with bits 1 and 5 set.
  const Case cases[] = {{0, 0, 600000}, {-1, 0, 600000}, {300, 0, 300000}, {300, 0b100010, 300000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.snooze_seconds);
    // The last three arguments are month, day and year, as the date checks below confirm; the mask
    // is set separately.
    AlarmSchedule schedule(7, 30, 0, 3, 4, 2030);
    schedule.recurrence_mask = c.mask;
    manager_->OnFiringEventStarted(TimeEvent("a", base::Time::FromJavaTime(kNowMs), "wake",
                                             schedule, TimeEventCallback()));
    const int cancels = player_->cancels;
    manager_->SnoozeAlarm(0, c.snooze_seconds);
    EXPECT_EQ(player_->cancels, cancels + 1);
    const vocari::api::client_op::SetSchedulerActionArgs set = LastSet();
    const DelayedAction& action = set.delayed_action();
    EXPECT_EQ(action.id(), "a");
    EXPECT_EQ(action.fire_time().seconds(), (kNowMs + c.snooze_ms) / 1000);
    // The original 7:30 stays in the pattern although the fire time moves, so the snooze does not
    // change when the alarm is meant to ring.
    EXPECT_EQ(action.time_pattern().hour(), 7);
    EXPECT_EQ(action.time_pattern().minute(), 30);
    AlarmParams ring;
    ASSERT_TRUE(vocari::GetProtobufMapValue(action.fallback_client_op().args(), "alarm_params", &ring));
    const Alarm& alarm = ring.alarms(0);
    EXPECT_EQ(alarm.status(), Alarm::SNOOZED);
    EXPECT_EQ(alarm.fire_time(), kNowMs + c.snooze_ms);
    EXPECT_EQ(alarm.label(), "wake");
    // The mask decides which pattern is sent: a recurring alarm carries its days and no date, a
    // one-time alarm its date and no days. Bits 1 and 5 become days 1 and 5, with Sunday as 0 in
    // both forms.
    if (c.mask) {
      EXPECT_THAT(action.recurrence().days_of_week(), ElementsAre(1, 5));
      EXPECT_FALSE(action.has_date_pattern());
      EXPECT_THAT(alarm.recurrence().days_of_week(), ElementsAre(1, 5));
    } else {
      EXPECT_EQ(action.date_pattern().year(), 2030);
      EXPECT_EQ(action.date_pattern().month(), 3);
      EXPECT_EQ(action.date_pattern().day(), 4);
      EXPECT_FALSE(action.has_recurrence());
      EXPECT_EQ(alarm.date_pattern().day(), 4);
    }
  }

  // A refused snooze is logged when the scheduler answers; the ringing has stopped.
  log_.Clear();
  internal_.set_action_result(ActionResult{INTERNAL_ERROR, "busy"});
  // The alarm of the last case still counts as ringing here, because the fake player's Cancel does
  // not report a stop to the manager.
  manager_->SnoozeAlarm(0, 60);
  EXPECT_THAT(log_.MessagesAt(base::LOG_INFO), ElementsAre("Unable to snooze alarm: busy"));
}

// Goes through create, pause, resume and add time. The requests are never answered with a report,
// so the manager keeps the state of the last reports and each operation starts from there.
TEST_F(AlarmTimerManagerTest, TimerOperations) {
  // Creation.
  for (int32_t bad : {0, -1}) {
    log_.Clear();
    manager_->CreateTimer(bad, "x");
    EXPECT_THAT(log_.MessagesAt(base::LOG_WARNING),
                ElementsAre("New timer duration must be greater than zero"));
  }
  EXPECT_THAT(internal_.executed(), IsEmpty());
  struct Create {
    int32_t seconds;
    std::string label;
  };
  // 3000000 s is 3000000000 ms, more than a 32-bit int can hold, so this case fails if the
  // conversion is done in 32 bits.
  for (const Create& c : {Create{1, ""}, Create{3000000, "long"}}) {
    SCOPED_TRACE(c.seconds);
    manager_->CreateTimer(c.seconds, c.label);
    const vocari::api::client_op::SetSchedulerActionArgs set = LastSet();
    const DelayedAction& action = set.delayed_action();
    EXPECT_EQ(action.type(), "timer");
    EXPECT_EQ(action.duration().seconds(), c.seconds);
    EXPECT_EQ(action.fire_time().seconds(), (kNowMs + c.seconds * 1000LL) / 1000);
    EXPECT_TRUE(action.enabled());
    EXPECT_EQ(action.fallback_client_op().name(), "timer.RING_TIMER");
    TimerParams notified;
    const vocari::api::ClientInput& input =
        set.conversation_delta().interactions(0).client_interaction().client_input();
    EXPECT_EQ(input.input_name(), "timer.NOTIFY");
    ASSERT_TRUE(notified.ParseFromString(input.params().at("timer_params").value()));
    const Timer& timer = notified.timers(0);
    EXPECT_EQ(timer.id(), action.id());
    EXPECT_EQ(timer.original_duration(), c.seconds * 1000LL);
    EXPECT_EQ(timer.status(), Timer::RUNNING);
    EXPECT_EQ(timer.fire_time(), kNowMs + c.seconds * 1000LL);
    EXPECT_EQ(timer.has_label(), !c.label.empty());
    TimerParams ring;
    ASSERT_TRUE(vocari::GetProtobufMapValue(action.fallback_client_op().args(), "timer_params", &ring));
    // Both places must carry the same timer, so the serialized bytes are compared.
    EXPECT_EQ(ring.SerializeAsString(), notified.SerializeAsString());
  }

  // Event 0: an alarm; event 1: a running timer with 90.5 s left; event 2: paused.
  const ConversationDelta alarm = OneAlarm("a", Alarm::SCHEDULED, "");
  // The timers created above were requested but not reported, so they have no event id and this
  // alarm gets 0.
  Report(AlarmAction("a", kNowMs / 1000 + 60), &alarm);
  TimerParams timers;
  *timers.add_timers() = MakeTimer("run", Timer::RUNNING, "tea");
  *timers.add_timers() = MakeTimer("paused", Timer::PAUSED, "");
  const ConversationDelta delta = Notify("timer.NOTIFY", "timer_params", timers);
  Report(TimerAction("run", kNowMs / 1000 + 91, 300, true), &delta);
  Report(TimerAction("paused", 0, 90, false), &delta);
  // Moves the manager's clock after the reports: 91 s minus 0.5 s leaves the running timer with
  // 90500 ms.
  clock_.Advance(base::Milliseconds(500));

  internal_.Clear();
  log_.Clear();
  // Id 0 is an alarm and 9 is unknown. Timer 2 is already paused and timer 1 is still running, so
  // pausing the one and resuming the other is refused too.
  manager_->PauseTimer(0);
  manager_->ResumeTimer(0);
  manager_->AddTimeToTimer(0, 5);
  manager_->PauseTimer(9);
  manager_->PauseTimer(2);
  manager_->ResumeTimer(1);
  EXPECT_THAT(log_.MessagesAt(base::LOG_WARNING),
              ElementsAre("Event with ID 0 is not a timer", "Event with ID 0 is not a timer",
                          "Event with ID 0 is not a timer", "Failed to find an event for id 9",
                          "The timer 2 is not running now", "The timer has not been paused"));
  EXPECT_THAT(internal_.executed(), IsEmpty());

  // Pause with 90.5 s left.
  manager_->PauseTimer(1);
  {
    const vocari::api::client_op::SetSchedulerActionArgs set = LastSet();
    EXPECT_EQ(set.delayed_action().id(), "run");
    // The action holds whole seconds, so 90.5 s becomes 90. The notify message below keeps the
    // exact 90500 ms.
    EXPECT_EQ(set.delayed_action().duration().seconds(), 90);
    // A paused timer has no moment to fire at: the time is 0 and the action is disabled.
    EXPECT_EQ(set.delayed_action().fire_time().seconds(), 0);
    EXPECT_FALSE(set.delayed_action().enabled());
    TimerParams notified;
    ASSERT_TRUE(notified.ParseFromString(set.conversation_delta().interactions(0)
                                             .client_interaction().client_input()
                                             .params().at("timer_params").value()));
    EXPECT_EQ(notified.timers(0).remaining_duration(), 90500);
    EXPECT_EQ(notified.timers(0).original_duration(), 300000);
    EXPECT_EQ(notified.timers(0).status(), Timer::PAUSED);
    EXPECT_EQ(notified.timers(0).label(), "tea");
  }

  // Resume the paused one: its original becomes the remaining time.
  manager_->ResumeTimer(2);
  {
    const vocari::api::client_op::SetSchedulerActionArgs set = LastSet();
    EXPECT_EQ(set.delayed_action().duration().seconds(), 90);
    // The sum ends in half a second, which the integer division drops: 90500 ms after kNowMs
    // becomes 90 s.
    EXPECT_EQ(set.delayed_action().fire_time().seconds(), (kNowMs + 500 + 90000) / 1000);
    EXPECT_TRUE(set.delayed_action().enabled());
    TimerParams notified;
    ASSERT_TRUE(notified.ParseFromString(set.conversation_delta().interactions(0)
                                             .client_interaction().client_input()
                                             .params().at("timer_params").value()));
    EXPECT_EQ(notified.timers(0).original_duration(), 90000);
  }

  // Adding time: paused keeps it disabled; running moves the trigger; no NOTIFY.
  manager_->AddTimeToTimer(2, 60);
  {
    // No report followed the resume, so event 2 still counts as paused with 90 s left; adding 60
    // gives 150.
    const vocari::api::client_op::SetSchedulerActionArgs set = LastSet();
    EXPECT_EQ(set.delayed_action().fire_time().seconds(), 0);
    EXPECT_EQ(set.delayed_action().duration().seconds(), 150);
    EXPECT_FALSE(set.delayed_action().enabled());
    EXPECT_FALSE(set.has_conversation_delta());
    TimerParams ring;
    ASSERT_TRUE(vocari::GetProtobufMapValue(set.delayed_action().fallback_client_op().args(),
                                            "timer_params", &ring));
    EXPECT_EQ(ring.timers(0).remaining_duration(), 150000);
  }
  manager_->AddTimeToTimer(1, -30);
  {
    const vocari::api::client_op::SetSchedulerActionArgs set = LastSet();
    // Event 1 likewise still counts as running. Its reported trigger at 91 s moves back by 30 to
    // 61, whatever the clock says now.
    EXPECT_EQ(set.delayed_action().fire_time().seconds(), kNowMs / 1000 + 91 - 30);
    // The duration is changed by the same amount as the trigger: 300 - 30 = 270.
    EXPECT_EQ(set.delayed_action().duration().seconds(), 270);
    EXPECT_TRUE(set.delayed_action().enabled());
    EXPECT_FALSE(set.has_conversation_delta());
    TimerParams ring;
    ASSERT_TRUE(vocari::GetProtobufMapValue(set.delayed_action().fallback_client_op().args(),
                                            "timer_params", &ring));
    EXPECT_EQ(ring.timers(0).fire_time(), (kNowMs / 1000 + 61) * 1000);
    EXPECT_EQ(ring.timers(0).label(), "tea");
  }

  // An expired running timer.
  clock_.Advance(base::Seconds(100));
  log_.Clear();
  // The clock is now 100.5 s past the start, beyond the reported trigger at 91 s. The shortened
  // time above does not count, because it was not reported back.
  manager_->PauseTimer(1);
  EXPECT_THAT(log_.MessagesAt(base::LOG_WARNING), ElementsAre("The timer has already expired"));
}

// Uses a real thread in place of the mock runner, to cover calls from another thread, the release
// of listeners and the places from which a manager can be destroyed.
TEST(AlarmTimerManagerThreadTest, ListenersAndDestruction) {
  char dir_template[] = "/tmp/alarm_timer_thread_test.XXXXXX";
  ASSERT_TRUE(mkdtemp(dir_template));
  vocari::FileProviderImpl files(std::string("{\"platform_config\":{\"root_path\":\"") +
                                 dir_template + "/\"}}");
  FilesPlatform platform(&files);
  base::SimpleTestClock clock;
  test::FakeVocariManagerInternal internal;
  base::Thread activity("ActivityThread");
  ASSERT_TRUE(activity.Start());
  FakeSoundPlayer player(activity.task_runner());
  // Tasks run in the order they were posted, so once the signal arrives the tasks queued before it
  // have finished. The time limit turns a stuck thread into a failed check instead of a hanging
  // test.
  auto flush = [&] {
    base::WaitableEvent done;
    activity.task_runner()->PostTask(
        FROM_HERE, base::BindOnce(&base::WaitableEvent::Signal, base::Unretained(&done)));
    return done.TimedWait(base::Seconds(30));
  };

  // Registered from this thread: in place only once the posted registration ran.
  ListenerCounts first, second, ringing;
  auto manager = std::make_unique<AlarmTimerManagerImpl>(&internal, &player, &platform, &clock,
                                                         activity.task_runner());
  // Holds the activity thread, so the registrations and the stop notice below stay queued until
  // the test lets it go.
  base::WaitableEvent release_thread;
  activity.task_runner()->PostTask(
      FROM_HERE, base::BindOnce(&base::WaitableEvent::Wait, base::Unretained(&release_thread)));
  manager->RegisterEventListener(Listener(&first));
  manager->RegisterEventListener(Listener(&second));
  manager->RegisterRingingStateListener(Listener(&ringing));
  manager->OnFiringEventStopped();
  // The thread is still blocked, so nothing that was posted can have run yet.
  EXPECT_EQ(ringing.runs, 0);
  release_thread.Signal();
  ASSERT_TRUE(flush());
  // The registration was queued ahead of the stop notice, so the listener is in place when the
  // notice arrives.
  EXPECT_EQ(ringing.runs, 1);
  EXPECT_EQ(first.runs, 0);

  // Destroyed from this thread: waits for the thread, listeners released once.
  manager.reset();
  // Read without a flush: the destructor has waited, so the releases are complete when reset
  // returns.
  EXPECT_EQ(first.releases, 1);
  EXPECT_EQ(second.releases, 1);
  EXPECT_EQ(ringing.releases, 1);

  // A listener whose registration is still queued when the manager goes is released
  // and never run.
  ListenerCounts late;
  manager = std::make_unique<AlarmTimerManagerImpl>(&internal, &player, &platform, &clock,
                                                    activity.task_runner());
  manager->RegisterEventListener(Listener(&late));
  manager.reset();
  // Lets tasks left in the queue run, to show that they neither call the listener nor release it a
  // second time.
  ASSERT_TRUE(flush());
  EXPECT_EQ(late.releases, 1);
  EXPECT_EQ(late.runs, 0);

  // Destroyed on "ActivityThread" itself.
  manager = std::make_unique<AlarmTimerManagerImpl>(&internal, &player, &platform, &clock,
                                                    activity.task_runner());
  base::WaitableEvent destroyed;
  // Ownership moves into the task, so the destructor runs on the activity thread. Waiting there
  // for a task on the same thread would block forever, which the timed wait below would reveal.
  activity.task_runner()->PostTask(
      FROM_HERE, base::BindOnce(
                     [](std::unique_ptr<AlarmTimerManagerImpl> m, base::WaitableEvent* e) {
                       m.reset();
                       // Signalled after reset, so the test continues only once the destructor has
                       // returned.
                       e->Signal();
                     },
                     std::move(manager), base::Unretained(&destroyed)));
  ASSERT_TRUE(destroyed.TimedWait(base::Seconds(30)));

  // Destroyed after the thread stopped: no wait.
  base::test::ScopedLogCapture log(false);
  manager = std::make_unique<AlarmTimerManagerImpl>(&internal, &player, &platform, &clock,
                                                    activity.task_runner());
  // Stop joins the thread, so tasks posted afterwards do not run. A destructor that waited for one
  // would not return.
  activity.Stop();
  manager.reset();
  // The manager cannot clean up on its thread any more and says so with a single error.
  EXPECT_EQ(log.MessagesAt(base::LOG_ERROR).size(), 1u);
  std::string command = std::string("rm -rf '") + dir_template + "'";
  EXPECT_EQ(system(command.c_str()), 0);
}

}  // namespace
}  // namespace vocari_client
