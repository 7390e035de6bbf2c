// One convolution frame of a keyword-spotting shape (400 inputs, fd 8, nc 393, nf 32,
// pd 3) beside the same computation in Eigen, and a sparse-output layer computing 10 of
// 1000 outputs beside the float dense layer computing all 1000 (400 inputs, batch 1).
#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <random>

#include "speech/tessel/engines/net/impl/neural_network_layers/convolution_layer.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/dnn_layer.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/dnn_test_util.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/sparse_output_dnn_layer.h"

namespace tessel {
namespace {

// The filter fits at 400 - 8 + 1 = 393 positions, which is kNc; changing kIn or kFd means changing
// kNc too.
constexpr int kIn = 400, kFd = 8, kNc = 393, kNf = 32, kPd = 3;

void BM_ConvolutionFrame(benchmark::State& state) {
  std::mt19937 rng(1);
  ConvolutionLayerConfig c;
  c.version = 2;
  c.n_inputs = kIn;
  c.filter_dimension = kFd;
  c.n_convolutions = kNc;
  c.n_filters = kNf;
  c.pooling_dimension = kPd;
  // Integer division: 393 / 3 = 131 pooled positions times 32 filters gives 4192 outputs.
  c.n_outputs = kNc / kPd * kNf;
  c.activation = RECTIFIED_LINEAR;
  c.weight_type = TYPE_FLOAT;
  c.biases = testing::NewRandomFloats(&rng, kNf);
  c.n_input_connections = 1;
  c.input_connection_ids = testing::NewInt16s({0});
  testing::FillRandomMatrix(&rng, c.alloc_filter_matrix(), TYPE_FLOAT, 3);
  c.filter_matrix->layout = LAYOUT_INPUT_MAJOR;
  auto layer = FloatConvolutionLayer::Create(c, 1, {}, 0, 1, 0);
  std::vector<float> input = test_util::RandomBuffer(&rng, kIn);
  const std::vector<int32_t> active = {1};
  for (auto _ : state) {
    // The input goes in under id 0, the one id listed in input_connection_ids. Setting and
    // clearing it are inside the timed loop, so their cost is part of the result.
    layer->SetInput(input.data(), 0);
    test_util::RunFrames(layer.get(), 1, 1, active, 1);
    layer->ClearInputs();
    benchmark::DoNotOptimize(layer->GetOutput()[0]);
  }
}
BENCHMARK(BM_ConvolutionFrame);

// Uses its own random filters, biases and input, so only the shapes and the work match the layer's
// benchmark, not the values.
void BM_EigenConvolutionFrame(benchmark::State& state) {
  Eigen::MatrixXf f = Eigen::MatrixXf::Random(kNf, kFd), windows(kFd, kNc), r(kNf, kNc);
  Eigen::VectorXf b = Eigen::VectorXf::Random(kNf), x = Eigen::VectorXf::Random(kIn);
  Eigen::MatrixXf pooled(kNf, kNc / kPd);
  for (auto _ : state) {
    // Column p holds the 8 inputs from p on, the last being 392 to 399. Copying the overlapping
    // windows lets one matrix product compute all positions, and the copy is timed as well.
    for (int p = 0; p < kNc; ++p) windows.col(p) = x.segment(p, kFd);
    // r shares no storage with the operands, so noalias can skip the temporary that Eigen would
    // otherwise use for a matrix product.
    r.noalias() = f * windows;
    r.colwise() += b;
    // Clamping at 0 after taking the maximum equals pooling rectified values, since max(max(a, b),
    // 0) = max(max(a, 0), max(b, 0)), and it touches a third as many values.
    for (int g = 0; g < kNc / kPd; ++g)
      pooled.col(g) = r.middleCols(g * kPd, kPd).rowwise().maxCoeff().cwiseMax(0.0f);
    benchmark::DoNotOptimize(pooled.data());
  }
}
BENCHMARK(BM_EigenConvolutionFrame);

void BM_SparseOutput10Of1000(benchmark::State& state) {
  std::mt19937 rng(2);
  SparseOutputDnnLayerConfig s;
  test_util::FillDnn(&s.base_config, &rng, kIn, 1000, 1, LINEAR, TYPE_FLOAT, 1);
  s.n_sparse_outputs = 10;
  auto layer = FloatSparseOutputDnnLayer::Create(s, 1, {}, 0, 1, 0);
  int32_t size = 0;
  int32_t* idx = layer->GetSparseOutputIndexBuffer(&size);
  // Gives 0, 97, 194 and so on up to 873 for 10 entries: distinct columns spread over the dense
  // outputs, not one adjacent block. They are written once before the loop, since computing a
  // frame only reads them.
  for (int i = 0; i < size; ++i) idx[i] = i * 97 % 1000;
  std::vector<float> input = test_util::RandomBuffer(&rng, kIn);
  const std::vector<int32_t> active = {1};
  for (auto _ : state) {
    layer->SetInput(input.data(), 0);
    test_util::RunFrames(layer.get(), 1, 1, active, 1);
    layer->ClearInputs();
    benchmark::DoNotOptimize(layer->GetOutput()[0]);
  }
}
BENCHMARK(BM_SparseOutput10Of1000);

// Same seed, input count and dense output count as the sparse benchmark, so the two differ mainly
// in the outputs computed: 400 x 1000 weights per frame here against 400 x 10 there.
void BM_Dense1000(benchmark::State& state) {
  std::mt19937 rng(2);
  DnnLayerConfig d;
  test_util::FillDnn(&d, &rng, kIn, 1000, 1, LINEAR, TYPE_FLOAT, 0);
  auto layer = FloatDnnLayer::Create(d, 1, {}, 0, 1, 0);
  std::vector<float> input = test_util::RandomBuffer(&rng, kIn);
  const std::vector<int32_t> active = {1};
  for (auto _ : state) {
    layer->SetInput(input.data(), 0);
    test_util::RunFrames(layer.get(), 1, 1, active, 1);
    layer->ClearInputs();
    benchmark::DoNotOptimize(layer->GetOutput()[0]);
  }
}
BENCHMARK(BM_Dense1000);

}  // namespace
}  // namespace tessel
