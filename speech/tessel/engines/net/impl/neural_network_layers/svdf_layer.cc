/*
 * Runs a rank-limited filter layer one frame at a time, as stages that must be issued in ascending
 * order, with every shard of one stage finished before the next begins. activations_ carries the
 * data between them: stage 0 fills it with the projected input, stage 1 stores it in the memories
 * and seeds the output row with the biases, stage 2 overwrites it with the time-filtered sums, and
 * stage 3 adds those sums to the output. The float and 8-bit variants differ in stages 0 and 2 and
 * in their setup. Create validates the record first, and SetState must supply the state block
 * before a stage runs.
 */
#include "speech/tessel/engines/net/impl/neural_network_layers/svdf_layer.h"

#include <algorithm>
#include <cstring>
#include <limits>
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

SvdfLayer::SvdfLayer(const SvdfLayerConfig& config, int32_t max_batch_size,
                     std::vector<Connection> connections, int32_t layer_mode, int32_t frames,
                     int32_t id)
    : NeuralNetworkLayer(config.n_inputs, config.n_outputs, frames, layer_mode,
                         max_batch_size, id),
      config_(config) {
  connections_ = std::move(connections);
}

SvdfLayer::~SvdfLayer() = default;

// Validates the record and allocates the shared buffers, stopping at the first failure. Sizes are
// stored in members only after they pass the range checks, so the later index arithmetic can rely
// on them. Both Create functions call this before their own setup, which reads filters_ and
// memory_.
bool SvdfLayer::InitSvdf(int32_t storage_type) {
  if (!InitBase()) return false;
  TESSEL_CHECK_OR_RETURN(config_.version > 1, false);
  if (config_.activation < LINEAR || config_.activation > SOFTMAX) {
    LOG(ERROR) << "Check failed: false. Unexpected activation function: "
               << config_.activation;
    return false;
  }
  // A memory of no value would be written at index -1.
  TESSEL_CHECK_OR_RETURN(config_.memory_size >= 1, false);
  // Rank 0 is accepted: there are then no filters and no state, and the output before the
  // activation is just the biases.
  TESSEL_CHECK_OR_RETURN(config_.rank >= 0, false);
  const int64_t filters = CheckedProduct({config_.n_outputs, config_.rank});
  const int64_t state = CheckedProduct({max_batch_size_, filters, config_.memory_size});
  // The bound on the state keeps the int32 arithmetic in GetStateSize from overflowing. The
  // largest count allowed is 536870908 floats, and 536870908 * 4 + 15 is exactly 2147483647.
  if (filters < 0 || filters > std::numeric_limits<int32_t>::max() || state < 0 ||
      state > (std::numeric_limits<int32_t>::max() - 15) / 4) {
    LOG(ERROR) << "Check failed: state of " << state << " floats fits the state block";
    return false;
  }
  units_ = config_.n_outputs;
  filters_ = static_cast<int32_t>(filters);
  memory_ = config_.memory_size;
  state_floats_ = static_cast<int32_t>(state);
  const int64_t k = config_.n_input_connections;
  // The id array is checked against k here because the loop at the end of this method reads k
  // entries from it.
  if (!CheckLayerArray(config_.input_connection_ids, k, "input_connection_ids") ||
      !CheckLayerArray(config_.biases, config_.n_outputs, "biases") ||
      !CheckLayerMatrixGroup(config_.feature_weight_matrices, k, "feature_weight_matrices",
                             storage_type, CheckedProduct({filters, config_.n_inputs})) ||
      !CheckLayerMatrix(config_.time_weight_matrix.get(), "time_weight_matrix", storage_type,
                        CheckedProduct({filters, config_.memory_size}))) {
    return false;
  }
  // Sized for the full batch, so shards can write disjoint parts of one buffer.
  activations_ = AllocateFloats(CheckedProduct({max_batch_size_, filters}), "the activations");
  scratch_ = AllocateFloats(CheckedProduct({max_batch_size_, config_.n_outputs}),
                            "the softmax scratch");
  if (!activations_ || !scratch_) return false;
  for (int64_t i = 0; i < k; ++i) {
    input_ids_.push_back(config_.input_connection_ids[i]);
    // The map borrows pointers into the record, which is why the record must outlive the layer. If
    // an id occurs twice, the later matrix replaces the earlier one.
    feature_matrices_[config_.input_connection_ids[i]] =
        config_.feature_weight_matrices[i].get();
  }
  return true;
}

// Rounds the byte count up to whole 16-byte units. For example, 9 floats take 36 bytes, (36 + 15)
// / 16 gives 3, and the result is 48.
int32_t SvdfLayer::GetStateSize() const { return (state_floats_ * 4 + 15) / 16 * 16; }

// Keeps the pointer without taking ownership and clears the block at once, so attaching a block
// discards any history it held.
void SvdfLayer::SetState(uint8_t* state) {
  state_ = reinterpret_cast<float*>(state);
  ResetState();
}

void SvdfLayer::ResetState() {
  CHECK(state_ != nullptr);
  // Clears the rounded size, padding included, so the block must hold at least GetStateSize()
  // bytes.
  std::memset(state_, 0, GetStateSize());
  std::fill_n(output_.get(),
              int64_t{output_size_} * std::max(frame_count_, frame_capacity_) * max_batch_size_,
              0.0f);
}

void SvdfLayer::ResetState(int32_t index) {
  CHECK(0 <= index);
  CHECK(max_batch_size_ > index);
  CHECK(state_ != nullptr);
  // A batch row's filter memories are contiguous, so one fill starting at filter 0 clears them
  // without touching other rows.
  std::fill_n(Memory(index, 0), static_cast<int64_t>(filters_) * memory_, 0.0f);
  for (int32_t f = 0; f < std::max(frame_count_, frame_capacity_); ++f) {
    std::fill_n(OutputAtFrame(f) + static_cast<int64_t>(index) * output_size_, output_size_,
                0.0f);
  }
}

// LINEAR needs no fifth stage because SumRanks already leaves the finished values in the output.
int32_t SvdfLayer::GetNumStages() const { return config_.activation == LINEAR ? 4 : 5; }

// Dispatches one shard's part of one stage. Rows whose active entry is zero keep their memories
// and their output, since the stages that write these skip them.
void SvdfLayer::ComputeStage(int32_t stage, int32_t batch_count, const int32_t* active,
                             int32_t shard, int32_t n_shards, int32_t frame,
                             StatsRecorder* recorder) {
  CHECK(batch_count >= 0 && batch_count <= max_batch_size_);
  CHECK(frame >= 0 && frame < std::max(frame_count_, frame_capacity_));
  CHECK(state_ != nullptr);
  float* out = OutputAtFrame(frame);
  switch (stage) {
    case 0:
      ComputeFeatureActivations(batch_count, active, shard, n_shards, frame, recorder);
      return;
    case 1:
      PushActivationsToMemory(batch_count, active, shard, n_shards, frame);
      return;
    case 2:
      ApplyTimeFilters(batch_count, active, shard, n_shards, frame, recorder);
      return;
    case 3:
      SumRanks(batch_count, active, shard, n_shards, frame);
      return;
    // Stage 4 leaves this switch to reach the activation switch below; the other valid stages have
    // returned by then.
    case 4:
      break;
    default:
      LOG(FATAL) << "Unexpected stage index: " << stage;
  }
  switch (config_.activation) {
    case RECTIFIED_LINEAR: {
      CHECK(out != nullptr);
      // The rectifier is split by batch row, not by unit, so with a batch of one a single shard
      // does the work.
      const ShardRange rows = SplitShard(batch_count, shard, n_shards);
      for (int32_t b = rows.begin; b < rows.begin + rows.count; ++b) {
        if (!active[b]) continue;
        RectifyValues(out + static_cast<int64_t>(b) * output_size_, output_size_);
      }
      break;
    }
    case LOG_SOFTMAX:
    case SOFTMAX:
      // Both softmax kinds share this call; the flag tells it which one is wanted.
      ApplyLogSoftmax(batch_count, active, shard, n_shards, frame, output_size_,
                      max_batch_size_, output_.get(), config_.activation == SOFTMAX,
                      scratch_.get());
      break;
    case SIGMOID:
      ApplySigmoid(batch_count, active, shard, n_shards, frame, output_size_, max_batch_size_,
                   output_.get());
      break;
    case TANH:
      ApplyTanh(batch_count, active, shard, n_shards, frame, output_size_, max_batch_size_,
                output_.get());
      break;
    // LINEAR ends here, so an extra stage 4 call leaves its output unchanged.
    default:
      break;
  }
}

void SvdfLayer::PushActivationsToMemory(int32_t batch_count, const int32_t* active,
                                        int32_t shard, int32_t n_shards, int32_t frame) {
  // Only the last shard works here, because the shift below runs across filter borders and can't
  // be divided by filter.
  if (shard != n_shards - 1) return;
  float* out = OutputAtFrame(frame);
  for (int32_t b = 0; b < batch_count; ++b) {
    if (!active[b]) continue;
    const float* act = activations_.get() + static_cast<int64_t>(b) * filters_;
    // The row's memories lie end to end: one shift moves every filter's history back
    // one place (each last place takes the next filter's oldest value), then each last
    // place takes the new activation.
    float* memory = Memory(b, 0);
    const int64_t size = static_cast<int64_t>(filters_) * memory_;
    // With two filters and a memory of 3, the row 1 2 3 4 5 6 becomes 2 3 4 5 6 6. Writing
    // activations 7 and 8 into the last places then gives 2 3 7 5 6 8. The guard keeps size - 1
    // from going negative when there are no filters.
    if (size > 0) std::memmove(memory, memory + 1, sizeof(float) * (size - 1));
    for (int32_t f = 0; f < filters_; ++f) {
      // The newest value sits at the highest index, so the last time weight applies to the current
      // frame and the first to the oldest one.
      memory[static_cast<int64_t>(f) * memory_ + memory_ - 1] = act[f];
    }
    // Overwrites what the output row held before. SumRanks only adds, so without this copy it
    // would accumulate onto old output.
    std::copy_n(config_.biases, output_size_, out + static_cast<int64_t>(b) * output_size_);
  }
}

// Shards take separate ranges of units, so they write different output columns and need no
// locking.
void SvdfLayer::SumRanks(int32_t batch_count, const int32_t* active, int32_t shard,
                         int32_t n_shards, int32_t frame) {
  const ShardRange units = SplitShard(units_, shard, n_shards);
  if (units.count == 0) return;
  float* out = OutputAtFrame(frame);
  for (int32_t b = 0; b < batch_count; ++b) {
    if (!active[b]) continue;
    const float* act = activations_.get() + static_cast<int64_t>(b) * filters_;
    float* row = out + static_cast<int64_t>(b) * output_size_;
    // Rank by rank, so the inner loop runs over contiguous units; each unit still adds
    // its ranks in ascending order.
    for (int32_t j = 0, rank = config_.rank; j < rank; ++j) {
      // Filter j * units_ + u belongs to unit u. With 4 units and rank 2, unit 1 sums filters 1
      // and 5.
      const float* ranked = act + static_cast<int64_t>(j) * units_;
      for (int32_t u = units.begin; u < units.begin + units.count; ++u) row[u] += ranked[u];
    }
  }
}

std::unique_ptr<FloatSvdfLayer> FloatSvdfLayer::Create(const SvdfLayerConfig& config,
                                                       int32_t max_batch_size,
                                                       std::vector<Connection> connections,
                                                       int32_t layer_mode, int32_t frames,
                                                       int32_t id) {
  // Uses new because the inherited constructor is protected, which puts it out of reach of
  // std::make_unique.
  std::unique_ptr<FloatSvdfLayer> layer(new FloatSvdfLayer(
      config, max_batch_size, std::move(connections), layer_mode, frames, id));
  if (!layer->InitSvdf(TYPE_FLOAT)) return nullptr;
  // The copies must be complete before the first frame, since stage 0 looks up each matrix through
  // copies_.
  for (const auto& [id, matrix] : layer->feature_matrices_) {
    if (!layer->copies_.Add(*matrix, layer->input_size_, layer->filters_)) return nullptr;
  }
  return layer;
}

// Splits the work by filter and adds up the products of the connected inputs. Inactive rows are
// projected too, but the next stage doesn't store their values.
void FloatSvdfLayer::ComputeFeatureActivations(int32_t batch_count, const int32_t* active,
                                               int32_t shard, int32_t n_shards,
                                               int32_t frame, StatsRecorder* recorder) {
  const ShardRange filters = SplitShard(filters_, shard, n_shards);
  if (filters.count == 0) return;
  float* act = activations_.get();
  for (int32_t b = 0; b < batch_count; ++b) {
    // Clears just this shard's filters, as the products below are added and other shards may be
    // writing the rest of the row.
    std::fill_n(act + static_cast<int64_t>(b) * filters_ + filters.begin, filters.count, 0.0f);
  }
  for (const auto& [id, buffer] : inputs_) {
    auto it = feature_matrices_.find(id);
    // An input without a feature matrix contributes nothing.
    if (it == feature_matrices_.end()) continue;
    AddFloatProduct(InputAtFrame(buffer, frame), batch_count, input_size_,
                    copies_.Of(*it->second), filters_, filters.begin, filters.count, act,
                    recorder, 14, id);
  }
}

// Replaces each active row's activations with its time-filtered sums. Overwriting is possible
// because stage 1 has already copied the activations into the memories.
void FloatSvdfLayer::ApplyTimeFilters(int32_t batch_count, const int32_t* active,
                                      int32_t shard, int32_t n_shards, int32_t frame,
                                      StatsRecorder* recorder) {
  // Batch rows and filters form one flat range, so a shard can start and end in the middle of a
  // batch row, and a batch of one is still divided.
  const ShardRange rows = SplitShard(batch_count * filters_, shard, n_shards);
  // Also keeps the division by filters_ below from being reached when the rank is 0.
  if (rows.count == 0) return;
  const float* t = config_.time_weight_matrix->values<float>();
  const bool by_filter = config_.time_weight_matrix->layout == LAYOUT_TRANSPOSED;
  float* act = activations_.get();
  for (int32_t row = rows.begin; row < rows.begin + rows.count;) {
    const int32_t b = row / filters_, f = row % filters_;
    // The rest of this batch row's filters within the shard.
    const int32_t count = std::min(filters_ - f, rows.begin + rows.count - row);
    if (active[b]) {
      if (by_filter) {
        // Each filter's weights and memory are contiguous: dot products of rows.
        RowDotProducts(t + static_cast<int64_t>(f) * memory_, memory_, Memory(b, f), memory_,
                       count, memory_, act + row);
      } else {
        // In this layout the weights of one filter lie filters_ apart, so they are read with a
        // stride.
        for (int32_t i = f; i < f + count; ++i) {
          const float* memory = Memory(b, i);
          float sum = 0;
          for (int32_t m = 0; m < memory_; ++m)
            sum += t[static_cast<int64_t>(m) * filters_ + i] * memory[m];
          act[static_cast<int64_t>(b) * filters_ + i] = sum;
        }
      }
    }
    row += count;
  }
  if (recorder) RecordRange(recorder, 15, act + rows.begin, rows.count, -1);
}

std::unique_ptr<QuantizedSvdfLayer> QuantizedSvdfLayer::Create(
    const SvdfLayerConfig& config, int32_t max_batch_size, std::vector<Connection> connections,
    int32_t layer_mode, int32_t frames, int32_t id) {
  std::unique_ptr<QuantizedSvdfLayer> layer(new QuantizedSvdfLayer(
      config, max_batch_size, std::move(connections), layer_mode, frames, id));
  if (!layer->InitSvdf(TYPE_UINT8) || !layer->InitQuantized()) return nullptr;
  return layer;
}

// Runs after InitSvdf, whose filters_ and memory_ size these buffers.
bool QuantizedSvdfLayer::InitQuantized() {
  const int64_t weights = CheckedProduct({filters_, memory_});
  time_weights_ = AllocateFloats(weights, "the time weights");
  product_ = AllocateFloats(CheckedProduct({max_batch_size_, filters_}), "the product buffer");
  gather_ = AllocateFloats(memory_, "the gather buffer");
  const int64_t inputs = CheckedProduct({max_batch_size_, input_size_});
  if (!time_weights_ || !product_ || !gather_ || inputs < 0 || inputs > INT32_MAX) {
    return false;
  }
  // Allocates at least one byte, and reports failure as a null pointer instead of an exception so
  // that Create can return null.
  input_codes_.reset(new (std::nothrow) uint8_t[inputs > 0 ? inputs : 1]());
  if (!input_codes_) {
    LOG(ERROR) << "Failed to allocate the quantized input";
    return false;
  }
  const WeightMatrix& t = *config_.time_weight_matrix;
  if (weights > 0) {
    // Values keep their stored order, so ApplyTimeFilters still has to consult the layout.
    DequantizeValues(t.values<uint8_t>(), static_cast<int>(weights), time_weights_.get(),
                     t.quantization_type, t.range_min, t.range_max);
  }
  return true;
}

void QuantizedSvdfLayer::ComputeFeatureActivations(int32_t batch_count, const int32_t* active,
                                                   int32_t shard, int32_t n_shards,
                                                   int32_t frame, StatsRecorder* recorder) {
  // The last shard handles the whole batch, because input_codes_ and product_ are single buffers
  // that concurrent shards would overwrite.
  if (shard != n_shards - 1) return;
  float* act = activations_.get();
  std::fill_n(act, static_cast<int64_t>(batch_count) * filters_, 0.0f);
  for (const auto& [id, buffer] : inputs_) {
    auto it = feature_matrices_.find(id);
    if (it == feature_matrices_.end()) continue;
    AddQuantizedProduct(InputAtFrame(buffer, frame), batch_count, input_size_, *it->second,
                        filters_, active, input_codes_.get(), product_.get(), act);
  }
}

void QuantizedSvdfLayer::ApplyTimeFilters(int32_t batch_count, const int32_t* active,
                                          int32_t shard, int32_t n_shards, int32_t frame,
                                          StatsRecorder* recorder) {
  // One shard only, as gather_ is a single buffer reused for each filter.
  if (shard != n_shards - 1) return;
  const bool by_filter = config_.time_weight_matrix->layout == LAYOUT_TRANSPOSED;
  float* act = activations_.get();
  for (int32_t b = 0; b < batch_count; ++b) {
    float* row = act + static_cast<int64_t>(b) * filters_;
    if (!active[b]) {
      // Inactive rows are zeroed here, whereas the float variant leaves their activations as they
      // were.
      std::fill_n(row, filters_, 0.0f);
      continue;
    }
    for (int32_t f = 0; f < filters_; ++f) {
      const float* w;
      if (by_filter) {
        w = time_weights_.get() + static_cast<int64_t>(f) * memory_;
      } else {
        for (int32_t m = 0; m < memory_; ++m) {
          // Collects one filter's strided weights into a contiguous run, so the summing loop below
          // serves both layouts.
          gather_[m] = time_weights_[static_cast<int64_t>(m) * filters_ + f];
        }
        w = gather_.get();
      }
      const float* memory = Memory(b, f);
      float sum = 0;
      int32_t m = 0;
      // Sums in blocks of eight, then the remainder: a memory of 19 takes two blocks and three
      // single steps. Floating-point addition depends on grouping, so changing the block size can
      // change the last bits of the result.
      for (; m + 8 <= memory_; m += 8) {
        float block = 0;
        for (int32_t i = 0; i < 8; ++i) block += w[m + i] * memory[m + i];
        sum += block;
      }
      for (; m < memory_; ++m) sum += w[m] * memory[m];
      row[f] = sum;
    }
  }
}

}  // namespace tessel
