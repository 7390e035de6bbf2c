/*
 * Codes float rows into 8 bits, decodes them and multiplies coded matrices. Coding finds one range
 * over the active rows and turns it into a scale and an offset; decoding and the product derive
 * their factors again from that range, so a range has to be kept with its codes and used with the
 * same scheme. The loops over rows and products run in the form that BuiltForm picks for the
 * build.
 */
#include "speech/tessel/utils/quantization_utils.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "base/logging.h"
#include "speech/tessel/engines/net/config_types.h"
#include "speech/tessel/utils/quantized_product.h"

namespace tessel {
namespace {

constexpr float kFloatMax = 3.4028235e38f;

ProductForm BuiltForm() {
  return VectorProductBuilt() ? ProductForm::kVector : ProductForm::kScalar;
}

float AsymmetricRange(float range_min, float range_max) {
  float r = range_max - range_min;
  // A constant row would divide by zero. With -0.1 the values {2, 2, 2} get scale -2550 and offset
  // -5100, so each code is -5100 + 5100 = 0, and code 0 decodes to -5100 / -2550 = 2.
  if (r == 0) r = static_cast<float>(-0.1);
  return r;
}

}  // namespace

void QuantizationParameters(float range_min, float range_max, int32_t scheme, float* scale,
                            int32_t* offset) {
  // Symmetric: -1 to 0.5 gives m = 1 and scale 127, so 0.5 becomes 63.5, rounded to 64. Other
  // schemes take the asymmetric branch: -1 to 1 gives scale 127.5 and offset -128, so 0 gets code
  // 128.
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
  // At percentile 100 no mean or sort is needed; the range just grows from row to row.
  if (size == static_cast<int>(whole)) {
    for (int b = 0; b < batch_size; ++b) {
      if (active[b]) ExtendRange(BuiltForm(), values + int64_t{b} * n, n, range_min, range_max);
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
  // Sorted by distance from the mean but kept signed. Being stable, the sort leaves equal
  // distances such as -2 and 2 in input order, which decides the one kept at the cut.
  std::stable_sort(deviations.begin(), deviations.end(),
                   [](float x, float y) { return std::fabs(x) < std::fabs(y); });
  // 80 % of 5 values keeps 4. The nearest value is taken before the loop, so a k of 0 or 1 gives a
  // range of that single value.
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
  // The range function does not check this itself; a remainder would belong to no row and get no
  // code.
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
    // Under the asymmetric scheme code 0 decodes to about range_min, not to zero, so inactive rows
    // must be told by |active|.
    if (!active[b]) {
      std::fill(row, row + n, 0);
      continue;
    }
    if (scheme == QUANTIZATION_SYMMETRIC_INT8 || scheme == QUANTIZATION_ASYMMETRIC_UINT8)
      CodeRow(BuiltForm(), x, n, scale, offset, scheme == QUANTIZATION_SYMMETRIC_INT8, row);
  }
}

void DequantizeValues(const uint8_t* codes, int count, float* values, int32_t scheme,
                      float range_min, float range_max) {
  if (scheme == QUANTIZATION_SYMMETRIC_INT8) {
    // The inverse of the coding scale 127 / m: with a range of -2 to 1, code -127 gives -2. The
    // bytes are read as int8, so 129 means -127.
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

void QuantizedMatMul(bool transpose_a, bool transpose_b, bool transpose_out, int cols,
                     float a_min, float a_max, float b_min, float b_max, int rows, int inner,
                     const uint8_t* a, const uint8_t* b, float* out, int32_t scheme) {
  if (scheme != QUANTIZATION_ASYMMETRIC_UINT8 && scheme != QUANTIZATION_SYMMETRIC_INT8)
    return;
  float scale_a, scale_b;
  int32_t off_a, off_b;
  QuantizationParameters(a_min, a_max, scheme, &scale_a, &off_a);
  QuantizationParameters(b_min, b_max, scheme, &scale_b, &off_b);
  const bool symmetric = scheme == QUANTIZATION_SYMMETRIC_INT8;
  // An operand is (code + offset) / scale, so dividing the integer sum by both scales gives the
  // float product.
  QuantizedProduct(BuiltForm(), symmetric, transpose_a, transpose_b, transpose_out, cols, rows, inner, a, b,
                   symmetric ? 0 : off_a, symmetric ? 0 : off_b, scale_a * scale_b, out);
}

}  // namespace tessel
