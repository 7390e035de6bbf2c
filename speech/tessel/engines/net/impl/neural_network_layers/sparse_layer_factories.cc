// Registers the factories of the embedding and sparse-output dense layers (chosen by
// their base record's weight type) and of the convolution layer (by its own) at start-up,
// float before 8-bit for each kind. This object reaches every final binary because
// tessel_layers is linked whole-archive; nothing refers to it by name.
#include "speech/tessel/engines/net/impl/neural_network_layer_factory.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/convolution_layer.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/embedding_layer.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/sparse_output_dnn_layer.h"

namespace tessel {
namespace {

const int32_t kSparseRegistered[] = {
    NeuralNetworkLayerFactoryManager<EmbeddingLayerConfig>::Register(
        new LayerFactory<EmbeddingLayerConfig, FloatEmbeddingLayer, TYPE_FLOAT>()),
    NeuralNetworkLayerFactoryManager<EmbeddingLayerConfig>::Register(
        new LayerFactory<EmbeddingLayerConfig, QuantizedEmbeddingLayer, TYPE_UINT8>()),
    NeuralNetworkLayerFactoryManager<SparseOutputDnnLayerConfig>::Register(
        new LayerFactory<SparseOutputDnnLayerConfig, FloatSparseOutputDnnLayer, TYPE_FLOAT>()),
    NeuralNetworkLayerFactoryManager<SparseOutputDnnLayerConfig>::Register(
        new LayerFactory<SparseOutputDnnLayerConfig, QuantizedSparseOutputDnnLayer,
                         TYPE_UINT8>()),
    NeuralNetworkLayerFactoryManager<ConvolutionLayerConfig>::Register(
        new LayerFactory<ConvolutionLayerConfig, FloatConvolutionLayer, TYPE_FLOAT>()),
    NeuralNetworkLayerFactoryManager<ConvolutionLayerConfig>::Register(
        new LayerFactory<ConvolutionLayerConfig, QuantizedConvolutionLayer, TYPE_UINT8>()),
};

}  // namespace
}  // namespace tessel
