// The two products every layer kind adds into a window of output rows: a float one
// over a stored weight matrix, and an 8-bit one that quantizes its input rows first.
// Shared by the dense, recurrent and SVDF layers (and their 8-bit variants).
#ifndef SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYERS_LAYER_PRODUCTS_H_
#define SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYERS_LAYER_PRODUCTS_H_

#include <cstdint>

#include "speech/tessel/engines/net/impl/neural_network_layer.h"
#include "speech/tessel/engines/net/weight_matrix.h"

namespace tessel {

// Adds |lhs| (|rows| rows of |inner| contiguous floats) times columns [j0, j0 + m) of
// the float |matrix| (|inner| x |cols|, stored input-major, or transposed with layout
// 1) into columns [j0, j0 + m) of |out| (rows of |cols| floats). Each element's sum is
// formed from 0 in ascending k and added as a whole, so the window never changes the
// bits. With |recorder| the product's (minimum, maximum) is recorded first with |kind|
// and |record_id| (profiling only; allocates). Rows of |out| are |out_stride| floats
// apart and rows of |lhs| |lhs_stride| (|cols| and |inner| when negative). Without
// |accumulate| the product replaces the window.
void AddFloatProduct(const float* lhs, int32_t rows, int32_t inner, const WeightMatrix& matrix,
                     int32_t cols, int32_t j0, int32_t m, float* out,
                     StatsRecorder* recorder, int32_t kind, int32_t record_id,
                     int32_t out_stride = -1, bool accumulate = true,
                     int32_t lhs_stride = -1);

// Records the (minimum, maximum) of |values| [0, count) with |kind| and |id| (the
// float layers' profiling ranges).
void RecordRange(StatsRecorder* recorder, int32_t kind, const float* values, int64_t count,
                 int32_t id);

// Quantizes rows [0, rows) of |x| (|inner| floats each; the active rows set the range)
// into |codes| and adds their product with the 8-bit |matrix| (|inner| x |cols|) into
// rows [0, rows) of |out| (rows of |cols| floats). Nothing is added when the input is
// empty or all zero. |codes| holds rows x inner bytes, |product| rows x cols floats.
void AddQuantizedProduct(const float* x, int32_t rows, int32_t inner,
                         const WeightMatrix& matrix, int32_t cols, const int32_t* active,
                         uint8_t* codes, float* product, float* out);

}  // namespace tessel

#endif  // SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYERS_LAYER_PRODUCTS_H_
