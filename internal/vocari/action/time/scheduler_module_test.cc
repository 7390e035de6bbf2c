/*
 * Drives the module on a mock-time runner and checks its four outputs: client inputs seen by the
 * fake manager, observer calls, the stored record and published monitoring events. The shared
 * fixture builds the clocks, the power managers and the time-event scheduler, then the module on
 * top, and repeats each test for the firing modes its suite lists. Requests go in through
 * HandleAction, virtual time is moved forward, and the recorded strings are compared in order.
 * Init must precede the module's construction, and events reach the test only once the runner has
 * run. The last test leaves the fixture and checks the stored bytes through a real file.
 */
#include "internal/vocari/action/time/scheduler_module.h"

#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/test_mock_time_task_runner.h"
#include "base/time/clock.h"
#include "contrib/platform/file/file_provider_impl.h"
#include "contrib/platform/system_provider.h"
#include "gtest/gtest.h"
#include "internal/vocari/action/module_persist_store.h"
#include "internal/vocari/action/time/delayed_action_observer.h"
#include "internal/vocari/config/action_context.h"
#include "internal/vocari/controller/testing/fake_vocari_manager_internal.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "internal/vocari/monitoring/monitoring_event.h"
#include "internal/vocari/scheduler/stepped_test_clock.h"
#include "internal/vocari/scheduler/time_event_scheduler.h"
#include "shared/proto/client_op.pb.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/datetime_type.pb.h"
#include "shared/proto/scheduler_args.pb.h"
#include "shared/proto/scheduler_input.pb.h"
#include "shared/proto/scheduler_params.pb.h"
#include "shared/utils/power/power_manager.h"
#include "shared/utils/scrambled_blob/scrambled_blob.h"

namespace vocari_client {
namespace {

using monitoring::TimeEventSchedulerEvent;
using test::FakeVocariManagerInternal;
using vocari::api::ConversationDelta;
using vocari::api::core_types::DelayedAction;
using vocari::api::params::SchedulerParams;
using Strings = std::vector<std::string>;

constexpr char kStoreKey[] = "store key";
// 2020-09-13 12:26:40 UTC, a Sunday.
constexpr int64_t kStart = 1600000000;
// The Monday after, 07:00:00 UTC.
constexpr int64_t kFirstMonday7am = 1600066800;
// 604800 s. The fixture pins the zone to UTC, which has no daylight saving, so consecutive weekly
// occurrences lie exactly this far apart.
constexpr int64_t kWeek = 7 * 24 * 3600;

base::TimeDelta Seconds(int64_t s) {
  return base::TimeDelta::FromSeconds(s);
}

// Build turns the mode into the module's power manager: one made without a hook, one made with
// FakePowerHook, or a null pointer, which puts the module on the time-event scheduler.
enum class Mode { kPowerManager, kPowerManagerWithHook, kTimeEventScheduler };

// gtest appends the returned text to the test name, so each mode needs its own non-empty, purely
// alphanumeric string.
std::string ModeName(const testing::TestParamInfo<Mode>& info) {
  switch (info.param) {
    case Mode::kPowerManager:
      return "PowerManager";
    case Mode::kPowerManagerWithHook:
      return "PowerManagerWithHook";
    case Mode::kTimeEventScheduler:
      return "TimeEventScheduler";
  }
  // Not reached for the three enumerators; it gives the function a return value on every path.
  return "";
}

// Hands the time-event scheduler the test's runner instead of its thread's.
class FixedRunnerFactory : public PowerTaskRunnerFactory {
 public:
  // The power manager is passed on just to construct the base class; the override below does not
  // use it.
  FixedRunnerFactory(PowerManager* power_manager,
                     base::scoped_refptr<base::SequencedTaskRunner> runner)
      : PowerTaskRunnerFactory(power_manager), runner_(std::move(runner)) {}
  base::scoped_refptr<base::SequencedTaskRunner> CreateTaskRunner(
      base::scoped_refptr<base::SequencedTaskRunner> task_runner, int kind,
      const std::string& name, base::TimeDelta companion_duration) override {
    // All arguments are ignored, so every event of the scheduler runs on the mock runner and is
    // reached by moving virtual time.
    return runner_;
  }

 private:
  base::scoped_refptr<base::SequencedTaskRunner> runner_;
};

// The host's wake-up hook: accepts every request and runs its callable on the mock
// runner after the requested delay, moved once by |shift_once|.
class FakePowerHook : public vocari::SystemProviderChild {
 public:
  explicit FakePowerHook(base::scoped_refptr<base::TestMockTimeTaskRunner> runner)
      : runner_(std::move(runner)) {}

  // Records the request as the module made it, then posts the callable with the shifted delay.
  // Tests can therefore check the requested delay and the module's reaction to a wrong wake-up
  // separately.
  int64_t ScheduleWakeUp(int64_t delay_ms, int64_t companion_ms,
                         vocari::PortableCallback<> callback) override {
    delays_ms.push_back(delay_ms);
    companions_ms.push_back(companion_ms);
    // With a request of 60000 ms and a shift of -30 s the callable runs after 30 s, while
    // delays_ms still shows 60000.
    base::TimeDelta delay = base::TimeDelta::FromMilliseconds(delay_ms) + shift_once;
    // The shift is used up here, so the request the module makes in answer to a mistimed wake-up
    // runs on time. Without the reset an early wake-up would be followed by another early one.
    shift_once = base::TimeDelta();
    // A shift larger than the request would give a negative delay: 10 s shifted by -30 s is -20 s,
    // which becomes an immediate run.
    if (delay < base::TimeDelta())
      delay = base::TimeDelta();
    // Moved into shared storage so that the posted closure owns the callable until it runs, after
    // this call has returned.
    auto callable = std::make_shared<vocari::PortableCallback<>>(std::move(callback));
    runner_->PostDelayedTask(
        FROM_HERE,
        base::BindOnce([](std::shared_ptr<vocari::PortableCallback<>> c) { c->RunOnce(); },
                       callable),
        delay);
    return 1;
  }
  void UnusedOperation1() override {}
  void AcquirePowerLock() override {}
  void ReleasePowerLock() override {}

  // Requested delays in call order, before any shift; a re-armed action adds another entry.
  std::vector<int64_t> delays_ms;
  std::vector<int64_t> companions_ms;
  // Added to the next request's delay and then cleared; negative wakes the module early, positive
  // late.
  base::TimeDelta shift_once;

 private:
  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_;
};

// Turns the three notifications into one ordered list of strings, so a test can compare both the
// calls and their order. It does not call back into the module, which holds its non-recursive lock
// during these calls.
class RecordingObserver : public DelayedActionObserver {
 public:
  void OnDelayedActionUpdated(const DelayedAction& action,
                              const ConversationDelta* delta) override {
    // The suffix shows that a delta pointer was passed: "updated a1 delta" for a Set with a
    // conversation delta, "updated a1" for one without.
    calls.push_back("updated " + action.id() + (delta ? " delta" : ""));
  }
  void OnDelayedActionTriggered(const DelayedAction& action) override {
    calls.push_back("triggered " + action.id());
  }
  void OnDelayedActionRemoved(const DelayedAction& action) override {
    calls.push_back("removed " + action.id());
  }
  Strings calls;
};

// Keeps the module's record in memory, in the scrambled envelope. Save asks the
// module for its context while the module holds its lock.
class MemoryPersistStore : public ModulePersistStore {
 public:
  bool Restore(ActionModule* module, google::protobuf::MessageLite* message) override {
    // Returns before the message is touched, so a failed restore hands the module nothing from the
    // blob.
    if (fail_restore)
      return false;
    return message->ParseFromString(vocari::UnwrapScrambledBlob(blob, kStoreKey));
  }
  bool Save(ActionModule* module) override {
    // Counted before the module is asked for its context. Tests compare this number to show that a
    // refused request does not save.
    ++saves;
    // This re-enters the module on the thread that is saving. The module has to recognise that
    // thread, or it would wait for the lock it already holds.
    const std::vector<ModuleContext> contexts = module->GetModuleContexts();
    // The first context's value is the serialized SchedulerParams, the same message type that the
    // module passes to Restore, so what is saved here can be read back by the next module.
    blob = vocari::WrapScrambledBlob(contexts.empty() ? "" : contexts[0].value, kStoreKey);
    return true;
  }
  // Decodes the last saved record. An unreadable record is reported as a test failure, not as an
  // empty result that might pass unnoticed.
  SchedulerParams Saved() const {
    SchedulerParams params;
    EXPECT_TRUE(params.ParseFromString(vocari::UnwrapScrambledBlob(blob, kStoreKey)));
    return params;
  }
  Strings SavedIds() const {
    Strings ids;
    // The message needs a name: looping over Saved().delayed_actions() directly would iterate over
    // a field of a temporary that is destroyed before the first step.
    const SchedulerParams saved = Saved();
    for (const DelayedAction& action : saved.delayed_actions())
      ids.push_back(action.id());
    return ids;
  }

  // Belongs to the fixture's store and not to the module, so it outlives module_.reset() and feeds
  // the next module's restore.
  std::string blob;
  int saves = 0;
  bool fail_restore = false;
};

// Unpacks the single parameter of a recorded client input as T. It also checks the declared type
// name, because bytes of another message type can happen to parse.
template <typename T>
T ParamOf(const FakeVocariManagerInternal::Voiceless& voiceless) {
  T message;
  auto it = voiceless.params.find("scheduler_input_params");
  EXPECT_NE(it, voiceless.params.end());
  // EXPECT_NE above does not stop the function, so the iterator is tested again before it is
  // dereferenced; a missing parameter yields a default message and a failed test.
  if (it != voiceless.params.end()) {
    EXPECT_EQ(it->second.type_name(), message.GetTypeName());
    EXPECT_TRUE(message.ParseFromString(it->second.value()));
  }
  EXPECT_EQ(voiceless.params.size(), 1u);
  return message;
}

// Owns everything the module borrows. Times of day are resolved in the process time zone, so the
// fixture sets that to UTC and puts the old setting back; without this "07:00" would mean
// different instants on different machines.
class SchedulerModuleTest : public testing::TestWithParam<Mode> {
 protected:
  SchedulerModuleTest() {
    const char* tz = getenv("TZ");
    // Being unset and being set to some value are remembered apart, because restoring them takes
    // different calls.
    had_tz_ = tz != nullptr;
    if (tz)
      old_tz_ = tz;
    // The old value has been copied by now, since setenv may invalidate the pointer that getenv
    // returned.
    setenv("TZ", "UTC", 1);
    // Makes the C library's local-time functions take up the new zone.
    tzset();
  }
  // Tears down from the borrower to the borrowed: the module first, then the scheduler it uses,
  // then the event subscription. Closures still queued on the runner are dropped afterwards, while
  // the hook, clocks and power managers still exist.
  ~SchedulerModuleTest() override {
    module_.reset();
    time_event_scheduler_.reset();
    subscription_.reset();
    if (runner_)
      runner_->ClearPendingTasks();
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

  // Everything but the module, with the clocks starting at |start_seconds|.
  void Init(int64_t start_seconds = kStart) {
    // Ticks begin at 1 s because a zero base::TimeTicks is the null value; no mock tick can then
    // be mistaken for "not set".
    runner_ = base::MakeRefCounted<base::TestMockTimeTaskRunner>(
        base::Time::FromUnixSeconds(start_seconds), base::TimeTicks() + Seconds(1));
    // Makes the mock runner the current one for this thread, so code that asks for the thread's
    // task runner also gets virtual time.
    context_ = std::make_unique<base::TestMockTimeTaskRunner::ScopedContext>(runner_);
    hook_ = std::make_unique<FakePowerHook>(runner_);
    plain_power_manager_ = std::make_unique<PowerManager>(nullptr);
    hooked_power_manager_ = std::make_unique<PowerManager>(hook_.get());
    factory_ = std::make_unique<FixedRunnerFactory>(plain_power_manager_.get(), runner_);
    // Wraps the runner's clock so that a test can set the wall time forward or back without moving
    // the runner's queue.
    wall_clock_ = std::make_unique<SteppedTestClock>(runner_->GetMockClock());
    // Keeps raw pointers to the metrics, the factory and the clock, all declared before it in the
    // fixture and so destroyed after it.
    time_event_scheduler_ =
        std::make_unique<TimeEventScheduler>(&metrics_, factory_.get(), wall_clock_.get());
    // Keeps the module's own events and skips those from other sources, as strings like "0
    // GENERIC_ACTION-a1". Delivery goes through runner_, so published_ is complete only after the
    // runner has run; tests call RunUntilIdle before they read or clear it.
    subscription_ = metrics_.Subscribe<TimeEventSchedulerEvent>(
        base::BindRepeating(
            [](Strings* published, const TimeEventSchedulerEvent& event) {
              if (event.source_name == "SchedulerModule")
                published->push_back(std::to_string(event.type) + " " + event.id);
            },
            &published_),
        runner_);
  }

  // Creates the module for the current mode. A test that needs another start time calls Init
  // first; otherwise the clocks start at kStart. A later call keeps the clocks, the store and the
  // scheduler, which is how a restart is played.
  void Build() {
    if (!runner_)
      Init();
    PowerManager* power_manager = nullptr;
    if (GetParam() == Mode::kPowerManager)
      power_manager = plain_power_manager_.get();
    else if (GetParam() == Mode::kPowerManagerWithHook)
      power_manager = hooked_power_manager_.get();
    // The new module is constructed, and restores its actions, before the assignment would destroy
    // an old one. Tests that build twice therefore reset module_ first, so that two modules never
    // share the store and the scheduler.
    module_ = std::make_unique<SchedulerModule>(&manager_, &observer_,
                                                time_event_scheduler_.get(), &store_,
                                                power_manager, runner_, &metrics_);
  }

  bool UsesPowerManager() const { return GetParam() != Mode::kTimeEventScheduler; }
  // The runner's wall time, without any step applied to wall_clock_. A test that steps the clock
  // has to ask wall_clock_ instead.
  base::Time Now() const { return runner_->Now(); }
  int64_t NowSeconds() const { return Now().ToUnixSeconds(); }

  // The fire time counts as present even when |seconds| is 0, since mutable_fire_time() creates
  // the field. An action without any time has to be built by hand.
  static DelayedAction ActionAt(const std::string& id, int64_t seconds,
                                const std::string& type = "alarm") {
    DelayedAction action;
    action.set_id(id);
    action.set_type(type);
    action.mutable_fire_time()->set_seconds(seconds);
    return action;
  }
  // Repeats at 07:00:00 on the given weekday, where 1 is Monday. No fire time is set, so the
  // module has to work out the first occurrence itself.
  static DelayedAction Weekly(const std::string& id, int32_t weekday) {
    DelayedAction action;
    action.set_id(id);
    action.set_type("reminder");
    action.mutable_time_pattern()->set_hour(7);
    action.mutable_time_pattern()->set_minute(0);
    action.mutable_time_pattern()->set_second(0);
    action.mutable_recurrence()->add_days_of_week(weekday);
    return action;
  }
  // Takes the action by value and returns the changed copy, so calls can be nested around
  // ActionAt.
  static DelayedAction WithFallback(DelayedAction action, const std::string& op_name,
                                    bool with_args) {
    vocari::api::ClientOp* op = action.mutable_fallback_client_op();
    op->set_name(op_name);
    // Without arguments the args field is left unset rather than set to an empty message, which
    // covers an operation that arrives with no args at all.
    if (with_args) {
      vocari::api::ProtobufMapEntry* entry = op->mutable_args()->add_entries();
      entry->set_key("timer_params");
      entry->mutable_value()->set_type_name("vocari.api.params.TimerParams");
      entry->mutable_value()->set_value("\x0a\x02" "id");
    }
    return action;
  }

  // For requests that must be answered inside HandleAction: it expects that no handle comes back.
  // A null |args| leaves the context empty and |key| unused.
  ActionResult Handle(const std::string& name, const std::string& key,
                      const google::protobuf::MessageLite* args) {
    ActionContext::Builder builder;
    if (args)
      builder.AddArg(key, *args);
    std::unique_ptr<ActionContext> context = builder.Build();
    // A start value that no test expects as an answer, so a callback that never ran shows up as a
    // wrong status.
    ActionResult result{-1, "not reported"};
    std::unique_ptr<LegacyActionHandle> handle = module_->HandleAction(
        name, *context, false, base::RepeatingClosure(),
        base::BindRepeating([](ActionResult* out, const ActionResult& r) { *out = r; },
                            &result));
    EXPECT_FALSE(handle) << name;
    return result;
  }

  // Sends "scheduler.SET" and runs the returned handle, checking that nothing is reported before
  // Run. The result is read right after Run, so the module has to report within that call.
  ActionResult Set(const DelayedAction& action, const ConversationDelta* delta = nullptr) {
    vocari::api::client_op::SetSchedulerActionArgs args;
    *args.mutable_delayed_action() = action;
    if (delta)
      *args.mutable_conversation_delta() = *delta;
    std::unique_ptr<ActionContext> context =
        ActionContext::Builder().AddArg("scheduler_set_action_args", args).Build();
    ActionResult result{-1, "not reported"};
    // Declared after |result|, so it is destroyed first and the callback's pointer to |result|
    // stays valid for the handle's whole life.
    std::unique_ptr<LegacyActionHandle> handle = module_->HandleAction(
        "scheduler.SET", *context, false, base::RepeatingClosure(),
        base::BindRepeating([](ActionResult* out, const ActionResult& r) { *out = r; },
                            &result));
    EXPECT_TRUE(handle);
    EXPECT_EQ(result.status, -1) << "nothing happens before the handle runs";
    if (handle)
      handle->Run();
    return result;
  }
  ActionResult Remove(const std::string& id) {
    vocari::api::client_op::RemoveSchedulerActionArgs args;
    args.set_delayed_action_id(id);
    return Handle("scheduler.REMOVE", "scheduler_remove_action_args", &args);
  }
  ActionResult OverrideFallback(const std::string& id) {
    vocari::api::client_op::OverrideSchedulerFallbackActionArgs args;
    args.set_delayed_action_id(id);
    return Handle("scheduler.OVERRIDE_FALLBACK", "scheduler_override_fallback_action_args",
                  &args);
  }

  // Matches by prefix, since recorded names carry the action type: "scheduler.TRIGGER" counts both
  // "scheduler.TRIGGER(alarm)" and "scheduler.TRIGGER(timer)". The count runs from the last
  // manager_.Clear().
  int CountVoiceless(const std::string& name) {
    int count = 0;
    for (const std::string& v : manager_.voiceless_names())
      count += v.rfind(name, 0) == 0;
    return count;
  }

  bool had_tz_ = false;
  std::string old_tz_;
  // Declared ahead of the scheduler and the subscription that use it, because members are
  // destroyed in reverse order.
  monitoring::MetricsManager metrics_;
  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_;
  std::unique_ptr<base::TestMockTimeTaskRunner::ScopedContext> context_;
  std::unique_ptr<FakePowerHook> hook_;
  std::unique_ptr<PowerManager> plain_power_manager_;
  std::unique_ptr<PowerManager> hooked_power_manager_;
  std::unique_ptr<FixedRunnerFactory> factory_;
  // The scheduler's and the module's wall clock: the runner's, plus any step.
  std::unique_ptr<SteppedTestClock> wall_clock_;
  std::unique_ptr<TimeEventScheduler> time_event_scheduler_;
  std::unique_ptr<monitoring::Subscription> subscription_;
  Strings published_;
  FakeVocariManagerInternal manager_;
  RecordingObserver observer_;
  MemoryPersistStore store_;
  // Last member, so even without the explicit reset in the destructor it would go before
  // everything it borrows.
  std::unique_ptr<SchedulerModule> module_;
};

// Only the power-manager modes.
class SchedulerModulePowerTest : public SchedulerModuleTest {};
// Only the power manager with the host's wake-up hook.
class SchedulerModuleHookTest : public SchedulerModuleTest {};

// The order and the version numbers are checked too, so adding or reordering an action has to be
// matched here.
TEST_P(SchedulerModuleTest, NameAndSupportedActions) {
  Build();
  EXPECT_EQ(module_->GetName(), "scheduler");
  const std::vector<ActionDescriptor> actions = module_->GetSupportedActions();
  ASSERT_EQ(actions.size(), 3u);
  const char* names[] = {"scheduler.SET", "scheduler.REMOVE", "scheduler.OVERRIDE_FALLBACK"};
  const int versions[] = {2, 2, 1};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(actions[i].action_name, names[i]);
    EXPECT_EQ(actions[i].version, versions[i]);
    EXPECT_EQ(actions[i].param_type_name, "");
    EXPECT_EQ(actions[i].param_value, "");
    EXPECT_FALSE(actions[i].supported_execution);
  }
}

// Covers the answers given without touching state. An unknown id is not an error for REMOVE or
// OVERRIDE_FALLBACK: both report OK and leave just a log line.
TEST_P(SchedulerModuleTest, ResultsAndMessages) {
  Build();
  vocari::api::client_op::RemoveSchedulerActionArgs remove_unknown;
  remove_unknown.set_delayed_action_id("unknown");
  vocari::api::client_op::OverrideSchedulerFallbackActionArgs override_unknown;
  override_unknown.set_delayed_action_id("unknown");
  struct Case {
    const char* name;
    const char* key;
    const google::protobuf::MessageLite* args;
    int32_t status;
    std::string message;
    std::string log;
  } cases[] = {
      {"scheduler.SET", "", nullptr, INVALID_ARGUMENT, "No action in arguments",
       "No action in arguments."},
      // An argument under the right key but of another type.
      {"scheduler.SET", "scheduler_set_action_args", &remove_unknown, INVALID_ARGUMENT,
       "No action in arguments", "No action in arguments."},
      {"scheduler.REMOVE", "", nullptr, INVALID_ARGUMENT, "No action in arguments",
       "No action in arguments."},
      {"scheduler.OVERRIDE_FALLBACK", "", nullptr, INVALID_ARGUMENT, "No action in arguments",
       "No action in arguments."},
      {"scheduler.PAUSE", "", nullptr, UNIMPLEMENTED, "Unknown action: scheduler.PAUSE",
       "Unable to handle action: scheduler.PAUSE"},
      {"scheduler.REMOVE", "scheduler_remove_action_args", &remove_unknown, OK, "",
       "No delayed action to remove"},
      {"scheduler.OVERRIDE_FALLBACK", "scheduler_override_fallback_action_args",
       &override_unknown, OK, "",
       "Received delayed action from server, fallback action not found"},
  };
  // The log capture is created afresh for every case, so a line logged for an earlier case cannot
  // satisfy a later one.
  for (const Case& c : cases) {
    base::test::ScopedLogCapture log(false);
    const ActionResult result = Handle(c.name, c.key, c.args);
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.message, c.message) << c.name;
    EXPECT_TRUE(log.Contains(c.log)) << c.name << ": " << c.log;
  }
  EXPECT_TRUE(manager_.voiceless().empty());
  EXPECT_TRUE(observer_.calls.empty());
  // Also shows that building a module did not write to the store.
  EXPECT_EQ(store_.saves, 0);
}

// Checks both sides of the 5 s tolerance: 3 s late is accepted and fires at once, 6 s late is
// refused without any trace in the store, the observer or the service.
TEST_P(SchedulerModuleTest, SetInThePast) {
  Build();
  // Three seconds late still fires, at once.
  ASSERT_EQ(Set(ActionAt("late", NowSeconds() - 3)).status, OK);
  runner_->RunUntilIdle();
  EXPECT_EQ(manager_.voiceless_names(),
            (Strings{"scheduler.UPDATE(alarm)", "scheduler.TRIGGER(alarm)",
                     "scheduler.REMOVE(alarm)"}));
  manager_.Clear();
  observer_.calls.clear();

  // The clock stands at 12:26:40, so 07:00 today has passed, and without a recurrence there is no
  // later day to move to. The request is expected to be refused as expired.
  DelayedAction time_of_day_only;
  time_of_day_only.set_id("tod");
  time_of_day_only.set_type("alarm");
  time_of_day_only.mutable_time_pattern()->set_hour(7);
  // Has neither a fire time, a duration nor a time of day. It is refused with the same message but
  // without the "expired" log line, which tells the two refusals apart.
  DelayedAction no_time;
  no_time.set_id("none");
  struct Case {
    DelayedAction action;
    bool expired_line;
  } cases[] = {
      {ActionAt("expired", NowSeconds() - 6), true},
      {time_of_day_only, true},
      {no_time, false},
  };
  // The late action above has already been saved, so the count is compared with this value and not
  // with zero.
  const int saves = store_.saves;
  for (const Case& c : cases) {
    base::test::ScopedLogCapture log(false);
    const ActionResult result = Set(c.action);
    EXPECT_EQ(result.status, INVALID_ARGUMENT) << c.action.id();
    EXPECT_EQ(result.message, "Failed to schedule delayed action: " + c.action.id());
    EXPECT_EQ(log.Contains("An expired event at "), c.expired_line) << c.action.id();
  }
  // An hour of virtual time would bring out a wake-up that was armed in spite of the refusal.
  runner_->FastForwardBy(Seconds(3600));
  EXPECT_TRUE(manager_.voiceless().empty());
  EXPECT_TRUE(observer_.calls.empty());
  EXPECT_EQ(store_.saves, saves);
  EXPECT_TRUE(module_->GetModuleContexts().size() == 1u);
  SchedulerParams params;
  ASSERT_TRUE(params.ParseFromString(module_->GetModuleContexts()[0].value));
  EXPECT_EQ(params.delayed_actions_size(), 0);
}

// A refused Set is not without effect when the id is already stored: the old action must go as
// well, or it would fire at a time the service has replaced.
TEST_P(SchedulerModuleTest, ExpiredSetOverAKnownActionRemovesIt) {
  Build();
  ASSERT_EQ(Set(ActionAt("known", NowSeconds() + 3600)).status, OK);
  ASSERT_EQ(Set(ActionAt("other", NowSeconds() + 3600)).status, OK);
  EXPECT_EQ(store_.SavedIds(), (Strings{"known", "other"}));
  manager_.Clear();
  observer_.calls.clear();
  // Delivers the events of the two Sets so that clear() removes them; what arrives later belongs
  // to the refused request.
  runner_->RunUntilIdle();
  published_.clear();

  EXPECT_EQ(Set(ActionAt("known", NowSeconds() - 6)).status, INVALID_ARGUMENT);
  EXPECT_EQ(observer_.calls, (Strings{"removed known"}));
  EXPECT_EQ(store_.SavedIds(), (Strings{"other"}));
  EXPECT_TRUE(manager_.voiceless().empty()) << "the service asked for it; it is not told";
  runner_->RunUntilIdle();
  // The modes differ in how the removal shows: with a power manager the module publishes one event
  // itself, otherwise the entry disappears from the scheduler's own list.
  if (UsesPowerManager()) {
    ASSERT_EQ(published_.size(), 1u);
    EXPECT_EQ(published_[0].substr(0, 2), "3 ");
  } else {
    EXPECT_TRUE(published_.empty());
    for (const TimeEvent& event : time_event_scheduler_->GetAllEvents()) {
      EXPECT_NE(event.id, "known");
    }
  }
  // Both actions were due after 3600 s, so a surviving wake-up for "known" would add a second
  // trigger.
  runner_->FastForwardBy(Seconds(7200));
  EXPECT_EQ(manager_.voiceless_names(),
            (Strings{"scheduler.TRIGGER(alarm)", "scheduler.REMOVE(alarm)"}));
  EXPECT_EQ(ParamOf<vocari::api::client_input::SchedulerTriggerInput>(manager_.voiceless()[0])
                .delayed_action()
                .id(),
            "other");
}

// Follows a 60 s timer from Set to removal, through all four outputs.
TEST_P(SchedulerModuleTest, OneShotTrigger) {
  Build();
  DelayedAction action;
  action.set_id("a1");
  action.set_type("timer");
  action.mutable_duration()->set_seconds(60);
  ConversationDelta delta;
  delta.add_interactions()->set_interaction_id(9);
  ASSERT_EQ(Set(action, &delta).status, OK);
  EXPECT_EQ(observer_.calls, (Strings{"updated a1 delta"}));
  ASSERT_EQ(manager_.voiceless_names(), (Strings{"scheduler.UPDATE(timer)"}));
  const auto update =
      ParamOf<vocari::api::client_input::SchedulerUpdateInput>(manager_.voiceless()[0]);
  // The fire time is filled in from the duration.
  EXPECT_EQ(update.delayed_action().fire_time().seconds(), kStart + 60);
  EXPECT_EQ(update.delayed_action().duration().seconds(), 60);
  EXPECT_EQ(update.conversation_delta().SerializeAsString(), delta.SerializeAsString());
  EXPECT_EQ(store_.Saved().delayed_actions(0).fire_time().seconds(), kStart + 60);

  // Stopping at 59 s and then moving 1 s pins the trigger to exactly kStart + 60.
  runner_->FastForwardBy(Seconds(59));
  EXPECT_EQ(manager_.voiceless().size(), 1u);
  runner_->FastForwardBy(Seconds(1));
  ASSERT_EQ(manager_.voiceless_names(),
            (Strings{"scheduler.UPDATE(timer)", "scheduler.TRIGGER(timer)",
                     "scheduler.REMOVE(timer)"}));
  const auto trigger =
      ParamOf<vocari::api::client_input::SchedulerTriggerInput>(manager_.voiceless()[1]);
  EXPECT_EQ(manager_.voiceless()[1].params.at("scheduler_input_params").type_name(),
            "vocari.api.client_input.SchedulerTriggerInput");
  EXPECT_EQ(trigger.delayed_action().id(), "a1");
  EXPECT_EQ(trigger.delayed_action().fire_time().seconds(), kStart + 60);
  EXPECT_EQ(
      ParamOf<vocari::api::client_input::SchedulerRemoveInput>(manager_.voiceless()[2])
          .delayed_action_id(),
      "a1");
  // The manager keeps a triggered timer until it is stopped: no removal here.
  EXPECT_EQ(observer_.calls, (Strings{"updated a1 delta", "triggered a1"}));
  EXPECT_TRUE(store_.SavedIds().empty());
  // Lets the runner deliver the events still queued for published_.
  runner_->RunUntilIdle();
  if (UsesPowerManager()) {
    ASSERT_EQ(published_.size(), 2u);
    EXPECT_EQ(published_[0], "0 GENERIC_ACTION-a1");
    EXPECT_EQ(published_[1], "3 GENERIC_ACTION-a1");
  } else {
    EXPECT_TRUE(published_.empty());
  }
}

// Monday 07:00 is 66800 s after kStart. Each firing has to report the occurrence that is due and
// then an update with the following one, and save that later time.
TEST_P(SchedulerModuleTest, WeeklyActionFiresEveryWeek) {
  Build();
  ASSERT_EQ(Set(Weekly("w1", 1)).status, OK);
  ASSERT_EQ(manager_.voiceless().size(), 1u);
  EXPECT_EQ(ParamOf<vocari::api::client_input::SchedulerUpdateInput>(manager_.voiceless()[0])
                .delayed_action()
                .fire_time()
                .seconds(),
            kFirstMonday7am);
  manager_.Clear();
  // Goes to Monday 06:59:59, one second short of the first occurrence.
  runner_->FastForwardBy(base::Time::FromUnixSeconds(kFirstMonday7am) - Now() - Seconds(1));
  EXPECT_TRUE(manager_.voiceless().empty());
  // Every round starts at 06:59:59. One second brings the firing, and kWeek - 1 more lead to the
  // same point a week later. In round 0 the trigger carries 1600066800 and the update 1600671600.
  for (int week = 0; week < 3; ++week) {
    runner_->FastForwardBy(Seconds(1));
    ASSERT_EQ(manager_.voiceless_names(),
              (Strings{"scheduler.TRIGGER(reminder)", "scheduler.UPDATE(reminder)"}))
        << week;
    EXPECT_EQ(ParamOf<vocari::api::client_input::SchedulerTriggerInput>(manager_.voiceless()[0])
                  .delayed_action()
                  .fire_time()
                  .seconds(),
              kFirstMonday7am + week * kWeek);
    const auto update =
        ParamOf<vocari::api::client_input::SchedulerUpdateInput>(manager_.voiceless()[1]);
    EXPECT_EQ(update.delayed_action().fire_time().seconds(), kFirstMonday7am + (week + 1) * kWeek);
    EXPECT_FALSE(update.has_conversation_delta());
    EXPECT_EQ(store_.Saved().delayed_actions(0).fire_time().seconds(),
              kFirstMonday7am + (week + 1) * kWeek);
    manager_.Clear();
    runner_->FastForwardBy(Seconds(kWeek - 1));
    EXPECT_TRUE(manager_.voiceless().empty()) << week;
  }
  // One update from the Set, then a trigger and an update for each of the three weeks: seven
  // calls.
  EXPECT_EQ(observer_.calls,
            (Strings{"updated w1", "triggered w1", "updated w1", "triggered w1", "updated w1",
                     "triggered w1", "updated w1"}));
}

// The action fires after 10 s and its fallback is due at 16 s. Looking at 15 s and 16 s pins the
// delay, and an override sent between trigger and fallback must cancel it.
TEST_P(SchedulerModuleTest, FallbackRunsSixSecondsAfterTheTrigger) {
  struct Case {
    const char* name;
    bool with_args;
    bool override_first;
    ActionResult result;
    int executions;
    std::string log;
  } cases[] = {
      {"with arguments", true, false, {OK, ""}, 1, "Fallback action succeeded"},
      {"without arguments", false, false, {OK, ""}, 1, "Fallback action succeeded"},
      {"overridden", true, true, {OK, ""}, 0,
       "Received delayed action from server, removing fallback action"},
      {"failing", false, false, {INTERNAL_ERROR, "no timer"}, 1,
       "OnFallbackActionComplete, error_message=no timer"},
  };
  Build();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.Clear();
    manager_.set_action_result(c.result);
    // A fresh id for every case (f0 to f3), so a fallback left over from one case cannot be taken
    // for the next one's.
    const std::string id = "f" + std::to_string(n++);
    ASSERT_EQ(Set(WithFallback(ActionAt(id, NowSeconds() + 10), "timer.RING_TIMER", c.with_args))
                  .status,
              OK);
    base::test::ScopedLogCapture log(false);
    runner_->FastForwardBy(Seconds(10));
    ASSERT_EQ(CountVoiceless("scheduler.TRIGGER"), 1);
    if (c.override_first) {
      EXPECT_EQ(OverrideFallback(id).status, OK);
    }
    runner_->FastForwardBy(Seconds(5));
    EXPECT_TRUE(manager_.executed().empty());
    runner_->FastForwardBy(Seconds(1));
    ASSERT_EQ(manager_.executed().size(), static_cast<size_t>(c.executions));
    if (c.executions) {
      EXPECT_TRUE(log.Contains("Executing fallback client_op: timer.RING_TIMER"));
      const FakeVocariManagerInternal::Executed executed = manager_.executed()[0];
      EXPECT_EQ(executed.action_name, "timer.RING_TIMER");
      // Compared with arguments built anew by the same helper, so the operation's entries must
      // arrive unchanged. The action and the name used here do not enter the comparison.
      EXPECT_EQ(executed.args.SerializeAsString(),
                WithFallback(DelayedAction(), "x", c.with_args)
                    .fallback_client_op()
                    .args()
                    .SerializeAsString());
      EXPECT_EQ(executed.args.entries_size(), c.with_args ? 1 : 0);
    }
    EXPECT_TRUE(log.Contains(c.log)) << c.log;
    // Never retried.
    runner_->FastForwardBy(Seconds(60));
    EXPECT_EQ(manager_.executed().size(), static_cast<size_t>(c.executions));
  }
}

// Disabling replaces the stored action but must also silence the wake-up armed by the first Set
// for 60 s.
TEST_P(SchedulerModuleTest, DisabledActionIsKeptButNeverFires) {
  Build();
  ASSERT_EQ(Set(ActionAt("d", NowSeconds() + 60, "timer")).status, OK);
  // The fire time lies in 1970, yet the Set must succeed: a disabled action is kept, not dropped
  // as overdue.
  DelayedAction paused = ActionAt("d", 0, "timer");
  paused.mutable_duration()->set_seconds(30);
  paused.set_enabled(false);
  ASSERT_EQ(Set(paused).status, OK);
  EXPECT_EQ(observer_.calls, (Strings{"updated d", "updated d"}));
  EXPECT_EQ(manager_.voiceless_names(),
            (Strings{"scheduler.UPDATE(timer)", "scheduler.UPDATE(timer)"}));
  ASSERT_EQ(store_.Saved().delayed_actions_size(), 1);
  EXPECT_FALSE(store_.Saved().delayed_actions(0).enabled());
  // The time-event scheduler can take its event back, so nothing is left queued there. A task
  // posted for the power manager stays, runs at 60 s and has to find the action disabled, which
  // the log line below shows.
  if (!UsesPowerManager()) {
    EXPECT_TRUE(time_event_scheduler_->GetAllEvents().empty());
  }
  base::test::ScopedLogCapture log(false);
  runner_->FastForwardBy(Seconds(3600));
  EXPECT_EQ(manager_.voiceless().size(), 2u);
  EXPECT_EQ(observer_.calls.size(), 2u);
  if (UsesPowerManager()) {
    EXPECT_TRUE(log.Contains("The task is already disabled."));
  }
}

// Stores a future, a soon due, a paused and a weekly action, then starts a second module two days
// later on the same record.
TEST_P(SchedulerModuleTest, RestartRestoresStoredActions) {
  Build();
  DelayedAction paused = ActionAt("p1", 0, "timer");
  paused.mutable_duration()->set_seconds(30);
  paused.set_enabled(false);
  ASSERT_EQ(Set(ActionAt("f1", NowSeconds() + 3 * 24 * 3600)).status, OK);
  ASSERT_EQ(Set(ActionAt("o1", NowSeconds() + 60)).status, OK);
  ASSERT_EQ(Set(paused).status, OK);
  ASSERT_EQ(Set(Weekly("w1", 1)).status, OK);

  // The process ends; two days pass before it starts again.
  module_.reset();
  // The scheduler object survives in this test, so its queued events are dropped by hand; in a
  // real restart they would be gone with the process.
  time_event_scheduler_->ClearAll();
  // Moves the clock without running tasks. FastForwardBy would run the old wake-ups on the way,
  // while a stopped process runs nothing. It is now Tuesday 12:26:40, past both "o1" and the
  // Monday occurrence of "w1".
  runner_->AdvanceMockTickClock(Seconds(2 * 24 * 3600));
  manager_.Clear();
  observer_.calls.clear();
  Build();

  // The overdue one-off action is gone; the weekly one goes on next Monday; the
  // paused timer stays.
  EXPECT_EQ(manager_.voiceless_names(),
            (Strings{"scheduler.REMOVE(alarm)", "scheduler.UPDATE(reminder)"}));
  EXPECT_EQ(ParamOf<vocari::api::client_input::SchedulerRemoveInput>(manager_.voiceless()[0])
                .delayed_action_id(),
            "o1");
  EXPECT_EQ(ParamOf<vocari::api::client_input::SchedulerUpdateInput>(manager_.voiceless()[1])
                .delayed_action()
                .fire_time()
                .seconds(),
            kFirstMonday7am + kWeek);
  // The observer starts out empty and hears of every action that is kept. The service is told just
  // of the two that changed, so "f1" and "p1" cause no client input.
  EXPECT_EQ(observer_.calls, (Strings{"updated f1", "updated p1", "updated w1"}));
  EXPECT_EQ(store_.SavedIds(), (Strings{"f1", "p1", "w1"}));

  manager_.Clear();
  // On to "f1"'s original time, kStart plus three days. One trigger shows that the restored action
  // is armed and that tasks left by the old module do nothing.
  runner_->FastForwardBy(base::Time::FromUnixSeconds(kStart + 3 * 24 * 3600) - Now());
  EXPECT_EQ(manager_.voiceless_names(),
            (Strings{"scheduler.TRIGGER(alarm)", "scheduler.REMOVE(alarm)"}));
  manager_.Clear();
  runner_->FastForwardBy(base::Time::FromUnixSeconds(kFirstMonday7am + kWeek) - Now());
  EXPECT_EQ(manager_.voiceless_names(),
            (Strings{"scheduler.TRIGGER(reminder)", "scheduler.UPDATE(reminder)"}));
  EXPECT_EQ(store_.SavedIds(), (Strings{"p1", "w1"}));
}

TEST_P(SchedulerModuleTest, RestoreFailureStartsEmpty) {
  Init();
  // Something is stored, but it cannot be read.
  store_.blob = vocari::WrapScrambledBlob(ActionAt("r", kStart + 60).SerializeAsString(), kStoreKey);
  // Makes Restore return false before it looks at the blob; the module must then start without
  // actions and report nothing.
  store_.fail_restore = true;
  Build();
  EXPECT_TRUE(observer_.calls.empty());
  EXPECT_TRUE(manager_.voiceless().empty());
  SchedulerParams params;
  ASSERT_TRUE(params.ParseFromString(module_->GetModuleContexts()[0].value));
  EXPECT_EQ(params.delayed_actions_size(), 0);
}

// The ids are set as b, a, c and must come back sorted, which makes the context independent of the
// order of requests.
TEST_P(SchedulerModuleTest, ContextListsActionsInIdOrderWithTheSupportedTypes) {
  Build();
  for (const char* id : {"b", "a", "c"})
    ASSERT_EQ(Set(ActionAt(id, NowSeconds() + 3600)).status, OK);
  const std::vector<ModuleContext> contexts = module_->GetModuleContexts();
  ASSERT_EQ(contexts.size(), 1u);
  EXPECT_EQ(contexts[0].key, "scheduler");
  EXPECT_EQ(contexts[0].type_name, "vocari.api.params.SchedulerParams");
  SchedulerParams params;
  ASSERT_TRUE(params.ParseFromString(contexts[0].value));
  Strings ids;
  for (const DelayedAction& action : params.delayed_actions())
    ids.push_back(action.id());
  EXPECT_EQ(ids, (Strings{"a", "b", "c"}));
  EXPECT_EQ(Strings(params.supported_types().begin(), params.supported_types().end()),
            (Strings{"alarm", "reminder", "sleep_timer", "timer", "baby_shusher",
                     "haunt_my_house"}));
  // What the store saved is the same context.
  EXPECT_EQ(store_.Saved().SerializeAsString(), contexts[0].value);
}

// At the reset "a" has fired and just its fallback is pending, while "b" still waits. Both must be
// forgotten although their tasks or events remain queued.
TEST_P(SchedulerModuleTest, SoftResetForgetsEverything) {
  Build();
  ASSERT_EQ(Set(WithFallback(ActionAt("a", NowSeconds() + 10), "timer.RING_TIMER", false)).status,
            OK);
  ASSERT_EQ(Set(ActionAt("b", NowSeconds() + 3600)).status, OK);
  runner_->FastForwardBy(Seconds(10));
  ASSERT_EQ(CountVoiceless("scheduler.TRIGGER"), 1);
  const int saves = store_.saves;
  observer_.calls.clear();
  module_->OnSoftReset();
  // The pending action leaves the observer's list (the triggered one is gone already).
  EXPECT_EQ(observer_.calls, (Strings{"removed b"}));
  EXPECT_EQ(store_.saves, saves + 1);
  EXPECT_TRUE(store_.SavedIds().empty());
  // The saved empty state is still a full context: no actions, but the six supported types.
  EXPECT_EQ(store_.Saved().supported_types_size(), 6);
  // Passes the fallback's time at 6 s and the fire time of "b", so either one would show if it had
  // survived.
  runner_->FastForwardBy(Seconds(7200));
  EXPECT_TRUE(manager_.executed().empty());
  EXPECT_EQ(CountVoiceless("scheduler.TRIGGER"), 1);
}

TEST_P(SchedulerModuleTest, SetHandleInterruptedBeforeOrAfterRun) {
  Build();
  vocari::api::client_op::SetSchedulerActionArgs args;
  *args.mutable_delayed_action() = ActionAt("s", NowSeconds() + 60);
  std::unique_ptr<ActionContext> context =
      ActionContext::Builder().AddArg("scheduler_set_action_args", args).Build();
  // Whichever comes first decides, and one result is reported in total. Interrupted first, the
  // action is cancelled and never stored; run first, it is stored and later interrupts change
  // nothing. The interrupted case goes first because update counts add up over the rounds.
  for (bool run_first : {false, true}) {
    std::vector<ActionResult> results;
    std::unique_ptr<LegacyActionHandle> handle = module_->HandleAction(
        "scheduler.SET", *context, false, base::RepeatingClosure(),
        base::BindRepeating(
            [](std::vector<ActionResult>* out, const ActionResult& r) { out->push_back(r); },
            &results));
    ASSERT_TRUE(handle);
    if (run_first)
      handle->Run();
    handle->Interrupt();
    handle->Interrupt();
    handle->Run();
    ASSERT_EQ(results.size(), 1u) << run_first;
    EXPECT_EQ(results[0].status, run_first ? OK : CANCELLED);
    EXPECT_EQ(results[0].message, "");
    EXPECT_EQ(CountVoiceless("scheduler.UPDATE"), run_first ? 1 : 0);
  }
}

TEST_P(SchedulerModuleTest, NothingRunsAfterDestruction) {
  Build();
  ASSERT_EQ(Set(WithFallback(ActionAt("a", NowSeconds() + 10), "timer.RING_TIMER", true)).status,
            OK);
  ASSERT_EQ(Set(ActionAt("b", NowSeconds() + 60)).status, OK);
  runner_->FastForwardBy(Seconds(10));
  ASSERT_EQ(CountVoiceless("scheduler.TRIGGER"), 1);
  // A power-manager task (or a queued time event) for "b" and the fallback of "a"
  // are pending.
  EXPECT_TRUE(runner_->HasPendingTask());
  // Leaves the queued work in place on the runner. It still runs below, at 6 s for the fallback
  // and 50 s for "b", and must notice that the module is gone.
  module_.reset();
  manager_.Clear();
  observer_.calls.clear();
  runner_->FastForwardBy(Seconds(600));
  EXPECT_TRUE(manager_.voiceless().empty());
  EXPECT_TRUE(manager_.executed().empty());
  EXPECT_TRUE(observer_.calls.empty());
}

// A posted power-manager task cannot be withdrawn, so the module has to judge it when it runs.
// Each case changes the action after arming and expects the log line of the matching check.
TEST_P(SchedulerModulePowerTest, StaleDisabledAndRemovedTasks) {
  Build();
  struct Case {
    const char* name;
    // What happens to the action "t" (armed for +60 s) before its task runs.
    std::function<void()> change;
    std::string log;
  } cases[] = {
      {"set again for later",
       [&] { ASSERT_EQ(Set(ActionAt("t", NowSeconds() + 120)).status, OK); },
       "The task has been re-scheduled, ignore this one."},
      {"disabled",
       [&] {
         // Keeps the same fire time, so the task is turned away for being disabled and not for
         // having been re-scheduled.
         DelayedAction disabled = ActionAt("t", NowSeconds() + 60);
         disabled.set_enabled(false);
         ASSERT_EQ(Set(disabled).status, OK);
       },
       "The task is already disabled."},
      {"removed", [&] { ASSERT_EQ(Remove("t").status, OK); }, "The task is already removed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the last case's action and lets its tasks run out. The first case leaves one at 120
    // s; it must run before the next log capture starts, since its message could match a later
    // case.
    module_->OnSoftReset();
    runner_->FastForwardBy(Seconds(600));
    manager_.Clear();
    ASSERT_EQ(Set(ActionAt("t", NowSeconds() + 60)).status, OK);
    c.change();
    base::test::ScopedLogCapture log(false);
    runner_->FastForwardBy(Seconds(60));
    EXPECT_TRUE(log.Contains(c.log)) << c.log;
    EXPECT_EQ(CountVoiceless("scheduler.TRIGGER"), 0);
  }
}

// A one-off action set before the wall clock is set forward or back fires once, at its
// wall time.
TEST_P(SchedulerModuleTest, OneOffActionKeepsItsWallTimeAcrossClockSteps) {
  // Forward: 5 minutes pass and the step makes it 15, so 15 of the 30 are left. Back: 5 minutes
  // pass and the step makes it -5, so 35 are left. A wake-up that kept its old delay of 30 minutes
  // would miss in both directions.
  for (const base::TimeDelta step : {base::TimeDelta::FromMinutes(10), -base::TimeDelta::FromMinutes(10)}) {
    SCOPED_TRACE(step.InSeconds());
    Build();
    manager_.Clear();
    // Read from the stepped clock, because the offset of the first round is still in force in the
    // second.
    const base::Time fire_time = wall_clock_->Now() + base::TimeDelta::FromMinutes(30);
    ASSERT_EQ(Set(ActionAt("once", fire_time.ToUnixSeconds())).status, OK);
    runner_->FastForwardBy(base::TimeDelta::FromMinutes(5));
    wall_clock_->Step(step);
    // Tells the scheduler of the step, from where it must reach the module; the wake-ups armed
    // before are then replaced.
    time_event_scheduler_->OnWallClockStepped();
    runner_->FastForwardBy(fire_time - wall_clock_->Now() - Seconds(1));
    EXPECT_EQ(CountVoiceless("scheduler.TRIGGER"), 0);
    runner_->FastForwardBy(Seconds(2));
    EXPECT_EQ(CountVoiceless("scheduler.TRIGGER"), 1);
    // A full day lets wake-ups from before the step run as well; they must not fire the action
    // again.
    runner_->FastForwardBy(base::TimeDelta::FromDays(1));
    EXPECT_EQ(CountVoiceless("scheduler.TRIGGER"), 1);
    // Reset here so that Build in the next round does not overlap with this module.
    module_.reset();
  }
}

// The task of the first Set runs at 60 s and must be ignored; the one at 120 s fires. Checking at
// 119 s and long afterwards excludes both an early and a second trigger.
TEST_P(SchedulerModulePowerTest, ReSetActionFiresOnceAtItsNewTime) {
  Build();
  ASSERT_EQ(Set(ActionAt("t", NowSeconds() + 60)).status, OK);
  ASSERT_EQ(Set(ActionAt("t", NowSeconds() + 120)).status, OK);
  runner_->FastForwardBy(Seconds(119));
  EXPECT_EQ(CountVoiceless("scheduler.TRIGGER"), 0);
  runner_->FastForwardBy(Seconds(600));
  EXPECT_EQ(CountVoiceless("scheduler.TRIGGER"), 1);
}

// A wake-up that comes too early must not fire the action but ask for the remaining time. "e2"
// wakes at 30 s, asks for another 30000 ms and fires at 60 s together with "e", hence two
// triggers.
TEST_P(SchedulerModuleHookTest, WakeUpRequestsAndEarlyWakeUp) {
  Build();
  ASSERT_EQ(Set(ActionAt("e", NowSeconds() + 60)).status, OK);
  EXPECT_EQ(hook_->delays_ms, (std::vector<int64_t>{60000}));
  EXPECT_EQ(hook_->companions_ms, (std::vector<int64_t>{3000}));
  // The host wakes the device 30 s early once.
  hook_->shift_once = Seconds(-30);
  ASSERT_EQ(Set(ActionAt("e2", NowSeconds() + 60)).status, OK);
  base::test::ScopedLogCapture log(false);
  runner_->FastForwardBy(Seconds(30));
  EXPECT_TRUE(log.Contains("Task is triggered early, reschedule it"));
  EXPECT_EQ(hook_->delays_ms.back(), 30000);
  EXPECT_EQ(CountVoiceless("scheduler.TRIGGER"), 0);
  runner_->FastForwardBy(Seconds(30));
  EXPECT_EQ(CountVoiceless("scheduler.TRIGGER"), 2);
}

// The wake-up comes at 70 s for an action due at 60 s. Ten seconds exceed the 5 s tolerance, so
// the action is removed without a trigger, and service, observer and store all learn of it.
TEST_P(SchedulerModuleHookTest, LateOneOffTaskIsRemoved) {
  Build();
  hook_->shift_once = Seconds(10);
  ASSERT_EQ(Set(ActionAt("late", NowSeconds() + 60)).status, OK);
  manager_.Clear();
  observer_.calls.clear();
  // Flushes the events of the Set, so that the removal is the one event left to compare.
  runner_->RunUntilIdle();
  published_.clear();
  base::test::ScopedLogCapture log(false);
  runner_->FastForwardBy(Seconds(70));
  EXPECT_TRUE(log.Contains("The task is already expired."));
  EXPECT_EQ(manager_.voiceless_names(), (Strings{"scheduler.REMOVE(alarm)"}));
  EXPECT_EQ(observer_.calls, (Strings{"removed late"}));
  EXPECT_EQ(published_, (Strings{"3 GENERIC_ACTION-late"}));
  EXPECT_TRUE(store_.SavedIds().empty());
}

// Unlike a one-off action, a recurring one survives a missed wake-up: the lost occurrence is
// skipped without a trigger and the action is armed for the next week.
TEST_P(SchedulerModuleHookTest, LateWeeklyTaskGoesOnNextWeek) {
  Build();
  ASSERT_EQ(Set(Weekly("w", 1)).status, OK);
  manager_.Clear();
  observer_.calls.clear();
  // The device sleeps through Monday morning: the wake-up comes an hour late.
  hook_->delays_ms.clear();
  runner_->FastForwardBy(base::Time::FromUnixSeconds(kFirstMonday7am) - Now() - Seconds(1));
  // No new request came in on the way, so the module asked for the whole wait at once and not in
  // steps.
  ASSERT_TRUE(hook_->delays_ms.empty());
  // Jumps from 06:59:59 to 07:59:59 without running the task that was due in between; the next
  // line runs it about an hour late.
  runner_->AdvanceMockTickClock(Seconds(3600));
  runner_->FastForwardBy(Seconds(1));
  EXPECT_EQ(manager_.voiceless_names(), (Strings{"scheduler.UPDATE(reminder)"}));
  EXPECT_EQ(ParamOf<vocari::api::client_input::SchedulerUpdateInput>(manager_.voiceless()[0])
                .delayed_action()
                .fire_time()
                .seconds(),
            kFirstMonday7am + kWeek);
  EXPECT_EQ(observer_.calls, (Strings{"updated w"}));
  manager_.Clear();
  runner_->FastForwardBy(base::Time::FromUnixSeconds(kFirstMonday7am + kWeek) - Now());
  EXPECT_EQ(manager_.voiceless_names(),
            (Strings{"scheduler.TRIGGER(reminder)", "scheduler.UPDATE(reminder)"}));
}

// While the wall clock reads a date this old, the module asks for 10 s at a time instead of the
// whole delay. For 25 s it asks at 0 s and at 10 s; at 20 s the remaining 5 s are within the
// tolerance and it fires, so there is no third request.
TEST_P(SchedulerModuleHookTest, UnsetClockPostsTenSecondSteps) {
  // 1999-12-31 00:00:00 UTC: the wall clock is not set yet.
  Init(946598400);
  Build();
  DelayedAction action;
  action.set_id("c");
  action.set_type("timer");
  action.mutable_duration()->set_seconds(25);
  ASSERT_EQ(Set(action).status, OK);
  runner_->FastForwardBy(Seconds(19));
  EXPECT_EQ(CountVoiceless("scheduler.TRIGGER"), 0);
  runner_->FastForwardBy(Seconds(1));
  // At 20 s the action is 5 s away: close enough to fire.
  EXPECT_EQ(CountVoiceless("scheduler.TRIGGER"), 1);
  EXPECT_EQ(hook_->delays_ms, (std::vector<int64_t>{10000, 10000}));
}

INSTANTIATE_TEST_SUITE_P(Modes, SchedulerModuleTest,
                         testing::Values(Mode::kPowerManager, Mode::kPowerManagerWithHook,
                                         Mode::kTimeEventScheduler),
                         ModeName);
INSTANTIATE_TEST_SUITE_P(Modes, SchedulerModulePowerTest,
                         testing::Values(Mode::kPowerManager, Mode::kPowerManagerWithHook),
                         ModeName);
INSTANTIATE_TEST_SUITE_P(Modes, SchedulerModuleHookTest,
                         testing::Values(Mode::kPowerManagerWithHook), ModeName);

// A store that writes the module's record in the envelope through the reference
// file provider, as the real store does.
class FileEnvelopeStore : public ModulePersistStore {
 public:
  // The provider is borrowed and must outlive the store.
  explicit FileEnvelopeStore(vocari::FileProvider* files) : files_(files) {}
  bool Restore(ActionModule* module, google::protobuf::MessageLite* message) override {
    return message->ParseFromString(
        vocari::UnwrapScrambledBlob(files_->ReadFile(Path(module)), kStoreKey));
  }
  bool Save(ActionModule* module) override {
    const std::vector<ModuleContext> contexts = module->GetModuleContexts();
    return files_->WriteFile(
        Path(module), vocari::WrapScrambledBlob(contexts.empty() ? "" : contexts[0].value,
                                                kStoreKey));
  }
  // One record per module, named after it and relative to the provider's root; Save and Restore
  // have to agree on it.
  static std::string Path(ActionModule* module) { return "vocari/module/" + module->GetName(); }

 private:
  vocari::FileProvider* const files_;
};

// Runs the module with a store on disk, to check that what one module writes can be read back by
// another.
TEST(SchedulerModulePersistTest, SavedBytesReadBackThroughTheFileProvider) {
  // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
  char dir_template[] = "/tmp/scheduler_module_test.XXXXXX";
  ASSERT_TRUE(mkdtemp(dir_template));
  const std::string dir = dir_template;
  {
    // The block ends before the directory is deleted, so the file provider and all its users are
    // gone by then.
    auto runner = base::MakeRefCounted<base::TestMockTimeTaskRunner>();
    base::TestMockTimeTaskRunner::ScopedContext context(runner);
    monitoring::MetricsManager metrics;
    PowerManager power_manager(nullptr);
    FixedRunnerFactory factory(&power_manager, runner);
    TimeEventScheduler scheduler(&metrics, &factory, runner->GetMockClock());
    vocari::FileProviderImpl files("{\"platform_config\":{\"root_path\":\"" + dir + "\"}}");
    FileEnvelopeStore store(&files);
    FakeVocariManagerInternal manager;
    RecordingObserver observer;
    std::string expected;
    {
      // Lives in a block of its own: the module is destroyed before the file is read, so the check
      // rests on what the Sets saved.
      SchedulerModule module(&manager, &observer, &scheduler, &store, &power_manager, runner,
                             &metrics);
      const int64_t now = runner->Now().ToUnixSeconds();
      for (const char* id : {"x", "y"}) {
        vocari::api::client_op::SetSchedulerActionArgs args;
        args.mutable_delayed_action()->set_id(id);
        args.mutable_delayed_action()->set_type("timer");
        args.mutable_delayed_action()->mutable_fire_time()->set_seconds(now + 600);
        std::unique_ptr<ActionContext> action_context =
            ActionContext::Builder().AddArg("scheduler_set_action_args", args).Build();
        module.HandleAction("scheduler.SET", *action_context, false, base::RepeatingClosure(),
                            base::BindRepeating([](const ActionResult&) {}))
            ->Run();
      }
      expected = module.GetModuleContexts()[0].value;
    }
    const std::string raw = files.ReadFile("vocari/module/scheduler");
    ASSERT_GT(raw.size(), 20u);
    // Pins how the written record begins. A change to the envelope would show here, where it would
    // otherwise make records already on a device unreadable.
    EXPECT_EQ(raw.substr(0, 12), "JKLMNOPQRSTU");
    SchedulerParams params;
    ASSERT_TRUE(params.ParseFromString(vocari::UnwrapScrambledBlob(raw, kStoreKey)));
    EXPECT_EQ(params.SerializeAsString(), expected);
    ASSERT_EQ(params.delayed_actions_size(), 2);
    EXPECT_EQ(params.delayed_actions(1).id(), "y");

    // A new module over the same file restores both.
    observer.calls.clear();
    // Both actions lie 600 s ahead, so neither is dropped as overdue and the observer hears of
    // them in id order.
    SchedulerModule restored(&manager, &observer, &scheduler, &store, &power_manager, runner,
                             &metrics);
    EXPECT_EQ(observer.calls, (Strings{"updated x", "updated y"}));
    // Drops the wake-ups of both modules while the objects they were posted for still exist.
    runner->ClearPendingTasks();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vocari_client
