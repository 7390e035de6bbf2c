// The one seam through which the manager implementation creates the collaborators
// that other components provide, plus the few settings of its own. Each creation
// callable may be empty: the collaborator is then absent, the step that would create
// it is skipped and every operation that would reach it does nothing. An entry may
// also answer null, with the same effect. Production uses Default(), which creates
// the real class wherever one exists in this build; tests install recording fakes.
//
// Every entry is run on the manager thread, during the manager's constructor or its
// Start, with the arguments the start-up step lists; the pointers it receives are
// borrowed and outlive what it returns.
#ifndef INTERNAL_VOCARI_CONTROLLER_MANAGER_COLLABORATORS_H_
#define INTERNAL_VOCARI_CONTROLLER_MANAGER_COLLABORATORS_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/time/time.h"
#include "internal/vocari/config/config_string.h"
#include "shared/auth/auth_types.h"

namespace base {
class Clock;
class SequencedTaskRunner;
class SingleThreadTaskRunner;
class TickClock;
}  // namespace base

namespace vocari {
class AudioInputProvider;
class AudioOutputProvider;
class AuthDelegate;
class AuthManager;
class AuthProvider;
class FileProvider;
class NetworkProvider;
class PlatformApi;
class SystemProvider;
}  // namespace vocari

namespace vocari_client {

namespace monitoring {
class MetricsManager;
}  // namespace monitoring

namespace net {
class AddressTracker;
class AddressTrackerLinux;
class ConnectionStatusChecker;
class HttpConnectionFactory;
}  // namespace net

namespace media {
class MediaManagerEntrypoint;
}  // namespace media

class ActionModule;
class ActivityManagerEntryPoints;
class AlarmActivityControl;
class AlarmSoundPlayer;
class AlarmTimerManagerImpl;
class AsrAudioInput;
class AudioOutputManager;
class CameraDataUploadHandler;
class CommonClockModule;
class CommunicationManager;
class DeviceActionDispatcher;
class DisplayConnection;
class DisplayDelegate;
struct DisplayDelegateDeleter;
class DovecoteTidewireHandler;
class EventLogger;
class FaceInfoManager;
class HaTidewireHandler;
class InteractionTracer;
class LibvocariRuntime;
class ModulePersistStore;
class PipelineAsrEvent;
class PowerManager;
class PowerTaskRunnerFactory;
class ResourceManager;
class SetupMdnsController;
class SpeechProcessor;
class TidewireDispatcher;
class TimeEventScheduler;
class TimerModule;
class UserInfoManager;
class VocariManager;
class VocariManagerInternal;
class VocariServerSettings;
class VocariTidewireHandler;
class ZeroStateSuggestionManager;
struct AlarmOptions;
struct DeviceInfo;
struct InternalConfig;

struct ManagerCollaborators {
  template <typename T, typename... Args>
  using Factory = base::RepeatingCallback<std::unique_ptr<T>(Args...)>;
  using TaskRunner = base::scoped_refptr<base::SequencedTaskRunner>;
  using SingleThreadRunner = base::scoped_refptr<base::SingleThreadTaskRunner>;

  // --- Created by the manager's constructor.
  // The fan-out of recognition audio.
  Factory<AsrAudioInput> create_asr_audio_input;
  // The device-action dispatcher over the manager's metrics manager.
  Factory<DeviceActionDispatcher, monitoring::MetricsManager*> create_device_action_dispatcher;

  // --- Created by Start, in its order.
  Factory<net::AddressTrackerLinux> create_address_tracker;
  // (runtime, hotword disabled, reconfigure callback taking the closure to run when done)
  Factory<ResourceManager, LibvocariRuntime*, bool,
          base::RepeatingCallback<void(base::OnceClosure)>>
      create_resource_manager;
  Factory<net::HttpConnectionFactory, PowerTaskRunnerFactory*> create_http_connection_factory;
  // (address tracker, network provider, HTTP connection factory)
  Factory<net::ConnectionStatusChecker, net::AddressTracker*, vocari::NetworkProvider*,
          net::HttpConnectionFactory*>
      create_connection_status_checker;
  Factory<EventLogger, const InternalConfig&, net::HttpConnectionFactory*> create_event_logger;
  Factory<InteractionTracer, LibvocariRuntime*> create_interaction_tracer;
  // (runtime, audio-input provider, address tracker, I/O runner)
  Factory<CommonClockModule, LibvocariRuntime*, vocari::AudioInputProvider*,
          net::AddressTracker*, SingleThreadRunner>
      create_common_clock_module;
  Factory<AudioOutputManager, vocari::PlatformApi*> create_audio_output_manager;
  // (runtime, resource manager, configuration, auth tokens, auth error, on change)
  Factory<UserInfoManager, LibvocariRuntime*, ResourceManager*, const InternalConfig&,
          const std::vector<vocari::AuthToken>&, int32_t, base::RepeatingClosure>
      create_user_info_manager;
  Factory<FaceInfoManager, LibvocariRuntime*, ResourceManager*, const InternalConfig&,
          const std::vector<vocari::AuthToken>&, int32_t, base::RepeatingClosure>
      create_face_info_manager;
  Factory<media::MediaManagerEntrypoint, vocari::AudioOutputProvider*,
          net::HttpConnectionFactory*>
      create_media_manager;
  // (activity runner, runtime, the host's display connection)
  // The delegate is deleted on its own runner.
  base::RepeatingCallback<std::unique_ptr<DisplayDelegate, DisplayDelegateDeleter>(
      TaskRunner, LibvocariRuntime*, DisplayConnection*)>
      create_display_delegate;
  // (runtime, address tracker, resource manager, configuration, audio output manager,
  // user-info manager, power manager, display delegate or null, call controller or
  // null, activity runner)
  Factory<ActivityManagerEntryPoints, LibvocariRuntime*, net::AddressTracker*, ResourceManager*,
          const InternalConfig&, AudioOutputManager*, UserInfoManager*, PowerManager*,
          DisplayDelegate*, CommunicationManager*, TaskRunner>
      create_activity_manager;
  Factory<AlarmSoundPlayer, const AlarmOptions&, VocariManagerInternal*, AlarmActivityControl*>
      create_alarm_sound_player;
  Factory<TimeEventScheduler, monitoring::MetricsManager*, PowerTaskRunnerFactory*>
      create_time_event_scheduler;
  Factory<ModulePersistStore, vocari::PlatformApi*> create_module_persist_store;
  Factory<AlarmTimerManagerImpl, VocariManagerInternal*, AlarmSoundPlayer*, vocari::PlatformApi*,
          const base::Clock*, TaskRunner>
      create_alarm_timer_manager;
  // (auth provider, HTTP connection factory, file provider, system provider, delegate,
  // power task-runner factory)
  Factory<vocari::AuthManager, vocari::AuthProvider*, net::HttpConnectionFactory*,
          vocari::FileProvider*, vocari::SystemProvider*, vocari::AuthDelegate*,
          PowerTaskRunnerFactory*>
      create_auth_manager;
  // (platform, runtime, the value 4, HTTP connection factory, user configuration for
  // its internal and push option groups)
  Factory<TidewireDispatcher, vocari::PlatformApi*, LibvocariRuntime*, int32_t,
          net::HttpConnectionFactory*, const UserConfig&>
      create_tidewire_dispatcher;
  // (platform, runtime, configuration, auth manager or null, HTTP connection factory,
  // push dispatcher, first attempt done)
  Factory<DovecoteTidewireHandler, vocari::PlatformApi*, LibvocariRuntime*,
          const InternalConfig&, vocari::AuthManager*, net::HttpConnectionFactory*,
          TidewireDispatcher*, base::OnceClosure>
      create_dovecote_handler;

  // The built-in action modules, in the order the start-up appends them.
  // (activity manager, audio output manager, metrics manager, runtime, common-clock
  // module, audio-input provider, address tracker, manager runner)
  Factory<ActionModule, ActivityManagerEntryPoints*, AudioOutputManager*,
          monitoring::MetricsManager*, LibvocariRuntime*, CommonClockModule*,
          vocari::AudioInputProvider*, net::AddressTracker*, SingleThreadRunner>
      create_tts_module;
  Factory<ActionModule, vocari::FileProvider*, VocariManagerInternal*,
          monitoring::MetricsManager*, LibvocariRuntime*, TaskRunner>
      create_notification_module;
  Factory<ActionModule, TimeEventScheduler*, AlarmSoundPlayer*, ModulePersistStore*,
          VocariManagerInternal*>
      create_alarm_module;
  // A timer module, so a display delegate can become its timer-state listener.
  Factory<TimerModule, TimeEventScheduler*, AlarmSoundPlayer*, ModulePersistStore*,
          VocariManagerInternal*>
      create_timer_module;
  Factory<ActionModule, VocariManagerInternal*, AlarmTimerManagerImpl*, TimeEventScheduler*,
          ModulePersistStore*, PowerManager*, TaskRunner, monitoring::MetricsManager*>
      create_scheduler_module;
  Factory<ActionModule, LibvocariRuntime*, AudioOutputManager*, AlarmSoundPlayer*,
          TimeEventScheduler*, CommunicationManager*>
      create_device_control_module;
  Factory<ActionModule, VocariManager*, monitoring::MetricsManager*, TimeEventScheduler*,
          AlarmSoundPlayer*>
      create_hold_module;
  Factory<ActionModule, VocariManagerInternal*> create_client_control_module;
  // (resource manager, server settings, user configuration for its push option group)
  Factory<ActionModule, ResourceManager*, VocariServerSettings*, const UserConfig&>
      create_configuration_module;
  Factory<ActionModule, LibvocariRuntime*> create_storybooks_module;
  Factory<ActionModule, LibvocariRuntime*> create_device_get_settings_module;
  Factory<ActionModule, LibvocariRuntime*> create_device_modify_setting_module;
  Factory<ActionModule, VocariServerSettings*> create_experiment_flag_module;
  Factory<ActionModule, media::MediaManagerEntrypoint*, net::HttpConnectionFactory*>
      create_media_action_module;
  Factory<HaTidewireHandler, LibvocariRuntime*, TidewireDispatcher*,
          media::MediaManagerEntrypoint*>
      create_ha_tidewire_handler;
  // Whether the MP3 decoder library can be loaded.
  base::RepeatingCallback<bool()> is_mpeg_decoder_available;

  Factory<ZeroStateSuggestionManager, LibvocariRuntime*, UserInfoManager*, TaskRunner>
      create_zero_state_suggestion_manager;
  // (runtime, push dispatcher, library id, user configuration for its push group)
  Factory<VocariTidewireHandler, LibvocariRuntime*, TidewireDispatcher*, const std::string&,
          const UserConfig&>
      create_vocari_tidewire_handler;
  // (activity runner, runtime, platform, activity manager, resource manager,
  // configuration, user-info manager, ASR audio input, pipeline ASR event forwarder)
  Factory<SpeechProcessor, TaskRunner, LibvocariRuntime*, vocari::PlatformApi*,
          ActivityManagerEntryPoints*, ResourceManager*, const InternalConfig&, UserInfoManager*,
          AsrAudioInput*,
          base::RepeatingCallback<void(int32_t, std::shared_ptr<const PipelineAsrEvent>)>>
      create_speech_processor;
  // (network provider, auth provider, runtime, library id, device information, user
  // count, manager runner)
  Factory<SetupMdnsController, vocari::NetworkProvider*, vocari::AuthProvider*,
          LibvocariRuntime*, const std::string&, const DeviceInfo&, int, TaskRunner>
      create_setup_mdns_controller;
  // (configuration, HTTP connection factory, the host's result function, manager runner)
  Factory<CameraDataUploadHandler, const InternalConfig&, net::HttpConnectionFactory*,
          base::OnceCallback<void(bool)>, TaskRunner>
      create_camera_data_upload_handler;

  // --- Settings.
  // How long a factory reset waits for the unlink and unregister requests before it
  // deletes the data anyway.
  base::TimeDelta unregister_timeout = base::Seconds(5);
  // The text and the table the process-wide scrambling key is derived from (see
  // BuildScramblingKey). Stored files depend on them: changing either makes the
  // files written before unreadable.
  std::string scrambling_key_text = kDefaultScramblingKeyText;
  std::string scrambling_key_table = kDefaultScramblingKeyTable;

  // Tests only: when set, replaces the push endpoints and the speech service's address
  // of the configuration the manager is made with (no configuration key sets them).
  std::optional<UserConfig::PushServerOverrides> push_server_overrides;

  // The clock of the boot-up check-in's back-off; null is the system's.
  const base::TickClock* tick_clock = nullptr;

  // Tests only: each creation, registration, "Startup State" value ("state:" + value)
  // and destruction ("~" + name) appends its name here, in order.
  std::vector<std::string>* journal = nullptr;

  static const char kDefaultScramblingKeyText[];
  static const char kDefaultScramblingKeyTable[];

  // The real classes that exist in this build; the rest stays absent.
  static ManagerCollaborators Default();

  // Tests only: Default() hands what it built to |adjust| before returning, so a test
  // that makes its manager through the exported factory can add its journal or point
  // an entry elsewhere. Set it while no manager is being made; an empty callback
  // removes it.
  static void SetDefaultAdjustmentForTesting(
      base::RepeatingCallback<void(ManagerCollaborators*)> adjust);
};

// Appends |entry| to |journal| (when set) under one process-wide lock: the manager
// thread and the thread that destroys the facade both write it.
void AppendToJournal(std::vector<std::string>* journal, const std::string& entry);
// A copy of |journal| taken under that lock.
std::vector<std::string> CopyJournal(const std::vector<std::string>* journal);

// The scrambling key for |id|: five characters per character of |id|, each taken from
// |table| at a position mixed from the id character, its position, |text| and the key
// built so far. Empty for an empty id; |text| and |table| must hold 32 characters.
std::string BuildScramblingKey(const std::string& id, const std::string& text,
                               const std::string& table);

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_MANAGER_COLLABORATORS_H_
