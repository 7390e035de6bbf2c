// Test support of the conversation turn: everything a session or an output handler
// needs around it, made of the real components (runtime registry, monitoring bus,
// event logger, resource manager over the platform's file provider with the built-in
// error clips, audio output manager over the scripted platform output, action
// processor, TTS queue cache, conversation context), plus fakes for what the host or
// the users issue supplies (connection status, signed-in users), a module whose
// actions report scripted statuses, and a recording session delegate.
//
// Created on a thread with a task runner (the test's TaskEnvironment, usually on mock
// time); everything but the audio output manager's thread runs there.
#ifndef INTERNAL_VOCARI_ACTIVITY_SPEECH_TESTING_SPEECH_TURN_TEST_SUPPORT_H_
#define INTERNAL_VOCARI_ACTIVITY_SPEECH_TESTING_SPEECH_TURN_TEST_SUPPORT_H_

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/callback.h"
#include "internal/net/status/connection_status_checker.h"
#include "internal/vocari/action/action.h"
#include "internal/vocari/activity/speech/sonder_session.h"
#include "internal/vocari/controller/testing/test_libvocari_runtime.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "internal/vocari/monitoring/monitoring_event.h"
#include "internal/vocari/resources/resource_manager.h"
#include "internal/vocari/users/user_info_manager.h"

namespace base {
namespace test {
class TaskEnvironment;
}  // namespace test
}  // namespace base

namespace speech {
namespace audio {
namespace test {
class ScopedTestDir;
}  // namespace test
}  // namespace audio
}  // namespace speech

namespace vocari {
namespace test {
class TestPlatformApi;
}  // namespace test
}  // namespace vocari

namespace vocari_client {

class ActionProcessor;
class AudioOutputManager;
class ConversationContext;
class EventLogger;
class TtsQueueCache;

namespace test {

class FakeAudioOutputProvider;
class FakePlatformApi;

class FakeConnectionStatusChecker : public net::ConnectionStatusChecker {
 public:
  net::ConnectionStatus GetConnectionStatus() override { return status; }
  void AddObserver(Observer*) override {}
  void RemoveObserver(Observer*) override {}
  void CheckNow() override {}

  std::atomic<net::ConnectionStatus> status{net::ConnectionStatus::CONNECTED};
};

// Signed-in users in order.
class FakeUserInfoManager : public UserInfoManager {
 public:
  vocari::AuthToken GetAuthTokenAt(int32_t index) override;

  std::vector<vocari::AuthToken> tokens;
};

// A resource manager that answers false for the ids in |missing| and an empty clip
// for those in |empty|.
class FilteringResourceManager : public ResourceManager {
 public:
  explicit FilteringResourceManager(LibvocariRuntime* runtime);
  bool GetResource(int id, std::string* out) override;

  std::vector<int> missing;
  std::vector<int> empty;
  std::vector<int> requested;  // Every id asked for, in order.
};

// Claims the operation names of |statuses|; each action reports its name's status
// when executed, or waits for Release when the status is kHold.
class ScriptedModule : public ActionModule {
 public:
  static constexpr int32_t kHold = -1;

  explicit ScriptedModule(std::map<std::string, int32_t> statuses);
  ~ScriptedModule() override;

  std::string GetName() override { return "scripted"; }
  std::vector<ActionDescriptor> GetSupportedActions() override;
  std::unique_ptr<Action> CreateAction(const std::string& action_name,
                                       const ActionContext& context) override;

  // Reports |status| for every held action (in order) and forgets them.
  void Release(int32_t status);
  // Names of the executed actions, in order, with the context's three strings
  // ("name|source|extra|activity").
  std::vector<std::string> executed;
  // Held actions that were interrupted.
  int interrupted = 0;

 private:
  class ScriptedAction;
  std::map<std::string, int32_t> statuses_;
  std::vector<ActionDoneCallback> held_;
};

// Records every delegate call ("asr_complete", "foreground", "stopping", "unblock",
// "done:<success>:<resolution>:<user>") and publishes the session's events on the bus
// under "SpeechActivity", as an activity does.
class RecordingSessionDelegate : public SonderSession::Delegate {
 public:
  explicit RecordingSessionDelegate(monitoring::MetricsManager* metrics);
  ~RecordingSessionDelegate() override;

  void PublishSpeechEvent(std::unique_ptr<monitoring::SpeechProcessorEvent> event) override;
  void OnAsrComplete() override { calls.push_back("asr_complete"); }
  void RequestForeground() override { calls.push_back("foreground"); }
  void OnStopping() override { calls.push_back("stopping"); }
  void OnSonderSessionDone(bool success, MicReopenResolution resolution,
                           std::string user_id) override;
  void UnblockBackgroundUI() override { calls.push_back("unblock"); }

  int Count(const std::string& call) const;

  std::vector<std::string> calls;
  // Types of the events published, in order, as they were handed over.
  std::vector<int32_t> published;
  // Runs inside OnSonderSessionDone (for instance to delete the session).
  std::function<void()> on_done;

 private:
  std::unique_ptr<monitoring::EventPublisher> publisher_;
};

// One speech event as a subscriber saw it.
struct SeenEvent {
  std::string source;
  int32_t type = 0;
  std::string text;
  int32_t first_value = 0;
  std::string recognized;  // The recognition result's text.
};

class TurnEnvironment {
 public:
  explicit TurnEnvironment(base::test::TaskEnvironment* env);
  ~TurnEnvironment();

  // Runs what the audio output thread posted so far, then this thread's tasks, a few
  // times over.
  void Settle();
  // Plays the |n|-th platform output to its end: fills until it answers 0.
  void PlayOut(size_t n);
  // The speech events seen since the last call ("<type>" each), after Settle.
  std::vector<int32_t> TakeEventTypes();
  std::vector<SeenEvent> TakeEvents();

  base::test::TaskEnvironment* const env_;
  FakeConnectionStatusChecker checker;
  FakeUserInfoManager users;
  monitoring::MetricsManager metrics;
  TestLibvocariRuntime runtime;
  std::unique_ptr<speech::audio::test::ScopedTestDir> dir;
  std::unique_ptr<vocari::test::TestPlatformApi> files;
  std::unique_ptr<EventLogger> event_logger;
  std::unique_ptr<FilteringResourceManager> resource_manager;
  std::unique_ptr<FakeAudioOutputProvider> output_provider;
  std::unique_ptr<FakePlatformApi> platform;
  std::unique_ptr<AudioOutputManager> audio_output_manager;
  std::unique_ptr<ActionProcessor> action_processor;
  std::unique_ptr<TtsQueueCache> tts_queue_cache;
  std::unique_ptr<ConversationContext> conversation_context;

 private:
  std::vector<SeenEvent> events_;
  std::unique_ptr<monitoring::Subscription> subscription_;
};

}  // namespace test
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTIVITY_SPEECH_TESTING_SPEECH_TURN_TEST_SUPPORT_H_
