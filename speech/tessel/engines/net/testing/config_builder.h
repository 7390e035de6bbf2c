// Builds random valid network configurations from a seed, for the tests and
// benchmarks of the engine and its layers: every layer kind, versions 0 to 3 where the
// records allow, float and 8-bit weights, random sizes, names, connections, ranges,
// layouts and quantization types. Also small helpers that fill matrices and arrays.
#ifndef SPEECH_TESSEL_ENGINES_NET_TESTING_CONFIG_BUILDER_H_
#define SPEECH_TESSEL_ENGINES_NET_TESTING_CONFIG_BUILDER_H_

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "speech/micro/data/io_stream.h"
#include "speech/tessel/engines/net/config_types.h"
#include "speech/tessel/engines/net/convolution_layer_config.h"
#include "speech/tessel/engines/net/dnn_layer_config.h"
#include "speech/tessel/engines/net/lstm_layer_config.h"
#include "speech/tessel/engines/net/neural_network_config.h"
#include "speech/tessel/engines/net/recurrent_layer_config.h"
#include "speech/tessel/engines/net/svdf_layer_config.h"

namespace tessel {
namespace testing {

struct RandomConfigOptions {
  // Configuration version 0 to 3. Versions 0 and 1 hold version-1 layer records
  // (dnn, recurrent, convolution, lstm only); 2 and 3 hold version-2 records.
  int version = 3;
  int32_t weight_type = TYPE_FLOAT;
  // A layer kind 0 to 7, or -1 for any kind the version allows.
  int config_type = -1;
  // 0: 1 to 3 layers.
  int n_layers = 0;
  // Upper bound of the random sizes.
  int max_size = 6;
};

std::unique_ptr<NeuralNetworkConfig> BuildRandomConfig(uint32_t seed,
                                                       const RandomConfigOptions& options);

// A hand-shaped dense layer for building network graphs in tests: version-2 record,
// random weights and biases in [-1, 1] (8-bit weights with random ranges).
struct DenseLayerSpec {
  int16_t id = 0;
  int32_t mode = 0;  // LAYER_MODE_* bits.
  int32_t n_inputs = 1;
  int32_t n_outputs = 1;
  int32_t activation = LINEAR;
  int32_t weight_type = TYPE_FLOAT;
  int32_t layout = LAYOUT_INPUT_MAJOR;
  std::vector<int16_t> input_ids = {0};
  // Outgoing connections as (connection id, consumer id).
  std::vector<std::pair<int16_t, int16_t>> connections;
  std::string name;  // Empty: no name.
  // With n_auxiliary >= 0 the layer is a dense layer with auxiliary input of that
  // many auxiliary values.
  int32_t n_auxiliary = -1;
};
std::unique_ptr<LayerConfig> BuildDenseLayer(std::mt19937* rng, const DenseLayerSpec& spec);

// One layer-kind record (version 2 unless |options.version| is below 2).
std::unique_ptr<micro::DataStruct> BuildRandomLayerRecord(std::mt19937* rng,
                                                          int32_t config_type,
                                                          const RandomConfigOptions& options);

// Gives |matrix| (already bound) storage |storage_type|, random values, range, layout
// and quantization type. |quantization_type| -1 picks one that fits the version.
void FillRandomMatrix(std::mt19937* rng, WeightMatrix* matrix, int32_t storage_type,
                      int version, int32_t quantization_type = -1);

// A 16-byte aligned array of |n| random values in [-1, 1] (ints: small values); null
// for 0. Released by the record that takes it.
float* NewRandomFloats(std::mt19937* rng, int64_t n);
uint8_t* NewRandomBytes(std::mt19937* rng, int64_t n);
int16_t* NewInt16s(const std::vector<int16_t>& values);

// The record's bytes as its Write gives them.
std::vector<uint8_t> Serialize(const micro::DataStruct& record);
// Reads |record| from |bytes|; with |consumed|, also reports how many bytes it took.
bool Deserialize(const std::vector<uint8_t>& bytes, micro::DataStruct* record,
                 size_t* consumed = nullptr);

}  // namespace testing
}  // namespace tessel

#endif  // SPEECH_TESSEL_ENGINES_NET_TESTING_CONFIG_BUILDER_H_
