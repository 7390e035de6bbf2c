/*
 * Runs speech turns as one activity: it waits for the foreground, starts a Sonder session, feeds
 * it microphone audio and, when the session is done, either finishes or reopens the microphone and
 * runs another session. ResetSession() prepares a session with its own TTS queue and
 * StartSession() starts it, so they come in that order for each turn. client_ is the session's
 * sending end and is null whenever no audio can be sent; buffers that arrive then wait in
 * pending_audio_. The session borrows the TTS queue and must be destroyed before it.
 */
#include "internal/vocari/activity/speech_recognition_activity.h"

#include <optional>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/threading/sequenced_task_runner_handle.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/vocari/action/tts/tts_queue.h"
#include "internal/vocari/activity/speech/sonder_client_config_builder.h"
#include "internal/vocari/activity/speech/sonder_session_factory.h"
#include "internal/vocari/activity/speech/vocari_input_builder.h"
#include "internal/vocari/audio_output/audio_output_manager.h"
#include "internal/vocari/audio_output/output_stream_types.h"
#include "internal/vocari/controller/libvocari_runtime.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "internal/vocari/monitoring/monitoring_event.h"
#include "internal/vocari/speech/speech_input_controller.h"
#include "internal/vocari/users/user_info_manager.h"
#include "speech/audio/base/audio_buffer.h"

namespace vocari_client {

namespace {

using Event = monitoring::SpeechProcessorEvent;

// Turns that must not interrupt what the device is playing take no focus of their
// own.
bool KeepsNoFocus(AsrTriggerSource source) {
  return source == AsrTriggerSource::NONINTERRUPTING || source == AsrTriggerSource::MAGIC_MIC ||
         source == AsrTriggerSource::STORYBOOKS;
}

}  // namespace

SpeechRecognitionActivity::SpeechRecognitionActivity(
    base::WeakPtr<SpeechInputController> speech_input_controller,
    SonderClientConfigBuilder* config_builder, SpeechActivityRequest request,
    std::unique_ptr<VocariInputBuilder> input_builder, AudioOutputManager* audio_output_manager,
    LibvocariRuntime* runtime, TtsQueueCache* tts_queue_cache, UserInfoManager* user_info_manager,
    SonderSessionFactory* session_factory)
    : SpeechActivity(kName),
      speech_input_controller_(std::move(speech_input_controller)),
      config_builder_(config_builder),
      input_builder_(std::move(input_builder)),
      audio_output_manager_(audio_output_manager),
      runtime_(runtime),
      tts_queue_cache_(tts_queue_cache),
      user_info_manager_(user_info_manager),
      session_factory_(session_factory),
      task_runner_(base::SequencedTaskRunnerHandle::Get()) {
  event_publisher_ = runtime_->GetMetricsManager()->CreatePublisher<Event>(kName);
  // Only prepares the first session; it starts in BecomeForeground(). Stop() therefore has a
  // session to cancel even before the activity reaches the foreground.
  ResetSession(std::move(request));
}

SpeechRecognitionActivity::~SpeechRecognitionActivity() {
  // The session borrows the queue: it goes first.
  session_.reset();
  tts_queue_.reset();
}

void SpeechRecognitionActivity::Start() { ReadyForForeground(); }

// When Cancel() returns true, the end is left to OnSonderSessionDone(). Otherwise, or when
// session_ is null because a reopen is pending, the activity reports done here. The second
// argument of Cancel() is false only for a barge-in.
void SpeechRecognitionActivity::Stop(StopReason reason) {
  if (session_ && session_->Cancel(/*report_error=*/false, reason != StopReason::BARGE_IN))
    return;
  // Nothing to wait for: a pending reopen answer or posted task must not run now.
  weak_factory_.InvalidateWeakPtrs();
  ReportDone();
}

void SpeechRecognitionActivity::Abort() { Stop(StopReason::OTHER); }

// Answers true even if the session refuses to start; the activity then ends through the session's
// done notification.
void SpeechRecognitionActivity::BecomeForeground(AnswerCallback done) {
  LOG(INFO) << "SpeechRecognitionActivity is in foreground";
  StartSession();
  std::move(done).Run(true);
}

// Refuses at once and changes nothing, so the running session goes on.
void SpeechRecognitionActivity::Pause(AnswerCallback done) {
  LOG(ERROR) << "Can't pause SpeechRecognitionActivity at the moment";
  std::move(done).Run(false);
}

// Audio can come before the session has started or between two turns. It is kept in order of
// arrival and sent by StartSession(); once the end of audio is set, further buffers are dropped.
void SpeechRecognitionActivity::OnAsrAudioData(std::unique_ptr<speech::audio::AudioBuffer> buffer) {
  if (!client_) {
    pending_audio_.push_back(std::move(buffer));
    return;
  }
  if (client_->IsEndOfAudio())
    return;
  client_->SendAudioBuffer(std::move(buffer));
}

// Unlike audio, requests that come without a client are dropped and not kept for later. One that
// can't be parsed is skipped, and those after it are still sent.
void SpeechRecognitionActivity::SendScreenContextRequests(const std::vector<std::string>& requests) {
  if (!client_) {
    LOG(ERROR) << "No active SonderSession. Cannot send screen context requests.";
    return;
  }
  for (const std::string& serialized : requests) {
    speech::sonder::SonderRequest request;
    if (!request.ParseFromString(serialized)) {
      LOG(ERROR) << "Failed to parse screen context request";
      continue;
    }
    client_->SendSonderRequest(request);
  }
}

void SpeechRecognitionActivity::PublishSpeechEvent(std::unique_ptr<Event> event) {
  event->origin = Event::kOriginSpeechRecognitionActivity;
  // The type has to be read before the move in the next line, which leaves event null.
  VLOG(1) << "Publishing speech event " << event->type;
  event_publisher_->Publish(std::move(event));
}

void SpeechRecognitionActivity::OnAsrComplete() {
  LOG(INFO) << "SpeechRecognitionActivity.OnAsrComplete";
  // Bound to the controller's weak pointer and not to this activity: the return to hotwording
  // still happens if the activity is destroyed first, and is dropped if the controller is.
  task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnAsrComplete"),
                         base::BindOnce(&SpeechInputController::ReturnToHotwordingState,
                                        speech_input_controller_));
  if (client_) {
    client_->SetEndOfAudio();
    client_->SendEndOfData();
  }
}

// Lets go of the client but keeps the session, which has yet to report that it is done.
void SpeechRecognitionActivity::OnStopping() { client_ = nullptr; }

void SpeechRecognitionActivity::OnSonderSessionDone(bool /*success*/,
                                                    MicReopenResolution mic_reopen_resolution,
                                                    std::string user_id) {
  LOG(INFO) << "SonderSession is done. mic_reopen_resolution=" << mic_reopen_resolution;
  // The client came from the session's Start(), so the pointer is cleared before the session is
  // destroyed.
  client_ = nullptr;
  session_.reset();
  if (mic_reopen_resolution == MicReopenResolution::DONT_REOPEN) {
    ReportDone();
    return;
  }
  // The focus travels with the reopen, so it stays held across the gap between turns.
  std::unique_ptr<AudioFocusHolder> focus = tts_queue_->TakeAudioFocus();
  // While this task waits, session_ is null, so Stop() invalidates the weak pointer and reports
  // done. The reopen then does not run, and the focus bound to the task is released with it.
  task_runner_->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("OnSonderSessionDone"),
      base::BindOnce(&SpeechRecognitionActivity::ReopenMicrophone, weak_factory_.GetWeakPtr(),
                     std::move(focus), mic_reopen_resolution, std::move(user_id)));
}

void SpeechRecognitionActivity::UnblockBackgroundUI() { Activity::UnblockBackgroundUI(); }

// Settles the focus in three ways: a source that must not interrupt gets none, even if the request
// brought one; otherwise a focus handed over by the request is kept; failing that, a new one is
// requested.
void SpeechRecognitionActivity::ResetSession(SpeechActivityRequest request) {
  request_ = std::move(request);
  std::unique_ptr<AudioFocusHolder> focus = std::move(request_.audio_focus_holder);
  if (KeepsNoFocus(request_.pipeline_state_change.source)) {
    focus.reset();
  } else if (!focus) {
    focus = audio_output_manager_->RequestFocus(OutputStreamType::TTS);
  }
  // The previous session borrows the previous queue.
  session_.reset();
  tts_queue_.reset();
  tts_queue_ = TtsQueue::Create(tts_queue_cache_, id());
  // Nothing may be spoken before the session runs; StartSession() resumes the queue.
  tts_queue_->Pause();
  tts_queue_->SetAudioFocus(std::move(focus));
  session_ = session_factory_->CreateSession(this, id(), kName, tts_queue_.get(),
                                             /*error_tts_enabled=*/true);
}

void SpeechRecognitionActivity::StartSession() {
  tts_queue_->Resume();
  UpdateSpeakerIdResult();
  config_builder_->Build(&client_config_, "", "", request_, input_builder_.get());
  if (request_.preamble_audio) {
    // Read before the buffer is moved into the session below. If the timestamp is unset or can't
    // be converted, the preamble fields stay as Build() left them.
    const int64_t timestamp = request_.preamble_audio->timestamp();
    if (timestamp != speech::audio::kUnsetTimestamp) {
      int64_t common_time = 0;
      int64_t error_estimate = 0;
      if (runtime_->ConvertToCommonTime(timestamp, &common_time, &error_estimate)) {
        client_config_.preamble_time = common_time;
        client_config_.preamble_time_extra = error_estimate;
      }
    }
    session_->SetPreambleAudio(std::move(request_.preamble_audio));
  }
  // Needs the config built above for its magic mic flag. It goes out before the start, so it is
  // published for a refused session too.
  PublishSpeechEvent(std::make_unique<Event>(Event::OPENED_MIC, "", "", "", 0,
                                             client_config_.magic_mic_triggered ? 1 : 0, 0, 0));
  LOG(INFO) << "Starting new SonderSession";
  client_ = session_->Start(client_config_);
  if (!client_) {
    // The session reports the refusal itself and then its done notification.
    LOG(ERROR) << "SonderSession failed to start";
    return;
  }
  std::vector<std::unique_ptr<speech::audio::AudioBuffer>> pending;
  // Works on a local list because OnAsrAudioData() appends to pending_audio_ when client_ is null.
  // If the client went away during the loop, the remaining buffers would be queued again without
  // changing the list being walked.
  pending.swap(pending_audio_);
  for (auto& buffer : pending) OnAsrAudioData(std::move(buffer));
}

// Only a turn started by a hotword brings detection info. For any other source, or without
// speaker-id support, the result set earlier is left alone.
void SpeechRecognitionActivity::UpdateSpeakerIdResult() {
  if (!user_info_manager_->IsSpeakerIdSupported() ||
      request_.pipeline_state_change.source != AsrTriggerSource::HOTWORD) {
    return;
  }
  user_info_manager_->SetSpeakerIdResult(
      std::optional<HotwordDetectionInfo>(request_.pipeline_state_change.hotword_detection_info));
}

void SpeechRecognitionActivity::ReopenMicrophone(std::unique_ptr<AudioFocusHolder> focus,
                                                 MicReopenResolution resolution,
                                                 const std::string& user_id) {
  if (!speech_input_controller_) {
    // Nobody would answer: holding the foreground without a session would block
    // every later turn.
    LOG(INFO) << "Speech input controller is gone. Completing SpeechRecognitionActivity";
    focus.reset();
    ReportDone();
    return;
  }
  // The answer comes back through a weak pointer, so a Stop() in the meantime keeps
  // OnMicReopened() from starting a new session.
  speech_input_controller_->ScheduleReopenMicrophone(
      std::move(focus), resolution, user_id,
      base::BindOnce(&SpeechRecognitionActivity::OnMicReopened, weak_factory_.GetWeakPtr()));
}

// The activity is still in the foreground here, so the new session starts directly, without
// ReadyForForeground(). The new request replaces the old one, and ResetSession() takes over the
// audio focus if it carries one.
void SpeechRecognitionActivity::OnMicReopened(bool success, SpeechActivityRequest request) {
  if (!success) {
    LOG(INFO) << "Mic reopen failed. Completing SpeechRecognitionActivity";
    ReportDone();
    return;
  }
  LOG(INFO) << "Starting new SonderSession after mic reopen";
  ResetSession(std::move(request));
  StartSession();
}

}  // namespace vocari_client
