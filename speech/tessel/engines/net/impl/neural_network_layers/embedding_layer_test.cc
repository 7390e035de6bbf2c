// The embedding layer: table rows by index, side-by-side blocks, index rounding and
// refused indices, shards, layouts, the 8-bit variant, refusals and networks.
#include "speech/tessel/engines/net/impl/neural_network_layers/embedding_layer.h"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"
#include "speech/tessel/engines/net/impl/neural_network_inference.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/dnn_test_util.h"

namespace tessel {
namespace {

using test_util::RunFrames;

// A table of n_inputs rows of n_outputs values: row i = (10 i + 1, 10 i + 2, ...).
std::unique_ptr<EmbeddingLayerConfig> MakeEmbedding(int n_in, int n_out, int positions,
                                                    bool west, int32_t activation,
                                                    int connections = 1, int32_t layout = 0) {
  auto e = std::make_unique<EmbeddingLayerConfig>();
  std::mt19937 rng(1);
  test_util::FillDnn(&e->base_config, &rng, n_in, n_out, connections, activation, TYPE_FLOAT,
                     layout);
  // Replaces the random weights with values that can be added by hand. The factor c + 1 tells
  // connections apart: row 2 starts with 21 in the first table and 42 in the second.
  for (int c = 0; c < connections; ++c) {
    float* v = e->base_config.weight_matrices[c]->mutable_values<float>();
    for (int i = 0; i < n_in; ++i)
      for (int k = 0; k < n_out; ++k)
        v[layout ? k * n_in + i : i * n_out + k] = (c + 1) * (10.0f * i + k + 1);
  }
  // The biases are 0.5, 1, 1.5 and so on. The half in unit 0 shows in the sums whether the biases
  // were added.
  for (int k = 0; k < n_out; ++k) e->base_config.biases[k] = 0.5f * (k + 1);
  e->n_sparse_inputs = positions;
  e->west_input = west;
  return e;
}

// Input c is bound to connection id c. The vectors live only as long as this call, so ClearInputs
// drops the layer's pointers to them before returning; the output is copied because a later run
// overwrites it.
std::vector<float> RunOnce(NeuralNetworkLayer* layer, std::vector<std::vector<float>> inputs,
                           int batch, const std::vector<int32_t>& active, int shards = 1) {
  for (size_t c = 0; c < inputs.size(); ++c) layer->SetInput(inputs[c].data(), c);
  RunFrames(layer, 1, batch, active, shards);
  layer->ClearInputs();
  return std::vector<float>(layer->GetOutput(),
                            layer->GetOutput() + batch * layer->output_size());
}

// The table has rows 0 to 4. Indices 1 and 3 give 0.5 + 11 + 31 = 42.5 and 1 + 12 + 32 = 45. A
// refused index adds nothing, so with two of them only the biases 0.5 and 1 remain, and each one
// must log exactly one error.
TEST(EmbeddingLayerTest, RowsByIndex) {
  struct Case {
    const char* name;
    bool west;
    std::vector<float> input;
    std::vector<float> want;
    int errors;
  } cases[] = {
      {"rows 1 and 3 summed", false, {1.0f, 3.0f}, {0.5f + 11 + 31, 1 + 12 + 32}, 0},
      {"side by side", true, {1.0f, 3.0f}, {0.5f + 11, 1 + 12, 0.5f + 31, 1 + 32}, 0},
      {"5.0 is past the table", false, {5.0f, 1.0f}, {0.5f + 11, 1 + 12}, 1},
      {"-0.7 reads row 0", false, {-0.7f, 2.49f}, {0.5f + 1 + 21, 1 + 2 + 22}, 0},
      {"2.5 rounds up", false, {2.5f, 0.0f}, {0.5f + 31 + 1, 1 + 32 + 2}, 0},
      {"-1.6 is refused", false, {-1.6f, 0.0f}, {0.5f + 1, 1 + 2}, 1},
      {"NaN and 1e30 are refused", false, {NAN, 1e30f}, {0.5f, 1}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same logical table is stored both ways, so the expected values do not depend on the
    // layout.
    for (int32_t layout : {0, 1}) {
      auto config = MakeEmbedding(5, 2, 2, c.west, LINEAR, 1, layout);
      auto layer = FloatEmbeddingLayer::Create(*config, 1, {}, 0, 1, 0);
      ASSERT_NE(layer, nullptr);
      base::test::ScopedLogCapture log(false);
      // Exact comparison works because every term is a multiple of 0.5 and small enough for a
      // float to hold without rounding.
      EXPECT_EQ(RunOnce(layer.get(), {c.input}, 1, {1}), c.want);
      EXPECT_EQ(static_cast<int>(log.MessagesAt(base::LOG_ERROR).size()), c.errors);
      EXPECT_EQ(log.Contains("Check failed: sparse_input_index"), c.errors > 0);
      // The 8-bit table decodes to the same values, so the sums are the same bits.
      auto qconfig = MakeEmbedding(5, 2, 2, c.west, LINEAR, 1, layout);
      auto fconfig = MakeEmbedding(5, 2, 2, c.west, LINEAR, 1, layout);
      // The 8-bit layer is compared with a float layer on the matching table rather than with
      // c.want, since quantization may shift the values.
      test_util::QuantizeMatrix(qconfig->base_config.weight_matrices[0].get(),
                                fconfig->base_config.weight_matrices[0].get());
      qconfig->base_config.weight_type = TYPE_UINT8;
      auto q = QuantizedEmbeddingLayer::Create(*qconfig, 1, {}, 0, 1, 0);
      auto f = FloatEmbeddingLayer::Create(*fconfig, 1, {}, 0, 1, 0);
      ASSERT_NE(q, nullptr);
      // The 8-bit layer runs in two shards and the float one in a single shard, so this also shows
      // that the first 8-bit shard adds nothing of its own.
      EXPECT_EQ(RunOnce(q.get(), {c.input}, 1, {1}, 2), RunOnce(f.get(), {c.input}, 1, {1}));
    }
  }
}

TEST(EmbeddingLayerTest, ConnectionsInactiveRowsShardsAndSoftmax) {
  // Two connections add up.
  auto two = MakeEmbedding(4, 3, 1, false, LINEAR, 2);
  auto layer = FloatEmbeddingLayer::Create(*two, 1, {}, 0, 1, 0);
  // Unit 0 is 0.5 + 11 from row 1 of the first table plus 42 from row 2 of the doubled second one,
  // 53.5 in all.
  EXPECT_EQ(RunOnce(layer.get(), {{1.0f}, {2.0f}}, 1, {1}),
            (std::vector<float>{0.5f + 11 + 2 * 21, 1 + 12 + 2 * 22, 1.5f + 13 + 2 * 23}));
  // An inactive row gets nothing, but RECTIFIED_LINEAR still clears its negatives.
  auto relu = MakeEmbedding(4, 2, 1, false, RECTIFIED_LINEAR);
  auto r = FloatEmbeddingLayer::Create(*relu, 2, {}, 0, 1, 0);
  // Elements 2 and 3 are batch row 1 of a two-unit output. They are seeded before the run because
  // nothing else writes an inactive row: -4 must become 0 and 7 must stay, without the biases.
  r->GetOutput()[2] = -4;
  r->GetOutput()[3] = 7;
  const std::vector<float> out = RunOnce(r.get(), {{1.0f, 1.0f}}, 2, {1, 0});
  EXPECT_EQ(out, (std::vector<float>{11.5f, 13, 0, 7}));
  // Three shards over 7 units: 0-2, 3-4, 5-6, and the one-shard result.
  auto wide = MakeEmbedding(3, 7, 2, false, TANH);
  auto one = FloatEmbeddingLayer::Create(*wide, 1, {}, 0, 1, 0);
  auto three = FloatEmbeddingLayer::Create(*wide, 1, {}, 0, 1, 0);
  // TANH adds a second stage, so the split is exercised in the activation as well as in the sums.
  EXPECT_EQ(RunOnce(three.get(), {{0.0f, 2.0f}}, 1, {1}, 3),
            RunOnce(one.get(), {{0.0f, 2.0f}}, 1, {1}));
  // With west_input the last shard computes the row even when it owns no unit (6
  // shards over 4 units).
  auto side = MakeEmbedding(5, 2, 2, true, LINEAR);
  auto side1 = FloatEmbeddingLayer::Create(*side, 1, {}, 0, 1, 0);
  auto side6 = FloatEmbeddingLayer::Create(*side, 1, {}, 0, 1, 0);
  EXPECT_EQ(RunOnce(side6.get(), {{1.0f, 3.0f}}, 1, {1}, 6),
            RunOnce(side1.get(), {{1.0f, 3.0f}}, 1, {1}));
  // Element 3 is unit 1 of the second block: bias 1 plus 32 from row 3.
  EXPECT_EQ(side6->GetOutput()[3], 1 + 32.0f);
  // SOFTMAX with west_input normalises the whole row.
  auto soft = MakeEmbedding(3, 2, 2, true, SOFTMAX);
  auto s = FloatEmbeddingLayer::Create(*soft, 1, {}, 0, 1, 0);
  const std::vector<float> p = RunOnce(s.get(), {{0.0f, 1.0f}}, 1, {1}, 2);
  float sum = 0;
  for (float v : p) sum += v;
  // Two positions of two units share one total of 1; normalising each block by itself would give
  // 2.
  EXPECT_NEAR(sum, 1.0f, 1e-6f);
  EXPECT_EQ(p.size(), 4u);
  // An output size of 0 writes nothing.
  auto empty = MakeEmbedding(3, 2, 0, true, LINEAR);
  // Zero positions side by side give an output size of 2 * 0 = 0, which Create must accept.
  auto e = FloatEmbeddingLayer::Create(*empty, 1, {}, 0, 1, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->output_size(), 0);
  EXPECT_TRUE(RunOnce(e.get(), {{}}, 1, {1}).empty());
}

// Every case damages one field of a valid record and expects the text of the check that catches
// it. The records use `west_input` because only then do the positions multiply the output size: 2
// units times the largest int32 no longer fits.
TEST(EmbeddingLayerTest, RefusalsAndMissingTables) {
  struct Case {
    const char* name;
    void (*damage)(EmbeddingLayerConfig*);
    std::string error;
  } cases[] = {
      {"version 1", [](EmbeddingLayerConfig* e) { e->base_config.version = 1; },
       "config_.base_config.version > 1"},
      {"negative positions", [](EmbeddingLayerConfig* e) { e->n_sparse_inputs = -1; },
       "config_.n_sparse_inputs >= 0"},
      {"no table", [](EmbeddingLayerConfig* e) { e->base_config.weight_matrices.clear(); },
       "weight_matrices.size() == 1"},
      {"west width past int32",
       [](EmbeddingLayerConfig* e) { e->n_sparse_inputs = std::numeric_limits<int32_t>::max(); },
       "invalid sizes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = MakeEmbedding(3, 2, 1, true, LINEAR);
    c.damage(config.get());
    base::test::ScopedLogCapture log(false);
    EXPECT_EQ(FloatEmbeddingLayer::Create(*config, 1, {}, 0, 1, 0), nullptr);
    EXPECT_TRUE(log.Contains(c.error)) << ::testing::PrintToString(log.messages());
  }
  // An input under an id without a table is logged and skipped.
  auto config = MakeEmbedding(3, 2, 1, false, LINEAR);
  auto layer = FloatEmbeddingLayer::Create(*config, 1, {}, 0, 1, 0);
  std::vector<float> x = {1.0f};
  // The record has a table for one connection only, and 9 is not its id.
  layer->SetInput(x.data(), 9);
  base::test::ScopedLogCapture log(false);
  RunFrames(layer.get(), 1, 1, {1}, 1);
  EXPECT_TRUE(log.Contains("Cannot find the weight matrix corresponding to 9"));
  // The skipped input leaves just the bias of unit 0.
  EXPECT_EQ(layer->GetOutput()[0], 0.5f);
}

// The factories choose by the base record's weight type; builder-made networks run the
// same at 1 and 4 threads, damaged ones never crash.
TEST(EmbeddingLayerTest, Networks) {
  base::test::ScopedLogCapture quiet(false);
  int built = 0;
  for (uint32_t seed = 0; seed < 60; ++seed) {
    testing::RandomConfigOptions options;
    options.config_type = LAYER_TYPE_EMBEDDING;
    options.weight_type = static_cast<int32_t>(seed % 2);
    options.n_layers = 1;
    auto config = testing::BuildRandomConfig(seed, options);
    LayerConfig& layer = *config->layers[0];
    // As the only layer, it serves as both the input and the output of the network, and so has no
    // connections.
    layer.layer_mode = LAYER_MODE_INPUT | LAYER_MODE_OUTPUT;
    layer.n_connections = 0;
    auto* e = static_cast<EmbeddingLayerConfig*>(layer.config);
    if (seed % 5 == 4) e->base_config.n_outputs += 1;  // A table of the wrong shape.
    // Computed after the output count may have been raised, so the network's sizes agree with the
    // record and the mismatch lies in the table.
    const int64_t out = e->west_input ? int64_t{e->base_config.n_outputs} * e->n_sparse_inputs
                                      : e->base_config.n_outputs;
    config->n_inputs = static_cast<uint16_t>(e->n_sparse_inputs);
    config->n_outputs = static_cast<uint16_t>(out);
    std::vector<float> first;
    for (int threads : {1, 4}) {
      NeuralNetworkInference net(2, threads, 2);
      // A refused record leaves the seed uncounted.
      if (!net.Init(*config)) break;
      for (int b = 0; b < 2; ++b) {
        float* in = net.GetInputBuffer(b);
        // The indices run from 0 to 3, spread over two frames per batch row and shifted by one for
        // the second row, so the rows read different entries.
        for (int i = 0; i < 2 * config->n_inputs; ++i) in[i] = static_cast<float>((i + b) % 4);
      }
      net.Run();
      std::vector<float> got;
      for (int b = 0; b < 2; ++b) {
        const float* o = net.GetOutputBuffer(b);
        got.insert(got.end(), o, o + 2 * config->n_outputs);
      }
      // The single-thread run comes first and becomes the reference that the four-thread run must
      // match exactly.
      if (first.empty()) {
        first = got;
        ++built;
      } else {
        EXPECT_EQ(got, first) << seed;
      }
    }
  }
  // Keeps the test from passing when nearly every record is refused.
  EXPECT_GT(built, 10);
}

}  // namespace
}  // namespace tessel
