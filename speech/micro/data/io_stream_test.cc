/*
 * Exercises the memory-backed and file-backed byte streams against the same contract: exact reads
 * and skips, a Peek that consumes nothing, and matching position and remaining counts. The file
 * cases write known bytes to a temporary file, open it by path with a chosen buffer size, and
 * compare what comes back with the source vector. Small buffer sizes and a count of file reads
 * make the switch between buffered bytes and direct file access observable.
 */
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"
#include "speech/micro/data/buffer_io_stream.h"
#include "speech/micro/data/local_io_stream.h"

namespace micro {
namespace {

// Owns a file on disk for one test. Declare it before the stream that opens it, so that the stream
// is destroyed first and the file is removed last.
class TempFile {
 public:
  explicit TempFile(const std::vector<uint8_t>& bytes) {
    char path[] = "/tmp/local_io_stream_XXXXXX";
    // mkstemp writes the chosen name over the X characters, so path must be a writable array and
    // is copied to path_ only afterwards.
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    path_ = path;
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // Since 7 is odd, the values repeat only after 256 bytes: 3, 10, 17 and so on, wrapping from 255
  // at index 36 to 6 at index 37. Data read from a slightly wrong offset therefore does not match.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

TEST(BufferIoStreamTest, RefusesShortReadsAndSkipsWithoutConsuming) {
  std::vector<uint8_t> data = Pattern(10);
  BufferIoStream stream(data.data(), data.size());
  base::test::ScopedLogCapture log(false);
  uint8_t out[11];
  EXPECT_FALSE(stream.Read(out, 11));
  EXPECT_EQ(stream.Position(), 0u);
  EXPECT_TRUE(log.Contains("Tried to read more data than was provided in buffer."));
  EXPECT_FALSE(stream.Skip(11));
  EXPECT_TRUE(log.Contains("Tried to ignore more data than was provided in buffer."));
  EXPECT_EQ(stream.BytesRemaining(), 10u);
  // Exactly the remaining count is still allowed, which also shows that the two refused calls
  // consumed nothing.
  EXPECT_TRUE(stream.Skip(10));
  EXPECT_EQ(stream.Position(), 10u);
  EXPECT_EQ(stream.BytesRemaining(), 0u);
  // Nothing left: Peek gives 255 and reads nothing.
  EXPECT_EQ(stream.Peek(), 255);
  EXPECT_EQ(stream.Position(), 10u);
}

TEST(BufferIoStreamTest, PeekThenReadGiveTheSameByte) {
  std::vector<uint8_t> data = {0, 9, 200};
  BufferIoStream stream(data.data(), data.size());
  // Differs from the first expected byte, 0, so a Read that succeeds without storing anything is
  // noticed.
  uint8_t b = 1;
  for (uint8_t expected : data) {
    EXPECT_EQ(stream.Peek(), expected);
    ASSERT_TRUE(stream.Read(&b, 1));
    EXPECT_EQ(b, expected);
  }
}

TEST(BufferIoStreamDeathTest, NullBufferIsFatal) {
  EXPECT_DEATH(BufferIoStream(nullptr, 4), "Buffer pointer is NULL.");
}

TEST(LocalIoStreamTest, SmallReadsComeFromOneFileReadLargeOnesGoStraight) {
  std::vector<uint8_t> data = Pattern(8192);
  TempFile file(data);
  LocalIoStream stream(file.path(), 1024);
  ASSERT_TRUE(stream.is_open());
  EXPECT_EQ(stream.BytesRemaining(), 8192u);
  for (int i = 0; i < 100; ++i) {
    uint8_t out[4];
    ASSERT_TRUE(stream.Read(out, 4));
    EXPECT_EQ(0, memcmp(out, data.data() + 4 * i, 4)) << i;
  }
  EXPECT_EQ(stream.file_reads_for_testing(), 1);
  // 624 bytes are still buffered; they are delivered first, the rest of 4096 goes
  // straight to the file in one request.
  std::vector<uint8_t> big(4096);
  // 400 bytes are consumed so far, so the buffer supplies 1024 - 400 = 624 and the file the other
  // 3472. The position becomes 400 + 4096 = 4496.
  ASSERT_TRUE(stream.Read(big.data(), big.size()));
  EXPECT_EQ(0, memcmp(big.data(), data.data() + 400, big.size()));
  EXPECT_EQ(stream.file_reads_for_testing(), 2);
  EXPECT_EQ(stream.Position(), 4496u);
  EXPECT_EQ(stream.BytesRemaining(), 8192u - 4496u);
}

TEST(LocalIoStreamTest, PeekSkipAndEndOfFile) {
  std::vector<uint8_t> data = Pattern(50);
  TempFile file(data);
  LocalIoStream stream(file.path(), 16);
  uint8_t b = 0;
  EXPECT_EQ(stream.Peek(), data[0]);
  ASSERT_TRUE(stream.Read(&b, 1));
  EXPECT_EQ(b, data[0]);
  // At most 15 of the 16 buffered bytes remain after the one-byte read, so skipping 20 has to go
  // beyond the buffer. The next byte is then at offset 1 + 20 = 21.
  ASSERT_TRUE(stream.Skip(20));  // Buffered bytes first, then the file position.
  EXPECT_EQ(stream.Peek(), data[21]);
  ASSERT_TRUE(stream.Read(&b, 1));
  EXPECT_EQ(b, data[21]);
  EXPECT_FALSE(stream.Skip(100));  // Past the end of the file.
  // 22 bytes are consumed by now, so 28 are left. This succeeds only if the refused skip of 100
  // moved nothing.
  ASSERT_TRUE(stream.Skip(28));
  EXPECT_EQ(stream.Position(), 50u);
  EXPECT_EQ(stream.Peek(), 255);
  EXPECT_FALSE(stream.Read(&b, 1));
}

TEST(LocalIoStreamTest, ShortFileFailsAReadItCannotCover) {
  std::vector<uint8_t> data = Pattern(10);
  TempFile file(data);
  LocalIoStream stream(file.path(), 1024);
  uint8_t out[16];
  ASSERT_TRUE(stream.Read(out, 6));
  // Four bytes are left, but a read delivers all it was asked for or fails.
  EXPECT_FALSE(stream.Read(out, 6));
}

TEST(LocalIoStreamTest, MissingFileFailsEveryReadAndCreatesNothing) {
  const std::string path = "/tmp/local_io_stream_missing_file_for_test";
  // Removes a leftover from an earlier run; the result is ignored because the file is normally
  // absent.
  unlink(path.c_str());
  base::test::ScopedLogCapture log(false);
  LocalIoStream stream(path, 1024);
  EXPECT_FALSE(stream.is_open());
  EXPECT_TRUE(log.Contains("Failed to open " + path + " for read: Error 2"));
  uint8_t b;
  EXPECT_FALSE(stream.Read(&b, 1));
  EXPECT_FALSE(stream.Skip(1));
  EXPECT_EQ(stream.Peek(), 255);
  EXPECT_EQ(stream.BytesRemaining(), 0u);
  // Opening for reading must not have created the file as a side effect.
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace micro
