#include "speech/tessel/engines/net/impl/matrix_product.h"

#include <algorithm>
#include <array>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#define TESSEL_MATRIX_SSE2 1
#elif defined(__ARM_NEON) || defined(__ARM_NEON__)
#include <arm_neon.h>
#define TESSEL_MATRIX_NEON 1
#endif

namespace tessel {
namespace {

inline float* RowMajor(const MatrixView& v, int64_t r, int64_t c) {
  return v.data + (v.row_offset + r) * v.full_cols + v.col_offset + c;
}
inline const float* ColMajor(const MatrixView& v, int64_t r, int64_t c) {
  return v.data + (v.col_offset + c) * v.full_rows + v.row_offset + r;
}

// Output columns handled per pass of the row-by-row case; each column's sum still runs
// over k in ascending order.
constexpr int kBlock = 64;
// Columns of the column-by-column case computed side by side (independent sums).
constexpr int kColumns = 4;

// The portable form: plain loops the compiler may vectorise within the rules above.
// One block of kWidth output columns, a compile-time width so that the loop
// vectorises; each t[n] adds its terms in ascending k.
template <int kWidth>
void RowMajorFullBlock(const float* x, const MatrixView& rhs, int32_t inner, int32_t n0,
                       float* __restrict t) {
  for (int n = 0; n < kWidth; ++n) t[n] = 0.0f;
  int32_t k = 0;
  for (; k + 4 <= inner; k += 4) {
    const float x0 = x[k], x1 = x[k + 1], x2 = x[k + 2], x3 = x[k + 3];
    const float* __restrict w0 = RowMajor(rhs, k, n0);
    const float* __restrict w1 = RowMajor(rhs, k + 1, n0);
    const float* __restrict w2 = RowMajor(rhs, k + 2, n0);
    const float* __restrict w3 = RowMajor(rhs, k + 3, n0);
    for (int n = 0; n < kWidth; ++n)
      t[n] = (((t[n] + x0 * w0[n]) + x1 * w1[n]) + x2 * w2[n]) + x3 * w3[n];
  }
  for (; k < inner; ++k) {
    const float xk = x[k];
    const float* __restrict w = RowMajor(rhs, k, n0);
    for (int n = 0; n < kWidth; ++n) t[n] += xk * w[n];
  }
}

// Runs the widest fixed-width block that fits; returns its width (0 below 8 columns).
int32_t RowMajorBlock(const float* x, const MatrixView& rhs, int32_t inner, int32_t n0,
                      int32_t width, float* t) {
  if (width >= 64) return RowMajorFullBlock<64>(x, rhs, inner, n0, t), 64;
  if (width >= 32) return RowMajorFullBlock<32>(x, rhs, inner, n0, t), 32;
  if (width >= 16) return RowMajorFullBlock<16>(x, rhs, inner, n0, t), 16;
  if (width >= 8) return RowMajorFullBlock<8>(x, rhs, inner, n0, t), 8;
  return 0;
}

void ScalarProduct(bool rhs_column_major, bool accumulate, const MatrixView& rhs,
                   const MatrixView& lhs, const MatrixView& result) {
  const int32_t rows = lhs.rows, inner = lhs.cols, cols = rhs.cols;
  if (rhs_column_major) {
    for (int32_t m = 0; m < rows; ++m) {
      const float* x = RowMajor(lhs, m, 0);
      float* out = RowMajor(result, m, 0);
      int32_t n = 0;
      for (; n + kColumns <= cols; n += kColumns) {
        const float* w0 = ColMajor(rhs, 0, n);
        const float* w1 = ColMajor(rhs, 0, n + 1);
        const float* w2 = ColMajor(rhs, 0, n + 2);
        const float* w3 = ColMajor(rhs, 0, n + 3);
        float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
        for (int32_t k = 0; k < inner; ++k) {
          const float xk = x[k];
          s0 += xk * w0[k];
          s1 += xk * w1[k];
          s2 += xk * w2[k];
          s3 += xk * w3[k];
        }
        if (accumulate) {
          out[n] += s0, out[n + 1] += s1, out[n + 2] += s2, out[n + 3] += s3;
        } else {
          out[n] = s0, out[n + 1] = s1, out[n + 2] = s2, out[n + 3] = s3;
        }
      }
      for (; n < cols; ++n) {
        const float* w = ColMajor(rhs, 0, n);
        float s = 0.0f;
        for (int32_t k = 0; k < inner; ++k) s += x[k] * w[k];
        out[n] = accumulate ? out[n] + s : s;
      }
    }
    return;
  }
  float t[kBlock];
  for (int32_t m = 0; m < rows; ++m) {
    const float* x = RowMajor(lhs, m, 0);
    float* out = RowMajor(result, m, 0);
    for (int32_t n0 = 0; n0 < cols;) {
      int32_t width = RowMajorBlock(x, rhs, inner, n0, cols - n0, t);
      if (width > 0) {
        if (accumulate) {
          for (int32_t n = 0; n < width; ++n) out[n0 + n] += t[n];
        } else {
          for (int32_t n = 0; n < width; ++n) out[n0 + n] = t[n];
        }
        n0 += width;
        continue;
      }
      width = cols - n0;
      std::fill(t, t + width, 0.0f);
      int32_t k = 0;
      // Four rows of rhs per pass; each t[n] still adds its terms in ascending k.
      for (; k + 4 <= inner; k += 4) {
        const float x0 = x[k], x1 = x[k + 1], x2 = x[k + 2], x3 = x[k + 3];
        const float* w0 = RowMajor(rhs, k, n0);
        const float* w1 = RowMajor(rhs, k + 1, n0);
        const float* w2 = RowMajor(rhs, k + 2, n0);
        const float* w3 = RowMajor(rhs, k + 3, n0);
        for (int32_t n = 0; n < width; ++n)
          t[n] = (((t[n] + x0 * w0[n]) + x1 * w1[n]) + x2 * w2[n]) + x3 * w3[n];
      }
      for (; k < inner; ++k) {
        const float xk = x[k];
        const float* w = RowMajor(rhs, k, n0);
        for (int32_t n = 0; n < width; ++n) t[n] += xk * w[n];
      }
      if (accumulate) {
        for (int32_t n = 0; n < width; ++n) out[n0 + n] += t[n];
      } else {
        for (int32_t n = 0; n < width; ++n) out[n0 + n] = t[n];
      }
      n0 += width;
    }
  }
}

#if defined(TESSEL_MATRIX_SSE2) || defined(TESSEL_MATRIX_NEON)
// The vector form. Each lane holds one output element and adds its terms one at a time
// in ascending k, with a multiply and an add rounded separately as the scalar loops do,
// so both forms give the same bits. (ARMv7's vector unit flushes subnormal values to
// zero; on normal values it rounds as the scalar unit does.)
#if defined(TESSEL_MATRIX_SSE2)
using Vec = __m128;
inline Vec Zero() { return _mm_setzero_ps(); }
inline Vec Load(const float* p) { return _mm_loadu_ps(p); }
inline void Store(float* p, Vec v) { _mm_storeu_ps(p, v); }
inline Vec Splat(float v) { return _mm_set1_ps(v); }
inline Vec Add(Vec a, Vec b) { return _mm_add_ps(a, b); }
inline Vec Mul(Vec a, Vec b) { return _mm_mul_ps(a, b); }
inline void Transpose(Vec& a, Vec& b, Vec& c, Vec& d) { _MM_TRANSPOSE4_PS(a, b, c, d); }
// a < b ? b : a, and b < a ? b : a, lane by lane (a NaN in b leaves a).
inline Vec Larger(Vec a, Vec b) { return _mm_max_ps(b, a); }
inline Vec Smaller(Vec a, Vec b) { return _mm_min_ps(b, a); }
#else
using Vec = float32x4_t;
inline Vec Zero() { return vdupq_n_f32(0.0f); }
inline Vec Load(const float* p) { return vld1q_f32(p); }
inline void Store(float* p, Vec v) { vst1q_f32(p, v); }
inline Vec Splat(float v) { return vdupq_n_f32(v); }
inline Vec Add(Vec a, Vec b) { return vaddq_f32(a, b); }
inline Vec Mul(Vec a, Vec b) { return vmulq_f32(a, b); }
inline void Transpose(Vec& a, Vec& b, Vec& c, Vec& d) {
  const float32x4x2_t ab = vtrnq_f32(a, b), cd = vtrnq_f32(c, d);
  a = vcombine_f32(vget_low_f32(ab.val[0]), vget_low_f32(cd.val[0]));
  b = vcombine_f32(vget_low_f32(ab.val[1]), vget_low_f32(cd.val[1]));
  c = vcombine_f32(vget_high_f32(ab.val[0]), vget_high_f32(cd.val[0]));
  d = vcombine_f32(vget_high_f32(ab.val[1]), vget_high_f32(cd.val[1]));
}
// a < b ? b : a, and b < a ? b : a, lane by lane (a NaN in b leaves a).
inline Vec Larger(Vec a, Vec b) { return vbslq_f32(vcltq_f32(a, b), b, a); }
inline Vec Smaller(Vec a, Vec b) { return vbslq_f32(vcltq_f32(b, a), b, a); }
#endif
// The tiles' fixed-count loops are unrolled whole so that their sums stay in registers.
#define TESSEL_UNROLL _Pragma("GCC unroll 16")
inline Vec MulAdd(Vec sum, Vec a, Vec b) { return Add(sum, Mul(a, b)); }
inline void Finish(float* out, Vec sum, bool accumulate) {
  Store(out, accumulate ? Add(Load(out), sum) : sum);
}

// Row-by-row rhs: kRows rows of lhs times 4 kVectors columns, the sums held in
// registers for the whole of k, each row of rhs loaded once for the kRows rows.
template <int kRows, int kVectors>
void RowMajorTile(const MatrixView& lhs, const MatrixView& rhs, const MatrixView& result,
                  int32_t m0, int32_t n0, bool accumulate) {
  const float* x[kRows];
  TESSEL_UNROLL
  for (int r = 0; r < kRows; ++r) x[r] = RowMajor(lhs, m0 + r, 0);
  const float* w = RowMajor(rhs, 0, n0);
  const int64_t stride = rhs.full_cols;
  Vec sum[kRows][kVectors];
  TESSEL_UNROLL
  for (int r = 0; r < kRows; ++r)
    TESSEL_UNROLL
    for (int v = 0; v < kVectors; ++v) sum[r][v] = Zero();
  for (int32_t k = 0; k < lhs.cols; ++k, w += stride) {
    Vec xk[kRows];
    TESSEL_UNROLL
    for (int r = 0; r < kRows; ++r) xk[r] = Splat(x[r][k]);
    TESSEL_UNROLL
    for (int v = 0; v < kVectors; ++v) {
      const Vec wk = Load(w + 4 * v);
      TESSEL_UNROLL
      for (int r = 0; r < kRows; ++r) sum[r][v] = MulAdd(sum[r][v], xk[r], wk);
    }
  }
  TESSEL_UNROLL
  for (int r = 0; r < kRows; ++r) {
    float* out = RowMajor(result, m0 + r, n0);
    TESSEL_UNROLL
    for (int v = 0; v < kVectors; ++v) Finish(out + 4 * v, sum[r][v], accumulate);
  }
}

using Tile = void (*)(const MatrixView&, const MatrixView&, const MatrixView&, int32_t,
                      int32_t, bool);

// The widest tile of each row count that fits the 16 vector registers with its
// operands: 12 column vectors for one row, 6 for two. (Four rows of 3 spill and run
// slower than two rows of 6.)
template <int kRows>
constexpr int kMaxVectors = 12 / kRows;

template <int kRows, int... kIndex>
constexpr std::array<Tile, sizeof...(kIndex)> MakeTiles(std::integer_sequence<int, kIndex...>) {
  return {&RowMajorTile<kRows, kIndex + 1>...};
}

// Rows [m0, m0 + kRows) over the first 4 |vectors| columns, in passes of equal width.
template <int kRows>
void RowMajorRows(const MatrixView& lhs, const MatrixView& rhs, const MatrixView& result,
                  int32_t m0, int32_t vectors, bool accumulate) {
  static constexpr std::array<Tile, kMaxVectors<kRows>> kTiles =
      MakeTiles<kRows>(std::make_integer_sequence<int, kMaxVectors<kRows>>());
  int32_t passes = (vectors + kMaxVectors<kRows> - 1) / kMaxVectors<kRows>;
  for (int32_t n = 0; passes > 0; --passes) {
    const int32_t width = (vectors + passes - 1) / passes;
    kTiles[width - 1](lhs, rhs, result, m0, 4 * n, accumulate);
    n += width;
    vectors -= width;
  }
}

void VectorRowMajor(bool accumulate, const MatrixView& rhs, const MatrixView& lhs,
                    const MatrixView& result) {
  const int32_t rows = lhs.rows, inner = lhs.cols, cols = rhs.cols, vectors = cols / 4;
  if (vectors > 0) {
    int32_t m = 0;
    for (; m + 2 <= rows; m += 2) RowMajorRows<2>(lhs, rhs, result, m, vectors, accumulate);
    for (; m < rows; ++m) RowMajorRows<1>(lhs, rhs, result, m, vectors, accumulate);
  }
  for (int32_t m = 0; m < rows; ++m) {
    const float* x = RowMajor(lhs, m, 0);
    float* out = RowMajor(result, m, 0);
    for (int32_t n = 4 * vectors; n < cols; ++n) {
      float s = 0.0f;
      for (int32_t k = 0; k < inner; ++k) s += x[k] * *RowMajor(rhs, k, n);
      out[n] = accumulate ? out[n] + s : s;
    }
  }
}

// Column-by-column rhs, 4 kGroups columns of one lhs row: four consecutive k of each
// column are multiplied by the four inputs as loaded, then the products transposed so
// that each lane adds one column's terms in ascending k (no input is splat).
template <int kGroups>
void ColumnMajorTile(const float* x, const float* w, int64_t stride, int32_t inner,
                     float* out, bool accumulate) {
  Vec sum[kGroups];
  TESSEL_UNROLL
  for (int g = 0; g < kGroups; ++g) sum[g] = Zero();
  int32_t k = 0;
  for (; k + 4 <= inner; k += 4) {
    const Vec xk = Load(x + k);
    TESSEL_UNROLL
    for (int g = 0; g < kGroups; ++g) {
      const float* c = w + 4 * g * stride + k;
      Vec p0 = Mul(xk, Load(c)), p1 = Mul(xk, Load(c + stride));
      Vec p2 = Mul(xk, Load(c + 2 * stride)), p3 = Mul(xk, Load(c + 3 * stride));
      Transpose(p0, p1, p2, p3);
      sum[g] = Add(Add(Add(Add(sum[g], p0), p1), p2), p3);
    }
  }
  if (k == inner) {
    TESSEL_UNROLL
    for (int g = 0; g < kGroups; ++g) Finish(out + 4 * g, sum[g], accumulate);
    return;
  }
  float s[4 * kGroups];
  TESSEL_UNROLL
  for (int g = 0; g < kGroups; ++g) Store(s + 4 * g, sum[g]);
  for (; k < inner; ++k)
    for (int i = 0; i < 4 * kGroups; ++i) s[i] += x[k] * w[i * stride + k];
  for (int i = 0; i < 4 * kGroups; ++i) out[i] = accumulate ? out[i] + s[i] : s[i];
}

// Column-by-column rhs, four lhs rows at once: the lanes are the rows, so each weight is
// splat once for the four of them and the columns need no transposing. |xt| holds the
// rows interleaved (xt[4 k + r] is row r's k-th input). kColumns is a multiple of 4.
template <int kColumns>
void ColumnMajorRowsTile(const float* xt, const float* w, int64_t stride, int32_t inner,
                         float* const out[4], bool accumulate) {
  Vec sum[kColumns];
  TESSEL_UNROLL
  for (int c = 0; c < kColumns; ++c) sum[c] = Zero();
  for (int32_t k = 0; k < inner; ++k) {
    const Vec xk = Load(xt + 4 * k);
    TESSEL_UNROLL
    for (int c = 0; c < kColumns; ++c) sum[c] = MulAdd(sum[c], xk, Splat(w[c * stride + k]));
  }
  // Lane r of sum[c] is row r's column c: four columns at a time turned into rows.
  TESSEL_UNROLL
  for (int q = 0; q < kColumns; q += 4) {
    Vec a = sum[q], b = sum[q + 1], c = sum[q + 2], d = sum[q + 3];
    Transpose(a, b, c, d);
    Finish(out[0] + q, a, accumulate);
    Finish(out[1] + q, b, accumulate);
    Finish(out[2] + q, c, accumulate);
    Finish(out[3] + q, d, accumulate);
  }
}

// Inputs per row up to which four rows are interleaved on the stack (16 KiB).
constexpr int32_t kInterleavedInner = 1024;

void VectorColumnMajor(bool accumulate, const MatrixView& rhs, const MatrixView& lhs,
                       const MatrixView& result) {
  const int32_t inner = lhs.cols, cols = rhs.cols;
  const int64_t stride = rhs.full_rows;
  int32_t m = 0;
  if (inner <= kInterleavedInner) {
    float xt[4 * kInterleavedInner];
    for (; m + 4 <= lhs.rows; m += 4) {
      const float* x[4];
      float* out[4];
      for (int r = 0; r < 4; ++r) {
        x[r] = RowMajor(lhs, m + r, 0);
        out[r] = RowMajor(result, m + r, 0);
      }
      for (int32_t k = 0; k < inner; ++k)
        for (int r = 0; r < 4; ++r) xt[4 * k + r] = x[r][k];
      int32_t n = 0;
      for (; n + 8 <= cols; n += 8) {
        float* const at[4] = {out[0] + n, out[1] + n, out[2] + n, out[3] + n};
        ColumnMajorRowsTile<8>(xt, ColMajor(rhs, 0, n), stride, inner, at, accumulate);
      }
      for (; n + 4 <= cols; n += 4) {
        float* const at[4] = {out[0] + n, out[1] + n, out[2] + n, out[3] + n};
        ColumnMajorRowsTile<4>(xt, ColMajor(rhs, 0, n), stride, inner, at, accumulate);
      }
      for (; n < cols; ++n) {
        const float* w = ColMajor(rhs, 0, n);
        for (int r = 0; r < 4; ++r) {
          float s = 0.0f;
          for (int32_t k = 0; k < inner; ++k) s += x[r][k] * w[k];
          out[r][n] = accumulate ? out[r][n] + s : s;
        }
      }
    }
  }
  for (; m < lhs.rows; ++m) {
    const float* x = RowMajor(lhs, m, 0);
    float* out = RowMajor(result, m, 0);
    int32_t n = 0;
    for (; n + 16 <= cols; n += 16)
      ColumnMajorTile<4>(x, ColMajor(rhs, 0, n), stride, inner, out + n, accumulate);
    for (; n + 4 <= cols; n += 4)
      ColumnMajorTile<1>(x, ColMajor(rhs, 0, n), stride, inner, out + n, accumulate);
    for (; n < cols; ++n) {
      const float* w = ColMajor(rhs, 0, n);
      float s = 0.0f;
      for (int32_t k = 0; k < inner; ++k) s += x[k] * w[k];
      out[n] = accumulate ? out[n] + s : s;
    }
  }
}

// Four rows at a time: the products are formed as loaded (lanes are j), then
// transposed so that each lane adds one row's products in ascending j.
int32_t VectorRowDots(const float* a, int64_t a_stride, const float* b, int64_t b_stride,
                      int32_t rows, int32_t n, float* out) {
  int32_t i = 0;
  for (; i + 4 <= rows; i += 4) {
    const float* a0 = a + i * a_stride;
    const float* b0 = b + i * b_stride;
    Vec sum = Zero();
    int32_t j = 0;
    for (; j + 4 <= n; j += 4) {
      Vec p0 = Mul(Load(a0 + j), Load(b0 + j));
      Vec p1 = Mul(Load(a0 + a_stride + j), Load(b0 + b_stride + j));
      Vec p2 = Mul(Load(a0 + 2 * a_stride + j), Load(b0 + 2 * b_stride + j));
      Vec p3 = Mul(Load(a0 + 3 * a_stride + j), Load(b0 + 3 * b_stride + j));
      Transpose(p0, p1, p2, p3);
      sum = Add(Add(Add(Add(sum, p0), p1), p2), p3);
    }
    float s[4];
    Store(s, sum);
    for (; j < n; ++j)
      for (int r = 0; r < 4; ++r) s[r] += a0[r * a_stride + j] * b0[r * b_stride + j];
    for (int r = 0; r < 4; ++r) out[i + r] = s[r];
  }
  return i;
}
#endif

}  // namespace

void RectifyValues(float* values, int32_t n) {
  int32_t i = 0;
#if defined(TESSEL_MATRIX_SSE2) || defined(TESSEL_MATRIX_NEON)
  for (; i + 4 <= n; i += 4) Store(values + i, Larger(Load(values + i), Zero()));
#endif
  for (; i < n; ++i) {
    if (values[i] < 0) values[i] = 0;
  }
}

void AddToRows(const float* values, int32_t n, float* rows, int64_t stride, int32_t count) {
  for (int32_t r = 0; r < count; ++r) {
    float* row = rows + r * stride;
    int32_t j = 0;
#if defined(TESSEL_MATRIX_SSE2) || defined(TESSEL_MATRIX_NEON)
    for (; j + 4 <= n; j += 4) Store(row + j, Add(Load(row + j), Load(values + j)));
#endif
    for (; j < n; ++j) row[j] += values[j];
  }
}

void PoolRows(const float* rows, int64_t stride, int32_t count, int32_t n, bool clip,
              float* out) {
  int32_t j = 0;
#if defined(TESSEL_MATRIX_SSE2) || defined(TESSEL_MATRIX_NEON)
  for (; j + 4 <= n; j += 4) {
    Vec m = Zero();
    for (int32_t w = 0; w < count; ++w) m = Larger(m, Load(rows + w * stride + j));
    Store(out + j, clip ? Smaller(m, Splat(1.0f)) : m);
  }
#endif
  for (; j < n; ++j) {
    float m = 0.0f;
    for (int32_t w = 0; w < count; ++w) m = std::max(m, rows[w * stride + j]);
    out[j] = clip ? std::min(m, 1.0f) : m;
  }
}

void RowDotProducts(const float* a, int64_t a_stride, const float* b, int64_t b_stride,
                    int32_t rows, int32_t n, float* out, ProductForm form) {
  int32_t i = 0;
#if defined(TESSEL_MATRIX_SSE2) || defined(TESSEL_MATRIX_NEON)
  if (form == ProductForm::kVector) i = VectorRowDots(a, a_stride, b, b_stride, rows, n, out);
#else
  static_cast<void>(form);  // Only the scalar form is built.
#endif
  for (; i < rows; ++i) {
    const float* ai = a + i * a_stride;
    const float* bi = b + i * b_stride;
    float sum = 0.0f;
    for (int32_t j = 0; j < n; ++j) sum += ai[j] * bi[j];
    out[i] = sum;
  }
}

void MatrixProduct(bool rhs_column_major, bool accumulate, const MatrixView& rhs,
                   const MatrixView& lhs, const MatrixView& result, ProductForm form) {
#if defined(TESSEL_MATRIX_SSE2) || defined(TESSEL_MATRIX_NEON)
  if (form == ProductForm::kVector) {
    if (rhs_column_major) {
      VectorColumnMajor(accumulate, rhs, lhs, result);
    } else {
      VectorRowMajor(accumulate, rhs, lhs, result);
    }
    return;
  }
#else
  static_cast<void>(form);  // Only the scalar form is built.
#endif
  ScalarProduct(rhs_column_major, accumulate, rhs, lhs, result);
}

}  // namespace tessel
