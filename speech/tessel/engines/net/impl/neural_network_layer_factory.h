// Layer factories and their registries. For every kind of layer configuration there is
// one registry (NeuralNetworkLayerFactoryManager<X>) of factories; a network asks the
// registry of a layer's kind for the factory that accepts the configuration, the one
// with the lowest priority value among the compatible ones.
//
// Registration happens during static initialisation, on one thread, before any
// network is built; lookups afterwards read the lists without a lock. Each registry is
// a function-local static, created on first use and destroyed at exit, its factories
// deleted last registered first. The registering sources live in the layer kinds'
// folder (target tessel_layers), which reaches every final binary whole-archive so the
// registrations survive static linking.
#ifndef SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYER_FACTORY_H_
#define SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYER_FACTORY_H_

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "speech/tessel/engines/net/convolution_layer_config.h"
#include "speech/tessel/engines/net/dnn_layer_config.h"
#include "speech/tessel/engines/net/impl/neural_network_layer.h"
#include "speech/tessel/engines/net/lstm_layer_config.h"
#include "speech/tessel/engines/net/recurrent_layer_config.h"
#include "speech/tessel/engines/net/svdf_layer_config.h"

namespace tessel {

// The factory interface of one configuration kind X. Factories hold no data.
template <typename X>
class NeuralNetworkLayerFactory {
 public:
  virtual ~NeuralNetworkLayerFactory() = default;

  // Builds the factory's layer kind; the connection list passes to the layer. False
  // when the layer refused |config| (its ERROR lines are logged). Otherwise sets
  // |*data| to the layer's data view and |*inference| to the layer, which the caller
  // owns; a factory that returns true with either left null is a registration fault.
  virtual bool Create(const X& config, int32_t max_batch_size,
                      std::vector<Connection> connections, int32_t layer_mode,
                      int32_t frames, int32_t id, NeuralNetworkLayerData** data,
                      NeuralNetworkLayer** inference) = 0;
  // True when the configuration's weight type is the factory's.
  virtual bool IsCompatible(const X& config) const = 0;
  // The lowest value wins among compatible factories; 10 for every factory here.
  virtual int32_t Priority() const { return 10; }
};

template <typename X>
class NeuralNetworkLayerFactoryManager {
 public:
  // Owns the factories; deletes them last registered first.
  class FactoryList {
   public:
    FactoryList() = default;
    FactoryList(const FactoryList&) = delete;
    FactoryList& operator=(const FactoryList&) = delete;
    ~FactoryList() {
      while (!list_.empty()) list_.pop_back();
    }
    size_t size() const { return list_.size(); }
    NeuralNetworkLayerFactory<X>* operator[](size_t i) const { return list_[i].get(); }
    void push_back(NeuralNetworkLayerFactory<X>* factory) { list_.emplace_back(factory); }
    // Tests only: drops the factories from |size| on (last first).
    void truncate(size_t size) {
      while (list_.size() > size) list_.pop_back();
    }

   private:
    std::vector<std::unique_ptr<NeuralNetworkLayerFactory<X>>> list_;
  };

  // Appends |factory| (owned from now on) and returns 0.
  static int32_t Register(NeuralNetworkLayerFactory<X>* factory) {
    factories().push_back(factory);
    return 0;
  }

  static FactoryList& factories() {
    static FactoryList factories;  // Initialised once, even under racing first calls.
    return factories;
  }
};

// The weight type each kind's factories test. The embedding and sparse-output records
// are matched by their base record's, the dense layer with auxiliary input by its own.
inline int32_t LayerWeightType(const LstmLayerConfig& c) { return c.weight_type; }
inline int32_t LayerWeightType(const ConvolutionLayerConfig& c) { return c.weight_type; }
inline int32_t LayerWeightType(const DnnLayerConfig& c) { return c.weight_type; }
inline int32_t LayerWeightType(const DnnWithAuxInputLayerConfig& c) { return c.weight_type; }
inline int32_t LayerWeightType(const EmbeddingLayerConfig& c) {
  return c.base_config.weight_type;
}
inline int32_t LayerWeightType(const SparseOutputDnnLayerConfig& c) {
  return c.base_config.weight_type;
}
inline int32_t LayerWeightType(const SvdfLayerConfig& c) { return c.weight_type; }
inline int32_t LayerWeightType(const RecurrentLayerConfig& c) { return c.weight_type; }

// The factory of layer class L for kind X and weight type W, for every L with
//   static std::unique_ptr<L> Create(const X&, int32_t max_batch_size,
//                                    std::vector<Connection>, int32_t layer_mode,
//                                    int32_t frames, int32_t id);
// that returns null when the layer refuses its configuration.
template <typename X, typename L, int32_t W>
class LayerFactory : public NeuralNetworkLayerFactory<X> {
 public:
  bool Create(const X& config, int32_t max_batch_size, std::vector<Connection> connections,
              int32_t layer_mode, int32_t frames, int32_t id, NeuralNetworkLayerData** data,
              NeuralNetworkLayer** inference) override {
    std::unique_ptr<L> layer =
        L::Create(config, max_batch_size, std::move(connections), layer_mode, frames, id);
    if (!layer) return false;
    *data = layer->AsData();
    *inference = layer.release();
    return true;
  }
  bool IsCompatible(const X& config) const override { return LayerWeightType(config) == W; }
};

// The factory of |config|'s kind by the selection rule: among the compatible factories
// in registration order, the lowest priority value. Two compatible factories of equal
// priority are fatal. Null, after the ERROR line "Check failed: factory != nullptr.
// Unable to find compatible factory for layer with id: <id>", when none is compatible.
template <typename X>
NeuralNetworkLayerFactory<X>* SelectLayerFactory(const X& config, int32_t id) {
  auto& factories = NeuralNetworkLayerFactoryManager<X>::factories();
  NeuralNetworkLayerFactory<X>* best = nullptr;
  for (size_t i = 0; i < factories.size(); ++i) {
    NeuralNetworkLayerFactory<X>* factory = factories[i];
    if (!factory->IsCompatible(config)) continue;
    const int32_t priority = factory->Priority();
    if (best == nullptr || priority < best->Priority()) {
      best = factory;
    } else if (priority == best->Priority()) {
      LOG(FATAL) << "Found multiple factories with equal priority: " << priority
                 << " for layer with id: " << id;
    }
  }
  if (best == nullptr) {
    LOG(ERROR) << "Check failed: factory != nullptr. "
               << "Unable to find compatible factory for layer with id: " << id;
  }
  return best;
}

}  // namespace tessel

#endif  // SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYER_FACTORY_H_
