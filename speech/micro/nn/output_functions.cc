/*
 * Converts a network's int32 outputs to uint16 scores, with one converter chosen per call by the
 * configured function number. The two fixed-point converters share a path: an input becomes an
 * unsigned distance in units of 1/65536, the bit length of that distance picks a piece of a Q25
 * curve, and the curve value is reduced to the score range and capped. Nothing is kept between
 * calls; results and scratch live in the caller's arrays. The converters do not check the scale,
 * so a caller must rule out 0 for those that divide.
 */
#include "speech/micro/nn/output_functions.h"

#include <cmath>
#include <cstdio>

namespace speech {
namespace micro {
namespace {

// Bit length of |v| (0 for 0).
int BitLength(uint64_t v) {
  int length = 0;
  while (v != 0) {
    ++length;
    v >>= 1;
  }
  return length;
}

// |magnitude| × 65536 / |scale|, the divisor taken as unsigned, in 64 bits so that
// large distances do not wrap.
uint64_t ScaledDistance(uint64_t magnitude, int32_t scale) {
  // The callers pass at most 2^32 − 1, so the shifted value stays below 2^48. With a magnitude of
  // 7 and a scale of 4096 the result is 458752 / 4096 = 112.
  return (magnitude << 16) / static_cast<uint32_t>(scale);
}

// The pieces are evaluated in 64 bits: some of their intermediate products leave
// the 32-bit range although every piece's value lies inside it, and arithmetic
// right shifts of negative int64 values are what the curves expect.
int32_t Clamp32(int64_t v) { return static_cast<int32_t>(v); }

}  // namespace

// The range test relies on the enum values being contiguous, from float softmax up to copy. A
// value added after copy needs a new upper bound here and a case in ApplyOutputFunction.
bool IsValidOutputFunction(int32_t output_function) {
  return output_function >= kOutputFloatSoftmax && output_function <= kOutputCopy;
}

// Copy is the one valid function left out, because it takes no scale. A new function that divides
// must be added here, or a scale of 0 would reach its division.
bool OutputFunctionDivides(int32_t output_function) {
  return output_function == kOutputFloatSoftmax ||
         output_function == kOutputFixedPointSoftmax || output_function == kOutputInt8 ||
         output_function == kOutputFixedPointLogistic;
}

int32_t FixedPointExpQ25(uint64_t e) {
  if (e == 0) return 33554432;
  const int length = BitLength(e);
  if (length >= 21) return 0;
  const int64_t v = static_cast<int64_t>(e);
  int64_t h = 0;
  // A piece for bit length L covers 2^(L−1) to 2^L − 1. Pieces are straight lines up to 14 bits (e
  // below 16384, an exponent of 0.25) and quadratics from 15 to 19 bits.
  switch (length) {
    case 1:
      return 33553920;
    case 2:
    case 3:
      // The slope 512 is 2^25 / 65536, the steepness of the exponential at 0, so e = 4 gives
      // 33554432 − 2048 = 33552384.
      return Clamp32(33554432 - 512 * v);
    case 4:
      return Clamp32(33554430 + ((-2047 * v) >> 2));
    case 5:
      return Clamp32((((-16377 * v) >> 4) + 67108859) >> 1);
    case 6:
      return Clamp32((((-32745 * v) >> 4) + 134217698) >> 2);
    case 7:
      return Clamp32(((8376385 - 130881 * v) >> 8) + 33521680);
    case 8:
      return Clamp32(((16728193 - 130689 * v) >> 8) + 33488960);
    case 9:
      // At v = 256 the bracket is 2134966529 − 2134966528 = 1, which shifts to 0 and leaves
      // 33423616. At v = 511 the product is 4261593343, too large for int32.
      return Clamp32(((2134966529 - 8339713 * v) >> 14) + 33423616);
    case 10:
      return Clamp32(((-64773 * v) >> 7) + 33552401);
    case 11:
      return Clamp32(((-64019 * v) >> 7) + 33546371);
    case 12:
      return Clamp32(((-500303 * v) >> 10) + 33522677);
    case 13:
      return Clamp32(((1955639296 - 477451 * v) >> 10) + 31521472);
    case 14:
      return Clamp32(((445374464 - 54367 * v) >> 7) + 29611682);
    case 15:
      // From here on h counts steps from the start of the piece, 0 to 31 here, and the added
      // constant is the curve at that start: 26132218 / 2^25 is about 0.7788, or exp(−0.25).
      h = (v - 16384) >> 9;
      return Clamp32(h * (((h * 22581) >> 4) - 225799) + 26132218);
    case 16:
      h = (v - 32768) >> 11;
      return Clamp32(h * (h * 15640 - 750737) + 20351792);
    case 17:
      h = (v - 65536) >> 11;
      return Clamp32(h * (h * 7620 - 487683) + 12343986);
    case 18:
      h = (v - 131072) >> 11;
      return Clamp32(h * (((h * 7669) >> 3) - 122704) + 4541099);
    case 19:
      h = (v - 262144) >> 13;
      return Clamp32(h * (h * 589 - 37708) + 614571);
    default:  // 20
      // The shift yields 0 or 1, so this piece has two levels: 11256 below 786432 and 4 from there
      // on.
      return Clamp32(11256 - ((v - 524288) >> 18) * 11252);
  }
}

// The curve starts at 16777216, one half in Q25, and moves down or up with the sign. For 11 to 19
// bits the added constants of the two signs sum to 2^25, so change them as a pair.
int32_t FixedPointLogisticQ25(uint64_t d, bool negative) {
  if (d == 0) return 16777216;
  const int length = BitLength(d);
  if (length >= 22) return negative ? 0 : 33554432;
  const int64_t v = static_cast<int64_t>(d);
  int64_t f = 0;
  if (length == 1) return negative ? 16777088 : 16777344;
  // The slope 128 is a quarter of 2^25 / 65536, the steepness of the logistic at 0; d = 256 gives
  // 16777216 ± 32768.
  if (length <= 9) return Clamp32(negative ? 16777216 - 128 * v : 16777216 + 128 * v);
  switch (length) {
    case 10:
      return Clamp32(negative ? ((((-1048527 * v) >> 3) + 67105785) >> 10) + 16711680
                              : ((1048527 * v) >> 13) + 16777220);
    case 11:
      return Clamp32(negative ? ((-1048431 * v) >> 13) + 16777200
                              : ((1048431 * v) >> 13) + 16777232);
    case 12:
      return Clamp32(negative ? ((-523989 * v) >> 12) + 16777087
                              : ((523989 * v) >> 12) + 16777345);
    case 13:
      return Clamp32(negative ? ((2142597120 - 523095 * v) >> 12) + 16253099
                              : ((523095 * v - 2142597120) >> 12) + 17301333);
    case 14:
      return Clamp32(negative ? ((2128044032 - 259771 * v) >> 11) + 15730003
                              : ((259771 * v - 2128044032) >> 11) + 17824429);
    case 15:
      return Clamp32(negative ? ((1035649024 - 63211 * v) >> 9) + 14690919
                              : ((63211 * v - 1035649024) >> 9) + 18863513);
    case 16:
      return Clamp32(negative ? ((1865711616 - 56937 * v) >> 9) + 12668163
                              : ((56937 * v - 1865711616) >> 9) + 20886269);
    case 17:
      f = (v - 65536) >> 10;
      return Clamp32(negative ? (f * 460 - 107946) * f + 9024177
                              : (107946 - f * 460) * f + 24530255);
    case 18:
      if (negative) {
        // The two signs step differently in this piece, by 4096 here and by 256 below, so their
        // results are not exact mirrors.
        f = (v - 131072) >> 12;
        return Clamp32(f * (f * 3109 - 205634) + 3999786);
      }
      f = (v - 131072) >> 8;
      return Clamp32(f * (((-3109 * f) >> 8) + 12852) + 29554646);
    case 19:
      if (negative) {
        f = (v - 262144) >> 4;
        return Clamp32(((f * ((f * 578 - 18952533) >> 7) + 121) >> 11) + 603517);
      }
      f = (v - 262144) >> 8;
      return Clamp32((((18508 - 9 * f) * f) >> 4) + 32950915);
    case 20:
      return Clamp32(negative ? 11252 - ((v - 524288) >> 18) * 11248 : 33553021);
    default:  // 21
      // With 21 bits v >> 20 is 1, so the positive side returns exactly 2^25.
      return Clamp32(negative ? 0 : (v >> 20) * 15 + 33554417);
  }
}

void FloatSoftmax(const int32_t* x, int32_t n, int32_t scale, int32_t limit, float* scratch,
                  uint16_t* scores) {
  if (n <= 0) return;
  float max_value = -INFINITY;
  for (int32_t i = 0; i < n; ++i) {
    scratch[i] = static_cast<float>(x[i]) / static_cast<float>(scale);
    if (scratch[i] > max_value) max_value = scratch[i];
  }
  float sum = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    // Subtracting the maximum makes the largest exponent 0, so for finite inputs no term exceeds 1
    // and the sum is at least 1.
    scratch[i] = expf(scratch[i] - max_value);
    sum += scratch[i];
  }
  const uint32_t cap = static_cast<uint32_t>(limit) - 1;
  for (int32_t i = 0; i < n; ++i) {
    scratch[i] /= sum;
    const float scaled = scratch[i] * static_cast<float>(limit);
    // NaN (a scale that gives infinities) and negatives give 0.
    uint32_t value = 0;
    // The comparison with the cap comes before the cast, because converting a float outside the
    // uint32 range is undefined.
    if (scaled > 0.0f) value = scaled >= static_cast<float>(cap) ? cap : static_cast<uint32_t>(scaled);
    scores[i] = static_cast<uint16_t>(value < cap ? value : cap);
  }
}

void FixedPointSoftmax(const int32_t* x, int32_t n, int32_t scale, int32_t limit,
                       uint16_t* scores) {
  if (n <= 0) return;
  int32_t max_value = x[0];
  for (int32_t i = 1; i < n; ++i) {
    if (x[i] > max_value) max_value = x[i];
  }
  // The per-output values are recomputed in the second pass instead of being kept,
  // so the function needs no scratch. The sum is 64-bit: a 32-bit sum wraps from 128
  // equal outputs on and would divide by zero.
  uint64_t sum = 0;
  for (int32_t i = 0; i < n; ++i) {
    // Unsigned subtraction gives the true distance even where the signed one overflows: INT32_MAX
    // and INT32_MIN are 4294967295 apart.
    const uint64_t d = static_cast<uint32_t>(max_value) - static_cast<uint32_t>(x[i]);
    sum += static_cast<uint32_t>(FixedPointExpQ25(ScaledDistance(d, scale)));
  }
  // Dividing the sum by the limit first leaves one division per output. Inputs {5, 5} sum to 2^26,
  // which becomes 2048, and each score is 33554432 / 2048 = 16384.
  sum = limit == 32768 ? sum >> 15 : sum / static_cast<uint32_t>(limit);
  // The largest input alone adds 2^25, so the sum reaches 0 only for a limit greater than the sum.
  if (sum == 0) sum = 1;
  const uint64_t cap = static_cast<uint64_t>(limit) - 1;
  for (int32_t i = 0; i < n; ++i) {
    const uint64_t d = static_cast<uint32_t>(max_value) - static_cast<uint32_t>(x[i]);
    const uint64_t value =
        static_cast<uint32_t>(FixedPointExpQ25(ScaledDistance(d, scale))) / sum;
    scores[i] = static_cast<uint16_t>(value < cap ? value : cap);
  }
}

void FixedPointLogistic(const int32_t* x, int32_t n, int32_t scale, int32_t limit,
                        uint16_t* scores) {
  for (int32_t i = 0; i < n; ++i) {
    const bool negative = x[i] < 0;
    // Widening before the negation lets INT32_MIN become 2147483648.
    const uint64_t magnitude =
        negative ? 0ull - static_cast<uint64_t>(static_cast<int64_t>(x[i]))
                 : static_cast<uint64_t>(x[i]);
    const int64_t c = FixedPointLogisticQ25(ScaledDistance(magnitude, scale), negative);
    // Both branches compute limit × c / 2^25. A full 2^25 gives 32768 at the usual limit, which
    // the next line caps.
    const int64_t value = limit == 32768 ? c >> 10 : (static_cast<int64_t>(limit) * c) >> 25;
    scores[i] = static_cast<uint16_t>(value < 32767 ? value : 32767);
  }
}

void Int8Output(const int32_t* x, int32_t n, int32_t scale, uint16_t* scores) {
  for (int32_t i = 0; i < n; ++i) {
    int64_t value = static_cast<int64_t>(x[i]) / scale;  // 64-bit: INT32_MIN / -1.
    if (value > 127) value = 127;
    if (value < -128) value = -128;
    scores[i] = static_cast<uint16_t>(static_cast<int16_t>(value));
  }
}

void CopyOutput(const int32_t* x, int32_t n, uint16_t* scores) {
  for (int32_t i = 0; i < n; ++i) scores[i] = static_cast<uint16_t>(static_cast<uint32_t>(x[i]));
}

void ApplyOutputFunction(int32_t output_function, const int32_t* x, int32_t n, int32_t scale,
                         float* scratch, uint16_t* scores) {
  switch (output_function) {
    case kOutputFloatSoftmax:
      FloatSoftmax(x, n, scale, 32768, scratch, scores);
      return;
    case kOutputFixedPointSoftmax:
      FixedPointSoftmax(x, n, scale, 32768, scores);
      return;
    case kOutputInt8:
      Int8Output(x, n, scale, scores);
      return;
    case kOutputFixedPointLogistic:
      FixedPointLogistic(x, n, scale, 32768, scores);
      return;
    case kOutputCopy:
      CopyOutput(x, n, scores);
      return;
    // The scores keep whatever the caller had in them, so stale values stay in place after the
    // message.
    default:
      fprintf(stderr, "Unknown network output function %d\n", output_function);
      return;
  }
}

}  // namespace micro
}  // namespace speech
