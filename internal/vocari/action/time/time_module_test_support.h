// What the alarm and timer module tests share: a real time-event scheduler on a
// mock-time runner in a pinned time zone, a real alarm sound player over a recording
// activity control, a recording manager-internal, an in-memory persist store and a
// recording display delegate, all writing into one ordered log.
#ifndef INTERNAL_VOCARI_ACTION_TIME_TIME_MODULE_TEST_SUPPORT_H_
#define INTERNAL_VOCARI_ACTION_TIME_TIME_MODULE_TEST_SUPPORT_H_

#include <stdlib.h>
#include <time.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/test/test_mock_time_task_runner.h"
#include "gtest/gtest.h"
#include "internal/vocari/action/action.h"
#include "internal/vocari/action/module_persist_store.h"
#include "internal/vocari/activity/alarm_activity_control.h"
#include "internal/vocari/config/action_context.h"
#include "internal/vocari/controller/testing/fake_vocari_manager_internal.h"
#include "internal/vocari/display/display_delegate.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "internal/vocari/scheduler/alarm_sound_player.h"
#include "internal/vocari/scheduler/time_event.h"
#include "internal/vocari/scheduler/time_event_scheduler.h"
#include "shared/proto/device_actions_response_args.pb.h"
#include "shared/proto/display_protocol.pb.h"
#include "shared/utils/power/power_manager.h"
#include "shared/utils/scrambled_blob/scrambled_blob.h"

namespace vocari_client {
namespace test {

using Strings = std::vector<std::string>;

// MemoryPersistStore both wraps and unwraps with this key, so a test that seeds a blob by hand has
// to wrap it with the same one.
constexpr char kTestStoreKey[] = "test store key";

// The TZ variable belongs to the whole process, so the pinned zone affects every thread while an
// instance lives. Nested instances must be destroyed in reverse order, or the wrong zone comes
// back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    const char* old = getenv("TZ");
    // An unset TZ and an empty one mean different things, so the destructor needs this flag as
    // well as the old text.
    had_old_ = old != nullptr;
    // Copied before setenv runs, because the pointer from getenv may be invalid once the variable
    // changes.
    if (had_old_)
      old_ = old;
    setenv("TZ", tz, 1);
    // The C library caches the zone; without this call local-time conversions could go on using
    // the old one.
    tzset();
  }
  ~ScopedTimeZone() {
    if (had_old_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_old_ = false;
  std::string old_;
};

// Hands out the one mock-time runner for every request and ignores the kind, name and companion
// duration. Work the scheduler posts through the factory therefore runs only when a test advances
// the mock clock.
class FixedRunnerFactory : public PowerTaskRunnerFactory {
 public:
  FixedRunnerFactory(PowerManager* power_manager,
                     base::scoped_refptr<base::SequencedTaskRunner> runner)
      : PowerTaskRunnerFactory(power_manager), runner_(std::move(runner)) {}
  base::scoped_refptr<base::SequencedTaskRunner> CreateTaskRunner(
      base::scoped_refptr<base::SequencedTaskRunner> task_runner, int kind,
      const std::string& name, base::TimeDelta companion_duration) override {
    return runner_;
  }

 private:
  base::scoped_refptr<base::SequencedTaskRunner> runner_;
};

class RecordingActivityControl : public AlarmActivityControl {
 public:
  explicit RecordingActivityControl(Strings* log) : log_(log) {}
  void StartAlarmSound(const TimeEvent& event) override {
    log_->push_back("StartAlarmSound " + event.id);
  }
  void CancelTimerAlarmActivity() override { log_->push_back("CancelTimerAlarmActivity"); }

 private:
  // Not owned. The environment declares its log ahead of the recorders, so it is built before them
  // and destroyed after them.
  Strings* const log_;
};

// Logs every device command as "<command short name>" and keeps its payload.
class RecordingManagerInternal : public FakeVocariManagerInternal {
 public:
  explicit RecordingManagerInternal(Strings* log) : log_(log) {}
  void ExecuteAction(const std::string& action_name, const ActionContext& context,
                     ActionDoneCallback done) override {
    vocari::api::client_op::DeviceActionsResponseArgs args;
    if (action_name == "sdk_actions.EXECUTE" &&
        GetActionArgs(context, "device_actions_response", &args)) {
      const std::string& json = args.device_action_json();
      // The short name is the text between this marker and the next quote. The marker has 35
      // characters, so if it is found at 10 the name starts at 45, and a closing quote at 48 gives
      // a length of 48 - 10 - 35 = 3. Without the marker the name is "?"; only the first command
      // in the JSON is looked at.
      const std::string marker = "\"command\":\"action.devices.commands.";
      const size_t at = json.find(marker);
      std::string name = at == std::string::npos
                             ? "?"
                             : json.substr(at + marker.size(),
                                           json.find('"', at + marker.size()) - at - marker.size());
      // Logged before the base class receives the done callback, so entries that callback adds
      // come after the command that caused them.
      log_->push_back(name);
      commands.push_back({name, args.action_type(), json});
    } else {
      log_->push_back("action " + action_name);
    }
    FakeVocariManagerInternal::ExecuteAction(action_name, context, std::move(done));
  }

  struct Command {
    std::string name;
    std::string action_type;
    std::string json;
  };
  // Holds parsed device commands only. Other actions go to the log alone, so indexes here don't
  // match positions in the log.
  std::vector<Command> commands;

 private:
  Strings* const log_;
};

// Keeps module state as wrapped bytes instead of live messages, so a save followed by a restore
// exercises serialization and the envelope too.
class MemoryPersistStore : public ModulePersistStore {
 public:
  bool Restore(ActionModule* module, google::protobuf::MessageLite* message) override {
    // A simulated failure returns before the message is touched, and the caller sees it still
    // empty.
    if (fail_restore)
      return false;
    // Indexing the map inserts an empty blob for a module that has not saved yet, so a restore can
    // add an entry to blobs.
    return message->ParseFromString(
        vocari::UnwrapScrambledBlob(blobs[module->GetName()], kTestStoreKey));
  }
  bool Save(ActionModule* module) override {
    ++saves;
    // The state is pulled from the module at this moment, so a module has to apply its changes
    // before it calls Save.
    const std::vector<ModuleContext> contexts = module->GetModuleContexts();
    // With no contexts an empty string is wrapped and stored. Removing the last timer thus
    // overwrites the earlier blob instead of leaving the old timers in it.
    blobs[module->GetName()] =
        vocari::WrapScrambledBlob(contexts.empty() ? "" : contexts[0].value, kTestStoreKey);
    return true;
  }
  template <typename T>
  T Saved(const std::string& module_name) {
    T message;
    // A parse failure marks the test as failed but does not stop it; the caller still gets the
    // message back.
    EXPECT_TRUE(message.ParseFromString(
        vocari::UnwrapScrambledBlob(blobs[module_name], kTestStoreKey)));
    return message;
  }

  // Keyed by module name. It is public so that a test can fill it before building a module whose
  // constructor restores.
  std::map<std::string, std::string> blobs;
  int saves = 0;
  bool fail_restore = false;
};

// Records timer updates only. The remaining overrides do nothing or return null or false, so alarm
// updates leave no trace in the log.
class RecordingDisplayDelegate : public DisplayDelegate {
 public:
  explicit RecordingDisplayDelegate(Strings* log)
      : DisplayDelegate(nullptr), log_(log) {}
  void SendTimersUpdate(const vocari::display::VocariEvent_TimersUpdateEvent& event) override {
    log_->push_back("SendTimersUpdate");
    updates.push_back(event);
  }
  void OnDisplayRequest(const std::string&) override {}
  DisplayForwardingModule* GetForwardingModule() override { return nullptr; }
  ErasedAudioInputObserver* GetErasedAudioInputObserver() override { return nullptr; }
  bool SupportsPlatformFeedback() override { return false; }
  bool GetCapabilityFlag2() override { return false; }
  bool IsPersistentDisplayEnabled() override { return false; }
  void GetDeviceCapabilities(vocari::api::DeviceCapabilities*) override {}
  void GetDeviceProperties(vocari::api::params::DeviceProperties*) override {}
  void ExecuteClientOp(const vocari::api::Interaction&, const vocari::api::ConversationParams&,
                       base::OnceCallback<void(bool)>) override {}
  void SendServerResult(const vocari::api::ConversationDelta&) override {}
  void SendPlatformFeedback(const std::string&, const std::string&,
                            const std::vector<FeedbackLink>&,
                            const std::string&, const std::string&, const std::string&,
                            const Strings&, bool, bool, int32_t) override {}
  void SendAlarmsUpdate(const vocari::display::VocariEvent_AlarmsUpdateEvent&) override {}
  void SendSpeechLevelEvent(float) override {}
  void OnNewAuthTokens(const std::vector<std::pair<std::string, std::string>>&) override {}
  void SendConfigUpdate(const InternalConfig&) override {}

  std::vector<vocari::display::VocariEvent_TimersUpdateEvent> updates;

 private:
  Strings* const log_;
};

// The collaborators of both modules. The runner's clocks start at |start| (Unix
// seconds) in |zone|.
class TimeModuleEnvironment {
 public:
  // Members are built in declaration order, not in the order written here: the zone is set first,
  // then the log, then the runner that the rest depend on. The tick clock starts at one second
  // because a zero TimeTicks counts as null.
  TimeModuleEnvironment(int64_t start, const char* zone)
      : zone_(zone),
        runner_(base::MakeRefCounted<base::TestMockTimeTaskRunner>(
            base::Time::FromUnixSeconds(start), base::TimeTicks() + base::TimeDelta::FromSeconds(1))),
        context_(runner_),
        factory_(&power_manager_, runner_),
        scheduler_(&metrics_, &factory_, runner_->GetMockClock()),
        activity_(&log_),
        manager_(&log_),
        player_(AlarmSoundPlayer::Create(AlarmOptions(), &manager_, &activity_)),
        display_(&log_) {}
  // Queued tasks may point at the members below, so they are dropped, not run, before those
  // members go away. Modules built on this environment hold raw pointers into it and must be
  // destroyed first.
  ~TimeModuleEnvironment() { runner_->ClearPendingTasks(); }

  // Give this clock to a module under test, so that its idea of now moves with the runner.
  const base::Clock* clock() const { return runner_->GetMockClock(); }
  base::Time Now() const { return runner_->Now(); }

  ScopedTimeZone zone_;
  Strings log_;
  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_;
  // Makes the mock runner the current one for this thread; TimerModule's restore looks it up to
  // post its first update.
  base::TestMockTimeTaskRunner::ScopedContext context_;
  monitoring::MetricsManager metrics_;
  PowerManager power_manager_{nullptr};
  FixedRunnerFactory factory_;
  TimeEventScheduler scheduler_;
  RecordingActivityControl activity_;
  RecordingManagerInternal manager_;
  std::unique_ptr<AlarmSoundPlayer> player_;
  MemoryPersistStore store_;
  RecordingDisplayDelegate display_;
};

// Runs |action_name| with |args| (or none) on |module| and returns what it reports;
// a deferred update is run at once.
inline ActionResult RunAction(ActionModule* module, const std::string& action_name,
                              const google::protobuf::MessageLite* args,
                              const std::string& key) {
  ActionContext::Builder builder;
  // Leaving the argument out lets a test reach a module's missing-arguments path.
  if (args)
    builder.AddArg(key, *args);
  std::unique_ptr<ActionContext> context = builder.Build();
  std::vector<ActionResult> results;
  // The report callback writes through a pointer to the local vector, so the action has to report
  // before this function returns.
  std::unique_ptr<LegacyActionHandle> handle = module->HandleAction(
      action_name, *context, false, base::BindRepeating([] {}),
      base::BindRepeating([](std::vector<ActionResult>* out,
                             const ActionResult& r) { out->push_back(r); },
                          &results));
  // A handle comes back only for deferred work; actions finished inside HandleAction return null
  // and have already reported.
  if (handle)
    handle->Run();
  // Catches an action that reports twice as well as one that stays silent. The fallback result
  // avoids indexing an empty vector.
  EXPECT_EQ(results.size(), 1u) << action_name;
  return results.empty() ? ActionResult{-1, "not reported"} : results[0];
}

}  // namespace test
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTION_TIME_TIME_MODULE_TEST_SUPPORT_H_
