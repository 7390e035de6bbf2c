// Configuration record of the recurrent layer: a dense layer whose previous output is
// fed back through a square matrix. Owns its arrays and matrices.
#ifndef SPEECH_TESSEL_ENGINES_NET_RECURRENT_LAYER_CONFIG_H_
#define SPEECH_TESSEL_ENGINES_NET_RECURRENT_LAYER_CONFIG_H_

#include <cstdint>
#include <memory>

#include "speech/micro/data/io_stream.h"
#include "speech/tessel/engines/net/config_types.h"
#include "speech/tessel/engines/net/weight_matrix.h"

namespace tessel {

// Declares the in-memory form of the record, in which each serialized field is a public member
// that the table from Layout points at. Callers set the sizes, weight type and connection count
// first, then allocate arrays and matrices, because the alloc methods and matrix shapes read those
// scalars from the record.
struct RecordLayout;

class RecurrentLayerConfig : public micro::DataStruct {
 public:
  RecurrentLayerConfig();
  ~RecurrentLayerConfig() override;
  // A memberwise copy would make two destructors free the same blocks, and the matrices are bound
  // to this object's address.
  RecurrentLayerConfig(const RecurrentLayerConfig&) = delete;
  RecurrentLayerConfig& operator=(const RecurrentLayerConfig&) = delete;

  bool Read(micro::IoStream* stream) override;
  bool Write(micro::IoOutputStream* stream) const override;
  static const RecordLayout& Layout();

  // Used by the version upgrade after it has set `n_input_connections`.
  bool alloc_input_connection_ids();
  bool alloc_weight_dot_input_min();
  bool alloc_weight_dot_input_max();
  bool alloc_weight_matrices();
  WeightMatrix* alloc_recurrent_weight_matrix();

  // Scalars have no initializer here: the constructor fills them from the table, so a scalar
  // without a table row would start indeterminate. Pointers start null by their own initializers.
  int32_t n_inputs;
  int32_t n_outputs;
  int32_t activation;
  uint16_t version;
  float* OBSOLETE_weights = nullptr;
  uint8_t* OBSOLETE_weights_uint8 = nullptr;
  float OBSOLETE_weights_range_min;
  float OBSOLETE_weights_range_max;
  float OBSOLETE_weight_dot_input_min;
  float OBSOLETE_weight_dot_input_max;
  float* biases = nullptr;
  float* OBSOLETE_recurrent_weights = nullptr;
  uint8_t* OBSOLETE_recurrent_weights_uint8 = nullptr;
  float OBSOLETE_recurrent_weights_range_min;
  float OBSOLETE_recurrent_weights_range_max;
  float recurrent_dot_hidden_min;
  float recurrent_dot_hidden_max;
  int32_t weight_type;
  int16_t n_input_connections;
  int16_t* input_connection_ids = nullptr;
  WeightMatrixGroup weight_matrices;
  float* weight_dot_input_min = nullptr;
  float* weight_dot_input_max = nullptr;
  std::unique_ptr<WeightMatrix> recurrent_weight_matrix;
};

}  // namespace tessel

#endif  // SPEECH_TESSEL_ENGINES_NET_RECURRENT_LAYER_CONFIG_H_
