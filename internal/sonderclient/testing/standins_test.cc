// The stand-ins checked against the real transports: spoken audio survives the
// gRPC stand-in's recording and FLAC decoding bit for bit, and sequential
// exchanges each follow their own script.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test/run_loop.h"
#include "base/test/task_environment.h"
#include "internal/sonderclient/proto/audio.pb.h"
#include "internal/sonderclient/testing/grpc_standin.h"
#include "internal/sonderclient/testing/recording_stream_handler.h"
#include "internal/sonderclient/transport/grpc_transport.h"
#include "speech/audio/base/audio_buffer.h"
#include "speech/audio/base/flac_encoder.h"
#include "speech/audio/base/testing/audio_test_tools.h"

namespace vocari {
namespace {

using speech::audio::AudioBuffer;
using speech::audio::BufferFormat;
using speech::audio::FlacEncoder;
using speech::audio::SampleFormat;
using test::GrpcStandin;
using test::RecordingStreamHandler;
using Step = GrpcStandin::Step;
namespace audio_test = speech::audio::test;

// Three seconds of espeak-ng speech as 16 kHz mono 16-bit samples.
std::vector<int16_t> SpokenPcm(const audio_test::ScopedTestDir& dir) {
  const std::string wav = dir.Append("speech.wav");
  const std::string raw = dir.Append("speech.raw");
  auto spoken = audio_test::RunTool(
      {"espeak-ng", "-w", wav, "Turn on the kitchen lights and play some music please"});
  // Expectations, not assertions, because a gtest ASSERT cannot be used in a function that returns
  // a value. After a failure the function runs on, and the caller's check of the sample count
  // stops the test.
  EXPECT_EQ(spoken.exit_code, 0) << spoken.errors;
  // Padding between two trims makes the length exact however long the speech is: 2.2 s is padded
  // to 5.2 s and cut to 3 s, and longer speech is cut at once. That gives 3 * 16000 = 48000
  // samples, or 96000 bytes.
  auto converted = audio_test::RunTool({"sox", wav, "-r", "16000", "-c", "1", "-b", "16", "-e",
                                        "signed-integer", "-t", "raw", raw, "trim", "0", "3",
                                        "pad", "0", "3", "trim", "0", "3"});
  EXPECT_EQ(converted.exit_code, 0) << converted.errors;
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(audio_test::ReadFileBytes(raw, &bytes));
  std::vector<int16_t> pcm(bytes.size() / 2);
  for (size_t i = 0; i < pcm.size(); ++i) {
    // Joins two bytes, low byte first, and the cast restores the sign: 0xFF, 0xFE give 65279,
    // which becomes -257.
    pcm[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return pcm;
}

class StandinsTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    standin_ = GrpcStandin::Start("", "", &error);
    ASSERT_TRUE(standin_) << error;
    GrpcTransportSettings settings;
    // The transport goes without TLS only when the address given to Create equals this setting and
    // is a loopback address, so the tests pass the same target() to both.
    settings.plaintext_test_target = standin_->target();
    factory_ = std::make_unique<GrpcTransportFactory>(settings);
  }

  base::test::TaskEnvironment task_environment_;
  std::unique_ptr<GrpcStandin> standin_;
  std::unique_ptr<GrpcTransportFactory> factory_;
};

TEST_F(StandinsTest, SpokenFlacDecodesToExactlyThePcmSent) {
  audio_test::ScopedTestDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::vector<int16_t> pcm = SpokenPcm(dir);
  ASSERT_EQ(pcm.size(), 48000u);

  standin_->AddScript({Step::WaitEndOfData(),
                       Step::SendStatus(speech::sonder::SONDER_STATUS_DONE_SUCCESS),
                       Step::Finish(0)});
  RecordingStreamHandler handler;
  auto transport = factory_->Create(&handler, standin_->target(), "");
  transport->Start();
  speech::sonder::SonderRequest header;
  header.set_service("header");
  transport->Send(header);

  // 100 ms buffers; the first 500 ms go as preamble packets, the rest as live audio.
  FlacEncoder encoder;
  constexpr int kFrames = 1600;
  int sent_frames = 0;
  auto send_packet = [&](const uint8_t* data, size_t size) {
    speech::sonder::SonderRequest request;
    // The extension depends on how far the loop has come when the encoder hands a packet over.
    // Buffers at offsets 0 to 6400 give preamble packets and those from 8000 on give live ones;
    // packets from Finish come at 48000 and are live too.
    auto* payload = request.MutableExtension(sent_frames < 8000
                                                 ? speech::sonder::preamble_sonder_audio_data
                                                 : speech::sonder::sonder_audio_data);
    payload->set_audio_bytes(reinterpret_cast<const char*>(data), size);
    transport->Send(request);
    return true;
  };
  for (; sent_frames < static_cast<int>(pcm.size()); sent_frames += kFrames) {
    const void* channels[] = {pcm.data() + sent_frames};
    auto buffer = AudioBuffer::CreateFromChannelData(
        BufferFormat(SampleFormat::InterleavedInt16, 1, 16000), kFrames, channels, 0);
    ASSERT_TRUE(encoder.Encode(std::move(buffer), send_packet));
  }
  // Must come before the end-of-data request, so that packets the encoder hands over only now
  // still belong to the upload.
  ASSERT_TRUE(encoder.Finish(send_packet));
  speech::sonder::SonderRequest end;
  end.set_end_of_data(true);
  transport->Send(end);

  // The transport posts responses to this thread, so its tasks have to run while the test waits.
  ASSERT_TRUE(base::test::RunUntil([&] { return handler.responses().size() == 1; }));
  const GrpcStandin::Exchange exchange = standin_->exchange(0);
  EXPECT_TRUE(exchange.end_of_data);
  EXPECT_FALSE(exchange.preamble_audio.empty());
  EXPECT_FALSE(exchange.audio.empty());
  // The decoded length can match the full 48000 samples only if the preamble and the live audio
  // are decoded as one stream.
  const audio_test::DecodedFlac decoded = standin_->DecodeFlacAudio(0);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  EXPECT_EQ(decoded.channels, 1);
  EXPECT_EQ(decoded.sample_rate, 16000);
  // Asserted before the loop, which indexes the decoded samples by the length of the original.
  ASSERT_EQ(decoded.samples.size(), pcm.size());
  for (size_t i = 0; i < pcm.size(); ++i) {
    // Stops at the first difference; an expectation could report up to 48000 of them.
    ASSERT_EQ(decoded.samples[i], pcm[i]) << "sample " << i;
  }
}

TEST_F(StandinsTest, SequentialExchangesFollowTheirOwnScripts) {
  // Both scripts are queued before any call is made, so the text that comes back shows which
  // script an exchange was given.
  for (const char* text : {"first", "second"}) {
    speech::sonder::SonderResponse response;
    response.set_status(speech::sonder::SONDER_STATUS_DONE_SUCCESS);
    response.set_response_text(text);
    standin_->AddScript({Step::WaitRequests(1), Step::Send(response), Step::Finish(0)});
  }
  for (const char* text : {"first", "second"}) {
    RecordingStreamHandler handler;
    // Declared after its handler, so it is destroyed first. Its destructor cancels and finishes
    // the call at the end of each round, so the two exchanges never overlap.
    auto transport = factory_->Create(&handler, standin_->target(), "");
    transport->Start();
    speech::sonder::SonderRequest request;
    request.set_service(text);
    transport->Send(request);
    ASSERT_TRUE(base::test::RunUntil([&] { return handler.responses().size() == 1; }));
    EXPECT_EQ(handler.responses()[0].response_text(), text);
  }
  EXPECT_EQ(standin_->exchange_count(), 2);
  EXPECT_EQ(standin_->exchange(1).requests[0].service(), "second");
}

TEST_F(StandinsTest, ReleaseEndedDropsEndedRecordsOldestFirstAndKeepsIndices) {
  speech::sonder::SonderResponse done;
  done.set_status(speech::sonder::SONDER_STATUS_DONE_SUCCESS);
  // The first exchange stays open until its transport goes; the others end.
  standin_->AddScript({Step::WaitHalfClose()});
  for (int i = 0; i < 3; ++i)
    standin_->AddScript({Step::WaitRequests(1), Step::Send(done), Step::Finish(0)});
  // The transport is returned because destroying it cancels the call: the caller decides how long
  // the exchange stays open.
  auto exchange = [&](const char* service, RecordingStreamHandler* handler) {
    auto transport = factory_->Create(handler, standin_->target(), "");
    transport->Start();
    speech::sonder::SonderRequest request;
    request.set_service(service);
    transport->Send(request);
    return transport;
  };
  RecordingStreamHandler open_handler;
  auto open = exchange("open", &open_handler);
  // Scripts without a marker go out in order, so the open exchange must have arrived before the
  // next call starts. Otherwise another call could take the script that waits for a half close.
  ASSERT_TRUE(standin_->WaitFor([](const auto& exchanges) {
    return exchanges.size() == 1 && !exchanges[0].requests.empty();
  }));
  for (const char* service : {"second", "third"}) {
    RecordingStreamHandler handler;
    auto transport = exchange(service, &handler);
    ASSERT_TRUE(base::test::RunUntil([&] { return handler.responses().size() == 1; }));
  }
  auto ended = [](const GrpcStandin::Exchange& e) { return e.done && e.script_ended; };
  ASSERT_TRUE(standin_->WaitFor([&](const std::vector<GrpcStandin::Exchange>& exchanges) {
    return exchanges.size() == 3 && ended(exchanges[1]) && ended(exchanges[2]);
  }));
  // Only the ended exchanges are emptied; the open one keeps them in place.
  standin_->ReleaseEnded();
  // Exchange 0 is still open, so nothing is dropped from the front and numbers 1 and 2 keep their
  // places, though their requests are gone.
  EXPECT_EQ(standin_->first_kept(), 0);
  EXPECT_EQ(standin_->exchange(0).requests.size(), 1u);
  EXPECT_TRUE(standin_->exchange(1).requests.empty());
  EXPECT_TRUE(standin_->exchange(2).requests.empty());
  EXPECT_TRUE(standin_->exchange(2).done);
  // Once the open one has ended too, every record goes.
  open.reset();
  ASSERT_TRUE(standin_->WaitFor([&](const std::vector<GrpcStandin::Exchange>& exchanges) {
    return ended(exchanges[0]);
  }));
  standin_->ReleaseEnded();
  EXPECT_EQ(standin_->first_kept(), 3);
  // The count covers released exchanges as well, which is why the next one gets number 3.
  EXPECT_EQ(standin_->exchange_count(), 3);
  EXPECT_FALSE(standin_->exchange(0).done);  // An empty record: it is gone.
  // The next exchange is still number 3, and the records seen begin with it.
  RecordingStreamHandler handler;
  auto fourth = exchange("fourth", &handler);
  ASSERT_TRUE(base::test::RunUntil([&] { return handler.responses().size() == 1; }));
  EXPECT_EQ(standin_->exchange_count(), 4);
  // Here 3 is the exchange's lasting number, while the predicate below indexes only the kept
  // records, where the same exchange is at 0.
  EXPECT_EQ(standin_->exchange(3).requests[0].service(), "fourth");
  EXPECT_TRUE(standin_->WaitFor([](const auto& exchanges) {
    return exchanges.size() == 1 && exchanges[0].requests[0].service() == "fourth";
  }));
}

TEST_F(StandinsTest, MarkedScriptsGoToTheExchangesThatCarryTheirMarker) {
  // Two kinds of calls at once: the marked script answers the "wanted" one whatever
  // the order of arrival, the ordered one the other.
  auto answer = [](const char* text) {
    speech::sonder::SonderResponse response;
    response.set_status(speech::sonder::SONDER_STATUS_DONE_SUCCESS);
    response.set_response_text(text);
    return GrpcStandin::Script{Step::WaitRequests(1), Step::Send(response), Step::Finish(0)};
  };
  standin_->AddScript(answer("ordered"));
  // The marker is the service name that the second call puts into its request.
  standin_->AddScriptFor("wanted-service", answer("marked"));
  const struct {
    const char* service;
    const char* answer;
  } calls[] = {{"other-service", "ordered"}, {"wanted-service", "marked"}};
  // Declared before the transports, so the handlers outlive them.
  RecordingStreamHandler handlers[2];
  std::unique_ptr<Transport> transports[2];
  // Counts down so that the wanted call starts first. If scripts were given out by arrival alone,
  // it would be likely to get the "ordered" answer and fail the test.
  for (int i = 1; i >= 0; --i) {
    transports[i] = factory_->Create(&handlers[i], standin_->target(), "");
    transports[i]->Start();
    speech::sonder::SonderRequest request;
    request.set_service(calls[i].service);
    transports[i]->Send(request);
  }
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(base::test::RunUntil([&] { return handlers[i].responses().size() == 1; }));
    EXPECT_EQ(handlers[i].responses()[0].response_text(), calls[i].answer) << calls[i].service;
  }
  EXPECT_EQ(standin_->exchange_count(), 2);
}

}  // namespace
}  // namespace vocari
