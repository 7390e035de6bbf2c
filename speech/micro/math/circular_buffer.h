// The sample and value rings of the frontend. Plain records whose storage comes from a
// memory arena; the caller sets capacity, length (and prefix) before Alloc. One user at
// a time; nothing here allocates after Alloc.
//
// Int16CircularBuffer may be mirrored (length = 2 × capacity): every value is also
// stored at its position + capacity, so capacity consecutive values can be read from
// any read position without wrapping. Its prefix elements sit, zeroed, right before
// data (history ahead of the first sample).
#ifndef SPEECH_MICRO_MATH_CIRCULAR_BUFFER_H_
#define SPEECH_MICRO_MATH_CIRCULAR_BUFFER_H_

#include <cstdint>

#include "speech/micro/data/memory_arena.h"

namespace speech {
namespace micro {

struct Int16CircularBuffer {
  uint32_t capacity;
  uint32_t read;
  uint32_t write;
  int32_t empty;   // 1 when nothing is held.
  int32_t length;  // Allocated elements.
  int16_t* data;
  uint8_t prefix;  // Elements allocated and zeroed in front of |data|.

  // 1, or 0 when the arena is exhausted.
  static int Alloc(Int16CircularBuffer* buffer, MemoryArena* arena);
  static void Reset(Int16CircularBuffer* buffer);
  static uint32_t Used(const Int16CircularBuffer* buffer);
  static uint32_t Free(const Int16CircularBuffer* buffer);
  // Appends |n| ≤ Free() values (mirrored when length is twice the capacity).
  static void Append(Int16CircularBuffer* buffer, const int16_t* values, uint32_t n);
  // Drops the |n| ≤ Used() oldest values.
  static void Consume(Int16CircularBuffer* buffer, uint32_t n);
  bool mirrored() const { return length == 2 * static_cast<int64_t>(capacity); }
};

struct Int32CircularBuffer {
  int32_t capacity;
  int32_t read;
  int32_t write;
  int32_t empty;
  int32_t length;
  int32_t* data;

  static int Alloc(Int32CircularBuffer* buffer, MemoryArena* arena);
  static void Reset(Int32CircularBuffer* buffer);
  static int32_t Used(const Int32CircularBuffer* buffer);
  static int32_t Free(const Int32CircularBuffer* buffer);
  // Stores |value|, dropping the oldest value when full.
  static void Push(Int32CircularBuffer* buffer, int32_t value);
};

}  // namespace micro
}  // namespace speech

#endif  // SPEECH_MICRO_MATH_CIRCULAR_BUFFER_H_
