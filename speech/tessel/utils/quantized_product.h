// The inner loops of the 8-bit layers in two forms: a portable scalar one (the only one
// on ARMv6) and a vector one (SSE2 on x86-64; NEON on ARMv7 and later for the product),
// chosen when the library is built. Both give the same bits: the product's int32 sums
// do not depend on the order of their terms, and the range and the codes are computed
// element by element as the scalar loops do. The vector form hands what it cannot hold
// (operands beyond 16 bits, offsets beyond float's integers) to the scalar one.
#ifndef SPEECH_TESSEL_UTILS_QUANTIZED_PRODUCT_H_
#define SPEECH_TESSEL_UTILS_QUANTIZED_PRODUCT_H_

#include <cstdint>

namespace tessel {

enum class ProductForm { kScalar, kVector };

// roundf, then into int64 without undefined behaviour: NaN gives 0 and values beyond
// the int32 range saturate (they are clamped to the code range afterwards anyway).
int64_t RoundToInt(float v);

// True when this build has the vector form; otherwise kVector runs the scalar form.
bool VectorProductBuilt();

// QuantizedMatMul's product (the same arguments) with the offsets and the scale
// QuantizationParameters gave for A (|off_a|) and B (|off_b|), dividing each sum by |s|.
void QuantizedProduct(ProductForm form, bool symmetric, bool transpose_a, bool transpose_b,
                      bool transpose_out, int cols, int rows, int inner, const uint8_t* a,
                      const uint8_t* b, int32_t off_a, int32_t off_b, float s, float* out);

// Folds row |x| (|n| values) into the running range: a value below |*range_min| (above
// |*range_max|) replaces it, in order, so NaN never enters and of equal values (0 and
// -0) the first stays.
void ExtendRange(ProductForm form, const float* x, int n, float* range_min, float* range_max);

// Codes row |x|: round(scale x) - offset clamped to [0, 255], or round(scale x) clamped
// to [-127, 127] as int8 when |symmetric|; rounding is half away from zero, NaN rounds
// to 0 and values beyond int32 saturate.
void CodeRow(ProductForm form, const float* x, int n, float scale, int32_t offset,
             bool symmetric, uint8_t* codes);

}  // namespace tessel

#endif  // SPEECH_TESSEL_UTILS_QUANTIZED_PRODUCT_H_
