/*
 * Stores samples of several channels in rings and hands ranges of them out as flat arrays. Write
 * pushes into the rings, either straight through or as a halved sum and difference of two inputs.
 * Peek, PeekChannel and Flush copy a range to the start of each channel's linear buffer, so a read
 * overwrites what the previous read of that channel returned.
 */
#include "audio/conch/echo/multichannel_circular_buffer.h"

#include <algorithm>

#include "base/logging.h"

namespace lumo_audio_conch {

MultichannelCircularBuffer::MultichannelCircularBuffer(
    int num_channels, int capacity, EchoCancellerConfig::ChannelMapping channel_mapping)
    : channel_mapping_(channel_mapping) {
  CHECK(num_channels > 0);
  CHECK(capacity > 0);
  CHECK(num_channels == 2 ||
        channel_mapping != lumo_audio_conch::EchoCancellerConfig::SUM_DIFFERENCE)
      << "Sum-difference channel mapping is only supported for stereo "
      << "reference.";
  circular_buffers_.reserve(num_channels);
  linear_buffers_.resize(num_channels);
  linear_pointers_.resize(num_channels);
  for (int c = 0; c < num_channels; ++c) {
    circular_buffers_.emplace_back(static_cast<uint32_t>(capacity));
    // As long as the ring itself, so the largest readable range, size() samples, fits without
    // growing.
    linear_buffers_[c].assign(capacity, 0);
    linear_pointers_[c] = linear_buffers_[c].data();
  }
}

template <typename Ptr>
void MultichannelCircularBuffer::WriteImpl(const std::vector<Ptr>& channels, int n) {
  switch (channel_mapping_) {
    case EchoCancellerConfig::IDENTITY:
      // Surplus input channels are ignored; too few abort before anything is pushed.
      CHECK_GE(channels.size(), circular_buffers_.size());
      for (size_t c = 0; c < circular_buffers_.size(); ++c) {
        for (int i = 0; i < n; ++i) circular_buffers_[c].push(channels[c][i]);
      }
      break;
    case EchoCancellerConfig::SUM_DIFFERENCE:
      CHECK_GE(channels.size(), 2u);
      for (int i = 0; i < n; ++i) {
        // Halving first keeps the sum and the difference inside int32.
        const int32_t a = channels[0][i] / 2;
        const int32_t b = channels[1][i] / 2;
        // Division truncates toward zero: inputs -7 and 5 give a = -3 and b = 2, so -1 and -5 are
        // stored.
        circular_buffers_[0].push(a + b);
        circular_buffers_[1].push(a - b);
      }
      break;
    default:
      break;
  }
}

void MultichannelCircularBuffer::Write(const std::vector<const int32_t*>& channels,
                                       int n) {
  WriteImpl(channels, n);
}

void MultichannelCircularBuffer::Write(const std::vector<int32_t*>& channels, int n) {
  WriteImpl(channels, n);
}

const std::vector<int32_t*>& MultichannelCircularBuffer::Flush(int flush_size) {
  // size() looks at channel 0 alone, which speaks for the others because each write pushes n
  // samples into every ring.
  CHECK(flush_size <= size());
  for (size_t c = 0; c < circular_buffers_.size(); ++c) {
    circular_buffers_[c].CopyRange(0, flush_size, linear_pointers_[c]);
    circular_buffers_[c].Discard(flush_size);
  }
  return linear_pointers_;
}

int32_t* MultichannelCircularBuffer::PeekChannel(int channel, int begin, int end) {
  CHECK(channel < static_cast<int>(circular_buffers_.size()));
  circular_buffers_[channel].CopyRange(begin, end, linear_pointers_[channel]);
  return linear_pointers_[channel];
}

const std::vector<int32_t*>& MultichannelCircularBuffer::Peek(int begin, int end) {
  for (size_t c = 0; c < circular_buffers_.size(); ++c) {
    PeekChannel(static_cast<int>(c), begin, end);
  }
  return linear_pointers_;
}

void MultichannelCircularBuffer::SetCapacity(int capacity) {
  if (this->capacity() == capacity) return;
  CHECK(capacity > 0);
  for (size_t c = 0; c < circular_buffers_.size(); ++c) {
    CircularBuffer<int32_t> ring(static_cast<uint32_t>(capacity));
    const uint32_t keep =
        std::min(circular_buffers_[c].size(), static_cast<uint32_t>(capacity));
    // Index 0 is the oldest sample. With 12, 13, 14, 15 stored and a new capacity of 3, 15 is
    // dropped, whereas an overflowing Write drops from the old end.
    for (uint32_t k = 0; k < keep; ++k) ring.push(circular_buffers_[c][k]);
    circular_buffers_[c] = std::move(ring);
    linear_buffers_[c].resize(capacity, 0);
    // The resize may have moved the storage, so the pointer is taken again; pointers copied out
    // earlier may dangle from here on.
    linear_pointers_[c] = linear_buffers_[c].data();
  }
}

void MultichannelCircularBuffer::Clear() {
  for (auto& ring : circular_buffers_) ring.clear();
}

}  // namespace lumo_audio_conch
