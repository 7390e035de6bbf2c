/*
 * Runs the assistant's life from one manager thread. The constructor keeps the configuration and
 * the optional factories, Start builds the components in dependency order, and the destructor
 * takes them down so that users go before what they use. Speech, device and time events arrive
 * from the metrics bus and are passed to listeners, while operations go on to the activity manager
 * or the speech processor. Configuration changes after Start go through ReconfigureInternal, which
 * stores the shared copy under direct_lock_ and hands it round. A component may be absent, so most
 * operations test its pointer first.
 */
#include "internal/vocari/controller/vocari_manager_impl.h"

#include <algorithm>
#include <optional>
#include <sstream>

#include "base/bind.h"
#include "base/callback_helpers.h"
#include "base/files/file_path.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/native_library.h"
#include "base/threading/thread_task_runner_handle.h"
#include "base/time/clock.h"
#include "contrib/internal/kiln/kiln_listeners.h"
#include "contrib/platform/audio/audio_output.h"
#include "contrib/platform/auth_provider.h"
#include "contrib/platform/network_provider.h"
#include "contrib/platform/platform_api.h"
#include "contrib/platform/portable_callback.h"
#include "contrib/platform/system_provider.h"
#include "internal/net/base/address_tracker_netlink.h"
#include "internal/net/http/http_connection.h"
#include "internal/vocari/action/common_clock/common_clock_module.h"
#include "internal/vocari/action/conversation_context.h"
#include "internal/vocari/action/ha2/device_action_dispatcher.h"
#include "internal/vocari/action/module_persist_store.h"
#include "internal/vocari/action/action_result.h"
#include "internal/vocari/action/noop_module.h"
#include "internal/vocari/action/time/timer_module.h"
#include "internal/vocari/activity/activity_manager_entry_points.h"
#include "internal/vocari/audio_output/audio_output_manager.h"
#include "internal/vocari/audio_output/audio_output_stream_owner.h"
#include "internal/vocari/audio_output/output_stream_types.h"
#include "internal/vocari/config/action_context.h"
#include "internal/vocari/config/vocari_manager_delegate.h"
#include "internal/vocari/config/vocari_server_settings.h"
#include "internal/vocari/controller/alarm_timer_manager_impl.h"
#include "internal/vocari/controller/camera_data_upload_handler/camera_data_upload_handler.h"
#include "internal/vocari/controller/communication_entrypoint.h"
#include "internal/vocari/controller/default_config_factory.h"
#include "internal/vocari/controller/factory_reset_wait.h"
#include "internal/vocari/controller/glint_api_delegate.h"
#include "internal/vocari/controller/tidewire/dovecote_tidewire_handler.h"
#include "internal/vocari/controller/tidewire/ha_tidewire_handler.h"
#include "internal/tidewire/tidewire_dispatcher.h"
#include "internal/vocari/controller/tidewire/vocari_tidewire_handler.h"
#include "internal/vocari/controller/vocari_data_deleter.h"
#include "internal/vocari/controller/zero_state_suggestion_manager/zero_state_suggestion_manager.h"
#include "internal/vocari/display/display_delegate.h"
#include "internal/vocari/display/display_forwarding_module.h"
#include "internal/vocari/media/media_manager_impl.h"
#include "internal/vocari/monitoring/event_logger.h"
#include "internal/vocari/monitoring/interaction_tracer.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "internal/vocari/monitoring/monitoring_event.h"
#include "internal/vocari/monitoring/variable_base.h"
#include "internal/vocari/resources/resource_manager.h"
#include "internal/vocari/scheduler/alarm_sound_player.h"
#include "internal/vocari/scheduler/time_event_scheduler.h"
#include "internal/vocari/scheduler/time_event_type.h"
#include "internal/vocari/setup/setup_mdns_controller/setup_mdns_controller.h"
#include "internal/vocari/speech/asr_audio_input.h"
#include "internal/vocari/speech/speech_input_controller.h"
#include "internal/vocari/speech/speech_processor.h"
#include "internal/vocari/face/face_info_manager.h"
#include "internal/vocari/users/user_info_manager.h"
#include "internal/sonderclient/proto/synthesizer.pb.h"
#include "shared/auth/auth_manager.h"
#include "shared/proto/client_input.pb.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/device_config.pb.h"
#include "shared/proto/preset_input.pb.h"
#include "shared/proto/text_input.pb.h"
#include "shared/proto/typed_value.h"
#include "shared/utils/bind_to_task_runner.h"
#include "shared/utils/log_helpers.h"
#include "shared/utils/scrambled_blob/scrambled_blob.h"
#include "shared/utils/voiceless_options.h"

namespace vocari_client {

using monitoring::DeviceStateEvent;
using monitoring::SpeechProcessorEvent;
using monitoring::TimeEventSchedulerEvent;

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

constexpr char kBootupInputName[] = "libvocari.BOOTUP";
constexpr char kBootupDescription[] = "boot-up check-in";
// Both are resource ids that OnSpeechProcessorEvent hands to PlayAudioWithFocus: 4 when the
// microphone opens and 5 when speech is endpointed, each only while its beep setting is on.
constexpr int32_t kHotwordEarcon = 4;
constexpr int32_t kEndpointEarcon = 5;
// The trigger source of a storybooks turn.
constexpr int32_t kStorybooksTriggerSource = 7;
// Sent by StopVocariInteractionInternal when a conversation is cut off before its context counts
// as finished.
constexpr char kCancelConversationInput[] = "physical_control.CANCEL_CONVERSATION";

// The configuration the manager keeps: |config|, with the test's push endpoints when
// it set them.
UserConfig WithPushServerOverrides(
    const UserConfig& config, const std::optional<UserConfig::PushServerOverrides>& overrides) {
  // The caller's object is const, so the overrides go into a copy; without overrides the copy
  // equals the input.
  UserConfig result(config);
  if (overrides) result.SetPushServerOverridesForTesting(*overrides);
  return result;
}

// Either missing step yields null instead of a crash. The constructor depends on this: it calls
// here to build the power manager before its own CHECK on platform_api_ has run.
vocari::SystemProviderChild* PowerDelegateOf(vocari::PlatformApi* platform_api) {
  if (!platform_api) return nullptr;
  vocari::SystemProvider* system = platform_api->GetSystemProvider();
  return system ? system->GetPowerDelegate() : nullptr;
}

// The mic-state observer handed to the system provider: each notice goes to the
// manager thread, where a manager that is gone drops it.
struct MicStateObserver {
  // A counted reference, so posting stays valid however long the system provider keeps this
  // record.
  base::scoped_refptr<base::SingleThreadTaskRunner> task_runner;
  // Bound to the manager's weak pointer, which turns a late notice into a task that does nothing.
  // It is a repeating closure because one registration reports many changes.
  base::RepeatingClosure on_change;
};

// May run on whatever thread the provider uses. It touches nothing of the manager and only posts a
// copy of the closure, because a weak pointer may be tested only on the thread that owns it.
void RunMicStateObserver(void* data) {
  auto* observer = static_cast<MicStateObserver*>(data);
  observer->task_runner->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("operator()"),
                                  observer->on_change);
}

// Balances the plain new in Start: the callback given to the provider carries this function next
// to the record, so the record lives as long as that callback needs it.
void FreeMicStateObserver(void* data) { delete static_cast<MicStateObserver*>(data); }

// The display delegate takes its tokens as plain pairs. The user id comes first and the token
// second, in the order of the list; SetAuthTokens converts the host's pairs the other way round
// with the same layout.
std::vector<std::pair<std::string, std::string>> ToPairs(
    const std::vector<vocari::AuthToken>& tokens) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(tokens.size());
  for (const vocari::AuthToken& token : tokens) pairs.emplace_back(token.user_id, token.token);
  return pairs;
}

}  // namespace

// One earcon being played: the focus it holds and its stream.
struct VocariManagerImpl::EarconPlayback {
  // Stays null when the caller asked for focus 0. Members are destroyed in reverse order of
  // declaration, so the stream below ends first and the focus is given back after it.
  std::unique_ptr<AudioFocusHolder> focus;
  std::unique_ptr<AudioOutputStreamOwner> stream;
};

// Has to run on the manager thread, whose runner is captured here as task_runner_. Two members
// read from collaborators, the push overrides and the time-out, so both must be initialized before
// collaborators_ moves it away. C++ initializes members in the order the class declares them, not
// in the order of this list, so reordering the declarations can break this.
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
      user_config_str_(WithPushServerOverrides(user_config, collaborators.push_server_overrides)),
      bootup_backoff_policy_(kBootupBackoffPolicy),
      activity_thread_("ActivityThread"),
      io_thread_("VocariIOThread"),
      unregister_timeout_(collaborators.unregister_timeout),
      collaborators_(std::move(collaborators)) {
  // Comes first because the device action dispatcher below receives its pointer; the destructor
  // accordingly keeps it until the components that publish or subscribe have gone.
  metrics_manager_ = std::make_unique<monitoring::MetricsManager>();
  // Existing from construction on, the ASR audio input lets AddAsrAudioObserver accept observers
  // before Start. The speech processor receives the same object when it is created.
  if (collaborators_.create_asr_audio_input) {
    asr_audio_input_ = collaborators_.create_asr_audio_input.Run();
    if (asr_audio_input_) Journal("AsrAudioInput");
  }
  // Built before Start as well, so RegisterDeviceActionHandler can collect handlers early;
  // RegisterModules later makes the dispatcher known to the activity manager.
  if (collaborators_.create_device_action_dispatcher) {
    device_action_dispatcher_ =
        collaborators_.create_device_action_dispatcher.Run(metrics_manager_.get());
    if (device_action_dispatcher_) Journal("DeviceActionDispatcher");
  }
  // The entry keeps a pointer to the policy instead of a copy, which is why the policy is a member
  // and why the destructor drops the entry explicitly while the policy is still there.
  bootup_backoff_ =
      std::make_unique<net::BackoffEntry>(&bootup_backoff_policy_, collaborators_.tick_clock);

  power_manager_ =
      std::make_unique<PowerManager>(PowerDelegateOf(platform_api_), power_manager_observer);
  power_task_runner_factory_ = std::make_unique<PowerTaskRunnerFactory>(power_manager_.get());

  // A missing logging manager, a missing platform or a configuration that is not valid stops the
  // process here, before the manager is entered in the registry below.
  CHECK(logging_manager_);
  CHECK(platform_api_);
  CHECK(user_config_str_.is_valid());

  // These registrations precede LoadDebugLibrary, which already calls GetVocariManager; the
  // factories used in Start rely on GetVocariManagerInternal in the same way.
  SetVocariManager(vocari_manager);
  SetVocariManagerInternal(vocari_manager_internal);
  SetFileProvider(platform_api_);
  SetMetricsManager(metrics_manager_.get());

  // Lives from here until late in the destructor, which is what lets GetVoiceGender and the
  // configuration factory calls use it without a test.
  server_settings_ = std::make_unique<VocariServerSettings>(this, task_runner_);

  LoadDebugLibrary();

  // Posted tasks and bus subscriptions bind copies of this pointer, so a single InvalidateWeakPtrs
  // call, in FactoryReset or in the destructor, drops them together.
  weak_self_ = weak_factory_.GetWeakPtr();
}

// Must run on the manager thread, where the weak pointers and the unguarded members belong. The
// order of the steps is the contract: a user goes before what it uses, and a thread stops before
// the objects its tasks touch are deleted. When a component is added to Start, its place here has
// to be chosen by the same rule.
VocariManagerImpl::~VocariManagerImpl() {
  CHECK(task_runner_->BelongsToCurrentThread());
  // The manager stops observing first, so a status change during the teardown cannot reach
  // OnConnectionStatusChanged and send a check-in through components that are going away.
  if (connection_status_checker_) connection_status_checker_->RemoveObserver(this);
  // The processor stops listening here, while everything it feeds still exists; it
  // lives on the activity thread and is deleted there.
  if (speech_processor_) {
    // A speech processor is made only after Start has set activity_task_runner_, so the runner
    // used for the deletion below needs no test of its own.
    speech_processor_->Shutdown();
    Journal("~SpeechProcessor");
    activity_task_runner_->DeleteSoon(FROM_HERE_WITH_EXPLICIT_FUNCTION("~VocariManagerImpl"),
                                      std::move(speech_processor_));
  }
  // The activity manager shuts its activities down on the activity thread and waits;
  // the modules it holds go after it.
  Destroy("ActivityManager", &activity_manager_);

  // The rest in reverse order of creation. No task of ours runs from here on.
  weak_factory_.InvalidateWeakPtrs();
  // Dropping these records gives back the focus holders and streams while the audio output manager
  // that issued them still exists; it is destroyed further down.
  earcons_.clear();
  Destroy("ZeroStateSuggestionManager", &zero_state_suggestion_manager_);
  Destroy("VocariTidewireHandler", &vocari_tidewire_handler_);
  Destroy("HaTidewireHandler", &ha_tidewire_handler_);
  Destroy("DovecoteTidewireHandler", &dovecote_handler_);
  Destroy("TidewireDispatcher", &tidewire_dispatcher_);
  // Only a view of an entry in built_in_modules_, so it is cleared before the loop below deletes
  // that entry.
  timer_module_ = nullptr;
  // Takes modules from the back, so they go in the reverse of the order AddBuiltInModule stored
  // them. The two vectors run in step, one name per module, and the name is copied before the pops
  // because the journal entry is written once the module has gone.
  while (!built_in_modules_.empty()) {
    const std::string name = built_in_module_names_.back();
    built_in_modules_.pop_back();
    built_in_module_names_.pop_back();
    Journal("~" + name);
  }
  // GetAlarmTimerManager reads this atomic, so it is nulled before the object is deleted and later
  // calls get null instead of a dangling pointer.
  alarm_timer_manager_.store(nullptr, std::memory_order_release);
  Destroy("AlarmTimerManager", &alarm_timer_manager_impl_);
  // The same order as for the alarm timer manager, here for GetMediaManager and
  // SetPlayMediaArgsFallback.
  media_manager_.store(nullptr, std::memory_order_release);
  Destroy("MediaManager", &media_manager_entrypoint_);
  Destroy("AuthManager", &auth_manager_);
  Destroy("SetupMdnsController", &setup_mdns_controller_);
  Destroy("ModulePersistStore", &module_persist_store_);
  Destroy("TimeEventScheduler", &time_event_scheduler_);
  Destroy("AlarmSoundPlayer", &alarm_sound_player_);
  // Its deleter hands it to its own runner (the activity thread, still running).
  Destroy("DisplayDelegate", &display_delegate_);
  Destroy("FaceInfoManager", &face_info_manager_);
  Destroy("UserInfoManager", &user_info_manager_);
  Destroy("AudioOutputManager", &audio_output_manager_);
  Destroy("CommonClockModule", &common_clock_module_);
  Destroy("AudioStreamingEvent", &audio_streaming_publisher_);
  // The variables were created on the metrics manager, so they are released while it still exists.
  debug_variables_.clear();
  latest_event_.reset();
  startup_state_.reset();
  Journal("~Variables");
  // The tracer points into the event logger.
  Destroy("InteractionTracer", &interaction_tracer_);
  Destroy("EventLogger", &event_logger_);
  // The I/O thread still watches the address tracker's socket and may run the
  // checker's and the factory's work: it stops before they go.
  io_thread_.Stop();
  Journal("~VocariIOThread");
  Destroy("ConnectionStatusChecker", &connection_status_checker_);
  Destroy("HttpConnectionFactory", &http_connection_factory_);
  Destroy("ResourceManager", &resource_manager_);
  Destroy("AddressTrackerLinux", &address_tracker_);
  // Events that arrived since the weak pointers were invalidated have been dropped already. The
  // subscriptions themselves still have to end before the metrics manager that issued them.
  time_event_subscription_.reset();
  device_state_subscription_.reset();
  speech_event_subscription_.reset();
  Journal("~Subscriptions");
  // Runs what was posted to it, the speech processor's deletion included.
  activity_thread_.Stop();
  Journal("~ActivityThread");
  // Was built on the power manager's pointer, so it has to go before the power manager does.
  power_task_runner_factory_.reset();
  Destroy("PowerManager", &power_manager_);
  bootup_backoff_.reset();
  Destroy("VocariServerSettings", &server_settings_);
  Destroy("DeviceActionDispatcher", &device_action_dispatcher_);
  Destroy("AsrAudioInput", &asr_audio_input_);
  Destroy("MetricsManager", &metrics_manager_);
  // Released after the components above, so this root's key stays in force throughout their
  // teardown.
  scrambling_key_.reset();
  // Last: its destruction deletes the stored data when a factory reset armed it,
  // after every collaborator that might still write a file has gone.
  if (data_deleter_) Destroy("VocariDataDeleter", &data_deleter_);
}

// The journal entry is written after the reset, so it shows that the deleter has run; for a
// deleter that merely queues the work, as the display delegate's does, the object may live a
// little longer. The pointer itself is null before the deleter is called. An empty member leaves
// no entry.
template <typename T, typename D>
void VocariManagerImpl::Destroy(const char* name, std::unique_ptr<T, D>* member) {
  if (!*member) return;
  member->reset();
  Journal(std::string("~") + name);
}

// The library is optional and its absence is normal: the manager then runs without a debug
// facility, and the code tests debug_facility_ before using it. Once the library is found, though,
// it has to export the entry function and return a facility, or the CHECKs stop the process.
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
  // Ownership of the returned object passes to debug_facility_ here, and the CHECK below catches a
  // library that returned nothing.
  debug_facility_.reset(
      load_debug_library_func(logging_manager_, GetVocariManager(), vocari_manager_debug_,
                              platform_api_));
  CHECK(debug_facility_);
  LOG(INFO) << "Enabling PII logging";
  // From here on SendTextQuery writes the query text to the log and LogSpeechProcessorConfig the
  // device ids, because both ask IsPiiLoggingEnabled first.
  vocari::SetPiiLoggingEnabled(true);
}

// Entries are written in the order in which components appear and go, so moving a step in Start or
// in the destructor changes the sequence that a reader of the journal sees.
void VocariManagerImpl::Journal(const std::string& entry) {
  AppendToJournal(collaborators_.journal, entry);
}

// --- Start-up.

void VocariManagerImpl::Start(base::OnceClosure done) {
  // Start may be called once in the life of a manager; a second call stops the process.
  CHECK(!has_started_);
  // Set before anything is built, since the ReconfigureInternal call near the end would otherwise
  // turn back at its first test. From here EnableListening and SetOptions also act on components
  // instead of only storing values.
  has_started_ = true;

  // Runs before any component is built, because the display delegate, the activity manager, the
  // alarm timer manager and the speech processor all receive its runner.
  CHECK(activity_thread_.Start());
  activity_task_runner_ = activity_thread_.task_runner();
  Journal("ActivityThread");

  // All three subscriptions deliver on task_runner_, so their handlers run on the manager thread
  // and may use its state without a lock. They are made ahead of the components, so events
  // published while those start up are not missed; the handlers therefore have to cope with null
  // components.
  speech_event_subscription_ = metrics_manager_->Subscribe<SpeechProcessorEvent>(
      base::BindRepeating(&VocariManagerImpl::OnSpeechProcessorEvent, weak_self_), task_runner_);
  device_state_subscription_ = metrics_manager_->Subscribe<DeviceStateEvent>(
      base::BindRepeating(&VocariManagerImpl::OnDeviceStateEvent, weak_self_), task_runner_);
  time_event_subscription_ = metrics_manager_->Subscribe<TimeEventSchedulerEvent>(
      base::BindRepeating(&VocariManagerImpl::OnTimeEventSchedulerEvent, weak_self_),
      task_runner_);
  Journal("Subscriptions");

  // Only created here. Its Init is posted to the I/O thread further down, once that thread is
  // running.
  if (collaborators_.create_address_tracker) {
    address_tracker_ = collaborators_.create_address_tracker.Run();
    Journal("AddressTrackerLinux");
  }

  // Assembled on the side from the user configuration, the options and the server settings.
  // internal_config_ changes only at the commit step below, so a direct reader does not see a
  // half-filled configuration.
  InternalConfig new_config;
  DefaultConfigFactory::FillInternalConfig(user_config_str_, options_, server_settings_.get(),
                                           &new_config, platform_api_,
                                           static_cast<ReleaseType>(backend_type_),
                                           glint_device_id_);
  Journal("InternalConfig");

  {
    // GetDeviceId may be called from any thread, hence the lock. The id is stored before |done|
    // runs, so the host can ask for it from its completion.
    base::AutoLock hold(direct_lock_);
    device_id_ = new_config.libvocari_id;
  }
  {
    // Each root has its own device id, so the key goes with this root's file provider
    // rather than with the process.
    const std::string key =
        BuildScramblingKey(new_config.libvocari_id, collaborators_.scrambling_key_text,
                           collaborators_.scrambling_key_table);
    if (!key.empty()) {
      scrambling_key_ = std::make_unique<vocari::ScopedScrambledBlobKey>(
          platform_api_->GetFileProvider(), key);
    }
  }
  Journal("DeviceId");

  // |done| runs before most components are built: it tells its caller that the device id is
  // available, not that the device listens. Device state listeners hear of the finished start-up
  // later, through OnStartFinished, once the boot-up check-in has succeeded.
  std::move(done).Run();
  Journal("Done");

  LOG(INFO) << "Starting libvocari";

  // The reconfigure callback returns through the manager thread, so a resource change ends in
  // AttemptReconfigure there, whatever thread noticed it.
  if (collaborators_.create_resource_manager) {
    resource_manager_ = collaborators_.create_resource_manager.Run(
        this, new_config.audio_input.disable_hotword,
        BindToTaskRunner(task_runner_,
                         base::BindRepeating(&VocariManagerImpl::OnResourceReconfigure,
                                             weak_self_)));
    Journal("ResourceManager");
  }

  if (debug_facility_)
    debug_facility_->SetDebugServerPort(user_config_str_.debug().server_port.value());

  if (collaborators_.create_http_connection_factory) {
    http_connection_factory_ =
        collaborators_.create_http_connection_factory.Run(power_task_runner_factory_.get());
    Journal("HttpConnectionFactory");
  }

  // Follows the address tracker and the HTTP factory because it takes both pointers; either can be
  // null when its factory was not supplied.
  if (collaborators_.create_connection_status_checker) {
    connection_status_checker_ = collaborators_.create_connection_status_checker.Run(
        address_tracker_.get(), platform_api_->GetNetworkProvider(),
        http_connection_factory_.get());
    // Observing from the start means that a check-in waiting for the network goes out through
    // OnConnectionStatusChanged as soon as the status becomes CONNECTED.
    if (connection_status_checker_) connection_status_checker_->AddObserver(this);
    Journal("ConnectionStatusChecker");
  }

  // An I/O message pump is needed because the address tracker watches its socket from this thread.
  // A stack size of 0 selects the platform's default.
  base::Thread::Options thread_options(base::MessagePumpType::IO, 0);
  // A refused real-time priority is only a warning (logged by the thread itself).
  thread_options.priority = base::ThreadPriority::REALTIME_AUDIO;
  CHECK(io_thread_.StartWithOptions(thread_options));
  io_task_runner_ = io_thread_.task_runner();
  Journal("VocariIOThread");

  if (address_tracker_) {
    // Unretained holds here because the destructor stops the I/O thread before it deletes the
    // address tracker.
    io_task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("Start"),
                              base::BindOnce(&net::AddressTrackerLinux::Init,
                                             base::Unretained(address_tracker_.get())));
    Journal("AddressTrackerStart");
  }

  if (collaborators_.create_event_logger) {
    event_logger_ = collaborators_.create_event_logger.Run(new_config,
                                                           http_connection_factory_.get());
    Journal("EventLogger");
  }

  // A component whose factory is absent or returned nothing stays out of the registry, so the
  // three are tested one by one.
  if (connection_status_checker_) SetConnectionStatusChecker(connection_status_checker_.get());
  if (http_connection_factory_) SetHttpConnectionFactory(http_connection_factory_.get());
  if (event_logger_) SetEventLogger(event_logger_.get());
  Journal("Registry");

  if (collaborators_.create_interaction_tracer) {
    interaction_tracer_ = collaborators_.create_interaction_tracer.Run(this);
    Journal("InteractionTracer");
  }

  // Until this variable and the next one exist, SetStartupState only writes to the journal and
  // SetLatestEvent does nothing.
  startup_state_ = monitoring::StringVariable::Create(metrics_manager_.get(), "Startup State");
  SetStartupState("Loading device settings");
  latest_event_ = monitoring::StringVariable::Create(metrics_manager_.get(), "Latest Event");
  SetLatestEvent("Idle");
  Journal("Variables");

  // CreatePublisher holds the bus's publisher lock while it creates the publisher.
  audio_streaming_publisher_ =
      metrics_manager_->CreatePublisher<monitoring::AudioStreamingEvent>("AudioStreamingEvent");
  Journal("AudioStreamingEvent");

  {
    // The debug facility may change the configuration before it is stored; without a facility the
    // values pass unchanged. The adjustment runs before the lock is taken, so the facility's code
    // is not called while direct readers wait.
    InternalConfig committed;
    if (debug_facility_)
      debug_facility_->AdjustInternalConfig(new_config, &committed);
    else
      committed = new_config;
    base::AutoLock hold(direct_lock_);
    internal_config_ = committed;
  }
  Journal("CommitConfig");
  // A local copy taken after the commit: the factories below get the adjusted configuration, and
  // no lock is held while they run.
  const InternalConfig config = CurrentConfig();

  // Kept in a member of its own and not in built_in_modules_, so RegisterModules adds it
  // separately and the soft-reset loop does not visit it.
  if (collaborators_.create_common_clock_module) {
    common_clock_module_ = collaborators_.create_common_clock_module.Run(
        this, platform_api_->GetAudioInputProvider(), address_tracker_.get(), io_task_runner_);
    Journal("CommonClockModule");
  }

  if (collaborators_.create_audio_output_manager) {
    audio_output_manager_ = collaborators_.create_audio_output_manager.Run(platform_api_);
    Journal("AudioOutputManager");
  }

  // Receives the tokens and the authentication error that arrived before Start. When its users
  // change, the callback comes back on the manager thread and leads to a reconfiguration.
  if (collaborators_.create_user_info_manager) {
    user_info_manager_ = collaborators_.create_user_info_manager.Run(
        this, resource_manager_.get(), config, auth_tokens_, auth_error_,
        BindToTaskRunner(task_runner_,
                         base::BindRepeating(&VocariManagerImpl::OnUserInfoChanged, weak_self_)));
    Journal("UserInfoManager");
  }
  // The one place where the face manager is created, so SetFaceEnrollmentEnable has to be called
  // before Start to have an effect.
  if (face_enrollment_enabled_ && collaborators_.create_face_info_manager) {
    face_info_manager_ = collaborators_.create_face_info_manager.Run(
        this, resource_manager_.get(), config, auth_tokens_, auth_error_,
        BindToTaskRunner(task_runner_,
                         base::BindRepeating(&VocariManagerImpl::OnUserInfoChanged, weak_self_)));
    Journal("FaceInfoManager");
  }

  if (collaborators_.create_media_manager) {
    media_manager_entrypoint_ = collaborators_.create_media_manager.Run(
        platform_api_->GetAudioOutputProvider(), http_connection_factory_.get());
    // The release store pairs with the acquire load in GetMediaManager: a thread that sees the
    // pointer also sees the finished object behind it.
    media_manager_.store(media_manager_entrypoint_.get(), std::memory_order_release);
    Journal("MediaManager");
  }

  // The connection is read once, here, so SetDisplayConnection has to come before Start for a
  // display delegate to be built.
  if (display_connection_ && collaborators_.create_display_delegate) {
    display_delegate_ = collaborators_.create_display_delegate.Run(activity_task_runner_, this,
                                                                   display_connection_);
    if (display_delegate_) {
      // The delegate's listener parts are the delegate itself, seen through the
      // listener interfaces it implements.
      AddConversationStateListener(dynamic_cast<ConversationStateListener*>(
          display_delegate_.get()));
      // The cast gives null when the delegate does not implement the interface, which counts as a
      // programming error; AddConversationStateListener makes the same check for the other
      // interface.
      auto* device_listener = dynamic_cast<DeviceStateListener*>(display_delegate_.get());
      CHECK(device_listener) << "listener";
      device_state_listeners_.push_back(device_listener);
      // No speech processor exists yet, so the observer waits in erased_audio_observers_;
      // ReconfigureInternal passes the list on when it creates one.
      if (ErasedAudioInputObserver* observer = display_delegate_->GetErasedAudioInputObserver()) {
        base::AutoLock hold(direct_lock_);
        erased_audio_observers_.push_back(observer);
      }
    }
    Journal("DisplayDelegate");
  }

  if (collaborators_.create_activity_manager) {
    activity_manager_ = collaborators_.create_activity_manager.Run(
        this, address_tracker_.get(), resource_manager_.get(), config,
        audio_output_manager_.get(), user_info_manager_.get(), power_manager_.get(),
        display_delegate_.get(), call_controller_, activity_task_runner_);
    if (activity_manager_) {
      // Ids added before Start were only collected. They are handed over once and the list is
      // emptied; from now on AddExtraExperimentIds goes straight to the activity manager.
      activity_manager_->AddExtraExperimentIds(pending_experiment_ids_);
      pending_experiment_ids_.clear();
    }
    Journal("ActivityManager");
  }

  // ReconfigureInternal repeats this mapping of two configuration fields to the two alarm options
  // when the configuration changes, so an edit here has to be made there too.
  if (collaborators_.create_alarm_sound_player) {
    AlarmOptions alarm_options;
    alarm_options.default_ring_duration_ms = config.default_ring_duration_ms;
    alarm_options.snooze_duration_ms = config.second_alarm_duration_ms;
    alarm_sound_player_ = collaborators_.create_alarm_sound_player.Run(
        alarm_options, GetVocariManagerInternal(), activity_manager_.get());
    Journal("AlarmSoundPlayer");
  }

  if (collaborators_.create_time_event_scheduler) {
    time_event_scheduler_ = collaborators_.create_time_event_scheduler.Run(
        metrics_manager_.get(), power_task_runner_factory_.get());
    Journal("TimeEventScheduler");
  }

  if (collaborators_.create_module_persist_store) {
    module_persist_store_ = collaborators_.create_module_persist_store.Run(platform_api_);
    Journal("ModulePersistStore");
  }

  if (collaborators_.create_alarm_timer_manager) {
    alarm_timer_manager_impl_ = collaborators_.create_alarm_timer_manager.Run(
        GetVocariManagerInternal(), alarm_sound_player_.get(), platform_api_,
        base::DefaultClock::GetInstance(), activity_task_runner_);
    if (alarm_timer_manager_impl_) {
      // The firing observer is attached before the pointer is published below, so a caller that
      // obtains the alarm timer manager finds it already connected.
      if (activity_manager_)
        activity_manager_->SetFiringEventObserver(alarm_timer_manager_impl_->GetWeakPtr());
      alarm_timer_manager_.store(alarm_timer_manager_impl_.get(), std::memory_order_release);
    }
    Journal("AlarmTimerManager");
  }

  SetStartupState("Initialized");

  // Tokens have one source. If the host passed them with SetAuthTokens before Start, no auth
  // manager is built; otherwise the auth manager delivers them through UpdateTokens and
  // SetAuthTokens refuses them from then on.
  if (!tokens_through_manager_ && collaborators_.create_auth_manager) {
    auth_manager_ = collaborators_.create_auth_manager.Run(
        platform_api_->GetAuthProvider(), http_connection_factory_.get(),
        platform_api_->GetFileProvider(), platform_api_->GetSystemProvider(), this,
        power_task_runner_factory_.get());
    Journal("AuthManager");
  }

  // The Dovecote, Ha and vocari handlers take this pointer, so the dispatcher is built ahead of
  // them and destroyed after them.
  if (collaborators_.create_tidewire_dispatcher) {
    tidewire_dispatcher_ = collaborators_.create_tidewire_dispatcher.Run(
        platform_api_, this, 4, http_connection_factory_.get(), user_config_str_);
    Journal("TidewireDispatcher");
  }

  // A host without an auth provider or without a client id is a supported setup. No Dovecote
  // handler is created then, so the mDNS controller, which waits for the registration attempt, is
  // not started either, and a factory reset has no unregistration to wait for.
  vocari::AuthProvider* auth_provider = platform_api_->GetAuthProvider();
  const std::string client_id = auth_provider ? auth_provider->GetClientId() : std::string();
  if (client_id.empty()) {
    LOG(INFO) << "AuthProvider not configured, skipping Dovecote and mDNS registration";
  } else {
    LOG(INFO) << "Starting Dovecote registration";
    if (collaborators_.create_dovecote_handler) {
      dovecote_handler_ = collaborators_.create_dovecote_handler.Run(
          platform_api_, this, config, auth_manager_.get(), http_connection_factory_.get(),
          tidewire_dispatcher_.get(),
          BindToTaskRunner(task_runner_,
                           base::BindOnce(&VocariManagerImpl::OnDovecoteRegistrationDone,
                                          weak_self_)));
      Journal("DovecoteTidewireHandler");
    }
  }

  SetStartupState("Creating built-in modules");
  // Creation and registration are separate passes, so all built-in modules exist before the
  // activity manager hears of the first one.
  CreateBuiltInModules(config);
  RegisterModules(config);

  // Has to follow CreateBuiltInModules, which sets timer_module_, and comes after the display
  // delegate, which supplies both the forwarding module and the timer listener.
  if (display_delegate_) {
    if (DisplayForwardingModule* forwarding = display_delegate_->GetForwardingModule())
      RegisterModuleWithActivityManager("DisplayForwardingModule", forwarding);
    if (timer_module_) {
      timer_module_->SetTimerStateListener(display_delegate_.get());
      Journal("TimerStateListener");
    }
  }

  if (collaborators_.create_zero_state_suggestion_manager) {
    zero_state_suggestion_manager_ = collaborators_.create_zero_state_suggestion_manager.Run(
        this, user_info_manager_.get(), task_runner_);
    Journal("ZeroStateSuggestionManager");
  }

  if (collaborators_.create_vocari_tidewire_handler) {
    vocari_tidewire_handler_ = collaborators_.create_vocari_tidewire_handler.Run(
        this, tidewire_dispatcher_.get(), config.libvocari_id, user_config_str_);
    Journal("VocariTidewireHandler");
  }

  // Tokens passed before Start could reach the call controller at most, since the other receivers
  // did not exist; they are sent round again now. With an auth manager this step is not needed,
  // because its tokens arrive by themselves.
  if (tokens_through_manager_) {
    Journal("TokenFanOut");
    // Hands over a copy because FanOutTokens assigns its argument to auth_tokens_; a reference to
    // that same vector would make it assign to itself.
    FanOutTokens(std::vector<vocari::AuthToken>(auth_tokens_));
  }

  SetStartupState("Starting speech processor");

  Journal("Reconfigure");
  // There is no speech processor yet, so this call creates and starts one.
  // OnSpeechProcessorStarted then runs on this thread and begins the check-in.
  ReconfigureInternal(config, /*allow_debug_adjustment=*/true,
                      BindToTaskRunner(task_runner_,
                                       base::BindOnce(&VocariManagerImpl::OnSpeechProcessorStarted,
                                                      weak_self_)));

  // A notice is posted to the manager thread, so even one that arrives during the registration is
  // handled after Start has returned. A platform without a system provider gets no observer.
  if (vocari::SystemProvider* system = platform_api_->GetSystemProvider()) {
    auto* observer = new MicStateObserver{
        task_runner_, base::BindRepeating(&VocariManagerImpl::OnMicStateChanged, weak_self_)};
    system->RegisterMicStateObserver(
        vocari::PortableCallback<>(observer, &RunMicStateObserver, &FreeMicStateObserver));
    Journal("MicStateObserver");
  }
}

// The name is journaled even when the factory returned nothing. A real module is added to both
// vectors together, which the destructor needs when it pops them in step.
void VocariManagerImpl::AddBuiltInModule(const char* name, std::unique_ptr<ActionModule> module) {
  Journal(name);
  if (!module) return;
  built_in_modules_.push_back(std::move(module));
  built_in_module_names_.push_back(name);
}

// The order of creation is also the order of registration and of the soft reset, and reversed it
// is the order of destruction. A factory that was not supplied simply leaves its module out.
void VocariManagerImpl::CreateBuiltInModules(const InternalConfig& config) {
  const ManagerCollaborators& c = collaborators_;
  VocariManagerInternal* internal = GetVocariManagerInternal();
  // Unlike the other modules, this one is also skipped when there is no activity manager.
  if (c.create_tts_module && activity_manager_) {
    AddBuiltInModule("TtsModule",
                     c.create_tts_module.Run(activity_manager_.get(), audio_output_manager_.get(),
                                             metrics_manager_.get(), this,
                                             common_clock_module_.get(),
                                             platform_api_->GetAudioInputProvider(),
                                             address_tracker_.get(), task_runner_));
  }
  if (c.create_notification_module) {
    AddBuiltInModule("NotificationModule",
                     c.create_notification_module.Run(platform_api_->GetFileProvider(), internal,
                                                      metrics_manager_.get(), this, task_runner_));
  }
  if (c.create_alarm_module) {
    AddBuiltInModule("AlarmModule",
                     c.create_alarm_module.Run(time_event_scheduler_.get(),
                                               alarm_sound_player_.get(),
                                               module_persist_store_.get(), internal));
  }
  if (c.create_timer_module) {
    std::unique_ptr<TimerModule> timer = c.create_timer_module.Run(
        time_event_scheduler_.get(), alarm_sound_player_.get(), module_persist_store_.get(),
        internal);
    // The raw pointer is taken before ownership moves into built_in_modules_. It stays null when
    // the factory returned nothing, which Start tests before it sets the timer listener.
    timer_module_ = timer.get();
    AddBuiltInModule("TimerModule", std::move(timer));
  }
  if (c.create_scheduler_module) {
    AddBuiltInModule("SchedulerModule",
                     c.create_scheduler_module.Run(internal, alarm_timer_manager_impl_.get(),
                                                   time_event_scheduler_.get(),
                                                   module_persist_store_.get(),
                                                   power_manager_.get(), task_runner_,
                                                   metrics_manager_.get()));
  }
  if (c.create_device_control_module) {
    AddBuiltInModule("DeviceControlModule",
                     c.create_device_control_module.Run(this, audio_output_manager_.get(),
                                                        alarm_sound_player_.get(),
                                                        time_event_scheduler_.get(),
                                                        call_controller_));
  }
  if (c.create_hold_module) {
    AddBuiltInModule("HoldModule",
                     c.create_hold_module.Run(GetVocariManager(), metrics_manager_.get(),
                                              time_event_scheduler_.get(),
                                              alarm_sound_player_.get()));
  }
  if (c.create_client_control_module)
    AddBuiltInModule("ClientControlModule", c.create_client_control_module.Run(internal));
  if (c.create_configuration_module) {
    AddBuiltInModule("ConfigurationModule",
                     c.create_configuration_module.Run(resource_manager_.get(),
                                                       server_settings_.get(), user_config_str_));
  }
  if (c.create_storybooks_module)
    AddBuiltInModule("StorybooksModule", c.create_storybooks_module.Run(this));
  VocariManagerDelegate* delegate = GetVocariManagerDelegate();
  // The delegate is asked once, here; one that is set after Start does not bring the two settings
  // modules in.
  if (delegate && delegate->SupportsDeviceSettings()) {
    if (c.create_device_get_settings_module)
      AddBuiltInModule("DeviceGetSettingsModule", c.create_device_get_settings_module.Run(this));
    if (c.create_device_modify_setting_module) {
      AddBuiltInModule("DeviceModifySettingModule",
                       c.create_device_modify_setting_module.Run(this));
    }
  }
  if (c.create_experiment_flag_module) {
    AddBuiltInModule("ExperimentFlagModule",
                     c.create_experiment_flag_module.Run(server_settings_.get()));
  }

  // Media support needs MP3 from one of two sources, and the decoder is asked only if the platform
  // does not take MP3 itself. A provider that lists STREAM_MP3 settles it at once; one that lists
  // only STREAM_OPUS_IN_OGG leaves the answer to is_mpeg_decoder_available. With neither, the
  // media action module and the Ha tidewire handler are left out, while the media manager made in
  // Start remains.
  bool mp3_supported = false;
  if (vocari::AudioOutputProvider* audio_output = platform_api_->GetAudioOutputProvider()) {
    for (vocari::OutputStreamEncoding encoding : audio_output->GetSupportedStreamFormats())
      if (encoding == vocari::STREAM_MP3) mp3_supported = true;
  }
  if (!mp3_supported && c.is_mpeg_decoder_available)
    mp3_supported = c.is_mpeg_decoder_available.Run();
  if (mp3_supported) {
    if (c.create_media_action_module) {
      AddBuiltInModule("MediaActionModule",
                       c.create_media_action_module.Run(media_manager_entrypoint_.get(),
                                                        http_connection_factory_.get()));
    }
    if (c.create_ha_tidewire_handler) {
      ha_tidewire_handler_ = c.create_ha_tidewire_handler.Run(this, tidewire_dispatcher_.get(),
                                                              media_manager_entrypoint_.get());
      Journal("HaTidewireHandler");
    }
  } else {
    LOG(WARNING) << "libmpg123.so and MP3 encoding not found;"
                 << "disabling media support.";
  }

  // Built directly and not through a factory, so this module is present whatever the collaborators
  // supply.
  AddBuiltInModule("NoopModule",
                   std::make_unique<NoopModule>(std::vector<std::string>{"mic.UPDATE"}));
}

// Skips a missing activity manager or module quietly, so callers need no test. The activity
// manager gets a raw pointer and no ownership: a module has to outlive it, which is why the
// destructor removes the activity manager before the modules.
void VocariManagerImpl::RegisterModuleWithActivityManager(const std::string& name,
                                                          ActionModule* module) {
  if (!activity_manager_ || !module) return;
  activity_manager_->RegisterActionModule(module);
  Journal("register:" + name);
}

void VocariManagerImpl::RegisterModules(const InternalConfig& config) {
  for (const std::unique_ptr<ActionModule>& module : built_in_modules_)
    RegisterModuleWithActivityManager(module->GetName(), module.get());
  // RegisterActionModule only stores the pointer, so a host module has to be added before Start to
  // be picked up by this loop.
  for (ActionModule* module : host_action_modules_)
    RegisterModuleWithActivityManager(module->GetName(), module);
  if (common_clock_module_)
    RegisterModuleWithActivityManager(common_clock_module_->GetName(), common_clock_module_.get());
  if (device_action_dispatcher_) {
    // The device model is set before the registration, so the dispatcher knows its device by the
    // time the first action can reach it.
    device_action_dispatcher_->SetDeviceModel(config.device_info.device_model_id,
                                              config.device_info.device_model_revision);
    RegisterModuleWithActivityManager(device_action_dispatcher_->GetName(),
                                      device_action_dispatcher_.get());
  }
}

void VocariManagerImpl::OnResourceReconfigure(base::OnceClosure done) {
  AttemptReconfigure("resource change", std::move(done));
}

// The callback carries no result, so the mDNS controller is started after the registration attempt
// whether or not that succeeded. The configuration is read now and not at Start, so a later change
// of enable_mdns counts.
void VocariManagerImpl::OnDovecoteRegistrationDone() {
  const InternalConfig config = CurrentConfig();
  if (!config.enable_mdns) {
    LOG(INFO) << "Dovecote registration complete, mDNS controller is disabled";
    return;
  }
  LOG(INFO) << "Dovecote registration attempt done, starting mDNS controller";
  vocari::NetworkProvider* network = platform_api_->GetNetworkProvider();
  // A host platform without a responder must not stop the process: no controller.
  if (!network || !network->GetMdnsResponder()) {
    LOG(ERROR) << "The network provider offers no mDNS responder; the setup service is not "
                  "announced";
    return;
  }
  if (!collaborators_.create_setup_mdns_controller) return;
  // An earlier controller goes first, so two of them do not announce the device at the same time.
  // The new one begins with the user count known now, or 0 without a user info manager;
  // OnUserInfoChanged keeps it up to date.
  setup_mdns_controller_.reset();
  setup_mdns_controller_ = collaborators_.create_setup_mdns_controller.Run(
      network, platform_api_->GetAuthProvider(), this, config.libvocari_id, config.device_info,
      user_info_manager_ ? user_info_manager_->GetUserCount() : 0, task_runner_);
  Journal("SetupMdnsController");
}

// Completion of the first reconfiguration. It also runs when no speech processor could be made,
// because ReconfigureInternal completes in that case too. Listeners learn the microphone state
// before the check-in is attempted.
void VocariManagerImpl::OnSpeechProcessorStarted() {
  LOG(INFO) << "VocariManagerImpl process has initialized";
  NotifyMicMuted();
  AttemptBootupCheckin();
}

// Without a system provider the microphone counts as open.
bool VocariManagerImpl::IsMicMuted() const {
  vocari::SystemProvider* system = platform_api_->GetSystemProvider();
  return system && system->IsMicMuted();
}

// Asks the platform again and does not use the stored configuration, so the listeners get the
// state at the moment of the call.
void VocariManagerImpl::NotifyMicMuted() {
  const bool muted = IsMicMuted();
  for (DeviceStateListener* listener : device_state_listeners_) listener->OnMicMutedChange(muted);
}

// The stored configuration is passed as it is, because ReconfigureInternal reads the mute state
// itself. It has been through the debug adjustment already, hence false. Listeners are told once
// the reconfiguration is done, not when the switch moved.
void VocariManagerImpl::OnMicStateChanged() {
  ReconfigureInternal(CurrentConfig(), /*allow_debug_adjustment=*/false,
                      base::BindOnce(&VocariManagerImpl::NotifyMicMuted, weak_self_));
}

// Returns a copy, so callers can change it or call other components without holding the lock. It
// must not be called with direct_lock_ held: the lock is not recursive.
InternalConfig VocariManagerImpl::CurrentConfig() const {
  base::AutoLock hold(direct_lock_);
  return internal_config_;
}

void VocariManagerImpl::SetStartupState(const std::string& value) {
  if (startup_state_) startup_state_->Set(value);
  Journal("state:" + value);
}

void VocariManagerImpl::SetLatestEvent(const std::string& value) {
  if (latest_event_) latest_event_->Set(value);
}

// --- Speech, device-state and time events.

void VocariManagerImpl::OnSpeechProcessorEvent(const SpeechProcessorEvent& event) {
  const vocari::RecognitionResult empty_result;
  // A turn opens with CONVERSATION_TURN_STARTED and closes through FinishTurn; recognition reports
  // outside a turn are dropped. For the sequence started, RECOGNIZING_SPEECH,
  // FINAL_SPEECH_RECOGNITION, finished, the listeners get the turn start, state 0, state 3 with
  // the text, and the turn end with its resolution.
  switch (event.type) {
    case SpeechProcessorEvent::CONVERSATION_TURN_STARTED:
      if (turn_in_progress_) {
        LOG(WARNING) << "Starting new conversation while the previous conversation has not "
                        "finished yet";
        // Closes the earlier turn with resolution 3, so listeners see an end before the next start
        // and their calls stay paired.
        FinishTurn(3);
      }
      LOG(INFO) << "Starting conversation";
      turn_in_progress_ = true;
      // Kept for the whole turn because StopVocariInteractionInternal treats a storybooks turn
      // differently.
      trigger_source_ = event.third_value;
      // Origin 2 is the value that matters: listeners get true for it, and the media manager hears
      // of the start for that origin alone. AddConversationStateListener repeats the same flag to
      // a listener that joins late.
      turn_origin_ = event.origin;
      for (ConversationStateListener* listener : conversation_state_listeners_)
        listener->OnConversationTurnStarted(turn_origin_ == 2);
      if (turn_origin_ == 2 && media_manager_entrypoint_)
        media_manager_entrypoint_->GetMediaManager()->OnSpeechTurnStarted();
      SetLatestEvent("Heard hotword");
      break;
    case SpeechProcessorEvent::RECOGNIZING_SPEECH:
      ReportRecognitionState(0, empty_result);
      SetLatestEvent("Recognizing speech");
      break;
    case SpeechProcessorEvent::SPEECH_RECOGNITION:
      ReportRecognitionState(1, event.recognition_result);
      break;
    case SpeechProcessorEvent::FINAL_SPEECH_RECOGNITION:
      ReportRecognitionState(3, event.recognition_result);
      break;
    case SpeechProcessorEvent::RESPONDING:
    case SpeechProcessorEvent::RESPONDING_WITH_ERROR: {
      const bool is_error = event.type == SpeechProcessorEvent::RESPONDING_WITH_ERROR;
      for (ConversationStateListener* listener : conversation_state_listeners_)
        listener->OnRespondingStarted(is_error);
      SetLatestEvent("Responding");
      break;
    }
    case SpeechProcessorEvent::FINISHED_RESPONDING:
      for (ConversationStateListener* listener : conversation_state_listeners_)
        listener->OnRespondingFinished();
      SetLatestEvent("Idle");
      break;
    case SpeechProcessorEvent::CONVERSATION_TURN_FINISHED: {
      const int32_t resolution = event.first_value;
      // With resolution 1 the media manager is not told that the turn ended; FinishTurn closes the
      // turn for the listeners all the same.
      if (resolution != 1 && media_manager_entrypoint_)
        media_manager_entrypoint_->GetMediaManager()->OnSpeechTurnEnded();
      FinishTurn(resolution);
      SetLatestEvent("Idle");
      break;
    }
    case SpeechProcessorEvent::STOPPED:
      SetLatestEvent("Idle");
      break;
    case SpeechProcessorEvent::SONDER_ERROR:
    case SpeechProcessorEvent::COMMUNICATION_ERROR:
    case SpeechProcessorEvent::TIMEOUT_ERROR:
      // The three errors silence whatever rings, but none of them closes the turn here; that is
      // left to CONVERSATION_TURN_FINISHED or to the next start.
      if (alarm_sound_player_) alarm_sound_player_->Cancel();
      SetLatestEvent("Error");
      break;
    case SpeechProcessorEvent::AUDIO_CAPTURE_ERROR:
      SetLatestEvent("Audio capture error");
      break;
    case SpeechProcessorEvent::OPENED_MIC:
      // The setting is read when the event arrives, so a reconfiguration counts from the next
      // opening on. Nobody waits for the earcon, hence the empty completion.
      if (CurrentConfig().hotword_beep_enabled)
        PlayAudioWithFocus(kHotwordEarcon, 2, base::DoNothing());
      break;
    case SpeechProcessorEvent::SPEECH_ENDPOINTED:
      if (CurrentConfig().endpoint_beep_enabled)
        PlayAudioWithFocus(kEndpointEarcon, 2, base::DoNothing());
      ReportRecognitionState(2, empty_result);
      SetLatestEvent("Speech endpointed");
      break;
    case SpeechProcessorEvent::DEVICE_NOT_SELECTED:
      // Ends the turn with resolution 7. If no turn is open, FinishTurn only logs a warning.
      FinishTurn(7);
      break;
    default:
      break;
  }
}

// Closes a turn at most once. A finish without an open turn is dropped, quietly for resolutions 0
// and 1 and with a warning for others. For example, DEVICE_NOT_SELECTED followed by
// CONVERSATION_TURN_FINISHED with resolution 0 gives the listeners a single end, with 7.
void VocariManagerImpl::FinishTurn(int32_t resolution) {
  if (!turn_in_progress_) {
    if (resolution != 0 && resolution != 1) LOG(WARNING) << "Ignoring resolution " << resolution;
    return;
  }
  LOG(INFO) << "Conversation is done. Resolution=" << resolution;
  // Both flags are cleared before the listeners are called, so anything a listener triggers
  // already sees that no turn is in progress.
  turn_in_progress_ = false;
  recognition_reported_ = false;
  for (ConversationStateListener* listener : conversation_state_listeners_)
    listener->OnConversationTurnFinished(resolution);
}

// Guarantees that state 0 comes first in each turn. If the first event is SPEECH_RECOGNITION,
// listeners get 0 with an empty result and then 1 with the text; a RECOGNIZING_SPEECH that follows
// reports nothing more, because 0 has been told already.
void VocariManagerImpl::ReportRecognitionState(int32_t state,
                                               const vocari::RecognitionResult& result) {
  if (!turn_in_progress_) {
    VLOG(2) << "Ignoring recognition state " << state;
    return;
  }
  if (!recognition_reported_) {
    recognition_reported_ = true;
    const vocari::RecognitionResult empty_result;
    for (ConversationStateListener* listener : conversation_state_listeners_)
      listener->OnRecognitionStateChanged(0, empty_result);
  }
  if (state != 0) {
    for (ConversationStateListener* listener : conversation_state_listeners_)
      listener->OnRecognitionStateChanged(state, result);
  }
}

// Works in two passes. The loop tells each listener about the types it has a call for; the second
// switch runs once per event and covers types 4, 7 and 8. This way the delegate is called once and
// not once per listener, and it is also called when no listener is registered.
void VocariManagerImpl::OnDeviceStateEvent(const DeviceStateEvent& event) {
  VocariManagerDelegate* delegate = GetVocariManagerDelegate();
  for (DeviceStateListener* listener : device_state_listeners_) {
    switch (event.type) {
      case 0: listener->OnNotificationSet(); break;
      case 1: listener->OnNotificationsCleared(); break;
      case 2: listener->OnHoldStarted(); break;
      case 3: listener->OnHoldEnded(); break;
      case 5: listener->OnSignedInStateChanged(true); break;
      case 6: listener->OnSignedInStateChanged(false); break;
      case 9: listener->OnTtsActivityStarted(); break;
      case 10: listener->OnTtsActivityFinished(); break;
      default: break;
    }
  }
  switch (event.type) {
    case 4:
      LOG(WARNING) << "Ignoring device stop action since there is currently nothing to stop";
      break;
    case 7:
      if (delegate) delegate->OnDeviceStateEvent7();
      break;
    case 8:
      if (delegate) delegate->OnDeviceStateEvent8();
      break;
    default:
      break;
  }
}

// Kind 1 leads to the listeners' alarm calls and kind 3 to their timer calls; other combinations
// of kind and event type pass through without effect.
void VocariManagerImpl::OnTimeEventSchedulerEvent(const TimeEventSchedulerEvent& event) {
  const int32_t kind = static_cast<int32_t>(event.time_event_type);
  // Handled ahead of the loop, so the delegate hears of it once and the listeners do not hear of
  // it.
  if (kind == 1 && event.type == TimeEventSchedulerEvent::FLAGGED_ALARM_ADDED) {
    if (VocariManagerDelegate* delegate = GetVocariManagerDelegate()) delegate->OnAlarmEvent();
    return;
  }
  for (DeviceStateListener* listener : device_state_listeners_) {
    if (kind == 1 && event.type == TimeEventSchedulerEvent::RINGING_STARTED)
      listener->OnAlarmStartedRinging();
    else if (kind == 1 && event.type == TimeEventSchedulerEvent::RINGING_ENDED)
      listener->OnAlarmStoppedRinging();
    else if (kind == 3 && event.type == TimeEventSchedulerEvent::RINGING_STARTED)
      listener->OnTimerStartedRinging();
    else if (kind == 3 && event.type == TimeEventSchedulerEvent::RINGING_ENDED)
      listener->OnTimerStoppedRinging();
  }
}

// --- Public manager operations.

void VocariManagerImpl::RegisterDeviceActionHandler(
    const std::string& action_type, std::unique_ptr<DeviceActionHandler> handler) {
  if (!device_action_dispatcher_) return;  // |handler| is deleted here.
  // A refused handler comes back and is deleted here, on the manager thread.
  std::unique_ptr<DeviceActionHandler> refused =
      device_action_dispatcher_->RegisterHandler(action_type, std::move(handler));
}

// The listener is stored as a raw pointer and not owned, so it has to outlive the manager's use of
// it. A null one stops the process.
void VocariManagerImpl::AddConversationStateListener(ConversationStateListener* listener) {
  CHECK(listener) << "listener";
  conversation_state_listeners_.push_back(listener);
  if (!turn_in_progress_) return;
  // Catch the late listener up with the turn in progress.
  listener->OnConversationTurnStarted(turn_origin_ == 2);
  // Only state 0 is repeated, with an empty result; text recognized earlier in the turn is not,
  // and the next report brings the current text.
  if (recognition_reported_) listener->OnRecognitionStateChanged(0, vocari::RecognitionResult());
}

// Unlike conversation listeners, a device listener gets no catch-up. It hears of changes from now
// on, and of the mute state at the next NotifyMicMuted.
void VocariManagerImpl::AddDeviceStateListener(DeviceStateListener* listener) {
  CHECK(listener) << "listener";
  device_state_listeners_.push_back(listener);
}

void VocariManagerImpl::EnableListening(bool enabled, base::OnceCallback<void(bool)> done) {
  // |done| gets true when nothing had to change or when the reconfiguration has finished, and
  // false before Start, where the value is only kept. False therefore means "stored", not
  // "refused".
  if (enabled == is_listening_enabled_) {
    std::move(done).Run(true);
    return;
  }
  LOG(INFO) << "Setting is_listening_enabled=" << enabled;
  is_listening_enabled_ = enabled;
  if (!has_started_) {
    // Takes effect at Start.
    std::move(done).Run(false);
    return;
  }
  AttemptReconfigure("EnableListening",
                     base::BindOnce([](base::OnceCallback<void(bool)> done) {
                       std::move(done).Run(true);
                     }, std::move(done)));
}

void VocariManagerImpl::PlayAudioWithFocus(uint16_t resource_id, int32_t focus,
                                           base::OnceCallback<void(bool)> done) {
  // Without the resource manager or the audio output manager (before Start) the
  // request is dropped with its completion.
  if (!resource_manager_ || !audio_output_manager_) return;
  std::string audio;
  if (!resource_manager_->GetResource(resource_id, &audio)) {
    LOG(ERROR) << "Unable to get resource, resource_id=" << resource_id;
    std::move(done).Run(false);
    return;
  }
  const InternalConfig config = CurrentConfig();
  LOG(INFO) << "Playing resource_id=" << resource_id
            << ", hotword_beep_enabled=" << config.hotword_beep_enabled
            << ", endpoint_beep_enabled=" << config.endpoint_beep_enabled;
  auto playback = std::make_unique<EarconPlayback>();
  // Focus 0 asks for none. Any other value is cast to OutputStreamType, so a caller has to pass a
  // value of that enumeration; the two earcons pass 2.
  if (focus != 0)
    playback->focus = audio_output_manager_->RequestFocus(static_cast<OutputStreamType>(focus));
  // The stream is of type TTS and expects Opus in Ogg whatever focus was chosen, so a resource
  // played here has to be in that format.
  playback->stream = audio_output_manager_->CreateStream(
      OutputStreamOptions(OutputStreamType::TTS, vocari::STREAM_OPUS_IN_OGG));
  // Each playback has an id of its own, so sounds that overlap end independently of each other.
  const int id = next_earcon_id_++;
  AudioOutputStreamOwner* stream = playback->stream.get();
  // The record is stored before Play is called, so OnEarconPlayed finds it however quickly the
  // completion comes.
  earcons_[id] = std::move(playback);
  stream->Play(std::move(audio),
               BindToTaskRunner(task_runner_,
                                base::BindOnce(&VocariManagerImpl::OnEarconPlayed, weak_self_, id,
                                               std::move(done))));
}

// Arrives through the manager thread's runner, so the stream is not deleted from inside its own
// completion. The record goes before |done| runs, so |done| can start another sound with the focus
// already free.
void VocariManagerImpl::OnEarconPlayed(int id, base::OnceCallback<void(bool)> done,
                                       bool completed) {
  // Releases the focus and the stream.
  earcons_.erase(id);
  std::move(done).Run(completed);
}

// --- Stopping.

void VocariManagerImpl::StopVocariInteractionInternal(bool report_cancel) {
  if (!activity_manager_) {
    LOG(WARNING) << "Unable to stop speech interaction";
    return;
  }
  LOG(INFO) << "Stopping speech interaction and TTS";
  activity_manager_->CancelSpeechRecognitionActivity();
  StopAllTts();
  // In a storybooks turn the device listeners are asked to stop as well. Other turns end with the
  // two cancellations above.
  if (turn_in_progress_ && trigger_source_ == kStorybooksTriggerSource) {
    LOG(INFO) << "Asking embedder to stop top interaction in storybooks mode";
    for (DeviceStateListener* listener : device_state_listeners_)
      listener->OnStopTopInteractionRequested();
  }
  if (!report_cancel) return;
  ConversationContext* context = activity_manager_->GetConversationContext();
  // A cancellation is reported only for a conversation that is still open; without a context, or
  // with a finished conversation, there is nothing to cancel.
  if (!context || context->IsConversationFinished()) return;
  LOG(INFO) << "Reporting conversation cancelled.";
  vocari::api::Interaction interaction;
  interaction.mutable_client_interaction()->mutable_client_input()->set_input_name(
      kCancelConversationInput);
  activity_manager_->ExecuteVoicelessRequest(interaction, "task cancelled",
                                             vocari::VoicelessOptions(),
                                             base::OnceCallback<void(bool)>());
}

// Stops a single thing, the first that applies: the speech turn, a ringing alarm or timer, a call,
// TTS, and otherwise whatever the host is running, through the listeners. If a timer rings during
// a call, the first request silences the timer and returns, and a second request ends the call.
void VocariManagerImpl::StopTopInteraction() {
  if (turn_in_progress_) {
    if (activity_manager_) {
      LOG(INFO) << "Stopping speech interaction";
      StopVocariInteractionInternal(true);
    } else {
      LOG(WARNING) << "Unable to stop speech interaction";
    }
    return;
  }
  // Cancelling stops what rings; the answer says whether anything did.
  if (alarm_sound_player_ && alarm_sound_player_->Cancel()) {
    LOG(INFO) << "Stopping alarm or timer";
    return;
  }
  if (call_controller_ && call_controller_->HasOngoingCall()) {
    call_controller_->StopCall(3, 2);
    LOG(INFO) << "Stopping call";
    return;
  }
  if (audio_output_manager_ && audio_output_manager_->HasActiveStream(OutputStreamType::TTS)) {
    LOG(INFO) << "Stopping TTS";
    StopAllTts();
    return;
  }
  LOG(INFO) << "Asking embedder to stop top interaction";
  for (DeviceStateListener* listener : device_state_listeners_)
    listener->OnStopTopInteractionRequested();
}

// Unlike StopTopInteraction, it does not end at the first match: speech, call, TTS and alarm are
// each stopped in turn. Device listeners are asked to stop only if a storybooks turn is in
// progress.
void VocariManagerImpl::StopAllInteractions() {
  LOG(INFO) << "Stopping all interactions";
  StopVocariInteractionInternal(true);
  if (call_controller_ && call_controller_->HasOngoingCall()) call_controller_->StopCall(3, 0);
  StopAllTts();
  if (alarm_sound_player_) alarm_sound_player_->Cancel();
}

void VocariManagerImpl::StopAllTts() {
  LOG(INFO) << "Stopping all TTS.";
  if (activity_manager_) activity_manager_->StopAllTts();
}

// Acts only while an alarm stream is active. StopRingingAlarm below does not look at the streams
// and also stops TTS.
void VocariManagerImpl::StopFocusedAlarm() {
  if (!audio_output_manager_ || !audio_output_manager_->HasActiveStream(OutputStreamType::ALARM))
    return;
  if (alarm_sound_player_ && alarm_sound_player_->Cancel())
    LOG(INFO) << "Stopping focused alarm or timer";
}

void VocariManagerImpl::StopRingingAlarm() {
  StopAllTts();
  if (alarm_sound_player_ && alarm_sound_player_->Cancel())
    LOG(INFO) << "Stopping alarm or timer";
}

// Runs as a named client action, so whichever module handles that name does the work. Before Start
// there is no activity manager and the call has no effect.
void VocariManagerImpl::SnoozeAlarm() { RunClientAction("alarm.SNOOZE_LOCAL"); }

// Called from another thread, it posts itself to the manager thread, where the second run passes
// this test and goes on. The weak pointer drops the posted call if the manager has gone. The
// methods below that test OnManagerThread work the same way.
void VocariManagerImpl::StopAlarm() {
  if (!OnManagerThread()) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("StopAlarm"),
                           base::BindOnce(&VocariManagerImpl::StopAlarm, weak_self_));
    return;
  }
  RunClientAction("alarm.STOP_ALARM");
}

// Nobody is told the outcome; a failure is only logged. The name is bound by value because the
// result may arrive after the caller's string has gone.
void VocariManagerImpl::RunClientAction(const std::string& action_name) {
  if (!activity_manager_) return;
  activity_manager_->ExecuteAction(
      action_name, ActionContext::Builder().Build(),
      base::BindRepeating(
          [](const std::string& name, const ActionResult& result) {
            if (result.status != OK)
              LOG(WARNING) << "Unable to execute '" << name << "': " << result.message;
          },
          action_name));
}

// --- Presets.

void VocariManagerImpl::StartPresetUpdateInteraction(const std::string& preset) {
  SendClientInputForPreset("preset.UPDATE", preset);
}

void VocariManagerImpl::StartPresetExecuteInteraction(const std::string& preset) {
  SendClientInputForPreset("preset.EXECUTE", preset);
}

void VocariManagerImpl::StartPresetRemoveInteraction(const std::string& preset) {
  SendClientInputForPreset("preset.REMOVE", preset);
}

void VocariManagerImpl::SendClientInputForPreset(const std::string& input_name,
                                                 const std::string& preset) {
  if (!OnManagerThread()) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("SendClientInputForPreset"),
                           base::BindOnce(&VocariManagerImpl::SendClientInputForPreset,
                                          weak_self_, input_name, preset));
    return;
  }
  // Update, execute and remove share this guard, and a request that meets it closed is dropped,
  // not queued. If an execute goes out at 0 s, a remove at 1.5 s is dropped and one at 2.1 s is
  // sent, because the guard reopens after 2,000,000 microseconds.
  if (preset_guard_closed_) {
    LOG(WARNING) << "Preset is not allowed continuously within " << 2 << " seconds";
    return;
  }
  vocari::api::Interaction interaction;
  vocari::api::ClientInput* input =
      interaction.mutable_client_interaction()->mutable_client_input();
  input->set_input_name(input_name);
  // The preset travels as a message of its own, attached to the client input under a parameter
  // name. The whole interaction is then serialized, because SendVoicelessInteraction takes bytes
  // and parses them again.
  vocari::api::client_input::PresetInput preset_input;
  preset_input.set_preset(preset);
  vocari::AddClientInputParam("preset_input_params", preset_input, input);
  vocari::VoicelessOptions options;
  options.user_initiated = true;
  options.force_guest_mode = true;
  SendVoicelessInteraction(interaction.SerializeAsString(), "preset_input", options,
                           base::OnceCallback<void(bool)>());
  preset_guard_closed_ = true;
  // The lambda gets the weak pointer as an ordinary argument, which base::BindOnce does not test
  // as it would a method's receiver; hence the explicit test inside.
  task_runner_->PostDelayedTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("SendClientInputForPreset"),
      base::BindOnce([](base::WeakPtr<VocariManagerImpl> self) {
        if (self) self->preset_guard_closed_ = false;
      }, weak_self_),
      base::Microseconds(2000000));
}

void VocariManagerImpl::SetAuthTokens(
    const std::vector<std::pair<std::string, std::string>>& tokens) {
  // Once an auth manager exists it delivers the tokens. Accepting the host's as well would let the
  // two sources overwrite each other in auth_tokens_.
  if (auth_manager_) {
    LOG(ERROR) << "AuthManager should not exist if tokens are being passed through VocariManager.";
    return;
  }
  // Read by Start, which then builds no auth manager and sends the stored tokens round again when
  // the components exist.
  tokens_through_manager_ = true;
  std::vector<vocari::AuthToken> list;
  list.reserve(tokens.size());
  for (const auto& token : tokens) list.push_back(vocari::AuthToken{token.first, token.second});
  FanOutTokens(list);
}

std::string VocariManagerImpl::GetDeviceId() const {
  base::AutoLock hold(direct_lock_);
  return device_id_;
}

// Callers have to be ready for null: the pointer is published during Start and cleared again in
// the destructor before the object goes.
MediaManager* VocariManagerImpl::GetMediaManager() const {
  return media_manager_.load(std::memory_order_acquire);
}

void VocariManagerImpl::FactoryReset(base::OnceClosure on_deleted) {
  // Bound to the manager thread because it invalidates the weak pointers and ends in the deletion
  // of the manager. There is no way back from here: weak_self_ is dead, so later posts, timers and
  // bus events no longer arrive.
  CHECK(OnManagerThread());
  LOG(INFO) << "Factory Device Reset notification received.  Beginning reset and "
               "shutdown of VocariManager";
  // Nothing scheduled or posted earlier reaches the manager any more.
  weak_factory_.InvalidateWeakPtrs();
  // Without a handler there is nothing to unregister, and the manager is deleted inside this very
  // call; the caller must not touch it afterwards.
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

// The destructor releases data_deleter_ last, so the stored data goes when no component is left to
// write it. |on_deleted| is a parameter and not a member, so it survives the deletion and can
// still be run after it.
void VocariManagerImpl::FinishFactoryReset(base::OnceClosure on_deleted) {
  // A deleter armed earlier runs now, and this one runs when the manager is gone.
  data_deleter_ = std::make_unique<VocariDataDeleter>(platform_api_);
  // No member may be used below this line.
  delete this;
  std::move(on_deleted).Run();
}

// --- Tokens and the boot-up check-in.

void VocariManagerImpl::FanOutTokens(const std::vector<vocari::AuthToken>& tokens) {
  // Stored before the round begins, so the check-in at the end tests the new list, and components
  // that Start builds later receive it too. Each receiver may be absent, depending on how far
  // Start has come.
  auth_tokens_ = tokens;
  if (event_logger_) event_logger_->OnNewAuthTokens(auth_tokens_);
  if (user_info_manager_) user_info_manager_->SetAuthTokens(auth_tokens_);
  if (vocari_tidewire_handler_) vocari_tidewire_handler_->UpdateAuthTokens(auth_tokens_);
  if (display_delegate_) display_delegate_->OnNewAuthTokens(ToPairs(auth_tokens_));
  if (call_controller_) call_controller_->UpdateAuthTokens(auth_tokens_);
  if (media_manager_entrypoint_)
    media_manager_entrypoint_->GetMediaManager()->OnNewAuthTokens(
        std::vector<vocari::AuthToken>(auth_tokens_));
  if (common_clock_module_) common_clock_module_->OnNewAuthTokens(auth_tokens_);
  if (face_info_manager_) face_info_manager_->SetAuthTokens(auth_tokens_);
  // Retries a check-in that waited for a token. AttemptBootupCheckin still tests the connection
  // and goes back to waiting if that is missing.
  if (bootup_checkin_pending_) AttemptBootupCheckin();
}

// Sends only with at least one token and a CONNECTED status. Otherwise it marks itself pending,
// and FanOutTokens or OnConnectionStatusChanged calls again when one of the two changes. If a
// token arrives while the device is offline, this run waits for the connection and the status
// change sends the request. When both are missing, only the token is named in the log.
void VocariManagerImpl::AttemptBootupCheckin() {
  // A host cannot otherwise tell a start-up that waits from one that runs: each
  // reason it waits is told once.
  const net::ConnectionStatus status = GetConnectionStatus();
  if (auth_tokens_.empty()) {
    WarnBootupCheckinWaits(kBootupWaitsForToken,
                           "no signed-in user has a token yet; it goes out when a token "
                           "arrives");
  } else if (status != net::ConnectionStatus::CONNECTED) {
    WarnBootupCheckinWaits(kBootupWaitsForConnection,
                           "the device is not connected (connection status " +
                               std::to_string(static_cast<int>(status)) +
                               "); it goes out when the status becomes CONNECTED (6)");
  }
  if (auth_tokens_.empty() || status != net::ConnectionStatus::CONNECTED) {
    bootup_checkin_pending_ = true;
    return;
  }
  // Cleared before the request goes out, so a token refresh or a reconnect in the meantime does
  // not send a second one.
  bootup_checkin_pending_ = false;
  if (!activity_manager_) return;
  vocari::api::Interaction interaction;
  interaction.mutable_client_interaction()->mutable_client_input()->set_input_name(
      kBootupInputName);
  activity_manager_->ExecuteVoicelessRequest(
      interaction, kBootupDescription, vocari::VoicelessOptions(),
      BindToTaskRunner(task_runner_,
                       base::BindOnce(&VocariManagerImpl::OnBootupCheckinDone, weak_self_)));
}

// Each reason is a bit in bootup_waits_told_, so it is logged once in the manager's life, however
// often the check-in has to wait for it.
void VocariManagerImpl::WarnBootupCheckinWaits(uint32_t reason, const std::string& why) {
  if (bootup_waits_told_ & reason) return;
  bootup_waits_told_ |= reason;
  LOG(WARNING) << "Boot-up check-in waits: " << why;
}

void VocariManagerImpl::OnBootupCheckinDone(bool success) {
  if (success) {
    LOG(INFO) << "Bootup checkin has completed successfully";
    // This is where the host learns that the start-up is complete; it does not happen until a
    // check-in has succeeded.
    for (DeviceStateListener* listener : device_state_listeners_) listener->OnStartFinished();
    return;
  }
  // Each failure lengthens the wait: 0.5 s, 1.5 s, 4.5 s and so on, shortened at random by up to a
  // tenth. From the seventh failure on the limit of 300 s applies, since 0.5 s times 3 to the
  // sixth power is 364.5 s.
  bootup_backoff_->InformOfRequest(false);
  const base::TimeDelta delay = bootup_backoff_->GetTimeUntilRelease();
  LOG(WARNING) << "Bootup checkin has failed, rescheduling in " << delay;
  // The retry goes through AttemptBootupCheckin and not straight to the request, so lost tokens or
  // a lost connection turn it into a waiting check-in.
  task_runner_->PostDelayedTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("OnBootupCheckinDone"),
      base::BindOnce(&VocariManagerImpl::AttemptBootupCheckin, weak_self_), delay);
}

// --- Internal manager operations.

void VocariManagerImpl::SetOptions(const VocariManagerOptionsImpl& options,
                                   base::OnceCallback<void(bool)> done) {
  // Kept in either case. Before Start that is all there is to do, because Start builds its
  // configuration from these options.
  options_ = options;
  if (!has_started_) {
    std::move(done).Run(true);
    return;
  }
  // Rebuilt from the same inputs as in Start, since the options and the server settings both feed
  // it. ApplyVocariServerSettingsUpdate depends on this: it passes the options back unchanged just
  // to have the server settings read again.
  InternalConfig fresh;
  DefaultConfigFactory::FillInternalConfig(user_config_str_, options_, server_settings_.get(),
                                           &fresh, platform_api_,
                                           static_cast<ReleaseType>(backend_type_),
                                           glint_device_id_);
  LOG(INFO) << "Restarting due to SetOptions";
  // The fresh configuration has not been through the debug facility yet, so the adjustment is
  // allowed, unlike in OnMicStateChanged, which passes the stored copy.
  ReconfigureInternal(fresh, /*allow_debug_adjustment=*/true,
                      base::BindOnce([](base::OnceCallback<void(bool)> done) {
                        std::move(done).Run(true);
                      }, std::move(done)));
  if (communication_entrypoint_ && server_settings_) {
    vocari::api::settings::DeviceConfig device_config = server_settings_->BuildDeviceConfig();
    // Only fields that the server settings left unset are filled from the new configuration; a
    // value that is already present in the device configuration wins.
    if (!device_config.has_do_not_disturb_1())
      device_config.set_do_not_disturb_1(fresh.dnd_option_1);
    if (!device_config.accessibility_settings().has_accessibility_switch()) {
      device_config.mutable_accessibility_settings()->set_accessibility_switch(
          fresh.a11y_option_2);
    }
    communication_entrypoint_->SetDeviceConfig(device_config.SerializeAsString());
  }
}

int VocariManagerImpl::GetUserCount() const {
  return user_info_manager_ ? user_info_manager_->GetUserCount() : 0;
}

std::string VocariManagerImpl::GetVoiceGender() const {
  return GetVoiceName(server_settings_->voice_gender().value());
}

// Without an activity manager, that is before Start, the context and |done| are released without
// being run, so a caller must not wait for an answer then. The other pass-through operations
// behave alike.
void VocariManagerImpl::ExecuteAction(const std::string& action_name,
                                      std::unique_ptr<ActionContext> context,
                                      ActionDoneCallback done) {
  if (activity_manager_)
    activity_manager_->ExecuteAction(action_name, std::move(context), std::move(done));
}

void VocariManagerImpl::GetActionModuleContexts(
    const std::vector<std::string>& module_names,
    base::OnceCallback<void(const std::vector<ModuleContext>&)> done) {
  if (activity_manager_) activity_manager_->GetActionModuleContexts(module_names, std::move(done));
}

void VocariManagerImpl::RegisterActionModule(ActionModule* module) {
  host_action_modules_.push_back(module);
}

void VocariManagerImpl::SendVoicelessInteraction(const std::string& interaction,
                                                 const std::string& description,
                                                 const vocari::VoicelessOptions& options,
                                                 base::OnceCallback<void(bool)> done) {
  vocari::api::Interaction parsed;
  // Bytes that do not parse are refused with false. |done| is tested before it is run because
  // SendTextQuery and the preset calls pass an empty callback, and running an empty one would
  // crash.
  if (!parsed.ParseFromString(interaction)) {
    LOG(ERROR) << "Invalid voiceless interaction proto data for '" << description << "'";
    if (done) std::move(done).Run(false);
    return;
  }
  if (activity_manager_)
    activity_manager_->ExecuteVoicelessRequest(parsed, description, options, std::move(done));
}

void VocariManagerImpl::SendExplicitAutomationRequest(
    const std::string& request, base::OnceCallback<void(const std::string&)> done) {
  if (!OnManagerThread()) {
    task_runner_->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("SendExplicitAutomationRequest"),
        base::BindOnce(&VocariManagerImpl::SendExplicitAutomationRequest, weak_self_, request,
                       std::move(done)));
    return;
  }
  if (!activity_manager_) return;
  // The access tokens and the configuration are read when the request runs on the manager thread,
  // not when it was made, so a posted request uses the current ones. Without a user info manager
  // the list is empty.
  const std::vector<std::string> access_tokens =
      user_info_manager_ ? user_info_manager_->GetAccessTokens() : std::vector<std::string>();
  activity_manager_->ExecuteHomeAutomationRequest(CurrentConfig(), std::move(done),
                                                  access_tokens, request);
}

void VocariManagerImpl::SetDisplayConnection(DisplayConnection* connection) {
  display_connection_ = connection;
}

// Only stored; it enters the configuration the next time that is built, in Start or in SetOptions.
void VocariManagerImpl::SetBackendType(int32_t backend_type) { backend_type_ = backend_type; }

void VocariManagerImpl::AddExtraExperimentIds(const std::vector<std::string>& experiment_ids) {
  if (activity_manager_) {
    activity_manager_->AddExtraExperimentIds(experiment_ids);
    return;
  }
  // Until the start-up hands them to the activity manager.
  pending_experiment_ids_.insert(pending_experiment_ids_.end(), experiment_ids.begin(),
                                 experiment_ids.end());
}

// --- Starting interactions. The speech processor simulates the trigger, so the turn
// takes the hotword's road; before it exists nothing starts.

void VocariManagerImpl::StartVocariInteractionWithFaceId(int32_t kind,
                                                         const std::string& face_id,
                                                         float score) {
  if (speech_processor_) speech_processor_->StartVocariInteractionWithFaceId(kind, face_id, score);
}

void VocariManagerImpl::StartVocariInteractionWithRemoteMic(const std::string& source) {
  if (!OnManagerThread()) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("StartVocariInteractionWithRemoteMic"),
                           base::BindOnce(&VocariManagerImpl::StartVocariInteractionWithRemoteMic,
                                          weak_self_, source));
    return;
  }
  // The speaker identified in the last turn stays: a remote microphone keeps the user.
  if (speech_processor_) speech_processor_->StartVocariInteractionWithRemoteMic(source);
}
namespace {

// Both text query operations build their interaction here, so they send the same input name and
// parameter and differ only in what goes with them.
vocari::api::Interaction TextQueryInteraction(const std::string& query) {
  vocari::api::Interaction interaction;
  vocari::api::ClientInput* input =
      interaction.mutable_client_interaction()->mutable_client_input();
  input->set_input_name("text.QUERY");
  vocari::api::client_input::TextInputParam param;
  param.set_query(query);
  vocari::AddClientInputParam("text_input_params", param, input);
  return interaction;
}

}  // namespace

void VocariManagerImpl::SendTextQuery(const std::string& query) {
  if (vocari::IsPiiLoggingEnabled()) LOG(INFO) << "SendTextQuery=[" << query << "]";
  vocari::VoicelessOptions options;
  options.user_initiated = true;
  SendVoicelessInteraction(TextQueryInteraction(query).SerializeAsString(), "text_query", options,
                           base::OnceCallback<void(bool)>());
}

void VocariManagerImpl::SendTextQueryWithClientDiscourseContext(
    const std::string& query, const std::string& discourse_context) {
  if (vocari::IsPiiLoggingEnabled())
    LOG(INFO) << "SendTextQuery=[" << query << ", hasCdc=True]";
  // Hands the interaction over as an object, where SendTextQuery goes through serialized bytes,
  // because the discourse context has to travel next to it as an argument of its own.
  if (!activity_manager_) return;
  vocari::VoicelessOptions options;
  options.user_initiated = true;
  activity_manager_->ExecuteVoicelessRequestWithClientDiscourseContext(
      TextQueryInteraction(query), discourse_context, "text_query_with_cdc", options,
      base::OnceCallback<void(bool)>());
}

// --- Pass-through.

void VocariManagerImpl::SendGetSettingsUiRequest(
    const std::string& request, const std::string& user_id,
    base::OnceCallback<void(const SonderRequestResult&)> done) {
  // The flag tells the two settings requests apart: false here for reading, true below for an
  // update. The activity manager has one entry for both.
  if (activity_manager_)
    activity_manager_->ExecuteSettingsUiRequest(request, user_id, false, std::move(done));
}

void VocariManagerImpl::SendUpdateSettingsUiRequest(
    const std::string& request, const std::string& user_id,
    base::OnceCallback<void(const SonderRequestResult&)> done) {
  if (activity_manager_)
    activity_manager_->ExecuteSettingsUiRequest(request, user_id, true, std::move(done));
}

void VocariManagerImpl::SendZeroStateRequest(
    const std::string& request, const std::string& user_id,
    base::OnceCallback<void(const SonderRequestResult&)> done) {
  if (activity_manager_)
    activity_manager_->ExecuteZeroStateRequest(request, user_id, std::move(done));
}

void VocariManagerImpl::SendScreenContextRequest(const std::vector<std::string>& contexts) {
  if (activity_manager_) activity_manager_->ExecuteScreenContextRequest(contexts);
}

void VocariManagerImpl::PlayTtsText(const std::string& text, const std::string& second_text,
                                    base::OnceCallback<void(bool)> done) {
  if (!OnManagerThread()) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("PlayTtsText"),
                           base::BindOnce(&VocariManagerImpl::PlayTtsText, weak_self_, text,
                                          second_text, std::move(done)));
    return;
  }
  if (!activity_manager_) return;
  speech::sonder::TtsServiceRequest request;
  request.set_text(text);
  // What goes in as |second_text| is sent as the language code. An empty one leaves the field
  // unset, so the request carries no language at all.
  if (!second_text.empty()) request.set_language_code(second_text);
  activity_manager_->SynthesizeAndPlayTts(request, std::move(done));
}

// Needs the handler that Start creates, so a registration made earlier has no effect. Registering
// names an owner and a data key; removal names the owner alone.
void VocariManagerImpl::RegisterTidewireCallback(
    const std::string& owner_id, const std::string& data_key,
    base::RepeatingCallback<void(const std::string&, const std::string&)> callback) {
  if (vocari_tidewire_handler_)
    vocari_tidewire_handler_->AddDataKeyCallback(owner_id, data_key, std::move(callback));
}

void VocariManagerImpl::UnregisterTidewireCallback(const std::string& owner_id) {
  if (vocari_tidewire_handler_) vocari_tidewire_handler_->RemoveDataKeyCallbacks(owner_id);
}

void VocariManagerImpl::SetPlayMediaArgsFallback(
    base::RepeatingCallback<void(const std::string&)> fallback) {
  // The cast back from the base type relies on Start storing nothing but the media entrypoint in
  // this atomic.
  auto* entrypoint =
      static_cast<media::MediaManagerEntrypoint*>(media_manager_.load(std::memory_order_acquire));
  if (entrypoint) entrypoint->GetMediaManager()->SetPlayMediaArgsFallback(std::move(fallback));
}

void VocariManagerImpl::StartSpeakerIdEnrollment(
    const SpeakerIdEnrollmentConfig& config,
    base::RepeatingCallback<void(const SpeakerIdEnrollmentStatus&)> callback) {
  if (activity_manager_) activity_manager_->StartSpeakerIdEnrollment(config, std::move(callback));
}

void VocariManagerImpl::StopSpeakerIdEnrollment(base::RepeatingClosure done) {
  if (!done) {
    // A caller error; the enrollment still stops and nothing else runs.
    LOG(WARNING) << "StopSpeakerIdEnrollment called without a callback";
    if (activity_manager_) activity_manager_->StopSpeakerIdEnrollment(base::DoNothing());
    return;
  }
  if (!activity_manager_) return;  // Absent before Start: the callback is released.
  // The host's callback runs twice: here at once, and on the activity thread once
  // the enrollment activity was stopped.
  activity_manager_->StopSpeakerIdEnrollment(done);
  done.Run();
}

AlarmTimerManager* VocariManagerImpl::GetAlarmTimerManager() const {
  return alarm_timer_manager_.load(std::memory_order_acquire);
}

// --- Extended manager operations.

void VocariManagerImpl::SetAuthError(int32_t error) {
  // The error goes to a user info manager that exists and is kept as well, so that the user and
  // face managers built in Start receive it on creation.
  if (user_info_manager_) user_info_manager_->SetAuthError(error);
  auth_error_ = error;
}

void VocariManagerImpl::FetchEnrollmentData(const std::string& user_id,
                                            const std::string& fetch_key,
                                            base::OnceCallback<void(int32_t, bool)> done) {
  if (user_info_manager_) user_info_manager_->CheckAndFetchData(user_id, fetch_key, std::move(done));
}

void VocariManagerImpl::SetFaceEnrollmentEnable(bool enabled) {
  if (!OnManagerThread()) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("SetFaceEnrollmentEnable"),
                           base::BindOnce(&VocariManagerImpl::SetFaceEnrollmentEnable, weak_self_,
                                          enabled));
    return;
  }
  face_enrollment_enabled_ = enabled;
}

void VocariManagerImpl::FetchFaceEnrollmentData(const std::string& user_id,
                                                const std::string& fetch_key) {
  if (!OnManagerThread()) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("FetchFaceEnrollmentData"),
                           base::BindOnce(&VocariManagerImpl::FetchFaceEnrollmentData, weak_self_,
                                          user_id, fetch_key));
    return;
  }
  if (face_info_manager_) face_info_manager_->CheckAndFetchData(user_id, fetch_key);
}

bool VocariManagerImpl::IsSpeakerIdSupported() const {
  return user_info_manager_ && user_info_manager_->IsSpeakerIdSupported();
}

// Enters the configuration when it is next built, in Start or in SetOptions; until then a running
// configuration keeps the id it has.
void VocariManagerImpl::SetGlintDeviceId(const std::string& id) { glint_device_id_ = id; }

void VocariManagerImpl::EnableAudioFeebackDataLogging(bool enabled) {
  // The value is in milliseconds: 90 seconds when enabled, 0 when not. It reaches the audio input
  // settings at the next ReconfigureInternal, and only if the debug library was loaded.
  audio_feedback_data_duration_ms_ = enabled ? 90000 : 0;
}

void VocariManagerImpl::CallRequestStart(base::OnceCallback<void(bool)> done) {
  if (activity_manager_) activity_manager_->StartCall(std::move(done));
}

void VocariManagerImpl::CallRequestEnd(base::OnceCallback<void(bool)> done) {
  if (activity_manager_) activity_manager_->EndCall(std::move(done));
}

void VocariManagerImpl::SetBolderOrientation(uint32_t orientation) {
  LOG(INFO) << "Bolder Orientation updated to: " << orientation;
  // Values above 4 are logged and ignored. Orientations 1, 3 and 4 select channels 2 and 3, while
  // 0 and 2 select channels 0 and 1. A turn from 1 to 3 keeps the same pair, so
  // UpdateSelectedChannels finds no change and nothing is reconfigured.
  if (orientation > 4) return;
  const bool upper_pair = orientation == 1 || orientation == 3 || orientation == 4;
  UpdateSelectedChannels(upper_pair ? std::vector<int32_t>{2, 3} : std::vector<int32_t>{0, 1});
}

void VocariManagerImpl::UpdateSelectedChannels(const std::vector<int32_t>& channels) {
  InternalConfig config = CurrentConfig();
  if (config.audio_input.selected_channels == channels) {
    LOG(INFO) << "No update to selected channels.";
    return;
  }
  config.audio_input.selected_channels = channels;
  {
    // The shared copy gets the channels under the lock that direct readers take;
    // ReconfigureInternal then stores the whole configuration again.
    base::AutoLock hold(direct_lock_);
    internal_config_.audio_input.selected_channels = channels;
  }
  LOG(INFO) << "Restarting due to UpdateSelectedChannels";
  ReconfigureInternal(config, /*allow_debug_adjustment=*/true, base::DoNothing());
}

void VocariManagerImpl::AddErasedAudioInputObserver(vocari::AudioInput::Observer* observer) {
  {
    // The list serves a speech processor that is still to be made: ReconfigureInternal hands it
    // over on creation. One that exists already gets the observer directly below.
    base::AutoLock hold(direct_lock_);
    erased_audio_observers_.push_back(observer);
  }
  if (speech_processor_) speech_processor_->AddErasedAudioInputObserver(observer);
}

void VocariManagerImpl::AddAsrAudioObserver(vocari::AudioInput::Observer* observer) {
  if (asr_audio_input_) asr_audio_input_->AddObserver(observer);
}

void VocariManagerImpl::SetCommunicationEntrypoint(CommunicationEntrypoint* entrypoint) {
  // The call controller is fetched once and kept as a raw pointer; a null entrypoint clears both.
  // Start passes the controller to the activity manager and the device control module, so the
  // entrypoint has to be set earlier for them to get it.
  communication_entrypoint_ = entrypoint;
  call_controller_ = entrypoint ? entrypoint->GetCallController() : nullptr;
}

void VocariManagerImpl::PlayTts(uint16_t resource_id, base::OnceCallback<void(bool)> done) {
  if (!resource_manager_) return;  // Absent before Start: the completion is dropped.
  std::string audio;
  // An unknown resource is answered with false at once; otherwise |done| goes to the activity
  // manager, which reports the outcome.
  if (!resource_manager_->GetResource(resource_id, &audio)) {
    std::move(done).Run(false);
    return;
  }
  if (activity_manager_) activity_manager_->PlayAudioAsTts(audio, std::move(done));
}

CameraDataUploadHandler* VocariManagerImpl::CreateCameraDataUploadHandler(
    base::OnceCallback<void(bool)> result) {
  // Null means that no factory was supplied. Otherwise ownership leaves the manager through
  // release(), so the caller has to delete the handler.
  if (!collaborators_.create_camera_data_upload_handler) return nullptr;
  return collaborators_.create_camera_data_upload_handler
      .Run(CurrentConfig(), http_connection_factory_.get(), std::move(result), task_runner_)
      .release();
}

void VocariManagerImpl::GetTtsResourcePack(std::string* out) const {
  if (resource_manager_) *out = resource_manager_->GetTtsResourcePack();
}

void VocariManagerImpl::OverrideTtsResourcePack(const std::string& url) {
  if (resource_manager_) resource_manager_->SetResourceOptions(ResourceManager::TTS, url);
}

// --- Debug commands.

namespace {

// The restarts report true once the reconfiguration finished (or was skipped).
base::OnceClosure ReportTrue(base::OnceCallback<void(bool)> done) {
  return base::BindOnce([](base::OnceCallback<void(bool)> done) { std::move(done).Run(true); },
                        std::move(done));
}

// One process-wide counter for the missing-processor warning of the debug audio input.
unsigned g_debug_audio_input_warnings = 0;

}  // namespace

void VocariManagerImpl::DebugOnConfigUpdated(const InternalConfig& config,
                                             base::OnceCallback<void(bool)> done) {
  LOG(INFO) << "Restarting due to DebugOnConfigUpdated";
  // The configuration comes from the debug side and is applied as given, without a second
  // adjustment by the facility.
  ReconfigureInternal(config, /*allow_debug_adjustment=*/false, ReportTrue(std::move(done)));
}

bool VocariManagerImpl::DebugGetVariableValuesJson(std::string* out) {
  return metrics_manager_->GetVariableValuesJson(out);
}

bool VocariManagerImpl::DebugGetVariableTypesJson(std::string* out) {
  return metrics_manager_->GetVariableTypesJson(out);
}

// The user-info manager's reset answers nothing; true means it was asked.
bool VocariManagerImpl::DebugResetUserEnrollmentState(const std::string& user_id) {
  if (!user_info_manager_) return false;
  user_info_manager_->ResetUserEnrollmentState(user_id);
  return true;
}

void VocariManagerImpl::DebugUnenrollUser(const std::string& user_id) {
  if (!user_info_manager_) return;
  // The word "all" is reserved: it clears the data of every user instead of being looked up as an
  // id.
  if (user_id == "all")
    user_info_manager_->ClearAllUserData();
  else
    user_info_manager_->ClearUserData(user_id);
}

void VocariManagerImpl::DebugRestartProcessing(base::OnceCallback<void(bool)> done) {
  LOG(INFO) << "Restarting due to DebugRestartProcessing";
  // Applies the stored configuration once more, so the speech processor is reconfigured although
  // no setting has changed; only the mute state is read afresh.
  ReconfigureInternal(CurrentConfig(), /*allow_debug_adjustment=*/false,
                      ReportTrue(std::move(done)));
}

void VocariManagerImpl::DebugStartRecording(const std::string& base_path, int32_t duration_s) {
  if (!speech_processor_) {
    LOG(WARNING) << "SpeechProcessor is not available";
    return;
  }
  speech_processor_->StartRecording(base_path, {"alsa", "eraser", "eraser_input", "post_gain"},
                                    duration_s);
}

void VocariManagerImpl::DebugStopRecording() {
  if (speech_processor_) speech_processor_->StopRecording();
}

void VocariManagerImpl::DebugSimulateHotword(bool flag) {
  if (!speech_processor_) {
    LOG(WARNING) << "SpeechProcessor is not available";
    return;
  }
  // The flag is inverted: false gives a tap that can interrupt, as StartVocariInteractionInternal
  // makes it, and true gives one that cannot.
  const bool can_interrupt = !flag;
  LOG(INFO) << "Command: Simulate hotword, can_interrupt=" << (can_interrupt ? 1 : 0);
  speech_processor_->SimulateMicrophoneTap(can_interrupt);
}

void VocariManagerImpl::DebugVolumeUp() {
  LOG(INFO) << "Command: Volume up";
  // Steps by a tenth of the full range. At 0.95 the sum is 1.05, and the audio output manager cuts
  // it to 1, so no test is needed here or in DebugVolumeDown.
  if (audio_output_manager_)
    audio_output_manager_->SetSystemVolume(1, audio_output_manager_->GetSystemVolume() + 0.1f);
}

void VocariManagerImpl::DebugVolumeDown() {
  LOG(INFO) << "Command: Volume down";
  if (audio_output_manager_)
    audio_output_manager_->SetSystemVolume(1, audio_output_manager_->GetSystemVolume() - 0.1f);
}

void VocariManagerImpl::DebugSetVolume(float volume) {
  LOG(INFO) << "Command: SetVolume " << volume;
  // The audio output manager clamps to [0, 1].
  if (audio_output_manager_) audio_output_manager_->SetSystemVolume(1, volume);
}

std::string VocariManagerImpl::DebugGetInteractionsJson() const {
  return interaction_tracer_ ? interaction_tracer_->GetInteractionsJson() : std::string();
}

std::string VocariManagerImpl::DebugGetRecognizedText() const {
  // What comes back is the tracer's response text, or an empty string when there is no tracer.
  return interaction_tracer_ ? interaction_tracer_->GetResponseText() : std::string();
}

std::string VocariManagerImpl::DebugGetUiEventsJson() const {
  return interaction_tracer_ ? interaction_tracer_->GetUiEventsJson() : std::string();
}

void VocariManagerImpl::DebugClearInteractionTracerReport() {
  if (interaction_tracer_) interaction_tracer_->ClearTraces();
}

// The three debug notices below differ only in the event type they pass. Before Start has created
// the publisher they have no effect.
void VocariManagerImpl::PublishAudioStreamingEvent(int32_t type) {
  if (audio_streaming_publisher_)
    audio_streaming_publisher_->Publish(std::make_unique<monitoring::AudioStreamingEvent>(type));
}

void VocariManagerImpl::DebugNotifyFinishedPlayingAudio() {
  PublishAudioStreamingEvent(monitoring::AudioStreamingEvent::PLAYBACK_DONE);
}

void VocariManagerImpl::DebugNotifyLoopbackHasAudio() {
  PublishAudioStreamingEvent(monitoring::AudioStreamingEvent::LOOPBACK_HAS_AUDIO);
}

void VocariManagerImpl::DebugNotifyLoopbackReaderStopping() {
  PublishAudioStreamingEvent(monitoring::AudioStreamingEvent::LOOPBACK_STOPPING);
}

void VocariManagerImpl::DebugGetInternalConfig(InternalConfig* out) const {
  base::AutoLock hold(direct_lock_);
  *out = internal_config_;
}

void VocariManagerImpl::DebugReconfigure(const std::string& reason,
                                         const InternalConfig& config,
                                         base::OnceCallback<void(bool)> done) {
  LOG(INFO) << "Reconfiguring for debug: " << reason;
  InternalConfig copy = config;
  // The mark stays in the stored configuration, and ReconfigureInternal leaves out the facility's
  // adjustment while it is set. Later reconfigurations that start from the stored copy therefore
  // keep the values given here.
  copy.legacy_test_mode = true;
  ReconfigureInternal(copy, /*allow_debug_adjustment=*/false, ReportTrue(std::move(done)));
}
void VocariManagerImpl::DebugSetPipelineAsrEventCallback(
    base::RepeatingCallback<void(int32_t, const std::string&)> callback) {
  // Read by the pipeline ASR forwarder.
  pipeline_asr_event_callback_ = std::move(callback);
}
void VocariManagerImpl::DebugEnablePipelineAsrEvents() {
  // Remembered because the processor may not exist yet; OnSpeechProcessorReconfigured switches the
  // events on again whenever it runs.
  pipeline_asr_events_enabled_ = true;
  if (speech_processor_) speech_processor_->EnablePipelineAsrEventCallbacks();
}

void VocariManagerImpl::DebugSetDebugAudioInput(vocari::AudioInput* audio_input) {
  if (!speech_processor_) {
    LOG_IF(WARNING, vocari::ShouldLogEveryN(&g_debug_audio_input_warnings, 1000))
        << "Speech processor has not started";
    return;
  }
  // The processor gets the input first, so a missing communication entrypoint costs only the
  // second hand-over and a warning.
  speech_processor_->SetAudioInputForTest(audio_input);
  if (!communication_entrypoint_) {
    LOG(WARNING) << "Communication entrypoint has not initialed.";
    return;
  }
  communication_entrypoint_->SetDebugAudioInput(audio_input);
}

void VocariManagerImpl::RegisterUriPath(const std::string& path,
                                        VocariDebugFacility::UriHandler handler,
                                        const std::vector<int32_t>& values) {
  if (debug_facility_) debug_facility_->RegisterUriPath(path, std::move(handler), values);
}

void VocariManagerImpl::SetDebugVariable(const std::string& name, const std::string& value) {
  // A name is registered with the metrics manager on first use and only given a new value
  // afterwards, since registering it twice would stop the process.
  auto found = debug_variables_.find(name);
  if (found == debug_variables_.end()) {
    // A name the system uses (now or once its component starts) would stop the
    // process when registered twice: such names are refused.
    if (monitoring::IsSystemVariableName(name) || metrics_manager_->HasVariable(name)) {
      LOG(WARNING) << "Refusing debug variable '" << name << "': the name is taken";
      return;
    }
    found = debug_variables_
                .emplace(name, monitoring::StringVariable::Create(metrics_manager_.get(), name))
                .first;
  }
  found->second->Set(value);
}

// --- Reconfiguration.

void VocariManagerImpl::AttemptReconfigure(const std::string& reason, base::OnceClosure done) {
  LOG(INFO) << "Attempting reconfigure due to " << (reason.empty() ? "unknown reason" : reason)
            << ".";
  // Posted even when the caller is already on the manager thread, so the work begins only after
  // the caller's own callback has returned.
  task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("AttemptReconfigure"),
                         base::BindOnce(&VocariManagerImpl::ReconfigureInternal, weak_self_,
                                        CurrentConfig(), /*allow_debug_adjustment=*/false,
                                        std::move(done)));
}

// Listening needs the host's switch and an open microphone together. EnableListening(true) on a
// muted device is therefore remembered but yields false here, until a mute change brings the next
// reconfiguration.
bool VocariManagerImpl::ListeningValue(const InternalConfig& config) const {
  return is_listening_enabled_ && !config.is_mic_muted;
}

// The common road for configuration changes after Start. It refreshes the mute state, applies
// debug adjustments, stores the shared copy and hands it to the components; then it reconfigures
// the speech processor, or creates and starts one if there is none. |done| runs at once where
// nothing can be started and otherwise after the processor has answered.
void VocariManagerImpl::ReconfigureInternal(const InternalConfig& config,
                                            bool allow_debug_adjustment,
                                            base::OnceClosure done) {
  // There is nothing to configure before Start. |done| runs all the same, so a caller that waits
  // for it is released.
  if (!has_started_) {
    LOG(INFO) << "Ignoring ReconfigureInternal because it hasn't been started yet.";
    std::move(done).Run();
    return;
  }
  InternalConfig copy = config;
  // Read from the platform each time, so it does not matter whether the value in |config| is out
  // of date.
  copy.is_mic_muted = IsMicMuted();
  // Two things keep the facility out: the caller's flag, for a configuration that has already been
  // through it, and legacy_test_mode, for one that DebugReconfigure wants applied unchanged.
  if (allow_debug_adjustment && !copy.legacy_test_mode && debug_facility_) {
    InternalConfig adjusted;
    debug_facility_->AdjustInternalConfig(copy, &adjusted);
    copy = adjusted;
  }
  if (debug_facility_) {
    LOG(INFO) << "Setting audio feedback data duration for " << audio_feedback_data_duration_ms_
              << "ms";
    // Comes after the adjustment, so the duration chosen by EnableAudioFeebackDataLogging has the
    // last word.
    copy.audio_input.max_feedback_report_data_ms = audio_feedback_data_duration_ms_;
  }
  {
    // Stored before the components are told, so one that asks for the current configuration while
    // it updates gets the new one. The lock is released again before any of them is called.
    base::AutoLock hold(direct_lock_);
    internal_config_ = copy;
  }

  if (alarm_sound_player_) {
    AlarmOptions alarm_options;
    alarm_options.default_ring_duration_ms = copy.default_ring_duration_ms;
    alarm_options.snooze_duration_ms = copy.second_alarm_duration_ms;
    alarm_sound_player_->UpdateAlarmOptions(alarm_options);
  }
  if (user_info_manager_) user_info_manager_->UpdateConfig(copy);
  if (activity_manager_) activity_manager_->Reconfigure(copy);
  // Audio settings are passed on only to an entrypoint that also brought a call controller.
  if (call_controller_ && communication_entrypoint_)
    communication_entrypoint_->SetAudioInputSettings(copy.audio_input);
  if (display_delegate_) display_delegate_->SendConfigUpdate(copy);
  HandOverTimeZoneAndLocale(copy);
  if (zero_state_suggestion_manager_) zero_state_suggestion_manager_->UpdateConfig(copy);

  // Computed from |copy|, which holds the fresh mute state, and not from |config|.
  const bool listening = ListeningValue(copy);
  if (speech_processor_) {
    // An existing processor is kept and only given new settings; its completion returns to the
    // manager thread, and the creation steps below are left out.
    speech_processor_->Reconfigure(copy, listening, BindToTaskRunner(task_runner_, std::move(done)));
    return;
  }
  if (!collaborators_.create_speech_processor) {
    std::move(done).Run();
    return;
  }
  // Reached while there is no processor, normally in the call made by Start. It gets the
  // configuration just stored and the activity thread's runner, the thread on which it is deleted
  // later.
  speech_processor_ = collaborators_.create_speech_processor.Run(
      activity_task_runner_, this, platform_api_, activity_manager_.get(),
      resource_manager_.get(), copy, user_info_manager_.get(), asr_audio_input_.get(),
      BindToTaskRunner(task_runner_, base::BindRepeating(&VocariManagerImpl::ForwardPipelineAsrEvent,
                                                         weak_self_)));
  Journal("SpeechProcessor");
  if (!speech_processor_) {
    std::move(done).Run();
    return;
  }
  // Connected before the processor starts, so the activity manager can reach the speech input by
  // the time the first turn arrives.
  if (activity_manager_)
    activity_manager_->SetSpeechInputController(speech_processor_->GetSpeechInputController());
  SetStartupState("Created speech processor");
  std::vector<vocari::AudioInput::Observer*> observers;
  {
    // Copied out so that the lock is not held while the processor takes the observers. They were
    // added before there was a processor to give them to.
    base::AutoLock hold(direct_lock_);
    observers = erased_audio_observers_;
  }
  for (vocari::AudioInput::Observer* observer : observers)
    speech_processor_->AddErasedAudioInputObserver(observer);
  speech_processor_->Start(
      listening,
      BindToTaskRunner(task_runner_,
                       base::BindRepeating(&VocariManagerImpl::OnSpeechProcessorReconfigured,
                                           weak_self_)),
      BindToTaskRunner(task_runner_,
                       base::BindOnce(
                           [](base::WeakPtr<VocariManagerImpl> self, base::OnceClosure done,
                              bool listening) {
                             // The weak pointer arrives as an ordinary argument and has to be
                             // tested by hand; if the manager has gone, |done| is released without
                             // being run. Otherwise the status is updated first, so |done| finds
                             // it current.
                             if (!self) return;
                             self->OnSpeechProcessorReconfigured(listening);
                             std::move(done).Run();
                           },
                           weak_self_, std::move(done))));
  LogSpeechProcessorConfig(copy, listening);
}

void VocariManagerImpl::OnSpeechProcessorReconfigured(bool listening) {
  LOG(INFO) << "Reconfigure Successful.";
  if (listening) {
    SetStartupState("Speech processor is starting to listen");
    LOG(INFO) << "Speech processor is starting to listen.";
  } else {
    LOG(INFO) << "Speech processor is not listening.";
  }
  if (pipeline_asr_events_enabled_ && speech_processor_)
    speech_processor_->EnablePipelineAsrEventCallbacks();
  // The facility is told the stored configuration, with its own adjustments and the mute state in
  // it, and not the one the caller passed.
  if (debug_facility_) debug_facility_->OnInternalConfigApplied(CurrentConfig());
}

void VocariManagerImpl::ForwardPipelineAsrEvent(int32_t kind,
                                                std::shared_ptr<const PipelineAsrEvent> event) {
  // Tested first, so events are not turned into text when nobody asked for them through
  // DebugSetPipelineAsrEventCallback.
  if (!pipeline_asr_event_callback_) return;
  std::string text;
  // The null test has to come before the conversion. An event without a text form is dropped, and
  // the counter thins out the message so that a long run of them does not fill the log.
  if (!event || !event->ToText(&text)) {
    LOG_IF(ERROR, vocari::ShouldLogEveryN(&pipeline_asr_error_count_, 1000))
        << "Error converting PipelineAsrEvent to string";
    return;
  }
  pipeline_asr_event_callback_.Run(kind, text);
}

void VocariManagerImpl::HandOverTimeZoneAndLocale(const InternalConfig& config) {
  // Reconfigurations pass here for many reasons, so the last pair is remembered and the platform
  // is called only when one of the two differs. If the time zone alone changes, both values are
  // handed over again.
  if (config.timezone == last_time_zone_ && config.locale == last_locale_) return;
  last_time_zone_ = config.timezone;
  last_locale_ = config.locale;
  if (vocari::SystemProvider* system = platform_api_->GetSystemProvider())
    system->SetTimeZoneAndLocale(config.timezone, config.locale);
}

// Called when the processor is first started and not on later reconfigurations. The line is built
// in one stream so that it stays a single log entry, and the listening value shown is the combined
// one from ListeningValue, not the host's switch.
void VocariManagerImpl::LogSpeechProcessorConfig(const InternalConfig& config, bool listening) {
  const DeviceInfo& d = config.device_info;
  const AudioInputSettings& a = config.audio_input;
  std::ostringstream line;
  line << std::boolalpha;
  line << " Starting SpeechProcessor with config:"
       << " is_listening_enabled=" << listening
       << ", factory_locale='" << config.factory_locale << "'"
       << ", locale='" << config.locale << "'"
       << ", timezone='" << config.timezone << "'"
       << ", is_mic_muted=" << config.is_mic_muted
       << ", legacy_test_mode=" << config.legacy_test_mode
       << ", number_of_volume_steps=" << config.number_of_volume_steps
       << ", persistent_display_enabled=" << config.persistent_display_enabled
       << ", device_model_id='" << d.device_model_id << "'"
       << ", device_model_revision='" << d.device_model_revision << "'"
       << ", manufacturer='" << d.manufacturer << "'"
       << ", product_name='" << d.product_name << "'"
       << ", device_model='" << d.device_model << "'"
       << ", libvocari_build_type='" << d.libvocari_build_type << "'"
       << ", libvocari_build_number='" << d.libvocari_build_number << "'"
       << ", libvocari_branch_name='" << d.libvocari_branch_name << "'"
       << ", embedder_build_info='" << d.embedder_build_info << "'"
       << ", board_name='" << d.board_name << "'"
       << ", board_revision='" << d.board_revision << "'"
       << ", backend_type=" << config.backend_type
       << ", surface_type_string=" << config.surface_type_string
       << ", vocari_server_experiment_id='" << config.vocari_server_experiment_id << "'"
       << ", service_name='" << config.service_name << "'"
       << ", server_uri='" << config.server_uri << "'"
       << ", sonder_grpc_server_uri='" << config.sonder_grpc_server_uri << "'"
       << ", user_agent='" << config.user_agent << "'"
       << ", trigger_application_id='" << config.trigger_application_id << "'"
       << ", disable_multi_device_selection=" << config.disable_multi_device_selection
       << ", send_device_state=" << config.send_device_state
       << ", enable_sonder_request_debugging=" << config.enable_sonder_request_debugging
       << ", request_reason_override='" << config.request_reason_override << "'"
       << ", selected_channels.size()=" << a.selected_channels.size()
       << ", disable_hotword=" << a.disable_hotword
       << ", eraser_enabled=" << a.eraser_enabled
       << ", eraser_toggling_enabled=" << a.eraser_toggling_enabled
       << ", raw_logging_seconds=" << a.raw_logging_seconds
       << ", fixed_gain_multiplier=" << a.fixed_gain_multiplier
       << ", enable_asr_dynamic_gain=" << a.enable_asr_dynamic_gain
       << ", use_high_pass_filter=" << a.use_high_pass_filter
       << ", max_feedback_report_data_ms=" << a.max_feedback_report_data_ms
       << ", enable_asr_mode=" << a.enable_asr_mode
       << ", pipeline_asr_callback_contexts.size()=" << a.pipeline_asr_callback_contexts.size()
       << ", force_loopback_input=" << a.force_loopback_input
       << ", microphone_version=" << a.microphone_version
       << ", audio_encoding_type= " << a.audio_encoding_type
       << ", encoding_bitrate_kbps= " << a.encoding_bitrate_kbps
       << ", hotword_beep_enabled=" << config.hotword_beep_enabled
       << ", endpoint_beep_enabled=" << config.endpoint_beep_enabled
       << ", sonder_device_model=" << GetSonderDeviceModel(d)
       << ", sonder_platform_id=" << GetSonderPlatformId(d)
       << ", sonder_platform_version=" << GetSonderPlatformVersion(d)
       << ", sonder_app_version=" << GetSonderAppVersion(d);
  LOG(INFO) << line.str();
  // The device ids go into an entry of their own, which is written only while PII logging is on.
  if (vocari::IsPiiLoggingEnabled()) {
    LOG(INFO) << "Device data:" << " libvocari_id='" << config.libvocari_id
              << "', glint_device_id='" << config.glint_device_id << "'";
  }
}

// Serves the user info manager and the face info manager alike. The mDNS controller gets the new
// count at once; the components follow through a reconfiguration, and only when that has finished
// are the settings queried again.
void VocariManagerImpl::OnUserInfoChanged() {
  if (setup_mdns_controller_ && user_info_manager_)
    setup_mdns_controller_->SetUserCount(user_info_manager_->GetUserCount());
  AttemptReconfigure("OnUserInfoChanged",
                     base::BindOnce(&VocariManagerImpl::QuerySettingsAfterUserChange, weak_self_));
}

void VocariManagerImpl::QuerySettingsAfterUserChange() {
  if (!vocari_tidewire_handler_) return;
  LOG(INFO) << "Querying settings on restart";
  vocari_tidewire_handler_->QuerySettings();
}

// --- vocari::AuthDelegate.

net::ConnectionStatus VocariManagerImpl::GetConnectionStatus() {
  // Without a checker the status is UNKNOWN, which is not CONNECTED, so the boot-up check-in stays
  // pending.
  return connection_status_checker_ ? connection_status_checker_->GetConnectionStatus()
                                    : net::ConnectionStatus::UNKNOWN;
}

// The auth manager's way in. Unlike SetAuthTokens it does not mark the tokens as coming from the
// host.
void VocariManagerImpl::UpdateTokens(const std::vector<vocari::AuthToken>& tokens) {
  if (!OnManagerThread()) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("UpdateTokens"),
                           base::BindOnce(&VocariManagerImpl::UpdateTokens, weak_self_, tokens));
    return;
  }
  FanOutTokens(tokens);
}

// Required by the delegate interface; there is nothing to do because the tokens themselves arrive
// through UpdateTokens.
void VocariManagerImpl::OnStoredUsersLoaded() {}

// --- LibvocariRuntime.

void VocariManagerImpl::ApplyVocariServerSettingsUpdate() {
  if (!OnManagerThread()) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("ApplyVocariServerSettingsUpdate"),
                           base::BindOnce(&VocariManagerImpl::ApplyVocariServerSettingsUpdate,
                                          weak_self_));
    return;
  }
  SetOptions(options_, base::DoNothing());
  // The event logger is not among the components that ReconfigureInternal updates, so its mode is
  // set here from the server settings.
  if (event_logger_) event_logger_->SetLoggingMode(server_settings_->hospitality_mode().value());
}

void VocariManagerImpl::DisplayConnectionCapabilitiesChanged() {
  if (!OnManagerThread()) {
    task_runner_->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("DisplayConnectionCapabilitiesChanged"),
        base::BindOnce(&VocariManagerImpl::DisplayConnectionCapabilitiesChanged, weak_self_));
    return;
  }
  if (!display_delegate_) return;
  const bool persistent = display_delegate_->IsPersistentDisplayEnabled();
  InternalConfig config = CurrentConfig();
  // Capabilities can change without touching this flag; ending here spares the components a
  // reconfiguration that would bring them nothing new.
  if (persistent == config.persistent_display_enabled) return;
  config.persistent_display_enabled = persistent;
  {
    base::AutoLock hold(direct_lock_);
    internal_config_.persistent_display_enabled = persistent;
  }
  ReconfigureInternal(config, /*allow_debug_adjustment=*/false, base::DoNothing());
}

void VocariManagerImpl::RefreshEnrollmentData(const std::string& user_id) {
  if (!OnManagerThread()) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("RefreshEnrollmentData"),
                           base::BindOnce(&VocariManagerImpl::RefreshEnrollmentData, weak_self_,
                                          user_id));
    return;
  }
  if (user_info_manager_) user_info_manager_->RefreshEnrollmentData(user_id);
}

void VocariManagerImpl::RefreshFaceEnrollmentData() {
  if (!OnManagerThread()) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("RefreshFaceEnrollmentData"),
                           base::BindOnce(&VocariManagerImpl::RefreshFaceEnrollmentData,
                                          weak_self_));
    return;
  }
  if (face_info_manager_) face_info_manager_->RefreshEnrollmentData();
}

void VocariManagerImpl::UploadFeedbackAudioData(const std::string& feedback_id) {
  if (!OnManagerThread()) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("UploadFeedbackAudioData"),
                           base::BindOnce(&VocariManagerImpl::UploadFeedbackAudioData, weak_self_,
                                          feedback_id));
    return;
  }
  if (speech_processor_) speech_processor_->UploadFeedbackAudioData(feedback_id);
}

void VocariManagerImpl::StartVocariInteractionInternal(bool end_user_session) {
  if (!OnManagerThread()) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("StartVocariInteractionInternal"),
                           base::BindOnce(&VocariManagerImpl::StartVocariInteractionInternal,
                                          weak_self_, end_user_session));
    return;
  }
  // Done before the tap, so the speaker identified in the last turn is forgotten by the time the
  // new turn begins. Both calls run in line, because the thread test above has already passed.
  if (end_user_session) EndUserSession();
  if (speech_processor_) speech_processor_->SimulateMicrophoneTap(/*can_interrupt=*/true);
}

void VocariManagerImpl::RemoveExtraExperimentIds(const std::vector<std::string>& experiment_ids) {
  if (!OnManagerThread()) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("RemoveExtraExperimentIds"),
                           base::BindOnce(&VocariManagerImpl::RemoveExtraExperimentIds,
                                          weak_self_, experiment_ids));
    return;
  }
  if (activity_manager_) {
    activity_manager_->RemoveExtraExperimentIds(experiment_ids);
    return;
  }
  // Undoes AddExtraExperimentIds for ids that still wait for Start. Each id is removed wherever it
  // stands in the list, duplicates included; one that is not there changes nothing.
  for (const std::string& id : experiment_ids) {
    pending_experiment_ids_.erase(
        std::remove(pending_experiment_ids_.begin(), pending_experiment_ids_.end(), id),
        pending_experiment_ids_.end());
  }
}

void VocariManagerImpl::SynthesizeAndPlayTts(const std::string& serialized_request,
                                             base::OnceCallback<void(bool)> done) {
  if (!OnManagerThread()) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("SynthesizeAndPlayTts"),
                           base::BindOnce(&VocariManagerImpl::SynthesizeAndPlayTts, weak_self_,
                                          serialized_request, std::move(done)));
    return;
  }
  speech::sonder::TtsServiceRequest request;
  // Bytes from a display client or another component: a request that does not parse
  // is refused rather than spoken as far as it parsed.
  if (!request.ParseFromString(serialized_request)) {
    LOG(ERROR) << "Invalid TTS request proto data";
    if (done) std::move(done).Run(false);
    return;
  }
  if (activity_manager_) activity_manager_->SynthesizeAndPlayTts(request, std::move(done));
}

bool VocariManagerImpl::ConvertToCommonTime(int64_t local_time, int64_t* common_time,
                                            int64_t* error_estimate) {
  // False without a clock module, and the output values are left as they were.
  if (!common_clock_module_) return false;
  return common_clock_module_->ConvertToCommonTime(local_time, common_time, error_estimate);
}

bool VocariManagerImpl::GetSystemProviderState(uint8_t* state, int32_t* level) {
  vocari::SystemProvider* system = platform_api_->GetSystemProvider();
  // A missing provider and a failed battery reading look the same to the caller: both give false.
  if (!system) return false;
  vocari::BatteryState battery;
  if (!system->GetBatteryState(&battery)) return false;  // The outputs stay as they were.
  *state = battery.state;
  *level = battery.level;
  return true;
}

bool VocariManagerImpl::GetGlintApiDelegateState() {
  // Without a delegate the answer is the default value; nothing is asked.
  return HasGlintApiDelegate() && GetGlintApiDelegate()->GetState();
}

void VocariManagerImpl::StartVocariInteractionInStorybooksMode() {
  if (!OnManagerThread()) {
    task_runner_->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("StartVocariInteractionInStorybooksMode"),
        base::BindOnce(&VocariManagerImpl::StartVocariInteractionInStorybooksMode, weak_self_));
    return;
  }
  if (speech_processor_) speech_processor_->StartVocariInteractionInStorybooksMode();
}

void VocariManagerImpl::EndUserSession() {
  if (!OnManagerThread()) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("EndUserSession"),
                           base::BindOnce(&VocariManagerImpl::EndUserSession, weak_self_));
    return;
  }
  // The next turn identifies its speaker afresh.
  if (user_info_manager_) user_info_manager_->ClearSpeakerIdResult();
}

void VocariManagerImpl::PerformSoftReset() {
  // The ringing is stopped before the scheduled events are cleared, so nothing goes on sounding
  // for an event that no longer exists. The components themselves stay alive; only their state is
  // reset.
  if (alarm_sound_player_) alarm_sound_player_->Cancel();
  if (time_event_scheduler_) time_event_scheduler_->ClearAll();
  if (event_logger_) event_logger_->UpdateMarzelCookie(std::string());
  // The host's own modules keep their state.
  for (const std::unique_ptr<ActionModule>& module : built_in_modules_) module->OnSoftReset();
  if (activity_manager_) {
    if (ConversationContext* context = activity_manager_->GetConversationContext())
      context->Reset();
  }
  // Posted, so the reconfiguration begins after this reset is complete.
  AttemptReconfigure("PerformSoftReset", base::DoNothing());
}

// --- net::ConnectionStatusChecker::Observer.

void VocariManagerImpl::OnConnectionStatusChanged(net::ConnectionStatus old_status,
                                                  net::ConnectionStatus new_status) {
  // The pending flag decides: after a successful check-in a later reconnect sends nothing, so the
  // check-in is not repeated each time the network returns.
  if (new_status == net::ConnectionStatus::CONNECTED && bootup_checkin_pending_)
    AttemptBootupCheckin();
}

// --- Test access.

void VocariManagerImpl::SetDovecoteHandlerForTesting(
    std::unique_ptr<DovecoteTidewireHandler> handler) {
  // Replaces, and so deletes, a handler that is already there. With one set, FactoryReset takes
  // the path that waits for the unregistration.
  dovecote_handler_ = std::move(handler);
}

void VocariManagerImpl::AddBuiltInModuleForTesting(std::unique_ptr<ActionModule> module) {
  // The name is read before the module is moved away, and both vectors grow together, as in
  // AddBuiltInModule. The module is not registered with the activity manager here.
  built_in_module_names_.push_back(module->GetName());
  built_in_modules_.push_back(std::move(module));
}

}  // namespace vocari_client
