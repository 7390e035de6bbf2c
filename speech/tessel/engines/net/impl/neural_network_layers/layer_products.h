// The two products every layer kind adds into a window of output rows: a float one
// over a stored weight matrix, and an 8-bit one that quantizes its input rows first.
// Shared by the dense, recurrent and SVDF layers (and their 8-bit variants).
#ifndef SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYERS_LAYER_PRODUCTS_H_
#define SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYERS_LAYER_PRODUCTS_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "speech/tessel/engines/net/impl/neural_network_layer.h"
#include "speech/tessel/engines/net/weight_matrix.h"

namespace tessel {

// A float weight matrix as AddFloatProduct reads it: the stored matrix and, for a
// transposed one whose layer keeps it, its input-major copy (see InputMajorCopies).
struct FloatWeights {
  const WeightMatrix* matrix = nullptr;
  // Null: the stored values are read in their own layout.
  const float* input_major = nullptr;
};

// Input-major copies of one float layer's transposed (layout 1) weight matrices. The
// row-by-row product over such a copy gives the same bits as the column-by-column one
// over the stored matrix (both add each element's terms from 0 in ascending k), and
// runs 1.1 to 2 times as fast at every batch count: the column-by-column product has to
// turn its products around in registers, which bounds it by shuffles at batch 1. Each
// copy costs its matrix's size again (4 x inner x cols bytes); input-major matrices are
// read where they are stored and cost nothing.
//
// Owned by its layer and filled while the layer is built, so a run allocates nothing.
// The stored matrices are borrowed: like the rest of the layer's configuration they
// must outlive it, and their values must not change once it is built (a change would
// not reach the copy).
class InputMajorCopies {
 public:
  InputMajorCopies();
  ~InputMajorCopies();
  InputMajorCopies(const InputMajorCopies&) = delete;
  InputMajorCopies& operator=(const InputMajorCopies&) = delete;

  // Copies |matrix|, |inner| x |cols| floats, when it is transposed and not copied yet;
  // does nothing for an input-major one. False (after an ERROR line) when the matrix
  // holds fewer values than its shape or the copy cannot be allocated.
  bool Add(const WeightMatrix& matrix, int32_t inner, int32_t cols);
  // |matrix| with its copy, if it has one.
  FloatWeights Of(const WeightMatrix& matrix) const;
  // Bytes the copies hold (the layer's cost beyond its stored weights).
  int64_t bytes() const { return bytes_; }

 private:
  struct Copy {
    const WeightMatrix* matrix;
    std::unique_ptr<float[]> values;
  };
  std::vector<Copy> copies_;
  int64_t bytes_ = 0;
};

// Adds |lhs| (|rows| rows of |inner| contiguous floats) times columns [j0, j0 + m) of
// the float |weights| (|inner| x |cols|, stored input-major, or transposed with layout
// 1) into columns [j0, j0 + m) of |out| (rows of |cols| floats). Each element's sum is
// formed from 0 in ascending k and added as a whole, so neither the window nor the
// copy the weights are read from changes the bits. With |recorder| the product's
// (minimum, maximum) is recorded first with |kind| and |record_id| (profiling only;
// allocates). Rows of |out| are |out_stride| floats apart and rows of |lhs|
// |lhs_stride| (|cols| and |inner| when negative). Without |accumulate| the product
// replaces the window.
void AddFloatProduct(const float* lhs, int32_t rows, int32_t inner, const FloatWeights& weights,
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
