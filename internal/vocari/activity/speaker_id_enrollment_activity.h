// Runs the voice enrollment of one signed-in user: while it holds the foreground, an
// enrollment manager asks the user to say the hotword several times, checks and
// uploads the utterances and fetches the resulting speaker model. The activity
// creates that manager with the user's access token and the enrollment's
// speech-service clients, feeds the utterance detector the hotword and recognition
// audio the activity manager routes to it, returns the speech pipeline to hotword
// listening when an utterance is over, forwards every status to the caller and ends
// at DONE or FAILURE.
//
// Owned by the activity manager; lives on the activity thread. The runtime and the
// user info manager are borrowed and must outlive it; the speech input controller is
// reached through a weak pointer. Statuses may come from any thread: they are
// re-posted to the activity thread and dropped once the activity is gone.
#ifndef INTERNAL_VOCARI_ACTIVITY_SPEAKER_ID_ENROLLMENT_ACTIVITY_H_
#define INTERNAL_VOCARI_ACTIVITY_SPEAKER_ID_ENROLLMENT_ACTIVITY_H_

#include <memory>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "internal/vocari/activity/speech_activity.h"
#include "internal/vocari/config/internal_config.h"
#include "internal/vocari/controller/vocari_manager_internal.h"

namespace vocari_client {

class EnrollmentManager;
class EnrollmentManagerFactory;
class EnrollmentUtteranceDetectorImpl;
class LibvocariRuntime;
class SpeechInputController;
class UserInfoManager;

class SpeakerIdEnrollmentActivity : public SpeakerIdEnrollmentActivityBase {
 public:
  static constexpr char kName[] = "SpeakerIdEnrollmentActivity";
  using StatusCallback = base::RepeatingCallback<void(const SpeakerIdEnrollmentStatus&)>;

  // |runtime| and |user_info_manager| must be set (fatal checks).
  SpeakerIdEnrollmentActivity(base::WeakPtr<SpeechInputController> speech_input_controller,
                              LibvocariRuntime* runtime, UserInfoManager* user_info_manager,
                              const InternalConfig& config,
                              const SpeakerIdEnrollmentConfig& request, StatusCallback status,
                              std::unique_ptr<EnrollmentManagerFactory> enrollment_manager_factory);
  ~SpeakerIdEnrollmentActivity() override;

  // Activity:
  void Start() override;
  void Stop(StopReason reason) override;
  void Abort() override;
  // Creates and starts the enrollment manager; without a known user or token it
  // reports FAILURE, refuses the foreground and ends.
  void BecomeForeground(AnswerCallback done) override;
  // Refused.
  void Pause(AnswerCallback done) override;

  // SpeakerIdEnrollmentActivityBase:
  base::WeakPtr<SpeakerIdEnrollmentActivityBase> GetWeakPtr() override;
  void HandleDetectedHotword(SpeechActivityRequest request) override;
  void HandleAsrAudioData(std::unique_ptr<speech::audio::AudioBuffer> buffer) override;

 private:
  std::unique_ptr<EnrollmentManager> CreateEnrollmentManager();
  void OnStatus(const SpeakerIdEnrollmentStatus& status);
  void ReturnToHotwording(const char* operation);

  base::WeakPtr<SpeechInputController> speech_input_controller_;
  LibvocariRuntime* const vocari_runtime_;
  UserInfoManager* const user_info_manager_;
  const InternalConfig config_;
  const SpeakerIdEnrollmentConfig request_;
  StatusCallback status_;
  std::unique_ptr<EnrollmentManagerFactory> enrollment_manager_factory_;
  const base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  base::scoped_refptr<EnrollmentUtteranceDetectorImpl> utterance_detector_;
  std::unique_ptr<EnrollmentManager> enrollment_manager_;
  base::WeakPtrFactory<SpeakerIdEnrollmentActivityBase> base_weak_factory_{this};
  base::WeakPtrFactory<SpeakerIdEnrollmentActivity> weak_factory_{this};  // Last member.
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTIVITY_SPEAKER_ID_ENROLLMENT_ACTIVITY_H_
