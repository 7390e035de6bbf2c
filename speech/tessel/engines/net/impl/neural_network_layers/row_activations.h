// Row operations of the second compute stage, shared by the dense, embedding,
// sparse-output and SVDF layers. Each changes the active rows of one frame in place,
// the rows split over shards; inactive rows keep their values. Row r of frame f is the
// |width| values at (f * max_batch_size + r) * width.
#ifndef SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYERS_ROW_ACTIVATIONS_H_
#define SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYERS_ROW_ACTIVATIONS_H_

#include <cmath>
#include <cstdint>

namespace tessel {

// The element functions of the second stage: the argument clamped to [-30, 30], then
// the logistic 1 / (exp(-c) + 1), or tanh as (e - 1) / (e + 1) with e = exp(2c).
inline float ClampActivation(float x) {
  if (x >= 30) return 30;
  if (x < -30) return -30;
  return x;
}
inline float Sigmoid(float x) { return 1.0f / (std::exp(-ClampActivation(x)) + 1.0f); }
inline float Tanh(float x) {
  const float e = std::exp(2.0f * ClampActivation(x));
  return (e - 1.0f) / (e + 1.0f);
}

// Log-softmax of each row, or softmax with |exponentiate|. |scratch| holds at least
// max_batch_size rows of |width| floats; a shard uses the row of its first row.
void ApplyLogSoftmax(int32_t row_count, const int32_t* active, int32_t shard,
                     int32_t n_shards, int32_t frame, int32_t width, int32_t max_batch_size,
                     float* out, bool exponentiate, float* scratch);
// Logistic of each value, the argument clamped to [-30, 30].
void ApplySigmoid(int32_t row_count, const int32_t* active, int32_t shard, int32_t n_shards,
                  int32_t frame, int32_t width, int32_t max_batch_size, float* out);
// tanh of each value as (e - 1) / (e + 1), e = exp(2c), c clamped to [-30, 30].
void ApplyTanh(int32_t row_count, const int32_t* active, int32_t shard, int32_t n_shards,
               int32_t frame, int32_t width, int32_t max_batch_size, float* out);

}  // namespace tessel

#endif  // SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYERS_ROW_ACTIVATIONS_H_
