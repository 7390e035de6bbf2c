// The manager itself: owns the library's long-lived collaborators, forwards the
// facade's operations to them and is the process-wide service registry. The facade
// (VocariManagerEntrypoint) builds exactly one on the manager thread, forwards most
// operations to it through the entrypoint runner and deletes it there.
//
// Threading: constructed, used and destroyed on the manager thread (destruction
// elsewhere is a fatal check). The operations marked "direct" run on the caller's
// thread; what they read (device id, internal configuration, media and alarm/timer
// manager, erased-audio observers) sits behind |direct_lock_| or an atomic, because
// the manager thread writes it. Registry services and AuthDelegate::UpdateTokens may
// be called on any thread and move themselves to the manager thread.
//
// Collaborators that the start-up has not created yet are absent: an operation that
// would reach one does nothing, and a completion it would hand on is dropped unrun.
//
// A factory reset ends the manager's life: from its start no scheduled call or task
// reaches it; it waits (on the manager thread, without blocking it) until the
// unlink/unregister requests ended or a time-out passed, arms the data deleter and
// deletes itself.
#ifndef INTERNAL_VOCARI_CONTROLLER_VOCARI_MANAGER_IMPL_H_
#define INTERNAL_VOCARI_CONTROLLER_VOCARI_MANAGER_IMPL_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/callback.h"
#include "base/memory/weak_ptr.h"
#include "base/synchronization/lock.h"
#include "base/task/single_thread_task_runner.h"
#include "base/threading/thread.h"
#include "contrib/platform/audio/audio_input.h"
#include "contrib/internal/kiln/recognition_result.h"
#include "internal/net/base/backoff_entry.h"
#include "internal/net/status/connection_status_checker.h"
#include "internal/vocari/action/action.h"
#include "internal/vocari/config/config_string.h"
#include "internal/vocari/config/internal_config.h"
#include "internal/vocari/config/vocari_manager_options.h"
#include "internal/vocari/controller/libvocari_runtime.h"
#include "internal/vocari/controller/manager_collaborators.h"
#include "internal/vocari/controller/vocari_debug_facility.h"
#include "internal/vocari/display/display_delegate.h"
#include "shared/auth/auth_types.h"
#include "shared/utils/power/power_manager.h"

namespace vocari {
class PlatformApi;
class ScopedScrambledBlobKey;
struct VoicelessOptions;
class AuthManager;
}  // namespace vocari

namespace vocari_client {

namespace monitoring {
class DeviceStateEvent;
class EventPublisher;
class MetricsManager;
class SpeechProcessorEvent;
class StringVariable;
class Subscription;
class TimeEventSchedulerEvent;
}  // namespace monitoring

namespace net {
class AddressTrackerLinux;
class ConnectionStatusChecker;
class HttpConnectionFactory;
}  // namespace net

namespace media {
class MediaManagerEntrypoint;
}  // namespace media

class ActionContext;
class ActivityManagerEntryPoints;
class AlarmSoundPlayer;
class AlarmTimerManagerImpl;
class AudioOutputManager;
class CommonClockModule;
class EventLogger;
class FaceInfoManager;
class HaTidewireHandler;
class InteractionTracer;
class ModulePersistStore;
class PipelineAsrEvent;
class ResourceManager;
class SetupMdnsController;
class SpeechProcessor;
class TidewireDispatcher;
class TimeEventScheduler;
class TimerModule;
class UserInfoManager;
class VocariTidewireHandler;
class ZeroStateSuggestionManager;
class AlarmTimerManager;
class AsrAudioInput;
class CameraDataUploadHandler;
class CommunicationEntrypoint;
class CommunicationManager;
class ConversationStateListener;
class DeviceActionDispatcher;
class DeviceActionHandler;
class DeviceStateListener;
class DisplayConnection;
class DisplayDelegate;
class DovecoteTidewireHandler;
class GlintApiDelegate;
class LoggingManager;
namespace media {
class MediaManager;
}  // namespace media
using media::MediaManager;
struct SonderRequestResult;
class VocariDataDeleter;
class VocariManager;
class VocariManagerDebug;
class VocariManagerDebugHooks;
class VocariManagerInternal;
class VocariServerSettings;
struct SpeakerIdEnrollmentConfig;
struct SpeakerIdEnrollmentStatus;

class VocariManagerImpl : public vocari::AuthDelegate,
                          public LibvocariRuntime,
                          public net::ConnectionStatusChecker::Observer {
 public:
  // The file name of the optional debug module, searched on the loader's path.
  static constexpr char kDebugLibraryName[] = "libvocari_debug.so";

  // On the manager thread. Everything but |power_manager_observer| must be set
  // (fatal checks); the four manager interfaces are the facade's and borrowed, as are
  // the logging manager and the platform.
  VocariManagerImpl(LoggingManager* logging_manager, vocari::PlatformApi* platform_api,
                    VocariManager* vocari_manager,
                    VocariManagerInternal* vocari_manager_internal,
                    VocariManagerDebug* vocari_manager_debug,
                    VocariManagerDebugHooks* vocari_manager_debug_hooks,
                    PowerManager::Observer* power_manager_observer,
                    const UserConfig& user_config,
                    ManagerCollaborators collaborators = ManagerCollaborators::Default());
  VocariManagerImpl(const VocariManagerImpl&) = delete;
  VocariManagerImpl& operator=(const VocariManagerImpl&) = delete;
  ~VocariManagerImpl() override;

  // The weak self pointer made at construction; the facade binds every scheduled call
  // to a copy. Invalidated when a factory reset starts.
  base::WeakPtr<VocariManagerImpl> GetWeakPtr() const { return weak_self_; }

  // Whether the debug module was loaded.
  bool HasDebugFacility() const { return debug_facility_ != nullptr; }

  // --- Public manager operations (scheduled unless marked direct).
  // Starts the worker threads, builds the configuration and creates every
  // collaborator. |done| runs as soon as the configuration and the device id exist,
  // before the collaborators; a second call is fatal.
  void Start(base::OnceClosure done);
  void RegisterDeviceActionHandler(const std::string& action_type,
                                   std::unique_ptr<DeviceActionHandler> handler);
  void AddConversationStateListener(ConversationStateListener* listener);
  void AddDeviceStateListener(DeviceStateListener* listener);
  void EnableListening(bool enabled, base::OnceCallback<void(bool)> done);
  void PlayAudioWithFocus(uint16_t resource_id, int32_t focus,
                          base::OnceCallback<void(bool)> done);
  // Stops the conversation and speech output; with |report_cancel| tells the service
  // that an open conversation was cancelled.
  void StopVocariInteractionInternal(bool report_cancel);
  void StopTopInteraction();
  void StopAllInteractions();
  void StopAllTts();
  void StartPresetUpdateInteraction(const std::string& preset);
  void StartPresetExecuteInteraction(const std::string& preset);
  void StartPresetRemoveInteraction(const std::string& preset);
  void SetAuthTokens(const std::vector<std::pair<std::string, std::string>>& tokens);
  // Direct.
  std::string GetDeviceId() const;
  // Direct; null before the start-up created it.
  MediaManager* GetMediaManager() const;
  // Ends the manager: invalidates every weak pointer, unlinks and unregisters through
  // the registration handler when one exists (waiting at most the time-out), arms the
  // data deleter and deletes this object. |on_deleted| runs on the manager thread
  // once the object is gone.
  void FactoryReset(base::OnceClosure on_deleted);

  // --- Internal manager operations.
  void SetOptions(const VocariManagerOptionsImpl& options, base::OnceCallback<void(bool)> done);
  // Direct; only after the start-up.
  int GetUserCount() const;
  // Direct.
  std::string GetVoiceGender() const;
  void ExecuteAction(const std::string& action_name, std::unique_ptr<ActionContext> context,
                     ActionDoneCallback done);
  void GetActionModuleContexts(
      const std::vector<std::string>& module_names,
      base::OnceCallback<void(const std::vector<ModuleContext>&)> done);
  void RegisterActionModule(ActionModule* module);
  void SendVoicelessInteraction(const std::string& interaction, const std::string& description,
                                const vocari::VoicelessOptions& options,
                                base::OnceCallback<void(bool)> done);
  void SendExplicitAutomationRequest(const std::string& request,
                                     base::OnceCallback<void(const std::string&)> done);
  void SetDisplayConnection(DisplayConnection* connection);
  void SetBackendType(int32_t backend_type);
  void AddExtraExperimentIds(const std::vector<std::string>& experiment_ids);
  void SnoozeAlarm();
  void StopFocusedAlarm();
  void StopRingingAlarm();
  void StartVocariInteractionWithFaceId(int32_t kind, const std::string& face_id, float score);
  void StartVocariInteractionWithRemoteMic(const std::string& source);
  void SendTextQuery(const std::string& query);
  void SendTextQueryWithClientDiscourseContext(const std::string& query,
                                               const std::string& discourse_context);
  void SendGetSettingsUiRequest(const std::string& request, const std::string& user_id,
                                base::OnceCallback<void(const SonderRequestResult&)> done);
  void SendUpdateSettingsUiRequest(const std::string& request, const std::string& user_id,
                                   base::OnceCallback<void(const SonderRequestResult&)> done);
  void SendZeroStateRequest(const std::string& request, const std::string& user_id,
                            base::OnceCallback<void(const SonderRequestResult&)> done);
  void SendScreenContextRequest(const std::vector<std::string>& contexts);
  void PlayTtsText(const std::string& text, const std::string& second_text,
                   base::OnceCallback<void(bool)> done);
  void RegisterTidewireCallback(
      const std::string& owner_id, const std::string& data_key,
      base::RepeatingCallback<void(const std::string&, const std::string&)> callback);
  void UnregisterTidewireCallback(const std::string& owner_id);
  // Direct; only after the start-up.
  void SetPlayMediaArgsFallback(base::RepeatingCallback<void(const std::string&)> fallback);
  void StartSpeakerIdEnrollment(
      const SpeakerIdEnrollmentConfig& config,
      base::RepeatingCallback<void(const SpeakerIdEnrollmentStatus&)> callback);
  void StopSpeakerIdEnrollment(base::RepeatingClosure done);
  // Direct; null before the start-up created it.
  AlarmTimerManager* GetAlarmTimerManager() const;

  // --- Extended manager operations.
  void SetAuthError(int32_t error);
  void FetchEnrollmentData(const std::string& user_id, const std::string& fetch_key,
                           base::OnceCallback<void(int32_t, bool)> done);
  void SetFaceEnrollmentEnable(bool enabled);
  void FetchFaceEnrollmentData(const std::string& user_id, const std::string& fetch_key);
  // Direct; only after the start-up.
  bool IsSpeakerIdSupported() const;
  void SetGlintDeviceId(const std::string& id);
  void EnableAudioFeebackDataLogging(bool enabled);
  void CallRequestStart(base::OnceCallback<void(bool)> done);
  void CallRequestEnd(base::OnceCallback<void(bool)> done);
  void SetBolderOrientation(uint32_t orientation);
  // Direct; only before Start.
  void AddErasedAudioInputObserver(vocari::AudioInput::Observer* observer);
  // Direct.
  void AddAsrAudioObserver(vocari::AudioInput::Observer* observer);
  void SetCommunicationEntrypoint(CommunicationEntrypoint* entrypoint);
  void PlayTts(uint16_t resource_id, base::OnceCallback<void(bool)> done);
  // Direct; only after the start-up. Owned by the caller.
  CameraDataUploadHandler* CreateCameraDataUploadHandler(
      base::OnceCallback<void(bool)> result);
  // Direct; only after the start-up.
  void GetTtsResourcePack(std::string* out) const;
  void OverrideTtsResourcePack(const std::string& url);

  // --- Debug commands.
  void DebugOnConfigUpdated(const InternalConfig& config, base::OnceCallback<void(bool)> done);
  // Direct.
  bool DebugGetVariableValuesJson(std::string* out);
  bool DebugGetVariableTypesJson(std::string* out);
  // Direct; only after the start-up.
  bool DebugResetUserEnrollmentState(const std::string& user_id);
  void DebugUnenrollUser(const std::string& user_id);
  void DebugRestartProcessing(base::OnceCallback<void(bool)> done);
  void DebugStartRecording(const std::string& base_path, int32_t duration_s);
  void DebugStopRecording();
  void DebugSimulateHotword(bool flag);
  void DebugVolumeUp();
  void DebugVolumeDown();
  void DebugSetVolume(float volume);
  // Direct; only after the start-up.
  std::string DebugGetInteractionsJson() const;
  std::string DebugGetRecognizedText() const;
  std::string DebugGetUiEventsJson() const;
  void DebugClearInteractionTracerReport();
  void DebugNotifyFinishedPlayingAudio();
  void DebugNotifyLoopbackHasAudio();
  void DebugNotifyLoopbackReaderStopping();
  // Direct.
  void DebugGetInternalConfig(InternalConfig* out) const;
  void DebugReconfigure(const std::string& reason, const InternalConfig& config,
                        base::OnceCallback<void(bool)> done);
  void DebugSetPipelineAsrEventCallback(
      base::RepeatingCallback<void(int32_t, const std::string&)> callback);
  void DebugEnablePipelineAsrEvents();
  void DebugSetDebugAudioInput(vocari::AudioInput* audio_input);
  // Passes the path to the debug facility when the module is loaded; otherwise the
  // handler is dropped.
  void RegisterUriPath(const std::string& path, VocariDebugFacility::UriHandler handler,
                       const std::vector<int32_t>& values);
  void SetDebugVariable(const std::string& name, const std::string& value);

  // Reconfigures the audio pipeline and collaborators for |reason|; |done| runs when
  // it finished.
  void AttemptReconfigure(const std::string& reason, base::OnceClosure done);
  // Applies |config| (see the .cc); before Start only runs |done|.
  void ReconfigureInternal(const InternalConfig& config, bool allow_debug_adjustment,
                           base::OnceClosure done);
  void UpdateSelectedChannels(const std::vector<int32_t>& channels);

  // vocari::AuthDelegate:
  net::ConnectionStatus GetConnectionStatus() override;
  void UpdateTokens(const std::vector<vocari::AuthToken>& tokens) override;
  void OnStoredUsersLoaded() override;

  // LibvocariRuntime:
  void ApplyVocariServerSettingsUpdate() override;
  void DisplayConnectionCapabilitiesChanged() override;
  void RefreshEnrollmentData(const std::string& user_id) override;
  void RefreshFaceEnrollmentData() override;
  void UploadFeedbackAudioData(const std::string& feedback_id) override;
  void StartVocariInteractionInternal(bool end_user_session) override;
  void RemoveExtraExperimentIds(const std::vector<std::string>& experiment_ids) override;
  void SynthesizeAndPlayTts(const std::string& serialized_request,
                            base::OnceCallback<void(bool)> done) override;
  bool ConvertToCommonTime(int64_t local_time, int64_t* common_time,
                           int64_t* error_estimate) override;
  bool GetSystemProviderState(uint8_t* state, int32_t* level) override;
  bool GetGlintApiDelegateState() override;
  void StopAlarm() override;
  void StartVocariInteractionInStorybooksMode() override;
  void EndUserSession() override;
  void PerformSoftReset() override;

  // net::ConnectionStatusChecker::Observer:
  void OnConnectionStatusChanged(net::ConnectionStatus old_status,
                                 net::ConnectionStatus new_status) override;

  // Test access to what the operations above store.
  const std::vector<std::string>& pending_experiment_ids_for_testing() const {
    return pending_experiment_ids_;
  }
  int32_t audio_feedback_data_duration_ms_for_testing() const {
    return audio_feedback_data_duration_ms_;
  }
  CommunicationManager* call_controller_for_testing() const { return call_controller_; }
  DeviceActionDispatcher* device_action_dispatcher_for_testing() const {
    return device_action_dispatcher_.get();
  }
  // The registration handler normally comes with the start-up.
  void SetDovecoteHandlerForTesting(std::unique_ptr<DovecoteTidewireHandler> handler);
  // A built-in module as the start-up would append it.
  void AddBuiltInModuleForTesting(std::unique_ptr<ActionModule> module);
  SpeechProcessor* speech_processor_for_testing() const { return speech_processor_.get(); }
  ActivityManagerEntryPoints* activity_manager_for_testing() const {
    return activity_manager_.get();
  }
  AudioOutputManager* audio_output_manager_for_testing() const {
    return audio_output_manager_.get();
  }
  SetupMdnsController* setup_mdns_controller_for_testing() const {
    return setup_mdns_controller_.get();
  }
  base::scoped_refptr<base::SingleThreadTaskRunner> io_task_runner_for_testing() const {
    return io_task_runner_;
  }
  const std::vector<vocari::AuthToken>& auth_tokens_for_testing() const { return auth_tokens_; }
  bool bootup_checkin_pending_for_testing() const { return bootup_checkin_pending_; }

 private:
  void LoadDebugLibrary();
  // The factory reset's last steps, once the unregistration ended or timed out.
  void FinishFactoryReset(base::OnceClosure on_deleted);
  bool OnManagerThread() const { return task_runner_->BelongsToCurrentThread(); }
  struct EarconPlayback;
  void Journal(const std::string& entry);
  // Resets |member| when set and journals "~" + |name|.
  template <typename T, typename D>
  void Destroy(const char* name, std::unique_ptr<T, D>* member);
  void RunClientAction(const std::string& action_name);
  void SendClientInputForPreset(const std::string& input_name, const std::string& preset);
  void PublishAudioStreamingEvent(int32_t type);
  void OnEarconPlayed(int id, base::OnceCallback<void(bool)> done, bool completed);
  void CreateBuiltInModules(const InternalConfig& config);
  void RegisterModules(const InternalConfig& config);
  void AddBuiltInModule(const char* name, std::unique_ptr<ActionModule> module);
  void RegisterModuleWithActivityManager(const std::string& name, ActionModule* module);

  // Speech, device-state and time events (on the manager thread).
  void OnSpeechProcessorEvent(const monitoring::SpeechProcessorEvent& event);
  void OnDeviceStateEvent(const monitoring::DeviceStateEvent& event);
  void OnTimeEventSchedulerEvent(const monitoring::TimeEventSchedulerEvent& event);
  void FinishTurn(int32_t resolution);
  void ReportRecognitionState(int32_t state, const vocari::RecognitionResult& result);
  void SetLatestEvent(const std::string& value);
  void SetStartupState(const std::string& value);
  void NotifyMicMuted();
  bool IsMicMuted() const;

  // Tokens and the boot-up check-in.
  void FanOutTokens(const std::vector<vocari::AuthToken>& tokens);
  void AttemptBootupCheckin();
  void OnBootupCheckinDone(bool success);
  // Logs the WARNING "Boot-up check-in waits: " + |why| unless |reason| (one of the
  // kBootupWaits… bits) was told before.
  void WarnBootupCheckinWaits(uint32_t reason, const std::string& why);
  static constexpr uint32_t kBootupWaitsForToken = 1;
  static constexpr uint32_t kBootupWaitsForConnection = 2;

  // Start-up completions.
  void OnResourceReconfigure(base::OnceClosure done);
  void OnDovecoteRegistrationDone();
  void OnSpeechProcessorStarted();
  void OnMicStateChanged();

  // Reconfiguration.
  void OnSpeechProcessorReconfigured(bool listening);
  void ForwardPipelineAsrEvent(int32_t kind, std::shared_ptr<const PipelineAsrEvent> event);
  void HandOverTimeZoneAndLocale(const InternalConfig& config);
  void LogSpeechProcessorConfig(const InternalConfig& config, bool listening);
  void OnUserInfoChanged();
  void QuerySettingsAfterUserChange();
  bool ListeningValue(const InternalConfig& config) const;
  InternalConfig CurrentConfig() const;

  LoggingManager* const logging_manager_;
  vocari::PlatformApi* const platform_api_;
  VocariManagerDebug* const vocari_manager_debug_;
  // Received with the other collaborators; no operation of the manager reads it.
  [[maybe_unused]] VocariManagerDebugHooks* const vocari_manager_debug_hooks_;
  CommunicationEntrypoint* communication_entrypoint_ = nullptr;
  CommunicationManager* call_controller_ = nullptr;
  std::unique_ptr<VocariDebugFacility> debug_facility_;
  DisplayConnection* display_connection_ = nullptr;
  std::vector<ConversationStateListener*> conversation_state_listeners_;
  std::vector<DeviceStateListener*> device_state_listeners_;
  std::vector<ActionModule*> host_action_modules_;
  std::unique_ptr<VocariDataDeleter> data_deleter_;
  // The key of this root's stored files, bound to its file provider from start-up
  // until every store has gone.
  std::unique_ptr<vocari::ScopedScrambledBlobKey> scrambling_key_;
  const base::scoped_refptr<base::SingleThreadTaskRunner> task_runner_;
  bool has_started_ = false;
  int32_t audio_feedback_data_duration_ms_ = 0;
  base::RepeatingCallback<void(int32_t, const std::string&)> pipeline_asr_event_callback_;
  bool pipeline_asr_events_enabled_ = false;
  const UserConfig user_config_str_;
  VocariManagerOptionsImpl options_;
  bool is_listening_enabled_ = false;
  bool face_enrollment_enabled_ = false;
  int32_t backend_type_ = 0;
  std::string glint_device_id_;
  std::vector<std::string> pending_experiment_ids_;
  std::vector<vocari::AuthToken> auth_tokens_;
  int32_t auth_error_ = 1;
  bool tokens_through_manager_ = false;
  bool bootup_checkin_pending_ = false;
  uint32_t bootup_waits_told_ = 0;  // kBootupWaits… bits already logged.

  // What direct calls read on other threads while the manager thread writes it.
  mutable base::Lock direct_lock_;
  std::string device_id_;                                       // Under |direct_lock_|.
  InternalConfig internal_config_;                              // Under |direct_lock_|.
  std::vector<vocari::AudioInput::Observer*> erased_audio_observers_;  // Under the lock.
  std::atomic<MediaManager*> media_manager_{nullptr};
  std::atomic<AlarmTimerManager*> alarm_timer_manager_{nullptr};

  std::unique_ptr<monitoring::MetricsManager> metrics_manager_;
  std::unique_ptr<AsrAudioInput> asr_audio_input_;
  std::unique_ptr<DeviceActionDispatcher> device_action_dispatcher_;
  std::unique_ptr<VocariServerSettings> server_settings_;
  net::BackoffEntry::Policy bootup_backoff_policy_;
  std::unique_ptr<net::BackoffEntry> bootup_backoff_;
  std::unique_ptr<PowerManager> power_manager_;
  std::unique_ptr<PowerTaskRunnerFactory> power_task_runner_factory_;
  base::Thread activity_thread_;
  base::Thread io_thread_;
  std::vector<std::unique_ptr<ActionModule>> built_in_modules_;
  std::vector<std::string> built_in_module_names_;  // One per built-in module.
  std::unique_ptr<DovecoteTidewireHandler> dovecote_handler_;
  const base::TimeDelta unregister_timeout_;

  // What the start-up creates, in creation order (destroyed in reverse).
  ManagerCollaborators collaborators_;
  base::scoped_refptr<base::SingleThreadTaskRunner> activity_task_runner_;
  base::scoped_refptr<base::SingleThreadTaskRunner> io_task_runner_;
  std::unique_ptr<monitoring::Subscription> speech_event_subscription_;
  std::unique_ptr<monitoring::Subscription> device_state_subscription_;
  std::unique_ptr<monitoring::Subscription> time_event_subscription_;
  std::unique_ptr<net::AddressTrackerLinux> address_tracker_;
  std::unique_ptr<ResourceManager> resource_manager_;
  std::unique_ptr<net::HttpConnectionFactory> http_connection_factory_;
  std::unique_ptr<net::ConnectionStatusChecker> connection_status_checker_;
  std::unique_ptr<EventLogger> event_logger_;
  std::unique_ptr<InteractionTracer> interaction_tracer_;
  std::unique_ptr<monitoring::StringVariable> startup_state_;
  std::unique_ptr<monitoring::StringVariable> latest_event_;
  std::unique_ptr<monitoring::EventPublisher> audio_streaming_publisher_;
  std::unique_ptr<CommonClockModule> common_clock_module_;
  std::unique_ptr<AudioOutputManager> audio_output_manager_;
  std::unique_ptr<UserInfoManager> user_info_manager_;
  std::unique_ptr<FaceInfoManager> face_info_manager_;
  std::unique_ptr<media::MediaManagerEntrypoint> media_manager_entrypoint_;
  std::unique_ptr<DisplayDelegate, DisplayDelegateDeleter> display_delegate_;
  std::unique_ptr<ActivityManagerEntryPoints> activity_manager_;
  std::unique_ptr<AlarmSoundPlayer> alarm_sound_player_;
  std::unique_ptr<TimeEventScheduler> time_event_scheduler_;
  std::unique_ptr<ModulePersistStore> module_persist_store_;
  std::unique_ptr<AlarmTimerManagerImpl> alarm_timer_manager_impl_;
  std::unique_ptr<vocari::AuthManager> auth_manager_;
  std::unique_ptr<TidewireDispatcher> tidewire_dispatcher_;
  TimerModule* timer_module_ = nullptr;  // One of |built_in_modules_|.
  std::unique_ptr<HaTidewireHandler> ha_tidewire_handler_;
  std::unique_ptr<ZeroStateSuggestionManager> zero_state_suggestion_manager_;
  std::unique_ptr<VocariTidewireHandler> vocari_tidewire_handler_;
  std::unique_ptr<SpeechProcessor> speech_processor_;
  std::unique_ptr<SetupMdnsController> setup_mdns_controller_;

  // The conversation turn, as the speech events report it.
  bool turn_in_progress_ = false;
  bool recognition_reported_ = false;
  int32_t trigger_source_ = 0;
  int32_t turn_origin_ = 0;
  // What the system provider was last given.
  std::string last_time_zone_;
  std::string last_locale_;
  unsigned pipeline_asr_error_count_ = 0;
  // Earcons being played, by a running number.
  std::map<int, std::unique_ptr<EarconPlayback>> earcons_;
  int next_earcon_id_ = 0;
  // Closed for 2 s after a preset was sent; shared by the three preset operations.
  bool preset_guard_closed_ = false;
  // Debug variables by name, made on first use.
  std::map<std::string, std::unique_ptr<monitoring::StringVariable>> debug_variables_;

  base::WeakPtr<VocariManagerImpl> weak_self_;
  base::WeakPtrFactory<VocariManagerImpl> weak_factory_{this};  // Last member.
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_VOCARI_MANAGER_IMPL_H_
