/*
 * Fills a caller's array front to back: the write pointer and the two counters move together, so
 * remaining_ plus written_ stays equal to the clamped capacity.
 */
#include "speech/audio/base/byte_sink.h"

#include <cstring>

namespace speech {
namespace audio {

ArrayByteSink::ArrayByteSink(void* destination, int capacity)
    : destination_(static_cast<uint8_t*>(destination)),
      remaining_(capacity > 0 ? capacity : 0) {}

ArrayByteSink::~ArrayByteSink() = default;

bool ArrayByteSink::Write(const void* data, int size) {
  if (size < 0 || size > remaining_) return false;
  // Returns before memcpy, so an empty write may pass a null pointer.
  if (size == 0) return true;
  std::memcpy(destination_, data, static_cast<size_t>(size));
  destination_ += size;
  remaining_ -= size;
  written_ += size;
  return true;
}

int ArrayByteSink::size() const { return written_; }

}  // namespace audio
}  // namespace speech
