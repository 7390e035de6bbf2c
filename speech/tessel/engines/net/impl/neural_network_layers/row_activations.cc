/*
 * Applies log-softmax or softmax, the logistic and tanh in place to one frame's active rows. Each
 * function hands a per-row lambda to ForActiveRows, which picks the shard's rows, so shards may
 * run side by side on the same output buffer.
 */
#include "speech/tessel/engines/net/impl/neural_network_layers/row_activations.h"

#include <cmath>

#include "base/logging.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/shard_split.h"

namespace tessel {
namespace {

// Passes f the row's values, its index and the shard's first row. With 5 rows and 2 shards, shard
// 0 visits rows 0 to 2 and shard 1 rows 3 and 4; an empty range makes no call.
template <typename F>
void ForActiveRows(int32_t row_count, const int32_t* active, int32_t shard,
                   int32_t n_shards, int32_t frame, int32_t width, int32_t max_batch_size,
                   float* out, F f) {
  const ShardRange range = SplitShard(row_count, shard, n_shards);
  for (int32_t r = range.begin; r < range.begin + range.count; ++r) {
    if (!active[r]) continue;
    f(out + (static_cast<int64_t>(frame) * max_batch_size + r) * width, r, range.begin);
  }
}

}  // namespace

void ApplyLogSoftmax(int32_t row_count, const int32_t* active, int32_t shard,
                     int32_t n_shards, int32_t frame, int32_t width, int32_t max_batch_size,
                     float* out, bool exponentiate, float* scratch) {
  CHECK(out != nullptr);
  CHECK(scratch != nullptr);
  if (width < 1) return;
  ForActiveRows(row_count, active, shard, n_shards, frame, width, max_batch_size, out,
                [&](float* x, int32_t, int32_t first_row) {
                  // Shard ranges are disjoint, so the first row's index gives each shard a scratch
                  // row no other shard writes.
                  float* t = scratch + static_cast<int64_t>(first_row) * width;
                  float mx = -3.4028235e38f;
                  for (int32_t k = 0; k < width; ++k)
                    if (x[k] > mx) mx = x[k];
                  float sum = 0.0f;
                  for (int32_t k = 0; k < width; ++k) {
                    // Subtracting the maximum keeps every exponent at or below 0, so large values
                    // cannot overflow. For {1000, 1000} the terms are {1, 1}, the sum 2 and norm
                    // about 1000.693, which leaves -0.693 in each place, or 0.5 after
                    // exponentiating.
                    t[k] = std::exp(x[k] - mx);
                    sum += t[k];
                  }
                  const float norm = mx + std::log(sum);
                  for (int32_t k = 0; k < width; ++k) x[k] -= norm;
                  if (exponentiate)
                    for (int32_t k = 0; k < width; ++k) x[k] = std::exp(x[k]);
                });
}

void ApplySigmoid(int32_t row_count, const int32_t* active, int32_t shard, int32_t n_shards,
                  int32_t frame, int32_t width, int32_t max_batch_size, float* out) {
  CHECK(out != nullptr);
  ForActiveRows(row_count, active, shard, n_shards, frame, width, max_batch_size, out,
                [&](float* x, int32_t, int32_t) {
                  for (int32_t k = 0; k < width; ++k) x[k] = Sigmoid(x[k]);
                });
}

void ApplyTanh(int32_t row_count, const int32_t* active, int32_t shard, int32_t n_shards,
               int32_t frame, int32_t width, int32_t max_batch_size, float* out) {
  CHECK(out != nullptr);
  ForActiveRows(row_count, active, shard, n_shards, frame, width, max_batch_size, out,
                [&](float* x, int32_t, int32_t) {
                  for (int32_t k = 0; k < width; ++k) x[k] = Tanh(x[k]);
                });
}

}  // namespace tessel
