#include "internal/vocari/controller/alarm_timer_manager_impl.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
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

const bool g_setup = [] {
  setenv("TZ", "UTC", 1);
  tzset();
  if (!vocari::ScrambledBlobKey::IsSet())
    vocari::ScrambledBlobKey::Set("alarm-timer-test-key");
  return true;
}();

class FakeSoundPlayer : public AlarmSoundPlayer {
 public:
  explicit FakeSoundPlayer(base::scoped_refptr<base::SequencedTaskRunner> runner)
      : AlarmSoundPlayer(AlarmOptions(), nullptr, nullptr, std::move(runner)) {}
  bool Cancel() override {
    ++cancels;
    if (on_cancel)
      on_cancel();
    return ringing;
  }
  int cancels = 0;
  bool ringing = false;
  std::function<void()> on_cancel;
};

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
  std::atomic<int> runs{0};
  std::atomic<int> releases{0};
};

AlarmTimerListener Listener(ListenerCounts* counts) {
  return AlarmTimerListener(
      counts, [](void* c) { ++static_cast<ListenerCounts*>(c)->runs; },
      [](void* c) { ++static_cast<ListenerCounts*>(c)->releases; });
}

DelayedAction AlarmAction(const std::string& id, int64_t fire_seconds) {
  DelayedAction action;
  action.set_id(id);
  action.set_type("alarm");
  action.mutable_fire_time()->set_seconds(fire_seconds);
  return action;
}

DelayedAction TimerAction(const std::string& id, int64_t fire_seconds, int64_t duration_seconds,
                          bool enabled) {
  DelayedAction action;
  action.set_id(id);
  action.set_type("timer");
  action.mutable_fire_time()->set_seconds(fire_seconds);
  if (duration_seconds >= 0)
    action.mutable_duration()->set_seconds(duration_seconds);
  action.set_enabled(enabled);
  return action;
}

Alarm MakeAlarm(const std::string& id, int status, const std::string& label) {
  Alarm alarm;
  alarm.set_id(id);
  alarm.set_status(static_cast<Alarm::Status>(status));
  if (!label.empty())
    alarm.set_label(label);
  return alarm;
}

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
  vocari::api::ClientInput* input =
      delta.add_interactions()->mutable_client_interaction()->mutable_client_input();
  input->set_input_name(input_name);
  vocari::PackTypedValue(params, &(*input->mutable_params())[key]);
  return delta;
}

ConversationDelta OneAlarm(const std::string& id, int status, const std::string& label) {
  AlarmParams params;
  *params.add_alarms() = MakeAlarm(id, status, label);
  return Notify("alarm.NOTIFY", "alarm_params", params);
}

class AlarmTimerManagerTest : public ::testing::Test {
 protected:
  AlarmTimerManagerTest() {
    char dir_template[] = "/tmp/alarm_timer_manager_test.XXXXXX";
    CHECK(mkdtemp(dir_template));
    dir_ = dir_template;
    files_ = std::make_unique<vocari::FileProviderImpl>(
        "{\"platform_config\":{\"root_path\":\"" + dir_ + "/\"}}");
    platform_ = std::make_unique<FilesPlatform>(files_.get());
    clock_.SetNow(base::Time::FromJavaTime(kNowMs));
    player_ = std::make_unique<FakeSoundPlayer>(runner_);
    Restart();
  }
  ~AlarmTimerManagerTest() override {
    manager_.reset();
    runner_->ClearPendingTasks();
    std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }

  // A new manager over the same files.
  void Restart() {
    manager_.reset();
    manager_ = std::make_unique<AlarmTimerManagerImpl>(&internal_, player_.get(), platform_.get(),
                                                       &clock_, runner_);
  }

  // The last ExecuteAction's SET arguments.
  vocari::api::client_op::SetSchedulerActionArgs LastSet() {
    vocari::api::client_op::SetSchedulerActionArgs set;
    std::vector<test::FakeVocariManagerInternal::Executed> executed = internal_.executed();
    EXPECT_FALSE(executed.empty());
    if (executed.empty())
      return set;
    EXPECT_EQ(executed.back().action_name, "scheduler.SET");
    EXPECT_TRUE(vocari::GetProtobufMapValue(executed.back().args, "scheduler_set_action_args", &set));
    return set;
  }

  std::string ReadStore(const char* path) { return files_->ReadSecureFile(path); }

  AlarmParams StoredAlarms() {
    AlarmParams params;
    EXPECT_TRUE(params.ParseFromString(
        vocari::UnwrapScrambledBlob(ReadStore(AlarmTimerManagerImpl::kAlarmStorePath))));
    return params;
  }
  TimerParams StoredTimers() {
    TimerParams params;
    EXPECT_TRUE(params.ParseFromString(
        vocari::UnwrapScrambledBlob(ReadStore(AlarmTimerManagerImpl::kTimerStorePath))));
    return params;
  }

  // Reports |action| as the scheduler module does and runs the notifications.
  void Report(const DelayedAction& action, const ConversationDelta* delta = nullptr) {
    manager_->OnDelayedActionUpdated(action, delta);
    runner_->RunUntilIdle();
  }

  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_ =
      base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  base::TestMockTimeTaskRunner::ScopedContext context_{runner_};
  base::test::ScopedLogCapture log_{false};
  std::string dir_;
  std::unique_ptr<vocari::FileProviderImpl> files_;
  std::unique_ptr<FilesPlatform> platform_;
  base::SimpleTestClock clock_;
  test::FakeVocariManagerInternal internal_;
  std::unique_ptr<FakeSoundPlayer> player_;
  std::unique_ptr<AlarmTimerManagerImpl> manager_;
};

TEST_F(AlarmTimerManagerTest, EmptyStoreGivesEmptyReads) {
  EXPECT_THAT(manager_->GetAllEvents(), IsEmpty());
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(manager_->GetNextEvent().type, AlarmTimerEventType::NONE);
  EXPECT_EQ(manager_->GetRingingEvent().type, AlarmTimerEventType::NONE);
  EXPECT_FALSE(manager_->StopRingingEvent());
  EXPECT_THAT(log_.messages(), IsEmpty());
}

TEST_F(AlarmTimerManagerTest, RingingRecords) {
  TimeEvent timer("t", base::Time::FromJavaTime(kNowMs + 5000), "tea", base::Seconds(300),
                  base::Time::FromJavaTime(kNowMs), TimeEventCallback());
  manager_->OnFiringEventStarted(timer);
  AlarmTimerEvent ringing = manager_->GetRingingEvent();
  EXPECT_EQ(ringing.type, AlarmTimerEventType::TIMER);
  EXPECT_EQ(ringing.timer.timer_id, 0);
  EXPECT_EQ(ringing.timer.state, TimerState::FIRED);
  EXPECT_EQ(ringing.timer.fire_time, kNowMs + 5000);
  EXPECT_EQ(ringing.timer.original_duration_ms, 300000);
  EXPECT_EQ(ringing.timer.label, "tea");
  std::vector<AlarmTimerEvent> all = manager_->GetAllEvents();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].type, AlarmTimerEventType::TIMER);
  EXPECT_EQ(all[0].timer.state, TimerState::FIRED);

  // Monday (bit 1) and Sunday (bit 0): Sunday first.
  TimeEvent alarm("a", base::Time::FromJavaTime(kNowMs), "wake",
                  AlarmSchedule(7, 0, 0, 0b11), TimeEventCallback());
  manager_->OnFiringEventStarted(alarm);
  ringing = manager_->GetRingingEvent();
  EXPECT_EQ(ringing.type, AlarmTimerEventType::ALARM);
  EXPECT_EQ(ringing.alarm.state, AlarmState::FIRED);
  EXPECT_THAT(ringing.alarm.recurrence_days, ElementsAre(6, 0));
  EXPECT_EQ(ringing.alarm.label, "wake");

  for (TimeEventType type : {TimeEventType::HOLD, TimeEventType::GENERIC_ACTION}) {
    TimeEvent other;
    other.id = "x";
    other.type = type;
    manager_->OnFiringEventStarted(other);
    EXPECT_EQ(manager_->GetRingingEvent().type, AlarmTimerEventType::NONE);
    EXPECT_THAT(manager_->GetAllEvents(), IsEmpty());
  }
}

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
  Report(AlarmAction("fired", kNowMs / 1000 + 60), &fired);
  EXPECT_EQ(manager_->GetAllEvents().size(), 1u);
  EXPECT_EQ(manager_->GetNextEvent().type, AlarmTimerEventType::NONE);
  TimerParams running;
  *running.add_timers() = MakeTimer("run", Timer::RUNNING, "");
  const ConversationDelta delta = Notify("timer.NOTIFY", "timer_params", running);
  Report(TimerAction("run", kNowMs / 1000 + 30, 30, true), &delta);
  const AlarmTimerEvent next = manager_->GetNextEvent();
  EXPECT_EQ(next.type, AlarmTimerEventType::TIMER);
  EXPECT_EQ(next.timer.fire_time, kNowMs + 30000);
}

TEST_F(AlarmTimerManagerTest, TrackingReports) {
  ListenerCounts events;
  manager_->RegisterEventListener(Listener(&events));

  // Ids in order of first report; a second report keeps its id.
  AlarmParams several;
  *several.add_alarms() = MakeAlarm("other", Alarm::SNOOZED, "no");
  *several.add_alarms() = MakeAlarm("a1", Alarm::SCHEDULED, "gym");
  const ConversationDelta delta = Notify("alarm.NOTIFY", "alarm_params", several);
  DelayedAction a1 = AlarmAction("a1", kNowMs / 1000 + 3600);
  a1.mutable_recurrence()->add_days_of_week(1);
  a1.mutable_recurrence()->add_days_of_week(0);
  Report(a1, &delta);
  TimerParams timers;
  *timers.add_timers() = MakeTimer("t1", Timer::PAUSED, "tea");
  const ConversationDelta timer_delta = Notify("timer.NOTIFY", "timer_params", timers);
  Report(TimerAction("t1", 0, 90, false), &timer_delta);
  EXPECT_EQ(events.runs, 2);

  std::vector<AlarmTimerEvent> all = manager_->GetAllEvents();
  ASSERT_EQ(all.size(), 2u);
  const AlarmTimerEvent& alarm_event = all[0].type == AlarmTimerEventType::ALARM ? all[0] : all[1];
  const AlarmTimerEvent& timer_event = all[0].type == AlarmTimerEventType::TIMER ? all[0] : all[1];
  EXPECT_EQ(alarm_event.alarm.alarm_id, 0);
  EXPECT_EQ(alarm_event.alarm.state, AlarmState::SCHEDULED);
  EXPECT_EQ(alarm_event.alarm.label, "gym");
  EXPECT_THAT(alarm_event.alarm.recurrence_days, ElementsAre(0, 6));
  EXPECT_EQ(timer_event.timer.timer_id, 1);
  EXPECT_EQ(timer_event.timer.state, TimerState::PAUSED);
  EXPECT_EQ(timer_event.timer.remaining_duration_ms, 90000);
  EXPECT_EQ(timer_event.timer.original_duration_ms, 0);
  EXPECT_EQ(timer_event.timer.label, "tea");

  // An update without delta, label or recurrence keeps what it had; the kept
  // message gives the state.
  Report(AlarmAction("a1", kNowMs / 1000 + 7200));
  all = manager_->GetAllEvents();
  const AlarmTimerEvent& updated = all[0].type == AlarmTimerEventType::ALARM ? all[0] : all[1];
  EXPECT_EQ(updated.alarm.alarm_id, 0);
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
      if (e.type != AlarmTimerEventType::TIMER)
        continue;
      EXPECT_EQ(e.timer.timer_id, 1);
      EXPECT_EQ(e.timer.original_duration_ms, c.original);
      EXPECT_EQ(e.timer.remaining_duration_ms, c.remaining);
    }
  }

  // A restart: the scheduler reports without delta; the store gives label and state.
  Restart();
  log_.Clear();
  Report(AlarmAction("a1", kNowMs / 1000 + 7200));
  all = manager_->GetAllEvents();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].alarm.alarm_id, 0);
  EXPECT_EQ(all[0].alarm.label, "gym");
  EXPECT_EQ(all[0].alarm.state, AlarmState::SCHEDULED);
  EXPECT_THAT(log_.messages(), IsEmpty());

  // Nothing kept and nothing in the delta: tracked with an empty message.
  Report(AlarmAction("unknown", kNowMs / 1000 + 60));
  EXPECT_THAT(log_.MessagesAt(base::LOG_ERROR),
              ElementsAre("Failed to find alarm proto in internal storage"));
  EXPECT_EQ(manager_->GetAllEvents().size(), 2u);

  // Another type is not tracked; its removal only warns.
  DelayedAction sleep = AlarmAction("s", 0);
  sleep.set_type("sleep_timer");
  Report(sleep);
  log_.Clear();
  manager_->OnDelayedActionRemoved(sleep);
  runner_->RunUntilIdle();
  EXPECT_THAT(log_.MessagesAt(base::LOG_WARNING),
              ElementsAre("Event not found for action id [Redacted PII]"));
  EXPECT_EQ(manager_->GetAllEvents().size(), 2u);
}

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
  events.runs = 0;

  // Triggered: hidden, no event notice.
  for (const char* id : {"once", "snoozy", "tm"}) {
    DelayedAction action = AlarmAction(id, 0);
    if (std::string(id) == "tm")
      action.set_type("timer");
    manager_->OnDelayedActionTriggered(action);
  }
  runner_->RunUntilIdle();
  EXPECT_THAT(manager_->GetAllEvents(), IsEmpty());
  EXPECT_EQ(events.runs, 0);

  // The timer rings and stops: gone from the maps and the blob at once.
  TimeEvent timer_event("tm", base::Time::FromJavaTime(kNowMs), "", base::Seconds(60),
                        base::Time::FromJavaTime(kNowMs), TimeEventCallback());
  manager_->OnFiringEventStarted(timer_event);
  runner_->RunUntilIdle();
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
    manager_->OnFiringEventStarted(alarm_event);
    manager_->OnFiringEventStopped();
  }
  Report(AlarmAction("snoozy", kNowMs / 1000 + 660));
  EXPECT_EQ(StoredAlarms().alarms_size(), 2);
  runner_->FastForwardBy(base::Seconds(9));
  EXPECT_EQ(StoredAlarms().alarms_size(), 2);
  runner_->FastForwardBy(base::Seconds(2));
  // The one-shot alarm that rang leaves memory and the blob; the snoozed one stays.
  const AlarmParams stored = StoredAlarms();
  ASSERT_EQ(stored.alarms_size(), 1);
  EXPECT_EQ(stored.alarms(0).id(), "snoozy");
  std::vector<AlarmTimerEvent> all = manager_->GetAllEvents();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].alarm.fire_time, kNowMs + 660000);

  // Stopping with nothing ringing still tells the ringing listeners.
  ringing.runs = 0;
  manager_->OnFiringEventStopped();
  runner_->RunUntilIdle();
  EXPECT_EQ(ringing.runs, 1);
}

TEST_F(AlarmTimerManagerTest, RemovalAndItsFailure) {
  TimerParams timers;
  *timers.add_timers() = MakeTimer("tm", Timer::RUNNING, "");
  const ConversationDelta delta = Notify("timer.NOTIFY", "timer_params", timers);
  Report(TimerAction("tm", kNowMs / 1000 + 60, 60, true), &delta);

  manager_->RemoveEvent(7);
  EXPECT_THAT(log_.MessagesAt(base::LOG_WARNING),
              ElementsAre("Failed to find matched action id for event 7"));
  EXPECT_THAT(internal_.executed(), IsEmpty());

  // The scheduler refuses the removal: the event comes back and can be removed again.
  internal_.set_action_result(ActionResult{INTERNAL_ERROR, "no"});
  manager_->RemoveEvent(0);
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
  manager_->PauseTimer(0);
  manager_->RemoveEvent(0);
  EXPECT_THAT(log_.MessagesAt(base::LOG_WARNING),
              ElementsAre("Event 0 is already being removed", "Event 0 is already being removed"));
  EXPECT_EQ(internal_.executed().size(), 1u);
  runner_->RunUntilIdle();
  EXPECT_EQ(manager_->GetAllEvents().size(), 1u);

  // Accepted this time; confirmed by the scheduler module.
  internal_.set_action_result(ActionResult{OK, ""});
  manager_->RemoveEvent(0);
  EXPECT_EQ(internal_.executed().size(), 2u);
  runner_->RunUntilIdle();
  EXPECT_THAT(manager_->GetAllEvents(), IsEmpty());
  manager_->OnDelayedActionRemoved(TimerAction("tm", 0, 0, true));
  runner_->RunUntilIdle();
  EXPECT_EQ(StoredTimers().timers_size(), 0);
  log_.Clear();
  manager_->RemoveEvent(0);
  EXPECT_THAT(log_.MessagesAt(base::LOG_WARNING),
              ElementsAre("Failed to find matched action id for event 0"));
}

TEST_F(AlarmTimerManagerTest, RemovingTheRingingAlarmStopsItFirst) {
  AlarmParams alarms;
  *alarms.add_alarms() = MakeAlarm("a", Alarm::SCHEDULED, "");
  const ConversationDelta delta = Notify("alarm.NOTIFY", "alarm_params", alarms);
  Report(AlarmAction("a", kNowMs / 1000 + 60), &delta);
  manager_->OnFiringEventStarted(
      TimeEvent("a", base::Time::FromJavaTime(kNowMs), "", AlarmSchedule(), TimeEventCallback()));
  size_t executed_at_cancel = 99;
  player_->on_cancel = [&] { executed_at_cancel = internal_.executed().size(); };
  manager_->RemoveEvent(0);
  EXPECT_EQ(player_->cancels, 1);
  EXPECT_EQ(executed_at_cancel, 0u);
  EXPECT_EQ(internal_.executed().size(), 1u);
}

TEST_F(AlarmTimerManagerTest, StoreRoundTripsAndRefusesDamage) {
  // A save then a restore gives the same maps.
  AlarmParams alarms;
  *alarms.add_alarms() = MakeAlarm("a", Alarm::SNOOZED, "gym");
  const ConversationDelta delta = Notify("alarm.NOTIFY", "alarm_params", alarms);
  Report(AlarmAction("a", kNowMs / 1000 + 60), &delta);
  const std::string blob = ReadStore(AlarmTimerManagerImpl::kAlarmStorePath);
  EXPECT_EQ(blob.compare(0, 12, "JKLMNOPQRSTU"), 0);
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
  plain.mutable_alarms(2)->clear_id();
  std::string version_1 = vocari::WrapScrambledBlob(plain.SerializeAsString());
  version_1[12] = 1;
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
    ASSERT_TRUE(files_->WriteSecureFile(AlarmTimerManagerImpl::kAlarmStorePath, c.blob));
    log_.Clear();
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
      const bool restored = !c.ids.empty();
      EXPECT_EQ(log_.Contains("Failed to find alarm proto in internal storage"), !restored);
      if (restored) {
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
  ASSERT_EQ(rmdir(alarm_file.c_str()), 0);
  Report(AlarmAction("y", kNowMs / 1000 + 120));
  const AlarmParams saved = StoredAlarms();
  ASSERT_EQ(saved.alarms_size(), 1);
  EXPECT_EQ(saved.alarms(0).label(), "late");
}

}  // namespace
}  // namespace vocari_client
