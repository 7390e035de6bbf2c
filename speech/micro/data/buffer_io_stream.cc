/*
 * Serves reads from a memory block by advancing cursor_ and position_ together, and only after the
 * bounds check has passed.
 */
#include "speech/micro/data/buffer_io_stream.h"

#include <cstring>

#include "base/logging.h"

namespace micro {

BufferIoStream::BufferIoStream(const void* data, size_t size)
    : cursor_(static_cast<const uint8_t*>(data)), size_(size) {
  if (!data) LOG(FATAL) << "Buffer pointer is NULL.";
}

bool BufferIoStream::Read(void* destination, size_t n) {
  // position_ never exceeds size_, so this cannot wrap, whereas position_ + n could for a huge n.
  if (n > size_ - position_) {
    LOG(ERROR) << "Tried to read more data than was provided in buffer.";
    return false;
  }
  if (n) std::memcpy(destination, cursor_, n);
  cursor_ += n;
  position_ += n;
  return true;
}

uint8_t BufferIoStream::Peek() {
  // 255 can also be a real byte; BytesRemaining tells the two apart.
  return position_ < size_ ? *cursor_ : 255;
}

bool BufferIoStream::Skip(size_t n) {
  if (n > size_ - position_) {
    LOG(ERROR) << "Tried to ignore more data than was provided in buffer.";
    return false;
  }
  cursor_ += n;
  position_ += n;
  return true;
}

}  // namespace micro
