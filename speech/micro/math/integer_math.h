// Fixed-point helpers of the hotword frontend: integer square roots, a Q16 natural log
// and block scaling of int32 arrays. Plain functions without state; any thread.
#ifndef SPEECH_MICRO_MATH_INTEGER_MATH_H_
#define SPEECH_MICRO_MATH_INTEGER_MATH_H_

#include <cstdint>

namespace speech {
namespace micro {

// Square root rounded to nearest, at most 0xFFFF.
uint16_t IntegerSqrt32(uint32_t x);
// Square root rounded to nearest (the low 32 bits of it).
uint32_t IntegerSqrt64(uint64_t x);
// ln(x) in Q16 times |scale|, rounded: (ln(x) × 65536 × scale) / 65536. For x ≥ 1.
uint32_t FixedPointLog(uint32_t x, uint32_t scale);
// Shifts |values| right so that each fits a signed |width|-bit integer; returns the
// shift (0 when they already fit).
int8_t ShiftToBitWidth(int32_t* values, int count, uint8_t width);

// The 129-entry correction table of FixedPointLog: round(65536 × (log2(1 + k/128) − k/128)).
extern const uint16_t kLogTable[129];

}  // namespace micro
}  // namespace speech

#endif  // SPEECH_MICRO_MATH_INTEGER_MATH_H_
