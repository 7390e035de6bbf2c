// The float matrix product the float layer kinds share, over windows of larger
// buffers. Sums are formed from 0.0 in ascending k and added to the result as a whole,
// so an output element's value never depends on which window it was computed in.
#ifndef SPEECH_TESSEL_ENGINES_NET_IMPL_MATRIX_PRODUCT_H_
#define SPEECH_TESSEL_ENGINES_NET_IMPL_MATRIX_PRODUCT_H_

#include <cstdint>

#include "speech/tessel/utils/quantized_product.h"

namespace tessel {

// A window onto a float matrix stored in a larger buffer. Element (r, c) is
// data[(row_offset + r) * full_cols + col_offset + c] when stored row by row, and
// data[(col_offset + c) * full_rows + row_offset + r] when stored column by column.
struct MatrixView {
  float* data = nullptr;
  int32_t full_cols = 0;
  int32_t full_rows = 0;
  int32_t col_offset = 0;
  int32_t row_offset = 0;
  int32_t cols = 0;
  int32_t rows = 0;
};

// result = lhs x rhs (or += with |accumulate|). lhs and result are stored row by row;
// rhs row by row, or column by column with |rhs_column_major|. result receives lhs.rows
// rows of rhs.cols columns. Allocates nothing. |form| picks the vector loops (SSE2 on
// x86-64, NEON on ARMv7; the scalar ones where neither is built) or the portable scalar
// ones; both add each element's terms in the same order, so they give the same bits.
void MatrixProduct(bool rhs_column_major, bool accumulate, const MatrixView& rhs,
                   const MatrixView& lhs, const MatrixView& result,
                   ProductForm form = ProductForm::kVector);

// out[i] = sum over j in [0, n) of a[i a_stride + j] b[i b_stride + j] for i in
// [0, rows), each sum formed from 0 in ascending j; |form| as above.
void RowDotProducts(const float* a, int64_t a_stride, const float* b, int64_t b_stride,
                    int32_t rows, int32_t n, float* out,
                    ProductForm form = ProductForm::kVector);

// values[i] = 0 where values[i] < 0, for i in [0, n) (NaN and -0 stay).
void RectifyValues(float* values, int32_t n);

// rows[r * stride + j] += values[j] for r in [0, count), j in [0, n).
void AddToRows(const float* values, int32_t n, float* rows, int64_t stride, int32_t count);

// out[j] for j in [0, n): m = 0, then m = (m < v ? v : m) for v = rows[w * stride + j],
// w in [0, count) ascending; with |clip| values above 1 become 1 (the pooling of the
// convolution layer).
void PoolRows(const float* rows, int64_t stride, int32_t count, int32_t n, bool clip,
              float* out);

}  // namespace tessel

#endif  // SPEECH_TESSEL_ENGINES_NET_IMPL_MATRIX_PRODUCT_H_
