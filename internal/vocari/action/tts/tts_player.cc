/*
 * Turns one finished speech result into an output stream plus a timed series of monitoring events.
 * Play creates the stream, publishes the two start events and posts one delayed task per
 * timepoint. From then on OnTimepoint and OnPlaybackDone run as separate tasks on the constructing
 * sequence, and state_ decides whether a mark still counts. Stop drops just the stream, so the
 * finish events and the done callback still come through OnPlaybackDone.
 */
#include "internal/vocari/action/tts/tts_player.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/sequenced_task_runner.h"
#include "base/threading/sequenced_task_runner_handle.h"
#include "base/time/time.h"
#include "internal/vocari/audio_output/audio_output_manager.h"
#include "internal/vocari/audio_output/audio_output_stream_owner.h"
#include "internal/vocari/audio_output/output_stream_types.h"
#include "internal/vocari/controller/libvocari_runtime.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "internal/vocari/monitoring/monitoring_event.h"
#include "shared/utils/bind_to_task_runner.h"

namespace vocari_client {

namespace {

constexpr char kPublisherName[] = "TtsPlayer";

monitoring::MetricsManager* MetricsOf(LibvocariRuntime* vocari_runtime) {
  CHECK(vocari_runtime);
  return vocari_runtime->GetMetricsManager();
}

}  // namespace

// MetricsOf runs while the arguments are evaluated, so a null runtime fails its CHECK before the
// other constructor starts.
TtsPlayer::TtsPlayer(AudioOutputManager* audio_output_manager, LibvocariRuntime* vocari_runtime)
    : TtsPlayer(audio_output_manager, MetricsOf(vocari_runtime)) {}

TtsPlayer::TtsPlayer(AudioOutputManager* audio_output_manager,
                     monitoring::MetricsManager* metrics)
    : audio_output_manager_(audio_output_manager),
      task_runner_(base::SequencedTaskRunnerHandle::Get()) {
  CHECK(audio_output_manager_);
  CHECK(metrics);
  speech_publisher_ = metrics->CreatePublisher<monitoring::SpeechProcessorEvent>(kPublisherName);
  endpoint_publisher_ = metrics->CreatePublisher<monitoring::TtsEndpointEvent>(kPublisherName);
}

TtsPlayer::~TtsPlayer() {
  // Cuts off queued marks and completions before stream_owner_ is destroyed as a member.
  weak_factory_.InvalidateWeakPtrs();
}

void TtsPlayer::Play(const vocari::TtsResult& tts_result, DoneCallback done) {
  state_ = kPlaying;
  done_ = std::move(done);

  OutputStreamOptions options(OutputStreamType::TTS, vocari::STREAM_OPUS_IN_OGG);
  stream_owner_ = audio_output_manager_->CreateStream(std::move(options));
  stream_owner_->Play(tts_result.audio,
                      BindToCurrentTaskRunner(base::BindOnce(&TtsPlayer::OnPlaybackDone,
                                                             weak_factory_.GetWeakPtr())));

  // The speech event goes out before the endpoint event, and OnPlaybackDone keeps the same order;
  // the tests compare the exact sequence.
  speech_publisher_->PublishSpeechEvent(error_response_
                                            ? monitoring::SpeechProcessorEvent::RESPONDING_WITH_ERROR
                                            : monitoring::SpeechProcessorEvent::RESPONDING);
  endpoint_publisher_->Publish(std::make_unique<monitoring::TtsEndpointEvent>(
      monitoring::TtsEndpointEvent::PLAYBACK_STARTED, 0, 1, ""));

  for (const vocari::TtsResult::Timepoint& timepoint : tts_result.timepoints) {
    // The time comes from the service: any int64 is a valid (saturated) delay, and
    // a mark in the past is due at once.
    base::TimeDelta delay = base::Microseconds(timepoint.time);
    if (delay.is_negative())
      delay = base::TimeDelta();
    // The bind copies the timepoint, so the task does not depend on tts_result outliving Play.
    task_runner_->PostDelayedTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("Play"),
        base::BindOnce(&TtsPlayer::OnTimepoint, weak_factory_.GetWeakPtr(), timepoint), delay);
  }
}

void TtsPlayer::Stop() {
  stream_owner_.reset();
}

bool TtsPlayer::IsPlaying() const {
  return state_ == kPlaying;
}

void TtsPlayer::SetErrorResponse() {
  // Play reads the flag when it starts, and nothing here clears it, so it holds for later
  // playbacks of this player too.
  error_response_ = true;
}

void TtsPlayer::OnTimepoint(const vocari::TtsResult::Timepoint& timepoint) {
  if (state_ != kPlaying)
    return;
  // Marks "a", "a", "" give one progress event: the second equals last_mark_ and the third is
  // empty. An empty mark leaves last_mark_ as it was.
  if (timepoint.text.empty() || timepoint.text == last_mark_)
    return;
  last_mark_ = timepoint.text;
  endpoint_publisher_->Publish(std::make_unique<monitoring::TtsEndpointEvent>(
      monitoring::TtsEndpointEvent::PLAYBACK_PROGRESS, 0, 1, timepoint.text));
}

void TtsPlayer::OnPlaybackDone(bool completed) {
  state_ = kFinished;
  speech_publisher_->PublishSpeechEvent(monitoring::SpeechProcessorEvent::FINISHED_RESPONDING);
  endpoint_publisher_->Publish(std::make_unique<monitoring::TtsEndpointEvent>(
      monitoring::TtsEndpointEvent::PLAYBACK_FINISHED, 0, 1, ""));
  // Moved to a local first, because the callback may start another Play, which assigns done_, or
  // destroy the player. No member is touched after Run.
  DoneCallback done = std::move(done_);
  if (done)
    std::move(done).Run(completed);
}

}  // namespace vocari_client
