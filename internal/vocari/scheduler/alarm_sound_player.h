// Turns a firing alarm or timer into sound: remembers it as the ringing event, asks
// the activity manager to start the ringing activity and, for an event with a label,
// asks the speech service to announce the label. Also keeps the alarm options, of
// which the alarm module reads the snooze duration.
//
// Owned by the manager; the manager-internal interface and the activity control are
// borrowed and outlive it. StartAlarm, Cancel and the getters may be called from any
// thread (one lock guards the ringing event and the options; it is released before
// the player calls out). The options are written only on the creating thread's
// runner: UpdateAlarmOptions called elsewhere posts itself there.
#ifndef INTERNAL_VOCARI_SCHEDULER_ALARM_SOUND_PLAYER_H_
#define INTERNAL_VOCARI_SCHEDULER_ALARM_SOUND_PLAYER_H_

#include <cstdint>
#include <memory>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/synchronization/lock.h"

namespace base {
class SequencedTaskRunner;
}  // namespace base

namespace vocari_client {

class AlarmActivityControl;
class TimeEvent;
class VocariManagerInternal;

// The alarm options of the configuration, in this order.
struct AlarmOptions {
  // How long an alarm rings before it stops by itself; kept and handed back whole.
  int64_t default_ring_duration_ms = 600000;
  // Added to a snoozed alarm's fire time.
  int64_t snooze_duration_ms = 600000;
};

class AlarmSoundPlayer {
 public:
  // Captures the calling thread's task runner.
  static std::unique_ptr<AlarmSoundPlayer> Create(const AlarmOptions& options,
                                                  VocariManagerInternal* vocari_manager_internal,
                                                  AlarmActivityControl* activity_manager);

  AlarmSoundPlayer(const AlarmSoundPlayer&) = delete;
  AlarmSoundPlayer& operator=(const AlarmSoundPlayer&) = delete;
  virtual ~AlarmSoundPlayer();

  // Replaces the ringing event by |event| and starts its ringing activity.
  virtual void StartAlarm(const TimeEvent& event);
  // Stops the ringing; false (and nothing else) when nothing rings.
  virtual bool Cancel();
  virtual int64_t GetSnoozeDuration();
  // A copy of the ringing event, or null.
  virtual std::unique_ptr<TimeEvent> GetRingingEvent();
  virtual void UpdateAlarmOptions(const AlarmOptions& options);

 protected:
  // Tests fake the player through this constructor.
  AlarmSoundPlayer(const AlarmOptions& options,
                   VocariManagerInternal* vocari_manager_internal,
                   AlarmActivityControl* activity_manager,
                   base::scoped_refptr<base::SequencedTaskRunner> task_runner);

 private:
  VocariManagerInternal* const vocari_manager_internal_;
  AlarmActivityControl* const activity_manager_;
  const base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  base::Lock lock_;
  AlarmOptions alarm_options_;
  std::unique_ptr<TimeEvent> ringing_event_;
  // Made once on the creating thread; copies may be taken on any thread.
  base::WeakPtr<AlarmSoundPlayer> weak_this_;
  base::WeakPtrFactory<AlarmSoundPlayer> weak_factory_{this};
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_SCHEDULER_ALARM_SOUND_PLAYER_H_
