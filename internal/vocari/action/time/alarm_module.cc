/*
 * Turns alarm messages into scheduler events and back, and carries out the actions on them. An
 * action enters through HandleAction and is answered there with one result. ConvertAlarm builds an
 * event whose callback later leads to OnAlarmFired, while ToAlarm serves GetModuleContexts and
 * snoozing. The list is put together on demand from the scheduler and the sound player, so a
 * change has to reach both before Save and SendAlarmUpdate run. Creating, updating, removing and
 * snoozing silence the player first, so a ringing event that is still needed has to be read before
 * that.
 */
#include "internal/vocari/action/time/alarm_module.h"

#include <limits>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/threading/sequenced_task_runner_handle.h"
#include "base/time/clock.h"
#include "internal/vocari/action/module_persist_store.h"
#include "internal/vocari/action/time/device_command.h"
#include "internal/vocari/scheduler/alarm_sound_player.h"
#include "internal/vocari/scheduler/recurrence_util.h"
#include "internal/vocari/scheduler/time_event.h"
#include "internal/vocari/scheduler/time_event_scheduler.h"
#include "shared/proto/alarm_params.pb.h"
#include "shared/proto/datetime_type.pb.h"
#include "shared/proto/ringtone_task_metadata.pb.h"
#include "shared/utils/log_helpers.h"

namespace vocari_client {
namespace {

using vocari::api::params::Alarm;
using vocari::api::params::AlarmParams;

constexpr char kModuleName[] = "alarm";
// Has to equal the MEDIA value that ToAlarm writes, or a media alarm would lose its flag when it
// is saved and read back.
constexpr int32_t kMediaTaskType = 6;

// Clamps instead of wrapping. A sum can overflow only when both operands have the same sign, so
// the sign of |b| tells which limit was passed: the maximum plus 600000 stays the maximum.
int64_t SaturatedAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return sum;
}

}  // namespace

// Walking the bits upwards gives the ascending order: mask 42 has bits 1, 3 and 5 set (2 + 8 + 32)
// and yields the days 1, 3, 5.
vocari::api::Recurrence BitMaskToRecurrence(int32_t mask) {
  vocari::api::Recurrence recurrence;
  for (int32_t day = 0; day <= 6; ++day) {
    if (mask & (1 << day))
      recurrence.add_days_of_week(day);
  }
  return recurrence;
}

AlarmModule::AlarmModule(TimeEventScheduler* scheduler,
                         AlarmSoundPlayer* alarm_sound_player,
                         ModulePersistStore* persist_store,
                         VocariManagerInternal* vocari_manager_internal,
                         const base::Clock* clock)
    : scheduler_(scheduler),
      alarm_sound_player_(alarm_sound_player),
      persist_store_(persist_store),
      vocari_manager_internal_(vocari_manager_internal),
      clock_(clock ? clock : base::DefaultClock::GetInstance()),
      liveness_(base::MakeRefCounted<Liveness>(this)) {
  // Runs in the body, when the liveness token and the weak factory exist: restored events bind the
  // first, posted commands the second.
  Restore();
}

AlarmModule::~AlarmModule() {
  // The scheduler may still hold events whose callbacks share this token. They keep the token
  // alive, but once it is cleared they no longer reach the module.
  liveness_->Clear();
}

std::vector<ModuleContext> AlarmModule::GetModuleContexts() {
  std::unique_ptr<TimeEvent> ringing = alarm_sound_player_->GetRingingEvent();
  const std::vector<TimeEvent> events = scheduler_->GetEventsOfType(TimeEventType::ALARM);
  if (!ringing && events.empty())
    return {};
  AlarmParams params;
  // The player is shared with the timers, so the ringing event may be a timer, which does not
  // belong in this list.
  if (ringing && ringing->type == TimeEventType::ALARM)
    *params.add_alarms() = ToAlarm(*ringing, true);
  for (const TimeEvent& event : events) {
    if (ringing && event == *ringing)
      continue;
    *params.add_alarms() = ToAlarm(event, false);
  }
  params.set_snooze_duration(alarm_sound_player_->GetSnoozeDuration());
  return {ModuleContext::FromMessage(kModuleName, params)};
}

std::string AlarmModule::GetName() {
  return kModuleName;
}

std::vector<ActionDescriptor> AlarmModule::GetSupportedActions() {
  return {
      ActionDescriptor("alarm.CREATE_ALARM", 1, "", "", false),
      ActionDescriptor("alarm.UPDATE_ALARM", 1, "", "", false),
      ActionDescriptor("alarm.REMOVE_ALARM", 1, "", "", false),
      ActionDescriptor("alarm.SNOOZE_LOCAL", 1, "", "", false),
      ActionDescriptor("alarm.RING_ALARM", 3, "", "", false),
      ActionDescriptor("alarm.STOP_ALARM", 1, "", "", false),
  };
}

// Snooze and stop are matched before the arguments are read because they need none. The names that
// follow are compared only after that, so an unknown action without alarm arguments gets
// INVALID_ARGUMENT, not UNIMPLEMENTED.
std::unique_ptr<LegacyActionHandle> AlarmModule::HandleAction(const std::string& action_name,
                                                              const ActionContext& context,
                                                              bool has_tts,
                                                              ReadyForTtsCallback ready_for_tts,
                                                              ActionDoneCallback done) {
  ActionResult result;
  AlarmParams params;
  if (action_name == "alarm.SNOOZE_LOCAL") {
    result = SnoozeLocal();
  } else if (action_name == "alarm.STOP_ALARM") {
    alarm_sound_player_->Cancel();
  } else if (!GetActionArgs(context, "alarm_params", &params)) {
    result = ActionResult{INVALID_ARGUMENT, "No alarms in arguments"};
  } else if (action_name == "alarm.CREATE_ALARM") {
    result = CreateOrUpdateAlarms(params, false);
  } else if (action_name == "alarm.UPDATE_ALARM") {
    result = CreateOrUpdateAlarms(params, true);
  } else if (action_name == "alarm.REMOVE_ALARM") {
    result = RemoveAlarms(params);
  } else if (action_name == "alarm.RING_ALARM") {
    result = RingAlarm(params);
  } else {
    LOG(WARNING) << "Unable to handle action: " << action_name;
    result = ActionResult{UNIMPLEMENTED, "Unknown action: " + action_name};
  }
  done.Run(result);
  return nullptr;
}

// Clears nothing itself: it saves and sends what the scheduler and the player still hold, so both
// have to be emptied before the call.
void AlarmModule::OnSoftReset() {
  persist_store_->Save(this);
  SendAlarmUpdate();
}

void AlarmModule::OnAlarmFired(const TimeEvent& event) {
  // The player replaces a ringing event itself, so nothing is cancelled first.
  alarm_sound_player_->StartAlarm(event);
  SendDeviceCommand(this, vocari_manager_internal_, kAlarmTriggerCommand);
}

// A date wins over a recurrence when both are set. A missing time pattern reads as 00:00:00, the
// protobuf default, and the fire time is taken over without a check against the pattern. On
// failure |event| is left untouched.
ActionResult AlarmModule::ConvertAlarm(const Alarm& alarm, TimeEvent* event) {
  if (!alarm.has_date_pattern() && !alarm.has_recurrence())
    return ActionResult{INVALID_ARGUMENT, "Missing required field"};
  const vocari::api::TimeOfDay& time = alarm.time_pattern();
  AlarmSchedule schedule;
  if (alarm.has_date_pattern()) {
    const vocari::api::Date& date = alarm.date_pattern();
    schedule = AlarmSchedule(time.hour(), time.minute(), time.second(), date.month(),
                             date.day(), date.year());
  } else {
    schedule = AlarmSchedule(time.hour(), time.minute(), time.second(),
                             RecurrenceToBitMask(alarm.recurrence()));
  }
  schedule.snoozed = alarm.status() == Alarm::SNOOZED;
  schedule.media_alarm = alarm.ringtone_task_metadata().task_type() == kMediaTaskType;
  // Binds the token instead of |this|, since the event can outlive the module in the scheduler and
  // fires on another thread.
  TimeEventCallback callback = base::BindRepeating(
      [](const base::scoped_refptr<Liveness>& liveness, const TimeEvent& fired) {
        liveness->Run([&fired](AlarmModule* module) { module->OnAlarmFired(fired); });
      },
      liveness_);
  *event = TimeEvent(alarm.id(), TimeFromUnixMillis(alarm.fire_time()), alarm.label(), schedule,
                     std::move(callback));
  return ActionResult{OK, ""};
}

// static
Alarm AlarmModule::ToAlarm(const TimeEvent& event, bool ringing) {
  Alarm alarm;
  alarm.set_id(event.id);
  alarm.set_fire_time(event.fire_time.ToUnixMillis());
  const AlarmSchedule& schedule = event.alarm_schedule;
  vocari::api::TimeOfDay* time = alarm.mutable_time_pattern();
  time->set_hour(schedule.hour);
  time->set_minute(schedule.minute);
  time->set_second(schedule.second);
  // A zero mask marks a one-time alarm, the form ConvertAlarm builds from a date.
  if (schedule.recurrence_mask != 0) {
    *alarm.mutable_recurrence() = BitMaskToRecurrence(schedule.recurrence_mask);
  } else {
    vocari::api::Date* date = alarm.mutable_date_pattern();
    date->set_year(schedule.year);
    date->set_month(schedule.month);
    date->set_day(schedule.day);
  }
  // Ringing is tested first, so a snoozed alarm that rings again is reported as FIRED.
  if (ringing)
    alarm.set_status(Alarm::FIRED);
  else if (schedule.snoozed)
    alarm.set_status(Alarm::SNOOZED);
  else
    alarm.set_status(Alarm::SCHEDULED);
  if (!event.label.empty())
    alarm.set_label(event.label);
  // Kept, so a media alarm still rings as one after a snooze or a restart.
  if (schedule.media_alarm) {
    alarm.mutable_ringtone_task_metadata()->set_task_type(
        vocari::api::core_types::RingtoneTaskMetadata::MEDIA);
  }
  return alarm;
}

void AlarmModule::Restore() {
  AlarmParams params;
  if (!persist_store_->Restore(this, &params))
    return;
  const base::scoped_refptr<base::SequencedTaskRunner>& runner =
      base::SequencedTaskRunnerHandle::Get();
  // The result is dropped, so one alarm that cannot be scheduled does not keep the rest from being
  // restored. The commands run after the constructor has returned, when the whole list is in
  // place, and the weak pointer drops them if the module is gone by then.
  for (const Alarm& alarm : params.alarms()) {
    ScheduleAlarm(alarm, false);
    runner->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("AlarmModule"),
                     base::BindOnce(&AlarmModule::SendAlarmUpdate, weak_factory_.GetWeakPtr()));
  }
}

// With |update_only| the scheduler refuses an id it does not hold, which comes back as
// INTERNAL_ERROR.
ActionResult AlarmModule::ScheduleAlarm(const Alarm& alarm, bool update_only) {
  TimeEvent event;
  ActionResult result = ConvertAlarm(alarm, &event);
  if (result.status != OK)
    return result;
  if (!scheduler_->AddOrUpdateEvent(event, update_only))
    return ActionResult{INTERNAL_ERROR, "Failed to schedule event: " + alarm.id()};
  return ActionResult{OK, ""};
}

ActionResult AlarmModule::CreateOrUpdateAlarms(const AlarmParams& params, bool update_only) {
  // Read before Cancel, after which the player no longer has the event to compare ids with.
  const std::unique_ptr<TimeEvent> ringing = alarm_sound_player_->GetRingingEvent();
  alarm_sound_player_->Cancel();
  ActionResult result{OK, ""};
  for (const Alarm& alarm : params.alarms()) {
    // The alarm that was ringing is gone from the scheduler; an update brings it back.
    const bool own_update_only = (ringing && alarm.id() == ringing->id) ? false : update_only;
    ActionResult step = ScheduleAlarm(alarm, own_update_only);
    // Keeps the first failure but goes on with the remaining alarms. Some may have been changed by
    // then, so the list is saved and sent once at the end even when a step failed.
    if (result.status == OK && step.status != OK)
      result = step;
  }
  persist_store_->Save(this);
  SendAlarmUpdate();
  return result;
}

// Silences the player whichever ids are listed. Entries without an id are skipped, and an id the
// scheduler does not know still counts as success.
ActionResult AlarmModule::RemoveAlarms(const AlarmParams& params) {
  alarm_sound_player_->Cancel();
  for (const Alarm& alarm : params.alarms()) {
    if (!alarm.has_id())
      continue;
    const bool removed = scheduler_->RemoveEvent(alarm.id());
    if (vocari::IsPiiLoggingEnabled()) {
      LOG(INFO) << "Remove alarm: " << alarm.id() << " was "
                << (removed ? "successful!" : "not successful...");
    }
  }
  persist_store_->Save(this);
  SendAlarmUpdate();
  return ActionResult{OK, ""};
}

// Rings directly, without touching the scheduler or the store. An alarm that does not convert
// leaves the player as it was.
ActionResult AlarmModule::RingAlarm(const AlarmParams& params) {
  if (params.alarms_size() == 0)
    return ActionResult{INVALID_ARGUMENT, "No alarm in the params."};
  if (params.alarms_size() > 1)
    LOG(ERROR) << "There are " << params.alarms_size() << " alarms in the params.";
  TimeEvent event;
  ActionResult result = ConvertAlarm(params.alarms(0), &event);
  if (result.status != OK)
    return result;
  alarm_sound_player_->StartAlarm(event);
  return ActionResult{OK, ""};
}

ActionResult AlarmModule::SnoozeLocal() {
  const std::unique_ptr<TimeEvent> ringing = alarm_sound_player_->GetRingingEvent();
  if (!ringing)
    return ActionResult{OK, ""};
  alarm_sound_player_->Cancel();
  AlarmParams params;
  Alarm* alarm = params.add_alarms();
  *alarm = ToAlarm(*ringing, false);
  alarm->set_status(Alarm::SNOOZED);
  // Counted from the time the alarm was due while that is still ahead; an alarm that
  // rang for longer than the snooze counts from now, so it is not born expired.
  const int64_t snooze_ms = alarm_sound_player_->GetSnoozeDuration();
  // With a snooze of 600000 ms and an alarm due at D, snoozing at D + 180000 gives D + 600000,
  // which is still ahead. Snoozing at D + 720000 finds that time past and gives D + 1320000. Only
  // the fire time moves; the time pattern keeps its original hour.
  const int64_t from_due = SaturatedAdd(alarm->fire_time(), snooze_ms);
  const int64_t now_ms = clock_->Now().ToUnixMillis();
  alarm->set_fire_time(from_due > now_ms ? from_due : SaturatedAdd(now_ms, snooze_ms));
  // Has to create, not update: a fired alarm has left the scheduler, and with the player already
  // cancelled the exception for a ringing id would not apply.
  return CreateOrUpdateAlarms(params, false);
}

void AlarmModule::SendAlarmUpdate() {
  SendDeviceCommand(this, vocari_manager_internal_, kAlarmUpdateCommand);
}

}  // namespace vocari_client
