// Configuration records of the fully connected layer kinds: DnnLayerConfig and the
// three records built around an embedded one (dense with auxiliary input, embedding,
// sparse-output dense).
//
// Each record owns its arrays (16-byte aligned blocks) and matrices. Read is meant for
// a freshly constructed record; failures are ERROR lines and a false result.
#ifndef SPEECH_TESSEL_ENGINES_NET_DNN_LAYER_CONFIG_H_
#define SPEECH_TESSEL_ENGINES_NET_DNN_LAYER_CONFIG_H_

#include <cstdint>
#include <memory>

#include "speech/micro/data/io_stream.h"
#include "speech/tessel/engines/net/config_types.h"
#include "speech/tessel/engines/net/weight_matrix.h"

namespace tessel {

struct RecordLayout;

class DnnLayerConfig : public micro::DataStruct {
 public:
  DnnLayerConfig();
  ~DnnLayerConfig() override;
  DnnLayerConfig(const DnnLayerConfig&) = delete;
  DnnLayerConfig& operator=(const DnnLayerConfig&) = delete;

  bool Read(micro::IoStream* stream) override;
  bool Write(micro::IoOutputStream* stream) const override;
  static const RecordLayout& Layout();

  // Used by the version upgrade after it has set `n_input_connections`.
  bool alloc_input_connection_ids();
  bool alloc_weight_dot_input_min();
  bool alloc_weight_dot_input_max();
  bool alloc_weight_matrices();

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
  int32_t weight_type;
  int16_t n_input_connections;
  int16_t* input_connection_ids = nullptr;
  WeightMatrixGroup weight_matrices;
  float* weight_dot_input_min = nullptr;
  float* weight_dot_input_max = nullptr;
};

class DnnWithAuxInputLayerConfig : public micro::DataStruct {
 public:
  DnnWithAuxInputLayerConfig();
  ~DnnWithAuxInputLayerConfig() override;
  DnnWithAuxInputLayerConfig(const DnnWithAuxInputLayerConfig&) = delete;
  DnnWithAuxInputLayerConfig& operator=(const DnnWithAuxInputLayerConfig&) = delete;

  bool Read(micro::IoStream* stream) override;
  bool Write(micro::IoOutputStream* stream) const override;
  static const RecordLayout& Layout();

  DnnLayerConfig base_dnn;
  int32_t n_outputs;
  int32_t n_auxiliary;
  uint16_t version;
  int32_t weight_type;
  std::unique_ptr<WeightMatrix> auxiliary_weight_matrix;
};

class EmbeddingLayerConfig : public micro::DataStruct {
 public:
  EmbeddingLayerConfig();
  ~EmbeddingLayerConfig() override;

  bool Read(micro::IoStream* stream) override;
  bool Write(micro::IoOutputStream* stream) const override;
  static const RecordLayout& Layout();

  DnnLayerConfig base_config;
  int32_t n_sparse_inputs;
  uint16_t version;
  bool west_input;
};

class SparseOutputDnnLayerConfig : public micro::DataStruct {
 public:
  SparseOutputDnnLayerConfig();
  ~SparseOutputDnnLayerConfig() override;

  bool Read(micro::IoStream* stream) override;
  bool Write(micro::IoOutputStream* stream) const override;
  static const RecordLayout& Layout();

  DnnLayerConfig base_config;
  int32_t n_sparse_outputs;
  uint16_t version;
};

// Allocates |count| entries of T in a 16-byte aligned block for |*field| (released
// first); logs "Failed to alloc <name>" and leaves it empty when that fails.
bool AllocConfigArray(void** field, int64_t count, size_t element_size,
                      const char* name);

}  // namespace tessel

#endif  // SPEECH_TESSEL_ENGINES_NET_DNN_LAYER_CONFIG_H_
