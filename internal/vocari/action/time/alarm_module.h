// The action module "alarm": carries out the alarm operations of the speech service
// ("alarm.CREATE_ALARM", "alarm.UPDATE_ALARM", "alarm.REMOVE_ALARM") and of the
// device itself ("alarm.SNOOZE_LOCAL", "alarm.STOP_ALARM", "alarm.RING_ALARM"). It
// keeps no list of its own: every alarm is an ALARM event of the time-event
// scheduler, converted to and from `vocari.api.params.Alarm`. After every change the
// list is saved through the persist store and reported to the host as the device
// command "action.devices.commands.AlarmUpdate"; a firing alarm rings through the
// alarm sound player and is reported as "action.devices.commands.AlarmTrigger".
//
// Owned by the manager, created on its thread (where the restore-time commands are
// posted); every collaborator is borrowed and outlives it. Actions run on the
// activity thread, firing on "EventSchedulerThread"; the module has no lock of its
// own (the scheduler and the player lock internally). Event callbacks reach it
// through a liveness token that the destructor clears.
#ifndef INTERNAL_VOCARI_ACTION_TIME_ALARM_MODULE_H_
#define INTERNAL_VOCARI_ACTION_TIME_ALARM_MODULE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "internal/vocari/action/action.h"
#include "internal/vocari/action/time/module_liveness.h"

namespace base {
class Clock;
class SequencedTaskRunner;
}  // namespace base

namespace vocari {
namespace api {
class Recurrence;
namespace params {
class Alarm;
class AlarmParams;
}  // namespace params
}  // namespace api
}  // namespace vocari

namespace vocari_client {

class AlarmSoundPlayer;
class ModulePersistStore;
class TimeEvent;
class TimeEventScheduler;
class VocariManagerInternal;

// The days set in bits 0 to 6 of |mask|, ascending; higher bits are ignored.
vocari::api::Recurrence BitMaskToRecurrence(int32_t mask);

class AlarmModule : public ActionModule {
 public:
  // Restores the stored alarms into the scheduler and posts one AlarmUpdate command
  // per restored alarm to the calling thread's runner. |clock| (the default clock
  // when null) is "now" for snoozing; it must outlive the module.
  AlarmModule(TimeEventScheduler* scheduler,
              AlarmSoundPlayer* alarm_sound_player,
              ModulePersistStore* persist_store,
              VocariManagerInternal* vocari_manager_internal,
              const base::Clock* clock = nullptr);
  AlarmModule(const AlarmModule&) = delete;
  AlarmModule& operator=(const AlarmModule&) = delete;
  ~AlarmModule() override;

  // One context {"alarm", "vocari.api.params.AlarmParams", value}: the ringing
  // alarm first (status 2), then the scheduled ones; none when nothing rings and no
  // alarm is scheduled.
  std::vector<ModuleContext> GetModuleContexts() override;
  std::string GetName() override;
  std::vector<ActionDescriptor> GetSupportedActions() override;
  // Reports before it returns; never returns a handle.
  std::unique_ptr<LegacyActionHandle> HandleAction(const std::string& action_name,
                                                   const ActionContext& context,
                                                   bool has_tts,
                                                   ReadyForTtsCallback ready_for_tts,
                                                   ActionDoneCallback done) override;
  // Saves and reports the (already emptied) list.
  void OnSoftReset() override;

  // The callback of every alarm event.
  void OnAlarmFired(const TimeEvent& event);

  // {INVALID_ARGUMENT, "Missing required field"} for an alarm without a date and
  // without a recurrence; otherwise fills |event| and answers OK.
  ActionResult ConvertAlarm(const vocari::api::params::Alarm& alarm, TimeEvent* event);
  static vocari::api::params::Alarm ToAlarm(const TimeEvent& event, bool ringing);

 private:
  using Liveness = ModuleLiveness<AlarmModule>;

  void Restore();
  ActionResult ScheduleAlarm(const vocari::api::params::Alarm& alarm, bool update_only);
  ActionResult CreateOrUpdateAlarms(const vocari::api::params::AlarmParams& params,
                                    bool update_only);
  ActionResult RemoveAlarms(const vocari::api::params::AlarmParams& params);
  ActionResult RingAlarm(const vocari::api::params::AlarmParams& params);
  ActionResult SnoozeLocal();
  void SendAlarmUpdate();

  TimeEventScheduler* const scheduler_;
  AlarmSoundPlayer* const alarm_sound_player_;
  ModulePersistStore* const persist_store_;
  VocariManagerInternal* const vocari_manager_internal_;
  const base::Clock* const clock_;
  const base::scoped_refptr<Liveness> liveness_;
  base::WeakPtrFactory<AlarmModule> weak_factory_{this};
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTION_TIME_ALARM_MODULE_H_
