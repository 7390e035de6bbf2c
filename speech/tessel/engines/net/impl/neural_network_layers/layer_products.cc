/*
 * Computes the layers' weight products, in float or through 8-bit codes, and rearranges transposed
 * float weights for the float one. A layer hands its matrices to Add while it is built. At run
 * time Of pairs a matrix with its copy, and AddFloatProduct reads that copy if there is one, else
 * the stored values in their own layout. AddQuantizedProduct uses no copies and works in buffers
 * its caller supplies.
 */
#include "speech/tessel/engines/net/impl/neural_network_layers/layer_products.h"

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "speech/tessel/engines/net/impl/matrix_product.h"
#include "speech/tessel/utils/quantization_utils.h"

namespace tessel {

InputMajorCopies::InputMajorCopies() = default;
InputMajorCopies::~InputMajorCopies() = default;

bool InputMajorCopies::Add(const WeightMatrix& matrix, int32_t inner, int32_t cols) {
  if (matrix.layout != LAYOUT_TRANSPOSED) return true;
  for (const Copy& c : copies_) {
    if (c.matrix == &matrix) return true;
  }
  const int64_t count = int64_t{inner} * cols;
  const int64_t bytes = count * static_cast<int64_t>(sizeof(float));
  // The two sizes are tested one by one because two negative ones would multiply to a positive
  // count. A matrix that holds more bytes than the shape needs is accepted.
  if (inner < 0 || cols < 0 || matrix.HeldBytes() < bytes) {
    LOG(ERROR) << "A transposed weight matrix of " << matrix.HeldBytes()
               << " bytes cannot be read as " << inner << " x " << cols << " floats";
    return false;
  }
  std::unique_ptr<float[]> values(new (std::nothrow) float[count > 0 ? count : 1]);
  if (!values) {
    LOG(ERROR) << "Failed to allocate " << count << " floats for an input-major weight copy";
    return false;
  }
  // Stored column c holds the |inner| weights of output c; the copy holds row k of
  // all outputs together, as an input-major matrix does.
  const float* stored = matrix.values<float>();
  for (int32_t c = 0; c < cols; ++c) {
    for (int32_t k = 0; k < inner; ++k) {
      // With inner 6 and cols 10, the weight of output 2 for input 3 moves from stored[15] to
      // values[32].
      values[int64_t{k} * cols + c] = stored[int64_t{c} * inner + k];
    }
  }
  copies_.push_back({&matrix, std::move(values)});
  bytes_ += bytes;
  return true;
}

// Matrices are told apart by address, not by content. A null copy is a normal answer and makes
// AddFloatProduct read the stored values.
FloatWeights InputMajorCopies::Of(const WeightMatrix& matrix) const {
  for (const Copy& c : copies_) {
    if (c.matrix == &matrix) return {&matrix, c.values.get()};
  }
  return {&matrix, nullptr};
}

void AddFloatProduct(const float* lhs, int32_t rows, int32_t inner, const FloatWeights& weights,
                     int32_t cols, int32_t j0, int32_t m, float* out,
                     StatsRecorder* recorder, int32_t kind, int32_t record_id,
                     int32_t out_stride, bool accumulate, int32_t lhs_stride) {
  const WeightMatrix& matrix = *weights.matrix;
  if (out_stride < 0) out_stride = cols;
  if (lhs_stride < 0) lhs_stride = inner;
  MatrixView x;
  x.data = const_cast<float*>(lhs);
  x.full_cols = lhs_stride;
  x.cols = inner;
  x.rows = rows;
  MatrixView w;
  w.data = const_cast<float*>(weights.input_major ? weights.input_major
                                                  : matrix.values<float>());
  w.full_cols = cols;
  w.full_rows = inner;
  w.col_offset = j0;
  w.cols = m;
  w.rows = inner;
  // A copy is already input-major, so the flag is set just when a transposed matrix is read as
  // stored. The data pointer and this flag have to be chosen together.
  const bool column_major = !weights.input_major && matrix.layout == LAYOUT_TRANSPOSED;
  MatrixView result;
  result.data = out;
  result.full_cols = out_stride;
  result.col_offset = j0;
  result.cols = m;
  result.rows = rows;
  if (!recorder) {
    MatrixProduct(column_major, accumulate, w, x, result);
    return;
  }
  // Profiling only: the product on its own, its range recorded, then added.
  std::vector<float> product(static_cast<size_t>(rows) * m);
  MatrixView own;
  own.data = product.data();
  own.full_cols = m;
  own.cols = m;
  own.rows = rows;
  // Accumulation is off here so that the recorded range covers this product alone, not the sums
  // already in the window. Column j of this buffer belongs in column j0 + j of the output.
  MatrixProduct(column_major, false, w, x, own);
  RecordRange(recorder, kind, product.data(), static_cast<int64_t>(product.size()), record_id);
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t j = 0; j < m; ++j) {
      float& o = out[static_cast<int64_t>(r) * out_stride + j0 + j];
      o = accumulate ? o + product[static_cast<size_t>(r) * m + j]
                     : product[static_cast<size_t>(r) * m + j];
    }
  }
}

void RecordRange(StatsRecorder* recorder, int32_t kind, const float* values, int64_t count,
                 int32_t id) {
  // The bounds start inverted, so the first ordinary value replaces both. An empty range records
  // them as they stand, and a NaN is passed over because its comparisons are false.
  float min_max[2] = {3.4028235e38f, -3.4028235e38f};
  for (int64_t i = 0; i < count; ++i) {
    min_max[0] = std::min(min_max[0], values[i]);
    min_max[1] = std::max(min_max[1], values[i]);
  }
  recorder->Record(kind, min_max, id);
}

void AddQuantizedProduct(const float* x, int32_t rows, int32_t inner,
                         const WeightMatrix& matrix, int32_t cols, const int32_t* active,
                         uint8_t* codes, float* product, float* out) {
  if (rows < 1 || inner < 1) return;
  const int64_t size = static_cast<int64_t>(rows) * inner;
  if (std::all_of(x, x + size, [](float v) { return v == 0.0f; })) return;
  float in_min, in_max;
  // One range covers the whole batch. The codes are made with the matrix's own scheme, and the
  // product below must be given the same scheme and range to read them.
  QuantizeBatches(x, static_cast<int>(size), rows, active, 100.0f, codes, &in_min, &in_max,
                  matrix.quantization_type);
  QuantizedMatMul(matrix.layout == LAYOUT_TRANSPOSED, false, false, cols, matrix.range_min,
                  matrix.range_max, in_min, in_max, rows, inner, matrix.values<uint8_t>(),
                  codes, product, matrix.quantization_type);
  for (int64_t i = 0; i < static_cast<int64_t>(rows) * cols; ++i) out[i] += product[i];
}

}  // namespace tessel
