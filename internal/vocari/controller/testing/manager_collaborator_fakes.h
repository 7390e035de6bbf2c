// Recording fakes of the manager's collaborators and a fixture that builds the
// manager implementation over them on a mock-time runner standing in for the manager
// thread. Shared by the manager's start-up and operations tests.
#ifndef INTERNAL_VOCARI_CONTROLLER_TESTING_MANAGER_COLLABORATOR_FAKES_H_
#define INTERNAL_VOCARI_CONTROLLER_TESTING_MANAGER_COLLABORATOR_FAKES_H_

#include <atomic>
#include <map>
#include <set>
#include <sstream>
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
#include "internal/vocari/action/conversation_context.h"
#include "internal/vocari/audio_output/testing/fake_audio_output.h"
#include "internal/vocari/scheduler/alarm_sound_player.h"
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
#include "internal/vocari/controller/testing/null_vocari_manager.h"
#include "internal/vocari/controller/tidewire/dovecote_tidewire_handler.h"
#include "internal/tidewire/tidewire_dispatcher.h"
#include "internal/vocari/controller/tidewire/vocari_tidewire_handler.h"
#include "internal/vocari/controller/vocari_manager.h"
#include "internal/vocari/controller/vocari_manager_impl.h"
#include "internal/vocari/controller/zero_state_suggestion_manager/zero_state_suggestion_manager.h"
#include "internal/vocari/display/display_delegate.h"
#include "internal/vocari/display/display_forwarding_module.h"
#include "internal/vocari/display/display_delegate.h"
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
namespace test {

using Log = std::vector<std::string>;
using monitoring::SpeechProcessorEvent;

// Flattens tokens into one log entry, in the order given: users a and b with tokens 1 and 2 give
// "a=1;b=2;". An empty list gives an empty string, so the entry then ends right after its prefix.
std::string TokensText(const std::vector<vocari::AuthToken>& tokens) {
  std::string text;
  for (const vocari::AuthToken& token : tokens) text += token.user_id + "=" + token.token + ";";
  return text;
}

// A module with a name and no actions, for tests that only check which modules were registered and
// in what order.
class NamedModule : public ActionModule {
 public:
  explicit NamedModule(std::string name) : name_(std::move(name)) {}
  std::string GetName() override { return name_; }
  std::vector<ActionDescriptor> GetSupportedActions() override { return {}; }

 private:
  const std::string name_;
};

// Logs model updates; id "m" at revision 3 is written as "dispatcher.model:m/3". It offers no
// actions of its own.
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
    // The handler passed in is owned by the unnamed parameter, so it is destroyed on return, and
    // the caller gets no previous handler back.
    return nullptr;
  }

 private:
  Log* const log_;
};

// A voiceless request as it reached the activity manager, with its callback still pending. The
// once-callback makes the struct move-only; a test finishes the request by moving done out and
// running it.
struct VoicelessRequest {
  vocari::api::Interaction interaction;
  std::string description;
  base::OnceCallback<void(bool)> done;
  vocari::VoicelessOptions options;
};

// Logs what the manager asks of it under the "am." prefix, so tests can check order against the
// other fakes that share the log. Results are handled in three ways: text-to-speech calls succeed
// at once, voiceless requests, actions and the enrollment stop keep their callback for the test to
// run, and the others drop it.
class FakeActivityManager : public ActivityManagerEntryPoints {
 public:
  explicit FakeActivityManager(Log* log) : log_(log) {}
  void StartAlarmSound(const TimeEvent&) override {}
  void CancelTimerAlarmActivity() override {}
  // Keeps the name rather than the pointer, so the list stays usable after the module is gone.
  // Registrations go to this list and not to the log.
  void RegisterActionModule(ActionModule* module) override { modules.push_back(module->GetName()); }
  void AddExtraExperimentIds(const std::vector<std::string>& ids) override {
    // One entry per id, so a call with an empty list leaves no trace in the log.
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
    // A copy of the newest configuration, for tests that need more than the fact that a
    // reconfiguration happened.
    last_config = config;
  }
  TtsQueueCache* GetTtsQueueCache() override { return nullptr; }
  ConversationContext* GetConversationContext() override { return context; }
  // Null unless a test points it at a context of its own, which stays owned by the test.
  ConversationContext* context = nullptr;
  void ExecuteVoicelessRequest(const vocari::api::Interaction& interaction,
                               const std::string& description,
                               const vocari::VoicelessOptions& options,
                               base::OnceCallback<void(bool)> done) override {
    log_->push_back("am.voiceless:" + description);
    // The interaction is copied and the callback moved, so the request can be inspected and
    // completed long after this call has returned.
    voiceless.push_back({interaction, description, std::move(done), options});
  }
  // Only the name is logged. The context is owned by the unnamed parameter and destroyed on
  // return.
  void ExecuteAction(const std::string& name, std::unique_ptr<ActionContext>,
                     ActionDoneCallback done) override {
    log_->push_back("am.action:" + name);
    // Holds one callback: a second action replaces the first one's callback without running it.
    action_done = std::move(done);
  }
  ActionDoneCallback action_done;
  void GetActionModuleContexts(const std::vector<std::string>&,
                               base::OnceCallback<void(const std::vector<ModuleContext>&)>) override {
    log_->push_back("am.contexts");
  }
  void SynthesizeAndPlayTts(const speech::sonder::TtsServiceRequest& request,
                            base::OnceCallback<void(bool)> done) override {
    // The serialized request is appended as raw bytes, so a test builds the same request and
    // serializes it to get the expected entry.
    log_->push_back("am.tts:" + request.SerializeAsString());
    // Reports success before the call returns, so the caller's completion code runs inside its own
    // call to this method.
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
    // Logs how many tokens came along, not their text: a request "r" sent with two tokens reads
    // "am.ha:r:2".
    log_->push_back("am.ha:" + request + ":" + std::to_string(tokens.size()));
  }
  // The callback is destroyed without being run, so the call stays unconfirmed; the same holds for
  // EndCall.
  void StartCall(base::OnceCallback<void(bool)> done) override { log_->push_back("am.start_call"); }
  void EndCall(base::OnceCallback<void(bool)> done) override { log_->push_back("am.end_call"); }
  void CancelSpeechRecognitionActivity() override { log_->push_back("am.cancel_speech"); }
  void StopAllTts() override { log_->push_back("am.stop_all_tts"); }
  void ExecuteVoicelessRequestWithClientDiscourseContext(
      const vocari::api::Interaction& interaction, const std::string& context,
      const std::string& description, const vocari::VoicelessOptions& options,
      base::OnceCallback<void(bool)> done) override {
    // Goes into the same voiceless list as a plain request. The log prefix and the context at its
    // end are what tell the two apart.
    log_->push_back("am.voiceless_cdc:" + description + ":" + context);
    voiceless.push_back({interaction, description, std::move(done), options});
  }
  void ExecuteSettingsUiRequest(const std::string& request, const std::string& user,
                                bool is_update,
                                base::OnceCallback<void(const SonderRequestResult&)>) override {
    // The last field is 1 for an update and 0 for a query, as in "am.settings_ui:request:user:1".
    log_->push_back("am.settings_ui:" + request + ":" + user + ":" + std::to_string(is_update));
  }
  void ExecuteZeroStateRequest(const std::string& request, const std::string& user,
                               base::OnceCallback<void(const SonderRequestResult&)>) override {
    log_->push_back("am.zero_state:" + request + ":" + user);
  }
  void ExecuteScreenContextRequest(std::vector<std::string> contexts) override {
    std::string joined;
    // Each context is followed by a comma, including the last: "a" and "b" give "a,b,", and an
    // empty list gives nothing after the prefix.
    for (const std::string& context : contexts) joined += context + ",";
    log_->push_back("am.screen_context:" + joined);
  }
  void StartSpeakerIdEnrollment(
      const SpeakerIdEnrollmentConfig& config,
      base::RepeatingCallback<void(const SpeakerIdEnrollmentStatus&)>) override {
    log_->push_back("am.start_enrollment:" + config.user_id + ":" +
                    std::to_string(config.skip_cloud_utterances));
  }
  void StopSpeakerIdEnrollment(base::RepeatingClosure done) override {
    log_->push_back("am.stop_enrollment");
    // Kept for the test to run, so it can look at the manager's state between the request to stop
    // and the end of enrollment.
    stop_enrollment_done = std::move(done);
  }

  std::vector<std::string> modules;
  std::vector<VoicelessRequest> voiceless;
  InternalConfig last_config;
  base::RepeatingClosure stop_enrollment_done;

 private:
  Log* const log_;
};

// Splits the start in two, as a real pipeline would: Start logs and stores the callbacks, and
// nothing is reported until the test calls FinishStart. Reconfigure, in contrast, completes at
// once. Calls are logged under the "sp." prefix.
class FakeSpeechProcessor : public SpeechProcessor {
 public:
  explicit FakeSpeechProcessor(Log* log) : log_(log) {}
  // Deleted on the activity thread while the manager's thread may still write the log:
  // the deletion is counted apart from it.
  ~FakeSpeechProcessor() override {
    // The counters are static and nothing here resets them, so they keep counting across tests in
    // one process. A test compares against the value it read at its beginning.
    ++Deletions();
    // Counts the deletions that came after Shutdown. When both counters grow by the same amount,
    // the required order was kept.
    if (shut_down_) ++DeletionsAfterShutdown();
  }
  static std::atomic<int>& Deletions() {
    // A function-local static lets the header define the counter without a separate definition in
    // a source file.
    static std::atomic<int> count{0};
    return count;
  }
  static std::atomic<int>& DeletionsAfterShutdown() {
    static std::atomic<int> count{0};
    return count;
  }
  void Start(bool listening, base::RepeatingCallback<void(bool)> reconfigured,
             base::OnceCallback<void(bool)> started) override {
    log_->push_back(std::string("sp.start:") + (listening ? "1" : "0"));
    reconfigured_ = std::move(reconfigured);
    started_ = std::move(started);
    // Remembered so that FinishStart can report the same listening state the manager asked for.
    started_listening_ = listening;
  }
  void Reconfigure(const InternalConfig& config, bool listening, base::OnceClosure done) override {
    // The last number is the count of selected audio channels: listening with two channels gives
    // "sp.reconfigure:1:2".
    log_->push_back(std::string("sp.reconfigure:") + (listening ? "1" : "0") + ":" +
                    std::to_string(config.audio_input.selected_channels.size()));
    // Runs before this method returns, so whatever the manager does next appears in the log
    // directly after the entry above.
    std::move(done).Run();
  }
  void AddErasedAudioInputObserver(vocari::AudioInput::Observer*) override {
    log_->push_back("sp.erased_observer");
  }
  void EnablePipelineAsrEventCallbacks() override { log_->push_back("sp.enable_asr_events"); }
  void UploadFeedbackAudioData(const std::string& id) override { log_->push_back("sp.feedback:" + id); }
  base::WeakPtr<SpeechInputController> GetSpeechInputController() override { return nullptr; }
  void StartRecording(const std::string& path, const std::set<std::string>& taps,
                      int32_t duration) override {
    std::string joined;
    // The set iterates in sorted order, so the entry does not depend on how the taps were listed.
    // Taps "b" and "a" with duration 5 end in "a,b,5".
    for (const std::string& tap : taps) joined += tap + ",";
    log_->push_back("sp.record:" + path + ":" + joined + std::to_string(duration));
  }
  void StopRecording() override { log_->push_back("sp.stop_record"); }
  void SimulateMicrophoneTap(bool can_interrupt) override {
    log_->push_back("sp.tap:" + std::to_string(can_interrupt));
  }
  void SetAudioInputForTest(vocari::AudioInput*) override { log_->push_back("sp.audio_input"); }
  void StartVocariInteractionWithFaceId(int32_t kind, const std::string& face_id,
                                        float score) override {
    // A stream prints a score of 0.5 as "0.5", where std::to_string would give "0.500000".
    std::ostringstream text;
    text << "sp.face:" << kind << ":" << face_id << ":" << score;
    log_->push_back(text.str());
  }
  void StartVocariInteractionWithRemoteMic(const std::string& source) override {
    log_->push_back("sp.remote_mic:" + source);
  }
  void StartVocariInteractionInStorybooksMode() override {
    // Writes "manager" when the call arrives on the on_thread runner, and "other" when it arrives
    // elsewhere or when the test has not set that runner.
    log_->push_back(std::string("sp.storybooks:") +
                    (on_thread && on_thread->RunsTasksInCurrentSequence() ? "manager" : "other"));
  }
  void Shutdown() override {
    log_->push_back("sp.shutdown");
    // Set here and read by the destructor, possibly on another thread, which is why the flag is
    // atomic.
    shut_down_ = true;
  }

  // Where the storybooks call is expected.
  base::scoped_refptr<base::SequencedTaskRunner> on_thread;

  // The pipeline has started.
  void FinishStart() { std::move(started_).Run(started_listening_); }

 private:
  Log* const log_;
  base::RepeatingCallback<void(bool)> reconfigured_;
  // Can be run once. FinishStart consumes it, so it needs a Start before it, and a further
  // FinishStart needs another Start.
  base::OnceCallback<void(bool)> started_;
  bool started_listening_ = false;
  std::atomic<bool> shut_down_{false};
};

// Logs calls under the "users." prefix and answers queries from fixed or test-set values. It has
// no data of its own, so clearing or resetting a user changes nothing but the log.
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
    // The fetch is logged but not answered; its callback is dropped.
    log_->push_back("users.fetch:" + user + ":" + key);
  }
  void RefreshEnrollmentData(const std::string& user) override {
    log_->push_back("users.refresh:" + user);
  }
  // Two fixed tokens whatever SetAuthTokens was given, so a request that passes them on has a
  // known token count.
  std::vector<std::string> GetAccessTokens() override { return {"t1", "t2"}; }
  void ClearUserData(const std::string& user) override { log_->push_back("users.clear:" + user); }
  void ClearAllUserData() override { log_->push_back("users.clear_all"); }
  void ResetUserEnrollmentState(const std::string& user) override {
    log_->push_back("users.reset:" + user);
  }
  void ClearSpeakerIdResult() override { log_->push_back("users.clear_speaker_id"); }
  // A test may change it at any time. The new value is seen at the next GetUserCount call, and no
  // change is announced.
  int user_count = 2;

 private:
  Log* const log_;
};

// Stores data-key callbacks by owner, so a test can run them as if a push message had arrived. The
// key is written to the log but not kept with the callback.
class FakeVocariTidewireHandler : public VocariTidewireHandler {
 public:
  explicit FakeVocariTidewireHandler(Log* log) : log_(log) {}
  void UpdateAuthTokens(const std::vector<vocari::AuthToken>& tokens) override {
    log_->push_back("push.tokens:" + TokensText(tokens));
  }
  void QuerySettings() override { log_->push_back("push.query_settings"); }
  void AddDataKeyCallback(
      const std::string& owner, const std::string& key,
      base::RepeatingCallback<void(const std::string&, const std::string&)> callback) override {
    log_->push_back("push.add:" + owner + ":" + key);
    // An owner may register several callbacks. They stay in registration order, and the first one
    // creates the owner's entry.
    callbacks[owner].push_back(std::move(callback));
  }
  void RemoveDataKeyCallbacks(const std::string& owner) override {
    // Logs how many callbacks the owner had. For an unknown owner the lookup creates an empty
    // list, so the count is 0, and the erase below takes that entry out again.
    log_->push_back("push.remove:" + owner + ":" + std::to_string(callbacks[owner].size()));
    callbacks.erase(owner);
  }
  std::map<std::string,
           std::vector<base::RepeatingCallback<void(const std::string&, const std::string&)>>>
      callbacks;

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

// Logs its own creation and destruction as well as its updates, so tests can see when the manager
// sets up mDNS and when it takes it down. The log must outlive it.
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

// Never reports the unregistration done; notes "unregister" in |log| when given one.
class FakeDovecote : public DovecoteTidewireHandler {
 public:
  // The log is optional. The fixture's factory below passes none, so unregistering leaves no entry
  // there.
  explicit FakeDovecote(test::CallLog* log = nullptr) : log_(log) {}
  void UnlinkUsersAndUnregister(const std::vector<vocari::AuthToken>&, bool,
                                base::OnceClosure) override {
    if (log_) log_->Add("unregister");
  }

 private:
  test::CallLog* const log_;
};

// A connection checker that changes state when the test says so. It starts out connected and holds
// observers without owning them.
class FakeChecker : public net::ConnectionStatusChecker {
 public:
  net::ConnectionStatus GetConnectionStatus() override { return status; }
  void AddObserver(Observer* observer) override { observers.push_back(observer); }
  void RemoveObserver(Observer* observer) override {
    // Removes every entry for the observer, and does nothing when it was not registered.
    observers.erase(std::remove(observers.begin(), observers.end(), observer), observers.end());
  }
  void CheckNow() override {}
  void Change(net::ConnectionStatus to) {
    const net::ConnectionStatus from = status;
    // Stored before the observers are told, so one that asks GetConnectionStatus from its callback
    // already gets the new status. Observers are told even when the status is the same as before.
    status = to;
    for (Observer* observer : observers) observer->OnConnectionStatusChanged(from, to);
  }
  net::ConnectionStatus status = net::ConnectionStatus::CONNECTED;
  std::vector<Observer*> observers;
};

// Accepts services and record updates and ignores them. The result callbacks are not run, so no
// registration is reported as done or failed.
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
  // Clearing with_responder makes this return null, which lets a test try a platform that has no
  // mDNS responder.
  vocari::MdnsResponder* GetMdnsResponder() override { return with_responder ? &responder : nullptr; }
  bool with_responder = true;
  FakeResponder responder;
};

// Microphone state under the test's control. Time zone changes are logged as
// "system.zone:zone/locale"; power and battery queries report that there is nothing to offer.
class FakeSystem : public vocari::SystemProvider {
 public:
  explicit FakeSystem(Log* log) : log_(log) {}
  bool IsMicMuted() override { return muted; }
  void RegisterMicStateObserver(vocari::PortableCallback<> callback) override {
    // Holds the latest observer; registering again replaces the one before.
    observer = std::move(callback);
  }
  vocari::SystemProviderChild* GetPowerDelegate() override { return nullptr; }
  bool GetBatteryState(vocari::BatteryState*) override { return false; }
  void SetTimeZoneAndLocale(const std::string& zone, const std::string& locale) override {
    log_->push_back("system.zone:" + zone + "/" + locale);
  }
  void ProcessAuthData(int, const std::string&, vocari::PortableCallback<const std::string&>) override {}
  // Calls the observer as the platform would, so it is for use after one has been registered. It
  // carries no state: set muted first, and the observer reads it through IsMicMuted.
  void NotifyMicState() { observer.run(observer.data); }

  bool muted = false;
  vocari::PortableCallback<> observer;

 private:
  Log* const log_;
};

// Adds a client id the test can set to the recording auth provider. It is empty until then.
class ClientIdAuth : public test::RecordingAuthProvider {
 public:
  ClientIdAuth(vocari::PlatformApi* platform, test::CallLog* log)
      : RecordingAuthProvider(platform, log) {}
  std::string GetClientId() override { return client_id; }
  std::string client_id;
};

// A platform whose providers are the fakes above, unless a test supplies another one. The fakes
// are members, so the pointers handed out stay valid for as long as the platform does.
class StartPlatform : public test::TestManagerPlatform {
 public:
  explicit StartPlatform(Log* log) : system(log), auth(this, &auth_log) {}
  vocari::AuthProvider* GetAuthProvider() override { return &auth; }
  vocari::NetworkProvider* GetNetworkProvider() override {
    // Decided at each call, so a provider set later takes effect the next time the platform is
    // asked.
    return real_network ? real_network : &network;
  }
  vocari::SystemProvider* GetSystemProvider() override {
    return real_system ? real_system : &system;
  }
  vocari::AudioOutputProvider* GetAudioOutputProvider() override {
    return real_audio_output ? real_audio_output : &audio_output;
  }

  // Reference providers a test sets in place of the fakes (borrowed).
  vocari::NetworkProvider* real_network = nullptr;
  vocari::SystemProvider* real_system = nullptr;
  vocari::AudioOutputProvider* real_audio_output = nullptr;
  FakeSystem system;
  FakeNetwork network;
  // Separate from the shared log: what the auth provider records goes here and does not mix with
  // the other fakes' entries.
  test::CallLog auth_log;
  ClientIdAuth auth;
  FakeAudioOutputProvider audio_output;
};

// Puts its name in front of its entries, so several listeners can share one log and their relative
// order can be checked. A recorder named "a" writes "a.turn_started:1" for a spoken turn.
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

// Logs device events without a prefix, so two of these on one log cannot be told apart. A request
// to stop the top interaction is not logged.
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

// Logs the tokens it is given and reports that no call is going on, so the manager's call handling
// stays idle.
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

// Owns its call controller, so the pointer it returns is valid only while this object lives. The
// log passed in is shared with that controller.
class Communication : public CommunicationEntrypoint {
 public:
  explicit Communication(Log* log) : controller(log), log_(log) {}
  CommunicationManager* GetCallController() override { return &controller; }
  // Keeps the newest serialized configuration for the test to parse; earlier ones are overwritten.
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

class FakeForwardingModule : public DisplayForwardingModule {
 public:
  // Passes the delegate through to the real base class and null for the second argument.
  explicit FakeForwardingModule(DisplayDelegate* delegate)
      : DisplayForwardingModule(delegate, nullptr) {}
  std::string GetName() override { return "display_forwarding"; }
  std::vector<ActionDescriptor> GetSupportedActions() override { return {}; }
};

// Discards audio and state changes; it exists so the display delegate has a non-null observer to
// return.
class FakeErasedObserver : public ErasedAudioInputObserver {
 public:
  void OnAudioData(const vocari::AudioInputBuffer&, int64_t) override {}
  void OnError(int32_t) override {}
  void OnStopped() override {}
};

// The display delegate with its listener parts, as the display bridge builds it.
class FakeDisplayDelegate : public DisplayDelegate,
                            public ConversationStateListener,
                            public DeviceStateListener {
 public:
  FakeDisplayDelegate(Log* log, base::scoped_refptr<base::SequencedTaskRunner> runner)
      : DisplayDelegate(std::move(runner)), log_(log) {}
  void OnDisplayRequest(const std::string&) override {}
  // Points into this object, as does the observer below, so neither may be used once the delegate
  // is destroyed.
  DisplayForwardingModule* GetForwardingModule() override { return &forwarding; }
  ErasedAudioInputObserver* GetErasedAudioInputObserver() override { return &observer; }
  bool SupportsPlatformFeedback() override { return false; }
  bool GetCapabilityFlag2() override { return false; }
  // Answers from the persistent field, which the test sets. The flag logged by SendConfigUpdate
  // comes from the configuration instead, so the two can differ.
  bool IsPersistentDisplayEnabled() override { return persistent; }
  void GetDeviceCapabilities(vocari::api::DeviceCapabilities*) override {}
  void GetDeviceProperties(vocari::api::params::DeviceProperties*) override {}
  void ExecuteClientOp(const vocari::api::Interaction&, const vocari::api::ConversationParams&,
                       ExecutionCallback) override {}
  void SendServerResult(const vocari::api::ConversationDelta&) override {}
  void SendPlatformFeedback(const std::string&, const std::string&,
                            const std::vector<FeedbackLink>&, const std::string&,
                            const std::string&, const std::string&,
                            const std::vector<std::string>&, bool, bool, int32_t) override {}
  void SendTimersUpdate(const vocari::display::VocariEvent_TimersUpdateEvent&) override {}
  void SendAlarmsUpdate(const vocari::display::VocariEvent_AlarmsUpdateEvent&) override {}
  void SendSpeechLevelEvent(float) override {}
  void OnNewAuthTokens(const std::vector<std::pair<std::string, std::string>>& tokens) override {
    // Logs the number of tokens only; two tokens give "display.tokens:2".
    log_->push_back("display.tokens:" + std::to_string(tokens.size()));
  }
  void SendConfigUpdate(const InternalConfig& config) override {
    log_->push_back(std::string("display.config:") +
                    (config.persistent_display_enabled ? "1" : "0"));
  }
  // ConversationStateListener:
  void OnConversationTurnStarted(bool) override { log_->push_back("display.turn_started"); }
  void OnConversationTurnFinished(int32_t) override {}
  void OnRecognitionStateChanged(int32_t, const vocari::RecognitionResult&) override {}
  void OnRespondingStarted(bool) override {}
  void OnRespondingFinished() override {}
  // DeviceStateListener:
  void OnStartFinished() override {}
  void OnSignedInStateChanged(bool) override {}
  void OnAlarmStartedRinging() override {}
  void OnAlarmStoppedRinging() override {}
  void OnTimerStartedRinging() override {}
  void OnTimerStoppedRinging() override {}
  void OnNotificationSet() override { log_->push_back("display.notification_set"); }
  void OnNotificationsCleared() override {}
  void OnHoldStarted() override {}
  void OnHoldEnded() override {}
  void OnTtsActivityStarted() override {}
  void OnTtsActivityFinished() override {}
  void OnMicMutedChange(bool) override {}
  void OnStopTopInteractionRequested() override {}

  // Initialized after the base classes, so the DisplayDelegate part it receives a pointer to is
  // already constructed.
  FakeForwardingModule forwarding{this};
  FakeErasedObserver observer;
  bool persistent = false;

 private:
  Log* const log_;
};

// A display connection that ignores its delegate and its events, for tests that only need one to
// exist.
class NullConnection : public DisplayConnection {
 public:
  void SetDelegate(DisplayDelegate*) override {}
  void OnVocariEvent(const std::string&) override {}
};

// Builds the manager implementation over the fakes and drives it by mock time on the test thread.
// The constructor fills in the factories, Create makes the manager, and StartFully takes it
// through its start. The manager creates most fakes through the factories, and some factories also
// leave a raw pointer in the fixture so that tests can reach the fake.
class ManagerWithFakesTest : public testing::Test {
 protected:
  ManagerWithFakesTest() {
    c_.journal = &journal_;
    // Takes time from the mock runner, so the manager's clock moves only when a test advances it.
    c_.tick_clock = runner_->GetMockTickClock();
    // The lambdas capture nothing; what they need is bound in front as plain pointers to fixture
    // members. The written return type is needed because each returns a pointer to the fake, which
    // has to convert to the interface's pointer type.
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
          // The manager becomes the owner. checker_ is a borrowed view, valid until the manager
          // destroys the checker; the same goes for the other fakes published this way.
          return checker;
        },
        &checker_);
    // The change closure is accepted but not kept, so altering user_count in a test does not
    // notify the manager by itself.
    c_.create_user_info_manager = base::BindRepeating(
        [](FakeUserInfoManager** out, Log* log, LibvocariRuntime*, ResourceManager*,
           const InternalConfig&, const std::vector<vocari::AuthToken>&, int32_t,
           base::RepeatingClosure on_change) -> std::unique_ptr<UserInfoManager> {
          auto users = std::make_unique<FakeUserInfoManager>(log);
          *out = users.get();
          return users;
        },
        &users_, &log_);
    // Everything except the log is ignored, so the fake does not depend on how the manager set up
    // its runtime, audio output or display.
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
    // The event callback at the end is dropped, so this fake does not deliver pipeline events to
    // the manager.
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
          // The user count goes into the creation entry: with two users the log gets
          // "mdns.created:2".
          return std::make_unique<FakeSetupMdns>(log, users);
        },
        &log_);
    // Keeps the closure the manager passed for the end of unregistration. The fake does not report
    // it, so a test runs dovecote_done_ when it wants that step to finish.
    c_.create_dovecote_handler = base::BindRepeating(
        [](base::OnceClosure* out, vocari::PlatformApi*, LibvocariRuntime*, const InternalConfig&,
           vocari::AuthManager*, net::HttpConnectionFactory*, TidewireDispatcher*,
           base::OnceClosure done) -> std::unique_ptr<DovecoteTidewireHandler> {
          *out = std::move(done);
          return std::make_unique<FakeDovecote>();
        },
        &dovecote_done_);
    // Fixed to true, so the tests do not depend on the decoders of the machine they run on.
    c_.is_mpeg_decoder_available = base::BindRepeating([]() { return true; });
  }

  ~ManagerWithFakesTest() override {
    // Deleted before the queue is drained, so that tasks posted by the manager's destructor run
    // while the log, the platform and the other members still exist. A test that never called
    // Create has a null pointer here, and deleting that does nothing.
    delete impl_;
    runner_->FastForwardUntilNoTasksRemain();
  }

  // Uses the fixture's configuration unless a test passes its own. Call it once per test: the
  // pointer is overwritten, and the destructor deletes just the one it holds.
  void Create(const UserConfig* config = nullptr) {
    impl_ = new VocariManagerImpl(logging_manager_.get(), &platform_, &manager_, &internal_,
                                  nullptr, nullptr, nullptr, config ? *config : config_, c_);
  }

  // Start, the first reconfiguration and the speech processor's start.
  void StartFully() {
    // Keeps a manager the test has already created, for instance with its own configuration.
    if (!impl_) Create();
    impl_->Start(base::DoNothing());
    // Runs the tasks that are due without moving the clock, which is enough for the factories to
    // have made the speech processor.
    runner_->RunUntilIdle();
    // An ASSERT in a helper leaves only the helper, so a failure here does not stop the calling
    // test by itself.
    ASSERT_TRUE(speech_processor_);
    // Reports the pipeline as started. The second run below lets the manager carry out what it
    // posted in response.
    speech_processor_->FinishStart();
    runner_->RunUntilIdle();
  }

  void Publish(std::unique_ptr<monitoring::MonitoringEvent> event, bool speech) {
    (void)speech;
    // The fixture does not create the publisher, so a test sets publisher_ first. The event is
    // moved in, and the run that follows delivers it before the helper returns.
    publisher_->Publish(std::move(event));
    runner_->RunUntilIdle();
  }

  // Reads the newest event from the manager's debug variables by searching the JSON text. An
  // absent entry and an empty one both give an empty string.
  std::string LatestEvent() {
    std::string json;
    impl_->DebugGetVariableValuesJson(&json);
    const std::string key = "\"Latest Event\":\"";
    const size_t at = json.find(key);
    if (at == std::string::npos) return "";
    // The value runs to the next quote and is not unescaped, so an event text with an escaped
    // quote would be cut there.
    const size_t end = json.find('"', at + key.size());
    // The key is 16 characters long. Found at 10 with the closing quote at 29, the value starts at
    // 26 and has 29 - 10 - 16 = 3 characters.
    return json.substr(at + key.size(), end - at - key.size());
  }

  base::test::ScopedLogCapture capture_{/*also_print=*/false};
  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_ =
      base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  // Makes the mock runner the current one for the fixture's lifetime. It is declared after
  // runner_, so it is undone before the runner is released.
  base::TestMockTimeTaskRunner::ScopedContext context_{runner_};
  // Declared before logging_manager_, which is built from it.
  const UserConfig config_ = test::TestUserConfig();
  std::unique_ptr<LoggingManager> logging_manager_ = test::TestLoggingManager(config_);
  // The one ordered record shared by the fakes. It is a plain vector without a lock, and it is
  // declared before platform_, which takes its address.
  Log log_;
  Log journal_;
  StartPlatform platform_{&log_};
  NullManager manager_;
  test::FakeVocariManagerInternal internal_;
  ManagerCollaborators c_;
  // This and the three pointers below stay null until the manager has called the matching factory,
  // so a test uses them only after the start has got that far.
  FakeChecker* checker_ = nullptr;
  FakeUserInfoManager* users_ = nullptr;
  FakeActivityManager* activity_manager_ = nullptr;
  FakeSpeechProcessor* speech_processor_ = nullptr;
  base::OnceClosure dovecote_done_;
  std::unique_ptr<monitoring::EventPublisher> publisher_;
  // Owned through a raw pointer, so the destructor can delete it at a chosen point, ahead of the
  // final drain.
  VocariManagerImpl* impl_ = nullptr;
};



}  // namespace test
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_TESTING_MANAGER_COLLABORATOR_FAKES_H_
