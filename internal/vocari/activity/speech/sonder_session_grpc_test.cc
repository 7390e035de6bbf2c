// One whole turn of the session against the local gRPC stand-in of the speech service
// over TLS: responses, TTS chunks and an output whose "tts.OUTPUT" operation the real
// TTS module plays through the real audio output manager into the scripted platform.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/test/run_loop.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "base/timer/timer.h"
#include "contrib/platform/audio/audio_input.h"
#include "internal/net/base/address_tracker.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/proto/vocari.pb.h"
#include "internal/sonderclient/testing/grpc_standin.h"
#include "internal/sonderclient/testing/response_builders.h"
#include "internal/sonderclient/testing/tls_grpc_standin.h"
#include "internal/sonderclient/transport/grpc_transport_factory.h"
#include "internal/vocari/action/action_processor.h"
#include "internal/vocari/action/common_clock/common_clock_module.h"
#include "internal/vocari/action/common_clock/time_sync_responder.h"
#include "internal/vocari/action/conversation_context.h"
#include "internal/vocari/action/tts/tts_module.h"
#include "internal/vocari/action/tts/tts_queue.h"
#include "internal/vocari/activity/speech/sonder_session.h"
#include "internal/vocari/activity/speech/testing/quiet_network_stand_ins.h"
#include "internal/vocari/activity/speech/testing/speech_turn_test_support.h"
#include "internal/vocari/audio_output/audio_output_manager.h"
#include "internal/vocari/audio_output/testing/fake_audio_output.h"
#include "internal/vocari/controller/testing/fake_vocari_manager_internal.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/tts_args.pb.h"
#include "shared/proto/typed_value.h"

namespace vocari_client {
namespace {

using ::testing::ElementsAre;
using Event = monitoring::SpeechProcessorEvent;
using Step = vocari::test::GrpcStandin::Step;
namespace sonder = speech::sonder;

// The local stand-in over TLS, a real gRPC transport and everything a session needs
// around it; the turn's TTS queue and session are made by StartSession.
class SonderSessionGrpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    tls_standin_ = vocari::test::TlsGrpcStandin::Start(&error);
    ASSERT_TRUE(tls_standin_) << error;
    standin_ = &tls_standin_->standin();
    // After the stand-in: the factory takes the trusted roots as they are now.
    transport_factory_ = vocari::CreateGrpcTransportFactory(vocari::GrpcTransportSettings());
    turn_.users.tokens = {{"user-0", "token-0"}};
  }

  // Makes the turn's TTS queue in the turn's cache and its session (error clips on),
  // and starts the turn as user 0; the client, or null.
  vocari::SonderClientInterface* StartSession() {
    tts_queue_ = TtsQueue::Create(turn_.tts_queue_cache.get(), "activity-1");
    session_ = std::make_unique<SonderSession>(
        &delegate_, "activity-1", "Session", &turn_.runtime, turn_.resource_manager.get(),
        turn_.action_processor.get(), turn_.audio_output_manager.get(), &turn_.users,
        tts_queue_.get(), turn_.conversation_context.get(), true, transport_factory_.get(),
        nullptr);
    vocari::SonderClientConfig config;
    config.is_valid = true;
    config.sonder_grpc_server_uri = standin_->target();
    config.access_tokens = {"token-0"};
    config.speaker_user_index = 0;
    config.request_id = "request-9";
    return session_->Start(config);
  }

  // Runs until the session told its delegate that the turn is over; false after 30 s.
  bool RunUntilDone() {
    return base::test::RunUntil(
        [&] { return !delegate_.calls.empty() && delegate_.calls.back().rfind("done:", 0) == 0; },
        base::Seconds(30));
  }

  base::test::TaskEnvironment env_;
  base::test::ScopedLogCapture log_{getenv("SESSION_TEST_LOG") != nullptr};
  std::unique_ptr<vocari::test::TlsGrpcStandin> tls_standin_;
  vocari::test::GrpcStandin* standin_ = nullptr;
  std::unique_ptr<vocari::TransportFactory> transport_factory_;
  test::TurnEnvironment turn_{&env_};
  test::RecordingSessionDelegate delegate_{&turn_.metrics};
  std::unique_ptr<TtsQueue> tts_queue_;
  std::unique_ptr<SonderSession> session_;
};

TEST_F(SonderSessionGrpcTest, AWholeTurnOverTls) {
  test::FakeVocariManagerInternal internal;
  turn_.runtime.SetVocariManagerInternal(&internal);
  test::NoAddressTracker tracker;
  test::NoAudioInputProvider input;
  auto clock_module = std::make_unique<CommonClockModule>(
      &turn_.checker, &tracker, base::BindRepeating([] { return int64_t{0}; }),
      env_.GetMainThreadTaskRunner(), CommonClockModule::VoicelessSender(),
      std::make_unique<test::NoResponderFactory>());
  auto tts_module = std::make_unique<TtsModule>(
      turn_.tts_queue_cache.get(), turn_.audio_output_manager.get(), clock_module.get(), &input,
      &tracker, &turn_.runtime, nullptr, env_.GetMainThreadTaskRunner());
  turn_.action_processor->RegisterModule(tts_module.get());

  // The answer: a real Opus-in-Ogg clip, sent in two chunks that make one utterance.
  std::string answer;
  ASSERT_TRUE(turn_.resource_manager->GetResource(1001, &answer));
  ASSERT_GT(answer.size(), 100u);
  sonder::VocariOutput output;
  vocari::api::Interaction* interaction = output.mutable_conversation_delta()->add_interactions();
  interaction->set_interaction_id(1);
  vocari::api::ClientOp* op = interaction->mutable_vocari_interaction()->mutable_client_op();
  op->set_name("tts.OUTPUT");
  vocari::api::client_op::SpeechOutputArgs speech;
  speech.set_text("It is noon.");
  vocari::AppendTypedValue("speech_output_args", speech, op->mutable_args()->mutable_entries());
  sonder::SonderResponse output_response = vocari::test::OutputResponse({}, false);
  *output_response.MutableExtension(sonder::vocari_output) = output;
  const size_t half = answer.size() / 2;
  standin_->AddScript({Step::WaitRequests(1), Step::Send(vocari::test::EndpointerResponse(0)),
                       Step::Send(vocari::test::EndpointerResponse(1)),
                       Step::Send(vocari::test::FinalResponse("what time is it")),
                       Step::Send(output_response),
                       Step::Send(vocari::test::TtsResponse(answer.substr(0, half), false)),
                       Step::Send(vocari::test::TtsResponse(answer.substr(half), true)),
                       Step::SendStatus(sonder::SONDER_STATUS_DONE_SUCCESS), Step::Finish(0)});

  vocari::SonderClientInterface* client = StartSession();
  ASSERT_TRUE(client);
  client->SetEndOfAudio();
  client->SendEndOfData();

  // The module plays the answer once it is complete; the platform output is filled
  // until the stream ends. The output appears on the audio output thread, so a tick on
  // this thread makes the wait look again.
  base::RepeatingTimer tick;
  tick.Start(FROM_HERE, base::Milliseconds(20), base::BindRepeating([] {}));
  ASSERT_TRUE(base::test::RunUntil([&] { return turn_.output_provider->output_count() > 0; },
                                   base::Seconds(30)));
  turn_.PlayOut(0);
  ASSERT_TRUE(RunUntilDone());
  EXPECT_EQ(delegate_.calls.back(), "done:1:DONT_REOPEN:user-0");
  EXPECT_EQ(standin_->exchange(0).authorization, "Bearer token-0");
  EXPECT_TRUE(log_.Contains("Playing server-provided TTS 1 of 1, size=" + std::to_string(answer.size())));
  // The decoded answer reached the platform.
  EXPECT_GT(turn_.output_provider->records()[0]->bytes().size(), 4000u);

  std::vector<int32_t> types;
  for (const test::SeenEvent& event : turn_.TakeEvents()) {
    if (event.source != "TtsModule")
      types.push_back(event.type);
  }
  EXPECT_THAT(types, ElementsAre(Event::CONVERSATION_TURN_STARTED, Event::SONDER_CONNECTION_UP,
                                 Event::RECOGNIZING_SPEECH, Event::SPEECH_ENDPOINTED,
                                 Event::WAITING_ON_SERVER, Event::FINAL_SPEECH_RECOGNITION,
                                 Event::VOCARI_OUTPUT_RECEIVED, Event::TTS_RECEIVE_START,
                                 Event::TTS_RECEIVE_END, Event::CONVERSATION_TURN_FINISHED));

  tick.Stop();
  session_.reset();
  tts_queue_.reset();
  turn_.action_processor.reset();
  tts_module.reset();
  clock_module.reset();
  turn_.Settle();
}

// A service that sends answer after answer without end and no output to play them:
// the turn's TTS queue takes them up to its cap, then the turn fails as on a
// transport error, the call is cancelled and memory stops growing.
TEST_F(SonderSessionGrpcTest, AnswersWithoutEndStopAtTheQueueCap) {
  constexpr size_t kAnswer = 4096;
  constexpr int kTaken = 8;
  turn_.tts_queue_cache = std::make_unique<TtsQueueCache>(kTaken * kAnswer, 2 * kTaken * kAnswer);
  // Far more answers than the cap takes: reaching it means nothing stopped them.
  constexpr int kEnough = 400;
  standin_->AddScript(
      {Step::WaitRequests(1),
       Step::SendForever(vocari::test::TtsResponse(std::string(kAnswer, 'a'), true))});
  ASSERT_TRUE(StartSession());

  base::RepeatingTimer tick;
  tick.Start(FROM_HERE, base::Milliseconds(20), base::BindRepeating([] {}));
  ASSERT_TRUE(base::test::RunUntil(
      [&] {
        return session_->state() != SonderSession::State::RUNNING ||
               standin_->exchange(0).sent >= kEnough;
      },
      base::Seconds(30)));
  ASSERT_EQ(session_->state(), SonderSession::State::STOPPING)
      << "still running after " << standin_->exchange(0).sent << " answers";
  EXPECT_EQ(tts_queue_->GetPushedCount(), kTaken);
  EXPECT_TRUE(log_.Contains("TTS chunk of 4096 bytes refused: the queue would hold more than " +
                            std::to_string(kTaken * kAnswer) + " bytes"));
  EXPECT_TRUE(standin_->WaitFor(
      [](const std::vector<vocari::test::GrpcStandin::Exchange>& exchanges) {
        return !exchanges.empty() && exchanges[0].cancelled;
      },
      base::Seconds(20)));

  // The error clip plays, then the turn ends as a failed one.
  ASSERT_TRUE(base::test::RunUntil([&] { return turn_.output_provider->output_count() > 0; },
                                   base::Seconds(30)));
  turn_.PlayOut(turn_.output_provider->output_count() - 1);
  ASSERT_TRUE(RunUntilDone());
  EXPECT_EQ(delegate_.calls.back(), "done:0:DONT_REOPEN:user-0");
  std::vector<int32_t> types;
  for (const test::SeenEvent& event : turn_.TakeEvents())
    types.push_back(event.type);
  EXPECT_THAT(types, ElementsAre(Event::CONVERSATION_TURN_STARTED, Event::SONDER_CONNECTION_UP,
                                 Event::COMMUNICATION_ERROR, Event::RESPONDING_WITH_ERROR,
                                 Event::FINISHED_RESPONDING, Event::CONVERSATION_TURN_FINISHED));

  tick.Stop();
  session_.reset();
  tts_queue_.reset();
  turn_.Settle();
}

}  // namespace
}  // namespace vocari_client
