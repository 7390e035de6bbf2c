/*
 * Computes a dense layer in one or two stages, each split into shards. Create has InitDnn check
 * the config and fill matrices_ before the variant prepares its own copies or buffers; only then
 * may ComputeStage run. Stage 0 overwrites the output with the biases, adds each input's product
 * and rectifies. Stage 1 applies the row activation in place to that output, so it must follow
 * stage 0. The float variant gives each shard its own output columns, while the 8-bit one does
 * everything in the last shard, using work buffers that belong to the layer as a whole.
 */
#include "speech/tessel/engines/net/impl/neural_network_layers/dnn_layer.h"

#include <algorithm>
#include <new>

#include "base/logging.h"
#include "speech/tessel/engines/net/impl/layer_checks.h"
#include "speech/tessel/engines/net/impl/matrix_product.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/layer_products.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/row_activations.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/shard_split.h"
#include "speech/tessel/engines/net/logged_check.h"
#include "speech/tessel/engines/net/record_codec.h"
#include "speech/tessel/utils/quantization_utils.h"

namespace tessel {

DnnLayer::DnnLayer(const DnnLayerConfig& config, int32_t max_batch_size,
                   std::vector<Connection> connections, int32_t layer_mode, int32_t frames,
                   int32_t id)
    : NeuralNetworkLayer(config.n_inputs, config.n_outputs, frames, layer_mode,
                         max_batch_size, id),
      config_(config) {
  connections_ = std::move(connections);
}

DnnLayer::~DnnLayer() = default;

bool DnnLayer::InitDnn(int32_t storage_type) {
  if (!InitBase()) return false;
  // One row of outputs for each batch row. It is allocated whatever the activation, though only
  // the two softmax cases of stage 1 use it.
  scratch_ = AllocateFloats(CheckedProduct({max_batch_size_, config_.n_outputs}),
                            "the softmax scratch");
  if (!scratch_) return false;
  TESSEL_CHECK_OR_RETURN(config_.version > 1, false);
  const int64_t k = config_.n_input_connections;
  if (!CheckLayerArray(config_.input_connection_ids, k, "input_connection_ids") ||
      !CheckLayerArray(config_.biases, config_.n_outputs, "biases") ||
      !CheckLayerMatrixGroup(config_.weight_matrices, k, "weight_matrices", storage_type,
                             CheckedProduct({config_.n_inputs, config_.n_outputs}))) {
    return false;
  }
  // Reads both arrays k times, so it must stay behind the checks above. With a repeated id,
  // input_ids_ lists it twice while matrices_ keeps one entry. The stored pointers point into the
  // config.
  for (int64_t i = 0; i < k; ++i) {
    input_ids_.push_back(config_.input_connection_ids[i]);
    matrices_[config_.input_connection_ids[i]] = config_.weight_matrices[i].get();
  }
  return true;
}

// Must agree with the cases of stage 1 in ComputeStage. RECTIFIED_LINEAR is not listed because
// ApplyRectifier already handles it at the end of stage 0.
int32_t DnnLayer::GetNumStages() const {
  switch (config_.activation) {
    case LOG_SOFTMAX:
    case SIGMOID:
    case TANH:
    case SOFTMAX:
      return 2;
    default:
      return 1;
  }
}

void DnnLayer::ComputeStage(int32_t stage, int32_t batch_count, const int32_t* active,
                            int32_t shard, int32_t n_shards, int32_t frame,
                            StatsRecorder* recorder) {
  CHECK(batch_count >= 0 && batch_count <= max_batch_size_);
  // Row and frame offsets are computed from these values without further tests, so a value out of
  // range stops here. A batch of 0 rows is allowed.
  CHECK(frame >= 0 && frame < std::max(frame_count_, frame_capacity_));
  if (stage == 0) {
    ComputeFirstStage(batch_count, active, shard, n_shards, frame, recorder);
    return;
  }
  if (stage != 1) LOG(FATAL) << "Unexpected stage index: " << stage;
  const int32_t width = config_.n_outputs;
  // The start of the whole buffer, not OutputAtFrame: the row functions also receive the frame,
  // the width and the maximum batch size to find their rows.
  float* out = output_.get();
  switch (config_.activation) {
    case LOG_SOFTMAX:
      ApplyLogSoftmax(batch_count, active, shard, n_shards, frame, width, max_batch_size_,
                      out, false, scratch_.get());
      break;
    case SOFTMAX:
      ApplyLogSoftmax(batch_count, active, shard, n_shards, frame, width, max_batch_size_,
                      out, true, scratch_.get());
      break;
    case SIGMOID:
      ApplySigmoid(batch_count, active, shard, n_shards, frame, width, max_batch_size_, out);
      break;
    case TANH:
      ApplyTanh(batch_count, active, shard, n_shards, frame, width, max_batch_size_, out);
      break;
    default:
      break;
  }
}

// Copies rather than adds, which also wipes the result of the previous call, so it must run before
// the products. Inactive rows are left as they were. With a width of 10, row 2 and j0 = 4, writing
// starts at offset 24.
void DnnLayer::AddBiases(int32_t batch_count, const int32_t* active, int32_t frame,
                         int32_t j0, int32_t m) {
  float* out = OutputAtFrame(frame);
  for (int32_t r = 0; r < batch_count; ++r) {
    if (!active[r]) continue;
    std::copy(config_.biases + j0, config_.biases + j0 + m,
              out + static_cast<int64_t>(r) * output_size_ + j0);
  }
}

// Must come after the last product, since clamping a partial sum changes the result: a bias of 1
// with products -3 and 4 sums to 2, but clamping after the -3 would give 4.
void DnnLayer::ApplyRectifier(int32_t batch_count, int32_t frame, int32_t j0, int32_t m) {
  if (config_.activation != RECTIFIED_LINEAR) return;
  float* out = OutputAtFrame(frame);
  for (int32_t r = 0; r < batch_count; ++r) {
    RectifyValues(out + static_cast<int64_t>(r) * output_size_ + j0, m);
  }
}

std::unique_ptr<FloatDnnLayer> FloatDnnLayer::Create(const DnnLayerConfig& config,
                                                     int32_t max_batch_size,
                                                     std::vector<Connection> connections,
                                                     int32_t layer_mode, int32_t frames,
                                                     int32_t id) {
  std::unique_ptr<FloatDnnLayer> layer(new FloatDnnLayer(
      config, max_batch_size, std::move(connections), layer_mode, frames, id));
  // The order matters: InitCopies walks matrices_, which InitDnn fills. If either fails, the
  // half-built layer is freed on return.
  if (!layer->InitDnn(TYPE_FLOAT) || !layer->InitCopies()) return nullptr;
  return layer;
}

bool FloatDnnLayer::InitCopies() {
  for (const auto& [id, matrix] : matrices_) {
    if (!copies_.Add(*matrix, input_size_, output_size_)) return false;
  }
  return true;
}

void FloatDnnLayer::AddProduct(const float* lhs, int32_t inner, const WeightMatrix& matrix,
                               int32_t batch_count, int32_t frame, int32_t j0, int32_t m,
                               StatsRecorder* recorder, int32_t kind, int32_t record_id) {
  AddFloatProduct(lhs, batch_count, inner, copies_.Of(matrix), output_size_, j0, m,
                  OutputAtFrame(frame), recorder, kind, record_id);
}

void FloatDnnLayer::ComputeFirstStage(int32_t batch_count, const int32_t* active,
                                      int32_t shard, int32_t n_shards, int32_t frame,
                                      StatsRecorder* recorder) {
  const ShardRange units = SplitShard(output_size_, shard, n_shards);
  // With more shards than output columns, such as 3 shards for 2 outputs, some have nothing to do.
  // The others write only their own columns, so shards do not touch each other's results.
  if (units.count == 0) return;
  AddBiases(batch_count, active, frame, units.begin, units.count);
  for (const auto& [id, buffer] : inputs_) {
    auto it = matrices_.find(id);
    // An input whose id has no weight matrix adds nothing and is not an error.
    if (it == matrices_.end()) continue;
    AddProduct(InputAtFrame(buffer, frame), input_size_, *it->second, batch_count, frame,
               units.begin, units.count, recorder, 12, id);
  }
  ApplyRectifier(batch_count, frame, units.begin, units.count);
}

std::unique_ptr<QuantizedDnnLayer> QuantizedDnnLayer::Create(
    const DnnLayerConfig& config, int32_t max_batch_size, std::vector<Connection> connections,
    int32_t layer_mode, int32_t frames, int32_t id) {
  std::unique_ptr<QuantizedDnnLayer> layer(new QuantizedDnnLayer(
      config, max_batch_size, std::move(connections), layer_mode, frames, id));
  if (!layer->InitDnn(TYPE_UINT8) || !layer->InitQuantized()) return nullptr;
  return layer;
}

bool QuantizedDnnLayer::InitQuantized() {
  const int64_t inputs = CheckedProduct({max_batch_size_, input_size_});
  // The element count must fit an int32_t; a negative one is refused as well. A count of 0 still
  // allocates one byte, so a null pointer can only mean that the allocation failed, which nothrow
  // reports without an exception.
  if (inputs < 0 || inputs > INT32_MAX) return false;
  quantized_input_.reset(new (std::nothrow) uint8_t[inputs > 0 ? inputs : 1]());
  product_ = AllocateFloats(CheckedProduct({max_batch_size_, output_size_}),
                            "the product buffer");
  if (!quantized_input_) LOG(ERROR) << "Failed to allocate the quantized input";
  return quantized_input_ && product_;
}

void QuantizedDnnLayer::AddQuantizedProduct(const float* x, int32_t inner,
                                            const WeightMatrix& matrix, int32_t batch_count,
                                            const int32_t* active, int32_t frame,
                                            uint8_t* codes) {
  // The qualification is needed: without it the name would find this member, which hides the free
  // function.
  tessel::AddQuantizedProduct(x, batch_count, inner, matrix, output_size_, active, codes,
                              product_.get(), OutputAtFrame(frame));
}

void QuantizedDnnLayer::ComputeFirstStage(int32_t batch_count, const int32_t* active,
                                          int32_t shard, int32_t n_shards, int32_t frame,
                                          StatsRecorder* recorder) {
  // Each input overwrites quantized_input_ and product_ in turn, so two shards working at once
  // would spoil each other's data. Of 4 shards, 0 to 2 return here and shard 3 computes all
  // columns.
  if (shard != n_shards - 1) return;
  AddBiases(batch_count, active, frame, 0, output_size_);
  for (const auto& [id, buffer] : inputs_) {
    auto it = matrices_.find(id);
    if (it == matrices_.end()) continue;
    AddQuantizedProduct(InputAtFrame(buffer, frame), input_size_, *it->second, batch_count,
                        active, frame, quantized_input_.get());
  }
  ApplyRectifier(batch_count, frame, 0, output_size_);
}

}  // namespace tessel
