// The sparse-output dense layer: a dense layer that computes only the outputs the
// caller names. Before each run the caller fills the layer's index buffer (reached
// through GetSparseOutputIndexBuffer or the data view's GetData): entry (frame, batch
// row, j) names the dense output that output unit j computes. The last shard does the
// whole first stage; FloatSparseOutputDnnLayer forms float dot products,
// QuantizedSparseOutputDnnLayer 8-bit ones on the quantized input rows.
//
// The indices are the caller's data: one outside the dense outputs, or a batch row
// outside the slots, is fatal with its check text, before anything is read. The index
// buffer grows with the frame count (contents not kept). Create returns null (after
// ERROR lines) for a version below 2, activation LOG_SOFTMAX, a negative
// n_sparse_outputs, a missing or mis-sized matrix or bias array, a storage type that is
// not the variant's, or sizes past int32. The record is not owned and must outlive the
// layer.
#ifndef SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYERS_SPARSE_OUTPUT_DNN_LAYER_H_
#define SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYERS_SPARSE_OUTPUT_DNN_LAYER_H_

#include <map>
#include <memory>
#include <vector>

#include "speech/tessel/engines/net/dnn_layer_config.h"
#include "speech/tessel/engines/net/impl/neural_network_layer.h"

namespace tessel {

class SparseOutputDnnLayer : public NeuralNetworkLayer {
 public:
  ~SparseOutputDnnLayer() override;

  bool IsStateful() const override { return false; }
  int32_t GetStateSize() const override { return 0; }
  void SetState(uint8_t* state) override {}
  void ResetState() override {}
  void ResetState(int32_t batch) override {}
  void ComputeStage(int32_t stage, int32_t batch_count, const int32_t* active,
                    int32_t shard, int32_t n_shards, int32_t frame,
                    StatsRecorder* recorder) override;
  void ClearInputs() override { inputs_.clear(); }
  // 2 for SIGMOID and TANH; otherwise 1.
  int32_t GetNumStages() const override;
  void* GetData(int32_t* size) override { return GetSparseOutputIndexBuffer(size); }

  // The index buffer; |*size| = frame count x max batch size x n_sparse_outputs.
  int32_t* GetSparseOutputIndexBuffer(int32_t* size);
  void ComputeFirstStage(int32_t batch_count, const int32_t* active, int32_t shard,
                         int32_t n_shards, int32_t frame);
  virtual void ComputeSelectedOutputs(int32_t batch_count, const int32_t* active,
                                      int32_t frame) = 0;
  int GetDenseOutputCount() const { return config_.base_config.n_outputs; }
  void CheckSparseOutputIndex(int32_t sparse_output_index) const;
  const int32_t* GetSparseOutputIndices(int32_t frame, int32_t batch_index) const;

 protected:
  SparseOutputDnnLayer(const SparseOutputDnnLayerConfig& config, int32_t max_batch_size,
                       std::vector<Connection> connections, int32_t layer_mode, int32_t frames,
                       int32_t id);
  bool InitSparse(int32_t storage_type);
  bool OnFrameBufferResized(int32_t frames) override;
  bool AllocateIndices(int32_t frames);
  const WeightMatrix& MatrixOf(int32_t id) const;

  const SparseOutputDnnLayerConfig& config_;
  std::map<int32_t, const WeightMatrix*> matrices_;
  std::unique_ptr<int32_t[]> indices_;
};

class FloatSparseOutputDnnLayer : public SparseOutputDnnLayer {
 public:
  static std::unique_ptr<FloatSparseOutputDnnLayer> Create(
      const SparseOutputDnnLayerConfig& config, int32_t max_batch_size,
      std::vector<Connection> connections, int32_t layer_mode, int32_t frames, int32_t id);
  void ComputeSelectedOutputs(int32_t batch_count, const int32_t* active,
                              int32_t frame) override;

 private:
  using SparseOutputDnnLayer::SparseOutputDnnLayer;
};

class QuantizedSparseOutputDnnLayer : public SparseOutputDnnLayer {
 public:
  static std::unique_ptr<QuantizedSparseOutputDnnLayer> Create(
      const SparseOutputDnnLayerConfig& config, int32_t max_batch_size,
      std::vector<Connection> connections, int32_t layer_mode, int32_t frames, int32_t id);
  void ComputeSelectedOutputs(int32_t batch_count, const int32_t* active,
                              int32_t frame) override;
  // The n_inputs bytes of dense output |o|'s weights (gathered unless transposed).
  const uint8_t* GetQuantizedWeightRow(int32_t id, int32_t o);

 private:
  using SparseOutputDnnLayer::SparseOutputDnnLayer;

  std::unique_ptr<uint8_t[]> input_codes_;
  std::unique_ptr<uint8_t[]> weight_row_;
};

}  // namespace tessel

#endif  // SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYERS_SPARSE_OUTPUT_DNN_LAYER_H_
