// The activity manager's two entry points for ringing: start the ringing activity of
// a firing alarm or timer, and stop it. The alarm sound player holds this face of the
// activity manager and nothing more.
//
// Both may be called from any thread; the activity manager moves them to the
// activity thread. Borrowed by the player; the activity manager outlives it.
#ifndef INTERNAL_VOCARI_ACTIVITY_ALARM_ACTIVITY_CONTROL_H_
#define INTERNAL_VOCARI_ACTIVITY_ALARM_ACTIVITY_CONTROL_H_

namespace vocari_client {

class TimeEvent;

class AlarmActivityControl {
 public:
  virtual ~AlarmActivityControl() = default;

  // Stops whatever rings, hands a copy of |event| to the conversation and starts
  // the media-alarm or the timer-alarm activity for it.
  virtual void StartAlarmSound(const TimeEvent& event) = 0;
  // Forgets the conversation's ringing event and stops the ringing activity.
  virtual void CancelTimerAlarmActivity() = 0;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTIVITY_ALARM_ACTIVITY_CONTROL_H_
