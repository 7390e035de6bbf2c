// An IoStream over a file, with a read-ahead buffer: small reads are served from the
// buffer, reads of at least the buffer's current length go straight to the file.
//
// A file that cannot be opened is logged ("Failed to open <path> for read: Error <n>")
// and leaves a stream whose every Read and Skip fails and whose Peek gives 255, so the
// load that made it fails and the process goes on.
#ifndef SPEECH_MICRO_DATA_LOCAL_IO_STREAM_H_
#define SPEECH_MICRO_DATA_LOCAL_IO_STREAM_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "speech/micro/data/io_stream.h"

namespace micro {

class LocalIoStream : public IoStream {
 public:
  // |read_ahead_size| is at least 2.
  LocalIoStream(const std::string& path, size_t read_ahead_size);
  LocalIoStream(const LocalIoStream&) = delete;
  LocalIoStream& operator=(const LocalIoStream&) = delete;
  ~LocalIoStream() override;

  bool is_open() const { return file_ != nullptr; }

  bool Read(void* destination, size_t n) override;
  // 255 at the end of the file.
  uint8_t Peek() override;
  // Refuses to move past the end of the file.
  bool Skip(size_t n) override;
  size_t Position() const override { return position_; }
  // File size minus position.
  uint64_t BytesRemaining() const override;

  // How many read requests went to the file (tests check the read-ahead with it).
  int file_reads_for_testing() const { return file_reads_; }

 private:
  size_t FileRead(void* destination, size_t n);

  FILE* file_ = nullptr;
  uint64_t file_size_ = 0;
  std::unique_ptr<uint8_t[]> read_ahead_;
  size_t length_;     // Current length of |read_ahead_|: the most a refill reads.
  size_t next_ = 0;   // Index of the next unread byte; 0: nothing unread.
  size_t position_ = 0;
  int file_reads_ = 0;
};

}  // namespace micro

#endif  // SPEECH_MICRO_DATA_LOCAL_IO_STREAM_H_
