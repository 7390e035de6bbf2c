/*
 * Extends the float and the 8-bit dense layer with an auxiliary input that does not come from a
 * connection. The caller writes it into a buffer obtained from GetAuxiliaryInput, and the first
 * stage adds its product with a separate matrix to the biases and the connection products before
 * rectifying. Create constructs the object, initialises the dense part, checks the record and
 * allocates the buffers, and returns null when a step fails. The float variant divides output
 * units among shards, while the 8-bit one does all its work in the last shard. Growing the frame
 * buffer replaces the auxiliary buffer as well.
 */
#include "speech/tessel/engines/net/impl/neural_network_layers/dnn_with_aux_input_layer.h"

#include <algorithm>
#include <new>

#include "base/logging.h"
#include "speech/tessel/engines/net/impl/layer_checks.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/shard_split.h"
#include "speech/tessel/engines/net/logged_check.h"
#include "speech/tessel/engines/net/record_codec.h"

namespace tessel {
namespace {

// The record-level checks both variants make after the dense part is built.
bool CheckAuxConfig(const DnnWithAuxInputLayerConfig& config, int32_t storage_type) {
  {
    // The name config_ is part of the logged text of a failed check, so this alias makes the
    // message read like that of the dense layer: "config_.version > 1".
    const DnnWithAuxInputLayerConfig& config_ = config;
    TESSEL_CHECK_OR_RETURN(config_.version > 1, false);
  }
  // A single storage type is applied to the connection matrices and the auxiliary one, so the two
  // parts of the record have to agree.
  TESSEL_CHECK_OR_RETURN(config.weight_type == config.base_dnn.weight_type, false);
  // The matrix is shaped by the record's own n_outputs, the layer by the base's.
  TESSEL_CHECK_OR_RETURN(config.n_outputs == config.base_dnn.n_outputs, false);
  TESSEL_CHECK_OR_RETURN(config.n_auxiliary >= 0, false);
  // Without auxiliary values the matrix may be absent. Callers dereference it whenever n_auxiliary
  // is above 0, so for such a record a true result has to mean that it is there.
  if (config.n_auxiliary == 0 && !config.auxiliary_weight_matrix) return true;
  return CheckLayerMatrix(config.auxiliary_weight_matrix.get(), "auxiliary_weight_matrix",
                          storage_type,
                          CheckedProduct({config.n_auxiliary, config.base_dnn.n_outputs}));
}

// Frames the auxiliary buffer holds for a frame count: as the output buffer.
std::unique_ptr<float[]> NewAuxiliaryBuffer(int32_t frames, int32_t capacity,
                                            int32_t max_batch_size, int32_t n_auxiliary) {
  // Taking the larger of the two counts keeps a resize from going below the capacity already
  // reached. Four frames of 3 rows with 10 values need 120 floats. A negative product or one above
  // INT32_MAX is refused.
  int64_t count = CheckedProduct({std::max(frames, capacity), max_batch_size, n_auxiliary});
  if (count < 0 || count > INT32_MAX) {
    LOG(ERROR) << "Auxiliary input of " << count << " floats cannot be had";
    return nullptr;
  }
  // At least one float is allocated, so null means failure even when there are no auxiliary
  // values. The parentheses set the block to 0, and nothrow turns a failed allocation into null
  // instead of an exception.
  std::unique_ptr<float[]> block(new (std::nothrow) float[count > 0 ? count : 1]());
  if (!block) LOG(ERROR) << "Failed to allocate the auxiliary input";
  return block;
}

}  // namespace

FloatDnnWithAuxInputLayer::FloatDnnWithAuxInputLayer(
    const DnnWithAuxInputLayerConfig& config, int32_t max_batch_size,
    std::vector<Connection> connections, int32_t layer_mode, int32_t frames, int32_t id)
    : FloatDnnLayer(config.base_dnn, max_batch_size, std::move(connections), layer_mode,
                    frames, id),
      aux_config_(config) {}

std::unique_ptr<FloatDnnWithAuxInputLayer> FloatDnnWithAuxInputLayer::Create(
    const DnnWithAuxInputLayerConfig& config, int32_t max_batch_size,
    std::vector<Connection> connections, int32_t layer_mode, int32_t frames, int32_t id) {
  std::unique_ptr<FloatDnnWithAuxInputLayer> layer(new FloatDnnWithAuxInputLayer(
      config, max_batch_size, std::move(connections), layer_mode, frames, id));
  // The conditions run from left to right and stop at the first failure. CheckAuxConfig has to
  // come before the matrix is dereferenced below.
  if (!layer->InitDnn(TYPE_FLOAT) || !CheckAuxConfig(config, TYPE_FLOAT) ||
      !layer->InitCopies()) {
    return nullptr;
  }
  // The auxiliary matrix is entered with its own shape, n_auxiliary by n_outputs, since its row
  // count has nothing to do with the base's n_inputs.
  if (config.n_auxiliary > 0 &&
      !layer->copies_.Add(*config.auxiliary_weight_matrix, config.n_auxiliary,
                          config.base_dnn.n_outputs)) {
    return nullptr;
  }
  layer->auxiliary_input_ =
      NewAuxiliaryBuffer(frames, frames, max_batch_size, config.n_auxiliary);
  if (!layer->auxiliary_input_) return nullptr;
  return layer;
}

// Sets size to the number of values per row, not to the length of the buffer. The pointer is to
// row 0 of frame 0 and goes stale when OnFrameBufferResized replaces the block, so it must be
// fetched again after a resize.
float* FloatDnnWithAuxInputLayer::GetAuxiliaryInput(int32_t* size) {
  *size = aux_config_.n_auxiliary;
  return auxiliary_input_.get();
}

bool FloatDnnWithAuxInputLayer::OnFrameBufferResized(int32_t frames) {
  // The new block is allocated before the old one is given up, so a failure leaves the layer with
  // its previous buffer. Values already written are not carried over; the new block starts at 0.
  auto grown = NewAuxiliaryBuffer(frames, frame_capacity_, max_batch_size_,
                                  aux_config_.n_auxiliary);
  if (!grown) return false;
  auxiliary_input_ = std::move(grown);
  return true;
}

// Computes only the output units of its own shard, for all rows of the frame, so shards write to
// separate columns of the output.
void FloatDnnWithAuxInputLayer::ComputeFirstStage(int32_t batch_count,
                                                  const int32_t* active, int32_t shard,
                                                  int32_t n_shards, int32_t frame,
                                                  StatsRecorder* recorder) {
  const ShardRange units = SplitShard(output_size_, shard, n_shards);
  // With more shards than output units some shards have nothing to do.
  if (units.count == 0) return;
  AddBiases(batch_count, active, frame, units.begin, units.count);
  for (const auto& [id, buffer] : inputs_) {
    auto it = matrices_.find(id);
    // An input whose id has no weight matrix adds nothing to the sum.
    if (it == matrices_.end()) continue;
    AddProduct(InputAtFrame(buffer, frame), input_size_, *it->second, batch_count, frame,
               units.begin, units.count, recorder, 12, id);
  }
  const int32_t n_aux = aux_config_.n_auxiliary;
  if (n_aux > 0) {
    // Frames are spaced by the batch count of this call and not by the maximum, so the caller has
    // to pack its rows the same way. With 3 rows of 10 values, frame 2 starts at 60. The cast
    // makes the multiplication 64-bit.
    const float* aux =
        auxiliary_input_.get() + static_cast<int64_t>(frame) * batch_count * n_aux;
    AddProduct(aux, n_aux, *aux_config_.auxiliary_weight_matrix, batch_count, frame,
               units.begin, units.count, recorder, 13, -1);
  }
  // Clamping has to wait for the complete sum. With a bias of 1, a connection product of -3 and an
  // auxiliary product of 5 the result is 3; clamping before the auxiliary part would give 5.
  ApplyRectifier(batch_count, frame, units.begin, units.count);
}

QuantizedDnnWithAuxInputLayer::QuantizedDnnWithAuxInputLayer(
    const DnnWithAuxInputLayerConfig& config, int32_t max_batch_size,
    std::vector<Connection> connections, int32_t layer_mode, int32_t frames, int32_t id)
    : QuantizedDnnLayer(config.base_dnn, max_batch_size, std::move(connections), layer_mode,
                        frames, id),
      aux_config_(config) {}

std::unique_ptr<QuantizedDnnWithAuxInputLayer> QuantizedDnnWithAuxInputLayer::Create(
    const DnnWithAuxInputLayerConfig& config, int32_t max_batch_size,
    std::vector<Connection> connections, int32_t layer_mode, int32_t frames, int32_t id) {
  std::unique_ptr<QuantizedDnnWithAuxInputLayer> layer(new QuantizedDnnWithAuxInputLayer(
      config, max_batch_size, std::move(connections), layer_mode, frames, id));
  if (!layer->InitDnn(TYPE_UINT8) || !layer->InitQuantized() ||
      !CheckAuxConfig(config, TYPE_UINT8)) {
    return nullptr;
  }
  layer->auxiliary_input_ =
      NewAuxiliaryBuffer(frames, frames, max_batch_size, config.n_auxiliary);
  // The codes cover one frame only, for example 3 rows of 10 values in 30 bytes, because the first
  // stage codes the floats anew for each frame. First stages of different frames must therefore
  // not overlap.
  const int64_t codes = CheckedProduct({max_batch_size, config.n_auxiliary});
  if (!layer->auxiliary_input_ || codes < 0 || codes > INT32_MAX) return nullptr;
  layer->quantized_auxiliary_.reset(new (std::nothrow) uint8_t[codes > 0 ? codes : 1]());
  if (!layer->quantized_auxiliary_) {
    LOG(ERROR) << "Failed to allocate the quantized auxiliary input";
    return nullptr;
  }
  return layer;
}

float* QuantizedDnnWithAuxInputLayer::GetAuxiliaryInput(int32_t* size) {
  *size = aux_config_.n_auxiliary;
  return auxiliary_input_.get();
}

// Only the float buffer depends on the number of frames; the code buffer keeps its size. As in the
// float variant, a failed allocation leaves the old buffer in place and a successful one starts at
// 0.
bool QuantizedDnnWithAuxInputLayer::OnFrameBufferResized(int32_t frames) {
  auto grown = NewAuxiliaryBuffer(frames, frame_capacity_, max_batch_size_,
                                  aux_config_.n_auxiliary);
  if (!grown) return false;
  auxiliary_input_ = std::move(grown);
  return true;
}

void QuantizedDnnWithAuxInputLayer::ComputeFirstStage(int32_t batch_count,
                                                      const int32_t* active, int32_t shard,
                                                      int32_t n_shards, int32_t frame,
                                                      StatsRecorder* recorder) {
  // The last shard handles all output units, and the others return at once. The code buffers are
  // single blocks belonging to the layer, so only one shard may fill them.
  if (shard != n_shards - 1) return;
  AddBiases(batch_count, active, frame, 0, output_size_);
  for (const auto& [id, buffer] : inputs_) {
    auto it = matrices_.find(id);
    if (it == matrices_.end()) continue;
    // The connections take turns with the same code buffer, so its contents matter only during the
    // call. Unlike the float product, this one is given the active flags.
    AddQuantizedProduct(InputAtFrame(buffer, frame), input_size_, *it->second, batch_count,
                        active, frame, quantized_input_.get());
  }
  const int32_t n_aux = aux_config_.n_auxiliary;
  if (n_aux > 0) {
    const float* aux =
        auxiliary_input_.get() + static_cast<int64_t>(frame) * batch_count * n_aux;
    AddQuantizedProduct(aux, n_aux, *aux_config_.auxiliary_weight_matrix, batch_count, active,
                        frame, quantized_auxiliary_.get());
  }
  // Comes after the auxiliary product for the same reason as in the float variant, and covers the
  // full width because no other shard does.
  ApplyRectifier(batch_count, frame, 0, output_size_);
}

}  // namespace tessel
