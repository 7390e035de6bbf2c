/*
 * Turns index values into sums of embedding table rows, plus biases and an activation. Create
 * builds the layer and InitEmbedding checks the record and maps connection ids to tables before
 * anything is computed. ComputeStage then sends stage 0 to the variant's ComputeFirstStage, which
 * sets the biases, adds the selected rows of each connection and rectifies if asked. Stage 1
 * applies the activations that GetNumStages counts as a second stage, in place on the sums left by
 * stage 0, so stage 0 has to be finished in all shards first.
 */
#include "speech/tessel/engines/net/impl/neural_network_layers/embedding_layer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "base/logging.h"
#include "speech/tessel/engines/net/impl/layer_checks.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/row_activations.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/shard_split.h"
#include "speech/tessel/engines/net/logged_check.h"
#include "speech/tessel/engines/net/record_codec.h"
#include "speech/tessel/utils/quantization_utils.h"

namespace tessel {
namespace {

// Runs while the base class is being constructed, before any check, so a bad size has to become a
// value and not an error. With `west_input`, 2 outputs at 2147483647 positions give 4294967294,
// which does not fit and becomes -1.
int32_t OutputSize(const EmbeddingLayerConfig& c) {
  const int64_t size =
      c.west_input ? CheckedProduct({c.base_config.n_outputs, c.n_sparse_inputs})
                   : c.base_config.n_outputs;
  // An impossible size is refused by the construction checks.
  return size < 0 || size > std::numeric_limits<int32_t>::max() ? -1
                                                                : static_cast<int32_t>(size);
}

}  // namespace

// The layer's input size is the number of index positions, not n_inputs, which is the number of
// table rows. Nothing is checked here; InitEmbedding has to succeed before the layer is used.
EmbeddingLayer::EmbeddingLayer(const EmbeddingLayerConfig& config, int32_t max_batch_size,
                               std::vector<Connection> connections, int32_t layer_mode,
                               int32_t frames, int32_t id)
    : NeuralNetworkLayer(config.n_sparse_inputs, OutputSize(config), frames, layer_mode,
                         max_batch_size, id),
      config_(config) {
  connections_ = std::move(connections);
}

EmbeddingLayer::~EmbeddingLayer() = default;

// Stops at the first failed check. The arrays and matrices are checked before the loop at the end
// reads them, and the tables must have the storage type of the calling variant.
bool EmbeddingLayer::InitEmbedding(int32_t storage_type) {
  TESSEL_CHECK_OR_RETURN(config_.n_sparse_inputs >= 0, false);
  if (!InitBase()) return false;
  TESSEL_CHECK_OR_RETURN(config_.base_config.version > 1, false);
  const DnnLayerConfig& d = config_.base_config;
  width_ = d.n_outputs;
  const int64_t k = d.n_input_connections;
  if (!CheckLayerArray(d.input_connection_ids, k, "input_connection_ids") ||
      !CheckLayerArray(d.biases, d.n_outputs, "biases") ||
      !CheckLayerMatrixGroup(d.weight_matrices, k, "weight_matrices", storage_type,
                             CheckedProduct({d.n_inputs, d.n_outputs}))) {
    return false;
  }
  // Working space for ApplyLogSoftmax, one output row per batch row.
  scratch_ = AllocateFloats(CheckedProduct({max_batch_size_, output_size_}), "the scratch");
  if (!scratch_) return false;
  // tables_ borrows matrices that the record owns. If an id occurs twice, the map keeps the later
  // table.
  for (int64_t i = 0; i < k; ++i) {
    input_ids_.push_back(d.input_connection_ids[i]);
    tables_[d.input_connection_ids[i]] = d.weight_matrices[i].get();
  }
  return true;
}

// Must agree with the switch in ComputeStage. RECTIFIED_LINEAR counts as one stage because Rectify
// handles it at the end of stage 0; for other values the plain sums are the result.
int32_t EmbeddingLayer::GetNumStages() const {
  switch (config_.base_config.activation) {
    case LOG_SOFTMAX:
    case SIGMOID:
    case TANH:
    case SOFTMAX:
      return 2;
    default:
      return 1;
  }
}

bool EmbeddingLayer::CheckSparseInputIndex(int64_t sparse_input_index) const {
  if (!(sparse_input_index >= 0)) {
    LOG(ERROR) << "Check failed: sparse_input_index >= 0. (" << sparse_input_index << ")";
    return false;
  }
  if (!(sparse_input_index < GetDenseInputCount())) {
    LOG(ERROR) << "Check failed: sparse_input_index < GetDenseInputCount(). ("
               << sparse_input_index << ")";
    return false;
  }
  return true;
}

int32_t EmbeddingLayer::IndexOf(float x) const {
  // Adding 0.5 in float could itself round up: 0.49999997 would become 1.0 and select row 1.
  // Truncation goes toward zero, so 2.5 gives 3, 2.49 gives 2 and -0.7 gives 0, while -1.6 gives
  // -1 and is refused by the range check below.
  const double widened = static_cast<double>(x) + 0.5;
  // NaN and values an int cannot hold are outside every table; the conversion of
  // such a value would be undefined.
  if (!(widened > -2147483649.0 && widened < 2147483648.0)) {
    LOG(ERROR) << "Check failed: sparse_input_index < GetDenseInputCount(). (" << x << ")";
    return -1;
  }
  const int64_t index = static_cast<int64_t>(static_cast<int>(widened));
  return CheckSparseInputIndex(index) ? static_cast<int32_t>(index) : -1;
}

// Null tells the caller to skip this input and go on with the remaining connections.
const WeightMatrix* EmbeddingLayer::TableOf(int32_t id) const {
  auto it = tables_.find(id);
  if (it != tables_.end()) return it->second;
  LOG(ERROR) << "Cannot find the weight matrix corresponding to " << id;
  return nullptr;
}

// Overwrites instead of adding, which clears the previous run's sums, so it must come before any
// table row is added. With `west_input` u0 and m are ignored and each position's block gets its
// own copy of the biases. Inactive rows keep their old contents.
void EmbeddingLayer::SetBiases(int32_t batch_count, const int32_t* active, float* out,
                               int32_t u0, int32_t m) {
  const float* biases = config_.base_config.biases;
  for (int32_t b = 0; b < batch_count; ++b) {
    if (!active[b]) continue;
    float* row = out + int64_t{b} * output_size_;
    if (config_.west_input) {
      for (int32_t j = 0; j < config_.n_sparse_inputs; ++j)
        std::copy_n(biases, width_, row + int64_t{j} * width_);
    } else {
      std::copy_n(biases + u0, m, row + u0);
    }
  }
}

// Takes no active flags, so negatives in inactive batch rows are cleared too. It must run after
// all connections are added, since a later row may lift a negative sum above zero.
void EmbeddingLayer::Rectify(int32_t batch_count, float* out, int32_t u0, int32_t m) {
  if (config_.base_config.activation != RECTIFIED_LINEAR) return;
  for (int32_t b = 0; b < batch_count; ++b) {
    float* row = out + int64_t{b} * output_size_ + u0;
    for (int32_t k = 0; k < m; ++k) {
      if (row[k] < 0) row[k] = 0;
    }
  }
}

// A batch count or frame outside the allocated range ends the process here, before any buffer is
// touched.
void EmbeddingLayer::ComputeStage(int32_t stage, int32_t batch_count, const int32_t* active,
                                  int32_t shard, int32_t n_shards, int32_t frame,
                                  StatsRecorder* recorder) {
  CHECK(batch_count >= 0 && batch_count <= max_batch_size_);
  CHECK(frame >= 0 && frame < std::max(frame_count_, frame_capacity_));
  if (stage == 0) {
    ComputeFirstStage(batch_count, active, shard, n_shards, frame);
    return;
  }
  if (stage != 1) LOG(FATAL) << "Unexpected stage index: " << stage;
  // The helpers get the start of the whole output buffer together with the frame number and the
  // maximum batch size, unlike stage 0, which works from OutputAtFrame.
  float* out = output_.get();
  switch (config_.base_config.activation) {
    // Both variants share one helper; the flag selects plain softmax. It covers the full
    // output_size_, so with `west_input` the blocks are normalised together.
    case LOG_SOFTMAX:
    case SOFTMAX:
      ApplyLogSoftmax(batch_count, active, shard, n_shards, frame, output_size_,
                      max_batch_size_, out, config_.base_config.activation == SOFTMAX,
                      scratch_.get());
      break;
    case SIGMOID:
      ApplySigmoid(batch_count, active, shard, n_shards, frame, output_size_, max_batch_size_,
                   out);
      break;
    case TANH:
      ApplyTanh(batch_count, active, shard, n_shards, frame, output_size_, max_batch_size_, out);
      break;
    default:
      break;
  }
}

std::unique_ptr<FloatEmbeddingLayer> FloatEmbeddingLayer::Create(
    const EmbeddingLayerConfig& config, int32_t max_batch_size,
    std::vector<Connection> connections, int32_t layer_mode, int32_t frames, int32_t id) {
  // The inherited constructor stays protected, so std::make_unique could not call it.
  std::unique_ptr<FloatEmbeddingLayer> layer(new FloatEmbeddingLayer(
      config, max_batch_size, std::move(connections), layer_mode, frames, id));
  if (!layer->InitEmbedding(TYPE_FLOAT)) return nullptr;
  return layer;
}

// Each shard writes only its own units [u0, u0 + m), so shards need no locking between them. Every
// shard that has units walks all indices, so a refused index is logged once per such shard.
void FloatEmbeddingLayer::ComputeFirstStage(int32_t batch_count, const int32_t* active,
                                            int32_t shard, int32_t n_shards, int32_t frame) {
  int32_t u0 = 0, m = output_size_;
  // With `west_input` the last shard does the whole row (asked before the unit split, so
  // a row narrower than the shard count is still computed).
  if (config_.west_input) {
    if (shard != n_shards - 1) return;
  } else {
    const ShardRange units = SplitShard(output_size_, shard, n_shards);
    u0 = units.begin;
    m = units.count;
  }
  if (m == 0) return;
  float* out = OutputAtFrame(frame);
  SetBiases(batch_count, active, out, u0, m);
  const int32_t n_in = config_.base_config.n_inputs;
  for (const auto& [id, buffer] : inputs_) {
    const WeightMatrix* table = TableOf(id);
    if (table == nullptr) continue;
    const float* w = table->values<float>();
    const bool transposed = table->layout == LAYOUT_TRANSPOSED;
    const float* x = InputAtFrame(buffer, frame);
    for (int32_t b = 0; b < batch_count; ++b) {
      if (!active[b]) continue;
      float* row = out + int64_t{b} * output_size_;
      for (int32_t j = 0; j < config_.n_sparse_inputs; ++j) {
        const int32_t i = IndexOf(x[int64_t{b} * input_size_ + j]);
        if (i < 0) continue;
        // With `west_input` the target is position j's block and k counts within it; otherwise all
        // positions add into the same row and k is limited to the shard's units.
        float* target = config_.west_input ? row + int64_t{j} * width_ : row;
        const int32_t k0 = config_.west_input ? 0 : u0;
        const int32_t k1 = config_.west_input ? width_ : u0 + m;
        for (int32_t k = k0; k < k1; ++k) {
          // Row i is contiguous in the plain layout and spread with stride n_in in the transposed
          // one. For 5 rows of 2 values, row 3, unit 1 is element 3 * 2 + 1 = 7 or 1 * 5 + 3 = 8.
          target[k] += transposed ? w[int64_t{k} * n_in + i] : w[int64_t{i} * width_ + k];
        }
      }
    }
  }
  Rectify(batch_count, out, u0, m);
}

std::unique_ptr<QuantizedEmbeddingLayer> QuantizedEmbeddingLayer::Create(
    const EmbeddingLayerConfig& config, int32_t max_batch_size,
    std::vector<Connection> connections, int32_t layer_mode, int32_t frames, int32_t id) {
  std::unique_ptr<QuantizedEmbeddingLayer> layer(new QuantizedEmbeddingLayer(
      config, max_batch_size, std::move(connections), layer_mode, frames, id));
  if (!layer->InitEmbedding(TYPE_UINT8)) return nullptr;
  const int32_t width = layer->width_;
  // The row buffers are allocated once here and reused for every index. A failed allocation makes
  // Create return null instead of throwing.
  layer->byte_row_.reset(new (std::nothrow) uint8_t[width > 0 ? width : 1]());
  layer->float_row_ = AllocateFloats(width, "the decoded row");
  if (!layer->byte_row_ || !layer->float_row_) return nullptr;
  return layer;
}

// The index is not checked here and must come from IndexOf. In the plain layout the result points
// into the table; in the transposed one it points to byte_row_, which the next such call
// overwrites.
const uint8_t* QuantizedEmbeddingLayer::GetQuantizedEmbeddingRow(const WeightMatrix& table,
                                                                 int32_t index) {
  const uint8_t* values = table.values<uint8_t>();
  if (table.layout != LAYOUT_TRANSPOSED) return values + int64_t{index} * width_;
  const int64_t n_in = config_.base_config.n_inputs;
  for (int32_t k = 0; k < width_; ++k) byte_row_[k] = values[index + k * n_in];
  return byte_row_.get();
}

void QuantizedEmbeddingLayer::ComputeFirstStage(int32_t batch_count, const int32_t* active,
                                                int32_t shard, int32_t n_shards,
                                                int32_t frame) {
  // The last shard does all the work because byte_row_ and float_row_ are single buffers that
  // parallel shards would overwrite for each other.
  if (shard != n_shards - 1 || output_size_ == 0) return;
  float* out = OutputAtFrame(frame);
  SetBiases(batch_count, active, out, 0, output_size_);
  for (const auto& [id, buffer] : inputs_) {
    const WeightMatrix* table = TableOf(id);
    if (table == nullptr) continue;
    const float* x = InputAtFrame(buffer, frame);
    for (int32_t b = 0; b < batch_count; ++b) {
      if (!active[b]) continue;
      float* row = out + int64_t{b} * output_size_;
      for (int32_t j = 0; j < config_.n_sparse_inputs; ++j) {
        const int32_t i = IndexOf(x[int64_t{b} * input_size_ + j]);
        if (i < 0 || width_ == 0) continue;
        // Decodes just the selected row, with the range and quantization type of its own table, so
        // connections may be quantized differently.
        DequantizeValues(GetQuantizedEmbeddingRow(*table, i), width_, float_row_.get(),
                         table->quantization_type, table->range_min, table->range_max);
        float* target = config_.west_input ? row + int64_t{j} * width_ : row;
        for (int32_t k = 0; k < width_; ++k) target[k] += float_row_[k];
      }
    }
  }
  Rectify(batch_count, out, 0, output_size_);
}

}  // namespace tessel
