// Helpers shared by the dense layer tests: hand-sized configurations and a driver that
// runs every stage of every frame over a number of shards.
#ifndef SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYERS_DNN_TEST_UTIL_H_
#define SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYERS_DNN_TEST_UTIL_H_

#include <random>
#include <vector>

#include "speech/micro/data/data_struct_util.h"
#include "speech/tessel/engines/net/impl/neural_network_layer.h"
#include "speech/tessel/engines/net/testing/config_builder.h"
#include "speech/tessel/utils/quantization_utils.h"

namespace tessel {
namespace test_util {

inline int64_t DnnRows(const void* o) { return static_cast<const DnnLayerConfig*>(o)->n_inputs; }
inline int64_t DnnCols(const void* o) { return static_cast<const DnnLayerConfig*>(o)->n_outputs; }
inline int64_t DnnSize(const void* o) {
  auto* d = static_cast<const DnnLayerConfig*>(o);
  return int64_t{d->n_inputs} * d->n_outputs;
}

// A version-2 dense record with |connections| inputs (ids 0, 1, ...), random weights
// of |weight_type| in |layout| and random biases.
inline void FillDnn(DnnLayerConfig* d, std::mt19937* rng, int n_inputs, int n_outputs,
                    int connections, int32_t activation, int32_t weight_type, int32_t layout,
                    int32_t quantization_type = 1) {
  d->version = 2;
  d->n_inputs = n_inputs;
  d->n_outputs = n_outputs;
  d->activation = activation;
  d->weight_type = weight_type;
  d->biases = testing::NewRandomFloats(rng, n_outputs);
  d->n_input_connections = static_cast<int16_t>(connections);
  std::vector<int16_t> ids;
  for (int i = 0; i < connections; ++i) ids.push_back(static_cast<int16_t>(i));
  d->input_connection_ids = testing::NewInt16s(ids);
  d->alloc_weight_matrices();
  for (auto& m : d->weight_matrices) {
    testing::FillRandomMatrix(rng, m.get(), weight_type, 3, quantization_type);
    m->layout = layout;
  }
}

// Runs frames [0, frames) with every stage over |n_shards| shards.
inline void RunFrames(NeuralNetworkLayer* layer, int frames, int batch_count,
                      const std::vector<int32_t>& active, int n_shards) {
  for (int f = 0; f < frames; ++f)
    for (int stage = 0; stage < layer->GetNumStages(); ++stage)
      for (int s = 0; s < n_shards; ++s)
        layer->ComputeStage(stage, batch_count, active.data(), s, n_shards, f, nullptr);
}

inline std::vector<float> RandomBuffer(std::mt19937* rng, size_t n) {
  std::uniform_real_distribution<float> dist(-1, 1);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(*rng);
  return v;
}

// Gives |q| the 8-bit coding (scheme 1) of float |f|'s values and writes the decoded
// values back into |f|, so a float and an 8-bit layer read the same weights.
inline void QuantizeMatrix(WeightMatrix* q, WeightMatrix* f) {
  const int64_t n = f->size();
  const float* v = f->values<float>();
  float lo = 0, hi = 0;
  for (int64_t i = 0; i < n; ++i) {
    lo = std::min(lo, v[i]);
    hi = std::max(hi, v[i]);
  }
  if (hi == lo) hi = lo + 1;
  const int32_t layout = f->layout;
  q->storage_type_ = TYPE_UINT8;
  CHECK(q->AllocateValues());
  q->layout = layout;
  q->quantization_type = QUANTIZATION_ASYMMETRIC_UINT8;
  std::vector<int32_t> all(1, 1);
  float qmin, qmax;
  QuantizeBatches(v, static_cast<int>(n), 1, all.data(), 100.0f, q->mutable_values<uint8_t>(),
                  &qmin, &qmax, QUANTIZATION_ASYMMETRIC_UINT8);
  q->range_min = qmin;
  q->range_max = qmax;
  DequantizeValues(q->values<uint8_t>(), static_cast<int>(n), f->mutable_values<float>(),
                   QUANTIZATION_ASYMMETRIC_UINT8, qmin, qmax);
}

}  // namespace test_util
}  // namespace tessel

#endif  // SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYERS_DNN_TEST_UTIL_H_
