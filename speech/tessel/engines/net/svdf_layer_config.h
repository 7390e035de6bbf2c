// Configuration record of the SVDF layer: a rank-limited filter over the last
// `memory_size` frames. Owns its arrays and matrices.
#ifndef SPEECH_TESSEL_ENGINES_NET_SVDF_LAYER_CONFIG_H_
#define SPEECH_TESSEL_ENGINES_NET_SVDF_LAYER_CONFIG_H_

#include <cstdint>
#include <memory>

#include "speech/micro/data/io_stream.h"
#include "speech/tessel/engines/net/config_types.h"
#include "speech/tessel/engines/net/weight_matrix.h"

namespace tessel {

// Declares the in-memory SVDF record, whose public members are filled by the codec through the
// Layout table or set directly by a builder, sizes before the data they describe.
struct RecordLayout;

class SvdfLayerConfig : public micro::DataStruct {
 public:
  SvdfLayerConfig();
  ~SvdfLayerConfig() override;
  SvdfLayerConfig(const SvdfLayerConfig&) = delete;
  SvdfLayerConfig& operator=(const SvdfLayerConfig&) = delete;

  bool Read(micro::IoStream* stream) override;
  bool Write(micro::IoOutputStream* stream) const override;
  static const RecordLayout& Layout();

  // The constructor sets the scalars from the table, so each one needs a table row to have a
  // defined start value. Pointers begin null, which makes destroying an unfilled record harmless.
  int32_t n_inputs;
  int32_t n_outputs;
  uint16_t version;
  int32_t activation;
  int32_t rank;
  int32_t memory_size;
  float* biases = nullptr;
  int16_t n_input_connections;
  int16_t* input_connection_ids = nullptr;
  int32_t weight_type;
  WeightMatrixGroup feature_weight_matrices;
  std::unique_ptr<WeightMatrix> time_weight_matrix;
};

}  // namespace tessel

#endif  // SPEECH_TESSEL_ENGINES_NET_SVDF_LAYER_CONFIG_H_
