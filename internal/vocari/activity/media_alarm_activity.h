// Rings an alarm whose media the host plays (through its Glint API delegate): the
// activity plays nothing itself. While it rings it raises the system volume to the
// alarm volume; a conversation turn that finishes ends the ringing; at the end it
// asks the host to stop the alarm media (when the ringing was not ended by a turn
// and the host registered a delegate) and runs the manager's StopAlarm. It gives up
// after the ringing limit. The start and end of ringing are published as
// TimeEventSchedulerEvents of type 1 and 2 ("MediaAlarmActivity").
//
// The volume comes back to what it was when the ringing ends, unless the user
// changed it meanwhile (by 0.01 or more) or a conversation turn finished while it
// rang. Pause keeps both the ringing and the raised volume.
//
// Owned by the activity manager; lives on the activity thread, whose runner it is
// given. The ringing limit, the audio output manager and the runtime (with its
// metrics manager) are borrowed and outlive it. Speech events arrive on the activity
// thread.
#ifndef INTERNAL_VOCARI_ACTIVITY_MEDIA_ALARM_ACTIVITY_H_
#define INTERNAL_VOCARI_ACTIVITY_MEDIA_ALARM_ACTIVITY_H_

#include <cstdint>
#include <memory>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "base/timer/timer.h"
#include "internal/vocari/activity/activity.h"
#include "internal/vocari/scheduler/time_event.h"

namespace vocari_client {

class AudioOutputManager;
class LibvocariRuntime;

namespace monitoring {
class EventPublisher;
class MetricsManager;
}  // namespace monitoring

class MediaAlarmActivity : public Activity {
 public:
  static constexpr char kName[] = "MediaAlarmActivity";

  // |default_ring_duration_ms| points at the configuration's ringing limit in
  // milliseconds, used when the event carries no duration of its own.
  MediaAlarmActivity(const TimeEvent& event, const int64_t* default_ring_duration_ms,
                     AudioOutputManager* audio_output_manager, LibvocariRuntime* runtime,
                     base::scoped_refptr<base::SequencedTaskRunner> task_runner);
  ~MediaAlarmActivity() override;

  void Start() override;
  void Stop(StopReason reason) override;
  void Abort() override;
  void BecomeForeground(AnswerCallback done) override;
  // Answers true and asks for the foreground again; the ringing goes on.
  void Pause(AnswerCallback done) override;

 private:
  class RingingSession;

  void OnTimeout();
  void OnConversationFinished();
  void StartRinging();
  // |finished|: the ringing ended by a stop or the limit, not by a conversation turn.
  void StopRinging(bool finished);
  void End(bool finished);

  const TimeEvent event_;
  const int64_t* const default_ring_duration_ms_;
  AudioOutputManager* const audio_output_manager_;
  monitoring::MetricsManager* const metrics_manager_;
  LibvocariRuntime* const runtime_;
  const base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  base::OneShotTimer ring_timer_;
  bool timed_out_ = false;
  // Set once the activity has ended; it never rings again.
  bool finished_ = false;
  std::unique_ptr<RingingSession> ringing_session_;
  std::unique_ptr<monitoring::EventPublisher> event_publisher_;
  base::WeakPtrFactory<MediaAlarmActivity> weak_factory_{this};
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTIVITY_MEDIA_ALARM_ACTIVITY_H_
