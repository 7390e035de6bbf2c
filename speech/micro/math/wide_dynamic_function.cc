/*
 * Approximates a function of a uint32 by one quadratic per octave. WideDynamicFunctionAlloc
 * samples the function at the start, middle and end of each octave and stores three coefficients;
 * WideDynamicFunctionEvaluate finds the octave from the leading bit and must use the same index
 * layout.
 */
#include "speech/micro/math/wide_dynamic_function.h"

#include "speech/micro/math/check.h"

namespace speech {
namespace micro {

namespace {
constexpr char kFile[] = "speech/micro/math/wide_dynamic_function_alloc";
constexpr long kint16min = -32768;
constexpr long kint16max = 32767;
}  // namespace

int16_t* WideDynamicFunctionAlloc(WideDynamicFunction f, void* user_data, int16_t* table,
                                  int32_t* size, MemoryArena* arena) {
  if (table) {
    if (*size < kWideDynamicFunctionTableSize) return nullptr;
  } else {
    table = static_cast<int16_t*>(MemoryArena::Allocate(
        arena, 16, kWideDynamicFunctionTableSize * sizeof(int16_t), 1));
    if (!table) return nullptr;
  }
  table[0] = f(0, user_data);
  table[1] = f(1, user_data);
  for (int i = 2; i <= 32; ++i) {
    const uint32_t x0 = 1u << (i - 1);
    const uint32_t x1 = x0 + x0 / 2;
    // Doubling x0 in the last octave would wrap to 0.
    const uint32_t x2 = i == 32 ? 0xFFFFFFFFu : 2 * x0;
    const long y0 = f(x0, user_data);
    const long y1 = f(x1, user_data);
    const long y2 = f(x2, user_data);
    // Fits y0 + a1 t + a2 t² for t from 0 to 1. Samples 100, 140, 160 give a1 = 100 and a2 = -40,
    // and t = 0.5 returns 140.
    const long a1 = 4 * (y1 - y0) - (y2 - y0);
    const long a2 = (y2 - y0) - a1;
    if (!CHECK_INT_GE(kFile, 58, a1, kint16min) || !CHECK_INT_LE(kFile, 59, a1, kint16max) ||
        !CHECK_INT_GE(kFile, 60, a2, kint16min) || !CHECK_INT_LE(kFile, 61, a2, kint16max)) {
      return nullptr;
    }
    table[4 * i - 6] = static_cast<int16_t>(y0);
    table[4 * i - 5] = static_cast<int16_t>(a1);
    table[4 * i - 4] = static_cast<int16_t>(a2);
  }
  *size = kWideDynamicFunctionTableSize;
  return table;
}

int16_t WideDynamicFunctionEvaluate(uint32_t x, const int16_t* table) {
  // Also keeps zero away from __builtin_clz, which is undefined there.
  if (x <= 2) return table[x];
  const int i = 32 - __builtin_clz(x);
  // Ten bits of position after the leading one: x = 3 gives 1536 & 1023 = 512, half an octave.
  const int64_t frac = (i < 11 ? x << (11 - i) : x >> (i - 11)) & 1023;
  const int64_t y0 = table[4 * i - 6];
  const int64_t a1 = table[4 * i - 5];
  const int64_t a2 = table[4 * i - 4];
  const int64_t value = y0 + (((((frac * a2) >> 5) + a1 * 32) * frac + 16384) >> 15);
  // Where f flattens at a limit (a gain that saturates), the quadratic through the
  // octave's three points bulges past it; saturate rather than wrap to the other end.
  if (value > 32767) return 32767;
  if (value < -32768) return -32768;
  return static_cast<int16_t>(value);
}

}  // namespace micro
}  // namespace speech
