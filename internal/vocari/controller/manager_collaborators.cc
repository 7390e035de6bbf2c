/*
 * Supplies the factories from which the manager gets its collaborators, along with the key
 * derivation for scrambled files and a locked journal. Default fills a set of callbacks and
 * creates none of the collaborators itself; each is made when its callback is run. The lambdas
 * capture nothing and take what they need as arguments, so the order in which the caller runs them
 * decides what is already available. Several return null when a collaborator they need is missing,
 * and a process-wide adjustment can replace any of the callbacks before the set is returned.
 */
#include "internal/vocari/controller/manager_collaborators.h"

#include <mutex>
#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/time/clock.h"
#include "contrib/platform/audio/audio_input.h"
#include "contrib/platform/platform_api.h"
#include "contrib/platform/portable_callback.h"
#include "internal/net/base/address_tracker_netlink.h"
#include "internal/net/curl/curl_http_connection.h"
#include "internal/net/status/connection_status_checker_impl.h"
#include "internal/tidewire/relayon_dispatcher_impl.h"
#include "internal/vocari/action/common_clock/common_clock_module.h"
#include "internal/vocari/action/device/client_control_module.h"
#include "internal/vocari/action/device/configuration_module.h"
#include "internal/vocari/action/device/device_control_module.h"
#include "internal/vocari/action/device/device_settings_modules.h"
#include "internal/vocari/action/device/experiment_flag_module.h"
#include "internal/vocari/action/ha2/device_action_dispatcher.h"
#include "internal/vocari/action/storybooks/storybooks_module.h"
#include "internal/vocari/action/hold/hold_module.h"
#include "internal/vocari/action/module_persist_store.h"
#include "internal/vocari/action/notification/notification_module.h"
#include "internal/vocari/action/time/alarm_module.h"
#include "internal/vocari/action/time/scheduler_module.h"
#include "internal/vocari/action/time/timer_module.h"
#include "internal/vocari/action/tts/tts_module.h"
#include "internal/vocari/activity/activity_manager.h"
#include "internal/vocari/activity/default_activity_factory.h"
#include "internal/vocari/activity/activity_manager_entry_points.h"
#include "internal/vocari/audio_output/audio_output_manager.h"
#include "internal/vocari/config/internal_config.h"
#include "internal/vocari/controller/alarm_timer_manager_impl.h"
#include "internal/vocari/controller/camera_data_upload_handler/camera_data_upload_handler.h"
#include "internal/vocari/controller/libvocari_runtime.h"
#include "internal/vocari/controller/tidewire/dovecote_tidewire_handler.h"
#include "internal/vocari/controller/zero_state_suggestion_manager/zero_state_suggestion_manager.h"
#include "internal/vocari/setup/setup_mdns_controller/setup_mdns_controller.h"
#include "internal/vocari/speech/speech_processor.h"
#include "speech/audio/processor/pipeline_asr_event.pb.h"
#include "internal/vocari/controller/tidewire/ha_tidewire_handler.h"
#include "internal/vocari/controller/tidewire/vocari_tidewire_handler.h"
#include "internal/vocari/controller/vocari_manager_internal.h"
#include "internal/vocari/display/display_delegate.h"
#include "internal/vocari/face/face_info_manager.h"
#include "internal/vocari/media/media_action_module.h"
#include "internal/vocari/media/media_manager.h"
#include "internal/vocari/media/media_manager_impl.h"
#include "internal/vocari/monitoring/event_logger.h"
#include "internal/vocari/monitoring/interaction_tracer.h"
#include "internal/vocari/resources/resource_manager.h"
#include "internal/vocari/scheduler/alarm_sound_player.h"
#include "internal/vocari/scheduler/time_event_scheduler.h"
#include "internal/vocari/speech/asr_audio_input.h"
#include "internal/vocari/users/user_info_manager.h"
#include "shared/auth/auth_manager.h"
#include "shared/utils/voiceless_options.h"

namespace vocari_client {

// Chosen once; stored files depend on both, so they never change.
const char ManagerCollaborators::kDefaultScramblingKeyText[] = "Vocari-Embedder.KeyText:2026/v1!";
// BuildScramblingKey insists on 32 characters for this and the text above, so neither can be
// shortened or extended.
const char ManagerCollaborators::kDefaultScramblingKeyTable[] = "Qx7Lm2Np9Rt4Vw6Yz8Ab3Cd5Ef1Gh0Jk";

// Derives five key characters from each byte of |id|, so a 10-character id gives 50 characters and
// an empty id an empty key. The result depends only on the three arguments. Since stored files
// depend on it, any change to the formula, its constants or the order of the steps would give
// existing ids a different key.
std::string BuildScramblingKey(const std::string& id, const std::string& text,
                               const std::string& table) {
  // Positions in both strings are taken modulo 32, so a shorter one would be read past its end and
  // part of a longer one would never be used.
  CHECK_EQ(text.size(), 32u);
  CHECK_EQ(table.size(), 32u);
  std::string key;
  key.reserve(id.size() * 5);
  unsigned previous = 0;
  for (size_t i = 0; i < id.size(); ++i) {
    // Through unsigned char, so a byte above 0x7F counts as 128 to 255 on every platform instead
    // of turning negative where char is signed.
    const unsigned c = static_cast<unsigned char>(id[i]);
    for (unsigned k = 0; k < 5; ++k) {
      const unsigned t = static_cast<unsigned char>(text[(i * 5 + k) % 32]);
      // For id "A" (65) and a text starting with "Vo" (86, 111), the first index is (65*31 + 86) %
      // 32 = 21. The second adds 13 for k = 1 and the previous index: (2015 + 13 + 111 + 21) % 32
      // = 16. The text position runs on across id characters and wraps after 32 key characters.
      const unsigned index = (c * 31u + static_cast<unsigned>(i) * 7u + k * 13u + t + previous) % 32u;
      key.push_back(table[index]);
      // Each index feeds the next and is not reset between id characters, so changing one
      // character of the id can alter the key from there on but not before.
      previous = index;
    }
  }
  return key;
}

namespace {

// The common-clock module asks its voiceless requests of the manager.
void SendVoicelessThroughManager(LibvocariRuntime* runtime, const std::string& interaction,
                                 const std::string& description) {
  // Looked up when a request is made, not when the callback is bound, so the common-clock module
  // can be created before the manager has filled this slot.
  VocariManagerInternal* internal = runtime->GetVocariManagerInternal();
  if (!internal) return;
  // Sent with default options and an empty callback, so the module does not learn how the request
  // ended.
  internal->SendVoicelessInteraction(interaction, description, vocari::VoicelessOptions(),
                                     vocari::PortableCallback<bool>());
}

// The common-clock module reads its audio time through this. Without an input provider the clock
// stands at 0 rather than failing.
int64_t AudioClockOf(vocari::AudioInputProvider* provider) {
  return provider ? provider->GetCurrentTimeUs() : 0;
}

// A pipeline event in the seam's form: its text is the length-delimited
// serialization (the byte length as a base-128 varint, then the message bytes).
class SerializedPipelineAsrEvent : public PipelineAsrEvent {
 public:
  explicit SerializedPipelineAsrEvent(
      std::unique_ptr<speech::audio::event::PipelineAsrEvent> event)
      : event_(std::move(event)) {}

  // The text is built in a local string, so |out| is left untouched when there is no event or the
  // serialization fails.
  bool ToText(std::string* out) const override {
    if (!event_) return false;
    std::string text;
    // Writes seven bits per byte, lowest first, with the high bit set while more follow. A size of
    // 300 becomes AC 02: 300 & 0x7F is 0x2C, with the high bit AC, and 300 >> 7 is 2. A size of 0
    // still writes one zero byte, so a reader always finds a length.
    for (uint64_t size = event_->ByteSizeLong();; size >>= 7) {
      if (size < 0x80) {
        text.push_back(static_cast<char>(size));
        break;
      }
      text.push_back(static_cast<char>((size & 0x7f) | 0x80));
    }
    // Appends, so the length written above stays in front of the message bytes.
    if (!event_->AppendToString(&text)) return false;
    *out = std::move(text);
    return true;
  }

  // The event's kind: the number of the field its content sits in (0 when empty).
  int32_t kind() const { return event_ ? static_cast<int32_t>(event_->event_case()) : 0; }

 private:
  const std::unique_ptr<speech::audio::event::PipelineAsrEvent> event_;
};

}  // namespace

namespace {

// One lock shared by all journals. It is allocated once and never destroyed, so a thread that
// still writes while the process exits does not find a dead mutex.
std::mutex& JournalMutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

// Empty until SetDefaultAdjustmentForTesting stores something. Access is not locked, so the
// adjustment must be set while no other thread can be inside Default.
base::RepeatingCallback<void(ManagerCollaborators*)>& DefaultAdjustment() {
  static base::RepeatingCallback<void(ManagerCollaborators*)>* const adjust =
      new base::RepeatingCallback<void(ManagerCollaborators*)>();
  return *adjust;
}

}  // namespace

// May be called from any thread. A null journal means that nothing is recorded, so callers need no
// check of their own.
void AppendToJournal(std::vector<std::string>* journal, const std::string& entry) {
  if (!journal) return;
  std::lock_guard<std::mutex> hold(JournalMutex());
  journal->push_back(entry);
}

// Returns a copy made under the lock, which the caller can walk while other threads go on
// appending. Unlike in AppendToJournal, |journal| must not be null.
std::vector<std::string> CopyJournal(const std::vector<std::string>* journal) {
  std::lock_guard<std::mutex> hold(JournalMutex());
  return *journal;
}

// static
void ManagerCollaborators::SetDefaultAdjustmentForTesting(
    base::RepeatingCallback<void(ManagerCollaborators*)> adjust) {
  // Stays in force for later calls of Default until it is replaced; an empty callback turns it
  // off. Sets that were already returned are not affected.
  DefaultAdjustment() = std::move(adjust);
}

// Each callback can be run more than once and makes a new object owned by the caller. The raw
// pointers passed to it stay borrowed and, where the object keeps them, must outlive it. A lambda
// that spells out its return type does so to hand the object back as its interface, which is the
// type the callback is declared with.
ManagerCollaborators ManagerCollaborators::Default() {
  ManagerCollaborators c;
  c.create_address_tracker = base::BindRepeating(
      []() { return std::make_unique<net::AddressTrackerLinux>(); });
  // |reconfigure| is a repeating callback that takes a closure, so the resource manager can ask
  // for reconfiguration more than once and pass along work with each request.
  c.create_resource_manager = base::BindRepeating(
      [](LibvocariRuntime* runtime, bool hotword_disabled,
         base::RepeatingCallback<void(base::OnceClosure)> reconfigure) {
        return std::make_unique<ResourceManager>(runtime, hotword_disabled,
                                                 std::move(reconfigure));
      });
  c.create_http_connection_factory =
      base::BindRepeating([](PowerTaskRunnerFactory* factory)
                              -> std::unique_ptr<net::HttpConnectionFactory> {
        return std::make_unique<net::CurlHttpConnectionFactory>(factory);
      });
  // Takes the address tracker and the HTTP factory as plain pointers, so both have to be created
  // before the checker.
  c.create_connection_status_checker = base::BindRepeating(
      [](net::AddressTracker* tracker, vocari::NetworkProvider* network,
         net::HttpConnectionFactory* factory) -> std::unique_ptr<net::ConnectionStatusChecker> {
        return std::make_unique<net::ConnectionStatusCheckerImpl>(tracker, network, factory);
      });
  c.create_event_logger = base::BindRepeating(
      [](const InternalConfig& config, net::HttpConnectionFactory* factory) {
        return std::make_unique<EventLogger>(config, factory);
      });
  c.create_interaction_tracer = base::BindRepeating(
      [](LibvocariRuntime* runtime) { return std::make_unique<InteractionTracer>(runtime); });
  // The connection status checker is taken from the registry at this moment, so its slot must be
  // filled before the module is created. |audio_input| may be null, but if given it must outlive
  // the module, as must |runtime|: both are bound as raw pointers.
  c.create_common_clock_module = base::BindRepeating(
      [](LibvocariRuntime* runtime, vocari::AudioInputProvider* audio_input,
         net::AddressTracker* tracker,
         base::scoped_refptr<base::SingleThreadTaskRunner> io_task_runner) {
        return std::make_unique<CommonClockModule>(
            runtime->GetConnectionStatusChecker(), tracker,
            base::BindRepeating(&AudioClockOf, audio_input), std::move(io_task_runner),
            base::BindRepeating(&SendVoicelessThroughManager, runtime));
      });
  c.create_audio_output_manager = base::BindRepeating(
      [](vocari::PlatformApi* platform) { return std::make_unique<AudioOutputManager>(platform); });
  // Creates the entry point that owns access to the media manager; the media action module later
  // asks it for the manager itself.
  c.create_media_manager = base::BindRepeating(
      [](vocari::AudioOutputProvider* audio_output, net::HttpConnectionFactory* factory) {
        return std::make_unique<media::MediaManagerEntrypoint>(audio_output, factory);
      });
  // The sound player is needed first among the alarm parts: the alarm, timer and hold modules and
  // the alarm-timer manager below all take a pointer to it.
  c.create_alarm_sound_player = base::BindRepeating(
      [](const AlarmOptions& options, VocariManagerInternal* internal,
         AlarmActivityControl* activity_manager) {
        return AlarmSoundPlayer::Create(options, internal, activity_manager);
      });
  c.create_time_event_scheduler = base::BindRepeating(
      [](monitoring::MetricsManager* metrics, PowerTaskRunnerFactory* factory) {
        return TimeEventScheduler::Create(metrics, factory);
      });
  c.create_module_persist_store = base::BindRepeating(
      [](vocari::PlatformApi* platform) { return ModulePersistStore::Create(platform); });
  // The clock is passed in rather than read from the system here, so a caller can supply one it
  // controls.
  c.create_alarm_timer_manager = base::BindRepeating(
      [](VocariManagerInternal* internal, AlarmSoundPlayer* player, vocari::PlatformApi* platform,
         const base::Clock* clock, base::scoped_refptr<base::SequencedTaskRunner> runner) {
        return std::make_unique<AlarmTimerManagerImpl>(internal, player, platform, clock,
                                                       std::move(runner));
      });
  // The auth delegate and the providers are borrowed from the host's side, while the HTTP and task
  // runner factories are the ones shared with other collaborators.
  c.create_auth_manager = base::BindRepeating(
      [](vocari::AuthProvider* auth, net::HttpConnectionFactory* factory,
         vocari::FileProvider* files, vocari::SystemProvider* system,
         vocari::AuthDelegate* delegate, PowerTaskRunnerFactory* runners) {
        return std::make_unique<vocari::AuthManager>(auth, factory, files, system, delegate,
                                                     runners);
      });
  // The queue cache is fetched from the activity manager while the module is being made, so the
  // activity manager must already exist and must not be null. The metrics parameter is part of the
  // callback's signature but is not used here.
  c.create_tts_module = base::BindRepeating(
      [](ActivityManagerEntryPoints* activity_manager, AudioOutputManager* audio_output,
         monitoring::MetricsManager*, LibvocariRuntime* runtime, CommonClockModule* clock,
         vocari::AudioInputProvider* audio_input, net::AddressTracker* tracker,
         base::scoped_refptr<base::SingleThreadTaskRunner> runner)
          -> std::unique_ptr<ActionModule> {
        // No local message channel exists, so no synchronized-playback requester.
        return std::make_unique<TtsModule>(activity_manager->GetTtsQueueCache(), audio_output,
                                           clock, audio_input, tracker, runtime,
                                           /*synchronous_playback_requester=*/nullptr,
                                           std::move(runner));
      });
  c.create_notification_module = base::BindRepeating(
      [](vocari::FileProvider* files, VocariManagerInternal* internal,
         monitoring::MetricsManager* metrics, LibvocariRuntime* runtime,
         base::scoped_refptr<base::SequencedTaskRunner> runner) -> std::unique_ptr<ActionModule> {
        return std::make_unique<NotificationModule>(files, internal, metrics, runtime,
                                                    std::move(runner));
      });
  // Alarms and timers are given the same scheduler, sound player and store when the caller passes
  // the same pointers. These must outlive both modules.
  c.create_alarm_module = base::BindRepeating(
      [](TimeEventScheduler* scheduler, AlarmSoundPlayer* player, ModulePersistStore* store,
         VocariManagerInternal* internal) -> std::unique_ptr<ActionModule> {
        return std::make_unique<AlarmModule>(scheduler, player, store, internal);
      });
  // Without a declared return type this yields the concrete TimerModule, where the alarm factory
  // above hands back a plain ActionModule.
  c.create_timer_module = base::BindRepeating(
      [](TimeEventScheduler* scheduler, AlarmSoundPlayer* player, ModulePersistStore* store,
         VocariManagerInternal* internal) {
        return std::make_unique<TimerModule>(scheduler, player, store, internal);
      });
  // Takes both the alarm-timer manager and the event scheduler, so those two have to be created
  // before this module.
  c.create_scheduler_module = base::BindRepeating(
      [](VocariManagerInternal* internal, AlarmTimerManagerImpl* alarm_timer_manager,
         TimeEventScheduler* scheduler, ModulePersistStore* store, PowerManager* power,
         base::scoped_refptr<base::SequencedTaskRunner> runner,
         monitoring::MetricsManager* metrics) -> std::unique_ptr<ActionModule> {
        return std::make_unique<SchedulerModule>(internal, alarm_timer_manager, scheduler, store,
                                                 power, std::move(runner), metrics);
      });
  // The module's constructor takes the pointers in another order than the callback: metrics comes
  // second here and last there. Their types differ, so a mix-up would not compile.
  c.create_hold_module = base::BindRepeating(
      [](VocariManager* manager, monitoring::MetricsManager* metrics,
         TimeEventScheduler* scheduler, AlarmSoundPlayer* player) -> std::unique_ptr<ActionModule> {
        return std::make_unique<HoldModule>(manager, scheduler, player, metrics);
      });
  // Bound as a function rather than a stored result, so the decoder is looked for when the
  // callback is run, and a replacement can claim either answer.
  c.is_mpeg_decoder_available = base::BindRepeating(&media::IsMpegDecoderAvailable);

  c.create_asr_audio_input = base::BindRepeating([]() { return std::make_unique<AsrAudioInput>(); });
  c.create_device_action_dispatcher =
      base::BindRepeating([](monitoring::MetricsManager* metrics) {
        return std::make_unique<DeviceActionDispatcher>(metrics);
      });
  // |tokens| and |auth_error| describe the sign-in state at creation. |on_change| is a repeating
  // callback, so it can report later changes as often as they occur.
  c.create_user_info_manager = base::BindRepeating(
      [](LibvocariRuntime* runtime, ResourceManager* resources, const InternalConfig& config,
         const std::vector<vocari::AuthToken>& tokens, int32_t auth_error,
         base::RepeatingClosure on_change) {
        return std::make_unique<UserInfoManager>(runtime, resources, config, tokens, auth_error,
                                                 std::move(on_change));
      });
  // Face data needs no resource pack.
  c.create_face_info_manager = base::BindRepeating(
      [](LibvocariRuntime* runtime, ResourceManager*, const InternalConfig& config,
         const std::vector<vocari::AuthToken>& tokens, int32_t auth_error,
         base::RepeatingClosure on_change) {
        // The resource manager parameter is ignored. It is there so that this callback has the
        // same parameters as the one for user info.
        return std::make_unique<FaceInfoManager>(runtime, config, tokens, auth_error,
                                                 std::move(on_change));
      });
  c.create_display_delegate = base::BindRepeating(
      [](base::scoped_refptr<base::SequencedTaskRunner> runner, LibvocariRuntime* runtime,
         DisplayConnection* connection) {
        return DisplayDelegate::Create(std::move(runner), runtime, connection);
      });
  // The internal settings and the push server overrides are read from |user_config| when the
  // dispatcher is made, so a later change to the configuration needs a new dispatcher to be picked
  // up through this path.
  c.create_tidewire_dispatcher = base::BindRepeating(
      [](vocari::PlatformApi* platform, LibvocariRuntime* runtime, int32_t environment,
         net::HttpConnectionFactory* factory,
         const UserConfig& user_config) -> std::unique_ptr<TidewireDispatcher> {
        return std::make_unique<RelayonDispatcherImpl>(platform, runtime, environment, factory,
                                                       user_config.internal(),
                                                       user_config.push_server_overrides());
      });
  // The event scheduler is accepted but not passed on; the module works with the audio output, the
  // sound player and the call controller.
  c.create_device_control_module = base::BindRepeating(
      [](LibvocariRuntime* runtime, AudioOutputManager* audio_output, AlarmSoundPlayer* player,
         TimeEventScheduler*, CommunicationManager* call_controller)
          -> std::unique_ptr<ActionModule> {
        return std::make_unique<DeviceControlModule>(runtime, audio_output, player,
                                                     call_controller);
      });
  c.create_client_control_module = base::BindRepeating(
      [](VocariManagerInternal* internal) -> std::unique_ptr<ActionModule> {
        return std::make_unique<ClientControlModule>(internal);
      });
  // Passes just the device part of the user configuration, next to the resource manager and the
  // server settings that the module works on.
  c.create_configuration_module = base::BindRepeating(
      [](ResourceManager* resources, VocariServerSettings* settings,
         const UserConfig& user_config) -> std::unique_ptr<ActionModule> {
        return std::make_unique<ConfigurationModule>(resources, settings, user_config.device());
      });
  c.create_storybooks_module =
      base::BindRepeating([](LibvocariRuntime* runtime) -> std::unique_ptr<ActionModule> {
        return std::make_unique<StorybooksModule>(runtime);
      });
  c.create_device_get_settings_module =
      base::BindRepeating([](LibvocariRuntime* runtime) -> std::unique_ptr<ActionModule> {
        return std::make_unique<DeviceGetSettingsModule>(runtime);
      });
  c.create_device_modify_setting_module =
      base::BindRepeating([](LibvocariRuntime* runtime) -> std::unique_ptr<ActionModule> {
        return std::make_unique<DeviceModifySettingModule>(runtime);
      });
  c.create_experiment_flag_module =
      base::BindRepeating([](VocariServerSettings* settings) -> std::unique_ptr<ActionModule> {
        return std::make_unique<ExperimentFlagModule>(settings);
      });
  c.create_media_action_module = base::BindRepeating(
      [](media::MediaManagerEntrypoint* media_manager,
         net::HttpConnectionFactory* factory) -> std::unique_ptr<ActionModule> {
        // The entry point is dereferenced on the next line, so a missing one has to be caught
        // here. Callers must be ready for a null module.
        if (!media_manager || !factory) return nullptr;
        return std::make_unique<media::MediaActionModule>(media_manager->GetMediaManager(),
                                                          factory);
      });
  c.create_ha_tidewire_handler = base::BindRepeating(
      [](LibvocariRuntime* runtime, TidewireDispatcher* dispatcher,
         media::MediaManagerEntrypoint* media_manager) -> std::unique_ptr<HaTidewireHandler> {
        // Without a dispatcher or a media manager there is no handler, and the caller gets null
        // instead of an object holding null pointers.
        if (!dispatcher || !media_manager) return nullptr;
        return std::make_unique<HaTidewireHandler>(runtime, dispatcher, media_manager);
      });
  // Depends on the dispatcher alone among its pointers for being created; |id| and the push server
  // overrides are passed along as they are at this moment.
  c.create_vocari_tidewire_handler = base::BindRepeating(
      [](LibvocariRuntime* runtime, TidewireDispatcher* dispatcher, const std::string& id,
         const UserConfig& user_config) -> std::unique_ptr<VocariTidewireHandler> {
        if (!dispatcher) return nullptr;
        return std::make_unique<VocariTidewireHandler>(runtime, dispatcher, id,
                                                       user_config.push_server_overrides());
      });
  // When the dispatcher or the factory is missing, |first_attempt_done| is destroyed without being
  // run. A caller that waits for the first attempt must therefore check for a null result and
  // continue by itself.
  c.create_dovecote_handler = base::BindRepeating(
      [](vocari::PlatformApi* platform, LibvocariRuntime* runtime, const InternalConfig& config,
         vocari::AuthManager* auth_manager, net::HttpConnectionFactory* factory,
         TidewireDispatcher* dispatcher,
         base::OnceClosure first_attempt_done) -> std::unique_ptr<DovecoteTidewireHandler> {
        // It registers with the dispatcher and sends over the factory.
        if (!dispatcher || !factory) return nullptr;
        return std::make_unique<DovecoteTidewireHandler>(platform, runtime, config, auth_manager,
                                                         factory, dispatcher,
                                                         std::move(first_attempt_done));
      });
  // Each activity manager owns a new DefaultActivityFactory. The result is returned as its entry
  // points, which is what the TTS module needs; the speech processor factory below has to cast it
  // back.
  c.create_activity_manager = base::BindRepeating(
      [](LibvocariRuntime* runtime, net::AddressTracker* tracker, ResourceManager* resources,
         const InternalConfig& config, AudioOutputManager* audio_output, UserInfoManager* users,
         PowerManager* power, DisplayDelegate* display, CommunicationManager* call_controller,
         base::scoped_refptr<base::SequencedTaskRunner> runner)
          -> std::unique_ptr<ActivityManagerEntryPoints> {
        // No local message channel exists in this system.
        return std::make_unique<ActivityManager>(
            runtime, /*local_message_channel=*/nullptr, tracker, resources, config,
            audio_output, users, power, display, call_controller,
            std::make_unique<DefaultActivityFactory>(), std::move(runner));
      });
  // Connects speech events to |forward|: each event is wrapped so that its kind and its serialized
  // text can be read without knowing the protobuf type. Null is returned when a required
  // collaborator is missing.
  c.create_speech_processor = base::BindRepeating(
      [](base::scoped_refptr<base::SequencedTaskRunner> runner, LibvocariRuntime* runtime,
         vocari::PlatformApi* platform, ActivityManagerEntryPoints* activity_manager,
         ResourceManager* resources, const InternalConfig& config, UserInfoManager* users,
         AsrAudioInput* asr_audio_input,
         PipelineAsrEventForwarder forward) -> std::unique_ptr<SpeechProcessor> {
        // The processor drives the activity manager itself, not only its entry points.
        auto* manager = dynamic_cast<ActivityManager*>(activity_manager);
        // The cast gives null both for a null pointer and for another implementation of the entry
        // points, such as one put in by an adjustment. In either case there is no processor, and
        // the error line tells of it.
        if (!manager || !resources || !users || !asr_audio_input) {
          LOG(ERROR) << "Speech processor not created: a collaborator it needs is missing";
          return nullptr;
        }
        // |forward| is moved into the repeating callback, which keeps it for as long as the
        // processor holds that callback and passes it to the lambda by reference for each event.
        // The string that arrives with an event is not forwarded.
        return std::make_unique<SpeechProcessor>(
            std::move(runner), runtime, platform, manager, resources, config, users,
            asr_audio_input,
            base::BindRepeating(
                [](const PipelineAsrEventForwarder& forward, const std::string&,
                   std::unique_ptr<speech::audio::event::PipelineAsrEvent> event) {
                  // Takes over the event. Shared ownership lets receivers keep the wrapper after
                  // the callback has returned.
                  auto converted = std::make_shared<SerializedPipelineAsrEvent>(std::move(event));
                  // Read before the call below: the order in which arguments are evaluated is not
                  // fixed, so reading the kind next to the move could use an emptied pointer.
                  const int32_t kind = converted->kind();
                  forward.Run(kind, std::move(converted));
                },
                std::move(forward)));
      });
  // Needs the user info manager as well as the registry, so it belongs after the user info factory
  // in the order of creation.
  c.create_zero_state_suggestion_manager = base::BindRepeating(
      [](LibvocariRuntime* runtime, UserInfoManager* users,
         base::scoped_refptr<base::SequencedTaskRunner> runner) {
        return std::make_unique<ZeroStateSuggestionManager>(runtime, users, std::move(runner));
      });
  // |user_count| is passed by value, so the controller starts with the number of users known at
  // creation and does not follow later changes through this argument.
  c.create_setup_mdns_controller = base::BindRepeating(
      [](vocari::NetworkProvider* network, vocari::AuthProvider* auth, LibvocariRuntime* runtime,
         const std::string& id, const DeviceInfo& device_info, int user_count,
         base::scoped_refptr<base::SequencedTaskRunner> runner) {
        return std::make_unique<SetupMdnsController>(network, auth, runtime, id, device_info,
                                                     user_count, std::move(runner));
      });
  // |result| is a once-callback and is moved into the handler, so one handler can report one
  // outcome; another upload with its own result needs another handler.
  c.create_camera_data_upload_handler = base::BindRepeating(
      [](const InternalConfig& config, net::HttpConnectionFactory* factory,
         base::OnceCallback<void(bool)> result,
         base::scoped_refptr<base::SequencedTaskRunner> runner) {
        return std::make_unique<CameraDataUploadHandler>(config, factory, std::move(result),
                                                         std::move(runner));
      });
  // Runs last, so what it sets replaces the defaults above, and callbacks it leaves alone keep
  // them. The check is needed because an empty callback must not be run. It gets a pointer to a
  // local, which it must not keep after returning.
  if (DefaultAdjustment()) DefaultAdjustment().Run(&c);
  return c;
}

}  // namespace vocari_client
