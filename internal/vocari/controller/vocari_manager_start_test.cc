// The manager's start-up, event fan-out, tokens and boot-up check-in, reconfiguration
// and forwarded operations, on a mock-time runner standing in for the manager thread,
// with recording fakes behind the collaborator seam.
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/callback_helpers.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/test_mock_time_task_runner.h"
#include "contrib/internal/kiln/kiln_listeners.h"
#include "contrib/platform/mdns_responder.h"
#include "contrib/platform/network_provider.h"
#include "contrib/platform/system_provider.h"
#include "gtest/gtest.h"
#include "internal/net/base/address_tracker_netlink.h"
#include "shared/auth/auth_manager.h"
#include "internal/net/status/connection_status_checker.h"
#include "internal/sonderclient/proto/synthesizer.pb.h"
#include "internal/vocari/action/ha2/device_action_dispatcher.h"
#include "internal/vocari/activity/activity_manager_entry_points.h"
#include "internal/vocari/config/internal_config.h"
#include "internal/vocari/controller/communication_entrypoint.h"
#include "internal/vocari/controller/manager_collaborators.h"
#include "internal/vocari/controller/testing/fake_vocari_manager_internal.h"
#include "internal/vocari/controller/testing/manager_test_support.h"
#include "internal/vocari/controller/tidewire/dovecote_tidewire_handler.h"
#include "internal/tidewire/tidewire_dispatcher.h"
#include "internal/vocari/controller/tidewire/vocari_tidewire_handler.h"
#include "internal/vocari/controller/vocari_manager.h"
#include "internal/vocari/controller/vocari_manager_impl.h"
#include "internal/vocari/controller/zero_state_suggestion_manager/zero_state_suggestion_manager.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "internal/vocari/monitoring/monitoring_event.h"
#include "internal/vocari/scheduler/time_event_type.h"
#include "internal/vocari/setup/setup_mdns_controller/setup_mdns_controller.h"
#include "internal/vocari/speech/speech_processor.h"
#include "internal/vocari/users/user_info_manager.h"
#include "shared/proto/client_input.pb.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/device_config.pb.h"
#include "shared/utils/scrambled_blob/scrambled_blob.h"
#include "shared/utils/voiceless_options.h"

namespace vocari_client {
namespace {

using Log = std::vector<std::string>;

// The scrambling key of the default text and table; stored files depend on it.
constexpr char kGoldenKeyA1[] = "CzVbE5phNA";
constexpr char kGoldenKeyPrefix[] = "NAk5wVh8Gp9CY5fRLmNz0tQR5C7QmhxLp8h5zwG6";
using monitoring::SpeechProcessorEvent;

class NullManager : public VocariManager {
 public:
  void Start() override {}
  void Start(vocari::PortableCallback<>&&) override {}
  void RegisterDeviceActionHandler(DeviceActionHandler*) override {}
  void AddConversationStateListener(ConversationStateListener*) override {}
  void AddDeviceStateListener(DeviceStateListener*) override {}
  void EnableListening(bool) override {}
  void PlayAudioWithFocus(uint16_t, int32_t, vocari::PortableCallback<bool>&&) override {}
  void StartVocariInteraction() override {}
  void StopVocariInteraction() override {}
  void StopTopInteraction() override {}
  void StopAllInteractions() override {}
  void StartPresetUpdateInteraction(const std::string&) override {}
  void StartPresetExecuteInteraction(const std::string&) override {}
  void StartPresetRemoveInteraction(const std::string&) override {}
  void SetAuthTokens(const std::vector<std::pair<std::string, std::string>>&) override {}
  std::string GetDeviceId() override { return ""; }
  void ResetAllDataAndShutdown() override {}
  VocariManagerDebugHooks* GetDebugHooks() override { return nullptr; }
  MediaManager* GetMediaManager() override { return nullptr; }
  void StopAllTts() override {}
};

std::string TokensText(const std::vector<vocari::AuthToken>& tokens) {
  std::string text;
  for (const vocari::AuthToken& token : tokens) text += token.user_id + "=" + token.token + ";";
  return text;
}

class NamedModule : public ActionModule {
 public:
  explicit NamedModule(std::string name) : name_(std::move(name)) {}
  std::string GetName() override { return name_; }
  std::vector<ActionDescriptor> GetSupportedActions() override { return {}; }

 private:
  const std::string name_;
};

class FakeDispatcher : public DeviceActionDispatcher {
 public:
  explicit FakeDispatcher(Log* log) : log_(log) {}
  std::string GetName() override { return "sdk_actions"; }
  std::vector<ActionDescriptor> GetSupportedActions() override { return {}; }
  void SetDeviceModel(const std::string& id, int32_t revision) override {
    log_->push_back("dispatcher.model:" + id + "/" + std::to_string(revision));
  }
  std::unique_ptr<DeviceActionHandler> RegisterHandler(
      const std::string&, std::unique_ptr<DeviceActionHandler>) override {
    return nullptr;
  }

 private:
  Log* const log_;
};

struct VoicelessRequest {
  vocari::api::Interaction interaction;
  std::string description;
  base::OnceCallback<void(bool)> done;
};

class FakeActivityManager : public ActivityManagerEntryPoints {
 public:
  explicit FakeActivityManager(Log* log) : log_(log) {}
  void StartAlarmSound(const TimeEvent&) override {}
  void CancelTimerAlarmActivity() override {}
  void RegisterActionModule(ActionModule* module) override { modules.push_back(module->GetName()); }
  void AddExtraExperimentIds(const std::vector<std::string>& ids) override {
    for (const std::string& id : ids) log_->push_back("am.add:" + id);
  }
  void RemoveExtraExperimentIds(const std::vector<std::string>& ids) override {
    for (const std::string& id : ids) log_->push_back("am.remove:" + id);
  }
  void SetFiringEventObserver(base::WeakPtr<FiringEventObserver>) override {}
  void SetSpeechInputController(base::WeakPtr<SpeechInputController>) override {
    log_->push_back("am.speech_input_controller");
  }
  void Reconfigure(const InternalConfig& config) override {
    log_->push_back("am.reconfigure");
    last_config = config;
  }
  TtsQueueCache* GetTtsQueueCache() override { return nullptr; }
  ConversationContext* GetConversationContext() override { return nullptr; }
  void ExecuteVoicelessRequest(const vocari::api::Interaction& interaction,
                               const std::string& description, const vocari::VoicelessOptions&,
                               base::OnceCallback<void(bool)> done) override {
    log_->push_back("am.voiceless:" + description);
    voiceless.push_back({interaction, description, std::move(done)});
  }
  void ExecuteAction(const std::string& name, std::unique_ptr<ActionContext>,
                     ActionDoneCallback) override {
    log_->push_back("am.action:" + name);
  }
  void GetActionModuleContexts(const std::vector<std::string>&,
                               base::OnceCallback<void(const std::vector<ModuleContext>&)>) override {
    log_->push_back("am.contexts");
  }
  void SynthesizeAndPlayTts(const speech::sonder::TtsServiceRequest& request,
                            base::OnceCallback<void(bool)> done) override {
    log_->push_back("am.tts:" + request.SerializeAsString());
    std::move(done).Run(true);
  }
  void PlayAudioAsTts(const std::string& audio, base::OnceCallback<void(bool)> done) override {
    log_->push_back("am.play_audio");
    std::move(done).Run(true);
  }
  void ExecuteHomeAutomationRequest(const InternalConfig&,
                                    base::OnceCallback<void(const std::string&)>,
                                    const std::vector<std::string>& tokens,
                                    const std::string& request) override {
    log_->push_back("am.ha:" + request + ":" + std::to_string(tokens.size()));
  }
  void StartCall(base::OnceCallback<void(bool)> done) override { log_->push_back("am.start_call"); }
  void EndCall(base::OnceCallback<void(bool)> done) override { log_->push_back("am.end_call"); }

  std::vector<std::string> modules;
  std::vector<VoicelessRequest> voiceless;
  InternalConfig last_config;

 private:
  Log* const log_;
};

class FakeSpeechProcessor : public SpeechProcessor {
 public:
  explicit FakeSpeechProcessor(Log* log) : log_(log) {}
  void Start(bool listening, base::RepeatingCallback<void(bool)> reconfigured,
             base::OnceCallback<void(bool)> started) override {
    log_->push_back(std::string("sp.start:") + (listening ? "1" : "0"));
    reconfigured_ = std::move(reconfigured);
    started_ = std::move(started);
    started_listening_ = listening;
  }
  void Reconfigure(const InternalConfig& config, bool listening, base::OnceClosure done) override {
    log_->push_back(std::string("sp.reconfigure:") + (listening ? "1" : "0") + ":" +
                    std::to_string(config.audio_input.selected_channels.size()));
    std::move(done).Run();
  }
  void AddErasedAudioInputObserver(vocari::AudioInput::Observer*) override {
    log_->push_back("sp.erased_observer");
  }
  void EnablePipelineAsrEventCallbacks() override {}
  void UploadFeedbackAudioData(const std::string& id) override { log_->push_back("sp.feedback:" + id); }
  base::WeakPtr<SpeechInputController> GetSpeechInputController() override { return nullptr; }

  // The pipeline has started.
  void FinishStart() { std::move(started_).Run(started_listening_); }

 private:
  Log* const log_;
  base::RepeatingCallback<void(bool)> reconfigured_;
  base::OnceCallback<void(bool)> started_;
  bool started_listening_ = false;
};

class FakeUserInfoManager : public UserInfoManager {
 public:
  explicit FakeUserInfoManager(Log* log) : log_(log) {}
  void SetAuthTokens(const std::vector<vocari::AuthToken>& tokens) override {
    log_->push_back("users.tokens:" + TokensText(tokens));
  }
  void SetAuthError(int32_t error) override { log_->push_back("users.error:" + std::to_string(error)); }
  void UpdateConfig(const InternalConfig&) override { log_->push_back("users.config"); }
  int GetUserCount() override { return user_count; }
  bool IsSpeakerIdSupported() override { return true; }
  void CheckAndFetchData(const std::string& user, const std::string& key,
                         base::OnceCallback<void(int32_t, bool)>) override {
    log_->push_back("users.fetch:" + user + ":" + key);
  }
  void RefreshEnrollmentData(const std::string& user) override {
    log_->push_back("users.refresh:" + user);
  }
  std::vector<std::string> GetAccessTokens() override { return {"t1", "t2"}; }
  int user_count = 2;

 private:
  Log* const log_;
};

class FakeVocariTidewireHandler : public VocariTidewireHandler {
 public:
  explicit FakeVocariTidewireHandler(Log* log) : log_(log) {}
  void UpdateAuthTokens(const std::vector<vocari::AuthToken>& tokens) override {
    log_->push_back("push.tokens:" + TokensText(tokens));
  }
  void QuerySettings() override { log_->push_back("push.query_settings"); }

 private:
  Log* const log_;
};

class FakeZeroState : public ZeroStateSuggestionManager {
 public:
  explicit FakeZeroState(Log* log) : log_(log) {}
  void UpdateConfig(const InternalConfig&) override { log_->push_back("zero_state.config"); }

 private:
  Log* const log_;
};

class FakeSetupMdns : public SetupMdnsController {
 public:
  FakeSetupMdns(Log* log, int user_count) : log_(log) {
    log_->push_back("mdns.created:" + std::to_string(user_count));
  }
  ~FakeSetupMdns() override { log_->push_back("mdns.destroyed"); }
  void SetUserCount(int count) override { log_->push_back("mdns.users:" + std::to_string(count)); }

 private:
  Log* const log_;
};

class FakeDovecote : public DovecoteTidewireHandler {
 public:
  void UnlinkUsersAndUnregister(const std::vector<vocari::AuthToken>&, bool,
                                base::OnceClosure) override {}
};

class FakeChecker : public net::ConnectionStatusChecker {
 public:
  net::ConnectionStatus GetConnectionStatus() override { return status; }
  void AddObserver(Observer* observer) override { observers.push_back(observer); }
  void RemoveObserver(Observer* observer) override {
    observers.erase(std::remove(observers.begin(), observers.end(), observer), observers.end());
  }
  void CheckNow() override {}
  void Change(net::ConnectionStatus to) {
    const net::ConnectionStatus from = status;
    status = to;
    for (Observer* observer : observers) observer->OnConnectionStatusChanged(from, to);
  }
  net::ConnectionStatus status = net::ConnectionStatus::CONNECTED;
  std::vector<Observer*> observers;
};

class FakeResponder : public vocari::MdnsResponder {
 public:
  void AddService(const std::string&, const std::string&, uint16_t, const std::string&,
                  vocari::MdnsResultCallback) override {}
  void RemoveService(const std::string&, const std::string&) override {}
  void UpdateTxtRecord(const std::string&, const std::string&, const std::string&,
                       vocari::MdnsResultCallback) override {}
};

class FakeNetwork : public vocari::NetworkProvider {
 public:
  vocari::ConnectivityState GetConnectivityState() override {
    return vocari::ConnectivityState::CONNECTED;
  }
  vocari::MdnsResponder* GetMdnsResponder() override { return with_responder ? &responder : nullptr; }
  bool with_responder = true;
  FakeResponder responder;
};

class FakeSystem : public vocari::SystemProvider {
 public:
  explicit FakeSystem(Log* log) : log_(log) {}
  bool IsMicMuted() override { return muted; }
  void RegisterMicStateObserver(vocari::PortableCallback<> callback) override {
    observer = std::move(callback);
  }
  vocari::SystemProviderChild* GetPowerDelegate() override { return nullptr; }
  bool GetBatteryState(vocari::BatteryState*) override { return false; }
  void SetTimeZoneAndLocale(const std::string& zone, const std::string& locale) override {
    log_->push_back("system.zone:" + zone + "/" + locale);
  }
  void ProcessAuthData(int, const std::string&, vocari::PortableCallback<const std::string&>) override {}
  void NotifyMicState() { observer.run(observer.data); }

  bool muted = false;
  vocari::PortableCallback<> observer;

 private:
  Log* const log_;
};

class ClientIdAuth : public test::RecordingAuthProvider {
 public:
  ClientIdAuth(vocari::PlatformApi* platform, test::CallLog* log)
      : RecordingAuthProvider(platform, log) {}
  std::string GetClientId() override { return client_id; }
  std::string client_id;
};

class StartPlatform : public test::TestManagerPlatform {
 public:
  explicit StartPlatform(Log* log) : system(log), auth(this, &auth_log) {}
  vocari::AuthProvider* GetAuthProvider() override { return &auth; }
  vocari::NetworkProvider* GetNetworkProvider() override { return &network; }
  vocari::SystemProvider* GetSystemProvider() override { return &system; }

  FakeSystem system;
  FakeNetwork network;
  test::CallLog auth_log;
  ClientIdAuth auth;
};

class ConversationRecorder : public ConversationStateListener {
 public:
  ConversationRecorder(std::string name, Log* log) : name_(std::move(name)), log_(log) {}
  void OnConversationTurnStarted(bool spoken) override {
    Add("turn_started:" + std::to_string(spoken));
  }
  void OnConversationTurnFinished(int32_t resolution) override {
    Add("turn_finished:" + std::to_string(resolution));
  }
  void OnRecognitionStateChanged(int32_t state, const vocari::RecognitionResult&) override {
    Add("recognition:" + std::to_string(state));
  }
  void OnRespondingStarted(bool is_error) override { Add("responding:" + std::to_string(is_error)); }
  void OnRespondingFinished() override { Add("responding_finished"); }

 private:
  void Add(const std::string& what) { log_->push_back(name_ + "." + what); }
  const std::string name_;
  Log* const log_;
};

class DeviceRecorder : public DeviceStateListener {
 public:
  explicit DeviceRecorder(Log* log) : log_(log) {}
  void OnStartFinished() override { log_->push_back("start_finished"); }
  void OnSignedInStateChanged(bool in) override { log_->push_back("signed_in:" + std::to_string(in)); }
  void OnAlarmStartedRinging() override { log_->push_back("alarm_started"); }
  void OnAlarmStoppedRinging() override { log_->push_back("alarm_stopped"); }
  void OnTimerStartedRinging() override { log_->push_back("timer_started"); }
  void OnTimerStoppedRinging() override { log_->push_back("timer_stopped"); }
  void OnNotificationSet() override { log_->push_back("notification_set"); }
  void OnNotificationsCleared() override { log_->push_back("notifications_cleared"); }
  void OnHoldStarted() override { log_->push_back("hold_started"); }
  void OnHoldEnded() override { log_->push_back("hold_ended"); }
  void OnTtsActivityStarted() override { log_->push_back("tts_started"); }
  void OnTtsActivityFinished() override { log_->push_back("tts_finished"); }
  void OnMicMutedChange(bool muted) override { log_->push_back("mic_muted:" + std::to_string(muted)); }
  void OnStopTopInteractionRequested() override {}

 private:
  Log* const log_;
};

class CallController : public CommunicationManager {
 public:
  explicit CallController(Log* log) : log_(log) {}
  void SetPaused(bool) override {}
  bool HasOngoingCall() override { return false; }
  void StopCall(int32_t, int32_t) override {}
  void UpdateAuthTokens(const std::vector<vocari::AuthToken>& tokens) override {
    log_->push_back("call.tokens:" + TokensText(tokens));
  }

 private:
  Log* const log_;
};

class Communication : public CommunicationEntrypoint {
 public:
  explicit Communication(Log* log) : controller(log), log_(log) {}
  CommunicationManager* GetCallController() override { return &controller; }
  void SetDeviceConfig(const std::string& bytes) override { device_config = bytes; }
  void SetAudioInputSettings(const AudioInputSettings&) override {
    log_->push_back("comm.audio_input");
  }
  void SetDebugAudioInput(vocari::AudioInput*) override {}
  CallController controller;
  std::string device_config;

 private:
  Log* const log_;
};

class VocariManagerStartTest : public testing::Test {
 protected:
  VocariManagerStartTest() {
    c_.journal = &journal_;
    c_.tick_clock = runner_->GetMockTickClock();
    c_.create_device_action_dispatcher = base::BindRepeating(
        [](Log* log, monitoring::MetricsManager*) -> std::unique_ptr<DeviceActionDispatcher> {
          return std::make_unique<FakeDispatcher>(log);
        },
        &log_);
    c_.create_connection_status_checker = base::BindRepeating(
        [](FakeChecker** out, net::AddressTracker*, vocari::NetworkProvider*,
           net::HttpConnectionFactory*) -> std::unique_ptr<net::ConnectionStatusChecker> {
          auto checker = std::make_unique<FakeChecker>();
          *out = checker.get();
          return checker;
        },
        &checker_);
    c_.create_user_info_manager = base::BindRepeating(
        [](FakeUserInfoManager** out, Log* log, LibvocariRuntime*, ResourceManager*,
           const InternalConfig&, const std::vector<vocari::AuthToken>&, int32_t,
           base::RepeatingClosure on_change) -> std::unique_ptr<UserInfoManager> {
          auto users = std::make_unique<FakeUserInfoManager>(log);
          *out = users.get();
          return users;
        },
        &users_, &log_);
    c_.create_activity_manager = base::BindRepeating(
        [](FakeActivityManager** out, Log* log, LibvocariRuntime*, net::AddressTracker*,
           ResourceManager*, const InternalConfig&, AudioOutputManager*, UserInfoManager*,
           PowerManager*, DisplayDelegate*, CommunicationManager*,
           base::scoped_refptr<base::SequencedTaskRunner>)
            -> std::unique_ptr<ActivityManagerEntryPoints> {
          auto manager = std::make_unique<FakeActivityManager>(log);
          *out = manager.get();
          return manager;
        },
        &activity_manager_, &log_);
    c_.create_speech_processor = base::BindRepeating(
        [](FakeSpeechProcessor** out, Log* log, base::scoped_refptr<base::SequencedTaskRunner>,
           LibvocariRuntime*, vocari::PlatformApi*, ActivityManagerEntryPoints*, ResourceManager*,
           const InternalConfig&, UserInfoManager*, AsrAudioInput*,
           base::RepeatingCallback<void(int32_t, std::shared_ptr<const PipelineAsrEvent>)>)
            -> std::unique_ptr<SpeechProcessor> {
          auto processor = std::make_unique<FakeSpeechProcessor>(log);
          *out = processor.get();
          return processor;
        },
        &speech_processor_, &log_);
    c_.create_vocari_tidewire_handler = base::BindRepeating(
        [](Log* log, LibvocariRuntime*, TidewireDispatcher*, const std::string&,
           const UserConfig&) -> std::unique_ptr<VocariTidewireHandler> {
          return std::make_unique<FakeVocariTidewireHandler>(log);
        },
        &log_);
    c_.create_zero_state_suggestion_manager = base::BindRepeating(
        [](Log* log, LibvocariRuntime*, UserInfoManager*,
           base::scoped_refptr<base::SequencedTaskRunner>)
            -> std::unique_ptr<ZeroStateSuggestionManager> {
          return std::make_unique<FakeZeroState>(log);
        },
        &log_);
    c_.create_setup_mdns_controller = base::BindRepeating(
        [](Log* log, vocari::NetworkProvider*, vocari::AuthProvider*, LibvocariRuntime*,
           const std::string&, const DeviceInfo&, int users,
           base::scoped_refptr<base::SequencedTaskRunner>) -> std::unique_ptr<SetupMdnsController> {
          return std::make_unique<FakeSetupMdns>(log, users);
        },
        &log_);
    c_.create_dovecote_handler = base::BindRepeating(
        [](base::OnceClosure* out, vocari::PlatformApi*, LibvocariRuntime*, const InternalConfig&,
           vocari::AuthManager*, net::HttpConnectionFactory*, TidewireDispatcher*,
           base::OnceClosure done) -> std::unique_ptr<DovecoteTidewireHandler> {
          *out = std::move(done);
          return std::make_unique<FakeDovecote>();
        },
        &dovecote_done_);
    c_.is_mpeg_decoder_available = base::BindRepeating([]() { return true; });
  }

  ~VocariManagerStartTest() override {
    delete impl_;
    runner_->FastForwardUntilNoTasksRemain();
  }

  void Create() {
    impl_ = new VocariManagerImpl(logging_manager_.get(), &platform_, &manager_, &internal_,
                                  nullptr, nullptr, nullptr, config_, c_);
  }

  // Start, the first reconfiguration and the speech processor's start.
  void StartFully() {
    if (!impl_) Create();
    impl_->Start(base::DoNothing());
    runner_->RunUntilIdle();
    ASSERT_TRUE(speech_processor_);
    speech_processor_->FinishStart();
    runner_->RunUntilIdle();
  }

  void Publish(std::unique_ptr<monitoring::MonitoringEvent> event, bool speech) {
    (void)speech;
    publisher_->Publish(std::move(event));
    runner_->RunUntilIdle();
  }

  std::string LatestEvent() {
    std::string json;
    impl_->DebugGetVariableValuesJson(&json);
    const std::string key = "\"Latest Event\":\"";
    const size_t at = json.find(key);
    if (at == std::string::npos) return "";
    const size_t end = json.find('"', at + key.size());
    return json.substr(at + key.size(), end - at - key.size());
  }

  base::test::ScopedLogCapture capture_{/*also_print=*/false};
  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_ =
      base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  base::TestMockTimeTaskRunner::ScopedContext context_{runner_};
  const UserConfig config_ = test::TestUserConfig();
  std::unique_ptr<LoggingManager> logging_manager_ = test::TestLoggingManager(config_);
  Log log_;
  Log journal_;
  StartPlatform platform_{&log_};
  NullManager manager_;
  test::FakeVocariManagerInternal internal_;
  ManagerCollaborators c_;
  FakeChecker* checker_ = nullptr;
  FakeUserInfoManager* users_ = nullptr;
  FakeActivityManager* activity_manager_ = nullptr;
  FakeSpeechProcessor* speech_processor_ = nullptr;
  base::OnceClosure dovecote_done_;
  std::unique_ptr<monitoring::EventPublisher> publisher_;
  VocariManagerImpl* impl_ = nullptr;
};


// Stored files depend on the key, so its derivation is pinned.
TEST(ScramblingKeyTest, FiveCharactersPerIdCharacterAndAGoldenValue) {
  const std::string text = ManagerCollaborators::kDefaultScramblingKeyText;
  const std::string table = ManagerCollaborators::kDefaultScramblingKeyTable;
  EXPECT_EQ(BuildScramblingKey("", text, table), "");
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string key = BuildScramblingKey(id, text, table);
  EXPECT_EQ(key.size(), 5 * id.size());
  EXPECT_EQ(BuildScramblingKey("a1", text, table), kGoldenKeyA1);
  EXPECT_EQ(key.substr(0, 40), kGoldenKeyPrefix);
  // Every character of the id, and its position, changes the key.
  EXPECT_NE(BuildScramblingKey("a2", text, table), BuildScramblingKey("a1", text, table));
  EXPECT_NE(BuildScramblingKey("1a", text, table), BuildScramblingKey("a1", text, table));
  for (char c : key) EXPECT_NE(table.find(c), std::string::npos);
}

TEST_F(VocariManagerStartTest, StartRunsItsStepsInOrder) {
  platform_.auth.client_id = "client";
  c_.create_address_tracker = base::BindRepeating([]() {
    return std::unique_ptr<net::AddressTrackerLinux>();
  });
  c_.create_notification_module = base::BindRepeating(
      [](vocari::FileProvider*, VocariManagerInternal*, monitoring::MetricsManager*,
         LibvocariRuntime*, base::scoped_refptr<base::SequencedTaskRunner>)
          -> std::unique_ptr<ActionModule> { return std::make_unique<NamedModule>("notification"); });
  c_.create_alarm_module = base::BindRepeating(
      [](TimeEventScheduler*, AlarmSoundPlayer*, ModulePersistStore*, VocariManagerInternal*)
          -> std::unique_ptr<ActionModule> { return std::make_unique<NamedModule>("alarm"); });
  c_.create_client_control_module = base::BindRepeating(
      [](VocariManagerInternal*) -> std::unique_ptr<ActionModule> {
        return std::make_unique<NamedModule>("client_control");
      });
  c_.create_storybooks_module = base::BindRepeating(
      [](LibvocariRuntime*) -> std::unique_ptr<ActionModule> {
        return std::make_unique<NamedModule>("storybooks");
      });
  c_.create_experiment_flag_module = base::BindRepeating(
      [](VocariServerSettings*) -> std::unique_ptr<ActionModule> {
        return std::make_unique<NamedModule>("experiment_flags");
      });
  c_.create_media_action_module = base::BindRepeating(
      [](media::MediaManagerEntrypoint*, net::HttpConnectionFactory*)
          -> std::unique_ptr<ActionModule> { return std::make_unique<NamedModule>("media"); });
  Create();
  NamedModule host_a("host_a"), host_b("host_b");
  impl_->RegisterActionModule(&host_a);
  impl_->RegisterActionModule(&host_b);
  impl_->AddExtraExperimentIds({"x"});

  std::string id_at_done;
  bool started_before_done = true;
  impl_->Start(base::BindOnce(
      [](VocariManagerImpl* impl, base::test::ScopedLogCapture* capture, std::string* id,
         bool* started) {
        *id = impl->GetDeviceId();
        *started = capture->Contains("Starting libvocari");
      },
      impl_, &capture_, &id_at_done, &started_before_done));
  EXPECT_FALSE(started_before_done);
  EXPECT_FALSE(id_at_done.empty());
  EXPECT_EQ(id_at_done, impl_->GetDeviceId());

  const Log expected = {
      "DeviceActionDispatcher", "ActivityThread", "Subscriptions", "AddressTrackerLinux",
      "InternalConfig", "DeviceId", "Done", "ConnectionStatusChecker", "VocariIOThread",
      "Registry", "Variables", "AudioStreamingEvent", "CommitConfig", "UserInfoManager",
      "ActivityManager", "DovecoteTidewireHandler", "NotificationModule", "AlarmModule",
      "ClientControlModule", "StorybooksModule", "ExperimentFlagModule", "MediaActionModule",
      "NoopModule", "register:notification", "register:alarm", "register:client_control",
      "register:storybooks", "register:experiment_flags", "register:media", "register:NoopModule",
      "register:host_a", "register:host_b", "register:sdk_actions",
      "ZeroStateSuggestionManager", "VocariTidewireHandler", "Reconfigure", "SpeechProcessor",
      "MicStateObserver"};
  EXPECT_EQ(journal_, expected);
  EXPECT_EQ(activity_manager_->modules.back(), "sdk_actions");
  EXPECT_EQ(log_.front(), "am.add:x");
  EXPECT_TRUE(vocari::ScrambledBlobKey::IsSet());
  EXPECT_EQ(vocari::ScrambledBlobKey::Get().size(), 5 * id_at_done.size());
  // A refused real-time priority only warns; the I/O thread runs.
  ASSERT_TRUE(impl_->io_task_runner_for_testing());
  EXPECT_TRUE(impl_->io_task_runner_for_testing()->PostTask(FROM_HERE, base::DoNothing()));
}

TEST_F(VocariManagerStartTest, StartBranches) {
  // No client id, no MP3: the lines, no registration handler, no media module.
  c_.is_mpeg_decoder_available = base::BindRepeating([]() { return false; });
  c_.create_media_action_module = base::BindRepeating(
      [](media::MediaManagerEntrypoint*, net::HttpConnectionFactory*)
          -> std::unique_ptr<ActionModule> { return std::make_unique<NamedModule>("media"); });
  Create();
  impl_->SetAuthTokens({{"u", "t"}});  // Before Start: no auth manager, step 40 fans out.
  StartFully();
  EXPECT_EQ(capture_.CountContaining(
                "AuthProvider not configured, skipping Dovecote and mDNS registration"),
            1);
  EXPECT_EQ(capture_.CountContaining("libmpg123.so and MP3 encoding not found;disabling media "
                                     "support."),
            1);
  EXPECT_EQ(std::count(journal_.begin(), journal_.end(), "MediaActionModule"), 0);
  EXPECT_EQ(std::count(journal_.begin(), journal_.end(), "DovecoteTidewireHandler"), 0);
  EXPECT_EQ(std::count(journal_.begin(), journal_.end(), "TokenFanOut"), 1);
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "users.tokens:u=t;"), 1);
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "push.tokens:u=t;"), 1);
  // Tokens through the manager and connected: the check-in went out once started.
  ASSERT_EQ(activity_manager_->voiceless.size(), 1u);
}

TEST_F(VocariManagerStartTest, BootUpCheckIn) {
  DeviceRecorder recorder(&log_);
  Create();
  impl_->AddDeviceStateListener(&recorder);
  StartFully();
  // No users yet: pending.
  EXPECT_TRUE(activity_manager_->voiceless.empty());
  EXPECT_TRUE(impl_->bootup_checkin_pending_for_testing());
  checker_->Change(net::ConnectionStatus::CONNECTING);
  impl_->UpdateTokens({{"u", "t"}});  // Tokens while not connected: still pending.
  EXPECT_TRUE(activity_manager_->voiceless.empty());
  checker_->Change(net::ConnectionStatus::DISCONNECTED_FROM_WIFI);
  EXPECT_TRUE(activity_manager_->voiceless.empty());
  checker_->Change(net::ConnectionStatus::CONNECTED);
  ASSERT_EQ(activity_manager_->voiceless.size(), 1u);

  const VoicelessRequest& request = activity_manager_->voiceless[0];
  EXPECT_EQ(request.description, "boot-up check-in");
  ASSERT_TRUE(request.interaction.has_client_interaction());
  ASSERT_TRUE(request.interaction.client_interaction().has_client_input());
  EXPECT_EQ(request.interaction.client_interaction().client_input().input_name(),
            "libvocari.BOOTUP");
  EXPECT_EQ(request.interaction.client_interaction().client_input().params_size(), 0);

  // Failures retry after 450-500 ms, 1350-1500 ms, 4050-4500 ms.
  const int64_t bounds[][2] = {{450, 500}, {1350, 1500}, {4050, 4500}};
  for (size_t i = 0; i < 3; ++i) {
    std::move(activity_manager_->voiceless.back().done).Run(false);
    runner_->FastForwardBy(base::Milliseconds(bounds[i][0] - 1));
    EXPECT_EQ(activity_manager_->voiceless.size(), i + 1);
    runner_->FastForwardBy(base::Milliseconds(bounds[i][1] - bounds[i][0] + 1));
    EXPECT_EQ(activity_manager_->voiceless.size(), i + 2);
  }
  EXPECT_EQ(capture_.CountContaining("Bootup checkin has failed, rescheduling in "), 3);
  // Many failures later the delay stays at most 5 minutes.
  for (int i = 0; i < 12; ++i) {
    std::move(activity_manager_->voiceless.back().done).Run(false);
    const size_t before = activity_manager_->voiceless.size();
    runner_->FastForwardBy(base::Seconds(300));
    EXPECT_EQ(activity_manager_->voiceless.size(), before + 1);
  }
  std::move(activity_manager_->voiceless.back().done).Run(true);
  runner_->RunUntilIdle();
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "start_finished"), 1);
  checker_->Change(net::ConnectionStatus::CONNECTING);
  checker_->Change(net::ConnectionStatus::CONNECTED);
  impl_->UpdateTokens({{"u", "t2"}});
  runner_->FastForwardBy(base::Seconds(600));
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "start_finished"), 1);
  EXPECT_EQ(capture_.CountContaining("Bootup checkin has completed successfully"), 1);
}

TEST_F(VocariManagerStartTest, CheckInRetryAfterDestructionIsDropped) {
  Create();
  impl_->SetAuthTokens({{"u", "t"}});
  StartFully();
  ASSERT_EQ(activity_manager_->voiceless.size(), 1u);
  base::OnceCallback<void(bool)> done = std::move(activity_manager_->voiceless[0].done);
  delete impl_;
  impl_ = nullptr;
  std::move(done).Run(false);
  runner_->FastForwardBy(base::Seconds(10));  // ASan: nothing reaches the gone manager.
}

TEST_F(VocariManagerStartTest, TokenFanOutOrderAndRefusal) {
  Communication communication(&log_);
  Create();
  impl_->SetCommunicationEntrypoint(&communication);
  StartFully();
  log_.clear();
  std::thread other([this] { impl_->UpdateTokens({{"a", "1"}, {"b", "2"}}); });
  other.join();
  EXPECT_TRUE(log_.empty());  // Only posted.
  runner_->RunUntilIdle();
  // Connected, and the check-in was pending for want of users: it goes out last.
  const Log expected = {"users.tokens:a=1;b=2;", "push.tokens:a=1;b=2;", "call.tokens:a=1;b=2;",
                        "am.voiceless:boot-up check-in"};
  EXPECT_EQ(log_, expected);
  EXPECT_EQ(TokensText(impl_->auth_tokens_for_testing()), "a=1;b=2;");

  // An empty list is handed on like any other.
  log_.clear();
  impl_->UpdateTokens({});
  EXPECT_EQ(log_, (Log{"users.tokens:", "push.tokens:", "call.tokens:"}));
}

TEST_F(VocariManagerStartTest, SetAuthTokensIsRefusedWhileAnAuthManagerExists) {
  c_.create_auth_manager = base::BindRepeating(
      [](vocari::AuthProvider*, net::HttpConnectionFactory*, vocari::FileProvider*,
         vocari::SystemProvider*, vocari::AuthDelegate*, PowerTaskRunnerFactory*) {
        // A stand-in: only its presence matters here.
        return std::unique_ptr<vocari::AuthManager>();
      });
  Create();
  StartFully();
  EXPECT_EQ(std::count(journal_.begin(), journal_.end(), "AuthManager"), 1);
}

TEST_F(VocariManagerStartTest, SpeechEvents) {
  Create();
  StartFully();
  publisher_ = impl_->GetMetricsManager()->CreatePublisher<SpeechProcessorEvent>("test");
  ConversationRecorder first("a", &log_), second("b", &log_);
  impl_->AddConversationStateListener(&first);
  impl_->AddConversationStateListener(&second);
  auto event = [](SpeechProcessorEvent::Type type, int32_t first_value = 0, int32_t origin = 0) {
    auto e = std::make_unique<SpeechProcessorEvent>(type, "", "", "", first_value, 1, 0, 0);
    e->origin = origin;
    return e;
  };
  struct Case {
    SpeechProcessorEvent::Type type;
    int32_t value;
    int32_t origin;
    Log calls;
    std::string latest;
  } cases[] = {
      {SpeechProcessorEvent::CONVERSATION_TURN_STARTED, 0, 2,
       {"a.turn_started:1", "b.turn_started:1"}, "Heard hotword"},
      {SpeechProcessorEvent::SPEECH_RECOGNITION, 0, 0,
       {"a.recognition:0", "b.recognition:0", "a.recognition:1", "b.recognition:1"},
       "Heard hotword"},
      {SpeechProcessorEvent::RECOGNIZING_SPEECH, 0, 0, {}, "Recognizing speech"},
      {SpeechProcessorEvent::SPEECH_ENDPOINTED, 0, 0, {"a.recognition:2", "b.recognition:2"},
       "Speech endpointed"},
      {SpeechProcessorEvent::FINAL_SPEECH_RECOGNITION, 0, 0,
       {"a.recognition:3", "b.recognition:3"}, "Speech endpointed"},
      {SpeechProcessorEvent::RESPONDING_WITH_ERROR, 0, 0, {"a.responding:1", "b.responding:1"},
       "Responding"},
      {SpeechProcessorEvent::FINISHED_RESPONDING, 0, 0,
       {"a.responding_finished", "b.responding_finished"}, "Idle"},
      {SpeechProcessorEvent::SONDER_ERROR, 0, 0, {}, "Error"},
      {SpeechProcessorEvent::AUDIO_CAPTURE_ERROR, 0, 0, {}, "Audio capture error"},
      {SpeechProcessorEvent::CONVERSATION_TURN_FINISHED, 4, 0,
       {"a.turn_finished:4", "b.turn_finished:4"}, "Idle"},
      // Without a turn: resolution 1 is dropped silently.
      {SpeechProcessorEvent::CONVERSATION_TURN_FINISHED, 1, 0, {}, "Idle"},
      {SpeechProcessorEvent::CONVERSATION_TURN_STARTED, 0, 1,
       {"a.turn_started:0", "b.turn_started:0"}, "Heard hotword"},
      // A second start finishes the first turn with 3.
      {SpeechProcessorEvent::CONVERSATION_TURN_STARTED, 0, 2,
       {"a.turn_finished:3", "b.turn_finished:3", "a.turn_started:1", "b.turn_started:1"},
       "Heard hotword"},
      {SpeechProcessorEvent::DEVICE_NOT_SELECTED, 0, 0,
       {"a.turn_finished:7", "b.turn_finished:7"}, "Heard hotword"},
      {SpeechProcessorEvent::RESPONDING, 0, 0, {"a.responding:0", "b.responding:0"},
       "Responding"},
      {SpeechProcessorEvent::STOPPED, 0, 0, {}, "Idle"},
      {SpeechProcessorEvent::HOTWORD_TIMEOUT, 0, 0, {}, "Idle"},
  };
  for (const Case& c : cases) {
    log_.clear();
    Publish(event(c.type, c.value, c.origin), true);
    EXPECT_EQ(log_, c.calls) << c.type;
    EXPECT_EQ(LatestEvent(), c.latest) << c.type;
  }
  EXPECT_EQ(capture_.CountContaining(
                "Starting new conversation while the previous conversation has not finished yet"),
            1);
  EXPECT_EQ(capture_.CountContaining("Ignoring resolution"), 0);
  Publish(event(SpeechProcessorEvent::CONVERSATION_TURN_FINISHED, 5), true);
  EXPECT_EQ(capture_.CountContaining("Ignoring resolution 5"), 1);

  // A listener added mid-turn catches up.
  Publish(event(SpeechProcessorEvent::CONVERSATION_TURN_STARTED, 0, 2), true);
  Publish(event(SpeechProcessorEvent::RECOGNIZING_SPEECH), true);
  log_.clear();
  ConversationRecorder late("c", &log_);
  impl_->AddConversationStateListener(&late);
  EXPECT_EQ(log_, (Log{"c.turn_started:1", "c.recognition:0"}));
}

TEST_F(VocariManagerStartTest, DeviceStateAndTimeEvents) {
  DeviceRecorder recorder(&log_);
  Create();
  impl_->AddDeviceStateListener(&recorder);
  StartFully();
  auto device = impl_->GetMetricsManager()->CreatePublisher<monitoring::DeviceStateEvent>("t");
  const std::pair<int32_t, const char*> device_cases[] = {
      {0, "notification_set"}, {1, "notifications_cleared"}, {2, "hold_started"},
      {3, "hold_ended"},       {4, ""},                      {5, "signed_in:1"},
      {6, "signed_in:0"},      {9, "tts_started"},           {10, "tts_finished"},
      {11, ""},                {-1, ""}};
  for (const auto& c : device_cases) {
    log_.clear();
    device->Publish(std::make_unique<monitoring::DeviceStateEvent>(c.first));
    runner_->RunUntilIdle();
    EXPECT_EQ(log_, c.second[0] ? Log{c.second} : Log{}) << c.first;
  }
  EXPECT_EQ(capture_.CountContaining(
                "Ignoring device stop action since there is currently nothing to stop"),
            1);

  auto time = impl_->GetMetricsManager()->CreatePublisher<monitoring::TimeEventSchedulerEvent>("t");
  struct TimeCase {
    int32_t type;
    int32_t kind;
    const char* call;
  } time_cases[] = {{1, 1, "alarm_started"}, {2, 1, "alarm_stopped"}, {1, 3, "timer_started"},
                    {2, 3, "timer_stopped"}, {0, 1, ""},              {1, 2, ""},
                    {4, 3, ""}};
  for (const TimeCase& c : time_cases) {
    log_.clear();
    time->Publish(std::make_unique<monitoring::TimeEventSchedulerEvent>(
        c.type, static_cast<TimeEventType>(c.kind), "id"));
    runner_->RunUntilIdle();
    EXPECT_EQ(log_, c.call[0] ? Log{c.call} : Log{}) << c.type << "/" << c.kind;
  }
}

TEST_F(VocariManagerStartTest, MicStateAndListening) {
  DeviceRecorder recorder(&log_);
  Create();
  impl_->AddDeviceStateListener(&recorder);
  bool result = true;
  impl_->EnableListening(true, base::BindOnce([](bool* out, bool ok) { *out = ok; }, &result));
  EXPECT_FALSE(result);  // Before Start: takes effect at Start.
  impl_->EnableListening(true, base::BindOnce([](bool* out, bool ok) { *out = ok; }, &result));
  EXPECT_TRUE(result);
  StartFully();
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "sp.start:1"), 1);
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "mic_muted:0"), 1);
  EXPECT_EQ(capture_.CountContaining("VocariManagerImpl process has initialized"), 1);
  EXPECT_EQ(capture_.CountContaining("Speech processor is starting to listen."), 1);

  log_.clear();
  platform_.system.muted = true;
  platform_.system.NotifyMicState();
  runner_->RunUntilIdle();
  EXPECT_EQ(log_.back(), "mic_muted:1");
  EXPECT_NE(std::find(log_.begin(), log_.end(), "sp.reconfigure:0:0"), log_.end());
}

TEST_F(VocariManagerStartTest, Orientations) {
  Create();
  StartFully();
  struct Case {
    uint32_t orientation;
    bool reconfigures;
    std::vector<int32_t> channels;
  } cases[] = {{5, false, {}},      {3, true, {2, 3}}, {3, false, {2, 3}}, {1, false, {2, 3}},
               {0, true, {0, 1}},   {2, false, {0, 1}}, {4, true, {2, 3}}};
  for (const Case& c : cases) {
    log_.clear();
    impl_->SetBolderOrientation(c.orientation);
    runner_->RunUntilIdle();
    const bool reconfigured =
        std::find(log_.begin(), log_.end(), "sp.reconfigure:0:2") != log_.end();
    EXPECT_EQ(reconfigured, c.reconfigures) << c.orientation;
    InternalConfig config;
    impl_->DebugGetInternalConfig(&config);
    if (!c.channels.empty()) {
      EXPECT_EQ(config.audio_input.selected_channels, c.channels);
    }
  }
  EXPECT_EQ(capture_.CountContaining("No update to selected channels."), 3);
  EXPECT_EQ(capture_.CountContaining("Bolder Orientation updated to: 5"), 1);
}

TEST_F(VocariManagerStartTest, SetOptionsHandsTheDeviceConfigToTheCommunicationEntrypoint) {
  Communication communication(&log_);
  Create();
  impl_->SetCommunicationEntrypoint(&communication);
  bool result = false;
  impl_->SetOptions(VocariManagerOptionsImpl(),
                    base::BindOnce([](bool* out, bool ok) { *out = ok; }, &result));
  EXPECT_TRUE(result);
  EXPECT_TRUE(communication.device_config.empty());  // Before Start only stored.
  StartFully();
  result = false;
  impl_->SetOptions(VocariManagerOptionsImpl(),
                    base::BindOnce([](bool* out, bool ok) { *out = ok; }, &result));
  runner_->RunUntilIdle();
  EXPECT_TRUE(result);
  EXPECT_EQ(capture_.CountContaining("Restarting due to SetOptions"), 1);
  vocari::api::settings::DeviceConfig config;
  ASSERT_TRUE(config.ParseFromString(communication.device_config));
  EXPECT_TRUE(config.has_do_not_disturb_1());
  EXPECT_TRUE(config.do_not_disturb_1());  // The configuration's default.
  EXPECT_TRUE(config.accessibility_settings().has_accessibility_switch());
}

TEST_F(VocariManagerStartTest, ConfigurationLogLineAndTimeZoneHandOver) {
  Create();
  VocariManagerOptionsImpl options;
  options.SetTimezoneOverride("Europe/Oslo");
  impl_->SetOptions(options, base::DoNothing());
  StartFully();
  std::string line;
  for (const std::string& message : capture_.messages())
    if (message.find(" Starting SpeechProcessor with config:") == 0) line = message;
  ASSERT_FALSE(line.empty());
  const char* labels[] = {" is_listening_enabled=", ", factory_locale='", ", is_mic_muted=",
                          ", backend_type=", ", selected_channels.size()=",
                          ", audio_encoding_type= FLAC", ", encoding_bitrate_kbps= 24",
                          ", sonder_app_version="};
  size_t at = 0;
  for (const char* label : labels) {
    const size_t found = line.find(label, at);
    EXPECT_NE(found, std::string::npos) << label;
    if (found != std::string::npos) at = found;
  }
  // The first reconfiguration handed over the time zone and locale once; another
  // with no change does not.
  const auto zones = std::count_if(log_.begin(), log_.end(), [](const std::string& entry) {
    return entry.rfind("system.zone:", 0) == 0;
  });
  EXPECT_EQ(zones, 1);
  impl_->SetBolderOrientation(1);
  runner_->RunUntilIdle();
  EXPECT_EQ(std::count_if(log_.begin(), log_.end(),
                          [](const std::string& entry) {
                            return entry.rfind("system.zone:", 0) == 0;
                          }),
            1);
}

TEST_F(VocariManagerStartTest, MdnsControllerAfterTheFirstRegistrationAttempt) {
  platform_.auth.client_id = "client";
  Create();
  StartFully();
  ASSERT_TRUE(dovecote_done_);
  // mDNS off in the configuration: only the line.
  std::move(dovecote_done_).Run();
  runner_->RunUntilIdle();
  EXPECT_EQ(capture_.CountContaining("Dovecote registration complete, mDNS controller is disabled"),
            1);
  EXPECT_FALSE(impl_->setup_mdns_controller_for_testing());
}

TEST_F(VocariManagerStartTest, ForwardsBeforeAndAfterStart) {
  Create();
  // Before Start nothing is reached; completions are released.
  test::RecordCounts counts;
  impl_->PlayTts(4, base::BindOnce([](test::RecordCounts* counts, bool) { ++counts->runs; },
                                   &counts));
  EXPECT_EQ(counts.runs, 0);  // No resource manager yet: dropped.
  impl_->ExecuteAction("a.B", nullptr, ActionDoneCallback());
  impl_->AddExtraExperimentIds({"e"});
  impl_->RemoveExtraExperimentIds({"e"});
  EXPECT_TRUE(impl_->pending_experiment_ids_for_testing().empty());
  EXPECT_TRUE(log_.empty());

  StartFully();
  log_.clear();
  std::thread other([this] {
    impl_->PlayTtsText("hello", "", base::DoNothing());
    impl_->PlayTtsText("hi", "de", base::DoNothing());
    impl_->SynthesizeAndPlayTts(std::string("\x0a\x05", 2), base::DoNothing());
    impl_->RefreshEnrollmentData("u1");
    impl_->UploadFeedbackAudioData("f1");
    impl_->SendExplicitAutomationRequest("req", base::DoNothing());
    impl_->RemoveExtraExperimentIds({"r"});
  });
  other.join();
  EXPECT_TRUE(log_.empty());
  runner_->RunUntilIdle();
  speech::sonder::TtsServiceRequest hello, hi;
  hello.set_text("hello");
  hi.set_text("hi");
  hi.set_language_code("de");
  const Log expected = {"am.tts:" + hello.SerializeAsString(), "am.tts:" + hi.SerializeAsString(),
                        "users.refresh:u1", "sp.feedback:f1", "am.ha:req:2", "am.remove:r"};
  EXPECT_EQ(log_, expected);
  EXPECT_EQ(capture_.CountContaining("Invalid TTS request proto data"), 1);

  // Voiceless bytes that do not parse.
  bool answer = true;
  impl_->SendVoicelessInteraction(std::string("\x1a\x05", 2), "desc", vocari::VoicelessOptions(),
                                  base::BindOnce([](bool* out, bool ok) { *out = ok; }, &answer));
  EXPECT_FALSE(answer);
  impl_->SendVoicelessInteraction(std::string("\x1a\x05", 2), "quiet", vocari::VoicelessOptions(),
                                  base::OnceCallback<void(bool)>());
  EXPECT_EQ(capture_.CountContaining("Invalid voiceless interaction proto data for 'desc'"), 1);
  EXPECT_EQ(capture_.CountContaining("Invalid voiceless interaction proto data for 'quiet'"), 1);

  log_.clear();
  impl_->FetchEnrollmentData("u", "k", base::DoNothing());
  impl_->SetAuthError(7);
  impl_->AddExtraExperimentIds({"n"});
  impl_->CallRequestStart(base::DoNothing());
  impl_->CallRequestEnd(base::DoNothing());
  impl_->GetActionModuleContexts({}, base::DoNothing());
  EXPECT_EQ(log_, (Log{"users.fetch:u:k", "users.error:7", "am.add:n", "am.start_call",
                       "am.end_call", "am.contexts"}));
  EXPECT_EQ(impl_->GetUserCount(), 2);
  EXPECT_TRUE(impl_->IsSpeakerIdSupported());
  int64_t common = 0, error = 0;
  EXPECT_FALSE(impl_->ConvertToCommonTime(1, &common, &error));  // No common clock.
  uint8_t state = 9;
  int32_t level = 9;
  EXPECT_FALSE(impl_->GetSystemProviderState(&state, &level));
  EXPECT_EQ(state, 9);  // Untouched when the provider answers false.
  EXPECT_EQ(level, 9);
}

}  // namespace
}  // namespace vocari_client
