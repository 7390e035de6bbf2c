// The runtime's overhead on the hotword path (batch 1, frame 1, one thread) against the
// same forward pass written directly in Eigen, and the speed-up of a wide dense layer
// over worker threads.
#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <random>
#include <thread>

#include "speech/tessel/engines/net/impl/neural_network_inference.h"
#include "speech/tessel/engines/net/testing/config_builder.h"

namespace tessel {
namespace {

// Describes one link of a chain: layer id reads input id and feeds layer id + 1 under connection
// id + 1. Layer 0 thus sends connection 1 to layer 1, whose input ids are {1}, as CheckGraph
// demands. The output layer gets no connections.
testing::DenseLayerSpec Spec(int16_t id, int32_t mode, int n_in, int n_out,
                             int32_t activation) {
  testing::DenseLayerSpec spec;
  spec.id = id;
  spec.mode = mode;
  spec.n_inputs = n_in;
  spec.n_outputs = n_out;
  spec.activation = activation;
  spec.input_ids = {static_cast<int16_t>(id)};
  if (!(mode & LAYER_MODE_OUTPUT)) spec.connections = {{static_cast<int16_t>(id + 1),
                                                        static_cast<int16_t>(id + 1)}};
  return spec;
}

// 400 -> 128 -> 128 -> 4, ReLU on the hidden layers.
std::unique_ptr<NeuralNetworkConfig> HotwordShape() {
  // A fixed seed gives the same weights on every run, which keeps timings comparable.
  std::mt19937 rng(1);
  auto config = std::make_unique<NeuralNetworkConfig>();
  config->n_inputs = 400;
  config->n_outputs = 4;
  config->AddLayer(
      testing::BuildDenseLayer(&rng, Spec(0, LAYER_MODE_INPUT, 400, 128, RECTIFIED_LINEAR))
          .release());
  config->AddLayer(
      testing::BuildDenseLayer(&rng, Spec(1, 0, 128, 128, RECTIFIED_LINEAR)).release());
  config->AddLayer(
      testing::BuildDenseLayer(&rng, Spec(2, LAYER_MODE_OUTPUT, 128, 4, LINEAR)).release());
  return config;
}

// The config is declared before the network and so destroyed after it, as the layers point into
// its records. The input is filled once: the slot stays active because nothing calls
// ClearActiveBatches.
void BM_RuntimeHotwordShape(benchmark::State& state) {
  auto config = HotwordShape();
  NeuralNetworkInference net(1, 1, 1);
  if (!net.Init(*config)) {
    state.SkipWithError("Init failed");
    return;
  }
  float* in = net.GetInputBuffer(0);
  for (int i = 0; i < 400; ++i) in[i] = 0.001f * (i % 37);
  for (auto _ : state) {
    net.Run();
    benchmark::DoNotOptimize(net.GetOutputBuffer(0)[0]);
  }
}
BENCHMARK(BM_RuntimeHotwordShape);

// Uses the same matrix sizes as HotwordShape but its own random weights, so only the times can be
// compared, not the outputs.
void BM_EigenHotwordShape(benchmark::State& state) {
  Eigen::MatrixXf w0 = Eigen::MatrixXf::Random(128, 400), w1 = Eigen::MatrixXf::Random(128, 128),
                  w2 = Eigen::MatrixXf::Random(4, 128);
  Eigen::VectorXf b0 = Eigen::VectorXf::Random(128), b1 = Eigen::VectorXf::Random(128),
                  b2 = Eigen::VectorXf::Random(4);
  Eigen::VectorXf x = Eigen::VectorXf::Random(400), h0(128), h1(128), y(4);
  for (auto _ : state) {
    // noalias lets Eigen write the product straight into the preallocated vector instead of
    // through a temporary.
    h0.noalias() = w0 * x;
    h0 = (h0 + b0).cwiseMax(0.0f);
    h1.noalias() = w1 * h0;
    h1 = (h1 + b1).cwiseMax(0.0f);
    y.noalias() = w2 * h1;
    y += b2;
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_EigenHotwordShape);

// One 1024 -> 1024 dense layer at batch 8 over 1, 2, 4 and 8 threads.
void BM_Dense1024Batch8(benchmark::State& state) {
  std::mt19937 rng(2);
  NeuralNetworkConfig config;
  config.n_inputs = 1024;
  config.n_outputs = 1024;
  config.AddLayer(testing::BuildDenseLayer(
                      &rng, Spec(0, LAYER_MODE_INPUT | LAYER_MODE_OUTPUT, 1024, 1024,
                                 RECTIFIED_LINEAR))
                      .release());
  NeuralNetworkInference net(8, static_cast<int32_t>(state.range(0)), 1);
  if (!net.Init(config)) {
    state.SkipWithError("Init failed");
    return;
  }
  // Touching all 8 slots makes every one active, so the layer works on the full batch.
  for (int b = 0; b < 8; ++b) {
    float* in = net.GetInputBuffer(b);
    for (int i = 0; i < 1024; ++i) in[i] = 0.001f * ((i + b) % 41);
  }
  for (auto _ : state) {
    net.Run();
    // With several slots this call copies slot 7 out of the frame-major output, so the measured
    // time includes that copy as well as the interleaving in Run.
    benchmark::DoNotOptimize(net.GetOutputBuffer(7)[0]);
  }
  // Reported beside the times because a speed-up can only be judged against the cores present.
  state.counters["cores"] = std::thread::hardware_concurrency();
}
// Wall time is needed here, since the default CPU time covers the main thread and would miss the
// work of the pool.
BENCHMARK(BM_Dense1024Batch8)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

}  // namespace
}  // namespace tessel
