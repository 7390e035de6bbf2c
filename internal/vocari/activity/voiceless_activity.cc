/*
 * Runs conversation turns that carry no microphone audio, from building the client configuration
 * to the one answer the caller gets. The shared base creates a paused TTS queue, if allowed, and a
 * session; one subclass starts that session on reaching the foreground, the other directly from
 * Start(). Once started, a turn sends its payloads and then the end of data. The session's result
 * either finishes the turn or leads to a microphone reopen, whose answer may pass a new request to
 * the activity manager first. Finish() uses up the done callback, so the destructor answers only
 * for unfinished turns.
 */
#include "internal/vocari/activity/voiceless_activity.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/threading/sequenced_task_runner_handle.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/vocari/action/tts/tts_queue.h"
#include "internal/vocari/activity/activity_manager.h"
#include "internal/vocari/activity/speech/sonder_client_config_builder.h"
#include "internal/vocari/activity/speech/sonder_session_factory.h"
#include "internal/vocari/activity/speech/vocari_input_builder.h"
#include "internal/vocari/audio_output/audio_output_manager.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "internal/vocari/monitoring/monitoring_event.h"
#include "internal/vocari/speech/speech_input_controller.h"

namespace vocari_client {

namespace {

using Event = monitoring::SpeechProcessorEvent;

}  // namespace

// --- VoicelessActivityBase --------------------------------------------------------

VoicelessActivityBase::VoicelessActivityBase(
    std::string name, base::WeakPtr<SpeechInputController> speech_input_controller,
    SpeechActivityRequest request, SonderClientConfigBuilder* config_builder,
    const std::string& application_id_override, const std::string& trigger_application_id_override,
    std::unique_ptr<VocariInputBuilder> input_builder,
    const std::vector<std::string>& extra_requests, TtsQueueCache* tts_queue_cache,
    SonderSessionFactory* session_factory, ActivityManager* activity_manager,
    base::OnceClosure start_notification, base::OnceCallback<void(bool)> done,
    bool error_tts_enabled)
    : Activity(std::move(name)),
      speech_input_controller_(std::move(speech_input_controller)),
      request_(std::move(request)),
      config_builder_(config_builder),
      application_id_override_(application_id_override),
      trigger_application_id_override_(trigger_application_id_override),
      input_builder_(std::move(input_builder)),
      extra_requests_(extra_requests),
      activity_manager_(activity_manager),
      start_notification_(std::move(start_notification)),
      done_(std::move(done)),
      task_runner_(base::SequencedTaskRunnerHandle::Get()) {
  // The queue has to exist before the session, which is given a raw pointer to it, or null when
  // there is no cache. It starts paused so that speech arriving in the background waits until
  // BecomeForeground() resumes it.
  if (tts_queue_cache) {
    tts_queue_ = TtsQueue::Create(tts_queue_cache, id());
    tts_queue_->Pause();
  }
  // The name is read through this-> because the constructor parameter of the same name hides the
  // method and has already been moved from.
  session_ = session_factory->CreateSession(this, id(), this->name(), tts_queue_.get(),
                                            error_tts_enabled);
}

VoicelessActivityBase::~VoicelessActivityBase() {
  // Still set only if Finish() has not run. It is answered before the session and the queue are
  // torn down.
  if (done_) {
    LOG(ERROR) << name() << " shutdown without calling on_done";
    std::move(done_).Run(false);
  }
  // The session borrows the queue: it goes first.
  session_.reset();
  tts_queue_.reset();
}

void VoicelessActivityBase::Stop(StopReason reason) {
  // The second argument is false only for a barge-in. When Cancel() returns true, the session's
  // done callback finishes the turn later, and finishing here as well would end it twice.
  // Otherwise the turn ends now with the current success_, which is false if no session result has
  // arrived.
  if (session_->Cancel(/*report_error=*/false, reason != StopReason::BARGE_IN))
    return;
  Finish();
}

void VoicelessActivityBase::Abort() { Stop(StopReason::OTHER); }

void VoicelessActivityBase::Pause(AnswerCallback done) {
  LOG(ERROR) << "Can't pause " << name() << " at the moment";
  std::move(done).Run(false);
}

void VoicelessActivityBase::OnSonderSessionDone(bool success,
                                                MicReopenResolution mic_reopen_resolution,
                                                std::string user_id) {
  // Kept in a member because a reopen delays the answer: Finish() reports this value after the
  // microphone has answered.
  success_ = success;
  if (mic_reopen_resolution == MicReopenResolution::DONT_REOPEN) {
    Finish();
    return;
  }
  // The audio focus is taken out of the queue and travels with the task, so that it can be passed
  // on to the speech input controller. The task is bound to the weak pointer and is dropped if the
  // turn finishes or is destroyed first.
  std::unique_ptr<AudioFocusHolder> focus = tts_queue_ ? tts_queue_->TakeAudioFocus() : nullptr;
  task_runner_->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("OnSonderSessionDone"),
      base::BindOnce(&VoicelessActivityBase::ReopenMicrophone, weak_factory_.GetWeakPtr(),
                     std::move(focus), mic_reopen_resolution, std::move(user_id)));
}

void VoicelessActivityBase::BuildConfig(vocari::SonderClientConfig* config) {
  config_builder_->Build(config, application_id_override_, trigger_application_id_override_,
                         request_, input_builder_.get());
}

void VoicelessActivityBase::RunStartNotification() {
  // The callback may be empty, and running it uses it up, so a repeated call does nothing.
  if (start_notification_)
    std::move(start_notification_).Run();
}

void VoicelessActivityBase::SendExtraRequests(vocari::SonderClientInterface* client) {
  // The logged count is the number of extras given, including those that fail to parse: with three
  // extras of which one is broken, it says 3 while two are sent.
  LOG(INFO) << "Sending extra sonder requests. Count: " << extra_requests_.size();
  for (const std::string& serialized : extra_requests_) {
    speech::sonder::SonderRequest request;
    if (!request.ParseFromString(serialized)) {
      LOG(ERROR) << "Failed to parse extra SonderRequest proto";
      continue;
    }
    client->SendSonderRequest(request);
  }
}

void VoicelessActivityBase::ReopenMicrophone(std::unique_ptr<AudioFocusHolder> focus,
                                             MicReopenResolution resolution,
                                             const std::string& user_id) {
  if (!speech_input_controller_) {
    // Nobody would answer: the activity would keep its slot for ever.
    LOG(INFO) << "Speech input controller is gone. Completing " << name();
    focus.reset();
    Finish();
    return;
  }
  // The reply is bound to the weak pointer, so an answer that comes after Finish() is ignored. The
  // user id reference stays valid during this call because the posted callback owns the string.
  speech_input_controller_->ScheduleReopenMicrophone(
      std::move(focus), resolution, user_id,
      base::BindOnce(&VoicelessActivityBase::OnMicReopened, weak_factory_.GetWeakPtr()));
}

void VoicelessActivityBase::OnMicReopened(bool success, SpeechActivityRequest request) {
  // The new request is handed over before this turn finishes. A failed reopen leaves success_
  // alone, so a turn whose session succeeded still answers true.
  if (success) {
    LOG(INFO) << "Mic reopen was successful. Adding SpeechRecognitionActivity";
    activity_manager_->HandleDetectedHotword(std::move(request));
  } else {
    LOG(INFO) << "Mic reopen failed. Completing " << name();
  }
  Finish();
}

void VoicelessActivityBase::Finish() {
  LOG(INFO) << name() << " finished with success=" << success_;
  // Drops a posted reopen task or a pending microphone answer, either of which would otherwise
  // call Finish() again. The caller is answered next, and ReportDone() comes last, after the final
  // use of a member.
  weak_factory_.InvalidateWeakPtrs();
  if (done_)
    std::move(done_).Run(success_);
  ReportDone();
}

// --- UserInitiatedVoicelessActivity -------------------------------------------------

UserInitiatedVoicelessActivity::UserInitiatedVoicelessActivity(
    base::WeakPtr<SpeechInputController> speech_input_controller, SpeechActivityRequest request,
    SonderClientConfigBuilder* config_builder, const std::string& application_id_override,
    const std::string& trigger_application_id_override,
    std::unique_ptr<VocariInputBuilder> input_builder, const std::string& client_discourse_context,
    const std::vector<std::string>& extra_requests, monitoring::MetricsManager* metrics_manager,
    TtsQueueCache* tts_queue_cache, SonderSessionFactory* session_factory,
    ActivityManager* activity_manager, base::OnceClosure start_notification,
    base::OnceCallback<void(bool)> done)
    : VoicelessActivityBase(kName, std::move(speech_input_controller), std::move(request),
                            config_builder, application_id_override,
                            trigger_application_id_override, std::move(input_builder),
                            extra_requests, tts_queue_cache, session_factory, activity_manager,
                            std::move(start_notification), std::move(done),
                            /*error_tts_enabled=*/true),
      client_discourse_context_(client_discourse_context),
      event_publisher_(metrics_manager->CreatePublisher<Event>(kName)) {}

UserInitiatedVoicelessActivity::~UserInitiatedVoicelessActivity() = default;

// Only asks for the foreground. The session is not started until BecomeForeground() is called, so
// a turn stopped before that has sent nothing.
void UserInitiatedVoicelessActivity::Start() { ReadyForForeground(); }

void UserInitiatedVoicelessActivity::BecomeForeground(AnswerCallback done) {
  LOG(INFO) << "UserInitiatedVoicelessActivity is in foreground";
  tts_queue()->Resume();
  RunStartNotification();
  PublishSpeechEvent(std::make_unique<Event>(Event::WAITING_ON_SERVER, "", "", "", 0, 1, 0, 0));
  // The shared builder runs first and the fields of this sort of turn are set on top, so the
  // builder cannot overwrite them. The configuration is a member so that client_config() can
  // return it later.
  BuildConfig(&client_config_);
  client_config_.use_trigger_kind = true;
  client_config_.has_client_discourse_context = !client_discourse_context_.empty();
  client_config_.trigger_kind = request().trigger_kind;
  vocari::SonderClientInterface* client = session()->Start(client_config_);
  if (client) {
    // The discourse context goes out ahead of the extra requests. If it does not parse, it is
    // logged and skipped, and the extras and the end of data are still sent.
    if (!client_discourse_context_.empty()) {
      speech::sonder::SonderRequest request;
      if (request.ParseFromString(client_discourse_context_)) {
        client->SendSonderRequest(request);
        LOG(INFO) << "Sending CDC SonderRequest proto.";
      } else {
        LOG(ERROR) << "Couldn't parse CDC SonderRequest proto.";
      }
    }
    SendExtraRequests(client);
    client->SendEndOfData();
  } else {
    LOG(ERROR) << "SonderSession failed to start";
  }
  std::move(done).Run(true);
}

void UserInitiatedVoicelessActivity::PublishSpeechEvent(std::unique_ptr<Event> event) {
  // Stamps the origin here, so events from the session and the waiting event of this class are
  // marked alike.
  event->origin = Event::kOriginVoicelessActivity;
  VLOG(1) << "Publishing speech event " << event->type;
  event_publisher_->Publish(std::move(event));
}

// Passes the session's call on to the implementation in Activity; the background turn overrides
// the same method with an empty body.
void UserInitiatedVoicelessActivity::UnblockBackgroundUI() { Activity::UnblockBackgroundUI(); }

// --- VoicelessActivity ----------------------------------------------------------------

VoicelessActivity::VoicelessActivity(
    base::WeakPtr<SpeechInputController> speech_input_controller, SpeechActivityRequest request,
    SonderClientConfigBuilder* config_builder, const std::string& application_id_override,
    const std::string& trigger_application_id_override,
    std::unique_ptr<VocariInputBuilder> input_builder,
    const std::vector<std::string>& extra_requests, TtsQueueCache* tts_queue_cache,
    SonderSessionFactory* session_factory, ActivityManager* activity_manager,
    base::OnceClosure start_notification, base::OnceCallback<void(bool)> done)
    : VoicelessActivityBase(kName, std::move(speech_input_controller), std::move(request),
                            config_builder, application_id_override,
                            trigger_application_id_override, std::move(input_builder),
                            extra_requests, tts_queue_cache, session_factory, activity_manager,
                            std::move(start_notification), std::move(done),
                            /*error_tts_enabled=*/false) {}

VoicelessActivity::~VoicelessActivity() = default;

// Starts the session without waiting for the foreground. Speech in the response stays in the
// paused queue until RequestForeground() has led to BecomeForeground().
void VoicelessActivity::Start() {
  RunStartNotification();
  vocari::SonderClientConfig config;
  BuildConfig(&config);
  vocari::SonderClientInterface* client = session()->Start(config);
  if (!client) {
    LOG(ERROR) << "SonderSession failed to start";
    return;
  }
  SendExtraRequests(client);
  client->SendEndOfData();
}

void VoicelessActivity::BecomeForeground(AnswerCallback done) {
  LOG(INFO) << "VoicelessActivity is in foreground";
  // A silent turn has no queue, so there may be nothing to resume.
  if (tts_queue())
    tts_queue()->Resume();
  std::move(done).Run(true);
}

void VoicelessActivity::RequestForeground() {
  // The queue doubles as the permission to speak: it is null exactly when the constructor was
  // given no queue cache.
  if (!tts_queue()) {
    LOG(WARNING) << "Ignoring foreground access request for VoicelessActivity not whitelisted for TTS";
    return;
  }
  ReadyForForeground();
}

}  // namespace vocari_client
