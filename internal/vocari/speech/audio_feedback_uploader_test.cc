// The feedback uploader against the local gRPC stand-in of the speech service over
// TLS: real speech from espeak-ng and sox, real FLAC, the real client and transport.
#include "internal/vocari/speech/audio_feedback_uploader.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/callback_helpers.h"
#include "base/test/run_loop.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "internal/net/certificates/cert_reader.h"
#include "internal/net/testing/test_certificate_authority.h"
#include "internal/sonderclient/proto/audio.pb.h"
#include "internal/sonderclient/proto/audio_writer.pb.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/testing/grpc_standin.h"
#include "internal/sonderclient/testing/response_builders.h"
#include "internal/sonderclient/transport/grpc_transport_factory.h"
#include "speech/audio/base/audio_buffer.h"
#include "speech/audio/base/testing/audio_test_tools.h"

namespace vocari_client {
namespace {

namespace sonder = speech::sonder;
using speech::audio::AudioBuffer;
using speech::audio::BufferFormat;
using speech::audio::SampleFormat;
using speech::audio::test::RunTool;
using vocari::test::GrpcStandin;
using Step = GrpcStandin::Step;
using vocari_client::net::CertReader;
using vocari_client::net::test::TestCertificate;
using vocari_client::net::test::TestCertificateAuthority;
using vocari_client::net::test::TestKeyType;

// The rate, channel count and chunk length belong together: 48000 / 10 gives the 4800 frames of a
// tenth of a second, which in stereo is 9600 interleaved samples. Changing the rate alone would
// make the chunks longer or shorter than 100 ms.
constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kFramesPer100Ms = 4800;

// Spoken audio as 48 kHz stereo 16-bit samples, interleaved; empty with |*error|
// when the tools fail.
std::vector<int16_t> SpokenStereo(std::string* error) {
  std::vector<int16_t> samples = speech::audio::test::SpokenPcm16(
      "the alarm did not ring this morning", kRate, kChannels, error);
  // With identical channels, an upload that swapped or mixed them would still compare equal to the
  // input. This also runs on the empty vector of a failed synthesis, so callers check for empty
  // before using the result.
  speech::audio::test::MakeChannelsDiffer(kChannels, &samples);
  return samples;
}

// Wraps a run of frames from the interleaved samples. Nothing is checked here: first_frame +
// frames must not pass the end of the vector.
std::unique_ptr<AudioBuffer> StereoBuffer(const std::vector<int16_t>& samples, size_t first_frame,
                                          int frames) {
  // The offset is in samples, not frames: frame 4800 starts at sample 9600. Interleaved audio is a
  // single plane, so one pointer is enough for both channels.
  const void* data = samples.data() + first_frame * kChannels;
  return AudioBuffer::CreateFromChannelData(
      BufferFormat(SampleFormat::InterleavedInt16, kChannels, kRate), frames, &data, 0);
}

// One channel at the same rate and sample format as the stereo buffers, so only the channel count
// makes it a different format.
std::unique_ptr<AudioBuffer> MonoBuffer(int frames) {
  std::vector<int16_t> samples(frames, 1234);
  const void* data = samples.data();
  return AudioBuffer::CreateFromChannelData(
      BufferFormat(SampleFormat::InterleavedInt16, 1, kRate), frames, &data, 0);
}

// Takes the half-open frame range [from_frame, to_frame) as 32-bit values, the type the decoded
// FLAC is compared in. Frames 0 to 9600 give the first 19200 samples.
std::vector<int32_t> Widened(const std::vector<int16_t>& samples, size_t from_frame,
                             size_t to_frame) {
  return std::vector<int32_t>(samples.begin() + from_frame * kChannels,
                              samples.begin() + to_frame * kChannels);
}

class AudioFeedbackUploaderTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ca_ = TestCertificateAuthority::Create(TestKeyType::kEcP256, "Feedback Upload Test Root",
                                           &error);
    ASSERT_TRUE(ca_) << error;
    // The root is installed through a static call and not in a member, so it would outlast this
    // fixture if TearDown did not clear it.
    CertReader::SetRootCertificatesForTesting(ca_->certificate_pem());
    TestCertificate certificate;
    ASSERT_TRUE(ca_->IssueServerCertificate({"127.0.0.1", "localhost"}, TestKeyType::kEcP256,
                                            &certificate, &error))
        << error;
    standin_ = GrpcStandin::Start(certificate.certificate_path, certificate.key_path, &error);
    ASSERT_TRUE(standin_) << error;
    vocari::GrpcTransportSettings settings;
    settings.connect_deadline = base::Seconds(10);
    factory_ = vocari::CreateGrpcTransportFactory(settings);
    config_.sonder_grpc_server_uri = standin_->target();
  }
  void TearDown() override {
    EndExchange();
    CertReader::ClearRootCertificatesForTesting();
  }

  // After a failed wait an exchange may still be in flight: it ends here, while the
  // stand-in, the test roots and any log capture are still there.
  void EndExchange() {
    // Does nothing when the done callback has already deleted the uploader. Running the loop
    // afterwards lets tasks left behind by the destruction finish.
    uploader_.reset();
    env_.RunUntilIdle();
  }
  // Ends the exchange when it goes out of scope; declared after a log capture, before
  // the capture goes.
  base::ScopedClosureRunner EndExchangeOnExit() {
    return base::ScopedClosureRunner(
        base::BindOnce(&AudioFeedbackUploaderTest::EndExchange, base::Unretained(this)));
  }

  // An uploader whose done callback counts and deletes it, as the speech processor's
  // does.
  void MakeUploader(const std::string& feedback_id = "feedback-1") {
    // The callback holds a plain pointer to the fixture, which works because the fixture owns the
    // uploader and outlives it. Calling this again replaces the uploader but leaves done_count_ as
    // it was.
    uploader_ = std::make_unique<AudioFeedbackUploader>(
        feedback_id, config_, factory_.get(), "feedback-token",
        base::BindOnce(
            [](AudioFeedbackUploaderTest* test) {
              ++test->done_count_;
              // This deletes the uploader from inside its own callback, so the uploader must not
              // touch its members once it has run done.
              test->uploader_.reset();
            },
            base::Unretained(this)));
  }

  // Returns at the first completion, or false after 30 seconds. A second completion would only
  // show later, which is why tests run the loop until idle and then check for exactly 1. It
  // returns at once if done_count_ was not set back to 0.
  bool WaitForDone() {
    return base::test::RunUntil([&] { return done_count_ > 0; }, base::Seconds(30));
  }

  base::test::TaskEnvironment env_;
  std::unique_ptr<TestCertificateAuthority> ca_;
  std::unique_ptr<GrpcStandin> standin_;
  std::unique_ptr<vocari::TransportFactory> factory_;
  InternalConfig config_;
  std::unique_ptr<AudioFeedbackUploader> uploader_;
  int done_count_ = 0;
};

// Calls the builder directly, with no connection. Each source field has its own value, so a value
// that landed in the wrong target field would be noticed.
TEST_F(AudioFeedbackUploaderTest, ConfigurationTakesTheFirstBufferAndTheManagerFields) {
  InternalConfig manager;
  manager.server_uri = "https://speech.example.test/up";
  manager.sonder_grpc_server_uri = "speech.example.test:443";
  manager.user_agent = "agent/1";
  manager.trigger_application_id = "trigger-app";
  manager.application_id = "not-for-uploads";
  manager.device_info.device_model_id = "device-7";
  manager.backend_type = ReleaseType::BETA_DOGFOOD;
  manager.device_id = "identifier-3";
  manager.audio_input.mic_type = 5;
  manager.locale = "de-DE";
  // Switched on here and expected off in the result: the upload does not inherit the manager's
  // debugging flag.
  manager.enable_sonder_request_debugging = true;

  const vocari::SonderClientConfig config =
      AudioFeedbackUploader::BuildConfig("feedback-9", manager, "token-a", 48000, 2);
  // regex_match has to match the whole string, so extra characters around the lower-case
  // 8-4-4-4-12 id fail too.
  EXPECT_TRUE(std::regex_match(
      config.request_id,
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << config.request_id;
  // The same arguments give another id, so the id is made afresh on each call and not derived from
  // the feedback id.
  EXPECT_NE(config.request_id,
            AudioFeedbackUploader::BuildConfig("feedback-9", manager, "token-a", 48000, 2)
                .request_id);
  EXPECT_EQ(config.sample_rate_hz, 48000);
  EXPECT_EQ(config.num_channels, 2);
  EXPECT_TRUE(config.flac_encoding_enabled);
  EXPECT_EQ(config.packet_duration_ms, 100);
  EXPECT_EQ(config.max_packet_bytes, 3072);
  EXPECT_FALSE(config.enable_sonder_request_debugging);
  EXPECT_EQ(config.server_uri, "https://speech.example.test/up");
  EXPECT_EQ(config.sonder_grpc_server_uri, "speech.example.test:443");
  EXPECT_EQ(config.user_agent, "agent/1");
  EXPECT_EQ(config.trigger_application_id, "trigger-app");
  EXPECT_EQ(config.device_info.device_model_id, "device-7");
  // The enum arrives as its plain number: BETA_DOGFOOD is 3. The next two fields change name on
  // the way, device_id to identifier_string and mic_type to recognizer_domain.
  EXPECT_EQ(config.backend_type, 3);
  EXPECT_EQ(config.identifier_string, "identifier-3");
  EXPECT_EQ(config.recognizer_domain, 5);
  EXPECT_EQ(config.service_name, "audio-writer");
  EXPECT_EQ(config.access_tokens, std::vector<std::string>{"token-a"});
  EXPECT_EQ(config.audio_writer_id, "feedback-9");
  EXPECT_TRUE(config.is_valid);
  // Nothing of an ordinary turn.
  EXPECT_EQ(config.application_id, "");
  EXPECT_EQ(config.locale, "");
  EXPECT_TRUE(config.experiment_ids.empty());
  EXPECT_TRUE(config.users.empty());
  EXPECT_EQ(config.hotword_model_id, "");
}

TEST_F(AudioFeedbackUploaderTest, UploadsTheWindowAsStereoFlac) {
  std::string error;
  const std::vector<int16_t> samples = SpokenStereo(&error);
  ASSERT_FALSE(samples.empty()) << error;
  const size_t total_frames = samples.size() / kChannels;
  // Requires more than 14400 frames, so the loop below sends at least four buffers and the audio
  // cannot shrink to a single trivial chunk.
  ASSERT_GT(total_frames, 3u * kFramesPer100Ms);

  standin_->AddScript({Step::WaitEndOfData(),
                       Step::SendStatus(sonder::SONDER_STATUS_DONE_SUCCESS), Step::Finish(0)});
  base::test::ScopedLogCapture log;
  MakeUploader("feedback-42");
  for (size_t frame = 0; frame < total_frames; frame += kFramesPer100Ms) {
    // The last buffer takes what is left: 10000 frames would go out as 4800, 4800 and 400.
    const int frames = static_cast<int>(std::min<size_t>(kFramesPer100Ms, total_frames - frame));
    uploader_->SendAudio(StereoBuffer(samples, frame, frames));
  }
  uploader_->Finish();
  ASSERT_TRUE(WaitForDone());
  // Lets a wrongly repeated completion run before the count is checked.
  env_.RunUntilIdle();
  EXPECT_EQ(done_count_, 1);
  EXPECT_EQ(uploader_, nullptr);
  EXPECT_EQ(log.CountContaining("Feedback audio has been uploaded successfully"), 1);

  const GrpcStandin::Exchange exchange = standin_->exchange(0);
  EXPECT_EQ(exchange.authorization, "Bearer feedback-token");
  ASSERT_FALSE(exchange.requests.empty());
  // The first request describes the stream: the service, the feedback id as audio id, and the
  // format. The audio itself is looked for by extension below.
  const sonder::SonderRequest& header = exchange.requests[0];
  EXPECT_EQ(header.service(), "audio-writer");
  EXPECT_EQ(header.GetExtension(sonder::audio_writer_info).audio_id(), "feedback-42");
  const sonder::SonderAudioInfo& info = header.GetExtension(sonder::sonder_audio_info);
  EXPECT_EQ(info.sample_rate_hz(), 48000.0f);
  EXPECT_EQ(info.channel_count(), 2);
  EXPECT_EQ(info.encoding(), sonder::AUDIO_ENCODING_FLAC);
  int packets = 0;
  for (const sonder::SonderRequest& request : exchange.requests) {
    // Requests without an audio extension are not packets and must not count as such. The 3072
    // limit is the max_packet_bytes that BuildConfig sets.
    if (!request.HasExtension(sonder::sonder_audio_data)) continue;
    ++packets;
    EXPECT_LE(request.GetExtension(sonder::sonder_audio_data).audio_bytes().size(), 3072u);
  }
  EXPECT_GT(packets, 1);
  EXPECT_TRUE(exchange.end_of_data);
  EXPECT_TRUE(exchange.preamble_audio.empty());

  const speech::audio::test::DecodedFlac decoded = standin_->DecodeFlacAudio(0);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  EXPECT_EQ(decoded.channels, 2);
  EXPECT_EQ(decoded.sample_rate, 48000);
  // FLAC is lossless, so the decoded samples must equal the input exactly, with no tolerance and
  // no frame missing at either end.
  EXPECT_EQ(decoded.samples, Widened(samples, 0, total_frames));
}

// Sends null, stereo, mono, stereo, then one more stereo buffer after Finish. Only the two stereo
// buffers before Finish may reach the service, 9600 frames in all.
TEST_F(AudioFeedbackUploaderTest, DropsBuffersOfAnotherFormatAndAudioAfterFinish) {
  std::string error;
  const std::vector<int16_t> samples = SpokenStereo(&error);
  ASSERT_FALSE(samples.empty()) << error;
  ASSERT_GT(samples.size() / kChannels, 3u * kFramesPer100Ms);

  standin_->AddScript({Step::WaitEndOfData(),
                       Step::SendStatus(sonder::SONDER_STATUS_DONE_SUCCESS), Step::Finish(0)});
  base::test::ScopedLogCapture log;
  MakeUploader();
  // A null buffer ahead of the first real one must not settle the format: the stereo buffer after
  // it still does.
  uploader_->SendAudio(nullptr);
  uploader_->SendAudio(StereoBuffer(samples, 0, kFramesPer100Ms));
  uploader_->SendAudio(MonoBuffer(kFramesPer100Ms));
  uploader_->SendAudio(StereoBuffer(samples, kFramesPer100Ms, kFramesPer100Ms));
  uploader_->Finish();
  uploader_->SendAudio(StereoBuffer(samples, 2 * kFramesPer100Ms, kFramesPer100Ms));
  // Finishing twice must not end the upload twice; done_count_ is checked for exactly 1 below.
  uploader_->Finish();
  ASSERT_TRUE(WaitForDone());
  env_.RunUntilIdle();
  EXPECT_EQ(done_count_, 1);
  // One line for the mono buffer alone. Neither the null buffer nor the one sent after Finish is
  // reported as a format mismatch.
  EXPECT_EQ(log.CountContaining("Dropping feedback audio whose format differs from the first"),
            1);

  const speech::audio::test::DecodedFlac decoded = standin_->DecodeFlacAudio(0);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  EXPECT_EQ(decoded.channels, 2);
  EXPECT_EQ(decoded.samples, Widened(samples, 0, 2 * kFramesPer100Ms));
}

TEST_F(AudioFeedbackUploaderTest, EachServiceEndingEndsTheUploadOnce) {
  std::string error;
  const std::vector<int16_t> samples = SpokenStereo(&error);
  ASSERT_FALSE(samples.empty()) << error;
  struct Case {
    const char* name;
    GrpcStandin::Script script;
    std::vector<std::string> lines;
    base::LogSeverity severity;
    // The service ends the call, and the client has seen it, before the upload
    // finishes.
    bool finish_after_close;
    // The manager's no-data time-out.
    int64_t no_data_timeout_ms = 20000;
  };
  // Three ways to fail: an error status inside the stream, a gRPC status that ends the call (14 is
  // UNAVAILABLE), and silence until the client's own time-out gives DEADLINE_EXCEEDED.
  const Case cases[] = {
      {"done error",
       {Step::WaitEndOfData(), Step::Send(vocari::test::StatusResponse(
                                   sonder::SONDER_STATUS_DONE_ERROR, -74003)),
        Step::Finish(0)},
       {"Sonder error: -74003"},
       base::LOG_ERROR,
       false},
      {"communication error",
       {Step::WaitRequests(1), Step::Finish(14, "service went away")},
       {"Communication error: service went away, Sonder error code= UNAVAILABLE"},
       base::LOG_ERROR,
       true},
      // It keeps the connection alive and never answers.
      {"a silent service",
       {Step::KeepOpen()},
       {"Communication error: No data from Sonder, Sonder error code= DEADLINE_EXCEEDED"},
       base::LOG_ERROR,
       false,
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by all rounds. Without this, WaitForDone would return at once on the
    // previous round's completion.
    done_count_ = 0;
    const int index = standin_->exchange_count();
    standin_->AddScript(c.script);
    base::test::ScopedLogCapture log;
    base::ScopedClosureRunner end_exchange = EndExchangeOnExit();
    // Set in every round because config_ persists, and before the uploader is made from it. Only
    // the silent case shortens the wait, to 400 ms.
    config_.sonder_no_data_timeout_ms = c.no_data_timeout_ms;
    MakeUploader();
    uploader_->SendAudio(StereoBuffer(samples, 0, kFramesPer100Ms));
    if (c.finish_after_close) {
      // The uploader hears of the end only through tasks of this thread, and the
      // capture's wait runs none of them: it is still there to finish.
      ASSERT_TRUE(log.WaitFor("Client closed downstream.", std::chrono::seconds(30)));
      ASSERT_NE(uploader_, nullptr);
    }
    uploader_->Finish();
    ASSERT_TRUE(WaitForDone());
    env_.RunUntilIdle();
    EXPECT_EQ(done_count_, 1);
    for (const std::string& line : c.lines) {
      int at_severity = 0;
      // Adds one for each message that equals the line exactly, so a line that is repeated,
      // altered or logged at another severity fails the check.
      for (const std::string& m : log.MessagesAt(c.severity)) at_severity += m == line;
      EXPECT_EQ(at_severity, 1) << line;
    }
    EXPECT_EQ(log.CountContaining("OnConnectionClosed"), 0);
    ASSERT_TRUE(standin_->WaitFor(
        [&](const std::vector<GrpcStandin::Exchange>& all) {
          return static_cast<int>(all.size()) > index && all[index].done;
        },
        base::Seconds(20)));
  }
}

// The delegate side on its own: every ending runs done once, whichever comes first,
// and logs its line at its severity; the unexpected results only warn.
TEST_F(AudioFeedbackUploaderTest, DelegateEndingsTable) {
  struct Case {
    const char* name;
    // The lambdas capture nothing and so convert to plain function pointers, each making one
    // delegate call.
    void (*end)(AudioFeedbackUploader*);
    const char* line;
    base::LogSeverity severity;
  };
  const Case cases[] = {
      {"done", [](AudioFeedbackUploader* u) { u->OnSonderDoneSuccess(); },
       "Feedback audio has been uploaded successfully", base::LOG_INFO},
      {"sonder error", [](AudioFeedbackUploader* u) { u->OnSonderError(7); }, "Sonder error: 7",
       base::LOG_ERROR},
      {"communication error",
       [](AudioFeedbackUploader* u) { u->OnCommunicationError("-74003", "no route"); },
       "Communication error: no route, Sonder error code= -74003", base::LOG_ERROR},
      {"closed", [](AudioFeedbackUploader* u) { u->OnConnectionClosed(); }, "OnConnectionClosed",
       base::LOG_INFO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::test::ScopedLogCapture log;
    int done = 0;
    // Lives on the stack with a callback that only counts. Unlike the fixture's uploader it
    // survives its ending, so the calls after the first ending can be made.
    AudioFeedbackUploader uploader("feedback-1", config_, factory_.get(), "token",
                                   base::BindOnce([](int* n) { ++*n; }, &done));
    // Results are not endings: done stays at 0 after these three calls. The first two each log a
    // warning, the speech start logs none.
    uploader.OnCompleteTtsResult(vocari::TtsResult());
    uploader.OnVocariOutput(sonder::VocariOutput());
    uploader.OnSpeechStart();
    EXPECT_EQ(done, 0);
    c.end(&uploader);
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(uploader.finished());
    // A second ending, of any kind, runs nothing more.
    uploader.OnConnectionClosed();
    uploader.OnSonderError(1);
    EXPECT_EQ(done, 1);
    const std::vector<std::string> at = log.MessagesAt(c.severity);
    EXPECT_NE(std::find(at.begin(), at.end(), c.line), at.end()) << c.line;
    const std::vector<std::string> warnings = log.MessagesAt(base::LOG_WARNING);
    // Compares the whole list, so a further warning from any ending, first or repeated, would fail
    // as well.
    EXPECT_EQ(warnings, (std::vector<std::string>{"Received unexpected TTS result",
                                                  "Received unexpected VocariOutput result"}));
  }
}

TEST_F(AudioFeedbackUploaderTest, DestructionBeforeTheEndRunsNoCallback) {
  std::string error;
  const std::vector<int16_t> samples = SpokenStereo(&error);
  ASSERT_FALSE(samples.empty()) << error;
  standin_->AddScript({Step::KeepOpen()});
  MakeUploader();
  uploader_->SendAudio(StereoBuffer(samples, 0, kFramesPer100Ms));
  uploader_->Finish();
  // Waits until the service has the complete upload, which the script never answers. The uploader
  // is then destroyed while only the reply is outstanding.
  ASSERT_TRUE(standin_->WaitFor([](const std::vector<GrpcStandin::Exchange>& all) {
    return !all.empty() && all[0].end_of_data;
  }));
  uploader_.reset();
  // Destroying the uploader has to end the call on the service side too. Indexing without a size
  // check is fine here, since the wait above has already seen an exchange.
  ASSERT_TRUE(standin_->WaitFor([](const std::vector<GrpcStandin::Exchange>& all) {
    return all[0].done;
  }));
  env_.RunUntilIdle();
  EXPECT_EQ(done_count_, 0);
}

// Without audio there is no exchange and therefore no completion: done never runs, and the
// uploader stays until TearDown deletes it.
TEST_F(AudioFeedbackUploaderTest, FinishWithoutAudioOnlyMarksTheUploadFinished) {
  MakeUploader("");
  uploader_->Finish();
  EXPECT_TRUE(uploader_->finished());
  // Audio after Finish must not open a connection either, even though it is the first buffer this
  // uploader gets.
  uploader_->SendAudio(MonoBuffer(480));
  env_.RunUntilIdle();
  EXPECT_EQ(done_count_, 0);
  EXPECT_EQ(standin_->exchange_count(), 0);
}

}  // namespace
}  // namespace vocari_client
