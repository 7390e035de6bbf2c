/*
 * Runs a hold as a small state machine around hold_active_, guarded by one lock. Handling
 * START_HOLD sets the flag, and the returned handle later schedules the ringing event and posts a
 * timeout. From there either STOP_HOLD or the timeout ends the hold, whichever takes the lock
 * first, and the other then finds nothing to end. Both endings share the step that silences the
 * ring and publishes the end.
 */
#include "internal/vocari/action/hold/hold_module.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/sequenced_task_runner.h"
#include "base/threading/sequenced_task_runner_handle.h"
#include "base/time/clock.h"
#include "contrib/platform/portable_callback.h"
#include "internal/vocari/controller/vocari_manager.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "internal/vocari/monitoring/monitoring_event.h"
#include "internal/vocari/scheduler/alarm_sound_player.h"
#include "internal/vocari/scheduler/time_event.h"
#include "internal/vocari/scheduler/time_event_scheduler.h"
#include "shared/proto/hold_args.pb.h"
#include "shared/proto/hold_params.pb.h"

namespace vocari_client {
namespace {

constexpr char kModuleName[] = "hold";
constexpr char kHoldEventId[] = "HOLD";
// Used twice for one hold: given to the time event and as the delay of the module's own timeout
// task.
constexpr base::TimeDelta kHoldLength = base::TimeDelta::FromSeconds(30);
constexpr base::TimeDelta kLongHold = base::TimeDelta::FromSeconds(10);
constexpr int32_t kHoldStarted = 2;
constexpr int32_t kHoldEnded = 3;
constexpr uint16_t kLongHoldEarcon = 7;
constexpr uint16_t kGeneralErrorEarcon = 1000;
constexpr int32_t kAlarmFocus = 1;
constexpr int32_t kTtsFocus = 2;

}  // namespace

// Starts the hold when the action executes. Owned by the legacy action; the module
// outlives it.
class HoldModule::HoldHandle : public LegacyActionHandle {
 public:
  // A non-null done_ means "not reported yet" and is the handle's whole state. Whichever of Run
  // and Interrupt comes first uses it up; the later call does nothing, so a start that was
  // interrupted never reaches StartHold.
  HoldHandle(HoldModule* module, ActionDoneCallback done)
      : module_(module), done_(std::move(done)) {}

  void Run() override {
    if (!done_)
      return;
    const ActionResult result = module_->StartHold();
    Report(result);
  }
  void Interrupt() override {
    if (done_)
      Report(ActionResult{CANCELLED, ""});
  }

 private:
  // Runs done once.
  void Report(const ActionResult& result) {
    // Emptied before the callback runs, so a call that comes back into this handle from inside it
    // finds the result already reported. The explicit Reset avoids relying on what a move leaves
    // behind.
    ActionDoneCallback done = std::move(done_);
    done_.Reset();
    done.Run(result);
  }

  HoldModule* const module_;
  ActionDoneCallback done_;
};

HoldModule::HoldModule(VocariManager* vocari_manager,
                       TimeEventScheduler* scheduler,
                       AlarmSoundPlayer* alarm_sound_player,
                       monitoring::MetricsManager* metrics_manager,
                       const base::Clock* clock)
    : vocari_manager_(vocari_manager),
      scheduler_(scheduler),
      alarm_sound_player_(alarm_sound_player),
      clock_(clock ? clock : base::DefaultClock::GetInstance()),
      task_runner_(base::SequencedTaskRunnerHandle::Get()),
      publisher_(metrics_manager->CreatePublisher<monitoring::DeviceStateEvent>("HoldModule")) {
  // Taken once here, on the owner's thread, and copied later by actions that arrive on another
  // one. The factory is the last member, so it is ready by now and is destroyed first, which
  // invalidates the pointer before the other members go.
  weak_this_ = weak_factory_.GetWeakPtr();
}

HoldModule::~HoldModule() = default;

std::vector<ModuleContext> HoldModule::GetModuleContexts() {
  base::AutoLock hold(lock_);
  if (!hold_active_)
    return {};
  vocari::api::params::HoldParams params;
  params.set_hold_active(true);
  return {ModuleContext{kModuleName, params.GetTypeName(), params.SerializeAsString()}};
}

std::string HoldModule::GetName() {
  return kModuleName;
}

std::vector<ActionDescriptor> HoldModule::GetSupportedActions() {
  return {
      ActionDescriptor("hold.START_HOLD", 1, "", "", false),
      ActionDescriptor("hold.STOP_HOLD", 1, "", "", false),
  };
}

std::unique_ptr<LegacyActionHandle> HoldModule::HandleAction(const std::string& action_name,
                                                             const ActionContext& context,
                                                             bool has_tts,
                                                             ReadyForTtsCallback ready_for_tts,
                                                             ActionDoneCallback done) {
  ActionResult result;
  if (action_name == "hold.START_HOLD") {
    {
      // Set now rather than when the handle runs, so a STOP_HOLD arriving in between has a hold to
      // end; StartHold then sees the flag cleared and refuses to ring. The scope releases the lock
      // before the ready callback runs.
      base::AutoLock hold(lock_);
      hold_active_ = true;
    }
    if (ready_for_tts)
      ready_for_tts.Run();
    return std::make_unique<HoldHandle>(this, std::move(done));
  }
  if (action_name == "hold.STOP_HOLD") {
    vocari::api::client_op::HoldArgs args;
    if (!GetActionArgs(context, "hold_args", &args)) {
      result = ActionResult{INVALID_ARGUMENT, "No hold in arguments"};
    } else {
      // The lock covers just this branch, so done below runs without it.
      base::AutoLock hold(lock_);
      result = HandleStopHoldLocked();
    }
  } else {
    LOG(WARNING) << "Unable to handle action: " << action_name;
    result = ActionResult{UNIMPLEMENTED, "Unknown action: " + action_name};
  }
  done.Run(result);
  return nullptr;
}

// Second half of a start, called from the handle. It relies on HandleAction having set
// hold_active_ and does not set it itself.
ActionResult HoldModule::StartHold() {
  base::AutoLock hold(lock_);
  LOG(INFO) << "Starting HOLD";
  if (!hold_active_)
    return ActionResult{INTERNAL_ERROR, "No active hold"};
  // The callback binds the sound player and not the module, so firing the event needs neither the
  // module nor its lock.
  TimeEvent event(kHoldEventId,
                  base::BindRepeating([](AlarmSoundPlayer* player,
                                         const TimeEvent& fired) { player->StartAlarm(fired); },
                                      alarm_sound_player_),
                  kHoldLength);
  // Due now by the module's clock, the one the scheduler runs on.
  event.fire_time = clock_->Now();
  if (!scheduler_->AddOrUpdateEvent(event, false))
    return ActionResult{INTERNAL_ERROR, "Failed to schedule a hold"};
  hold_start_time_ = clock_->Now();
  // Lets an old timeout recognise that its hold is over, since posted tasks are not cancelled. Say
  // hold 1 starts at 0 s and stops at 5 s, and hold 2 starts at 25 s: the task that fires at 30 s
  // carries 1, finds 2 and leaves the new hold alone.
  const uint64_t generation = ++hold_generation_;
  task_runner_->PostDelayedTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("CompleteStartHoldLocked"),
      base::BindOnce(&HoldModule::OnHoldTimeout, weak_this_, generation), kHoldLength);
  publisher_->Publish(std::make_unique<monitoring::DeviceStateEvent>(kHoldStarted));
  return ActionResult{OK, ""};
}

ActionResult HoldModule::HandleStopHoldLocked() {
  if (!hold_active_) {
    LOG(WARNING) << "No hold is active.";
    return ActionResult{INTERNAL_ERROR, "There is no active HOLD."};
  }
  // Covers an event still waiting in the scheduler; the next call deals with one that is already
  // ringing.
  scheduler_->RemoveEvent(kHoldEventId);
  StopHoldEventLocked();
  const base::Time now = clock_->Now();
  // Strictly more than 10 s: a hold of exactly 10 s ends without an earcon.
  const bool long_hold = now - hold_start_time_ > kLongHold;
  LOG(INFO) << "Hold start= " << hold_start_time_ << ", end=" << now;
  // Posted because stops arrive on the activity thread, while the earcon is played from the
  // owner's runner. The task takes no lock and gets its decision as an argument, so a later hold
  // cannot change it.
  task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("HandleStopHoldLocked"),
                         base::BindOnce(&HoldModule::PlayStopEarcon, weak_this_, long_hold));
  hold_active_ = false;
  return ActionResult{OK, ""};
}

void HoldModule::StopHoldEventLocked() {
  // The player may by now be ringing something else, such as an alarm that went off during the
  // hold. The type check keeps that one ringing. The end of the hold is published in all three
  // cases.
  std::unique_ptr<TimeEvent> ringing = alarm_sound_player_->GetRingingEvent();
  if (!ringing) {
    LOG(WARNING) << "There is no active event. Cannot stop HOLD on timeout.";
  } else if (ringing->type == TimeEventType::HOLD) {
    alarm_sound_player_->Cancel();
  } else {
    LOG(WARNING) << "Another event happened during HOLD. Cannot stop HOLD on timeout.";
  }
  publisher_->Publish(std::make_unique<monitoring::DeviceStateEvent>(kHoldEnded));
}

void HoldModule::OnHoldTimeout(uint64_t generation) {
  base::AutoLock hold(lock_);
  // The flag rejects a hold that was already stopped, the generation one that was stopped and
  // followed by another start.
  if (!hold_active_ || generation != hold_generation_)
    return;
  StopHoldEventLocked();
  LOG(INFO) << "Time out. Hold start= " << hold_start_time_ << ", end=" << clock_->Now();
  vocari_manager_->PlayAudioWithFocus(kGeneralErrorEarcon, kTtsFocus,
                                      vocari::PortableCallback<bool>());
  hold_active_ = false;
}

void HoldModule::PlayStopEarcon(bool long_hold) {
  if (long_hold) {
    vocari_manager_->PlayAudioWithFocus(kLongHoldEarcon, kAlarmFocus,
                                        vocari::PortableCallback<bool>());
  }
}

}  // namespace vocari_client
