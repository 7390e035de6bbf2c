/*
 * Drives the module through a real action processor, scheduler and sound player, all on one
 * mock-time runner, so thirty seconds pass instantly and in a fixed order. Rings, earcons and
 * published states land in a single log, which lets the tests compare order as well as content.
 * Bus events are delivered as tasks on that runner while the recording fakes write at once, so the
 * log shows the order of arrival, which can differ from the order of the statements in the module.
 */
#include "internal/vocari/action/hold/hold_module.h"

#include <memory>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/test_mock_time_task_runner.h"
#include "gtest/gtest.h"
#include "internal/vocari/action/action_processor.h"
#include "internal/vocari/activity/alarm_activity_control.h"
#include "internal/vocari/config/action_context.h"
#include "internal/vocari/controller/testing/fake_vocari_manager_internal.h"
#include "internal/vocari/controller/vocari_manager.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "internal/vocari/monitoring/monitoring_event.h"
#include "internal/vocari/scheduler/alarm_sound_player.h"
#include "internal/vocari/scheduler/time_event.h"
#include "internal/vocari/scheduler/time_event_scheduler.h"
#include "shared/proto/hold_args.pb.h"
#include "shared/proto/hold_params.pb.h"
#include "shared/utils/power/power_manager.h"

namespace vocari_client {
namespace {

using Strings = std::vector<std::string>;

// Ignores the requested settings and returns the test's own runner, so the scheduler's work
// advances with the same mock clock as the module's timeout.
class FixedRunnerFactory : public PowerTaskRunnerFactory {
 public:
  FixedRunnerFactory(PowerManager* power_manager,
                     base::scoped_refptr<base::SequencedTaskRunner> runner)
      : PowerTaskRunnerFactory(power_manager), runner_(std::move(runner)) {}
  base::scoped_refptr<base::SequencedTaskRunner> CreateTaskRunner(
      base::scoped_refptr<base::SequencedTaskRunner>, int, const std::string&,
      base::TimeDelta) override {
    return runner_;
  }

 private:
  base::scoped_refptr<base::SequencedTaskRunner> runner_;
};

// Can be told to refuse every event.
class TestScheduler : public TimeEventScheduler {
 public:
  using TimeEventScheduler::TimeEventScheduler;
  // Refusing before the base class is called leaves the real queue untouched, which reproduces a
  // failed schedule without side effects.
  bool AddOrUpdateEvent(const TimeEvent& event, bool update_only) override {
    if (refuse)
      return false;
    return TimeEventScheduler::AddOrUpdateEvent(event, update_only);
  }
  bool refuse = false;
};

// Stands where the sound player would start or stop an audible alarm and writes a line instead;
// the player's own record of what is ringing stays real.
class RecordingActivityControl : public AlarmActivityControl {
 public:
  explicit RecordingActivityControl(Strings* log) : log_(log) {}
  void StartAlarmSound(const TimeEvent& event) override { log_->push_back("ring " + event.id); }
  void CancelTimerAlarmActivity() override { log_->push_back("cancel ringing"); }

 private:
  Strings* const log_;
};

// The earcon call is the one recorded. The other overrides are there to make the class concrete
// and do nothing or return an empty value.
class RecordingManager : public VocariManager {
 public:
  explicit RecordingManager(Strings* log) : log_(log) {}
  void PlayAudioWithFocus(uint16_t resource_id, int32_t focus,
                          vocari::PortableCallback<bool>&& done) override {
    // Writes the line during the call itself and does not run the done callback.
    log_->push_back("earcon " + std::to_string(resource_id) + " focus " + std::to_string(focus));
  }
  void Start() override {}
  void Start(vocari::PortableCallback<>&&) override {}
  void RegisterDeviceActionHandler(DeviceActionHandler*) override {}
  void AddConversationStateListener(ConversationStateListener*) override {}
  void AddDeviceStateListener(DeviceStateListener*) override {}
  void EnableListening(bool) override {}
  void StartVocariInteraction() override {}
  void StopVocariInteraction() override {}
  void StopTopInteraction() override {}
  void StopAllInteractions() override {}
  void StartPresetUpdateInteraction(const std::string&) override {}
  void StartPresetExecuteInteraction(const std::string&) override {}
  void StartPresetRemoveInteraction(const std::string&) override {}
  void SetAuthTokens(const std::vector<std::pair<std::string, std::string>>&) override {}
  std::string GetDeviceId() override { return ""; }
  void ResetAllDataAndShutdown() override {}
  VocariManagerDebugHooks* GetDebugHooks() override { return nullptr; }
  MediaManager* GetMediaManager() override { return nullptr; }
  void StopAllTts() override {}

 private:
  Strings* const log_;
};

class HoldModuleTest : public testing::Test {
 protected:
  HoldModuleTest() {
    // Delivery goes through the mock runner, so a published state shows up in the log when the
    // runner next executes tasks, not at the moment of publishing.
    subscription_ = metrics_.Subscribe<monitoring::DeviceStateEvent>(
        base::BindRepeating(
            [](Strings* log, const monitoring::DeviceStateEvent& event) {
              log->push_back(event.source_name + " " + std::to_string(event.type));
            },
            &log_),
        runner_);
    // Gets the same mock clock as the scheduler, so "due now" means the same instant to both.
    module_ = std::make_unique<HoldModule>(&manager_, &scheduler_, player_.get(), &metrics_,
                                           runner_->GetMockClock());
    processor_->RegisterModule(module_.get());
  }
  ~HoldModuleTest() override {
    // The module goes while its collaborators still exist. Tasks left on the runner, such as the
    // timeout of a hold that a test never ended, are then dropped instead of executed.
    module_.reset();
    subscription_.reset();
    runner_->ClearPendingTasks();
  }

  // Runs |name| through the processor's legacy path; a start is executed unless
  // |interrupt_first|.
  std::vector<ActionResult> Run(const std::string& name, bool with_args,
                                bool interrupt_first = false) {
    ActionContext::Builder builder;
    if (with_args)
      builder.AddArg("hold_args", vocari::api::client_op::HoldArgs());
    std::unique_ptr<Action> action = processor_->CreateAction(name, builder.Build());
    std::vector<ActionResult> results;
    // Together with the creation above, this takes a start as far as marking the hold active;
    // ringing waits for Execute.
    action->Start();
    if (interrupt_first) {
      // Interrupted twice on purpose: together with the Execute that follows, there are three
      // chances to report, and exactly one result must come out.
      action->Interrupt();
      action->Interrupt();
    }
    // Results are collected in a vector, so a second report would be noticed rather than overwrite
    // the first.
    action->Execute(base::BindRepeating(
        [](std::vector<ActionResult>* out, const ActionResult& r) { out->push_back(r); },
        &results));
    // Runs what is due at the current mock time without moving the clock, so the 30 s timeout
    // stays pending.
    runner_->RunUntilIdle();
    return results;
  }
  // Zero seconds is a valid step: it runs the tasks that are due and leaves the time as it is.
  void Advance(int seconds) { runner_->FastForwardBy(base::TimeDelta::FromSeconds(seconds)); }
  // Asks the scheduler itself, so it tells a hold still queued there from one that is merely
  // marked active in the module.
  bool HoldQueued() {
    for (const TimeEvent& event : scheduler_.GetAllEvents()) {
      if (event.id == "HOLD")
        return true;
    }
    return false;
  }
  // EXPECT does not leave the function, so an empty vector needs its own answer; -1 makes the
  // caller's status comparison fail instead of reading past the end.
  static ActionResult Only(const std::vector<ActionResult>& results) {
    EXPECT_EQ(results.size(), 1u);
    return results.empty() ? ActionResult{-1, ""} : results[0];
  }

  // Declaration order is construction order here. The log comes first because the fakes keep
  // pointers to it. The runner and its scoped context come before the module, whose constructor
  // asks for the current sequence's runner.
  Strings log_;
  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_ =
      base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  base::TestMockTimeTaskRunner::ScopedContext context_{runner_};
  monitoring::MetricsManager metrics_;
  PowerManager power_manager_{nullptr};
  FixedRunnerFactory factory_{&power_manager_, runner_};
  TestScheduler scheduler_{&metrics_, &factory_, runner_->GetMockClock()};
  RecordingActivityControl activity_{&log_};
  test::FakeVocariManagerInternal manager_internal_;
  std::unique_ptr<AlarmSoundPlayer> player_ =
      AlarmSoundPlayer::Create(AlarmOptions(), &manager_internal_, &activity_);
  RecordingManager manager_{&log_};
  std::unique_ptr<monitoring::Subscription> subscription_;
  std::unique_ptr<ActionProcessor> processor_ = ActionProcessor::Create(&metrics_);
  std::unique_ptr<HoldModule> module_;
};

TEST_F(HoldModuleTest, StoppedEarlyOrLate) {
  struct Case {
    int stop_after;
    // The two stops lie on either side of the 10 s limit: 5 s gives no earcon, 20 s gives earcon
    // 7. Both cases use the same module, so the second also shows that a stopped hold can be
    // followed by a new one.
    Strings earcons;
  } cases[] = {{5, {}}, {20, {"earcon 7 focus 1"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stop_after);
    log_.clear();
    EXPECT_EQ(Only(Run("hold.START_HOLD", false)).status, OK);
    Advance(0);
    EXPECT_EQ(log_, (Strings{"ring HOLD", "HoldModule 2"}));
    log_.clear();
    Advance(c.stop_after);
    EXPECT_EQ(Only(Run("hold.STOP_HOLD", true)).status, OK);
    EXPECT_FALSE(HoldQueued());
    // The cancel is written during the stop itself. The end event and then the earcon follow as
    // tasks, in the order in which the module publishes and posts them.
    Strings expected = {"cancel ringing", "HoldModule 3"};
    expected.insert(expected.end(), c.earcons.begin(), c.earcons.end());
    EXPECT_EQ(log_, expected);
    // The timeout of this hold does nothing later.
    log_.clear();
    // Well past the 30 s mark of the stopped hold, whose timeout task is still queued and has to
    // find nothing to do.
    Advance(60);
    EXPECT_TRUE(log_.empty());
  }
}

TEST_F(HoldModuleTest, TimesOutAfterThirtySeconds) {
  ASSERT_EQ(Only(Run("hold.START_HOLD", false)).status, OK);
  Advance(0);
  ASSERT_EQ(module_->GetModuleContexts().size(), 1u);
  const ModuleContext context = module_->GetModuleContexts()[0];
  EXPECT_EQ(context.key, "hold");
  EXPECT_EQ(context.type_name, "vocari.api.params.HoldParams");
  vocari::api::params::HoldParams params;
  ASSERT_TRUE(params.ParseFromString(context.value));
  EXPECT_TRUE(params.hold_active());
  log_.clear();
  base::test::ScopedLogCapture capture(false);
  // One second short of the limit nothing may happen; the next second completes the 30 s and fires
  // the timeout.
  Advance(29);
  EXPECT_TRUE(log_.empty());
  Advance(1);
  // The earcon comes before the state here, unlike after a stop: the timeout calls the manager
  // directly, while the event published just before it is still waiting on the runner.
  EXPECT_EQ(log_, (Strings{"cancel ringing", "earcon 1000 focus 2", "HoldModule 3"}));
  EXPECT_EQ(capture.CountContaining("Time out. Hold start= "), 1);
  EXPECT_TRUE(module_->GetModuleContexts().empty());
}

// On one time line the first hold starts at 0 s and stops at 5 s, and the second starts at 25 s.
// The first timeout falls due at 30 s and must be ignored; the second ends its own hold at 55 s.
TEST_F(HoldModuleTest, AHoldStartedAfterAStopKeepsItsOwnTimeout) {
  ASSERT_EQ(Only(Run("hold.START_HOLD", false)).status, OK);
  Advance(5);
  ASSERT_EQ(Only(Run("hold.STOP_HOLD", true)).status, OK);
  Advance(20);
  ASSERT_EQ(Only(Run("hold.START_HOLD", false)).status, OK);
  log_.clear();
  Advance(5);  // 30 s after the first start.
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(module_->GetModuleContexts().size(), 1u);
  Advance(25);  // 30 s after the second start.
  EXPECT_EQ(log_, (Strings{"cancel ringing", "earcon 1000 focus 2", "HoldModule 3"}));
}

TEST_F(HoldModuleTest, Failures) {
  // Stop with no hold.
  ActionResult result = Only(Run("hold.STOP_HOLD", true));
  EXPECT_EQ(result.status, INTERNAL_ERROR);
  EXPECT_EQ(result.message, "There is no active HOLD.");

  // Unknown name, straight to the module (the processor routes only claimed names).
  std::unique_ptr<ActionContext> context = ActionContext::Builder().Build();
  std::vector<ActionResult> unknown;
  base::test::ScopedLogCapture capture(false);
  // No handle comes back because the result was already reported during the call. The empty ready
  // callback is fine for this name, since it is run just for a start.
  EXPECT_FALSE(module_->HandleAction(
      "hold.PAUSE_HOLD", *context, false, base::RepeatingClosure(),
      base::BindRepeating(
          [](std::vector<ActionResult>* out, const ActionResult& r) { out->push_back(r); },
          &unknown)));
  result = Only(unknown);
  EXPECT_TRUE(capture.Contains("Unable to handle action: hold.PAUSE_HOLD"));
  EXPECT_EQ(result.status, UNIMPLEMENTED);
  EXPECT_EQ(result.message, "Unknown action: hold.PAUSE_HOLD");

  // An interrupted start reports CANCELLED once; the hold stays marked active.
  result = Only(Run("hold.START_HOLD", false, /*interrupt_first=*/true));
  EXPECT_EQ(result.status, CANCELLED);
  // The interrupted handle never asked the scheduler for anything, although the module still
  // reports the hold in its context.
  EXPECT_FALSE(HoldQueued());
  EXPECT_EQ(module_->GetModuleContexts().size(), 1u);

  // A stop without arguments leaves the hold as it is.
  result = Only(Run("hold.STOP_HOLD", false));
  EXPECT_EQ(result.status, INVALID_ARGUMENT);
  EXPECT_EQ(result.message, "No hold in arguments");
  EXPECT_EQ(module_->GetModuleContexts().size(), 1u);
  // Clears the flag left by the interrupted start, so that the next step begins with no hold
  // active.
  ASSERT_EQ(Only(Run("hold.STOP_HOLD", true)).status, OK);

  // A refused schedule.
  scheduler_.refuse = true;
  result = Only(Run("hold.START_HOLD", false));
  EXPECT_EQ(result.status, INTERNAL_ERROR);
  EXPECT_EQ(result.message, "Failed to schedule a hold");
  scheduler_.refuse = false;
  // Succeeds because the refused start left the hold marked active, and it resets the module for
  // the next step.
  ASSERT_EQ(Only(Run("hold.STOP_HOLD", true)).status, OK);

  // A start whose hold was stopped before it executed.
  ActionContext::Builder builder;
  // Creation, Start and Execute are spelled out here because the Run helper leaves no room to slip
  // a stop in between them.
  std::unique_ptr<Action> start = processor_->CreateAction("hold.START_HOLD", builder.Build());
  start->Start();
  ASSERT_EQ(Only(Run("hold.STOP_HOLD", true)).status, OK);
  std::vector<ActionResult> results;
  start->Execute(base::BindRepeating(
      [](std::vector<ActionResult>* out, const ActionResult& r) { out->push_back(r); },
      &results));
  result = Only(results);
  EXPECT_EQ(result.status, INTERNAL_ERROR);
  EXPECT_EQ(result.message, "No active hold");
}

TEST_F(HoldModuleTest, AnotherEventRingingAtTheEndKeepsRinging) {
  ASSERT_EQ(Only(Run("hold.START_HOLD", false)).status, OK);
  Advance(1);
  // Given straight to the player one second into the hold, so the alarm and not the hold is what
  // rings when the timeout comes.
  player_->StartAlarm(TimeEvent("alarm", runner_->Now(), "", AlarmSchedule(7, 0, 0, 0),
                                TimeEventCallback()));
  log_.clear();
  base::test::ScopedLogCapture capture(false);
  Advance(29);
  EXPECT_TRUE(capture.Contains("Another event happened during HOLD. Cannot stop HOLD on timeout."));
  ASSERT_TRUE(player_->GetRingingEvent());
  EXPECT_EQ(player_->GetRingingEvent()->id, "alarm");
  // There is no "cancel ringing" line, as the alarm is left alone, yet the hold itself still ends
  // with its earcon and its published state.
  EXPECT_EQ(log_, (Strings{"earcon 1000 focus 2", "HoldModule 3"}));
}

TEST_F(HoldModuleTest, NothingRunsAfterDestruction) {
  ASSERT_EQ(Only(Run("hold.START_HOLD", false)).status, OK);
  Advance(15);
  // At 15 s this is a long hold, and its earcon has already played by the time Run returns. What
  // stays queued at destruction is the timeout task of each of the two holds.
  ASSERT_EQ(Only(Run("hold.STOP_HOLD", true)).status, OK);
  ASSERT_EQ(Only(Run("hold.START_HOLD", false)).status, OK);
  // The processor has the module registered, so it is destroyed first.
  processor_.reset();
  module_.reset();
  log_.clear();
  Advance(60);
  // Looks for lines that begin with "earcon", the trace a surviving module task would leave. Other
  // lines are accepted, because the scheduler and the player are still alive and may write to the
  // log.
  for (const std::string& line : log_)
    EXPECT_EQ(line.rfind("earcon", 0), std::string::npos) << line;
}

}  // namespace
}  // namespace vocari_client
