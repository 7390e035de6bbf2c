// Configuration record of the convolution layer. Owns its arrays and its matrix.
#ifndef SPEECH_TESSEL_ENGINES_NET_CONVOLUTION_LAYER_CONFIG_H_
#define SPEECH_TESSEL_ENGINES_NET_CONVOLUTION_LAYER_CONFIG_H_

#include <cstdint>
#include <memory>

#include "speech/micro/data/io_stream.h"
#include "speech/tessel/engines/net/config_types.h"
#include "speech/tessel/engines/net/weight_matrix.h"

namespace tessel {

struct RecordLayout;

// Plain data with public fields; which of them count, and how long the arrays are, follows from
// version, weight_type and the dimension fields.
class ConvolutionLayerConfig : public micro::DataStruct {
 public:
  ConvolutionLayerConfig();
  ~ConvolutionLayerConfig() override;
  // A copy would free the same raw arrays twice, and the matrix is bound to the address of its
  // record.
  ConvolutionLayerConfig(const ConvolutionLayerConfig&) = delete;
  ConvolutionLayerConfig& operator=(const ConvolutionLayerConfig&) = delete;

  bool Read(micro::IoStream* stream) override;
  bool Write(micro::IoOutputStream* stream) const override;
  static const RecordLayout& Layout();

  // Used by the version upgrade after it has set `n_input_connections`.
  bool alloc_input_connection_ids();
  WeightMatrix* alloc_filter_matrix();

  // The scalars have no initializers here and rely on the constructor's ConstructRecord call.
  int32_t n_inputs;
  int32_t n_outputs;
  int32_t activation;
  uint16_t version;
  int32_t filter_dimension;
  int32_t n_filters;
  int32_t n_convolutions;
  int32_t pooling_dimension;
  // Inline weights of versions up to 1, n_filters * filter_dimension elements in row with
  // weight_type.
  float* OBSOLETE_filters = nullptr;
  uint8_t* OBSOLETE_filters_uint8 = nullptr;
  float OBSOLETE_filters_range_min;
  float OBSOLETE_filters_range_max;
  std::unique_ptr<WeightMatrix> filter_matrix;
  float filters_dot_input_min;
  float filters_dot_input_max;
  // One per filter.
  float* biases = nullptr;
  int32_t weight_type;
  int16_t n_input_connections;
  // Holds n_input_connections entries, so at most 32767; freed by the destructor.
  int16_t* input_connection_ids = nullptr;
};

}  // namespace tessel

#endif  // SPEECH_TESSEL_ENGINES_NET_CONVOLUTION_LAYER_CONFIG_H_
