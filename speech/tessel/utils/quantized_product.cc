#include "speech/tessel/utils/quantized_product.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#define TESSEL_PRODUCT_SSE2 1
#elif defined(__ARM_NEON) || defined(__ARM_NEON__)
#include <arm_neon.h>
#define TESSEL_PRODUCT_NEON 1
#endif

namespace tessel {
namespace {

// Every form computes, for row r of B and column c of A,
//   S(r, c) = sum over k of w(k, c) v(r, k)  +  off_a (sum over k of v(r, k)),
// with w the raw weight code (int8 when symmetric) and v(r, k) B's operand (its int8 code
// when symmetric, code + off_b otherwise). That is, modulo 2^32, the sum of
// (w + off_a) v the operands define, so no order or grouping of the terms changes it.
// Sums are kept in uint32 so that they wrap without overflowing.
struct Product {
  bool symmetric, transpose_a, transpose_b, transpose_out;
  int cols, rows, inner;
  const uint8_t* a;
  const uint8_t* b;
  int32_t off_a, off_b;
  float s;
  float* out;

  void Store(int r, int c, uint32_t sum) const {
    const int64_t i = transpose_out ? int64_t{c} * rows + r : int64_t{r} * cols + c;
    out[i] = static_cast<float>(static_cast<int32_t>(sum)) / s;
  }
  const uint8_t* Column(int c) const { return a + int64_t{c} * inner; }
  const uint8_t* Row(int k) const { return a + int64_t{k} * cols; }
};

template <bool kSigned>
inline uint32_t Weight(uint8_t code) {
  if (kSigned) return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(code)));
  return code;
}

template <bool kSymmetric>
inline uint32_t BOperand(const Product& p, int r, int k) {
  const uint8_t code =
      p.transpose_b ? p.b[int64_t{k} * p.rows + r] : p.b[int64_t{r} * p.inner + k];
  if (kSymmetric) return Weight<true>(code);
  return uint32_t{code} + static_cast<uint32_t>(p.off_b);
}

// The portable form: any offsets, any storage of B.
template <bool kSymmetric>
void ScalarProduct(const Product& p) {
  constexpr int kBlock = 32;  // Output columns summed side by side when A is row by row.
  for (int r = 0; r < p.rows; ++r) {
    uint32_t operand_sum = 0;
    for (int k = 0; k < p.inner; ++k) operand_sum += BOperand<kSymmetric>(p, r, k);
    const uint32_t correction = static_cast<uint32_t>(p.off_a) * operand_sum;
    if (p.transpose_a) {
      for (int c = 0; c < p.cols; ++c) {
        const uint8_t* w = p.Column(c);
        uint32_t sum = correction;
        for (int k = 0; k < p.inner; ++k)
          sum += Weight<kSymmetric>(w[k]) * BOperand<kSymmetric>(p, r, k);
        p.Store(r, c, sum);
      }
      continue;
    }
    for (int c0 = 0; c0 < p.cols; c0 += kBlock) {
      const int n = std::min(kBlock, p.cols - c0);
      uint32_t sums[kBlock];
      std::fill_n(sums, n, correction);
      for (int k = 0; k < p.inner; ++k) {
        const uint32_t v = BOperand<kSymmetric>(p, r, k);
        const uint8_t* w = p.Row(k) + c0;
        for (int j = 0; j < n; ++j) sums[j] += Weight<kSymmetric>(w[j]) * v;
      }
      for (int j = 0; j < n; ++j) p.Store(r, c0 + j, sums[j]);
    }
  }
}

void Scalar(const Product& p) {
  if (p.symmetric) {
    ScalarProduct<true>(p);
  } else {
    ScalarProduct<false>(p);
  }
}

#if defined(TESSEL_PRODUCT_SSE2) || defined(TESSEL_PRODUCT_NEON)

// The vector form works on B's operands as int16 (every symmetric code; an asymmetric
// code when its offset keeps code + offset within int16), one row of |v| per row of B.

// What the vector loops left over: terms [k, inner) of column c of A, or of A's row-major
// column c.
template <bool kSigned>
uint32_t TailTerms(const Product& p, int c, int k, const int16_t* v) {
  uint32_t sum = 0;
  for (; k < p.inner; ++k) {
    const uint8_t code = p.transpose_a ? p.Column(c)[k] : p.Row(k)[c];
    sum += Weight<kSigned>(code) * static_cast<uint32_t>(int32_t{v[k]});
  }
  return sum;
}

// Codes [k, n) of a row of B as operands into |v|; returns their sum.
template <bool kSigned>
uint32_t TailOperands(const uint8_t* b, int k, int n, int32_t off_b, int16_t* v) {
  uint32_t sum = 0;
  for (; k < n; ++k) {
    v[k] = kSigned ? static_cast<int16_t>(static_cast<int8_t>(b[k]))
                   : static_cast<int16_t>(b[k] + off_b);
    sum += static_cast<uint32_t>(int32_t{v[k]});
  }
  return sum;
}

#if defined(TESSEL_PRODUCT_SSE2)

// Bytes 0-7 or 8-15 of |x| as eight int16.
template <bool kSigned>
inline __m128i WidenLow(__m128i x) {
  if (kSigned) return _mm_srai_epi16(_mm_unpacklo_epi8(x, x), 8);
  return _mm_unpacklo_epi8(x, _mm_setzero_si128());
}
template <bool kSigned>
inline __m128i WidenHigh(__m128i x) {
  if (kSigned) return _mm_srai_epi16(_mm_unpackhi_epi8(x, x), 8);
  return _mm_unpackhi_epi8(x, _mm_setzero_si128());
}

// Sums of columns [c, c + 4) of row r: the conversion and the division are the scalar
// ones, lane by lane.
inline void StoreFour(const Product& p, int r, int c, __m128i sums) {
  if (p.transpose_out) {
    uint32_t lanes[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), sums);
    for (int i = 0; i < 4; ++i) p.Store(r, c + i, lanes[i]);
    return;
  }
  _mm_storeu_ps(p.out + int64_t{r} * p.cols + c,
                _mm_div_ps(_mm_cvtepi32_ps(sums), _mm_set1_ps(p.s)));
}

// The four lanes of each of a0 to a3 added: (sum a0, sum a1, sum a2, sum a3).
inline __m128i AddLanes(__m128i a0, __m128i a1, __m128i a2, __m128i a3) {
  const __m128i s01 = _mm_add_epi32(_mm_unpacklo_epi32(a0, a1), _mm_unpackhi_epi32(a0, a1));
  const __m128i s23 = _mm_add_epi32(_mm_unpacklo_epi32(a2, a3), _mm_unpackhi_epi32(a2, a3));
  return _mm_add_epi32(_mm_unpacklo_epi64(s01, s23), _mm_unpackhi_epi64(s01, s23));
}

// Row |b| of B (|n| codes) as int16 operands into |v|; returns their sum.
template <bool kSigned>
uint32_t RowOperands(const uint8_t* b, int n, int32_t off_b, int16_t* v) {
  const __m128i offset = _mm_set1_epi16(static_cast<int16_t>(off_b));
  const __m128i ones = _mm_set1_epi16(1);
  __m128i sum = _mm_setzero_si128();
  int k = 0;
  for (; k + 16 <= n; k += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k));
    __m128i low = WidenLow<kSigned>(x), high = WidenHigh<kSigned>(x);
    if (!kSigned) {
      low = _mm_add_epi16(low, offset);
      high = _mm_add_epi16(high, offset);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + k), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + k + 8), high);
    sum = _mm_add_epi32(sum, _mm_madd_epi16(low, ones));
    sum = _mm_add_epi32(sum, _mm_madd_epi16(high, ones));
  }
  uint32_t lanes[4];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), sum);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3] + TailOperands<kSigned>(b, k, n, off_b, v);
}

// kColumns columns of A stored column by column: each is a dot product with v, sixteen
// terms per step, eight pairs summed by each multiply-add.
template <bool kSigned, int kColumns>
void ColumnGroup(const Product& p, int r, int c, const int16_t* v, uint32_t correction) {
  const uint8_t* w[kColumns];
  __m128i acc[kColumns];
#pragma GCC unroll 4
  for (int i = 0; i < kColumns; ++i) {
    w[i] = p.Column(c + i);
    acc[i] = _mm_setzero_si128();
  }
  int k = 0;
  for (; k + 16 <= p.inner; k += 16) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + k));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + k + 8));
#pragma GCC unroll 4
    for (int i = 0; i < kColumns; ++i) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w[i] + k));
      acc[i] = _mm_add_epi32(acc[i], _mm_madd_epi16(WidenLow<kSigned>(x), v0));
      acc[i] = _mm_add_epi32(acc[i], _mm_madd_epi16(WidenHigh<kSigned>(x), v1));
    }
  }
  if (k + 8 <= p.inner) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + k));
#pragma GCC unroll 4
    for (int i = 0; i < kColumns; ++i) {
      const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w[i] + k));
      acc[i] = _mm_add_epi32(acc[i], _mm_madd_epi16(WidenLow<kSigned>(x), v0));
    }
    k += 8;
  }
  if constexpr (kColumns == 4) {
    uint32_t tails[4] = {};
    if (k < p.inner) {
      for (int i = 0; i < 4; ++i) tails[i] = TailTerms<kSigned>(p, c + i, k, v);
    }
    __m128i sums = AddLanes(acc[0], acc[1], acc[2], acc[3]);
    sums = _mm_add_epi32(sums, _mm_set1_epi32(static_cast<int32_t>(correction)));
    sums = _mm_add_epi32(sums, _mm_loadu_si128(reinterpret_cast<const __m128i*>(tails)));
    StoreFour(p, r, c, sums);
  } else {
    for (int i = 0; i < kColumns; ++i) {
      uint32_t lanes[4];
      _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), acc[i]);
      const uint32_t sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
      p.Store(r, c + i, correction + sum + TailTerms<kSigned>(p, c + i, k, v));
    }
  }
}

// kBytes (16 or 8) columns of A stored row by row: rows k and k + 1 are interleaved so
// that each multiply-add sums the pair (k, k + 1) of one column.
template <bool kSigned, int kBytes>
void RowBlock(const Product& p, int r, int c0, const int16_t* v, uint32_t correction) {
  constexpr int kVectors = kBytes / 4;
  auto load = [&](int k) {
    const auto* at = reinterpret_cast<const __m128i*>(p.Row(k) + c0);
    return kBytes == 16 ? _mm_loadu_si128(at) : _mm_loadl_epi64(at);
  };
  __m128i acc[kVectors];
  for (int i = 0; i < kVectors; ++i) acc[i] = _mm_setzero_si128();
  auto add = [&](__m128i row0, __m128i row1, __m128i pair) {
    const __m128i low = _mm_unpacklo_epi8(row0, row1);
    acc[0] = _mm_add_epi32(acc[0], _mm_madd_epi16(WidenLow<kSigned>(low), pair));
    acc[1] = _mm_add_epi32(acc[1], _mm_madd_epi16(WidenHigh<kSigned>(low), pair));
    if (kBytes == 16) {
      const __m128i high = _mm_unpackhi_epi8(row0, row1);
      acc[kVectors - 2] =
          _mm_add_epi32(acc[kVectors - 2], _mm_madd_epi16(WidenLow<kSigned>(high), pair));
      acc[kVectors - 1] =
          _mm_add_epi32(acc[kVectors - 1], _mm_madd_epi16(WidenHigh<kSigned>(high), pair));
    }
  };
  int k = 0;
  for (; k + 2 <= p.inner; k += 2) {
    int32_t pair;
    std::memcpy(&pair, v + k, sizeof(pair));
    add(load(k), load(k + 1), _mm_set1_epi32(pair));
  }
  if (k < p.inner) {
    add(load(k), _mm_setzero_si128(), _mm_set1_epi32(static_cast<uint16_t>(v[k])));
  }
  const __m128i base = _mm_set1_epi32(static_cast<int32_t>(correction));
  for (int i = 0; i < kVectors; ++i) StoreFour(p, r, c0 + 4 * i, _mm_add_epi32(acc[i], base));
}

#else  // NEON

template <bool kSigned>
inline int16x8_t Widen(uint8x8_t x) {
  if (kSigned) return vmovl_s8(vreinterpret_s8_u8(x));
  return vreinterpretq_s16_u16(vmovl_u8(x));
}

inline int32x4_t MultiplyAdd(int32x4_t acc, int16x8_t w, int16x8_t v) {
  acc = vmlal_s16(acc, vget_low_s16(w), vget_low_s16(v));
  return vmlal_s16(acc, vget_high_s16(w), vget_high_s16(v));
}

// Row |b| of B (|n| codes) as int16 operands into |v|; returns their sum.
template <bool kSigned>
uint32_t RowOperands(const uint8_t* b, int n, int32_t off_b, int16_t* v) {
  const int16x8_t offset = vdupq_n_s16(static_cast<int16_t>(off_b));
  int32x4_t sum = vdupq_n_s32(0);
  int k = 0;
  for (; k + 8 <= n; k += 8) {
    int16x8_t x = Widen<kSigned>(vld1_u8(b + k));
    if (!kSigned) x = vaddq_s16(x, offset);
    vst1q_s16(v + k, x);
    sum = vpadalq_s16(sum, x);
  }
  uint32_t lanes[4];
  vst1q_u32(lanes, vreinterpretq_u32_s32(sum));
  return lanes[0] + lanes[1] + lanes[2] + lanes[3] + TailOperands<kSigned>(b, k, n, off_b, v);
}

// kColumns columns of A stored column by column: each is a dot product with v.
template <bool kSigned, int kColumns>
void ColumnGroup(const Product& p, int r, int c, const int16_t* v, uint32_t correction) {
  const uint8_t* w[kColumns];
  int32x4_t acc[kColumns];
#pragma GCC unroll 4
  for (int i = 0; i < kColumns; ++i) {
    w[i] = p.Column(c + i);
    acc[i] = vdupq_n_s32(0);
  }
  int k = 0;
  for (; k + 16 <= p.inner; k += 16) {
    const int16x8_t v0 = vld1q_s16(v + k), v1 = vld1q_s16(v + k + 8);
#pragma GCC unroll 4
    for (int i = 0; i < kColumns; ++i) {
      const uint8x16_t x = vld1q_u8(w[i] + k);
      acc[i] = MultiplyAdd(acc[i], Widen<kSigned>(vget_low_u8(x)), v0);
      acc[i] = MultiplyAdd(acc[i], Widen<kSigned>(vget_high_u8(x)), v1);
    }
  }
  if (k + 8 <= p.inner) {
    const int16x8_t v0 = vld1q_s16(v + k);
#pragma GCC unroll 4
    for (int i = 0; i < kColumns; ++i)
      acc[i] = MultiplyAdd(acc[i], Widen<kSigned>(vld1_u8(w[i] + k)), v0);
    k += 8;
  }
  for (int i = 0; i < kColumns; ++i) {
    uint32_t lanes[4];
    vst1q_u32(lanes, vreinterpretq_u32_s32(acc[i]));
    const uint32_t sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    p.Store(r, c + i, correction + sum + TailTerms<kSigned>(p, c + i, k, v));
  }
}

// kBytes (16 or 8) columns of A stored row by row, each row scaled by its operand.
template <bool kSigned, int kBytes>
void RowBlock(const Product& p, int r, int c0, const int16_t* v, uint32_t correction) {
  constexpr int kVectors = kBytes / 4;
  int32x4_t acc[kVectors];
  for (int i = 0; i < kVectors; ++i) acc[i] = vdupq_n_s32(0);
  for (int k = 0; k < p.inner; ++k) {
    const uint8_t* row = p.Row(k) + c0;
    const int16_t vk = v[k];
    const int16x8_t low = Widen<kSigned>(vld1_u8(row));
    acc[0] = vmlal_n_s16(acc[0], vget_low_s16(low), vk);
    acc[1] = vmlal_n_s16(acc[1], vget_high_s16(low), vk);
    if (kBytes == 16) {
      const int16x8_t high = Widen<kSigned>(vld1_u8(row + 8));
      acc[kVectors - 2] = vmlal_n_s16(acc[kVectors - 2], vget_low_s16(high), vk);
      acc[kVectors - 1] = vmlal_n_s16(acc[kVectors - 1], vget_high_s16(high), vk);
    }
  }
  uint32_t sums[kBytes];
  for (int i = 0; i < kVectors; ++i) vst1q_u32(sums + 4 * i, vreinterpretq_u32_s32(acc[i]));
  for (int j = 0; j < kBytes; ++j) p.Store(r, c0 + j, correction + sums[j]);
}

#endif

template <bool kSigned>
void VectorRow(const Product& p, int r, const int16_t* v, uint32_t correction) {
  int c = 0;
  if (p.transpose_a) {
    for (; c + 4 <= p.cols; c += 4) ColumnGroup<kSigned, 4>(p, r, c, v, correction);
    for (; c < p.cols; ++c) ColumnGroup<kSigned, 1>(p, r, c, v, correction);
    return;
  }
  for (; c + 16 <= p.cols; c += 16) RowBlock<kSigned, 16>(p, r, c, v, correction);
  if (c + 8 <= p.cols) {
    RowBlock<kSigned, 8>(p, r, c, v, correction);
    c += 8;
  }
  for (; c < p.cols; ++c) p.Store(r, c, correction + TailTerms<kSigned>(p, c, 0, v));
}

void Vector(const Product& p) {
  constexpr int32_t kMaxCode = 255;
  if (p.transpose_b ||
      (!p.symmetric && (p.off_b < INT16_MIN || p.off_b > INT16_MAX - kMaxCode))) {
    Scalar(p);
    return;
  }
  // The operands of one row of B; on the stack unless the row is unusually long.
  constexpr int kOnStack = 4096;
  int16_t stack[kOnStack];
  std::vector<int16_t> heap;
  int16_t* v = stack;
  if (p.inner > kOnStack) {
    heap.resize(p.inner);
    v = heap.data();
  }
  for (int r = 0; r < p.rows; ++r) {
    const uint8_t* b = p.b + int64_t{r} * p.inner;
    const uint32_t operand_sum = p.symmetric ? RowOperands<true>(b, p.inner, 0, v)
                                             : RowOperands<false>(b, p.inner, p.off_b, v);
    const uint32_t correction = static_cast<uint32_t>(p.off_a) * operand_sum;
    if (p.symmetric) {
      VectorRow<true>(p, r, v, correction);
    } else {
      VectorRow<false>(p, r, v, correction);
    }
  }
}

#else

void Vector(const Product& p) { Scalar(p); }

#endif

void ScalarRange(const float* x, int n, float* range_min, float* range_max) {
  for (int i = 0; i < n; ++i) {
    const float v = x[i];
    if (v < *range_min) *range_min = v;
    if (v > *range_max) *range_max = v;
  }
}

void ScalarCodes(const float* x, int n, float scale, int32_t offset, bool symmetric,
                 uint8_t* codes) {
  if (symmetric) {
    for (int i = 0; i < n; ++i) {
      const int64_t code = std::clamp<int64_t>(RoundToInt(scale * x[i]), -127, 127);
      codes[i] = static_cast<uint8_t>(static_cast<int8_t>(code));
    }
    return;
  }
  for (int i = 0; i < n; ++i) {
    const int64_t code = std::clamp<int64_t>(RoundToInt(scale * x[i]) - offset, 0, 255);
    codes[i] = static_cast<uint8_t>(code);
  }
}

#if defined(TESSEL_PRODUCT_SSE2)

// The range of a row: lane-wise minimum and maximum keep the scalar comparisons (NaN
// never wins); only which of 0 and -0 comes first can differ, so a zero result is
// replaced by the row's first zero.
void VectorRange(const float* x, int n, float* range_min, float* range_max) {
  if (n < 8) {
    ScalarRange(x, n, range_min, range_max);
    return;
  }
  __m128 lo = _mm_set1_ps(*range_min), hi = _mm_set1_ps(*range_max);
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 v = _mm_loadu_ps(x + i);
    lo = _mm_min_ps(v, lo);  // v < lo ? v : lo
    hi = _mm_max_ps(v, hi);  // v > hi ? v : hi
  }
  float lanes_lo[4], lanes_hi[4];
  _mm_storeu_ps(lanes_lo, lo);
  _mm_storeu_ps(lanes_hi, hi);
  float row_min = lanes_lo[0], row_max = lanes_hi[0];
  ScalarRange(lanes_lo + 1, 3, &row_min, &row_max);
  ScalarRange(lanes_hi + 1, 3, &row_min, &row_max);
  ScalarRange(x + i, n - i, &row_min, &row_max);
  auto first_zero = [&](float value) {
    if (value != 0.0f) return value;
    for (int j = 0; j < n; ++j)
      if (x[j] == 0.0f) return x[j];
    return value;  // The running range's own zero.
  };
  row_min = first_zero(row_min);
  row_max = first_zero(row_max);
  if (row_min < *range_min) *range_min = row_min;
  if (row_max > *range_max) *range_max = row_max;
}

// Codes in float: NaN is taken as 0, the value clamped to the integers whose codes are
// the ends of the code range (so the rounding below never leaves int32), then rounded
// half away from zero as roundf does: truncated, and moved one away from zero when the
// exact remainder is at least one half.
void VectorCodes(const float* x, int n, float scale, int32_t offset, bool symmetric,
                 uint8_t* codes) {
  const int32_t low = symmetric ? -127 : offset;
  const int32_t high = symmetric ? 127 : offset + 255;
  constexpr int32_t kExact = 1 << 24;  // Every integer up to here is a float.
  if (offset < -kExact || offset > kExact - 255) {
    ScalarCodes(x, n, scale, offset, symmetric, codes);
    return;
  }
  const __m128 factor = _mm_set1_ps(scale);
  const __m128 lowest = _mm_set1_ps(static_cast<float>(low));
  const __m128 highest = _mm_set1_ps(static_cast<float>(high));
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128 sign_bit = _mm_set1_ps(-0.0f);
  const __m128i shift = _mm_set1_epi32(symmetric ? 0 : offset);
  auto four = [&](const float* at) {
    __m128 p = _mm_mul_ps(_mm_loadu_ps(at), factor);
    p = _mm_and_ps(p, _mm_cmpord_ps(p, p));
    p = _mm_min_ps(_mm_max_ps(p, lowest), highest);
    const __m128i t = _mm_cvttps_epi32(p);
    const __m128 remainder = _mm_sub_ps(p, _mm_cvtepi32_ps(t));
    // -1 where |remainder| >= 0.5; the step is +-1 with the sign of p.
    const __m128i away =
        _mm_castps_si128(_mm_cmpge_ps(_mm_andnot_ps(sign_bit, remainder), half));
    const __m128i negative = _mm_srai_epi32(_mm_castps_si128(p), 31);
    // -1 (or +1 when p is negative) where the value moves, so t - step is the result.
    const __m128i step = _mm_sub_epi32(_mm_xor_si128(away, negative), negative);
    return _mm_sub_epi32(_mm_sub_epi32(t, step), shift);
  };
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_packs_epi32(four(x + i), four(x + i + 4));
    const __m128i b = _mm_packs_epi32(four(x + i + 8), four(x + i + 12));
    const __m128i packed = symmetric ? _mm_packs_epi16(a, b) : _mm_packus_epi16(a, b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + i), packed);
  }
  ScalarCodes(x + i, n - i, scale, offset, symmetric, codes + i);
}

#else

void VectorRange(const float* x, int n, float* range_min, float* range_max) {
  ScalarRange(x, n, range_min, range_max);
}
void VectorCodes(const float* x, int n, float scale, int32_t offset, bool symmetric,
                 uint8_t* codes) {
  ScalarCodes(x, n, scale, offset, symmetric, codes);
}

#endif

}  // namespace

int64_t RoundToInt(float v) {
  float r = std::roundf(v);
  if (!(r == r)) return 0;
  if (r > 2147483647.0f) return 2147483647;
  if (r < -2147483648.0f) return -2147483648LL;
  return static_cast<int64_t>(r);
}

bool VectorProductBuilt() {
#if defined(TESSEL_PRODUCT_SSE2) || defined(TESSEL_PRODUCT_NEON)
  return true;
#else
  return false;
#endif
}

void ExtendRange(ProductForm form, const float* x, int n, float* range_min, float* range_max) {
  if (form == ProductForm::kVector) {
    VectorRange(x, n, range_min, range_max);
  } else {
    ScalarRange(x, n, range_min, range_max);
  }
}

void CodeRow(ProductForm form, const float* x, int n, float scale, int32_t offset,
             bool symmetric, uint8_t* codes) {
  if (form == ProductForm::kVector) {
    VectorCodes(x, n, scale, offset, symmetric, codes);
  } else {
    ScalarCodes(x, n, scale, offset, symmetric, codes);
  }
}

void QuantizedProduct(ProductForm form, bool symmetric, bool transpose_a, bool transpose_b,
                      bool transpose_out, int cols, int rows, int inner, const uint8_t* a,
                      const uint8_t* b, int32_t off_a, int32_t off_b, float s, float* out) {
  const Product p{symmetric, transpose_a, transpose_b, transpose_out, cols, rows, inner,
                  a,         b,           off_a,       off_b,         s,    out};
  if (form == ProductForm::kVector) {
    Vector(p);
  } else {
    Scalar(p);
  }
}

}  // namespace tessel
