// Rings a firing alarm, timer, hold or delayed action: plays a built-in clip in a
// loop through an alarm-type output stream while it holds ALARM focus, turns on
// stop-word detection while it rings, tells the alarm/timer manager when the event
// started firing and when it stopped, and gives up after the ringing limit.
//
// It rings in the foreground with the event type's clip (alarm 0, hold 6, timer and
// delayed action 1; other types stay silent), and in the background, when the
// activity manager allows background UI while another activity keeps the foreground,
// with clip 2. A clip that loops is not switched when the foreground changes. Every
// start of ringing publishes a TimeEventSchedulerEvent of type 1 and every end one of
// type 2 ("TimerAlarmActivity"), with the event's type and id.
//
// A clip that plays to its end starts again at once; one that ends early (it does
// not decode, or the platform refused the output) starts again only after
// |restart_backoff|, so a broken clip cannot spin.
//
// Owned by the activity manager; lives on the activity thread, on which it is created.
// The ringing limit, the resource manager, the audio output manager and the metrics
// manager are borrowed and outlive it. The speech input controller and the firing
// observer are held weakly: calls to them are posted to the activity thread and
// dropped once they are gone. Playback completions arrive from the audio output
// thread and are posted back.
#ifndef INTERNAL_VOCARI_ACTIVITY_TIMER_ALARM_ACTIVITY_H_
#define INTERNAL_VOCARI_ACTIVITY_TIMER_ALARM_ACTIVITY_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "base/time/time.h"
#include "base/timer/timer.h"
#include "internal/vocari/activity/activity.h"
#include "internal/vocari/scheduler/time_event.h"

namespace vocari_client {

class AudioFocusHolder;
class AudioOutputManager;
class FiringEventObserver;
class ResourceManager;
class SpeechInputController;

namespace monitoring {
class EventPublisher;
class MetricsManager;
}  // namespace monitoring

class TimerAlarmActivity : public Activity {
 public:
  static constexpr char kName[] = "TimerAlarmActivity";
  static constexpr base::TimeDelta kDefaultRestartBackoff = base::TimeDelta::FromSeconds(1);

  // |default_ring_duration_ms| points at the configuration's ringing limit in
  // milliseconds, used when the event carries no duration of its own.
  TimerAlarmActivity(const TimeEvent& event, const int64_t* default_ring_duration_ms,
                     ResourceManager* resource_manager, AudioOutputManager* audio_output_manager,
                     monitoring::MetricsManager* metrics_manager,
                     base::WeakPtr<SpeechInputController> speech_input_controller,
                     base::WeakPtr<FiringEventObserver> firing_event_observer,
                     base::TimeDelta restart_backoff = kDefaultRestartBackoff);
  ~TimerAlarmActivity() override;

  void Start() override;
  void Stop(StopReason reason) override;
  void Abort() override;
  void SetBackgroundUiAllowed(bool allowed) override;
  void OnForegroundDelayed() override;
  void BecomeForeground(AnswerCallback done) override;
  // Stops the sound unless background ringing is allowed, then asks for the
  // foreground again.
  void Pause(AnswerCallback done) override;

 private:
  class RingPlayer;

  void OnTimeout();
  // Stop, Abort and the timeout end here; only the first call does anything.
  void Finish();
  void TryStartRinging();
  void StopRinging();
  void PostSetStopwordState(const char* location, bool enable);

  const TimeEvent event_;
  const int64_t* const default_ring_duration_ms_;
  ResourceManager* const resource_manager_;
  AudioOutputManager* const audio_output_manager_;
  const base::WeakPtr<SpeechInputController> speech_input_controller_;
  const base::WeakPtr<FiringEventObserver> firing_event_observer_;
  const base::TimeDelta restart_backoff_;
  const base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  base::OneShotTimer ring_timer_;
  std::unique_ptr<AudioFocusHolder> focus_holder_;
  std::unique_ptr<RingPlayer> ring_player_;
  bool ringing_allowed_ = false;
  bool in_foreground_ = false;
  bool background_ringing_allowed_ = false;
  bool timed_out_ = false;
  bool finished_ = false;
  std::unique_ptr<monitoring::EventPublisher> event_publisher_;
  base::WeakPtrFactory<TimerAlarmActivity> weak_factory_{this};
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTIVITY_TIMER_ALARM_ACTIVITY_H_
