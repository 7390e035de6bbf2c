// A whole spoken turn, as far as the turn set-up reaches without the manager: a test
// speech activity builds the request, the input builder and the client
// configuration, gets its session from the factory and streams real speech (made by
// espeak-ng and sox) to the gRPC stand-in of the speech service over TLS; the service
// answers with recognition, a spoken answer (espeak-ng and opusenc) and an output
// whose "tts.OUTPUT" operation the real TTS module plays through the audio output
// manager into the scripted platform. A host observer sees the utterance through the
// recognition audio fan-out.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/test/run_loop.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "base/time/time.h"
#include "base/timer/timer.h"
#include "contrib/platform/audio/audio_input.h"
#include "internal/net/base/address_tracker.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/proto/vocari.pb.h"
#include "internal/sonderclient/proto/wicket.pb.h"
#include "internal/sonderclient/sonder_client_config.h"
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
#include "internal/vocari/activity/speech/sonder_client_config_builder.h"
#include "internal/vocari/activity/speech/sonder_session_factory.h"
#include "internal/vocari/activity/speech/testing/quiet_network_stand_ins.h"
#include "internal/vocari/activity/speech/testing/speech_turn_test_support.h"
#include "internal/vocari/activity/speech/vocari_input_builder.h"
#include "internal/vocari/audio_output/audio_output_manager.h"
#include "internal/vocari/audio_output/testing/fake_audio_output.h"
#include "internal/vocari/controller/testing/fake_vocari_manager_internal.h"
#include "internal/vocari/monitoring/event_logger.h"
#include "internal/vocari/speech/asr_audio_input.h"
#include "internal/vocari/speech/speech_activity_request.h"
#include "shared/proto/capabilities.pb.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/tts_args.pb.h"
#include "shared/proto/typed_value.h"
#include "speech/audio/base/audio_buffer.h"
#include "speech/audio/base/testing/audio_test_tools.h"

namespace vocari_client {
namespace {

using ::testing::ElementsAre;
using Event = monitoring::SpeechProcessorEvent;
using Step = vocari::test::GrpcStandin::Step;
using speech::audio::AudioBuffer;
using speech::audio::BufferFormat;
using speech::audio::SampleFormat;
using speech::audio::test::RunTool;
namespace sonder = speech::sonder;

// The sox command below spells out 16000 and 2 as text, so a change to these constants has to be
// made there too, or the raw samples would be read at the wrong rate or channel count.
constexpr int kRate = 16000;
constexpr int kChannels = 2;
// Frames, not samples: 16000 / 10 = 1600 frames, which is 3200 interleaved values in stereo.
constexpr int kFrames100Ms = kRate / 10;
// The TTS queue and the session are both created under this id, so the two belong to the same
// activity.
constexpr char kActivityId[] = "speech-activity-1";

// The host's recognition-audio observer.
class HostObserver : public vocari::AudioInput::Observer {
 public:
  // Appends the block to one running list, so the whole utterance can be compared at the end
  // however it was cut. A block counts frames, so 1600 stereo frames add 3200 values. The cast
  // relies on 16-bit interleaved samples, the format in which the test feeds its blocks.
  void OnAudioData(const vocari::AudioInputBuffer& block, int64_t timestamp) override {
    vocari::PlatformAudioFormat format;
    block.GetFormat(&format);
    const int16_t* data = reinterpret_cast<const int16_t*>(block.GetData());
    samples.insert(samples.end(), data, data + block.GetFrameCount() * format.num_channels);
    // One timestamp per block, not per frame, so neighbouring entries are one block length apart.
    timestamps.push_back(timestamp);
  }
  void OnError(int32_t) override {}
  void OnStopped() override {}
  std::vector<int16_t> samples;
  std::vector<int64_t> timestamps;
};

// Reads a whole file; empty when it cannot.
std::string FileBytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  // A failed read and an empty file look the same to the caller.
  if (!speech::audio::test::ReadFileBytes(path, &bytes))
    return std::string();
  return std::string(bytes.begin(), bytes.end());
}

// What the speech activity will do, as far as these parts reach.
class TestSpeechActivity : public test::RecordingSessionDelegate {
 public:
  // The base creates its event publisher from the environment's metrics, so what the session
  // publishes reaches the events that TurnEnvironment collects. The environment has to outlive
  // this object.
  explicit TestSpeechActivity(test::TurnEnvironment* turn) : RecordingSessionDelegate(&turn->metrics) {}
};

// Cuts a block of |frames| frames out of the interleaved samples. Nothing is checked here:
// |first_frame| + |frames| must not exceed the frames available.
std::unique_ptr<AudioBuffer> Block(const std::vector<int16_t>& samples, size_t first_frame,
                                   int frames, int64_t timestamp) {
  // A frame is kChannels values wide, so frame 8000 starts at sample 16000.
  const void* data = samples.data() + first_frame * kChannels;
  // Interleaved audio has a single plane, hence the address of one data pointer rather than an
  // array with one pointer per channel.
  return AudioBuffer::CreateFromChannelData(
      BufferFormat(SampleFormat::InterleavedInt16, kChannels, kRate), frames, &data, timestamp);
}

// Runs in four stages: prepare the audio and the service's script, build the device around the
// turn, feed live audio while pumping tasks until the session reports done, then compare what the
// service, the event bus, the platform output and the host observer each recorded.
TEST(SpokenTurnTest, AWholeSpokenTurn) {
  base::test::TaskEnvironment env;
  // Has to exist before the turn runs, because the checks near the end look for lines that are
  // logged during playback.
  base::test::ScopedLogCapture log(getenv("SPOKEN_TURN_LOG") != nullptr);
  const base::TimeTicks started = base::TimeTicks::Now();

  // --- Audio in: a spoken question, 16 kHz stereo 16-bit. --------------------------
  speech::audio::test::ScopedTestDir dir;
  ASSERT_EQ(RunTool({"espeak-ng", "-w", dir.Append("question.wav"), "what time is it"}, 30).exit_code, 0);
  // The raw type leaves out a file header, so each byte of the result is sample data and can be
  // copied straight into 16-bit values.
  ASSERT_EQ(RunTool({"sox", dir.Append("question.wav"), "-r", "16000", "-c", "2", "-b", "16", "-e",
                     "signed-integer", "-t", "raw", dir.Append("question.raw")},
                    30)
                .exit_code,
            0);
  const std::string raw = FileBytes(dir.Append("question.raw"));
  // Two bytes per sample; the division drops an odd last byte, and the copy below then takes only
  // whole samples.
  std::vector<int16_t> samples(raw.size() / 2);
  memcpy(samples.data(), raw.data(), samples.size() * 2);
  const size_t total_frames = samples.size() / kChannels;
  // The first half second, 5 * 1600 = 8000 frames, goes out as the preamble and the rest as live
  // audio.
  const size_t preamble_frames = 5 * kFrames100Ms;
  // More than half a second must remain after the preamble. The feeder then delivers at least five
  // full blocks and a further one, so the host observer has the two timestamps that are compared
  // at the end.
  ASSERT_GT(total_frames, preamble_frames + 5 * kFrames100Ms);

  // --- The answer: spoken, Ogg/Opus. -----------------------------------------------
  ASSERT_EQ(RunTool({"espeak-ng", "-w", dir.Append("answer.wav"), "It is noon."}, 30).exit_code, 0);
  ASSERT_EQ(RunTool({"opusenc", "--quiet", dir.Append("answer.wav"), dir.Append("answer.opus")}, 30)
                .exit_code,
            0);
  const std::string answer = FileBytes(dir.Append("answer.opus"));
  // Catches an unreadable or nearly empty file, and makes sure that both halves sent below contain
  // data.
  ASSERT_GT(answer.size(), 200u);

  // --- The speech service: the stand-in over TLS. ----------------------------------
  std::string error;
  auto tls_standin = vocari::test::TlsGrpcStandin::Start(&error);
  ASSERT_TRUE(tls_standin) << error;
  vocari::test::GrpcStandin* standin = &tls_standin->standin();
  sonder::VocariOutput output;
  vocari::api::Interaction* interaction = output.mutable_conversation_delta()->add_interactions();
  interaction->set_interaction_id(1);
  vocari::api::ClientOp* op = interaction->mutable_vocari_interaction()->mutable_client_op();
  // The operation name is what leads this output to the TTS module that is registered with the
  // action processor further down.
  op->set_name("tts.OUTPUT");
  vocari::api::client_op::SpeechOutputArgs speech;
  speech.set_text("It is noon.");
  vocari::AppendTypedValue("speech_output_args", speech, op->mutable_args()->mutable_entries());
  // Built without text of its own; the assignment below then replaces the whole vocari_output
  // extension with the one prepared here.
  sonder::SonderResponse output_response = vocari::test::OutputResponse({}, false);
  *output_response.MutableExtension(sonder::vocari_output) = output;
  // The answer travels in two parts to show that the queue joins them. An answer of 5001 bytes
  // would go out as 2500 and 2501, with only the second marked as the last.
  const size_t half = answer.size() / 2;
  // The two waits tie the script to the client: nothing is answered before two requests have
  // arrived, and the final recognition, the output and the speech are held back until the client
  // has sent its end of data. The order of these steps also decides the order of the event types
  // expected below.
  standin->AddScript({Step::WaitRequests(2), Step::Send(vocari::test::EndpointerResponse(0)),
                      Step::Send(vocari::test::IntermediateResponse({{"what time", 0.9}})),
                      Step::WaitEndOfData(), Step::Send(vocari::test::EndpointerResponse(1)),
                      Step::Send(vocari::test::FinalResponse("what time is it")),
                      Step::Send(output_response),
                      Step::Send(vocari::test::TtsResponse(answer.substr(0, half), false)),
                      Step::Send(vocari::test::TtsResponse(answer.substr(half), true)),
                      Step::SendStatus(sonder::SONDER_STATUS_DONE_SUCCESS), Step::Finish(0)});
  std::unique_ptr<vocari::TransportFactory> transport_factory =
      vocari::CreateGrpcTransportFactory(vocari::GrpcTransportSettings());

  // --- The device: real components around the turn. --------------------------------
  test::TurnEnvironment turn(&env);
  test::FakeVocariManagerInternal internal;
  turn.runtime.SetVocariManagerInternal(&internal);
  // This one entry accounts for two later checks: the "Bearer token-0" authorization and the
  // "user-0" at the end of the done line.
  turn.users.tokens = {{"user-0", "token-0"}};
  turn.event_logger->OnNewAuthTokens(turn.users.tokens);
  test::NoAddressTracker tracker;
  test::NoAudioInputProvider input_provider;
  auto clock_module = std::make_unique<CommonClockModule>(
      &turn.checker, &tracker, base::BindRepeating([] { return int64_t{0}; }),
      env.GetMainThreadTaskRunner(), CommonClockModule::VoicelessSender(),
      std::make_unique<test::NoResponderFactory>());
  // Takes plain pointers to the queue cache, the output manager and the clock module, so these
  // have to stay alive until the module is gone.
  auto tts_module = std::make_unique<TtsModule>(
      turn.tts_queue_cache.get(), turn.audio_output_manager.get(), clock_module.get(),
      &input_provider, &tracker, &turn.runtime, nullptr, env.GetMainThreadTaskRunner());
  // Also a plain pointer: the processor does not own the module. That is why the processor is
  // reset before the module at the end.
  turn.action_processor->RegisterModule(tts_module.get());
  InternalConfig manager_config;
  // Must agree with the format that Block gives its buffers.
  manager_config.audio_input.input_format =
      BufferFormat(SampleFormat::InterleavedInt16, kChannels, kRate);
  manager_config.service_name = "voice";
  manager_config.sonder_grpc_server_uri = standin->target();
  // Comes back in the device capabilities of the first request, where it is checked.
  manager_config.libvocari_id = "install-7";
  SonderClientConfigBuilder config_builder(&turn.metrics, &turn.users,
                                           turn.conversation_context.get());
  config_builder.SetManagerConfig(manager_config);
  // The factory borrows its collaborators, including the transport factory declared further up,
  // which therefore outlives it.
  SonderSessionFactory factory(&turn.runtime, nullptr, nullptr, turn.resource_manager.get(),
                               turn.action_processor.get(), turn.audio_output_manager.get(),
                               &turn.users, turn.conversation_context.get(),
                               transport_factory.get());
  AsrAudioInput asr_audio_input;
  HostObserver host_observer;
  // Added before the feeder starts; a later observer would miss the first blocks and the sample
  // comparison would fail.
  asr_audio_input.AddObserver(&host_observer);

  // --- The speech activity: request, input builder, configuration, session. --------
  TestSpeechActivity activity(&turn);
  SpeechActivityRequest request;
  request.service_name = manager_config.service_name;
  request.has_trigger = true;
  request.pipeline_state_change.source = AsrTriggerSource::HOTWORD;
  request.pipeline_state_change.gains_valid = true;
  request.pipeline_state_change.hotword_detection_info.hotword_power = 55.0f;
  request.pipeline_state_change.hotword_detection_info.background_power = 12.0f;
  // Timestamps are in microseconds. The preamble starts at 1000 and lasts 500000, so the first
  // live block has to carry 501000.
  request.preamble_audio = Block(samples, 0, static_cast<int>(preamble_frames), 1000);
  VocariInputBuilder input_builder(manager_config, turn.action_processor.get(),
                                   turn.conversation_context.get(), turn.audio_output_manager.get(),
                                   nullptr, &turn.runtime);
  input_builder.SetSpeechActivityRequest(request);
  vocari::SonderClientConfig config;
  config_builder.Build(&config, "", "", request, &input_builder);
  config.speaker_user_index = 0;  // The one signed-in user speaks.
  // Both audio streams are decoded as FLAC below, which makes sense only if the built
  // configuration turns the encoding on.
  ASSERT_TRUE(config.flac_encoding_enabled);
  // The test owns the queue and lends it to the session, so the session has to be destroyed first.
  std::unique_ptr<TtsQueue> tts_queue = TtsQueue::Create(turn.tts_queue_cache.get(), kActivityId);
  std::unique_ptr<SonderSession> session =
      factory.CreateSession(&activity, kActivityId, "SpeechSession", tts_queue.get(), true);
  // Moves the audio out of the request, so it has to come after the input builder and Build have
  // used the request, and before Start.
  session->SetPreambleAudio(std::move(request.preamble_audio));
  // The client is a plain pointer that the feeder goes on using, so the feeder has to be stopped
  // before the session is reset.
  vocari::SonderClientInterface* client = session->Start(config);
  ASSERT_TRUE(client);

  // The live audio arrives every 100 ms, to the client and to the host's observers.
  size_t next_frame = preamble_frames;
  base::RepeatingTimer feeder;
  // The callback captures local variables by reference, so they have to outlive the running timer.
  feeder.Start(FROM_HERE, base::Milliseconds(100), base::BindRepeating([&] {
                 // The timer goes on firing after the last block; this return keeps the end of
                 // audio and end of data from being sent twice.
                 if (next_frame >= total_frames)
                   return;
                 // The last block may be shorter: with 2000 frames left, one call sends 1600 and
                 // the next 400.
                 const int frames =
                     static_cast<int>(std::min<size_t>(kFrames100Ms, total_frames - next_frame));
                 // Converts the frame position to microseconds after the preamble's start: frame
                 // 8000 gives 1000 + 8000 * 1000000 / 16000 = 501000. The cast comes first because
                 // the product, 8000000000, does not fit in 32 bits.
                 const int64_t timestamp = 1000 + static_cast<int64_t>(next_frame) * 1000000 / kRate;
                 // Each receiver gets a buffer of its own, since Block returns a buffer with a
                 // single owner.
                 client->SendAudioBuffer(Block(samples, next_frame, frames, timestamp));
                 asr_audio_input.OnAudioBuffer(Block(samples, next_frame, frames, timestamp));
                 next_frame += frames;
                 // Sent in the same tick as the last block and after it. The script's wait for the
                 // end of data depends on this.
                 if (next_frame >= total_frames) {
                   client->SetEndOfAudio();
                   client->SendEndOfData();
                 }
               }));
  // The platform output appears on the audio output thread: a tick here makes the
  // waits look again.
  base::RepeatingTimer tick;
  tick.Start(FROM_HERE, base::Milliseconds(20), base::BindRepeating([] {}));
  // PlayOut below aborts the test when the output does not exist yet, so its creation has to be
  // awaited first.
  ASSERT_TRUE(base::test::RunUntil([&] { return turn.output_provider->output_count() > 0; },
                                   base::Seconds(60)));
  turn.PlayOut(0);
  // The rfind call with position 0 is a prefix test. It looks only at the latest call, so the done
  // line has to be the last thing the delegate recorded.
  ASSERT_TRUE(base::test::RunUntil(
      [&] { return !activity.calls.empty() && activity.calls.back().rfind("done:", 0) == 0; },
      base::Seconds(30)));
  feeder.Stop();
  tick.Stop();

  // --- What the service saw. ------------------------------------------------------
  const vocari::test::GrpcStandin::Exchange exchange = standin->exchange(0);
  EXPECT_EQ(exchange.authorization, "Bearer token-0");
  ASSERT_FALSE(exchange.requests.empty());
  const sonder::SonderRequest& header = exchange.requests[0];
  EXPECT_EQ(header.service(), "voice");
  bool has_request_id = false;
  // Other headers may be present too; one with both the right name and the configuration's request
  // id is enough, and the |= keeps an earlier match.
  for (const auto& h : header.GetExtension(sonder::wicket_params).headers())
    has_request_id |= h.name() == "X-Speech-RequestId" && h.value() == config.request_id;
  EXPECT_TRUE(has_request_id);
  vocari::api::DeviceCapabilities capabilities;
  // The capabilities are a typed entry in the conversation parameters, and have to be in the first
  // request already.
  ASSERT_TRUE(vocari::GetProtobufMapValue(
      header.GetExtension(sonder::vocari_input).conversation_delta().conversation_params(),
      "vcri.device.capabilities", &capabilities));
  EXPECT_EQ(capabilities.device_id().libvocari_id(), "install-7");
  // The preamble and the live audio are FLAC streams of their own.
  const auto preamble = speech::audio::test::DecodeFlac(
      std::vector<uint8_t>(exchange.preamble_audio.begin(), exchange.preamble_audio.end()));
  ASSERT_TRUE(preamble.ok) << preamble.error;
  EXPECT_EQ(preamble.channels, kChannels);
  EXPECT_EQ(preamble.sample_rate, kRate);
  // Counts samples, not frames: 8000 frames * 2 channels puts the split at sample 16000.
  const auto split = samples.begin() + static_cast<long>(preamble_frames * kChannels);
  // FLAC is lossless, so the samples must match exactly. The decoder returns 32-bit values, hence
  // the widened copy.
  EXPECT_EQ(preamble.samples, std::vector<int32_t>(samples.begin(), split));
  const auto live = speech::audio::test::DecodeFlac(
      std::vector<uint8_t>(exchange.audio.begin(), exchange.audio.end()));
  ASSERT_TRUE(live.ok) << live.error;
  EXPECT_EQ(live.channels, kChannels);
  EXPECT_EQ(live.samples, std::vector<int32_t>(split, samples.end()));

  // --- What the device did. -------------------------------------------------------
  EXPECT_EQ(activity.calls.back(), "done:1:DONT_REOPEN:user-0");
  std::vector<int32_t> types;
  std::string final_text, spoken_text;
  int32_t received_bytes = 0;
  // TakeEvents empties the list, so one pass has to gather the types and the values checked below.
  for (const test::SeenEvent& event : turn.TakeEvents()) {
    // The TTS module publishes on the same bus; leaving its events out keeps playback from
    // disturbing the expected order.
    if (event.source == "TtsModule")
      continue;
    types.push_back(event.type);
    if (event.type == Event::FINAL_SPEECH_RECOGNITION)
      final_text = event.recognized;
    if (event.type == Event::VOCARI_OUTPUT_RECEIVED)
      spoken_text = event.text;
    if (event.type == Event::TTS_RECEIVE_END)
      received_bytes = event.first_value;
  }
  // Compares order and number, so a repeated or additional event fails as well.
  EXPECT_THAT(types, ElementsAre(Event::CONVERSATION_TURN_STARTED, Event::EXPERIMENT_ID,
                                 Event::SONDER_CONNECTION_UP, Event::RECOGNIZING_SPEECH,
                                 Event::SPEECH_RECOGNITION, Event::SPEECH_ENDPOINTED,
                                 Event::WAITING_ON_SERVER, Event::FINAL_SPEECH_RECOGNITION,
                                 Event::VOCARI_OUTPUT_RECEIVED, Event::TTS_RECEIVE_START,
                                 Event::TTS_RECEIVE_END, Event::CONVERSATION_TURN_FINISHED));
  EXPECT_EQ(final_text, "what time is it");
  // The event's text has a newline after the text of the output.
  EXPECT_EQ(spoken_text, "It is noon.\n");
  // The TTS queue got the whole answer as one chunk, and the module played it.
  EXPECT_EQ(received_bytes, static_cast<int32_t>(answer.size()));
  // The logged size is that of both halves together, and "1 of 1" shows that they became a single
  // item.
  EXPECT_TRUE(log.Contains("Playing server-provided TTS 1 of 1, size=" + std::to_string(answer.size())));
  EXPECT_TRUE(log.Contains("Finished playing TTS."));
  // The platform heard as long an answer as opusdec decodes from the same bytes.
  ASSERT_EQ(RunTool({"opusdec", "--quiet", "--rate", "48000", dir.Append("answer.opus"),
                     dir.Append("answer_decoded.wav")},
                    30)
                .exit_code,
            0);
  // Takes off the 44-byte WAV header and divides by the bytes per second of 16-bit mono at 48000
  // Hz: a file of 96044 bytes lasts one second.
  const double decoded_seconds =
      static_cast<double>(FileBytes(dir.Append("answer_decoded.wav")).size() - 44) / (48000 * 2);
  const auto record = turn.output_provider->records()[0];
  // Uses the format the platform output was opened with, so the durations compare even if rate or
  // channels differ from the decoded file: 48000 Hz stereo takes 192000 bytes per second.
  const double played_seconds = static_cast<double>(record->bytes().size()) /
                                (record->format().sample_rate * record->format().num_channels * 2);
  // Allows ten percent either way, for example 0.1 seconds on an answer of one second.
  EXPECT_NEAR(played_seconds, decoded_seconds, 0.1 * decoded_seconds);
  EXPECT_EQ(record->answers().back(), 0);  // Played to its end.

  // The host saw the utterance after the preamble, with its timestamps.
  EXPECT_EQ(host_observer.samples,
            std::vector<int16_t>(samples.begin() + static_cast<long>(preamble_frames * kChannels),
                                 samples.end()));
  ASSERT_FALSE(host_observer.timestamps.empty());
  EXPECT_EQ(host_observer.timestamps[0], 1000 + static_cast<int64_t>(preamble_frames) * 1000000 / kRate);
  // Both are full blocks, so they lie 1600 / 16000 seconds apart, which is 100000 microseconds.
  EXPECT_EQ(host_observer.timestamps[1] - host_observer.timestamps[0], 100000);

  std::cout << "[ RUNTIME  ] whole spoken turn: "
            << (base::TimeTicks::Now() - started).InMilliseconds() << " ms" << std::endl;
  // Users go before what they use: the session before its queue and the processor, the processor
  // before the TTS module, and that module before the clock module it points to.
  session.reset();
  tts_queue.reset();
  turn.action_processor.reset();
  tts_module.reset();
  clock_module.reset();
  // Runs what the teardown may have posted to either thread while the environment is still alive.
  turn.Settle();
}

}  // namespace
}  // namespace vocari_client
