// The session over a scripted in-process transport, the real client, output handler,
// action processor and queue, TTS queue and audio output manager, on mock time.
#include "internal/vocari/activity/speech/sonder_session.h"

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "internal/net/base/address_tracker.h"
#include "internal/net/socket/udp_socket_wrapper.h"
#include "internal/sonderclient/longform_sonder_client.h"
#include "internal/sonderclient/proto/arbiter.pb.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/proto/vocari.pb.h"
#include "internal/sonderclient/testing/response_builders.h"
#include "internal/sonderclient/testing/scripted_transport.h"
#include "internal/vocari/action/action_processor.h"
#include "internal/vocari/action/conversation_context.h"
#include "internal/vocari/action/tts/tts_queue.h"
#include "internal/vocari/activity/speech/multi_device_ducking.h"
#include "internal/vocari/activity/speech/testing/speech_turn_test_support.h"
#include "internal/vocari/audio_output/audio_output_manager.h"
#include "internal/vocari/audio_output/testing/fake_audio_output.h"
#include "internal/vocari/config/vocari_manager_delegate.h"
#include "internal/vocari/controller/local_message_channel.h"
#include "internal/vocari/monitoring/event_logger.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/mic_args.pb.h"
#include "shared/proto/typed_value.h"

namespace vocari_client {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Event = monitoring::SpeechProcessorEvent;
namespace sonder = speech::sonder;

// The fixture registers the turn's TTS queue under this id and gives the session the same one. It
// comes back as the last field of the entries in |module_.executed|, for example
// "tts.OUTPUT|user-1||activity-7".
constexpr char kActivity[] = "activity-7";

// Stores each notification as a pair of the error code and the number of events the session had
// published by then, which lets a test check the order of two separate channels. A pair {1, 2}
// means that code 1 reached the host after two events and before the third.
class RecordingManagerDelegate : public DefaultVocariManagerDelegate {
 public:
  explicit RecordingManagerDelegate(const test::RecordingSessionDelegate* session_delegate)
      : session_delegate_(session_delegate) {}
  void OnSessionNotification(int32_t error_code) override {
    // What the session had published when it told the host.
    notified.push_back({error_code, session_delegate_->published.size()});
  }
  std::vector<std::pair<int32_t, size_t>> notified;

 private:
  // Borrowed and read on every notification, so the fixture declares the session delegate ahead of
  // this object and destroys it later.
  const test::RecordingSessionDelegate* const session_delegate_;
};

class Tracker : public net::AddressTracker {
 public:
  void AddObserver(Observer*) override {}
  void RemoveObserver(Observer*) override {}
  void Init() override {}
  net::AddressList GetAddresses() override { return {}; }
  net::IPAddress GetLocalAddress() override { return Ip("127.0.0.2"); }
  net::IPAddress GetNetmask() override { return Ip("255.0.0.0"); }

 private:
  static net::IPAddress Ip(const char* literal) {
    net::IPAddress address;
    // A literal that does not parse stops the test binary here, rather than letting a test go on
    // with an empty address.
    CHECK(address.AssignFromIPLiteral(literal));
    return address;
  }
};

// Starts from a plain output response and replaces its whole vocari_output extension, so the
// has_more_output flag that arrives is the one set in |output|.
sonder::SonderResponse Wrap(const sonder::VocariOutput& output) {
  sonder::SonderResponse response = vocari::test::OutputResponse({}, false);
  *response.MutableExtension(sonder::vocari_output) = output;
  return response;
}

// An output whose interactions carry |ops|; "reason:N" adds an invalid-request reason,
// "mic:B:T" a mic.UPDATE with behaviour B and reopen type T.
sonder::SonderResponse Output(const std::vector<std::string>& ops, bool has_more = false) {
  sonder::VocariOutput output;
  vocari::api::ConversationDelta* delta = output.mutable_conversation_delta();
  int32_t id = 1;
  // Interactions get the ids 1, 2, 3 and so on in the order of |ops|, so no two in one output
  // share an id.
  for (const std::string& op : ops) {
    vocari::api::Interaction* added = delta->add_interactions();
    added->set_interaction_id(id++);
    vocari::api::VocariInteraction* interaction = added->mutable_vocari_interaction();
    // The prefix is seven characters long, so "reason:3" leaves "3" for the number. std::stoi
    // throws when no digit follows.
    if (op.rfind("reason:", 0) == 0) {
      interaction->mutable_response_for_invalid_request()->set_reason(
          static_cast<vocari::api::ResponseForInvalidRequest::Reason>(std::stoi(op.substr(7))));
    } else if (op.rfind("mic:", 0) == 0) {
      // Both values are single digits at fixed places: "mic:1:2" has '1' at index 4 and '2' at
      // index 6, which gives behaviour 1 and reopen type 2. A number of two digits would shift the
      // second one and be read wrongly.
      vocari::api::ClientOp* client_op = interaction->mutable_client_op();
      client_op->set_name("mic.UPDATE");
      vocari::api::client_op::MicBehaviorArgs mic;
      mic.set_mic_behavior(
          static_cast<vocari::api::client_op::MicBehaviorArgs::MicBehavior>(op[4] - '0'));
      mic.set_mic_reopen_type(
          static_cast<vocari::api::client_op::MicBehaviorArgs::MicReopenType>(op[6] - '0'));
      vocari::AppendTypedValue("mic_behavior_args", mic, client_op->mutable_args()->mutable_entries());
    } else {
      // Any other string becomes the operation name as it stands, without arguments. What happens
      // to it then depends on the status that the scripted module holds for that name.
      interaction->mutable_client_op()->set_name(op);
    }
  }
  output.set_has_more_output(has_more);
  return Wrap(output);
}

// Runs a real session on mock time and plays the service through the scripted transport. A test
// makes the session with MakeSession, starts it with a changed Config and feeds it with Respond.
// It then compares three records: the events taken from |turn_|, the calls on |delegate_| and the
// notifications on |manager_delegate_|.
class SonderSessionTest : public ::testing::Test {
 protected:
  SonderSessionTest() {
    turn_.action_processor->RegisterModule(&module_);
    // The order counts: a user index in the client configuration picks from this list, so 0 stands
    // for user-0 and 1 for user-1.
    turn_.users.tokens = {{"user-0", "token-0"}, {"user-1", "token-1"}};
    turn_.event_logger->OnNewAuthTokens(turn_.users.tokens);
    turn_.runtime.SetVocariManagerDelegate(&manager_delegate_);
    tts_queue_ = TtsQueue::Create(turn_.tts_queue_cache.get(), kActivity);
  }
  // The session goes first because it borrows the TTS queue and the ducking component, and ducking
  // goes before the channel it was built on. The runtime has to forget the manager delegate, since
  // that member is destroyed before |turn_|. Settle comes last, to run what the destructors
  // posted.
  ~SonderSessionTest() override {
    session_.reset();
    tts_queue_.reset();
    ducking_.reset();
    channel_.reset();
    turn_.runtime.SetVocariManagerDelegate(nullptr);
    turn_.Settle();
  }

  // Can be called repeatedly in one test. The new session is built first and the old one is
  // destroyed by the assignment, even if it is still running. Ducking is null unless the test made
  // a component beforehand, and the mock clock lets FastForwardBy drive the watchdog.
  void MakeSession(bool with_tts = true, bool error_tts = true) {
    session_ = std::make_unique<SonderSession>(
        &delegate_, kActivity, "Session", &turn_.runtime, turn_.resource_manager.get(),
        turn_.action_processor.get(), turn_.audio_output_manager.get(), &turn_.users,
        with_tts ? tts_queue_.get() : nullptr, turn_.conversation_context.get(), error_tts,
        &factory_, ducking_.get(), env_.GetMockTickClock());
  }

  // A valid configuration for user-1 with that user's token. With index 1 the expected results end
  // in "user-1", which tells them apart from a session that simply took the first user.
  vocari::SonderClientConfig Config() {
    vocari::SonderClientConfig config;
    config.is_valid = true;
    config.sonder_grpc_server_uri = "speech.test:443";
    config.access_tokens = {"token-1"};
    config.request_id = "request-1";
    config.speaker_user_index = 1;
    return config;
  }

  // Delivers one service message and runs the tasks it caused, including a posted done
  // notification, without moving mock time. It needs an open exchange: once the session has ended
  // it, last() is null. The assertion then marks the test as failed but returns only from this
  // helper, so the test body goes on.
  void Respond(const sonder::SonderResponse& response) {
    ASSERT_TRUE(factory_.last());
    factory_.last()->Respond(response);
    env_.RunUntilIdle();
  }

  // Declared first, so that it outlives everything below that posts tasks to it or reads its
  // clock.
  base::test::TaskEnvironment env_{base::test::TaskEnvironment::TimeSource::MOCK_TIME};
  base::test::ScopedLogCapture log_{getenv("SESSION_TEST_LOG") != nullptr};
  test::TurnEnvironment turn_{&env_};
  // Gives the result for each operation name. An operation with kHold stays unfinished until a
  // test calls Release, which keeps the output handler busy for as long as the test needs.
  test::ScriptedModule module_{{{"tts.OUTPUT", OK},
                                {"mic.UPDATE", OK},
                                {"client.RECONNECT", OK},
                                {"test.OK", OK},
                                {"test.HOLD", test::ScriptedModule::kHold},
                                {"test.FAIL", INTERNAL_ERROR}}};
  test::RecordingSessionDelegate delegate_{&turn_.metrics};
  RecordingManagerDelegate manager_delegate_{&delegate_};
  vocari::test::ScriptedTransportFactory factory_;
  std::unique_ptr<TtsQueue> tts_queue_;
  Tracker tracker_;
  std::unique_ptr<LocalMessageChannel> channel_;
  std::unique_ptr<MultiDeviceDucking> ducking_;
  std::unique_ptr<SonderSession> session_;
};

// Follows one spoken turn from connection to end, with the messages in the order in which a
// service would send them. The exact event list matters: a missing, doubled or reordered event
// fails the test.
TEST_F(SonderSessionTest, NormalTurn) {
  MakeSession();
  vocari::SonderClientConfig config = Config();
  config.experiment_ids = {"exp-a", "exp-b"};
  vocari::SonderClientInterface* client = session_->Start(config);
  ASSERT_TRUE(client);
  EXPECT_TRUE(log_.Contains("Session: Starting SonderConnection"));
  // Starting the turn also makes the chosen user the default user of the event logger.
  EXPECT_EQ(turn_.event_logger->GetStateForTesting().default_user_id, "user-1");
  factory_.last()->ConnectionUp();
  Respond(vocari::test::EndpointerResponse(0));
  Respond(vocari::test::IntermediateResponse({{"what time"}}));
  Respond(vocari::test::EndpointerResponse(1));
  Respond(vocari::test::FinalResponse("what time is it"));
  Respond(Output({"tts.OUTPUT"}));
  // The two chunks form one utterance. The first, of 4 bytes, brings TTS_RECEIVE_START and the
  // foreground request. The second, of 5 bytes, completes it, so TTS_RECEIVE_END carries 4 + 5 = 9
  // and the queue counts a single push.
  Respond(vocari::test::TtsResponse("part", false));
  Respond(vocari::test::TtsResponse("-last", true));
  Respond(vocari::test::StatusResponse(sonder::SONDER_STATUS_DONE_SUCCESS));
  EXPECT_EQ(session_->state(), SonderSession::State::DONE);

  const std::vector<test::SeenEvent> events = turn_.TakeEvents();
  std::vector<int32_t> types;
  for (const test::SeenEvent& e : events)
    types.push_back(e.type);
  EXPECT_THAT(types, ElementsAre(Event::CONVERSATION_TURN_STARTED, Event::EXPERIMENT_ID,
                                 Event::EXPERIMENT_ID, Event::SONDER_CONNECTION_UP,
                                 Event::RECOGNIZING_SPEECH, Event::SPEECH_RECOGNITION,
                                 Event::SPEECH_ENDPOINTED, Event::WAITING_ON_SERVER,
                                 Event::FINAL_SPEECH_RECOGNITION, Event::TTS_RECEIVE_START,
                                 Event::TTS_RECEIVE_END, Event::CONVERSATION_TURN_FINISHED));
  EXPECT_EQ(events[0].text, "request-1");
  EXPECT_EQ(events[0].first_value, 1);
  EXPECT_EQ(events[1].text, "exp-a");
  EXPECT_EQ(events[2].text, "exp-b");
  EXPECT_EQ(events[8].recognized, "what time is it");
  EXPECT_EQ(events[10].first_value, 9);  // Bytes of the completed chunk.
  // The last event carries the turn resolution. It is 0 here because the turn spoke and asked for
  // no microphone reopen.
  EXPECT_EQ(events.back().first_value, 0);
  EXPECT_EQ(tts_queue_->GetPushedCount(), 1);
  EXPECT_THAT(module_.executed, ElementsAre(std::string("tts.OUTPUT|user-1||") + kActivity));
  EXPECT_THAT(delegate_.calls,
              ElementsAre("asr_complete", "foreground", "done:1:DONT_REOPEN:user-1"));
  EXPECT_TRUE(turn_.conversation_context->GetConversationToken().empty());
  EXPECT_TRUE(manager_delegate_.notified.empty());
}

// Shows which of three index sources names the user: the speaker index wins, then the face index,
// then the impersonation index. A value of -1 means that the source has no index. In the row
// "face", speaker -1 is passed over and face 0 gives user-0, although impersonation 1 would give
// user-1.
TEST_F(SonderSessionTest, UserIndexChoice) {
  struct Case {
    const char* name;
    int speaker;
    int face;
    int impersonation;  // -2: none.
    std::string user;
  };
  // The last two rows differ on purpose. No index at all gives the name "Unknown", while index 5
  // with only two known users gives an empty user id.
  const Case cases[] = {
      {"speaker", 1, 0, 0, "user-1"},
      {"face", -1, 0, 1, "user-0"},
      {"impersonation", -1, -1, 1, "user-1"},
      {"impersonation without index", -1, -1, -1, "Unknown"},
      {"none", -1, -1, -2, "Unknown"},
      {"out of range", 5, -1, -2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delegate_.calls.clear();
    MakeSession();
    vocari::SonderClientConfig config = Config();
    config.speaker_user_index = c.speaker;
    config.face_id_auth_index = c.face;
    // -2 leaves the impersonation info out altogether, while -1 sends it without a usable index.
    // Both have to end as "Unknown".
    if (c.impersonation != -2) {
      config.has_impersonation_id_info = true;
      config.impersonation_id_info.set_auth_index(c.impersonation);
    }
    ASSERT_TRUE(session_->Start(config));
    // Cancelling is the quickest way to the user id, which appears only in the done notification.
    // That notification is posted, so the tasks have to run before the calls are compared.
    ASSERT_TRUE(session_->Cancel(false, true));
    env_.RunUntilIdle();
    EXPECT_THAT(delegate_.calls, ElementsAre("asr_complete", "stopping", "done:0:DONT_REOPEN:" + c.user));
  }
}

// Without a network the turn still starts and ends in the regular way, but Start returns null and
// no transport is created. The failure is told to the host, published as an event and then spoken
// by a clip.
TEST_F(SonderSessionTest, StartWhileConnectingReportsWifiAndPlaysTheClip) {
  turn_.checker.status = net::ConnectionStatus::CONNECTING;
  MakeSession();
  vocari::SonderClientConfig config = Config();
  config.experiment_ids = {"exp-a"};
  EXPECT_EQ(session_->Start(config), nullptr);
  EXPECT_EQ(factory_.created_count(), 0);
  // The 2 proves the order: the turn start and the experiment id were out, and the
  // COMMUNICATION_ERROR at index 2 was not.
  EXPECT_THAT(manager_delegate_.notified, ElementsAre(std::make_pair(1, size_t{2})));
  std::vector<test::SeenEvent> events = turn_.TakeEvents();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].type, Event::CONVERSATION_TURN_STARTED);
  EXPECT_EQ(events[1].type, Event::EXPERIMENT_ID);
  EXPECT_EQ(events[2].type, Event::COMMUNICATION_ERROR);
  EXPECT_EQ(events[2].first_value, 1);
  EXPECT_EQ(events[2].text, "Start() called with Wi-Fi disconnected.");
  EXPECT_EQ(events[3].type, Event::RESPONDING_WITH_ERROR);
  EXPECT_EQ(turn_.resource_manager->requested.back(), 1005);
  // The clip is still playing, and the turn must not be reported as done before it ends. PlayOut
  // finishes the clip, and the remaining two events and the done call follow.
  EXPECT_EQ(delegate_.Count("done:0:DONT_REOPEN:user-1"), 0);
  turn_.PlayOut(0);
  EXPECT_THAT(turn_.TakeEventTypes(),
              ElementsAre(Event::FINISHED_RESPONDING, Event::CONVERSATION_TURN_FINISHED));
  EXPECT_THAT(delegate_.calls, ElementsAre("asr_complete", "stopping", "done:0:DONT_REOPEN:user-1"));
  EXPECT_EQ(session_->turn_resolution(), 6);
}

// An empty token list stops the turn only when a token is required and |auth_error| is 0. A
// non-zero |auth_error| lets the turn start without a token, and so does a configuration that
// needs none.
TEST_F(SonderSessionTest, AuthenticationCheck) {
  struct Case {
    int auth_error;
    bool requires_auth;
    bool starts;
  };
  const Case cases[] = {{5, true, true}, {2, true, true}, {6, true, true},
                        {0, true, false}, {0, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.auth_error);
    manager_delegate_.notified.clear();
    // With error clips off, a refused turn ends at once with CANCELLED, so the test does not have
    // to play anything out.
    MakeSession(true, /*error_tts=*/false);
    vocari::SonderClientConfig config = Config();
    config.access_tokens.clear();
    config.auth_error = c.auth_error;
    config.requires_auth = c.requires_auth;
    EXPECT_EQ(session_->Start(config) != nullptr, c.starts);
    std::vector<test::SeenEvent> events = turn_.TakeEvents();
    if (c.starts) {
      // Only CONVERSATION_TURN_STARTED is expected, as the transport has not reported a
      // connection. The session is left running and is destroyed by the next MakeSession.
      EXPECT_EQ(events.size(), 1u);
      EXPECT_TRUE(manager_delegate_.notified.empty());
    } else {
      ASSERT_EQ(events.size(), 4u);
      EXPECT_EQ(events[1].type, Event::COMMUNICATION_ERROR);
      EXPECT_EQ(events[1].first_value, 2);
      EXPECT_EQ(events[1].text, "Auth manager could not fetch token");
      EXPECT_EQ(events[2].type, Event::CANCELLED);  // Error clips are off here.
      EXPECT_EQ(events[3].type, Event::CONVERSATION_TURN_FINISHED);
      EXPECT_EQ(events[3].first_value, 6);
    }
  }
}

// Checks how a failure from the service or the transport is turned into an event, a host
// notification and, for some codes, a spoken clip. Transport codes arrive as text: "14" becomes
// 14, and "UNAVAILABLE" becomes 0 with a log line, yet the turn fails in the same way. The code
// -74005 plays no clip although clips are enabled.
TEST_F(SonderSessionTest, ServiceAndTransportErrors) {
  struct Case {
    const char* name;
    std::function<void(vocari::test::ScriptedTransport*)> fail;
    int32_t event;
    int32_t code;
    std::string text;
    bool clip;
    const char* line;
  };
  const Case cases[] = {
      {"sonder error",
       [](vocari::test::ScriptedTransport* t) {
         t->Respond(vocari::test::StatusResponse(sonder::SONDER_STATUS_DONE_ERROR, 42));
       },
       Event::SONDER_ERROR, 42, "", true, "Session: Detected Sonder error: 42"},
      {"suppressed code",
       [](vocari::test::ScriptedTransport* t) { t->Error("-74005", "stream reset"); },
       Event::COMMUNICATION_ERROR, -74005, "stream reset", false,
       "Session: Detected communication error: stream reset, error code= -74005"},
      {"numeric code", [](vocari::test::ScriptedTransport* t) { t->Error("14", "unavailable"); },
       Event::COMMUNICATION_ERROR, 14, "unavailable", true, ""},
      {"code that is no number",
       [](vocari::test::ScriptedTransport* t) { t->Error("UNAVAILABLE", "gone"); },
       Event::COMMUNICATION_ERROR, 0, "gone", true, "Cannot convert error code to int."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    manager_delegate_.notified.clear();
    // Start publishes one event into this emptied list, so the count of 1 in the notification
    // below means that only the turn start came before it.
    delegate_.published.clear();
    MakeSession();
    ASSERT_TRUE(session_->Start(Config()));
    turn_.TakeEvents();
    c.fail(factory_.last());
    env_.RunUntilIdle();
    EXPECT_TRUE(log_.Contains(c.line));
    // The host hears of the error before the event is published.
    EXPECT_THAT(manager_delegate_.notified, ElementsAre(std::make_pair(c.code, size_t{1})));
    std::vector<test::SeenEvent> events = turn_.TakeEvents();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].type, c.event);
    EXPECT_EQ(events[0].first_value, c.code);
    EXPECT_EQ(events[0].text, c.text);
    // A failed turn goes one of two ways: it plays a clip and stays open until the clip ends, or
    // it publishes CANCELLED and ends at once.
    EXPECT_EQ(events[1].type, c.clip ? Event::RESPONDING_WITH_ERROR : Event::CANCELLED);
    // Outputs of earlier cases stay in the provider, so the clip of this case is the newest one,
    // at the last index.
    if (c.clip)
      turn_.PlayOut(turn_.output_provider->output_count() - 1);
    EXPECT_EQ(session_->state(), SonderSession::State::DONE);
    EXPECT_EQ(session_->turn_resolution(), 6);
  }
}

// The session has two separate limits: one for no data of any kind, the other for data that leads
// to no callback. The first part lets everything fall silent. The second keeps heartbeats coming,
// so that only the second limit can be reached.
TEST_F(SonderSessionTest, SilenceFromTheServiceTimesOut) {
  // The client's own data timeout.
  MakeSession(true, false);
  ASSERT_TRUE(session_->Start(Config()));
  factory_.last()->ConnectionUp();
  // The limit lies between 19 s and 21 s. The step of 2 s leaves room for several ticks of the 500
  // ms watchdog, which is what notices the silence.
  env_.FastForwardBy(base::Seconds(19));
  EXPECT_EQ(session_->state(), SonderSession::State::RUNNING);
  env_.FastForwardBy(base::Seconds(2));
  EXPECT_TRUE(log_.Contains("Session: Sonder connection has timed out: No data from Sonder"));
  EXPECT_EQ(session_->turn_resolution(), 6);
  EXPECT_EQ(session_->state(), SonderSession::State::DONE);
  // The turn ends with its own timeout: the client leaves the silence to the session.
  EXPECT_FALSE(log_.Contains("No data from the speech service"));
  EXPECT_THAT(turn_.TakeEventTypes(), ::testing::Contains(Event::TIMEOUT_ERROR));

  // Data keeps coming (heartbeats), but no callback for 60 s.
  log_.Clear();
  turn_.TakeEvents();
  MakeSession(true, false);
  ASSERT_TRUE(session_->Start(Config()));
  factory_.last()->ConnectionUp();
  env_.RunUntilIdle();
  // The heartbeats come every 10 s, well inside the data limit. After five of them 50 s have
  // passed: 9 s more make 59 s and the session still runs, one more second makes 60 s and it
  // stops. The last heartbeat is then only 10 s old, so the data limit cannot be the cause.
  for (int i = 0; i < 5; ++i) {
    env_.FastForwardBy(base::Seconds(10));
    Respond(vocari::test::HeartbeatResponse(i, 1000 * i));
  }
  env_.FastForwardBy(base::Seconds(9));
  EXPECT_EQ(session_->state(), SonderSession::State::RUNNING);
  env_.FastForwardBy(base::Seconds(1));
  EXPECT_TRUE(log_.Contains(
      "Sonder connection has timed out: No speech recognition data from vocari server"));
  EXPECT_FALSE(log_.Contains("No data from Sonder"));
  std::vector<int32_t> types = turn_.TakeEventTypes();
  // CANCELLED follows the timeout because error clips are off. With clips on, the turn would wait
  // for one to play.
  EXPECT_THAT(types, ElementsAre(Event::CONVERSATION_TURN_STARTED, Event::SONDER_CONNECTION_UP,
                                 Event::TIMEOUT_ERROR, Event::CANCELLED,
                                 Event::CONVERSATION_TURN_FINISHED));
}

// Ends turns that play no speech and checks which closing events and which resolution they get.
// All of them count as successful, even those whose request the service called invalid.
TEST_F(SonderSessionTest, HowTheTurnEnds) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> outputs;
    bool with_tts;
    std::vector<int32_t> tail;  // Events after the final result.
    int32_t resolution;
    std::string done;
  };
  // Two resolutions occur: 5 when nothing was spoken, and 2 when the service gave an
  // invalid-request reason. The row "mistrigger with a timeout" has two reasons in one output and
  // gets one event for each, in their order, but a single resolution. The row "magic mic" keeps 5,
  // because a requested reopen does not count as a spoken answer.
  const Case cases[] = {
      {"no TTS and no output", {}, true,
       {Event::FINISHED_WITHOUT_RESPONDING, Event::CONVERSATION_TURN_FINISHED}, 5,
       "done:1:DONT_REOPEN:user-1"},
      {"output without TTS queue", {{"test.OK"}}, false,
       {Event::FINISHED_WITHOUT_RESPONDING, Event::CONVERSATION_TURN_FINISHED}, 5,
       "done:1:DONT_REOPEN:user-1"},
      {"hotword timeout", {{"reason:3"}}, true,
       {Event::HOTWORD_TIMEOUT, Event::CONVERSATION_TURN_FINISHED}, 2, "done:1:DONT_REOPEN:user-1"},
      {"mistrigger with a timeout", {{"reason:1", "reason:3"}}, true,
       {Event::HOTWORD_MISTRIGGER, Event::HOTWORD_TIMEOUT, Event::CONVERSATION_TURN_FINISHED}, 2,
       "done:1:DONT_REOPEN:user-1"},
      {"magic mic", {{"mic:1:2"}}, true,
       {Event::FINISHED_WITHOUT_RESPONDING, Event::CONVERSATION_TURN_FINISHED}, 5,
       "done:1:MAGIC_MIC:user-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    delegate_.calls.clear();
    MakeSession(c.with_tts);
    ASSERT_TRUE(session_->Start(Config()));
    for (const auto& ops : c.outputs)
      Respond(Output(ops));
    Respond(vocari::test::StatusResponse(sonder::SONDER_STATUS_DONE_SUCCESS));
    std::vector<test::SeenEvent> events = turn_.TakeEvents();
    std::vector<int32_t> types;
    for (const test::SeenEvent& e : events) {
      // The output handler publishes events of its own in the same stream. They are left out,
      // along with the turn start, so that the table lists only how the session closes the turn.
      if (e.source != "VocariOutputHandler" && e.type != Event::CONVERSATION_TURN_STARTED)
        types.push_back(e.type);
    }
    EXPECT_EQ(types, c.tail);
    EXPECT_EQ(events.back().first_value, c.resolution);
    EXPECT_EQ(delegate_.calls.back(), c.done);
    // The comparison works both ways: the log line has to appear when no output came and must be
    // absent when one did.
    EXPECT_EQ(log_.Contains("Session: Received Sonder response without VocariOutput"),
              c.outputs.empty());
  }
}

// The same spoken turn with three different follow-ups. Reopen type 2 gives MAGIC_MIC and type 0
// gives OTHER. A reconnect also unblocks the background UI but does not ask for the microphone.
TEST_F(SonderSessionTest, ReopenResolutions) {
  struct Case {
    const char* op;
    std::string done;
  };
  const Case cases[] = {{"mic:1:2", "done:1:MAGIC_MIC:user-1"},
                        {"mic:1:0", "done:1:OTHER:user-1"},
                        {"client.RECONNECT", "done:1:DONT_REOPEN:user-1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    delegate_.calls.clear();
    MakeSession();
    ASSERT_TRUE(session_->Start(Config()));
    Respond(Output({c.op, "tts.OUTPUT"}));
    Respond(vocari::test::TtsResponse("speech", true));
    Respond(vocari::test::StatusResponse(sonder::SONDER_STATUS_DONE_SUCCESS));
    const std::vector<test::SeenEvent> events = turn_.TakeEvents();
    EXPECT_EQ(events.back().type, Event::CONVERSATION_TURN_FINISHED);
    // A turn that spoke ends with resolution 1 if the microphone is to reopen and with 0 if it is
    // not.
    EXPECT_EQ(events.back().first_value, c.done == "done:1:DONT_REOPEN:user-1" ? 0 : 1);
    // "unblock" comes before "foreground" because the output is handled when it arrives, ahead of
    // the first speech chunk.
    EXPECT_THAT(delegate_.calls,
                ElementsAre("asr_complete", "unblock", "foreground", c.done));
  }
}

// A lost election does not end the turn by itself: the exchange is still open after the decision,
// or the next Respond would fail. The turn is given up with the final recognition result, which is
// not published as FINAL_SPEECH_RECOGNITION because another device answers.
TEST_F(SonderSessionTest, ElectionLossBeforeAnOutput) {
  MakeSession();
  vocari::SonderClientConfig config = Config();
  config.has_device_selection_input = true;
  ASSERT_TRUE(session_->Start(config));
  Respond(vocari::test::DecisionResponse(false, "election-1"));
  EXPECT_TRUE(log_.Contains("Session: Multi hotword election winning state: 0"));
  Respond(vocari::test::FinalResponse("not for us"));
  EXPECT_THAT(turn_.TakeEventTypes(),
              ElementsAre(Event::CONVERSATION_TURN_STARTED, Event::DEVICE_NOT_SELECTED,
                          Event::MULTI_HOTWORD_ELECTION_LOSS, Event::CANCELLED,
                          Event::CONVERSATION_TURN_FINISHED));
  EXPECT_EQ(session_->turn_resolution(), 5);
  EXPECT_THAT(delegate_.calls, ElementsAre("asr_complete", "stopping", "done:0:DONT_REOPEN:user-1"));
}

// Once an output has been processed, a lost election can no longer take the turn away. The loss is
// published, but the final result is reported as usual and no closing event appears.
TEST_F(SonderSessionTest, ElectionLossAfterAnOutputOnlyWarns) {
  MakeSession();
  vocari::SonderClientConfig config = Config();
  config.has_device_selection_input = true;
  ASSERT_TRUE(session_->Start(config));
  // The held operation and the announced further output both keep the turn open while the decision
  // arrives.
  Respond(Output({"test.HOLD"}, true));
  Respond(vocari::test::DecisionResponse(false, "election-1"));
  Respond(vocari::test::FinalResponse("still ours"));
  EXPECT_TRUE(log_.Contains("Cannot change execution mode: VocariOutput has been processed."));
  EXPECT_THAT(turn_.TakeEventTypes(),
              ElementsAre(Event::CONVERSATION_TURN_STARTED, Event::DEVICE_NOT_SELECTED,
                          Event::FINAL_SPEECH_RECOGNITION));
  module_.Release(OK);
}

// A winning device sends ducking messages to the others only while its TTS queue holds audio
// focus. The same decision is therefore delivered twice, first without the focus and then with it.
TEST_F(SonderSessionTest, WinnerRegistersItsDuckingSenderOnTheTtsFocus) {
  // The channel gets the test's own task runner, so the ducking work runs in the same loop as the
  // session and is finished when RunUntilIdle returns.
  channel_ = std::make_unique<LocalMessageChannel>(
      env_.GetMainThreadTaskRunner(), base::MakeRefCounted<net::IOBufferPool>(256), nullptr);
  ducking_ = std::make_unique<MultiDeviceDucking>(channel_.get(), &tracker_,
                                                  turn_.audio_output_manager.get());
  MakeSession();
  vocari::SonderClientConfig config = Config();
  config.has_device_selection_input = true;
  ASSERT_TRUE(session_->Start(config));
  sonder::SonderResponse decision = vocari::test::DecisionResponse(true, "election-2");
  decision.MutableExtension(sonder::device_selection_decision)->add_receivers()->set_host_fragment(
      "0.0.0.3");
  // Without the TTS focus nothing is registered.
  Respond(decision);
  EXPECT_FALSE(log_.Contains("Start ducking sender"));
  tts_queue_->EnsureAudioFocus(turn_.audio_output_manager.get());
  Respond(decision);
  EXPECT_TRUE(log_.Contains("Start ducking sender for election-2, timeout = 1 s"));
  EXPECT_FALSE(log_.Contains("Stop ducking sender"));
  // Taking the focus out of the queue and dropping it ends the sender's life. The stop is seen
  // only after the pending tasks have run.
  tts_queue_->TakeAudioFocus().reset();
  env_.RunUntilIdle();
  EXPECT_TRUE(log_.Contains("Stop ducking sender for election-2"));
}

// The trigger source alone decides on the client type. In this flow speech capture goes on while
// outputs arrive, so "asr_complete" has to wait for the output that announces no more.
TEST_F(SonderSessionTest, StorybookTurnUsesTheLongFormClient) {
  MakeSession();
  vocari::SonderClientConfig config = Config();
  config.trigger_source = AsrTriggerSource::STORYBOOKS;
  vocari::SonderClientInterface* client = session_->Start(config);
  ASSERT_TRUE(client);
  EXPECT_TRUE(dynamic_cast<vocari::LongformSonderClient*>(client));
  factory_.last()->ConnectionUp();
  Respond(Output({"test.OK"}, true));
  EXPECT_EQ(delegate_.Count("asr_complete"), 0);
  Respond(Output({"test.OK"}, false));
  EXPECT_EQ(delegate_.Count("asr_complete"), 1);
  EXPECT_TRUE(log_.Contains(
      "In storybooks flow and all vocari output are received, notifying asr complete."));
  session_.reset();
  env_.RunUntilIdle();
}

// Covers Cancel in each state of a session. "new" is refused and leaves no trace. "stopping"
// accepts the call but changes nothing: the resolution stays 3 from the first, ordinary cancel,
// although the second call is a barge-in, which would give 4.
TEST_F(SonderSessionTest, CancelTable) {
  struct Case {
    const char* name;
    bool start;
    bool stop_first;
    bool ordinary;
    bool result;
    std::vector<int32_t> events;
    int32_t resolution;
  };
  const Case cases[] = {
      {"new", false, false, true, false, {}, 0},
      {"stopping", true, true, false, true, {Event::CONVERSATION_TURN_FINISHED}, 3},
      {"ordinary", true, false, true, true,
       {Event::CANCELLED, Event::CANCELLED, Event::CONVERSATION_TURN_FINISHED}, 3},
      {"barge-in", true, false, false, true,
       {Event::CANCELLED_BY_BARGE_IN, Event::CANCELLED, Event::CONVERSATION_TURN_FINISHED}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeSession();
    if (c.start) {
      ASSERT_TRUE(session_->Start(Config()));
      // A running action keeps the handler busy, so the session stays in STOPPING.
      Respond(Output({"test.HOLD"}, true));
    }
    if (c.stop_first) {
      ASSERT_TRUE(session_->Cancel(false, true));
    }
    // Drops the events of the start and of a first cancel, so the comparison below sees only what
    // the tested call and the release bring.
    turn_.TakeEvents();
    EXPECT_EQ(session_->Cancel(false, c.ordinary), c.result);
    // The session leaves STOPPING when the held operation ends. CONVERSATION_TURN_FINISHED, the
    // last event of the started rows, depends on this call.
    module_.Release(CANCELLED);
    EXPECT_EQ(turn_.TakeEventTypes(), c.events);
    EXPECT_EQ(session_->turn_resolution(), c.resolution);
    // A finished session refuses a cancel.
    if (c.start) {
      EXPECT_FALSE(session_->Cancel(false, true));
    }
  }
}

// Three kinds of late input are refused: an output after the one marked as last, speech after the
// end and an output after the end. None of them may reach the queue or the action processor, or
// cause a second done notification.
TEST_F(SonderSessionTest, LateInputIsDropped) {
  MakeSession();
  ASSERT_TRUE(session_->Start(Config()));
  // This output says that no more will follow, which makes the next one extra even though the
  // first is still being worked on.
  Respond(Output({"test.HOLD", "tts.OUTPUT"}, false));
  Respond(Output({"test.OK"}, false));
  EXPECT_TRUE(log_.Contains("Session: Ignoring extra VocariOutput"));
  module_.Release(OK);
  // The output announced speech, so the turn stays open after the release until this utterance is
  // complete. It then ends without waiting for a status from the service.
  Respond(vocari::test::TtsResponse("speech", true));
  EXPECT_EQ(session_->state(), SonderSession::State::DONE);
  // Calls the session directly, as a callback that comes after the end would.
  session_->OnCompleteTtsResult(vocari::TtsResult{"late", {}});
  EXPECT_TRUE(log_.Contains("Session: Received TTS after processing final result"));
  session_->OnVocariOutput(sonder::VocariOutput());
  EXPECT_TRUE(log_.Contains("Session: Received VocariOutput after processing final result"));
  EXPECT_EQ(tts_queue_->GetPushedCount(), 1);
  EXPECT_THAT(module_.executed, ElementsAre(std::string("test.HOLD|user-1||") + kActivity,
                                            std::string("tts.OUTPUT|user-1||") + kActivity));
  env_.RunUntilIdle();
  EXPECT_EQ(delegate_.Count("done:1:DONT_REOPEN:user-1"), 1);
}

// The state becomes DONE inside the call, while the notification is only posted. Destroying the
// session in between invalidates its weak pointer, so the queued task does nothing and the
// delegate hears nothing.
TEST_F(SonderSessionTest, DestructionBeforeThePostedDoneGivesNoCallback) {
  MakeSession();
  ASSERT_TRUE(session_->Start(Config()));
  env_.RunUntilIdle();
  // Called directly and not through Respond, which would run the posted notification at once.
  session_->OnSonderDoneSuccess();
  ASSERT_EQ(session_->state(), SonderSession::State::DONE);
  session_.reset();
  env_.RunUntilIdle();
  EXPECT_EQ(delegate_.Count("done:1:DONT_REOPEN:user-1"), 0);
}

// An owner that drops a running session gets a log warning but no callback, not even "stopping" or
// "asr_complete".
TEST_F(SonderSessionTest, DestroyingARunningSessionWarns) {
  MakeSession();
  ASSERT_TRUE(session_->Start(Config()));
  session_.reset();
  env_.RunUntilIdle();
  EXPECT_TRUE(log_.Contains("Session: Destroying SonderSession before DoneCallback has been run"));
  EXPECT_THAT(delegate_.calls, IsEmpty());
}

// The first output announces another one that never comes. The end of the exchange counts for more
// than that promise, so the turn finishes with the one output it has instead of waiting.
TEST_F(SonderSessionTest, AnExchangeThatEndsBeforeItsAnnouncedOutputsStillFinishes) {
  MakeSession();
  ASSERT_TRUE(session_->Start(Config()));
  Respond(Output({"test.OK"}, /*has_more=*/true));
  Respond(vocari::test::StatusResponse(sonder::SONDER_STATUS_DONE_SUCCESS));
  EXPECT_TRUE(log_.Contains("The exchange ended before the last VocariOutput; finishing with 1 output(s)"));
  EXPECT_EQ(session_->state(), SonderSession::State::DONE);
  env_.RunUntilIdle();
  EXPECT_EQ(delegate_.calls.back(), "done:1:DONT_REOPEN:user-1");
}

// Its outputs handled, the session waits for the speech they announced; the
// connection then fails. The handler had nothing left to do before the stop, so the
// stop itself must end the turn.
TEST_F(SonderSessionTest, AFailureWhileAnnouncedSpeechIsDueStillEndsTheTurn) {
  MakeSession(/*with_tts=*/true, /*error_tts=*/false);
  ASSERT_TRUE(session_->Start(Config()));
  Respond(Output({"tts.OUTPUT"}));
  // The operation itself is finished, so the announced speech is the only thing that keeps the
  // turn running.
  ASSERT_EQ(session_->state(), SonderSession::State::RUNNING);
  // This code plays no error clip, so nothing that runs later could end the turn in place of the
  // stop.
  factory_.last()->Error("-74005", "stream reset");
  env_.RunUntilIdle();
  EXPECT_EQ(session_->state(), SonderSession::State::DONE) << session_->DebugString();
  ASSERT_FALSE(delegate_.calls.empty());
  EXPECT_EQ(delegate_.calls.back().rfind("done:0:", 0), 0u) << delegate_.calls.back();
}

// A service that sends answer after answer with no output to play them: the turn's
// queue takes them up to its cap, or up to what the cap of all queues leaves, then
// the turn fails as on a transport error. Another queue's speech stays.
TEST_F(SonderSessionTest, SpeechPastTheQueueCapsEndsTheTurn) {
  constexpr size_t kAnswer = 1000;
  struct Case {
    const char* name;
    size_t held_elsewhere;  // What another queue of the cache holds.
    int32_t taken;          // Answers the turn's queue takes.
    const char* line;
  };
  // Four answers per queue, six in all.
  const Case cases[] = {
      {"the queue's own cap", 0, 4,
       "TTS chunk of 1000 bytes refused: the queue would hold more than 4000 bytes"},
      {"the cap of all queues", 3 * kAnswer, 3,
       "TTS chunk of 1000 bytes refused: the TTS queues would hold more than 6000 bytes in all"},
  };
  // With 1000 bytes per answer, the first case fills its queue with four, and a fifth would make
  // 5000 against a cap of 4000. In the second case another queue already holds 3000 bytes: three
  // answers bring the total to 6000, and a fourth would make 7000 against the common cap of 6000.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    manager_delegate_.notified.clear();
    delegate_.published.clear();
    delegate_.calls.clear();
    // The session borrows the queue and the queue belongs to the cache, so both have to be gone
    // before the cache is replaced.
    session_.reset();
    tts_queue_.reset();
    turn_.tts_queue_cache = std::make_unique<TtsQueueCache>(4 * kAnswer, 6 * kAnswer);
    tts_queue_ = TtsQueue::Create(turn_.tts_queue_cache.get(), kActivity);
    std::unique_ptr<TtsQueue> other = TtsQueue::Create(turn_.tts_queue_cache.get(), "other");
    ASSERT_TRUE(other->Push(std::string(c.held_elsewhere, 'o')));
    MakeSession();
    ASSERT_TRUE(session_->Start(Config()));
    turn_.TakeEvents();

    int sent = 0;
    // The loop normally ends because the session leaves RUNNING. The bound of 50 makes the test
    // fail on the counts, and not hang, if no cap applies.
    while (factory_.last() && session_->state() == SonderSession::State::RUNNING && sent < 50) {
      Respond(vocari::test::TtsResponse(std::string(kAnswer, 'a'), true));
      ++sent;
    }
    // The refused answer was sent as well, hence one more than the queue took.
    EXPECT_EQ(sent, c.taken + 1);
    EXPECT_EQ(tts_queue_->GetPushedCount(), c.taken);
    EXPECT_TRUE(log_.Contains(c.line));
    EXPECT_TRUE(log_.Contains("Session: Detected communication error: The queued speech is too "
                              "large., error code= RESOURCE_EXHAUSTED"));
    // The exchange with the service is over.
    EXPECT_EQ(factory_.last(), nullptr);
    // "RESOURCE_EXHAUSTED" is not a number, so the host gets code 0, as for other codes that
    // cannot be converted.
    EXPECT_THAT(manager_delegate_.notified, ElementsAre(std::make_pair(0, size_t{1})));
    std::vector<test::SeenEvent> events = turn_.TakeEvents();
    std::vector<int32_t> types;
    for (const test::SeenEvent& e : events)
      types.push_back(e.type);
    EXPECT_THAT(types, ElementsAre(Event::COMMUNICATION_ERROR, Event::RESPONDING_WITH_ERROR));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].text, "The queued speech is too large.");
    turn_.PlayOut(turn_.output_provider->output_count() - 1);
    EXPECT_EQ(session_->state(), SonderSession::State::DONE);
    EXPECT_EQ(session_->turn_resolution(), 6);
    EXPECT_EQ(delegate_.calls.back(), "done:0:DONT_REOPEN:user-1");
    // The failed turn leaves none of its own speech in the cache, and the bytes of the other queue
    // are untouched: 0 in the first case, 3000 in the second.
    EXPECT_EQ(turn_.tts_queue_cache->queued_bytes(), c.held_elsewhere);
    session_.reset();
    other.reset();
    tts_queue_.reset();
  }
}

// Outputs and decisions as a faulty or hostile service might send them: interactions
// without operations, arguments that do not parse, unknown invalid-request reasons,
// bad host fragments, missing uuids, wild timeouts. Every turn must end.
TEST_F(SonderSessionTest, MalformedServiceInputNeverCrashesOrHangsATurn) {
  channel_ = std::make_unique<LocalMessageChannel>(
      env_.GetMainThreadTaskRunner(), base::MakeRefCounted<net::IOBufferPool>(256), nullptr);
  ducking_ = std::make_unique<MultiDeviceDucking>(channel_.get(), &tracker_,
                                                  turn_.audio_output_manager.get());
  // The seed is fixed and the generator is defined by the C++ standard, so every run draws the
  // same inputs and a failing turn number can be reached again.
  std::mt19937 random(20261216);
  // Returns a value from 0 to n - 1, and |n| has to be positive. Most choices below are odds:
  // pick(3) == 0 is true about once in three draws, a plain pick(3) about twice.
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  // From 0 to 11 bytes of any value, so texts, audio and serialized arguments can be empty, hold
  // zero bytes or be no valid encoding.
  auto bytes = [&]() {
    std::string out(static_cast<size_t>(pick(12)), '\0');
    for (char& c : out)
      c = static_cast<char>(random());
    return out;
  };
  const std::vector<std::string> names = {"tts.OUTPUT", "mic.UPDATE", "client.RECONNECT",
                                          "test.OK", "test.FAIL", "unknown.OP", ""};
  const std::vector<std::string> fragments = {"", "bogus", "0.0.0.5", "::1", "999.1.1.1",
                                              "0.0.0.0.0"};
  // Builds an output of up to three interactions, each of which may lack its id, its content or
  // its operation.
  auto random_output = [&]() {
    sonder::VocariOutput output;
    vocari::api::ConversationDelta* delta = output.mutable_conversation_delta();
    const int interactions = pick(4);
    for (int i = 0; i < interactions; ++i) {
      vocari::api::Interaction* interaction = delta->add_interactions();
      // Ids are left out half of the time and otherwise drawn from 0 to 2, so missing and repeated
      // ids both occur within one output.
      if (pick(2))
        interaction->set_interaction_id(pick(3));
      if (pick(5) == 0)
        continue;  // No side at all.
      vocari::api::VocariInteraction* vocari = interaction->mutable_vocari_interaction();
      // Writes the field in wire form: byte 8 is the tag of field 1 as a varint, and the next byte
      // is its value. Parsing raw bytes is a way to bring in numbers that the enum does not
      // define, as a service could.
      if (pick(3) == 0) {
        // Reason values 0 to 9 on the wire, valid or not.
        vocari->mutable_response_for_invalid_request()->ParseFromString(
            std::string("\x08", 1) + static_cast<char>(pick(10)));
      }
      if (pick(4) == 0)
        continue;  // No operation.
      vocari::api::ClientOp* op = vocari->mutable_client_op();
      op->set_name(names[static_cast<size_t>(pick(static_cast<int>(names.size())))]);
      const int args = pick(3);
      for (int a = 0; a < args; ++a) {
        vocari::api::ProtobufMapEntry* entry = op->mutable_args()->add_entries();
        // Two of the three kinds pair a known key with its matching type name, so the random bytes
        // get past the lookup and reach the argument parser. The third has an unknown key and
        // type.
        const int kind = pick(3);
        entry->set_key(kind == 0 ? "speech_output_args" : kind == 1 ? "mic_behavior_args" : "x");
        entry->mutable_value()->set_type_name(
            kind == 0 ? "vocari.api.client_op.SpeechOutputArgs"
                      : kind == 1 ? "vocari.api.client_op.MicBehaviorArgs" : "nothing");
        entry->mutable_value()->set_value(bytes());
      }
    }
    if (pick(3) == 0) {
      vocari::api::ProtobufMapEntry* entry = delta->mutable_conversation_params()->add_entries();
      entry->set_key("vcri.request.logging.params");
      entry->mutable_value()->set_type_name("vocari.api.params.RequestLoggingParams");
      entry->mutable_value()->set_value(bytes());
    }
    if (pick(4) == 0)
      delta->set_conversation_terminated(true);
    output.set_has_more_output(pick(2) == 0);
    return Wrap(output);
  };
  // Builds an election decision that is won or lost, with a missing, empty or present ducking id
  // and up to two peers. The timeout, when set, can be any 32-bit value, negative ones included.
  auto random_decision = [&]() {
    sonder::SonderResponse response = vocari::test::DecisionResponse(pick(2) == 0);
    sonder::DeviceSelectionDecision* decision =
        response.MutableExtension(sonder::device_selection_decision);
    if (pick(3))
      decision->set_ducking_id(pick(2) ? "uuid" : "");
    const int peers = pick(3);
    for (int p = 0; p < peers; ++p) {
      const std::string& fragment =
          fragments[static_cast<size_t>(pick(static_cast<int>(fragments.size())))];
      (pick(2) ? decision->add_receivers() : decision->add_senders())->set_host_fragment(fragment);
    }
    if (pick(2))
      decision->set_ducking_timeout_ms(static_cast<int32_t>(random()));
    return response;
  };

  for (int turn = 0; turn < 150; ++turn) {
    SCOPED_TRACE(turn);
    delegate_.calls.clear();
    // Outputs pile up in the provider over the 150 turns. This index marks where those of the
    // current turn begin.
    const size_t first_output = turn_.output_provider->output_count();
    tts_queue_ = TtsQueue::Create(turn_.tts_queue_cache.get(), kActivity);
    // In about half of the turns the queue holds audio focus, which a winning decision needs
    // before it starts a ducking sender.
    if (pick(2))
      tts_queue_->EnsureAudioFocus(turn_.audio_output_manager.get());
    // Each draw in a statement of its own: the order in which a call's arguments are
    // evaluated differs between compilers and targets, and so would the inputs.
    const bool with_tts = pick(4) != 0;
    const bool error_tts = pick(2) == 0;
    MakeSession(with_tts, error_tts);
    vocari::SonderClientConfig config = Config();
    config.has_device_selection_input = pick(2) == 0;
    if (pick(6) == 0)
      config.trigger_source = AsrTriggerSource::STORYBOOKS;
    ASSERT_TRUE(session_->Start(config));
    const int steps = 1 + pick(8);
    // A step can end the turn, and Respond fails without an open exchange, so last() is checked
    // before each one.
    for (int step = 0; step < steps && factory_.last(); ++step) {
      // Cases 0 and 5 both send an output, which makes outputs twice as likely as any other
      // message.
      switch (pick(7)) {
        case 0: Respond(random_output()); break;
        case 1: Respond(random_decision()); break;
        case 2: {
          const std::string audio = bytes();
          const bool end_of_data = pick(2) == 0;
          Respond(vocari::test::TtsResponse(audio, end_of_data));
          break;
        }
        case 3: Respond(vocari::test::FinalResponse(bytes())); break;
        case 4: Respond(vocari::test::EndpointerResponse(pick(4))); break;
        case 5: Respond(random_output()); break;
        case 6: Respond(vocari::test::IntermediateResponse({{bytes()}})); break;
      }
    }
    // If the exchange is still open, it ends in one of three ways: success, a service error or a
    // transport error.
    if (factory_.last()) {
      switch (pick(3)) {
        case 0: Respond(vocari::test::StatusResponse(sonder::SONDER_STATUS_DONE_SUCCESS)); break;
        case 1:
          Respond(vocari::test::StatusResponse(sonder::SONDER_STATUS_DONE_ERROR, pick(100)));
          break;
        case 2:
          factory_.last()->Error(pick(2) ? "-74005" : "UNAVAILABLE", "gone");
          env_.RunUntilIdle();
          break;
      }
    }
    // The watchdog ends what the service left open; error clips play out. Nothing else
    // may keep the turn open.
    env_.FastForwardBy(base::Minutes(2));
    turn_.Settle();
    // The count is read again on every pass, so an output that appears while an earlier one plays
    // is played out too.
    for (size_t n = first_output; n < turn_.output_provider->output_count(); ++n)
      turn_.PlayOut(n);
    turn_.Settle();
    // Collects what the platform saw of this turn's outputs. The text serves only the failure
    // message below, where it shows which output kept a turn open.
    std::string outputs;
    for (size_t n = first_output; n < turn_.output_provider->output_count(); ++n) {
      for (const std::string& e : turn_.output_provider->records()[n]->events())
        outputs += e + ",";
      outputs += ";";
    }
    EXPECT_EQ(session_->state(), SonderSession::State::DONE)
        << session_->DebugString() << " outputs " << first_output << ": " << outputs;
    ASSERT_FALSE(delegate_.calls.empty());
    // Only the prefix is checked, because the random input decides whether a turn succeeds and how
    // it resolves the microphone.
    EXPECT_EQ(delegate_.calls.back().rfind("done:", 0), 0u);
    // The session borrows the TTS queue that the next turn replaces, so it has to go first.
    session_.reset();
    turn_.TakeEvents();
  }
}

// The value 9 has no enumerator, but the cast is well defined because the enum has a fixed
// underlying type. The operator has to print nothing for it.
TEST(MicReopenResolutionTest, Names) {
  const struct {
    MicReopenResolution value;
    const char* name;
  } cases[] = {{MicReopenResolution::DONT_REOPEN, "DONT_REOPEN"},
               {MicReopenResolution::MAGIC_MIC, "MAGIC_MIC"},
               {MicReopenResolution::OTHER, "OTHER"},
               {static_cast<MicReopenResolution>(9), ""}};
  for (const auto& c : cases) {
    std::ostringstream out;
    out << c.value;
    EXPECT_EQ(out.str(), c.name);
  }
}

}  // namespace
}  // namespace vocari_client
