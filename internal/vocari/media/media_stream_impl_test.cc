/*
 * Plays MP3 fixtures through a media stream and checks what reaches a fake audio output, how the
 * stream ends and what it logs. The fixture queues scripted HTTP answers, starts a stream over a
 * fixed URL list and then asks the output for bytes, as a platform would. Answers must be queued
 * before the stream starts, because starting it also runs the pending tasks. The stream's final
 * report lands in a vector: here 2 follows playing to the end, 0 a stop and 1 an error. The
 * slow-source test uses a test server and real waiting instead.
 */
#include "internal/vocari/media/media_stream_impl.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/callback_helpers.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "internal/net/http/testing/scripted_http_connection_factory.h"
#include "internal/vocari/audio_output/testing/fake_audio_output.h"
#include "base/test/run_loop.h"
#include "internal/vocari/media/testing/media_test_server.h"
#include "internal/vocari/media/testing/memory_data_source.h"

namespace vocari_client {
namespace media {
namespace {

using net::test::ScriptedHttpConnectionFactory;
using net::test::ScriptedHttpResponse;
using vocari_client::test::FakeAudioOutputProvider;

std::string FixtureBytes(const std::string& name) {
  const std::vector<uint8_t> bytes =
      test::ReadFile(std::string(VOCARI_MP3_FIXTURE_DIR) + "/" + name);
  return std::string(bytes.begin(), bytes.end());
}

class FixedSource : public MediaSource {
 public:
  FixedSource(std::vector<std::string> urls, int64_t offset_ms = 0)
      : urls_(std::move(urls)), offset_ms_(offset_ms) {}
  // Answers before it returns, so the stream receives its URLs while it is still inside the call
  // to GetUrls.
  void GetUrls(UrlsCallback done) override { std::move(done).Run(urls_); }
  StreamInfo GetInfo() override {
    StreamInfo info;
    info.track_type = vocari::MEDIA_TRACK_CONTENT;
    // front() on an empty vector is undefined, and one test passes an empty list.
    info.url = urls_.empty() ? "" : urls_.front();
    info.offset_ms = offset_ms_;
    return info;
  }

 private:
  std::vector<std::string> urls_;
  int64_t offset_ms_;
};

class MediaStreamImplTest : public ::testing::Test {
 protected:
  void Serve(const std::string& file, int count = 1) {
    for (int i = 0; i < count; ++i) {
      // The header lines are separated by NUL and the block ends with two. They are appended as
      // characters because a string built from a literal would stop at the first NUL.
      ScriptedHttpResponse response = ScriptedHttpResponse::Complete(
          200, FixtureBytes(file), std::string("HTTP/1.1 200 OK") + '\0' + '\0');
      response.partial_piece_size = 8192;
      http_.AddResponse(response);
    }
  }

  // The stream borrows the provider, the estimator and the HTTP factory, and its callbacks write
  // to fixture members, so it must be gone before the fixture is. On return everything has
  // happened that needs no Fill from the test.
  std::unique_ptr<MediaStreamImpl> StartStream(std::vector<std::string> urls,
                                               int64_t offset_ms = 0) {
    auto stream = std::make_unique<MediaStreamImpl>(provider_.get(), &estimator_, &http_);
    stream->Start(std::make_unique<FixedSource>(std::move(urls), offset_ms),
                  base::BindOnce([](int* n) { ++*n; }, &started_),
                  base::BindOnce([](std::vector<int>* d, int r) { d->push_back(r); }, &done_));
    env_.RunUntilIdle();
    return stream;
  }

  // Fills the latest output in |size| pieces until it answers 0; returns the bytes.
  std::vector<uint8_t> DrainOutput(int32_t size = 4410 * 4) {
    // Looks up the output once, so a stream that opens another one needs a further call. The
    // default piece is 17640 bytes, 100 ms of 44.1 kHz 16-bit stereo: a two-second track takes 20
    // fills and then an answer of 0.
    auto record = provider_->last();
    EXPECT_TRUE(record);
    if (!record) return {};
    for (int i = 0; i < 100000; ++i) {
      FakeAudioOutputRecordFill(record, size);
      if (!record->answers().empty() && record->answers().back() == 0) break;
    }
    return record->bytes();
  }

  void FakeAudioOutputRecordFill(const std::shared_ptr<vocari_client::test::FakeOutputRecord>& r,
                                 int32_t size) {
    if (r->output()) r->output()->Fill(size);
    env_.RunUntilIdle();
  }

  // Declared first, so that it exists before the members below and outlives them.
  base::test::TaskEnvironment env_;
  // Held by pointer so that a test can swap in a provider with other encodings before it starts a
  // stream.
  std::unique_ptr<FakeAudioOutputProvider> provider_ = std::make_unique<FakeAudioOutputProvider>();
  BufferSizeEstimator estimator_;
  ScriptedHttpConnectionFactory http_;
  int started_ = 0;
  std::vector<int> done_;
};

TEST_F(MediaStreamImplTest, ShortTrackStartsWhenDecodedAndCompletes) {
  Serve("cbr2.mp3");
  auto stream = StartStream({"https://media.test/cbr2.mp3"});
  EXPECT_EQ(stream->ring_storage_size(), 882001u);  // 5 s of 44.1 kHz stereo + 1.
  // Two seconds are 352800 bytes and never fill the ring of 882000, so the output has to start
  // because decoding ended.
  ASSERT_EQ(provider_->output_count(), 1u);
  EXPECT_EQ(started_, 1);
  EXPECT_EQ(stream->GetDurationMs(), 2000);
  EXPECT_EQ(provider_->last()->format().sample_rate, 44100);
  const std::vector<uint8_t> played = DrainOutput();
  EXPECT_EQ(played.size(), 2u * 44100 * 4);
  EXPECT_EQ(stream->GetPositionMs(), 2000);
  EXPECT_EQ(done_, (std::vector<int>{2}));
  EXPECT_EQ(stream->state(), StreamState::kFinished);
}

TEST_F(MediaStreamImplTest, PauseAndResume) {
  Serve("cbr2.mp3");
  base::test::ScopedLogCapture capture;
  auto stream = StartStream({"https://media.test/cbr2.mp3"});
  ASSERT_EQ(provider_->output_count(), 1u);
  EXPECT_TRUE(stream->IsPlaying());
  stream->Pause();
  env_.RunUntilIdle();
  EXPECT_FALSE(stream->IsPlaying());
  stream->Resume();
  env_.RunUntilIdle();
  // Resuming opens a new output instead of reusing the paused one. Resuming a stream that already
  // plays must leave this count at 2.
  EXPECT_EQ(provider_->output_count(), 2u);
  EXPECT_TRUE(stream->IsPlaying());
  stream->Resume();
  EXPECT_EQ(capture.CountContaining("Resume stream already playing."), 1);
  EXPECT_EQ(provider_->output_count(), 2u);
  DrainOutput();
  EXPECT_EQ(done_, (std::vector<int>{2}));
}

TEST_F(MediaStreamImplTest, StopWhileBufferingReportsOnce) {
  http_.AddResponse(ScriptedHttpResponse::NoAnswer());
  auto stream = StartStream({"https://media.test/slow.mp3"});
  // The fetch is still unanswered and no output exists, so the stop has to finish the stream
  // without help from either.
  stream->Stop();
  env_.RunUntilIdle();
  // Comparing the whole vector also checks the count: a second report would append another
  // element.
  EXPECT_EQ(done_, (std::vector<int>{0}));
  EXPECT_EQ(provider_->output_count(), 0u);
  // A later stop or error changes nothing.
  stream->Stop();
  stream->OnError(5);
  env_.RunUntilIdle();
  EXPECT_EQ(done_, (std::vector<int>{0}));
  EXPECT_EQ(stream->state(), StreamState::kFinished);
}

TEST_F(MediaStreamImplTest, EmptyUrlListAndFailedFetch) {
  base::test::ScopedLogCapture capture;
  auto empty = StartStream({});
  EXPECT_EQ(capture.CountContaining("|chunk_urls| was empty so there is nothing to play."), 1);
  EXPECT_EQ(done_, (std::vector<int>{1}));
  // The streams of this test append to the same vector, so it is emptied before each new one.
  done_.clear();
  http_.AddResponse(ScriptedHttpResponse::Complete(404, "gone", std::string("HTTP/1.1 404 Not Found") + '\0' + '\0'));
  auto failed = StartStream({"https://media.test/gone.mp3"});
  EXPECT_EQ(done_, (std::vector<int>{1}));
  // The capture counts from the start of the test, so 1 also shows that the empty list did not log
  // this. Keep the check ahead of the next stream, whose failure could raise the count.
  EXPECT_EQ(capture.CountContaining("Fatal error encountered; shutting down stream."), 1);
  // An HTML page served with 200 in place of the MP3: no format, one error.
  done_.clear();
  http_.AddResponse(ScriptedHttpResponse::Complete(
      200, "<!DOCTYPE html><html><body><p>Moved.</p></body></html>\n",
      std::string("HTTP/1.1 200 OK") + '\0' + "Content-Type: text/html" + '\0' + '\0'));
  auto html = StartStream({"https://media.test/page"});
  EXPECT_EQ(done_, (std::vector<int>{1}));
  EXPECT_EQ(capture.CountContaining("Ran out of bytes before finding format..."), 1);
  EXPECT_EQ(provider_->output_count(), 0u);
}

TEST_F(MediaStreamImplTest, StartOffsetSeeks) {
  Serve("cbr35.mp3");
  base::test::ScopedLogCapture capture;
  // Only one answer is queued, so the start offset has to be reached within that single fetch.
  auto stream = StartStream({"https://media.test/cbr35.mp3"}, 30000);
  EXPECT_EQ(capture.CountContaining("Starting stream at 30000ms"), 1);
  // Five seconds remain after the offset: they fill the ring (less one frame or so).
  ASSERT_EQ(provider_->output_count(), 1u);
  const std::vector<uint8_t> played = DrainOutput();
  EXPECT_EQ(played.size(), 5u * 44100 * 4);
  EXPECT_EQ(done_, (std::vector<int>{2}));
}

TEST_F(MediaStreamImplTest, TwoChunksShareOneRing) {
  Serve("cbr2.mp3", 2);
  base::test::ScopedLogCapture capture;
  auto stream = StartStream({"https://media.test/a.mp3", "https://media.test/b.mp3"});
  EXPECT_EQ(capture.CountContaining("State READY -> READY"), 1);
  ASSERT_EQ(provider_->output_count(), 1u);
  // Both tracks together are 705600 bytes, which still fits the five-second ring, and they leave
  // through one output.
  EXPECT_EQ(DrainOutput().size(), 2u * 2 * 44100 * 4);
  EXPECT_EQ(done_, (std::vector<int>{2}));
}

TEST_F(MediaStreamImplTest, PlatformDecodedMp3GetsTheRawBytes) {
  // Must come before StartStream, which hands the stream a raw pointer to the current provider.
  provider_ = std::make_unique<FakeAudioOutputProvider>(
      std::vector<vocari::OutputStreamEncoding>{vocari::STREAM_PCM_S16, vocari::STREAM_MP3});
  Serve("cbr2.mp3", 2);
  auto stream = StartStream({"https://media.test/a.mp3", "https://media.test/b.mp3"});
  ASSERT_EQ(provider_->output_count(), 1u);
  EXPECT_EQ(provider_->last()->format().encoding, vocari::STREAM_MP3);
  const std::string file = FixtureBytes("cbr2.mp3");
  std::vector<uint8_t> first = DrainOutput(1000);
  EXPECT_EQ(std::string(first.begin(), first.end()), file);
  ASSERT_EQ(provider_->output_count(), 2u);  // One output per chunk.
  std::vector<uint8_t> second = DrainOutput(1000);
  EXPECT_EQ(std::string(second.begin(), second.end()), file);
  // Raw MP3 comes with no sample rate, so bytes cannot be turned into a position, and the ring has
  // no room beyond its one extra byte.
  EXPECT_EQ(stream->GetPositionMs(), 0);
  EXPECT_EQ(stream->ring_storage_size(), 1u);
  EXPECT_EQ(done_, (std::vector<int>{2}));
}

// A slow network: the file is served at about four times its bit rate, and the test
// drains the output as fast as it answers.
TEST(MediaStreamSlowSourceTest, UnderrunDoublesTheRingUpToTheCap) {
  // The IO type lets the main thread's loop watch the sockets of the server connection.
  base::test::TaskEnvironment env(base::test::TaskEnvironment::MainThreadType::IO);
  std::string error;
  auto server = test::MediaTestServer::Start({{"cbr35.mp3", FixtureBytes("cbr35.mp3")}}, "64k",
                                             &error);
  ASSERT_TRUE(server) << error;
  FakeAudioOutputProvider provider;
  BufferSizeEstimator estimator;
  estimator.set_max_seconds(10.0f);
  base::test::ScopedLogCapture capture;
  std::vector<int> done;
  // Declared after the provider, the estimator and the result vector it points to, so it is
  // destroyed before them.
  MediaStreamImpl stream(&provider, &estimator, server->http_factory());
  stream.Start(std::make_unique<FixedSource>(std::vector<std::string>{server->Url("/slow/cbr35.mp3")}),
               base::DoNothing(),
               base::BindOnce([](std::vector<int>* d, int r) { d->push_back(r); }, &done));
  // Each round: wait for the full ring to start an output, then drain it until the
  // ring runs dry while decoding still waits for data.
  const size_t expected_storage[] = {1764001u, 1764001u};
  // Round 0 empties the ring of 882001 bytes, which then doubles to 1764001. Another doubling
  // would need 3528000 bytes, above the cap of 10 s * 44100 * 4 = 1764000, so round 1 keeps the
  // size. The 35-second file has to outlast both rounds.
  for (size_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(base::test::RunUntil([&] { return provider.output_count() == round + 1; },
                                     base::Seconds(60)));
    auto output = provider.last();
    for (;;) {
      // Taken before Fill, so that an answer given during the call counts as well.
      const size_t answered = output->answers().size();
      output->output()->Fill(65536);
      ASSERT_TRUE(base::test::RunUntil([&] { return output->answers().size() > answered; }));
      // Here 0 means that the ring ran dry, not that the track ended: the stream has reported
      // nothing when the rounds are over.
      if (output->answers().back() == 0) break;
    }
    EXPECT_EQ(stream.ring_storage_size(), expected_storage[round]);
  }
  // The first underrun doubled the five seconds; the second found the cap (ten
  // seconds) and kept it.
  EXPECT_EQ(capture.CountContaining("Underrun occurred... new buffer size: 1764000"), 2);
  EXPECT_TRUE(done.empty());
  stream.Stop();
  EXPECT_EQ(done, (std::vector<int>{0}));
  // The stopped output's owner deletes itself once the platform's stop is relayed.
  base::test::RunLoop().RunUntilIdle();
}

}  // namespace
}  // namespace media
}  // namespace vocari_client
