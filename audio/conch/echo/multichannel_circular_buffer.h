// Multichannel int32 sample storage of the echo canceller: one ring per channel,
// written together, read out into per-channel linear arrays whose pointers the caller
// may hand on until the next read or capacity change. Applies the reference channel
// mapping on write. Single-threaded; reads and writes never allocate, only
// SetCapacity does.
#ifndef AUDIO_CONCH_ECHO_MULTICHANNEL_CIRCULAR_BUFFER_H_
#define AUDIO_CONCH_ECHO_MULTICHANNEL_CIRCULAR_BUFFER_H_

#include <cstdint>
#include <vector>

#include "audio/conch/common/circular_buffer.h"
#include "audio/conch/echo/echo_canceller_config.h"

namespace lumo_audio_conch {

class MultichannelCircularBuffer {
 public:
  // |num_channels| > 0 and |capacity| > 0; SUM_DIFFERENCE needs exactly two channels.
  MultichannelCircularBuffer(int num_channels, int capacity,
                             EchoCancellerConfig::ChannelMapping channel_mapping);

  // Pushes |n| samples of each input channel (one pointer per channel).
  void Write(const std::vector<const int32_t*>& channels, int n);
  void Write(const std::vector<int32_t*>& channels, int n);

  // Removes the |flush_size| oldest samples of every channel into the start of its
  // linear buffer and returns the linear pointers.
  const std::vector<int32_t*>& Flush(int flush_size);

  // Copies samples begin .. end-1 of every channel (or of one) without removing them.
  const std::vector<int32_t*>& Peek(int begin, int end);
  int32_t* PeekChannel(int channel, int begin, int end);

  // Rebuilds the rings with capacity |capacity|, keeping the oldest samples that fit.
  void SetCapacity(int capacity);

  // Empties every channel.
  void Clear();

  int size() const { return static_cast<int>(circular_buffers_[0].size()); }
  int capacity() const { return static_cast<int>(circular_buffers_[0].capacity()); }
  bool empty() const { return circular_buffers_[0].empty(); }
  int num_channels() const { return static_cast<int>(circular_buffers_.size()); }
  const std::vector<int32_t*>& linear_pointers() const { return linear_pointers_; }

 private:
  template <typename Ptr>
  void WriteImpl(const std::vector<Ptr>& channels, int n);

  std::vector<CircularBuffer<int32_t>> circular_buffers_;
  std::vector<std::vector<int32_t>> linear_buffers_;
  std::vector<int32_t*> linear_pointers_;
  EchoCancellerConfig::ChannelMapping channel_mapping_;
};

}  // namespace lumo_audio_conch

#endif  // AUDIO_CONCH_ECHO_MULTICHANNEL_CIRCULAR_BUFFER_H_
