// The convolution layer: per frame it sums its input connections into one row, cuts
// the row into n_convolutions windows of filter_dimension values (stride 1), applies
// every filter to every window, adds the filter biases and max-pools groups of
// pooling_dimension windows per filter, starting from 0 (clipped at 1 for activation
// 6). Four stages: SumInputs, ExtractPatches, ApplyFilters, PoolOutputs, each split
// over the shards (the 8-bit ApplyFilters works in the last shard only). Only the 8-bit
// layer copies the windows out (ExtractPatches does nothing in the float one, whose
// product reads them in place from the summed row).
//
// Create returns null (after ERROR lines) when the record breaks the relations the
// computation relies on — nc + fd − 1 ≤ n_inputs, pd ≥ 1 dividing nc, n_outputs =
// (nc / pd) × nf, no negative size —, has no filter matrix or a mis-sized or mis-typed
// one, lacks biases, or needs buffers that cannot be had. The record is not owned and
// must outlive the layer. A stage outside 0 to 3 is fatal.
#ifndef SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYERS_CONVOLUTION_LAYER_H_
#define SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYERS_CONVOLUTION_LAYER_H_

#include <memory>
#include <vector>

#include "speech/tessel/engines/net/convolution_layer_config.h"
#include "speech/tessel/engines/net/impl/neural_network_layer.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/layer_products.h"

namespace tessel {

class ConvolutionLayer : public NeuralNetworkLayer {
 public:
  ~ConvolutionLayer() override;

  bool IsStateful() const override { return false; }
  int32_t GetStateSize() const override { return 0; }
  void SetState(uint8_t* state) override {}
  void ResetState() override {}
  void ResetState(int32_t batch) override {}
  void ComputeStage(int32_t stage, int32_t batch_count, const int32_t* active,
                    int32_t shard, int32_t n_shards, int32_t frame,
                    StatsRecorder* recorder) override;
  void ClearInputs() override { inputs_.clear(); }
  int32_t GetNumStages() const override { return 4; }

  void SumInputs(int32_t batch_count, int32_t shard, int32_t n_shards, int32_t frame);
  void ExtractPatches(int32_t batch_count, const int32_t* active, int32_t shard,
                      int32_t n_shards);
  virtual void ApplyFilters(int32_t batch_count, const int32_t* active, int32_t shard,
                            int32_t n_shards, StatsRecorder* recorder) = 0;
  void PoolOutputs(int32_t batch_count, const int32_t* active, int32_t shard,
                   int32_t n_shards, int32_t frame);

 protected:
  ConvolutionLayer(const ConvolutionLayerConfig& config, int32_t max_batch_size,
                   std::vector<Connection> connections, int32_t layer_mode, int32_t frames,
                   int32_t id);
  bool InitConvolution(int32_t storage_type);
  // Adds the biases to filter-output rows [r0, r0 + count) of active batch rows.
  void AddBiases(const int32_t* active, int32_t r0, int32_t count);

  const ConvolutionLayerConfig& config_;
  int32_t fd_ = 0, nf_ = 0, nc_ = 0, pd_ = 0;
  std::unique_ptr<float[]> summed_;         // B x n_inputs
  std::unique_ptr<float[]> patches_;        // B x nc x fd, 8-bit layer only
  std::unique_ptr<float[]> filter_output_;  // B x nc rows of nf
};

class FloatConvolutionLayer : public ConvolutionLayer {
 public:
  static std::unique_ptr<FloatConvolutionLayer> Create(const ConvolutionLayerConfig& config,
                                                       int32_t max_batch_size,
                                                       std::vector<Connection> connections,
                                                       int32_t layer_mode, int32_t frames,
                                                       int32_t id);
  void ApplyFilters(int32_t batch_count, const int32_t* active, int32_t shard,
                    int32_t n_shards, StatsRecorder* recorder) override;

 private:
  using ConvolutionLayer::ConvolutionLayer;

  // Input-major copies of the transposed weight matrices, made by Create.
  InputMajorCopies copies_;
};

class QuantizedConvolutionLayer : public ConvolutionLayer {
 public:
  static std::unique_ptr<QuantizedConvolutionLayer> Create(
      const ConvolutionLayerConfig& config, int32_t max_batch_size,
      std::vector<Connection> connections, int32_t layer_mode, int32_t frames, int32_t id);
  void ApplyFilters(int32_t batch_count, const int32_t* active, int32_t shard,
                    int32_t n_shards, StatsRecorder* recorder) override;

 private:
  using ConvolutionLayer::ConvolutionLayer;

  std::unique_ptr<uint8_t[]> patch_codes_;
  bool transposed_ = false;
};

}  // namespace tessel

#endif  // SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYERS_CONVOLUTION_LAYER_H_
