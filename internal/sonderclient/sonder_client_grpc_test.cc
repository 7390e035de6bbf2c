// The client against the local gRPC stand-in of the speech service over TLS: real
// speech from espeak-ng, real FLAC, the real transport.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test/run_loop.h"
#include "base/test/task_environment.h"
#include "base/time/clock.h"
#include "base/time/time.h"
#include "internal/net/certificates/cert_reader.h"
#include "internal/net/testing/test_certificate_authority.h"
#include "internal/sonderclient/proto/enrollment_fetcher.pb.h"
#include "internal/sonderclient/proto/home_automation.pb.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/proto/synthesizer.pb.h"
#include "internal/sonderclient/proto/update_settings_ui.pb.h"
#include "internal/sonderclient/sonder_client.h"
#include "internal/sonderclient/testing/grpc_standin.h"
#include "internal/sonderclient/testing/recording_delegate.h"
#include "internal/sonderclient/testing/response_builders.h"
#include "internal/sonderclient/transport/grpc_transport_factory.h"
#include "speech/audio/base/audio_buffer.h"
#include "speech/audio/base/testing/audio_test_tools.h"

namespace vocari {
namespace {

namespace sonder = speech::sonder;
using speech::audio::AudioBuffer;
using speech::audio::BufferFormat;
using speech::audio::SampleFormat;
using speech::audio::test::RunTool;
using test::GrpcStandin;
using test::RecordingDelegate;
using Step = GrpcStandin::Step;
using vocari_client::net::CertReader;
using vocari_client::net::test::TestCertificate;
using vocari_client::net::test::TestCertificateAuthority;
using vocari_client::net::test::TestKeyType;

constexpr int kRate = 16000;
constexpr int kChannels = 2;
// A tenth of a second at 16000 frames per second; a frame is one sample for each channel, so this
// is 3200 samples in stereo.
constexpr int kFramesPer100Ms = 1600;

// Spoken audio as 16 kHz stereo 16-bit samples, interleaved; empty with |*error|
// when the tools fail.
std::vector<int16_t> SpokenStereo(std::string* error) {
  std::vector<int16_t> samples =
      speech::audio::test::SpokenPcm16("turn on the kitchen light", kRate, kChannels, error);
  // With identical channels, a result taken from the second channel or from a mix would still
  // match Channel0, and the FLAC comparison would prove nothing about which channel was encoded.
  speech::audio::test::MakeChannelsDiffer(kChannels, &samples);
  return samples;
}

// Positions and lengths count frames, not samples: frame 8000 starts at sample 16000 in stereo.
// Nothing here checks the range, so the caller must keep first_frame + frames within the
// recording.
std::unique_ptr<AudioBuffer> StereoBuffer(const std::vector<int16_t>& samples, size_t first_frame,
                                          int frames) {
  // Interleaved audio has a single plane, so the address of this one pointer serves as the whole
  // array of channel pointers.
  const void* data = samples.data() + first_frame * kChannels;
  return AudioBuffer::CreateFromChannelData(
      BufferFormat(SampleFormat::InterleavedInt16, kChannels, kRate), frames, &data, 0);
}

// Takes the first sample of each frame in the half-open range [from, to), so adjacent ranges
// neither overlap nor leave a gap. The samples are widened to 32 bits to compare directly with the
// decoder's output.
std::vector<int32_t> Channel0(const std::vector<int16_t>& samples, size_t from, size_t to) {
  std::vector<int32_t> out;
  for (size_t f = from; f < to; ++f) out.push_back(samples[f * kChannels]);
  return out;
}

class SonderClientGrpcTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ca_ = TestCertificateAuthority::Create(TestKeyType::kEcP256, "Sonder Client Test Root", &error);
    ASSERT_TRUE(ca_) << error;
    CertReader::SetRootCertificatesForTesting(ca_->certificate_pem());
    TestCertificate certificate;
    // The certificate names both forms of the loopback host, because TLS checks the name the
    // client dials against this list.
    ASSERT_TRUE(ca_->IssueServerCertificate({"127.0.0.1", "localhost"}, TestKeyType::kEcP256,
                                            &certificate, &error))
        << error;
    standin_ = GrpcStandin::Start(certificate.certificate_path, certificate.key_path, &error);
    ASSERT_TRUE(standin_) << error;
    GrpcTransportSettings settings;
    settings.connect_deadline = base::Seconds(10);
    factory_ = CreateGrpcTransportFactory(settings);
  }
  // The root override is set through a static call and outlives the fixture object, so it has to
  // be cleared here or it would carry over into later tests in the same process.
  void TearDown() override { CertReader::ClearRootCertificatesForTesting(); }

  SonderClientConfig Config() {
    SonderClientConfig config;
    config.is_valid = true;
    config.sonder_grpc_server_uri = standin_->target();
    config.access_tokens = {"spoken-token"};
    config.service_name = "voice";
    return config;
  }

  // Members are destroyed in reverse order, so the task environment, declared first, goes last.
  // Clients are locals of the test bodies and are gone before any member, which matters because
  // they hold a raw pointer to the factory.
  base::test::TaskEnvironment env_;
  std::unique_ptr<TestCertificateAuthority> ca_;
  std::unique_ptr<GrpcStandin> standin_;
  std::unique_ptr<TransportFactory> factory_;
  RecordingDelegate delegate_;
};

std::vector<std::string> WithoutMessages(const std::vector<std::string>& events) {
  std::vector<std::string> out;
  for (const std::string& e : events) {
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test: "message:" in the middle of another event does not remove it. The order of the
    // remaining events is kept.
    if (e.rfind("message:", 0) != 0) out.push_back(e);
  }
  return out;
}

TEST_F(SonderClientGrpcTest, SpokenExchange) {
  std::string error;
  const std::vector<int16_t> samples = SpokenStereo(&error);
  ASSERT_FALSE(samples.empty()) << error;
  const size_t total_frames = samples.size() / kChannels;
  // Half a second, 8000 frames, goes to the constructor as the preamble; the rest is sent live.
  const size_t preamble_frames = 5 * kFramesPer100Ms;
  // The speech must exceed 8000 + 3200 = 11200 frames, 0.7 s, so that at least three live buffers
  // follow the preamble and the script's wait for three requests can be met.
  ASSERT_GT(total_frames, preamble_frames + 2 * kFramesPer100Ms);

  for (bool flac : {true, false}) {
    SCOPED_TRACE(flac ? "mono FLAC" : "stereo raw");
    delegate_.Clear();
    const int index = standin_->exchange_count();
    // The endpointer values 0 and 1 become speech_start and speech_end. Everything after the wait
    // for the end of data is held back until the client has finished sending, which fixes the
    // event order checked below. The speech audio arrives in two pieces, "ab" and "cd", and only
    // the second is marked as the last.
    standin_->AddScript({Step::WaitRequests(3), Step::Send(test::EndpointerResponse(0)),
                         Step::Send(test::IntermediateResponse({{"turn on ", 0.95}, {"the", 0.2}})),
                         Step::WaitEndOfData(), Step::Send(test::EndpointerResponse(1)),
                         Step::Send(test::FinalResponse("turn on the kitchen light")),
                         Step::Send(test::TtsResponse("ab", false)),
                         Step::Send(test::TtsResponse("cd", true, {0.5, 1, "turn"})),
                         Step::Send(test::OutputResponse({"lights.ON"})),
                         Step::SendStatus(sonder::SONDER_STATUS_DONE_SUCCESS), Step::Finish(0)});
    SonderClientConfig config = Config();
    config.flac_encoding_enabled = flac;
    // The buffers are stereo in both passes. With FLAC the client is told to send one channel, and
    // the checks below expect that to be channel 0 exactly; raw audio keeps both.
    config.num_channels = flac ? 1 : 2;
    // The client reads this clock instead of real time, and it moves only with the buffers sent,
    // so a slow machine does not count as silence from the service.
    base::SimpleTestTickClock clock;
    auto client = std::make_unique<SonderClient>(delegate_.GetWeakPtr(), factory_.get(), config,
                                                 StereoBuffer(samples, 0, preamble_frames), &clock);
    size_t frame = preamble_frames;
    while (frame < total_frames) {
      // The last buffer takes whatever is left: with 3000 frames remaining, the loop sends 1600
      // and then 1400. No padding is added, so the received audio can be compared to the last
      // sample.
      const int frames = static_cast<int>(std::min<size_t>(kFramesPer100Ms, total_frames - frame));
      clock.Advance(base::Milliseconds(100));
      client->SendAudioBuffer(StereoBuffer(samples, frame, frames));
      frame += frames;
    }
    client->SetEndOfAudio();
    // The script stays at its wait for the end of data until this arrives; without it the final
    // result, the speech and the closing status would not be sent.
    client->SendEndOfData();
    ASSERT_TRUE(base::test::RunUntil([&] { return delegate_.Count("closed") > 0; },
                                     base::Seconds(30)));
    // Runs whatever is still queued after the first "closed", so that a late event or a second
    // close would be recorded before the checks.
    env_.RunUntilIdle();

    // The comparison is exact, in order and count. The two intermediate pieces, "turn on " and
    // "the", are reported as one text, and the two audio pieces as one complete result, "abcd".
    EXPECT_EQ(WithoutMessages(delegate_.events()),
              (std::vector<std::string>{"up", "speech_start", "intermediate:turn on the",
                                        "speech_end", "final:turn on the kitchen light",
                                        "partial_tts", "complete_tts:abcd", "output", "done",
                                        "closed"}));
    EXPECT_EQ(delegate_.Count("closed"), 1);
    // A finished exchange has released its transport and no longer reports a data timeout.
    EXPECT_EQ(client->transport(), nullptr);
    EXPECT_FALSE(client->HasDataTimedOut());
    ASSERT_EQ(delegate_.tts.size(), 1u);
    EXPECT_EQ(delegate_.tts[0].timepoints.size(), 1u);

    const GrpcStandin::Exchange exchange = standin_->exchange(index);
    EXPECT_EQ(exchange.authorization, "Bearer spoken-token");
    ASSERT_FALSE(exchange.requests.empty());
    EXPECT_TRUE(exchange.requests[0].HasExtension(sonder::sonder_session_info));
    EXPECT_EQ(exchange.requests[0].service(), "voice");
    EXPECT_TRUE(exchange.end_of_data);
    if (flac) {
      // The preamble and the live audio are decoded separately, so each has to be a complete FLAC
      // stream with its own header. FLAC is lossless, which allows an exact comparison: the split
      // falls at frame 8000, with no sample lost or repeated on either side.
      const auto preamble = speech::audio::test::DecodeFlac(
          std::vector<uint8_t>(exchange.preamble_audio.begin(), exchange.preamble_audio.end()));
      ASSERT_TRUE(preamble.ok) << preamble.error;
      EXPECT_EQ(preamble.channels, 1);
      EXPECT_EQ(preamble.samples, Channel0(samples, 0, preamble_frames));
      const auto audio = speech::audio::test::DecodeFlac(
          std::vector<uint8_t>(exchange.audio.begin(), exchange.audio.end()));
      ASSERT_TRUE(audio.ok) << audio.error;
      EXPECT_EQ(audio.sample_rate, kRate);
      EXPECT_EQ(audio.samples, Channel0(samples, preamble_frames, total_frames));
    } else {
      // Raw audio is compared as bytes, four per stereo frame, so the preamble is the first 8000 *
      // 4 = 32000 bytes and the live audio is everything after them.
      const std::string all(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
      EXPECT_EQ(exchange.preamble_audio, all.substr(0, preamble_frames * kChannels * 2));
      EXPECT_EQ(exchange.audio, all.substr(preamble_frames * kChannels * 2));
    }
  }
}

// A service that takes the call, keeps its connection alive (it answers the
// keep-alive pings) and never answers, or stops answering: the exchange ends on its
// own once it has been silent for the configured time, and its call is cancelled.
TEST_F(SonderClientGrpcTest, AServiceThatNeverAnswersIsLeftAfterTheNoDataTime) {
  struct Case {
    const char* name;
    GrpcStandin::Script script;
    std::vector<std::string> events;  // Without the responses' own messages.
  } cases[] = {
      {"never a word", {Step::KeepOpen()},
       {"up", "comm_error:DEADLINE_EXCEEDED|No data from Sonder", "closed"}},
      {"silent after its first response",
       {Step::WaitRequests(2), Step::Send(test::EndpointerResponse(0)), Step::KeepOpen()},
       {"up", "speech_start", "comm_error:DEADLINE_EXCEEDED|No data from Sonder", "closed"}},
  };
  // Short enough to wait out in real time, since no test clock is passed to the client here.
  constexpr int64_t kNoDataMs = 400;
  int exchange = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delegate_.Clear();
    standin_->AddScript(c.script);
    SonderClientConfig config = Config();
    config.no_data_timeout_ms = kNoDataMs;
    // Read before the client exists, so the measured time includes all of the silence. Only a
    // lower bound is checked, because load on the machine can lengthen the wait but must not make
    // the client give up early.
    const base::TimeTicks start = base::TimeTicks::Now();
    auto client = std::make_unique<SonderClient>(delegate_.GetWeakPtr(), factory_.get(), config,
                                                 nullptr);
    // Together with the header this makes two requests, which the second script waits for before
    // it sends its only response.
    client->SendUpdateSettingsUiRequest(true);
    client->SendEndOfData();
    ASSERT_TRUE(base::test::RunUntil([&] { return delegate_.Count("closed") > 0; },
                                     base::Seconds(10)));
    EXPECT_GE(base::TimeTicks::Now() - start, base::Milliseconds(kNoDataMs));
    EXPECT_EQ(WithoutMessages(delegate_.events()), c.events);
    EXPECT_TRUE(standin_->WaitFor(
        [exchange](const auto& exchanges) { return exchanges[exchange].cancelled; }));
    ++exchange;
  }
}

// Sends one request of each extra kind and reads them back as the service parsed them. The header
// comes first, so the four calls below arrive as requests 1 to 4 in call order, and the script
// waits for all five before it ends the exchange.
TEST_F(SonderClientGrpcTest, ExtraRequestsAsTheServiceParsesThem) {
  standin_->AddScript({Step::WaitRequests(5), Step::SendStatus(sonder::SONDER_STATUS_DONE_SUCCESS),
                       Step::Finish(0)});
  SonderClientConfig config = Config();
  config.identifier_string = "device-9";
  config.locale = "";
  config.enrollment_fetch.user_id = "user-1";
  config.enrollment_fetch.first_names = {"utt-1", "utt-2"};
  auto client = std::make_unique<SonderClient>(delegate_.GetWeakPtr(), factory_.get(), config,
                                               nullptr);
  client->SendUpdateSettingsUiRequest(false);
  client->SendEnrollmentFetcherRequest();
  sonder::TtsServiceRequest tts;
  tts.set_text("read me");
  client->SendTtsServiceRequest(tts);
  vocari::display::ExplicitAutomationRequest automation;
  automation.set_field_3("home");
  client->SendExplicitAutomationRequest(automation);
  ASSERT_TRUE(base::test::RunUntil([&] { return delegate_.Count("closed") > 0; },
                                   base::Seconds(30)));
  const GrpcStandin::Exchange exchange = standin_->exchange(0);
  ASSERT_EQ(exchange.requests.size(), 5u);
  const auto& update = exchange.requests[1].GetExtension(vocari::ui::update_settings_ui_request);
  ASSERT_EQ(update.update().field_6().field_1_size(), 1);
  EXPECT_EQ(update.update().field_6().field_1(0).field_1(), "device-9");
  // Presence and value are checked separately: an unset field also reads as false, so only the
  // first check shows that the false argument was really sent.
  EXPECT_TRUE(update.update().field_6().field_1(0).field_2().has_field_7());
  EXPECT_FALSE(update.update().field_6().field_1(0).field_2().field_7());
  const auto& fetch = exchange.requests[2].GetExtension(sonder::enrollment_fetcher_request);
  EXPECT_EQ(fetch.request_text(), "user-1");
  EXPECT_EQ(fetch.language_code(), "en-US");
  EXPECT_EQ(fetch.known_utt_ids_size(), 2);
  EXPECT_EQ(static_cast<int>(fetch.surface_type().type()), 6);
  // This is the default of enrollment_fetch.kind, which the test leaves alone.
  EXPECT_EQ(static_cast<int>(fetch.enrollment_kind()), 1);
  EXPECT_EQ(exchange.requests[3].GetExtension(sonder::tts_service_request).text(), "read me");
  EXPECT_EQ(exchange.requests[4].GetExtension(sonder::explicit_automation_request).field_3(),
            "home");
}

TEST_F(SonderClientGrpcTest, AnAnswerThatNeverEndsIsCappedAndTheNextExchangeWorks) {
  // The service streams one answer's audio without end. The client reads only as
  // fast as it handles (gRPC's flow control holds the service back), the collected
  // answer stops at its cap with a communication error, the call is cancelled, and
  // the next exchange completes.
  standin_->AddScript(
      {Step::WaitRequests(1), Step::SendForever(test::TtsResponse(std::string(256 * 1024, 'o'),
                                                                  /*end_of_data=*/false))});
  // The scripts serve exchanges in the order they were added, so this one belongs to the second
  // client.
  standin_->AddScript({Step::WaitRequests(1), Step::SendStatus(sonder::SONDER_STATUS_DONE_SUCCESS),
                       Step::Finish(0)});
  auto client = std::make_unique<SonderClient>(delegate_.GetWeakPtr(), factory_.get(), Config(),
                                               nullptr);
  // An empty request is enough here; the header alone already satisfies the script's wait for one
  // request.
  client->SendSonderRequest(sonder::SonderRequest());
  ASSERT_TRUE(base::test::RunUntil([&] { return delegate_.Count("closed") > 0; },
                                   base::Seconds(30)));
  EXPECT_EQ(delegate_.Count("comm_error:RESOURCE_EXHAUSTED|The spoken answer is too large."), 1);
  // The part collected before the cap is dropped, not delivered as if it were a complete answer.
  EXPECT_TRUE(delegate_.tts.empty());
  // Waiting for the cancellation first lets the endless sending stop before its count is read. The
  // bound of 66 responses of 256 KiB is 16.5 MiB, about twice the cap.
  ASSERT_TRUE(standin_->WaitFor(
      [](const std::vector<GrpcStandin::Exchange>& exchanges) { return exchanges[0].cancelled; }));
  // The cap is 8 MiB (32 responses): the service got no further ahead of the client
  // than the two responses in flight and what gRPC's windows hold (a few MiB).
  EXPECT_LE(standin_->exchange(0).sent, 32 + 2 + 32);
  // The first client goes before the recorded events are cleared, so nothing it reports can be
  // counted for the second one.
  client.reset();

  delegate_.Clear();
  client =
      std::make_unique<SonderClient>(delegate_.GetWeakPtr(), factory_.get(), Config(), nullptr);
  client->SendSonderRequest(sonder::SonderRequest());
  ASSERT_TRUE(base::test::RunUntil([&] { return delegate_.Count("closed") > 0; },
                                   base::Seconds(30)));
  EXPECT_EQ(delegate_.Count("done"), 1);
}

// Runs the same exchange, with the same configured token, over TLS and over plaintext. The TLS row
// is the control: it shows that the token does reach the service there, so its absence in the
// other row comes from the transport and not from the configuration.
TEST_F(SonderClientGrpcTest, ThePlaintextStandInReceivesNoTokenAnywhere) {
  std::string error;
  std::unique_ptr<GrpcStandin> plaintext = GrpcStandin::Start("", "", &error);
  ASSERT_TRUE(plaintext) << error;
  GrpcTransportSettings settings;
  settings.plaintext_test_target = plaintext->target();
  std::unique_ptr<TransportFactory> plaintext_factory = CreateGrpcTransportFactory(settings);
  const struct {
    const char* name;
    GrpcStandin* standin;
    TransportFactory* factory;
    // Governs two places at once: the call's authorization metadata and the token list inside the
    // header message.
    int tokens_in_header;
  } cases[] = {
      {"tls", standin_.get(), factory_.get(), 1},
      {"plaintext", plaintext.get(), plaintext_factory.get(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delegate_.Clear();
    c.standin->AddScript({Step::WaitRequests(1),
                          Step::SendStatus(sonder::SONDER_STATUS_DONE_SUCCESS), Step::Finish(0)});
    SonderClientConfig config = Config();
    config.sonder_grpc_server_uri = c.standin->target();
    // Nothing is sent by hand: creating the client is enough to deliver the header, the one
    // request the script waits for.
    auto client =
        std::make_unique<SonderClient>(delegate_.GetWeakPtr(), c.factory, config, nullptr);
    ASSERT_TRUE(base::test::RunUntil([&] { return delegate_.Count("closed") > 0; },
                                     base::Seconds(30)));
    const GrpcStandin::Exchange exchange = c.standin->exchange(0);
    ASSERT_FALSE(exchange.requests.empty());
    EXPECT_EQ(exchange.has_authorization, c.tokens_in_header == 1);
    EXPECT_EQ(exchange.requests[0].GetExtension(sonder::sonder_user_info).auth_tokens_size(),
              c.tokens_in_header);
    // The rest of the header is written either way.
    EXPECT_TRUE(exchange.requests[0].HasExtension(sonder::sonder_user_info));
  }
}

}  // namespace
}  // namespace vocari
