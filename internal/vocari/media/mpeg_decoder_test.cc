/*
 * Checks the MP3 decoder from two sides: with the real library against reference output for
 * fixture files, and with a scripted library that returns chosen result codes. A small driver owns
 * one decoder, runs the task loop after each call and records starts, errors, finished seeks and
 * PCM. Many tests then require that the end of data and the errors add up to exactly one outcome.
 * Scripted state lives in the loaded library and is shared between tests, so a script must be set
 * before a run starts, and seek results are put back afterwards. The pass-through decoder is
 * tested with the same driver.
 */
#include "internal/vocari/media/mpeg_decoder.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/native_library.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "internal/vocari/media/passthrough_mpeg_decoder.h"
#include "internal/vocari/media/testing/memory_data_source.h"
#include "internal/vocari/media/testing/mpg123_reference.h"

namespace vocari_client {
namespace media {
namespace {

using test::DecodeReference;
using test::MemoryDataSource;
using test::Reference;

std::string Fixture(const std::string& name) {
  return std::string(VOCARI_MP3_FIXTURE_DIR) + "/" + name;
}

// Drives one decoder over one source on the test thread and records what it reported.
class DecoderRun {
 public:
  DecoderRun(base::test::TaskEnvironment* env, std::unique_ptr<MediaDecoder> decoder)
      : env_(env), decoder_(std::move(decoder)) {}

  // Returns false only if Initialize fails. A failed open or a missing format still returns true
  // and shows up in errors. The unretained pointers hold because this object owns the decoder that
  // keeps the callbacks.
  bool Start(std::unique_ptr<MediaDataSource> source) {
    if (!decoder_->Initialize()) return false;
    decoder_->Start(std::move(source),
                    base::BindOnce(&DecoderRun::OnStart, base::Unretained(this)),
                    base::BindOnce(&DecoderRun::OnError, base::Unretained(this)));
    env_->RunUntilIdle();
    return true;
  }

  // Decodes until 0 bytes or an error; at most |max_calls| decode calls.
  void DecodeToEnd(size_t buffer_size = 4096, int max_calls = 1000000) {
    std::vector<uint8_t> buffer(buffer_size);
    for (int i = 0; i < max_calls && errors == 0; ++i) {
      // Starts at -1 because 0 is a real answer, the end of the data. A value still negative after
      // the loop ran means that the decoder gave none.
      int answer = -1;
      decoder_->Decode(buffer.data(), buffer.size(),
                       base::BindOnce([](int* out, int n) { *out = n; }, &answer));
      env_->RunUntilIdle();
      if (answer < 0) {
        EXPECT_EQ(errors, 1) << "a decode neither answered nor failed";
        return;
      }
      if (answer == 0) {
        finished = true;
        return;
      }
      // Only the first |answer| bytes belong to this call. The rest of the buffer is left over
      // from earlier ones.
      pcm.insert(pcm.end(), buffer.begin(), buffer.begin() + answer);
    }
  }

  void Seek(size_t position_ms) {
    // A failed seek never runs this callback, so seeks_done stays as it was and errors goes up
    // instead.
    decoder_->Seek(position_ms, base::BindOnce([](int* n) { ++*n; }, &seeks_done));
    env_->RunUntilIdle();
  }

  MediaDecoder* decoder() { return decoder_.get(); }

  // Counters rather than flags, so that a callback reported twice is noticed.
  int starts = 0;
  int errors = 0;
  int seeks_done = 0;
  bool finished = false;
  vocari::OutputStreamFormat format;
  // -1 stands for not reported, since 0 is what the decoder gives for an unknown duration.
  int duration_ms = -1;
  std::vector<uint8_t> pcm;

 private:
  void OnStart(const vocari::OutputStreamFormat& f, int duration) {
    ++starts;
    format = f;
    duration_ms = duration;
  }
  void OnError() { ++errors; }

  base::test::TaskEnvironment* env_;
  std::unique_ptr<MediaDecoder> decoder_;
};

class MpegDecoderTest : public ::testing::Test {
 protected:
  // The decoder's constructor aborts the process if the library is not loaded. This turns that
  // into an ordinary test failure.
  void SetUp() override { ASSERT_TRUE(Mpg123Handle::Get()->IsLoaded()); }

  std::unique_ptr<DecoderRun> NewRun() {
    return std::make_unique<DecoderRun>(&env_, std::make_unique<MpegDecoder>());
  }

  base::test::TaskEnvironment env_;
};

// Equal bounds demand an exact duration. A range is for files whose duration is only estimated.
struct FileCase {
  const char* file;
  int rate;
  int channels;
  int min_duration_ms;
  int max_duration_ms;
};

TEST_F(MpegDecoderTest, FilesDecodeToTheReferencePcm) {
  const FileCase cases[] = {
      {"cbr2.mp3", 44100, 2, 2000, 2000},
      {"cbr35.mp3", 44100, 2, 35000, 35000},
      {"mono22.mp3", 22050, 1, 3000, 3000},
      {"vbr.mp3", 44100, 2, 35000, 35000},
      // No tag: the library's estimate from the file size (bounds from the reference).
      {"vbr_notag.mp3", 44100, 2, 1, 60000},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.file);
    const std::vector<uint8_t> bytes = test::ReadFile(Fixture(c.file));
    ASSERT_FALSE(bytes.empty());
    // The reference decodes the same bytes apart from the class under test, and supplies both the
    // expected PCM and the length in samples.
    const Reference ref = DecodeReference(bytes);
    auto run = NewRun();
    ASSERT_TRUE(run->Start(std::make_unique<MemoryDataSource>(bytes)));
    ASSERT_EQ(run->starts, 1);
    EXPECT_EQ(run->format.encoding, vocari::STREAM_PCM_S16);
    EXPECT_EQ(run->format.sample_rate, c.rate);
    EXPECT_EQ(run->format.num_channels, c.channels);
    EXPECT_GE(run->duration_ms, c.min_duration_ms);
    EXPECT_LE(run->duration_ms, c.max_duration_ms);
    // Uses the decoder's own float arithmetic, so rounding and the cut-off fraction agree: 88200
    // samples at 44100 Hz are 2000 ms on both sides.
    EXPECT_EQ(run->duration_ms,
              static_cast<int>(static_cast<float>(ref.length) * 1000.0f / ref.rate));
    run->DecodeToEnd();
    EXPECT_TRUE(run->finished);
    EXPECT_EQ(run->errors, 0);
    EXPECT_TRUE(run->decoder()->IsEndOfStream());
    // Checked before the comparison, because two decoders that both failed could agree on empty
    // output.
    ASSERT_EQ(ref.error, 0);
    ASSERT_FALSE(ref.pcm.empty());
    EXPECT_EQ(run->pcm.size(), ref.pcm.size());
    EXPECT_TRUE(run->pcm == ref.pcm);
  }
}

TEST_F(MpegDecoderTest, FormatFoundInThirdReadStopsReading) {
  const std::vector<uint8_t> bytes = test::ReadFile(Fixture("padded.mp3"));
  // The source is moved into the decoder, so the test keeps this shared record to see the number
  // of reads afterwards.
  auto record = std::make_shared<MemoryDataSource::Record>();
  auto run = NewRun();
  ASSERT_TRUE(run->Start(std::make_unique<MemoryDataSource>(bytes, -1, record)));
  EXPECT_EQ(run->starts, 1);
  // The format becomes known within bytes 1024 to 1535. A higher count would mean that the decoder
  // reads ahead before anyone has called Decode.
  EXPECT_EQ(record->reads, 3);
  EXPECT_EQ(run->duration_ms, 2000);
}

TEST_F(MpegDecoderTest, SeekMatchesReferenceSeek) {
  const std::vector<uint8_t> bytes = test::ReadFile(Fixture("cbr35.mp3"));
  const Reference ref = DecodeReference(bytes, 30000);
  auto run = NewRun();
  ASSERT_TRUE(run->Start(std::make_unique<MemoryDataSource>(bytes)));
  run->Seek(30000);
  EXPECT_EQ(run->seeks_done, 1);
  // The seek has been answered already, but input before the new position may still have to be
  // read and dropped. That happens in here.
  run->DecodeToEnd();
  EXPECT_TRUE(run->finished);
  // About the five seconds after the seek point, and the same bytes as the reference.
  EXPECT_NEAR(static_cast<double>(run->pcm.size()), 5.0 * 44100 * 4, 0.05 * 44100 * 4);
  EXPECT_EQ(run->pcm.size(), ref.pcm.size());
  EXPECT_TRUE(run->pcm == ref.pcm);
}

TEST_F(MpegDecoderTest, SeekPastTheEndEndsWithinBoundedReads) {
  // The library knows this file's length and places the input at the end itself: the
  // decode then ends. Either way one outcome, within the file's reads.
  const std::vector<uint8_t> bytes = test::ReadFile(Fixture("cbr2.mp3"));
  auto record = std::make_shared<MemoryDataSource::Record>();
  auto run = NewRun();
  ASSERT_TRUE(run->Start(std::make_unique<MemoryDataSource>(bytes, -1, record)));
  // Ten minutes into a track of two seconds.
  run->Seek(600000);
  if (run->errors == 0) run->DecodeToEnd();
  // The bool counts as 0 or 1, so this fails both for no outcome and for an end together with an
  // error.
  EXPECT_EQ(run->finished + run->errors, 1);
  // Division gives the full reads; the 2 allows for a partial read and for the one that returns
  // nothing. A file of 32000 bytes would be allowed 62 + 2 = 64.
  EXPECT_LE(record->reads, static_cast<int>(bytes.size() / 512) + 2);
  EXPECT_TRUE(run->pcm.empty());
}

TEST_F(MpegDecoderTest, EmptyBodyReportsMissingFormat) {
  base::test::ScopedLogCapture capture;
  auto run = NewRun();
  // Start succeeds here, as it depends only on Initialize. The missing data shows in the first
  // read, which returns 0 bytes.
  ASSERT_TRUE(run->Start(std::make_unique<MemoryDataSource>(std::vector<uint8_t>())));
  EXPECT_EQ(run->starts, 0);
  EXPECT_EQ(run->errors, 1);
  EXPECT_EQ(capture.CountContaining("Ran out of bytes before finding format..."), 1);
}

TEST_F(MpegDecoderTest, SourceOpenErrorIsTheDecoderError) {
  auto source = std::make_unique<MemoryDataSource>(test::ReadFile(Fixture("cbr2.mp3")));
  // Open then takes its error path, which leads straight to the decoder's error callback without a
  // read.
  source->set_fail_open(true);
  auto run = NewRun();
  ASSERT_TRUE(run->Start(std::move(source)));
  EXPECT_EQ(run->starts, 0);
  EXPECT_EQ(run->errors, 1);
}

TEST_F(MpegDecoderTest, FormatChangeIsAnError) {
  base::test::ScopedLogCapture capture;
  auto run = NewRun();
  ASSERT_TRUE(run->Start(
      std::make_unique<MemoryDataSource>(test::ReadFile(Fixture("format_change.mp3")))));
  ASSERT_EQ(run->starts, 1);
  // The first part of the file starts normally with its own format, so the change can appear only
  // while decoding.
  run->DecodeToEnd();
  EXPECT_EQ(run->errors, 1);
  EXPECT_EQ(capture.CountContaining("Format changed: BufferFormat sample_rate: 22050 "
                                    "sample_format: InterleavedInt16 num_channels: 1"),
            1);
}

// Malformed input ends in exactly one defined outcome: the end of data, or one error.
TEST_F(MpegDecoderTest, MalformedInputEndsInOneOutcome) {
  // A fixed seed makes the random input the same on every run, so a failure can be repeated.
  std::mt19937 rng(1234);
  const std::vector<uint8_t> cbr = test::ReadFile(Fixture("cbr2.mp3"));
  std::vector<uint8_t> random(1 << 20);
  for (uint8_t& b : random) b = static_cast<uint8_t>(rng());
  const std::string html =
      "<!DOCTYPE html><html><head><title>Not here</title></head><body><p>The page moved."
      "</p></body></html>\n";
  struct Input {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Input inputs[] = {
      {"cut mid-frame", std::vector<uint8_t>(cbr.begin(), cbr.begin() + cbr.size() / 2 + 77)},
      {"random", random},
      {"zeros", std::vector<uint8_t>(1 << 20, 0)},
      {"html", std::vector<uint8_t>(html.begin(), html.end())},
  };
  for (const Input& input : inputs) {
    SCOPED_TRACE(input.name);
    // Broken input can produce many log lines, so they are captured without being printed.
    base::test::ScopedLogCapture capture(/*also_print=*/false);
    auto run = NewRun();
    ASSERT_TRUE(run->Start(std::make_unique<MemoryDataSource>(input.bytes)));
    // If no format was found, the error has been counted already and there is nothing to decode.
    if (run->starts == 1) run->DecodeToEnd();
    EXPECT_EQ(run->finished + run->errors, 1);
  }
}

TEST_F(MpegDecoderTest, MutatedFilesEndInOneOutcome) {
  std::mt19937 rng(77);
  const std::vector<uint8_t> cbr = test::ReadFile(Fixture("cbr2.mp3"));
  base::test::ScopedLogCapture capture(/*also_print=*/false);
  // Whichever comes first ends the loop: 200 inputs or ten seconds. A slow machine tests fewer
  // inputs instead of running long.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int runs = 0;
  while (std::chrono::steady_clock::now() < deadline && runs < 200) {
    std::vector<uint8_t> bytes = cbr;
    const int flips = 1 + static_cast<int>(rng() % 64);
    // Overwrites 1 to 64 random positions. A position can be hit twice or receive the value it
    // already had.
    for (int i = 0; i < flips; ++i) bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
    // About one input in four is also cut to a random length, which may be 0 but is always shorter
    // than the file.
    if (rng() % 4 == 0) bytes.resize(rng() % bytes.size());
    auto run = NewRun();
    ASSERT_TRUE(run->Start(std::make_unique<MemoryDataSource>(bytes)));
    if (run->starts == 1) run->DecodeToEnd();
    // The seed is fixed, so the run number is enough to find the failing input again.
    ASSERT_EQ(run->finished + run->errors, 1) << "run " << runs;
    ++runs;
  }
  // Keeps the test from passing when the time limit let through hardly any inputs.
  EXPECT_GT(runs, 10);
}

// The format table and the error paths, through the scripted stand-in library.
class ScriptedDecoderTest : public ::testing::Test {
 protected:
  using SetScriptFn = void (*)(const int*, const size_t*, int, long, int, int, int, int64_t);

  static Mpg123Handle* Library() {
    // Created on first use and kept for the life of the process, so the tests of this fixture
    // share one library and its state.
    static Mpg123Handle* library = new Mpg123Handle(MPG123_STUB_SCRIPTED);
    return library;
  }

  void SetUp() override {
    ASSERT_TRUE(Library()->IsLoaded());
    // Loading the same path again yields the module that is already loaded, so the function found
    // here changes the state that the decoder's library uses.
    base::NativeLibrary lib = base::LoadNativeLibrary(base::FilePath(MPG123_STUB_SCRIPTED), nullptr);
    set_script_ = reinterpret_cast<SetScriptFn>(
        base::GetFunctionPointerFromNativeLibrary(lib, "mpg123_stub_set_script"));
    ASSERT_NE(set_script_, nullptr);
  }

  // Each step is a result code with the number of bytes reported as decoded, used up one per
  // decode call. The defaults describe 16-bit PCM and a length of 44100 samples, which is 1000 ms
  // at 44100 Hz. Call it before Run, which starts decoding at once.
  void Script(std::vector<std::pair<int, size_t>> steps, int encoding = 0xD0,
              int getformat_result = 0, int64_t length = 44100) {
    std::vector<int> results;
    std::vector<size_t> done;
    for (auto& s : steps) {
      results.push_back(s.first);
      done.push_back(s.second);
    }
    set_script_(results.data(), done.data(), static_cast<int>(results.size()), 44100, 2,
                encoding, getformat_result, length);
  }

  std::unique_ptr<DecoderRun> Run() {
    auto run = std::make_unique<DecoderRun>(&env_, std::make_unique<MpegDecoder>(Library()));
    // 4096 bytes make eight reads of 512. Their content does not matter, because the script
    // decides what the library answers.
    EXPECT_TRUE(run->Start(std::make_unique<MemoryDataSource>(std::vector<uint8_t>(4096, 1))));
    return run;
  }

  // The input sizes the library's decode was given, in order, since the last Script.
  std::vector<size_t> FedSizes() {
    using FedFn = size_t (*)(size_t*, size_t);
    auto fed = reinterpret_cast<FedFn>(base::GetFunctionPointerFromNativeLibrary(
        base::LoadNativeLibrary(base::FilePath(MPG123_STUB_SCRIPTED), nullptr),
        "mpg123_stub_fed_sizes"));
    std::vector<size_t> sizes(64);
    // The function returns how many sizes it wrote, at most 64, and the unused tail is cut off.
    sizes.resize(fed(sizes.data(), sizes.size()));
    return sizes;
  }

  base::test::TaskEnvironment env_;
  SetScriptFn set_script_ = nullptr;
};

TEST_F(ScriptedDecoderTest, EncodingTable) {
  // The expected encoding is compared only in rows that start. A null warning means that no log
  // line is checked.
  struct Row {
    int encoding;
    int getformat_result;
    bool started;
    vocari::OutputStreamEncoding expected;
    const char* warning;
  };
  const Row rows[] = {
      {0xD0, 0, true, vocari::STREAM_PCM_S16, nullptr},
      {0x1180, 0, true, vocari::STREAM_PCM_S32, nullptr},
      {0x200, 0, true, vocari::STREAM_PCM_F32, nullptr},
      {0x01, 0, false, vocari::STREAM_PCM_S16, "Unsupported sample format: 1"},
      {0xD0, -1, false, vocari::STREAM_PCM_S16, "mpg123_getformat() failed to parse stream."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.encoding);
    base::test::ScopedLogCapture capture;
    // Asking for more input first makes the decoder read twice, so the format also arrives through
    // the repeated read.
    Script({{kMpg123NeedMore, 0}, {kMpg123NewFormat, 0}}, row.encoding, row.getformat_result);
    auto run = Run();
    EXPECT_EQ(run->starts, row.started ? 1 : 0);
    EXPECT_EQ(run->errors, row.started ? 0 : 1);
    if (row.started) {
      EXPECT_EQ(run->format.encoding, row.expected);
      EXPECT_EQ(run->duration_ms, 1000);
    }
    if (row.warning) {
      EXPECT_EQ(capture.CountContaining(row.warning), 1);
    }
  }
}

TEST_F(ScriptedDecoderTest, DecodeResults) {
  // Format found at once, then the decode answers follow.
  Script({{kMpg123NewFormat, 0},
          {kMpg123Ok, 100},          // a frame
          {kMpg123NeedMore, 50},     // the rest of the input, with output
          {kMpg123NeedMore, 0},      // needs input: a read, then
          {kMpg123Ok, 30},           // the decode of the fed bytes
          {kMpg123NewFormat, 0},     // same format: carries on reading
          {kMpg123Ok, 20},
          {kMpg123Done, 0}});
  auto run = Run();
  ASSERT_EQ(run->starts, 1);
  // Five Decode calls use up the script. The first two return 100 and 50; the third reads and
  // returns 30; the fourth sees the unchanged format, reads and returns 20; the fifth meets the
  // end and returns 0. Together that is 200 bytes.
  run->DecodeToEnd();
  EXPECT_TRUE(run->finished);
  EXPECT_EQ(run->errors, 0);
  EXPECT_EQ(run->pcm.size(), 200u);
  EXPECT_TRUE(run->decoder()->IsEndOfStream());
}

TEST_F(ScriptedDecoderTest, LibraryErrorsFailOnce) {
  base::test::ScopedLogCapture capture;
  Script({{kMpg123NewFormat, 0}, {kMpg123Err, 0}, {-3, 0}});
  auto run = Run();
  ASSERT_EQ(run->starts, 1);
  // The first Decode takes the -1 step and stops the loop, which leaves the -3 step for the call
  // made by hand below.
  run->DecodeToEnd();
  EXPECT_EQ(run->errors, 1);
  EXPECT_EQ(capture.CountContaining("Error encountered (-1): stub error -1"), 1);
  // A second failure only logs.
  std::vector<uint8_t> buffer(64);
  run->decoder()->Decode(buffer.data(), buffer.size(), base::BindOnce([](int) {}));
  env_.RunUntilIdle();
  EXPECT_EQ(run->errors, 1);
  EXPECT_EQ(capture.CountContaining("OnError() was previously called."), 1);
}

TEST_F(ScriptedDecoderTest, SeekBeyondTheDataFailsOnce) {
  using SetFeedSeekFn = void (*)(int64_t, int64_t);
  auto set_feedseek = reinterpret_cast<SetFeedSeekFn>(base::GetFunctionPointerFromNativeLibrary(
      base::LoadNativeLibrary(base::FilePath(MPG123_STUB_SCRIPTED), nullptr),
      "mpg123_stub_set_feedseek"));
  ASSERT_NE(set_feedseek, nullptr);
  struct Row {
    const char* name;
    int64_t result;
    int64_t input_offset;
    int seeks_done;
  };
  // The library keeps asking for input; or it answers with an input offset that the
  // data never reaches. The source holds 4096 bytes: 8 reads.
  const Row rows[] = {{"asks for more", kMpg123NeedMore, 0, 0},
                      {"offset past the end", 0, 1 << 20, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::test::ScopedLogCapture capture;
    Script({{kMpg123NewFormat, 0}});
    // Must precede Seek, which asks the library at once. The setting outlasts the run, so it is
    // reset after the loop.
    set_feedseek(row.result, row.input_offset);
    auto run = Run();
    ASSERT_EQ(run->starts, 1);
    // In the first row the seek itself reads to the end of the data and fails there. In the second
    // it is answered at once, and the failure comes from the decode, which has read 4096 bytes and
    // still lacks the offset of 1048576.
    run->Seek(5000);
    EXPECT_EQ(run->seeks_done, row.seeks_done);
    // Reached with no error only in the second row, where the seek was accepted.
    if (run->errors == 0) run->DecodeToEnd();
    EXPECT_FALSE(run->finished);
    EXPECT_EQ(run->errors, 1);
    // Both rows end in the same message, although it is logged by different read handlers.
    EXPECT_EQ(capture.CountContaining("Error encounted during seek (-10): stub error -10"), 1);
  }
  set_feedseek(0, 0);
}

TEST_F(ScriptedDecoderTest, SeekInputOffsetDropsTheBytesBeforeIt) {
  using SetFeedSeekFn = void (*)(int64_t, int64_t);
  auto set_feedseek = reinterpret_cast<SetFeedSeekFn>(base::GetFunctionPointerFromNativeLibrary(
      base::LoadNativeLibrary(base::FilePath(MPG123_STUB_SCRIPTED), nullptr),
      "mpg123_stub_set_feedseek"));
  ASSERT_NE(set_feedseek, nullptr);
  // The format comes with the first read (512 bytes); the offset lies 100 bytes into
  // the third read.
  Script({{kMpg123NewFormat, 0}, {kMpg123NeedMore, 0}, {kMpg123Ok, 8}});
  // 1124 bytes: two whole reads and 100 bytes of the third.
  set_feedseek(0, 2 * 512 + 100);
  // Built by hand instead of through Run, because the test needs the source's record to count
  // reads.
  auto run = std::make_unique<DecoderRun>(&env_, std::make_unique<MpegDecoder>(Library()));
  auto record = std::make_shared<MemoryDataSource::Record>();
  ASSERT_TRUE(run->Start(
      std::make_unique<MemoryDataSource>(std::vector<uint8_t>(4096, 1), -1, record)));
  run->Seek(1000);
  EXPECT_EQ(run->seeks_done, 1);
  std::vector<uint8_t> buffer(64);
  int answer = -1;
  run->decoder()->Decode(buffer.data(), buffer.size(),
                         base::BindOnce([](int* out, int n) { *out = n; }, &answer));
  env_.RunUntilIdle();
  // The 8 bytes come from the last scripted step, so the dropped second read used up no step.
  EXPECT_EQ(answer, 8);
  EXPECT_EQ(record->reads, 3);
  // The second read was dropped whole; of the third, 100 bytes were skipped.
  const std::vector<size_t> fed = FedSizes();
  ASSERT_GE(fed.size(), 2u);
  EXPECT_EQ(fed[0], 512u);
  // Looks at the last entry because the Decode call that passes no input may be listed between the
  // two. 512 - 100 leaves 412.
  EXPECT_EQ(fed.back(), 412u);
  set_feedseek(0, 0);
}

TEST_F(ScriptedDecoderTest, FailedFormatSearchLogsTheCode) {
  base::test::ScopedLogCapture capture;
  // The second answer fails before any format is known, so the error comes from the format search
  // and not from a decode.
  Script({{kMpg123NeedMore, 0}, {-2, 0}});
  auto run = Run();
  EXPECT_EQ(run->starts, 0);
  EXPECT_EQ(run->errors, 1);
  EXPECT_EQ(capture.CountContaining("Error encountered (-2): stub error -2"), 1);
}

TEST(PassthroughMpegDecoderTest, MovesBytesUnchanged) {
  base::test::TaskEnvironment env;
  const std::vector<uint8_t> bytes = test::ReadFile(Fixture("cbr2.mp3"));
  DecoderRun run(&env, std::make_unique<PassthroughMpegDecoder>());
  ASSERT_TRUE(run.Start(std::make_unique<MemoryDataSource>(bytes)));
  EXPECT_EQ(run.starts, 1);
  EXPECT_EQ(run.format.encoding, vocari::STREAM_MP3);
  // The bytes are not parsed on this path, so rate, channels and duration stay 0 and only the
  // encoding says what they are.
  EXPECT_EQ(run.format.sample_rate, 0);
  EXPECT_EQ(run.format.num_channels, 0);
  EXPECT_EQ(run.duration_ms, 0);
  EXPECT_FALSE(run.decoder()->IsEndOfStream());
  // The buffer is smaller than the decoder's usual test size, so the file has to be put together
  // from many answers without a gap or a repeat.
  run.DecodeToEnd(1000);
  EXPECT_TRUE(run.finished);
  EXPECT_TRUE(run.decoder()->IsEndOfStream());
  EXPECT_TRUE(run.pcm == bytes);
}

TEST(PassthroughMpegDecoderTest, SeekIsNotImplemented) {
  base::test::TaskEnvironment env;
  base::test::ScopedLogCapture capture;
  DecoderRun run(&env, std::make_unique<PassthroughMpegDecoder>());
  ASSERT_TRUE(run.Start(std::make_unique<MemoryDataSource>(std::vector<uint8_t>(10, 0))));
  run.Seek(1000);
  // The seek callback is never run, so a caller that waits for it would wait without end.
  EXPECT_EQ(run.seeks_done, 0);
  // The text contains the full signature of Seek, so a change to its name, parameters or namespace
  // changes the line expected here.
  EXPECT_EQ(capture.CountContaining(
                "Not implemented reached in virtual void "
                "vocari_client::media::PassthroughMpegDecoder::Seek(size_t, "
                "vocari_client::media::MediaDecoder::SeekCallback)"),
            1);
}

}  // namespace
}  // namespace media
}  // namespace vocari_client
