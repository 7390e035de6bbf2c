// What the manager asks of the activity manager: module registration, the requests
// it hands on (voiceless requests, actions, speech output, calls) and the settings it
// pushes. The activity manager derives from it; the manager owns it through this face
// and calls it on the manager thread only; the activity manager moves the work to the
// activity thread itself.
//
// Only the entry points the manager calls are declared here; `ActivityManager`
// implements them beside the rest of its operations.
#ifndef INTERNAL_VOCARI_ACTIVITY_ACTIVITY_MANAGER_ENTRY_POINTS_H_
#define INTERNAL_VOCARI_ACTIVITY_ACTIVITY_MANAGER_ENTRY_POINTS_H_

#include <memory>
#include <string>
#include <vector>

#include "base/callback.h"
#include "base/memory/weak_ptr.h"
#include "internal/vocari/action/action.h"
#include "internal/vocari/activity/alarm_activity_control.h"

namespace vocari {
struct VoicelessOptions;
namespace api {
class Interaction;
}  // namespace api
}  // namespace vocari

namespace speech {
namespace sonder {
class TtsServiceRequest;
}  // namespace sonder
}  // namespace speech

namespace vocari_client {

class ActionContext;
class ConversationContext;
class FiringEventObserver;
struct SonderRequestResult;
class SpeechInputController;
class TtsQueueCache;
struct InternalConfig;
struct SpeakerIdEnrollmentConfig;
struct SpeakerIdEnrollmentStatus;

class ActivityManagerEntryPoints : public AlarmActivityControl {
 public:
  ~ActivityManagerEntryPoints() override = default;

  // Borrowed; registered in call order.
  virtual void RegisterActionModule(ActionModule* module) = 0;
  virtual void AddExtraExperimentIds(const std::vector<std::string>& ids) = 0;
  virtual void RemoveExtraExperimentIds(const std::vector<std::string>& ids) = 0;
  virtual void SetFiringEventObserver(base::WeakPtr<FiringEventObserver> observer) = 0;
  virtual void SetSpeechInputController(base::WeakPtr<SpeechInputController> controller) = 0;
  virtual void Reconfigure(const InternalConfig& config) = 0;
  // The cache the TTS module shares with the speech activities; owned here.
  virtual TtsQueueCache* GetTtsQueueCache() = 0;
  virtual ConversationContext* GetConversationContext() = 0;

  // |done| receives whether the request succeeded.
  virtual void ExecuteVoicelessRequest(const vocari::api::Interaction& interaction,
                                       const std::string& description,
                                       const vocari::VoicelessOptions& options,
                                       base::OnceCallback<void(bool)> done) = 0;
  virtual void ExecuteAction(const std::string& action_name,
                             std::unique_ptr<ActionContext> context, ActionDoneCallback done) = 0;
  virtual void GetActionModuleContexts(
      const std::vector<std::string>& module_names,
      base::OnceCallback<void(const std::vector<ModuleContext>&)> done) = 0;
  virtual void SynthesizeAndPlayTts(const speech::sonder::TtsServiceRequest& request,
                                    base::OnceCallback<void(bool)> done) = 0;
  virtual void PlayAudioAsTts(const std::string& audio, base::OnceCallback<void(bool)> done) = 0;
  // |access_tokens| in the order of the signed-in users.
  virtual void ExecuteHomeAutomationRequest(const InternalConfig& config,
                                            base::OnceCallback<void(const std::string&)> done,
                                            const std::vector<std::string>& access_tokens,
                                            const std::string& request) = 0;
  virtual void StartCall(base::OnceCallback<void(bool)> done) = 0;
  virtual void EndCall(base::OnceCallback<void(bool)> done) = 0;

  // Stopping.
  virtual void CancelSpeechRecognitionActivity() = 0;
  virtual void StopAllTts() = 0;

  // Requests handed on unchanged.
  virtual void ExecuteVoicelessRequestWithClientDiscourseContext(
      const vocari::api::Interaction& interaction, const std::string& discourse_context,
      const std::string& description, const vocari::VoicelessOptions& options,
      base::OnceCallback<void(bool)> done) = 0;
  virtual void ExecuteSettingsUiRequest(
      const std::string& request, const std::string& user_id, bool is_update,
      base::OnceCallback<void(const SonderRequestResult&)> done) = 0;
  virtual void ExecuteZeroStateRequest(
      const std::string& request, const std::string& user_id,
      base::OnceCallback<void(const SonderRequestResult&)> done) = 0;
  virtual void ExecuteScreenContextRequest(std::vector<std::string> contexts) = 0;
  virtual void StartSpeakerIdEnrollment(
      const SpeakerIdEnrollmentConfig& config,
      base::RepeatingCallback<void(const SpeakerIdEnrollmentStatus&)> callback) = 0;
  // Stops a running enrollment activity on the activity thread, then runs |done|
  // there.
  virtual void StopSpeakerIdEnrollment(base::RepeatingClosure done) = 0;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTIVITY_ACTIVITY_MANAGER_ENTRY_POINTS_H_
