/*
 * Turns speech-capture state changes of the audio pipeline into recognition requests and routes
 * the audio that follows to the running activity. Simulated triggers go down to the audio input
 * processor and come back through OnPipelineStateChanged, so taps, face identification and
 * microphone reopens share the path of a spoken hotword. HandleTrigger then hands the request to
 * the waiting reopen callback or, without one, to the activity manager. Face identity, reopen
 * user, audio focus and the reopen callback are parked in members until that trigger arrives, so
 * they must be set before it is simulated and cleared after use.
 */
#include "internal/vocari/speech/speech_processor.h"

#include <utility>

#include "base/bind.h"
#include "base/callback_helpers.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/time/time.h"
#include "base/timer/timer.h"
#include "internal/sonderclient/transport/grpc_transport_factory.h"
#include "internal/vocari/activity/activity_manager.h"
#include "internal/vocari/activity/speech/sonder_session.h"
#include "internal/vocari/audio_output/audio_output_manager.h"
#include "internal/vocari/controller/libvocari_runtime.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "internal/vocari/resources/resource_manager.h"
#include "internal/vocari/speech/asr_audio_input.h"
#include "internal/vocari/speech/audio_feedback_uploader.h"
#include "internal/vocari/speech/speech_activity_request.h"
#include "internal/vocari/users/user_info_manager.h"
#include "shared/utils/log_helpers.h"
#include "speech/audio/base/audio_buffer.h"
#include "speech/audio/processor/pipeline_asr_event.pb.h"

namespace vocari_client {

namespace {

using monitoring::SpeechProcessorEvent;
using speech::audio::AudioBuffer;

// Keys for ResourceManager::GetResource. The two models are looked up independently, so either can
// be missing without affecting the other.
constexpr int kHotwordModelResource = 2500;
constexpr int kStopwordModelResource = 2501;
constexpr char kStorybooksServiceName[] = "vocari-storybooks";
// Together with a score of -1 this stands for "no face identified". The initial values of
// face_id_user_id_ and face_id_score_ in the header spell out the same pair, so change both places
// together.
constexpr char kUnknownUser[] = "Unknown";
// Interval handed to ShouldLogEveryN so that a steady stream of audio buffers without an activity
// does not flood the log.
constexpr unsigned kAsrWithoutActivityLogEvery = 50;

}  // namespace

SpeechProcessor::SpeechProcessor() = default;

SpeechProcessor::SpeechProcessor(
    base::scoped_refptr<base::SequencedTaskRunner> processor_task_runner,
    LibvocariRuntime* vocari_runtime, vocari::PlatformApi* platform_api,
    ActivityManager* activity_manager, ResourceManager* resource_manager,
    const InternalConfig& config, UserInfoManager* user_info_manager,
    AsrAudioInput* asr_audio_input, AsrEventCallback asr_event_callback)
    : processor_task_runner_(std::move(processor_task_runner)),
      vocari_runtime_(vocari_runtime),
      platform_api_(platform_api),
      activity_manager_(activity_manager),
      resource_manager_(resource_manager),
      config_(config),
      user_info_manager_(user_info_manager),
      asr_audio_input_(asr_audio_input),
      asr_event_callback_(std::move(asr_event_callback)) {
  // These checks abort the process at construction, so the methods below use the borrowed pointers
  // without null tests. Only audio_input_processor_ is tested, because it does not exist before
  // Start or after shutdown.
  CHECK(processor_task_runner_) << "processor_task_runner_";
  CHECK(vocari_runtime_) << "vocari_runtime_";
  CHECK(platform_api_) << "platform_api_";
  CHECK(activity_manager_) << "activity_manager_";
  CHECK(resource_manager_) << "resource_manager_";
  CHECK(user_info_manager_) << "user_info_manager_";
  CHECK(asr_audio_input_) << "asr_audio_input_";
  CHECK(!asr_event_callback_.is_null()) << "!asr_event_callback_.is_null()";
  transport_factory_ = vocari::CreateGrpcTransportFactory();
  CHECK(transport_factory_) << "transport_factory_";
  speech_event_publisher_ =
      vocari_runtime_->GetMetricsManager()->CreatePublisher<SpeechProcessorEvent>(
          "SpeechProcessor");
  LOG(INFO) << "SpeechProcessor has been created";
  speech_event_publisher_->PublishSpeechEvent(SpeechProcessorEvent::STARTED);
}

SpeechProcessor::~SpeechProcessor() {
  // A processor made for a fake has nothing to stop. Otherwise the audio input
  // processor, the timer and the uploader must go on their own thread first.
  if (processor_task_runner_ && !shutdown_event_.IsSignaled()) Shutdown();
}

// Needs a task runner. The default constructor leaves it null, which is why a fake has to override
// the operations that come through here.
bool SpeechProcessor::OnProcessorThread() const {
  return processor_task_runner_->RunsTasksInCurrentSequence();
}

// A refused task is destroyed unrun together with the callbacks bound into it. Shutdown is the one
// caller that looks at the result, because it would otherwise wait for a signal that never comes.
bool SpeechProcessor::PostToProcessorThread(const char* name, base::OnceClosure task) {
  return processor_task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION(name), std::move(task));
}

// --- Operations of the manager ------------------------------------------------------

void SpeechProcessor::Start(bool listening, base::RepeatingCallback<void(bool)> reconfigured,
                            base::OnceCallback<void(bool)> done) {
  // The hop pattern used throughout: off the thread, the method posts itself with the same
  // arguments and returns; the second entry passes this test and does the work. Members are
  // therefore touched only below this block.
  if (!OnProcessorThread()) {
    PostToProcessorThread("Start", base::BindOnce(&SpeechProcessor::Start,
                                                  weak_factory_.GetWeakPtr(), listening,
                                                  std::move(reconfigured), std::move(done)));
    return;
  }
  CHECK(!reconfigured.is_null()) << "reconfigure_callback";
  feedback_uploader_.reset();
  // A repeated Start changes nothing about listening; it merely echoes its own argument to the
  // callback. Reconfigure is the way to switch listening on a started processor.
  if (started_ || shut_down_) {
    if (done) std::move(done).Run(listening);
    return;
  }
  started_ = true;
  audio_input_processor_ = std::make_unique<AudioInputProcessor>(
      config_.audio_input, BuildHotwordingConfig(), vocari_runtime_, platform_api_,
      std::move(reconfigured), weak_factory_.GetWeakPtr(), processor_task_runner_);
  // Observers added before Start were only remembered, as there was nothing to attach them to.
  // started_ lets this creation happen once, so later additions attach directly in
  // AddErasedAudioInputObserver.
  for (vocari::AudioInput::Observer* observer : erased_audio_observers_)
    audio_input_processor_->AddErasedAudioInputObserver(observer);
  // This flag gates trigger handling, debug events, uploads, recordings and reopens, independently
  // of what the audio input processor is doing.
  listening_enabled_ = listening;
  if (listening) {
    // Binding the listening value turns the bool callback into the plain closure the audio input
    // processor takes. A missing callback becomes a do-nothing closure, so a null one is never
    // passed on.
    base::OnceClosure started =
        done ? base::BindOnce(std::move(done), listening) : base::OnceClosure(base::DoNothing());
    audio_input_processor_->Start(std::move(started));
  } else if (done) {
    std::move(done).Run(listening);
  }
}

void SpeechProcessor::Shutdown() {
  // The step has to run directly here: posting it and then waiting on this same thread would
  // deadlock, since the thread that must signal would be blocked.
  if (OnProcessorThread()) {
    ShutdownOnProcessorThread();
    return;
  }
  const bool posted = PostToProcessorThread(
      "Shutdown",
      base::BindOnce(&SpeechProcessor::ShutdownOnProcessorThread, weak_factory_.GetWeakPtr()));
  if (!posted) {
    // The processor thread is gone; nobody would ever signal the event.
    LOG(ERROR) << "SpeechProcessor could not post its shutdown; the processor thread has stopped";
    return;
  }
  // The event is manual-reset and stays signaled. If another caller's shutdown runs first and
  // invalidates the weak pointer in our posted task, that task is dropped, but this wait still
  // ends because the first run signaled the same event.
  shutdown_event_.Wait();
}

void SpeechProcessor::ShutdownOnProcessorThread() {
  if (shut_down_) {
    LOG(INFO) << "SpeechProcessor has already shut down";
  } else {
    LOG(INFO) << "SpeechProcessor is shutting down";
    // Cleared before the activities are stopped, so a reopen requested on this thread while they
    // wind down is answered false at once instead of starting a new turn.
    listening_enabled_ = false;
    shut_down_ = true;
    activity_manager_->StopAllSpeechRecognitionActivities();
    audio_input_processor_.reset();
    // Thread-bound helpers go here, on their own thread, rather than in the
    // destructor, which may run elsewhere.
    feedback_uploader_.reset();
    mic_reopen_timer_.reset();
    speech_event_publisher_->PublishSpeechEvent(SpeechProcessorEvent::STOPPED);
    // Drops the tasks already queued through weak pointers. Weak pointers taken afterwards are
    // valid again, so a later call can still reach its method; that is why those methods also test
    // shut_down_, listening_enabled_ or a null audio input processor.
    weak_factory_.InvalidateWeakPtrs();
    LOG(INFO) << "SpeechProcessor has shut down";
  }
  // Signaled on both paths, so a second shutdown does not hang its caller. It must stay the last
  // statement: the waiter may be the destructor, and the members can be gone as soon as it wakes.
  shutdown_event_.Signal();
}

void SpeechProcessor::Reconfigure(const InternalConfig& config, bool listening,
                                  base::OnceClosure done) {
  if (!OnProcessorThread()) {
    PostToProcessorThread("Reconfigure",
                          base::BindOnce(&SpeechProcessor::Reconfigure, weak_factory_.GetWeakPtr(),
                                         config, listening, std::move(done)));
    return;
  }
  if (shut_down_) {
    // Listening stays off for good once shut down.
    if (done) std::move(done).Run();
    return;
  }
  // Takes effect immediately, before the audio input processor has applied anything, so events
  // arriving in between are already judged by the new value.
  listening_enabled_ = listening;
  // Must be stored before BuildHotwordingConfig runs below, because that method reads config_ to
  // decide whether models are loaded at all.
  config_ = config;
  if (!audio_input_processor_) {
    // Only reachable when called before Start; the caller still hears back.
    if (done) std::move(done).Run();
    return;
  }
  audio_input_processor_->Reconfigure(config_.audio_input, BuildHotwordingConfig(), listening,
                                      std::move(done));
}

void SpeechProcessor::AddErasedAudioInputObserver(vocari::AudioInput::Observer* observer) {
  if (!OnProcessorThread()) {
    PostToProcessorThread("AddErasedAudioInputObserver",
                          base::BindOnce(&SpeechProcessor::AddErasedAudioInputObserver,
                                         weak_factory_.GetWeakPtr(), observer));
    return;
  }
  // Remembered even when it can be attached right away; Start replays the list for observers that
  // came too early. The pointer is kept for the processor's lifetime, so the observer has to
  // outlive it.
  erased_audio_observers_.push_back(observer);
  if (audio_input_processor_) audio_input_processor_->AddErasedAudioInputObserver(observer);
}

void SpeechProcessor::EnablePipelineAsrEventCallbacks() {
  if (!OnProcessorThread()) {
    PostToProcessorThread("EnablePipelineAsrEventCallbacks",
                          base::BindOnce(&SpeechProcessor::EnablePipelineAsrEventCallbacks,
                                         weak_factory_.GetWeakPtr()));
    return;
  }
  // The request is not remembered: it has an effect only while an audio input processor exists.
  if (audio_input_processor_) audio_input_processor_->EnablePipelineAsrEvents();
}

// Has no thread hop of its own; each caller has already made it. Without an audio input processor
// nothing is triggered, and a reopen waiting for the trigger is then answered false by its
// timeout.
void SpeechProcessor::SimulateTrigger(SimulatedTrigger trigger) {
  if (audio_input_processor_) audio_input_processor_->SimulateHotwordEvent(trigger);
}

void SpeechProcessor::SimulateMicrophoneTap(bool can_interrupt) {
  if (!OnProcessorThread()) {
    PostToProcessorThread("SimulateMicrophoneTap",
                          base::BindOnce(&SpeechProcessor::SimulateMicrophoneTap,
                                         weak_factory_.GetWeakPtr(), can_interrupt));
    return;
  }
  if (!listening_enabled_) return;
  SimulateTrigger(can_interrupt ? SimulatedTrigger::MICROPHONE_TAP
                                : SimulatedTrigger::NONINTERRUPTING);
}

void SpeechProcessor::StartVocariInteractionWithFaceId(int32_t mode, const std::string& user_id,
                                                       float score) {
  if (!OnProcessorThread()) {
    PostToProcessorThread("StartVocariInteractionWithFaceId",
                          base::BindOnce(&SpeechProcessor::StartVocariInteractionWithFaceId,
                                         weak_factory_.GetWeakPtr(), mode, user_id, score));
    return;
  }
  if (!listening_enabled_) return;
  // Parked here until the simulated trigger comes back as a state change, where HandleTrigger
  // copies both values into the request. Hence they are set before the trigger is simulated.
  face_id_user_id_ = user_id;
  face_id_score_ = score;
  // Mode 1 gives NONINTERRUPTING, while 0 or 2 gives HOTGESTURE. These are the two sources for
  // which OnPipelineStateChanged keeps the face identity; a trigger with another source would have
  // it reset before use.
  SimulateTrigger(mode == 1 ? SimulatedTrigger::NONINTERRUPTING : SimulatedTrigger::HOTGESTURE);
}

void SpeechProcessor::StartVocariInteractionWithRemoteMic(const std::string& unused) {
  if (!OnProcessorThread()) {
    PostToProcessorThread("StartVocariInteractionWithRemoteMic",
                          base::BindOnce(&SpeechProcessor::StartVocariInteractionWithRemoteMic,
                                         weak_factory_.GetWeakPtr(), unused));
    return;
  }
  if (!listening_enabled_) return;
  // The string argument has no influence; the result is the same as an interrupting microphone
  // tap.
  SimulateTrigger(SimulatedTrigger::MICROPHONE_TAP);
}

void SpeechProcessor::StartVocariInteractionInStorybooksMode() {
  if (!OnProcessorThread()) {
    PostToProcessorThread("StartVocariInteractionInStorybooksMode",
                          base::BindOnce(&SpeechProcessor::StartVocariInteractionInStorybooksMode,
                                         weak_factory_.GetWeakPtr()));
    return;
  }
  // Storybook mode starts whether or not listening is on.
  SimulateTrigger(SimulatedTrigger::STORYBOOKS);
}

void SpeechProcessor::UploadFeedbackAudioData(const std::string& feedback_id) {
  if (!OnProcessorThread()) {
    PostToProcessorThread("UploadFeedbackAudioData",
                          base::BindOnce(&SpeechProcessor::UploadFeedbackAudioData,
                                         weak_factory_.GetWeakPtr(), feedback_id));
    return;
  }
  if (!listening_enabled_) return;
  // One upload at a time. The slot is freed by OnFeedbackUploadDone, and until then further
  // requests are refused rather than queued.
  if (feedback_uploader_) {
    LOG(ERROR) << "Another feedback uploader is already running";
    return;
  }
  if (feedback_id.empty()) {
    LOG(ERROR) << "Feedback crash id is empty";
    return;
  }
  std::vector<std::unique_ptr<AudioBuffer>> buffers;
  if (audio_input_processor_) audio_input_processor_->GetFeedbackAudio(&buffers);
  if (buffers.empty()) {
    LOG(INFO) << "No recorded data was found for feedback report";
    return;
  }
  LOG(INFO) << "Uploading feedback report audio";
  if (vocari::IsPiiLoggingEnabled()) LOG(INFO) << "Feedback report audio ID = " << feedback_id;

  const std::vector<std::string> tokens = user_info_manager_->GetAccessTokens();
  if (tokens.empty()) {
    LOG(ERROR) << "No user tokens available to upload feedback.";
    return;
  }
  // The index is used only when it falls inside the token list; otherwise the first token serves.
  // With two tokens, index 1 picks the second, while -1 or 2 falls back to the first. The list was
  // checked to be non-empty above, so tokens[0] exists.
  const int32_t index = user_info_manager_->GetUserIndex(feedback_user_id_);
  const std::string& token =
      index >= 0 && static_cast<size_t>(index) < tokens.size() ? tokens[index] : tokens[0];
  if (token.empty()) return;

  feedback_uploader_ = std::make_unique<AudioFeedbackUploader>(
      feedback_id, config_, transport_factory_.get(), token,
      base::BindOnce(&SpeechProcessor::OnFeedbackUploadDone, weak_factory_.GetWeakPtr()));
  // The uploader may finish, and be deleted, while it is handed the audio.
  base::WeakPtr<SpeechProcessor> self = weak_factory_.GetWeakPtr();
  // Kept for comparison as well as for calls. In the loop, self is tested first because
  // feedback_uploader_ may not be read once the processor is gone; a differing pointer means this
  // upload ended and the remaining buffers are discarded.
  AudioFeedbackUploader* uploader = feedback_uploader_.get();
  for (std::unique_ptr<AudioBuffer>& buffer : buffers) {
    if (!self || feedback_uploader_.get() != uploader) return;
    uploader->SendAudio(std::move(buffer));
  }
  if (self && feedback_uploader_.get() == uploader) uploader->Finish();
}

void SpeechProcessor::OnFeedbackUploadDone() {
  LOG(INFO) << "Done uploading feedback report audio";
  feedback_uploader_.reset();
}

base::WeakPtr<SpeechInputController> SpeechProcessor::GetSpeechInputController() {
  // Needed because the factory would hand out a fresh, valid weak pointer even after shutdown
  // invalidated the earlier ones.
  if (shut_down_) return nullptr;
  return weak_factory_.GetWeakPtr();
}

void SpeechProcessor::StartRecording(const std::string& base_name,
                                     const std::set<std::string>& names, int32_t duration_s) {
  if (!OnProcessorThread()) {
    PostToProcessorThread("StartRecording",
                          base::BindOnce(&SpeechProcessor::StartRecording,
                                         weak_factory_.GetWeakPtr(), base_name, names, duration_s));
    return;
  }
  if (!listening_enabled_) return;
  LOG(INFO) << "Starting speech recording, duration=" << duration_s << "s";
  if (audio_input_processor_) audio_input_processor_->StartRecording(base_name, names);
  // With 0 or a negative duration no stop is scheduled, and the recording runs until StopRecording
  // is called.
  if (duration_s >= 1) {
    processor_task_runner_->PostDelayedTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("StartRecording"),
        base::BindOnce(&SpeechProcessor::StopRecording, weak_factory_.GetWeakPtr()),
        base::TimeDelta::FromSeconds(duration_s));
  }
}

void SpeechProcessor::StopRecording() {
  if (!OnProcessorThread()) {
    PostToProcessorThread("StopRecording", base::BindOnce(&SpeechProcessor::StopRecording,
                                                          weak_factory_.GetWeakPtr()));
    return;
  }
  if (!listening_enabled_) return;
  if (audio_input_processor_) audio_input_processor_->StopRecording();
}

void SpeechProcessor::SetAudioInputForTest(vocari::AudioInput* audio_input) {
  if (!OnProcessorThread()) {
    PostToProcessorThread("SetAudioInputForTest",
                          base::BindOnce(&SpeechProcessor::SetAudioInputForTest,
                                         weak_factory_.GetWeakPtr(), audio_input));
    return;
  }
  if (!listening_enabled_) return;
  if (audio_input_processor_) audio_input_processor_->SetAudioInputForTest(audio_input);
}

std::unique_ptr<HotwordingConfig> SpeechProcessor::BuildHotwordingConfig() const {
  auto hotwording = std::make_unique<HotwordingConfig>();
  // With the hotword disabled the result is wholly empty: the stop word model and the speaker
  // models are left out too.
  if (config_.audio_input.disable_hotword) return hotwording;
  std::string model;
  // A resource that cannot be loaded leaves its field at the default; building the configuration
  // does not fail.
  if (resource_manager_->GetResource(kHotwordModelResource, &model))
    hotwording->hotword_data = std::move(model);
  std::string stopword;
  if (resource_manager_->GetResource(kStopwordModelResource, &stopword))
    hotwording->stopword_data = std::move(stopword);
  for (const std::string& user_id : user_info_manager_->GetUserIds()) {
    hotwording->speaker_id_models.push_back(
        {user_id, user_info_manager_->GetSpeakerIdModel(user_id)});
  }
  return hotwording;
}

// --- Events of the audio input processor --------------------------------------------

void SpeechProcessor::OnInputError() {
  // Only reports the error. A pending reopen is left alone and ends by a trigger or its timeout.
  speech_event_publisher_->PublishSpeechEvent(SpeechProcessorEvent::AUDIO_CAPTURE_ERROR);
}

void SpeechProcessor::OnPipelineStateChanged(PipelineStateChange change,
                                             std::unique_ptr<AudioBuffer> hotword_audio) {
  // Recorded even while listening is off, because ScheduleReopenMicrophone later relies on it to
  // tell whether the pipeline is back in hotword listening.
  pipeline_state_ = change.state;
  // A reopen still pending from before listening was switched off is answered false here, without
  // waiting for its timeout.
  if (!listening_enabled_) {
    AbortMicReopen("Listening is disabled");
    return;
  }
  LOG(INFO) << "Detected audio pipeline state change: " << change.state
            << ", source=" << change.source
            << ", hotword_power=" << change.hotword_detection_info.hotword_power
            << ", background_power=" << change.hotword_detection_info.background_power
            << ", hotword_start_time_ms=" << change.hotword_start_time_ms
            << ", main_utterance_dynamic_gain=" << change.main_utterance_dynamic_gain;
  // Only states that capture speech start a turn. A return to HOTWORD_ACTIVE, for example, just
  // updates pipeline_state_ and ends here.
  if (change.state != PipelineAsrState::ASR_ACTIVE &&
      change.state != PipelineAsrState::HOTWORD_AND_ASR_ACTIVE) {
    return;
  }
  // Other sources carry no face identity, so one left by an earlier request must not be attributed
  // to this speaker.
  if (change.source != AsrTriggerSource::NONINTERRUPTING &&
      change.source != AsrTriggerSource::HOTGESTURE) {
    face_id_user_id_ = kUnknownUser;
    face_id_score_ = -1.0f;
  }
  // Read and cleared before the trigger is handled, since the answer may schedule another reopen
  // that sets the flag again. The source is not checked: a spoken hotword arriving during a
  // pending reopen also fulfils it.
  const bool was_mic_reopen = mic_reopen_pending_;
  mic_reopen_pending_ = false;

  // Audio buffered before a trigger that was not a spoken hotword is part of what the
  // user said after it, so it goes on as recognition audio rather than preamble.
  std::unique_ptr<AudioBuffer> kept_back;
  // For example, with source HOTWORD the buffer travels inside the request as preamble; with
  // STORYBOOKS the preamble stays null and the buffer is delivered through OnAsrAudio below.
  std::unique_ptr<AudioBuffer> preamble;
  if (change.source != AsrTriggerSource::HOTWORD && hotword_audio) {
    kept_back = std::move(hotword_audio);
  } else {
    preamble = std::move(hotword_audio);
  }
  base::WeakPtr<SpeechProcessor> self = weak_factory_.GetWeakPtr();
  HandleTrigger(change, was_mic_reopen,
                /*interrupting=*/change.source != AsrTriggerSource::NONINTERRUPTING,
                std::move(preamble));
  // The reopen callback may have shut the processor down.
  if (!self) return;
  // Has to follow HandleTrigger: OnAsrAudio drops audio when no speech activity is active, and it
  // is the trigger that gives one the chance to start.
  if (kept_back) OnAsrAudio(std::move(kept_back));
  // The identity is good for one trigger only; the next one starts from the unknown user again.
  face_id_user_id_ = kUnknownUser;
  face_id_score_ = -1.0f;
}

void SpeechProcessor::HandleTrigger(const PipelineStateChange& change, bool was_mic_reopen,
                                    bool interrupting, std::unique_ptr<AudioBuffer> preamble) {
  // A trigger that may not interrupt gives way to a running activity. Speech capture is ended in
  // the pipeline, and a waiting reopen is answered false now instead of at its timeout.
  if (!interrupting && activity_manager_->HasActiveSpeechActivity()) {
    LOG(INFO) << "Ignoring request to interrupt current activity";
    if (audio_input_processor_) audio_input_processor_->NotifyEndOfSpeech();
    AbortMicReopen("NonInterrupting trigger conflicts with mic reopen");
    return;
  }
  SpeechActivityRequest request;
  request.service_name =
      change.source == AsrTriggerSource::STORYBOOKS ? kStorybooksServiceName : config_.service_name;
  request.has_trigger = true;
  request.pipeline_state_change = change;
  request.is_mic_reopen = was_mic_reopen;
  request.face_id_user_id = face_id_user_id_;
  request.face_id_score = face_id_score_;
  // Moving empties the member, so the focus belongs to this turn alone. It is null when no reopen
  // supplied one.
  request.audio_focus_holder = std::move(pending_audio_focus_);
  request.preamble_audio = std::move(preamble);
  request.user_id = std::move(mic_reopen_user_id_);
  // A moved-from string has an unspecified value, so the explicit clear is what keeps this user
  // out of the next request.
  mic_reopen_user_id_.clear();

  // The party that asked for the reopen receives the request and takes over the turn; the activity
  // manager is not told from here. Without a waiting callback the trigger counts as a new
  // conversation and goes to the manager.
  if (mic_reopen_callback_) {
    if (mic_reopen_timer_) mic_reopen_timer_->Stop();
    // Taken first: the answer may ask for the next reopen at once.
    ReopenCallback callback = std::move(mic_reopen_callback_);
    std::move(callback).Run(true, std::move(request));
    return;
  }
  activity_manager_->HandleDetectedHotword(std::move(request));
}

void SpeechProcessor::OnAsrAudio(std::unique_ptr<AudioBuffer> audio) {
  if (!audio) return;
  // Both consumers depend on an active activity. The observers' input gets a clone first, because
  // the original is then moved into the activity manager; swapping the calls would clone from a
  // null pointer.
  if (activity_manager_->HasActiveSpeechActivity()) {
    asr_audio_input_->OnAudioBuffer(audio->Clone());
    activity_manager_->OnAsrAudioData(-1, std::move(audio));
    return;
  }
  LOG_IF(WARNING, vocari::ShouldLogEveryN(&asr_without_activity_count_,
                                          kAsrWithoutActivityLogEvery))
      << "Received ASR data with no speech processing task.";
}

// Cancels nothing but the timer or alarm activity, and does so regardless of listening_enabled_.
void SpeechProcessor::OnStopHotwordDetected() { activity_manager_->CancelTimerAlarmActivity(); }

void SpeechProcessor::OnPipelineAsrEvent(
    const std::string& context_name, std::unique_ptr<speech::audio::event::PipelineAsrEvent> event) {
  // While listening is off the event is discarded and the host callback is not run.
  if (!listening_enabled_) return;
  asr_event_callback_.Run(context_name, std::move(event));
}

void SpeechProcessor::OnMagicMicAsrBargedIn() {
  LOG(INFO) << "Stopping active speech processing activities due to "
            << "magic mic asr barge in.";
  activity_manager_->CancelSpeechRecognitionActivity();
}

// --- Speech input controller --------------------------------------------------------

void SpeechProcessor::ScheduleReopenMicrophone(std::unique_ptr<AudioFocusHolder> focus,
                                               MicReopenResolution resolution,
                                               const std::string& user_id,
                                               ReopenCallback callback) {
  if (!OnProcessorThread()) {
    PostToProcessorThread(
        "ScheduleReopenMicrophone",
        base::BindOnce(&SpeechProcessor::ScheduleReopenMicrophone, weak_factory_.GetWeakPtr(),
                       std::move(focus), resolution, user_id, std::move(callback)));
    return;
  }
  // There is room for one reopen only. The earlier requester gets its false answer before the new
  // request takes the slot.
  AbortMicReopen("Existing mic reopen aborted by another request");
  // Stored before the conditions are tested, because AbortMicReopen answers through this member.
  // The refusals below would otherwise leave the new caller without an answer.
  mic_reopen_callback_ = std::move(callback);
  if (!listening_enabled_) {
    AbortMicReopen("Listening is disabled");
    return;
  }
  // A reopen starts only from plain hotword listening. On this and the previous refusal the focus
  // is still in the local parameter, so returning releases it.
  if (pipeline_state_ != PipelineAsrState::HOTWORD_ACTIVE) {
    AbortMicReopen("ASR is already active. Ignoring mic reopen request");
    return;
  }
  // Flag, focus and user are all in place before the trigger is simulated at the end, since the
  // resulting state change consumes them.
  mic_reopen_pending_ = true;
  pending_audio_focus_ = std::move(focus);
  mic_reopen_user_id_ = user_id;
  if (!mic_reopen_timer_) {
    mic_reopen_timer_ = std::make_unique<base::OneShotTimer>();
    mic_reopen_timer_->SetTaskRunner(processor_task_runner_);
  }
  // 3,000,000 microseconds, so the caller hears false after 3 seconds without a trigger. The
  // reason is bound as a bare pointer, which is fine for a string literal but would dangle for
  // temporary text.
  mic_reopen_timer_->Start(FROM_HERE_WITH_EXPLICIT_FUNCTION("ScheduleReopenMicrophone"),
                           base::TimeDelta::FromMicroseconds(kMicReopenTimeoutUs),
                           base::BindOnce(&SpeechProcessor::AbortMicReopen,
                                          weak_factory_.GetWeakPtr(),
                                          "Mic reopen operation timed out"));
  // MAGIC_MIC maps to the trigger of that name; any other resolution continues the conversation.
  SimulateTrigger(resolution == MicReopenResolution::MAGIC_MIC
                      ? SimulatedTrigger::MAGIC_MIC
                      : SimulatedTrigger::CONTINUED_CONVERSATION);
}

// Does nothing without a waiting callback, so callers need not check whether a reopen is pending.
void SpeechProcessor::AbortMicReopen(const char* reason) {
  if (!mic_reopen_callback_) return;
  LOG(ERROR) << reason;
  // Nothing of the abandoned reopen may reach a later, unrelated trigger: not the
  // pending flag, not the old user, and not the focus, which would stay held.
  mic_reopen_pending_ = false;
  mic_reopen_user_id_.clear();
  pending_audio_focus_.reset();
  if (mic_reopen_timer_) mic_reopen_timer_->Stop();
  // Taken out of the member before it runs, so that a new reopen requested from inside the answer
  // finds the slot empty and its own callback is not lost. The state above is cleared first for
  // the same reason.
  ReopenCallback callback = std::move(mic_reopen_callback_);
  std::move(callback).Run(false, SpeechActivityRequest());
}

void SpeechProcessor::ReturnToHotwordingState() {
  if (!OnProcessorThread()) {
    PostToProcessorThread("ReturnToHotwordingState",
                          base::BindOnce(&SpeechProcessor::ReturnToHotwordingState,
                                         weak_factory_.GetWeakPtr()));
    return;
  }
  // The same call HandleTrigger uses to turn a refused trigger away: ending speech is what sends
  // the pipeline back to hotword listening.
  if (audio_input_processor_) audio_input_processor_->NotifyEndOfSpeech();
}

void SpeechProcessor::SetStopwordState(bool enable) {
  // The audio input processor moves the call to its own thread.
  if (audio_input_processor_) audio_input_processor_->SetStopwordState(enable);
}

}  // namespace vocari_client
