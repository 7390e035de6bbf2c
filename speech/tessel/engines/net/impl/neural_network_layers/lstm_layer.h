// The LSTM layer: per frame and batch row, four gates combine the frame's inputs with
// the previous output h, update the cell state c and give the new output, with
// optional coupled input and forget gates, peephole connections, layer normalization,
// cell clipping and an output projection. c and h live in the network's state block.
// LstmLayer holds the state, the buffers and the stage dispatch; FloatLstmLayer
// computes in float.
//
// Stages per frame: 0 the cell update (split over the shards by cells), 1 the output
// (split by output units). Gate blocks per row, in order: output gate, cell input,
// forget gate (only without coupling), input gate.
//
// Create returns null (after ERROR lines) for a record the layer cannot compute: a
// version below 2, a missing or mis-sized matrix or bias array the layer reads (the
// recurrent and input matrices, the forget ones only without coupling, the peepholes
// when enabled, the projection when enabled), n_outputs other than n_cells without a
// projection, coupled layer normalization whose three scales miss one the first stage
// uses, a storage type that is not the variant's, or a state too large. The record is
// not owned and must outlive the layer. Layer normalization with more than one shard,
// ResetState before SetState, a batch row outside the slots and a stage other than 0
// and 1 are fatal.
#ifndef SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYERS_LSTM_LAYER_H_
#define SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYERS_LSTM_LAYER_H_

#include <map>
#include <memory>
#include <vector>

#include "speech/tessel/engines/net/impl/neural_network_layer.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/layer_products.h"
#include "speech/tessel/engines/net/lstm_layer_config.h"

namespace tessel {

class LstmLayer : public NeuralNetworkLayer {
 public:
  ~LstmLayer() override;

  bool IsStateful() const override { return true; }
  // align16(4 B N) + align16(4 B O) bytes: c, then h.
  int32_t GetStateSize() const override;
  void SetState(uint8_t* state) override;
  // Clears c, h, both saved states and the output buffer.
  void ResetState() override;
  // The same for batch row |index| (every frame of its output).
  void ResetState(int32_t index) override;
  void ComputeStage(int32_t stage, int32_t batch_count, const int32_t* active,
                    int32_t shard, int32_t n_shards, int32_t frame,
                    StatsRecorder* recorder) override;
  void ClearInputs() override { inputs_.clear(); }
  int32_t GetNumStages() const override { return 2; }

  virtual void ComputeFirstStage(int32_t batch_count, const int32_t* active, int32_t shard,
                                 int32_t n_shards, int32_t frame, StatsRecorder* recorder) = 0;
  virtual void ComputeSecondStage(int32_t batch_count, const int32_t* active, int32_t shard,
                                  int32_t n_shards, int32_t frame,
                                  StatsRecorder* recorder) = 0;
  // Normalizes cells [j0, j0 + m) of gate block |block| of rows 0 to row_count - 1,
  // scales them by |scale| and adds the gate biases to the active rows.
  virtual void NormalizeGate(int32_t row_count, const int32_t* active, int32_t block,
                             int32_t j0, int32_t m, const float* scale) = 0;

  bool layer_norm() const { return layer_norm_; }

 protected:
  LstmLayer(const LstmLayerConfig& config, int32_t max_batch_size,
            std::vector<Connection> connections, int32_t layer_mode, int32_t frames,
            int32_t id);
  bool InitLstm();
  // Checks every matrix the layer reads for |storage_type| and fills the maps.
  bool InitMatrices(int32_t storage_type);
  // The gate blocks' starting values over cells [j0, j0 + m).
  void InitGateBlocks(int32_t batch_count, const int32_t* active, int32_t j0, int32_t m);
  // Steps of the first stage after the products, over cells [j0, j0 + m): the gates,
  // the new cell state (inactive rows keep theirs) and the cell output m in block 0.
  void ComputeGates(int32_t batch_count, const int32_t* active, int32_t j0, int32_t m);
  // The layer normalization both variants share.
  void NormalizeRows(int32_t row_count, const int32_t* active, int32_t block, int32_t j0,
                     int32_t m, const float* scale);
  // Second-stage pieces over output units [j0, j0 + m).
  void SaveInactiveOutputs(int32_t batch_count, const int32_t* active, int32_t j0, int32_t m);
  void AddOutputBiases(int32_t batch_count, const int32_t* active, int32_t j0, int32_t m);
  void CopyCellOutput(int32_t batch_count, int32_t j0, int32_t m);
  void FinishOutputs(int32_t batch_count, const int32_t* active, int32_t frame, int32_t j0,
                     int32_t m);
  // The N peephole weights of a gate (kInputGate, kForgetGate, kOutputGate) as floats.
  static constexpr int32_t kInputGate = 0;
  static constexpr int32_t kForgetGate = 1;
  static constexpr int32_t kOutputGate = 2;
  virtual const float* Peephole(int32_t gate) = 0;
  float* Block(int32_t row, int32_t block) const {
    return gates_.get() + (static_cast<int64_t>(row) * gate_count_ + block) * cells_;
  }

  const LstmLayerConfig& config_;
  const int32_t cells_;       // N
  const int32_t gate_count_;  // G
  const bool coupled_;
  int64_t cell_bytes_ = 0;    // align16(4 B N)
  int64_t output_bytes_ = 0;  // align16(4 B O)
  float* cell_state_ = nullptr;  // In the network's state block.
  float* out_state_ = nullptr;   // In the network's state block.
  std::unique_ptr<float[]> saved_cell_state_;
  std::unique_ptr<float[]> saved_out_state_;
  std::unique_ptr<float[]> gates_;
  std::unique_ptr<float[]> cell_input_;
  std::unique_ptr<float[]> forget_gate_;
  std::unique_ptr<float[]> input_gate_;
  std::unique_ptr<float[]> output_gate_;
  bool layer_norm_ = false;
  // Per gate block (output, cell, forget, input), the input matrix of each id; the
  // forget map stays empty with coupled gates.
  std::map<int32_t, const WeightMatrix*> output_matrices_, cell_matrices_, forget_matrices_,
      input_matrices_;
};

class FloatLstmLayer : public LstmLayer {
 public:
  static std::unique_ptr<FloatLstmLayer> Create(const LstmLayerConfig& config,
                                                int32_t max_batch_size,
                                                std::vector<Connection> connections,
                                                int32_t layer_mode, int32_t frames, int32_t id);
  void ComputeFirstStage(int32_t batch_count, const int32_t* active, int32_t shard,
                         int32_t n_shards, int32_t frame, StatsRecorder* recorder) override;
  void ComputeSecondStage(int32_t batch_count, const int32_t* active, int32_t shard,
                          int32_t n_shards, int32_t frame, StatsRecorder* recorder) override;
  void NormalizeGate(int32_t row_count, const int32_t* active, int32_t block, int32_t j0,
                     int32_t m, const float* scale) override;

 private:
  using LstmLayer::LstmLayer;
  // Makes the input-major copies of the transposed weight matrices.
  bool InitCopies();
  const float* Peephole(int32_t gate) override;

  const float* input_peephole_ = nullptr;
  const float* forget_peephole_ = nullptr;
  const float* output_peephole_ = nullptr;
  // Input-major copies of the transposed weight matrices, made by Create.
  InputMajorCopies copies_;
};

// The 8-bit LSTM: every product (inputs, h, projection) is an 8-bit product on
// quantized copies of its operands, each input quantized once per frame for its four
// gates (with its output gate matrix's quantization type); the peepholes are
// dequantized every frame. Everything runs in the last shard. The layer-norm scales
// and both bias arrays must be float.
class QuantizedLstmLayer : public LstmLayer {
 public:
  static std::unique_ptr<QuantizedLstmLayer> Create(const LstmLayerConfig& config,
                                                    int32_t max_batch_size,
                                                    std::vector<Connection> connections,
                                                    int32_t layer_mode, int32_t frames,
                                                    int32_t id);
  void ComputeFirstStage(int32_t batch_count, const int32_t* active, int32_t shard,
                         int32_t n_shards, int32_t frame, StatsRecorder* recorder) override;
  void ComputeSecondStage(int32_t batch_count, const int32_t* active, int32_t shard,
                          int32_t n_shards, int32_t frame, StatsRecorder* recorder) override;
  void NormalizeGate(int32_t row_count, const int32_t* active, int32_t block, int32_t j0,
                     int32_t m, const float* scale) override;

 private:
  using LstmLayer::LstmLayer;
  bool InitQuantized();
  const float* Peephole(int32_t gate) override;
  // Adds the product of the quantized rows |codes| (range [lo, hi], |inner| wide) with
  // |w| into gate block |block| of rows 0 to batch_count - 1.
  void AddGateProduct(const WeightMatrix& w, int32_t scheme, const uint8_t* codes, float lo,
                      float hi, int32_t batch_count, int32_t inner, int32_t block);

  std::unique_ptr<uint8_t[]> input_codes_;       // B x I
  std::unique_ptr<uint8_t[]> out_state_codes_;   // B x O
  std::unique_ptr<uint8_t[]> cell_output_codes_; // B x N
  std::unique_ptr<float[]> product_;             // B x N
  std::unique_ptr<float[]> peephole_;            // N
  std::unique_ptr<float[]> cell_output_;         // B x N
};

}  // namespace tessel

#endif  // SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYERS_LSTM_LAYER_H_
