// The base of every layer kind of the inference engine: sizes, input delivery, the
// frame-major output buffer, frame count, and the compute interface the network
// runtime drives (stages split over shards). Also the layer's data view.
//
// Owned by the network runtime. ComputeStage is the only operation called from several
// threads at once (the shards of one stage); everything else runs on one thread at a
// time. The base holds no lock.
//
// Buffer layout: frame f, batch slot b, element i of a row of |row size| floats lies at
// (f * max_batch_size + b) * row size + i.
#ifndef SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYER_H_
#define SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "speech/tessel/engines/net/neural_network_config.h"

namespace tessel {

// Optional statistics sink of ComputeStage. No collector exists in this system, so the
// runtime passes null; layers that record call Record with a kind, the minimum and
// maximum, and an id.
class StatsRecorder {
 public:
  virtual ~StatsRecorder() = default;
  virtual void Record(int32_t kind, const float min_max[2], int32_t id) = 0;
};

// The data view of a layer: a layer-specific buffer reached by the layer's name.
class NeuralNetworkLayerData {
 public:
  virtual ~NeuralNetworkLayerData() = default;
  // Null (and |size| untouched) unless the kind exposes a buffer.
  virtual void* GetData(int32_t* size);
  virtual NeuralNetworkLayerData* AsData() { return this; }
};

class NeuralNetworkLayer : public NeuralNetworkLayerData {
 public:
  ~NeuralNetworkLayer() override;
  NeuralNetworkLayer(const NeuralNetworkLayer&) = delete;
  NeuralNetworkLayer& operator=(const NeuralNetworkLayer&) = delete;

  virtual bool IsStateful() const = 0;
  virtual int32_t GetStateSize() const = 0;
  virtual void SetState(uint8_t* state) = 0;
  virtual void ResetState() = 0;
  virtual void ResetState(int32_t batch) = 0;
  // Computes stage |stage| of frame |frame| for shard |shard| of |n_shards|. Batch rows
  // 0 to |batch_count| - 1 are candidates; those with a non-zero |active| entry are
  // live. |recorder| may be null.
  virtual void ComputeStage(int32_t stage, int32_t batch_count, const int32_t* active,
                            int32_t shard, int32_t n_shards, int32_t frame,
                            StatsRecorder* recorder) = 0;
  virtual void ClearInputs() = 0;
  // Compute stages per frame, at least 1.
  virtual int32_t GetNumStages() const = 0;

  float* GetOutput() { return output_.get(); }
  const std::vector<int32_t>& GetInputIds() const { return input_ids_; }
  const std::vector<Connection>& GetConnections() const { return connections_; }
  // Sets the frames computed per run. The output buffer is replaced (contents not
  // kept) when it must grow, or when it was grown past the construction capacity and
  // the count changes. With |reset| the state of every slot is cleared. False only when
  // a new buffer cannot be had (the layer keeps its old buffer and frame count).
  bool SetNumFrames(int32_t frames, bool reset);
  // inputs[connection_id] = buffer; a repeated id replaces the earlier buffer.
  void SetInput(float* buffer, int32_t connection_id);
  // True when every input id has delivered a buffer (at once without input ids).
  bool AllInputsReady() const { return inputs_.size() == input_ids_.size(); }
  int32_t GetMode() const { return mode_; }
  int32_t GetId() const { return id_; }
  float* InputAtFrame(float* buffer, int32_t frame) const {
    return buffer + static_cast<int64_t>(frame) * input_size_ * max_batch_size_;
  }
  float* OutputAtFrame(int32_t frame) {
    return output_.get() + static_cast<int64_t>(frame) * output_size_ * max_batch_size_;
  }

  int32_t input_size() const { return input_size_; }
  int32_t output_size() const { return output_size_; }
  int32_t frame_count() const { return frame_count_; }
  int32_t frame_capacity() const { return frame_capacity_; }
  int32_t max_batch_size() const { return max_batch_size_; }

 protected:
  NeuralNetworkLayer(int32_t input_size, int32_t output_size, int32_t frames, int32_t mode,
                     int32_t max_batch_size, int32_t id);

  // Allocates the zeroed output buffer. False (after an ERROR line) when a size is
  // negative, the buffer would exceed 2^31 - 1 floats, or it cannot be had.
  bool InitBase();
  // Called after SetNumFrames replaced the output buffer for |frames| frames (the
  // buffer then holds max(frames, capacity) frames). Kinds with other per-frame
  // buffers grow them here; false fails SetNumFrames.
  virtual bool OnFrameBufferResized(int32_t frames) { return true; }

  // A zeroed float block of |count| floats with the 64-bit size check; null after an
  // ERROR line naming |what| when it cannot be had.
  static std::unique_ptr<float[]> AllocateFloats(int64_t count, const char* what);

  const int32_t input_size_;
  const int32_t output_size_;
  std::vector<int32_t> input_ids_;
  std::map<int32_t, float*> inputs_;
  std::vector<Connection> connections_;
  const int32_t frame_capacity_;
  int32_t frame_count_;
  const int32_t mode_;
  const int32_t max_batch_size_;
  const int32_t id_;
  std::unique_ptr<float[]> output_;
};

}  // namespace tessel

#endif  // SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYER_H_
