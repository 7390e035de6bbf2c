// One MicroNeuralNetRun of a 400 → 128 → 128 → 4 network (40 channels × 10 stacked
// frames, fully connected, ReLU) beside the same shapes as an Eigen float GEMV chain
// (y = ReLU(Wx + b), column-major MatrixXf, batch 1); and a network whose first layer
// is a streaming convolution (10 patches of 40 values, 16 nodes, one new patch per
// run) beside Eigen computing every patch.
#include <benchmark/benchmark.h>

#include <Eigen/Dense>

#include <cstring>
#include <random>
#include <vector>

#include "speech/micro/nn/micro_neural_net.h"
#include "speech/micro/nn/output_functions.h"

namespace speech {
namespace micro {
namespace {

// Owns the bytes that the layer configs point into, so it has to outlive its config and keep its
// size once a pointer has been taken.
struct Layer {
  std::vector<uint8_t> weights;
  std::vector<uint8_t> biases;
};

// Builds the network's records over |storage|; |streaming| makes layer 0 type 4.
MicroNeuralNet* BuildNet(bool streaming, std::vector<Layer>* storage,
                         std::vector<LayerConfig>* configs, NeuralNetConfig* config,
                         MemoryArena* arena) {
  std::mt19937 rng(1);
  // Each row is input and output size, and each output equals the next row's input. When
  // streaming, layer 0 gives 10 patches × 16 nodes = 160 values, so layer 1 widens to 160 inputs.
  const int32_t dims[4][2] = {{400, streaming ? 160 : 128}, {streaming ? 160 : 128, 128},
                              {128, 4}, {0, 0}};
  // Both vectors reach their final size before the loop, because the configs keep raw pointers to
  // the weight and bias bytes and the network config keeps a pointer to the configs.
  storage->resize(3);
  configs->assign(3, LayerConfig{});
  for (int k = 0; k < 3; ++k) {
    const int32_t in = dims[k][0];
    const int32_t out = dims[k][1];
    const bool conv = streaming && k == 0;
    const int32_t dot = conv ? 40 : in;
    const int32_t rows = conv ? 16 : out;
    Layer& l = (*storage)[static_cast<size_t>(k)];
    // The buffer holds eight bytes more than weights_size declares.
    l.weights.resize(static_cast<size_t>(rows * dot + 8));
    // Weights are 0 to 6 and the biases are zero. With inputs that are never negative no sum goes
    // below zero, so ReLU leaves the values as they are.
    for (auto& w : l.weights) w = static_cast<uint8_t>(rng() % 7);
    l.biases.assign(static_cast<size_t>(rows + 8) * 4, 0);
    LayerConfig& c = (*configs)[static_cast<size_t>(k)];
    c.weights_size = rows * dot;
    c.weights = l.weights.data();
    c.biases_size = rows;
    c.biases = l.biases.data();
    c.output_scale = 256;
    c.input_dimension = in;
    c.output_dimension = out;
    c.weights_stride = dot;
    c.bytes_per_weight = 1;
    c.bytes_per_bias = 4;
    c.filter_type = conv ? 4 : 0;
    // A patch is 5 × 8 = 40 values and the stride equals the patch, so the 400 inputs split into
    // 10 patches that do not overlap.
    if (conv) c.patch_info = {5, 8, 5, 8, 0};
  }
  memset(config, 0, sizeof(*config));
  config->num_layers = 3;
  config->layers = configs->data();
  config->output_function = kOutputCopy;
  // The stacker step of 1 makes a streaming first layer advance by one patch per run.
  return MicroNeuralNetCreate(1, config, arena);
}

void BM_MicroNet(benchmark::State& bench, bool streaming) {
  MemoryArena arena;
  MemoryArena::InitGrowable(&arena);
  std::vector<Layer> storage;
  std::vector<LayerConfig> configs;
  NeuralNetConfig config;
  MicroNeuralNet* net = BuildNet(streaming, &storage, &configs, &config, &arena);
  FrontendToNNStacker stacker{};
  // Nine earlier frames and the current one, at 40 channels each, fill the 400 inputs.
  stacker.left_context = 9;
  stacker.num_channels = 40;
  stacker.step = 1;
  stacker.process_steps = 1;
  MicroNeuralNetState* state = MicroNeuralNetStateCreate(&stacker, net, &arena);
  if (net == nullptr || state == nullptr) {
    bench.SkipWithError("network not built");
    return;
  }
  std::vector<int16_t> input(400);
  // A fixed pattern from 0 to 1999. The same stack is fed to each run, and a streaming layer still
  // computes one new patch each time.
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<int16_t>(i * 37 % 2000);
  for (auto _ : bench) benchmark::DoNotOptimize(MicroNeuralNetRun(input.data(), net, state));
  MemoryArena::Release(&arena);
}

void BM_EigenChain(benchmark::State& bench, bool all_patches) {
  Eigen::MatrixXf conv = Eigen::MatrixXf::Random(16, 40);
  Eigen::MatrixXf w0 = Eigen::MatrixXf::Random(all_patches ? 128 : 128, all_patches ? 160 : 400);
  Eigen::MatrixXf w1 = Eigen::MatrixXf::Random(128, 128);
  Eigen::MatrixXf w2 = Eigen::MatrixXf::Random(4, 128);
  Eigen::VectorXf b0 = Eigen::VectorXf::Random(128), b1 = Eigen::VectorXf::Random(128),
                  b2 = Eigen::VectorXf::Random(4), bc = Eigen::VectorXf::Random(16);
  Eigen::VectorXf x = Eigen::VectorXf::Random(400);
  // Column-major, 16 nodes by 10 patches, so the flat view taken below lists the 16 nodes of patch
  // 0, then those of patch 1, and so on.
  Eigen::MatrixXf patches(16, 10);
  Eigen::VectorXf h0(128), h1(128), y(4);
  for (auto _ : bench) {
    if (all_patches) {
      // Every patch of the stack: 16 × 40 times 40 × 10, then 160 → 128 → 4.
      patches.noalias() = conv * Eigen::Map<const Eigen::MatrixXf>(x.data(), 40, 10);
      patches = (patches.colwise() + bc).cwiseMax(0.0f);
      h0.noalias() = w0 * Eigen::Map<const Eigen::VectorXf>(patches.data(), 160);
    } else {
      // noalias() writes the product straight into h0 without a temporary, which is valid because
      // h0 is not an operand.
      h0.noalias() = w0 * x;
    }
    h0 = (h0 + b0).cwiseMax(0.0f);
    h1.noalias() = w1 * h0;
    h1 = (h1 + b1).cwiseMax(0.0f);
    y.noalias() = w2 * h1;
    y = (y + b2).cwiseMax(0.0f);
    benchmark::DoNotOptimize(y.data());
  }
}

BENCHMARK_CAPTURE(BM_MicroNet, dense_400_128_128_4, false);
BENCHMARK_CAPTURE(BM_EigenChain, dense_400_128_128_4, false);
BENCHMARK_CAPTURE(BM_MicroNet, streaming_conv_first_layer, true);
BENCHMARK_CAPTURE(BM_EigenChain, every_patch_first_layer, true);

}  // namespace
}  // namespace micro
}  // namespace speech
