// The sparse-output dense layer against the dense layer computing every output, its
// fatal index checks, inactive rows, refusals, the growing index buffer, layouts, the
// 8-bit variant and networks.
#include "speech/tessel/engines/net/impl/neural_network_layers/sparse_output_dnn_layer.h"

#include <random>
#include <vector>

#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"
#include "speech/tessel/engines/net/impl/neural_network_inference.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/dnn_layer.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/dnn_test_util.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/embedding_layer.h"

namespace tessel {
namespace {

using test_util::RandomBuffer;
using test_util::RunFrames;

// Checks the sparse-output layer by computing chosen outputs of a record and comparing each with
// the same entry of a dense layer run on that record. MakeSparse builds the record, SetIndices
// writes which dense outputs to compute, and RunOnce feeds the inputs, runs one frame and copies
// the outputs. The indices must be in place before a run, because the run reads and checks them.
// The two network tests have no layer pointer, so they fetch the index buffer with GetLayerData
// between Init and Run.
std::unique_ptr<SparseOutputDnnLayerConfig> MakeSparse(int n_in, int n_dense, int n_sparse,
                                                       int32_t activation, int32_t layout,
                                                       int connections = 2) {
  auto s = std::make_unique<SparseOutputDnnLayerConfig>();
  // The seed is fixed, so two calls with the same arguments give equal weights. The 8-bit
  // comparison depends on this when it builds its two records.
  std::mt19937 rng(11);
  test_util::FillDnn(&s->base_config, &rng, n_in, n_dense, connections, activation, TYPE_FLOAT,
                     layout);
  s->n_sparse_outputs = n_sparse;
  return s;
}

// Dense outputs of the whole base record for the given inputs (one row).
std::vector<float> DenseReference(const DnnLayerConfig& d,
                                  const std::vector<std::vector<float>>& inputs) {
  // One row and one frame, in a single shard, so the result is simply n_outputs values.
  auto dense = FloatDnnLayer::Create(d, 1, {}, 0, 1, 0);
  // SetInput takes a mutable pointer, hence the cast. The position in |inputs| is the connection
  // number, so there must be one vector per connection of the record.
  for (size_t c = 0; c < inputs.size(); ++c)
    dense->SetInput(const_cast<float*>(inputs[c].data()), static_cast<int32_t>(c));
  RunFrames(dense.get(), 1, 1, {1}, 1);
  // The layer is destroyed on return, so its outputs are copied out first.
  return std::vector<float>(dense->GetOutput(), dense->GetOutput() + d.n_outputs);
}

// Writes the indices row by row from the start of the buffer; entries past the given values keep
// what they had. It returns void because the ASSERT macros need that, so a failure here ends the
// helper but not the calling test.
void SetIndices(SparseOutputDnnLayer* layer, const std::vector<int32_t>& values) {
  int32_t size = 0;
  int32_t* buffer = layer->GetSparseOutputIndexBuffer(&size);
  // Guards the copy below, which would otherwise write past the end of the index buffer.
  ASSERT_GE(size, static_cast<int32_t>(values.size()));
  std::copy(values.begin(), values.end(), buffer);
}

// Runs a single frame and returns batch x output_size values, inactive rows included, so a test
// can see what an inactive row holds. Each input vector carries the rows of its connection one
// after another.
std::vector<float> RunOnce(SparseOutputDnnLayer* layer,
                           const std::vector<std::vector<float>>& inputs, int batch,
                           const std::vector<int32_t>& active, int shards = 1) {
  for (size_t c = 0; c < inputs.size(); ++c)
    layer->SetInput(const_cast<float*>(inputs[c].data()), static_cast<int32_t>(c));
  RunFrames(layer, 1, batch, active, shards);
  layer->ClearInputs();
  return std::vector<float>(layer->GetOutput(),
                            layer->GetOutput() + batch * layer->output_size());
}

TEST(SparseOutputDnnLayerTest, SelectedOutputsMatchTheDenseLayer) {
  std::mt19937 rng(2);
  // Two vectors of 6 values, one for each of the two connections MakeSparse makes by default.
  const std::vector<std::vector<float>> inputs = {RandomBuffer(&rng, 6), RandomBuffer(&rng, 6)};
  for (int32_t layout : {0, 1}) {
    SCOPED_TRACE(layout);
    auto config = MakeSparse(6, 10, 3, LINEAR, layout);
    const std::vector<float> z = DenseReference(config->base_config, inputs);
    auto layer = FloatSparseOutputDnnLayer::Create(*config, 1, {}, 0, 1, 0);
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->GetNumStages(), 1);
    // The indices are out of order and 7 comes twice: outputs follow the order of the indices, and
    // a repeated index simply yields its value again.
    SetIndices(layer.get(), {7, 2, 7});
    // Three shards for three outputs, while the dense reference ran in one.
    const std::vector<float> got = RunOnce(layer.get(), inputs, 1, {1}, 3);
    const std::vector<float> want = {z[7], z[2], z[7]};
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(got[j], want[j], 1e-5f);
    int32_t size = 0;
    // GetData hands out the index buffer itself, and its size counts indices, not bytes: 1 frame x
    // 1 row x 3 outputs = 3.
    EXPECT_EQ(layer->GetData(&size), layer->GetSparseOutputIndexBuffer(&size));
    EXPECT_EQ(size, 3);
    // 8-bit on the decoded weights, within a bound: each input coded within a half step
    // (2/255 for [-1, 1]) moves a dot product by at most n_in x |w| x step / 2 per
    // connection.
    auto qconfig = MakeSparse(6, 10, 3, LINEAR, layout);
    // A second record with the same seed, to become the float twin of the 8-bit one.
    auto fconfig = MakeSparse(6, 10, 3, LINEAR, layout);
    // Each pair of matrices is coded together, leaving the decoded weights in the float twin. The
    // rounding of the weights is then in both layers, and the coding of the inputs is what
    // separates their outputs.
    for (int c = 0; c < 2; ++c)
      test_util::QuantizeMatrix(qconfig->base_config.weight_matrices[c].get(),
                                fconfig->base_config.weight_matrices[c].get());
    // The record's own weight type has to follow its matrices, which now hold 8-bit values.
    qconfig->base_config.weight_type = TYPE_UINT8;
    auto q = QuantizedSparseOutputDnnLayer::Create(*qconfig, 1, {}, 0, 1, 0);
    auto f = FloatSparseOutputDnnLayer::Create(*fconfig, 1, {}, 0, 1, 0);
    ASSERT_NE(q, nullptr);
    SetIndices(q.get(), {7, 2, 7});
    SetIndices(f.get(), {7, 2, 7});
    const std::vector<float> qo = RunOnce(q.get(), inputs, 1, {1}, 2);
    const std::vector<float> fo = RunOnce(f.get(), inputs, 1, {1});
    // 2 connections x 6 inputs x (2 / 255) / 2 is about 0.0471, taking |w| as at most 1. The
    // factor 1.01 and the 1e-5 leave room for float rounding, giving about 0.0475.
    const float bound = 2 * 6 * (2.0f / 255) / 2 * 1.01f + 1e-5f;
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(qo[j], fo[j], bound);
  }
}

TEST(SparseOutputDnnLayerTest, IndicesRowsAndFrames) {
  // Two inputs, ten dense outputs, two selected outputs and one connection, so valid indices run
  // from 0 to 9.
  auto config = MakeSparse(2, 10, 2, RECTIFIED_LINEAR, 0, 1);
  // With two rows and one frame the index buffer has 4 entries: the first two belong to row 0, the
  // last two to row 1.
  auto layer = FloatSparseOutputDnnLayer::Create(*config, 2, {}, 0, 1, 0);
  const std::vector<std::vector<float>> inputs = {{1, -1, 0.5f, 0.5f}};
  // 10 is the first index past the ten dense outputs.
  SetIndices(layer.get(), {10, 0, 0, 0});
  // EXPECT_DEATH runs its statement in a child process, so this layer survives and is used again
  // below. The index written before it stays in the buffer until the next SetIndices.
  EXPECT_DEATH(RunOnce(layer.get(), inputs, 2, {1, 1}),
               "sparse_output_index < GetDenseOutputCount\\(\\)");
  SetIndices(layer.get(), {-1, 0, 0, 0});
  EXPECT_DEATH(RunOnce(layer.get(), inputs, 2, {1, 1}), "sparse_output_index >= 0");
  // Rows are numbered from 0, so 2 is the first one past a batch of two.
  EXPECT_DEATH(layer->GetSparseOutputIndices(0, 2), "batch_index < max_batch_size_");
  // Row 0 inactive keeps its values (even a bad index is not read) while row 1 runs;
  // RECTIFIED_LINEAR still clears its negatives.
  layer->GetOutput()[0] = -3;
  layer->GetOutput()[1] = 4;
  // 99 would fail the index check if row 0 were read. Row 1 selects dense outputs 3 and 5.
  SetIndices(layer.get(), {99, 99, 3, 5});
  const std::vector<float> out = RunOnce(layer.get(), inputs, 2, {0, 1});
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 4.0f);
  // Row 1's inputs are the second pair, {0.5, 0.5}, so the one-row reference is given just those.
  const std::vector<float> z = DenseReference(config->base_config, {{0.5f, 0.5f}});
  EXPECT_NEAR(out[2], std::max(0.0f, z[3]), 1e-6f);
  EXPECT_NEAR(out[3], std::max(0.0f, z[5]), 1e-6f);
  // A raised frame count grows the index buffer with the output buffer.
  ASSERT_TRUE(layer->SetNumFrames(3, false));
  int32_t size = 0;
  // Fetched again after the frame count changed, since a grown buffer may sit at another address.
  int32_t* grown = layer->GetSparseOutputIndexBuffer(&size);
  // 3 frames x 2 rows x 2 indices = 12.
  EXPECT_EQ(size, 3 * 2 * 2);
  // The remainder keeps the indices within the ten dense outputs: entries 10 and 11 get 0 and 1.
  for (int i = 0; i < size; ++i) grown[i] = i % 10;  // Writable to its last entry.
  // 3 frames x 2 rows x 2 inputs, all equal, so one reference row serves for each row of each
  // frame.
  std::vector<float> three(3 * 2 * 2, 0.25f);
  layer->SetInput(three.data(), 0);
  RunFrames(layer.get(), 3, 2, {1, 1}, 1);
  layer->ClearInputs();
  const std::vector<float> z3 = DenseReference(config->base_config, {{0.25f, 0.25f}});
  // Position 2 * 2 * 2 + 3 = 11 is the last output: frame 2, row 1, second output. Its index entry
  // was 11 % 10 = 1, so it must equal dense output 1.
  EXPECT_NEAR(layer->GetOutput()[2 * 2 * 2 + 3], std::max(0.0f, z3[11 % 10]), 1e-6f);
}

TEST(SparseOutputDnnLayerTest, Refusals) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, as these lambdas capture nothing.
    void (*damage)(SparseOutputDnnLayerConfig*);
    std::string error;
  } cases[] = {
      {"LOG_SOFTMAX",
       [](SparseOutputDnnLayerConfig* s) { s->base_config.activation = LOG_SOFTMAX; },
       "config_.base_config.activation != ActivationFunctionType::LOG_SOFTMAX. "
       "SparseOutputDnnLayer cannot have softmax activation."},
      {"version 1", [](SparseOutputDnnLayerConfig* s) { s->base_config.version = 1; },
       "config_.base_config.version > 1"},
      {"negative outputs", [](SparseOutputDnnLayerConfig* s) { s->n_sparse_outputs = -2; },
       "config_.n_sparse_outputs >= 0"},
      {"8-bit weights in the float layer",
       [](SparseOutputDnnLayerConfig* s) {
         // Changes the type of the first matrix alone; one mismatched matrix is enough for a
         // refusal.
         s->base_config.weight_matrices[0]->storage_type_ = TYPE_UINT8;
       },
       "weight_matrices->storage_type_ == 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each case, so the damage of one does not carry into the next.
    auto config = MakeSparse(3, 4, 2, LINEAR, 0);
    c.damage(config.get());
    // The capture lives for one case, so a message logged by an earlier case cannot satisfy this
    // one. Create reports a refusal by returning null, and the log tells which condition failed.
    base::test::ScopedLogCapture log(false);
    EXPECT_EQ(FloatSparseOutputDnnLayer::Create(*config, 1, {}, 0, 1, 0), nullptr);
    EXPECT_TRUE(log.Contains(c.error)) << ::testing::PrintToString(log.messages());
  }
  // SOFTMAX: one stage and linear outputs.
  auto soft = MakeSparse(3, 4, 2, SOFTMAX, 0);
  auto layer = FloatSparseOutputDnnLayer::Create(*soft, 1, {}, 0, 1, 0);
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(layer->GetNumStages(), 1);
}

// The factories choose by the base record's weight type; builder-made networks run the
// same at 1 and 4 threads.
TEST(SparseOutputDnnLayerTest, Networks) {
  base::test::ScopedLogCapture quiet(false);
  int built = 0;
  for (uint32_t seed = 0; seed < 60; ++seed) {
    testing::RandomConfigOptions options;
    options.config_type = LAYER_TYPE_SPARSE_OUTPUT_DNN;
    // Even and odd seeds alternate between the two weight types, so both factories are used.
    options.weight_type = static_cast<int32_t>(seed % 2);
    options.n_layers = 1;
    auto config = testing::BuildRandomConfig(seed, options);
    LayerConfig& layer = *config->layers[0];
    // The single layer is both the input and the output of the network, so it takes no connections
    // from other layers.
    layer.layer_mode = LAYER_MODE_INPUT | LAYER_MODE_OUTPUT;
    layer.n_connections = 0;
    auto* s = static_cast<SparseOutputDnnLayerConfig*>(layer.config);
    // The layer refuses LOG_SOFTMAX, so such a seed is changed to LINEAR to keep it in the test.
    if (s->base_config.activation == LOG_SOFTMAX) s->base_config.activation = LINEAR;
    config->n_inputs = static_cast<uint16_t>(s->base_config.n_inputs);
    // The network's output width is the number of selected outputs, not the width of the dense
    // record.
    config->n_outputs = static_cast<uint16_t>(s->n_sparse_outputs);
    std::vector<float> first;
    for (int threads : {1, 4}) {
      // Two rows and two frames; the buffers below are therefore filled and read as 2 x width
      // values per row.
      NeuralNetworkInference net(2, threads, 2);
      // A configuration that is refused is skipped. |first| is still empty then, so it is not
      // counted as built.
      if (!net.Init(*config)) break;
      int32_t size = 0;
      // The layer is looked up by name, and an unnamed one as "layer_" followed by its id.
      int32_t* idx = static_cast<int32_t*>(net.GetLayerData(
          layer.name ? layer.NameText() : "layer_" + std::to_string(layer.id), &size));
      ASSERT_NE(idx, nullptr);
      // Steps through the dense outputs without leaving their range: with 4 of them the indices go
      // 0, 3, 2, 1, 0 and so on.
      for (int i = 0; i < size; ++i) idx[i] = (i * 3) % s->base_config.n_outputs;
      for (int b = 0; b < 2; ++b) {
        float* in = net.GetInputBuffer(b);
        // Values cycle through -0.6, -0.3, 0, 0.3 and 0.6; adding b shifts the cycle, so the two
        // rows differ.
        for (int i = 0; i < 2 * config->n_inputs; ++i) in[i] = 0.3f * ((i + b) % 5) - 0.6f;
      }
      net.Run();
      std::vector<float> got;
      for (int b = 0; b < 2; ++b) {
        const float* o = net.GetOutputBuffer(b);
        got.insert(got.end(), o, o + 2 * config->n_outputs);
      }
      // The one-thread run comes first and becomes the reference for the run with four threads.
      if (first.empty()) {
        first = got;
        ++built;
      } else {
        // Compared exactly: splitting the work over threads must not change even the rounding.
        EXPECT_EQ(got, first) << seed;
      }
    }
  }
  // Keeps the test from passing because nearly all seeds were refused.
  EXPECT_GT(built, 10);
}

// Builder-made embedding and sparse-output models with damaged sizes, flags, matrices
// and storage types: refused or run, never a crash (ASan/UBSan builds). Sparse indices
// are written within the dense outputs, as a caller must.
TEST(SparseOutputDnnLayerTest, DamagedEmbeddingAndSparseRecordsNeverCrash) {
  base::test::ScopedLogCapture quiet(false);
  std::mt19937 rng(21);
  for (int round = 0; round < 300; ++round) {
    testing::RandomConfigOptions options;
    const bool embedding = round % 2 == 0;
    options.config_type = embedding ? LAYER_TYPE_EMBEDDING : LAYER_TYPE_SPARSE_OUTPUT_DNN;
    // Changes every two rounds while the kind changes each round, so both kinds meet both weight
    // types. With round % 2 here, each kind would be tied to one type.
    options.weight_type = static_cast<int32_t>((round / 2) % 2);
    options.n_layers = 1;
    auto config = testing::BuildRandomConfig(round, options);
    LayerConfig& layer = *config->layers[0];
    layer.layer_mode = LAYER_MODE_INPUT | LAYER_MODE_OUTPUT;
    layer.n_connections = 0;
    // Both kinds wrap a dense record, so the first five edits can share this pointer.
    DnnLayerConfig* base =
        embedding ? &static_cast<EmbeddingLayerConfig*>(layer.config)->base_config
                  : &static_cast<SparseOutputDnnLayerConfig*>(layer.config)->base_config;
    // From -2 to 4, which takes in negative sizes, zero and small sizes that may even fit.
    const int32_t value = static_cast<int32_t>(rng() % 7) - 2;
    switch (rng() % 6) {
      // The sizes change while the stored weights stay as built, so the two disagree unless
      // |value| happens to equal the old size.
      case 0: base->n_inputs = value; break;
      case 1: base->n_outputs = value; break;
      case 2: base->weight_matrices.clear(); break;
      // Swaps the float and 8-bit labels without converting the stored values.
      case 3: base->weight_matrices[0]->storage_type_ ^= 1; break;
      case 4: base->weight_matrices[0]->quantization_type = value; break;
      default:
        if (embedding) {
          auto* e = static_cast<EmbeddingLayerConfig*>(layer.config);
          e->n_sparse_inputs = value;
          // Flipped together with the count, as it decides below whether the output width depends
          // on that count.
          e->west_input = !e->west_input;
        } else {
          static_cast<SparseOutputDnnLayerConfig*>(layer.config)->n_sparse_outputs = value;
        }
        break;
    }
    int64_t n_in, n_out;
    if (embedding) {
      auto* e = static_cast<EmbeddingLayerConfig*>(layer.config);
      n_in = e->n_sparse_inputs;
      // With west_input the width is n_outputs for each sparse input: 4 outputs and 3 inputs give
      // 12, against 4 without it. The product is taken in 64 bits.
      n_out = e->west_input ? int64_t{base->n_outputs} * e->n_sparse_inputs : base->n_outputs;
    } else {
      n_in = base->n_inputs;
      n_out = static_cast<SparseOutputDnnLayerConfig*>(layer.config)->n_sparse_outputs;
    }
    // The network's widths follow the damaged record, so a plain mismatch between them does not
    // hide the damage. Negative sizes become 0; cast directly, -2 would turn into 65534.
    config->n_inputs = static_cast<uint16_t>(std::max<int64_t>(n_in, 0));
    config->n_outputs = static_cast<uint16_t>(std::max<int64_t>(n_out, 0));
    NeuralNetworkInference net(2, round % 5 == 0 ? 3 : 1, 2);
    // A refusal is a valid result; the rest runs for accepted records.
    if (!net.Init(*config)) continue;
    int32_t size = 0;
    // The remainder below needs a positive number of dense outputs.
    if (!embedding && base->n_outputs > 0) {
      auto* idx = static_cast<int32_t*>(net.GetLayerData(
          layer.name ? layer.NameText() : "layer_" + std::to_string(layer.id), &size));
      ASSERT_NE(idx, nullptr);
      for (int i = 0; i < size; ++i) idx[i] = static_cast<int32_t>(rng() % base->n_outputs);
    }
    for (int b = 0; b < 2; ++b) {
      float* in = net.GetInputBuffer(b);
      // Runs from -2.5 to 3.5, so negative and fractional inputs are included.
      for (int i = 0; i < 2 * config->n_inputs; ++i) in[i] = static_cast<float>(i % 7) - 2.5f;
    }
    net.Run();
    net.GetOutputBuffer(1);
  }
}

}  // namespace
}  // namespace tessel
