/*
 * Turns host calls on alarms and timers into scheduler actions and keeps the event list that the
 * host reads back. Creating, snoozing, pausing, resuming and extending each build a set action
 * that carries its own ring operation; removing sends a remove action and hides the event
 * meanwhile. The list follows the reports coming back: an update adds or refreshes an entry, a
 * trigger hides it, a removal deletes it, and the firing callbacks keep the ringing event. lock_
 * guards the event maps, the marks, the ringing event and the stored protos, and it is released
 * before the scheduler or the sound player is called. Listeners belong to task_runner_ and are
 * told by posted tasks. The stored protos, loaded at construction, supply label and state when a
 * report brings none.
 */
#include "internal/vocari/controller/alarm_timer_manager_impl.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/bind.h"
#include "base/guid.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/sequenced_task_runner.h"
#include "base/time/clock.h"
#include "base/time/time.h"
#include "contrib/platform/file_provider.h"
#include "contrib/platform/platform_api.h"
#include "internal/vocari/config/action_context.h"
#include "internal/vocari/controller/vocari_manager_internal.h"
#include "internal/vocari/scheduler/alarm_sound_player.h"
#include "internal/vocari/scheduler/recurrence_util.h"
#include "internal/vocari/scheduler/time_event.h"
#include "shared/proto/client_input.pb.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/delayed_action.pb.h"
#include "shared/proto/scheduler_args.pb.h"
#include "shared/proto/typed_value.h"
#include "shared/utils/log_helpers.h"
#include "shared/utils/scrambled_blob/scrambled_blob.h"

namespace vocari_client {

namespace {

using vocari::api::ConversationDelta;
using vocari::api::core_types::DelayedAction;
using vocari::api::params::Alarm;
using vocari::api::params::AlarmParams;
using vocari::api::params::Timer;
using vocari::api::params::TimerParams;

constexpr char kSchedulerSet[] = "scheduler.SET";
constexpr char kSchedulerRemove[] = "scheduler.REMOVE";
constexpr char kSetArgsKey[] = "scheduler_set_action_args";
constexpr char kRemoveArgsKey[] = "scheduler_remove_action_args";
constexpr char kAlarmNotify[] = "alarm.NOTIFY";
constexpr char kTimerNotify[] = "timer.NOTIFY";
constexpr char kAlarmParamsKey[] = "alarm_params";
constexpr char kTimerParamsKey[] = "timer_params";
// These two strings are written into each action built here and are what OnDelayedActionUpdated
// and OnDelayedActionTriggered sort by; an action with another type is ignored by both.
constexpr char kAlarmType[] = "alarm";
constexpr char kTimerType[] = "timer";
constexpr char kRingAlarm[] = "alarm.RING_ALARM";
constexpr char kRingTimer[] = "timer.RING_TIMER";
// Ten minutes, used when the host asks for a snooze of less than one second.
constexpr int64_t kDefaultSnoozeMs = 600000;
// How long an alarm's entry outlives its ringing, so that the update caused by a snooze or a
// recurrence can arrive and clear the triggered mark before OnRingingFollowUp looks at it.
constexpr base::TimeDelta kRingingFollowUpDelay = base::Seconds(10);

// Seconds to milliseconds, pinned to the int64 limits instead of overflowing. The largest value
// still multiplied is 9223372036854775; one more returns the maximum.
int64_t SaturatedTimes1000(int64_t value) {
  if (value > std::numeric_limits<int64_t>::max() / 1000)
    return std::numeric_limits<int64_t>::max();
  if (value < std::numeric_limits<int64_t>::min() / 1000)
    return std::numeric_limits<int64_t>::min();
  return value * 1000;
}

// Unix milliseconds, the unit of the fire times in event records and in the Alarm and Timer
// protos. The fire time of a DelayedAction is in whole seconds, so callers divide by 1000 when
// they fill one.
int64_t NowMs(const base::Clock* clock) {
  return clock->Now().ToJavaTime();
}

// Action ids are personal data; they print only under the switch.
std::string LoggableId(const std::string& action_id) {
  return vocari::IsPiiLoggingEnabled() ? action_id : std::string("[Redacted PII]");
}

// The proto and the host number these states differently: proto status 2 is FIRED, which is 3 for
// the host, and proto status 3 is SNOOZED, which is 2 for the host. A plain cast would swap the
// two.
int32_t AlarmStateFromStatus(const Alarm& alarm) {
  switch (alarm.status()) {
    case 1: return AlarmState::SCHEDULED;
    case 2: return AlarmState::FIRED;
    case 3: return AlarmState::SNOOZED;
    default: return AlarmState::NONE;
  }
}

// Here the known numbers agree with the host's, but the switch still turns an unknown status into
// NONE instead of passing it on to the host.
int32_t TimerStateFromStatus(const Timer& timer) {
  switch (timer.status()) {
    case 1: return TimerState::RUNNING;
    case 2: return TimerState::PAUSED;
    case 3: return TimerState::FIRED;
    default: return TimerState::NONE;
  }
}

// Recurrence days count from Sunday as 0, host weekdays from Monday as 0. So 0 becomes SUNDAY (6),
// 1 becomes MONDAY (0) and 6 becomes SATURDAY (5). Negative input also ends up as SUNDAY.
int32_t WeekdayFromRecurrenceDay(int32_t day) {
  return day <= 0 ? static_cast<int32_t>(Weekday::SUNDAY) : day - 1;
}

// Appends {input_name, key: packed |params|} as a client input to |delta|.
void AppendNotifyInput(const std::string& input_name, const std::string& key,
                       const google::protobuf::MessageLite& params, ConversationDelta* delta) {
  vocari::api::ClientInput* input =
      delta->add_interactions()->mutable_client_interaction()->mutable_client_input();
  input->set_input_name(input_name);
  vocari::PackTypedValue(params, &(*input->mutable_params())[key]);
}

// The first element of the notify inputs of |delta| whose id is |action_id|. Entries
// that do not parse or hold no match are passed over.
template <typename Params, typename Element>
bool FindNotifiedElement(const ConversationDelta* delta, const std::string& input_name,
                         const std::string& action_id,
                         const google::protobuf::RepeatedPtrField<Element>& (Params::*elements)()
                             const,
                         Element* found) {
  // A report may come without a delta. Returning false with the output untouched sends the caller
  // to the stored proto instead.
  if (!delta)
    return false;
  const std::string alarm_type = AlarmParams().GetTypeName();
  const std::string timer_type = TimerParams().GetTypeName();
  for (const vocari::api::Interaction& interaction : delta->interactions()) {
    if (!interaction.has_client_interaction() ||
        !interaction.client_interaction().has_client_input())
      continue;
    const vocari::api::ClientInput& input = interaction.client_interaction().client_input();
    if (!input.has_input_name() || input.input_name() != input_name)
      continue;
    for (const auto& entry : input.params()) {
      // The key and the packed type have to agree; a known key holding some other message type is
      // skipped before its bytes are parsed.
      const bool qualifies =
          (entry.first == kAlarmParamsKey && entry.second.type_name() == alarm_type) ||
          (entry.first == kTimerParamsKey && entry.second.type_name() == timer_type);
      if (!qualifies)
        continue;
      Params params;
      // One unreadable entry does not end the search; a later entry or interaction can still hold
      // the element.
      if (!params.ParseFromString(entry.second.value()))
        continue;
      for (const Element& element : (params.*elements)()) {
        if (element.has_id() && element.id() == action_id) {
          *found = element;
          return true;
        }
      }
    }
  }
  return false;
}

}  // namespace

AlarmTimerManagerImpl::AlarmTimerManagerImpl(
    VocariManagerInternal* vocari_manager_internal,
    AlarmSoundPlayer* alarm_sound_player,
    vocari::PlatformApi* platform_api,
    const base::Clock* clock,
    base::scoped_refptr<base::SequencedTaskRunner> task_runner)
    : vocari_manager_internal_(vocari_manager_internal),
      alarm_sound_player_(alarm_sound_player),
      platform_api_(platform_api),
      clock_(clock),
      task_runner_(std::move(task_runner)) {
  // Loaded before any report can be handled, because a report without notify data takes its label
  // and state from these maps. No lock is taken: nobody else can reach the object yet.
  RestoreAlarms();
  RestoreTimers();
}

AlarmTimerManagerImpl::~AlarmTimerManagerImpl() {
  // Weak pointers are dereferenced on the runner's sequence, so they have to be invalidated there
  // too. Otherwise a task could pass its weak-pointer check and then run on a manager that is
  // being destroyed.
  if (task_runner_->RunsTasksInCurrentSequence()) {
    weak_factory_.InvalidateWeakPtrs();
  } else {
    const bool posted = task_runner_->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("~AlarmTimerManagerImpl"),
        base::BindOnce(
            [](base::WeakPtrFactory<AlarmTimerManagerImpl>* factory, base::WaitableEvent* event) {
              factory->InvalidateWeakPtrs();
              event->Signal();
            },
            base::Unretained(&weak_factory_), base::Unretained(&destruction_event_)));
    // The posted task holds raw pointers to two members, so destruction must not go on until it
    // has signalled. The destroying thread blocks here, which means the runner's sequence must not
    // itself be waiting for this thread.
    if (posted) {
      destruction_event_.Wait();
    } else {
      // Nobody runs the runner's tasks any more, so none of the manager's can run.
      LOG(ERROR) << "Alarm/timer manager destroyed after its thread stopped";
    }
  }
  // Newest listeners first, each releasing its context.
  while (!ringing_state_listeners_.empty())
    ringing_state_listeners_.pop_back();
  while (!event_listeners_.empty())
    event_listeners_.pop_back();
}

// Handed out as the observer interface; once the destructor has invalidated the factory, calls
// bound to this pointer are dropped.
base::WeakPtr<FiringEventObserver> AlarmTimerManagerImpl::GetWeakPtr() {
  return weak_factory_.GetWeakPtr();
}

// --- Reads -----------------------------------------------------------------------

AlarmTimerEvent AlarmTimerManagerImpl::RingingRecordLocked() const {
  // Built from the fired TimeEvent and not from events_, so it exists even for an event the list
  // does not know. An event that is neither timer nor alarm leaves the type at NONE, which callers
  // treat as nothing ringing. Requires lock_.
  AlarmTimerEvent record;
  if (!ringing_event_)
    return record;
  const TimeEvent& event = *ringing_event_;
  if (event.type == TimeEventType::TIMER) {
    record.type = AlarmTimerEventType::TIMER;
    record.timer.timer_id = 0;
    record.timer.state = TimerState::FIRED;
    record.timer.fire_time = event.fire_time.ToJavaTime();
    record.timer.original_duration_ms = event.original_duration.InMilliseconds();
    record.timer.remaining_duration_ms = 0;
    record.timer.label = event.label;
  } else if (event.type == TimeEventType::ALARM) {
    record.type = AlarmTimerEventType::ALARM;
    record.alarm.alarm_id = 0;
    record.alarm.state = AlarmState::FIRED;
    for (int bit = 0; bit < 7; ++bit) {
      // Bit 0 of the mask is Sunday and bits 1 to 6 are Monday to Saturday. A mask of 3 has bits 0
      // and 1 set and gives SUNDAY, then MONDAY, as the values 6 and 0.
      if (event.alarm_schedule.recurrence_mask & (1 << bit))
        record.alarm.recurrence_days.push_back(bit == 0 ? Weekday::SUNDAY : bit - 1);
    }
    record.alarm.fire_time = event.fire_time.ToJavaTime();
    record.alarm.label = event.label;
  }
  return record;
}

std::vector<AlarmTimerEvent> AlarmTimerManagerImpl::VisibleEventsLocked() const {
  // Two kinds of entry stay in events_ but are hidden: those whose removal was requested and not
  // yet reported, and those whose action has triggered. Requires lock_.
  std::vector<AlarmTimerEvent> events;
  for (const auto& [event_id, event] : events_) {
    if (removing_event_ids_.count(event_id))
      continue;
    // An entry being removed has an empty action id here, but the check above has already skipped
    // it, so this lookup sees real ids.
    auto action = action_ids_.find(event_id);
    if (action != action_ids_.end() && triggered_action_ids_.count(action->second))
      continue;
    events.push_back(event);
  }
  return events;
}

std::vector<AlarmTimerEvent> AlarmTimerManagerImpl::GetAllEvents() {
  // The ringing record and the list are read under one lock, so both halves of the result describe
  // the same moment.
  base::AutoLock hold(lock_);
  std::vector<AlarmTimerEvent> events;
  AlarmTimerEvent ringing = RingingRecordLocked();
  if (ringing.type != AlarmTimerEventType::NONE)
    events.push_back(std::move(ringing));
  // The ringing entry itself is already hidden by its triggered mark; no event id is
  // compared with the ringing record (its id is always 0).
  std::vector<AlarmTimerEvent> visible = VisibleEventsLocked();
  events.insert(events.end(), visible.begin(), visible.end());
  return events;
}

AlarmTimerEvent AlarmTimerManagerImpl::GetNextEvent() {
  std::vector<AlarmTimerEvent> events;
  {
    base::AutoLock hold(lock_);
    // Copied under the lock and sorted outside it, so a long list does not hold up the scheduler's
    // reports.
    events = VisibleEventsLocked();
  }
  std::sort(events.begin(), events.end(), &AlarmTimerManagerImpl::IsBefore);
  // The empty event is never active, so this comparison is true exactly when the front event is
  // active. With only paused or fired entries left, the empty event is returned.
  if (!events.empty() && IsBefore(events.front(), AlarmTimerEvent()))
    return events.front();
  return AlarmTimerEvent();
}

AlarmTimerEvent AlarmTimerManagerImpl::GetRingingEvent() {
  base::AutoLock hold(lock_);
  return RingingRecordLocked();
}

// static
bool AlarmTimerManagerImpl::IsBefore(const AlarmTimerEvent& x, const AlarmTimerEvent& y) {
  // Scheduled and snoozed alarms and running timers are active; paused and fired ones are not.
  // Active events come before inactive ones and are ordered by fire time among themselves.
  // Inactive events are all equivalent, which keeps this a valid ordering for std::sort.
  auto activity = [](const AlarmTimerEvent& event, uint64_t* time) {
    if (event.type == AlarmTimerEventType::ALARM) {
      *time = static_cast<uint64_t>(event.alarm.fire_time);
      return event.alarm.state == AlarmState::SCHEDULED ||
             event.alarm.state == AlarmState::SNOOZED;
    }
    if (event.type == AlarmTimerEventType::TIMER) {
      *time = static_cast<uint64_t>(event.timer.fire_time);
      return event.timer.state == TimerState::RUNNING;
    }
    *time = std::numeric_limits<uint64_t>::max();
    return false;
  };
  // Times are compared unsigned, so a negative fire time sorts after the ordinary ones: -1 becomes
  // 18446744073709551615.
  uint64_t x_time = 0;
  uint64_t y_time = 0;
  const bool x_active = activity(x, &x_time);
  const bool y_active = activity(y, &y_time);
  return x_active && (!y_active || x_time < y_time);
}

// --- Removal, ringing, listeners ---------------------------------------------------

void AlarmTimerManagerImpl::RemoveEvent(int64_t event_id) {
  std::string action_id;
  bool ringing = false;
  {
    base::AutoLock hold(lock_);
    // A second request for the same event stops here; the action id was taken by the first one and
    // there is nothing left to send.
    if (removing_event_ids_.count(event_id)) {
      LOG(WARNING) << "Event " << event_id << " is already being removed";
      return;
    }
    auto it = action_ids_.find(event_id);
    if (it == action_ids_.end()) {
      LOG(WARNING) << "Failed to find matched action id for event " << event_id;
      return;
    }
    action_id = std::move(it->second);
    // A moved-from string has an unspecified value. Clearing it makes the entry reliably empty,
    // which is the sign that LookUpTimerLocked and RestoreRemovedEvent test for. event_ids_ keeps
    // the action id, so the removal report still finds the entry.
    it->second.clear();
    removing_event_ids_.insert(event_id);
    // Decided under the lock but acted on after it is released, because stopping the ringing leads
    // to OnFiringEventStopped, which takes lock_ itself.
    ringing = ringing_event_ && ringing_event_->id == action_id;
  }
  if (ringing)
    StopRingingEvent();

  vocari::api::client_op::RemoveSchedulerActionArgs args;
  args.set_delayed_action_id(action_id);
  std::unique_ptr<ActionContext> context =
      ActionContext::Builder().AddArg(kRemoveArgsKey, args).Build();
  // A refused removal gives the event back, so the host can see and remove it again.
  base::WeakPtr<AlarmTimerManagerImpl> weak = weak_factory_.GetWeakPtr();
  // The reply callback does not touch the manager directly. It carries its own reference to the
  // runner and posts there, so the weak pointer is checked on the sequence where the destructor
  // invalidates it.
  base::scoped_refptr<base::SequencedTaskRunner> runner = task_runner_;
  vocari_manager_internal_->ExecuteAction(
      kSchedulerRemove, *context,
      base::BindRepeating(
          [](base::WeakPtr<AlarmTimerManagerImpl> weak,
             base::scoped_refptr<base::SequencedTaskRunner> runner, int64_t event_id,
             const std::string& action_id, const ActionResult& result) {
            // Success needs no work here: the event stays hidden by its removing mark until
            // OnDelayedActionRemoved deletes the entry and the mark together.
            if (result.status == OK)
              return;
            LOG(INFO) << "Unable to remove event" << ": " << result.message;
            runner->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("RemoveEvent"),
                             base::BindOnce(&AlarmTimerManagerImpl::RestoreRemovedEvent, weak,
                                            event_id, action_id));
          },
          weak, runner, event_id, action_id));
}

// Undoes the marking done by RemoveEvent after the scheduler refused. If the entry has gone in the
// meantime, for example because stopping a ringing timer deleted it, the mark is gone as well and
// nothing is restored.
void AlarmTimerManagerImpl::RestoreRemovedEvent(int64_t event_id, const std::string& action_id) {
  base::AutoLock hold(lock_);
  if (!removing_event_ids_.erase(event_id))
    return;
  auto it = action_ids_.find(event_id);
  // Only a cleared id is filled in again; an id that is present is left as it is.
  if (it != action_ids_.end() && it->second.empty())
    it->second = action_id;
}

bool AlarmTimerManagerImpl::StopRingingEvent() {
  // Must be called without lock_. The manager's own ringing state is not changed here but in
  // OnFiringEventStopped; the result is the player's answer.
  return alarm_sound_player_->Cancel();
}

void AlarmTimerManagerImpl::RegisterEventListener(AlarmTimerListener listener) {
  // The listener lists have no lock; they are changed and walked on the runner's sequence. A call
  // from another thread is posted again with the listener moved into the task. If the manager dies
  // first, the task is dropped and the listener's destructor releases its context.
  if (!task_runner_->RunsTasksInCurrentSequence()) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("RegisterEventListener"),
                           base::BindOnce(&AlarmTimerManagerImpl::RegisterEventListener,
                                          weak_factory_.GetWeakPtr(), std::move(listener)));
    return;
  }
  event_listeners_.push_back(std::move(listener));
}

void AlarmTimerManagerImpl::RegisterRingingStateListener(AlarmTimerListener listener) {
  if (!task_runner_->RunsTasksInCurrentSequence()) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("RegisterRingingStateListener"),
                           base::BindOnce(&AlarmTimerManagerImpl::RegisterRingingStateListener,
                                          weak_factory_.GetWeakPtr(), std::move(listener)));
    return;
  }
  ringing_state_listeners_.push_back(std::move(listener));
}

// Posts even when already on the runner's sequence. Callers hold lock_, and listeners are expected
// to call the getters, which take lock_; a direct call would deadlock.
void AlarmTimerManagerImpl::PostNotifyEventListeners() {
  task_runner_->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("NotifyEventListeners"),
      base::BindOnce(&AlarmTimerManagerImpl::NotifyEventListeners, weak_factory_.GetWeakPtr()));
}

// Posted for the same reason as the event notification: both firing callbacks call this with lock_
// held.
void AlarmTimerManagerImpl::PostNotifyRingingStateListeners() {
  task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("NotifyRingingStateListeners"),
                         base::BindOnce(&AlarmTimerManagerImpl::NotifyRingingStateListeners,
                                        weak_factory_.GetWeakPtr()));
}

void AlarmTimerManagerImpl::NotifyEventListeners() {
  for (const AlarmTimerListener& listener : event_listeners_)
    listener.Notify();
}

void AlarmTimerManagerImpl::NotifyRingingStateListeners() {
  for (const AlarmTimerListener& listener : ringing_state_listeners_)
    listener.Notify();
}

// Sends one action and logs a refusal under the caller's text. The callback captures that text and
// nothing of the manager, so a late result does no harm after destruction. Call it without lock_,
// since the scheduler's reports take that lock.
void AlarmTimerManagerImpl::Dispatch(const std::string& operation,
                                     const google::protobuf::MessageLite& args,
                                     const std::string& failure_text) {
  std::unique_ptr<ActionContext> context =
      ActionContext::Builder()
          .AddArg(operation == kSchedulerRemove ? kRemoveArgsKey : kSetArgsKey, args)
          .Build();
  vocari_manager_internal_->ExecuteAction(
      operation, *context,
      base::BindRepeating(
          [](const std::string& failure_text, const ActionResult& result) {
            if (result.status != OK)
              LOG(INFO) << failure_text << ": " << result.message;
          },
          failure_text));
}

// --- Tracking ----------------------------------------------------------------------

void AlarmTimerManagerImpl::OnDelayedActionUpdated(const DelayedAction& action,
                                                   const ConversationDelta* delta) {
  // Actions of other types pass through here too and are ignored.
  if (action.type() == kAlarmType)
    AddOrUpdateAlarmDelayedAction(action, delta);
  else if (action.type() == kTimerType)
    AddOrUpdateTimerDelayedAction(action, delta);
}

void AlarmTimerManagerImpl::AddOrUpdateAlarmDelayedAction(const DelayedAction& action,
                                                          const ConversationDelta* delta) {
  // Must be entered without lock_: GetStoredAlarm takes the lock itself, which is why the lookup
  // is finished before the lock is taken below. The delta wins over the stored proto. An alarm
  // found in neither leaves the proto at its defaults, and the entry is still created or updated.
  Alarm alarm;
  if (!FindNotifiedElement<AlarmParams, Alarm>(delta, kAlarmNotify, action.id(),
                                               &AlarmParams::alarms, &alarm)) {
    GetStoredAlarm(action.id(), &alarm);
  }
  const std::string label = alarm.has_label() ? alarm.label() : std::string();
  const int32_t state = AlarmStateFromStatus(alarm);

  base::AutoLock hold(lock_);
  // A known action keeps its event id across updates, so an id the host already holds stays good
  // after a snooze.
  const int64_t event_id = EventIdForLocked(action.id());
  auto existing = events_.find(event_id);
  if (existing != events_.end()) {
    if (existing->second.type != AlarmTimerEventType::ALARM) {
      // The record keeps its type; a report under the other type is not applied.
      LOG(WARNING) << "Delayed action " << LoggableId(action.id())
                   << " reported as an alarm for a timer";
    } else {
      FillAlarmEventInfo(action, event_id, state, label, clock_, &existing->second.alarm);
      // Label and state were read out above, so the proto can be swapped into the store without a
      // copy; the local one is not used again.
      alarms_[action.id()].Swap(&alarm);
      // An update means the alarm is armed again, by a snooze or its next recurrence. Clearing the
      // mark makes it visible again and keeps OnRingingFollowUp from deleting it.
      triggered_action_ids_.erase(action.id());
    }
  } else {
    AlarmTimerEvent event;
    event.type = AlarmTimerEventType::ALARM;
    FillAlarmEventInfo(action, event_id, state, label, clock_, &event.alarm);
    AddEventLocked(event_id, action.id(), std::move(event));
    alarms_.emplace(action.id(), alarm);
  }
  // Saved while lock_ is still held, so the written list matches the map and two saves cannot
  // interleave.
  SaveAlarms();
  PostNotifyEventListeners();
}

void AlarmTimerManagerImpl::AddOrUpdateTimerDelayedAction(const DelayedAction& action,
                                                          const ConversationDelta* delta) {
  // Works like the alarm variant: the delta first, then the stored proto, with both lookups done
  // before lock_ is taken because GetStoredTimer takes it too.
  Timer timer;
  if (!FindNotifiedElement<TimerParams, Timer>(delta, kTimerNotify, action.id(),
                                               &TimerParams::timers, &timer)) {
    GetStoredTimer(action.id(), &timer);
  }
  const std::string label = timer.has_label() ? timer.label() : std::string();
  const int32_t state = TimerStateFromStatus(timer);

  base::AutoLock hold(lock_);
  const int64_t event_id = EventIdForLocked(action.id());
  auto existing = events_.find(event_id);
  if (existing != events_.end()) {
    if (existing->second.type != AlarmTimerEventType::TIMER) {
      LOG(WARNING) << "Delayed action " << LoggableId(action.id())
                   << " reported as a timer for an alarm";
    } else {
      // The record's previous values are passed in on purpose: FillTimerEventInfo keeps the
      // original duration of a timer being paused and keeps the old label when none is given.
      FillTimerEventInfo(action, event_id, state, label, clock_, &existing->second.timer);
      timers_[action.id()].Swap(&timer);
    }
  } else {
    AlarmTimerEvent event;
    event.type = AlarmTimerEventType::TIMER;
    FillTimerEventInfo(action, event_id, state, label, clock_, &event.timer);
    AddEventLocked(event_id, action.id(), std::move(event));
    timers_.emplace(action.id(), timer);
  }
  SaveTimers();
  PostNotifyEventListeners();
}

int64_t AlarmTimerManagerImpl::EventIdForLocked(const std::string& action_id) {
  auto known = event_ids_.find(action_id);
  // An unknown action uses up a new number at once, so the caller has to register it through
  // AddEventLocked or the next report of the same action would get another id.
  return known != event_ids_.end() ? known->second : next_event_id_++;
}

void AlarmTimerManagerImpl::AddEventLocked(int64_t event_id, const std::string& action_id,
                                           AlarmTimerEvent event) {
  // The three maps form one relation: event id to record, event id to action id, and action id
  // back to event id. They are filled together here and emptied together in
  // RemoveEventForActionId. emplace does not overwrite an existing entry.
  events_.emplace(event_id, std::move(event));
  action_ids_.emplace(event_id, action_id);
  event_ids_.emplace(action_id, event_id);
}

// static
void AlarmTimerManagerImpl::FillAlarmEventInfo(const DelayedAction& action, int64_t event_id,
                                               int32_t state, const std::string& label,
                                               const base::Clock* clock, AlarmEventInfo* info) {
  info->alarm_id = event_id;
  info->state = state;
  // Without a recurrence in the action the known days stay, so an update that leaves them out does
  // not turn a weekly alarm into a one-shot one in the list.
  if (action.has_recurrence()) {
    info->recurrence_days.clear();
    for (int32_t day : action.recurrence().days_of_week())
      info->recurrence_days.push_back(WeekdayFromRecurrenceDay(day));
  }
  // The time comes from the action itself and not from the notified or stored proto, so the record
  // follows what the scheduler holds.
  info->fire_time = ComputeDelayedActionFireTime(action, clock).ToJavaTime();
  if (!label.empty())
    info->label = label;
}

// static
void AlarmTimerManagerImpl::FillTimerEventInfo(const DelayedAction& action, int64_t event_id,
                                               int32_t state, const std::string& label,
                                               const base::Clock* clock, TimerEventInfo* info) {
  info->timer_id = event_id;
  info->state = state;
  info->fire_time = ComputeDelayedActionFireTime(action, clock).ToJavaTime();
  // The action's single duration field has two meanings: for a disabled action it is the time
  // left, otherwise the full length. A missing duration counts as 0.
  const int64_t duration_ms =
      action.has_duration() ? SaturatedTimes1000(action.duration().seconds()) : 0;
  // A missing enabled flag counts as running. Pausing a 90-second timer with 30 seconds left sets
  // the remaining time to 30000 and leaves the original duration at 90000.
  if (action.has_enabled() && !action.enabled()) {
    info->remaining_duration_ms = duration_ms;
  } else {
    // Must come before the remaining time is cleared: an action without a duration takes that old
    // remaining time as its length. With a duration of 90 the original becomes 90000 and the
    // remaining time 0.
    info->original_duration_ms = duration_ms != 0 ? duration_ms : info->remaining_duration_ms;
    info->remaining_duration_ms = 0;
  }
  if (!label.empty())
    info->label = label;
}

void AlarmTimerManagerImpl::OnDelayedActionTriggered(const DelayedAction& action) {
  if (action.type() != kAlarmType && action.type() != kTimerType)
    return;
  base::AutoLock hold(lock_);
  // The mark hides the entry from the list, where the ringing record stands in for it, and later
  // tells OnFiringEventStopped that the entry has rung and needs cleaning up.
  triggered_action_ids_.insert(action.id());
}

void AlarmTimerManagerImpl::OnDelayedActionRemoved(const DelayedAction& action) {
  base::AutoLock hold(lock_);
  // The lock is held across the call because RemoveEventForActionId does not take it. Listeners
  // are told only if an entry was really deleted.
  if (RemoveEventForActionId(action.id()))
    PostNotifyEventListeners();
}

// Requires lock_. Deletes every trace of an action: stored proto, all three maps, both marks and
// the ringing event if it is this one. Returns false when the action is unknown, so that the
// caller can skip notifying.
bool AlarmTimerManagerImpl::RemoveEventForActionId(const std::string& action_id) {
  auto known = event_ids_.find(action_id);
  if (known == event_ids_.end()) {
    LOG(WARNING) << "Event not found for action id " << LoggableId(action_id);
    return false;
  }
  // The id is copied out before the map entry it comes from is erased further down.
  const int64_t event_id = known->second;
  auto record = events_.find(event_id);
  const bool is_alarm =
      record != events_.end() && record->second.type == AlarmTimerEventType::ALARM;
  if (is_alarm) {
    alarms_.erase(action_id);
    SaveAlarms();
  } else {
    timers_.erase(action_id);
    SaveTimers();
  }
  action_ids_.erase(event_id);
  event_ids_.erase(known);
  removing_event_ids_.erase(event_id);
  triggered_action_ids_.erase(action_id);
  if (record != events_.end())
    events_.erase(record);
  // The ringing event is freed here, so action_id must not be a reference to its id field;
  // OnFiringEventStopped passes a copy for this reason.
  if (ringing_event_ && ringing_event_->id == action_id)
    ringing_event_.reset();
  return true;
}

void AlarmTimerManagerImpl::OnFiringEventStarted(const TimeEvent& event) {
  base::AutoLock hold(lock_);
  // A copy, so the ringing record and SnoozeAlarm do not depend on how long the caller keeps its
  // event.
  ringing_event_ = std::make_unique<TimeEvent>(event);
  PostNotifyRingingStateListeners();
}

void AlarmTimerManagerImpl::OnFiringEventStopped() {
  base::AutoLock hold(lock_);
  if (ringing_event_) {
    // Copied because RemoveEventForActionId may free the ringing event, and the id with it, while
    // it is still using the argument.
    const std::string id = ringing_event_->id;
    if (triggered_action_ids_.count(id)) {
      // A timer that has rung is finished and is deleted at once. An alarm may come back through a
      // snooze or its recurrence, so the decision is put off by kRingingFollowUpDelay.
      if (ringing_event_->type == TimeEventType::TIMER) {
        RemoveEventForActionId(id);
      } else {
        task_runner_->PostDelayedTask(
            FROM_HERE_WITH_EXPLICIT_FUNCTION("OnFiringEventStopped"),
            base::BindOnce(&AlarmTimerManagerImpl::OnRingingFollowUp, weak_factory_.GetWeakPtr(),
                           id),
            kRingingFollowUpDelay);
      }
    }
    // Does nothing more when the timer branch has already cleared it; it is needed for alarms and
    // for events that were not marked as triggered.
    ringing_event_.reset();
  }
  PostNotifyRingingStateListeners();
}

void AlarmTimerManagerImpl::OnRingingFollowUp(const std::string& action_id) {
  base::AutoLock hold(lock_);
  // A snooze or a recurrence re-arm has cleared the mark by now; a one-shot alarm
  // that rang is forgotten by the scheduler without a removal report, so its entry
  // goes here.
  if (triggered_action_ids_.count(action_id))
    RemoveEventForActionId(action_id);
}

// --- Alarm operations --------------------------------------------------------------

// static
void AlarmTimerManagerImpl::FillAlarmRingAction(const std::string& action_id,
                                                int64_t trigger_seconds, DelayedAction* action) {
  // Shared by creating and snoozing. A new alarm brings a fresh GUID, while a snooze passes the
  // ringing alarm's id, so the report that follows updates the existing entry.
  action->set_id(action_id);
  action->set_type(kAlarmType);
  action->mutable_fire_time()->set_seconds(trigger_seconds);
  action->mutable_fallback_client_op()->set_name(kRingAlarm);
}

namespace {

// The ring operation carries the alarm it rings, so the device's own fallback can
// ring it when the service leaves the trigger unanswered.
void AddRingParams(const google::protobuf::MessageLite& params, const std::string& key,
                   DelayedAction* action) {
  vocari::AppendTypedValue(key, params, action->mutable_fallback_client_op()->mutable_args()
                                            ->mutable_entries());
}

}  // namespace

void AlarmTimerManagerImpl::CreateAlarm(const TimeOfDay& time_of_day, const Date& date,
                                        const std::string& label) {
  // The casts make negative values huge, so one comparison covers both ends: -1 becomes 4294967295
  // and fails the test against 23.
  if (static_cast<uint32_t>(time_of_day.hour) > 23 ||
      static_cast<uint32_t>(time_of_day.minute) > 59 ||
      static_cast<uint32_t>(time_of_day.second) > 59) {
    LOG(WARNING) << "Time of day is invalid: " << time_of_day;
    return;
  }
  // Subtracting 1 first makes month 0 and day 0 wrap around and fail. Day 31 passes for every
  // month, so 30 February gets beyond this test and is left to the conversion below.
  if (date.year < 0 || static_cast<uint32_t>(date.month - 1) > 11 ||
      static_cast<uint32_t>(date.day - 1) > 30) {
    LOG(WARNING) << "Date is invalid: " << date;
    return;
  }
  const int64_t now_ms = NowMs(clock_);
  base::Time alarm_time;
  if (!LocalDateTimeToTime(time_of_day.hour, time_of_day.minute, time_of_day.second, date.year,
                           date.month, date.day, &alarm_time)) {
    // A failed conversion becomes the null time, which is 0 in Unix milliseconds, so the check
    // against the present time refuses it and no separate error path is needed.
    alarm_time = base::Time();
  }
  const int64_t alarm_ms = alarm_time.ToJavaTime();
  // Strictly later: an alarm for exactly the present millisecond is refused.
  if (!(now_ms < alarm_ms)) {
    LOG(WARNING) << "Can't set alarm on the time which has already passed. " << time_of_day << " "
                 << date;
    return;
  }
  // Nothing is added to events_ here. The entry appears when the scheduler reports an action with
  // this id, and the same id in the proto lets FindNotifiedElement match the two.
  const std::string action_id = base::GenerateGUID();

  Alarm alarm;
  alarm.set_id(action_id);
  alarm.set_fire_time(alarm_ms);
  alarm.mutable_time_pattern()->set_hour(time_of_day.hour);
  alarm.mutable_time_pattern()->set_minute(time_of_day.minute);
  alarm.mutable_time_pattern()->set_second(time_of_day.second);
  alarm.mutable_date_pattern()->set_year(date.year);
  alarm.mutable_date_pattern()->set_month(date.month);
  alarm.mutable_date_pattern()->set_day(date.day);
  alarm.set_status(Alarm::SCHEDULED);
  if (!label.empty())
    alarm.set_label(label);
  AlarmParams params;
  *params.add_alarms() = alarm;

  vocari::api::client_op::SetSchedulerActionArgs args;
  FillAlarmRingAction(action_id, alarm_ms / 1000, args.mutable_delayed_action());
  // The same params go out twice: inside the ring operation, and in the conversation delta as the
  // notify input that carries label and status.
  AddRingParams(params, kAlarmParamsKey, args.mutable_delayed_action());
  AppendNotifyInput(kAlarmNotify, kAlarmParamsKey, params, args.mutable_conversation_delta());
  Dispatch(kSchedulerSet, args, "Unable to create alarm");
}

void AlarmTimerManagerImpl::SnoozeAlarm(int64_t event_id, int32_t snooze_seconds) {
  vocari::api::client_op::SetSchedulerActionArgs args;
  {
    // The args are filled under the lock because they read *ringing_event_ by reference, and that
    // object is freed when ringing stops.
    base::AutoLock hold(lock_);
    if (!ringing_event_ || ringing_event_->type != TimeEventType::ALARM) {
      LOG(INFO) << "No ringing alarm found";
      return;
    }
    // The ringing record shows the host an id of 0, so the event id passed in is compared with the
    // list id of the ringing action.
    auto known = event_ids_.find(ringing_event_->id);
    if (known == event_ids_.end() || known->second != event_id) {
      LOG(INFO) << "Can't snooze alarm which is not ringing now";
      return;
    }
    const int64_t now_ms = NowMs(clock_);
    const int64_t snooze_ms =
        snooze_seconds < 1 ? kDefaultSnoozeMs : static_cast<int64_t>(snooze_seconds) * 1000;
    const int64_t new_ms = now_ms + snooze_ms;
    const TimeEvent& ringing = *ringing_event_;
    const AlarmSchedule& schedule = ringing.alarm_schedule;

    DelayedAction* action = args.mutable_delayed_action();
    FillAlarmRingAction(ringing.id, new_ms / 1000, action);
    // The pattern keeps the alarm's own time of day and only fire_time moves. A weekly 07:00 alarm
    // snoozed by ten minutes stays a 07:00 alarm.
    action->mutable_time_pattern()->set_hour(schedule.hour);
    action->mutable_time_pattern()->set_minute(schedule.minute);
    action->mutable_time_pattern()->set_second(schedule.second);
    Alarm alarm;
    alarm.set_id(ringing.id);
    alarm.set_fire_time(new_ms);
    *alarm.mutable_time_pattern() = action->time_pattern();
    // A recurring alarm is described by its days and a one-shot alarm by its date; only one of the
    // two is sent. The bit number is used as the day number, with Sunday as 0, as
    // WeekdayFromRecurrenceDay reads it back.
    if (schedule.recurrence_mask != 0) {
      for (int bit = 0; bit < 7; ++bit) {
        if (schedule.recurrence_mask & (1 << bit)) {
          action->mutable_recurrence()->add_days_of_week(bit);
          alarm.mutable_recurrence()->add_days_of_week(bit);
        }
      }
    } else {
      action->mutable_date_pattern()->set_year(schedule.year);
      action->mutable_date_pattern()->set_month(schedule.month);
      action->mutable_date_pattern()->set_day(schedule.day);
      *alarm.mutable_date_pattern() = action->date_pattern();
    }
    alarm.set_status(Alarm::SNOOZED);
    if (!ringing.label.empty())
      alarm.set_label(ringing.label);
    AlarmParams params;
    *params.add_alarms() = alarm;
    AddRingParams(params, kAlarmParamsKey, action);
    AppendNotifyInput(kAlarmNotify, kAlarmParamsKey, params, args.mutable_conversation_delta());
  }
  // Both calls are made after lock_ is released, since the reports they lead to take it. The
  // ringing is stopped whether or not the scheduler accepts the snooze.
  Dispatch(kSchedulerSet, args, "Unable to snooze alarm");
  StopRingingEvent();
}

// --- Timer operations --------------------------------------------------------------

// static
void AlarmTimerManagerImpl::FillTimerRingAction(const std::string& action_id,
                                                int64_t trigger_seconds, int32_t duration_seconds,
                                                bool enabled, DelayedAction* action) {
  action->set_id(action_id);
  action->set_type(kTimerType);
  action->mutable_fire_time()->set_seconds(trigger_seconds);
  action->mutable_duration()->set_seconds(duration_seconds);
  // FillTimerEventInfo reads this flag back to decide whether the duration is the full length or
  // the time left, so the flag and the duration must be chosen together.
  action->set_enabled(enabled);
  action->mutable_fallback_client_op()->set_name(kRingTimer);
}

namespace {

// Status RUNNING is fixed here, so this serves creating and resuming; paused and extended timers
// build their own proto. Both times are in milliseconds.
TimerParams RunningTimerParams(const std::string& action_id, const std::string& label,
                               int64_t fire_time_ms, int64_t duration_ms) {
  TimerParams params;
  Timer* timer = params.add_timers();
  timer->set_id(action_id);
  timer->set_original_duration(duration_ms);
  timer->set_status(Timer::RUNNING);
  timer->set_fire_time(fire_time_ms);
  if (!label.empty())
    timer->set_label(label);
  return params;
}

}  // namespace

// static
void AlarmTimerManagerImpl::AppendTimerNotifyInput(const std::string& action_id,
                                                   const std::string& label, int64_t fire_time_ms,
                                                   int64_t duration_ms, ConversationDelta* delta) {
  AppendNotifyInput(kTimerNotify, kTimerParamsKey,
                    RunningTimerParams(action_id, label, fire_time_ms, duration_ms), delta);
}

namespace {

TimerParams OneTimer(const Timer& timer) {
  TimerParams params;
  *params.add_timers() = timer;
  return params;
}

}  // namespace

void AlarmTimerManagerImpl::CreateTimer(int32_t duration_seconds, const std::string& label) {
  // Zero and negative lengths are refused here, before an action id is generated.
  if (duration_seconds < 1) {
    LOG(WARNING) << "New timer duration must be greater than zero";
    return;
  }
  const std::string action_id = base::GenerateGUID();
  // Widened first: 3000000 seconds is 3000000000 ms, which does not fit in int32.
  const int64_t duration_ms = static_cast<int64_t>(duration_seconds) * 1000;
  const int64_t fire_ms = NowMs(clock_) + duration_ms;
  vocari::api::client_op::SetSchedulerActionArgs args;
  // The trigger drops the milliseconds that the params keep: a fire time of 1005400 ms is sent as
  // second 1005.
  FillTimerRingAction(action_id, fire_ms / 1000, duration_seconds, true,
                      args.mutable_delayed_action());
  AppendTimerNotifyInput(action_id, label, fire_ms, duration_ms, args.mutable_conversation_delta());
  AddRingParams(RunningTimerParams(action_id, label, fire_ms, duration_ms), kTimerParamsKey,
                args.mutable_delayed_action());
  Dispatch(kSchedulerSet, args, "Unable to create timer");
}

// Shared check of the timer operations; requires lock_. The record and action id are copied out so
// that the caller can release the lock before dispatching. On false both outputs are untouched and
// the reason has been logged.
bool AlarmTimerManagerImpl::LookUpTimerLocked(int64_t event_id, TimerEventInfo* timer,
                                              std::string* action_id) {
  auto it = events_.find(event_id);
  if (it == events_.end()) {
    LOG(WARNING) << "Failed to find an event for id " << event_id;
    return false;
  }
  if (it->second.type != AlarmTimerEventType::TIMER) {
    LOG(WARNING) << "Event with ID " << event_id << " is not a timer";
    return false;
  }
  if (removing_event_ids_.count(event_id)) {
    LOG(WARNING) << "Event " << event_id << " is already being removed";
    return false;
  }
  auto action = action_ids_.find(event_id);
  // An empty action id is what RemoveEvent leaves behind while a removal is under way; an action
  // without an id must not be sent.
  if (action == action_ids_.end() || action->second.empty()) {
    LOG(WARNING) << "Failed to find an event for id " << event_id;
    return false;
  }
  *timer = it->second.timer;
  *action_id = action->second;
  return true;
}

void AlarmTimerManagerImpl::PauseTimer(int64_t event_id) {
  TimerEventInfo timer;
  std::string action_id;
  int64_t remaining_ms = 0;
  {
    base::AutoLock hold(lock_);
    if (!LookUpTimerLocked(event_id, &timer, &action_id))
      return;
    if (timer.state != TimerState::RUNNING) {
      LOG(WARNING) << "The timer " << event_id << " is not running now";
      return;
    }
    const int64_t now_ms = NowMs(clock_);
    // A timer at or past its fire time may be about to ring; pausing it would store a remaining
    // time of zero or less.
    if (!(now_ms < timer.fire_time)) {
      LOG(WARNING) << "The timer has already expired";
      return;
    }
    // Worked out from the clock because remaining_duration_ms is 0 in the record of a running
    // timer.
    remaining_ms = timer.fire_time - now_ms;
  }
  vocari::api::client_op::SetSchedulerActionArgs args;
  // A paused timer has no trigger, so its fire time is 0, and its duration is the time left in
  // whole seconds. With 30500 ms left the action carries 30, while the params below keep 30500.
  FillTimerRingAction(action_id, 0, static_cast<int32_t>(std::min<int64_t>(
                                        remaining_ms / 1000, std::numeric_limits<int32_t>::max())),
                      false, args.mutable_delayed_action());
  Timer paused;
  paused.set_id(action_id);
  paused.set_original_duration(timer.original_duration_ms);
  paused.set_status(Timer::PAUSED);
  paused.set_remaining_duration(remaining_ms);
  if (!timer.label.empty())
    paused.set_label(timer.label);
  const TimerParams params = OneTimer(paused);
  AddRingParams(params, kTimerParamsKey, args.mutable_delayed_action());
  AppendNotifyInput(kTimerNotify, kTimerParamsKey, params, args.mutable_conversation_delta());
  Dispatch(kSchedulerSet, args, "Unable to pause timer");
}

void AlarmTimerManagerImpl::ResumeTimer(int64_t event_id) {
  TimerEventInfo timer;
  std::string action_id;
  {
    base::AutoLock hold(lock_);
    if (!LookUpTimerLocked(event_id, &timer, &action_id))
      return;
    // Only the paused state is accepted, since that is when the record's remaining time has a
    // meaning.
    if (timer.state != TimerState::PAUSED) {
      LOG(WARNING) << "The timer has not been paused";
      return;
    }
  }
  const int64_t remaining_ms = timer.remaining_duration_ms;
  // The new fire time counts from now, so however long the pause lasted, the time left is
  // unchanged. With 30000 ms left and the clock at 1000000, the timer fires at 1030000.
  const int64_t fire_ms = NowMs(clock_) + remaining_ms;
  vocari::api::client_op::SetSchedulerActionArgs args;
  FillTimerRingAction(action_id, fire_ms / 1000,
                      static_cast<int32_t>(std::clamp<int64_t>(
                          remaining_ms / 1000, std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max())),
                      true, args.mutable_delayed_action());
  AppendTimerNotifyInput(action_id, timer.label, fire_ms, remaining_ms,
                         args.mutable_conversation_delta());
  AddRingParams(RunningTimerParams(action_id, timer.label, fire_ms, remaining_ms), kTimerParamsKey,
                args.mutable_delayed_action());
  Dispatch(kSchedulerSet, args, "Unable to resume timer");
}

void AlarmTimerManagerImpl::AddTimeToTimer(int64_t event_id, int32_t seconds) {
  TimerEventInfo timer;
  std::string action_id;
  {
    base::AutoLock hold(lock_);
    if (!LookUpTimerLocked(event_id, &timer, &action_id))
      return;
  }
  int64_t trigger_seconds = 0;
  int64_t base_ms = 0;
  bool enabled = false;
  // For a paused timer the time left grows and there is still no trigger: 30000 ms left plus 15
  // seconds gives a duration of 45 and a trigger of 0.
  if (timer.state == TimerState::PAUSED) {
    base_ms = timer.remaining_duration_ms;
  } else {
    // In any other state the fire time and the full length both move. A timer firing at 1000000 ms
    // with a length of 60000 ms, extended by 30, gets trigger 1030 and duration 90. Negative
    // seconds shorten it.
    trigger_seconds = timer.fire_time / 1000 + seconds;
    base_ms = timer.original_duration_ms;
    enabled = true;
  }
  // The sum is made in int64 and limited before the cast, so a very long timer stays at the int32
  // limit instead of wrapping around.
  const int64_t duration_seconds = std::clamp<int64_t>(
      base_ms / 1000 + seconds, std::numeric_limits<int32_t>::min(),
      std::numeric_limits<int32_t>::max());
  vocari::api::client_op::SetSchedulerActionArgs args;
  FillTimerRingAction(action_id, trigger_seconds, static_cast<int32_t>(duration_seconds), enabled,
                      args.mutable_delayed_action());
  // The ring operation's params come from the record, with the moved time.
  Timer moved;
  moved.set_id(action_id);
  moved.set_original_duration(timer.original_duration_ms);
  const int64_t moved_ms = SaturatedTimes1000(seconds);
  if (enabled) {
    // A timer extended while it is recorded as fired keeps that status; other states that are not
    // paused are sent as running.
    moved.set_status(timer.state == TimerState::FIRED ? Timer::FIRED : Timer::RUNNING);
    moved.set_fire_time(SaturatedTimes1000(trigger_seconds));
  } else {
    moved.set_status(Timer::PAUSED);
    moved.set_remaining_duration(timer.remaining_duration_ms + moved_ms);
  }
  if (!timer.label.empty())
    moved.set_label(timer.label);
  AddRingParams(OneTimer(moved), kTimerParamsKey, args.mutable_delayed_action());
  // Unlike the other timer operations this adds no notify input to the args. When the report
  // brings none either, AddOrUpdateTimerDelayedAction takes label and state from the stored timer.
  Dispatch(kSchedulerSet, args, "Unable to add time to timer");
}

// --- Store -------------------------------------------------------------------------

void AlarmTimerManagerImpl::RestoreAlarms() {
  alarms_.clear();
  vocari::FileProvider* files = platform_api_->GetFileProvider();
  const std::string blob = files->ReadSecureFile(kAlarmStorePath);
  AlarmParams params;
  if (!params.ParseFromString(vocari::UnwrapScrambledBlob(blob, files))) {
    LOG(WARNING) << "Failed to restore alarms proto.";
    return;
  }
  for (const Alarm& alarm : params.alarms()) {
    // The id is the map key, so an alarm without one could not be looked up and is skipped. Of two
    // alarms with the same id the first is kept.
    if (alarm.has_id())
      alarms_.emplace(alarm.id(), alarm);
  }
}

void AlarmTimerManagerImpl::RestoreTimers() {
  timers_.clear();
  vocari::FileProvider* files = platform_api_->GetFileProvider();
  const std::string blob = files->ReadSecureFile(kTimerStorePath);
  TimerParams params;
  if (!params.ParseFromString(vocari::UnwrapScrambledBlob(blob, files))) {
    LOG(WARNING) << "Failed to restore timers proto.";
    return;
  }
  for (const Timer& timer : params.timers()) {
    // Same rule as for alarms: no id means no key, and the first of two equal ids is kept.
    if (timer.has_id())
      timers_.emplace(timer.id(), timer);
  }
}

// Callers hold lock_. The whole map is written each time, so a change missed by a failed write is
// caught up by the next successful one; the map in memory stays as it is. The getters wait while
// the file is written.
void AlarmTimerManagerImpl::SaveAlarms() {
  AlarmParams params;
  for (const auto& entry : alarms_)
    *params.add_alarms() = entry.second;
  vocari::FileProvider* files = platform_api_->GetFileProvider();
  const std::string blob = vocari::WrapScrambledBlob(params.SerializeAsString(), files);
  if (!files->WriteSecureFile(kAlarmStorePath, blob))
    LOG(WARNING) << "Failed to save alarms proto.";
}

// Counterpart of SaveAlarms with its own file, also called with lock_ held, so changing a timer
// does not rewrite the alarms.
void AlarmTimerManagerImpl::SaveTimers() {
  TimerParams params;
  for (const auto& entry : timers_)
    *params.add_timers() = entry.second;
  vocari::FileProvider* files = platform_api_->GetFileProvider();
  const std::string blob = vocari::WrapScrambledBlob(params.SerializeAsString(), files);
  if (!files->WriteSecureFile(kTimerStorePath, blob))
    LOG(WARNING) << "Failed to save timers proto.";
}

bool AlarmTimerManagerImpl::GetStoredAlarm(const std::string& action_id, Alarm* alarm) {
  // Takes lock_ itself and must therefore be called before the caller locks. On a miss the output
  // keeps what the caller put in it.
  base::AutoLock hold(lock_);
  auto it = alarms_.find(action_id);
  if (it == alarms_.end()) {
    LOG(ERROR) << "Failed to find alarm proto in internal storage";
    return false;
  }
  *alarm = it->second;
  return true;
}

bool AlarmTimerManagerImpl::GetStoredTimer(const std::string& action_id, Timer* timer) {
  // Same locking rule as GetStoredAlarm: calling it with lock_ held would deadlock.
  base::AutoLock hold(lock_);
  auto it = timers_.find(action_id);
  if (it == timers_.end()) {
    LOG(ERROR) << "Failed to find timer proto in internal storage";
    return false;
  }
  *timer = it->second;
  return true;
}

}  // namespace vocari_client
