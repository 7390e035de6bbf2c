/*
 * Sums values into blocks and folds each finished block into a window sum by adding it and
 * subtracting the block it displaces. The ring is kept full, with zeros standing for blocks not
 * yet seen, so its oldest entry is what leaves next. Until the window fills,
 * blocks_since_recompute_ also serves as the number of stored blocks.
 */
#include "audio/conch/echo/block_sliding_average.h"

#include "base/logging.h"

namespace lumo_audio_conch {

template <typename T>
BlockSlidingAverage<T>::BlockSlidingAverage(int block_size, int blocks_per_window,
                                            int sum_recompute_rate)
    : sum_recompute_rate_(sum_recompute_rate),
      block_size_(block_size),
      blocks_(static_cast<uint32_t>(blocks_per_window)) {
  // With a lower rate the counter would restart before reaching the window length, and
  // window_full_ would never be set.
  CHECK(sum_recompute_rate >= blocks_per_window);
  CHECK(block_size > 0);
  CHECK(blocks_per_window > 0);
  for (int i = 0; i < blocks_per_window; ++i) blocks_.push(T());
}

template <typename T>
void BlockSlidingAverage<T>::Add(T value) {
  block_sum_ += value;
  if (++samples_in_block_ < block_size_) return;
  samples_in_block_ = 0;
  // Must come before the push, which overwrites blocks_[0].
  window_sum_ += block_sum_ - blocks_[0];
  blocks_.push(block_sum_);
  ++blocks_since_recompute_;
  if (blocks_since_recompute_ >= static_cast<int32_t>(blocks_.capacity())) {
    window_full_ = true;
  }
  block_sum_ = T();
  if (blocks_since_recompute_ >= sum_recompute_rate_) {
    VLOG(1) << "Recomputing sum of past blocks.";
    window_sum_ = ExactWindowSum();
    blocks_since_recompute_ = 0;
  }
}

template <typename T>
T BlockSlidingAverage<T>::ExactWindowSum() const {
  T sum = T();
  for (uint32_t k = 0; k < blocks_.size(); ++k) sum += blocks_[k];
  return sum;
}

template <typename T>
T BlockSlidingAverage<T>::GetAverage() const {
  // Before the window fills, two finished blocks of 4 and 3 loose samples give a divisor of 11.
  const uint32_t blocks =
      window_full_ ? blocks_.capacity() : static_cast<uint32_t>(blocks_since_recompute_);
  const uint32_t count =
      static_cast<uint32_t>(samples_in_block_) + blocks * static_cast<uint32_t>(block_size_);
  // An average of nothing is 0 rather than 0/0, so the power figures built on it
  // stay finite before the first value.
  if (count == 0) return T();
  return (window_sum_ + block_sum_) / T(static_cast<float>(count));
}

template <typename T>
void BlockSlidingAverage<T>::Reset() {
  samples_in_block_ = 0;
  blocks_since_recompute_ = 0;
  block_sum_ = T();
  window_sum_ = T();
  const uint32_t n = blocks_.capacity();
  // Pushes zeros rather than calling clear(), since Add needs a full ring.
  for (uint32_t i = 0; i < n; ++i) blocks_.push(T());
}

template class BlockSlidingAverage<float>;
template class BlockSlidingAverage<std::complex<float>>;

}  // namespace lumo_audio_conch
