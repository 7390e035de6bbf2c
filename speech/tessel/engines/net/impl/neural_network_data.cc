/*
 * Builds the runtime layer data of a network from its model config. Init first checks the version,
 * then hands each layer record to the CreateLayer overload for its type and files the result by
 * name in two maps, one to the data and one to the id. State is allocated last, once every layer
 * has been created. A failure after the version check empties both maps before false is returned.
 */
#include "speech/tessel/engines/net/impl/neural_network_data.h"

#include <cstdio>
#include <string>

#include "base/logging.h"

namespace tessel {
namespace {

// The name a layer is filed under: its stored name (the length counts a terminating
// NUL), or "layer_" and the id.
std::string LayerName(const LayerConfig& layer) {
  // The zero test also keeps the subtraction below from going negative: a length of 5 gives 4
  // characters, 0 falls back to the id, so id 3 becomes "layer_3".
  if (layer.name != nullptr && layer.name_length != 0) {
    return std::string(reinterpret_cast<const char*>(layer.name), layer.name_length - 1);
  }
  return "layer_" + std::to_string(layer.id);
}

// The cast is unchecked, so T must be the struct that config_type announces.
template <typename T>
const T* Member(const LayerConfig& layer) {
  return static_cast<const T*>(layer.config);
}

}  // namespace

bool NeuralNetworkData::Init(const NeuralNetworkConfig& config) {
  // A default-constructed config carries the version this binary was built with.
  const int expected = NeuralNetworkConfig().version;
  if (config.version != expected) {
    char text[160];
    snprintf(text, sizeof(text),
             "Invalid version. The model's version is: %d, whereas the binary expects "
             "version: %d",
             config.version, expected);
    LOG(ERROR) << text;
    return false;
  }
  n_inputs_ = config.n_inputs;
  n_outputs_ = config.n_outputs;
  for (int32_t i = 0; i < config.layers_size; ++i) {
    // A null layer array takes the same error path as a null entry.
    const LayerConfig* layer = config.layers ? config.layers[i] : nullptr;
    if (layer == nullptr || layer->config == nullptr) {
      LOG(ERROR) << "Check failed: layer record present. Layer " << i << " has no record";
      ClearLayers();
      return false;
    }
    std::vector<Connection> connections;
    // A null connection array counts as no connections, whatever the count says.
    for (int32_t c = 0; c < layer->n_connections && layer->connections; ++c) {
      Connection copy;
      copy.id = layer->connections[c].id;
      copy.to = layer->connections[c].to;
      connections.push_back(copy);
    }
    NeuralNetworkLayerData* data = nullptr;
    const int16_t id = layer->id;
    const int32_t mode = layer->layer_mode;
    switch (layer->config_type) {
      case LAYER_TYPE_LSTM:
        data = CreateLayer(*Member<LstmLayerConfig>(*layer), id, mode, std::move(connections));
        break;
      case LAYER_TYPE_DNN:
        data = CreateLayer(*Member<DnnLayerConfig>(*layer), id, mode, std::move(connections));
        break;
      case LAYER_TYPE_RECURRENT:
        data = CreateLayer(*Member<RecurrentLayerConfig>(*layer), id, mode,
                           std::move(connections));
        break;
      case LAYER_TYPE_CONVOLUTION:
        data = CreateLayer(*Member<ConvolutionLayerConfig>(*layer), id, mode,
                           std::move(connections));
        break;
      case LAYER_TYPE_DNN_WITH_AUX_INPUT:
        data = CreateLayer(*Member<DnnWithAuxInputLayerConfig>(*layer), id, mode,
                           std::move(connections));
        break;
      case LAYER_TYPE_EMBEDDING:
        data = CreateLayer(*Member<EmbeddingLayerConfig>(*layer), id, mode,
                           std::move(connections));
        break;
      case LAYER_TYPE_SPARSE_OUTPUT_DNN:
        data = CreateLayer(*Member<SparseOutputDnnLayerConfig>(*layer), id, mode,
                           std::move(connections));
        break;
      case LAYER_TYPE_SVDF:
        data = CreateLayer(*Member<SvdfLayerConfig>(*layer), id, mode, std::move(connections));
        break;
      default:
        LOG(ERROR) << "Check failed: false. Invalid layer configuration type: "
                   << layer->config_type;
        break;
    }
    // Catches both an unknown type and a CreateLayer call that returned null.
    if (data == nullptr) {
      ClearLayers();
      return false;
    }
    const std::string name = LayerName(*layer);
    // A repeated name replaces the earlier entry in both maps, so they keep agreeing on the later
    // layer.
    data_by_name_[name] = data;
    id_by_name_[name] = id;
  }
  if (!AllocateState()) {
    ClearLayers();
    return false;
  }
  return true;
}

// Empties the name lookups only; n_inputs_ and n_outputs_ keep the values Init gave them.
void NeuralNetworkData::ClearLayers() {
  data_by_name_.clear();
  id_by_name_.clear();
}

}  // namespace tessel
