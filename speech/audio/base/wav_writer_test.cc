/*
 * Drives WavWriter with small known buffers, then judges the finished file twice: by raw bytes at
 * fixed header offsets and by what soxi or sox reads from it. The size fields are patched only at
 * close, so the file checks follow Close() or the end of the writer's scope. The two tests of a
 * file cut short fork a child, lower the file size limit there and let the parent inspect what the
 * child left. Log captures let the tests count the writer's messages.
 */
#include "speech/audio/base/wav_writer.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/logging.h"
#include "base/test/scoped_log_capture.h"
#include "speech/audio/base/testing/audio_test_tools.h"

namespace speech {
namespace audio {
namespace {

using test::ReadFileBytes;
using test::RunTool;
using test::ScopedTestDir;
using test::ToolResult;

// The top byte is cast before its shift because a uint8_t promotes to int, and a value of 128 or
// more shifted by 24 would not fit one. Bytes 0x64 0x01 0 0 give 356. There is no bounds check, so
// callers assert the file size first.
uint32_t Le32(const std::vector<uint8_t>& bytes, size_t offset) {
  return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
         static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

uint16_t Le16(const std::vector<uint8_t>& bytes, size_t offset) {
  return static_cast<uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

std::string Text(const std::vector<uint8_t>& bytes, size_t offset) {
  return std::string(reinterpret_cast<const char*>(bytes.data()) + offset, 4);
}

// Returns the output with its trailing newline, which is why the expected strings end in "\n".
// ASSERT_EQ cannot be used in a function that returns a value, so a failed run is recorded and the
// test goes on.
std::string Soxi(const std::string& flag, const std::string& path) {
  ToolResult result = RunTool({"soxi", flag, path});
  EXPECT_EQ(0, result.exit_code) << result.errors;
  return result.output;
}

// Makes a ramp in which neighbouring samples differ by 97, so lost or shifted samples show up in a
// comparison. With 160 frames from -80 it runs from -7760 to 7663; large values of first wrap in
// the cast, which is harmless where only sizes are checked.
std::unique_ptr<AudioBuffer> Mono16(int frames, int first) {
  std::unique_ptr<AudioBuffer> buffer = AudioBuffer::Create(
      BufferFormat(SampleFormat::InterleavedInt16, 1, 16000), frames, 0);
  for (int i = 0; i < frames; ++i) {
    buffer->channel<int16_t>(0)[i] = static_cast<int16_t>((first + i) * 97);
  }
  return buffer;
}

TEST(WavWriterTest, Mono16BitFileMatchesItsHeaderAndSox) {
  ScopedTestDir dir;
  const std::string path = dir.Append("mono.wav");
  std::unique_ptr<AudioBuffer> buffer = Mono16(160, -80);
  {
    base::test::ScopedLogCapture log(/*also_print=*/false);
    WavWriter writer(path);
    EXPECT_TRUE(writer.Write(*buffer));
  }
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(ReadFileBytes(path, &bytes));
  // 44 header bytes plus 160 frames of 2 bytes.
  ASSERT_EQ(364u, bytes.size());
  EXPECT_EQ("RIFF", Text(bytes, 0));
  EXPECT_EQ("WAVE", Text(bytes, 8));
  EXPECT_EQ("fmt ", Text(bytes, 12));
  EXPECT_EQ("data", Text(bytes, 36));
  struct Field {
    const char* name;
    size_t offset;
    int size;
    uint32_t expected;
  };
  // The RIFF size leaves out the first 8 bytes of the file: 364 - 8 = 356, or 320 data bytes + 36.
  // The byte rate is 16000 frames of 2 bytes.
  const Field kFields[] = {
      {"RIFF size", 4, 4, 356},   {"fmt size", 16, 4, 16},     {"format tag", 20, 2, 1},
      {"channels", 22, 2, 1},     {"rate", 24, 4, 16000},      {"byte rate", 28, 4, 32000},
      {"block align", 32, 2, 2},  {"bits", 34, 2, 16},         {"data size", 40, 4, 320},
  };
  for (const Field& f : kFields) {
    EXPECT_EQ(f.expected, f.size == 4 ? Le32(bytes, f.offset) : Le16(bytes, f.offset))
        << f.name;
  }
  EXPECT_EQ(0, std::memcmp(bytes.data() + 44, buffer->data(), 320));

  EXPECT_EQ("1\n", Soxi("-c", path));
  EXPECT_EQ("16000\n", Soxi("-r", path));
  EXPECT_EQ("16\n", Soxi("-b", path));
  EXPECT_EQ("160\n", Soxi("-s", path));
  const std::string raw = dir.Append("back.raw");
  // sox has to trust the header to find and decode the samples, so getting the same 320 bytes back
  // tests header and data together.
  ToolResult back = RunTool({"sox", path, "-t", "raw", "-e", "signed-integer", "-b", "16", raw});
  ASSERT_EQ(0, back.exit_code) << back.errors;
  std::vector<uint8_t> samples;
  ASSERT_TRUE(ReadFileBytes(raw, &samples));
  ASSERT_EQ(320u, samples.size());
  EXPECT_EQ(0, std::memcmp(samples.data(), buffer->data(), 320));
}

TEST(WavWriterTest, PlanarFloatIsStoredInterleaved) {
  ScopedTestDir dir;
  const std::string path = dir.Append("stereo.wav");
  const float left[] = {0.5f, 0.25f, -0.125f};
  const float right[] = {-0.5f, -0.25f, 0.75f};
  const void* channels[] = {left, right};
  std::unique_ptr<AudioBuffer> planar = AudioBuffer::CreateFromChannelData(
      BufferFormat(SampleFormat::PlanarFloat32, 2, 48000), 3, channels, 0);
  {
    base::test::ScopedLogCapture log(/*also_print=*/false);
    WavWriter writer(path);
    EXPECT_TRUE(writer.Write(*planar));
    // The interleaved form of the same format continues the same stream.
    EXPECT_TRUE(writer.Write(*planar->ToInterleaved()));
  }
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(ReadFileBytes(path, &bytes));
  // Two writes of 3 frames, each frame holding 2 channels of 4 bytes, make 48 data bytes.
  ASSERT_EQ(44u + 48u, bytes.size());
  EXPECT_EQ(3, Le16(bytes, 20));
  EXPECT_EQ(2, Le16(bytes, 22));
  EXPECT_EQ(48000u * 8, Le32(bytes, 28));
  EXPECT_EQ(8, Le16(bytes, 32));
  EXPECT_EQ(32, Le16(bytes, 34));
  EXPECT_EQ(48u, Le32(bytes, 40));
  // One left and one right sample per frame. The second write repeats this block 24 bytes on, at
  // offset 68.
  const float expected[] = {0.5f, -0.5f, 0.25f, -0.25f, -0.125f, 0.75f};
  EXPECT_EQ(0, std::memcmp(bytes.data() + 44, expected, sizeof(expected)));
  EXPECT_EQ(0, std::memcmp(bytes.data() + 68, expected, sizeof(expected)));
  EXPECT_EQ("Floating Point PCM\n", Soxi("-e", path));
  EXPECT_EQ("32\n", Soxi("-b", path));
  EXPECT_EQ("2\n", Soxi("-c", path));
  EXPECT_EQ("6\n", Soxi("-s", path));
}

// Without a Write no header goes out, but Close still patches both size fields. The patch at
// offset 40 extends the file to 44 bytes, and the gaps it leaves read as zeros, so only byte 4 is
// nonzero (0 + 36).
TEST(WavWriterTest, WriterWithoutBuffersLeavesOnlySizes) {
  ScopedTestDir dir;
  const std::string path = dir.Append("empty.wav");
  {
    base::test::ScopedLogCapture log(/*also_print=*/false);
    WavWriter writer(path);
  }
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(ReadFileBytes(path, &bytes));
  ASSERT_EQ(44u, bytes.size());
  std::vector<uint8_t> expected(44, 0);
  expected[4] = 36;
  EXPECT_EQ(expected, bytes);
}

TEST(WavWriterTest, RefusesAFormatOtherThanTheHeaders) {
  ScopedTestDir dir;
  const std::string path = dir.Append("mixed.wav");
  {
    base::test::ScopedLogCapture log(/*also_print=*/false);
    WavWriter writer(path);
    EXPECT_TRUE(writer.Write(*Mono16(160, 0)));
    std::unique_ptr<AudioBuffer> stereo = AudioBuffer::Create(
        BufferFormat(SampleFormat::InterleavedInt16, 2, 16000), 160, 0);
    std::memset(stereo->data(), 0, stereo->data_size());
    EXPECT_FALSE(writer.Write(*stereo));
    // Differs from the header in sample format as well as in channels. It is refused too, but the
    // mismatch is logged only once per writer. A mismatch does not mark the writer as failed, so
    // the mono write below still succeeds.
    EXPECT_FALSE(writer.Write(*stereo->ConvertTo(SampleFormat::InterleavedFloat32)));
    EXPECT_EQ(1, log.CountContaining("Not writing "));
    EXPECT_TRUE(writer.Write(*Mono16(160, 160)));  // The stream goes on.
  }
  EXPECT_EQ("320\n", Soxi("-s", path));
}

TEST(WavWriterTest, StopsBeforeTheSizeFieldsOverflow) {
  ScopedTestDir dir;
  const std::string path = dir.Append("limit.wav");
  base::test::ScopedLogCapture log(/*also_print=*/false);
  {
    WavWriter writer(path);
    // Each buffer holds 320 bytes: two make 640, and a third would make 960. The check comes
    // before any byte is written, so a refused buffer leaves no part of itself in the file.
    writer.SetMaxDataBytesForTesting(700);
    EXPECT_TRUE(writer.Write(*Mono16(160, 0)));
    EXPECT_TRUE(writer.Write(*Mono16(160, 0)));
    EXPECT_FALSE(writer.Write(*Mono16(160, 0)));  // 960 > 700.
    // 640 + 20 = 660 is within the limit, but the failed state is sticky and returns before the
    // size check, so no second warning is logged either.
    EXPECT_FALSE(writer.Write(*Mono16(10, 0)));   // Would fit, but writing stopped.
    EXPECT_EQ(1u, log.MessagesAt(base::LOG_WARNING).size());
  }
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(ReadFileBytes(path, &bytes));
  EXPECT_EQ(44u + 640u, bytes.size());
  // Close after a failure takes the smaller of the bytes counted and the whole frames on file;
  // here both are 640.
  EXPECT_EQ(640u, Le32(bytes, 40));
  EXPECT_EQ(676u, Le32(bytes, 4));
}

TEST(WavWriterTest, FileThatCannotBeOpened) {
  ScopedTestDir dir;
  const std::string path = dir.Append("missing/dir/out.wav");
  base::test::ScopedLogCapture log(/*also_print=*/false);
  {
    WavWriter writer(path);
    EXPECT_FALSE(writer.Write(*Mono16(160, 0)));
    EXPECT_FALSE(writer.Write(*Mono16(160, 0)));
  }
  // Only the constructor logs. Write and Close return false at once when there is no open file.
  const std::vector<std::string> errors = log.MessagesAt(base::LOG_ERROR);
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ("Failed to open file " + path, errors[0]);
  EXPECT_FALSE(log.Contains("Closed "));
}

TEST(WavWriterTest, DiskFullStopsTheWriter) {
  base::test::ScopedLogCapture log(/*also_print=*/false);
  {
    // Opening /dev/full succeeds and each write to it fails with "no space left", so the error
    // appears only once stdio hands its buffer over.
    WavWriter writer("/dev/full");
    bool failed = false;
    // stdio buffers a few KiB before the device refuses them.
    for (int i = 0; i < 1000 && !failed; ++i) failed = !writer.Write(*Mono16(160, 0));
    EXPECT_TRUE(failed);
    EXPECT_FALSE(writer.Write(*Mono16(160, 0)));
  }
  // Read after the writer is destroyed, so this also shows that Close adds no second warning for a
  // failure Write already reported.
  const std::vector<std::string> warnings = log.MessagesAt(base::LOG_WARNING);
  ASSERT_EQ(1u, warnings.size());
  EXPECT_EQ("Ran out of space while writing /dev/full", warnings[0]);
}

// A device that fills up part way through a buffered write: the header must describe
// only the whole frames that reached the file, not what stdio accepted. Tests run as
// root, so a file-size limit in a forked child stands in for the full disk.
TEST(WavWriterTest, ShortWriteLeavesHeaderMatchingTheFile) {
  ScopedTestDir dir;
  const std::string path = dir.Append("short.wav");
  constexpr rlim_t kFileLimit = 10002;  // Not a whole number of 4-byte frames.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default SIGXFSZ kills the process at the limit. When it is ignored, the write comes back
    // short or fails, as on a full disk.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {kFileLimit, kFileLimit};
    // Set after the fork, so the parent and the tools it starts later keep their own limit.
    setrlimit(RLIMIT_FSIZE, &limit);
    bool refused = false;
    {
      WavWriter writer(path);
      std::unique_ptr<AudioBuffer> stereo = AudioBuffer::Create(
          BufferFormat(SampleFormat::InterleavedInt16, 2, 16000), 160, 0);
      for (int i = 0; i < 320; ++i) stereo->channel<int16_t>(0)[i] = 1000;
      // Each buffer is 640 bytes, so the limit is passed long before 100 writes.
      for (int i = 0; i < 100 && !refused; ++i) refused = !writer.Write(*stereo);
    }
    // Leaves without running the parent's test framework cleanup in the child. The inner scope has
    // already closed the writer.
    _exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(0, WEXITSTATUS(status)) << "the limit was never reached";

  std::vector<uint8_t> bytes;
  ASSERT_TRUE(ReadFileBytes(path, &bytes));
  ASSERT_EQ(kFileLimit, bytes.size());
  const uint32_t data_size = Le32(bytes, 40);
  // 9,958 data bytes leave a remainder of 2, so 9,956 count, which is 2,489 frames of 4 bytes.
  EXPECT_EQ(9956u, data_size);  // 10,002 − 44 bytes, down to whole frames.
  EXPECT_EQ(data_size + 36, Le32(bytes, 4));
  EXPECT_EQ("2489\n", Soxi("-s", path));
}

// Every write fits in stdio's buffer and succeeds; the limit strikes at the
// final flush of Close, which must report it and leave a true header.
TEST(WavWriterTest, FailedFinalFlushIsReportedAndTheHeaderStaysTrue) {
  ScopedTestDir dir;
  const std::string path = dir.Append("cut.wav");
  constexpr rlim_t kFileLimit = 2001;  // 1,957 data bytes: 978 whole frames.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {kFileLimit, kFileLimit};
    setrlimit(RLIMIT_FSIZE, &limit);
    // The parent cannot see the child's log or expectations, so each broken rule sets its own bit
    // in the exit code and several can be reported together.
    int code = 0;
    base::test::ScopedLogCapture log(/*also_print=*/false);
    WavWriter writer(path);
    for (int i = 0; i < 10; ++i) {
      if (!writer.Write(*Mono16(160, i * 160))) code |= 1;  // 3,200 bytes in all.
    }
    if (writer.Close()) code |= 2;
    // No Write failed before, so Close itself must log the one warning.
    if (log.MessagesAt(base::LOG_WARNING).size() != 1 ||
        !log.Contains("Failed to finish " + path)) {
      code |= 4;
    }
    if (log.Contains("Closed ")) code |= 8;
    // The first Close gives up the file pointer even when it fails, so both calls must return
    // false.
    if (writer.Close() || writer.Write(*Mono16(160, 0))) code |= 16;
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(0, WEXITSTATUS(status)) << "1: a write failed, 2: close succeeded, "
                                       "4: no single WARNING, 8: INFO logged, 16: reusable";

  std::vector<uint8_t> bytes;
  ASSERT_TRUE(ReadFileBytes(path, &bytes));
  ASSERT_EQ(kFileLimit, bytes.size());
  const uint32_t data_size = Le32(bytes, 40);
  // 2,001 - 44 = 1,957, and the odd last byte is half a sample that the header must not count.
  EXPECT_EQ(1956u, data_size);
  EXPECT_EQ(data_size + 36, Le32(bytes, 4));
  EXPECT_EQ("978\n", Soxi("-s", path));
}

TEST(WavWriterTest, CleanCloseReportsSuccessOnce) {
  ScopedTestDir dir;
  const std::string path = dir.Append("clean.wav");
  base::test::ScopedLogCapture log(/*also_print=*/false);
  WavWriter writer(path);
  ASSERT_TRUE(writer.Write(*Mono16(160, 0)));
  EXPECT_TRUE(writer.Close());
  EXPECT_TRUE(log.Contains("Closed " + path + " with 320 bytes"));
  // False means there was nothing left to close, not that the file is bad.
  EXPECT_FALSE(writer.Close());
  // The writer is still alive here; the explicit Close is what makes the header readable.
  EXPECT_EQ("160\n", Soxi("-s", path));
}

}  // namespace
}  // namespace audio
}  // namespace speech
