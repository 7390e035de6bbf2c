// One frame, batch 1, of a 256-cell LSTM (float and 8-bit) with peepholes and a projection to 128
// (128 inputs), beside the same equations written directly in Eigen.
#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <cstdlib>
#include <random>

#include "speech/tessel/engines/net/impl/neural_network_layers/lstm_layer.h"
#include "speech/tessel/engines/net/testing/config_builder.h"

namespace tessel {
namespace {

// Times a single LSTM step three ways. Config builds a layer record with random weights; RunLstm
// creates a layer from it and repeats both stages on one constant input, while BM_EigenLstmFrame
// repeats the equations on its own random matrices. Cell state and output carry over between
// iterations, and setup stays outside the timed loops.
constexpr int kIn = 128, kCells = 256, kOut = 128;

std::unique_ptr<LstmLayerConfig> Config(int32_t weight_type) {
  std::mt19937 rng(1);
  auto l = std::make_unique<LstmLayerConfig>();
  l->version = 2;
  l->n_inputs = kIn;
  l->n_outputs = kOut;
  l->n_cells = kCells;
  // Required here: with 128 outputs and 256 cells, Create refuses a record that has no projection.
  l->has_projection_matrix = true;
  l->use_peephole_connections = true;
  l->couple_input_forget_gates = false;
  l->weight_type = weight_type;
  // Uncoupled gates mean four blocks per row, so 4 * 256 = 1024 biases.
  l->input_biases = testing::NewRandomFloats(&rng, 4 * kCells);
  l->output_biases = testing::NewRandomFloats(&rng, kOut);
  l->n_input_connections = 1;
  l->input_connection_ids = testing::NewInt16s({0});
  l->alloc_input_to_input_weight_matrices();
  l->alloc_input_to_forget_weight_matrices();
  l->alloc_input_to_cell_weight_matrices();
  l->alloc_input_to_output_weight_matrices();
  for (auto* g : {&l->input_to_input_weight_matrices, &l->input_to_forget_weight_matrices,
                  &l->input_to_cell_weight_matrices, &l->input_to_output_weight_matrices}) {
    testing::FillRandomMatrix(&rng, (*g)[0].get(), weight_type, 3, 1);
    (*g)[0]->layout = LAYOUT_INPUT_MAJOR;
  }
  for (WeightMatrix* m : {l->alloc_recurrent_to_input_weights_matrix(),
                          l->alloc_recurrent_to_forget_weights_matrix(),
                          l->alloc_recurrent_to_cell_weights_matrix(),
                          l->alloc_recurrent_to_output_weights_matrix(),
                          l->alloc_output_weights_matrix(), l->alloc_input_gate_weights_matrix(),
                          l->alloc_forget_gate_weights_matrix(),
                          l->alloc_output_gate_weights_matrix()}) {
    testing::FillRandomMatrix(&rng, m, weight_type, 3, 1);
    m->layout = LAYOUT_INPUT_MAJOR;
  }
  return l;
}

template <typename L>
void RunLstm(benchmark::State& state, int32_t weight_type) {
  auto config = Config(weight_type);
  // The layer keeps a reference to the record, so config is declared first and destroyed last.
  auto layer = L::Create(*config, 1, {}, 0, 1, 0);
  if (!layer) {
    state.SkipWithError("layer refused");
    return;
  }
  // aligned_alloc wants a size that is a multiple of 16; both parts are rounded up to that: 256 *
  // 4 + 128 * 4 = 1536 bytes.
  void* block = std::aligned_alloc(16, layer->GetStateSize());
  layer->SetState(static_cast<uint8_t*>(block));
  std::vector<float> input(kIn);
  // Values cycle through 13 steps from -0.06 to 0.06.
  for (int i = 0; i < kIn; ++i) input[i] = 0.01f * (i % 13) - 0.06f;
  const int32_t active = 1;
  for (auto _ : state) {
    // Set again on each pass because ClearInputs below drops it.
    layer->SetInput(input.data(), 0);
    // Shard 0 of 1 is also the last shard, where the 8-bit layer does all its work.
    layer->ComputeStage(0, 1, &active, 0, 1, 0, nullptr);
    layer->ComputeStage(1, 1, &active, 0, 1, 0, nullptr);
    layer->ClearInputs();
    benchmark::DoNotOptimize(layer->GetOutput()[0]);
  }
  // The layer points into block, so it goes first.
  layer.reset();
  std::free(block);
}

void BM_FloatLstmFrame(benchmark::State& state) { RunLstm<FloatLstmLayer>(state, TYPE_FLOAT); }
BENCHMARK(BM_FloatLstmFrame);

void BM_QuantizedLstmFrame(benchmark::State& state) {
  RunLstm<QuantizedLstmLayer>(state, TYPE_UINT8);
}
BENCHMARK(BM_QuantizedLstmFrame);

void BM_EigenLstmFrame(benchmark::State& state) {
  using M = Eigen::MatrixXf;
  using V = Eigen::VectorXf;
  M wx = M::Random(4 * kCells, kIn), wh = M::Random(4 * kCells, kOut), p = M::Random(kOut, kCells);
  V b = V::Random(4 * kCells), pb = V::Random(kOut), x = V::Random(kIn);
  V wi = V::Random(kCells), wf = V::Random(kCells), wo = V::Random(kCells);
  V c = V::Zero(kCells), h = V::Zero(kOut), gates(4 * kCells);
  // Returning V forces evaluation, so no lazy expression outlives its operands.
  auto sigma = [](const V& v) { return V((1.0f + (-v.array()).exp()).inverse()); };
  for (auto _ : state) {
    gates = b;
    gates.noalias() += wx * x;
    gates.noalias() += wh * h;
    // Blocks run input, forget, cell, output, unlike the layer's order. The input and forget
    // peepholes must read c before its update, the output peephole after it.
    V i = sigma(gates.segment(0, kCells) + wi.cwiseProduct(c));
    V f = sigma(gates.segment(kCells, kCells) + wf.cwiseProduct(c));
    V g = gates.segment(2 * kCells, kCells).array().tanh();
    c = f.cwiseProduct(c) + i.cwiseProduct(g);
    V o = sigma(gates.segment(3 * kCells, kCells) + wo.cwiseProduct(c));
    V m = o.cwiseProduct(V(c.array().tanh()));
    // noalias skips a temporary, which is valid because h is not an operand of the product.
    h.noalias() = p * m;
    h += pb;
    benchmark::DoNotOptimize(h.data());
  }
}
BENCHMARK(BM_EigenLstmFrame);

}  // namespace
}  // namespace tessel
