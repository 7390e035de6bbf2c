// The simple recurrent (Elman) layer: the output of a frame is the biases plus each
// input times its weight matrix plus the previous output times the recurrent matrix,
// then LINEAR or RECTIFIED_LINEAR. The previous output of every batch row is the
// layer's state, held in the network's state block. FloatRecurrentLayer reads float
// weights; QuantizedRecurrentLayer 8-bit weights, quantizing its inputs and state per
// frame and working in the last shard only.
//
// Create returns null (after ERROR lines naming the failed check) for a record the
// layer cannot compute: a version below 2, another activation, a missing or mis-sized
// matrix or bias array (the recurrent matrix included, which the record may omit), a
// storage type that is not the variant's, an 8-bit matrix whose quantization type is
// not 1 or 2, or buffers that cannot be had. The record is not owned and must outlive
// the layer. ResetState before SetState, a batch row outside the slots and a stage
// other than 0 and 1 are fatal.
#ifndef SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYERS_RECURRENT_LAYER_H_
#define SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYERS_RECURRENT_LAYER_H_

#include <map>
#include <memory>
#include <vector>

#include "speech/tessel/engines/net/impl/neural_network_layer.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/layer_products.h"
#include "speech/tessel/engines/net/recurrent_layer_config.h"

namespace tessel {

class RecurrentLayer : public NeuralNetworkLayer {
 public:
  ~RecurrentLayer() override;

  bool IsStateful() const override { return true; }
  // B x n_outputs floats in bytes, rounded up to a multiple of 16.
  int32_t GetStateSize() const override;
  // Keeps |state| (in the network's block) and clears it.
  void SetState(uint8_t* state) override;
  // Clears the state and the whole output buffer.
  void ResetState() override;
  // Clears batch row |batch|'s state and its output row in every frame.
  void ResetState(int32_t batch) override;
  // Stage 0: ComputeFirstStage; stage 1: StoreHiddenState.
  void ComputeStage(int32_t stage, int32_t batch_count, const int32_t* active,
                    int32_t shard, int32_t n_shards, int32_t frame,
                    StatsRecorder* recorder) override;
  void ClearInputs() override { inputs_.clear(); }
  int32_t GetNumStages() const override { return 2; }

  virtual void ComputeFirstStage(int32_t batch_count, const int32_t* active, int32_t shard,
                                 int32_t n_shards, int32_t frame,
                                 StatsRecorder* recorder) = 0;
  // Copies the output rows of the shard's active batch rows into the state.
  void StoreHiddenState(int32_t batch_count, const int32_t* active, int32_t shard,
                        int32_t n_shards, int32_t frame);

 protected:
  RecurrentLayer(const RecurrentLayerConfig& config, int32_t max_batch_size,
                 std::vector<Connection> connections, int32_t layer_mode, int32_t frames,
                 int32_t id);
  // Base buffers and every construction check for |storage_type|.
  bool InitRecurrent(int32_t storage_type);
  void SetBiases(int32_t batch_count, const int32_t* active, float* out, int32_t j0,
                 int32_t m);
  void Rectify(int32_t batch_count, float* out, int32_t j0, int32_t m);

  const RecurrentLayerConfig& config_;
  int32_t state_floats_ = 0;
  float* state_ = nullptr;  // In the network's state block.
  // Weight matrix of each input id; a repeated id takes the later matrix.
  std::map<int32_t, const WeightMatrix*> matrices_;
};

class FloatRecurrentLayer : public RecurrentLayer {
 public:
  static std::unique_ptr<FloatRecurrentLayer> Create(const RecurrentLayerConfig& config,
                                                     int32_t max_batch_size,
                                                     std::vector<Connection> connections,
                                                     int32_t layer_mode, int32_t frames,
                                                     int32_t id);
  void ComputeFirstStage(int32_t batch_count, const int32_t* active, int32_t shard,
                         int32_t n_shards, int32_t frame, StatsRecorder* recorder) override;

 private:
  using RecurrentLayer::RecurrentLayer;

  // Input-major copies of the transposed weight matrices, made by Create.
  InputMajorCopies copies_;
};

class QuantizedRecurrentLayer : public RecurrentLayer {
 public:
  static std::unique_ptr<QuantizedRecurrentLayer> Create(const RecurrentLayerConfig& config,
                                                         int32_t max_batch_size,
                                                         std::vector<Connection> connections,
                                                         int32_t layer_mode, int32_t frames,
                                                         int32_t id);
  void ComputeFirstStage(int32_t batch_count, const int32_t* active, int32_t shard,
                         int32_t n_shards, int32_t frame, StatsRecorder* recorder) override;

 private:
  using RecurrentLayer::RecurrentLayer;
  bool InitQuantized();

  std::unique_ptr<float[]> product_;
  std::unique_ptr<uint8_t[]> input_codes_;
  std::unique_ptr<uint8_t[]> state_codes_;
};

}  // namespace tessel

#endif  // SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYERS_RECURRENT_LAYER_H_
