/*
 * Drives an enrollment manager from the grant of the foreground until a final status or a stop.
 * Start only asks for the foreground; BecomeForeground looks up the user's token, builds the
 * manager and starts it. Manager and activity share one utterance detector: the audio handlers
 * feed it, and its return value decides whether the pipeline goes back to hotwording. Statuses
 * return through the activity's task runner to OnStatus, which relays them and closes down on a
 * final one.
 */
#include "internal/vocari/activity/speaker_id_enrollment_activity.h"

#include <string>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/threading/sequenced_task_runner_handle.h"
#include "base/timer/timer.h"
#include "internal/sonderclient/transport/grpc_transport_factory.h"
#include "internal/vocari/controller/libvocari_runtime.h"
#include "internal/vocari/speech/speech_activity_request.h"
#include "internal/vocari/speech/speech_input_controller.h"
#include "internal/vocari/users/enrollment/enrollment_manager.h"
#include "internal/vocari/users/enrollment/enrollment_sonder_client_factory.h"
#include "internal/vocari/users/enrollment/enrollment_utterance_detector_impl.h"
#include "internal/vocari/users/user_info_manager.h"
#include "shared/utils/bind_to_task_runner.h"
#include "speech/audio/base/audio_buffer.h"

namespace vocari_client {

namespace {

// The two states that end the activity in OnStatus; others are only relayed.
constexpr int32_t kDone = 6;
constexpr int32_t kFailure = 7;

// Used when there is no manager to report. The counts are -1 because 0 could be read as a real
// count.
SpeakerIdEnrollmentStatus FailureStatus() {
  SpeakerIdEnrollmentStatus status;
  status.state = kFailure;
  status.error_code = 0;
  status.total_utterances = -1;
  status.recorded_utterances = -1;
  status.reserved = 0;
  return status;
}

}  // namespace

// Must run on the activity sequence, whose task runner is captured here for statuses and posted
// work. The detector is created now, not with the manager, because the audio handlers use it
// without a null check.
SpeakerIdEnrollmentActivity::SpeakerIdEnrollmentActivity(
    base::WeakPtr<SpeechInputController> speech_input_controller, LibvocariRuntime* runtime,
    UserInfoManager* user_info_manager, const InternalConfig& config,
    const SpeakerIdEnrollmentConfig& request, StatusCallback status,
    std::unique_ptr<EnrollmentManagerFactory> enrollment_manager_factory)
    : SpeakerIdEnrollmentActivityBase(kName),
      speech_input_controller_(std::move(speech_input_controller)),
      vocari_runtime_(runtime),
      user_info_manager_(user_info_manager),
      config_(config),
      request_(request),
      status_(std::move(status)),
      enrollment_manager_factory_(std::move(enrollment_manager_factory)),
      task_runner_(base::SequencedTaskRunnerHandle::Get()) {
  CHECK(vocari_runtime_) << "vocari_runtime_";
  CHECK(user_info_manager_) << "user_info_manager_";
  utterance_detector_ = base::MakeRefCounted<EnrollmentUtteranceDetectorImpl>(task_runner_);
}

// Reached with a manager only if neither Stop nor a final status came first.
SpeakerIdEnrollmentActivity::~SpeakerIdEnrollmentActivity() {
  if (enrollment_manager_)
    enrollment_manager_->Shutdown();
}

void SpeakerIdEnrollmentActivity::Start() { ReadyForForeground(); }

// Sends no status to the caller. Before the foreground is granted there is no manager and only the
// end is reported.
void SpeakerIdEnrollmentActivity::Stop(StopReason /*reason*/) {
  if (enrollment_manager_) {
    enrollment_manager_->Shutdown();
    enrollment_manager_.reset();
  }
  ReportDone();
}

void SpeakerIdEnrollmentActivity::Abort() {
  LOG(INFO) << "Aborting SpeakerIdEnrollmentActivity";
  Stop(StopReason::OTHER);
}

void SpeakerIdEnrollmentActivity::BecomeForeground(AnswerCallback done) {
  enrollment_manager_ = CreateEnrollmentManager();
  if (!enrollment_manager_) {
    // The caller hears of the failure first, then the foreground is refused, and only then does
    // the activity end.
    if (status_)
      status_.Run(FailureStatus());
    std::move(done).Run(false);
    ReportDone();
    return;
  }
  enrollment_manager_->Start();
  LOG(INFO) << "SpeakerIdEnrollmentActivity is in foreground";
  std::move(done).Run(true);
}

void SpeakerIdEnrollmentActivity::Pause(AnswerCallback done) {
  LOG(ERROR) << "SpeakerIdEnrollmentActivity does not support pause";
  std::move(done).Run(false);
}

base::WeakPtr<SpeakerIdEnrollmentActivityBase> SpeakerIdEnrollmentActivity::GetWeakPtr() {
  return base_weak_factory_.GetWeakPtr();
}

void SpeakerIdEnrollmentActivity::HandleDetectedHotword(SpeechActivityRequest request) {
  // While the detector listens, the hotword's audio opens the next utterance and the
  // pipeline stays where it is.
  if (request.preamble_audio && !utterance_detector_->OnAudioBuffer(&request.preamble_audio))
    return;
  ReturnToHotwording("HandleDetectedHotword");
}

void SpeakerIdEnrollmentActivity::HandleAsrAudioData(
    std::unique_ptr<speech::audio::AudioBuffer> buffer) {
  if (utterance_detector_->HandleAsrAudioData(&buffer))
    ReturnToHotwording("HandleAsrAudioData");
}

// Posted, so the controller changes state after the current handler has returned. The weak pointer
// turns the task into a no-op if the controller is gone.
void SpeakerIdEnrollmentActivity::ReturnToHotwording(const char* operation) {
  task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION(operation),
                         base::BindOnce(&SpeechInputController::ReturnToHotwordingState,
                                        speech_input_controller_));
}

std::unique_ptr<EnrollmentManager> SpeakerIdEnrollmentActivity::CreateEnrollmentManager() {
  const int32_t index = user_info_manager_->GetUserIndex(request_.user_id);
  if (index < 0) {
    LOG(ERROR) << "Could not find user index.";
    return nullptr;
  }
  const std::vector<std::string> tokens = user_info_manager_->GetAccessTokens();
  // Index and tokens come from separate calls, so the list can be shorter: index 1 with one token
  // gives 1 >= 1 and fails. The cast relies on negative indexes having been rejected above.
  if (static_cast<size_t>(index) >= tokens.size()) {
    LOG(ERROR) << "Could not find user auth token.";
    return nullptr;
  }
  auto client_factory = std::make_unique<EnrollmentSonderClientFactory>(
      task_runner_, vocari::CreateGrpcTransportFactory(), config_, tokens[index]);
  StatusCallback status = BindToTaskRunner(
      task_runner_,
      base::BindRepeating(&SpeakerIdEnrollmentActivity::OnStatus, weak_factory_.GetWeakPtr()));
  return enrollment_manager_factory_->Create(task_runner_, std::move(client_factory),
                                             utterance_detector_, user_info_manager_,
                                             vocari_runtime_, request_, std::move(status));
}

void SpeakerIdEnrollmentActivity::OnStatus(const SpeakerIdEnrollmentStatus& status) {
  // Relayed before the shutdown, so the caller sees a final status while the activity still
  // exists.
  if (status_)
    status_.Run(status);
  if (status.state != kDone && status.state != kFailure)
    return;
  if (enrollment_manager_) {
    enrollment_manager_->Shutdown();
    enrollment_manager_.reset();
  }
  ReportDone();
}

}  // namespace vocari_client
