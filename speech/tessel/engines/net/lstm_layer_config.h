// Configuration record of the LSTM layer: sizes and options, the weights of the four
// gates (input-to-gate per connection, recurrent-to-gate, peephole, layer-norm
// scales), gate biases and an optional output projection. Records of version 1 keep
// the weights in the OBSOLETE_ arrays; later versions in matrices. Owns every array and
// matrix its fields hold.
#ifndef SPEECH_TESSEL_ENGINES_NET_LSTM_LAYER_CONFIG_H_
#define SPEECH_TESSEL_ENGINES_NET_LSTM_LAYER_CONFIG_H_

#include <cstdint>
#include <memory>

#include "speech/micro/data/io_stream.h"
#include "speech/tessel/engines/net/config_types.h"
#include "speech/tessel/engines/net/weight_matrix.h"

namespace tessel {

// Keeps everything one LSTM layer needs in two generations of storage side by side, so a record
// can be read in its old form and converted in place. Reading fills whichever fields the stream
// carries. The version upgrade then fixes the connection count and the version, calls the alloc_
// methods to create the matrix-form storage, and has both source and destination within the same
// object. The counts and the gate-coupling flag are shared by all of this: they decide how large
// fields are and which exist, so they have to be settled before the storage that depends on them.
struct RecordLayout;

class LstmLayerConfig : public micro::DataStruct {
 public:
  LstmLayerConfig();
  ~LstmLayerConfig() override;
  // Many fields are raw owning pointers, and a memberwise copy would leave two objects responsible
  // for the same arrays. Declaring the copies deleted also suppresses the implicit moves, so a
  // config is handed around by pointer or reference.
  LstmLayerConfig(const LstmLayerConfig&) = delete;
  LstmLayerConfig& operator=(const LstmLayerConfig&) = delete;

  bool Read(micro::IoStream* stream) override;
  bool Write(micro::IoOutputStream* stream) const override;
  static const RecordLayout& Layout();

  // Used by the version upgrade after it has set `n_input_connections` and `version`.
  // The forget-gate operations leave their field empty when the gates are coupled.
  bool alloc_input_connection_ids();
  // The range arrays run parallel to input_connection_ids, with one element per input connection.
  // With three connections, each min and max array has three entries, which is why
  // n_input_connections must be final before these calls.
  bool alloc_input_to_input_dot_input_min();
  bool alloc_input_to_input_dot_input_max();
  bool alloc_input_to_forget_dot_input_min();
  bool alloc_input_to_forget_dot_input_max();
  bool alloc_input_to_cell_dot_input_min();
  bool alloc_input_to_cell_dot_input_max();
  bool alloc_input_to_output_dot_input_min();
  bool alloc_input_to_output_dot_input_max();
  // These four report success as a bool, because they fill a whole group of matrices and have no
  // single matrix to hand back.
  bool alloc_input_to_input_weight_matrices();
  bool alloc_input_to_forget_weight_matrices();
  bool alloc_input_to_cell_weight_matrices();
  bool alloc_input_to_output_weight_matrices();
  // The returned pointer is for filling the matrix in; ownership stays with the unique_ptr field,
  // so the caller must not delete it, nor use it after the field is reset or the config is
  // destroyed.
  WeightMatrix* alloc_recurrent_to_input_weights_matrix();
  WeightMatrix* alloc_recurrent_to_forget_weights_matrix();
  WeightMatrix* alloc_recurrent_to_cell_weights_matrix();
  WeightMatrix* alloc_recurrent_to_output_weights_matrix();
  WeightMatrix* alloc_output_weights_matrix();
  WeightMatrix* alloc_input_gate_weights_matrix();
  WeightMatrix* alloc_forget_gate_weights_matrix();
  WeightMatrix* alloc_output_gate_weights_matrix();

  int32_t n_inputs;
  int32_t n_outputs;
  int32_t n_cells;
  float cell_limit;
  bool has_projection_matrix;
  // Signed and 16 bits wide, so a group holds at most 32767 matrices, and a negative value is
  // representable in a stream even though it makes no sense as a count.
  int16_t n_input_connections;
  int16_t* input_connection_ids = nullptr;
  uint16_t version;

  // The float and uint8 arrays are alternative storages for the same weights. Bytes carry no scale
  // of their own, so the range pair has to stay with them through any conversion.
  float* OBSOLETE_input_to_input_weights = nullptr;
  uint8_t* OBSOLETE_input_to_input_weights_uint8 = nullptr;
  float OBSOLETE_input_to_input_weights_range_min;
  float OBSOLETE_input_to_input_weights_range_max;
  float OBSOLETE_input_to_input_dot_input_min;
  float OBSOLETE_input_to_input_dot_input_max;
  // Input weights are a group, unlike the single recurrent matrix, because each input connection
  // has its own matrix. The single OBSOLETE_ dot-input range above likewise becomes a pair of
  // arrays below.
  WeightMatrixGroup input_to_input_weight_matrices;
  float* input_to_input_dot_input_min = nullptr;
  float* input_to_input_dot_input_max = nullptr;

  float* OBSOLETE_input_to_forget_weights = nullptr;
  uint8_t* OBSOLETE_input_to_forget_weights_uint8 = nullptr;
  float OBSOLETE_input_to_forget_weights_range_min;
  float OBSOLETE_input_to_forget_weights_range_max;
  float OBSOLETE_input_to_forget_dot_input_min;
  float OBSOLETE_input_to_forget_dot_input_max;
  // When set, the forget gate is derived from the input gate and has no weights of its own. In a
  // stream it must precede the data it governs: a record where it follows input_biases or the
  // forget matrices is refused, because those were already read under the earlier value.
  bool couple_input_forget_gates;
  bool use_peephole_connections;
  WeightMatrixGroup input_to_forget_weight_matrices;
  float* input_to_forget_dot_input_min = nullptr;
  float* input_to_forget_dot_input_max = nullptr;

  float* OBSOLETE_input_to_cell_weights = nullptr;
  uint8_t* OBSOLETE_input_to_cell_weights_uint8 = nullptr;
  float OBSOLETE_input_to_cell_weights_range_min;
  float OBSOLETE_input_to_cell_weights_range_max;
  float OBSOLETE_input_to_cell_dot_input_min;
  float OBSOLETE_input_to_cell_dot_input_max;
  WeightMatrixGroup input_to_cell_weight_matrices;
  float* input_to_cell_dot_input_min = nullptr;
  float* input_to_cell_dot_input_max = nullptr;

  float* OBSOLETE_input_to_output_weights = nullptr;
  uint8_t* OBSOLETE_input_to_output_weights_uint8 = nullptr;
  float OBSOLETE_input_to_output_weights_range_min;
  float OBSOLETE_input_to_output_weights_range_max;
  float OBSOLETE_input_to_output_dot_input_min;
  float OBSOLETE_input_to_output_dot_input_max;
  WeightMatrixGroup input_to_output_weight_matrices;
  float* input_to_output_dot_input_min = nullptr;
  float* input_to_output_dot_input_max = nullptr;

  float* OBSOLETE_recurrent_to_input_weights = nullptr;
  uint8_t* OBSOLETE_recurrent_to_input_weights_uint8 = nullptr;
  float OBSOLETE_recurrent_to_input_weights_range_min;
  float OBSOLETE_recurrent_to_input_weights_range_max;
  // A gate has one recurrent matrix whatever the number of input connections. Its dot-input range
  // therefore stays a plain scalar pair without an OBSOLETE_ twin, and the same two fields serve
  // old and new records.
  std::unique_ptr<WeightMatrix> recurrent_to_input_weights_matrix;
  float recurrent_to_input_dot_input_min;
  float recurrent_to_input_dot_input_max;

  float* OBSOLETE_recurrent_to_forget_weights = nullptr;
  uint8_t* OBSOLETE_recurrent_to_forget_weights_uint8 = nullptr;
  float OBSOLETE_recurrent_to_forget_weights_range_min;
  float OBSOLETE_recurrent_to_forget_weights_range_max;
  std::unique_ptr<WeightMatrix> recurrent_to_forget_weights_matrix;
  float recurrent_to_forget_dot_input_min;
  float recurrent_to_forget_dot_input_max;

  float* OBSOLETE_recurrent_to_cell_weights = nullptr;
  uint8_t* OBSOLETE_recurrent_to_cell_weights_uint8 = nullptr;
  float OBSOLETE_recurrent_to_cell_weights_range_min;
  float OBSOLETE_recurrent_to_cell_weights_range_max;
  std::unique_ptr<WeightMatrix> recurrent_to_cell_weights_matrix;
  float recurrent_to_cell_dot_input_min;
  float recurrent_to_cell_dot_input_max;

  float* OBSOLETE_recurrent_to_output_weights = nullptr;
  uint8_t* OBSOLETE_recurrent_to_output_weights_uint8 = nullptr;
  float OBSOLETE_recurrent_to_output_weights_range_min;
  float OBSOLETE_recurrent_to_output_weights_range_max;
  std::unique_ptr<WeightMatrix> recurrent_to_output_weights_matrix;
  float recurrent_to_output_dot_input_min;
  float recurrent_to_output_dot_input_max;

  // Layer-norm scales have neither an OBSOLETE_ form nor an alloc_ method, so the upgrade has no
  // older array to convert here. A null pointer holds no scales.
  std::unique_ptr<WeightMatrix> input_gate_ln_scale_weights_matrix;
  std::unique_ptr<WeightMatrix> forget_gate_ln_scale_weights_matrix;
  std::unique_ptr<WeightMatrix> cell_ln_scale_weights_matrix;
  std::unique_ptr<WeightMatrix> output_gate_ln_scale_weights_matrix;

  // These belong to the output projection, not to the output gate, whose weights are in the
  // input_to_output_, recurrent_to_output_ and output_gate_ fields.
  float* OBSOLETE_output_weights = nullptr;
  uint8_t* OBSOLETE_output_weights_uint8 = nullptr;
  float OBSOLETE_output_weights_range_min;
  float OBSOLETE_output_weights_range_max;
  std::unique_ptr<WeightMatrix> output_weights_matrix;
  float output_weights_dot_block_output_min;
  float output_weights_dot_block_output_max;

  // One array serves all the gates, so its length depends on both n_cells and
  // couple_input_forget_gates: one cell with separate gates takes four floats.
  float* input_biases = nullptr;
  float* output_biases = nullptr;

  // Peephole weights are applied to the cell state, hence dot_cell in the range names. The input,
  // forget and output gates have such a set; the cell input has none.
  float* OBSOLETE_input_gate_weights = nullptr;
  uint8_t* OBSOLETE_input_gate_weights_uint8 = nullptr;
  float OBSOLETE_input_gate_weights_range_min;
  float OBSOLETE_input_gate_weights_range_max;
  std::unique_ptr<WeightMatrix> input_gate_weights_matrix;
  float input_gate_dot_cell_min;
  float input_gate_dot_cell_max;

  float* OBSOLETE_forget_gate_weights = nullptr;
  uint8_t* OBSOLETE_forget_gate_weights_uint8 = nullptr;
  float OBSOLETE_forget_gate_weights_range_min;
  float OBSOLETE_forget_gate_weights_range_max;
  std::unique_ptr<WeightMatrix> forget_gate_weights_matrix;
  float forget_gate_dot_cell_min;
  float forget_gate_dot_cell_max;

  float* OBSOLETE_output_gate_weights = nullptr;
  uint8_t* OBSOLETE_output_gate_weights_uint8 = nullptr;
  float OBSOLETE_output_gate_weights_range_min;
  float OBSOLETE_output_gate_weights_range_max;
  std::unique_ptr<WeightMatrix> output_gate_weights_matrix;
  float output_gate_dot_cell_min;
  float output_gate_dot_cell_max;

  // Stream fields are tagged with ids, so being declared last here does not place this value last
  // in a record.
  int32_t weight_type;
};

}  // namespace tessel

#endif  // SPEECH_TESSEL_ENGINES_NET_LSTM_LAYER_CONFIG_H_
