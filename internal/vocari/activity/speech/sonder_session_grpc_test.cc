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

TEST(SonderSessionGrpcTest, AWholeTurnOverTls) {
  base::test::TaskEnvironment env;
  base::test::ScopedLogCapture log(getenv("SESSION_TEST_LOG") != nullptr);
  std::string error;
  auto tls_standin = vocari::test::TlsGrpcStandin::Start(&error);
  ASSERT_TRUE(tls_standin) << error;
  vocari::test::GrpcStandin* standin = &tls_standin->standin();
  std::unique_ptr<vocari::TransportFactory> transport_factory =
      vocari::CreateGrpcTransportFactory(vocari::GrpcTransportSettings());

  test::TurnEnvironment turn(&env);
  test::FakeVocariManagerInternal internal;
  turn.runtime.SetVocariManagerInternal(&internal);
  test::NoAddressTracker tracker;
  test::NoAudioInputProvider input;
  auto clock_module = std::make_unique<CommonClockModule>(
      &turn.checker, &tracker, base::BindRepeating([] { return int64_t{0}; }),
      env.GetMainThreadTaskRunner(), CommonClockModule::VoicelessSender(),
      std::make_unique<test::NoResponderFactory>());
  auto tts_module = std::make_unique<TtsModule>(
      turn.tts_queue_cache.get(), turn.audio_output_manager.get(), clock_module.get(), &input,
      &tracker, &turn.runtime, nullptr, env.GetMainThreadTaskRunner());
  turn.action_processor->RegisterModule(tts_module.get());
  turn.users.tokens = {{"user-0", "token-0"}};

  // The answer: a real Opus-in-Ogg clip, sent in two chunks that make one utterance.
  std::string answer;
  ASSERT_TRUE(turn.resource_manager->GetResource(1001, &answer));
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
  standin->AddScript({Step::WaitRequests(1), Step::Send(vocari::test::EndpointerResponse(0)),
                      Step::Send(vocari::test::EndpointerResponse(1)),
                      Step::Send(vocari::test::FinalResponse("what time is it")),
                      Step::Send(output_response),
                      Step::Send(vocari::test::TtsResponse(answer.substr(0, half), false)),
                      Step::Send(vocari::test::TtsResponse(answer.substr(half), true)),
                      Step::SendStatus(sonder::SONDER_STATUS_DONE_SUCCESS), Step::Finish(0)});

  std::unique_ptr<TtsQueue> tts_queue = TtsQueue::Create(turn.tts_queue_cache.get(), "activity-1");
  test::RecordingSessionDelegate delegate(&turn.metrics);
  auto session = std::make_unique<SonderSession>(
      &delegate, "activity-1", "Session", &turn.runtime, turn.resource_manager.get(),
      turn.action_processor.get(), turn.audio_output_manager.get(), &turn.users, tts_queue.get(),
      turn.conversation_context.get(), true, transport_factory.get(), nullptr);
  vocari::SonderClientConfig config;
  config.is_valid = true;
  config.sonder_grpc_server_uri = standin->target();
  config.access_tokens = {"token-0"};
  config.speaker_user_index = 0;
  config.request_id = "request-9";
  vocari::SonderClientInterface* client = session->Start(config);
  ASSERT_TRUE(client);
  client->SetEndOfAudio();
  client->SendEndOfData();

  // The module plays the answer once it is complete; the platform output is filled
  // until the stream ends. The output appears on the audio output thread, so a tick on
  // this thread makes the wait look again.
  base::RepeatingTimer tick;
  tick.Start(FROM_HERE, base::Milliseconds(20), base::BindRepeating([] {}));
  ASSERT_TRUE(base::test::RunUntil([&] { return turn.output_provider->output_count() > 0; },
                                   base::Seconds(30)));
  turn.PlayOut(0);
  ASSERT_TRUE(base::test::RunUntil([&] { return !delegate.calls.empty() &&
                                               delegate.calls.back().rfind("done:", 0) == 0; },
                                   base::Seconds(30)));
  EXPECT_EQ(delegate.calls.back(), "done:1:DONT_REOPEN:user-0");
  EXPECT_EQ(standin->exchange(0).authorization, "Bearer token-0");
  EXPECT_TRUE(log.Contains("Playing server-provided TTS 1 of 1, size=" + std::to_string(answer.size())));
  // The decoded answer reached the platform.
  EXPECT_GT(turn.output_provider->records()[0]->bytes().size(), 4000u);

  std::vector<int32_t> types;
  for (const test::SeenEvent& event : turn.TakeEvents()) {
    if (event.source != "TtsModule")
      types.push_back(event.type);
  }
  EXPECT_THAT(types, ElementsAre(Event::CONVERSATION_TURN_STARTED, Event::SONDER_CONNECTION_UP,
                                 Event::RECOGNIZING_SPEECH, Event::SPEECH_ENDPOINTED,
                                 Event::WAITING_ON_SERVER, Event::FINAL_SPEECH_RECOGNITION,
                                 Event::VOCARI_OUTPUT_RECEIVED, Event::TTS_RECEIVE_START,
                                 Event::TTS_RECEIVE_END, Event::CONVERSATION_TURN_FINISHED));

  tick.Stop();
  session.reset();
  tts_queue.reset();
  turn.action_processor.reset();
  tts_module.reset();
  clock_module.reset();
  turn.Settle();
}

// A service that sends answer after answer without end and no output to play them:
// the turn's TTS queue takes them up to its cap, then the turn fails as on a
// transport error, the call is cancelled and memory stops growing.
TEST(SonderSessionGrpcTest, AnswersWithoutEndStopAtTheQueueCap) {
  base::test::TaskEnvironment env;
  base::test::ScopedLogCapture log(getenv("SESSION_TEST_LOG") != nullptr);
  std::string error;
  auto tls_standin = vocari::test::TlsGrpcStandin::Start(&error);
  ASSERT_TRUE(tls_standin) << error;
  vocari::test::GrpcStandin* standin = &tls_standin->standin();
  std::unique_ptr<vocari::TransportFactory> transport_factory =
      vocari::CreateGrpcTransportFactory(vocari::GrpcTransportSettings());

  test::TurnEnvironment turn(&env);
  turn.users.tokens = {{"user-0", "token-0"}};
  constexpr size_t kAnswer = 4096;
  constexpr int kTaken = 8;
  turn.tts_queue_cache = std::make_unique<TtsQueueCache>(kTaken * kAnswer, 2 * kTaken * kAnswer);
  // Far more answers than the cap takes: reaching it means nothing stopped them.
  constexpr int kEnough = 400;
  standin->AddScript({Step::WaitRequests(1),
                      Step::SendForever(vocari::test::TtsResponse(std::string(kAnswer, 'a'), true))});

  std::unique_ptr<TtsQueue> tts_queue = TtsQueue::Create(turn.tts_queue_cache.get(), "activity-1");
  test::RecordingSessionDelegate delegate(&turn.metrics);
  auto session = std::make_unique<SonderSession>(
      &delegate, "activity-1", "Session", &turn.runtime, turn.resource_manager.get(),
      turn.action_processor.get(), turn.audio_output_manager.get(), &turn.users, tts_queue.get(),
      turn.conversation_context.get(), true, transport_factory.get(), nullptr);
  vocari::SonderClientConfig config;
  config.is_valid = true;
  config.sonder_grpc_server_uri = standin->target();
  config.access_tokens = {"token-0"};
  config.speaker_user_index = 0;
  config.request_id = "request-9";
  ASSERT_TRUE(session->Start(config));

  base::RepeatingTimer tick;
  tick.Start(FROM_HERE, base::Milliseconds(20), base::BindRepeating([] {}));
  ASSERT_TRUE(base::test::RunUntil(
      [&] {
        return session->state() != SonderSession::State::RUNNING ||
               standin->exchange(0).sent >= kEnough;
      },
      base::Seconds(30)));
  ASSERT_EQ(session->state(), SonderSession::State::STOPPING)
      << "still running after " << standin->exchange(0).sent << " answers";
  EXPECT_EQ(tts_queue->GetPushedCount(), kTaken);
  EXPECT_LE(turn.tts_queue_cache->queued_bytes(), kTaken * kAnswer);
  EXPECT_TRUE(log.Contains("TTS chunk of 4096 bytes refused: the queue would hold more than " +
                           std::to_string(kTaken * kAnswer) + " bytes"));
  EXPECT_TRUE(standin->WaitFor(
      [](const std::vector<vocari::test::GrpcStandin::Exchange>& exchanges) {
        return exchanges[0].cancelled;
      },
      base::Seconds(20)));

  // The error clip plays, then the turn ends as a failed one.
  ASSERT_TRUE(base::test::RunUntil([&] { return turn.output_provider->output_count() > 0; },
                                   base::Seconds(30)));
  turn.PlayOut(turn.output_provider->output_count() - 1);
  ASSERT_TRUE(base::test::RunUntil([&] { return !delegate.calls.empty() &&
                                               delegate.calls.back().rfind("done:", 0) == 0; },
                                   base::Seconds(30)));
  EXPECT_EQ(delegate.calls.back(), "done:0:DONT_REOPEN:user-0");
  std::vector<int32_t> types;
  for (const test::SeenEvent& event : turn.TakeEvents())
    types.push_back(event.type);
  EXPECT_THAT(types, ElementsAre(Event::CONVERSATION_TURN_STARTED, Event::SONDER_CONNECTION_UP,
                                 Event::COMMUNICATION_ERROR, Event::RESPONDING_WITH_ERROR,
                                 Event::FINISHED_RESPONDING, Event::CONVERSATION_TURN_FINISHED));

  tick.Stop();
  session.reset();
  tts_queue.reset();
  turn.Settle();
}

}  // namespace
}  // namespace vocari_client
