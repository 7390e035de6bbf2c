// The abstract network: checks a model's version, creates one layer per layer
// configuration through the layer factories and files every layer under its name.
// NeuralNetworkInference (neural_network_inference.h) supplies the layer creation
// and the state allocation, and runs the network.
//
// The layers keep pointers into the model's records, so the model must outlive the
// network. A model the runtime cannot run safely makes Init return false after an
// ERROR line; the network is then empty and its owner destroys it.
#ifndef SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_DATA_H_
#define SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_DATA_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "speech/tessel/engines/net/convolution_layer_config.h"
#include "speech/tessel/engines/net/dnn_layer_config.h"
#include "speech/tessel/engines/net/impl/neural_network_layer.h"
#include "speech/tessel/engines/net/lstm_layer_config.h"
#include "speech/tessel/engines/net/neural_network_config.h"
#include "speech/tessel/engines/net/recurrent_layer_config.h"
#include "speech/tessel/engines/net/svdf_layer_config.h"

namespace tessel {

class NeuralNetworkData {
 public:
  NeuralNetworkData() = default;
  NeuralNetworkData(const NeuralNetworkData&) = delete;
  NeuralNetworkData& operator=(const NeuralNetworkData&) = delete;
  virtual ~NeuralNetworkData() = default;

  // Builds the network of |config| (which must outlive it). False, after ERROR lines,
  // for a model of another version than the current one, an unknown layer kind, a
  // layer no factory accepts or that refuses its configuration, a repeated layer id,
  // or a graph the runtime cannot run (see AllocateState).
  virtual bool Init(const NeuralNetworkConfig& config);

  // One per configuration kind: builds the layer, files it under |id| and returns its
  // data view; null (after ERROR lines) when it cannot be built.
  virtual NeuralNetworkLayerData* CreateLayer(const LstmLayerConfig& config, int16_t id,
                                              int32_t layer_mode,
                                              std::vector<Connection> connections) = 0;
  virtual NeuralNetworkLayerData* CreateLayer(const ConvolutionLayerConfig& config,
                                              int16_t id, int32_t layer_mode,
                                              std::vector<Connection> connections) = 0;
  virtual NeuralNetworkLayerData* CreateLayer(const DnnLayerConfig& config, int16_t id,
                                              int32_t layer_mode,
                                              std::vector<Connection> connections) = 0;
  virtual NeuralNetworkLayerData* CreateLayer(const RecurrentLayerConfig& config, int16_t id,
                                              int32_t layer_mode,
                                              std::vector<Connection> connections) = 0;
  virtual NeuralNetworkLayerData* CreateLayer(const DnnWithAuxInputLayerConfig& config,
                                              int16_t id, int32_t layer_mode,
                                              std::vector<Connection> connections) = 0;
  virtual NeuralNetworkLayerData* CreateLayer(const EmbeddingLayerConfig& config, int16_t id,
                                              int32_t layer_mode,
                                              std::vector<Connection> connections) = 0;
  virtual NeuralNetworkLayerData* CreateLayer(const SparseOutputDnnLayerConfig& config,
                                              int16_t id, int32_t layer_mode,
                                              std::vector<Connection> connections) = 0;
  virtual NeuralNetworkLayerData* CreateLayer(const SvdfLayerConfig& config, int16_t id,
                                              int32_t layer_mode,
                                              std::vector<Connection> connections) = 0;
  // Finds the input and output layers, checks the graph and binds the state block.
  // False after an ERROR line.
  virtual bool AllocateState() = 0;

  int32_t n_inputs() const { return n_inputs_; }
  int32_t n_outputs() const { return n_outputs_; }

 protected:
  // Forgets every layer after a failed Init.
  virtual void ClearLayers();

  int32_t n_inputs_ = 0;
  int32_t n_outputs_ = 0;
  std::map<std::string, NeuralNetworkLayerData*> data_by_name_;  // Not owned.
  std::map<std::string, int16_t> id_by_name_;
};

}  // namespace tessel

#endif  // SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_DATA_H_
