// One frame, batch 1, of an SVDF layer with 512 units, rank 1 and memory 8 (400 inputs),
// float and 8-bit, beside the same equations written directly in Eigen.
#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <cstdlib>
#include <random>

#include "speech/tessel/engines/net/impl/neural_network_layers/svdf_layer.h"
#include "speech/tessel/engines/net/testing/config_builder.h"

namespace tessel {
namespace {

constexpr int kInputs = 400, kUnits = 512, kMemory = 8;

// These helpers match the callbacks Bind takes: they receive the config as an untyped pointer and
// derive a matrix's rows, columns or element count from its fields.
int64_t Filters(const void* o) {
  auto* v = static_cast<const SvdfLayerConfig*>(o);
  return int64_t{v->n_outputs} * v->rank;
}
int64_t Inputs(const void* o) { return static_cast<const SvdfLayerConfig*>(o)->n_inputs; }
int64_t FeatureSize(const void* o) { return Filters(o) * Inputs(o); }
int64_t Memory(const void* o) { return static_cast<const SvdfLayerConfig*>(o)->memory_size; }
// With this setup it gives 512 * 8 = 4096 weights, against 512 * 400 = 204800 for the feature
// matrix.
int64_t TimeSize(const void* o) { return Filters(o) * Memory(o); }

std::unique_ptr<SvdfLayerConfig> Config(int32_t weight_type) {
  // The fixed seed gives repeated runs the same weights.
  std::mt19937 rng(1);
  auto c = std::make_unique<SvdfLayerConfig>();
  c->version = 2;
  c->n_inputs = kInputs;
  c->n_outputs = kUnits;
  c->rank = 1;
  c->memory_size = kMemory;
  c->activation = RECTIFIED_LINEAR;
  c->weight_type = weight_type;
  c->biases = testing::NewRandomFloats(&rng, kUnits);
  c->n_input_connections = 1;
  c->input_connection_ids = testing::NewInt16s({0});
  c->feature_weight_matrices.push_back(std::make_unique<WeightMatrix>());
  // The config lives on the heap, so the address bound here stays valid when the unique_ptr is
  // returned.
  c->feature_weight_matrices[0]->Bind(c.get(), &Filters, &Inputs, &FeatureSize);
  testing::FillRandomMatrix(&rng, c->feature_weight_matrices[0].get(), weight_type, 3, 1);
  c->feature_weight_matrices[0]->layout = LAYOUT_TRANSPOSED;
  c->time_weight_matrix = std::make_unique<WeightMatrix>();
  c->time_weight_matrix->Bind(c.get(), &Filters, &Memory, &TimeSize);
  testing::FillRandomMatrix(&rng, c->time_weight_matrix.get(), weight_type, 3, 1);
  // Selects the contiguous-weights branch of ApplyTimeFilters, so the strided branch isn't
  // measured.
  c->time_weight_matrix->layout = LAYOUT_TRANSPOSED;
  return c;
}

template <typename L>
void RunLayer(benchmark::State& state, int32_t weight_type) {
  auto config = Config(weight_type);
  auto layer = L::Create(*config, 1, {}, 0, 1, 0);
  if (!layer) {
    state.SkipWithError("layer refused");
    return;
  }
  // aligned_alloc needs a size that is a multiple of the alignment, which GetStateSize provides:
  // 512 * 8 floats make 16384 bytes.
  void* block = std::aligned_alloc(16, layer->GetStateSize());
  layer->SetState(static_cast<uint8_t*>(block));
  std::vector<float> input(kInputs);
  // Gives a repeating ramp from -0.08 to 0.08.
  for (int i = 0; i < kInputs; ++i) input[i] = 0.01f * (i % 17) - 0.08f;
  const int32_t active = 1;
  for (auto _ : state) {
    // Set again in each iteration because ClearInputs empties the input map at the end of the
    // frame.
    layer->SetInput(input.data(), 0);
    // Shard 0 of 1 is also the last shard, so the stages reserved for the last shard run too.
    for (int s = 0; s < layer->GetNumStages(); ++s)
      layer->ComputeStage(s, 1, &active, 0, 1, 0, nullptr);
    layer->ClearInputs();
    benchmark::DoNotOptimize(layer->GetOutput()[0]);
  }
  // The layer holds a pointer into the block, so it is destroyed before the block is freed.
  layer.reset();
  std::free(block);
}

void BM_FloatSvdfFrame(benchmark::State& state) { RunLayer<FloatSvdfLayer>(state, TYPE_FLOAT); }
BENCHMARK(BM_FloatSvdfFrame);

void BM_QuantizedSvdfFrame(benchmark::State& state) {
  RunLayer<QuantizedSvdfLayer>(state, TYPE_UINT8);
}
BENCHMARK(BM_QuantizedSvdfFrame);

void BM_EigenSvdfFrame(benchmark::State& state) {
  Eigen::MatrixXf v = Eigen::MatrixXf::Random(kUnits, kInputs);
  Eigen::MatrixXf t = Eigen::MatrixXf::Random(kUnits, kMemory);
  Eigen::MatrixXf memory = Eigen::MatrixXf::Zero(kUnits, kMemory);
  Eigen::VectorXf bias = Eigen::VectorXf::Random(kUnits), x = Eigen::VectorXf::Random(kInputs);
  Eigen::VectorXf act(kUnits), out(kUnits);
  for (auto _ : state) {
    act.noalias() = v * x;
    // Source and destination columns overlap, so eval() copies the source to a temporary first.
    memory.leftCols(kMemory - 1) = memory.rightCols(kMemory - 1).eval();
    memory.col(kMemory - 1) = act;
    // With rank 1 each unit has one filter, so no sum over ranks is needed; cwiseMax is the
    // rectifier.
    out = (t.cwiseProduct(memory).rowwise().sum() + bias).cwiseMax(0.0f);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EigenSvdfFrame);

}  // namespace
}  // namespace tessel
