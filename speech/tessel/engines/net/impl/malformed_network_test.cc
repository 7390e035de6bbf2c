// Models the runtime must refuse at Init, and damaged models that must never crash a
// load, an Init or a run.
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"
#include "speech/micro/data/buffer_io_stream.h"
#include "speech/tessel/engines/net/impl/network_test_util.h"
#include "speech/tessel/inference_engine.h"

// A huge allocation requested from a damaged size gives null (which the code handles)
// instead of memory; sizes never reach it unchecked.
extern "C" const char* __asan_default_options() {
  // AddressSanitizer looks this function up by name at startup, so its name and C linkage have to
  // stay as they are. A build without the sanitizer does not call it.
  return "max_allocation_size_mb=256:allocator_may_return_null=1";
}

namespace tessel {
namespace {

using test_util::DenseLayerSpec;
using test_util::MakeNetworkConfig;

// Each pair in connections is a connection id followed by the target layer's id: {2, 9} on layer 1
// is connection 2 leading to layer 9. Spec fields not set here keep their defaults.
DenseLayerSpec Dense(int16_t id, int32_t mode, int n_in, int n_out, std::vector<int16_t> ids,
                     std::vector<std::pair<int16_t, int16_t>> connections) {
  DenseLayerSpec spec;
  spec.id = id;
  spec.mode = mode;
  spec.n_inputs = n_in;
  spec.n_outputs = n_out;
  spec.input_ids = std::move(ids);
  spec.connections = std::move(connections);
  return spec;
}

// input 0 (2 -> 3) -> 1 (3 -> 3) -> 2 (3 -> 2, output)
std::vector<DenseLayerSpec> Chain() {
  return {Dense(0, LAYER_MODE_INPUT, 2, 3, {0}, {{1, 1}}),
          Dense(1, 0, 3, 3, {1}, {{2, 2}}),
          Dense(2, LAYER_MODE_OUTPUT, 3, 2, {2}, {})};
}

// Takes a position in layers, not a layer id. The cast is unchecked, so the entry has to hold a
// DnnLayerConfig, as the entries built from Chain() do here.
DnnLayerConfig* DnnOf(NeuralNetworkConfig* config, int i) {
  return static_cast<DnnLayerConfig*>(config->layers[i]->config);
}

// Every case spoils a fresh copy of the working chain and expects Init to fail for that particular
// reason.
TEST(MalformedNetworkTest, RefusedAtInit) {
  struct Case {
    const char* name;
    std::function<void(std::vector<DenseLayerSpec>*)> shape;    // Before building.
    std::function<void(NeuralNetworkConfig*)> edit;            // After building.
    std::string error;
  };
  // Some cases change more than one value so that the intended check is the one that fails. In the
  // cycle case layer 2 must give 3 values, because layer 1 reads 3 through connection 5; the
  // network's n_outputs then becomes 3 too, or a width error could be reported instead.
  const Case cases[] = {
      {"version 2", nullptr, [](NeuralNetworkConfig* c) { c->version = 2; },
       "Invalid version. The model's version is: 2, whereas the binary expects version: 3"},
      {"no layers", [](auto* s) { s->clear(); }, nullptr, "Check failed: !layers_.empty()"},
      {"two output layers", [](auto* s) { (*s)[1].mode = LAYER_MODE_OUTPUT; }, nullptr,
       "Check failed: output_layer_ == nullptr"},
      {"two layers with id 1", [](auto* s) { (*s)[2].id = 1; }, nullptr,
       "Check failed: insert_ret.second == true. Conflicting layer id exists."},
      {"weight type 2", nullptr, [](NeuralNetworkConfig* c) { DnnOf(c, 1)->weight_type = 2; },
       "Unable to find compatible factory for layer with id: 1"},
      {"unknown layer kind", nullptr,
       [](NeuralNetworkConfig* c) { c->layers[1]->config_type = 9; },
       "Invalid layer configuration type: 9"},
      {"a layer refuses its record", nullptr,
       [](NeuralNetworkConfig* c) { DnnOf(c, 1)->weight_matrices.clear(); },
       "Check failed: weight_matrices.size() == 1 (0 vs. 1)"},
      {"connection to no layer", [](auto* s) { (*s)[1].connections = {{2, 9}}; }, nullptr,
       "connection 2 of layer 1 leads to layer 9, which does not exist"},
      {"connection id the consumer does not read",
       [](auto* s) { (*s)[1].connections = {{4, 2}}; }, nullptr,
       "connection 4 from layer 1 to layer 2 is not among its input ids"},
      {"repeated delivery",
       [](auto* s) { (*s)[0].connections = {{1, 1}, {2, 2}}; }, nullptr,
       "connection 2 into layer 2 is repeated (from layer 1)"},
      {"self loop under a delivered id",
       [](auto* s) { (*s)[1].connections = {{2, 2}, {1, 1}}; }, nullptr,
       "connection 1 into layer 1 is repeated (from layer 1)"},
      {"cycle through no input layer",
       [](auto* s) {
         (*s)[1].input_ids = {1, 5};
         (*s)[2].connections = {{5, 1}};
         (*s)[2].n_outputs = 3;
       },
       [](NeuralNetworkConfig* c) { c->n_outputs = 3; },
       "layer 1 is on a cycle that passes through no input layer"},
      {"loop into the network input's id",
       [](auto* s) {
         (*s)[2].n_outputs = 2;
         (*s)[2].connections = {{0, 0}};
       },
       nullptr, "connection 0 from layer 2 into input layer 0 uses the id of the network input"},
      {"input layer without input ids", [](auto* s) { (*s)[0].input_ids = {}; }, nullptr,
       "input layer 0 has no input ids"},
      {"input layer of another width", nullptr, [](NeuralNetworkConfig* c) { c->n_inputs = 4; },
       "input layer 0 reads 2 values, the network input has 4"},
      {"no output layer", [](auto* s) { (*s)[2].mode = 0; }, nullptr,
       "no layer is the output layer"},
      {"output layer of another width", nullptr,
       [](NeuralNetworkConfig* c) { c->n_outputs = 5; },
       "output layer 2 gives 2 values, the network 5"},
      {"consumer of another width", [](auto* s) { (*s)[2].n_inputs = 4; }, nullptr,
       "layer 2 reads 4 values through connection 2, but layer 1 gives 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DenseLayerSpec> specs = Chain();
    // A shape change goes in before the build, so the builder works from the altered specs. An
    // edit comes after it and changes one finished value while the rest of the configuration stays
    // as built.
    if (c.shape) c.shape(&specs);
    auto config = MakeNetworkConfig(2, 2, specs, 3);
    if (c.edit) c.edit(config.get());
    // Created after the build and once per case, so the errors examined below belong to this
    // case's Init.
    base::test::ScopedLogCapture log(false);
    NeuralNetworkInference net(1, 1, 1);
    EXPECT_FALSE(net.Init(*config));
    const std::vector<std::string> errors = log.MessagesAt(base::LOG_ERROR);
    ASSERT_FALSE(errors.empty());
    // Only the last error is compared, and by substring, so earlier messages and surrounding text
    // do not matter. The ASSERT before it keeps back() off an empty vector.
    EXPECT_NE(errors.back().find(c.error), std::string::npos) << errors.back();
    // An arbitrary marker: finding -7 again afterwards shows that the failed lookups did not write
    // to size.
    int32_t size = -7;
    EXPECT_EQ(net.GetOutputBuffer("layer_0", 0, &size), nullptr);  // Nothing kept.
    EXPECT_EQ(net.GetLayerData("layer_0", &size), nullptr);
    EXPECT_EQ(size, -7);
  }
  // The chain itself is accepted.
  auto config = MakeNetworkConfig(2, 2, Chain(), 3);
  // Without this, a fault in the base chain could make the refusals above pass for the wrong
  // reason.
  NeuralNetworkInference net(1, 1, 1);
  EXPECT_TRUE(net.Init(*config));
}

// Loads |bytes|, builds and runs whatever loads; never crashes.
void LoadBuildRun(const std::vector<uint8_t>& bytes, int threads) {
  NeuralNetworkConfig model;
  micro::BufferIoStream stream(bytes.data(), bytes.size());
  // A rejected load is an acceptable result for damaged bytes, as is a refused Init below.
  if (InferenceEngine::Create(&model)->LoadFromStream(&stream) != InferenceEngine::kLoadOk) {
    return;
  }
  // Both 2s belong with the loop below, which fills buffers 0 and 1 with 2 * n_inputs values each.
  // Lowering either one means shrinking the loop as well.
  NeuralNetworkInference net(2, threads, 2);
  if (!net.Init(model)) return;
  for (int b = 0; b < 2; ++b) {
    float* in = net.GetInputBuffer(b);
    // A repeating pattern from -0.5 (i % 7 == 0) to 1.0 (i % 7 == 6), so negative, zero and
    // positive inputs all occur when there are enough values.
    for (int i = 0; i < 2 * model.n_inputs; ++i) in[i] = 0.25f * (i % 7) - 0.5f;
  }
  net.Run();
  net.GetOutputBuffer(1);
  // Runs again with the frame count changed to 3. The input buffer is requested anew rather than
  // reusing the earlier pointer.
  net.SetNumFrames(3, true);
  net.GetInputBuffer(0);
  net.Run();
}

// There are no expectations on results; the test passes by reaching its end. Two hand-built and 40
// random models give 42 seeds, each run once intact and 60 times damaged.
TEST(MalformedNetworkTest, DamagedModelsNeverCrash) {
  base::test::ScopedLogCapture quiet(false);
  std::vector<std::vector<uint8_t>> seeds;
  for (int32_t weight_type : {TYPE_FLOAT, TYPE_UINT8}) {
    std::vector<DenseLayerSpec> specs = Chain();
    // Connection 3 bypasses layer 1, so layer 2 reads two connections. Layers 0 and 1 both give 3
    // values, matching its n_inputs of 3.
    specs[0].connections.push_back({3, 2});
    specs[2].input_ids = {2, 3};
    specs[2].n_auxiliary = 2;
    for (auto& s : specs) s.weight_type = weight_type;
    specs[2].n_inputs = 3;
    auto config = MakeNetworkConfig(2, 2, specs, 8);
    seeds.push_back(testing::Serialize(*config));
  }
  for (uint32_t seed = 0; seed < 40; ++seed) {
    testing::RandomConfigOptions options;
    // Both values come from the same seed, so versions 0 and 2 go with weight_type 0, and versions
    // 1 and 3 with 1.
    options.version = seed % 4;
    options.weight_type = seed % 2;
    options.config_type = seed % 3 ? LAYER_TYPE_DNN : -1;
    seeds.push_back(testing::Serialize(*testing::BuildRandomConfig(seed, options)));
  }
  // The fixed seed repeats the same damage on every run, so a crash can be reproduced. An added or
  // removed draw shifts all later ones.
  std::mt19937 rng(17);
  for (const auto& original : seeds) {
    LoadBuildRun(original, 1);
    for (int round = 0; round < 60; ++round) {
      std::vector<uint8_t> bytes = original;
      const int edits = 1 + static_cast<int>(rng() % 4);
      // Truncation can empty the vector, and the modulo by bytes.size() would then divide by zero.
      for (int e = 0; e < edits && !bytes.empty(); ++e) {
        const size_t at = rng() % bytes.size();
        switch (rng() % 4) {
          case 0:
            bytes[at] = static_cast<uint8_t>(rng());
            break;
          case 1:
            bytes[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
            break;
          case 2:
            bytes[at] = static_cast<uint8_t>(bytes[at] + (rng() % 2 ? 1 : -1));
            break;
          default:
            // at is below the current size, so this always removes at least one byte.
            bytes.resize(at);
            break;
        }
      }
      // Rounds 0, 8, 16 and so on use three threads, the others one.
      LoadBuildRun(bytes, round % 8 == 0 ? 3 : 1);
    }
  }
}

// Edits the configuration in memory, so the bad value reaches Init without passing through the
// loader.
TEST(MalformedNetworkTest, EditedFieldsNeverCrash) {
  base::test::ScopedLogCapture quiet(false);
  std::mt19937 rng(5);
  for (int round = 0; round < 300; ++round) {
    std::vector<DenseLayerSpec> specs = Chain();
    for (auto& s : specs) s.weight_type = static_cast<int32_t>(round % 2);
    auto config = MakeNetworkConfig(2, 2, specs, round);
    const int layer = static_cast<int>(rng() % 3);
    DnnLayerConfig* d = DnnOf(config.get(), layer);
    // Ranges from -2 to 6, which covers negative numbers, zero, and values close to the chain's
    // real sizes and ids.
    const int32_t value = static_cast<int32_t>(rng() % 9) - 2;
    switch (rng() % 9) {
      case 0: d->n_inputs = value; break;
      case 1: d->n_outputs = value; break;
      // Swaps 0 and 1 without converting the values, so the matrix no longer agrees with the
      // record's weight_type.
      case 2: d->weight_matrices[0]->storage_type_ = 1 - d->weight_matrices[0]->storage_type_; break;
      case 3: d->weight_matrices[0]->quantization_type = value; break;
      case 4: config->layers[layer]->layer_mode = value; break;
      case 5:
        // Layer 2 of the chain has no connections, so there is no first entry to edit there.
        if (config->layers[layer]->n_connections) config->layers[layer]->connections[0].to = value;
        break;
      case 6:
        if (config->layers[layer]->n_connections) config->layers[layer]->connections[0].id = value;
        break;
      case 7: d->input_connection_ids[0] = static_cast<int16_t>(value); break;
      default: config->layers[layer]->id = static_cast<int16_t>(value); break;
    }
    NeuralNetworkInference net(1, round % 5 == 0 ? 2 : 1, 1);
    // Some edits write back the value already present, so both outcomes of Init are accepted.
    if (!net.Init(*config)) continue;
    float* in = net.GetInputBuffer(0);
    // Two writes fit because the network's own n_inputs stays 2; the edits above touch only
    // layers.
    in[0] = 1;
    in[1] = -1;
    net.Run();
    net.GetOutputBuffer(0);
  }
}

}  // namespace
}  // namespace tessel
