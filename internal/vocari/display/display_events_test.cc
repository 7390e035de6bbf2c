// The events the display delegate sends on its own: listener calls, bus events,
// direct calls from the manager and the modules, the one-time connection setup and
// the request id stamped on the events of a turn.
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/guid.h"
#include "base/test/scoped_log_capture.h"
#include "base/threading/thread.h"
#include "internal/vocari/config/internal_config.h"
#include "internal/vocari/display/display_delegate_impl.h"
#include "internal/vocari/display/display_test_support.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "internal/vocari/monitoring/monitoring_event.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/display_protocol.pb.h"
#include "shared/proto/timer_params.pb.h"

namespace vocari_client {
namespace test {
namespace {

using DeviceState = VocariEvent::DeviceStateEvent;
using monitoring::SpeechProcessorEvent;

// Goes in as the user auth token and as the feedback access token. Tests search recorded event
// bytes and captured log output for this exact text, so it must not occur there for any other
// reason.
constexpr char kSecretToken[] = "made-up-token-4f1c";

// Each test triggers the delegate, lets the runner drain where the path needs it, then reads what
// connection_ recorded. Counts cover everything since the last clear, so a test has to take or
// discard the events of one step before checking the next.
class DisplayEventsTest : public DisplayDelegateFixture {
 protected:
  DisplayEventsTest() {
    CreateDelegate();
    speech_publisher_ = metrics_.CreatePublisher<SpeechProcessorEvent>("SpeechProcessor");
    tts_publisher_ = metrics_.CreatePublisher<monitoring::TtsEndpointEvent>("TtsPlayer");
    user_publisher_ = metrics_.CreatePublisher<monitoring::UserSessionEvent>("UserSession");
  }
  ~DisplayEventsTest() override {
    // The publishers were created by metrics_, which the base fixture holds. Releasing them here,
    // in the derived destructor, means they are gone before any base member is destroyed.
    speech_publisher_.reset();
    tts_publisher_.reset();
    user_publisher_.reset();
  }

  // Publishes a speech event; |turn_flag| and |trigger| are its second and third
  // integers.
  void PublishSpeech(SpeechProcessorEvent::Type type, int32_t turn_flag = 0,
                     int32_t trigger = 0) {
    speech_publisher_->Publish(
        std::make_unique<SpeechProcessorEvent>(type, "", "", "", 0, turn_flag, trigger, 0));
    // Bus events are handled when the runner runs, not inside Publish, so without this drain the
    // callers would look at connection_ too early.
    runner_->RunUntilIdle();
  }

  std::vector<FakeDisplayConnection::Received> TakeEvents() {
    // The list is copied out before Clear(), so the next take holds only events sent after this
    // one.
    std::vector<FakeDisplayConnection::Received> events = connection_.events();
    connection_.Clear();
    return events;
  }

  // The one event sent since the last take.
  VocariEvent TakeOne() {
    std::vector<FakeDisplayConnection::Received> events = TakeEvents();
    // This is EXPECT rather than ASSERT because ASSERT can't be used in a function that returns a
    // value. With no events the caller gets a default VocariEvent instead of an out-of-range read;
    // with several it gets the first, and the failure is recorded either way.
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? VocariEvent() : events[0].event;
  }

  // Does not drain the runner or clear the connection. Work that is still queued goes unnoticed
  // unless the caller has run the runner first.
  void ExpectNothing() { EXPECT_EQ(connection_.size(), 0u); }

  std::unique_ptr<monitoring::EventPublisher> speech_publisher_;
  std::unique_ptr<monitoring::EventPublisher> tts_publisher_;
  std::unique_ptr<monitoring::EventPublisher> user_publisher_;
};

// The setup event needs both a finished start and a non-empty token list, and goes out on
// whichever comes second. When the tokens come second, the setup precedes the user event of that
// same call.
TEST_F(DisplayEventsTest, ConnectionSetupIsSentOnceJustBeforeTheUsers) {
  struct Step {
    enum Kind { kStart, kTokens, kNoTokens } kind;
    // Cases of the events it sends, in order.
    std::vector<VocariEvent::EventCase> sends;
  };
  using E = VocariEvent;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In "tokens then start" the tokens send just the user event, and the later start sends the
  // setup alone. In "repeats" the second start is silent and the second tokens send only the
  // users, because the setup has already gone out.
  const std::vector<Case> cases = {
      {"start then tokens",
       {{Step::kStart, {}},
        {Step::kTokens, {E::kConnectionSetupEvent, E::kUserAuthenticationEvent}}}},
      {"tokens then start",
       {{Step::kTokens, {E::kUserAuthenticationEvent}}, {Step::kStart, {E::kConnectionSetupEvent}}}},
      {"empty tokens never set up",
       {{Step::kStart, {}}, {Step::kNoTokens, {E::kUserAuthenticationEvent}}}},
      {"repeats",
       {{Step::kStart, {}},
        {Step::kTokens, {E::kConnectionSetupEvent, E::kUserAuthenticationEvent}},
        {Step::kStart, {}},
        {Step::kTokens, {E::kUserAuthenticationEvent}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection and delegate per case, since whether the setup was sent is remembered by
    // the delegate. The connection is declared first so that it outlives the delegate that was
    // given its address.
    FakeDisplayConnection connection;
    auto delegate = DisplayDelegateImpl::CreateWithTickClock(runner_, &runtime_, &connection,
                                                             runner_->GetMockTickClock());
    auto* impl = static_cast<DisplayDelegateImpl*>(delegate.get());
    for (const Step& step : c.steps) {
      // Clearing before each step makes the comparison below cover that step alone, not the whole
      // sequence.
      connection.Clear();
      switch (step.kind) {
        case Step::kStart:
          impl->OnStartFinished();
          break;
        case Step::kTokens:
          delegate->OnNewAuthTokens({{"user-1", kSecretToken}, {"user-2", kSecretToken}});
          break;
        case Step::kNoTokens:
          delegate->OnNewAuthTokens({});
          break;
      }
      runner_->RunUntilIdle();
      std::vector<FakeDisplayConnection::Received> events = connection.events();
      // The loop below indexes step.sends by the number of events received, so a size mismatch has
      // to stop the test here.
      ASSERT_EQ(events.size(), step.sends.size());
      for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].event.event_case(), step.sends[i]);
        // Searching the recorded bytes rather than named fields catches a token that ends up in
        // any string of the event, including the setup event.
        EXPECT_EQ(events[i].bytes.find(kSecretToken), std::string::npos);
        if (events[i].event.has_user_authentication_event()) {
          const auto& users = events[i].event.user_authentication_event().user_ids();
          // User ids keep the order of the token list. An empty list still sends an event, with no
          // users in it, rather than staying silent.
          EXPECT_EQ(std::vector<std::string>(users.begin(), users.end()),
                    step.kind == Step::kNoTokens ? std::vector<std::string>()
                                                 : std::vector<std::string>({"user-1", "user-2"}));
        }
      }
    }
  }
}

// Follows one delegate through four turns in a row. The order matters: each turn must be finished
// before the next, or the id of the earlier one would still be current.
TEST_F(DisplayEventsTest, RequestIdLifecycle) {
  // A plain hotword turn gets a fresh id, stamped on its events and gone after it.
  PublishSpeech(SpeechProcessorEvent::CONVERSATION_TURN_STARTED);
  VocariEvent started = TakeOne();
  EXPECT_FALSE(started.has_vocari_request_id());  // The turn start itself is unstamped.
  PublishSpeech(SpeechProcessorEvent::RECOGNIZING_SPEECH);
  // The first event after the turn start already carries the id. It is kept for comparison with
  // the id of a later turn.
  const std::string fresh = TakeOne().vocari_request_id();
  EXPECT_TRUE(base::IsValidGUID(fresh));
  impl()->OnConversationTurnFinished(0);
  // Resolution 0 sends an IDLE event, and that closing event is already without the id of the turn
  // it ends.
  EXPECT_FALSE(TakeOne().has_vocari_request_id());
  delegate_->SendSpeechLevelEvent(-1.0f);
  EXPECT_FALSE(TakeOne().has_vocari_request_id());

  // A turn after a start request uses the id handed out for it.
  DisplayRequest start;
  // The false set here is the argument expected in the logged StartVocariInteractionInternal call
  // below.
  start.mutable_start_vocari_interaction_request()->set_end_user_session(false);
  Send(start);
  runner_->RunUntilIdle();
  // The request produces exactly one event, its result, and that result tells the display which id
  // the coming turn will use.
  const std::string handed_out =
      TakeOne().display_request_result().vocari_request_info().vocari_request_id();
  EXPECT_TRUE(base::IsValidGUID(handed_out));
  EXPECT_EQ(log_.lines().back(), "StartVocariInteractionInternal(false)");
  PublishSpeech(SpeechProcessorEvent::CONVERSATION_TURN_STARTED);
  // Discards the turn start event, so that the next TakeOne sees only the WAITING_ON_SERVER event.
  TakeEvents();
  PublishSpeech(SpeechProcessorEvent::WAITING_ON_SERVER);
  EXPECT_EQ(TakeOne().vocari_request_id(), handed_out);
  impl()->OnConversationTurnFinished(0);
  TakeEvents();

  // ... and only that turn: the next one gets a fresh id again.
  PublishSpeech(SpeechProcessorEvent::CONVERSATION_TURN_STARTED);
  TakeEvents();
  PublishSpeech(SpeechProcessorEvent::WAITING_ON_SERVER);
  const std::string next = TakeOne().vocari_request_id();
  // Differing from handed_out shows that the id from the request was used up by its turn;
  // differing from fresh shows that a new one is generated each time.
  EXPECT_NE(next, handed_out);
  EXPECT_NE(next, fresh);
  impl()->OnConversationTurnFinished(0);
  TakeEvents();

  // A display backend call's id is kept by the turn it starts.
  impl()->SetCurrentVocariRequestId("backend-id");
  // The turn start keeps an id that is already current and generates one only when there is none.
  // PublishSpeech drains the runner, so no separate drain is needed after setting the id.
  PublishSpeech(SpeechProcessorEvent::CONVERSATION_TURN_STARTED);
  TakeEvents();
  PublishSpeech(SpeechProcessorEvent::SPEECH_ENDPOINTED);
  EXPECT_EQ(TakeOne().vocari_request_id(), "backend-id");
}

// A second integer of 1 suppresses the turn start event and leaves speech level reporting off, but
// the turn still counts as active and still gets an id.
TEST_F(DisplayEventsTest, FlaggedTurnStartSendsNothingButMarksTheTurn) {
  PublishSpeech(SpeechProcessorEvent::CONVERSATION_TURN_STARTED, /*turn_flag=*/1);
  ExpectNothing();
  auto* reporter = static_cast<SpeechLevelReporter*>(delegate_->GetErasedAudioInputObserver());
  // An unflagged turn start enables the reporter, as TurnStartTriggers checks, so the flag is what
  // keeps it off here.
  EXPECT_FALSE(reporter->IsEnabled());
  // The turn is active: responding's end sends nothing.
  impl()->OnRespondingFinished();
  // Outside a turn the same call sends IDLE, as RespondingAndMicMute shows. Silence is therefore
  // the sign that the flagged start did mark the turn active.
  ExpectNothing();
  // The id was assigned all the same.
  PublishSpeech(SpeechProcessorEvent::RECOGNIZING_SPEECH);
  EXPECT_TRUE(base::IsValidGUID(TakeOne().vocari_request_id()));
}

TEST_F(DisplayEventsTest, TurnStartTriggers) {
  struct Case {
    int32_t source;
    bool has_trigger;
    DeviceState::Trigger trigger;
  };
  // Sources 0, 1, 2 and 6 have a trigger. For the others the turn start is still sent with its
  // trigger field unset, and the getter then returns TRIGGER_UNSPECIFIED. Source 4, for example,
  // gives has_trigger() false.
  const Case cases[] = {
      {0, true, DeviceState::HOTWORD},
      {1, true, DeviceState::MICROPHONE_TAP},
      {2, true, DeviceState::CONTINUED_CONVERSATION},
      {3, false, DeviceState::TRIGGER_UNSPECIFIED},
      {4, false, DeviceState::TRIGGER_UNSPECIFIED},
      {5, false, DeviceState::TRIGGER_UNSPECIFIED},
      {6, true, DeviceState::MAGIC_MIC},
      {7, false, DeviceState::TRIGGER_UNSPECIFIED},
  };
  // The pointer is fetched once and reused, so the loop relies on the delegate keeping the same
  // reporter across turns.
  auto* reporter = static_cast<SpeechLevelReporter*>(delegate_->GetErasedAudioInputObserver());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    PublishSpeech(SpeechProcessorEvent::CONVERSATION_TURN_STARTED, 0, c.source);
    VocariEvent event = TakeOne();
    EXPECT_EQ(event.device_state_event().state(), DeviceState::CONVERSATION_TURN_STARTED);
    EXPECT_EQ(event.device_state_event().has_trigger(), c.has_trigger);
    EXPECT_EQ(event.device_state_event().trigger(), c.trigger);
    EXPECT_TRUE(reporter->IsEnabled());
    // Resolution 1 ends the turn without an event and turns the reporter off, so every round
    // starts from an empty connection and a disabled reporter.
    impl()->OnConversationTurnFinished(1);
    ExpectNothing();
    EXPECT_FALSE(reporter->IsEnabled());
  }
}

TEST_F(DisplayEventsTest, SpeechEventStates) {
  struct Case {
    SpeechProcessorEvent::Type type;
    bool sends;
    DeviceState::State state;
  };
  // RESPONDING and CONVERSATION_TURN_FINISHED are silent on the bus. The matching device states
  // come from the listener calls OnRespondingStarted and OnConversationTurnFinished instead.
  const Case cases[] = {
      {SpeechProcessorEvent::RECOGNIZING_SPEECH, true, DeviceState::RECOGNIZING_SPEECH},
      {SpeechProcessorEvent::WAITING_ON_SERVER, true, DeviceState::WAITING_ON_SERVER},
      {SpeechProcessorEvent::AUDIO_CAPTURE_ERROR, true, DeviceState::ERROR},
      {SpeechProcessorEvent::SPEECH_ENDPOINTED, true, DeviceState::SPEECH_ENDPOINTED},
      {SpeechProcessorEvent::STARTED, false, DeviceState::STATE_UNSPECIFIED},
      {SpeechProcessorEvent::RESPONDING, false, DeviceState::STATE_UNSPECIFIED},
      {SpeechProcessorEvent::CONVERSATION_TURN_FINISHED, false, DeviceState::STATE_UNSPECIFIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    PublishSpeech(c.type);
    if (!c.sends) {
      ExpectNothing();
      continue;
    }
    VocariEvent event = TakeOne();
    EXPECT_EQ(event.device_state_event().state(), c.state);
    // PublishSpeech passes 0 as the third integer here, which on a turn start means HOTWORD. For
    // these types it must not be turned into a trigger.
    EXPECT_FALSE(event.device_state_event().has_trigger());
  }
}

TEST_F(DisplayEventsTest, TurnResolutions) {
  struct Case {
    int32_t resolution;
    bool sends;
    DeviceState::State state;
  };
  // Resolutions 0, 2, 3, 5 and 7 end in IDLE and 6 in ERROR, while 1 and 4 send nothing. The
  // values 8 and -1 are silent too, rather than falling back to IDLE.
  const Case cases[] = {
      {0, true, DeviceState::IDLE},  {1, false, DeviceState::STATE_UNSPECIFIED},
      {2, true, DeviceState::IDLE},  {3, true, DeviceState::IDLE},
      {4, false, DeviceState::STATE_UNSPECIFIED}, {5, true, DeviceState::IDLE},
      {6, true, DeviceState::ERROR}, {7, true, DeviceState::IDLE},
      {8, false, DeviceState::STATE_UNSPECIFIED}, {-1, false, DeviceState::STATE_UNSPECIFIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resolution);
    // A real turn is started each time so that there is an id to drop. Otherwise the missing id
    // checked at the end of the loop would prove nothing.
    PublishSpeech(SpeechProcessorEvent::CONVERSATION_TURN_STARTED);
    TakeEvents();
    impl()->OnConversationTurnFinished(c.resolution);
    if (!c.sends) {
      ExpectNothing();
      continue;
    }
    VocariEvent event = TakeOne();
    EXPECT_EQ(event.device_state_event().state(), c.state);
    EXPECT_FALSE(event.has_vocari_request_id());
  }
}

TEST_F(DisplayEventsTest, RecognitionStates) {
  auto* reporter = static_cast<SpeechLevelReporter*>(delegate_->GetErasedAudioInputObserver());
  vocari::RecognitionResult result;
  result.text = "turn on the light";
  // Differs from text on purpose: the event must carry the full text, "turn on the light", and not
  // this shorter one.
  result.stable_text = "turn on";
  result.event_text = "service text";
  result.event_value = 0.75f;
  struct Case {
    int32_t state;
    bool sends;
    VocariEvent::RecognitionEvent::ResultType type;
    bool reporter_after;
  };
  // State 1 sends an intermediate result and keeps the reporter running; state 3 sends the final
  // one and stops it. State 2 stops it silently, and state 0 changes nothing. The type column is
  // not read for rows that send nothing.
  const Case cases[] = {
      {0, false, VocariEvent::RecognitionEvent::FINAL, true},
      {1, true, VocariEvent::RecognitionEvent::INTERMEDIATE, true},
      {2, false, VocariEvent::RecognitionEvent::FINAL, false},
      {3, true, VocariEvent::RecognitionEvent::FINAL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    // States 2 and 3 leave the reporter off, so it is switched on again before every row.
    reporter->Enable();
    impl()->OnRecognitionStateChanged(c.state, result);
    EXPECT_EQ(reporter->IsEnabled(), c.reporter_after);
    if (!c.sends) {
      ExpectNothing();
      continue;
    }
    // The runner is not drained first: a listener call made on the runner's own thread sends
    // before it returns.
    VocariEvent event = TakeOne();
    EXPECT_EQ(event.recognition_event().result_type(), c.type);
    EXPECT_EQ(event.recognition_event().text(), "turn on the light");
    EXPECT_EQ(event.recognition_event().service_text(), "service text");
    EXPECT_FLOAT_EQ(event.recognition_event().score(), 0.75f);
  }
}

TEST_F(DisplayEventsTest, RespondingAndMicMute) {
  impl()->OnRespondingStarted(true);
  EXPECT_EQ(TakeOne().device_state_event().state(), DeviceState::RESPONDING);
  impl()->OnRespondingFinished();
  // No turn is active in this test, so the end of responding does report IDLE.
  EXPECT_EQ(TakeOne().device_state_event().state(), DeviceState::IDLE);
  for (bool muted : {true, false}) {
    impl()->OnMicMutedChange(muted);
    VocariEvent event = TakeOne();
    // An absent mic_mute_event would read as not muted and match the second round, so its presence
    // is checked first.
    ASSERT_TRUE(event.has_mic_mute_event());
    EXPECT_EQ(event.mic_mute_event().is_mic_muted(), muted);
  }
}

// Listener calls and Send operations arrive on the manager thread and leave from the
// delegate's runner, in order.
TEST_F(DisplayEventsTest, CallsFromOtherThreadsAreRepostedToTheRunner) {
  base::Thread manager("Vocari.VocariManager");
  ASSERT_TRUE(manager.Start());
  DisplayDelegateImpl* delegate = impl();
  // The checks that follow rely on RunOnThread returning only after the task has run on the
  // manager thread.
  RunOnThread(&manager, base::BindOnce(
                            [](DisplayDelegateImpl* d) {
                              d->OnMicMutedChange(true);
                              d->OnRespondingStarted(false);
                              d->OnRespondingFinished();
                              // Resolution 6 and recognition state 1 are values that send an
                              // event. A silent value would leave a gap against the expected list.
                              d->OnConversationTurnFinished(6);
                              d->OnRecognitionStateChanged(1, vocari::RecognitionResult());
                              d->SendSpeechLevelEvent(-20.0f);
                              d->SendTimersUpdate(VocariEvent::TimersUpdateEvent());
                              d->SendAlarmsUpdate(VocariEvent::AlarmsUpdateEvent());
                              // Tokens come before the start here, so they send the user event
                              // alone and OnStartFinished then sends the setup. That is why
                              // kConnectionSetupEvent follows kUserAuthenticationEvent in the
                              // expected list.
                              d->OnNewAuthTokens({{"u", kSecretToken}});
                              d->OnStartFinished();
                              d->SendPlatformFeedback("id", "", {}, "", "", "", {}, false, false,
                                                      0);
                            },
                            delegate));
  // All eleven calls have returned, yet nothing has been sent: each one only queued work on the
  // runner.
  EXPECT_EQ(connection_.size(), 0u);
  runner_->RunUntilIdle();
  std::vector<FakeDisplayConnection::Received> events = TakeEvents();
  using E = VocariEvent;
  const std::vector<E::EventCase> expected = {
      E::kMicMuteEvent,          E::kDeviceStateEvent,         E::kDeviceStateEvent,
      E::kDeviceStateEvent,      E::kRecognitionEvent,         E::kSpeechLevelEvent,
      E::kTimersUpdateEvent,     E::kAlarmsUpdateEvent,        E::kUserAuthenticationEvent,
      E::kConnectionSetupEvent,  E::kSendFeedbackEvent};
  ASSERT_EQ(events.size(), expected.size());
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].event.event_case(), expected[i]) << i;
    // RunUntilIdle runs the queued work on the test's own thread, so that is the thread the
    // connection must have recorded for each send.
    EXPECT_EQ(events[i].thread, std::this_thread::get_id()) << i;
  }

  // The configuration goes out from the calling thread itself.
  std::thread::id sent_from;
  RunOnThread(&manager, base::BindOnce(
                            [](DisplayDelegateImpl* d, std::thread::id* from) {
                              *from = std::this_thread::get_id();
                              d->SendConfigUpdate(InternalConfig());
                            },
                            delegate, &sent_from));
  // There is no drain before this take. The configuration event has to be there already, because
  // it was sent during the call on the manager thread.
  events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].thread, sent_from);
  // Stops the thread while the delegate is still alive, since the tasks used it through a raw
  // pointer.
  manager.Stop();
}

TEST_F(DisplayEventsTest, TtsEndpointAndUserSessionMappings) {
  struct TtsCase {
    int32_t type;
    bool has_type;
    VocariEvent::TtsEndpointEvent::Type mapped;
    const char* id;
  };
  // Type 9 has no mapping. The event is still sent with its index, count and request id, and only
  // the type stays unset.
  const TtsCase tts_cases[] = {
      {0, true, VocariEvent::TtsEndpointEvent::STARTED, "chunk-a"},
      {1, true, VocariEvent::TtsEndpointEvent::ID_CHANGED, "chunk-b"},
      {2, true, VocariEvent::TtsEndpointEvent::FINISHED, ""},
      {9, false, VocariEvent::TtsEndpointEvent::TYPE_UNSPECIFIED, ""},
  };
  // The id stays current for the whole test. TTS events must carry it, while the user session
  // events further down must not.
  impl()->SetCurrentVocariRequestId("turn-id");
  runner_->RunUntilIdle();
  for (const TtsCase& c : tts_cases) {
    SCOPED_TRACE(c.type);
    tts_publisher_->Publish(std::make_unique<monitoring::TtsEndpointEvent>(c.type, 2, 5, c.id));
    runner_->RunUntilIdle();
    VocariEvent event = TakeOne();
    EXPECT_EQ(event.vocari_request_id(), "turn-id");
    const VocariEvent::TtsEndpointEvent& tts = event.tts_endpoint_event();
    EXPECT_EQ(tts.has_type(), c.has_type);
    EXPECT_EQ(tts.type(), c.mapped);
    EXPECT_EQ(tts.index(), 2);
    EXPECT_EQ(tts.count(), 5);
    // An empty id is left out of the message instead of being set to an empty string, so "chunk-a"
    // is present and "" is absent.
    EXPECT_EQ(tts.has_id(), std::string(c.id) != "");
    EXPECT_EQ(tts.id(), c.id);
  }

  struct UserCase {
    int32_t type;
    bool has_type;
    VocariEvent::UserSessionEvent::Type mapped;
  };
  // Type 2 is unmapped: the user id is still delivered, with the type unset.
  const UserCase user_cases[] = {
      {0, true, VocariEvent::UserSessionEvent::SPEAKER_IDENTIFIED},
      {1, true, VocariEvent::UserSessionEvent::SPEAKER_CLEARED},
      {2, false, VocariEvent::UserSessionEvent::TYPE_UNSPECIFIED},
  };
  for (const UserCase& c : user_cases) {
    SCOPED_TRACE(c.type);
    user_publisher_->Publish(std::make_unique<monitoring::UserSessionEvent>(c.type, "user-3"));
    runner_->RunUntilIdle();
    VocariEvent event = TakeOne();
    EXPECT_FALSE(event.has_vocari_request_id());
    EXPECT_EQ(event.user_session_event().has_type(), c.has_type);
    EXPECT_EQ(event.user_session_event().type(), c.mapped);
    EXPECT_EQ(event.user_session_event().user_id(), "user-3");
  }
}

TEST_F(DisplayEventsTest, BusEventsAfterDestructionReachNothing) {
  // Published directly because PublishSpeech would drain the runner and deliver the event while
  // the delegate still exists.
  speech_publisher_->Publish(std::make_unique<SpeechProcessorEvent>(
      SpeechProcessorEvent::RECOGNIZING_SPEECH, "", "", "", 0, 0, 0, 0));
  // The delivery is still queued at this point. Running it after the reset must neither send
  // anything nor reach the destroyed delegate.
  delegate_.reset();
  runner_->RunUntilIdle();
  ExpectNothing();
}

TEST_F(DisplayEventsTest, ConfigurationTable) {
  struct Case {
    const char* name;
    void (*change)(InternalConfig*);
    bool satisfied;
  };
  // Switching option 1 off turns the result from false to true, so option 1 is on by default. With
  // it on, options 2, 3 and 4 together also satisfy the check, but 2 and 3 without 4 do not.
  const Case cases[] = {
      {"defaults", [](InternalConfig*) {}, false},
      {"switch 1 off", [](InternalConfig* c) { c->dnd_option_1 = false; }, true},
      {"switches 2 to 4 on",
       [](InternalConfig* c) {
         c->dnd_option_2 = true;
         c->dnd_option_3 = true;
         c->dnd_option_4 = true;
       },
       true},
      {"switches 2 and 3 on",
       [](InternalConfig* c) {
         c->dnd_option_2 = true;
         c->dnd_option_3 = true;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the defaults for every row, so changes do not carry over from one to the next.
    InternalConfig config;
    c.change(&config);
    delegate_->SendConfigUpdate(config);
    VocariEvent event = TakeOne();
    ASSERT_TRUE(event.config_update_event().has_do_not_disturb_options());
    ASSERT_TRUE(event.config_update_event().has_a11y_options());
    const auto& dnd = event.config_update_event().do_not_disturb_options();
    // Compared with the config rather than with literals, so options a row leaves alone are
    // checked at whatever their defaults are.
    EXPECT_EQ(dnd.switch_1(), config.dnd_option_1);
    EXPECT_EQ(dnd.switch_2(), config.dnd_option_2);
    EXPECT_EQ(dnd.switch_3(), config.dnd_option_3);
    EXPECT_EQ(dnd.switch_4(), config.dnd_option_4);
    EXPECT_EQ(dnd.switches_satisfied(), c.satisfied);
    EXPECT_FALSE(event.has_vocari_request_id());
  }

  // Every accessibility value lands in its own field.
  InternalConfig config;
  config.dnd_option_6 = true;
  // On and off values alternate across the switches (1 on, 2 off, 3 on, 4 off, 5 on), so a value
  // that slips into a neighbouring field is noticed.
  config.accessibility_flag = true;
  config.a11y_option_3 = true;
  config.a11y_option_5 = true;
  config.color_correction_mode = 3;
  // Lands in switch_8, while switch_7 beside it must stay off.
  config.accessibility_switch_b = true;
  config.closed_caption_font_family = 6;
  config.closed_caption_color_1 = 2;
  // The three plain values go to value_11, value_12 and value_15. They differ from one another and
  // from the default of 100, so neither a swap nor an ignored setting can pass.
  config.closed_caption_value_1 = 65535;
  config.closed_caption_value_2 = 255;
  config.closed_caption_char_edge_style = 5;
  config.closed_caption_color_2 = 8;
  config.closed_caption_value_3 = 7;
  config.closed_caption_color_3 = 99;  // Unknown to the schema: left unset.
  // A number despite its name: 200 must arrive whole in value_17 and not be reduced to true or 1.
  config.accessibility_switch_c = 200;
  delegate_->SendConfigUpdate(config);
  VocariEvent event = TakeOne();
  EXPECT_TRUE(event.config_update_event().do_not_disturb_options().switch_6());
  const auto& a11y = event.config_update_event().a11y_options();
  EXPECT_TRUE(a11y.switch_1());
  EXPECT_FALSE(a11y.switch_2());
  EXPECT_TRUE(a11y.switch_3());
  EXPECT_FALSE(a11y.switch_4());
  EXPECT_TRUE(a11y.switch_5());
  EXPECT_EQ(a11y.color_correction().mode(), 3);
  EXPECT_FALSE(a11y.switch_7());
  EXPECT_TRUE(a11y.switch_8());
  EXPECT_EQ(a11y.closed_caption_font_family().font_family(), 6);
  EXPECT_EQ(a11y.closed_caption_color_10().color(), 2);
  EXPECT_EQ(a11y.value_11(), 65535);
  EXPECT_EQ(a11y.value_12(), 255);
  EXPECT_EQ(a11y.closed_caption_char_edge_style().edge_style(), 5);
  EXPECT_EQ(a11y.closed_caption_color_14().color(), 8);
  EXPECT_EQ(a11y.value_15(), 7);
  // For the unknown color 99 the wrapper message is still sent; only the color inside it is
  // missing.
  EXPECT_TRUE(a11y.has_closed_caption_color_16());
  EXPECT_FALSE(a11y.closed_caption_color_16().has_color());
  EXPECT_EQ(a11y.value_17(), 200);
}

TEST_F(DisplayEventsTest, DefaultConfigurationValues) {
  delegate_->SendConfigUpdate(InternalConfig());
  // The event is held in a local because a11y refers into it. A reference into the temporary
  // returned by TakeOne would dangle.
  const VocariEvent event = TakeOne();
  const auto& a11y = event.config_update_event().a11y_options();
  // An untouched config sends 100 for these three values and 0 for value_17, so a zero in one of
  // the three would mean its default was lost.
  EXPECT_EQ(a11y.value_11(), 100);
  EXPECT_EQ(a11y.value_12(), 100);
  EXPECT_EQ(a11y.value_15(), 100);
  EXPECT_EQ(a11y.value_17(), 0);
}

TEST_F(DisplayEventsTest, PlatformFeedbackCarriesEveryArgumentInPosition) {
  // Set up before the call, so that anything logged while the feedback is being sent is captured.
  base::test::ScopedLogCapture capture(false);
  // The text arguments all differ, so two that change places are noticed. Field numbers do not
  // follow argument positions throughout: the fifth argument arrives in text_6.
  delegate_->SendPlatformFeedback("uuid-9", "description", {{"a1", "a2"}, {"b1", "b2"}},
                                  kSecretToken, "fifth", "CH", {"hi", "hello"}, true, true, -7);
  VocariEvent event = TakeOne();
  EXPECT_FALSE(event.has_vocari_request_id());
  const VocariEvent::SendFeedbackEvent& feedback = event.send_feedback_event();
  EXPECT_EQ(feedback.uuid(), "uuid-9");
  EXPECT_EQ(feedback.text_2(), "description");
  // Stops the test before link 1 is read if there are fewer than two. Reading the second pair
  // shows that the list is not cut after its first entry and that each pair keeps its order.
  ASSERT_EQ(feedback.tracelyn_link_size(), 2);
  EXPECT_EQ(feedback.tracelyn_link(1).text_1(), "b1");
  EXPECT_EQ(feedback.tracelyn_link(1).text_2(), "b2");
  // The display uploads the report, so it gets the token; the log never does.
  EXPECT_EQ(feedback.access_token(), kSecretToken);
  EXPECT_EQ(feedback.text_6(), "fifth");
  EXPECT_EQ(feedback.country_code(), "CH");
  ASSERT_EQ(feedback.conversation_size(), 2);
  EXPECT_EQ(feedback.conversation(1), "hello");
  EXPECT_TRUE(feedback.upload_crash_report_to_staging());
  EXPECT_TRUE(feedback.has_audio_feedback());
  // A negative id has to arrive with its sign intact.
  EXPECT_EQ(feedback.interaction_id(), -7);
  EXPECT_EQ(capture.CountContaining(kSecretToken), 0);
}

TEST_F(DisplayEventsTest, ServerResultsAndTimersCarryTheirPayloads) {
  // One id stays current for both halves: the server result is stamped with it, and the timers
  // update is not.
  impl()->SetCurrentVocariRequestId("turn");
  runner_->RunUntilIdle();
  vocari::api::ConversationDelta delta;
  delta.add_interactions()->set_interaction_id(12);
  delegate_->SendServerResult(delta);
  VocariEvent event = TakeOne();
  EXPECT_EQ(event.vocari_request_id(), "turn");
  EXPECT_EQ(event.server_result_event().conversation_delta().interactions(0).interaction_id(), 12);

  VocariEvent::TimersUpdateEvent timers;
  // Creating the empty submessage is enough to mark it as present, which is what
  // has_timer_params() looks for after the send.
  timers.mutable_timer_params();
  delegate_->SendTimersUpdate(timers);
  event = TakeOne();
  EXPECT_FALSE(event.has_vocari_request_id());
  EXPECT_TRUE(event.timers_update_event().has_timer_params());
}

}  // namespace
}  // namespace test
}  // namespace vocari_client
