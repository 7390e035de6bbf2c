/*
 * Stores delayed actions, arms them, and tells an observer and the service when they change, fire
 * or go. An action comes in through HandleAction or from the store at construction;
 * ScheduleDelayedAction puts it in delayed_actions_ and arms it with either the power manager or
 * the time-event scheduler. Both routes end in TriggerDelayedAction, after which a one-off action
 * is removed and a recurring one moves to its next time. One lock, shared with the time-event
 * callbacks through the Liveness token, guards the state: entry points take it, and the private
 * helpers expect it to be held already.
 */
#include "internal/vocari/action/time/scheduler_module.h"

#include <cstdint>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/sequenced_task_runner.h"
#include "base/time/clock.h"
#include "contrib/platform/portable_callback.h"
#include "internal/vocari/action/module_persist_store.h"
#include "internal/vocari/action/time/delayed_action_observer.h"
#include "internal/vocari/config/action_context.h"
#include "internal/vocari/controller/vocari_manager_internal.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "internal/vocari/monitoring/monitoring_event.h"
#include "internal/vocari/scheduler/recurrence_util.h"
#include "internal/vocari/scheduler/time_event.h"
#include "internal/vocari/scheduler/time_event_scheduler.h"
#include "shared/proto/client_input.pb.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/scheduler_args.pb.h"
#include "shared/proto/scheduler_input.pb.h"
#include "shared/proto/scheduler_params.pb.h"
#include "shared/proto/typed_value.h"
#include "shared/utils/log_helpers.h"
#include "shared/utils/power/power_manager.h"
#include "shared/utils/voiceless_options.h"

namespace vocari_client {
namespace {

using vocari::api::ConversationDelta;
using vocari::api::core_types::DelayedAction;
using monitoring::TimeEventSchedulerEvent;

constexpr char kModuleName[] = "scheduler";
constexpr char kInputParamsKey[] = "scheduler_input_params";
constexpr char kNoActionInArguments[] = "No action in arguments";

// An action this late is not fired any more.
constexpr base::TimeDelta kExpiry = base::TimeDelta::FromSeconds(5);
// Time between a trigger and its fallback operation. A "scheduler.OVERRIDE_FALLBACK" for the same
// id within it cancels the fallback.
constexpr base::TimeDelta kFallbackDelay = base::TimeDelta::FromSeconds(6);
constexpr base::TimeDelta kWakeUpDuration = base::TimeDelta::FromSeconds(3);
// Before 2000-02-01 08:00:00 UTC the wall clock is taken as not set yet: tasks are
// posted in steps of this length until it is.
constexpr int64_t kClockSetUnixSeconds = 949392000;
constexpr base::TimeDelta kUnsetClockStep = base::TimeDelta::FromSeconds(10);

// For log lines that name an action: the id is shown only while PII logging is on.
std::string LoggedId(const std::string& id) {
  return vocari::IsPiiLoggingEnabled() ? id : "[Redacted PII]";
}

void OnFallbackActionComplete(const ActionResult& result) {
  if (result.status != OK)
    LOG(WARNING) << "OnFallbackActionComplete, error_message=" << result.message;
  else
    LOG(INFO) << "Fallback action succeeded";
}

}  // namespace

// static
const char* const SchedulerModule::kSupportedTypes[6] = {
    "alarm", "reminder", "sleep_timer", "timer", "baby_shusher", "haunt_my_house"};

// Holds the module's lock and whether the module still exists. The time-event
// callbacks run on "EventSchedulerThread" and share the token, so they take the
// lock through it and find the module gone once the destructor has cleared it.
class SchedulerModule::Liveness : public base::RefCountedThreadSafe<Liveness> {
 public:
  explicit Liveness(SchedulerModule* module) : module_(module) {}
  Liveness(const Liveness&) = delete;
  Liveness& operator=(const Liveness&) = delete;

  base::Lock& lock() { return lock_; }
  // With the lock held.
  void Clear() { module_ = nullptr; }

  // Static and bound to a counted reference, so the token and its lock outlive the module for as
  // long as an event still holds the callback. The lock stays held during the whole of
  // OnTimeEventFired, so nothing called from there may take it again.
  static void FireTimeEvent(const base::scoped_refptr<Liveness>& self, const TimeEvent& event) {
    base::AutoLock hold(self->lock_);
    if (self->module_)
      self->module_->OnTimeEventFired(event);
  }

 private:
  friend class base::RefCountedThreadSafe<Liveness>;
  ~Liveness() = default;

  base::Lock lock_;
  SchedulerModule* module_;
};

// The deferred work of one "scheduler.SET": the action is stored and armed only when
// the action queue runs it. Owned by the action queue; the module outlives it.
class SchedulerModule::SetActionHandle : public LegacyActionHandle {
 public:
  SetActionHandle(SchedulerModule* module, const DelayedAction& action,
                  std::unique_ptr<ConversationDelta> delta, ActionDoneCallback done)
      : module_(module), action_(action), delta_(std::move(delta)), done_(std::move(done)) {}

  // Nothing has been stored or armed before Run, so there is nothing to undo: only the caller is
  // told.
  void Interrupt() override {
    if (finished_)
      return;
    finished_ = true;
    done_.Run(ActionResult{CANCELLED, ""});
  }

  void Run() override {
    // An interrupted SET is not carried out afterwards.
    if (finished_)
      return;
    // Set before done_ runs, so that an Interrupt or a second Run coming from inside the callback
    // returns early and done_ is not called twice.
    finished_ = true;
    done_.Run(module_->SetDelayedAction(action_, delta_.get()));
  }

 private:
  SchedulerModule* const module_;
  // A copy, because the message it is taken from is a local of HandleAction and is gone by the
  // time the queue runs this handle.
  const DelayedAction action_;
  const std::unique_ptr<ConversationDelta> delta_;
  ActionDoneCallback done_;
  bool finished_ = false;
};

// lock_ refers to the lock inside the token, so liveness_ has to be initialized before it.
SchedulerModule::SchedulerModule(VocariManagerInternal* vocari_manager_internal,
                                 DelayedActionObserver* observer,
                                 TimeEventScheduler* time_event_scheduler,
                                 ModulePersistStore* persist_store,
                                 PowerManager* power_manager,
                                 base::scoped_refptr<base::SequencedTaskRunner> task_runner,
                                 monitoring::MetricsManager* metrics_manager)
    : vocari_manager_internal_(vocari_manager_internal),
      observer_(observer),
      time_event_scheduler_(time_event_scheduler),
      persist_store_(persist_store),
      power_manager_(power_manager),
      task_runner_(std::move(task_runner)),
      liveness_(base::MakeRefCounted<Liveness>(this)),
      lock_(liveness_->lock()),
      publisher_(metrics_manager->CreatePublisher<TimeEventSchedulerEvent>("SchedulerModule")) {
  CHECK(vocari_manager_internal_);
  CHECK(observer_);
  CHECK(time_event_scheduler_);
  CHECK(persist_store_);
  CHECK(task_runner_);
  // Has to be set before Restore, which may arm wake-ups that are bound to this pointer.
  weak_this_ = weak_factory_.GetWeakPtr();
  Restore();
  if (UsesPowerManager()) {
    // The observer only posts a task, so lock_ is taken later on task_runner_ and not inside the
    // scheduler's notification. The weak pointer makes a task that arrives after the module's end
    // do nothing.
    step_observer_id_ = time_event_scheduler_->AddWallClockStepObserver(
        [runner = task_runner_, weak = weak_this_] {
          runner->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnWallClockStepped"),
                           base::BindOnce(&SchedulerModule::OnWallClockStepped, weak));
        });
  }
}

SchedulerModule::~SchedulerModule() {
  if (step_observer_id_)
    time_event_scheduler_->RemoveWallClockStepObserver(step_observer_id_);
  // Waits for a time-event callback that is running now; later ones find no module.
  base::AutoLock hold(lock_);
  // The guard lets go of the lock at the end of this body, while the liveness_ member still keeps
  // the token, and with it the lock, alive.
  liveness_->Clear();
}

std::vector<ModuleContext> SchedulerModule::GetModuleContexts() {
  // Save runs with lock_ held, and a request for the contexts made on that same thread during the
  // save would deadlock on it, since base::Lock is not recursive. Other threads see a different id
  // and wait for the lock as usual.
  if (saving_thread_.load(std::memory_order_acquire) == base::PlatformThread::CurrentId())
    return BuildModuleContexts();
  base::AutoLock hold(lock_);
  return BuildModuleContexts();
}

std::string SchedulerModule::GetName() {
  return kModuleName;
}

std::vector<ActionDescriptor> SchedulerModule::GetSupportedActions() {
  return {
      ActionDescriptor("scheduler.SET", 2, "", "", false),
      ActionDescriptor("scheduler.REMOVE", 2, "", "", false),
      ActionDescriptor("scheduler.OVERRIDE_FALLBACK", 1, "", "", false),
  };
}

// A null return means that done has already been called. Only "scheduler.SET" returns a handle,
// which calls done later, from Run or Interrupt; the other two actions are carried out at once.
std::unique_ptr<LegacyActionHandle> SchedulerModule::HandleAction(
    const std::string& action_name, const ActionContext& context, bool has_tts,
    ReadyForTtsCallback ready_for_tts, ActionDoneCallback done) {
  if (action_name == "scheduler.SET") {
    vocari::api::client_op::SetSchedulerActionArgs args;
    if (!GetActionArgs(context, "scheduler_set_action_args", &args)) {
      LOG(WARNING) << kNoActionInArguments << ".";
      done.Run(ActionResult{INVALID_ARGUMENT, kNoActionInArguments});
      return nullptr;
    }
    // Stays null when the request has no delta, so that the update sent later has none either.
    std::unique_ptr<ConversationDelta> delta;
    if (args.has_conversation_delta())
      delta = std::make_unique<ConversationDelta>(args.conversation_delta());
    return std::make_unique<SetActionHandle>(this, args.delayed_action(), std::move(delta),
                                             std::move(done));
  }
  if (action_name == "scheduler.REMOVE") {
    vocari::api::client_op::RemoveSchedulerActionArgs args;
    if (!GetActionArgs(context, "scheduler_remove_action_args", &args)) {
      LOG(WARNING) << kNoActionInArguments << ".";
      done.Run(ActionResult{INVALID_ARGUMENT, kNoActionInArguments});
      return nullptr;
    }
    done.Run(RemoveDelayedAction(args.delayed_action_id()));
    return nullptr;
  }
  if (action_name == "scheduler.OVERRIDE_FALLBACK") {
    vocari::api::client_op::OverrideSchedulerFallbackActionArgs args;
    if (!GetActionArgs(context, "scheduler_override_fallback_action_args", &args)) {
      LOG(WARNING) << kNoActionInArguments << ".";
      done.Run(ActionResult{INVALID_ARGUMENT, kNoActionInArguments});
      return nullptr;
    }
    done.Run(OverrideFallbackAction(args.delayed_action_id()));
    return nullptr;
  }
  LOG(WARNING) << "Unable to handle action: " << action_name;
  done.Run(ActionResult{UNIMPLEMENTED, "Unknown action: " + action_name});
  return nullptr;
}

void SchedulerModule::OnSoftReset() {
  base::AutoLock hold(lock_);
  // Fallback tasks that are already posted are not taken back; they find no entry for their id and
  // do nothing.
  fallback_actions_.clear();
  // The observer lists alarms and timers from what this module holds; each forgotten
  // action leaves that list too, or the host would keep seeing events that never ring.
  for (const auto& [id, action] : delayed_actions_) observer_->OnDelayedActionRemoved(action);
  delayed_actions_.clear();
  Save();
}

void SchedulerModule::Restore() {
  base::AutoLock hold(lock_);
  vocari::api::params::SchedulerParams params;
  // A record that cannot be read starts the module empty; the store logs why.
  if (!persist_store_->Restore(this, &params))
    return;
  const base::Time now = Now();
  bool changed = false;
  for (const DelayedAction& stored : params.delayed_actions()) {
    // A paused timer is a disabled action without a time of its own: it is kept,
    // whatever its stored time says, so the alarm/timer manager still lists it.
    if (!stored.enabled()) {
      ScheduleDelayedAction(stored, nullptr);
      continue;
    }
    // Lateness is judged by the stored time. An action stored for 12:00:00 is armed as usual at a
    // start up to 12:00:05; at 12:00:06 it counts as overdue. An action that cannot be scheduled
    // falls through to the same overdue handling.
    if (now - DelayedActionTimestampToTime(stored) <= kExpiry &&
        ScheduleDelayedAction(stored, nullptr) == ScheduleOutcome::kScheduled) {
      continue;
    }
    // Overdue. A recurring action goes on at its next occurrence, as the time-event
    // scheduler keeps its recurring events; a one-off action is gone.
    base::Time next;
    if (stored.has_recurrence() && GetNextActionOccurrence(stored, &next)) {
      DelayedAction advanced = stored;
      advanced.mutable_fire_time()->set_seconds(next.ToUnixMillis() / 1000);
      if (ScheduleDelayedAction(advanced, nullptr) == ScheduleOutcome::kScheduled) {
        // Sends the entry as stored, which now has the advanced time.
        SendUpdate(delayed_actions_[advanced.id()], nullptr);
        changed = true;
        continue;
      }
    }
    // Only the service is told: the observer hears of an action once it is scheduled, and this one
    // was not.
    SendRemove(stored);
    changed = true;
  }
  if (changed)
    Save();
}

ActionResult SchedulerModule::SetDelayedAction(const DelayedAction& action,
                                               const ConversationDelta* delta) {
  base::AutoLock hold(lock_);
  const std::string& id = action.id();
  auto known = delayed_actions_.find(id);
  std::unique_ptr<DelayedAction> replaced;
  // Copied now because ScheduleDelayedAction overwrites or erases the entry, and the observer must
  // be told of the old action if the new one is dropped.
  if (known != delayed_actions_.end())
    replaced = std::make_unique<DelayedAction>(known->second);

  switch (ScheduleDelayedAction(action, delta)) {
    case ScheduleOutcome::kScheduled:
      break;
    case ScheduleOutcome::kDropped:
      // The request replaces the known action even though it cannot be scheduled
      // itself: the old one goes as a REMOVE would take it, but the service, which
      // sent the replacement, is not told.
      if (replaced) {
        time_event_scheduler_->RemoveEvent(id);
        observer_->OnDelayedActionRemoved(*replaced);
        delayed_actions_.erase(id);
        Save();
        if (UsesPowerManager())
          Publish(TimeEventSchedulerEvent::REMOVED, id);
      }
      [[fallthrough]];
    // Without a time of any kind the request changes nothing: a known action with this id stays
    // stored and armed.
    case ScheduleOutcome::kNoTime:
      return ActionResult{INVALID_ARGUMENT, "Failed to schedule delayed action: " + id};
  }
  // The stored entry is sent rather than the request, because its fire time has been filled in
  // where the request gave only a pattern or a duration.
  SendUpdate(delayed_actions_[id], delta);
  Save();
  return ActionResult{OK, ""};
}

// Stores and arms one action, with lock_ held. kNoTime means that nothing was touched. After
// kDropped an earlier entry with this id may still be in the map, if the new one had expired, or
// may be erased, if the scheduler refused it; SetDelayedAction cleans up after both.
SchedulerModule::ScheduleOutcome SchedulerModule::ScheduleDelayedAction(
    const DelayedAction& action, const ConversationDelta* delta) {
  if (!action.has_fire_time() && !action.has_time_pattern() && !action.has_duration())
    return ScheduleOutcome::kNoTime;
  const std::string& id = action.id();

  if (!action.enabled()) {
    DelayedAction& entry = delayed_actions_[id] = action;
    // With the power manager there is nothing to withdraw here: a wake-up already posted finds the
    // entry disabled and returns.
    if (!UsesPowerManager())
      time_event_scheduler_->RemoveEvent(id);
    observer_->OnDelayedActionUpdated(entry, delta);
    return ScheduleOutcome::kScheduled;
  }

  const base::Time fire_time =
      ComputeDelayedActionFireTime(action, time_event_scheduler_->GetClock());
  if (Now() - fire_time > kExpiry) {
    LOG(WARNING) << "An expired event at " << fire_time;
    return ScheduleOutcome::kDropped;
  }

  // The entry must be in the map before arming, since both ways of arming look it up there by id.
  DelayedAction& entry = delayed_actions_[id] = action;
  // Keeps the computed time in whole seconds, so that a restart can judge lateness by it:
  // 1781517600750 ms is stored as 1781517600 s. A fire time given by the request stays as it is.
  if (!entry.has_fire_time())
    entry.mutable_fire_time()->set_seconds(fire_time.ToUnixMillis() / 1000);
  if (UsesPowerManager()) {
    LOG(INFO) << "Using PowerManager for scheduling";
    ScheduleActionWithPowerManager(id, fire_time);
  } else {
    LOG(INFO) << "Using TimeEventScheduler for scheduling";
    if (!ScheduleWithTimeEventScheduler(id, fire_time)) {
      // An action the scheduler refused would never fire, so it must not stay listed or be saved.
      delayed_actions_.erase(id);
      return ScheduleOutcome::kDropped;
    }
  }
  observer_->OnDelayedActionUpdated(delayed_actions_[id], delta);
  return ScheduleOutcome::kScheduled;
}

bool SchedulerModule::ScheduleWithTimeEventScheduler(const std::string& id,
                                                     base::Time fire_time) {
  const DelayedAction& entry = delayed_actions_[id];
  // Bound to the token and not to the module, as the scheduler may still hold the event when the
  // module is destroyed.
  TimeEventCallback callback = base::BindRepeating(&Liveness::FireTimeEvent, liveness_);
  TimeEvent event;
  // A time pattern goes with a date if there is one, otherwise with the mask of recurring days,
  // which is 0 for a one-off action. An action with only a fire time or a duration becomes an
  // event without a pattern.
  if (entry.has_time_pattern()) {
    const vocari::api::TimeOfDay& time = entry.time_pattern();
    SchedulePattern pattern;
    if (entry.has_date_pattern()) {
      const vocari::api::Date& date = entry.date_pattern();
      pattern = SchedulePattern(time.hour(), time.minute(), time.second(), date.month(),
                                date.day(), date.year());
    } else {
      pattern = SchedulePattern(time.hour(), time.minute(), time.second(),
                                entry.has_recurrence() ? RecurrenceToBitMask(entry.recurrence())
                                                       : 0);
    }
    event = TimeEvent(id, fire_time, pattern, std::move(callback));
  } else {
    event = TimeEvent(id, fire_time, std::move(callback));
  }
  if (!time_event_scheduler_->AddOrUpdateEvent(event, false)) {
    LOG(ERROR) << "Failed to schedule event: " << LoggedId(id);
    return false;
  }
  return true;
}

// Arms a wake-up and reports it as ADDED. OnWallClockStepped calls ArmPowerManagerWakeUp directly,
// so a clock step does not publish additions.
void SchedulerModule::ScheduleActionWithPowerManager(const std::string& id,
                                                     base::Time fire_time) {
  Publish(TimeEventSchedulerEvent::ADDED, id);
  ArmPowerManagerWakeUp(id, fire_time);
}

void SchedulerModule::ArmPowerManagerWakeUp(const std::string& id, base::Time fire_time) {
  const base::Time now = Now();
  base::TimeDelta delay;
  // While the clock is unset, the distance to the fire time means nothing. The task comes back
  // after 10 seconds, OnPowerManagerTaskFired finds the action still far ahead and arms it again,
  // until the clock is set and the real delay can be used.
  if (now < base::Time::FromUnixSeconds(kClockSetUnixSeconds)) {
    delay = kUnsetClockStep;
  } else {
    delay = fire_time - now;
    // An action that is due already, but not yet expired, gets a delay of zero instead of a
    // negative one.
    if (delay < base::TimeDelta())
      delay = base::TimeDelta();
  }
  // Read from the entry and not taken from fire_time, which may have a fraction of a second that
  // the entry lacks. The fired task compares this value with the entry, and a fraction would make
  // it look re-scheduled.
  const base::Time expected = DelayedActionTimestampToTime(delayed_actions_[id]);
  power_manager_->PostDelayedTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("ScheduleActionWithPowerManager"),
      base::BindOnce(&SchedulerModule::OnPowerManagerTaskFired, weak_this_, id, expected,
                     wake_up_generation_),
      delay, kWakeUpDuration, kModuleName, task_runner_);
}

void SchedulerModule::OnWallClockStepped() {
  base::AutoLock hold(lock_);
  // Raised before re-arming, so the new tasks carry the new number and the old ones are ignored.
  // Example: at 10:00 an action for 12:00 was posted with a delay of 2 hours; the clock is set to
  // 11:00, and the new task gets 1 hour.
  ++wake_up_generation_;
  for (const auto& entry : delayed_actions_) {
    if (entry.second.enabled())
      ArmPowerManagerWakeUp(entry.first, DelayedActionTimestampToTime(entry.second));
  }
}

void SchedulerModule::OnTimeEventFired(const TimeEvent& event) {
  TriggerDelayedAction(event.id);
}

// Posted wake-ups are not cancelled when an action is removed, disabled or moved, so a task has to
// prove here that it is still current. After that, an action within 5 seconds of its time on
// either side is triggered; a later one has expired and an earlier one is armed again.
void SchedulerModule::OnPowerManagerTaskFired(const std::string& id, base::Time expected,
                                              uint64_t generation) {
  base::AutoLock hold(lock_);
  // Posted before the wall clock was last set: its re-armed successor stands instead.
  if (generation != wake_up_generation_)
    return;
  auto it = delayed_actions_.find(id);
  if (it == delayed_actions_.end()) {
    LOG(INFO) << "The task is already removed";
    return;
  }
  DelayedAction& entry = it->second;
  if (!entry.enabled()) {
    LOG(INFO) << "The task is already disabled.";
    return;
  }
  const base::Time time = DelayedActionTimestampToTime(entry);
  // Example: an action is moved from 12:00 to 13:00. The first task still expects 12:00, finds
  // 13:00 in the entry and leaves the work to the second task.
  if (time != expected) {
    LOG(INFO) << "The task has been re-scheduled, ignore this one.";
    return;
  }
  const base::Time now = Now();
  if (now - time > kExpiry) {
    LOG(INFO) << "The task is already expired.";
    // A recurring action that missed its time (the device slept through it) goes
    // on at its next occurrence, as the time-event scheduler keeps its recurring
    // events.
    base::Time next;
    if (entry.has_recurrence() && GetNextActionOccurrence(entry, &next)) {
      entry.mutable_fire_time()->set_seconds(next.ToUnixMillis() / 1000);
      observer_->OnDelayedActionUpdated(entry, nullptr);
      SendUpdate(entry, nullptr);
      Save();
      ScheduleActionWithPowerManager(id, DelayedActionTimestampToTime(entry));
      return;
    }
    // The observer and the service are given the entry itself, so the erase has to come after both
    // calls.
    observer_->OnDelayedActionRemoved(entry);
    SendRemove(entry);
    Publish(TimeEventSchedulerEvent::REMOVED, id);
    delayed_actions_.erase(it);
    Save();
    return;
  }
  if (time - now > kExpiry) {
    LOG(WARNING) << "Task is triggered early, reschedule it";
    ScheduleActionWithPowerManager(id, time);
    return;
  }
  // Read beforehand, because triggering erases a one-off action and leaves entry dangling.
  const bool recurring = entry.has_recurrence();
  TriggerDelayedAction(id);
  if (!recurring)
    return;
  // Looked up afresh. The entry now holds the next occurrence, set by AfterDelayedActionTriggered,
  // and the new wake-up is armed for that time.
  auto again = delayed_actions_.find(id);
  if (again != delayed_actions_.end())
    ScheduleActionWithPowerManager(id, DelayedActionTimestampToTime(again->second));
}

// Common end of both routes, with lock_ held: by FireTimeEvent for a time event, by
// OnPowerManagerTaskFired for a wake-up.
void SchedulerModule::TriggerDelayedAction(const std::string& id) {
  auto it = delayed_actions_.find(id);
  if (it == delayed_actions_.end()) {
    LOG(WARNING) << "Could not find triggered event.";
    return;
  }
  // A copy, since AfterDelayedActionTriggered may erase the entry or move its fire time, while the
  // trigger message and the fallback below need the action as it fired.
  const DelayedAction action = it->second;
  observer_->OnDelayedActionTriggered(action);
  vocari::api::client_input::SchedulerTriggerInput trigger;
  *trigger.mutable_delayed_action() = action;
  SendSchedulerInput("scheduler.TRIGGER", action.type(), trigger);
  AfterDelayedActionTriggered(id);
  if (action.has_fallback_client_op()) {
    // Kept apart from delayed_actions_, because a one-off action has already left that map when
    // its fallback comes due.
    fallback_actions_[id] = action.fallback_client_op();
    task_runner_->PostDelayedTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("TriggerDelayedAction"),
        base::BindOnce(&SchedulerModule::ExecuteFallbackAction, weak_this_, id), kFallbackDelay);
  }
}

void SchedulerModule::AfterDelayedActionTriggered(const std::string& id) {
  auto it = delayed_actions_.find(id);
  if (it == delayed_actions_.end())
    return;
  DelayedAction& entry = it->second;
  if (!entry.has_recurrence()) {
    // The alarm/timer manager keeps a triggered alarm until it is stopped or
    // snoozed, so it is not told of a removal here.
    SendRemove(entry);
    delayed_actions_.erase(it);
    Save();
    if (UsesPowerManager())
      Publish(TimeEventSchedulerEvent::REMOVED, id);
    return;
  }
  base::Time next;
  // The time becomes 0 when there is no next occurrence. With the power manager, the wake-up armed
  // for it comes at once, finds the action expired and removes it if there is still no occurrence.
  entry.mutable_fire_time()->set_seconds(
      GetNextActionOccurrence(entry, &next) ? next.ToUnixMillis() / 1000 : 0);
  observer_->OnDelayedActionUpdated(entry, nullptr);
  SendUpdate(entry, nullptr);
  Save();
}

// Succeeds whether or not a fallback was waiting, so a call that comes after the fallback has run
// is no error.
ActionResult SchedulerModule::OverrideFallbackAction(const std::string& id) {
  base::AutoLock hold(lock_);
  auto it = fallback_actions_.find(id);
  if (it != fallback_actions_.end()) {
    LOG(INFO) << "Received delayed action from server, removing fallback action";
    fallback_actions_.erase(it);
  } else {
    LOG(INFO) << "Received delayed action from server, fallback action not found";
  }
  return ActionResult{OK, ""};
}

void SchedulerModule::ExecuteFallbackAction(const std::string& id) {
  base::AutoLock hold(lock_);
  auto it = fallback_actions_.find(id);
  if (it == fallback_actions_.end()) {
    VLOG(2) << "DelayedAction was executed successfully, there is no pending fallback action";
    return;
  }
  // A reference into the map, so the entry may be erased only after the operation has been handed
  // over.
  const vocari::api::ClientOp& op = it->second;
  LOG(WARNING) << "Executing fallback client_op: " << op.name();
  ActionContext::Builder builder;
  // An operation without arguments runs with an empty argument list.
  builder.SetArgs(op.args());
  std::unique_ptr<ActionContext> context = builder.Build();
  vocari_manager_internal_->ExecuteAction(op.name(), *context,
                                          base::BindRepeating(&OnFallbackActionComplete));
  context.reset();
  fallback_actions_.erase(it);
}

ActionResult SchedulerModule::RemoveDelayedAction(const std::string& id) {
  base::AutoLock hold(lock_);
  // Done even when the id is unknown here, so that no event is left behind in the scheduler. An
  // unknown id still gives OK, which lets a REMOVE be repeated.
  time_event_scheduler_->RemoveEvent(id);
  auto it = delayed_actions_.find(id);
  if (it == delayed_actions_.end()) {
    LOG(WARNING) << "No delayed action to remove";
    return ActionResult{OK, ""};
  }
  observer_->OnDelayedActionRemoved(it->second);
  SendRemove(it->second);
  delayed_actions_.erase(it);
  Save();
  if (UsesPowerManager())
    Publish(TimeEventSchedulerEvent::REMOVED, id);
  return ActionResult{OK, ""};
}

// Works from the clock and the pattern alone; the stored fire time plays no part. False means that
// there is no next occurrence and that the callers have to choose what becomes of the action.
bool SchedulerModule::GetNextActionOccurrence(const DelayedAction& action,
                                              base::Time* next) const {
  const vocari::api::TimeOfDay& time = action.time_pattern();
  return GetNextOccurrence(time_event_scheduler_->GetClock(), time.hour(), time.minute(),
                           time.second(), RecurrenceToBitMask(action.recurrence()), next);
}

void SchedulerModule::SendSchedulerInput(const std::string& input_name,
                                         const std::string& description,
                                         const google::protobuf::MessageLite& params) {
  vocari::api::Interaction interaction;
  vocari::api::ClientInput* input =
      interaction.mutable_client_interaction()->mutable_client_input();
  input->set_input_name(input_name);
  vocari::AddClientInputParam(kInputParamsKey, params, input);
  std::string bytes;
  interaction.SerializeToString(&bytes);
  // The callback is empty, so nothing here learns whether the message got through.
  vocari_manager_internal_->SendVoicelessInteraction(bytes, description,
                                                     vocari::VoicelessOptions(),
                                                     vocari::PortableCallback<bool>());
}

// delta is passed on only for a "scheduler.SET"; updates that the module makes by itself have null
// there.
void SchedulerModule::SendUpdate(const DelayedAction& action, const ConversationDelta* delta) {
  vocari::api::client_input::SchedulerUpdateInput update;
  *update.mutable_delayed_action() = action;
  if (delta)
    *update.mutable_conversation_delta() = *delta;
  SendSchedulerInput("scheduler.UPDATE", action.type(), update);
}

void SchedulerModule::SendRemove(const DelayedAction& action) {
  vocari::api::client_input::SchedulerRemoveInput remove;
  remove.set_delayed_action_id(action.id());
  SendSchedulerInput("scheduler.REMOVE", action.type(), remove);
}

// Needs lock_ held, which also means that one thread at a time owns saving_thread_. The id is set
// around the store's call so that GetModuleContexts, called from it, skips the lock; 0 means that
// no save is running.
void SchedulerModule::Save() {
  saving_thread_.store(base::PlatformThread::CurrentId(), std::memory_order_release);
  persist_store_->Save(this);
  saving_thread_.store(0, std::memory_order_release);
}

void SchedulerModule::Publish(int32_t action, const std::string& id) {
  publisher_->Publish(
      std::make_unique<TimeEventSchedulerEvent>(action, TimeEventType::GENERIC_ACTION, id));
}

// Needs lock_ held, directly or by the thread that is saving. It fills the same message type that
// Restore reads; Restore takes only the actions from it and leaves the supported types alone.
std::vector<ModuleContext> SchedulerModule::BuildModuleContexts() {
  vocari::api::params::SchedulerParams params;
  for (const auto& entry : delayed_actions_)
    *params.add_delayed_actions() = entry.second;
  for (const char* type : kSupportedTypes)
    params.add_supported_types(type);
  return {ModuleContext::FromMessage(kModuleName, params)};
}

// The scheduler's clock serves both ways of arming, so expiry and delays are measured against the
// same time.
base::Time SchedulerModule::Now() const {
  return time_event_scheduler_->GetClock()->Now();
}

}  // namespace vocari_client
