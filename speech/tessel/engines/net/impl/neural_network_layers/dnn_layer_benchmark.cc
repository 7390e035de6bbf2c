// The dense layers against Eigen (float) and gemmlowp (8-bit) on the same shapes, one
// thread. Every benchmark reports ns per frame and the arithmetic rate; each pair runs
// in one binary compiled with the same flags.
#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <random>
#include <vector>

#include "public/gemmlowp.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/dnn_layer.h"
#include "speech/tessel/engines/net/testing/config_builder.h"
#include "speech/tessel/utils/quantization_utils.h"

namespace tessel {
namespace {

// Arguments are inputs, outputs and batch, read back as range(0) to range(2). Five shapes at two
// batch sizes make 10 runs.
void Shapes(benchmark::internal::Benchmark* b) {
  const int shapes[][2] = {{40, 128}, {128, 40}, {128, 128}, {256, 256}, {512, 512}};
  for (int batch : {1, 16})
    for (const auto& s : shapes) b->Args({s[0], s[1], batch});
}

// Adds the weight layout as range(3), so a benchmark that reads that argument must be registered
// with this list and not with Shapes.
void FloatShapes(benchmark::internal::Benchmark* b) {
  const int shapes[][2] = {{40, 128}, {128, 40}, {128, 128}, {256, 256}, {512, 512}};
  for (int layout : {0, 1})
    for (int batch : {1, 16})
      for (const auto& s : shapes) b->Args({s[0], s[1], batch, layout});
}

// Call after the timing loop, when the iteration count is final. The inverted rate is time per
// frame in seconds: 1000 iterations of batch 16 in 0.004 s are 4 million frames per second, or 250
// ns each. The callers pass two operations, a multiply and an add, per weight, so 40 x 128 is
// 10240 per frame and 250 ns would mean about 41 GOPs.
void Report(benchmark::State& state, double ops_per_frame, int batch) {
  state.counters["ns_per_frame"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * batch,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["GOPs"] = benchmark::Counter(
      ops_per_frame * batch * state.iterations() / 1e9, benchmark::Counter::kIsRate);
}

void MakeConfig(DnnLayerConfig* d, std::mt19937* rng, int n_in, int n_out, int32_t type,
                int32_t layout) {
  d->version = 2;
  d->n_inputs = n_in;
  d->n_outputs = n_out;
  // This activation has a single stage, so the benchmarks run the entire layer by calling
  // ComputeStage for stage 0 alone.
  d->activation = RECTIFIED_LINEAR;
  d->weight_type = type;
  d->biases = testing::NewRandomFloats(rng, n_out);
  d->n_input_connections = 1;
  d->input_connection_ids = testing::NewInt16s({0});
  // Takes no count, so n_input_connections has to be set before it; the next line already uses
  // matrix 0.
  d->alloc_weight_matrices();
  testing::FillRandomMatrix(rng, d->weight_matrices[0].get(), type, 3, 1);
  d->weight_matrices[0]->layout = layout;
}

std::vector<float> RandomInput(std::mt19937* rng, size_t n) {
  std::uniform_real_distribution<float> dist(-1, 1);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(*rng);
  return v;
}

void BM_FloatDnnLayer(benchmark::State& state) {
  const int n_in = state.range(0), n_out = state.range(1), batch = state.range(2);
  std::mt19937 rng(1);
  DnnLayerConfig config;
  MakeConfig(&config, &rng, n_in, n_out, TYPE_FLOAT, state.range(3));
  auto layer = FloatDnnLayer::Create(config, batch, {}, 0, 1, 0);
  std::vector<float> input = RandomInput(&rng, static_cast<size_t>(batch) * n_in);
  std::vector<int32_t> active(batch, 1);
  // Set once, since stage 0 leaves the inputs in place. Repeating the stage does not pile up
  // results either, because each pass starts by copying the biases over the output.
  layer->SetInput(input.data(), 0);
  for (auto _ : state) {
    layer->ComputeStage(0, batch, active.data(), 0, 1, 0, nullptr);
    benchmark::DoNotOptimize(layer->GetOutput());
  }
  Report(state, 2.0 * n_in * n_out, batch);
}
BENCHMARK(BM_FloatDnnLayer)->Apply(FloatShapes);

void BM_EigenDense(benchmark::State& state) {
  const int n_in = state.range(0), n_out = state.range(1), batch = state.range(2);
  Eigen::MatrixXf w = Eigen::MatrixXf::Random(n_out, n_in);
  Eigen::VectorXf b = Eigen::VectorXf::Random(n_out);
  Eigen::MatrixXf x = Eigen::MatrixXf::Random(n_in, batch);
  Eigen::MatrixXf y(n_out, batch);
  for (auto _ : state) {
    // A single frame goes through Eigen's matrix-vector product, larger batches through its matrix
    // product. noalias skips the temporary, which is valid because y shares no storage with w or
    // x.
    if (batch == 1) {
      y.col(0).noalias() = w * x.col(0);
    } else {
      y.noalias() = w * x;
    }
    y = (y.colwise() + b).cwiseMax(0.0f);
    benchmark::DoNotOptimize(y.data());
  }
  Report(state, 2.0 * n_in * n_out, batch);
}
BENCHMARK(BM_EigenDense)->Apply(Shapes);

void BM_QuantizedDnnLayer(benchmark::State& state) {
  const int n_in = state.range(0), n_out = state.range(1), batch = state.range(2);
  std::mt19937 rng(2);
  DnnLayerConfig config;
  MakeConfig(&config, &rng, n_in, n_out, TYPE_UINT8, 1);
  auto layer = QuantizedDnnLayer::Create(config, batch, {}, 0, 1, 0);
  std::vector<float> input = RandomInput(&rng, static_cast<size_t>(batch) * n_in);
  std::vector<int32_t> active(batch, 1);
  layer->SetInput(input.data(), 0);
  for (auto _ : state) {
    // Shard 0 of 1 is also the last shard, the only one in which this layer works. The input is
    // quantized again on each pass, so that cost is part of the time.
    layer->ComputeStage(0, batch, active.data(), 0, 1, 0, nullptr);
    benchmark::DoNotOptimize(layer->GetOutput());
  }
  Report(state, 2.0 * n_in * n_out, batch);
}
BENCHMARK(BM_QuantizedDnnLayer)->Apply(Shapes);

// gemmlowp's product (lhs = quantized input rows, rhs = weights) with the same
// quantization, dequantization and bias steps around it.
struct GemmlowpSide {
  GemmlowpSide(int n_in, int n_out, int batch)
      : weights(static_cast<size_t>(n_in) * n_out),
        codes(static_cast<size_t>(batch) * n_in),
        sums(static_cast<size_t>(batch) * n_out),
        out(static_cast<size_t>(batch) * n_out),
        biases(n_out, 0.1f) {
    std::mt19937 rng(3);
    for (auto& v : weights) v = static_cast<uint8_t>(rng());
    context.set_max_num_threads(1);
  }
  // |off_b| belongs to the input codes and |off_a| to the weights; both are int32_t, so swapping
  // them would compile. gemmlowp adds the offsets before multiplying: with -128 for both, codes
  // 130 and 126 contribute 2 * -2 = -4. The empty pipeline leaves the raw 32-bit sums in |sums|.
  void Gemm(int n_in, int n_out, int batch, int32_t off_b, int32_t off_a) {
    gemmlowp::MatrixMap<const uint8_t, gemmlowp::MapOrder::RowMajor> lhs(codes.data(), batch,
                                                                         n_in);
    gemmlowp::MatrixMap<const uint8_t, gemmlowp::MapOrder::ColMajor> rhs(weights.data(), n_in,
                                                                         n_out);
    gemmlowp::MatrixMap<int32_t, gemmlowp::MapOrder::RowMajor> result(sums.data(), batch, n_out);
    const std::tuple<> pipeline = {};
    gemmlowp::GemmWithOutputPipeline<uint8_t, int32_t, gemmlowp::DefaultL8R8BitDepthParams>(
        &context, lhs, rhs, &result, off_b, off_a, pipeline);
  }
  gemmlowp::GemmContext context;
  std::vector<uint8_t> weights, codes;
  std::vector<int32_t> sums;
  std::vector<float> out, biases;
};

void BM_GemmlowpDense(benchmark::State& state) {
  const int n_in = state.range(0), n_out = state.range(1), batch = state.range(2);
  std::mt19937 rng(2);
  GemmlowpSide side(n_in, n_out, batch);
  std::vector<float> input = RandomInput(&rng, static_cast<size_t>(batch) * n_in);
  std::vector<int32_t> active(batch, 1);
  float wa, ws;
  int32_t off_a, off_b;
  // The weight range is fixed, so its scale and offset are computed once. Those of the input
  // depend on the minimum and maximum found on each pass and are computed inside the loop.
  QuantizationParameters(-1, 1, 1, &wa, &off_a);
  for (auto _ : state) {
    float mn, mx;
    QuantizeBatches(input.data(), batch * n_in, batch, active.data(), 100, side.codes.data(),
                    &mn, &mx, 1);
    QuantizationParameters(mn, mx, 1, &ws, &off_b);
    side.Gemm(n_in, n_out, batch, off_b, off_a);
    // The sums carry both scales, so dividing by their product returns them to real values. If
    // both scales were 100, a sum of 5000 would add 5000 / 10000 = 0.5 to the bias 0.1.
    const float s = wa * ws;
    for (int r = 0; r < batch; ++r)
      for (int j = 0; j < n_out; ++j) {
        float v = side.biases[j] + static_cast<float>(side.sums[r * n_out + j]) / s;
        side.out[r * n_out + j] = v < 0 ? 0 : v;
      }
    benchmark::DoNotOptimize(side.out.data());
  }
  Report(state, 2.0 * n_in * n_out, batch);
}
BENCHMARK(BM_GemmlowpDense)->Apply(Shapes);

// Times the multiplication with fixed ranges of -1 to 1 and no input quantization inside the loop.
// The result goes to the float buffer, unlike BM_GemmlowpGemm, which stops at the integer sums.
void BM_QuantizedMatMul(benchmark::State& state) {
  const int n_in = state.range(0), n_out = state.range(1), batch = state.range(2);
  GemmlowpSide side(n_in, n_out, batch);
  for (auto _ : state) {
    QuantizedMatMul(true, false, false, n_out, -1, 1, -1, 1, batch, n_in, side.weights.data(),
                    side.codes.data(), side.out.data(), 1);
    benchmark::DoNotOptimize(side.out.data());
  }
  Report(state, 2.0 * n_in * n_out, batch);
}
BENCHMARK(BM_QuantizedMatMul)->Apply(Shapes);

// The bare integer product, without quantization, scaling or biases. Comparing it with
// BM_GemmlowpDense shows what those surrounding steps cost.
void BM_GemmlowpGemm(benchmark::State& state) {
  const int n_in = state.range(0), n_out = state.range(1), batch = state.range(2);
  GemmlowpSide side(n_in, n_out, batch);
  for (auto _ : state) {
    side.Gemm(n_in, n_out, batch, -128, -128);
    benchmark::DoNotOptimize(side.sums.data());
  }
  Report(state, 2.0 * n_in * n_out, batch);
}
BENCHMARK(BM_GemmlowpGemm)->Apply(Shapes);

}  // namespace
}  // namespace tessel
