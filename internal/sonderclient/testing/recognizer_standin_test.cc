// The gRPC stand-in in recognizer mode against the library's own speech-service
// client over the plaintext loopback target: a spoken question (espeak-ng) goes up
// as FLAC, the stand-in hears where it ends, recognizes it with pocketsphinx and
// answers with the text, an output and Opus speech.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test/run_loop.h"
#include "base/test/task_environment.h"
#include "base/time/clock.h"
#include "internal/sonderclient/proto/vocari.pb.h"
#include "internal/sonderclient/sonder_client.h"
#include "internal/sonderclient/testing/grpc_standin.h"
#include "internal/sonderclient/testing/pocketsphinx_recognizer.h"
#include "internal/sonderclient/testing/recording_delegate.h"
#include "internal/sonderclient/transport/grpc_transport_factory.h"
#include "speech/audio/base/audio_buffer.h"
#include "speech/audio/base/testing/audio_test_tools.h"

namespace vocari {
namespace {

using speech::audio::AudioBuffer;
using speech::audio::BufferFormat;
using speech::audio::SampleFormat;
using test::GrpcStandin;
using test::RecordingDelegate;

constexpr int kRate = 16000;
constexpr int kBlock = kRate / 10;

std::unique_ptr<AudioBuffer> MonoBlock(const std::vector<int16_t>& samples, size_t first,
                                       int frames) {
  const void* data = samples.data() + first;
  return AudioBuffer::CreateFromChannelData(
      BufferFormat(SampleFormat::InterleavedInt16, 1, kRate), frames, &data, 0);
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(RecognizerStandinTest, AnswersASpokenQuestion) {
  base::test::TaskEnvironment env;
  std::string error;
  std::vector<int16_t> question = speech::audio::test::SpokenPcm16("what time is it", kRate, 1,
                                                                   &error);
  ASSERT_FALSE(question.empty()) << error;
  // Half a second of quiet before the question and two after it, as a microphone
  // would hear it: the stand-in's end of speech, not the client, ends the question.
  question.insert(question.begin(), kRate / 2, 0);
  question.insert(question.end(), 2 * kRate, 0);

  std::unique_ptr<GrpcStandin> standin = GrpcStandin::Start("", "", &error);
  ASSERT_TRUE(standin) << error;
  standin->SetRecognizer(&test::CreatePocketsphinxRecognizer);
  GrpcTransportSettings settings;
  settings.plaintext_test_target = standin->target();
  settings.connect_deadline = base::Seconds(10);
  std::unique_ptr<TransportFactory> factory = CreateGrpcTransportFactory(settings);

  SonderClientConfig config;
  config.is_valid = true;
  config.sonder_grpc_server_uri = standin->target();
  config.service_name = "voice";
  config.flac_encoding_enabled = true;
  config.num_channels = 1;
  RecordingDelegate delegate;
  base::SimpleTestTickClock clock;
  auto client = std::make_unique<SonderClient>(delegate.GetWeakPtr(), factory.get(), config,
                                               nullptr, &clock);
  for (size_t at = 0; at < question.size(); at += kBlock) {
    const int frames = static_cast<int>(std::min<size_t>(kBlock, question.size() - at));
    clock.Advance(base::Milliseconds(100));
    client->SendAudioBuffer(MonoBlock(question, at, frames));
  }
  ASSERT_TRUE(base::test::RunUntil([&] { return delegate.Count("speech_end") > 0; },
                                   base::Seconds(60)));
  client->SetEndOfAudio();
  client->SendEndOfData();
  ASSERT_TRUE(base::test::RunUntil([&] { return delegate.Count("closed") > 0; },
                                   base::Seconds(60)));
  env.RunUntilIdle();

  // The client saw the turn in the service's order.
  std::vector<std::string> kinds;
  for (const std::string& e : delegate.events()) {
    if (e.rfind("message:", 0) == 0) continue;
    kinds.push_back(e.substr(0, e.find(':')));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"up", "speech_start", "speech_end", "final",
                                             "output", "partial_tts", "complete_tts", "done",
                                             "closed"}));
  const GrpcStandin::Exchange exchange = standin->exchange(0);
  ASSERT_EQ(delegate.finals.size(), 1u);
  EXPECT_TRUE(Contains(delegate.finals[0].text, "time")) << delegate.finals[0].text;
  EXPECT_EQ(exchange.recognized, delegate.finals[0].text);
  EXPECT_TRUE(Contains(exchange.answer, "It is")) << exchange.answer;
  // The answer's text in the output's one operation, its speech Opus in Ogg.
  ASSERT_EQ(delegate.outputs.size(), 1u);
  const auto& interactions = delegate.outputs[0].conversation_delta().interactions();
  ASSERT_EQ(interactions.size(), 1);
  EXPECT_EQ(interactions[0].vocari_interaction().client_op().name(), "tts.OUTPUT");
  ASSERT_EQ(delegate.tts.size(), 1u);
  const std::string& speech = delegate.tts[0].audio;
  EXPECT_EQ(speech, exchange.answer_speech);
  EXPECT_EQ(speech.compare(0, 4, "OggS"), 0);
  EXPECT_TRUE(Contains(speech.substr(0, 100), "OpusHead"));
  EXPECT_GT(speech.size(), 1000u);
}

// A request without audio (the device's check-in) gets no recognition and no answer:
// the end of the exchange in success.
TEST(RecognizerStandinTest, AnExchangeWithoutAudioEndsOk) {
  base::test::TaskEnvironment env;
  std::string error;
  std::unique_ptr<GrpcStandin> standin = GrpcStandin::Start("", "", &error);
  ASSERT_TRUE(standin) << error;
  standin->SetRecognizer(&test::CreatePocketsphinxRecognizer);
  GrpcTransportSettings settings;
  settings.plaintext_test_target = standin->target();
  std::unique_ptr<TransportFactory> factory = CreateGrpcTransportFactory(settings);
  SonderClientConfig config;
  config.is_valid = true;
  config.sonder_grpc_server_uri = standin->target();
  config.service_name = "voice";
  RecordingDelegate delegate;
  auto client = std::make_unique<SonderClient>(delegate.GetWeakPtr(), factory.get(), config,
                                               nullptr);
  client->SetEndOfAudio();
  client->SendEndOfData();
  ASSERT_TRUE(base::test::RunUntil([&] { return delegate.Count("closed") > 0; },
                                   base::Seconds(60)));
  env.RunUntilIdle();
  EXPECT_EQ(delegate.Count("speech_start") + delegate.Count("speech_end"), 0);
  EXPECT_TRUE(delegate.finals.empty());
  EXPECT_TRUE(delegate.tts.empty());
  EXPECT_EQ(delegate.Count("done"), 1);
  // The stand-in marks its script finished after the status it sent has reached the
  // client: wait for its record instead of reading it at once.
  EXPECT_TRUE(standin->WaitFor([](const std::vector<GrpcStandin::Exchange>& exchanges) {
    return !exchanges.empty() && exchanges[0].finished;
  }));
  const GrpcStandin::Exchange exchange = standin->exchange(0);
  EXPECT_TRUE(exchange.answer.empty());
}

}  // namespace
}  // namespace vocari
