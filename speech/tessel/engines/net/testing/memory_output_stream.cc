/*
 * Appends written bytes to a vector, either without limit or up to a fixed one.
 */
#include "speech/tessel/engines/net/testing/memory_output_stream.h"

namespace tessel {
namespace testing {

bool MemoryOutputStream::Write(const void* source, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(source);
  bytes_.insert(bytes_.end(), p, p + n);
  return true;
}

bool FailingOutputStream::Write(const void* source, size_t n) {
  // Cannot wrap: bytes_ grows only past this check, so it stays within limit_.
  if (n > limit_ - bytes_.size()) return false;
  const uint8_t* p = static_cast<const uint8_t*>(source);
  bytes_.insert(bytes_.end(), p, p + n);
  return true;
}

}  // namespace testing
}  // namespace tessel
