// Whole runs: the manager made through the exported factory over the reference
// platform, with every collaborator this build creates by default, real threads and
// the push service on loopback. Checks the start-up and teardown orders end to end.
#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/test/scoped_log_capture.h"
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

// The journal's entry once the speech processor listens.
constexpr char kListening[] = "state:Speech processor is starting to listen";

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

  // The orders that matter, by name: what runs work stops before it is deleted and
  // before what that work uses goes.
  const struct {
    const char* first;
    const char* then;
    const char* why;
  } orders[] = {
      {"facade:runner done", "facade:~Vocari.VocariManager",
       "the call queue has shut down before the manager thread goes"},
      {"~SpeechProcessor", "~ActivityManager",
       "the speech processor has stopped listening before the activities it feeds go"},
      {"~SpeechProcessor", "~AudioOutputManager",
       "the speech processor has stopped before the audio output goes"},
      {"~SpeechProcessor", "~ResourceManager",
       "the speech processor has stopped before its hotword model's source goes"},
      {"~VocariIOThread", "~ConnectionStatusChecker",
       "the I/O thread has stopped before the checker whose work it runs goes"},
      {"~VocariIOThread", "~HttpConnectionFactory",
       "the I/O thread has stopped before the HTTP factory whose work it runs goes"},
      {"~VocariIOThread", "~AddressTrackerLinux",
       "the I/O thread has stopped before the address tracker whose socket it watches goes"},
  };
  for (const auto& order : orders) {
    ASSERT_LT(IndexOf(journal, order.then), journal.size()) << order.then;
    EXPECT_LT(IndexOf(journal, order.first), IndexOf(journal, order.then)) << order.why;
  }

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
  size_t started() const {
    std::lock_guard<std::mutex> hold(lock_);
    return started_;
  }
  size_t finished() const {
    std::lock_guard<std::mutex> hold(lock_);
    return finished_;
  }

  // ConversationStateListener (the manager thread):
  void OnConversationTurnStarted(bool) override {
    std::lock_guard<std::mutex> hold(lock_);
    ++started_;
  }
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
  size_t started_ = 0;
  size_t finished_ = 0;
};

// A turn the service ends at once: end of speech, a final result, success.
vocari::test::GrpcStandin::Script QuickTurn() {
  using Step = vocari::test::GrpcStandin::Step;
  return {Step::WaitRequests(1), Step::Send(vocari::test::EndpointerResponse(1)),
          Step::WaitEndOfData(), Step::Send(vocari::test::FinalResponse("hello")),
          Step::SendStatus(speech::sonder::SONDER_STATUS_DONE_SUCCESS), Step::Finish(0)};
}

// Adds |watch| and |device_state| as listeners and signs a user in whose check-in and
// new-user settings queries the service takes, each by a script of its own, so that
// every other exchange is a turn.
void WatchWithSignedInUser(VocariManager* manager, vocari::test::GrpcStandin* speech,
                           InteractionWatch* watch, DeviceStateCounter* device_state) {
  manager->AddConversationStateListener(watch);
  manager->AddDeviceStateListener(device_state);
  using Step = vocari::test::GrpcStandin::Step;
  const vocari::test::GrpcStandin::Script accepts = {
      Step::WaitEndOfData(), Step::SendStatus(speech::sonder::SONDER_STATUS_DONE_SUCCESS),
      Step::Finish(0)};
  speech->AddScriptFor("libvocari.BOOTUP", accepts);
  for (int i = 0; i < 3; ++i) speech->AddScriptFor("configuration.QUERY_SETTINGS", accepts);
  manager->SetAuthTokens({{"0", "whole-run-access-token"}});
}

// A start before Start, and one while listening is off, start no turn and fail
// nothing; nor are they kept for later: once listening is on, the first turn the
// host hears of is the one started then.
TEST_F(VocariManagerWholeRunTest, StartingAnInteractionBeforeStartDoesNothing) {
  InteractionWatch watch;
  DeviceStateCounter device_state;
  CreateManager();
  ASSERT_TRUE(manager());
  WatchWithSignedInUser(manager(), speech(), &watch, &device_state);
  manager()->StartVocariInteraction();
  manager()->Start();
  ASSERT_TRUE(WaitFor([this] { return JournalHas("MicStateObserver"); }));
  ASSERT_TRUE(WaitFor([&] { return device_state.start_finished.load() == 1; }));
  manager()->StartVocariInteraction();
  manager()->StopVocariInteraction();
  // Both calls have run, and whatever they handed to "ActivityThread" too.
  ASSERT_TRUE(RunOnManagerThread(base::BindOnce([] {})));
  ASSERT_TRUE(RunOnActivityThread(base::BindOnce([] {})));
  EXPECT_FALSE(JournalHas(kListening));
  EXPECT_EQ(watch.started(), 0u);

  speech()->AddScript(QuickTurn());
  manager()->EnableListening(true);
  ASSERT_TRUE(WaitFor([this] { return JournalHas(kListening); }));
  manager()->StartVocariInteraction();
  ASSERT_TRUE(WaitFor([&] { return watch.finished() == 1; }));
  EXPECT_EQ(watch.started(), 1u);
  watch.Stop();
  DestroyManager();
  EXPECT_TRUE(JournalHas("facade:~LoggingManager"));
  EXPECT_EQ(watch.started(), 1u);
}

// Each way of starting an interaction, with the speech processor listening on the
// file-fed capture: a turn of the speech service starts with the call's trigger
// source. The manager's own start ends the user session first (the identified
// speaker is cleared before the turn); the remote microphone keeps the speaker.
TEST_F(VocariManagerWholeRunTest, InteractionStartsCarryTheirTriggerSources) {
  // A start while the capture pipeline is still in the last turn's recognition is no
  // state change and starts nothing: each case waits for the pipeline's return to
  // hotwording that ends the turn before it.
  base::test::ScopedLogCapture log(/*also_print=*/false);
  const std::string kBackToHotwording =
      "Detected audio pipeline state change: HOTWORD_ACTIVE";
  InteractionWatch watch;
  DeviceStateCounter device_state;
  CreateManager();
  ASSERT_TRUE(manager());
  WatchWithSignedInUser(manager(), speech(), &watch, &device_state);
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
  int returns_before = -1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (returns_before >= 0) {
      ASSERT_TRUE(WaitFor([&] { return log.CountContaining(kBackToHotwording) > returns_before; }));
    }
    returns_before = log.CountContaining(kBackToHotwording);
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
