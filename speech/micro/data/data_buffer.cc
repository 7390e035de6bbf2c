/*
 * Appends aligned blocks to a fixed buffer supplied by the caller. Make checks the space and
 * zeroes the padding; the callers then fill the block and advance pos, so a refused request leaves
 * the buffer unchanged.
 */
#include "speech/micro/data/data_buffer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace speech {
namespace micro {

namespace {

// Returns the gap before the next aligned offset, or prints and returns false when
// the gap and |n| do not fit.
bool Make(uint32_t n, uint32_t alignment, DataBuffer* buffer, uint32_t* gap_out) {
  const uint16_t align = static_cast<uint16_t>(alignment);
  // A power of two shares no bit with its predecessor: 8 & 7 is 0, but 12 & 11 is 8.
  if (align == 0 || (align & (align - 1)) != 0) {
    fprintf(stderr, "Padding/Alignment %d value should be a power of 2.\n", align);
    abort();
  }
  // At pos 5 with alignment 4 the gap is 3; at pos 8 the outer modulo turns 4 into 0. Offsets are
  // aligned, not addresses.
  const uint32_t gap = (align - buffer->pos % align) % align;
  // Summed in 64 bits so that a large n cannot wrap past the check.
  const uint64_t need = static_cast<uint64_t>(gap) + n;
  const uint64_t avail = buffer->pos <= buffer->size ? buffer->size - buffer->pos : 0;
  if (buffer->pos >= buffer->size || avail < need) {
    fprintf(stderr, "out of memory! size=%zu alignment=%zu avail=%zu need=%zu\n",
            static_cast<size_t>(n), static_cast<size_t>(align), static_cast<size_t>(avail),
            static_cast<size_t>(need));
    return false;
  }
  memset(buffer->data + buffer->pos, 0, gap);
  *gap_out = gap;
  return true;
}

}  // namespace

int DataBufferWrite(const void* source, uint32_t n, uint32_t alignment, DataBuffer* buffer) {
  // An empty write succeeds even on a full buffer and adds no padding.
  if (n == 0) return 1;
  uint32_t gap = 0;
  if (!Make(n, alignment, buffer, &gap)) return 0;
  memcpy(buffer->data + buffer->pos + gap, source, n);
  buffer->pos += gap + n;
  return 1;
}

void* DataBufferReserve(uint32_t n, uint32_t alignment, int zero, DataBuffer* buffer) {
  uint32_t gap = 0;
  if (!Make(n, alignment, buffer, &gap)) return nullptr;
  uint8_t* result = buffer->data + buffer->pos + gap;
  if (zero) memset(result, 0, n);
  buffer->pos += gap + n;
  return result;
}

}  // namespace micro
}  // namespace speech
