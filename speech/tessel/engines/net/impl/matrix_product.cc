#include "speech/tessel/engines/net/impl/matrix_product.h"

#include <algorithm>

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

}  // namespace

void MatrixProduct(bool rhs_column_major, bool accumulate, const MatrixView& rhs,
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
    for (int32_t n0 = 0; n0 < cols; n0 += kBlock) {
      const int32_t width = std::min<int32_t>(kBlock, cols - n0);
      std::fill(t, t + width, 0.0f);
      for (int32_t k = 0; k < inner; ++k) {
        const float xk = x[k];
        const float* w = RowMajor(rhs, k, n0);
        for (int32_t n = 0; n < width; ++n) t[n] += xk * w[n];
      }
      if (accumulate) {
        for (int32_t n = 0; n < width; ++n) out[n0 + n] += t[n];
      } else {
        for (int32_t n = 0; n < width; ++n) out[n0 + n] = t[n];
      }
    }
  }
}

}  // namespace tessel
