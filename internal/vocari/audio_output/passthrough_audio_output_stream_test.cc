/*
 * Tests the stream in two settings. The first fixture uses a fake provider, where the test itself
 * plays the platform: it issues fills and errors on the output and reads the answers back from a
 * record that outlives it. The second runs the real ALSA output on a separate thread and compares
 * what reaches a file with the source. In both, the completion value is the main evidence of how a
 * stream ended.
 */
#include "internal/vocari/audio_output/passthrough_audio_output_stream.h"

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/logging.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "base/threading/thread.h"
#include "contrib/platform/audio/output/audio_output_provider_impl.h"
#include "contrib/platform/audio/testing/alsa_test_support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/vocari/audio_output/audio_output_stream_owner.h"
#include "internal/vocari/audio_output/testing/fake_audio_output.h"
#include "speech/audio/base/testing/audio_test_tools.h"

namespace vocari_client {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using State = PassthroughAudioOutputStream::State;

// A source that keeps each read open until the test answers it.
class HeldSource : public AudioDataSource {
 public:
  // Leaves |destination| untouched, since these tests care only about when the answer comes and
  // what count it carries.
  void Read(int size, uint8_t* destination, ReadCallback done) override {
    sizes.push_back(size);
    pending = std::move(done);
  }
  void Close() override { ++closes; }

  std::vector<int> sizes;
  ReadCallback pending;
  int closes = 0;

 private:
  ~HeldSource() override = default;
};

// The same seed gives the same bytes on every run, so a failure can be repeated.
std::string Bytes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

class PassthroughStreamTest : public ::testing::Test {
 protected:
  PassthroughStreamTest() {
    OutputStreamOptions options(OutputStreamType::MEDIA, vocari::STREAM_MP3);
    stream_ = std::make_unique<PassthroughAudioOutputStream>(std::move(options), &provider_);
  }

  // Appends each completion to a list, so a test sees not only the value but also whether the
  // callback ran twice or not at all.
  AudioOutputStream::DoneCallback Done() {
    return base::BindOnce([](std::vector<bool>* results, bool completed) {
      results->push_back(completed);
    }, &done_results_);
  }

  // Declared first so that it is there before the stream and outlives it: Play needs a current
  // task runner to hand to the output owner.
  base::test::TaskEnvironment env_{base::test::TaskEnvironment::TimeSource::MOCK_TIME};
  // The list only answers GetSupportedStreamFormats; the fake creates an output for whatever
  // encoding it is asked for.
  test::FakeAudioOutputProvider provider_{{vocari::STREAM_MP3}};
  std::unique_ptr<PassthroughAudioOutputStream> stream_;
  std::vector<bool> done_results_;
};

TEST_F(PassthroughStreamTest, AnswersEachFillFromTheSourceThenEndsWithTrue) {
  const std::string data = Bytes(100, 1);
  stream_->Play(base::MakeRefCounted<StringAudioDataSource>(data), Done());
  ASSERT_EQ(provider_.output_count(), 1u);
  auto record = provider_.last();
  EXPECT_EQ(record->type(), OutputStreamType::MEDIA);
  EXPECT_EQ(record->format().encoding, vocari::STREAM_MP3);
  EXPECT_EQ(record->format().sample_rate, 0);
  EXPECT_EQ(stream_->state(), State::RUNNING);

  for (int i = 0; i < 3; ++i) {
    record->output()->Fill(64, 1000 + i);
    // Lets the posted read answer arrive before the next fill, as the stream keeps just one fill
    // callback at a time.
    env_.RunUntilIdle();
  }
  // The 100 bytes fill the first request of 64, leave 36 for the second and nothing for the third,
  // whose 0 ends the stream.
  EXPECT_THAT(record->answers(), ElementsAre(64, 36, 0));
  const std::vector<uint8_t> played = record->bytes();
  EXPECT_EQ(std::string(played.begin(), played.end()), data);
  EXPECT_THAT(done_results_, ElementsAre(true));
  EXPECT_EQ(stream_->state(), State::DONE);
  EXPECT_TRUE(record->destroyed());  // Stopped, and the owner went with OnStopped.
}

TEST_F(PassthroughStreamTest, CancelBeforePlayFailsAtOnceWithoutAnOutput) {
  base::test::ScopedLogCapture log;
  stream_->Cancel();
  EXPECT_EQ(stream_->state(), State::CANCELED);
  stream_->Play(base::MakeRefCounted<StringAudioDataSource>("abc"), Done());
  // No tasks have been run: the completion comes from inside Play.
  EXPECT_THAT(done_results_, ElementsAre(false));
  EXPECT_EQ(provider_.output_count(), 0u);
  EXPECT_THAT(log.MessagesAt(base::LOG_INFO),
              ElementsAre("Stream has already been canceled. Failing immediately."));
}

TEST_F(PassthroughStreamTest, CancelWhileRunningAndAgainWhenDone) {
  // The message about a needless cancel is logged at verbose level 2 and would not be captured
  // otherwise; the level is put back at the end of the test.
  base::SetVlogLevel(2);
  base::test::ScopedLogCapture log;
  stream_->Play(base::MakeRefCounted<StringAudioDataSource>("abcd"), Done());
  auto record = provider_.last();
  // Drops the line that Play logs on starting, since the match below allows for no other messages.
  log.Clear();
  stream_->Cancel();
  EXPECT_THAT(done_results_, ElementsAre(false));
  EXPECT_THAT(log.messages(), ElementsAre("Canceling active stream"));
  log.Clear();
  stream_->Cancel();
  EXPECT_THAT(log.messages(), ElementsAre("No action required for Cancel() in state DONE"));
  // Still a single entry: the second Cancel must not report again.
  EXPECT_THAT(done_results_, ElementsAre(false));
  env_.RunUntilIdle();
  EXPECT_TRUE(record->destroyed());
  base::SetVlogLevel(0);
}

TEST_F(PassthroughStreamTest, PlatformErrorFailsAndALateReadAnswerReachesNothing) {
  base::test::ScopedLogCapture log;
  // The test's own reference keeps the source, and with it the open read, alive after the stream
  // has let go of it.
  auto source = base::MakeRefCounted<HeldSource>();
  stream_->Play(source, Done());
  auto record = provider_.last();
  record->output()->Fill(64);
  env_.RunUntilIdle();
  // The read is now open, so the error below arrives between a fill and its answer.
  ASSERT_THAT(source->sizes, ElementsAre(64));

  record->output()->ReportError(7);
  env_.RunUntilIdle();
  EXPECT_THAT(done_results_, ElementsAre(false));
  EXPECT_THAT(log.MessagesAt(base::LOG_ERROR), ElementsAre("AudioOutput encountered error 7"));
  EXPECT_EQ(source->closes, 1);

  // Answers the read after the stream has completed. The posted answer finds an invalidated weak
  // pointer, so the platform gets no count and the fill callback is freed without having run.
  std::move(source->pending).Run(10);
  env_.RunUntilIdle();
  EXPECT_THAT(record->answers(), IsEmpty());
  EXPECT_TRUE(record->destroyed());
  EXPECT_EQ(record->freed_unrun(), 1);
}

TEST_F(PassthroughStreamTest, DestroyedWhileRunningRunsDoneWithFalse) {
  stream_->Play(base::MakeRefCounted<StringAudioDataSource>("abcd"), Done());
  auto record = provider_.last();
  record->output()->Fill(2);
  stream_.reset();
  // Checked before any task runs, because the destructor itself must report the result.
  EXPECT_THAT(done_results_, ElementsAre(false));
  env_.RunUntilIdle();
  EXPECT_TRUE(record->destroyed());
  // The fill issued just before the destruction stays unanswered even after all posted tasks have
  // run.
  EXPECT_THAT(record->answers(), IsEmpty());
}

TEST_F(PassthroughStreamTest, FillsOfOneAndZeroBytes) {
  stream_->Play(base::MakeRefCounted<StringAudioDataSource>("xyz"), Done());
  auto record = provider_.last();
  record->output()->Fill(1);
  env_.RunUntilIdle();
  EXPECT_THAT(record->answers(), ElementsAre(1));
  // Two of the three bytes are left, so the stream must still be running.
  EXPECT_THAT(done_results_, IsEmpty());
  // A 0-byte request reads nothing, which tells the platform the data has ended.
  record->output()->Fill(0);
  env_.RunUntilIdle();
  EXPECT_THAT(record->answers(), ElementsAre(1, 0));
  // True although "yz" was never asked for: the answer of 0 counts as the end, whatever remains in
  // the source.
  EXPECT_THAT(done_results_, ElementsAre(true));
}

TEST_F(PassthroughStreamTest, MissingPlatformOutputFailsTheStream) {
  base::test::ScopedLogCapture log;
  // Makes CreateAudioOutput return null, which the stream must report as a failure from within
  // Play.
  provider_.set_create_outputs(false);
  stream_->Play(base::MakeRefCounted<StringAudioDataSource>("xyz"), Done());
  EXPECT_THAT(done_results_, ElementsAre(false));
  EXPECT_EQ(stream_->state(), State::DONE);
  EXPECT_TRUE(log.Contains("Platform returned no AudioOutput for type=MEDIA encoding=STREAM_MP3"));
}

TEST(PassthroughStateTest, TextForms) {
  // The last entry, 9, is no declared state: it matches no case of the switch and so prints
  // nothing.
  const struct {
    State state;
    const char* name;
  } cases[] = {{State::NEW, "NEW"},
               {State::CANCELED, "CANCELED"},
               {State::RUNNING, "RUNNING"},
               {State::DONE, "DONE"},
               {static_cast<State>(9), ""}};
  for (const auto& c : cases) {
    std::ostringstream out;
    out << c.state;
    EXPECT_EQ(out.str(), c.name);
  }
}

// The reference ALSA output under the stream, writing into a file PCM.
class PassthroughAlsaTest : public ::testing::Test {
 protected:
  PassthroughAlsaTest() : platform_(dir_.path() + "/") { vocari::test::UseAlsaTestHome(); }

  // Plays |data| on a stream thread of its own through a provider over |device|;
  // returns the completion, or nothing when it did not come in time.
  std::optional<bool> PlayThrough(const std::string& device, const std::string& data) {
    // Declared before the stream, which borrows it, and so destroyed after it.
    vocari::AudioOutputProviderImpl provider(vocari::test::DeviceNameConfig(device), &platform_);
    provider.GetVolumeControl()->SetSystemVolume(1.0f, 1);
    base::Thread thread("PassthroughTest");
    EXPECT_TRUE(thread.Start());
    base::WaitableEvent finished;
    bool completed = false;
    std::unique_ptr<PassthroughAudioOutputStream> stream;
    // The stream is created and played on its own thread because Play picks up the task runner of
    // the thread it is called on. Capturing locals by reference works because the thread is
    // stopped before this function returns.
    thread.task_runner()->PostTask(FROM_HERE, base::BindOnce([&] {
      OutputStreamOptions options(OutputStreamType::TTS, vocari::STREAM_MP3);
      options.format = {vocari::STREAM_MP3, 48000, 2};
      stream = std::make_unique<PassthroughAudioOutputStream>(std::move(options), &provider);
      stream->Play(base::MakeRefCounted<StringAudioDataSource>(data),
                   base::BindOnce([&](bool c) {
                     // Written before the signal, so the waiting thread sees the final value.
                     completed = c;
                     finished.Signal();
                   }));
    }));
    const bool in_time = finished.TimedWait(base::Seconds(30));
    // Runs on a timeout as well: the stream belongs to that thread and has to be destroyed there,
    // while the provider and the captured locals still exist.
    thread.task_runner()->PostTask(FROM_HERE, base::BindOnce([&] { stream.reset(); }));
    thread.Stop();
    if (!in_time) return std::nullopt;
    return completed;
  }

  // Declared before the platform object, whose path is built from this directory.
  speech::audio::test::ScopedTestDir dir_;
  vocari::test::TestPlatformApi platform_;
};

TEST_F(PassthroughAlsaTest, FilePcmHoldsExactlyTheSourceBytes) {
  // Whole 4-byte frames, not a multiple of the 10 ms block.
  const std::string data = Bytes(4 * 10101, 2);
  const std::string out = dir_.Append("out.raw");
  base::test::ScopedLogCapture log;
  EXPECT_EQ(PlayThrough(vocari::test::FilePlaybackDevice(out), data), std::optional<bool>(true));
  std::vector<uint8_t> written;
  ASSERT_TRUE(speech::audio::test::ReadFileBytes(out, &written));
  // At 48000 Hz a 10 ms block is 480 frames or 1920 bytes, so the 40404 bytes make 21 full blocks
  // and 84 bytes more. Equal sizes show that this short rest is neither dropped nor padded.
  EXPECT_EQ(written.size(), data.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print 40 KB of binary data.
  EXPECT_TRUE(std::string(written.begin(), written.end()) == data);
  EXPECT_TRUE(log.Contains("Starting AudioOutput for type=TTS encoding=STREAM_MP3"));
  EXPECT_TRUE(log.Contains("End of stream encountered. Stopping AudioOutput"));
}

TEST_F(PassthroughAlsaTest, DeviceThatDoesNotOpenFailsAndLeavesNothingBehind) {
  base::test::ScopedLogCapture log;
  // Here the provider does return an output and the failure arrives later through OnError, unlike
  // the missing output above. The code 0 in the log is still an error.
  EXPECT_EQ(PlayThrough("vocari_no_such_device", Bytes(400, 3)), std::optional<bool>(false));
  EXPECT_TRUE(log.Contains("AudioOutput encountered error 0"));
  // LSan checks at exit that the owner and the output went with OnStopped.
}

}  // namespace
}  // namespace vocari_client
