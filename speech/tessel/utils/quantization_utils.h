// The 8-bit arithmetic of the inference engine's quantized layers: coding float rows
// into 8-bit codes, decoding them, and the 8-bit matrix product with int32 sums.
//
// Schemes (the matrices' quantization types): 1, asymmetric uint8 over [min, max] with
// an integer offset; 2, symmetric int8 with codes -127 to 127. Plain functions over
// caller-owned arrays; argument errors are fatal checks.
#ifndef SPEECH_TESSEL_UTILS_QUANTIZATION_UTILS_H_
#define SPEECH_TESSEL_UTILS_QUANTIZATION_UTILS_H_

#include <cstdint>

namespace tessel {

// The range of the values of the active rows: their minimum and maximum at percentile
// 100, else the span of the values closest to the mean. With no active row the range
// stays (3.4028235e38, -3.4028235e38).
void ComputePercentileRange(const float* values, int size, int batch_size,
                            const int32_t* active, float percentile_in_range,
                            float* range_min, float* range_max);

// Codes |size| values (|batch_size| rows) with |scheme|; inactive rows get code 0.
void QuantizeBatches(const float* values, int size, int batch_size, const int32_t* active,
                     float percentile_in_range, uint8_t* codes, float* range_min,
                     float* range_max, int32_t scheme);

void DequantizeValues(const uint8_t* codes, int count, float* values, int32_t scheme,
                      float range_min, float range_max);

// out[r][c] = (sum over k of B~[r][k] * A~[k][c]) / (scale_a * scale_b) with int32
// sums that wrap. B is |rows| x |inner|; A is |inner| x |cols|, or |cols| x |inner| with
// |transpose_a|. With |transpose_b| B is stored |inner| x |rows|; with |transpose_out|
// out is stored |cols| x |rows|. A scheme other than 1 or 2 leaves |out| untouched.
void QuantizedMatMul(bool transpose_a, bool transpose_b, bool transpose_out, int cols,
                     float a_min, float a_max, float b_min, float b_max, int rows, int inner,
                     const uint8_t* a, const uint8_t* b, float* out, int32_t scheme);

// The scale and integer offset of a range under |scheme| (as QuantizeBatches codes).
void QuantizationParameters(float range_min, float range_max, int32_t scheme, float* scale,
                            int32_t* offset);

}  // namespace tessel

#endif  // SPEECH_TESSEL_UTILS_QUANTIZATION_UTILS_H_
