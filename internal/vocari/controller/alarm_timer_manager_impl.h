// The alarm/timer manager. It keeps no schedule of its own: every change becomes a
// "scheduler.SET" or "scheduler.REMOVE" client operation run through the
// manager-internal ExecuteAction, and the scheduler action module reports back
// through the DelayedActionObserver face, which is what changes the event list.
// The ringing activities report through the FiringEventObserver face. The last alarm
// and timer messages per action id are kept in two scrambled secure files
// ("vocari/alarm_timer_manager/alarm_params" and ".../timer_params"), so labels and
// states survive a restart.
//
// Owned by the manager controller. The manager-internal interface, the sound
// player, the platform bundle and the clock are borrowed and outlive the manager.
// `task_runner_` is "ActivityThread": listener registration, listener calls and the
// follow-up tasks run there, bound to weak pointers. Any thread may call the public
// operations and the observer faces; one lock guards the state (never held while
// calling out). The destructor must not run while "ActivityThread" is blocked on it.
#ifndef INTERNAL_VOCARI_CONTROLLER_ALARM_TIMER_MANAGER_IMPL_H_
#define INTERNAL_VOCARI_CONTROLLER_ALARM_TIMER_MANAGER_IMPL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "internal/vocari/action/time/delayed_action_observer.h"
#include "internal/vocari/controller/alarm_timer_manager.h"
#include "internal/vocari/controller/firing_event_observer.h"
#include "shared/proto/alarm_params.pb.h"
#include "shared/proto/timer_params.pb.h"

namespace base {
class Clock;
class SequencedTaskRunner;
}  // namespace base

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace vocari {
class PlatformApi;
namespace api {
class ConversationDelta;
namespace core_types {
class DelayedAction;
}  // namespace core_types
}  // namespace api
}  // namespace vocari

namespace vocari_client {

class AlarmSoundPlayer;
class TimeEvent;
class VocariManagerInternal;

class AlarmTimerManagerImpl : public AlarmTimerManager,
                              public DelayedActionObserver,
                              public FiringEventObserver {
 public:
  static constexpr char kAlarmStorePath[] = "vocari/alarm_timer_manager/alarm_params";
  static constexpr char kTimerStorePath[] = "vocari/alarm_timer_manager/timer_params";

  // Restores the stored alarms and timers; schedules and reports nothing.
  AlarmTimerManagerImpl(VocariManagerInternal* vocari_manager_internal,
                        AlarmSoundPlayer* alarm_sound_player,
                        vocari::PlatformApi* platform_api,
                        const base::Clock* clock,
                        base::scoped_refptr<base::SequencedTaskRunner> task_runner);
  AlarmTimerManagerImpl(const AlarmTimerManagerImpl&) = delete;
  AlarmTimerManagerImpl& operator=(const AlarmTimerManagerImpl&) = delete;
  // Off "ActivityThread": waits until that thread has invalidated the weak pointers,
  // so no posted task reaches the manager afterwards. On it: invalidates at once.
  // When the runner no longer takes tasks: logs an ERROR and does not wait.
  ~AlarmTimerManagerImpl() override;

  // AlarmTimerManager:
  std::vector<AlarmTimerEvent> GetAllEvents() override;
  AlarmTimerEvent GetNextEvent() override;
  AlarmTimerEvent GetRingingEvent() override;
  void RemoveEvent(int64_t event_id) override;
  bool StopRingingEvent() override;
  void CreateAlarm(const TimeOfDay& time_of_day, const Date& date,
                   const std::string& label) override;
  void SnoozeAlarm(int64_t event_id, int32_t snooze_seconds) override;
  void CreateTimer(int32_t duration_seconds, const std::string& label) override;
  void PauseTimer(int64_t event_id) override;
  void ResumeTimer(int64_t event_id) override;
  void AddTimeToTimer(int64_t event_id, int32_t seconds) override;
  void RegisterEventListener(AlarmTimerListener listener) override;
  void RegisterRingingStateListener(AlarmTimerListener listener) override;

  // DelayedActionObserver:
  void OnDelayedActionUpdated(const vocari::api::core_types::DelayedAction& action,
                              const vocari::api::ConversationDelta* delta) override;
  void OnDelayedActionTriggered(const vocari::api::core_types::DelayedAction& action) override;
  void OnDelayedActionRemoved(const vocari::api::core_types::DelayedAction& action) override;

  // FiringEventObserver:
  void OnFiringEventStarted(const TimeEvent& event) override;
  void OnFiringEventStopped() override;

  // For the activity manager's ringing activities.
  base::WeakPtr<FiringEventObserver> GetWeakPtr();

  // The order of GetNextEvent: active records (a SCHEDULED or SNOOZED alarm, a
  // RUNNING timer) first, earliest fire time first.
  static bool IsBefore(const AlarmTimerEvent& x, const AlarmTimerEvent& y);

  static void FillAlarmRingAction(const std::string& action_id, int64_t trigger_seconds,
                                  vocari::api::core_types::DelayedAction* action);
  static void FillTimerRingAction(const std::string& action_id, int64_t trigger_seconds,
                                  int32_t duration_seconds, bool enabled,
                                  vocari::api::core_types::DelayedAction* action);
  static void AppendTimerNotifyInput(const std::string& action_id, const std::string& label,
                                     int64_t fire_time_ms, int64_t duration_ms,
                                     vocari::api::ConversationDelta* delta);
  static void FillAlarmEventInfo(const vocari::api::core_types::DelayedAction& action,
                                 int64_t event_id, int32_t state, const std::string& label,
                                 const base::Clock* clock, AlarmEventInfo* info);
  static void FillTimerEventInfo(const vocari::api::core_types::DelayedAction& action,
                                 int64_t event_id, int32_t state, const std::string& label,
                                 const base::Clock* clock, TimerEventInfo* info);

 private:
  // The scheduler dispatch: runs |operation| with |args| under its argument key;
  // a non-OK result logs |failure_text|, ": " and the message at INFO.
  void Dispatch(const std::string& operation, const google::protobuf::MessageLite& args,
                const std::string& failure_text);
  // Under |lock_|: the event id, its record and action id for a timer operation;
  // false after the operation's warning.
  bool LookUpTimerLocked(int64_t event_id, TimerEventInfo* timer, std::string* action_id);
  AlarmTimerEvent RingingRecordLocked() const;
  std::vector<AlarmTimerEvent> VisibleEventsLocked() const;

  // The event id of |action_id|: its known one, or the next free one.
  int64_t EventIdForLocked(const std::string& action_id);
  // Records a new event under |event_id| for |action_id|.
  void AddEventLocked(int64_t event_id, const std::string& action_id, AlarmTimerEvent event);
  void AddOrUpdateAlarmDelayedAction(const vocari::api::core_types::DelayedAction& action,
                                     const vocari::api::ConversationDelta* delta);
  void AddOrUpdateTimerDelayedAction(const vocari::api::core_types::DelayedAction& action,
                                     const vocari::api::ConversationDelta* delta);
  // |lock_| held.
  bool RemoveEventForActionId(const std::string& action_id);
  // Takes the id back after a refused removal.
  void RestoreRemovedEvent(int64_t event_id, const std::string& action_id);
  // Removes a rung alarm whose action is still marked as triggered.
  void OnRingingFollowUp(const std::string& action_id);
  void PostNotifyEventListeners();
  void PostNotifyRingingStateListeners();
  void NotifyEventListeners();
  void NotifyRingingStateListeners();

  // The store. Restores run in the constructor without the lock; saves with it.
  void RestoreAlarms();
  void RestoreTimers();
  void SaveAlarms();
  void SaveTimers();
  bool GetStoredAlarm(const std::string& action_id, vocari::api::params::Alarm* alarm);
  bool GetStoredTimer(const std::string& action_id, vocari::api::params::Timer* timer);

  VocariManagerInternal* const vocari_manager_internal_;
  AlarmSoundPlayer* const alarm_sound_player_;
  vocari::PlatformApi* const platform_api_;
  const base::Clock* const clock_;
  base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  std::unique_ptr<TimeEvent> ringing_event_;
  mutable base::Lock lock_;
  int64_t next_event_id_ = 0;
  std::unordered_map<int64_t, AlarmTimerEvent> events_;
  std::unordered_map<int64_t, std::string> action_ids_;
  std::unordered_map<std::string, int64_t> event_ids_;
  std::unordered_set<int64_t> removing_event_ids_;
  std::unordered_map<std::string, vocari::api::params::Alarm> alarms_;
  std::unordered_map<std::string, vocari::api::params::Timer> timers_;
  std::unordered_set<std::string> triggered_action_ids_;
  std::vector<AlarmTimerListener> event_listeners_;
  std::vector<AlarmTimerListener> ringing_state_listeners_;
  base::WaitableEvent destruction_event_;
  base::WeakPtrFactory<AlarmTimerManagerImpl> weak_factory_{this};
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_ALARM_TIMER_MANAGER_IMPL_H_
