// The convolution layer against hand-made windows and an Eigen reference, its
// refusals, the 8-bit variant and networks.
#include "speech/tessel/engines/net/impl/neural_network_layers/convolution_layer.h"

#include <Eigen/Dense>
#include <functional>
#include <random>
#include <vector>

#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"
#include "speech/tessel/engines/net/impl/neural_network_inference.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/dnn_test_util.h"

namespace tessel {
namespace {

using test_util::RandomBuffer;
using test_util::RunFrames;

// Sizes of one test layer: |inputs| values per row, |fd| values per filter, |nc| windows, |nf|
// filters and |pd| windows per pooling group. The defaults fit exactly: 3 windows of 3 values, one
// step apart, span 3 + 3 - 1 = 5 inputs and pool into a single output.
struct ConvShape {
  int inputs = 5, fd = 3, nc = 3, nf = 1, pd = 3;
  int32_t activation = RECTIFIED_LINEAR;
  int32_t layout = 0;
  int connections = 1;
};

// |filters| as nf x fd (filter, offset).
std::unique_ptr<ConvolutionLayerConfig> MakeConv(const ConvShape& s,
                                                 const std::vector<float>& filters,
                                                 const std::vector<float>& biases) {
  auto c = std::make_unique<ConvolutionLayerConfig>();
  c->version = 2;
  c->n_inputs = s.inputs;
  c->filter_dimension = s.fd;
  c->n_convolutions = s.nc;
  c->n_filters = s.nf;
  c->pooling_dimension = s.pd;
  // Groups times filters, so 6 windows pooled by 3 with 2 filters give 6 / 3 * 2 = 4 outputs. The
  // guard keeps a pooling size of 0 from dividing by zero here.
  c->n_outputs = s.pd > 0 ? s.nc / s.pd * s.nf : 0;
  c->activation = s.activation;
  c->weight_type = TYPE_FLOAT;
  // One float more than the biases, so the request is not of size 0 even without filters. The copy
  // below takes its length from |biases|, which may therefore hold at most nf + 1 values.
  c->biases = static_cast<float*>(micro::AlignedAlloc(sizeof(float) * (s.nf + 1), 16, 0));
  std::copy(biases.begin(), biases.end(), c->biases);
  c->n_input_connections = static_cast<int16_t>(s.connections);
  std::vector<int16_t> ids;
  for (int i = 0; i < s.connections; ++i) ids.push_back(static_cast<int16_t>(i));
  c->input_connection_ids = testing::NewInt16s(ids);
  WeightMatrix* m = c->alloc_filter_matrix();
  m->storage_type_ = TYPE_FLOAT;
  CHECK(m->AllocateValues());
  m->layout = s.layout;
  // A nonzero layout keeps each filter's values together, 0 keeps each offset's values together.
  // With nf = 2 and fd = 3, filter 1 at offset 0 goes to index 3 in the first and to index 1 in
  // the second.
  for (int f = 0; f < s.nf; ++f)
    for (int k = 0; k < s.fd; ++k)
      m->mutable_values<float>()[s.layout ? f * s.fd + k : k * s.nf + f] = filters[f * s.fd + k];
  return c;
}

// Runs one frame over |batch| rows; |inputs| per connection, each batch x n_inputs.
std::vector<float> RunOnce(NeuralNetworkLayer* layer, std::vector<std::vector<float>> inputs,
                       int batch, const std::vector<int32_t>& active, int shards = 1) {
  // The layer is handed raw pointers into |inputs|, which dies with this call. They must stay set
  // through RunFrames and are cleared before returning, so the layer can be run again with other
  // data.
  for (size_t c = 0; c < inputs.size(); ++c) layer->SetInput(inputs[c].data(), c);
  RunFrames(layer, 1, batch, active, shards);
  layer->ClearInputs();
  return std::vector<float>(layer->GetOutput(), layer->GetOutput() + batch * layer->output_size());
}

// Cases small enough to check by hand. With a filter of three ones each window is the sum of three
// neighbours, and all three windows form one pooling group. Negating the first input gives windows
// -2, -1 and -8, none above 0, so the pooled value is 0.
TEST(ConvolutionLayerTest, WindowsAndPooling) {
  struct Case {
    const char* name;
    std::vector<float> input;
    int32_t activation;
    float want;
  } cases[] = {
      {"windows 2, 1, 8", {1, -2, 3, 0, 5}, RECTIFIED_LINEAR, 8},
      {"negated: pooled from 0", {-1, 2, -3, 0, -5}, RECTIFIED_LINEAR, 0},
      {"clipped at 1", {1, -2, 3, 0, 5}, CLIPPED_RECTIFIED_LINEAR, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int32_t layout : {0, 1}) {
      ConvShape s;
      s.activation = c.activation;
      s.layout = layout;
      auto config = MakeConv(s, {1, 1, 1}, {0});
      auto layer = FloatConvolutionLayer::Create(*config, 1, {}, 0, 1, 0);
      ASSERT_NE(layer, nullptr);
      EXPECT_EQ(layer->GetNumStages(), 4);
      EXPECT_EQ(RunOnce(layer.get(), {c.input}, 1, {1}), std::vector<float>{c.want});
    }
  }
}

// Convolution is linear and both connections use the one filter matrix, so a and b on two
// connections must equal a + b on one, with the bias counted once. The values are small binary
// fractions, so the sums are exact and EXPECT_EQ is fair.
TEST(ConvolutionLayerTest, ConnectionsSumAndInactiveRowsPoolToZero) {
  ConvShape two;
  two.connections = 2;
  auto config = MakeConv(two, {1, -1, 2}, {0.5f});
  auto layer = FloatConvolutionLayer::Create(*config, 2, {}, 0, 1, 0);
  auto one_config = MakeConv(ConvShape(), {1, -1, 2}, {0.5f});
  auto one = FloatConvolutionLayer::Create(*one_config, 2, {}, 0, 1, 0);
  const std::vector<float> a = {1, 2, 3, 4, 5, 0, 1, 0, 1, 0}, b = {0.5f, 0, -1, 2, 1, 1, 1, 1, 1, 1};
  std::vector<float> sum(a.size());
  for (size_t i = 0; i < a.size(); ++i) sum[i] = a[i] + b[i];
  EXPECT_EQ(RunOnce(layer.get(), {a, b}, 2, {1, 1}), RunOnce(one.get(), {sum}, 2, {1, 1}));
  // Row 1 inactive: its pooled row is 0 whatever it held.
  const std::vector<float> out = RunOnce(layer.get(), {a, b}, 2, {1, 0});
  // The same layer is reused, so a stale row would show: the first run gave row 1 the windows 1, 5
  // and 1 plus the bias 0.5, hence 5.5. Row 0 is 12.5, from its window 12.
  EXPECT_NE(out[0], 0.0f);
  EXPECT_EQ(out[1], 0.0f);
}

// Float results against Eigen (windows as a matrix, product, biases, max-pool from 0),
// at every shard count and in both layouts; the 8-bit variant near them.
TEST(ConvolutionLayerTest, MatchesEigenShardsLayoutsAndEightBit) {
  std::mt19937 rng(3);
  for (int trial = 0; trial < 12; ++trial) {
    ConvShape s;
    // The random shapes keep the relations the layer demands: nc is a multiple of pd, and the
    // inputs cover every window with 0 to 2 values to spare. With fd = 5 and nc = 12, |inputs| is
    // 16 to 18.
    s.fd = 1 + static_cast<int>(rng() % 5);
    s.pd = 1 + static_cast<int>(rng() % 3);
    s.nc = s.pd * (1 + static_cast<int>(rng() % 4));
    s.nf = 1 + static_cast<int>(rng() % 4);
    s.inputs = s.nc + s.fd - 1 + static_cast<int>(rng() % 3);
    s.activation = trial % 2 ? CLIPPED_RECTIFIED_LINEAR : RECTIFIED_LINEAR;
    SCOPED_TRACE(trial);
    const std::vector<float> filters = RandomBuffer(&rng, s.nf * s.fd);
    const std::vector<float> biases = RandomBuffer(&rng, s.nf);
    const int batch = 3;
    const std::vector<float> input = RandomBuffer(&rng, batch * s.inputs);
    const int groups = s.nc / s.pd, n_out = groups * s.nf;
    // Reference.
    std::vector<float> want(batch * n_out);
    Eigen::MatrixXf f(s.nf, s.fd);
    for (int i = 0; i < s.nf; ++i)
      for (int k = 0; k < s.fd; ++k) f(i, k) = filters[i * s.fd + k];
    for (int b = 0; b < batch; ++b) {
      Eigen::MatrixXf windows(s.fd, s.nc);
      for (int p = 0; p < s.nc; ++p)
        for (int k = 0; k < s.fd; ++k) windows(k, p) = input[b * s.inputs + p + k];
      Eigen::MatrixXf r = f * windows;  // nf x nc
      r.colwise() += Eigen::Map<const Eigen::VectorXf>(biases.data(), s.nf);
      // Taking the maximum with 0 after pooling equals rectifying each response first, and the
      // clip can follow the maximum for the same reason. Filters vary fastest in the output: with
      // nf = 2, group 1 of filter 0 lands at index 2 of its row.
      for (int g = 0; g < groups; ++g)
        for (int i = 0; i < s.nf; ++i) {
          float v = std::max(0.0f, r.row(i).segment(g * s.pd, s.pd).maxCoeff());
          if (s.activation == CLIPPED_RECTIFIED_LINEAR) v = std::min(v, 1.0f);
          want[b * n_out + g * s.nf + i] = v;
        }
    }
    // Lives outside the layout loop, so results must be equal across all shard counts and both
    // layouts, while the Eigen reference is only matched within rounding.
    std::vector<float> first;
    for (int32_t layout : {0, 1}) {
      s.layout = layout;
      auto config = MakeConv(s, filters, biases);
      // The odd counts run past batch * nc, so some runs have more shards than the batch has
      // windows. With nc = 3 they are 1, 3, 5, 7, 9 and 11 for 9 windows.
      for (int shards = 1; shards <= batch * s.nc + 2; shards += 2) {
        auto layer = FloatConvolutionLayer::Create(*config, batch, {}, 0, 1, 0);
        ASSERT_NE(layer, nullptr);
        const std::vector<float> got = RunOnce(layer.get(), {input}, batch, {1, 1, 1}, shards);
        for (size_t i = 0; i < got.size(); ++i)
          EXPECT_NEAR(got[i], want[i], 1e-5f * std::max(1.0f, std::fabs(want[i])));
        if (first.empty()) first = got;
        EXPECT_EQ(got, first);
      }
      // 8-bit on the decoded filters.
      auto fconfig = MakeConv(s, filters, biases);
      auto qconfig = MakeConv(s, filters, biases);
      // The float matrix ends up with the decoded values of the 8-bit one, so both layers use the
      // same weights and only the coding of the input separates their results.
      test_util::QuantizeMatrix(qconfig->filter_matrix.get(), fconfig->filter_matrix.get());
      qconfig->weight_type = TYPE_UINT8;
      auto fl = FloatConvolutionLayer::Create(*fconfig, batch, {}, 0, 1, 0);
      auto q = QuantizedConvolutionLayer::Create(*qconfig, batch, {}, 0, 1, 0);
      ASSERT_NE(q, nullptr);
      const std::vector<float> fo = RunOnce(fl.get(), {input}, batch, {1, 1, 1});
      const std::vector<float> qo = RunOnce(q.get(), {input}, batch, {1, 1, 1}, 3);
      // Bound: each window value is coded within a half step (2/255 for [-1, 1]); a
      // response moves by at most fd of them times |f| <= 1; pooling and the clip do
      // not enlarge it.
      const float bound = s.fd * (2.0f / 255) / 2 * 1.01f + 1e-5f;
      for (size_t i = 0; i < fo.size(); ++i) EXPECT_NEAR(qo[i], fo[i], bound);
    }
  }
}

TEST(ConvolutionLayerTest, EightBitZeroInputGivesTheRectifiedBiases) {
  ConvShape s;
  s.nf = 2;
  s.pd = 1;
  auto fconfig = MakeConv(s, {1, 2, 3, -1, -2, -3}, {0.25f, -0.5f});
  auto qconfig = MakeConv(s, {1, 2, 3, -1, -2, -3}, {0.25f, -0.5f});
  test_util::QuantizeMatrix(qconfig->filter_matrix.get(), fconfig->filter_matrix.get());
  qconfig->weight_type = TYPE_UINT8;
  auto q = QuantizedConvolutionLayer::Create(*qconfig, 1, {}, 0, 1, 0);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(RunOnce(q.get(), {std::vector<float>(5, 0.0f)}, 1, {1}),
            (std::vector<float>{0.25f, 0, 0.25f, 0, 0.25f, 0}));
}

// Each case changes one field of a valid config after its filter matrix is built. With n_inputs =
// 4, for example, 3 windows of 3 values still need 5. The expected texts quote the failed
// conditions, so rewording a condition in the layer means changing it here too.
TEST(ConvolutionLayerTest, BrokenRelationsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(ConvolutionLayerConfig*)> damage;
    std::string error;
  } cases[] = {
      {"windows past the input", [](ConvolutionLayerConfig* c) { c->n_inputs = 4; },
       "n_convolutions} + c.filter_dimension - 1 <= int64_t{c.n_inputs}"},
      {"pooling 0", [](ConvolutionLayerConfig* c) { c->pooling_dimension = 0; },
       "c.pooling_dimension >= 1"},
      {"pooling not dividing", [](ConvolutionLayerConfig* c) { c->pooling_dimension = 2; },
       "c.n_convolutions % c.pooling_dimension == 0"},
      {"output count", [](ConvolutionLayerConfig* c) { c->n_outputs = 2; },
       "int64_t{c.n_outputs} =="},
      {"no filter matrix", [](ConvolutionLayerConfig* c) { c->filter_matrix.reset(); },
       "filter_matrix != nullptr"},
      {"negative filters", [](ConvolutionLayerConfig* c) { c->n_filters = -1; },
       "c.n_filters >= 0"},
      {"8-bit filters in the float layer",
       [](ConvolutionLayerConfig* c) { c->filter_matrix->storage_type_ = TYPE_UINT8; },
       "filter_matrix->storage_type_ == 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = MakeConv(ConvShape(), {1, 1, 1}, {0});
    c.damage(config.get());
    base::test::ScopedLogCapture log(false);
    EXPECT_EQ(FloatConvolutionLayer::Create(*config, 1, {}, 0, 1, 0), nullptr);
    EXPECT_TRUE(log.Contains(c.error)) << ::testing::PrintToString(log.messages());
  }
}

// Builder-made convolution networks (float and 8-bit, by weight type) run the same at
// 1 and 4 threads; damaged ones are refused or run without a crash.
TEST(ConvolutionLayerTest, Networks) {
  base::test::ScopedLogCapture quiet(false);
  int built = 0;
  std::mt19937 rng(9);
  for (uint32_t seed = 0; seed < 200; ++seed) {
    testing::RandomConfigOptions options;
    options.config_type = LAYER_TYPE_CONVOLUTION;
    options.weight_type = static_cast<int32_t>(seed % 2);
    options.n_layers = 1;
    auto config = testing::BuildRandomConfig(seed, options);
    LayerConfig& layer = *config->layers[0];
    layer.layer_mode = LAYER_MODE_INPUT | LAYER_MODE_OUTPUT;
    layer.n_connections = 0;
    auto* c = static_cast<ConvolutionLayerConfig*>(layer.config);
    // The value lies between -2 and 4 and may happen to be valid, so no refusal is demanded. A
    // network that Init accepts must run and give the same output at both thread counts.
    if (seed % 3 == 0) {  // Damage one field.
      const int32_t value = static_cast<int32_t>(rng() % 7) - 2;
      switch (rng() % 5) {
        case 0: c->n_convolutions = value; break;
        case 1: c->filter_dimension = value; break;
        case 2: c->pooling_dimension = value; break;
        case 3: c->n_filters = value; break;
        default: c->n_inputs = value; break;
      }
    }
    // Clamped before narrowing: a damaged n_inputs of -2 would otherwise become 65534 in a
    // uint16_t.
    config->n_inputs = static_cast<uint16_t>(std::max(c->n_inputs, 0));
    config->n_outputs = static_cast<uint16_t>(std::max(c->n_outputs, 0));
    std::vector<float> first;
    for (int threads : {1, 4}) {
      NeuralNetworkInference net(2, threads, 2);
      if (!net.Init(*config)) break;
      for (int b = 0; b < 2; ++b) {
        float* in = net.GetInputBuffer(b);
        for (int i = 0; i < 2 * config->n_inputs; ++i) in[i] = 0.3f * ((i + b) % 5) - 0.6f;
      }
      net.Run();
      std::vector<float> got;
      for (int b = 0; b < 2; ++b) {
        const float* o = net.GetOutputBuffer(b);
        got.insert(got.end(), o, o + 2 * config->n_outputs);
      }
      if (first.empty()) {
        first = got;
        ++built;
      } else {
        EXPECT_EQ(got, first) << seed;
      }
    }
  }
  // Keeps the test from passing emptily: if Init refused nearly every config, the comparison above
  // would hardly run.
  EXPECT_GT(built, 10);
}

}  // namespace
}  // namespace tessel
