// The action module "timer": carries out "timer.CREATE_TIMER", "timer.UPDATE_TIMER",
// "timer.REMOVE_TIMER", "timer.RING_TIMER" and "timer.STOP_TIMER". Every timer is a
// TIMER event of the time-event scheduler (running: active with a fire time; paused:
// inactive with its remaining time), converted to and from
// `vocari.api.params.Timer`. Creating and updating is deferred until the action runs
// (PendingTimerUpdate). After every change the list is saved, pushed to the display's
// timer-state listener and reported as "action.devices.commands.TimerUpdate"; a
// firing timer rings through the alarm sound player and is reported as
// "action.devices.commands.TimerTrigger". At every local midnight paused timers not
// touched for more than 12 hours are dropped.
//
// Owned by the manager and created on its thread, where the restore-time command and
// the daily reaping run; collaborators are borrowed and outlive it. Actions and
// pending updates run on the activity thread, firing on "EventSchedulerThread". No
// lock of its own. Event callbacks, the reaping and pending updates reach the module
// through a liveness token that the destructor clears; a pending update whose module
// is gone reports CANCELLED.
#ifndef INTERNAL_VOCARI_ACTION_TIME_TIMER_MODULE_H_
#define INTERNAL_VOCARI_ACTION_TIME_TIMER_MODULE_H_

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/timer/timer.h"
#include "internal/vocari/action/action.h"
#include "internal/vocari/action/time/module_liveness.h"

namespace base {
class Clock;
}  // namespace base

namespace vocari {
namespace api {
namespace params {
class Timer;
class TimerParams;
}  // namespace params
}  // namespace api
}  // namespace vocari

namespace vocari_client {

class AlarmSoundPlayer;
class DisplayDelegate;
class ModulePersistStore;
class TimeEvent;
class TimeEventScheduler;
class VocariManagerInternal;

class TimerModule : public ActionModule {
 public:
  // Restores the stored timers, posts one TimerUpdate command to the calling
  // thread's runner (also for an empty record) and arms the first reaping. |clock|
  // (the default clock when null) must outlive the module.
  TimerModule(TimeEventScheduler* scheduler,
              AlarmSoundPlayer* alarm_sound_player,
              ModulePersistStore* persist_store,
              VocariManagerInternal* vocari_manager_internal,
              const base::Clock* clock = nullptr);
  TimerModule(const TimerModule&) = delete;
  TimerModule& operator=(const TimerModule&) = delete;
  ~TimerModule() override;

  // Borrowed; pushed the current list at once and after every change.
  void SetTimerStateListener(DisplayDelegate* listener);

  // One context {"timer", "vocari.api.params.TimerParams", value}: the ringing
  // timer first (status 3), then the scheduled ones; none when there is neither.
  std::vector<ModuleContext> GetModuleContexts() override;
  std::string GetName() override;
  std::vector<ActionDescriptor> GetSupportedActions() override;
  // Create and update run |ready_for_tts|, stop whatever rings and return the
  // deferred update; every other name reports before it returns.
  std::unique_ptr<LegacyActionHandle> HandleAction(const std::string& action_name,
                                                   const ActionContext& context,
                                                   bool has_tts,
                                                   ReadyForTtsCallback ready_for_tts,
                                                   ActionDoneCallback done) override;
  void OnSoftReset() override;

  // The callback of every running timer event.
  void OnTimerFired(const TimeEvent& event);

  // {INVALID_ARGUMENT, "Invalid timer"} for a timer without id, without original
  // duration, or with neither remaining duration nor fire time.
  ActionResult ConvertTimer(const vocari::api::params::Timer& timer, TimeEvent* event);
  static vocari::api::params::Timer ToTimer(const TimeEvent& event, bool ringing);

 private:
  class PendingTimerUpdate;
  using Liveness = ModuleLiveness<TimerModule>;

  void Restore();
  ActionResult ScheduleTimer(const vocari::api::params::Timer& timer, bool update_only);
  ActionResult RunPendingUpdate(const vocari::api::params::TimerParams& params,
                                const std::string& ringing_id, bool update_only);
  ActionResult RemoveTimers(const vocari::api::params::TimerParams& params);
  ActionResult RingTimer(const vocari::api::params::TimerParams& params);
  void NotifyTimerStateListener();
  void SendTimerUpdate();
  void ScheduleNextReaping();
  void ReapTimers();

  TimeEventScheduler* const scheduler_;
  AlarmSoundPlayer* const alarm_sound_player_;
  ModulePersistStore* const persist_store_;
  VocariManagerInternal* const vocari_manager_internal_;
  std::atomic<DisplayDelegate*> timer_state_listener_{nullptr};
  const base::Clock* const clock_;
  const base::scoped_refptr<Liveness> liveness_;
  base::OneShotTimer reap_timer_;
  base::WeakPtrFactory<TimerModule> weak_factory_{this};
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTION_TIME_TIMER_MODULE_H_
