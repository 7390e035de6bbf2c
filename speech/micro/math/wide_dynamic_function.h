// The wide dynamic function: a piecewise-quadratic table of a function over the whole
// uint32 range, one quadratic per octave, so that a per-channel powf becomes a lookup
// and two multiplies. Plain functions; any thread.
#ifndef SPEECH_MICRO_MATH_WIDE_DYNAMIC_FUNCTION_H_
#define SPEECH_MICRO_MATH_WIDE_DYNAMIC_FUNCTION_H_

#include <cstdint>

#include "speech/micro/data/memory_arena.h"

namespace speech {
namespace micro {

constexpr int32_t kWideDynamicFunctionTableSize = 125;

using WideDynamicFunction = int16_t (*)(uint32_t x, void* user_data);

// Builds the table of |f| into |table| (whose size |*size| must be at least 125) or,
// when |table| is null, into 125 int16 taken from |arena|. Sets |*size| to 125 and
// returns the table; null when the table is too small, the arena is exhausted, or a
// coefficient does not fit int16 (after a CHECK line on stderr).
int16_t* WideDynamicFunctionAlloc(WideDynamicFunction f, void* user_data, int16_t* table,
                                  int32_t* size, MemoryArena* arena);

// f(x) from the table: exact at 0, 1, 2 and at every octave start 2^k.
int16_t WideDynamicFunctionEvaluate(uint32_t x, const int16_t* table);

}  // namespace micro
}  // namespace speech

#endif  // SPEECH_MICRO_MATH_WIDE_DYNAMIC_FUNCTION_H_
