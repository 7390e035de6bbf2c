/*
 * Keeps int16 and int32 values in fixed-size rings whose storage is taken once from a memory
 * arena. Callers fill in the sizes, call Alloc, then Reset, and after that add and remove values.
 * Equal read and write indices can mean empty or full; the empty flag tells the two apart, so code
 * that moves an index must keep that flag right.
 */
#include "speech/micro/math/circular_buffer.h"

#include <cstring>

namespace speech {
namespace micro {

int Int16CircularBuffer::Alloc(Int16CircularBuffer* buffer, MemoryArena* arena) {
  void* data = nullptr;
  if (buffer->length < 0 ||
      !ArenaAllocArray(buffer->prefix, static_cast<uint32_t>(buffer->length), 1, 16,
                       sizeof(int16_t), &data, arena)) {
    return 0;
  }
  buffer->data = static_cast<int16_t*>(data);
  return 1;
}

void Int16CircularBuffer::Reset(Int16CircularBuffer* buffer) {
  buffer->read = 0;
  buffer->write = 0;
  buffer->empty = 1;
  // Clearing starts at the prefix, in front of data, so that history reads as zeros. A null data
  // pointer, as before Alloc, skips it.
  if (buffer->data) {
    memset(buffer->data - buffer->prefix, 0,
           (buffer->prefix + static_cast<size_t>(buffer->length)) * sizeof(int16_t));
  }
}

uint32_t Int16CircularBuffer::Used(const Int16CircularBuffer* buffer) {
  if (buffer->write > buffer->read) return buffer->write - buffer->read;
  // The write index has wrapped: with capacity 8, read 6 and write 3, the count is 3 + 8 - 6 = 5.
  if (buffer->write < buffer->read) return buffer->write + buffer->capacity - buffer->read;
  return buffer->empty ? 0 : buffer->capacity;
}

uint32_t Int16CircularBuffer::Free(const Int16CircularBuffer* buffer) {
  return buffer->capacity - Used(buffer);
}

void Int16CircularBuffer::Append(Int16CircularBuffer* buffer, const int16_t* values, uint32_t n) {
  // Going on would clear the empty flag with the indices unmoved, and an empty ring would count as
  // full.
  if (n == 0) return;
  const uint32_t capacity = buffer->capacity;
  const bool mirrored = buffer->mirrored();
  uint32_t position = buffer->write;
  for (uint32_t i = 0; i < n; ++i) {
    buffer->data[position] = values[i];
    if (mirrored) buffer->data[position + capacity] = values[i];
    if (++position == capacity) position = 0;
  }
  buffer->write = position;
  buffer->empty = 0;
}

void Int16CircularBuffer::Consume(Int16CircularBuffer* buffer, uint32_t n) {
  buffer->read += n;
  // One subtraction is enough, as read is below capacity and n is at most capacity.
  if (buffer->read >= buffer->capacity) buffer->read -= buffer->capacity;
  if (buffer->read == buffer->write) buffer->empty = 1;
}

int Int32CircularBuffer::Alloc(Int32CircularBuffer* buffer, MemoryArena* arena) {
  void* data = nullptr;
  if (buffer->length < 0 || !ArenaAllocArray(0, static_cast<uint32_t>(buffer->length), 1, 16,
                                             sizeof(int32_t), &data, arena)) {
    return 0;
  }
  buffer->data = static_cast<int32_t*>(data);
  return 1;
}

void Int32CircularBuffer::Reset(Int32CircularBuffer* buffer) {
  buffer->read = 0;
  buffer->write = 0;
  buffer->empty = 1;
  if (buffer->data) memset(buffer->data, 0, static_cast<size_t>(buffer->length) * sizeof(int32_t));
}

int32_t Int32CircularBuffer::Used(const Int32CircularBuffer* buffer) {
  if (buffer->write > buffer->read) return buffer->write - buffer->read;
  if (buffer->write < buffer->read) return buffer->write + buffer->capacity - buffer->read;
  return buffer->empty ? 0 : buffer->capacity;
}

int32_t Int32CircularBuffer::Free(const Int32CircularBuffer* buffer) {
  return buffer->capacity - Used(buffer);
}

void Int32CircularBuffer::Push(Int32CircularBuffer* buffer, int32_t value) {
  if (buffer->capacity <= 0) return;  // Nowhere to keep it.
  // When full, the oldest value gives up its slot: with capacity 3 holding 1, 2, 3 from slot 0,
  // pushing 4 moves read to 1 and writes slot 0.
  if (buffer->read == buffer->write && !buffer->empty) {
    if (++buffer->read == buffer->capacity) buffer->read = 0;
  }
  buffer->data[buffer->write] = value;
  if (++buffer->write == buffer->capacity) buffer->write = 0;
  buffer->empty = 0;
}

}  // namespace micro
}  // namespace speech
