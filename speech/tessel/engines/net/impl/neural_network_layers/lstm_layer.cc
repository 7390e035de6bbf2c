/*
 * Runs an LSTM layer frame by frame in two stages, with float or 8-bit weights. Stage 0 sums
 * biases and the products of the inputs and the previous output h into gate blocks, then updates
 * the cell state and leaves the cell output in block 0; stage 1 projects or copies that block into
 * h and the frame's output. Every shard of one stage must finish before the next stage starts,
 * since each reads whole rows the other wrote. Rows that are not active are computed too, but
 * their state is saved first and put back. SetState must come before any stage.
 */
#include "speech/tessel/engines/net/impl/neural_network_layers/lstm_layer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "base/logging.h"
#include "speech/tessel/engines/net/impl/layer_checks.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/layer_products.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/row_activations.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/shard_split.h"
#include "speech/tessel/engines/net/logged_check.h"
#include "speech/tessel/engines/net/record_codec.h"
#include "speech/tessel/utils/quantization_utils.h"

namespace tessel {
namespace {

// Rounds a byte count up to a multiple of 16: 20 gives 32, while 0 and 16 stay as they are.
int64_t Align16(int64_t bytes) { return (bytes + 15) / 16 * 16; }

// Gate block indices within a row.
constexpr int32_t kOutputBlock = 0;
constexpr int32_t kCellBlock = 1;
// This block exists only while the forget gate is separate. The input gate takes the last block,
// gate_count_ - 1, which is 3 with separate gates and 2 with coupled ones, so it has no constant
// here.
constexpr int32_t kForgetBlock = 2;

}  // namespace

// Coupled gates need three blocks instead of four because the forget gate is then derived from the
// input gate. Checks and buffer allocation wait for InitLstm, which can report failure to Create.
LstmLayer::LstmLayer(const LstmLayerConfig& config, int32_t max_batch_size,
                     std::vector<Connection> connections, int32_t layer_mode, int32_t frames,
                     int32_t id)
    : NeuralNetworkLayer(config.n_inputs, config.n_outputs, frames, layer_mode,
                         max_batch_size, id),
      config_(config),
      cells_(config.n_cells),
      gate_count_(config.couple_input_forget_gates ? 3 : 4),
      coupled_(config.couple_input_forget_gates) {
  connections_ = std::move(connections);
}

LstmLayer::~LstmLayer() = default;

// Checks the configuration, sizes the state block, allocates the working buffers and decides on
// layer normalization. Create runs it before InitMatrices, which relies on the sizes and the
// coupling checked here. A batch size below 1 stops the process, whereas a bad configuration
// returns false.
bool LstmLayer::InitLstm() {
  CHECK(0 < max_batch_size_);
  if (!InitBase()) return false;
  TESSEL_CHECK_OR_RETURN(config_.version > 1, false);
  TESSEL_CHECK_OR_RETURN(config_.n_cells >= 0, false);
  // Without a projection the output is copied out of the gate blocks, cell by cell.
  if (!config_.has_projection_matrix) {
    TESSEL_CHECK_OR_RETURN(config_.n_outputs == config_.n_cells, false);
  }
  // Both parts of the state block are padded, so the output part starts at a multiple of 16 bytes.
  // For a batch of 2 with 5 cells and 3 outputs, 40 and 24 bytes become 48 and 32, 80 in all.
  cell_bytes_ = Align16(CheckedProduct({4, max_batch_size_, cells_}));
  output_bytes_ = Align16(CheckedProduct({4, max_batch_size_, output_size_}));
  // The sum is held to the int32_t range because GetStateSize returns it in that type.
  if (cell_bytes_ < 0 || output_bytes_ < 0 ||
      cell_bytes_ + output_bytes_ > std::numeric_limits<int32_t>::max()) {
    LOG(ERROR) << "Check failed: state of " << cell_bytes_ << " + " << output_bytes_
               << " bytes fits the state block";
    return false;
  }
  const int64_t k = config_.n_input_connections;
  // The input biases lie in the order of the gate blocks, cells_ values for each. The output
  // biases are checked even without a projection, although they are added only after one.
  if (!CheckLayerArray(config_.input_connection_ids, k, "input_connection_ids") ||
      !CheckLayerArray(config_.input_biases, CheckedProduct({gate_count_, cells_}),
                       "input_biases") ||
      !CheckLayerArray(config_.output_biases, output_size_, "output_biases")) {
    return false;
  }
  // All buffers are sized for the largest batch, so a stage can run any smaller batch without
  // allocating them again. The two saved buffers hold the state of inactive rows while a stage
  // overwrites it.
  const int64_t cell_rows = CheckedProduct({max_batch_size_, cells_});
  saved_cell_state_ = AllocateFloats(cell_rows, "the saved cell state");
  saved_out_state_ =
      AllocateFloats(CheckedProduct({max_batch_size_, output_size_}), "the saved output state");
  gates_ = AllocateFloats(CheckedProduct({max_batch_size_, gate_count_, cells_}), "the gates");
  cell_input_ = AllocateFloats(cell_rows, "the cell input");
  forget_gate_ = AllocateFloats(cell_rows, "the forget gate");
  input_gate_ = AllocateFloats(cell_rows, "the input gate");
  output_gate_ = AllocateFloats(cell_rows, "the output gate");
  if (!saved_cell_state_ || !saved_out_state_ || !gates_ || !cell_input_ || !forget_gate_ ||
      !input_gate_ || !output_gate_) {
    return false;
  }
  for (int64_t i = 0; i < k; ++i) input_ids_.push_back(config_.input_connection_ids[i]);

  // Layer normalization is on when every gate the first stage normalizes has a scale.
  const WeightMatrix* scales[] = {config_.input_gate_ln_scale_weights_matrix.get(),
                                  config_.forget_gate_ln_scale_weights_matrix.get(),
                                  config_.cell_ln_scale_weights_matrix.get(),
                                  config_.output_gate_ln_scale_weights_matrix.get()};
  int present = 0;
  for (const WeightMatrix* s : scales) present += s != nullptr;
  // A partial set does not count: with separate gates, three scales out of four leave
  // normalization off without an error.
  layer_norm_ = present == gate_count_;
  if (layer_norm_ && coupled_ && scales[1] != nullptr) {
    // Three scales with the forget gate's among them: one the first stage uses is
    // missing and would be read as null.
    LOG(ERROR) << "Check failed: coupled gates normalize with the input gate, cell and "
                  "output gate scales";
    return false;
  }
  if (layer_norm_) {
    const char* names[] = {"input_gate_ln_scale_weights_matrix",
                           "forget_gate_ln_scale_weights_matrix", "cell_ln_scale_weights_matrix",
                           "output_gate_ln_scale_weights_matrix"};
    for (int i = 0; i < 4; ++i) {
      // With coupled gates this scale is null by now, and checking it would refuse a valid
      // configuration.
      if (i == 1 && coupled_) continue;
      if (!CheckLayerMatrix(scales[i], names[i], TYPE_FLOAT, cells_)) return false;
    }
  }
  VLOG(2) << (layer_norm_ ? "Layernorm is enabled." : "Layernorm is disabled.");
  return true;
}

// Meaningful once InitLstm has succeeded. It is the number of bytes the block passed to SetState
// must provide, padding included.
int32_t LstmLayer::GetStateSize() const {
  return static_cast<int32_t>(cell_bytes_ + output_bytes_);
}

// The block is borrowed, not copied, so it must stay in place as long as the layer runs. Cell
// states come first and outputs follow at cell_bytes_. Whatever the block held is cleared, so
// earlier state cannot be resumed by passing it in.
void LstmLayer::SetState(uint8_t* state) {
  cell_state_ = reinterpret_cast<float*>(state);
  out_state_ = reinterpret_cast<float*>(state + cell_bytes_);
  ResetState();
}

// Clears every row of the largest batch, not just those in use, along with the saved copies and
// the outputs of all frames. The state block must have been set.
void LstmLayer::ResetState() {
  CHECK(out_state_ != nullptr);
  const int64_t cells = int64_t{max_batch_size_} * cells_;
  const int64_t outputs = int64_t{max_batch_size_} * output_size_;
  std::fill_n(cell_state_, cells, 0.0f);
  std::fill_n(out_state_, outputs, 0.0f);
  std::fill_n(saved_cell_state_.get(), cells, 0.0f);
  std::fill_n(saved_out_state_.get(), outputs, 0.0f);
  // The larger of the two frame numbers is used so that no frame ComputeStage accepts keeps an old
  // output.
  std::fill_n(output_.get(), outputs * std::max(frame_count_, frame_capacity_), 0.0f);
}

// Clears one batch row and leaves the others' state alone, so one sequence can restart while the
// rest go on. With 5 cells, index 2 clears cell values 10 to 14.
void LstmLayer::ResetState(int32_t index) {
  CHECK(index >= 0);
  CHECK(index < max_batch_size_);
  CHECK(out_state_ != nullptr);
  std::fill_n(cell_state_ + int64_t{index} * cells_, cells_, 0.0f);
  std::fill_n(saved_cell_state_.get() + int64_t{index} * cells_, cells_, 0.0f);
  std::fill_n(out_state_ + int64_t{index} * output_size_, output_size_, 0.0f);
  std::fill_n(saved_out_state_.get() + int64_t{index} * output_size_, output_size_, 0.0f);
  // Outputs are grouped by frame first, so the row has to be cleared in each frame separately.
  for (int32_t f = 0; f < std::max(frame_count_, frame_capacity_); ++f) {
    std::fill_n(OutputAtFrame(f) + int64_t{index} * output_size_, output_size_, 0.0f);
  }
}

// Checks the arguments and hands the call to the variant's own stage. The active array needs
// batch_count entries, where 0 marks a row whose state must not change.
void LstmLayer::ComputeStage(int32_t stage, int32_t batch_count, const int32_t* active,
                             int32_t shard, int32_t n_shards, int32_t frame,
                             StatsRecorder* recorder) {
  CHECK(batch_count >= 0 && batch_count <= max_batch_size_);
  CHECK(frame >= 0 && frame < std::max(frame_count_, frame_capacity_));
  CHECK(out_state_ != nullptr);
  if (stage == 0) {
    ComputeFirstStage(batch_count, active, shard, n_shards, frame, recorder);
  } else if (stage == 1) {
    ComputeSecondStage(batch_count, active, shard, n_shards, frame, recorder);
  } else {
    LOG(FATAL) << "Unexpected stage index: " << stage;
  }
}

void LstmLayer::InitGateBlocks(int32_t batch_count, const int32_t* active, int32_t j0,
                               int32_t m) {
  // Starting values: the gate biases of the active rows, or 0 before normalization.
  for (int32_t r = 0; r < batch_count; ++r) {
    for (int32_t b = 0; b < gate_count_; ++b) {
      float* x = Block(r, b) + j0;
      // With normalization on, the bias has to wait until NormalizeRows has run: added here, it
      // would be shifted and scaled along with the sums. Without it, an inactive row keeps its old
      // block contents, which does no harm because its results are discarded later.
      if (layer_norm_) {
        std::fill_n(x, m, 0.0f);
      } else if (active[r]) {
        std::copy_n(config_.input_biases + int64_t{b} * cells_ + j0, m, x);
      }
    }
  }
}

// Turns the summed blocks into gates for cells j0 to j0 + m. The order matters: the input and
// forget gates look at the old cell state, the state is then updated in place, and the output gate
// looks at the new one.
void LstmLayer::ComputeGates(int32_t batch_count, const int32_t* active, int32_t j0,
                             int32_t m) {
  const int32_t n = cells_, input_block = gate_count_ - 1;
  auto cell = [&](float* buffer, int32_t r) { return buffer + int64_t{r} * n + j0; };
  // Inactive rows must be saved before the update below overwrites their cell state.
  for (int32_t r = 0; r < batch_count; ++r) {
    if (!active[r]) std::copy_n(cell(cell_state_, r), m, cell(saved_cell_state_.get(), r));
  }
  // Each cell's weight multiplies that cell's own state, so this is an elementwise product and not
  // a matrix one. It is added before normalization and therefore normalized with the rest of the
  // sum.
  auto peephole = [&](int32_t block, int32_t gate) {
    if (!config_.use_peephole_connections) return;
    const float* w = Peephole(gate);
    for (int32_t r = 0; r < batch_count; ++r) {
      float* x = Block(r, block) + j0;
      const float* c = cell(cell_state_, r);
      for (int32_t j = 0; j < m; ++j) x[j] += w[j0 + j] * c[j];
    }
  };
  // The scale is passed as the owning pointer and read only inside the condition, because it is
  // null when normalization is off.
  auto normalize = [&](int32_t block, const std::unique_ptr<WeightMatrix>& scale) {
    if (layer_norm_) NormalizeGate(batch_count, active, block, j0, m, scale->values<float>());
  };
  // Input gate.
  peephole(input_block, kInputGate);
  normalize(input_block, config_.input_gate_ln_scale_weights_matrix);
  for (int32_t r = 0; r < batch_count; ++r) {
    const float* x = Block(r, input_block) + j0;
    float* i = cell(input_gate_.get(), r);
    for (int32_t j = 0; j < m; ++j) i[j] = Sigmoid(x[j]);
  }
  // Forget gate.
  if (!coupled_) {
    peephole(kForgetBlock, kForgetGate);
    normalize(kForgetBlock, config_.forget_gate_ln_scale_weights_matrix);
    for (int32_t r = 0; r < batch_count; ++r) {
      const float* x = Block(r, kForgetBlock) + j0;
      float* f = cell(forget_gate_.get(), r);
      for (int32_t j = 0; j < m; ++j) f[j] = Sigmoid(x[j]);
    }
  } else {
    // This needs the input gate computed above: an input gate of 0.25 gives a forget gate of 0.75,
    // so whatever share is let in is given up by the old state.
    for (int32_t r = 0; r < batch_count; ++r) {
      const float* i = cell(input_gate_.get(), r);
      float* f = cell(forget_gate_.get(), r);
      for (int32_t j = 0; j < m; ++j) f[j] = 1.0f - i[j];
    }
  }
  // Cell input, the new cell state and its clipping.
  normalize(kCellBlock, config_.cell_ln_scale_weights_matrix);
  const float limit = config_.cell_limit;
  for (int32_t r = 0; r < batch_count; ++r) {
    const float* x = Block(r, kCellBlock) + j0;
    const float* i = cell(input_gate_.get(), r);
    const float* f = cell(forget_gate_.get(), r);
    float* gi = cell(cell_input_.get(), r);
    float* c = cell(cell_state_, r);
    for (int32_t j = 0; j < m; ++j) {
      // With an input gate of 0.25, a forget gate of 0.75, an old state of 2 and a Tanh of 0.5,
      // the cell input is 0.125 and the new state 1.5 + 0.125 = 1.625.
      gi[j] = i[j] * Tanh(x[j]);
      c[j] = f[j] * c[j];
      c[j] = c[j] + gi[j];
      // A limit of 0 or below turns clipping off. A limit of 1.5 would cut the 1.625 above to 1.5,
      // and the output gate and cell output then work from the clipped value.
      if (limit > 0) {
        c[j] = std::min(c[j], limit);
        c[j] = std::max(c[j], -limit);
      }
    }
  }
  // Output gate with the new c, then the cell output m into block 0.
  peephole(kOutputBlock, kOutputGate);
  normalize(kOutputBlock, config_.output_gate_ln_scale_weights_matrix);
  for (int32_t r = 0; r < batch_count; ++r) {
    float* x = Block(r, kOutputBlock) + j0;
    float* o = cell(output_gate_.get(), r);
    const float* c = cell(cell_state_, r);
    for (int32_t j = 0; j < m; ++j) {
      o[j] = Sigmoid(x[j]);
      // The block is reused: its sum has just gone into the output gate, so it can be overwritten
      // with the cell output that the second stage reads.
      x[j] = o[j] * Tanh(c[j]);
    }
  }
  // The old state may return only now, after the output gate has used the new one. Block 0 of an
  // inactive row still holds a computed value, which FinishOutputs keeps from reaching the row's
  // output.
  for (int32_t r = 0; r < batch_count; ++r) {
    if (!active[r]) std::copy_n(cell(saved_cell_state_.get(), r), m, cell(cell_state_, r));
  }
}

// Shifts and scales one gate block of each row to mean 0 and deviation 1, then applies the scale
// and the bias. Values 1 and 3 have mean 2 and variance 10 / 2 - 4 = 1, so they become about -1
// and 1. The statistics cover just the m cells given, which is why the first stages refuse to
// split a normalized layer.
void LstmLayer::NormalizeRows(int32_t row_count, const int32_t* active, int32_t block,
                                   int32_t j0, int32_t m, const float* scale) {
  // Guards the divisions by m below.
  if (m <= 0) return;
  for (int32_t r = 0; r < row_count; ++r) {
    float* x = Block(r, block) + j0;
    float sum = 0, sq = 0;
    for (int32_t j = 0; j < m; ++j) {
      sum += x[j];
      sq += x[j] * x[j];
    }
    const float mean = sum / m;
    const float var = sq / m - mean * mean;
    // The small term keeps the divisor above zero when all values in the row are equal; their
    // normalized values are then 0 and the bias alone remains.
    const float sd = std::sqrt(var + 1e-8f);
    for (int32_t j = 0; j < m; ++j) x[j] = (x[j] - mean) / sd * scale[j0 + j];
    if (!active[r]) continue;
    const float* bias = config_.input_biases + int64_t{block} * cells_ + j0;
    for (int32_t j = 0; j < m; ++j) x[j] += bias[j];
  }
}

// The order of the three steps counts, because InitCopies walks the maps that InitMatrices fills.
// Any failure gives null and discards the half-built layer.
std::unique_ptr<FloatLstmLayer> FloatLstmLayer::Create(const LstmLayerConfig& config,
                                                       int32_t max_batch_size,
                                                       std::vector<Connection> connections,
                                                       int32_t layer_mode, int32_t frames,
                                                       int32_t id) {
  std::unique_ptr<FloatLstmLayer> layer(new FloatLstmLayer(
      config, max_batch_size, std::move(connections), layer_mode, frames, id));
  if (!layer->InitLstm() || !layer->InitMatrices(TYPE_FLOAT) || !layer->InitCopies()) {
    return nullptr;
  }
  // The pointers are taken after InitMatrices has checked these matrices. They stay null without
  // peepholes, and the forget gate's also with coupled gates; ComputeGates asks for neither in
  // those cases.
  if (config.use_peephole_connections) {
    layer->input_peephole_ = config.input_gate_weights_matrix->values<float>();
    layer->output_peephole_ = config.output_gate_weights_matrix->values<float>();
    if (!layer->coupled_) layer->forget_peephole_ = config.forget_gate_weights_matrix->values<float>();
  }
  return layer;
}

// Checks every weight matrix for the given storage type and size, then files the input matrices by
// connection id. Nothing is filed until all checks have passed. With coupled gates the forget
// matrices are neither required nor filed.
bool LstmLayer::InitMatrices(int32_t storage_type) {
  const LstmLayerConfig& c = config_;
  const int64_t k = c.n_input_connections;
  const int64_t in_size = CheckedProduct({cells_, input_size_});
  // This also fits the projection, which has the same two sides in swapped roles: cells in,
  // outputs out.
  const int64_t rec_size = CheckedProduct({cells_, output_size_});
  if (!CheckLayerMatrixGroup(c.input_to_output_weight_matrices, k,
                             "input_to_output_weight_matrices", storage_type, in_size) ||
      !CheckLayerMatrixGroup(c.input_to_cell_weight_matrices, k, "input_to_cell_weight_matrices",
                             storage_type, in_size) ||
      !CheckLayerMatrixGroup(c.input_to_input_weight_matrices, k,
                             "input_to_input_weight_matrices", storage_type, in_size) ||
      (!coupled_ && !CheckLayerMatrixGroup(c.input_to_forget_weight_matrices, k,
                                           "input_to_forget_weight_matrices", storage_type,
                                           in_size)) ||
      !CheckLayerMatrix(c.recurrent_to_output_weights_matrix.get(),
                        "recurrent_to_output_weights_matrix", storage_type, rec_size) ||
      !CheckLayerMatrix(c.recurrent_to_cell_weights_matrix.get(),
                        "recurrent_to_cell_weights_matrix", storage_type, rec_size) ||
      !CheckLayerMatrix(c.recurrent_to_input_weights_matrix.get(),
                        "recurrent_to_input_weights_matrix", storage_type, rec_size) ||
      (!coupled_ && !CheckLayerMatrix(c.recurrent_to_forget_weights_matrix.get(),
                                      "recurrent_to_forget_weights_matrix", storage_type,
                                      rec_size)) ||
      (c.has_projection_matrix &&
       !CheckLayerMatrix(c.output_weights_matrix.get(), "output_weights_matrix", storage_type,
                         rec_size))) {
    return false;
  }
  if (c.use_peephole_connections) {
    if (!CheckLayerMatrix(c.input_gate_weights_matrix.get(), "input_gate_weights_matrix",
                          storage_type, cells_) ||
        !CheckLayerMatrix(c.output_gate_weights_matrix.get(), "output_gate_weights_matrix",
                          storage_type, cells_) ||
        (!coupled_ && !CheckLayerMatrix(c.forget_gate_weights_matrix.get(),
                                        "forget_gate_weights_matrix", storage_type, cells_))) {
      return false;
    }
  }
  // The four maps are filled together, so an id found in one has its matrices in the others too,
  // apart from the forget gate's when coupled. The stages rely on this and test the output gate's
  // map alone. An id listed twice keeps its last matrices.
  for (int64_t i = 0; i < k; ++i) {
    const int32_t id = c.input_connection_ids[i];
    output_matrices_[id] = c.input_to_output_weight_matrices[i].get();
    cell_matrices_[id] = c.input_to_cell_weight_matrices[i].get();
    input_matrices_[id] = c.input_to_input_weight_matrices[i].get();
    if (!coupled_) forget_matrices_[id] = c.input_to_forget_weight_matrices[i].get();
  }
  return true;
}

// Offers every float weight matrix to the copies with its input width and its number of output
// columns. The forget map is simply empty when the gates are coupled.
bool FloatLstmLayer::InitCopies() {
  const LstmLayerConfig& c = config_;
  for (const auto* gate : {&output_matrices_, &cell_matrices_, &forget_matrices_,
                           &input_matrices_}) {
    for (const auto& [id, matrix] : *gate) {
      if (!copies_.Add(*matrix, input_size_, cells_)) return false;
    }
  }
  for (const WeightMatrix* m :
       {c.recurrent_to_output_weights_matrix.get(), c.recurrent_to_cell_weights_matrix.get(),
        c.recurrent_to_input_weights_matrix.get(),
        coupled_ ? nullptr : c.recurrent_to_forget_weights_matrix.get()}) {
    if (m && !copies_.Add(*m, output_size_, cells_)) return false;
  }
  // The projection reads cells and writes outputs, so its sizes go in the opposite order to those
  // of the recurrent matrices.
  return !c.has_projection_matrix ||
         copies_.Add(*c.output_weights_matrix, cells_, output_size_);
}

const float* FloatLstmLayer::Peephole(int32_t gate) {
  return gate == kInputGate ? input_peephole_ : gate == kForgetGate ? forget_peephole_
                                                                      : output_peephole_;
}

void FloatLstmLayer::NormalizeGate(int32_t row_count, const int32_t* active, int32_t block,
                                   int32_t j0, int32_t m, const float* scale) {
  NormalizeRows(row_count, active, block, j0, m, scale);
}

// Works on this shard's cells in every gate block. It reads h across its full width but does not
// write it, so each shard sees the previous output whichever shard runs first.
void FloatLstmLayer::ComputeFirstStage(int32_t batch_count, const int32_t* active,
                                       int32_t shard, int32_t n_shards, int32_t frame,
                                       StatsRecorder* recorder) {
  if (layer_norm_ && n_shards != 1) {
    LOG(FATAL) << "Sharding (n_shards = " << n_shards
               << ") is not supported for models with LayerNorm.";
  }
  const ShardRange range = SplitShard(cells_, shard, n_shards);
  if (range.count == 0) return;
  const int32_t j0 = range.begin, m = range.count, n = cells_, g = gate_count_;
  const int32_t input_block = g - 1;
  // A row holds all its gate blocks, so the same block of the next row lies this many floats on:
  // 20 for four gates of 5 cells.
  const int32_t stride = g * n;
  InitGateBlocks(batch_count, active, j0, m);
  // The four products of each input, then of h, block by block in gate order.
  auto add = [&](const float* lhs, int32_t inner, const WeightMatrix* w, int32_t block,
                 int32_t kind, int32_t record_id) {
    AddFloatProduct(lhs, batch_count, inner, copies_.Of(*w), n, j0, m, Block(0, block),
                    recorder, kind, record_id, stride);
  };
  for (const auto& [id, buffer] : inputs_) {
    // An input without weights in this layer is passed over. The test also keeps the lookups below
    // from inserting null matrices.
    if (output_matrices_.count(id) == 0) continue;
    const float* x = InputAtFrame(buffer, frame);
    add(x, input_size_, output_matrices_[id], kOutputBlock, 0, id);
    add(x, input_size_, cell_matrices_[id], kCellBlock, 1, id);
    if (!coupled_) add(x, input_size_, forget_matrices_[id], kForgetBlock, 2, id);
    add(x, input_size_, input_matrices_[id], input_block, 3, id);
  }
  // The recurrent products come after all inputs. Float sums depend on their order, so moving them
  // could change the last bits of a gate.
  add(out_state_, output_size_, config_.recurrent_to_output_weights_matrix.get(), kOutputBlock,
      4, -1);
  add(out_state_, output_size_, config_.recurrent_to_cell_weights_matrix.get(), kCellBlock, 5,
      -1);
  if (!coupled_) {
    add(out_state_, output_size_, config_.recurrent_to_forget_weights_matrix.get(),
        kForgetBlock, 6, -1);
  }
  add(out_state_, output_size_, config_.recurrent_to_input_weights_matrix.get(), input_block,
      7, -1);

  ComputeGates(batch_count, active, j0, m);
}

// Here the shards divide the output columns, not the cells, so the window differs from the first
// stage's whenever the two sizes do.
void FloatLstmLayer::ComputeSecondStage(int32_t batch_count, const int32_t* active,
                                        int32_t shard, int32_t n_shards, int32_t frame,
                                        StatsRecorder* recorder) {
  const ShardRange range = SplitShard(output_size_, shard, n_shards);
  if (range.count == 0) return;
  const int32_t j0 = range.begin, m = range.count, o = output_size_;
  // This has to precede the projection or copy, which overwrites the rows of h, inactive ones
  // included.
  SaveInactiveOutputs(batch_count, active, j0, m);
  if (config_.has_projection_matrix) {
    // The left stride skips the other gate blocks, so only block 0 of each row is read.
    // Accumulation is off because h still holds the previous output, and the biases must follow
    // since the product would erase them.
    AddFloatProduct(Block(0, kOutputBlock), batch_count, cells_,
                    copies_.Of(*config_.output_weights_matrix), o, j0, m, out_state_, recorder,
                    11, -1, o, false, gate_count_ * cells_);
    AddOutputBiases(batch_count, active, j0, m);
  } else {
    CopyCellOutput(batch_count, j0, m);
  }
  FinishOutputs(batch_count, active, frame, j0, m);
}

// Covers the same columns that FinishOutputs later restores; the two calls need the same window.
void LstmLayer::SaveInactiveOutputs(int32_t batch_count, const int32_t* active, int32_t j0,
                                    int32_t m) {
  for (int32_t r = 0; r < batch_count; ++r) {
    if (active[r]) continue;
    std::copy_n(out_state_ + int64_t{r} * output_size_ + j0, m,
                saved_out_state_.get() + int64_t{r} * output_size_ + j0);
  }
}

void LstmLayer::AddOutputBiases(int32_t batch_count, const int32_t* active, int32_t j0,
                                int32_t m) {
  for (int32_t r = 0; r < batch_count; ++r) {
    if (!active[r]) continue;
    float* h = out_state_ + int64_t{r} * output_size_ + j0;
    for (int32_t j = 0; j < m; ++j) h[j] += config_.output_biases[j0 + j];
  }
}

// Cell and output columns match one to one here because InitLstm demands equal sizes when there is
// no projection. Inactive rows are copied as well and repaired by FinishOutputs.
void LstmLayer::CopyCellOutput(int32_t batch_count, int32_t j0, int32_t m) {
  for (int32_t r = 0; r < batch_count; ++r) {
    std::copy_n(Block(r, kOutputBlock) + j0, m, out_state_ + int64_t{r} * output_size_ + j0);
  }
}

// Publishes the new h of active rows to the frame's output. An inactive row gets its saved h back,
// and its place in the frame's output is not written, so it keeps what was there before.
void LstmLayer::FinishOutputs(int32_t batch_count, const int32_t* active, int32_t frame,
                              int32_t j0, int32_t m) {
  float* out = OutputAtFrame(frame);
  for (int32_t r = 0; r < batch_count; ++r) {
    float* h = out_state_ + int64_t{r} * output_size_ + j0;
    if (active[r]) {
      std::copy_n(h, m, out + int64_t{r} * output_size_ + j0);
    } else {
      std::copy_n(saved_out_state_.get() + int64_t{r} * output_size_ + j0, m, h);
    }
  }
}

// Differs from the float version in asking for 8-bit matrices and keeping no input-major copies.
// Peephole weights are not looked up here, since they are decoded each time they are needed.
std::unique_ptr<QuantizedLstmLayer> QuantizedLstmLayer::Create(
    const LstmLayerConfig& config, int32_t max_batch_size, std::vector<Connection> connections,
    int32_t layer_mode, int32_t frames, int32_t id) {
  std::unique_ptr<QuantizedLstmLayer> layer(new QuantizedLstmLayer(
      config, max_batch_size, std::move(connections), layer_mode, frames, id));
  if (!layer->InitLstm() || !layer->InitMatrices(TYPE_UINT8) || !layer->InitQuantized()) {
    return nullptr;
  }
  return layer;
}

bool QuantizedLstmLayer::InitQuantized() {
  // Returns zeroed bytes, at least one, or null when the size is negative, too large or cannot be
  // allocated. The INT32_MAX bound matters later, where the stages pass these value counts on as
  // int.
  auto bytes = [](int64_t n) {
    return std::unique_ptr<uint8_t[]>(n >= 0 && n <= INT32_MAX
                                          ? new (std::nothrow) uint8_t[n > 0 ? n : 1]()
                                          : nullptr);
  };
  input_codes_ = bytes(CheckedProduct({max_batch_size_, input_size_}));
  out_state_codes_ = bytes(CheckedProduct({max_batch_size_, output_size_}));
  cell_output_codes_ = bytes(CheckedProduct({max_batch_size_, cells_}));
  product_ = AllocateFloats(CheckedProduct({max_batch_size_, std::max(cells_, output_size_)}),
                            "the product buffer");
  peephole_ = AllocateFloats(cells_, "the peephole vector");
  cell_output_ = AllocateFloats(CheckedProduct({max_batch_size_, cells_}), "the cell output");
  if (!input_codes_ || !out_state_codes_ || !cell_output_codes_) {
    LOG(ERROR) << "Failed to allocate the quantized rows";
    return false;
  }
  return product_ && peephole_ && cell_output_;
}

// Decodes the chosen gate's weights into one buffer shared by all gates, so the result lasts until
// the next call. ComputeGates finishes with each gate's weights before it asks for the next.
const float* QuantizedLstmLayer::Peephole(int32_t gate) {
  const WeightMatrix* w = gate == kInputGate    ? config_.input_gate_weights_matrix.get()
                          : gate == kForgetGate ? config_.forget_gate_weights_matrix.get()
                                                : config_.output_gate_weights_matrix.get();
  if (cells_ > 0) {
    DequantizeValues(w->values<uint8_t>(), cells_, peephole_.get(), w->quantization_type,
                     w->range_min, w->range_max);
  }
  return peephole_.get();
}

void QuantizedLstmLayer::NormalizeGate(int32_t row_count, const int32_t* active, int32_t block,
                                       int32_t j0, int32_t m, const float* scale) {
  NormalizeRows(row_count, active, block, j0, m, scale);
}

// Multiplies coded rows by one weight matrix and adds the result to a gate block over all cells.
// The scheme comes from the caller, not from the matrix, because it must be the one the codes were
// made with.
void QuantizedLstmLayer::AddGateProduct(const WeightMatrix& w, int32_t scheme,
                                        const uint8_t* codes, float lo, float hi,
                                        int32_t batch_count, int32_t inner, int32_t block) {
  QuantizedMatMul(w.layout == LAYOUT_TRANSPOSED, false, false, cells_, w.range_min, w.range_max,
                  lo, hi, batch_count, inner, w.values<uint8_t>(), codes, product_.get(), scheme);
  for (int32_t r = 0; r < batch_count; ++r) {
    float* x = Block(r, block);
    const float* p = product_.get() + int64_t{r} * cells_;
    for (int32_t j = 0; j < cells_; ++j) x[j] += p[j];
  }
}

// The work is not divided: the last shard computes all cells and the others return at once. With 4
// shards, shard 3 does everything. The shared product, code and peephole buffers depend on this.
void QuantizedLstmLayer::ComputeFirstStage(int32_t batch_count, const int32_t* active,
                                           int32_t shard, int32_t n_shards, int32_t frame,
                                           StatsRecorder* recorder) {
  if (shard != n_shards - 1) return;
  if (layer_norm_ && n_shards != 1) {
    LOG(FATAL) << "Sharding (n_shards = " << n_shards
               << ") is not supported for models with LayerNorm.";
  }
  const int64_t state_values = int64_t{batch_count} * output_size_;
  // After a reset h is all zero and its products would add nothing, so coding it can be skipped. A
  // batch of 0 rows counts as zero too.
  const bool h_is_zero = std::all_of(out_state_, out_state_ + state_values,
                                     [](float v) { return v == 0.0f; });
  InitGateBlocks(batch_count, active, 0, cells_);
  const int32_t input_block = gate_count_ - 1;
  for (const auto& [id, buffer] : inputs_) {
    auto it = output_matrices_.find(id);
    if (it == output_matrices_.end()) continue;
    const float* x = InputAtFrame(buffer, frame);
    const int64_t size = int64_t{batch_count} * input_size_;
    if (batch_count < 1 || input_size_ < 1 ||
        std::all_of(x, x + size, [](float v) { return v == 0.0f; })) {
      continue;
    }
    // One coding of the input serves its four gates, with the output gate's scheme.
    const int32_t scheme = it->second->quantization_type;
    float lo, hi;
    // The input is coded once with a single range for the batch, and the calls below must all
    // receive this same lo, hi and scheme.
    QuantizeBatches(x, static_cast<int>(size), batch_count, active, 100.0f, input_codes_.get(),
                    &lo, &hi, scheme);
    AddGateProduct(*it->second, scheme, input_codes_.get(), lo, hi, batch_count, input_size_,
                   0);
    AddGateProduct(*cell_matrices_[id], scheme, input_codes_.get(), lo, hi, batch_count,
                   input_size_, 1);
    if (!coupled_) {
      AddGateProduct(*forget_matrices_[id], scheme, input_codes_.get(), lo, hi, batch_count,
                     input_size_, 2);
    }
    AddGateProduct(*input_matrices_[id], scheme, input_codes_.get(), lo, hi, batch_count,
                   input_size_, input_block);
  }
  if (!h_is_zero) {
    // As with the inputs, the output gate's matrix decides the coding of h for all the recurrent
    // products.
    const int32_t scheme = config_.recurrent_to_output_weights_matrix->quantization_type;
    float lo, hi;
    QuantizeBatches(out_state_, static_cast<int>(state_values), batch_count, active, 100.0f,
                    out_state_codes_.get(), &lo, &hi, scheme);
    const uint8_t* codes = out_state_codes_.get();
    AddGateProduct(*config_.recurrent_to_output_weights_matrix, scheme, codes, lo, hi,
                   batch_count, output_size_, 0);
    AddGateProduct(*config_.recurrent_to_cell_weights_matrix, scheme, codes, lo, hi,
                   batch_count, output_size_, 1);
    if (!coupled_) {
      AddGateProduct(*config_.recurrent_to_forget_weights_matrix, scheme, codes, lo, hi,
                     batch_count, output_size_, 2);
    }
    AddGateProduct(*config_.recurrent_to_input_weights_matrix, scheme, codes, lo, hi,
                   batch_count, output_size_, input_block);
  }
  ComputeGates(batch_count, active, 0, cells_);
}

// As in the first stage, the last shard does all the work, over the full output width.
void QuantizedLstmLayer::ComputeSecondStage(int32_t batch_count, const int32_t* active,
                                            int32_t shard, int32_t n_shards, int32_t frame,
                                            StatsRecorder* recorder) {
  if (shard != n_shards - 1) return;
  SaveInactiveOutputs(batch_count, active, 0, output_size_);
  if (config_.has_projection_matrix) {
    // The coding step takes rows that lie back to back, while block 0 repeats every gate_count_ *
    // cells_ floats. With four gates of 5 cells, row 1 moves from offset 20 to offset 5.
    for (int32_t r = 0; r < batch_count; ++r) {
      std::copy_n(Block(r, 0), cells_, cell_output_.get() + int64_t{r} * cells_);
    }
    const WeightMatrix& p = *config_.output_weights_matrix;
    const int64_t size = int64_t{batch_count} * cells_;
    if (batch_count > 0 && cells_ > 0) {
      float lo, hi;
      QuantizeBatches(cell_output_.get(), static_cast<int>(size), batch_count, active, 100.0f,
                      cell_output_codes_.get(), &lo, &hi, p.quantization_type);
      // The product goes straight into h and replaces the old output, so there is no shortcut for
      // an all-zero cell output here: skipping the call would leave the previous h in place.
      QuantizedMatMul(p.layout == LAYOUT_TRANSPOSED, false, false, output_size_, p.range_min,
                      p.range_max, lo, hi, batch_count, cells_, p.values<uint8_t>(),
                      cell_output_codes_.get(), out_state_, p.quantization_type);
    } else {
      // With no cells the projection is an empty sum, so h becomes 0 and then receives the biases
      // alone.
      std::fill_n(out_state_, int64_t{batch_count} * output_size_, 0.0f);
    }
    AddOutputBiases(batch_count, active, 0, output_size_);
  } else {
    CopyCellOutput(batch_count, 0, output_size_);
  }
  FinishOutputs(batch_count, active, frame, 0, output_size_);
}

}  // namespace tessel
