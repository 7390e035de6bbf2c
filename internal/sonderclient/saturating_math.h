// Saturating int64 arithmetic for times and sizes that may come from the service:
// a result beyond the int64 range sticks at the nearest limit instead of wrapping.
#ifndef INTERNAL_SONDERCLIENT_SATURATING_MATH_H_
#define INTERNAL_SONDERCLIENT_SATURATING_MATH_H_

#include <cstdint>
#include <limits>

namespace vocari {

inline int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t result;
  if (!__builtin_add_overflow(a, b, &result)) return result;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

inline int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t result;
  if (!__builtin_sub_overflow(a, b, &result)) return result;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

inline int64_t SaturatingMul(int64_t a, int64_t b) {
  int64_t result;
  if (!__builtin_mul_overflow(a, b, &result)) return result;
  return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                            : std::numeric_limits<int64_t>::max();
}

}  // namespace vocari

#endif  // INTERNAL_SONDERCLIENT_SATURATING_MATH_H_
