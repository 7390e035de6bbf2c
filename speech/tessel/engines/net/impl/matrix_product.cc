#include "speech/tessel/engines/net/impl/matrix_product.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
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

#if defined(__SSE2__)
// Column-by-column rhs, sixteen output columns at a time: four consecutive k of each
// column are loaded and transposed so that each vector lane holds one column's terms;
// every lane still adds its terms one at a time in ascending k, as the scalar loop
// does. Returns the number of columns done.
int32_t ColumnMajorBlocks(const float* x, const MatrixView& rhs, int32_t inner,
                          int32_t cols, bool accumulate, float* out) {
  constexpr int kGroups = 4;  // Four independent sums of four columns each.
  int32_t n = 0;
  for (; n + 4 * kGroups <= cols; n += 4 * kGroups) {
    const float* w[4 * kGroups];
    for (int i = 0; i < 4 * kGroups; ++i) w[i] = ColMajor(rhs, 0, n + i);
    __m128 sum[kGroups];
    for (int g = 0; g < kGroups; ++g) sum[g] = _mm_setzero_ps();
    int32_t k = 0;
    for (; k + 4 <= inner; k += 4) {
      const __m128 x0 = _mm_set1_ps(x[k]), x1 = _mm_set1_ps(x[k + 1]);
      const __m128 x2 = _mm_set1_ps(x[k + 2]), x3 = _mm_set1_ps(x[k + 3]);
      for (int g = 0; g < kGroups; ++g) {
        __m128 a0 = _mm_loadu_ps(w[4 * g] + k), a1 = _mm_loadu_ps(w[4 * g + 1] + k);
        __m128 a2 = _mm_loadu_ps(w[4 * g + 2] + k), a3 = _mm_loadu_ps(w[4 * g + 3] + k);
        _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
        sum[g] = _mm_add_ps(sum[g], _mm_mul_ps(x0, a0));
        sum[g] = _mm_add_ps(sum[g], _mm_mul_ps(x1, a1));
        sum[g] = _mm_add_ps(sum[g], _mm_mul_ps(x2, a2));
        sum[g] = _mm_add_ps(sum[g], _mm_mul_ps(x3, a3));
      }
    }
    float s[4 * kGroups];
    for (int g = 0; g < kGroups; ++g) _mm_storeu_ps(s + 4 * g, sum[g]);
    for (; k < inner; ++k)
      for (int i = 0; i < 4 * kGroups; ++i) s[i] += x[k] * w[i][k];
    for (int i = 0; i < 4 * kGroups; ++i)
      out[n + i] = accumulate ? out[n + i] + s[i] : s[i];
  }
  return n;
}
#endif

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

}  // namespace

void MatrixProduct(bool rhs_column_major, bool accumulate, const MatrixView& rhs,
                   const MatrixView& lhs, const MatrixView& result) {
  const int32_t rows = lhs.rows, inner = lhs.cols, cols = rhs.cols;
  if (rhs_column_major) {
    for (int32_t m = 0; m < rows; ++m) {
      const float* x = RowMajor(lhs, m, 0);
      float* out = RowMajor(result, m, 0);
      int32_t n = 0;
#if defined(__SSE2__)
      n = ColumnMajorBlocks(x, rhs, inner, cols, accumulate, out);
#endif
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

}  // namespace tessel
