// The manager's internal interface: how the library's own subsystems (action modules,
// push messaging, the display bridge) reach the running manager. The manager facade
// implements it and registers itself under it in the runtime registry; callers hold
// a plain pointer and never own it.
//
// Operations marked "scheduled" are queued to the manager thread under their own name
// and return at once; the rest answer on the caller's thread. Scheduled operations
// made after ResetAllDataAndShutdown are dropped; direct ones are then a fatal error.
// Any thread may call. A callback record is passed by reference: an operation that
// takes it moves it out; one it did not take stays with the caller.
//
// The slots are declared in the interface's fixed order, the destructor last.
#ifndef INTERNAL_VOCARI_CONTROLLER_VOCARI_MANAGER_INTERNAL_H_
#define INTERNAL_VOCARI_CONTROLLER_VOCARI_MANAGER_INTERNAL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/callback.h"
#include "contrib/platform/portable_callback.h"
#include "internal/vocari/action/action.h"

namespace vocari {
struct VoicelessOptions;
}  // namespace vocari

namespace vocari_client {

class ActionContext;
class AlarmTimerManager;
class DisplayConnection;
struct SonderRequestResult;
class VocariManagerDelegate;
class VocariManagerExtension;
class VocariManagerOptions;

// What the host asks for when it starts a speaker-id enrollment; copied into the
// manager.
struct SpeakerIdEnrollmentConfig {
  std::string user_id;
  // True: utterances already stored in the cloud are never reused.
  bool skip_cloud_utterances = false;
};

// One progress report of a speaker-id enrollment, passed by value.
struct SpeakerIdEnrollmentStatus {
  int32_t state = 0;
  int32_t error_code = 0;
  int32_t total_utterances = -1;
  int32_t recorded_utterances = -1;
  int32_t reserved = 0;  // Always 0.
};

class VocariManagerInternal {
 public:
  // A default-constructed options object; reads no manager state.
  virtual std::unique_ptr<VocariManagerOptions> CreateOptions() = 0;
  // Scheduled; |done| reports whether the options were applied.
  virtual void SetOptions(const VocariManagerOptions& options,
                          vocari::PortableCallback<bool>&& done) = 0;
  // Only after the start-up.
  virtual int GetUserCount() = 0;
  // "", "FEMALE", "MALE" or "VOICE<n>".
  virtual std::string GetVoiceGender() = 0;
  // Scheduled. |context| is cloned before the call returns; |done| runs once with the
  // action's result, on the thread where the action ends.
  virtual void ExecuteAction(const std::string& action_name, const ActionContext& context,
                             ActionDoneCallback done) = 0;
  // Scheduled; |done| gets the contexts of the named modules.
  virtual void GetActionModuleContexts(
      std::vector<std::string> module_names,
      vocari::PortableCallback<const std::vector<ModuleContext>&>&& done) = 0;
  // Scheduled; the module is borrowed and must outlive the manager.
  virtual void RegisterActionModule(ActionModule* module) = 0;
  // Scheduled. |interaction| is a serialized `vocari.api.Interaction`; one that does
  // not parse is logged and reported false through |done|, which may be empty.
  virtual void SendVoicelessInteraction(const std::string& interaction,
                                        const std::string& description,
                                        const vocari::VoicelessOptions& options,
                                        vocari::PortableCallback<bool>&& done) = 0;
  // Scheduled; |done| receives the response text.
  virtual void SendExplicitAutomationRequest(
      const std::string& request, base::OnceCallback<void(const std::string&)> done) = 0;
  virtual void SetDisplayConnection(DisplayConnection* connection) = 0;
  virtual void SetBackendType(int32_t backend_type) = 0;
  virtual void AddExtraExperimentIds(const std::vector<std::string>& experiment_ids) = 0;
  virtual void SnoozeAlarm() = 0;
  virtual void StopFocusedAlarm() = 0;
  virtual void StopRingingAlarm() = 0;
  virtual void StopVocariInteractionInternal(bool flag) = 0;
  virtual void StartVocariInteractionWithFaceId(int32_t kind, const std::string& face_id,
                                                float score) = 0;
  virtual void StartVocariInteractionWithRemoteMic(const std::string& source) = 0;
  virtual void SendTextQuery(const std::string& query) = 0;
  virtual void SendTextQueryWithClientDiscourseContext(
      const std::string& query, const std::string& discourse_context) = 0;
  // Not offered by the facade (fatal).
  virtual VocariManagerExtension* GetVocariManagerExtension() = 0;
  virtual void SendGetSettingsUiRequest(
      const std::string& request, const std::string& user_id,
      base::OnceCallback<void(const SonderRequestResult&)> done) = 0;
  virtual void SendUpdateSettingsUiRequest(
      const std::string& request, const std::string& user_id,
      base::OnceCallback<void(const SonderRequestResult&)> done) = 0;
  virtual void SendZeroStateRequest(
      const std::string& request, const std::string& user_id,
      base::OnceCallback<void(const SonderRequestResult&)> done) = 0;
  virtual void SendScreenContextRequest(std::vector<std::string> contexts) = 0;
  virtual void PlayTtsText(const std::string& text, const std::string& second_text,
                           vocari::PortableCallback<bool>&& done) = 0;
  virtual void RegisterTidewireCallback(
      const std::string& owner_id, const std::string& data_key,
      base::RepeatingCallback<void(const std::string& key, const std::string& value)>
          callback) = 0;
  virtual void UnregisterTidewireCallback(const std::string& owner_id) = 0;
  // Borrowed; null restores the registry's default.
  virtual void SetVocariManagerDelegate(VocariManagerDelegate* delegate) = 0;
  // Direct, once, after the start-up; receives the serialized arguments of a media
  // play operation.
  virtual void SetPlayMediaArgsFallback(
      base::RepeatingCallback<void(const std::string&)> fallback) = 0;
  // Not offered by the facade (fatal).
  virtual void* UnsupportedAccessor() = 0;
  virtual void StartSpeakerIdEnrollment(
      const SpeakerIdEnrollmentConfig& config,
      base::RepeatingCallback<void(const SpeakerIdEnrollmentStatus&)> callback) = 0;
  virtual void StopSpeakerIdEnrollment(base::RepeatingClosure done) = 0;
  // Direct; null before the start-up. Owned by the manager.
  virtual AlarmTimerManager* GetAlarmTimerManager() = 0;

  virtual ~VocariManagerInternal() = default;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_VOCARI_MANAGER_INTERNAL_H_
