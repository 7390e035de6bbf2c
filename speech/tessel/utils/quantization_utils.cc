#include "speech/tessel/utils/quantization_utils.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "base/logging.h"
#include "speech/tessel/engines/net/config_types.h"

namespace tessel {
namespace {

constexpr float kFloatMax = 3.4028235e38f;

// roundf, then into int64 without undefined behaviour: NaN gives 0 and values beyond
// the int32 range saturate (they are clamped to the code range afterwards anyway).
int64_t RoundToInt(float v) {
  float r = std::roundf(v);
  if (!(r == r)) return 0;
  if (r > 2147483647.0f) return 2147483647;
  if (r < -2147483648.0f) return -2147483648LL;
  return static_cast<int64_t>(r);
}

float AsymmetricRange(float range_min, float range_max) {
  float r = range_max - range_min;
  if (r == 0) r = static_cast<float>(-0.1);
  return r;
}

}  // namespace

void QuantizationParameters(float range_min, float range_max, int32_t scheme, float* scale,
                            int32_t* offset) {
  if (scheme == QUANTIZATION_SYMMETRIC_INT8) {
    const float m = std::max(std::fabs(range_min), std::fabs(range_max));
    *scale = m == 0 ? 1.0f : 127.0f / m;
    *offset = 0;
  } else {
    *scale = 255.0f / AsymmetricRange(range_min, range_max);
    *offset = static_cast<int32_t>(RoundToInt(range_min * *scale));
  }
}

void ComputePercentileRange(const float* values, int size, int batch_size,
                            const int32_t* active, float percentile_in_range,
                            float* range_min, float* range_max) {
  CHECK_GT(size, 0);
  CHECK_GT(percentile_in_range, 0);
  CHECK_LE(percentile_in_range, 100);
  CHECK_GT(batch_size, 0);
  const int n = size / batch_size;
  *range_min = kFloatMax;
  *range_max = -kFloatMax;
  const float whole = percentile_in_range * static_cast<float>(size) / 100.0f;
  if (size == static_cast<int>(whole)) {
    for (int b = 0; b < batch_size; ++b) {
      if (!active[b]) continue;
      for (int i = 0; i < n; ++i) {
        const float v = values[b * n + i];
        if (v < *range_min) *range_min = v;
        if (v > *range_max) *range_max = v;
      }
    }
    return;
  }
  double sum = 0;
  int count = 0;
  for (int b = 0; b < batch_size; ++b) {
    if (!active[b]) continue;
    for (int i = 0; i < n; ++i) sum += values[b * n + i];
    count += n;
  }
  // No active row: nothing to start from; the range stays empty as on the 100 path.
  if (count == 0) return;
  const float mean = static_cast<float>(sum / count);
  std::vector<float> deviations;
  deviations.reserve(count);
  for (int b = 0; b < batch_size; ++b) {
    if (!active[b]) continue;
    for (int i = 0; i < n; ++i) deviations.push_back(values[b * n + i] - mean);
  }
  std::stable_sort(deviations.begin(), deviations.end(),
                   [](float x, float y) { return std::fabs(x) < std::fabs(y); });
  const int k = static_cast<int>(percentile_in_range * count / 100.0f);
  float lo = deviations[0], hi = deviations[0];
  for (int i = 1; i < k && i < count; ++i) {
    if (deviations[i] < lo) {
      lo = deviations[i];
    } else if (deviations[i] > hi) {
      hi = deviations[i];
    }
  }
  *range_min = lo + mean;
  *range_max = hi + mean;
}

void QuantizeBatches(const float* values, int size, int batch_size, const int32_t* active,
                     float percentile_in_range, uint8_t* codes, float* range_min,
                     float* range_max, int32_t scheme) {
  CHECK_GT(batch_size, 0);
  CHECK_EQ(size % batch_size, 0);
  const int n = size / batch_size;
  ComputePercentileRange(values, size, batch_size, active, percentile_in_range, range_min,
                         range_max);
  if (scheme == QUANTIZATION_SYMMETRIC_INT8 && *range_min == 0 && *range_max == 0) {
    std::fill(codes, codes + size, 0);
    return;
  }
  float scale = 1;
  int32_t offset = 0;
  QuantizationParameters(*range_min, *range_max, scheme, &scale, &offset);
  for (int b = 0; b < batch_size; ++b) {
    uint8_t* row = codes + static_cast<int64_t>(b) * n;
    const float* x = values + static_cast<int64_t>(b) * n;
    if (!active[b]) {
      std::fill(row, row + n, 0);
      continue;
    }
    if (scheme == QUANTIZATION_SYMMETRIC_INT8) {
      for (int i = 0; i < n; ++i) {
        const int64_t code = std::clamp<int64_t>(RoundToInt(scale * x[i]), -127, 127);
        row[i] = static_cast<uint8_t>(static_cast<int8_t>(code));
      }
    } else if (scheme == QUANTIZATION_ASYMMETRIC_UINT8) {
      for (int i = 0; i < n; ++i) {
        const int64_t code = std::clamp<int64_t>(RoundToInt(scale * x[i]) - offset, 0, 255);
        row[i] = static_cast<uint8_t>(code);
      }
    }
  }
}

void DequantizeValues(const uint8_t* codes, int count, float* values, int32_t scheme,
                      float range_min, float range_max) {
  if (scheme == QUANTIZATION_SYMMETRIC_INT8) {
    const float step = std::max(std::fabs(range_min), std::fabs(range_max)) / 127.0f;
    for (int i = 0; i < count; ++i) values[i] = step * static_cast<int8_t>(codes[i]);
  } else if (scheme == QUANTIZATION_ASYMMETRIC_UINT8) {
    float scale;
    int32_t offset;
    QuantizationParameters(range_min, range_max, scheme, &scale, &offset);
    for (int i = 0; i < count; ++i)
      values[i] = static_cast<float>(offset + codes[i]) / scale;
  }
}

namespace {

// Integer operand of a code: int8 for the symmetric scheme, code + offset otherwise.
template <bool kSymmetric>
inline int32_t Operand(uint8_t code, int32_t offset) {
  if (kSymmetric) return static_cast<int8_t>(code);
  return static_cast<int32_t>(code) + offset;
}

// Sums wrap like int32 arithmetic, computed in uint32 so nothing overflows.
template <bool kSymmetric>
void MatMul(bool transpose_a, bool transpose_b, bool transpose_out, int cols, int rows,
            int inner, const uint8_t* a, const uint8_t* b, int32_t off_a, int32_t off_b,
            float s, float* out) {
  auto b_at = [&](int64_t r, int64_t k) {
    return Operand<kSymmetric>(transpose_b ? b[k * rows + r] : b[r * inner + k], off_b);
  };
  auto store = [&](int64_t r, int64_t c, uint32_t sum) {
    out[transpose_out ? c * rows + r : r * cols + c] =
        static_cast<float>(static_cast<int32_t>(sum)) / s;
  };
  // B rows as operands, once.
  std::vector<int32_t> b_ops(static_cast<size_t>(rows) * inner);
  for (int r = 0; r < rows; ++r)
    for (int k = 0; k < inner; ++k) b_ops[static_cast<size_t>(r) * inner + k] = b_at(r, k);
  std::vector<int32_t> column(inner);
  for (int c = 0; c < cols; ++c) {
    // Gather column c of A into a contiguous run.
    if (transpose_a) {
      const uint8_t* src = a + static_cast<int64_t>(c) * inner;
      for (int k = 0; k < inner; ++k) column[k] = Operand<kSymmetric>(src[k], off_a);
    } else {
      for (int k = 0; k < inner; ++k)
        column[k] = Operand<kSymmetric>(a[static_cast<int64_t>(k) * cols + c], off_a);
    }
    for (int r = 0; r < rows; ++r) {
      const int32_t* br = b_ops.data() + static_cast<size_t>(r) * inner;
      uint32_t sum = 0;
      for (int k = 0; k < inner; ++k)
        sum += static_cast<uint32_t>(br[k]) * static_cast<uint32_t>(column[k]);
      store(r, c, sum);
    }
  }
}

}  // namespace

void QuantizedMatMul(bool transpose_a, bool transpose_b, bool transpose_out, int cols,
                     float a_min, float a_max, float b_min, float b_max, int rows, int inner,
                     const uint8_t* a, const uint8_t* b, float* out, int32_t scheme) {
  if (scheme != QUANTIZATION_ASYMMETRIC_UINT8 && scheme != QUANTIZATION_SYMMETRIC_INT8)
    return;
  float scale_a, scale_b;
  int32_t off_a, off_b;
  QuantizationParameters(a_min, a_max, scheme, &scale_a, &off_a);
  QuantizationParameters(b_min, b_max, scheme, &scale_b, &off_b);
  const float s = scale_a * scale_b;
  if (scheme == QUANTIZATION_SYMMETRIC_INT8) {
    MatMul<true>(transpose_a, transpose_b, transpose_out, cols, rows, inner, a, b, 0, 0, s,
                 out);
  } else {
    MatMul<false>(transpose_a, transpose_b, transpose_out, cols, rows, inner, a, b, off_a,
                  off_b, s, out);
  }
}

}  // namespace tessel
