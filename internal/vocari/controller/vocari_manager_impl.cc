#include "internal/vocari/controller/vocari_manager_impl.h"

#include <algorithm>

#include "base/bind.h"
#include "base/callback_helpers.h"
#include "base/files/file_path.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/native_library.h"
#include "base/threading/thread_task_runner_handle.h"
#include "contrib/internal/kiln/kiln_listeners.h"
#include "contrib/platform/platform_api.h"
#include "contrib/platform/system_provider.h"
#include "internal/vocari/action/ha2/device_action_dispatcher.h"
#include "internal/vocari/config/vocari_server_settings.h"
#include "internal/vocari/controller/communication_entrypoint.h"
#include "internal/vocari/controller/factory_reset_wait.h"
#include "internal/vocari/controller/glint_api_delegate.h"
#include "internal/vocari/controller/tidewire/dovecote_tidewire_handler.h"
#include "internal/vocari/controller/vocari_data_deleter.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "internal/vocari/speech/asr_audio_input.h"
#include "shared/utils/bind_to_task_runner.h"
#include "shared/utils/log_helpers.h"

namespace vocari_client {

namespace {

// The boot-up check-in's retry schedule: 0.5 s, growing threefold, at most 5 min.
constexpr net::BackoffEntry::Policy kBootupBackoffPolicy = {
    /*num_errors_to_ignore=*/0,
    /*initial_delay_ms=*/500,
    /*multiply_factor=*/3.0,
    /*jitter_factor=*/0.1,
    /*maximum_backoff_ms=*/300000,
    /*entry_lifetime_ms=*/-1,
    /*always_use_initial_delay=*/false,
};

vocari::SystemProviderChild* PowerDelegateOf(vocari::PlatformApi* platform_api) {
  if (!platform_api) return nullptr;
  vocari::SystemProvider* system = platform_api->GetSystemProvider();
  return system ? system->GetPowerDelegate() : nullptr;
}

}  // namespace

VocariManagerImpl::VocariManagerImpl(LoggingManager* logging_manager,
                                     vocari::PlatformApi* platform_api,
                                     VocariManager* vocari_manager,
                                     VocariManagerInternal* vocari_manager_internal,
                                     VocariManagerDebug* vocari_manager_debug,
                                     VocariManagerDebugHooks* vocari_manager_debug_hooks,
                                     PowerManager::Observer* power_manager_observer,
                                     const UserConfig& user_config,
                                     ManagerCollaborators collaborators)
    : logging_manager_(logging_manager),
      platform_api_(platform_api),
      vocari_manager_debug_(vocari_manager_debug),
      vocari_manager_debug_hooks_(vocari_manager_debug_hooks),
      task_runner_(base::ThreadTaskRunnerHandle::Get()),
      user_config_str_(user_config),
      bootup_backoff_policy_(kBootupBackoffPolicy),
      activity_thread_("ActivityThread"),
      io_thread_("VocariIOThread"),
      unregister_timeout_(collaborators.unregister_timeout) {
  metrics_manager_ = std::make_unique<monitoring::MetricsManager>();
  if (collaborators.create_asr_audio_input)
    asr_audio_input_ = collaborators.create_asr_audio_input.Run();
  if (collaborators.create_device_action_dispatcher)
    device_action_dispatcher_ =
        collaborators.create_device_action_dispatcher.Run(metrics_manager_.get());
  bootup_backoff_ = std::make_unique<net::BackoffEntry>(&bootup_backoff_policy_);

  power_manager_ =
      std::make_unique<PowerManager>(PowerDelegateOf(platform_api_), power_manager_observer);
  power_task_runner_factory_ = std::make_unique<PowerTaskRunnerFactory>(power_manager_.get());

  CHECK(logging_manager_);
  CHECK(platform_api_);
  CHECK(user_config_str_.is_valid());

  SetVocariManager(vocari_manager);
  SetVocariManagerInternal(vocari_manager_internal);
  SetFileProvider(platform_api_);
  SetMetricsManager(metrics_manager_.get());

  server_settings_ = std::make_unique<VocariServerSettings>(this, task_runner_);

  LoadDebugLibrary();

  weak_self_ = weak_factory_.GetWeakPtr();
}

VocariManagerImpl::~VocariManagerImpl() {
  CHECK(task_runner_->BelongsToCurrentThread());
  // No task of ours runs from here on.
  weak_factory_.InvalidateWeakPtrs();
  // The start-up collaborators (speech processor, activity manager and the rest) are
  // absent until the start-up creates them; the members below go in reverse order of
  // declaration, the built-in modules last-created first.
  dovecote_handler_.reset();
  while (!built_in_modules_.empty()) built_in_modules_.pop_back();
  io_thread_.Stop();
  activity_thread_.Stop();
  power_task_runner_factory_.reset();
  power_manager_.reset();
  bootup_backoff_.reset();
  server_settings_.reset();
  device_action_dispatcher_.reset();
  asr_audio_input_.reset();
  // The deleter goes after every collaborator that might still write a file; the
  // metrics manager only holds memory.
  data_deleter_.reset();
  metrics_manager_.reset();
}

void VocariManagerImpl::LoadDebugLibrary() {
  std::string error;
  base::NativeLibrary library =
      base::LoadNativeLibrary(base::FilePath(kDebugLibraryName), &error);
  if (!library) {
    LOG(INFO) << "libvocari_debug not found, disabling debug features";
    return;
  }
  LOG(INFO) << "libvocari_debug found, enabling debug features";
  // The module stays loaded for the rest of the process: the facility's code lives
  // in it.
  auto load_debug_library_func = reinterpret_cast<LoadDebugLibraryFunction>(
      base::GetFunctionPointerFromNativeLibrary(library, "LoadDebugLibrary"));
  CHECK(load_debug_library_func);
  debug_facility_.reset(
      load_debug_library_func(logging_manager_, GetVocariManager(), vocari_manager_debug_,
                              platform_api_));
  CHECK(debug_facility_);
  LOG(INFO) << "Enabling PII logging";
  vocari::SetPiiLoggingEnabled(true);
}

// --- Public manager operations.

void VocariManagerImpl::Start(base::OnceClosure done) {
  CHECK(!has_started_);
  has_started_ = true;
  // The collaborators, the configuration and the device id come with the start-up.
  std::move(done).Run();
}

void VocariManagerImpl::RegisterDeviceActionHandler(
    const std::string& action_type, std::unique_ptr<DeviceActionHandler> handler) {
  if (!device_action_dispatcher_) return;  // |handler| is deleted here.
  // A refused handler comes back and is deleted here, on the manager thread.
  std::unique_ptr<DeviceActionHandler> refused =
      device_action_dispatcher_->RegisterHandler(action_type, std::move(handler));
}

void VocariManagerImpl::AddConversationStateListener(ConversationStateListener* listener) {
  conversation_state_listeners_.push_back(listener);
}

void VocariManagerImpl::AddDeviceStateListener(DeviceStateListener* listener) {
  device_state_listeners_.push_back(listener);
}

void VocariManagerImpl::EnableListening(bool enabled, base::OnceCallback<void(bool)> done) {}

void VocariManagerImpl::PlayAudioWithFocus(uint16_t resource_id, int32_t focus,
                                           base::OnceCallback<void(bool)> done) {}

void VocariManagerImpl::StopVocariInteractionInternal(bool flag) {}
void VocariManagerImpl::StopTopInteraction() {}
void VocariManagerImpl::StopAllInteractions() {}
void VocariManagerImpl::StopAllTts() {}
void VocariManagerImpl::StartPresetUpdateInteraction(const std::string& preset) {}
void VocariManagerImpl::StartPresetExecuteInteraction(const std::string& preset) {}
void VocariManagerImpl::StartPresetRemoveInteraction(const std::string& preset) {}

void VocariManagerImpl::SetAuthTokens(
    const std::vector<std::pair<std::string, std::string>>& tokens) {}

std::string VocariManagerImpl::GetDeviceId() const {
  base::AutoLock hold(direct_lock_);
  return device_id_;
}

MediaManager* VocariManagerImpl::GetMediaManager() const {
  return media_manager_.load(std::memory_order_acquire);
}

void VocariManagerImpl::FactoryReset(base::OnceClosure on_deleted) {
  CHECK(OnManagerThread());
  LOG(INFO) << "Factory Device Reset notification received.  Beginning reset and "
               "shutdown of VocariManager";
  // Nothing scheduled or posted earlier reaches the manager any more.
  weak_factory_.InvalidateWeakPtrs();
  if (!dovecote_handler_) {
    FinishFactoryReset(std::move(on_deleted));
    return;
  }
  // Deleting the manager cancels the HTTP requests still in flight, which would
  // leave the device registered; so the data goes only once the requests ended, or
  // after the time-out. The manager thread keeps running meanwhile.
  WaitForUnregistration(dovecote_handler_.get(), auth_tokens_, task_runner_,
                        unregister_timeout_,
                        base::BindOnce(&VocariManagerImpl::FinishFactoryReset,
                                       base::Unretained(this), std::move(on_deleted)));
}

void VocariManagerImpl::FinishFactoryReset(base::OnceClosure on_deleted) {
  // A deleter armed earlier runs now, and this one runs when the manager is gone.
  data_deleter_ = std::make_unique<VocariDataDeleter>(platform_api_);
  delete this;
  std::move(on_deleted).Run();
}

// --- Internal manager operations.

void VocariManagerImpl::SetOptions(const VocariManagerOptionsImpl& options,
                                   base::OnceCallback<void(bool)> done) {}

int VocariManagerImpl::GetUserCount() const { return 0; }

std::string VocariManagerImpl::GetVoiceGender() const {
  return GetVoiceName(server_settings_->voice_gender().value());
}

void VocariManagerImpl::ExecuteAction(const std::string& action_name,
                                      std::unique_ptr<ActionContext> context,
                                      ActionDoneCallback done) {}

void VocariManagerImpl::GetActionModuleContexts(
    const std::vector<std::string>& module_names,
    base::OnceCallback<void(const std::vector<ModuleContext>&)> done) {}

void VocariManagerImpl::RegisterActionModule(ActionModule* module) {
  host_action_modules_.push_back(module);
}

void VocariManagerImpl::SendVoicelessInteraction(const std::string& interaction,
                                                 const std::string& description,
                                                 const vocari::VoicelessOptions& options,
                                                 base::OnceCallback<void(bool)> done) {}

void VocariManagerImpl::SendExplicitAutomationRequest(
    const std::string& request, base::OnceCallback<void(const std::string&)> done) {}

void VocariManagerImpl::SetDisplayConnection(DisplayConnection* connection) {
  display_connection_ = connection;
}

void VocariManagerImpl::SetBackendType(int32_t backend_type) { backend_type_ = backend_type; }

void VocariManagerImpl::AddExtraExperimentIds(const std::vector<std::string>& experiment_ids) {
  // Until the start-up hands them to the activity manager.
  pending_experiment_ids_.insert(pending_experiment_ids_.end(), experiment_ids.begin(),
                                 experiment_ids.end());
}

void VocariManagerImpl::SnoozeAlarm() {}
void VocariManagerImpl::StopFocusedAlarm() {}
void VocariManagerImpl::StopRingingAlarm() {}
void VocariManagerImpl::StartVocariInteractionWithFaceId(int32_t kind,
                                                         const std::string& face_id,
                                                         float score) {}
void VocariManagerImpl::StartVocariInteractionWithRemoteMic(const std::string& source) {}
void VocariManagerImpl::SendTextQuery(const std::string& query) {}
void VocariManagerImpl::SendTextQueryWithClientDiscourseContext(
    const std::string& query, const std::string& discourse_context) {}
void VocariManagerImpl::SendGetSettingsUiRequest(
    const std::string& request, const std::string& user_id,
    base::OnceCallback<void(const SonderRequestResult&)> done) {}
void VocariManagerImpl::SendUpdateSettingsUiRequest(
    const std::string& request, const std::string& user_id,
    base::OnceCallback<void(const SonderRequestResult&)> done) {}
void VocariManagerImpl::SendZeroStateRequest(
    const std::string& request, const std::string& user_id,
    base::OnceCallback<void(const SonderRequestResult&)> done) {}
void VocariManagerImpl::SendScreenContextRequest(const std::vector<std::string>& contexts) {}
void VocariManagerImpl::PlayTtsText(const std::string& text, const std::string& second_text,
                                    base::OnceCallback<void(bool)> done) {}
void VocariManagerImpl::RegisterTidewireCallback(
    const std::string& owner_id, const std::string& data_key,
    base::RepeatingCallback<void(const std::string&, const std::string&)> callback) {}
void VocariManagerImpl::UnregisterTidewireCallback(const std::string& owner_id) {}
void VocariManagerImpl::SetPlayMediaArgsFallback(
    base::RepeatingCallback<void(const std::string&)> fallback) {}
void VocariManagerImpl::StartSpeakerIdEnrollment(
    const SpeakerIdEnrollmentConfig& config,
    base::RepeatingCallback<void(const SpeakerIdEnrollmentStatus&)> callback) {}
void VocariManagerImpl::StopSpeakerIdEnrollment(base::OnceClosure done) {}

AlarmTimerManager* VocariManagerImpl::GetAlarmTimerManager() const {
  return alarm_timer_manager_.load(std::memory_order_acquire);
}

// --- Extended manager operations.

void VocariManagerImpl::SetAuthError(int32_t error) {
  // Kept for the managers the start-up creates.
  auth_error_ = error;
}

void VocariManagerImpl::FetchEnrollmentData(const std::string& user_id,
                                            const std::string& fetch_key,
                                            base::OnceCallback<void(int32_t, bool)> done) {}

void VocariManagerImpl::SetFaceEnrollmentEnable(bool enabled) {
  face_enrollment_enabled_ = enabled;
}

void VocariManagerImpl::FetchFaceEnrollmentData(const std::string& user_id,
                                                const std::string& fetch_key) {}

bool VocariManagerImpl::IsSpeakerIdSupported() const { return false; }

void VocariManagerImpl::SetGlintDeviceId(const std::string& id) { glint_device_id_ = id; }

void VocariManagerImpl::EnableAudioFeebackDataLogging(bool enabled) {
  audio_feedback_data_duration_ms_ = enabled ? 90000 : 0;
}

void VocariManagerImpl::CallRequestStart(base::OnceCallback<void(bool)> done) {}
void VocariManagerImpl::CallRequestEnd(base::OnceCallback<void(bool)> done) {}
void VocariManagerImpl::SetBolderOrientation(uint32_t orientation) {}

void VocariManagerImpl::AddErasedAudioInputObserver(vocari::AudioInput::Observer* observer) {
  base::AutoLock hold(direct_lock_);
  erased_audio_observers_.push_back(observer);
}

void VocariManagerImpl::AddAsrAudioObserver(vocari::AudioInput::Observer* observer) {
  if (asr_audio_input_) asr_audio_input_->AddObserver(observer);
}

void VocariManagerImpl::SetCommunicationEntrypoint(CommunicationEntrypoint* entrypoint) {
  communication_entrypoint_ = entrypoint;
  call_controller_ = entrypoint ? entrypoint->GetCallController() : nullptr;
}

void VocariManagerImpl::PlayTts(uint16_t resource_id, base::OnceCallback<void(bool)> done) {}

CameraDataUploadHandler* VocariManagerImpl::CreateCameraDataUploadHandler(
    base::OnceCallback<void(bool)> result) {
  return nullptr;
}

void VocariManagerImpl::GetTtsResourcePack(std::string* out) const {}
void VocariManagerImpl::OverrideTtsResourcePack(const std::string& url) {}

// --- Debug commands.

void VocariManagerImpl::DebugOnConfigUpdated(const InternalConfig& config,
                                             base::OnceCallback<void(bool)> done) {}

bool VocariManagerImpl::DebugGetVariableValuesJson(std::string* out) {
  return metrics_manager_->GetVariableValuesJson(out);
}

bool VocariManagerImpl::DebugGetVariableTypesJson(std::string* out) {
  return metrics_manager_->GetVariableTypesJson(out);
}

bool VocariManagerImpl::DebugResetUserEnrollmentState(const std::string& user_id) {
  return false;
}

void VocariManagerImpl::DebugUnenrollUser(const std::string& user_id) {}
void VocariManagerImpl::DebugRestartProcessing(base::OnceCallback<void(bool)> done) {}
void VocariManagerImpl::DebugStartRecording(const std::string& base_path, int32_t duration_s) {}
void VocariManagerImpl::DebugStopRecording() {}
void VocariManagerImpl::DebugSimulateHotword(bool flag) {}
void VocariManagerImpl::DebugVolumeUp() {}
void VocariManagerImpl::DebugVolumeDown() {}
void VocariManagerImpl::DebugSetVolume(float volume) {}
std::string VocariManagerImpl::DebugGetInteractionsJson() const { return std::string(); }
std::string VocariManagerImpl::DebugGetRecognizedText() const { return std::string(); }
std::string VocariManagerImpl::DebugGetUiEventsJson() const { return std::string(); }
void VocariManagerImpl::DebugClearInteractionTracerReport() {}
void VocariManagerImpl::DebugNotifyFinishedPlayingAudio() {}
void VocariManagerImpl::DebugNotifyLoopbackHasAudio() {}
void VocariManagerImpl::DebugNotifyLoopbackReaderStopping() {}

void VocariManagerImpl::DebugGetInternalConfig(InternalConfig* out) const {
  base::AutoLock hold(direct_lock_);
  *out = internal_config_;
}

void VocariManagerImpl::DebugReconfigure(const std::string& reason,
                                         const InternalConfig& config,
                                         base::OnceCallback<void(bool)> done) {}
void VocariManagerImpl::DebugSetPipelineAsrEventCallback(
    base::RepeatingCallback<void(int32_t, const std::string&)> callback) {}
void VocariManagerImpl::DebugEnablePipelineAsrEvents() {}
void VocariManagerImpl::DebugSetDebugAudioInput(vocari::AudioInput* audio_input) {}

void VocariManagerImpl::RegisterUriPath(const std::string& path,
                                        VocariDebugFacility::UriHandler handler,
                                        const std::vector<int32_t>& values) {
  if (debug_facility_) debug_facility_->RegisterUriPath(path, std::move(handler), values);
}

void VocariManagerImpl::SetDebugVariable(const std::string& name, const std::string& value) {}

void VocariManagerImpl::AttemptReconfigure(const std::string& reason, base::OnceClosure done) {}

// --- vocari::AuthDelegate.

net::ConnectionStatus VocariManagerImpl::GetConnectionStatus() {
  // The checker comes with the start-up.
  return net::ConnectionStatus::UNKNOWN;
}

void VocariManagerImpl::UpdateTokens(const std::vector<vocari::AuthToken>& tokens) {
  if (!OnManagerThread()) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("UpdateTokens"),
                           base::BindOnce(&VocariManagerImpl::UpdateTokens, weak_self_, tokens));
    return;
  }
  // The fan-out to the collaborators comes with the start-up.
}

void VocariManagerImpl::OnStoredUsersLoaded() {}

// --- LibvocariRuntime.

void VocariManagerImpl::ApplyVocariServerSettingsUpdate() {}
void VocariManagerImpl::DisplayConnectionCapabilitiesChanged() {}
void VocariManagerImpl::RefreshEnrollmentData(const std::string& user_id) {}
void VocariManagerImpl::RefreshFaceEnrollmentData() {}
void VocariManagerImpl::UploadFeedbackAudioData(const std::string& feedback_id) {}
void VocariManagerImpl::StartVocariInteractionInternal(bool end_user_session) {}

void VocariManagerImpl::RemoveExtraExperimentIds(const std::vector<std::string>& experiment_ids) {
  if (!OnManagerThread()) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("RemoveExtraExperimentIds"),
                           base::BindOnce(&VocariManagerImpl::RemoveExtraExperimentIds,
                                          weak_self_, experiment_ids));
    return;
  }
  for (const std::string& id : experiment_ids) {
    pending_experiment_ids_.erase(
        std::remove(pending_experiment_ids_.begin(), pending_experiment_ids_.end(), id),
        pending_experiment_ids_.end());
  }
}

void VocariManagerImpl::SynthesizeAndPlayTts(const std::string& serialized_request,
                                             base::OnceCallback<void(bool)> done) {}

bool VocariManagerImpl::ConvertToCommonTime(int64_t local_time, int64_t* common_time,
                                            int64_t* error_estimate) {
  // The common-clock module comes with the start-up.
  return false;
}

bool VocariManagerImpl::GetSystemProviderState(uint8_t* state, int32_t* level) {
  vocari::SystemProvider* system = platform_api_->GetSystemProvider();
  if (!system) return false;
  vocari::BatteryState battery;
  const bool known = system->GetBatteryState(&battery);
  *state = battery.state;
  *level = battery.level;
  return known;
}

bool VocariManagerImpl::GetGlintApiDelegateState() {
  return HasGlintApiDelegate() && GetGlintApiDelegate()->GetState();
}

void VocariManagerImpl::StopAlarm() {}
void VocariManagerImpl::StartVocariInteractionInStorybooksMode() {}
void VocariManagerImpl::EndUserSession() {}

void VocariManagerImpl::PerformSoftReset() {
  // Ringing, scheduled time events, the event logger's cookie and the conversation
  // context come with the start-up's collaborators. The host's own modules keep
  // their state.
  for (const std::unique_ptr<ActionModule>& module : built_in_modules_) module->OnSoftReset();
  AttemptReconfigure("PerformSoftReset", base::DoNothing());
}

// --- net::ConnectionStatusChecker::Observer.

void VocariManagerImpl::OnConnectionStatusChanged(net::ConnectionStatus old_status,
                                                  net::ConnectionStatus new_status) {}

// --- Test access.

void VocariManagerImpl::SetDovecoteHandlerForTesting(
    std::unique_ptr<DovecoteTidewireHandler> handler) {
  dovecote_handler_ = std::move(handler);
}

void VocariManagerImpl::AddBuiltInModuleForTesting(std::unique_ptr<ActionModule> module) {
  built_in_modules_.push_back(std::move(module));
}

}  // namespace vocari_client
