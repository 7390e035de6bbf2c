// The embedding layer: each input row holds n_sparse_inputs row indices (as floats);
// for every index the layer adds that row of the connection's table to its output,
// summed into one vector per batch row or, with `west_input`, one vector per index
// position side by side. Then the activation. FloatEmbeddingLayer reads float tables;
// QuantizedEmbeddingLayer 8-bit tables, decoding one row at a time in the last shard.
//
// An index is the input value widened to double, plus 0.5, truncated. One outside the
// table (NaN and values beyond int included) is logged with its check text and that
// position skipped; an input under a connection id without a table is logged and
// skipped; no row outside a table is read. Create returns null (after ERROR lines) for a
// version below 2, a negative n_sparse_inputs, a missing or mis-sized table or bias
// array, a storage type that is not the variant's, or sizes past int32. The record is
// not owned and must outlive the layer. A stage other than 0 and 1 is fatal.
#ifndef SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYERS_EMBEDDING_LAYER_H_
#define SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYERS_EMBEDDING_LAYER_H_

#include <map>
#include <memory>
#include <vector>

#include "speech/tessel/engines/net/dnn_layer_config.h"
#include "speech/tessel/engines/net/impl/neural_network_layer.h"

namespace tessel {

class EmbeddingLayer : public NeuralNetworkLayer {
 public:
  ~EmbeddingLayer() override;

  bool IsStateful() const override { return false; }
  int32_t GetStateSize() const override { return 0; }
  void SetState(uint8_t* state) override {}
  void ResetState() override {}
  void ResetState(int32_t batch) override {}
  void ComputeStage(int32_t stage, int32_t batch_count, const int32_t* active,
                    int32_t shard, int32_t n_shards, int32_t frame,
                    StatsRecorder* recorder) override;
  void ClearInputs() override { inputs_.clear(); }
  // 2 for LOG_SOFTMAX, SIGMOID, TANH and SOFTMAX; otherwise 1.
  int32_t GetNumStages() const override;

  virtual void ComputeFirstStage(int32_t batch_count, const int32_t* active, int32_t shard,
                                 int32_t n_shards, int32_t frame) = 0;
  int GetDenseInputCount() const { return config_.base_config.n_inputs; }
  // False, after its check text at ERROR, for an index outside the tables.
  bool CheckSparseInputIndex(int64_t sparse_input_index) const;

 protected:
  EmbeddingLayer(const EmbeddingLayerConfig& config, int32_t max_batch_size,
                 std::vector<Connection> connections, int32_t layer_mode, int32_t frames,
                 int32_t id);
  bool InitEmbedding(int32_t storage_type);
  // The table row of input value |x|, or -1 (logged) when it is outside the table.
  int32_t IndexOf(float x) const;
  // Sets the biases into the active rows' units [u0, u0 + m) (every block with
  // `west_input`).
  void SetBiases(int32_t batch_count, const int32_t* active, float* out, int32_t u0,
                 int32_t m);
  void Rectify(int32_t batch_count, float* out, int32_t u0, int32_t m);
  // The table of connection |id|, or null (logged) when it has none.
  const WeightMatrix* TableOf(int32_t id) const;

  const EmbeddingLayerConfig& config_;
  int32_t width_ = 0;  // n_outputs: the units of one embedded vector.
  std::map<int32_t, const WeightMatrix*> tables_;
  std::unique_ptr<float[]> scratch_;
};

class FloatEmbeddingLayer : public EmbeddingLayer {
 public:
  static std::unique_ptr<FloatEmbeddingLayer> Create(const EmbeddingLayerConfig& config,
                                                     int32_t max_batch_size,
                                                     std::vector<Connection> connections,
                                                     int32_t layer_mode, int32_t frames,
                                                     int32_t id);
  void ComputeFirstStage(int32_t batch_count, const int32_t* active, int32_t shard,
                         int32_t n_shards, int32_t frame) override;

 private:
  using EmbeddingLayer::EmbeddingLayer;
};

class QuantizedEmbeddingLayer : public EmbeddingLayer {
 public:
  static std::unique_ptr<QuantizedEmbeddingLayer> Create(const EmbeddingLayerConfig& config,
                                                         int32_t max_batch_size,
                                                         std::vector<Connection> connections,
                                                         int32_t layer_mode, int32_t frames,
                                                         int32_t id);
  void ComputeFirstStage(int32_t batch_count, const int32_t* active, int32_t shard,
                         int32_t n_shards, int32_t frame) override;
  // The n_outputs bytes of row |index| of |table| (gathered when it is transposed).
  const uint8_t* GetQuantizedEmbeddingRow(const WeightMatrix& table, int32_t index);

 private:
  using EmbeddingLayer::EmbeddingLayer;

  std::unique_ptr<uint8_t[]> byte_row_;
  std::unique_ptr<float[]> float_row_;
};

}  // namespace tessel

#endif  // SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYERS_EMBEDDING_LAYER_H_
