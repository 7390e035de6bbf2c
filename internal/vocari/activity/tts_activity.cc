/*
 * Plays one given Ogg Opus clip as soon as the activity gets the foreground, with a device state
 * event before and after. Stop and Pause only drop the stream; its completion then arrives in
 * OnPlaybackDone(), which answers the waiting callbacks and ends the activity.
 */
#include "internal/vocari/activity/tts_activity.h"

#include <utility>

#include "base/bind.h"
#include "internal/vocari/audio_output/audio_output_manager.h"
#include "internal/vocari/audio_output/audio_output_stream_owner.h"
#include "internal/vocari/audio_output/output_stream_types.h"
#include "internal/vocari/controller/libvocari_runtime.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "internal/vocari/monitoring/monitoring_event.h"
#include "shared/utils/bind_to_task_runner.h"

namespace vocari_client {

TtsActivity::TtsActivity(const std::string& audio, AudioOutputManager* audio_output_manager,
                         LibvocariRuntime* runtime, base::OnceCallback<void(bool)> done)
    : Activity(kName),
      audio_(audio),
      audio_output_manager_(audio_output_manager),
      done_(std::move(done)) {
  event_publisher_ =
      runtime->GetMetricsManager()->CreatePublisher<monitoring::DeviceStateEvent>(kName);
}

// Covers the ends that bypass OnPlaybackDone(), such as Abort(), so the caller gets exactly one
// answer.
TtsActivity::~TtsActivity() {
  if (done_)
    std::move(done_).Run(false);
}

void TtsActivity::Start() { ReadyForForeground(); }

void TtsActivity::Stop(StopReason /*reason*/) {
  if (!stream_owner_) {
    ReportDone();
    return;
  }
  // The cancelled stream's completion ends the activity.
  StopPlayback();
}

void TtsActivity::Abort() {
  StopPlayback();
  ReportDone();
}

void TtsActivity::BecomeForeground(AnswerCallback done) {
  Play();
  std::move(done).Run(true);
}

// The answer is kept until the stream's completion arrives.
void TtsActivity::Pause(AnswerCallback done) {
  pause_callback_ = std::move(done);
  StopPlayback();
}

void TtsActivity::Play() {
  // Released first; plain assignment would request the new focus while the old was still held.
  focus_holder_.reset();
  focus_holder_ = audio_output_manager_->RequestFocus(OutputStreamType::TTS);
  stream_owner_.reset();
  stream_owner_ = audio_output_manager_->CreateStream(
      OutputStreamOptions(OutputStreamType::TTS, vocari::STREAM_OPUS_IN_OGG));
  event_publisher_->Publish(std::make_unique<monitoring::DeviceStateEvent>(kPlaybackStartedEvent));
  // Completion comes back as a task on this thread and is dropped if the activity is gone.
  stream_owner_->Play(audio_, BindToCurrentTaskRunner(base::BindOnce(
                                  &TtsActivity::OnPlaybackDone, weak_factory_.GetWeakPtr())));
}

void TtsActivity::StopPlayback() {
  stream_owner_.reset();
  focus_holder_.reset();
}

void TtsActivity::OnPlaybackDone(bool completed) {
  event_publisher_->Publish(std::make_unique<monitoring::DeviceStateEvent>(kPlaybackEndedEvent));
  if (pause_callback_)
    std::move(pause_callback_).Run(true);
  if (done_)
    std::move(done_).Run(completed);
  // Also after a pause: playback is not resumed.
  ReportDone();
}

}  // namespace vocari_client
