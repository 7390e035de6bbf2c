// Registers the factories of the convolution layer at start-up (chosen by the record's
// own weight type), float before 8-bit. This object reaches every final binary because
// tessel_layers is linked whole-archive; nothing refers to it by name.
#include "speech/tessel/engines/net/impl/neural_network_layer_factory.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/convolution_layer.h"

namespace tessel {
namespace {

const int32_t kSparseRegistered[] = {
    NeuralNetworkLayerFactoryManager<ConvolutionLayerConfig>::Register(
        new LayerFactory<ConvolutionLayerConfig, FloatConvolutionLayer, TYPE_FLOAT>()),
    NeuralNetworkLayerFactoryManager<ConvolutionLayerConfig>::Register(
        new LayerFactory<ConvolutionLayerConfig, QuantizedConvolutionLayer, TYPE_UINT8>()),
};

}  // namespace
}  // namespace tessel
