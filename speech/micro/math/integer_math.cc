/*
 * Computes square roots, logarithms and block scaling with integer operations alone. The two
 * square roots share one bit-by-bit method, and the 64-bit one hands small inputs to the 32-bit
 * one. FixedPointLog splits a number into a power of two and a fraction, then corrects the
 * fraction from kLogTable.
 */
#include "speech/micro/math/integer_math.h"

namespace speech {
namespace micro {

// The last entry lets FixedPointLog read index s + 1 when s is 127.
const uint16_t kLogTable[129] = {
    0, 224, 442, 654, 861, 1063, 1259, 1450, 1636, 1817, 1992, 2163,
    2329, 2490, 2646, 2797, 2944, 3087, 3224, 3358, 3487, 3611, 3732, 3848,
    3960, 4068, 4172, 4272, 4368, 4460, 4549, 4633, 4714, 4791, 4864, 4934,
    5001, 5063, 5123, 5178, 5231, 5280, 5326, 5368, 5408, 5444, 5477, 5507,
    5533, 5557, 5578, 5595, 5610, 5622, 5631, 5637, 5640, 5641, 5638, 5633,
    5626, 5615, 5602, 5586, 5568, 5547, 5524, 5498, 5470, 5439, 5406, 5370,
    5332, 5291, 5249, 5203, 5156, 5106, 5054, 5000, 4944, 4885, 4825, 4762,
    4697, 4630, 4561, 4490, 4416, 4341, 4264, 4184, 4103, 4020, 3935, 3848,
    3759, 3668, 3575, 3481, 3384, 3286, 3186, 3084, 2981, 2875, 2768, 2659,
    2549, 2437, 2323, 2207, 2090, 1971, 1851, 1729, 1605, 1480, 1353, 1224,
    1094, 963, 830, 695, 559, 421, 282, 142, 0,};

uint16_t IntegerSqrt32(uint32_t x) {
  if (x == 0) return 0;
  // Setting the low bit makes 31 - z even, so bit starts at the largest power of four not above x.
  // Zero has returned already because its leading-zero count is undefined.
  const int z = __builtin_clz(x) | 1;
  uint32_t bit = 1u << (31 - z);
  uint32_t res = 0;
  for (int i = (31 - z) / 2 + 1; i > 0; --i) {
    if (x >= res + bit) {
      x -= res + bit;
      res = (res >> 1) + bit;
    } else {
      res >>= 1;
    }
    bit >>= 2;
  }
  // x now holds the remainder, and one larger than res puts the root past res + 1/2. For 13, res
  // is 3 with remainder 4, so 4 is returned. The guard stops 0xFFFF from wrapping to 0.
  if (x > res && res != 0xFFFF) ++res;
  return static_cast<uint16_t>(res);
}

uint32_t IntegerSqrt64(uint64_t x) {
  if ((x >> 32) == 0) return IntegerSqrt32(static_cast<uint32_t>(x));
  const int z = __builtin_clzll(x) | 1;
  uint64_t bit = uint64_t{1} << (63 - z);
  uint64_t res = 0;
  for (int i = (63 - z) / 2 + 1; i > 0; --i) {
    if (x >= res + bit) {
      x -= res + bit;
      res = (res >> 1) + bit;
    } else {
      res >>= 1;
    }
    bit >>= 2;
  }
  if (x > res && res != 0xFFFFFFFFull) ++res;
  return static_cast<uint32_t>(res);
}

uint32_t FixedPointLog(uint32_t x, uint32_t scale) {
  if (x == 0) return 0;  // No log; callers pass x ≥ 2.
  const int e = 31 - __builtin_clz(x);
  const uint32_t frac = x - (1u << e);
  // Brings the fraction to 16 bits for every power: x = 3 has e = 1 and frac = 1, so d is 32768
  // and s is 64.
  const uint32_t d = e < 16 ? frac << (16 - e) : frac >> (e - 16);
  const uint32_t s = d >> 9;
  const int32_t c0 = kLogTable[s];
  const int32_t c1 = kLogTable[s + 1];
  const int32_t correction = (static_cast<int32_t>(d & 511) * (c1 - c0)) >> 16;
  const uint32_t log2 = static_cast<uint32_t>(e) * 65536u + d + static_cast<uint32_t>(c0 + correction);
  const uint32_t ln = static_cast<uint32_t>((static_cast<uint64_t>(log2) * 45426u + 32768u) >> 16);
  // This product is 32 bits wide and ln can reach about 1453700, so scale must not exceed 2954.
  return (ln * scale + 32768u) >> 16;
}

int8_t ShiftToBitWidth(int32_t* values, int count, uint8_t width) {
  uint32_t largest = 0;
  for (int i = 0; i < count; ++i) {
    // The magnitude of INT32_MIN is 2^31, which fits only unsigned.
    const uint32_t magnitude = values[i] < 0 ? 0u - static_cast<uint32_t>(values[i])
                                             : static_cast<uint32_t>(values[i]);
    if (magnitude > largest) largest = magnitude;
  }
  const int bits = largest == 0 ? 0 : 32 - __builtin_clz(largest);
  // The extra bit is the sign: 70000 needs 17 bits, so width 16 gives a shift of 2 and the value
  // 17500.
  const int shift = bits + 1 - width;
  if (shift <= 0) return 0;
  for (int i = 0; i < count; ++i) {
    // Widened because the shift can reach 32, which is undefined on a 32-bit value.
    values[i] = static_cast<int32_t>(static_cast<int64_t>(values[i]) >> shift);
  }
  return static_cast<int8_t>(shift);
}

}  // namespace micro
}  // namespace speech
