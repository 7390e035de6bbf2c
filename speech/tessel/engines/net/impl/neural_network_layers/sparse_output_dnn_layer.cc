/*
 * Computes chosen outputs of a dense layer, one for each entry of an index buffer that the caller
 * fills. Create checks the record and allocates the buffers; ComputeStage then runs stage 0, which
 * writes the selected biases, adds each input's weighted sum through the variant's
 * ComputeSelectedOutputs and rectifies if asked. SIGMOID and TANH need stage 1, which works in
 * place on stage 0's finished rows. Index rows and output rows share one layout by frame, batch
 * slot and output position, so entry j always describes output j. The matrices stay in the record,
 * and this layer keeps only pointers to them.
 */
#include "speech/tessel/engines/net/impl/neural_network_layers/sparse_output_dnn_layer.h"

#include <algorithm>
#include <limits>
#include <new>

#include "base/logging.h"
#include "speech/tessel/engines/net/impl/layer_checks.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/row_activations.h"
#include "speech/tessel/engines/net/logged_check.h"
#include "speech/tessel/engines/net/record_codec.h"
#include "speech/tessel/utils/quantization_utils.h"

namespace tessel {

// The base's output size is the number of selected outputs, not the dense count, which stays in
// the record. The base takes frames before layer_mode, the reverse of the order here; all are
// integers, so a swap would compile.
SparseOutputDnnLayer::SparseOutputDnnLayer(const SparseOutputDnnLayerConfig& config,
                                           int32_t max_batch_size,
                                           std::vector<Connection> connections,
                                           int32_t layer_mode, int32_t frames, int32_t id)
    : NeuralNetworkLayer(config.base_config.n_inputs, config.n_sparse_outputs, frames,
                         layer_mode, max_batch_size, id),
      config_(config) {
  connections_ = std::move(connections);
}

SparseOutputDnnLayer::~SparseOutputDnnLayer() = default;

bool SparseOutputDnnLayer::InitSparse(int32_t storage_type) {
  // Tested before InitBase so that a negative output size never reaches the base set-up.
  TESSEL_CHECK_OR_RETURN(config_.n_sparse_outputs >= 0, false);
  if (!InitBase()) return false;
  TESSEL_CHECK_OR_RETURN(config_.base_config.version > 1, false);
  if (config_.base_config.activation == ActivationFunctionType::LOG_SOFTMAX) {
    LOG(ERROR) << "Check failed: config_.base_config.activation != "
                  "ActivationFunctionType::LOG_SOFTMAX. SparseOutputDnnLayer cannot have "
                  "softmax activation.";
    return false;
  }
  const DnnLayerConfig& d = config_.base_config;
  const int64_t k = d.n_input_connections;
  // Biases and matrices are checked against the full dense size, because an index may select any
  // dense output.
  if (!CheckLayerArray(d.input_connection_ids, k, "input_connection_ids") ||
      !CheckLayerArray(d.biases, d.n_outputs, "biases") ||
      !CheckLayerMatrixGroup(d.weight_matrices, k, "weight_matrices", storage_type,
                             CheckedProduct({d.n_inputs, d.n_outputs}))) {
    return false;
  }
  if (!AllocateIndices(frame_capacity_)) return false;
  for (int64_t i = 0; i < k; ++i) {
    input_ids_.push_back(d.input_connection_ids[i]);
    // A repeated id is listed twice in input_ids_ but keeps only its later matrix here.
    matrices_[d.input_connection_ids[i]] = d.weight_matrices[i].get();
  }
  return true;
}

// Builds the new buffer fully before replacing the old one, so a failure leaves indices_ as it
// was. Success drops the earlier indices and makes pointers handed out before invalid; the caller
// must fetch the buffer and fill it again. New entries are 0, so an unfilled one selects dense
// output 0. A count of zero still allocates one entry, which keeps the pointer non-null.
bool SparseOutputDnnLayer::AllocateIndices(int32_t frames) {
  const int64_t count = CheckedProduct({frames, max_batch_size_, output_size_});
  if (count < 0 || count > std::numeric_limits<int32_t>::max()) {
    LOG(ERROR) << "Index buffer of " << count << " entries cannot be had";
    return false;
  }
  std::unique_ptr<int32_t[]> grown(new (std::nothrow) int32_t[count > 0 ? count : 1]());
  if (!grown) {
    LOG(ERROR) << "Failed to allocate the index buffer";
    return false;
  }
  indices_ = std::move(grown);
  return true;
}

bool SparseOutputDnnLayer::OnFrameBufferResized(int32_t frames) {
  // Grown with the output buffer, so no entry past it is read or handed out.
  return AllocateIndices(std::max(frames, frame_capacity_));
}

// The size covers the current frame count, which may be less than the allocated capacity: 2
// frames, 3 batch slots and 10 outputs give 60 entries.
int32_t* SparseOutputDnnLayer::GetSparseOutputIndexBuffer(int32_t* size) {
  *size = frame_count_ * max_batch_size_ * output_size_;
  return indices_.get();
}

// Rectifying is done at the end of the first stage and LINEAR needs nothing more, so neither asks
// for a second stage.
int32_t SparseOutputDnnLayer::GetNumStages() const {
  const int32_t a = config_.base_config.activation;
  return a == SIGMOID || a == TANH ? 2 : 1;
}

void SparseOutputDnnLayer::CheckSparseOutputIndex(int32_t sparse_output_index) const {
  CHECK(sparse_output_index >= 0);
  CHECK(sparse_output_index < GetDenseOutputCount());
}

// Strides by the maximum batch size, not the running batch count, to match the output rows. With 4
// slots and 10 outputs, frame 1, row 2 starts at (4 + 2) * 10 = 60.
const int32_t* SparseOutputDnnLayer::GetSparseOutputIndices(int32_t frame,
                                                            int32_t batch_index) const {
  CHECK(batch_index < max_batch_size_);
  return indices_.get() + (int64_t{frame} * max_batch_size_ + batch_index) * output_size_;
}

// Reached with the ids of the inputs that were set, so an input under an id the record does not
// list ends the process here.
const WeightMatrix& SparseOutputDnnLayer::MatrixOf(int32_t id) const {
  auto it = matrices_.find(id);
  if (it == matrices_.end()) {
    LOG(FATAL) << "Cannot find the weight matrix corresponding to " << id;
  }
  return *it->second;
}

// Stage 1 must wait until the last shard has finished stage 0 for the frame, and must run once per
// row, because it replaces each value with its activation.
void SparseOutputDnnLayer::ComputeStage(int32_t stage, int32_t batch_count,
                                        const int32_t* active, int32_t shard, int32_t n_shards,
                                        int32_t frame, StatsRecorder* recorder) {
  CHECK(batch_count >= 0 && batch_count <= max_batch_size_);
  CHECK(frame >= 0 && frame < std::max(frame_count_, frame_capacity_));
  if (stage == 0) {
    ComputeFirstStage(batch_count, active, shard, n_shards, frame);
    return;
  }
  if (stage != 1) LOG(FATAL) << "Unexpected stage index: " << stage;
  if (config_.base_config.activation == TANH) {
    ApplyTanh(batch_count, active, shard, n_shards, frame, output_size_, max_batch_size_,
              output_.get());
  } else if (config_.base_config.activation == SIGMOID) {
    ApplySigmoid(batch_count, active, shard, n_shards, frame, output_size_, max_batch_size_,
                 output_.get());
  }
}

void SparseOutputDnnLayer::ComputeFirstStage(int32_t batch_count, const int32_t* active,
                                             int32_t shard, int32_t n_shards, int32_t frame) {
  // The first stage is not divided: one shard writes all rows, so the variants can use member
  // scratch buffers without locking.
  if (shard != n_shards - 1) return;
  float* out = OutputAtFrame(frame);
  for (int32_t b = 0; b < batch_count; ++b) {
    if (!active[b]) continue;
    const int32_t* idx = GetSparseOutputIndices(frame, b);
    float* row = out + int64_t{b} * output_size_;
    for (int32_t j = 0; j < output_size_; ++j) {
      CheckSparseOutputIndex(idx[j]);
      // Assigns rather than adds, which clears the previous run's values; the weighted sums must
      // therefore come after it. Two entries may name the same dense output, and each then gets
      // its own copy.
      row[j] = config_.base_config.biases[idx[j]];
    }
  }
  ComputeSelectedOutputs(batch_count, active, frame);
  // Has to follow the sum over all inputs. With bias 1 and contributions -3 and 5 the result is 3;
  // clamping after the first input would give 5.
  if (config_.base_config.activation == RECTIFIED_LINEAR) {
    for (int64_t i = 0; i < int64_t{batch_count} * output_size_; ++i) {
      if (out[i] < 0) out[i] = 0;
    }
  }
}

std::unique_ptr<FloatSparseOutputDnnLayer> FloatSparseOutputDnnLayer::Create(
    const SparseOutputDnnLayerConfig& config, int32_t max_batch_size,
    std::vector<Connection> connections, int32_t layer_mode, int32_t frames, int32_t id) {
  std::unique_ptr<FloatSparseOutputDnnLayer> layer(new FloatSparseOutputDnnLayer(
      config, max_batch_size, std::move(connections), layer_mode, frames, id));
  if (!layer->InitSparse(TYPE_FLOAT)) return nullptr;
  return layer;
}

void FloatSparseOutputDnnLayer::ComputeSelectedOutputs(int32_t batch_count,
                                                       const int32_t* active, int32_t frame) {
  float* out = OutputAtFrame(frame);
  const int32_t n_in = input_size_, n_dense = GetDenseOutputCount();
  for (const auto& [id, buffer] : inputs_) {
    const WeightMatrix& matrix = MatrixOf(id);
    const float* w = matrix.values<float>();
    const bool transposed = matrix.layout == LAYOUT_TRANSPOSED;
    const float* x = InputAtFrame(buffer, frame);
    for (int32_t b = 0; b < batch_count; ++b) {
      if (!active[b]) continue;
      const int32_t* idx = GetSparseOutputIndices(frame, b);
      const float* xb = x + int64_t{b} * n_in;
      for (int32_t j = 0; j < output_size_; ++j) {
        const int32_t o = idx[j];
        CheckSparseOutputIndex(o);
        float sum = 0;
        for (int32_t k = 0; k < n_in; ++k) {
          // Transposed storage keeps a dense output's weights together, the other layout keeps an
          // input's. With 400 inputs and 1000 dense outputs, output 97 and input 2 meet at 97 *
          // 400 + 2 = 38802 or at 2 * 1000 + 97 = 2097.
          sum += xb[k] * (transposed ? w[int64_t{o} * n_in + k] : w[int64_t{k} * n_dense + o]);
        }
        out[int64_t{b} * output_size_ + j] += sum;
      }
    }
  }
}

std::unique_ptr<QuantizedSparseOutputDnnLayer> QuantizedSparseOutputDnnLayer::Create(
    const SparseOutputDnnLayerConfig& config, int32_t max_batch_size,
    std::vector<Connection> connections, int32_t layer_mode, int32_t frames, int32_t id) {
  std::unique_ptr<QuantizedSparseOutputDnnLayer> layer(new QuantizedSparseOutputDnnLayer(
      config, max_batch_size, std::move(connections), layer_mode, frames, id));
  if (!layer->InitSparse(TYPE_UINT8)) return nullptr;
  const int64_t codes = CheckedProduct({max_batch_size, layer->input_size_});
  // This bound also keeps the int32 product batch_count * n_in in ComputeSelectedOutputs from
  // overflowing, as batch_count never exceeds max_batch_size.
  if (codes < 0 || codes > INT32_MAX) return nullptr;
  layer->input_codes_.reset(new (std::nothrow) uint8_t[codes > 0 ? codes : 1]());
  layer->weight_row_.reset(
      new (std::nothrow) uint8_t[layer->input_size_ > 0 ? layer->input_size_ : 1]());
  if (!layer->input_codes_ || !layer->weight_row_) {
    LOG(ERROR) << "Failed to allocate the quantized rows";
    return nullptr;
  }
  return layer;
}

// The result points either into the record's matrix or at weight_row_, which the next call
// overwrites, so use it before asking for another row. With 1000 dense outputs, output 97 is
// gathered from bytes 97, 1097, 2097 and so on.
const uint8_t* QuantizedSparseOutputDnnLayer::GetQuantizedWeightRow(int32_t id, int32_t o) {
  const WeightMatrix& matrix = MatrixOf(id);
  const uint8_t* values = matrix.values<uint8_t>();
  const int64_t n_in = input_size_;
  if (matrix.layout == LAYOUT_TRANSPOSED) return values + int64_t{o} * n_in;
  const int64_t n_dense = GetDenseOutputCount();
  for (int64_t k = 0; k < n_in; ++k) weight_row_[k] = values[o + k * n_dense];
  return weight_row_.get();
}

void QuantizedSparseOutputDnnLayer::ComputeSelectedOutputs(int32_t batch_count,
                                                           const int32_t* active,
                                                           int32_t frame) {
  float* out = OutputAtFrame(frame);
  const int32_t n_in = input_size_;
  // With nothing to multiply, the biases already written stand as the result.
  if (batch_count < 1 || n_in < 1) return;
  for (const auto& [id, buffer] : inputs_) {
    const WeightMatrix& matrix = MatrixOf(id);
    const float* x = InputAtFrame(buffer, frame);
    float lo, hi;
    // All batch rows are quantized in one call and share the range lo to hi. input_codes_ is
    // reused for the next input, so this input's products must be finished within the same pass.
    QuantizeBatches(x, batch_count * n_in, batch_count, active, 100.0f, input_codes_.get(), &lo,
                    &hi, matrix.quantization_type);
    for (int32_t b = 0; b < batch_count; ++b) {
      if (!active[b]) continue;
      const int32_t* idx = GetSparseOutputIndices(frame, b);
      for (int32_t j = 0; j < output_size_; ++j) {
        CheckSparseOutputIndex(idx[j]);
        float result = 0;
        // Multiplies one weight row by one input row, giving a single float. It goes to a local
        // first and is then added, so several inputs accumulate on top of the bias.
        QuantizedMatMul(false, false, false, 1, matrix.range_min, matrix.range_max, lo, hi, 1,
                        n_in, GetQuantizedWeightRow(id, idx[j]),
                        input_codes_.get() + int64_t{b} * n_in, &result,
                        matrix.quantization_type);
        out[int64_t{b} * output_size_ + j] += result;
      }
    }
  }
}

}  // namespace tessel
