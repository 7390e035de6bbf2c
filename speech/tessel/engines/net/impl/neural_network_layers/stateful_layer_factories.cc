// Registers the factories of the LSTM, recurrent and SVDF layers at start-up, float before 8-bit for each kind. This object reaches every final binary because tessel_layers is
// linked whole-archive; nothing refers to it by name.
#include "speech/tessel/engines/net/impl/neural_network_layer_factory.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/lstm_layer.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/recurrent_layer.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/svdf_layer.h"

namespace tessel {
namespace {

const int32_t kStatefulRegistered[] = {
    NeuralNetworkLayerFactoryManager<LstmLayerConfig>::Register(
        new LayerFactory<LstmLayerConfig, FloatLstmLayer, TYPE_FLOAT>()),
    NeuralNetworkLayerFactoryManager<LstmLayerConfig>::Register(
        new LayerFactory<LstmLayerConfig, QuantizedLstmLayer, TYPE_UINT8>()),
    NeuralNetworkLayerFactoryManager<SvdfLayerConfig>::Register(
        new LayerFactory<SvdfLayerConfig, FloatSvdfLayer, TYPE_FLOAT>()),
    NeuralNetworkLayerFactoryManager<SvdfLayerConfig>::Register(
        new LayerFactory<SvdfLayerConfig, QuantizedSvdfLayer, TYPE_UINT8>()),
    NeuralNetworkLayerFactoryManager<RecurrentLayerConfig>::Register(
        new LayerFactory<RecurrentLayerConfig, FloatRecurrentLayer, TYPE_FLOAT>()),
    NeuralNetworkLayerFactoryManager<RecurrentLayerConfig>::Register(
        new LayerFactory<RecurrentLayerConfig, QuantizedRecurrentLayer, TYPE_UINT8>()),
};

}  // namespace
}  // namespace tessel
