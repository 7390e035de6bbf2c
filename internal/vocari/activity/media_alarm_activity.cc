#include "internal/vocari/activity/media_alarm_activity.h"

#include <cmath>
#include <utility>

#include "base/bind.h"
#include "base/callback.h"
#include "base/location.h"
#include "base/logging.h"
#include "internal/vocari/activity/alarm_ringing_limit.h"
#include "internal/vocari/audio_output/audio_output_manager.h"
#include "internal/vocari/controller/glint_api_delegate.h"
#include "internal/vocari/controller/libvocari_runtime.h"
#include "internal/vocari/monitoring/monitoring.h"

namespace vocari_client {
namespace {

// The media alarm's own volume changes, as opposed to volume commands.
constexpr int kMediaAlarmVolumeSource = 0;
// A smaller difference at the end of the ringing is not the user's doing.
constexpr float kVolumeTolerance = 0.01f;

}  // namespace

// What lives only while the alarm rings: the raised volume and the watch for a
// finished conversation turn. Its destruction ends the watch and restores the volume
// unless the user changed it or a turn finished.
class MediaAlarmActivity::RingingSession {
 public:
  RingingSession(base::OnceClosure conversation_finished, AudioOutputManager* audio_output_manager,
                 base::scoped_refptr<base::SequencedTaskRunner> task_runner,
                 monitoring::MetricsManager* metrics_manager)
      : conversation_finished_callback_(std::move(conversation_finished)),
        audio_output_manager_(audio_output_manager),
        task_runner_(std::move(task_runner)) {
    subscription_ = metrics_manager->Subscribe<monitoring::SpeechProcessorEvent>(
        base::BindRepeating(&RingingSession::OnSpeechEvent, weak_factory_.GetWeakPtr()),
        task_runner_);
    saved_system_volume_ = audio_output_manager_->GetSystemVolume();
    alarm_volume_ = audio_output_manager_->GetAlarmVolume();
    SetVolume(alarm_volume_);
  }
  RingingSession(const RingingSession&) = delete;
  RingingSession& operator=(const RingingSession&) = delete;

  ~RingingSession() {
    subscription_.reset();
    const float current = audio_output_manager_->GetSystemVolume();
    if (std::fabs(current - alarm_volume_) < kVolumeTolerance && !conversation_finished_) {
      SetVolume(saved_system_volume_);
    }
  }

 private:
  void SetVolume(float volume) {
    LOG(INFO) << "Adjusting volume to value: " << volume;
    audio_output_manager_->SetSystemVolume(kMediaAlarmVolumeSource, volume);
  }

  void OnSpeechEvent(const monitoring::SpeechProcessorEvent& event) {
    if (event.type != monitoring::SpeechProcessorEvent::CONVERSATION_TURN_FINISHED) return;
    conversation_finished_ = true;
    if (!conversation_finished_callback_) return;
    // The callback destroys this session: nothing of it may be touched afterwards.
    base::OnceClosure callback = std::move(conversation_finished_callback_);
    std::move(callback).Run();
  }

  base::OnceClosure conversation_finished_callback_;
  AudioOutputManager* const audio_output_manager_;
  const base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  std::unique_ptr<monitoring::Subscription> subscription_;
  float saved_system_volume_ = 0;
  float alarm_volume_ = 0;
  bool conversation_finished_ = false;
  base::WeakPtrFactory<RingingSession> weak_factory_{this};
};

MediaAlarmActivity::MediaAlarmActivity(const TimeEvent& event,
                                       const int64_t* default_ring_duration_ms,
                                       AudioOutputManager* audio_output_manager,
                                       LibvocariRuntime* runtime,
                                       base::scoped_refptr<base::SequencedTaskRunner> task_runner)
    : Activity(kName),
      event_(event),
      default_ring_duration_ms_(default_ring_duration_ms),
      audio_output_manager_(audio_output_manager),
      metrics_manager_(runtime->GetMetricsManager()),
      runtime_(runtime),
      task_runner_(std::move(task_runner)),
      event_publisher_(
          metrics_manager_->CreatePublisher<monitoring::TimeEventSchedulerEvent>(kName)) {}

MediaAlarmActivity::~MediaAlarmActivity() = default;

void MediaAlarmActivity::Start() {
  ReadyForForeground();
  ring_timer_.SetTaskRunner(task_runner_);
  ring_timer_.Start(FROM_HERE_WITH_EXPLICIT_FUNCTION("Start"),
                    GetAlarmRingingLimit(event_, *default_ring_duration_ms_),
                    base::BindOnce(&MediaAlarmActivity::OnTimeout, weak_factory_.GetWeakPtr()));
}

void MediaAlarmActivity::Stop(StopReason /*reason*/) { End(/*finished=*/true); }

void MediaAlarmActivity::Abort() { End(/*finished=*/true); }

void MediaAlarmActivity::BecomeForeground(AnswerCallback done) {
  StartRinging();
  std::move(done).Run(true);
}

void MediaAlarmActivity::Pause(AnswerCallback done) {
  std::move(done).Run(true);
  ReadyForForeground();
}

void MediaAlarmActivity::OnTimeout() {
  timed_out_ = true;
  End(/*finished=*/true);
}

void MediaAlarmActivity::OnConversationFinished() { End(/*finished=*/false); }

void MediaAlarmActivity::End(bool finished) {
  finished_ = true;
  ring_timer_.Stop();
  StopRinging(finished);
  ReportDone();
}

void MediaAlarmActivity::StartRinging() {
  if (timed_out_) {
    StopRinging(/*finished=*/true);
    return;
  }
  // A foreground grant that was already on its way when the activity ended raises
  // nothing anymore.
  if (ringing_session_ || finished_) return;
  ringing_session_ = std::make_unique<RingingSession>(
      base::BindOnce(&MediaAlarmActivity::OnConversationFinished, weak_factory_.GetWeakPtr()),
      audio_output_manager_, task_runner_, metrics_manager_);
  event_publisher_->Publish(std::make_unique<monitoring::TimeEventSchedulerEvent>(
      monitoring::TimeEventSchedulerEvent::RINGING_STARTED, event_.type, event_.id));
}

void MediaAlarmActivity::StopRinging(bool finished) {
  if (!ringing_session_) return;
  event_publisher_->Publish(std::make_unique<monitoring::TimeEventSchedulerEvent>(
      monitoring::TimeEventSchedulerEvent::RINGING_ENDED, event_.type, event_.id));
  ringing_session_.reset();
  // The registry has no slot of its own for the media stop; without a host delegate
  // there is nobody playing alarm media to tell.
  if (finished && runtime_->HasGlintApiDelegate()) {
    runtime_->GetGlintApiDelegate()->StopMediaAlarmPlayback();
  }
  runtime_->StopAlarm();
}

}  // namespace vocari_client
