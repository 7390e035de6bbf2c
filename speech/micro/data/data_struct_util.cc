/*
 * Moves arrays between a stream and aligned heap blocks, and supplies the checks and log messages
 * behind the header's record templates. ReadPrimitiveArray bounds the request by the bytes left,
 * allocates, skips the alignment gap, then reads prefix and elements together; WritePrimitiveArray
 * emits the same layout in the same order. Both sides must be given equal alignment, prefix and
 * padding, since none of these is stored. The stream's position decides the gap.
 */
#include "speech/micro/data/data_struct_util.h"

#include <cstdlib>
#include <cstring>

namespace micro {
namespace internal {

// A multiple of 0 or 1 returns n unchanged, which also keeps the modulo from dividing by zero.
// RoundUp(5, 16) is 5 + (16 - 5) = 16. Near SIZE_MAX the sum wraps to a smaller value, which
// ReadPrimitiveArray detects as padded < count.
size_t RoundUp(size_t n, size_t multiple) {
  if (multiple <= 1) return n;
  size_t rem = n % multiple;
  return rem ? n + (multiple - rem) : n;
}

bool CountFitsStream(IoStream* stream, size_t count, size_t min_bytes) {
  uint64_t need = 0;
  // An overflowing product is refused like one that is too large, so a huge count cannot wrap into
  // a small need.
  if (__builtin_mul_overflow(static_cast<uint64_t>(count), min_bytes, &need) ||
      need > stream->BytesRemaining()) {
    LOG(ERROR) << "Array of " << count << " elements does not fit in the "
               << stream->BytesRemaining() << " bytes left in the stream";
    return false;
  }
  return true;
}

bool CheckWriteArgs(const void* array, size_t count) {
  if (count == 0 && array) {
    LOG(ERROR) << "Trying to write an array of size zero, but the pointer to the "
                  "array is valid";
    return false;
  }
  if (count > 0 && !array) {
    LOG(ERROR) << "Trying to write an array with some size, but the pointer to the "
                  "array is null";
    return false;
  }
  return true;
}

bool WriteNullElement(IoOutputStream* stream) {
  const uint8_t zero = 0;
  if (!stream->Write(&zero, 1)) {
    LOG(ERROR) << "Failed to write out null pointer";
    return false;
  }
  return true;
}

void LogReadElementFailure(size_t index) {
  LOG(ERROR) << "Failed to read element " << index << " of a struct array";
}

void LogWriteElementFailure(size_t index) {
  LOG(ERROR) << "Failed to write element " << index << " of a struct array";
}

void LogAllocateFailure() { LOG(ERROR) << "Failed to allocate array"; }

}  // namespace internal

namespace {
// Distance from the start of the heap block to the address handed out. AlignedAlloc and
// AlignedFree both derive it, so unequal arguments would make free receive a wrong address.
size_t Lead(size_t alignment, size_t prefix_bytes) {
  return internal::RoundUp(prefix_bytes, alignment == 0 ? 1 : alignment);
}
}  // namespace

void* AlignedAlloc(size_t size, size_t alignment, size_t prefix_bytes) {
  if (size == 0) return nullptr;
  // With size 16, alignment 16 and prefix 8 the lead is 16 and the total 32; the prefix occupies
  // bytes 8 to 15, directly before the result.
  size_t lead = Lead(alignment, prefix_bytes);
  size_t total;
  if (__builtin_add_overflow(lead, size, &total)) return nullptr;
  void* block = nullptr;
  if (alignment <= 3) {
    block = std::malloc(total);
  } else {
    // posix_memalign needs a power of two that is a multiple of the pointer size, so 4 is raised,
    // while 12 yields null.
    size_t a = alignment < sizeof(void*) ? sizeof(void*) : alignment;
    if ((a & (a - 1)) != 0 || posix_memalign(&block, a, total) != 0) block = nullptr;
  }
  return block ? static_cast<uint8_t*>(block) + lead : nullptr;
}

void AlignedFree(void** pointer, size_t alignment, size_t prefix_bytes) {
  if (!*pointer) return;
  std::free(static_cast<uint8_t*>(*pointer) - Lead(alignment, prefix_bytes));
  *pointer = nullptr;
}

bool ReadPrimitiveArray(IoStream* stream, void** array, size_t count,
                        size_t element_size, size_t alignment, size_t prefix_count,
                        size_t pad_multiple) {
  *array = nullptr;
  if (count == 0) return true;
  if (alignment == 0) alignment = 1;
  size_t padded = internal::RoundUp(count, pad_multiple);
  size_t prefix_bytes = 0, payload = 0, stream_bytes = 0;
  bool overflow = padded < count ||
                  __builtin_mul_overflow(prefix_count, element_size, &prefix_bytes) ||
                  __builtin_mul_overflow(padded, element_size, &payload) ||
                  __builtin_add_overflow(prefix_bytes, payload, &stream_bytes);
  // The alignment gap is not counted here, so a request that passes can still fail in the skip or
  // read below.
  if (overflow || stream_bytes > stream->BytesRemaining()) {
    LOG(ERROR) << "Array of " << count << " elements of " << element_size
               << " bytes does not fit in the " << stream->BytesRemaining()
               << " bytes left in the stream";
    LOG(ERROR) << "Failed to allocate memory for primitive array";
    return false;
  }
  void* block = AlignedAlloc(payload, alignment, prefix_bytes);
  if (!block) {
    LOG(ERROR) << "Failed to allocate memory for primitive array";
    return false;
  }
  *array = block;
  // The caller now owns the block and must free it even when a step below fails. The gap aligns
  // the first element, not the prefix: position 3 plus 8 prefix bytes gives 11, so 5 bytes are
  // skipped.
  size_t start = stream->Position() + prefix_bytes;
  size_t gap = internal::RoundUp(start, alignment) - start;
  if (!stream->Skip(gap)) {
    LOG(ERROR) << "Failed to skip " << gap << " bytes";
    return false;
  }
  uint8_t* first = static_cast<uint8_t*>(block) - prefix_bytes;
  if (!stream->Read(first, prefix_bytes + count * element_size)) {
    LOG(ERROR) << "Failed to read in primitive array.";
    return false;
  }
  size_t padding = (padded - count) * element_size;
  if (!stream->Skip(padding)) {
    LOG(ERROR) << "Failed to skip " << padding << " bytes of padding";
    return false;
  }
  // The padding in the stream was skipped unread, so these elements become zero whatever it held.
  if (padding) std::memset(static_cast<uint8_t*>(block) + count * element_size, 0, padding);
  return true;
}

bool WritePrimitiveArray(IoOutputStream* stream, const void* array, size_t count,
                         size_t element_size, size_t alignment, size_t prefix_count,
                         size_t pad_multiple) {
  if (!internal::CheckWriteArgs(array, count)) return false;
  if (count == 0) return true;
  if (alignment == 0) alignment = 1;
  const uint8_t zero = 0;
  size_t prefix_bytes = prefix_count * element_size;
  // Each zero byte advances Position, which ends the loop once the first element would land on a
  // multiple of the alignment.
  while ((stream->Position() + prefix_bytes) % alignment != 0) {
    if (!stream->Write(&zero, 1)) {
      LOG(ERROR) << "Unknown error while writing array alignment";
      return false;
    }
  }
  const uint8_t* data = static_cast<const uint8_t*>(array);
  if (prefix_bytes && !stream->Write(data - prefix_bytes, prefix_bytes)) {
    LOG(ERROR) << "Failed to write array preceding elements";
    return false;
  }
  if (!stream->Write(data, count * element_size)) {
    LOG(ERROR) << "Failed to write array payload";
    return false;
  }
  size_t padding = (internal::RoundUp(count, pad_multiple) - count) * element_size;
  for (size_t i = 0; i < padding; ++i) {
    if (!stream->Write(&zero, 1)) {
      LOG(ERROR) << "Unknown error while writing array padding";
      return false;
    }
  }
  return true;
}

}  // namespace micro
