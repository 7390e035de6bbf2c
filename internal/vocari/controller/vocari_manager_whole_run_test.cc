// Whole runs: the manager made through the exported factory over the reference
// platform, with every collaborator this build creates by default, real threads and
// the push service on loopback. Checks the start-up and teardown orders end to end.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "internal/relayon/testing/push_service_stand_in.h"
#include "internal/tidewire/testing/push_stand_ins.h"
#include "internal/vocari/controller/testing/whole_run_fixture.h"
#include "internal/vocari/controller/vocari_manager.h"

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

// The threads that stay for the process once a run has ended: the reference
// platform's file watcher is one process-wide instance, never destroyed.
const std::set<std::string>& ProcessWideThreads() {
  static const std::set<std::string> names = {"FileWatcher"};
  return names;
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
      if (!ProcessWideThreads().count(name)) return false;
    return true;
  }, base::Seconds(5));
  for (const std::string& name : left())
    EXPECT_TRUE(ProcessWideThreads().count(name)) << "left running: " << name;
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

}  // namespace
}  // namespace test
}  // namespace vocari_client
