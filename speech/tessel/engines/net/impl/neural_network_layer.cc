/*
 * Implements what layers of every kind share: the zeroed output buffer, its replacement when the
 * frame count changes, and the table of input buffers. InitBase has to succeed before the output
 * is used, and SetNumFrames later swaps that buffer as needed, so pointers from GetOutput must be
 * fetched again afterwards.
 */
#include "speech/tessel/engines/net/impl/neural_network_layer.h"

#include <algorithm>
#include <limits>
#include <new>

#include "base/logging.h"
#include "speech/tessel/engines/net/record_codec.h"

namespace tessel {

void* NeuralNetworkLayerData::GetData(int32_t* size) { return nullptr; }

NeuralNetworkLayer::NeuralNetworkLayer(int32_t input_size, int32_t output_size,
                                       int32_t frames, int32_t mode,
                                       int32_t max_batch_size, int32_t id)
    : input_size_(input_size),
      output_size_(output_size),
      frame_capacity_(frames),
      frame_count_(frames),
      mode_(mode),
      max_batch_size_(max_batch_size),
      id_(id) {}

NeuralNetworkLayer::~NeuralNetworkLayer() = default;

std::unique_ptr<float[]> NeuralNetworkLayer::AllocateFloats(int64_t count,
                                                           const char* what) {
  if (count < 0 || count > std::numeric_limits<int32_t>::max()) {
    LOG(ERROR) << "Buffer of " << count << " floats for " << what << " cannot be had";
    return nullptr;
  }
  // A count of 0 still allocates one float, so null always means failure. The nothrow form returns
  // null instead of throwing, and the trailing parentheses zero the block.
  std::unique_ptr<float[]> block(new (std::nothrow) float[count > 0 ? count : 1]());
  if (!block) LOG(ERROR) << "Failed to allocate " << count << " floats for " << what;
  return block;
}

bool NeuralNetworkLayer::InitBase() {
  if (input_size_ < 0 || output_size_ < 0 || frame_capacity_ < 0 || max_batch_size_ < 1) {
    LOG(ERROR) << "Layer " << id_ << " has invalid sizes";
    return false;
  }
  output_ = AllocateFloats(
      CheckedProduct({output_size_, frame_capacity_, max_batch_size_}), "the layer output");
  return output_ != nullptr;
}

bool NeuralNetworkLayer::SetNumFrames(int32_t frames, bool reset) {
  if (frames != frame_count_ &&
      (frame_capacity_ < frames || frame_count_ > frame_capacity_)) {
    // The buffer never holds less than the construction capacity. With capacity 2 and a count of
    // 5, asking for 3 frames allocates 3, and asking for 1 allocates 2; from then on counts up to
    // 2 reuse it.
    const int32_t held = std::max(frames, frame_capacity_);
    std::unique_ptr<float[]> grown = AllocateFloats(
        CheckedProduct({output_size_, held, max_batch_size_}), "the layer output");
    if (!grown) return false;
    output_ = std::move(grown);
    if (!OnFrameBufferResized(frames)) return false;
  }
  frame_count_ = frames;
  if (reset) ResetState();
  return true;
}

void NeuralNetworkLayer::SetInput(float* buffer, int32_t connection_id) {
  inputs_[connection_id] = buffer;
}

}  // namespace tessel
