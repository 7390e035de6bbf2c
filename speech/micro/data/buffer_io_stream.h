// An IoStream over bytes already in memory. The bytes belong to the caller and must
// outlive the stream. A null buffer is a programming error (fatal).
#ifndef SPEECH_MICRO_DATA_BUFFER_IO_STREAM_H_
#define SPEECH_MICRO_DATA_BUFFER_IO_STREAM_H_

#include <cstddef>
#include <cstdint>

#include "speech/micro/data/io_stream.h"

namespace micro {

class BufferIoStream : public IoStream {
 public:
  BufferIoStream(const void* data, size_t size);
  BufferIoStream(const BufferIoStream&) = delete;
  BufferIoStream& operator=(const BufferIoStream&) = delete;
  ~BufferIoStream() override = default;

  // Read and Skip fail without consuming anything when fewer than |n| bytes remain.
  bool Read(void* destination, size_t n) override;
  // 255 when no byte remains.
  uint8_t Peek() override;
  bool Skip(size_t n) override;
  size_t Position() const override { return position_; }
  uint64_t BytesRemaining() const override { return size_ - position_; }

 private:
  const uint8_t* cursor_;
  size_t position_ = 0;
  const size_t size_;
};

}  // namespace micro

#endif  // SPEECH_MICRO_DATA_BUFFER_IO_STREAM_H_
