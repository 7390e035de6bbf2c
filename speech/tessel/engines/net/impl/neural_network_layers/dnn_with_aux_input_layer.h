// A dense layer with an auxiliary input: the dense layer built on the configuration's
// `base_dnn`, plus an application-supplied vector per batch row times
// `auxiliary_weight_matrix`, added before the rectifier. The application reaches the
// auxiliary buffer through GetAuxiliaryInput (or the data view's GetData) and fills it
// before each run: row r of frame f starts at (f * batch_count + r) * n_auxiliary.
//
// Create returns null (after ERROR lines) besides the dense layer's refusals when the
// record's version is below 2, its weight type differs from the base's, its n_outputs
// differs from the base's, n_auxiliary is negative, or the auxiliary matrix is missing,
// mis-sized, of the wrong storage type or (8-bit) of a quantization type other than 1
// or 2. The configuration is not owned and must outlive the layer.
#ifndef SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYERS_DNN_WITH_AUX_INPUT_LAYER_H_
#define SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYERS_DNN_WITH_AUX_INPUT_LAYER_H_

#include "speech/tessel/engines/net/impl/neural_network_layers/dnn_layer.h"

namespace tessel {

class FloatDnnWithAuxInputLayer : public FloatDnnLayer {
 public:
  static std::unique_ptr<FloatDnnWithAuxInputLayer> Create(
      const DnnWithAuxInputLayerConfig& config, int32_t max_batch_size,
      std::vector<Connection> connections, int32_t layer_mode, int32_t frames, int32_t id);

  void ComputeFirstStage(int32_t batch_count, const int32_t* active, int32_t shard,
                         int32_t n_shards, int32_t frame, StatsRecorder* recorder) override;
  // The auxiliary input buffer; |*size| becomes n_auxiliary.
  virtual float* GetAuxiliaryInput(int32_t* size);
  void* GetData(int32_t* size) override { return GetAuxiliaryInput(size); }

 protected:
  FloatDnnWithAuxInputLayer(const DnnWithAuxInputLayerConfig& config, int32_t max_batch_size,
                            std::vector<Connection> connections, int32_t layer_mode,
                            int32_t frames, int32_t id);
  bool OnFrameBufferResized(int32_t frames) override;

  const DnnWithAuxInputLayerConfig& aux_config_;
  std::unique_ptr<float[]> auxiliary_input_;
};

class QuantizedDnnWithAuxInputLayer : public QuantizedDnnLayer {
 public:
  static std::unique_ptr<QuantizedDnnWithAuxInputLayer> Create(
      const DnnWithAuxInputLayerConfig& config, int32_t max_batch_size,
      std::vector<Connection> connections, int32_t layer_mode, int32_t frames, int32_t id);

  void ComputeFirstStage(int32_t batch_count, const int32_t* active, int32_t shard,
                         int32_t n_shards, int32_t frame, StatsRecorder* recorder) override;
  virtual float* GetAuxiliaryInput(int32_t* size);
  void* GetData(int32_t* size) override { return GetAuxiliaryInput(size); }

 protected:
  QuantizedDnnWithAuxInputLayer(const DnnWithAuxInputLayerConfig& config,
                                int32_t max_batch_size, std::vector<Connection> connections,
                                int32_t layer_mode, int32_t frames, int32_t id);
  bool OnFrameBufferResized(int32_t frames) override;

  const DnnWithAuxInputLayerConfig& aux_config_;
  std::unique_ptr<float[]> auxiliary_input_;
  std::unique_ptr<uint8_t[]> quantized_auxiliary_;
};

}  // namespace tessel

#endif  // SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYERS_DNN_WITH_AUX_INPUT_LAYER_H_
