// The dense (fully connected) layer: biases plus, for each input connection, the input
// times that connection's weight matrix, then the activation. FloatDnnLayer reads float
// weights; QuantizedDnnLayer 8-bit weights, quantizing its inputs per call and working
// in the last shard only.
//
// Built by Create, which returns null (after ERROR lines naming the failed check) for a
// configuration the layer cannot compute safely: a version below 2, a missing or
// mis-sized matrix or bias array, a storage type that is not the variant's, an 8-bit
// matrix whose quantization type is not 1 or 2, or buffers that cannot be had. The
// configuration is not owned and must outlive the layer.
#ifndef SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYERS_DNN_LAYER_H_
#define SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYERS_DNN_LAYER_H_

#include <map>
#include <memory>
#include <vector>

#include "speech/tessel/engines/net/dnn_layer_config.h"
#include "speech/tessel/engines/net/impl/neural_network_layer.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/layer_products.h"

namespace tessel {

class DnnLayer : public NeuralNetworkLayer {
 public:
  ~DnnLayer() override;

  bool IsStateful() const override { return false; }
  int32_t GetStateSize() const override { return 0; }
  void SetState(uint8_t* state) override {}
  void ResetState() override {}
  void ResetState(int32_t batch) override {}
  // Stage 0: the linear part and the rectifier; stage 1: the row activation. Any other
  // stage is fatal ("Unexpected stage index: ").
  void ComputeStage(int32_t stage, int32_t batch_count, const int32_t* active,
                    int32_t shard, int32_t n_shards, int32_t frame,
                    StatsRecorder* recorder) override;
  void ClearInputs() override { inputs_.clear(); }
  // 2 for LOG_SOFTMAX, SIGMOID, TANH and SOFTMAX; otherwise 1.
  int32_t GetNumStages() const override;

  virtual void ComputeFirstStage(int32_t batch_count, const int32_t* active, int32_t shard,
                                 int32_t n_shards, int32_t frame,
                                 StatsRecorder* recorder) = 0;

  const DnnLayerConfig& config() const { return config_; }

 protected:
  DnnLayer(const DnnLayerConfig& config, int32_t max_batch_size,
           std::vector<Connection> connections, int32_t layer_mode, int32_t frames,
           int32_t id);
  // Base buffers, the version check and the checks of the weights for |storage_type|.
  bool InitDnn(int32_t storage_type);
  // Sets rows 0 to batch_count - 1 of |frame|, columns [j0, j0 + m), to the biases for
  // the active rows.
  void AddBiases(int32_t batch_count, const int32_t* active, int32_t frame, int32_t j0,
                 int32_t m);
  // Clamps negative values of the window to 0 when the activation is RECTIFIED_LINEAR.
  void ApplyRectifier(int32_t batch_count, int32_t frame, int32_t j0, int32_t m);

  const DnnLayerConfig& config_;
  // Weight matrix of each input id; a repeated id takes the later matrix.
  std::map<int32_t, const WeightMatrix*> matrices_;
  std::unique_ptr<float[]> scratch_;
};

class FloatDnnLayer : public DnnLayer {
 public:
  static std::unique_ptr<FloatDnnLayer> Create(const DnnLayerConfig& config,
                                               int32_t max_batch_size,
                                               std::vector<Connection> connections,
                                               int32_t layer_mode, int32_t frames,
                                               int32_t id);

  void ComputeFirstStage(int32_t batch_count, const int32_t* active, int32_t shard,
                         int32_t n_shards, int32_t frame, StatsRecorder* recorder) override;

 protected:
  using DnnLayer::DnnLayer;
  // Makes the input-major copies of the transposed weight matrices.
  bool InitCopies();
  // Adds |lhs| (rows 0 to batch_count - 1, |inner| columns) times |matrix|'s columns
  // [j0, j0 + m) into the output window; records the product with |kind| and |record_id|
  // when |recorder| is set.
  void AddProduct(const float* lhs, int32_t inner, const WeightMatrix& matrix,
                  int32_t batch_count, int32_t frame, int32_t j0, int32_t m,
                  StatsRecorder* recorder, int32_t kind, int32_t record_id);

  InputMajorCopies copies_;
};

class QuantizedDnnLayer : public DnnLayer {
 public:
  static std::unique_ptr<QuantizedDnnLayer> Create(const DnnLayerConfig& config,
                                                   int32_t max_batch_size,
                                                   std::vector<Connection> connections,
                                                   int32_t layer_mode, int32_t frames,
                                                   int32_t id);

  void ComputeFirstStage(int32_t batch_count, const int32_t* active, int32_t shard,
                         int32_t n_shards, int32_t frame, StatsRecorder* recorder) override;

 protected:
  using DnnLayer::DnnLayer;
  bool InitQuantized();
  // Quantizes rows 0 to batch_count - 1 of |x| (|inner| values each) into |codes| and
  // adds their product with |matrix| to every row of the frame. Skipped for an empty
  // or all-zero input.
  void AddQuantizedProduct(const float* x, int32_t inner, const WeightMatrix& matrix,
                           int32_t batch_count, const int32_t* active, int32_t frame,
                           uint8_t* codes);

  std::unique_ptr<uint8_t[]> quantized_input_;
  std::unique_ptr<float[]> product_;
};

}  // namespace tessel

#endif  // SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYERS_DNN_LAYER_H_
