/*
 * Serves reads, peeks and skips from one read-ahead buffer and turns to the file once the unread
 * bytes run out. After a successful call the file's own offset is ahead of position_ by the number
 * of unread bytes. Index 0 stands for an empty buffer, so whichever call uses up the last byte
 * resets next_ to 0.
 */
#include "speech/micro/data/local_io_stream.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/logging.h"

namespace micro {

// The minimum of 2 leaves Peek a byte to fill beyond index 0. If the size cannot be obtained,
// file_size_ stays 0 and Skip refuses every nonzero count.
LocalIoStream::LocalIoStream(const std::string& path, size_t read_ahead_size)
    : read_ahead_(new uint8_t[read_ahead_size < 2 ? 2 : read_ahead_size]()),
      length_(read_ahead_size < 2 ? 2 : read_ahead_size) {
  file_ = std::fopen(path.c_str(), "rb");
  if (!file_) {
    LOG(ERROR) << "Failed to open " << path << " for read: Error " << errno;
    return;
  }
  struct stat st;
  if (fstat(fileno(file_), &st) == 0 && st.st_size > 0)
    file_size_ = static_cast<uint64_t>(st.st_size);
}

LocalIoStream::~LocalIoStream() {
  if (file_) std::fclose(file_);
}

uint64_t LocalIoStream::BytesRemaining() const {
  return position_ < file_size_ ? file_size_ - position_ : 0;
}

size_t LocalIoStream::FileRead(void* destination, size_t n) {
  if (!file_ || n == 0) return 0;
  ++file_reads_;
  return std::fread(destination, 1, n, file_);
}

bool LocalIoStream::Read(void* destination, size_t n) {
  if (n == 0) return true;
  uint8_t* out = static_cast<uint8_t*>(destination);
  if (next_ > 0) {
    size_t unread = length_ - next_;
    if (unread >= n) {
      std::memcpy(out, read_ahead_.get() + next_, n);
      next_ += n;
      if (next_ == length_) next_ = 0;
      position_ += n;
      return true;
    }
    std::memcpy(out, read_ahead_.get() + next_, unread);
    out += unread;
    n -= unread;
    position_ += unread;
  }
  next_ = 0;
  if (n >= length_) {
    size_t got = FileRead(out, n);
    position_ += got;
    return got == n;
  }
  size_t got = FileRead(read_ahead_.get(), length_);
  length_ = got;
  if (got == 0 || got < n) return false;
  std::memcpy(out, read_ahead_.get(), n);
  next_ = n;
  if (next_ == length_) next_ = 0;
  position_ += n;
  return true;
}

// Refills from index 1, because next_ at 0 would mark the byte as already consumed. A 16-byte
// buffer takes up to 15 bytes, then length_ is 16 and next_ 1. position_ does not move.
uint8_t LocalIoStream::Peek() {
  if (next_ > 0) return read_ahead_[next_];
  // A buffer shrunk by a short read near the end of the file has nothing to refill.
  size_t got = length_ > 1 ? FileRead(read_ahead_.get() + 1, length_ - 1) : 0;
  if (got == 0) return 255;
  length_ = got + 1;
  next_ = 1;
  return read_ahead_[1];
}

bool LocalIoStream::Skip(size_t n) {
  if (n == 0) return true;
  // A skip past the end of the file fails whole, consuming nothing.
  if (n > BytesRemaining()) return false;
  if (next_ > 0) {
    size_t unread = length_ - next_;
    if (unread >= n) {
      next_ += n;
      if (next_ == length_) next_ = 0;
      position_ += n;
      return true;
    }
    next_ = 0;
    n -= unread;
    position_ += unread;
  }
  if (!file_) return false;
  // The file offset is already past the buffered bytes: with 10 unread, a skip of 25 seeks only
  // 15.
  if (std::fseek(file_, static_cast<long>(n), SEEK_CUR) != 0) return false;
  position_ += n;
  return true;
}

}  // namespace micro
