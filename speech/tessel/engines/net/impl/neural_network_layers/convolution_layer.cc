/*
 * Validates a convolution record, allocates the working buffers and computes the layer in four
 * stages. Data moves from the delivered inputs to summed_, then through the filters into
 * filter_output_, and is pooled into the output frame; the 8-bit layer goes by way of patches_ and
 * patch_codes_ in between. The stages share these buffers without locking, so every shard of one
 * stage must finish before the next stage starts: a window or pooling group may span values that
 * several shards wrote. Inactive batch rows may pass through the middle stages, but pooling sets
 * their output to zero.
 */
#include "speech/tessel/engines/net/impl/neural_network_layers/convolution_layer.h"

#include <algorithm>
#include <new>

#include "base/logging.h"
#include "speech/tessel/engines/net/impl/layer_checks.h"
#include "speech/tessel/engines/net/impl/matrix_product.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/layer_products.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/shard_split.h"
#include "speech/tessel/engines/net/logged_check.h"
#include "speech/tessel/engines/net/record_codec.h"
#include "speech/tessel/utils/quantization_utils.h"

namespace tessel {

// Only stores its arguments. Everything that can fail waits for InitConvolution, so a layer is
// usable only after that has returned true.
ConvolutionLayer::ConvolutionLayer(const ConvolutionLayerConfig& config,
                                   int32_t max_batch_size, std::vector<Connection> connections,
                                   int32_t layer_mode, int32_t frames, int32_t id)
    : NeuralNetworkLayer(config.n_inputs, config.n_outputs, frames, layer_mode,
                         max_batch_size, id),
      config_(config) {
  connections_ = std::move(connections);
}

ConvolutionLayer::~ConvolutionLayer() = default;

// Checks the sizes first, then the arrays and the matrix, and allocates last, since each step
// relies on the one before. After false the layer is partly set up and Create discards it.
bool ConvolutionLayer::InitConvolution(int32_t storage_type) {
  if (!InitBase()) return false;
  const ConvolutionLayerConfig& c = config_;
  // The negative sizes must go first, because the sums, the remainder and the products below
  // assume counts of zero or more.
  TESSEL_CHECK_OR_RETURN(c.filter_dimension >= 0 && c.n_filters >= 0 && c.n_convolutions >= 0,
                         false);
  // Every window lies inside the input row.
  TESSEL_CHECK_OR_RETURN(
      int64_t{c.n_convolutions} + c.filter_dimension - 1 <= int64_t{c.n_inputs}, false);
  // Must come before the next check, which would otherwise divide by zero.
  TESSEL_CHECK_OR_RETURN(c.pooling_dimension >= 1, false);
  // Without a remainder, the pooling groups cover the windows of a batch row exactly and never
  // reach into the next row.
  TESSEL_CHECK_OR_RETURN(c.n_convolutions % c.pooling_dimension == 0, false);
  // With 8 windows, pooling by 2 and 4 filters, n_outputs must be 8 / 2 * 4 = 16. The product is
  // taken in 64 bits so that it cannot overflow.
  TESSEL_CHECK_OR_RETURN(
      int64_t{c.n_outputs} == int64_t{c.n_convolutions / c.pooling_dimension} * c.n_filters,
      false);
  fd_ = c.filter_dimension;
  nf_ = c.n_filters;
  nc_ = c.n_convolutions;
  pd_ = c.pooling_dimension;
  const int64_t k = c.n_input_connections;
  if (!CheckLayerArray(c.input_connection_ids, k, "input_connection_ids") ||
      !CheckLayerArray(c.biases, nf_, "biases") ||
      !CheckLayerMatrix(c.filter_matrix.get(), "filter_matrix", storage_type,
                        CheckedProduct({nf_, fd_}))) {
    return false;
  }
  summed_ = AllocateFloats(CheckedProduct({max_batch_size_, input_size_}), "the summed input");
  filter_output_ =
      AllocateFloats(CheckedProduct({max_batch_size_, nc_, nf_}), "the filter outputs");
  if (!summed_ || !filter_output_) return false;
  // The float product reads its windows in place from the summed rows; only the 8-bit
  // one, which codes every window value, needs them copied out.
  if (storage_type == TYPE_UINT8) {
    patches_ = AllocateFloats(CheckedProduct({max_batch_size_, nc_, fd_}), "the patches");
    if (!patches_) return false;
  }
  // These are the ids whose buffers must have been delivered before AllInputsReady reports true.
  for (int64_t i = 0; i < k; ++i) input_ids_.push_back(c.input_connection_ids[i]);
  return true;
}

void ConvolutionLayer::ComputeStage(int32_t stage, int32_t batch_count, const int32_t* active,
                                    int32_t shard, int32_t n_shards, int32_t frame,
                                    StatsRecorder* recorder) {
  // The buffers hold max_batch_size_ rows, so a larger count would run past their end.
  CHECK(batch_count >= 0 && batch_count <= max_batch_size_);
  // The larger of the two counts is the limit because the output buffer keeps its capacity when
  // the frame count shrinks: with capacity 4 and count 2, frame 3 is still inside it.
  CHECK(frame >= 0 && frame < std::max(frame_count_, frame_capacity_));
  switch (stage) {
    case 0:
      SumInputs(batch_count, shard, n_shards, frame);
      break;
    case 1:
      ExtractPatches(batch_count, active, shard, n_shards);
      break;
    case 2:
      ApplyFilters(batch_count, active, shard, n_shards, recorder);
      break;
    case 3:
      PoolOutputs(batch_count, active, shard, n_shards, frame);
      break;
    default:
      LOG(FATAL) << "Unexpected stage index: " << stage;
  }
}

// Splits the units of a row, not the batch rows: a shard given units 4 to 7 sums those four units
// in every batch row. Inactive rows are summed too.
void ConvolutionLayer::SumInputs(int32_t batch_count, int32_t shard, int32_t n_shards,
                                 int32_t frame) {
  const ShardRange units = SplitShard(input_size_, shard, n_shards);
  if (units.count == 0) return;
  for (int32_t b = 0; b < batch_count; ++b) {
    float* row = summed_.get() + int64_t{b} * input_size_ + units.begin;
    // Clearing first removes the previous frame's sums and leaves zeros when there are no inputs.
    std::fill_n(row, units.count, 0.0f);
    for (const auto& [id, buffer] : inputs_) {
      const float* x = InputAtFrame(buffer, frame) + int64_t{b} * input_size_ + units.begin;
      for (int32_t i = 0; i < units.count; ++i) row[i] += x[i];
    }
  }
}

// Copies window p of batch row b to slot b * nc_ + p. With 8 windows of 3 values, window 2 of row
// 1 starts at float (8 + 2) * 3 = 30. Slots of inactive rows keep their earlier contents.
void ConvolutionLayer::ExtractPatches(int32_t batch_count, const int32_t* active, int32_t shard,
                                      int32_t n_shards) {
  const ShardRange windows = SplitShard(nc_, shard, n_shards);
  if (windows.count == 0 || !patches_) return;
  for (int32_t b = 0; b < batch_count; ++b) {
    if (!active[b]) continue;
    const float* row = summed_.get() + int64_t{b} * input_size_;
    for (int32_t p = windows.begin; p < windows.begin + windows.count; ++p) {
      std::copy_n(row + p, fd_, patches_.get() + (int64_t{b} * nc_ + p) * fd_);
    }
  }
}

// Rows are numbered across the batch, so a range may begin and end inside a batch row. With nc_ =
// 8, r0 = 5 and count = 10, the loop handles rows 5 to 7 of batch row 0, then rows 8 to 14, which
// belong to batch row 1. An empty range never reaches the division by nc_.
void ConvolutionLayer::AddBiases(const int32_t* active, int32_t r0, int32_t count) {
  for (int32_t r = r0, end = r0 + count; r < end;) {
    // The rows of one batch row at a time.
    const int32_t b = r / nc_, rows = std::min(end, (b + 1) * nc_) - r;
    if (active[b]) {
      AddToRows(config_.biases, nf_, filter_output_.get() + int64_t{r} * nf_, nf_, rows);
    }
    r += rows;
  }
}

void ConvolutionLayer::PoolOutputs(int32_t batch_count, const int32_t* active, int32_t shard,
                                   int32_t n_shards, int32_t frame) {
  const int32_t groups = nc_ / pd_;
  // The unit of work is one pooling group, numbered across the batch, so no group is split between
  // shards.
  const ShardRange pooled = SplitShard(batch_count * groups, shard, n_shards);
  if (pooled.count == 0) return;
  float* out = OutputAtFrame(frame);
  const bool clip = config_.activation == CLIPPED_RECTIFIED_LINEAR;
  for (int32_t i = pooled.begin; i < pooled.begin + pooled.count; ++i) {
    const int32_t b = i / groups, g = i % groups;
    float* row = out + int64_t{b} * output_size_ + int64_t{g} * nf_;
    // Because groups * pd_ equals nc_, i * pd_ is already the right filter row. With nc_ = 8 and
    // pd_ = 2, i = 6 is group 2 of batch row 1 and starts at row 12 = 8 + 4.
    const float* first = filter_output_.get() + int64_t{i} * pd_ * nf_;
    // An inactive row pools zero rows, and since pooling starts from 0 its outputs become 0
    // whatever the filter stage left there.
    PoolRows(first, nf_, active[b] ? pd_ : 0, nf_, clip, row);
  }
}

std::unique_ptr<FloatConvolutionLayer> FloatConvolutionLayer::Create(
    const ConvolutionLayerConfig& config, int32_t max_batch_size,
    std::vector<Connection> connections, int32_t layer_mode, int32_t frames, int32_t id) {
  std::unique_ptr<FloatConvolutionLayer> layer(new FloatConvolutionLayer(
      config, max_batch_size, std::move(connections), layer_mode, frames, id));
  // The order matters: Add dereferences the filter matrix and needs fd_ and nf_, which are valid
  // only once InitConvolution has succeeded.
  if (!layer->InitConvolution(TYPE_FLOAT) ||
      !layer->copies_.Add(*config.filter_matrix, layer->fd_, layer->nf_)) {
    return nullptr;
  }
  return layer;
}

void FloatConvolutionLayer::ApplyFilters(int32_t batch_count, const int32_t* active,
                                         int32_t shard, int32_t n_shards,
                                         StatsRecorder* recorder) {
  const ShardRange rows = SplitShard(batch_count * nc_, shard, n_shards);
  if (rows.count == 0) return;
  // Window p of batch row b is units p to p + fd - 1 of summed row b: the windows of a
  // batch row are rows one float apart.
  float* out = filter_output_.get();
  for (int32_t r = rows.begin, end = rows.begin + rows.count; r < end;) {
    // A run stops at the end of a batch row because the spacing changes there. With 10 inputs and
    // 8 windows, window 7 of row 0 starts at float 7, but window 0 of row 1 starts at float 10.
    const int32_t b = r / nc_, p = r % nc_, count = std::min(nc_ - p, end - r);
    AddFloatProduct(summed_.get() + int64_t{b} * input_size_ + p, count, fd_,
                    copies_.Of(*config_.filter_matrix), nf_, 0, nf_, out + int64_t{r} * nf_,
                    nullptr, 0, 0, nf_, false, 1);
    r += count;
  }
  // Taken before AddBiases, so the recorded values are the bare filter products of this shard's
  // rows.
  if (recorder) {
    RecordRange(recorder, 16, out + int64_t{rows.begin} * nf_, int64_t{rows.count} * nf_, -1);
  }
  AddBiases(active, rows.begin, rows.count);
}

std::unique_ptr<QuantizedConvolutionLayer> QuantizedConvolutionLayer::Create(
    const ConvolutionLayerConfig& config, int32_t max_batch_size,
    std::vector<Connection> connections, int32_t layer_mode, int32_t frames, int32_t id) {
  std::unique_ptr<QuantizedConvolutionLayer> layer(new QuantizedConvolutionLayer(
      config, max_batch_size, std::move(connections), layer_mode, frames, id));
  if (!layer->InitConvolution(TYPE_UINT8)) return nullptr;
  const int64_t bytes = CheckedProduct({max_batch_size, layer->nc_, layer->fd_});
  // The limit keeps the value count within the int that ApplyFilters passes to QuantizeBatches, as
  // batch_count never exceeds max_batch_size.
  if (bytes < 0 || bytes > INT32_MAX) return nullptr;
  // The nothrow form returns null on failure, which lets Create report it by returning null.
  layer->patch_codes_.reset(new (std::nothrow) uint8_t[bytes > 0 ? bytes : 1]());
  if (!layer->patch_codes_) {
    LOG(ERROR) << "Failed to allocate the patch codes";
    return nullptr;
  }
  layer->transposed_ = config.filter_matrix->layout == LAYOUT_TRANSPOSED;
  return layer;
}

void QuantizedConvolutionLayer::ApplyFilters(int32_t batch_count, const int32_t* active,
                                             int32_t shard, int32_t n_shards,
                                             StatsRecorder* recorder) {
  // QuantizeBatches yields one lo and hi pair for all the patches, and the product needs that
  // pair, so a single shard does the whole batch. With one shard, shard 0 is also the last.
  if (shard != n_shards - 1) return;
  const int32_t rows = batch_count * nc_;
  const int64_t values = int64_t{rows} * fd_;
  float* out = filter_output_.get();
  // All-zero patches give all-zero products, so coding and multiplying are skipped. An empty batch
  // also takes this branch, and a NaN does not.
  if (std::all_of(patches_.get(), patches_.get() + values, [](float v) { return v == 0.0f; })) {
    std::fill_n(out, int64_t{rows} * nf_, 0.0f);
  } else {
    const WeightMatrix& w = *config_.filter_matrix;
    float lo, hi;
    // Fills patch_codes_ and sets lo and hi, which the product needs next to the matrix's own
    // range to turn codes back into floats.
    QuantizeBatches(patches_.get(), static_cast<int>(values), batch_count, active, 100.0f,
                    patch_codes_.get(), &lo, &hi, w.quantization_type);
    QuantizedMatMul(transposed_, false, false, nf_, w.range_min, w.range_max, lo, hi, rows, fd_,
                    w.values<uint8_t>(), patch_codes_.get(), out, w.quantization_type);
  }
  // Outside the branch because silent input still has to receive its biases.
  AddBiases(active, 0, rows);
}

}  // namespace tessel
