// The manager facade: the object the embedder holds. It owns the manager thread
// "Vocari.VocariManager", builds the manager implementation there, and turns every
// call of the five manager interfaces into one of:
// - a scheduled call: bound to the implementation's weak pointer and run by the
//   entrypoint runner on the manager thread, one at a time, in arrival order; a call
//   that finds the implementation gone is dropped (its callback record released
//   unrun, an owned handler deleted);
// - a direct call: answered on the caller's thread; after ResetAllDataAndShutdown a
//   fatal check;
// - a blocking call: Start(), ResetAllDataAndShutdown, construction, destruction.
//
// Any thread may call the scheduled and direct operations; the blocking ones must not
// be called on the manager thread. Host listeners run on the manager thread and may
// use scheduled and direct calls only.
#ifndef INTERNAL_VOCARI_CONTROLLER_VOCARI_MANAGER_ENTRYPOINT_H_
#define INTERNAL_VOCARI_CONTROLLER_VOCARI_MANAGER_ENTRYPOINT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/callback.h"
#include "base/memory/weak_ptr.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/thread.h"
#include "contrib/platform/portable_callback.h"
#include "internal/vocari/controller/manager_collaborators.h"
#include "internal/vocari/controller/vocari_debug_facility.h"
#include "internal/vocari/controller/vocari_manager.h"
#include "internal/vocari/controller/vocari_manager_debug.h"
#include "internal/vocari/controller/vocari_manager_extension.h"
#include "internal/vocari/controller/vocari_manager_internal.h"

namespace vocari {
class PlatformApi;
}  // namespace vocari

namespace vocari_client {

class EntrypointRunner;
class LoggingManager;
class UserConfig;
class VocariManagerImpl;

// Moves |handler| into a holder shared by every copy of the returned callable: each
// call runs the record's |run| (when set) with the request, whose ownership passes
// to it; when the last copy goes, |free| runs once (for non-null data).
VocariDebugFacility::UriHandler MakeUriPathHandler(vocari::PortableCallback<UriRequest*>&& handler);

class VocariManagerEntrypoint : public VocariManager,
                                public VocariManagerInternal,
                                public VocariManagerExtension,
                                public VocariManagerDebug,
                                public VocariManagerDebugHooks {
 public:
  // |platform_api| is borrowed and never null (the embedder's own or the loaded
  // one); |owned_platform_api| is the loaded one (null when the embedder supplied
  // its own). Returns once the implementation exists.
  VocariManagerEntrypoint(vocari::PlatformApi* platform_api,
                          std::unique_ptr<LoggingManager> logging_manager,
                          std::unique_ptr<vocari::PlatformApi> owned_platform_api,
                          const UserConfig& user_config,
                          ManagerCollaborators collaborators = ManagerCollaborators::Default());
  VocariManagerEntrypoint(const VocariManagerEntrypoint&) = delete;
  VocariManagerEntrypoint& operator=(const VocariManagerEntrypoint&) = delete;
  // Returns once the implementation and the runner are gone and the manager thread
  // stopped.
  ~VocariManagerEntrypoint() override;

  // VocariManager:
  void Start() override;
  void Start(vocari::PortableCallback<>&& done) override;
  void RegisterDeviceActionHandler(DeviceActionHandler* handler) override;
  void AddConversationStateListener(ConversationStateListener* listener) override;
  void AddDeviceStateListener(DeviceStateListener* listener) override;
  void EnableListening(bool enabled) override;
  void PlayAudioWithFocus(uint16_t resource_id, int32_t focus,
                          vocari::PortableCallback<bool>&& done) override;
  void StartVocariInteraction() override;
  void StopVocariInteraction() override;
  void StopTopInteraction() override;
  void StopAllInteractions() override;
  void StartPresetUpdateInteraction(const std::string& preset) override;
  void StartPresetExecuteInteraction(const std::string& preset) override;
  void StartPresetRemoveInteraction(const std::string& preset) override;
  void SetAuthTokens(const std::vector<std::pair<std::string, std::string>>& tokens) override;
  std::string GetDeviceId() override;
  void ResetAllDataAndShutdown() override;
  VocariManagerDebugHooks* GetDebugHooks() override;
  MediaManager* GetMediaManager() override;
  void StopAllTts() override;

  // VocariManagerInternal:
  std::unique_ptr<VocariManagerOptions> CreateOptions() override;
  void SetOptions(const VocariManagerOptions& options,
                  vocari::PortableCallback<bool>&& done) override;
  int GetUserCount() override;
  std::string GetVoiceGender() override;
  void ExecuteAction(const std::string& action_name, const ActionContext& context,
                     ActionDoneCallback done) override;
  void GetActionModuleContexts(
      std::vector<std::string> module_names,
      vocari::PortableCallback<const std::vector<ModuleContext>&>&& done) override;
  void RegisterActionModule(ActionModule* module) override;
  void SendVoicelessInteraction(const std::string& interaction, const std::string& description,
                                const vocari::VoicelessOptions& options,
                                vocari::PortableCallback<bool>&& done) override;
  void SendExplicitAutomationRequest(const std::string& request,
                                     base::OnceCallback<void(const std::string&)> done) override;
  void SetDisplayConnection(DisplayConnection* connection) override;
  void SetBackendType(int32_t backend_type) override;
  void AddExtraExperimentIds(const std::vector<std::string>& experiment_ids) override;
  void SnoozeAlarm() override;
  void StopFocusedAlarm() override;
  void StopRingingAlarm() override;
  void StopVocariInteractionInternal(bool flag) override;
  void StartVocariInteractionWithFaceId(int32_t kind, const std::string& face_id,
                                        float score) override;
  void StartVocariInteractionWithRemoteMic(const std::string& source) override;
  void SendTextQuery(const std::string& query) override;
  void SendTextQueryWithClientDiscourseContext(const std::string& query,
                                               const std::string& discourse_context) override;
  // Not offered: a fatal check.
  VocariManagerExtension* GetVocariManagerExtension() override;
  void SendGetSettingsUiRequest(const std::string& request, const std::string& user_id,
                                base::OnceCallback<void(const SonderRequestResult&)> done) override;
  void SendUpdateSettingsUiRequest(
      const std::string& request, const std::string& user_id,
      base::OnceCallback<void(const SonderRequestResult&)> done) override;
  void SendZeroStateRequest(const std::string& request, const std::string& user_id,
                            base::OnceCallback<void(const SonderRequestResult&)> done) override;
  void SendScreenContextRequest(std::vector<std::string> contexts) override;
  void PlayTtsText(const std::string& text, const std::string& second_text,
                   vocari::PortableCallback<bool>&& done) override;
  void RegisterTidewireCallback(
      const std::string& owner_id, const std::string& data_key,
      base::RepeatingCallback<void(const std::string&, const std::string&)> callback) override;
  void UnregisterTidewireCallback(const std::string& owner_id) override;
  void SetVocariManagerDelegate(VocariManagerDelegate* delegate) override;
  void SetPlayMediaArgsFallback(
      base::RepeatingCallback<void(const std::string&)> fallback) override;
  // Not offered: a fatal check.
  void* UnsupportedAccessor() override;
  void StartSpeakerIdEnrollment(
      const SpeakerIdEnrollmentConfig& config,
      base::RepeatingCallback<void(const SpeakerIdEnrollmentStatus&)> callback) override;
  void StopSpeakerIdEnrollment(base::RepeatingClosure done) override;
  AlarmTimerManager* GetAlarmTimerManager() override;

  // VocariManagerExtension:
  void RegisterDeviceActionHandler(const std::string& action_type,
                                   DeviceActionHandler* handler) override;
  void SetAuthError(int32_t error) override;
  void FetchEnrollmentData(const std::string& user_id, const std::string& fetch_key,
                           vocari::PortableCallback<int32_t, bool>&& done) override;
  void SetFaceEnrollmentEnable(bool enabled) override;
  void FetchFaceEnrollmentData(const std::string& user_id, const std::string& fetch_key) override;
  bool IsSpeakerIdSupported() override;
  void SetGlintApiDelegate(GlintApiDelegate* delegate) override;
  void SetGlintDeviceId(const std::string& id) override;
  void EnableAudioFeebackDataLogging(bool enabled) override;
  void CallRequestStart(base::OnceCallback<void(bool)> done) override;
  void CallRequestEnd(base::OnceCallback<void(bool)> done) override;
  void SetBolderOrientation(uint32_t orientation) override;
  void AddErasedAudioInputObserver(vocari::AudioInput::Observer* observer) override;
  void AddAsrAudioObserver(vocari::AudioInput::Observer* observer) override;
  void SetCommunicationEntrypoint(CommunicationEntrypoint* entrypoint) override;
  void PlayTts(uint16_t resource_id, vocari::PortableCallback<bool>&& done) override;
  CameraDataUploadHandler* CreateCameraDataUploadHandler(
      base::OnceCallback<void(bool)> result) override;
  void GetTtsResourcePack(std::string* out) override;
  void OverrideTtsResourcePack(const std::string& url) override;
  void EnableListening(bool enabled, vocari::PortableCallback<bool>&& done) override;

  // VocariManagerDebug:
  void DebugOnConfigUpdated(const InternalConfig& config,
                            vocari::PortableCallback<bool>&& done) override;
  bool DebugGetVariableValuesJson(std::string* out) override;
  bool DebugGetVariableTypesJson(std::string* out) override;
  bool DebugResetUserEnrollmentState(const std::string& user_id) override;
  void DebugUnenrollUser(const std::string& user_id) override;
  void DebugRestartProcessing(vocari::PortableCallback<bool>&& done) override;
  void DebugStartRecording(const std::string& base_path, int32_t duration_s) override;
  void DebugStopRecording() override;
  void DebugSimulateHotword(bool flag) override;
  void DebugVolumeUp() override;
  void DebugVolumeDown() override;
  void DebugSetVolume(float volume) override;
  std::string DebugGetInteractionsJson() override;
  std::string DebugGetRecognizedText() override;
  void DebugClearInteractionTracerReport() override;
  std::string DebugGetUiEventsJson() override;
  void DebugNotifyFinishedPlayingAudio() override;
  void DebugNotifyLoopbackHasAudio() override;
  void DebugNotifyLoopbackReaderStopping() override;
  void DebugGetInternalConfig(InternalConfig* out) override;
  void DebugReconfigure(const std::string& reason, const InternalConfig& config,
                        vocari::PortableCallback<bool>&& done) override;
  void DebugSetPipelineAsrEventCallback(
      base::RepeatingCallback<void(int32_t, const std::string&)> callback) override;
  void DebugEnablePipelineAsrEvents() override;
  void DebugSetDebugAudioInput(vocari::AudioInput* audio_input) override;

  // VocariManagerDebugHooks:
  void RegisterUriPath(const std::string& path, vocari::PortableCallback<UriRequest*>&& handler,
                       const std::vector<int32_t>& values) override;
  void SetDebugVariable(const std::string& name, const std::string& value) override;

  // The manager thread's runner, for benchmarks that compare against plain posts.
  base::scoped_refptr<base::SingleThreadTaskRunner> task_runner_for_testing() const {
    return thread_.task_runner();
  }

 private:
  // On the manager thread: builds the implementation and signals |constructed|.
  void ConstructOnThread(vocari::PlatformApi* platform_api, base::WaitableEvent* constructed,
                         const UserConfig& user_config, ManagerCollaborators collaborators);
  // The implementation for a direct call; a fatal check once it is gone.
  VocariManagerImpl* ImplForDirectCall();
  // Hands |operation| to the runner under |name| (closure form).
  void Schedule(const char* name, base::OnceClosure operation);

  std::unique_ptr<LoggingManager> logging_manager_;
  base::Thread thread_;
  std::unique_ptr<EntrypointRunner> entrypoint_runner_;
  std::unique_ptr<VocariManagerImpl> vocari_manager_impl_;  // Under |impl_lock_| off-thread.
  std::unique_ptr<vocari::PlatformApi> owned_platform_api_;
  std::unique_ptr<VocariManagerDebugHooks> default_debug_hooks_;
  base::WaitableEvent shutdown_event_;
  base::WaitableEvent reset_event_;
  base::Lock impl_lock_;
  base::WeakPtr<VocariManagerImpl> weak_impl_;
  // Tests only: the teardown steps are recorded here (the collaborators' journal).
  std::vector<std::string>* const journal_;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_VOCARI_MANAGER_ENTRYPOINT_H_
