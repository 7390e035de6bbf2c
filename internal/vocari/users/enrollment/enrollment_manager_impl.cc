/*
 * Takes one user through speaker-id enrollment as a chain of states. CHECK asks the service for
 * stored utterances; with too few, LISTEN and PROCESS alternate until enough are recorded, and
 * UPLOAD sends them. FETCH turns the setting on if needed, polls for fresh uploads and has the
 * user info manager enroll them, which ends in DONE. Errors go through HandleFailure to FAILURE.
 * State, counters and client slots belong to the sequence of |task_runner_|, so callbacks that
 * arrive elsewhere post themselves there through a weak pointer.
 */
#include "internal/vocari/users/enrollment/enrollment_manager_impl.h"

#include <string>
#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/task/bind_post_task.h"
#include "internal/vocari/controller/glint_api_delegate.h"
#include "internal/vocari/controller/libvocari_runtime.h"
#include "internal/vocari/monitoring/event_logger.h"
#include "internal/vocari/monitoring/proto/libvocari_extension.pb.h"
#include "internal/vocari/users/enrollment/enrollment_sonder_client.h"
#include "internal/vocari/users/enrollment/enrollment_sonder_client_factory.h"
#include "internal/vocari/users/enrollment/enrollment_sonder_client_fetcher.h"
#include "internal/vocari/users/user_info_manager.h"
#include "speech/audio/base/audio_buffer.h"

namespace vocari_client {

namespace {

// Joined with the state name to form the event name, for example
// Glint.Vocari.SpeakerIdEnrollment.LISTEN.
constexpr char kEventPrefix[] = "Glint.Vocari.SpeakerIdEnrollment.";
constexpr int32_t kClientLogEventType = 14;
// With this many stored samples the enrollment skips recording and goes from CHECK straight to
// FETCH.
constexpr int32_t kMinCloudUtterances = 4;
constexpr int32_t kMinFreshUtterances = 4;
// Age limit for the poll after the uploads, so that older samples do not pass for the ones just
// sent. The cloud check passes -1 instead.
constexpr int64_t kFreshUtteranceMaxAge = 300;

const char* Bool(bool value) { return value ? "1" : "0"; }

}  // namespace

// static
const char* EnrollmentManagerImpl::StateName(int32_t state) {
  // These strings also end the event names built in ReportTelemetry, so changing one changes a
  // reported event and not just a log line.
  switch (state) {
    case INIT:
      return "INIT";
    case CHECK:
      return "CHECK";
    case LISTEN:
      return "LISTEN";
    case PROCESS:
      return "PROCESS";
    case UPLOAD:
      return "UPLOAD";
    case FETCH:
      return "FETCH";
    case DONE:
      return "DONE";
    case FAILURE:
      return "FAILURE";
  }
  return "UNKNOWN";
}

EnrollmentManagerImpl::EnrollmentManagerImpl(
    base::scoped_refptr<base::SequencedTaskRunner> task_runner,
    std::unique_ptr<EnrollmentSonderClientFactory> sonderclient_factory,
    base::scoped_refptr<EnrollmentUtteranceDetector> utterance_detector,
    UserInfoManager* user_info_manager, LibvocariRuntime* vocari_runtime,
    const SpeakerIdEnrollmentConfig& config, StatusCallback status_callback)
    : task_runner_(std::move(task_runner)),
      sonderclient_factory_(std::move(sonderclient_factory)),
      utterance_detector_(std::move(utterance_detector)),
      user_info_manager_(user_info_manager),
      vocari_runtime_(vocari_runtime),
      config_(config),
      status_callback_(std::move(status_callback)) {
  // The checks look at the members because the parameters have already been moved from.
  CHECK(task_runner_) << "task_runner_";
  CHECK(sonderclient_factory_) << "sonderclient_factory_";
  CHECK(utterance_detector_) << "utterance_detector_";
  CHECK(user_info_manager_) << "user_info_manager_";
  CHECK(vocari_runtime_) << "vocari_runtime_";
  CHECK(!status_callback_.is_null()) << "!status_callback_.is_null()";
}

EnrollmentManagerImpl::~EnrollmentManagerImpl() {
  // Done in the body, while the weak factory and the other members still exist. A manager that
  // never started, or was shut down before, has nothing left to stop.
  if (started_) Shutdown();
}

bool EnrollmentManagerImpl::OnSequence() const { return task_runner_->RunsTasksInCurrentSequence(); }

void EnrollmentManagerImpl::Start() {
  if (!OnSequence()) {
    // The weak pointer turns the posted start into nothing if the manager is destroyed before the
    // task runs.
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("Start"),
                           base::BindOnce(&EnrollmentManagerImpl::Start,
                                          weak_factory_.GetWeakPtr()));
    return;
  }
  LOG(INFO) << "EnrollmentManagerImpl starting ...";
  started_ = true;
  TransitionToState(CHECK);
}

void EnrollmentManagerImpl::Shutdown() {
  if (OnSequence()) {
    ShutdownOnSequence();
    return;
  }
  const bool posted = task_runner_->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("Shutdown"),
      base::BindOnce(&EnrollmentManagerImpl::ShutdownOnSequence, weak_factory_.GetWeakPtr()));
  // A runner that refused the work (its thread has stopped) will never run it.
  if (!posted) {
    LOG(WARNING) << "EnrollmentManagerImpl shutdown could not reach its sequence";
    return;
  }
  // Blocks until ShutdownOnSequence has signalled, so the caller may go on to release what the
  // manager borrows.
  shutdown_event_.Wait();
}

void EnrollmentManagerImpl::ShutdownOnSequence() {
  LOG(INFO) << "EnrollmentManagerImpl shutting down ...";
  if (started_) {
    // Cleared first, so that a second Shutdown or the destructor does not repeat the work.
    started_ = false;
    upload_queue_.clear();
    // The clients' callbacks hold an unretained pointer to this manager, so the clients are
    // destroyed here at once instead of being handed to DeleteClientSoon.
    settings_client_.reset();
    arbiter_client_.reset();
    fetcher_client_.reset();
    utterance_detector_->Stop();
  }
  // Signalled even when nothing had been started; otherwise a Shutdown call waiting on another
  // sequence would not return.
  shutdown_event_.Signal();
}

// Records the new state, posts its telemetry and status, then runs the entry action. That action
// may itself change the state: PROCESS moves on to LISTEN or UPLOAD before this call returns.
// Since the outer call posts first, the owner still sees PROCESS before LISTEN.
void EnrollmentManagerImpl::TransitionToState(State state) {
  if (state == INIT) LOG(FATAL) << "Cannot transition to INIT state";
  LOG(INFO) << "Transitioning from " << StateName(state_) << " to " << StateName(state);
  state_ = state;
  SpeakerIdEnrollmentStatus status;
  status.state = state;
  status.error_code = 0;
  const bool counting = state == LISTEN || state == PROCESS;
  // Counts are sent in LISTEN and PROCESS and are -1 otherwise. PROCESS reports before the new
  // utterance is counted: for the first utterance LISTEN and PROCESS both say 0 recorded, and the
  // next LISTEN says 1.
  status.total_utterances = counting ? required_count_ : -1;
  status.recorded_utterances = counting ? recorded_count_ : -1;
  status.reserved = 0;
  task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("TransitionToState"),
                         base::BindOnce(&EnrollmentManagerImpl::ReportTelemetry,
                                        weak_factory_.GetWeakPtr(), status));
  // Binds a copy of the callback without a weak pointer, so unlike the telemetry a posted status
  // is still delivered after the manager is gone. Posting also keeps the owner's code from running
  // in the middle of a transition.
  task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("TransitionToState"),
                         base::BindOnce(status_callback_, status));

  switch (state) {
    case CHECK:
      CheckForCloudUtterances(true);
      break;
    case LISTEN:
      utterance_detector_->Start(weak_factory_.GetWeakPtr());
      break;
    case PROCESS:
      ProcessUtterance();
      break;
    case UPLOAD:
      StartUploads();
      break;
    case FETCH:
      OnFetchEntered();
      break;
    // DONE and FAILURE have no entry action, so the enrollment rests there.
    default:
      break;
  }
}

void EnrollmentManagerImpl::ReportTelemetry(const SpeakerIdEnrollmentStatus& status) {
  const bool failure = status.state == FAILURE;
  // The delegate is optional and tested for; the event logger is used without a test, so the
  // runtime has to supply one.
  if (vocari_runtime_->HasGlintApiDelegate()) {
    vocari_runtime_->GetGlintApiDelegate()->AddEvent(
        std::string(kEventPrefix) + StateName(status.state), failure,
        failure ? status.error_code : 0);
  }
  auto extension = std::make_unique<logs::LibvocariExtension>();
  logs::SpeakerIdEnrollmentDetail* detail = extension->mutable_field_8();
  detail->set_field_1("");
  detail->set_field_2(status.state);
  detail->set_field_3(status.error_code);
  detail->set_field_4(status.recorded_utterances);
  vocari_runtime_->GetEventLogger()->LogLibvocariEvent(kClientLogEventType,
                                                       std::move(extension));
}

// Runs up to twice per enrollment: first with the device id, then, if that reply shows the setting
// off, without it. The flag travels with the callback so that the completion knows which check it
// belongs to.
void EnrollmentManagerImpl::CheckForCloudUtterances(bool use_device_id) {
  LOG(INFO) << "Checking for cloud utterances" << "(use_device_id:" << Bool(use_device_id) << ")";
  EnrollmentSonderClientFetcher::FetchParams params;
  params.max_retries = 3;
  params.omit_device_id = !use_device_id;
  params.max_utterance_age = -1;
  ReplaceClient(&fetcher_client_,
                sonderclient_factory_->CreateFetcher(
                    params, base::BindOnce(&EnrollmentManagerImpl::OnCheckForCloudUtterancesFinished,
                                           base::Unretained(this), use_device_id)));
  fetcher_client_->Start();
}

void EnrollmentManagerImpl::OnCheckForCloudUtterancesFinished(bool use_device_id, bool success) {
  if (!OnSequence()) {
    task_runner_->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("OnCheckForCloudUtterancesFinished"),
        base::BindOnce(&EnrollmentManagerImpl::OnCheckForCloudUtterancesFinished,
                       weak_factory_.GetWeakPtr(), use_device_id, success));
    return;
  }
  // The slot is empty once Shutdown has dropped the client; that counts as having no result.
  std::unique_ptr<EnrollmentFetchResult> result =
      fetcher_client_ ? fetcher_client_->GetResult() : nullptr;
  // A successful exchange is not enough: an incomplete sample list could give too low a count and
  // ask the user to record again.
  if (!success || !result || !result->complete) {
    LOG(INFO) << "Cloud utterance check failed.";
    HandleFailure();
    return;
  }
  const int32_t count = static_cast<int32_t>(result->samples.size());
  LOG(INFO) << "Cloud utterance returned " << count << " utterances";
  if (use_device_id) {
    // Only the check with the device id decides whether the setting must be turned on; the second
    // check leaves this value alone.
    need_enable_speaker_id_ = !result->speaker_id_enabled;
    // When stored utterances are to be skipped the count has no effect below, so the second check
    // is not made.
    if (!result->speaker_id_enabled && !config_.skip_cloud_utterances) {
      CheckForCloudUtterances(false);
      return;
    }
  }
  // One stored sample leads to LISTEN, four lead to FETCH. With skip_cloud_utterances even ten
  // lead to LISTEN.
  if (count < kMinCloudUtterances || config_.skip_cloud_utterances) {
    // Both counters start together, because the uploads are finished when the two are equal.
    recorded_count_ = 0;
    uploaded_count_ = 0;
    TransitionToState(LISTEN);
  } else {
    TransitionToState(FETCH);
  }
}

void EnrollmentManagerImpl::OnEnrollmentUtteranceDetected(
    std::unique_ptr<speech::audio::AudioBuffer> preamble,
    std::vector<std::unique_ptr<speech::audio::AudioBuffer>> audio) {
  if (!OnSequence()) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnEnrollmentUtteranceDetected"),
                           base::BindOnce(&EnrollmentManagerImpl::OnEnrollmentUtteranceDetected,
                                          weak_factory_.GetWeakPtr(), std::move(preamble),
                                          std::move(audio)));
    return;
  }
  // The detector reports only while it listens, which is only in LISTEN; a report
  // that was on its way when the enrollment moved on is dropped.
  if (state_ != LISTEN) {
    LOG(WARNING) << "Ignoring an utterance outside LISTEN";
    return;
  }
  LOG(INFO) << "Utterance detected";
  // Stopped before PROCESS, so no further utterance is recorded in between; entering LISTEN again
  // restarts the detector.
  utterance_detector_->Stop();
  // The uploader is created with the audio but not started. It waits in the queue until all
  // utterances are recorded, so an enrollment broken off during recording uploads nothing.
  upload_queue_.push_back(sonderclient_factory_->CreateAudioUploader(
      std::move(preamble), std::move(audio),
      base::BindOnce(&EnrollmentManagerImpl::OnUploadAudioQueueFinished,
                     base::Unretained(this))));
  TransitionToState(PROCESS);
}

void EnrollmentManagerImpl::OnEnrollmentUtteranceError() {
  if (!OnSequence()) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnEnrollmentUtteranceError"),
                           base::BindOnce(&EnrollmentManagerImpl::OnEnrollmentUtteranceError,
                                          weak_factory_.GetWeakPtr()));
    return;
  }
  if (state_ != LISTEN) {
    LOG(WARNING) << "Ignoring a recording error outside LISTEN";
    return;
  }
  LOG(ERROR) << "Enrollment audio recording failed";
  // A single recording error ends the enrollment; there is no second attempt at the same
  // utterance.
  HandleFailure();
}

void EnrollmentManagerImpl::ProcessUtterance() {
  // The arbiter gets an empty callback and nothing here waits for its answer, so recording goes on
  // at once. Its predecessor, finished or not, is replaced.
  ReplaceClient(&arbiter_client_,
                sonderclient_factory_->CreateArbiterClient(EnrollmentSonderClient::DoneCallback()));
  arbiter_client_->Start();
  ++recorded_count_;
  LOG(INFO) << "Current training step:" << recorded_count_;
  // With four required, the counts 1 to 3 return to LISTEN and 4 goes on to UPLOAD.
  if (recorded_count_ >= required_count_) {
    LOG(INFO) << "Training completed. Starting upload.";
    TransitionToState(UPLOAD);
  } else {
    TransitionToState(LISTEN);
  }
}

void EnrollmentManagerImpl::StartUploads() {
  // The uploads run side by side. The loop relies on no uploader reporting completion from within
  // Start, as a completion can empty the queue being walked.
  for (const std::unique_ptr<EnrollmentSonderClient>& uploader : upload_queue_) {
    uploader->Start();
  }
}

void EnrollmentManagerImpl::OnUploadAudioQueueFinished(bool success) {
  if (!OnSequence()) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnUploadAudioQueueFinished"),
                           base::BindOnce(&EnrollmentManagerImpl::OnUploadAudioQueueFinished,
                                          weak_factory_.GetWeakPtr(), success));
    return;
  }
  // Uploaders already taken out of the queue (cancelled after a failure) report
  // into the void: the first failure alone decides.
  if (state_ != UPLOAD || upload_queue_.empty()) {
    VLOG(1) << "Upload completion of a dropped uploader ignored";
    return;
  }
  LOG(INFO) << "Finished uploading audio (" << Bool(success) << ")";
  if (success) {
    ++uploaded_count_;
    // Successes arrive in any order and are just counted: with four recorded, the first three
    // return below and the fourth moves on. The finished uploaders stay in the queue until then.
    if (uploaded_count_ == recorded_count_) {
      std::vector<std::unique_ptr<EnrollmentSonderClient>> queue = std::move(upload_queue_);
      upload_queue_.clear();
      for (std::unique_ptr<EnrollmentSonderClient>& uploader : queue) {
        DeleteClientSoon(std::move(uploader));
      }
      TransitionToState(FETCH);
    }
    return;
  }
  // The queue is emptied before the cancelling, so a completion that Cancel sets off finds it
  // empty and is ignored above instead of causing a second failure.
  std::vector<std::unique_ptr<EnrollmentSonderClient>> queue = std::move(upload_queue_);
  upload_queue_.clear();
  for (std::unique_ptr<EnrollmentSonderClient>& uploader : queue) uploader->Cancel();
  for (std::unique_ptr<EnrollmentSonderClient>& uploader : queue) {
    DeleteClientSoon(std::move(uploader));
  }
  HandleFailure();
}

void EnrollmentManagerImpl::OnFetchEntered() {
  // Picks the next step in a fixed order: setting, poll, enrolling. With four stored samples and
  // the setting on, uploaded_count_ is 0 and enrolling starts at once, as there are no uploads to
  // wait for. After four uploads the poll comes first, because the service may not list them yet.
  if (need_enable_speaker_id_ && !speaker_id_enabled_by_us_) {
    EnableSpeakerId();
  } else if (uploaded_count_ < 1 || fresh_utterances_fetched_) {
    EnrollCloudUtterances();
  } else {
    WaitForFreshUtterances();
  }
}

void EnrollmentManagerImpl::EnableSpeakerId() {
  LOG(INFO) << "Setting speaker_id_enabled true";
  ReplaceClient(&settings_client_,
                sonderclient_factory_->CreateSettingsClient(
                    true, base::BindOnce(&EnrollmentManagerImpl::OnEnableSpeakerIdFinished,
                                         base::Unretained(this))));
  settings_client_->Start();
}

void EnrollmentManagerImpl::OnEnableSpeakerIdFinished(bool success) {
  if (!OnSequence()) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnEnableSpeakerIdFinished"),
                           base::BindOnce(&EnrollmentManagerImpl::OnEnableSpeakerIdFinished,
                                          weak_factory_.GetWeakPtr(), success));
    return;
  }
  // Logged at ERROR on success too, so that it shows in the shortest logs.
  LOG(ERROR) << "Finished setting speaker_id_enabled true (" << Bool(success) << ")";
  if (!success) {
    HandleFailure();
    return;
  }
  // Remembered so that HandleFailure turns the setting off again if a later step fails.
  speaker_id_enabled_by_us_ = true;
  // The same choice as in OnFetchEntered once the setting is done: after four uploads it polls,
  // and with stored samples alone it enrolls.
  if (uploaded_count_ < 1 || fresh_utterances_fetched_) {
    EnrollCloudUtterances();
  } else {
    WaitForFreshUtterances();
  }
}

// Looks for the new uploads under this device's id, with five retries where the cloud check has
// three.
void EnrollmentManagerImpl::WaitForFreshUtterances() {
  EnrollmentSonderClientFetcher::FetchParams params;
  params.max_retries = 5;
  params.omit_device_id = false;
  params.max_utterance_age = kFreshUtteranceMaxAge;
  ReplaceClient(&fetcher_client_,
                sonderclient_factory_->CreateFetcher(
                    params, base::BindOnce(&EnrollmentManagerImpl::OnWaitForFreshUtterancesFinished,
                                           base::Unretained(this))));
  fetcher_client_->Start();
}

void EnrollmentManagerImpl::OnWaitForFreshUtterancesFinished(bool success) {
  if (!OnSequence()) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnWaitForFreshUtterancesFinished"),
                           base::BindOnce(&EnrollmentManagerImpl::OnWaitForFreshUtterancesFinished,
                                          weak_factory_.GetWeakPtr(), success));
    return;
  }
  std::unique_ptr<EnrollmentFetchResult> result =
      fetcher_client_ ? fetcher_client_->GetResult() : nullptr;
  // Fewer than four samples is a failure even when the exchange itself succeeded.
  if (success && result && result->complete &&
      static_cast<int32_t>(result->samples.size()) >= kMinFreshUtterances) {
    LOG(INFO) << "Fetched fresh utterances";
    // Set before the next step is chosen, so that a completed settings change goes on to enrolling
    // and not back to the poll.
    fresh_utterances_fetched_ = true;
    if (!need_enable_speaker_id_ || speaker_id_enabled_by_us_) {
      EnrollCloudUtterances();
    } else {
      EnableSpeakerId();
    }
    return;
  }
  LOG(ERROR) << "Failed to fetch fresh utterances";
  HandleFailure();
}

void EnrollmentManagerImpl::EnrollCloudUtterances() {
  LOG(INFO) << "Starting to enroll utterances ...";
  // The user info manager answers on its own thread; the answer comes back here and
  // is dropped when the manager is gone.
  user_info_manager_->CheckAndFetchData(
      config_.user_id, "",
      base::BindPostTask(task_runner_,
                         base::BindOnce(&EnrollmentManagerImpl::OnEnrollUtterancesFinished,
                                        weak_factory_.GetWeakPtr()),
                         FROM_HERE_WITH_EXPLICIT_FUNCTION("OnEnrollUtterancesFinished")));
}

void EnrollmentManagerImpl::OnEnrollUtterancesFinished(int32_t error_code, bool retryable) {
  if (!OnSequence()) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnEnrollUtterancesFinished"),
                           base::BindOnce(&EnrollmentManagerImpl::OnEnrollUtterancesFinished,
                                          weak_factory_.GetWeakPtr(), error_code, retryable));
    return;
  }
  LOG(INFO) << "Utterance enrollment finished with Error:" << error_code
            << " Retryable:" << Bool(retryable);
  // Any code other than 0 fails the enrollment; |retryable| is logged but does not lead to another
  // attempt.
  if (error_code == 0) {
    LOG(INFO) << "Enrollment succeeded";
    TransitionToState(DONE);
  } else {
    HandleFailure();
  }
}

void EnrollmentManagerImpl::HandleFailure() {
  LOG(INFO) << "Enrollment failed";
  // The setting is undone only if this manager turned it on; one that was on before stays on.
  // FAILURE is then entered after the settings exchange has ended, so the owner hears of it with
  // that delay.
  if (speaker_id_enabled_by_us_) {
    LOG(INFO) << "Setting speaker_id_enabled false";
    ReplaceClient(&settings_client_,
                  sonderclient_factory_->CreateSettingsClient(
                      false, base::BindOnce(&EnrollmentManagerImpl::OnHandleFailureFinished,
                                            base::Unretained(this))));
    settings_client_->Start();
  } else {
    // Nothing to undo, so the completion is called directly and FAILURE follows without an
    // exchange.
    OnHandleFailureFinished(true);
  }
}

void EnrollmentManagerImpl::OnHandleFailureFinished(bool success) {
  if (!OnSequence()) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnHandleFailureFinished"),
                           base::BindOnce(&EnrollmentManagerImpl::OnHandleFailureFinished,
                                          weak_factory_.GetWeakPtr(), success));
    return;
  }
  // Cleared whatever |success| says: the undo is tried once, and FAILURE is entered even if it did
  // not succeed.
  speaker_id_enabled_by_us_ = false;
  TransitionToState(FAILURE);
}

// Puts the new client into the slot and deletes the old one later, since the call may come from
// the old one's callback: the first cloud check starts the second that way.
void EnrollmentManagerImpl::ReplaceClient(std::unique_ptr<EnrollmentSonderClient>* slot,
                                          std::unique_ptr<EnrollmentSonderClient> client) {
  std::unique_ptr<EnrollmentSonderClient> previous = std::move(*slot);
  *slot = std::move(client);
  // On first use the slot is empty and |previous| is null, which DeleteClientSoon ignores.
  DeleteClientSoon(std::move(previous));
}

void EnrollmentManagerImpl::DeleteClientSoon(std::unique_ptr<EnrollmentSonderClient> client) {
  // The client may be the one whose callback is running: it must outlive that call.
  if (client) task_runner_->DeleteSoon(FROM_HERE, std::move(client));
}

}  // namespace vocari_client
