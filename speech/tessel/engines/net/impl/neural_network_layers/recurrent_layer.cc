/*
 * Computes, for each frame, the biases plus the weighted inputs plus the weighted output of the
 * previous frame, optionally rectified. Stage 0 writes this to the output buffer while reading
 * state_; stage 1 copies the finished rows into state_ for the next frame. All shards of stage 0
 * must be done before stage 1 starts, and frames must run in sequence, or the recurrent product
 * reads the wrong history. The float variant splits stage 0 by output units, while the 8-bit one
 * does it all in the last shard. The state block comes from the caller through SetState, which
 * must precede any computation.
 */
#include "speech/tessel/engines/net/impl/neural_network_layers/recurrent_layer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "base/logging.h"
#include "speech/tessel/engines/net/impl/layer_checks.h"
#include "speech/tessel/engines/net/impl/matrix_product.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/layer_products.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/shard_split.h"
#include "speech/tessel/engines/net/logged_check.h"
#include "speech/tessel/engines/net/record_codec.h"

namespace tessel {

RecurrentLayer::RecurrentLayer(const RecurrentLayerConfig& config, int32_t max_batch_size,
                               std::vector<Connection> connections, int32_t layer_mode,
                               int32_t frames, int32_t id)
    : NeuralNetworkLayer(config.n_inputs, config.n_outputs, frames, layer_mode,
                         max_batch_size, id),
      config_(config) {
  connections_ = std::move(connections);
}

RecurrentLayer::~RecurrentLayer() = default;

// Checks the record before anything reads its arrays, so the loop at the end can index ids and
// matrices freely. storage_type is the one weight format the calling variant can multiply; a
// record in another format is refused. On false the Create functions drop the layer.
bool RecurrentLayer::InitRecurrent(int32_t storage_type) {
  if (!InitBase()) return false;
  TESSEL_CHECK_OR_RETURN(config_.version > 1, false);
  TESSEL_CHECK_OR_RETURN(
      config_.activation == ActivationFunctionType::LINEAR ||
          config_.activation == ActivationFunctionType::RECTIFIED_LINEAR,
      false);
  // The state is reported in bytes (rounded up to 16) as an int32.
  const int64_t floats = CheckedProduct({max_batch_size_, config_.n_outputs});
  // The bound is 536870908 floats. At that size floats * 4 + 15 is exactly the largest int32, so
  // the rounding in GetStateSize cannot overflow. A negative product is refused as well.
  if (floats < 0 || floats > (std::numeric_limits<int32_t>::max() - 15) / 4) {
    LOG(ERROR) << "Check failed: state of " << floats << " floats fits the state block";
    return false;
  }
  state_floats_ = static_cast<int32_t>(floats);
  const int64_t k = config_.n_input_connections;
  if (!CheckLayerArray(config_.input_connection_ids, k, "input_connection_ids") ||
      !CheckLayerArray(config_.biases, config_.n_outputs, "biases") ||
      !CheckLayerMatrixGroup(config_.weight_matrices, k, "weight_matrices", storage_type,
                             CheckedProduct({config_.n_inputs, config_.n_outputs})) ||
      !CheckLayerMatrix(config_.recurrent_weight_matrix.get(), "recurrent_weight_matrix",
                        storage_type, CheckedProduct({config_.n_outputs, config_.n_outputs}))) {
    return false;
  }
  // The map holds raw pointers to matrices owned by the record, which must stay alive as long as
  // the layer. Stage 0 uses it to find the matrix for an input id.
  for (int64_t i = 0; i < k; ++i) {
    input_ids_.push_back(config_.input_connection_ids[i]);
    matrices_[config_.input_connection_ids[i]] = config_.weight_matrices[i].get();
  }
  return true;
}

// Bytes rounded up to a multiple of 16: 10 floats take 40 bytes and are reported as 48.
int32_t RecurrentLayer::GetStateSize() const { return (state_floats_ * 4 + 15) / 16 * 16; }

// Keeps the pointer without taking ownership and clears the block at once, so the caller may pass
// uninitialized memory but cannot restore a saved state this way. The block needs GetStateSize()
// bytes.
void RecurrentLayer::SetState(uint8_t* state) {
  state_ = reinterpret_cast<float*>(state);
  ResetState();
}

// Clears the outputs along with the state, over the larger of the current frame count and the
// capacity, so no frame keeps old values. The product starts in 64 bits so that it does not
// overflow int32.
void RecurrentLayer::ResetState() {
  CHECK(state_ != nullptr);
  std::memset(state_, 0, GetStateSize());
  std::fill_n(output_.get(),
              int64_t{output_size_} * std::max(frame_count_, frame_capacity_) * max_batch_size_,
              0.0f);
}

// Clears one batch row and leaves the others running. With 4 outputs, index 1 covers floats 4 to 7
// of the state and of each frame's output.
void RecurrentLayer::ResetState(int32_t index) {
  CHECK(0 <= index);
  CHECK(max_batch_size_ > index);
  CHECK(state_ != nullptr);
  std::fill_n(state_ + static_cast<int64_t>(index) * output_size_, output_size_, 0.0f);
  for (int32_t f = 0; f < std::max(frame_count_, frame_capacity_); ++f) {
    std::fill_n(OutputAtFrame(f) + static_cast<int64_t>(index) * output_size_, output_size_,
                0.0f);
  }
}

// Stage 0 computes the output and stage 1 saves it as the state. A bad batch count, frame, stage
// or unset state ends the process, since the code below indexes buffers with these values
// unchecked.
void RecurrentLayer::ComputeStage(int32_t stage, int32_t batch_count, const int32_t* active,
                                  int32_t shard, int32_t n_shards, int32_t frame,
                                  StatsRecorder* recorder) {
  CHECK(batch_count >= 0 && batch_count <= max_batch_size_);
  CHECK(frame >= 0 && frame < std::max(frame_count_, frame_capacity_));
  CHECK(state_ != nullptr);
  if (stage == 0) {
    ComputeFirstStage(batch_count, active, shard, n_shards, frame, recorder);
  } else if (stage == 1) {
    StoreHiddenState(batch_count, active, shard, n_shards, frame);
  } else {
    LOG(FATAL) << "Unexpected stage index: " << stage;
  }
}

// Splits by batch rows, unlike the float stage 0, which splits by units; each shard copies whole
// rows, so no two write the same state.
void RecurrentLayer::StoreHiddenState(int32_t batch_count, const int32_t* active,
                                      int32_t shard, int32_t n_shards, int32_t frame) {
  const ShardRange rows = SplitShard(batch_count, shard, n_shards);
  const float* out = OutputAtFrame(frame);
  for (int32_t b = rows.begin; b < rows.begin + rows.count; ++b) {
    // An inactive row keeps its earlier state and resumes from it when it is active again.
    if (!active[b]) continue;
    std::copy_n(out + static_cast<int64_t>(b) * output_size_, output_size_,
                state_ + static_cast<int64_t>(b) * output_size_);
  }
}

// Overwrites units j0 to j0 + m - 1 instead of adding to them, which is what starts a new sum. It
// has to run before any product is added to the same units.
void RecurrentLayer::SetBiases(int32_t batch_count, const int32_t* active, float* out,
                               int32_t j0, int32_t m) {
  for (int32_t b = 0; b < batch_count; ++b) {
    if (!active[b]) continue;
    std::copy_n(config_.biases + j0, m, out + static_cast<int64_t>(b) * output_size_ + j0);
  }
}

// Must come after the last product, since clamping a partial sum would change the result. For a
// linear activation, the only other one InitRecurrent admits, there is nothing to do.
void RecurrentLayer::Rectify(int32_t batch_count, float* out, int32_t j0, int32_t m) {
  if (config_.activation != RECTIFIED_LINEAR) return;
  for (int32_t b = 0; b < batch_count; ++b) {
    RectifyValues(out + static_cast<int64_t>(b) * output_size_ + j0, m);
  }
}

std::unique_ptr<FloatRecurrentLayer> FloatRecurrentLayer::Create(
    const RecurrentLayerConfig& config, int32_t max_batch_size,
    std::vector<Connection> connections, int32_t layer_mode, int32_t frames, int32_t id) {
  std::unique_ptr<FloatRecurrentLayer> layer(new FloatRecurrentLayer(
      config, max_batch_size, std::move(connections), layer_mode, frames, id));
  if (!layer->InitRecurrent(TYPE_FLOAT)) return nullptr;
  // Registers each matrix with its input and output sizes. ComputeFirstStage looks matrices up
  // through copies_.Of, so a matrix used there has to be added here first.
  for (const auto& [id, matrix] : layer->matrices_) {
    if (!layer->copies_.Add(*matrix, layer->input_size_, layer->output_size_)) return nullptr;
  }
  if (!layer->copies_.Add(*config.recurrent_weight_matrix, layer->output_size_,
                          layer->output_size_)) {
    return nullptr;
  }
  return layer;
}

void FloatRecurrentLayer::ComputeFirstStage(int32_t batch_count, const int32_t* active,
                                            int32_t shard, int32_t n_shards, int32_t frame,
                                            StatsRecorder* recorder) {
  // Each shard fills its own range of output units for all rows, so shards can write the same
  // buffer without overlapping. When there are more shards than units, some get none and return.
  const ShardRange units = SplitShard(output_size_, shard, n_shards);
  if (units.count == 0) return;
  float* out = OutputAtFrame(frame);
  SetBiases(batch_count, active, out, units.begin, units.count);
  // A connected input whose id has no matrix in the record contributes nothing.
  for (const auto& [id, buffer] : inputs_) {
    auto it = matrices_.find(id);
    if (it == matrices_.end()) continue;
    AddFloatProduct(InputAtFrame(buffer, frame), batch_count, input_size_,
                    copies_.Of(*it->second), output_size_, units.begin, units.count, out,
                    recorder, 17, id);
  }
  // state_ holds the previous frame's output and is read in full by each shard, even though the
  // shard writes only its own units.
  AddFloatProduct(state_, batch_count, output_size_,
                  copies_.Of(*config_.recurrent_weight_matrix), output_size_, units.begin,
                  units.count, out, recorder, 18, -1);
  Rectify(batch_count, out, units.begin, units.count);
}

std::unique_ptr<QuantizedRecurrentLayer> QuantizedRecurrentLayer::Create(
    const RecurrentLayerConfig& config, int32_t max_batch_size,
    std::vector<Connection> connections, int32_t layer_mode, int32_t frames, int32_t id) {
  std::unique_ptr<QuantizedRecurrentLayer> layer(new QuantizedRecurrentLayer(
      config, max_batch_size, std::move(connections), layer_mode, frames, id));
  // The order matters: InitQuantized sizes its buffers from values that InitRecurrent has checked.
  if (!layer->InitRecurrent(TYPE_UINT8) || !layer->InitQuantized()) return nullptr;
  return layer;
}

// Allocates scratch space for the whole batch: one product buffer shared by all multiplications,
// and separate code rows for inputs and state. Empty sizes still get one element, so a null
// pointer means that allocation failed.
bool QuantizedRecurrentLayer::InitQuantized() {
  product_ = AllocateFloats(CheckedProduct({max_batch_size_, output_size_}),
                            "the product buffer");
  const int64_t inputs = CheckedProduct({max_batch_size_, input_size_});
  const int64_t states = CheckedProduct({max_batch_size_, output_size_});
  if (inputs < 0 || inputs > INT32_MAX || states < 0 || states > INT32_MAX) return false;
  input_codes_.reset(new (std::nothrow) uint8_t[inputs > 0 ? inputs : 1]());
  state_codes_.reset(new (std::nothrow) uint8_t[states > 0 ? states : 1]());
  if (!input_codes_ || !state_codes_) LOG(ERROR) << "Failed to allocate the quantized rows";
  return product_ && input_codes_ && state_codes_;
}

void QuantizedRecurrentLayer::ComputeFirstStage(int32_t batch_count, const int32_t* active,
                                                int32_t shard, int32_t n_shards,
                                                int32_t frame, StatsRecorder* recorder) {
  // The scratch buffers are shared by the whole layer, so a single shard does all the work and the
  // rest return at once. The result is therefore the same for any shard count.
  if (shard != n_shards - 1) return;
  float* out = OutputAtFrame(frame);
  SetBiases(batch_count, active, out, 0, output_size_);
  for (const auto& [id, buffer] : inputs_) {
    auto it = matrices_.find(id);
    if (it == matrices_.end()) continue;
    AddQuantizedProduct(InputAtFrame(buffer, frame), batch_count, input_size_, *it->second,
                        output_size_, active, input_codes_.get(), product_.get(), out);
  }
  // The state is coded into its own buffer, sized by outputs, because input_codes_ is sized by
  // inputs and may be smaller.
  AddQuantizedProduct(state_, batch_count, output_size_, *config_.recurrent_weight_matrix,
                      output_size_, active, state_codes_.get(), product_.get(), out);
  Rectify(batch_count, out, 0, output_size_);
}

}  // namespace tessel
