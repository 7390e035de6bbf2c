// Helpers of the runtime tests: networks of hand-shaped dense layers and an Eigen
// reference that evaluates such a graph frame by frame for one batch slot.
#ifndef SPEECH_TESSEL_ENGINES_NET_IMPL_NETWORK_TEST_UTIL_H_
#define SPEECH_TESSEL_ENGINES_NET_IMPL_NETWORK_TEST_UTIL_H_

#include <Eigen/Dense>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "speech/tessel/engines/net/impl/neural_network_inference.h"
#include "speech/tessel/engines/net/testing/config_builder.h"

namespace tessel {
namespace test_util {

using testing::DenseLayerSpec;

// One generator is seeded once and passed through the specs in order, so equal specs and seed
// repeat the same draws, while adding or reordering a layer can change the values of those after
// it.
inline std::unique_ptr<NeuralNetworkConfig> MakeNetworkConfig(
    int n_inputs, int n_outputs, const std::vector<DenseLayerSpec>& layers, uint32_t seed) {
  std::mt19937 rng(seed);
  auto config = std::make_unique<NeuralNetworkConfig>();
  config->n_inputs = static_cast<uint16_t>(n_inputs);
  config->n_outputs = static_cast<uint16_t>(n_outputs);
  for (const DenseLayerSpec& spec : layers) {
    // release() gives up the builder's ownership, so from here the layer is reached through config
    // alone.
    config->AddLayer(testing::BuildDenseLayer(&rng, spec).release());
  }
  return config;
}

// Float dense graph evaluated directly: out = act(b + sum_c W_c x_c [+ A aux]).
class GraphReference {
 public:
  using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

  // Only a reference is kept, so the config must outlive this object.
  explicit GraphReference(const NeuralNetworkConfig& config) : config_(config) {}

  // |aux| maps a layer id to its auxiliary values for this frame and slot.
  Eigen::VectorXf Output(const float* input, const std::map<int, const float*>& aux = {}) {
    // Memoised outputs belong to one frame's input and must go before the next is evaluated.
    outputs_.clear();
    input_ = input;
    // Borrowed for this call only: a defaulted map is a temporary that dies with the caller's
    // expression.
    aux_ = &aux;
    for (int32_t i = 0; i < config_.layers_size; ++i) {
      if (config_.layers[i]->layer_mode & LAYER_MODE_OUTPUT) return Of(*config_.layers[i]);
    }
    return {};
  }

  // Works backwards from the wanted layer, recursing through Producer. The result is stored by id
  // only at the end, so a shared producer is computed once per frame, but the graph must have no
  // cycles.
  Eigen::VectorXf Of(const LayerConfig& layer) {
    auto done = outputs_.find(layer.id);
    if (done != outputs_.end()) return done->second;
    // Every type other than plain DNN is read as the auxiliary form, so just these two may reach
    // this point.
    const DnnLayerConfig* d = layer.config_type == LAYER_TYPE_DNN
                                  ? static_cast<const DnnLayerConfig*>(layer.config)
                                  : &static_cast<const DnnWithAuxInputLayerConfig*>(layer.config)
                                         ->base_dnn;
    Eigen::VectorXf y = Eigen::Map<const Eigen::VectorXf>(d->biases, d->n_outputs);
    for (int c = 0; c < d->n_input_connections; ++c) {
      const int16_t id = d->input_connection_ids[c];
      Eigen::VectorXf x;
      // An input layer's connection 0 is the network input itself and has no producer to look up.
      if ((layer.layer_mode & LAYER_MODE_INPUT) && c == 0) {
        x = Eigen::Map<const Eigen::VectorXf>(input_, d->n_inputs);
      } else {
        x = Producer(layer.id, id);
      }
      y += Times(*d->weight_matrices[c], x, d->n_inputs, d->n_outputs);
    }
    if (layer.config_type == LAYER_TYPE_DNN_WITH_AUX_INPUT) {
      auto* a = static_cast<const DnnWithAuxInputLayerConfig*>(layer.config);
      auto it = aux_->find(layer.id);
      // Without an entry for this layer the auxiliary term is left out, as if its values were
      // zero.
      if (it != aux_->end() && a->n_auxiliary > 0) {
        y += Times(*a->auxiliary_weight_matrix,
                   Eigen::Map<const Eigen::VectorXf>(it->second, a->n_auxiliary),
                   a->n_auxiliary, a->n_outputs);
      }
    }
    switch (d->activation) {
      case RECTIFIED_LINEAR:
        y = y.cwiseMax(0.0f);
        break;
      case SIGMOID:
        y = y.unaryExpr([](float v) { return 1.0f / (1.0f + std::exp(-v)); });
        break;
      case TANH:
        y = y.array().tanh();
        break;
      default:
        break;
    }
    outputs_[layer.id] = y;
    return y;
  }

 private:
  // Computes cols outputs from rows inputs. With 3 inputs and 2 outputs, output 0 uses values 0,
  // 1, 2 in the transposed layout and values 0, 2, 4 otherwise.
  static Eigen::VectorXf Times(const WeightMatrix& m, const Eigen::VectorXf& x, int rows,
                               int cols) {
    if (m.layout == LAYOUT_TRANSPOSED) {
      return Eigen::Map<const RowMatrix>(m.values<float>(), cols, rows) * x;
    }
    return Eigen::Map<const RowMatrix>(m.values<float>(), rows, cols).transpose() * x;
  }

  // Both target and id must match; the first match in layer order wins, and no match gives an
  // empty vector.
  Eigen::VectorXf Producer(int16_t consumer, int16_t id) {
    for (int32_t i = 0; i < config_.layers_size; ++i) {
      const LayerConfig& l = *config_.layers[i];
      for (int c = 0; c < l.n_connections; ++c) {
        if (l.connections[c].to == consumer && l.connections[c].id == id) return Of(l);
      }
    }
    return {};
  }

  const NeuralNetworkConfig& config_;
  const float* input_ = nullptr;
  const std::map<int, const float*>* aux_ = nullptr;
  std::map<int, Eigen::VectorXf> outputs_;
};

// The tolerance is absolute up to magnitude 1 and relative above it: want = 200 allows about
// 0.002. NaN never passes.
inline bool Near(float got, float want) {
  return std::fabs(got - want) <= 1e-5f * std::max(1.0f, std::fabs(want));
}

}  // namespace test_util
}  // namespace tessel

#endif  // SPEECH_TESSEL_ENGINES_NET_IMPL_NETWORK_TEST_UTIL_H_
