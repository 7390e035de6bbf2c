// A running mean over a sliding window of whole blocks of samples, for the echo
// canceller's power figures (float) and the sliding-window correlation estimator
// (complex float). Keeps a running window sum corrected block by block and recomputes
// it exactly every |sum_recompute_rate| blocks to stop rounding drift. Constant work
// per value, no allocation after construction. Single-threaded.
#ifndef AUDIO_CONCH_ECHO_BLOCK_SLIDING_AVERAGE_H_
#define AUDIO_CONCH_ECHO_BLOCK_SLIDING_AVERAGE_H_

#include <complex>
#include <cstdint>

#include "audio/conch/common/circular_buffer.h"

namespace lumo_audio_conch {

template <typename T>
class BlockSlidingAverage {
 public:
  // |sum_recompute_rate| must be at least |blocks_per_window|.
  BlockSlidingAverage(int block_size, int blocks_per_window,
                      int sum_recompute_rate = 1000);

  void Add(T value);
  // The complex form also takes its two parts.
  template <typename U = T, typename = typename U::value_type>
  void Add(float real, float imag) {
    Add(U(real, imag));
  }

  // Mean over the stored blocks (all of the window once it has filled) and the block
  // in progress. Over no values at all it is 0.
  T GetAverage() const;

  // Empties the window; once the window has filled, the divisor stays the full
  // window, so the average rises from 0 again as blocks arrive.
  void Reset();

  // Sum of the stored blocks as kept incrementally.
  T window_sum() const { return window_sum_; }
  // Exact sum of the stored blocks, oldest first.
  T ExactWindowSum() const;

 private:
  bool window_full_ = false;
  int32_t sum_recompute_rate_;
  int32_t blocks_since_recompute_ = 0;
  int32_t block_size_;
  int32_t samples_in_block_ = 0;
  CircularBuffer<T> blocks_;
  T block_sum_ = T();
  T window_sum_ = T();
};

extern template class BlockSlidingAverage<float>;
extern template class BlockSlidingAverage<std::complex<float>>;

}  // namespace lumo_audio_conch

#endif  // AUDIO_CONCH_ECHO_BLOCK_SLIDING_AVERAGE_H_
