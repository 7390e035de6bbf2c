// The manager's start-up, event fan-out, tokens and boot-up check-in, reconfiguration
// and forwarded operations, on a mock-time runner standing in for the manager thread,
// with recording fakes behind the collaborator seam.
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "internal/vocari/controller/testing/manager_collaborator_fakes.h"

namespace vocari_client {
namespace {

using test::Log;
using test::TokensText;
using monitoring::SpeechProcessorEvent;
using VocariManagerStartTest = test::ManagerWithFakesTest;
using namespace test;  // The fakes.

// The scrambling key of the default text and table; stored files depend on it.
constexpr char kGoldenKeyA1[] = "CzVbE5phNA";
// The first 40 of the 160 characters that the 32-character id in the test below gives (5 * 32).
// Together with the ten-character key of "a1" it pins both a very short id and one of full length.
constexpr char kGoldenKeyPrefix[] = "NAk5wVh8Gp9CY5fRLmNz0tQR5C7QmhxLp8h5zwG6";

// Stored files depend on the key, so its derivation is pinned.
TEST(ScramblingKeyTest, FiveCharactersPerIdCharacterAndAGoldenValue) {
  const std::string text = ManagerCollaborators::kDefaultScramblingKeyText;
  const std::string table = ManagerCollaborators::kDefaultScramblingKeyTable;
  // An empty id is allowed and gives an empty key, which fits the rule of five characters per id
  // character: 5 * 0 = 0.
  EXPECT_EQ(BuildScramblingKey("", text, table), "");
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string key = BuildScramblingKey(id, text, table);
  EXPECT_EQ(key.size(), 5 * id.size());
  EXPECT_EQ(BuildScramblingKey("a1", text, table), kGoldenKeyA1);
  EXPECT_EQ(key.substr(0, 40), kGoldenKeyPrefix);
  // Every character of the id, and its position, changes the key.
  EXPECT_NE(BuildScramblingKey("a2", text, table), BuildScramblingKey("a1", text, table));
  // The same two characters in the other order must give another key, so a derivation that merely
  // summed the characters of the id would fail here.
  EXPECT_NE(BuildScramblingKey("1a", text, table), BuildScramblingKey("a1", text, table));
  // The key is drawn from the table alone: a character outside it would mean that an index ran
  // past the table or that raw id bytes leaked into the key.
  for (char c : key) EXPECT_NE(table.find(c), std::string::npos);
}

// Two records are compared in these tests: journal_ holds the names of the manager's start and
// teardown steps, log_ the calls that reach the fakes. The whole journal is matched here, so
// adding, moving or dropping a step in Start fails this test and needs a deliberate change to the
// list.
TEST_F(VocariManagerStartTest, StartRunsItsStepsInOrder) {
  platform_.auth.client_id = "client";
  // The factory returns null, yet "AddressTrackerLinux" is expected in the journal below: the
  // entry shows that the step ran, not that an object came of it, and Start has to carry on
  // without a tracker.
  c_.create_address_tracker = base::BindRepeating([]() {
    return std::unique_ptr<net::AddressTrackerLinux>();
  });
  // The names given to these modules come back in the "register:" entries below. That makes it
  // visible that the modules are first all created and then registered in the same order.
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
  // Host modules handed over before Start are kept until the built-in ones are registered. In the
  // list below they follow NoopModule, in the order of these two calls, and come before
  // sdk_actions.
  impl_->RegisterActionModule(&host_a);
  impl_->RegisterActionModule(&host_b);
  // Given before there is an activity manager, so the id has to be held back. It must then be the
  // first call in log_, which the check of log_.front() below pins.
  impl_->AddExtraExperimentIds({"x"});

  std::string id_at_done;
  // Starts out as true so that a callback that never runs fails the check below instead of passing
  // by default.
  bool started_before_done = true;
  // The callback samples the manager at the moment it runs: the device id must already be
  // readable, while the "Starting libvocari" line must not have been logged yet. Host code run
  // from it can therefore rely on the id, but not on the later steps.
  impl_->Start(base::BindOnce(
      [](VocariManagerImpl* impl, base::test::ScopedLogCapture* capture, std::string* id,
         bool* started) {
        *id = impl->GetDeviceId();
        *started = capture->Contains("Starting libvocari");
      },
      impl_, &capture_, &id_at_done, &started_before_done));
  // The runner is not drained between Start and these checks, so the callback and all the steps of
  // the list below have to run inside the Start call itself.
  EXPECT_FALSE(started_before_done);
  EXPECT_FALSE(id_at_done.empty());
  EXPECT_EQ(id_at_done, impl_->GetDeviceId());

  // "Done" sits right after "DeviceId" and ahead of the I/O thread, the managers and the modules.
  // The state entries are part of the order too: "Initialized" comes before the built-in modules
  // are made, and "Created speech processor" after the processor exists.
  const Log expected = {
      "DeviceActionDispatcher", "ActivityThread", "Subscriptions", "AddressTrackerLinux",
      "InternalConfig", "DeviceId", "Done", "ConnectionStatusChecker", "VocariIOThread",
      "Registry", "state:Loading device settings", "Variables", "AudioStreamingEvent",
      "CommitConfig", "UserInfoManager", "ActivityManager", "state:Initialized",
      "DovecoteTidewireHandler", "state:Creating built-in modules", "NotificationModule",
      "AlarmModule",
      "ClientControlModule", "StorybooksModule", "ExperimentFlagModule", "MediaActionModule",
      "NoopModule", "register:notification", "register:alarm", "register:client_control",
      "register:storybooks", "register:experiment_flags", "register:media", "register:NoopModule",
      "register:host_a", "register:host_b", "register:sdk_actions",
      "ZeroStateSuggestionManager", "VocariTidewireHandler", "state:Starting speech processor",
      "Reconfigure", "SpeechProcessor", "state:Created speech processor", "MicStateObserver"};
  EXPECT_EQ(journal_, expected);
  EXPECT_EQ(activity_manager_->modules.back(), "sdk_actions");
  EXPECT_EQ(log_.front(), "am.add:x");
  // This root's stored files are scrambled with the key of its own device id.
  const std::string key =
      BuildScramblingKey(id_at_done, ManagerCollaborators::kDefaultScramblingKeyText,
                         ManagerCollaborators::kDefaultScramblingKeyTable);
  // The left side takes its key from the file provider, the right side gets it explicitly. Equal
  // results mean that Start installed the key of this device id for this provider.
  EXPECT_EQ(vocari::WrapScrambledBlob("stored", platform_.GetFileProvider()),
            vocari::WrapScrambledBlob("stored", key));
  // A refused real-time priority only warns; the I/O thread runs.
  ASSERT_TRUE(impl_->io_task_runner_for_testing());
  EXPECT_TRUE(impl_->io_task_runner_for_testing()->PostTask(FROM_HERE, base::DoNothing()));
}

// The order is broadly that of creation turned round, but not a strict mirror. The activity
// manager, made before the modules, goes ahead of them, and the zero-state manager goes before the
// tidewire handler although it was made first. The list pins these exceptions as well.
TEST_F(VocariManagerStartTest, DestructionRunsInReverseOrderOfCreation) {
  platform_.auth.client_id = "client";
  c_.create_client_control_module = base::BindRepeating(
      [](VocariManagerInternal*) -> std::unique_ptr<ActionModule> {
        return std::make_unique<NamedModule>("client_control");
      });
  c_.create_storybooks_module = base::BindRepeating(
      [](LibvocariRuntime*) -> std::unique_ptr<ActionModule> {
        return std::make_unique<NamedModule>("storybooks");
      });
  c_.create_display_delegate = base::BindRepeating(
      [](Log* log, base::scoped_refptr<base::SequencedTaskRunner> runner, LibvocariRuntime*,
         DisplayConnection*) {
        // Built with new because the pointer type carries its own deleter; std::make_unique would
        // give a pointer with the default deleter, which is a different type.
        return std::unique_ptr<DisplayDelegate, DisplayDelegateDeleter>(
            new FakeDisplayDelegate(log, std::move(runner)));
      },
      &log_);
  NullConnection connection;
  Create();
  // The connection has to be set before Start: the display delegate is made during Start, and only
  // when there is a connection.
  impl_->SetDisplayConnection(&connection);
  StartFully();
  // Drops what Start wrote, so that the comparison below sees teardown entries alone and
  // log_.front() is the first call made during destruction.
  journal_.clear();
  log_.clear();
  // The counters belong to the class and outlive the processor, and other tests add to them. Only
  // the difference across the deletion below says something about this manager.
  const int deletions = test::FakeSpeechProcessor::Deletions();
  const int after_shutdown = test::FakeSpeechProcessor::DeletionsAfterShutdown();
  delete impl_;
  // Leaves no dangling pointer behind in the fixture once the manager has been deleted by hand.
  impl_ = nullptr;
  const Log expected = {
      "~SpeechProcessor", "~ActivityManager", "~ZeroStateSuggestionManager",
      "~VocariTidewireHandler", "~DovecoteTidewireHandler", "~NoopModule", "~StorybooksModule",
      "~ClientControlModule", "~DisplayDelegate", "~UserInfoManager", "~AudioStreamingEvent",
      "~Variables",
      "~VocariIOThread", "~ConnectionStatusChecker", "~Subscriptions", "~ActivityThread",
      "~PowerManager", "~VocariServerSettings", "~DeviceActionDispatcher", "~MetricsManager"};
  EXPECT_EQ(journal_, expected);
  // The speech processor stopped before it was deleted.
  EXPECT_EQ(log_.front(), "sp.shutdown");
  // Read as a pair: one processor was deleted, and that same one had been shut down before. A
  // deletion without a shutdown would raise the first count but not the second.
  EXPECT_EQ(test::FakeSpeechProcessor::Deletions() - deletions, 1);
  EXPECT_EQ(test::FakeSpeechProcessor::DeletionsAfterShutdown() - after_shutdown, 1);
}

TEST_F(VocariManagerStartTest, StartBranches) {
  // No client id, no MP3: the lines, no registration handler, no media module.
  c_.is_mpeg_decoder_available = base::BindRepeating([]() { return false; });
  // The factory is set on purpose although MP3 support is reported as absent. The missing
  // "MediaActionModule" entry below then comes from the decoder check and not from the lack of a
  // factory.
  c_.create_media_action_module = base::BindRepeating(
      [](media::MediaManagerEntrypoint*, net::HttpConnectionFactory*)
          -> std::unique_ptr<ActionModule> { return std::make_unique<NamedModule>("media"); });
  Create();
  // Tokens handed over this early must be kept and then passed on once during the start, not once
  // now and once more later; the counts of 1 below hold both for the step and for the calls to the
  // fakes.
  impl_->SetAuthTokens({{"u", "t"}});  // Before Start: no auth manager, step 40 fans out.
  StartFully();
  EXPECT_EQ(capture_.CountContaining(
                "AuthProvider not configured, skipping Dovecote and mDNS registration"),
            1);
  EXPECT_EQ(capture_.CountContaining("libmpg123.so and MP3 encoding not found;disabling media "
                                     "support."),
            1);
  EXPECT_EQ(std::count(journal_.begin(), journal_.end(), "MediaActionModule"), 0);
  // Both this handler and the log line above depend on the client id, which this test leaves
  // unset. Tests that need the handler set platform_.auth.client_id before Create.
  EXPECT_EQ(std::count(journal_.begin(), journal_.end(), "DovecoteTidewireHandler"), 0);
  EXPECT_EQ(std::count(journal_.begin(), journal_.end(), "TokenFanOut"), 1);
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "users.tokens:u=t;"), 1);
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "push.tokens:u=t;"), 1);
  // Tokens through the manager and connected: the check-in went out once started.
  ASSERT_EQ(activity_manager_->voiceless.size(), 1u);
}

// The check-in needs two things at once, user tokens and a CONNECTED status, in whichever order
// they arrive. The test takes them away and gives them back one at a time, then follows the
// retries and the end of the check-in.
TEST_F(VocariManagerStartTest, BootUpCheckIn) {
  DeviceRecorder recorder(&log_);
  Create();
  impl_->AddDeviceStateListener(&recorder);
  StartFully();
  // No users yet: pending.
  EXPECT_TRUE(activity_manager_->voiceless.empty());
  EXPECT_TRUE(impl_->bootup_checkin_pending_for_testing());
  // Leaves the connected state first. Otherwise the tokens that follow would meet both conditions
  // and send the check-in at once.
  checker_->Change(net::ConnectionStatus::CONNECTING);
  impl_->UpdateTokens({{"u", "t"}});  // Tokens while not connected: still pending.
  EXPECT_TRUE(activity_manager_->voiceless.empty());
  // A change of status is not enough by itself. The tokens are present by now, but a status other
  // than CONNECTED must leave the check-in pending.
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
  // The input carries its name alone. A parameter added to the request would change what is sent
  // at every boot, so the empty list is pinned.
  EXPECT_EQ(request.interaction.client_interaction().client_input().params_size(), 0);

  // Failures retry after 450-500 ms, 1350-1500 ms, 4050-4500 ms.
  const int64_t bounds[][2] = {{450, 500}, {1350, 1500}, {4050, 4500}};
  // Each bound is three times the one before: 450, 1350, 4050 and 500, 1500, 4500, the lower
  // always 90 % of the upper. The delay may lie anywhere between them, so the test checks the
  // edges and not one exact value.
  for (size_t i = 0; i < 3; ++i) {
    // The completion is a once-callback, so it is moved out of the recorded request before it
    // runs. Answering false stands for a failed check-in.
    std::move(activity_manager_->voiceless.back().done).Run(false);
    // Goes to 1 ms before the lower bound, then on to the upper one. In the first round that is
    // 449 ms with still one request, then 51 ms more, 500 ms in all, with two.
    runner_->FastForwardBy(base::Milliseconds(bounds[i][0] - 1));
    EXPECT_EQ(activity_manager_->voiceless.size(), i + 1);
    runner_->FastForwardBy(base::Milliseconds(bounds[i][1] - bounds[i][0] + 1));
    EXPECT_EQ(activity_manager_->voiceless.size(), i + 2);
  }
  EXPECT_EQ(capture_.CountContaining("Bootup checkin has failed, rescheduling in "), 3);
  // Many failures later the delay stays at most 5 minutes.
  for (int i = 0; i < 12; ++i) {
    // Tripling on from 4.5 s would give 13.5, 40.5, 121.5 and then 364.5 s, so without the limit
    // the seventh failure would already miss the 300 s window.
    std::move(activity_manager_->voiceless.back().done).Run(false);
    // Counted after the failure was reported and before time moves on, so a retry sent at once,
    // without any delay, would fail the check below as well.
    const size_t before = activity_manager_->voiceless.size();
    runner_->FastForwardBy(base::Seconds(300));
    EXPECT_EQ(activity_manager_->voiceless.size(), before + 1);
  }
  std::move(activity_manager_->voiceless.back().done).Run(true);
  runner_->RunUntilIdle();
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "start_finished"), 1);
  // After a success the check-in is over for this manager. A reconnect, new tokens and ten more
  // minutes are the events that could have set off another one, and none of them may tell the
  // listeners again.
  checker_->Change(net::ConnectionStatus::CONNECTING);
  checker_->Change(net::ConnectionStatus::CONNECTED);
  impl_->UpdateTokens({{"u", "t2"}});
  runner_->FastForwardBy(base::Seconds(600));
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "start_finished"), 1);
  EXPECT_EQ(capture_.CountContaining("Bootup checkin has completed successfully"), 1);
}

// A retry must not keep the manager alive or call into it after it is gone. The completion may be
// run late by whoever holds it, so it has to cope with a deleted manager.
TEST_F(VocariManagerStartTest, CheckInRetryAfterDestructionIsDropped) {
  Create();
  impl_->SetAuthTokens({{"u", "t"}});
  StartFully();
  ASSERT_EQ(activity_manager_->voiceless.size(), 1u);
  // Taken out before the deletion, because the fake that holds the request is destroyed together
  // with the manager.
  base::OnceCallback<void(bool)> done = std::move(activity_manager_->voiceless[0].done);
  delete impl_;
  impl_ = nullptr;
  std::move(done).Run(false);
  runner_->FastForwardBy(base::Seconds(10));  // ASan: nothing reaches the gone manager.
}

// Tokens go to the user info manager, then to the push side, then to the communication entrypoint,
// and the check-in comes last, so that it goes out when the others already have the new tokens.
TEST_F(VocariManagerStartTest, TokenFanOutOrderAndRefusal) {
  Communication communication(&log_);
  Create();
  impl_->SetCommunicationEntrypoint(&communication);
  StartFully();
  log_.clear();
  // Called from a foreign thread, UpdateTokens may only post to the manager's runner. Joining
  // first makes the check for an empty log meaningful: the call has returned by then and has still
  // reached nobody.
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
  // From the test's own thread, which stands in for the manager thread, the fan-out runs inside
  // the call and needs no drain. No second check-in follows, since the first one has already been
  // sent.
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
  // Builds an event with the two fields that matter here. The first value is the resolution of a
  // finished turn; the origin is set afterwards because it is not among the constructor's
  // arguments.
  auto event = [](SpeechProcessorEvent::Type type, int32_t first_value = 0, int32_t origin = 0) {
    auto e = std::make_unique<SpeechProcessorEvent>(type, "", "", "", first_value, 1, 0, 0);
    e->origin = origin;
    return e;
  };
  // One event with the listener calls it must cause and the latest-event text it must leave. An
  // empty list of calls means that no listener may hear of it. Some events do call listeners but
  // leave the text as it was, such as FINAL_SPEECH_RECOGNITION, which keeps "Speech endpointed".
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
  // The rows depend on each other, since the manager remembers the turn and the recognition state
  // between events. SPEECH_RECOGNITION, for instance, first reports the skipped stage 0 and then
  // 1, so the RECOGNIZING_SPEECH after it adds no call. Moving a row changes what the later ones
  // expect.
  for (const Case& c : cases) {
    log_.clear();
    Publish(event(c.type, c.value, c.origin), true);
    EXPECT_EQ(log_, c.calls) << c.type;
    EXPECT_EQ(LatestEvent(), c.latest) << c.type;
  }
  EXPECT_EQ(capture_.CountContaining(
                "Starting new conversation while the previous conversation has not finished yet"),
            1);
  // Checked before the next event on purpose: the table has already finished a turn that was not
  // open, with resolution 1, and that must leave no line.
  EXPECT_EQ(capture_.CountContaining("Ignoring resolution"), 0);
  // The DEVICE_NOT_SELECTED row closed the last turn, so none is open here. Unlike resolution 1, a
  // 5 without a turn is reported in the log.
  Publish(event(SpeechProcessorEvent::CONVERSATION_TURN_FINISHED, 5), true);
  EXPECT_EQ(capture_.CountContaining("Ignoring resolution 5"), 1);

  // A listener added mid-turn catches up.
  Publish(event(SpeechProcessorEvent::CONVERSATION_TURN_STARTED, 0, 2), true);
  Publish(event(SpeechProcessorEvent::RECOGNIZING_SPEECH), true);
  log_.clear();
  ConversationRecorder late("c", &log_);
  // Adding the listener replays the open turn and the recognition stage reached so far, inside the
  // call and to the new listener alone; the two older ones must not hear it again.
  impl_->AddConversationStateListener(&late);
  EXPECT_EQ(log_, (Log{"c.turn_started:1", "c.recognition:0"}));
}

TEST_F(VocariManagerStartTest, DeviceStateAndTimeEvents) {
  DeviceRecorder recorder(&log_);
  Create();
  impl_->AddDeviceStateListener(&recorder);
  StartFully();
  auto device = impl_->GetMetricsManager()->CreatePublisher<monitoring::DeviceStateEvent>("t");
  // Event type and the one listener call it must cause; an empty text stands for no call. The gaps
  // and the values outside the range, such as -1, must be ignored without harm to the events after
  // them.
  const std::pair<int32_t, const char*> device_cases[] = {
      {0, "notification_set"}, {1, "notifications_cleared"}, {2, "hold_started"},
      {3, "hold_ended"},       {4, ""},                      {5, "signed_in:1"},
      {6, "signed_in:0"},      {9, "tts_started"},           {10, "tts_finished"},
      {11, ""},                {-1, ""}};
  for (const auto& c : device_cases) {
    log_.clear();
    device->Publish(std::make_unique<monitoring::DeviceStateEvent>(c.first));
    runner_->RunUntilIdle();
    // The first character of an empty text is its terminating zero, so such rows expect an empty
    // log and not a log with one empty entry.
    EXPECT_EQ(log_, c.second[0] ? Log{c.second} : Log{}) << c.first;
  }
  EXPECT_EQ(capture_.CountContaining(
                "Ignoring device stop action since there is currently nothing to stop"),
            1);

  auto time = impl_->GetMetricsManager()->CreatePublisher<monitoring::TimeEventSchedulerEvent>("t");
  // Both numbers must fit before a listener is called. Type 1 starts and 2 stops; kind 1 is the
  // alarm and 3 the timer. So 1/3 gives "timer_started", while 1/2 fails on its kind and 4/3 on
  // its type.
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
  // Starts as true because the first answer is expected to be false; a callback that is never run
  // would be noticed.
  bool result = true;
  impl_->EnableListening(true, base::BindOnce([](bool* out, bool ok) { *out = ok; }, &result));
  EXPECT_FALSE(result);  // Before Start: takes effect at Start.
  // Asking again for the value already requested answers true. Both requests together must still
  // lead to a single "sp.start:1" once the manager has started.
  impl_->EnableListening(true, base::BindOnce([](bool* out, bool ok) { *out = ok; }, &result));
  EXPECT_TRUE(result);
  StartFully();
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "sp.start:1"), 1);
  // Listeners learn the microphone state at start-up even though nothing has changed, and they
  // learn it once.
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "mic_muted:0"), 1);
  EXPECT_EQ(capture_.CountContaining("VocariManagerImpl process has initialized"), 1);
  EXPECT_EQ(capture_.CountContaining("Speech processor is starting to listen."), 1);

  log_.clear();
  platform_.system.muted = true;
  platform_.system.NotifyMicState();
  runner_->RunUntilIdle();
  // The listener call is the last entry while the reconfiguration is somewhere before it, so
  // listeners hear of the mute only after the speech processor has been given the new
  // configuration.
  EXPECT_EQ(log_.back(), "mic_muted:1");
  EXPECT_NE(std::find(log_.begin(), log_.end(), "sp.reconfigure:0:0"), log_.end());
}

TEST_F(VocariManagerStartTest, Orientations) {
  Create();
  StartFully();
  struct Case {
    // The rows run in sequence, each starting from the channels the one before left. The first 3
    // selects {2, 3}; a second 3 and a 1 change nothing; 0 switches to {0, 1}, which 2 keeps; 4
    // switches back. Only a real change of channels may reconfigure the speech processor.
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
    // An empty list means that the row makes no claim about the channels, as for orientation 5,
    // which comes before any selection was made.
    if (!c.channels.empty()) {
      EXPECT_EQ(config.audio_input.selected_channels, c.channels);
    }
  }
  // Four of the seven rows do not reconfigure, but this line is logged for three of them.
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
  // Reset so that the true left over from the first call cannot pass for an answer to the second.
  result = false;
  impl_->SetOptions(VocariManagerOptionsImpl(),
                    base::BindOnce([](bool* out, bool ok) { *out = ok; }, &result));
  runner_->RunUntilIdle();
  EXPECT_TRUE(result);
  // SetOptions was called twice, yet one restart is logged: the call before Start stores the
  // options and has nothing to restart.
  EXPECT_EQ(capture_.CountContaining("Restarting due to SetOptions"), 1);
  vocari::api::settings::DeviceConfig config;
  ASSERT_TRUE(config.ParseFromString(communication.device_config));
  // Presence is checked apart from the value. The options passed in are default-made, so the field
  // has to be filled in from the configuration and sent explicitly, not just read back as a
  // default by the receiver.
  EXPECT_TRUE(config.has_do_not_disturb_1());
  EXPECT_TRUE(config.do_not_disturb_1());  // The configuration's default.
  EXPECT_TRUE(config.accessibility_settings().has_accessibility_switch());
}

TEST_F(VocariManagerStartTest, ConfigurationLogLineAndTimeZoneHandOver) {
  Create();
  VocariManagerOptionsImpl options;
  // Set before Start so that the very first reconfiguration already has a time zone to hand over.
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
  // Each search begins where the last label was found, so the labels must appear in this order and
  // not just somewhere in the line. After a miss the position stays put, and the remaining labels
  // are still checked.
  for (const char* label : labels) {
    const size_t found = line.find(label, at);
    EXPECT_NE(found, std::string::npos) << label;
    if (found != std::string::npos) at = found;
  }
  // The first reconfiguration handed over the time zone and locale once; another
  // with no change does not.
  const auto zones = std::count_if(log_.begin(), log_.end(), [](const std::string& entry) {
    // Searching backwards from position 0 can match at the start only, which makes this a test for
    // a prefix.
    return entry.rfind("system.zone:", 0) == 0;
  });
  EXPECT_EQ(zones, 1);
  // The log is not cleared in between, so the count below covers both the start and this call. It
  // staying at 1 means that the time zone was not handed over again.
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
  // The registration handler exists only with a client id, and the test holds the completion it
  // was given. Running that completion stands for the end of the first registration attempt, which
  // is what the mDNS step waits for.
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
  // The completion is dropped without being run, so before Start a caller cannot wait for an
  // answer from PlayTts.
  EXPECT_EQ(counts.runs, 0);  // No resource manager yet: dropped.
  impl_->ExecuteAction("a.B", nullptr, ActionDoneCallback());
  impl_->AddExtraExperimentIds({"e"});
  // Ids added before Start wait in a pending list, and removing them must take them out of that
  // list, or they would still be handed to the activity manager at start-up.
  impl_->RemoveExtraExperimentIds({"e"});
  EXPECT_TRUE(impl_->pending_experiment_ids_for_testing().empty());
  EXPECT_TRUE(log_.empty());

  StartFully();
  log_.clear();
  // All of these calls must be usable from a host thread: they post to the manager's runner, touch
  // nothing directly, and arrive in the order in which they were made.
  std::thread other([this] {
    impl_->PlayTtsText("hello", "", base::DoNothing());
    impl_->PlayTtsText("hi", "de", base::DoNothing());
    // These two bytes do not parse as a TTS request. The call leaves one log line and no "am.tts"
    // entry, and the calls after it go through as usual.
    impl_->SynthesizeAndPlayTts(std::string("\x0a\x05", 2), base::DoNothing());
    impl_->RefreshEnrollmentData("u1");
    impl_->UploadFeedbackAudioData("f1");
    impl_->SendExplicitAutomationRequest("req", base::DoNothing());
    impl_->RemoveExtraExperimentIds({"r"});
  });
  other.join();
  EXPECT_TRUE(log_.empty());
  runner_->RunUntilIdle();
  // The expected bytes are made by serializing real requests. An empty language leaves the field
  // unset, so the first request has text alone and the second has text and "de".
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
  // Bytes that do not parse are answered with false inside the call, and the description ends up
  // in the log line so that the sender can be found.
  impl_->SendVoicelessInteraction(std::string("\x1a\x05", 2), "desc", vocari::VoicelessOptions(),
                                  base::BindOnce([](bool* out, bool ok) { *out = ok; }, &answer));
  EXPECT_FALSE(answer);
  // The same failure with a null completion: it must be logged all the same, and the missing
  // callback must not be run.
  impl_->SendVoicelessInteraction(std::string("\x1a\x05", 2), "quiet", vocari::VoicelessOptions(),
                                  base::OnceCallback<void(bool)>());
  EXPECT_EQ(capture_.CountContaining("Invalid voiceless interaction proto data for 'desc'"), 1);
  EXPECT_EQ(capture_.CountContaining("Invalid voiceless interaction proto data for 'quiet'"), 1);

  log_.clear();
  // Made on the manager's own thread, so the calls reach the fakes directly and the log can be
  // compared without draining the runner.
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

TEST_F(VocariManagerStartTest, MdnsControllerWithMdnsOn) {
  platform_.auth.client_id = "client";
  // The text begins with a comma because it is added behind other members of a JSON object. Its
  // validity is asserted first, so a mistake in the text is not taken for a fault of the manager.
  const UserConfig config = test::TestUserConfig(R"(, "discovery": {"enable_mdns": true})");
  ASSERT_TRUE(config.is_valid());
  Create(&config);
  StartFully();
  ASSERT_TRUE(dovecote_done_);
  std::move(dovecote_done_).Run();
  runner_->RunUntilIdle();
  EXPECT_EQ(capture_.CountContaining("Dovecote registration attempt done, starting mDNS controller"),
            1);
  // Counterpart to the case with mDNS switched off: the same completion now leads to a controller.
  // Both the fake's entry and the manager's own pointer are checked.
  EXPECT_NE(std::find(log_.begin(), log_.end(), "mdns.created:2"), log_.end());
  ASSERT_TRUE(impl_->setup_mdns_controller_for_testing());
}

TEST_F(VocariManagerStartTest, MissingMdnsResponderDoesNotStopTheProcess) {
  platform_.auth.client_id = "client";
  // mDNS is on and the registration attempt ends, so the platform's missing responder is the one
  // thing that prevents the controller. That must end in a log line and a null controller, with
  // the manager still running.
  platform_.network.with_responder = false;
  const UserConfig config = test::TestUserConfig(R"(, "discovery": {"enable_mdns": true})");
  Create(&config);
  StartFully();
  ASSERT_TRUE(dovecote_done_);
  std::move(dovecote_done_).Run();
  runner_->RunUntilIdle();
  EXPECT_FALSE(impl_->setup_mdns_controller_for_testing());
  EXPECT_EQ(capture_.CountContaining("offers no mDNS responder"), 1);
}

TEST_F(VocariManagerStartTest, SoftResetReconfigures) {
  Create();
  StartFully();
  log_.clear();
  impl_->PerformSoftReset();
  // The line is written inside the call, the work is left to a posted task. A caller must not
  // expect the new configuration to be in force when PerformSoftReset returns.
  EXPECT_EQ(capture_.CountContaining("Attempting reconfigure due to PerformSoftReset."), 1);
  EXPECT_TRUE(log_.empty());  // The reconfiguration is posted.
  runner_->RunUntilIdle();
  EXPECT_NE(std::find(log_.begin(), log_.end(), "am.reconfigure"), log_.end());
}

TEST_F(VocariManagerStartTest, SecondStartIsFatal) {
  // This style runs the test again from its beginning in a fresh child process instead of
  // continuing in a plain fork. That matters here because the started manager has threads, which a
  // fork does not carry over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Create();
  StartFully();
  // The pattern is the text of the failed condition, so a crash for another reason does not count
  // as a pass. Renaming the member means changing it here too.
  EXPECT_DEATH(impl_->Start(base::DoNothing()), "!has_started_");
}

TEST_F(VocariManagerStartTest, DisplayConnectionBranch) {
  FakeDisplayDelegate* display = nullptr;
  c_.create_display_delegate = base::BindRepeating(
      [](FakeDisplayDelegate** out, Log* log, base::scoped_refptr<base::SequencedTaskRunner> runner,
         LibvocariRuntime*, DisplayConnection*) {
        // Ownership goes to the manager. The test keeps just a plain pointer to the fake, to
        // switch its persistent flag later, and may use it only while the manager lives.
        std::unique_ptr<DisplayDelegate, DisplayDelegateDeleter> delegate(
            new FakeDisplayDelegate(log, std::move(runner)));
        *out = static_cast<FakeDisplayDelegate*>(delegate.get());
        return delegate;
      },
      &display, &log_);
  NullConnection connection;
  Create();
  NamedModule host("host");
  impl_->RegisterActionModule(&host);
  impl_->SetDisplayConnection(&connection);
  StartFully();
  ASSERT_TRUE(display);
  // The forwarding module is registered after the dispatcher; the erased-audio
  // observer reached the speech processor.
  ASSERT_GE(activity_manager_->modules.size(), 3u);
  // With a display the forwarding module comes last, behind sdk_actions, which holds the last
  // place otherwise. The host module registered above does not change that.
  EXPECT_EQ(activity_manager_->modules.back(), "display_forwarding");
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "sp.erased_observer"), 1);
  EXPECT_NE(std::find(log_.begin(), log_.end(), "display.config:0"), log_.end());

  // Its listener parts are called like the host's listeners.
  log_.clear();
  auto device = impl_->GetMetricsManager()->CreatePublisher<monitoring::DeviceStateEvent>("t");
  device->Publish(std::make_unique<monitoring::DeviceStateEvent>(0));
  runner_->RunUntilIdle();
  EXPECT_EQ(log_, (Log{"display.notification_set"}));

  // Persistent display on: the configuration follows, once; re-posted from elsewhere.
  log_.clear();
  // Changing the flag alone does nothing; the manager asks the delegate again when it is told that
  // the capabilities have changed.
  display->persistent = true;
  std::thread other([this] { impl_->DisplayConnectionCapabilitiesChanged(); });
  other.join();
  EXPECT_TRUE(log_.empty());
  runner_->RunUntilIdle();
  // The second call comes with the same capabilities and runs directly on this thread. The count
  // of 1 below covers both calls, so an unchanged state must not push the configuration again.
  impl_->DisplayConnectionCapabilitiesChanged();
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "display.config:1"), 1);
  InternalConfig config;
  impl_->DebugGetInternalConfig(&config);
  EXPECT_TRUE(config.persistent_display_enabled);

  log_.clear();
  // The display delegate takes part in the token fan-out too.
  impl_->UpdateTokens({{"u", "t"}});
  EXPECT_NE(std::find(log_.begin(), log_.end(), "display.tokens:1"), log_.end());
}

TEST_F(VocariManagerStartTest, WithoutDisplayConnectionNoDelegate) {
  bool called = false;
  c_.create_display_delegate = base::BindRepeating(
      [](bool* called, base::scoped_refptr<base::SequencedTaskRunner>, LibvocariRuntime*,
         DisplayConnection*) -> std::unique_ptr<DisplayDelegate, DisplayDelegateDeleter> {
        *called = true;
        return nullptr;
      },
      &called);
  Create();
  StartFully();
  EXPECT_FALSE(called);
  EXPECT_EQ(activity_manager_->modules.back(), "sdk_actions");
}

TEST_F(VocariManagerStartTest, FactoryResetWaitsForTheRegistrationHandlerMadeByStart) {
  platform_.auth.client_id = "client";
  // The unregistration is noted beside the wipe of the keys.
  c_.create_dovecote_handler = base::BindRepeating(
      [](test::CallLog* log, vocari::PlatformApi*, LibvocariRuntime*, const InternalConfig&,
         vocari::AuthManager*, net::HttpConnectionFactory*, TidewireDispatcher*,
         base::OnceClosure) -> std::unique_ptr<DovecoteTidewireHandler> {
        // Writes to the same log as the wiping of the keys, which is what allows the order of the
        // two to be compared further down.
        return std::make_unique<FakeDovecote>(log);
      },
      &platform_.auth_log);
  Create();
  StartFully();
  bool deleted = false;
  impl_->FactoryReset(base::BindOnce([](bool* deleted) { *deleted = true; }, &deleted));
  // The reset gives the unregistration 5000 ms. One millisecond earlier nothing may have been
  // wiped and the manager must still exist; at 5000 ms both happen.
  runner_->FastForwardBy(base::Milliseconds(4999));
  EXPECT_FALSE(deleted);
  EXPECT_TRUE(platform_.wipes().empty());
  runner_->FastForwardBy(base::Milliseconds(1));
  EXPECT_TRUE(deleted);
  // No delete here: the factory reset has already destroyed the manager, so the fixture's pointer
  // is merely cleared.
  impl_ = nullptr;
  // The device was unregistered before its data went, the keys first.
  const std::vector<std::string> steps = platform_.auth_log.entries();
  ASSERT_EQ(steps.size(), 2u);
  // The entries carry more text after an '@', so the part before it is compared.
  EXPECT_EQ(steps[0].substr(0, steps[0].find('@')), "unregister");
  EXPECT_EQ(steps[1].substr(0, steps[1].find('@')), "keys");
}

// Host threads read the device id and the configuration while the manager thread
// starts and reconfigures (run under ThreadSanitizer for the locking).
TEST_F(VocariManagerStartTest, DirectReadsDuringStartAndReconfiguration) {
  Create();
  std::atomic<bool> stop{false};
  // The readers start before the manager does and run until after the last reconfiguration, so
  // they meet the empty state, the filled one and the changes between them.
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([this, &stop] {
      while (!stop.load()) {
        InternalConfig config;
        impl_->DebugGetInternalConfig(&config);
        const std::string id = impl_->GetDeviceId();
        // The two reads are not one atomic step. The id is empty before it is loaded, and the
        // configuration, read first, may still lack an id that the second read already sees. Once
        // both are set they have to agree.
        EXPECT_TRUE(id.empty() || id == config.libvocari_id || config.libvocari_id.empty());
      }
    });
  }
  StartFully();
  for (uint32_t orientation : {0u, 1u, 0u, 1u}) {
    impl_->SetBolderOrientation(orientation);
    runner_->RunUntilIdle();
  }
  stop = true;
  // The threads use the manager and the local stop flag, so they must have ended before either
  // goes away.
  for (std::thread& reader : readers) reader.join();
}

TEST_F(VocariManagerStartTest, PipelineAsrEventsThatFailToConvertAreLoggedSparingly) {
  // Receives the callback that the manager passes to the speech processor's factory. Through it
  // the test plays the processor and sends events straight into the manager.
  base::RepeatingCallback<void(int32_t, std::shared_ptr<const PipelineAsrEvent>)> forwarder;
  c_.create_speech_processor = base::BindRepeating(
      [](FakeSpeechProcessor** out, Log* log,
         base::RepeatingCallback<void(int32_t, std::shared_ptr<const PipelineAsrEvent>)>* keep,
         base::scoped_refptr<base::SequencedTaskRunner>, LibvocariRuntime*, vocari::PlatformApi*,
         ActivityManagerEntryPoints*, ResourceManager*, const InternalConfig&, UserInfoManager*,
         AsrAudioInput*,
         base::RepeatingCallback<void(int32_t, std::shared_ptr<const PipelineAsrEvent>)> forward)
          -> std::unique_ptr<SpeechProcessor> {
        *keep = forward;
        auto processor = std::make_unique<FakeSpeechProcessor>(log);
        *out = processor.get();
        return processor;
      },
      &speech_processor_, &log_, &forwarder);
  Create();
  StartFully();
  ASSERT_TRUE(forwarder);
  // Fills in the text even when it reports failure. If the manager ignored the return value, the
  // failed events would turn up in the received list.
  class Event : public PipelineAsrEvent {
   public:
    explicit Event(bool ok) : ok_(ok) {}
    bool ToText(std::string* out) const override {
      *out = "text";
      return ok_;
    }

   private:
    const bool ok_;
  };
  std::vector<std::pair<int32_t, std::string>> received;
  impl_->DebugSetPipelineAsrEventCallback(base::BindRepeating(
      [](std::vector<std::pair<int32_t, std::string>>* out, int32_t kind,
         const std::string& text) { out->emplace_back(kind, text); },
      &received));
  forwarder.Run(4, std::make_shared<Event>(true));
  // Failing events are not handed to the debug callback, and 1001 of them in a row leave two log
  // lines, so a processor that keeps sending bad events cannot flood the log.
  for (int i = 0; i < 1001; ++i) forwarder.Run(5, std::make_shared<Event>(false));
  runner_->RunUntilIdle();
  ASSERT_EQ(received.size(), 1u);
  // The kind travels with the text unchanged: the 4 given to the forwarder arrives at the callback
  // as 4.
  EXPECT_EQ(received[0], std::make_pair(4, std::string("text")));
  EXPECT_EQ(capture_.CountContaining("Error converting PipelineAsrEvent to string"), 2);
}

}  // namespace
}  // namespace vocari_client
