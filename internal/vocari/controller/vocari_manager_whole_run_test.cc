// Whole runs: the manager made through the exported factory over the reference
// platform, with every collaborator this build creates by default, real threads and
// the push service on loopback. Checks the start-up and teardown orders end to end.
#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/threading/thread.h"
#include "contrib/internal/kiln/kiln_listeners.h"
#include "gtest/gtest.h"
#include "internal/sonderclient/testing/grpc_standin.h"
#include "internal/sonderclient/testing/response_builders.h"
#include "internal/relayon/testing/push_service_stand_in.h"
#include "internal/tidewire/testing/push_stand_ins.h"
#include "internal/vocari/controller/testing/whole_run_fixture.h"
#include "internal/vocari/controller/testing/whole_run_home.h"
#include "internal/vocari/audio_input/pipeline_state.h"
#include "internal/vocari/controller/libvocari_runtime.h"
#include "internal/vocari/controller/vocari_manager.h"
#include "internal/vocari/controller/vocari_manager_internal.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "internal/vocari/monitoring/monitoring_event.h"
#include "internal/vocari/users/user_info_manager.h"

namespace vocari_client {
namespace test {
namespace {

using Steps = std::vector<std::string>;

// The entries of |journal| from |first| (inclusive) to |last| (exclusive); empty
// strings mean the ends.
Steps Slice(const Steps& journal, const std::string& first, const std::string& last) {
  auto begin = first.empty() ? journal.begin() : std::find(journal.begin(), journal.end(), first);
  auto end = last.empty() ? journal.end() : std::find(begin, journal.end(), last);
  return Steps(begin, end);
}

size_t IndexOf(const Steps& journal, const std::string& entry) {
  return std::find(journal.begin(), journal.end(), entry) - journal.begin();
}

// The threads that may stay for the process once a run has ended: the reference
// platform's file watcher is one process-wide instance, never destroyed; gRPC's own
// pools serve every channel and server of the process (here also the speech
// stand-in, still running).
bool IsProcessWideThread(const std::string& name) {
  return name == "FileWatcher" || WholeRunHome::IsGrpcProcessThread(name);
}

class VocariManagerWholeRunTest : public WholeRunFixture {};

TEST_F(VocariManagerWholeRunTest, StartUpAndShutdownFollowTheirOrders) {
  const std::multiset<std::string> before = ThreadNames();
  CreateManager();
  ASSERT_TRUE(manager());
  // Facade construction builds the implementation; nothing of Start yet.
  EXPECT_EQ(Journal(), (Steps{"AsrAudioInput", "DeviceActionDispatcher"}));

  manager()->EnableListening(true);
  manager()->Start();
  EXPECT_EQ(manager()->GetDeviceId().size(), 32u);
  ASSERT_TRUE(WaitFor([this] { return JournalHas("MicStateObserver"); }));
  // The speech processor listens on the file-fed capture.
  EXPECT_TRUE(WaitFor([this] { return JournalHas("state:Speech processor is starting to listen"); }));

  // The threads of the run; names are cut to 15 bytes by the kernel. The I/O thread
  // exists even where real-time priority was refused.
  const std::multiset<std::string> running = ThreadNames();
  for (const char* name : {"Vocari.VocariMa", "ActivityThread", "VocariIOThread",
                           "ConnectionStatu", "EventLoggerThre", "RelayonClientTh",
                           "EventSchedulerT", "AuthManager"}) {
    EXPECT_EQ(running.count(name), 1u) << name;
  }

  // The push client checked in and both push handlers registered (the product's and
  // the home-automation one), so no HTTP request is in flight.
  EXPECT_TRUE(WaitFor([this] { return !push()->push_service()->checkins().empty(); }));
  EXPECT_TRUE(WaitFor([this] { return push()->push_service()->registrations().size() >= 2; },
                      base::Seconds(40)));
  EXPECT_TRUE(WaitFor([] { return ThreadNames().count("cURLThread") == 0; }));

  DestroyManager();
  const Steps journal = Journal();

  // Start-up: the steps in the order of the start-up sequence: step 35's modules in
  // their order, the registrations of step 36 (built-ins, the common clock, the
  // device-action dispatcher), then steps 38 to 43. The processor's start is
  // asynchronous and checked on its own.
  Steps start = Slice(journal, "ActivityThread", "facade:take implementation");
  const std::string listening = "state:Speech processor is starting to listen";
  EXPECT_GT(IndexOf(journal, listening), IndexOf(journal, "state:Created speech processor"));
  start.erase(std::remove(start.begin(), start.end(), listening), start.end());
  const Steps expected_start = {
      "ActivityThread", "Subscriptions", "AddressTrackerLinux", "InternalConfig", "DeviceId",
      "Done", "ResourceManager", "HttpConnectionFactory", "ConnectionStatusChecker",
      "VocariIOThread", "AddressTrackerStart", "EventLogger", "Registry", "InteractionTracer",
      "state:Loading device settings", "Variables", "AudioStreamingEvent", "CommitConfig",
      "CommonClockModule", "AudioOutputManager", "UserInfoManager", "MediaManager",
      "ActivityManager", "AlarmSoundPlayer", "TimeEventScheduler", "ModulePersistStore",
      "AlarmTimerManager", "state:Initialized", "AuthManager", "TidewireDispatcher",
      "state:Creating built-in modules", "TtsModule", "NotificationModule", "AlarmModule",
      "TimerModule", "SchedulerModule", "DeviceControlModule", "HoldModule",
      "ClientControlModule", "ConfigurationModule", "StorybooksModule", "ExperimentFlagModule",
      "MediaActionModule", "HaTidewireHandler", "NoopModule", "register:TtsModule",
      "register:notification", "register:alarm", "register:timer", "register:scheduler",
      "register:device", "register:hold", "register:client", "register:configuration",
      "register:storybooks", "register:experiment_flag", "register:media", "register:NoopModule",
      "register:common_clock", "register:sdk_actions", "ZeroStateSuggestionManager",
      "VocariTidewireHandler", "state:Starting speech processor", "Reconfigure",
      "SpeechProcessor", "state:Created speech processor", "MicStateObserver"};
  EXPECT_EQ(start, expected_start);

  // Teardown: the facade's seven steps, and inside them (on the manager thread, at the
  // same time as the runner's shutdown) the implementation's destructor list.
  Steps facade, implementation;
  for (const std::string& entry : Slice(journal, "facade:take implementation", "")) {
    (entry.rfind("~", 0) == 0 ? implementation : facade).push_back(entry);
  }
  EXPECT_EQ(facade, (Steps{"facade:take implementation", "facade:post deletion",
                           "facade:runner shutdown", "facade:runner done",
                           "facade:~Vocari.VocariManager", "VocariManager has completed shutdown.",
                           "facade:~LoggingManager"}));
  EXPECT_LT(IndexOf(journal, "facade:post deletion"), IndexOf(journal, "~SpeechProcessor"));
  EXPECT_LT(IndexOf(journal, "~MetricsManager"), IndexOf(journal, "facade:~Vocari.VocariManager"));
  const Steps expected_teardown = {
      "~SpeechProcessor", "~ActivityManager", "~ZeroStateSuggestionManager",
      "~VocariTidewireHandler", "~HaTidewireHandler", "~TidewireDispatcher", "~NoopModule",
      "~MediaActionModule", "~ExperimentFlagModule", "~StorybooksModule",
      "~ConfigurationModule", "~ClientControlModule", "~HoldModule", "~DeviceControlModule",
      "~SchedulerModule", "~TimerModule", "~AlarmModule", "~NotificationModule", "~TtsModule",
      "~AlarmTimerManager", "~MediaManager", "~AuthManager", "~ModulePersistStore",
      "~TimeEventScheduler", "~AlarmSoundPlayer", "~UserInfoManager", "~AudioOutputManager",
      "~CommonClockModule", "~AudioStreamingEvent", "~Variables", "~InteractionTracer",
      "~EventLogger", "~VocariIOThread", "~ConnectionStatusChecker", "~HttpConnectionFactory",
      "~ResourceManager", "~AddressTrackerLinux", "~Subscriptions", "~ActivityThread",
      "~PowerManager", "~VocariServerSettings", "~DeviceActionDispatcher", "~AsrAudioInput",
      "~MetricsManager"};
  EXPECT_EQ(implementation, expected_teardown);
  EXPECT_LT(IndexOf(journal, "VocariManager has completed shutdown."),
            IndexOf(journal, "facade:~LoggingManager"));

  // Afterwards only the process-wide threads remain beside those that were there.
  auto left = [&before] {
    std::multiset<std::string> names = ThreadNames();
    for (const std::string& name : before) {
      auto at = names.find(name);
      if (at != names.end()) names.erase(at);
    }
    return names;
  };
  WaitFor([&] {
    for (const std::string& name : left())
      if (!IsProcessWideThread(name)) return false;
    return true;
  }, base::Seconds(5));
  for (const std::string& name : left())
    EXPECT_TRUE(IsProcessWideThread(name)) << "left running: " << name;
}

TEST_F(VocariManagerWholeRunTest, StartingAnInteractionBeforeStartDoesNothing) {
  CreateManager();
  ASSERT_TRUE(manager());
  // Before Start: nothing, and no failure; after it, with listening off, neither.
  manager()->StartVocariInteraction();
  manager()->Start();
  ASSERT_TRUE(WaitFor([this] { return JournalHas("MicStateObserver"); }));
  manager()->StartVocariInteraction();
  manager()->StopVocariInteraction();
  DestroyManager();
  EXPECT_TRUE(JournalHas("facade:~LoggingManager"));
}

// What the interaction tests watch, in order of arrival on one thread: turn starts
// with their trigger source ("turn:<source>"), cleared speakers ("cleared") and
// finished turns ("finished").
class InteractionWatch : public ConversationStateListener {
 public:
  InteractionWatch() : thread_("InteractionWatch") { thread_.Start(); }
  ~InteractionWatch() override { Stop(); }

  void Subscribe(monitoring::MetricsManager* metrics) {
    turns_ = metrics->Subscribe<monitoring::SpeechProcessorEvent>(
        base::BindRepeating(
            [](InteractionWatch* watch, const monitoring::SpeechProcessorEvent& event) {
              if (event.type == monitoring::SpeechProcessorEvent::CONVERSATION_TURN_STARTED)
                watch->Add("turn:" + std::to_string(event.third_value));
            },
            base::Unretained(this)),
        thread_.task_runner());
    sessions_ = metrics->Subscribe<monitoring::UserSessionEvent>(
        base::BindRepeating(
            [](InteractionWatch* watch, const monitoring::UserSessionEvent& event) {
              if (event.type == monitoring::UserSessionEvent::SPEAKER_CLEARED)
                watch->Add("cleared");
            },
            base::Unretained(this)),
        thread_.task_runner());
  }
  // Before the manager goes: no event may reach a watch being destroyed.
  void Stop() {
    turns_.reset();
    sessions_.reset();
    thread_.Stop();
  }

  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> hold(lock_);
    return std::move(seen_);
  }
  bool Saw(const std::string& entry) const {
    std::lock_guard<std::mutex> hold(lock_);
    return std::find(seen_.begin(), seen_.end(), entry) != seen_.end();
  }
  size_t finished() const {
    std::lock_guard<std::mutex> hold(lock_);
    return finished_;
  }

  // ConversationStateListener (the manager thread):
  void OnConversationTurnStarted(bool) override {}
  void OnConversationTurnFinished(int32_t) override {
    std::lock_guard<std::mutex> hold(lock_);
    ++finished_;
  }
  void OnRecognitionStateChanged(int32_t, const vocari::RecognitionResult&) override {}
  void OnRespondingStarted(bool) override {}
  void OnRespondingFinished() override {}

 private:
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> hold(lock_);
    seen_.push_back(entry);
  }

  base::Thread thread_;
  std::unique_ptr<monitoring::Subscription> turns_;
  std::unique_ptr<monitoring::Subscription> sessions_;
  mutable std::mutex lock_;
  std::vector<std::string> seen_;
  size_t finished_ = 0;
};

// A turn the service ends at once: end of speech, a final result, success.
vocari::test::GrpcStandin::Script QuickTurn() {
  using Step = vocari::test::GrpcStandin::Step;
  return {Step::WaitRequests(1), Step::Send(vocari::test::EndpointerResponse(1)),
          Step::WaitEndOfData(), Step::Send(vocari::test::FinalResponse("hello")),
          Step::SendStatus(speech::sonder::SONDER_STATUS_DONE_SUCCESS), Step::Finish(0)};
}

// Each way of starting an interaction, with the speech processor listening on the
// file-fed capture: a turn of the speech service starts with the call's trigger
// source. The manager's own start ends the user session first (the identified
// speaker is cleared before the turn); the remote microphone keeps the speaker.
TEST_F(VocariManagerWholeRunTest, InteractionStartsCarryTheirTriggerSources) {
  InteractionWatch watch;
  DeviceStateCounter device_state;
  CreateManager();
  ASSERT_TRUE(manager());
  manager()->AddConversationStateListener(&watch);
  manager()->AddDeviceStateListener(&device_state);
  // A signed-in user: its check-in and the settings queries of a new user have
  // scripts of their own, so every other exchange is a turn.
  using Step = vocari::test::GrpcStandin::Step;
  const vocari::test::GrpcStandin::Script accepts = {
      Step::WaitEndOfData(), Step::SendStatus(speech::sonder::SONDER_STATUS_DONE_SUCCESS),
      Step::Finish(0)};
  speech()->AddScriptFor("libvocari.BOOTUP", accepts);
  for (int i = 0; i < 3; ++i) speech()->AddScriptFor("configuration.QUERY_SETTINGS", accepts);
  manager()->SetAuthTokens({{"0", "whole-run-access-token"}});
  manager()->EnableListening(true);
  manager()->Start();
  ASSERT_TRUE(WaitFor([this] { return JournalHas("state:Speech processor is starting to listen"); }));
  ASSERT_TRUE(WaitFor([this] { return runtime() && users(); }));
  // The check-in is over: no voiceless turn of the start-up competes with the cases.
  ASSERT_TRUE(WaitFor([&] { return device_state.start_finished.load() == 1; }));
  watch.Subscribe(runtime()->GetMetricsManager());

  // As if the last hotword had identified a speaker.
  HotwordDetectionInfo speaker;
  speaker.detected = true;
  speaker.speaker_detected = true;
  speaker.top_speaker = "identified-user";
  const auto identified = [this] {
    const auto result = users()->GetSpeakerIdResult();
    return result && result->top_speaker == "identified-user";
  };

  const struct {
    const char* name;
    std::function<void()> start;
    std::vector<std::string> expected;
    bool speaker_kept;
    // A storybook reading goes on until stopped.
    bool stop = false;
  } cases[] = {
      {"remote microphone", [this] {
         runtime()->GetVocariManagerInternal()->StartVocariInteractionWithRemoteMic("kitchen");
       }, {"turn:1"}, true},
      {"tap", [this] { manager()->StartVocariInteraction(); }, {"cleared", "turn:1"}, false},
      {"face id kind 1", [this] {
         runtime()->GetVocariManagerInternal()->StartVocariInteractionWithFaceId(1, "f-1", 0.75f);
       }, {"turn:4"}, true},
      {"face id kind 2", [this] {
         runtime()->GetVocariManagerInternal()->StartVocariInteractionWithFaceId(2, "", 0.5f);
       }, {"turn:5"}, true},
      // Storybooks mode is asked for by its module on "ActivityThread".
      {"storybooks", [this] {
         ASSERT_TRUE(RunOnActivityThread(base::BindOnce(
             [](LibvocariRuntime* runtime) { runtime->StartVocariInteractionInStorybooksMode(); },
             runtime())));
       }, {"turn:7"}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    users()->SetSpeakerIdResult(speaker);
    ASSERT_TRUE(identified());
    speech()->AddScript(QuickTurn());
    const size_t finished = watch.finished();
    c.start();
    ASSERT_TRUE(WaitFor([&] { return watch.Saw(c.expected.back()); }));
    if (c.stop) manager()->StopVocariInteraction();
    ASSERT_TRUE(WaitFor([&] { return watch.finished() > finished; }));
    EXPECT_EQ(watch.Take(), c.expected);
    EXPECT_EQ(identified(), c.speaker_kept);
  }
  watch.Stop();
  DestroyManager();
}

}  // namespace
}  // namespace test
}  // namespace vocari_client
