/*
 * Drives the Ogg Opus stream through a fake platform output whose fills the tests trigger by hand,
 * and once through the audio output manager into a file. In the fixture tests a stream gets its
 * bytes from a source, RunUntilIdle lets parsing and decoding proceed, and each Fill asks for the
 * next audio with a chosen playout timestamp. The recorded bytes, done values and sync result are
 * then compared with a direct decode or with figures worked out in frames. Streams borrow the
 * fixture's provider and write into its members, so a test's stream must be gone before the
 * fixture is.
 */
#include "internal/vocari/audio_output/opus_in_ogg_audio_output_stream.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "contrib/platform/audio/output/audio_output_provider_impl.h"
#include "contrib/platform/audio/testing/alsa_test_support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/vocari/audio_output/audio_output_manager.h"
#include "internal/vocari/audio_output/testing/fake_audio_output.h"
#include "internal/vocari/audio_output/testing/opus_test_support.h"
#include "speech/audio/base/audio_buffer.h"
#include "speech/audio/base/testing/audio_test_tools.h"

namespace vocari_client {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int kFrameBytes = 4;             // Stereo 16-bit.
// Together with the frame size this makes a full fill 960 * 4 = 3840 bytes.
constexpr int kFillFrames = 960;           // 20 ms at 48 kHz.
constexpr int kFillBytes = kFillFrames * kFrameBytes;
constexpr int64_t kStart = 50'000'000;     // The shared start, µs on the playout clock.

// What the sync result callback reported. The initial status of -1 lies outside SyncStatus, and
// runs tells a missing or repeated callback from a single one.
struct Result {
  std::string id;
  int delay_ms = 0;
  int status = -1;
  int runs = 0;
};

std::string Zeros(size_t frames) { return std::string(frames * kFrameBytes, '\0'); }

class OpusStreamTest : public ::testing::Test {
 protected:
  OpusStreamTest() : stereo_(test::ReadOpusFixture("stereo48k.opus")) {}

  // A stream over |provider_| with |configure| applied to its options.
  std::unique_ptr<OpusInOggAudioOutputStream> MakeStream(
      const std::function<void(OutputStreamOptions*)>& configure = nullptr) {
    // The defaults are set first, so configure can override them; the options are moved into the
    // stream afterwards and can't be changed later.
    OutputStreamOptions options(OutputStreamType::TTS, vocari::STREAM_OPUS_IN_OGG);
    options.synchronous_playback_args.set_playback_id("pb-1");
    options.sync_result_callback = base::BindOnce(
        [](Result* r, const std::string& id, int delay, int status) {
          r->id = id;
          r->delay_ms = delay;
          r->status = status;
          ++r->runs;
        },
        &result_);
    if (configure) configure(&options);
    return std::make_unique<OpusInOggAudioOutputStream>(std::move(options), &provider_);
  }

  // Appends instead of overwriting, so ElementsAre on done_ checks both the value and how often
  // done ran.
  AudioOutputStream::DoneCallback Done() {
    return base::BindOnce([](std::vector<bool>* d, bool c) { d->push_back(c); }, &done_);
  }

  // Plays |bytes| after decoding all of it, then fills 20 ms at a time with the
  // playout timestamp |timestamp|(k) until the stream is done; returns what the
  // platform got.
  std::string PlayAll(OpusInOggAudioOutputStream* stream, const std::string& bytes,
                      const std::function<int64_t(int)>& timestamp, int max_fills = 2000) {
    // done_ must be empty on entry, because the fill loop stops as soon as it holds a value. Tests
    // that play more than once clear it first.
    stream->Play(base::MakeRefCounted<test::MemorySource>(bytes), Done());
    // Decoding gets as far as the decoded-ahead bound here, and opens the platform output on the
    // way. The idle run after every fill lets it continue into the room that fill made.
    env_.RunUntilIdle();
    auto record = provider_.last();
    if (!record) return "";
    // The output is checked again for each fill since it can go away while the record stays
    // readable; max_fills ends the loop for a stream that never finishes.
    for (int k = 0; k < max_fills && done_.empty() && record->output(); ++k) {
      record->output()->Fill(kFillBytes, timestamp(k));
      env_.RunUntilIdle();
    }
    const std::vector<uint8_t> played = record->bytes();
    return std::string(played.begin(), played.end());
  }

  base::test::TaskEnvironment env_{base::test::TaskEnvironment::TimeSource::MOCK_TIME};
  test::FakeAudioOutputProvider provider_;
  const std::string stereo_;
  Result result_;
  std::vector<bool> done_;
};

TEST_F(OpusStreamTest, HeadersOnlyOpenA16BitOutputAndEndAtTheFirstFill) {
  // Only the two header pages at first: the output opens, but nothing is decoded.
  const std::vector<std::string> pages = test::SplitOggPages(stereo_);
  const std::string headers = pages[0] + pages[1];
  auto stream = MakeStream();
  stream->Play(base::MakeRefCounted<test::MemorySource>(headers), Done());
  env_.RunUntilIdle();
  auto record = provider_.last();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->type(), OutputStreamType::TTS);
  EXPECT_EQ(record->format().encoding, vocari::STREAM_PCM_S16);
  EXPECT_EQ(record->format().sample_rate, 48000);
  EXPECT_EQ(record->format().num_channels, 2);
  // Headers only: the end comes at once, so the first fill gets 0 bytes.
  record->output()->Fill(kFillBytes, 0);
  env_.RunUntilIdle();
  EXPECT_THAT(record->answers(), ElementsAre(0));
  EXPECT_THAT(done_, ElementsAre(true));
  // The result callback runs for a stream that asked for no synchronization too, with status 0
  // (kSyncNone).
  EXPECT_EQ(result_.runs, 1);
  EXPECT_EQ(result_.status, 0);
}

// A source that holds every read until the test releases it.
class HeldSource : public AudioDataSource {
 public:
  explicit HeldSource(std::string data) : data_(std::move(data)) {}
  // Keeps one request only: destination must stay valid until Answer, and a second Read before
  // that would replace the first.
  void Read(int size, uint8_t* destination, ReadCallback done) override {
    size_ = size;
    destination_ = destination;
    pending_ = std::move(done);
  }
  void Close() override {}
  // Answers the held read with up to |bytes| bytes.
  void Answer(size_t bytes) {
    // Limited by the caller's amount, the reader's buffer and the data left. Once the data is used
    // up n is 0, and the read is still answered with that.
    const size_t n = std::min({bytes, static_cast<size_t>(size_), data_.size() - position_});
    std::memcpy(destination_, data_.data() + position_, n);
    position_ += n;
    // The position has already moved, so a Read made from inside this callback finds the source
    // ready for its next answer.
    std::move(pending_).Run(static_cast<int>(n));
  }
  bool holding() const { return !pending_.is_null(); }

 private:
  // Private because the source is reference counted: holders drop their scoped_refptr instead of
  // deleting it.
  ~HeldSource() override = default;
  const std::string data_;
  size_t position_ = 0;
  int size_ = 0;
  uint8_t* destination_ = nullptr;
  ReadCallback pending_;
};

TEST_F(OpusStreamTest, FillWaitsForDecodedAudio) {
  const std::vector<std::string> pages = test::SplitOggPages(stereo_);
  auto source = base::MakeRefCounted<HeldSource>(stereo_);
  auto stream = MakeStream();
  stream->Play(source, Done());
  env_.RunUntilIdle();
  source->Answer(pages[0].size() + pages[1].size());
  env_.RunUntilIdle();
  auto record = provider_.last();
  ASSERT_TRUE(record);
  record->output()->Fill(kFillBytes, 0);
  env_.RunUntilIdle();
  EXPECT_THAT(record->answers(), IsEmpty());  // Waits: nothing decoded yet.
  // Reads are released until the parser stops asking, either at the end of the data or because
  // enough decoded audio is waiting.
  while (source->holding()) {
    source->Answer(8192);
    env_.RunUntilIdle();
  }
  ASSERT_FALSE(record->answers().empty());
  // The first decoded packet less the pre-skip serves the waiting fill at once.
  EXPECT_EQ(record->answers()[0], (960 - 312) * kFrameBytes);
  for (int k = 0; k < 200 && done_.empty(); ++k) {
    // Decoding a bound ahead: reads go on as the fills take audio.
    if (source->holding()) source->Answer(8192);
    record->output()->Fill(kFillBytes, 0);
    env_.RunUntilIdle();
  }
  // An answer of 0 bytes is how the platform learns that the audio has ended.
  EXPECT_EQ(record->answers().back(), 0);
  EXPECT_THAT(done_, ElementsAre(true));
}

// A stream four times the fixture's length: decoding runs at most the bound (and one
// packet) ahead of what the platform has taken, and every frame is still played.
TEST_F(OpusStreamTest, DecodingStaysABoundAheadOfPlayback) {
  int serial = 0;
  std::vector<test::OggPacketData> packets = test::SplitOggPackets(stereo_, &serial);
  // The first two packets are headers and must occur once, so only the audio packets are appended
  // three more times.
  const std::vector<test::OggPacketData> audio(packets.begin() + 2, packets.end());
  for (int copy = 1; copy < 4; ++copy) packets.insert(packets.end(), audio.begin(), audio.end());
  const std::string bytes = test::BuildOggStream(serial, packets);
  const size_t total =
      test::DecodeAll(bytes, [this] { env_.RunUntilIdle(); }).channels[0].size();
  // The stream has to be much longer than the bound, or decoding would finish without ever having
  // to pause.
  ASSERT_GT(total, 5u * 48000);
  // 1,000,000 µs * 48000 / 1,000,000 = 48000 frames, one second.
  const int64_t bound = OpusInOggAudioOutputStream::kMaxDecodedAheadUs * 48000 / 1000000;

  auto stream = MakeStream();
  // Counts the frames decoded but not yet taken. There may be no decoder, which counts as 0, and
  // the end-of-stream marker carries no audio.
  auto waiting = [&stream] {
    int64_t frames = 0;
    if (!stream->decoder()) return frames;
    for (const auto& buffer : stream->decoder()->decoded_buffers) {
      if (!buffer->end_of_stream()) frames += buffer->frame_count();
    }
    return frames;
  };
  stream->Play(base::MakeRefCounted<test::MemorySource>(bytes), Done());
  env_.RunUntilIdle();
  auto record = provider_.last();
  ASSERT_TRUE(record);
  // Nothing taken yet: decoding stopped at the bound.
  EXPECT_GE(waiting(), bound);
  int64_t peak = waiting();
  for (int k = 0; k < 2000 && done_.empty() && record->output(); ++k) {
    record->output()->Fill(kFillBytes, 0);
    env_.RunUntilIdle();
    peak = std::max(peak, waiting());
  }
  // The extra packet is one decoded while the queue was still just short of the bound.
  EXPECT_LE(peak, bound + VocariAudioDecoder::kMaxOpusOutputFrames);
  EXPECT_THAT(done_, ElementsAre(true));
  EXPECT_EQ(record->bytes().size(), total * kFrameBytes);
}

TEST_F(OpusStreamTest, SynchronizedStart) {
  // The unsynchronized output is the reference for every row.
  std::string reference;
  {
    auto stream = MakeStream();
    reference = PlayAll(stream.get(), stereo_, [](int) { return int64_t{0}; });
    ASSERT_THAT(done_, ElementsAre(true));
    ASSERT_GT(reference.size(), 48000u * kFrameBytes);
  }
  {
    // The fills are the decoded float through the kit's 16-bit conversion.
    const test::DecodeRun run = test::DecodeAll(stereo_, [this] { env_.RunUntilIdle(); });
    std::vector<int16_t> expected;
    for (size_t f = 0; f < run.channels[0].size(); ++f) {
      for (int c = 0; c < 2; ++c) {
        expected.push_back(speech::audio::sample_conversion::FloatToInt16(run.channels[c][f]));
      }
    }
    // Must hold before memcmp, which reads the same length from both sides.
    ASSERT_EQ(reference.size(), expected.size() * sizeof(int16_t));
    EXPECT_EQ(std::memcmp(reference.data(), expected.data(), reference.size()), 0);
  }
  const auto skip = [&](size_t frames) { return reference.substr(frames * kFrameBytes); };
  struct Case {
    const char* name;
    // 0 leaves the strategy unset in the request.
    int strategy;
    int max_late_ms;
    std::function<int64_t(int)> timestamp;  // Playout time of fill k.
    // Worked example, the 25 ms drift: three fills of 960 frames are 2880, of which 1440 are the
    // opening silence, so 1440 frames of audio have played when the timestamps jump. 25 ms is 1200
    // frames, so playback goes on at 1440 + 1200 = 2640. The 10 ms jump changes nothing.
    std::string expected;
    // True even when a late stream is dropped: giving up by strategy counts as completed, and only
    // the status tells the difference.
    bool done;
    // Timestamp of the first fill minus the start time, in ms: negative when early, -1 when no
    // fill had a timestamp.
    int delay_ms;
    int status;
    // Empty means the log is not checked.
    std::string warning;
  };
  // At 48 frames per ms, 30 ms early gives 1440 frames of silence and 200 ms late skips 9600
  // frames. Being 200 ms late drops everything with a limit of 100 ms but only skips with a limit
  // of 500. Without timestamps a full second of silence, 48000 frames, comes first.
  const Case cases[] = {
      // The short last fill must not read as a drift: the end is the end.
      {"on time", 0, 0, [](int k) { return kStart + k * 20000; }, reference, true, 0, 0, ""},
      {"30 ms early", 0, 0, [](int k) { return kStart - 30000 + k * 20000; },
       Zeros(1440) + reference, true, -30, 1, ""},
      {"200 ms late beyond 100", vocari::api::client_op::ABANDON_WHEN_TOO_LATE, 100,
       [](int k) { return kStart + 200000 + k * 20000; }, "", true, 200, 3, ""},
      {"200 ms late within 500", vocari::api::client_op::ABANDON_WHEN_TOO_LATE, 500,
       [](int k) { return kStart + 200000 + k * 20000; }, skip(9600), true, 200, 1, ""},
      {"200 ms late, play unsynchronized", vocari::api::client_op::PLAY_WHEN_LATE, 0,
       [](int k) { return kStart + 200000 + k * 20000; }, reference, true, 200, 2, ""},
      {"5 ms late, no strategy", 0, 0, [](int k) { return kStart + 5000 + k * 20000; },
       reference, true, 5, 0, "Synchronized playback LatePlaybackStrategy not specified."},
      {"10 s ahead", 0, 0, [](int k) { return kStart - 10000000 + k * 20000; }, reference, true,
       -10000, 0, "Delay is more than 10 s. Will not attempt to play synchronously."},
      {"drift of 10 ms ignored", 0, 0,
       [](int k) { return kStart - 30000 + k * 20000 + (k >= 3 ? 10000 : 0); },
       Zeros(1440) + reference, true, -30, 1, ""},
      {"drift of 25 ms corrected", 0, 0,
       [](int k) { return kStart - 30000 + k * 20000 + (k >= 3 ? 25000 : 0); },
       Zeros(1440) + reference.substr(0, 1440 * kFrameBytes) + skip(2640), true, -30, 1, ""},
      {"no timestamps", 0, 0, [](int) { return int64_t{0}; }, Zeros(48000) + reference, true, -1,
       0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::test::ScopedLogCapture log(false);
    // Without this PlayAll would see the previous row's done value and make no fill.
    done_.clear();
    result_ = Result();
    auto stream = MakeStream([&](OutputStreamOptions* options) {
      options->synchronous_playback = true;
      options->start_time_us = kStart;
      options->clock_callback = base::BindRepeating([] { return kStart; });
      if (c.strategy) {
        options->synchronous_playback_args.set_late_playback_strategy(
            static_cast<vocari::api::client_op::LatePlaybackStrategy>(c.strategy));
      }
      options->synchronous_playback_args.set_max_late_ms(c.max_late_ms);
    });
    const std::string played = PlayAll(stream.get(), stereo_, c.timestamp);
    EXPECT_EQ(played.size(), c.expected.size());
    // Compared as a bool so that a mismatch does not print the whole audio; the size check above
    // narrows it down.
    EXPECT_TRUE(played == c.expected);
    EXPECT_THAT(done_, ElementsAre(c.done));
    EXPECT_EQ(result_.runs, 1);
    EXPECT_EQ(result_.id, "pb-1");
    EXPECT_EQ(result_.delay_ms, c.delay_ms);
    EXPECT_EQ(result_.status, c.status);
    if (!c.warning.empty()) {
      EXPECT_TRUE(log.Contains(c.warning));
    }
  }
}

TEST_F(OpusStreamTest, NoTimestampSilenceComesInFiveMillisecondSlices) {
  auto stream = MakeStream([](OutputStreamOptions* options) {
    options->synchronous_playback = true;
    options->clock_callback = base::BindRepeating([] { return kStart; });
  });
  PlayAll(stream.get(), stereo_, [](int) { return int64_t{0}; });
  const std::vector<int32_t> answers = provider_.last()->answers();
  // Guards the index 200 read below.
  ASSERT_GT(answers.size(), 201u);
  // 240 frames are 5 ms, so 200 such answers make up the one second of silence, and the next fill
  // is served in full with audio.
  for (int k = 0; k < 200; ++k) ASSERT_EQ(answers[k], 240 * kFrameBytes) << k;
  EXPECT_EQ(answers[200], kFillBytes);
}

TEST_F(OpusStreamTest, CancelSecondPlayAndMissingCollaborators) {
  {
    base::test::ScopedLogCapture log(false);
    auto stream = MakeStream();
    stream->Play(base::MakeRefCounted<test::MemorySource>(stereo_), Done());
    env_.RunUntilIdle();
    auto record = provider_.last();
    record->output()->Fill(kFillBytes, 0);
    env_.RunUntilIdle();
    stream->Cancel();
    // The second call must have no effect: done and the result callback have each run once.
    stream->Cancel();
    EXPECT_THAT(done_, ElementsAre(false));
    EXPECT_EQ(result_.runs, 1);
    env_.RunUntilIdle();
    EXPECT_TRUE(record->destroyed());  // Later platform calls have nothing to reach.
    EXPECT_EQ(record->answers().size(), 1u);

    // A canceled stream can't be started again; the new done gets false at once, without a task
    // having to run.
    stream->Play(base::MakeRefCounted<test::MemorySource>(stereo_), Done());
    EXPECT_THAT(done_, ElementsAre(false, false));
  }
  {
    base::test::ScopedLogCapture log(false);
    done_.clear();
    auto stream = MakeStream();
    stream->Play(base::MakeRefCounted<test::MemorySource>(stereo_), Done());
    // Refused without disturbing the first playback, so the single false below belongs to this
    // call.
    stream->Play(base::MakeRefCounted<test::MemorySource>(stereo_), Done());
    EXPECT_THAT(done_, ElementsAre(false));
    EXPECT_TRUE(log.Contains("Play stream type(TTS) failed. Stream state is not new."));
    // The first playback is still running when the block ends, and the destructor runs its done
    // with false. The next block therefore clears done_.
    env_.RunUntilIdle();
  }
  {
    // Synchronous without a clock: plays unsynchronized, status 0.
    base::test::ScopedLogCapture log(false);
    done_.clear();
    result_ = Result();
    auto stream = MakeStream([](OutputStreamOptions* options) {
      options->synchronous_playback = true;
      options->start_time_us = kStart;
    });
    // These fills do carry timestamps, yet the delay stays -1 because synchronization was given up
    // for lack of a clock.
    const std::string played = PlayAll(stream.get(), stereo_, [](int k) { return kStart + k; });
    EXPECT_FALSE(played.empty());
    EXPECT_THAT(done_, ElementsAre(true));
    EXPECT_EQ(result_.status, 0);
    EXPECT_EQ(result_.delay_ms, -1);
    EXPECT_TRUE(log.Contains("Synchronous playback requested without a clock"));
  }
  {
    // No platform output: an ERROR line and done(false).
    base::test::ScopedLogCapture log(false);
    done_.clear();
    // Stays set on the shared provider, so a block that needs an output has to come before this
    // one.
    provider_.set_create_outputs(false);
    auto stream = MakeStream();
    stream->Play(base::MakeRefCounted<test::MemorySource>(stereo_), Done());
    env_.RunUntilIdle();
    EXPECT_THAT(done_, ElementsAre(false));
    EXPECT_TRUE(log.Contains("Platform returned no AudioOutput for type=TTS"));
  }
}

TEST_F(OpusStreamTest, DamagedInputEndsOnceAndNothingUndecodableIsPlayed) {
  int serial = 0;
  auto packets = test::SplitOggPackets(stereo_, &serial);
  // Index 10 is the ninth audio packet. The eight before it hold at most 8 * 120 = 960 ms, less
  // than the one-second bound, so parsing reaches the damage before the first fill and nothing is
  // played.
  packets[10].data.clear();  // An empty audio packet fails the parse there.
  const std::string damaged = test::BuildOggStream(serial, packets);
  base::test::ScopedLogCapture log(false);
  auto stream = MakeStream();
  const std::string played = PlayAll(stream.get(), damaged, [](int) { return int64_t{0}; });
  EXPECT_THAT(done_, ElementsAre(false));
  EXPECT_TRUE(log.Contains("Audio stream parsing failed"));
  EXPECT_EQ(result_.runs, 1);
  EXPECT_TRUE(played.empty());
}

// The manager over the reference ALSA output, into a file PCM.
TEST(OpusEndToEndTest, PlaysSpeechIntoTheFilePcm) {
  vocari::test::UseAlsaTestHome();
  speech::audio::test::ScopedTestDir dir;
  vocari::test::TestPlatformApi files(dir.path() + "/");
  const std::string out = dir.Append("speech.raw");
  vocari::AudioOutputProviderImpl provider(
      vocari::test::DeviceNameConfig(vocari::test::FilePlaybackDevice(out)), &files);
  test::FakePlatformApi platform(&provider);
  AudioOutputManager manager(&platform);
  // Full volume, as the file is compared with the decoded samples bit for bit.
  manager.SetSystemVolume(1, 1.0f);
  const std::string speech = test::ReadOpusFixture("speech16k.opus");

  base::WaitableEvent finished;
  bool completed = false;
  auto owner = manager.CreateStream(OutputStreamOptions(OutputStreamType::TTS,
                                                        vocari::STREAM_OPUS_IN_OGG));
  owner->Play(speech, base::BindOnce(
                          [](bool* c, base::WaitableEvent* e, bool ok) {
                            *c = ok;
                            // Signaled after the value is stored, so the waiting test thread reads
                            // completed only once it is final.
                            e->Signal();
                          },
                          &completed, &finished));
  ASSERT_TRUE(finished.TimedWait(base::Seconds(60)));
  EXPECT_TRUE(completed);
  // The stream is released before its output file is read.
  owner.reset();

  // What the stream hands the platform: the decoded float through the kit's 16-bit
  // conversion.
  std::vector<int16_t> expected;
  {
    // Needed only for the reference decode; the playback above ran in real time and was waited for
    // with the event.
    base::test::TaskEnvironment env(base::test::TaskEnvironment::TimeSource::MOCK_TIME);
    const test::DecodeRun run = test::DecodeAll(speech, [&] { env.RunUntilIdle(); });
    for (float x : run.channels[0]) {
      expected.push_back(speech::audio::sample_conversion::FloatToInt16(x));
    }
  }
  std::vector<uint8_t> written;
  ASSERT_TRUE(speech::audio::test::ReadFileBytes(out, &written));
  // One channel of two bytes per sample. Equal sizes also show that no silence was added and no
  // tail was lost.
  ASSERT_EQ(written.size(), expected.size() * 2);
  EXPECT_EQ(std::memcmp(written.data(), expected.data(), written.size()), 0);
}

}  // namespace
}  // namespace vocari_client
