// The manager's operations: stopping interactions, speech output and alarms, presets,
// text queries, pass-through requests and debug commands, on a mock-time runner with
// recording fakes behind the collaborator seam and the real bus, variables and audio
// output manager.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/thread_task_runner_handle.h"
#include "gtest/gtest.h"
#include "internal/vocari/audio_output/audio_output_manager.h"
#include "internal/vocari/audio_output/audio_output_stream_owner.h"
#include "internal/vocari/audio_output/output_stream_types.h"
#include "internal/vocari/controller/testing/manager_collaborator_fakes.h"
#include "internal/sonderclient/proto/vocari.pb.h"
#include "shared/proto/preset_input.pb.h"
#include "shared/proto/text_input.pb.h"
#include "shared/proto/typed_value.h"
#include "shared/utils/log_helpers.h"

namespace vocari_client {
namespace {

using namespace test;  // The fakes.

// Cancel answers |ringing| and records the call.
class FakeAlarmSoundPlayer : public AlarmSoundPlayer {
 public:
  // Built with default options and null collaborators, since only Cancel is replaced. It takes the
  // current thread's runner, so it has to be created on a thread that has one.
  explicit FakeAlarmSoundPlayer(Log* log)
      : AlarmSoundPlayer(AlarmOptions(), nullptr, nullptr, base::ThreadTaskRunnerHandle::Get()),
        log_(log) {}
  bool Cancel() override {
    log_->push_back(std::string("alarm.cancel:") + (ringing ? "1" : "0"));
    // The old value is saved before the flag is cleared, so the log entry and the result agree. A
    // ringing alarm logs "alarm.cancel:1" and returns true; a second call logs "alarm.cancel:0"
    // and returns false, which tells StopTopInteraction to look further.
    const bool was = ringing;
    ringing = false;
    return was;
  }
  bool ringing = false;

 private:
  Log* const log_;
};

// The answer to HasOngoingCall is set by the test and is not changed by StopCall. Both StopCall
// arguments go into the log, which is how the tests tell the top stop ("3,2") from the stop of
// everything ("3,0").
class CountingCall : public CommunicationManager {
 public:
  explicit CountingCall(Log* log) : log_(log) {}
  void SetPaused(bool) override {}
  bool HasOngoingCall() override { return in_call; }
  void StopCall(int32_t a, int32_t b) override {
    log_->push_back("call.stop:" + std::to_string(a) + "," + std::to_string(b));
  }
  void UpdateAuthTokens(const std::vector<vocari::AuthToken>&) override {}
  bool in_call = false;

 private:
  Log* const log_;
};

// Holds the call controller by value and hands out its address, so the entrypoint has to outlive
// the manager's use of it. Of the setters, only the debug audio input leaves a log entry.
class CallEntrypoint : public CommunicationEntrypoint {
 public:
  explicit CallEntrypoint(Log* log) : call(log), log_(log) {}
  CommunicationManager* GetCallController() override { return &call; }
  void SetDeviceConfig(const std::string&) override {}
  void SetAudioInputSettings(const AudioInputSettings&) override {}
  void SetDebugAudioInput(vocari::AudioInput*) override { log_->push_back("comm.debug_input"); }
  CountingCall call;

 private:
  Log* const log_;
};

// The base class writes its own entries to the same log, such as those for turns. The name in
// front of ".stop_top" lets a test with two recorders check the order in which listeners are told.
class StopRecorder : public DeviceRecorder {
 public:
  StopRecorder(std::string name, Log* log) : DeviceRecorder(log), name_(std::move(name)), log_(log) {}
  void OnStopTopInteractionRequested() override { log_->push_back(name_ + ".stop_top"); }

 private:
  const std::string name_;
  Log* const log_;
};

class VocariManagerOperationsTest : public ManagerWithFakesTest {
 protected:
  VocariManagerOperationsTest() {
    // The factories are put in place before a manager is created. The address of alarm_player_ is
    // bound, so each new manager's player replaces the pointer; the manager owns the player and
    // the fixture only borrows it.
    c_.create_alarm_sound_player = base::BindRepeating(
        [](FakeAlarmSoundPlayer** out, Log* log, const AlarmOptions&, VocariManagerInternal*,
           AlarmActivityControl*) -> std::unique_ptr<AlarmSoundPlayer> {
          auto player = std::make_unique<FakeAlarmSoundPlayer>(log);
          *out = player.get();
          return player;
        },
        &alarm_player_, &log_);
    // The real output manager is used here, because the stopping rules depend on which streams are
    // active and the volume test on its arithmetic.
    c_.create_audio_output_manager = base::BindRepeating([](vocari::PlatformApi* platform) {
      return std::make_unique<AudioOutputManager>(platform);
    });
  }
  // Streams come from the manager's audio output manager, so they are released before the base
  // fixture tears down.
  ~VocariManagerOperationsTest() override { streams_.clear(); }

  // An active stream of |type| while it is held.
  void HoldStream(OutputStreamType type) {
    streams_.push_back(impl_->audio_output_manager_for_testing()->CreateStream(
        OutputStreamOptions(type, vocari::STREAM_OPUS_IN_OGG)));
  }

  // The cancel input sent since the log was cleared, if any.
  bool CancelInputSent() {
    // Looks for the request by its description, skips the others and checks the first match in
    // place: the input carries no parameters and no completion callback is attached.
    for (const VoicelessRequest& request : activity_manager_->voiceless) {
      if (request.description != "task cancelled") continue;
      const vocari::api::ClientInput& input = request.interaction.client_interaction().client_input();
      EXPECT_EQ(input.input_name(), "physical_control.CANCEL_CONVERSATION");
      EXPECT_EQ(input.params_size(), 0);
      EXPECT_FALSE(request.done);
      return true;
    }
    return false;
  }

  FakeAlarmSoundPlayer* alarm_player_ = nullptr;
  std::vector<std::unique_ptr<AudioOutputStreamOwner>> streams_;
};

void OpenConversation(ConversationContext* context, bool finished) {
  auto output = std::make_unique<speech::sonder::VocariOutput>();
  // False leaves the conversation open, so stopping it has to send a cancel input. True marks it
  // as ended by the server's output, and the stop then sends none.
  output->mutable_conversation_delta()->set_conversation_terminated(finished);
  context->SetConversationDelta(std::move(output));
}

TEST_F(VocariManagerOperationsTest, StoppingScenarios) {
  enum Op { kStopVocari, kStopNoReport, kStopTop, kStopAll, kStopFocused, kStopRinging };
  struct Case {
    const char* name;
    // The "top" rows together spell out a precedence: turn, alarm, call, TTS, then the listeners.
    // The alarm is tested by cancelling it, so a row that gets past it, such as "top: TTS", begins
    // with "alarm.cancel:0" before "am.stop_all_tts".
    Op op;
    bool turn;
    // Goes into the turn event. With 7 the listeners are also told to stop, after the speech
    // output is stopped and before the cancel input is sent; the other rows use 0.
    int32_t trigger;
    bool ringing;
    bool call;
    bool tts_stream;
    bool alarm_stream;
    bool finished;
    // Compared as a whole, so both the order of the calls and the absence of extra ones are
    // checked.
    Log calls;
    bool cancel_sent;
  } cases[] = {
      {"speech with an open conversation", kStopVocari, true, 0, false, false, false, false, false,
       {"am.cancel_speech", "am.stop_all_tts", "am.voiceless:task cancelled"}, true},
      {"finished conversation: no cancel input", kStopVocari, true, 0, false, false, false, false,
       true, {"am.cancel_speech", "am.stop_all_tts"}, false},
      {"report-cancel false", kStopNoReport, true, 0, false, false, false, false, false,
       {"am.cancel_speech", "am.stop_all_tts"}, false},
      {"storybooks turn", kStopVocari, true, 7, false, false, false, false, false,
       {"am.cancel_speech", "am.stop_all_tts", "a.stop_top", "b.stop_top",
        "am.voiceless:task cancelled"},
       true},
      {"top: turn wins", kStopTop, true, 0, true, true, true, false, false,
       {"am.cancel_speech", "am.stop_all_tts", "am.voiceless:task cancelled"}, true},
      {"top: alarm before TTS", kStopTop, false, 0, true, false, true, false, false,
       {"alarm.cancel:1"}, false},
      {"top: call", kStopTop, false, 0, false, true, true, false, false,
       {"alarm.cancel:0", "call.stop:3,2"}, false},
      {"top: TTS", kStopTop, false, 0, false, false, true, false, false,
       {"alarm.cancel:0", "am.stop_all_tts"}, false},
      {"top: nothing active", kStopTop, false, 0, false, false, false, false, false,
       {"alarm.cancel:0", "a.stop_top", "b.stop_top"}, false},
      {"all", kStopAll, false, 0, true, true, false, false, false,
       {"am.cancel_speech", "am.stop_all_tts", "am.voiceless:task cancelled", "call.stop:3,0",
        "am.stop_all_tts", "alarm.cancel:1"},
       true},
      {"focused alarm without its stream", kStopFocused, false, 0, true, false, false, false,
       false, {}, false},
      {"focused alarm", kStopFocused, false, 0, true, false, false, true, false,
       {"alarm.cancel:1"}, false},
      {"ringing alarm", kStopRinging, false, 0, true, false, false, false, false,
       {"am.stop_all_tts", "alarm.cancel:1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    journal_.clear();
    // Each row gets a fresh manager. The borrowed pointers are nulled, and the streams and the
    // publisher released, before the manager they came from is deleted.
    activity_manager_ = nullptr;
    speech_processor_ = nullptr;
    streams_.clear();
    publisher_.reset();
    delete impl_;
    impl_ = nullptr;
    capture_.Clear();
    // The manager borrows these locals. They are declared before it is created and it is deleted
    // at the end of the round, before they go out of scope.
    CallEntrypoint entrypoint(&log_);
    StopRecorder a("a", &log_), b("b", &log_);
    ConversationContext context;
    Create();
    impl_->SetCommunicationEntrypoint(&entrypoint);
    // "a" is added before "b", and the expected logs list them in that order.
    impl_->AddDeviceStateListener(&a);
    impl_->AddDeviceStateListener(&b);
    StartFully();
    activity_manager_->context = &context;
    OpenConversation(&context, c.finished);
    // Belongs to this round's manager, which is why it is renewed for each row and reset before
    // the deletion below.
    publisher_ = impl_->GetMetricsManager()->CreatePublisher<SpeechProcessorEvent>("test");
    // A turn is started the way the manager learns of one in use: by an event on the real bus. The
    // runner is drained so that the event has been delivered before the operation runs; otherwise
    // the manager would still see no turn.
    if (c.turn) {
      auto event = std::make_unique<SpeechProcessorEvent>(
          SpeechProcessorEvent::CONVERSATION_TURN_STARTED, "", "", "", 0, 1, c.trigger, 0);
      publisher_->Publish(std::move(event));
      runner_->RunUntilIdle();
    }
    alarm_player_->ringing = c.ringing;
    entrypoint.call.in_call = c.call;
    if (c.tts_stream) HoldStream(OutputStreamType::TTS);
    if (c.alarm_stream) HoldStream(OutputStreamType::ALARM);
    // Drops what the start-up and the turn recorded, so only the operation's own calls are
    // compared.
    log_.clear();
    activity_manager_->voiceless.clear();
    // The test's thread is the manager thread here, so the effects are there on return and nothing
    // has to be drained before comparing.
    switch (c.op) {
      case kStopVocari: impl_->StopVocariInteractionInternal(true); break;
      case kStopNoReport: impl_->StopVocariInteractionInternal(false); break;
      case kStopTop: impl_->StopTopInteraction(); break;
      case kStopAll: impl_->StopAllInteractions(); break;
      case kStopFocused: impl_->StopFocusedAlarm(); break;
      case kStopRinging: impl_->StopRingingAlarm(); break;
    }
    // The listeners recorded themselves; turn calls of the recorders are not here.
    Log calls;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // entries that merely contain "turn" stay.
    for (const std::string& entry : log_)
      if (entry.rfind("turn", 0) != 0) calls.push_back(entry);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(CancelInputSent(), c.cancel_sent);
    streams_.clear();
    publisher_.reset();
    delete impl_;
    impl_ = nullptr;
    // Whatever is still queued runs with the manager gone but the locals above still alive.
    runner_->FastForwardUntilNoTasksRemain();
  }
}

TEST_F(VocariManagerOperationsTest, StopLinesBeforeStart) {
  Create();
  impl_->StopVocariInteractionInternal(true);
  impl_->StopTopInteraction();
  impl_->StopAllInteractions();
  impl_->SnoozeAlarm();
  impl_->StopAlarm();
  // Five calls are made before the start and exactly two of them log this line. The empty log
  // below shows that none reached a collaborator.
  EXPECT_EQ(capture_.CountContaining("Unable to stop speech interaction"), 2);
  EXPECT_TRUE(log_.empty());
}

TEST_F(VocariManagerOperationsTest, AlarmActions) {
  Create();
  StartFully();
  log_.clear();
  std::thread other([this] { impl_->StopAlarm(); });
  // After the join the call has returned, yet the log is empty: from a foreign thread StopAlarm
  // only posts itself, and draining the runner carries it out.
  other.join();
  EXPECT_TRUE(log_.empty());
  runner_->RunUntilIdle();
  EXPECT_EQ(log_, (Log{"am.action:alarm.STOP_ALARM"}));

  // On the manager thread the action is started within the call, so no draining is needed.
  impl_->SnoozeAlarm();
  EXPECT_EQ(log_.back(), "am.action:alarm.SNOOZE_LOCAL");
  ActionResult failed;
  failed.status = INTERNAL_ERROR;
  failed.message = "no alarm";
  // The fake kept the completion callback, so the test can run it with any result. The failure
  // logs one line with the action's name and message; the default result that follows counts as
  // success and leaves the count at 1.
  activity_manager_->action_done.Run(failed);
  EXPECT_EQ(capture_.CountContaining("Unable to execute 'alarm.SNOOZE_LOCAL': no alarm"), 1);
  activity_manager_->action_done.Run(ActionResult());
  EXPECT_EQ(capture_.CountContaining("Unable to execute"), 1);

  // After the manager is gone a re-posted StopAlarm is dropped.
  log_.clear();
  // The pointer is copied into the lambda, and the join comes before the deletion, so the call
  // itself meets a live manager. Only the posted task outlives it.
  VocariManagerImpl* impl = impl_;
  std::thread late([impl] { impl->StopAlarm(); });
  late.join();
  delete impl_;
  impl_ = nullptr;
  runner_->RunUntilIdle();
  // One entry is searched for instead of an empty log being demanded, which leaves room for
  // anything the deletion records.
  EXPECT_TRUE(std::find(log_.begin(), log_.end(), "am.action:alarm.STOP_ALARM") == log_.end());
}

TEST_F(VocariManagerOperationsTest, PresetsAndTheirGuard) {
  Create();
  StartFully();
  // Requests made by the start-up would otherwise shift the indexes used below.
  activity_manager_->voiceless.clear();
  impl_->StartPresetUpdateInteraction("");
  ASSERT_EQ(activity_manager_->voiceless.size(), 1u);
  // A reference into the request vector; it is not read again once a further request may have made
  // the vector grow.
  const VoicelessRequest& sent = activity_manager_->voiceless[0];
  EXPECT_EQ(sent.description, "preset_input");
  EXPECT_TRUE(sent.options.user_initiated);
  EXPECT_TRUE(sent.options.force_guest_mode);
  const vocari::api::ClientInput& input = sent.interaction.client_interaction().client_input();
  EXPECT_EQ(input.input_name(), "preset.UPDATE");
  ASSERT_EQ(input.params_size(), 1);
  ASSERT_EQ(input.params().count("preset_input_params"), 1u);
  const vocari::api::Protobuf& value = input.params().at("preset_input_params");
  EXPECT_EQ(value.type_name(), "vocari.api.client_input.PresetInput");
  // An empty preset is still written out: 0x12 is field 2 with the length-delimited wire type (2 *
  // 8 + 2 = 18), and 0x00 is its length. The size is given because the literal contains a null
  // byte.
  EXPECT_EQ(value.value(), std::string("\x12\x00", 2));

  // Another preset within 2 s is refused, whatever the operation.
  runner_->FastForwardBy(base::Milliseconds(1999));
  impl_->StartPresetExecuteInteraction("p");
  EXPECT_EQ(activity_manager_->voiceless.size(), 1u);
  EXPECT_EQ(capture_.CountContaining("Preset is not allowed continuously within 2 seconds"), 1);
  // 1999 + 1 makes exactly 2000 ms since the first preset, and the request goes through. The
  // refused attempt in between therefore did not restart the waiting time.
  runner_->FastForwardBy(base::Milliseconds(1));
  // A control byte and 0xff, which is not valid UTF-8, show that the preset is carried byte for
  // byte.
  impl_->StartPresetRemoveInteraction("p\x01\xff");
  ASSERT_EQ(activity_manager_->voiceless.size(), 2u);
  const vocari::api::ClientInput& second =
      activity_manager_->voiceless[1].interaction.client_interaction().client_input();
  EXPECT_EQ(second.input_name(), "preset.REMOVE");
  vocari::api::client_input::PresetInput preset;
  ASSERT_TRUE(preset.ParseFromString(second.params().at("preset_input_params").value()));
  EXPECT_EQ(preset.preset(), "p\x01\xff");
  // The other fields have presence, so it can be checked that they were left unset and not written
  // with a default.
  EXPECT_FALSE(preset.has_number_1());
  EXPECT_FALSE(preset.has_kind_3());

  // Destroyed while the guard is closed: the reopening task is dropped.
  delete impl_;
  impl_ = nullptr;
  // Three seconds is past the two-second guard, so the reopening task comes due after the manager
  // is gone.
  runner_->FastForwardBy(base::Seconds(3));
}

TEST_F(VocariManagerOperationsTest, TextQueries) {
  Create();
  StartFully();
  activity_manager_->voiceless.clear();
  // With this off, the query may not appear in any captured message, although it is sent in full.
  vocari::SetPiiLoggingEnabled(false);
  impl_->SendTextQuery("secret words");
  impl_->SendTextQuery("");
  ASSERT_EQ(activity_manager_->voiceless.size(), 2u);
  for (const std::string& message : capture_.messages())
    EXPECT_EQ(message.find("secret words"), std::string::npos) << message;
  const char* queries[] = {"secret words", ""};
  for (size_t i = 0; i < 2; ++i) {
    const VoicelessRequest& request = activity_manager_->voiceless[i];
    EXPECT_EQ(request.description, "text_query");
    EXPECT_TRUE(request.options.user_initiated);
    EXPECT_FALSE(request.options.force_guest_mode);
    const vocari::api::ClientInput& input = request.interaction.client_interaction().client_input();
    EXPECT_EQ(input.input_name(), "text.QUERY");
    ASSERT_EQ(input.params_size(), 1);
    ASSERT_EQ(input.params().count("text_input_params"), 1u);
    const vocari::api::Protobuf& value = input.params().at("text_input_params");
    EXPECT_EQ(value.type_name(), "vocari.api.client_input.TextInputParam");
    vocari::api::client_input::TextInputParam param;
    ASSERT_TRUE(param.ParseFromString(value.value()));
    // Presence is checked as well as the value: the empty query has to arrive as a set field, not
    // as a missing one.
    EXPECT_TRUE(param.has_query());
    EXPECT_EQ(param.query(), queries[i]);
  }

  vocari::SetPiiLoggingEnabled(true);
  impl_->SendTextQuery("hello");
  impl_->SendTextQueryWithClientDiscourseContext("there", std::string("\x00\x01", 2));
  // The switch is global to the process, so it is turned off again before other tests run.
  vocari::SetPiiLoggingEnabled(false);
  EXPECT_EQ(capture_.CountContaining("SendTextQuery=[hello]"), 1);
  EXPECT_EQ(capture_.CountContaining("SendTextQuery=[there, hasCdc=True]"), 1);
  ASSERT_EQ(activity_manager_->voiceless.size(), 4u);
  // The expected string contains a null byte, so its length is spelled out: 37 characters of text
  // plus the two context bytes make 39. Without it the string would end at the null.
  EXPECT_EQ(log_.back(), std::string("am.voiceless_cdc:text_query_with_cdc:\x00\x01", 39));
  EXPECT_TRUE(activity_manager_->voiceless[3].options.user_initiated);
}

TEST_F(VocariManagerOperationsTest, PassThrough) {
  Create();
  // Before Start nothing is reached.
  impl_->SendGetSettingsUiRequest("r", "u", base::DoNothing());
  impl_->SendScreenContextRequest({"a"});
  impl_->RegisterTidewireCallback("o", "k", base::DoNothing());
  int runs = 0;
  impl_->StopSpeakerIdEnrollment(base::BindRepeating([](int* runs) { ++*runs; }, &runs));
  // Before the start the callback is not run at all, unlike the restart commands, which answer at
  // once.
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(log_.empty());
  EXPECT_FALSE(impl_->GetMediaManager());
  EXPECT_FALSE(impl_->GetAlarmTimerManager());

  StartFully();
  log_.clear();
  impl_->SendGetSettingsUiRequest("get", "u1", base::DoNothing());
  impl_->SendUpdateSettingsUiRequest("update", "u2", base::DoNothing());
  impl_->SendZeroStateRequest("zero", "u3", base::DoNothing());
  impl_->SendScreenContextRequest({"c1", "c2"});
  SpeakerIdEnrollmentConfig config;
  config.user_id = "enrollee";
  config.skip_cloud_utterances = true;
  impl_->StartSpeakerIdEnrollment(config, base::DoNothing());
  impl_->RegisterTidewireCallback("owner", "k1", base::DoNothing());
  impl_->RegisterTidewireCallback("owner", "k2", base::DoNothing());
  impl_->UnregisterTidewireCallback("owner");
  // The expected order is the order of the calls. The settings requests share one path and differ
  // in the last digit, 0 for get and 1 for update. Both Tidewire callbacks sit under one owner and
  // are removed by a single call.
  const Log expected = {"am.settings_ui:get:u1:0", "am.settings_ui:update:u2:1",
                        "am.zero_state:zero:u3", "am.screen_context:c1,c2,",
                        "am.start_enrollment:enrollee:1", "push.add:owner:k1",
                        "push.add:owner:k2", "push.remove:owner:2"};
  EXPECT_EQ(log_, expected);

  // The enrollment callback runs at once, then again after the activity manager.
  log_.clear();
  // A callback given here has to tolerate running twice, which is why it is a repeating one: the
  // count is 1 on return and 2 once the activity manager reports that it has stopped.
  impl_->StopSpeakerIdEnrollment(base::BindRepeating([](int* runs) { ++*runs; }, &runs));
  EXPECT_EQ(runs, 1);
  ASSERT_TRUE(activity_manager_->stop_enrollment_done);
  activity_manager_->stop_enrollment_done.Run();
  EXPECT_EQ(runs, 2);
  // An empty callback: the warning, the enrollment still stops, nothing else runs.
  impl_->StopSpeakerIdEnrollment(base::RepeatingClosure());
  EXPECT_EQ(capture_.CountContaining("StopSpeakerIdEnrollment called without a callback"), 1);
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "am.stop_enrollment"), 2);
  // The activity manager is still given a completion to run, and running it with no caller's
  // callback behind it must do nothing.
  activity_manager_->stop_enrollment_done.Run();
}

TEST_F(VocariManagerOperationsTest, Restarts) {
  Create();
  // Before Start every restart reports true at once.
  int trues = 0;
  // Adds the reported bool, so a false answer would leave the total unchanged. The one callback
  // serves all six restarts: 3 before the start, then 4, then 6.
  auto count = base::BindRepeating([](int* trues, bool ok) { *trues += ok; }, &trues);
  impl_->DebugRestartProcessing(count);
  impl_->DebugReconfigure("why", InternalConfig(), count);
  impl_->DebugOnConfigUpdated(InternalConfig(), count);
  EXPECT_EQ(trues, 3);

  StartFully();
  log_.clear();
  InternalConfig config;
  config.audio_input.selected_channels = {5};
  impl_->DebugReconfigure("test", config, count);
  EXPECT_EQ(trues, 3);  // Once the speech processor applied it, on the manager thread.
  // The answer comes from a queued task, so the total moves only after the runner is drained.
  runner_->RunUntilIdle();
  EXPECT_EQ(trues, 4);
  EXPECT_EQ(capture_.CountContaining("Reconfiguring for debug: test"), 1);
  InternalConfig applied;
  impl_->DebugGetInternalConfig(&applied);
  EXPECT_TRUE(applied.legacy_test_mode);
  // Read back from the running configuration, which shows that the channel list passed in was
  // really applied and not just acknowledged.
  EXPECT_EQ(applied.audio_input.selected_channels, std::vector<int32_t>{5});
  impl_->DebugRestartProcessing(count);
  impl_->DebugOnConfigUpdated(applied, count);
  runner_->RunUntilIdle();
  EXPECT_EQ(trues, 6);
  // Two lines each, because the calls made before the start are logged too. The reconfigure line
  // is counted once, as the early call gave a different reason.
  EXPECT_EQ(capture_.CountContaining("Restarting due to DebugRestartProcessing"), 2);
  EXPECT_EQ(capture_.CountContaining("Restarting due to DebugOnConfigUpdated"), 2);
}

TEST_F(VocariManagerOperationsTest, SpeechProcessorCommandsAndVolume) {
  Create();
  impl_->DebugStartRecording("/tmp/x", 3);
  impl_->DebugSimulateHotword(false);
  // One line for each of the two commands given without a speech processor.
  EXPECT_EQ(capture_.CountContaining("SpeechProcessor is not available"), 2);
  StartFully();
  log_.clear();
  impl_->DebugStartRecording("/tmp/rec", 7);
  impl_->DebugStopRecording();
  impl_->DebugSimulateHotword(false);
  impl_->DebugSimulateHotword(true);
  impl_->DebugEnablePipelineAsrEvents();
  // The hotword argument arrives inverted: false gives "sp.tap:1" and true gives "sp.tap:0". The
  // recording command passes the path and the number through and adds the list of stages to
  // record.
  EXPECT_EQ(log_, (Log{"sp.record:/tmp/rec:alsa,eraser,eraser_input,post_gain,7",
                       "sp.stop_record", "sp.tap:1", "sp.tap:0", "sp.enable_asr_events"}));
  EXPECT_EQ(capture_.CountContaining("Command: Simulate hotword, can_interrupt=1"), 1);
  EXPECT_EQ(capture_.CountContaining("Command: Simulate hotword, can_interrupt=0"), 1);

  // The platform fake records each system volume it is given, so the last entry is what the latest
  // command produced.
  RecordingVolumeControl* volume = platform_.audio_output.volume_control();
  // A step is 0.1 and results are clamped to 0 through 1: 0.95 + 0.1 gives 1, 0.05 - 0.1 gives 0,
  // and 0.5 + 0.1 stays 0.6. Setting a value is clamped the same way, so 1.7 becomes 1 and -0.2
  // becomes 0.
  struct Case {
    float start;
    int op;  // 0 up, 1 down, 2 set
    float value;
    float expected;
  } cases[] = {{0.95f, 0, 0, 1.0f}, {0.05f, 1, 0, 0.0f}, {0.5f, 2, 1.7f, 1.0f},
               {0.5f, 2, -0.2f, 0.0f}, {0.5f, 0, 0, 0.6f}};
  for (const Case& c : cases) {
    impl_->audio_output_manager_for_testing()->SetSystemVolume(1, c.start);
    // The starting volume has to have taken effect first, since up and down work from the current
    // one.
    runner_->RunUntilIdle();
    if (c.op == 0) impl_->DebugVolumeUp();
    if (c.op == 1) impl_->DebugVolumeDown();
    if (c.op == 2) impl_->DebugSetVolume(c.value);
    runner_->RunUntilIdle();
    ASSERT_FALSE(volume->system_volumes().empty());
    // Compared with a tolerance because sums such as 0.5 + 0.1 are not exact in floating point.
    EXPECT_NEAR(volume->system_volumes().back().first, c.expected, 1e-5) << c.start;
  }
}

TEST_F(VocariManagerOperationsTest, OtherDebugCommands) {
  Create();
  StartFully();
  log_.clear();
  // Only the exact word "all" clears everyone. A different case or a trailing space makes it an
  // ordinary user id, which is passed on unchanged.
  impl_->DebugUnenrollUser("all");
  impl_->DebugUnenrollUser("All");
  impl_->DebugUnenrollUser("all ");
  EXPECT_TRUE(impl_->DebugResetUserEnrollmentState("u9"));
  EXPECT_EQ(log_, (Log{"users.clear_all", "users.clear:All", "users.clear:all ", "users.reset:u9"}));

  // Streaming notifications reach a bus subscriber as types 0, 1, 2.
  std::vector<int32_t> types;
  // Events are delivered on the runner, so the list fills only once it is drained. The
  // subscription is declared after the list and so ends before the list is destroyed.
  auto subscription = impl_->GetMetricsManager()->Subscribe<monitoring::AudioStreamingEvent>(
      base::BindRepeating(
          [](std::vector<int32_t>* types, const monitoring::AudioStreamingEvent& event) {
            types->push_back(event.type);
          },
          &types),
      runner_);
  impl_->DebugNotifyFinishedPlayingAudio();
  impl_->DebugNotifyLoopbackHasAudio();
  impl_->DebugNotifyLoopbackReaderStopping();
  runner_->RunUntilIdle();
  EXPECT_EQ(types, (std::vector<int32_t>{0, 1, 2}));

  // The debug audio input goes to the processor and the communication entrypoint.
  log_.clear();
  // Without a communication entrypoint the input still reaches the speech processor and a warning
  // is logged, which explains the two "sp.audio_input" entries against one "comm.debug_input".
  impl_->DebugSetDebugAudioInput(nullptr);
  EXPECT_EQ(capture_.CountContaining("Communication entrypoint has not initialed."), 1);
  CallEntrypoint entrypoint(&log_);
  impl_->SetCommunicationEntrypoint(&entrypoint);
  impl_->DebugSetDebugAudioInput(nullptr);
  EXPECT_EQ(log_, (Log{"sp.audio_input", "sp.audio_input", "comm.debug_input"}));

  // Without the debug module a URI path is dropped.
  impl_->RegisterUriPath("/x", VocariDebugFacility::UriHandler(), {1, 2});
}

TEST_F(VocariManagerOperationsTest, DebugAudioInputWithoutProcessorWarnsSparingly) {
  Create();
  capture_.Clear();
  // Three lines from 2001 calls fit one line per thousand: the calls numbered 1, 1001 and 2001.
  for (int i = 0; i < 2001; ++i) impl_->DebugSetDebugAudioInput(nullptr);
  // One process-wide counter: the first call of this binary's process logs.
  EXPECT_EQ(capture_.CountContaining("Speech processor has not started"), 3);
}

TEST_F(VocariManagerOperationsTest, DebugVariables) {
  Create();
  impl_->SetDebugVariable("User count", "7");  // A system name not yet registered.
  impl_->SetDebugVariable("Startup State", "x");  // Not registered before Start either.
  StartFully();
  impl_->SetDebugVariable("Startup State", "y");  // Registered by the manager.
  impl_->SetDebugVariable("debug.one", "first");
  impl_->SetDebugVariable("debug.one", "last");
  // Three refusals: two before the start, for names the manager keeps for itself even while they
  // are unregistered, and one after it. Writing "debug.one" twice is allowed and adds none.
  EXPECT_EQ(capture_.CountContaining("the name is taken"), 3);
  std::string json;
  ASSERT_TRUE(impl_->DebugGetVariableValuesJson(&json));
  // The dot in the name becomes nesting in the JSON, and the last value written wins.
  EXPECT_NE(json.find("\"debug\":{\"one\":\"last\"}"), std::string::npos) << json;
  EXPECT_EQ(json.find("first"), std::string::npos);
  EXPECT_EQ(json.find("User count"), std::string::npos);
  // The manager's own value is reported; neither "x" nor "y" got through.
  EXPECT_NE(json.find("\"Startup State\":\"Created speech processor\""),
            std::string::npos)
      << json;
}

TEST_F(VocariManagerOperationsTest, DirectGettersWithoutTracer) {
  Create();
  // With the manager created but not started, the getters return empty strings and the reset
  // reports false; the clearing call at the end just has to return.
  EXPECT_EQ(impl_->DebugGetInteractionsJson(), "");
  EXPECT_EQ(impl_->DebugGetRecognizedText(), "");
  EXPECT_EQ(impl_->DebugGetUiEventsJson(), "");
  EXPECT_FALSE(impl_->DebugResetUserEnrollmentState("u"));
  impl_->DebugClearInteractionTracerReport();
}


TEST_F(VocariManagerOperationsTest, StartingInteractionsBeforeStartDoNothing) {
  Create();
  impl_->StartVocariInteractionInternal(true);
  impl_->StartVocariInteractionWithFaceId(1, "face", 0.5f);
  impl_->StartVocariInteractionWithRemoteMic("remote");
  impl_->StartVocariInteractionInStorybooksMode();
  impl_->EndUserSession();
  // Drained so that a task posted by one of the calls would show as well. The log's first entry is
  // streamed only when the check fails, so front() is not called on an empty log.
  runner_->RunUntilIdle();
  EXPECT_TRUE(log_.empty()) << log_.front();
}

TEST_F(VocariManagerOperationsTest, StartingInteractionsReachTheSpeechProcessor) {
  StartFully();
  const struct {
    const char* name;
    std::function<void(VocariManagerImpl*)> call;
    Log expected;
  } cases[] = {
      // The facade's StartVocariInteraction ends the user session first.
      {"tap", [](VocariManagerImpl* m) { m->StartVocariInteractionInternal(true); },
       {"users.clear_speaker_id", "sp.tap:1"}},
      {"tap keeping the session",
       [](VocariManagerImpl* m) { m->StartVocariInteractionInternal(false); }, {"sp.tap:1"}},
      {"remote mic keeps the speaker",
       [](VocariManagerImpl* m) { m->StartVocariInteractionWithRemoteMic("kitchen"); },
       {"sp.remote_mic:kitchen"}},
      {"face kind 1",
       [](VocariManagerImpl* m) { m->StartVocariInteractionWithFaceId(1, "f-1", 0.75f); },
       {"sp.face:1:f-1:0.75"}},
      {"face kind 2",
       [](VocariManagerImpl* m) { m->StartVocariInteractionWithFaceId(2, "", -1.5f); },
       {"sp.face:2::-1.5"}},
      {"storybooks", [](VocariManagerImpl* m) { m->StartVocariInteractionInStorybooksMode(); },
       {"sp.storybooks:manager"}},
      {"end session", [](VocariManagerImpl* m) { m->EndUserSession(); },
       {"users.clear_speaker_id"}},
  };
  speech_processor_->on_thread = runner_;
  // One manager serves all rows, so the log is cleared for each. The face id and score are passed
  // on as given, even an empty id and a negative score.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    c.call(impl_);
    runner_->RunUntilIdle();
    EXPECT_EQ(log_, c.expected);
  }
}

TEST_F(VocariManagerOperationsTest, StartingInteractionsFromOtherThreadsRunOnTheManagerThread) {
  StartFully();
  speech_processor_->on_thread = runner_;
  log_.clear();
  std::thread other([this] {
    impl_->StartVocariInteractionInStorybooksMode();
    impl_->StartVocariInteractionInternal(true);
    impl_->StartVocariInteractionWithRemoteMic("remote");
    impl_->EndUserSession();
  });
  other.join();
  // Nothing ran on the calling thread; all four calls were queued.
  EXPECT_TRUE(log_.empty());
  runner_->RunUntilIdle();
  // The queue keeps the order of the calls. The tap that ends the session stays a pair, with the
  // speaker cleared before "sp.tap:1", while storybooks mode and the remote microphone leave the
  // speaker alone.
  EXPECT_EQ(log_, (Log{"sp.storybooks:manager", "users.clear_speaker_id", "sp.tap:1",
                       "sp.remote_mic:remote", "users.clear_speaker_id"}));

  // Posted while the manager exists, run after it is gone: dropped.
  std::thread late([this] { impl_->StartVocariInteractionInStorybooksMode(); });
  late.join();
  delete impl_;
  impl_ = nullptr;
  // Cleared after the deletion, so the dropped task is the one thing under test from here on.
  log_.clear();
  runner_->RunUntilIdle();
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "sp.storybooks:manager"), 0);
}

}  // namespace
}  // namespace vocari_client
