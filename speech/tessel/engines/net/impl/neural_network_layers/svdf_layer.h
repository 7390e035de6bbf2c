// The SVDF layer: rank-limited filters over time. Each output unit owns `rank` filters;
// every frame each filter projects the input onto one value with its feature weights,
// the value enters the filter's memory of the last `memory_size` values, and the
// filter's output is that memory weighted by its time weights. A unit sums its
// filters, adds its bias and applies the activation. The memories are the layer's
// state, held in the network's state block. FloatSvdfLayer reads float weights;
// QuantizedSvdfLayer 8-bit feature weights (its input quantized per frame, in the
// last shard) and time weights dequantized once.
//
// Stages per frame: 0 feature activations, 1 push into the memories, 2 time filters,
// 3 sum of the ranks, and 4 the activation unless it is LINEAR.
//
// Create returns null (after ERROR lines) for a record the layer cannot compute: a
// version below 2, an activation outside 0 to 5 ("Unexpected activation function: "),
// a memory size below 1, a missing time weight matrix, a missing or mis-sized matrix or
// bias array, a storage type that is not the variant's, an 8-bit matrix whose
// quantization type is not 1 or 2, or a state or buffer too large. The record is not
// owned and must outlive the layer. ResetState before SetState, a batch row outside
// the slots and a stage outside the table are fatal.
#ifndef SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYERS_SVDF_LAYER_H_
#define SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYERS_SVDF_LAYER_H_

#include <map>
#include <memory>
#include <vector>

#include "speech/tessel/engines/net/impl/neural_network_layer.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/layer_products.h"
#include "speech/tessel/engines/net/svdf_layer_config.h"

namespace tessel {

class SvdfLayer : public NeuralNetworkLayer {
 public:
  ~SvdfLayer() override;

  bool IsStateful() const override { return true; }
  // B x NF x M floats in bytes, rounded up to a multiple of 16 (NF = n_outputs x rank).
  int32_t GetStateSize() const override;
  void SetState(uint8_t* state) override;
  // Clears the memories and the whole output buffer.
  void ResetState() override;
  // Clears batch row |batch|'s memories and its output row in every frame.
  void ResetState(int32_t batch) override;
  void ComputeStage(int32_t stage, int32_t batch_count, const int32_t* active,
                    int32_t shard, int32_t n_shards, int32_t frame,
                    StatsRecorder* recorder) override;
  void ClearInputs() override { inputs_.clear(); }
  // 4 for LINEAR, 5 for the other activations.
  int32_t GetNumStages() const override;

  virtual void ComputeFeatureActivations(int32_t batch_count, const int32_t* active,
                                         int32_t shard, int32_t n_shards, int32_t frame,
                                         StatsRecorder* recorder) = 0;
  void PushActivationsToMemory(int32_t batch_count, const int32_t* active, int32_t shard,
                               int32_t n_shards, int32_t frame);
  virtual void ApplyTimeFilters(int32_t batch_count, const int32_t* active, int32_t shard,
                                int32_t n_shards, int32_t frame, StatsRecorder* recorder) = 0;
  void SumRanks(int32_t batch_count, const int32_t* active, int32_t shard, int32_t n_shards,
                int32_t frame);

 protected:
  SvdfLayer(const SvdfLayerConfig& config, int32_t max_batch_size,
            std::vector<Connection> connections, int32_t layer_mode, int32_t frames,
            int32_t id);
  bool InitSvdf(int32_t storage_type);
  float* Memory(int32_t batch, int32_t filter) const {
    return state_ + (static_cast<int64_t>(batch) * filters_ + filter) * memory_;
  }

  const SvdfLayerConfig& config_;
  int32_t units_ = 0;
  int32_t filters_ = 0;  // NF
  int32_t memory_ = 0;   // M
  int32_t state_floats_ = 0;
  std::map<int32_t, const WeightMatrix*> feature_matrices_;
  float* state_ = nullptr;  // In the network's state block.
  std::unique_ptr<float[]> activations_;  // B x NF
  std::unique_ptr<float[]> scratch_;      // B x n_outputs
};

class FloatSvdfLayer : public SvdfLayer {
 public:
  static std::unique_ptr<FloatSvdfLayer> Create(const SvdfLayerConfig& config,
                                                int32_t max_batch_size,
                                                std::vector<Connection> connections,
                                                int32_t layer_mode, int32_t frames, int32_t id);
  void ComputeFeatureActivations(int32_t batch_count, const int32_t* active, int32_t shard,
                                 int32_t n_shards, int32_t frame,
                                 StatsRecorder* recorder) override;
  void ApplyTimeFilters(int32_t batch_count, const int32_t* active, int32_t shard,
                        int32_t n_shards, int32_t frame, StatsRecorder* recorder) override;

 private:
  using SvdfLayer::SvdfLayer;

  // Input-major copies of the transposed weight matrices, made by Create.
  InputMajorCopies copies_;
};

class QuantizedSvdfLayer : public SvdfLayer {
 public:
  static std::unique_ptr<QuantizedSvdfLayer> Create(const SvdfLayerConfig& config,
                                                    int32_t max_batch_size,
                                                    std::vector<Connection> connections,
                                                    int32_t layer_mode, int32_t frames,
                                                    int32_t id);
  void ComputeFeatureActivations(int32_t batch_count, const int32_t* active, int32_t shard,
                                 int32_t n_shards, int32_t frame,
                                 StatsRecorder* recorder) override;
  void ApplyTimeFilters(int32_t batch_count, const int32_t* active, int32_t shard,
                        int32_t n_shards, int32_t frame, StatsRecorder* recorder) override;

 private:
  using SvdfLayer::SvdfLayer;
  bool InitQuantized();

  std::unique_ptr<float[]> time_weights_;  // Dequantized once, as stored.
  std::unique_ptr<uint8_t[]> input_codes_;
  std::unique_ptr<float[]> product_;
  std::unique_ptr<float[]> gather_;
};

}  // namespace tessel

#endif  // SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYERS_SVDF_LAYER_H_
