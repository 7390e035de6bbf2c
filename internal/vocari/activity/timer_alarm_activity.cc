#include "internal/vocari/activity/timer_alarm_activity.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/threading/sequenced_task_runner_handle.h"
#include "internal/vocari/activity/alarm_ringing_limit.h"
#include "internal/vocari/audio_output/audio_output_manager.h"
#include "internal/vocari/controller/firing_event_observer.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "internal/vocari/resources/resource_manager.h"
#include "internal/vocari/speech/speech_input_controller.h"
#include "shared/utils/bind_to_task_runner.h"

namespace vocari_client {
namespace {

// The built-in clips the activity rings with.
constexpr int kAlarmClip = 0;
constexpr int kTimerClip = 1;
constexpr int kBackgroundClip = 2;
constexpr int kHoldClip = 6;

// The foreground clip of an event type; false for a type that never rings.
bool ForegroundClipFor(TimeEventType type, int* clip) {
  switch (type) {
    case TimeEventType::ALARM:
      *clip = kAlarmClip;
      return true;
    case TimeEventType::HOLD:
      *clip = kHoldClip;
      return true;
    case TimeEventType::TIMER:
    case TimeEventType::GENERIC_ACTION:
      *clip = kTimerClip;
      return true;
    default:
      return false;
  }
}

}  // namespace

// Plays one clip on an alarm stream over and over until it is destroyed, which
// cancels the stream and any pending restart. Lives on the activity thread.
class TimerAlarmActivity::RingPlayer {
 public:
  RingPlayer(std::string clip, AudioOutputManager* audio_output_manager,
             base::TimeDelta restart_backoff)
      : clip_(std::move(clip)),
        audio_output_manager_(audio_output_manager),
        restart_backoff_(restart_backoff) {}
  RingPlayer(const RingPlayer&) = delete;
  RingPlayer& operator=(const RingPlayer&) = delete;

  void Play() {
    restart_timer_.Stop();
    stream_owner_ = audio_output_manager_->CreateStream(
        OutputStreamOptions(OutputStreamType::ALARM, vocari::STREAM_OPUS_IN_OGG));
    stream_owner_->Play(clip_, BindToCurrentTaskRunner(base::BindOnce(
                                   &RingPlayer::OnPlayed, weak_factory_.GetWeakPtr())));
  }

 private:
  void OnPlayed(bool completed) {
    if (completed) {
      Play();
      return;
    }
    // Ended early: the clip does not decode or the platform refused it. Trying again
    // at once would only fail again at once.
    restart_timer_.Start(FROM_HERE_WITH_EXPLICIT_FUNCTION("RestartRinging"), restart_backoff_,
                         base::BindOnce(&RingPlayer::Play, weak_factory_.GetWeakPtr()));
  }

  const std::string clip_;
  AudioOutputManager* const audio_output_manager_;
  const base::TimeDelta restart_backoff_;
  std::unique_ptr<AudioOutputStreamOwner> stream_owner_;
  base::OneShotTimer restart_timer_;
  base::WeakPtrFactory<RingPlayer> weak_factory_{this};
};

TimerAlarmActivity::TimerAlarmActivity(const TimeEvent& event,
                                       const int64_t* default_ring_duration_ms,
                                       ResourceManager* resource_manager,
                                       AudioOutputManager* audio_output_manager,
                                       monitoring::MetricsManager* metrics_manager,
                                       base::WeakPtr<SpeechInputController> speech_input_controller,
                                       base::WeakPtr<FiringEventObserver> firing_event_observer,
                                       base::TimeDelta restart_backoff)
    : Activity(kName),
      event_(event),
      default_ring_duration_ms_(default_ring_duration_ms),
      resource_manager_(resource_manager),
      audio_output_manager_(audio_output_manager),
      speech_input_controller_(std::move(speech_input_controller)),
      firing_event_observer_(std::move(firing_event_observer)),
      restart_backoff_(restart_backoff),
      task_runner_(base::SequencedTaskRunnerHandle::Get()),
      event_publisher_(
          metrics_manager->CreatePublisher<monitoring::TimeEventSchedulerEvent>(kName)) {}

TimerAlarmActivity::~TimerAlarmActivity() = default;

void TimerAlarmActivity::Start() {
  ReadyForForeground();
  ring_timer_.Start(FROM_HERE_WITH_EXPLICIT_FUNCTION("Start"),
                    GetAlarmRingingLimit(event_, *default_ring_duration_ms_),
                    base::BindOnce(&TimerAlarmActivity::OnTimeout, weak_factory_.GetWeakPtr()));
  task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("NotifyFiringEventDelegate"),
                         base::BindOnce(&FiringEventObserver::OnFiringEventStarted,
                                        firing_event_observer_, event_));
}

void TimerAlarmActivity::Stop(StopReason /*reason*/) { Finish(); }

void TimerAlarmActivity::Abort() { Finish(); }

void TimerAlarmActivity::SetBackgroundUiAllowed(bool allowed) {
  background_ringing_allowed_ = allowed;
  // Looked at one task later: when the manager hands this activity the foreground it
  // first withdraws background UI and then posts BecomeForeground, and a clip that
  // rang in the background must keep ringing across that change, not stop and start
  // over with another clip.
  task_runner_->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("SetBackgroundUiAllowed"),
      base::BindOnce(&TimerAlarmActivity::TryStartRinging, weak_factory_.GetWeakPtr()));
}

void TimerAlarmActivity::OnForegroundDelayed() {
  ringing_allowed_ = true;
  TryStartRinging();
}

void TimerAlarmActivity::BecomeForeground(AnswerCallback done) {
  ringing_allowed_ = true;
  in_foreground_ = true;
  TryStartRinging();
  std::move(done).Run(true);
}

void TimerAlarmActivity::Pause(AnswerCallback done) {
  in_foreground_ = false;
  TryStartRinging();
  std::move(done).Run(true);
  ReadyForForeground();
}

void TimerAlarmActivity::OnTimeout() {
  timed_out_ = true;
  Finish();
}

void TimerAlarmActivity::Finish() {
  // A stop may arrive after the timeout, or the other way round: the firing end and
  // the done report go out once.
  if (finished_) return;
  finished_ = true;
  ring_timer_.Stop();
  task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("NotifyFiringEventDelegate"),
                         base::BindOnce(&FiringEventObserver::OnFiringEventStopped,
                                        firing_event_observer_));
  StopRinging();
  ReportDone();
}

void TimerAlarmActivity::TryStartRinging() {
  if (!ringing_allowed_ || finished_) return;
  if ((!in_foreground_ && !background_ringing_allowed_) || timed_out_) {
    StopRinging();
    return;
  }
  // A clip already loops; it is not switched when the foreground changes.
  if (ring_player_) return;

  int clip_id = kBackgroundClip;
  if (in_foreground_ && !ForegroundClipFor(event_.type, &clip_id)) return;
  std::string clip;
  if (!resource_manager_->GetResource(clip_id, &clip)) return;

  if (!focus_holder_) focus_holder_ = audio_output_manager_->RequestFocus(OutputStreamType::ALARM);
  event_publisher_->Publish(std::make_unique<monitoring::TimeEventSchedulerEvent>(
      monitoring::TimeEventSchedulerEvent::RINGING_STARTED, event_.type, event_.id));
  PostSetStopwordState("TryStartRinging", true);
  ring_player_ = std::make_unique<RingPlayer>(std::move(clip), audio_output_manager_,
                                              restart_backoff_);
  ring_player_->Play();
}

void TimerAlarmActivity::StopRinging() {
  if (!ring_player_) return;
  event_publisher_->Publish(std::make_unique<monitoring::TimeEventSchedulerEvent>(
      monitoring::TimeEventSchedulerEvent::RINGING_ENDED, event_.type, event_.id));
  PostSetStopwordState("StopRinging", false);
  // The stream owner cancels playback as it goes.
  ring_player_.reset();
  focus_holder_.reset();
}

void TimerAlarmActivity::PostSetStopwordState(const char* location, bool enable) {
  task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION(location),
                         base::BindOnce(&SpeechInputController::SetStopwordState,
                                        speech_input_controller_, enable));
}

}  // namespace vocari_client
