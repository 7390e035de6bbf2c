// Registers the factories of the dense layer and of the dense layer with auxiliary
// input at start-up, float before 8-bit for each kind. This object reaches every final
// binary because tessel_layers is linked whole-archive; nothing refers to it by name.
#include "speech/tessel/engines/net/impl/neural_network_layer_factory.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/dnn_layer.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/dnn_with_aux_input_layer.h"

namespace tessel {
namespace {

const int32_t kDnnRegistered[] = {
    NeuralNetworkLayerFactoryManager<DnnLayerConfig>::Register(
        new LayerFactory<DnnLayerConfig, FloatDnnLayer, TYPE_FLOAT>()),
    NeuralNetworkLayerFactoryManager<DnnLayerConfig>::Register(
        new LayerFactory<DnnLayerConfig, QuantizedDnnLayer, TYPE_UINT8>()),
    NeuralNetworkLayerFactoryManager<DnnWithAuxInputLayerConfig>::Register(
        new LayerFactory<DnnWithAuxInputLayerConfig, FloatDnnWithAuxInputLayer, TYPE_FLOAT>()),
    NeuralNetworkLayerFactoryManager<DnnWithAuxInputLayerConfig>::Register(
        new LayerFactory<DnnWithAuxInputLayerConfig, QuantizedDnnWithAuxInputLayer,
                         TYPE_UINT8>()),
};

}  // namespace
}  // namespace tessel
