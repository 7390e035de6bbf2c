// Runs one speaker-id enrollment for one signed-in user. It first asks the speech
// service whether enough enrollment utterances of the user are stored in the cloud;
// if not, it records four utterances through the utterance detector, uploads them,
// makes sure the user's speaker-id setting is on, waits until the service returns
// fresh utterances, and finally has the user info manager fetch the enrollment data
// and train the user's speaker model. Every state change goes to the status
// callback, to the host's Glint API delegate (when registered) and to the client
// event log.
//
// Owned by the speaker-id enrollment activity; lives on |task_runner_|. Public
// operations and completions that arrive on another sequence re-post themselves
// there (bound to a weak pointer); Shutdown from another sequence waits for its
// work. Status callbacks and telemetry are posted, never run inline, so they arrive
// in transition order.
//
// The manager owns its speech-service clients. A client that ends its part is never
// destroyed inside its own call: it leaves its slot (or the upload queue) at once
// and is deleted by a task on |task_runner_|.
#ifndef INTERNAL_VOCARI_USERS_ENROLLMENT_ENROLLMENT_MANAGER_IMPL_H_
#define INTERNAL_VOCARI_USERS_ENROLLMENT_ENROLLMENT_MANAGER_IMPL_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "base/memory/weak_ptr.h"
#include "base/synchronization/waitable_event.h"
#include "internal/vocari/users/enrollment/enrollment_manager.h"
#include "internal/vocari/users/enrollment/enrollment_utterance_detector.h"

namespace vocari_client {

class EnrollmentSonderClient;

class EnrollmentManagerImpl : public EnrollmentManager,
                              public EnrollmentUtteranceDetector::Delegate {
 public:
  enum State : int32_t {
    INIT = 0,
    CHECK = 1,
    LISTEN = 2,
    PROCESS = 3,
    UPLOAD = 4,
    FETCH = 5,
    DONE = 6,
    FAILURE = 7,
  };
  // "INIT" ... "FAILURE"; "UNKNOWN" for any other value.
  static const char* StateName(int32_t state);

  using StatusCallback = EnrollmentManagerFactory::StatusCallback;

  EnrollmentManagerImpl(base::scoped_refptr<base::SequencedTaskRunner> task_runner,
                        std::unique_ptr<EnrollmentSonderClientFactory> sonderclient_factory,
                        base::scoped_refptr<EnrollmentUtteranceDetector> utterance_detector,
                        UserInfoManager* user_info_manager, LibvocariRuntime* vocari_runtime,
                        const SpeakerIdEnrollmentConfig& config, StatusCallback status_callback);
  EnrollmentManagerImpl(const EnrollmentManagerImpl&) = delete;
  EnrollmentManagerImpl& operator=(const EnrollmentManagerImpl&) = delete;
  ~EnrollmentManagerImpl() override;

  // EnrollmentManager:
  void Start() override;
  void Shutdown() override;

  // EnrollmentUtteranceDetector::Delegate:
  void OnEnrollmentUtteranceDetected(
      std::unique_ptr<speech::audio::AudioBuffer> preamble,
      std::vector<std::unique_ptr<speech::audio::AudioBuffer>> audio) override;
  void OnEnrollmentUtteranceError() override;

 private:
  void TransitionToState(State state);
  void ReportTelemetry(const SpeakerIdEnrollmentStatus& status);
  void CheckForCloudUtterances(bool use_device_id);
  void OnCheckForCloudUtterancesFinished(bool use_device_id, bool success);
  void ProcessUtterance();
  void StartUploads();
  void OnUploadAudioQueueFinished(bool success);
  void OnFetchEntered();
  void EnableSpeakerId();
  void OnEnableSpeakerIdFinished(bool success);
  void WaitForFreshUtterances();
  void OnWaitForFreshUtterancesFinished(bool success);
  void EnrollCloudUtterances();
  void OnEnrollUtterancesFinished(int32_t error_code, bool retryable);
  void HandleFailure();
  void OnHandleFailureFinished(bool success);
  void ShutdownOnSequence();
  // Puts |client| in |slot| and hands the previous one to a deletion task.
  void ReplaceClient(std::unique_ptr<EnrollmentSonderClient>* slot,
                     std::unique_ptr<EnrollmentSonderClient> client);
  void DeleteClientSoon(std::unique_ptr<EnrollmentSonderClient> client);
  bool OnSequence() const;

  const base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  const std::unique_ptr<EnrollmentSonderClientFactory> sonderclient_factory_;
  const base::scoped_refptr<EnrollmentUtteranceDetector> utterance_detector_;
  UserInfoManager* const user_info_manager_;
  LibvocariRuntime* const vocari_runtime_;
  const SpeakerIdEnrollmentConfig config_;
  const StatusCallback status_callback_;
  State state_ = INIT;
  int32_t recorded_count_ = 0;
  const int32_t required_count_ = 4;
  int32_t uploaded_count_ = 0;
  bool started_ = false;
  bool need_enable_speaker_id_ = false;
  bool speaker_id_enabled_by_us_ = false;
  bool fresh_utterances_fetched_ = false;
  std::vector<std::unique_ptr<EnrollmentSonderClient>> upload_queue_;
  std::unique_ptr<EnrollmentSonderClient> settings_client_;
  std::unique_ptr<EnrollmentSonderClient> arbiter_client_;
  std::unique_ptr<EnrollmentSonderClient> fetcher_client_;
  base::WaitableEvent shutdown_event_{base::WaitableEvent::ResetPolicy::MANUAL,
                                      base::WaitableEvent::InitialState::NOT_SIGNALED};
  base::WeakPtrFactory<EnrollmentManagerImpl> weak_factory_{this};  // Last member.
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_USERS_ENROLLMENT_ENROLLMENT_MANAGER_IMPL_H_
