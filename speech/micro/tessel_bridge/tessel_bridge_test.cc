// The bridge over the real engine, end to end: a hotword data file holding an engine
// model runs through the hotword network code and the detector step.
#include "speech/micro/tessel_bridge/tessel_bridge.h"

#include <dirent.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"
#include "speech/micro/data/hotword_data_loader.h"
#include "speech/micro/data/testing/sample_hotword_data.h"
#include "speech/micro/nn/hotword_scorer.h"
#include "speech/micro/nn/micro_neural_net.h"
#include "speech/micro/nn/output_functions.h"
#include "speech/micro/nn/stacker.h"
#include "speech/tessel/engines/net/testing/config_builder.h"

namespace speech {
namespace micro {
namespace {

constexpr int kInputs = 6;
constexpr int kHidden = 5;
constexpr int kMain = 3;
constexpr int kAux = 2;
// Raw features are divided by this before they enter the model, so 640 becomes 10.
constexpr int32_t kInputScale = 64;
constexpr float kOutputScale = 4000.0f;

tessel::testing::DenseLayerSpec Dense(int16_t id, int32_t mode, int n_in, int n_out,
                                      std::vector<int16_t> ids,
                                      std::vector<std::pair<int16_t, int16_t>> connections) {
  tessel::testing::DenseLayerSpec spec;
  spec.id = id;
  spec.mode = mode;
  spec.n_inputs = n_in;
  spec.n_outputs = n_out;
  spec.activation = tessel::RECTIFIED_LINEAR;
  spec.input_ids = std::move(ids);
  spec.connections = std::move(connections);
  return spec;
}

// input (6 -> 5) -> main output (5 -> 3), and with |aux| also -> "aux_output_layer"
// (5 -> 2). Written as a version-2 file, so loading upgrades it.
std::unique_ptr<tessel::NeuralNetworkConfig> EngineModel(bool aux) {
  // The fixed seed gives the same weights on each call with the same |aux|.
  std::mt19937 rng(21);
  auto config = std::make_unique<tessel::NeuralNetworkConfig>();
  config->version = 2;
  config->n_inputs = kInputs;
  // Only the main layer counts here; the auxiliary layer is found by its name.
  config->n_outputs = kMain;
  // The pair matches layer 1, whose id and input id are both 1; the auxiliary layer follows the
  // same pattern with 2.
  std::vector<std::pair<int16_t, int16_t>> out = {{1, 1}};
  if (aux) out.push_back({2, 2});
  // AddLayer takes a raw pointer, hence the release(). The order of the calls also fixes the
  // indexes ReferenceOutputs relies on: 0 hidden, 1 main, 2 auxiliary.
  config->AddLayer(tessel::testing::BuildDenseLayer(
                       &rng, Dense(0, tessel::LAYER_MODE_INPUT, kInputs, kHidden, {0}, out))
                       .release());
  config->AddLayer(tessel::testing::BuildDenseLayer(
                       &rng, Dense(1, tessel::LAYER_MODE_OUTPUT, kHidden, kMain, {1}, {}))
                       .release());
  if (aux) {
    auto spec = Dense(2, 0, kHidden, kAux, {2}, {});
    spec.name = "aux_output_layer";
    config->AddLayer(tessel::testing::BuildDenseLayer(&rng, spec).release());
  }
  return config;
}

// Plain-loop float forward pass of one dense record.
std::vector<float> DenseForward(const tessel::LayerConfig& layer, const std::vector<float>& x) {
  const auto& d = *static_cast<const tessel::DnnLayerConfig*>(layer.config);
  const float* w = d.weight_matrices[0]->values<float>();
  std::vector<float> y(d.n_outputs);
  for (int j = 0; j < d.n_outputs; ++j) {
    float s = d.biases[j];
    // The weights of one input lie together: in the 6 -> 5 layer, input 2 to output 3 is w[2 * 5 +
    // 3] = w[13].
    for (int i = 0; i < d.n_inputs; ++i) s += x[i] * w[i * d.n_outputs + j];
    y[j] = s > 0 ? s : 0;
  }
  return y;
}

// The int32 outputs the hotword library should get: aux values first, then main,
// scaled and truncated.
std::vector<int32_t> ReferenceOutputs(const tessel::NeuralNetworkConfig& model,
                                      const int16_t* input) {
  std::vector<float> x(kInputs);
  for (int i = 0; i < kInputs; ++i) x[i] = static_cast<float>(input[i]) / kInputScale;
  const std::vector<float> hidden = DenseForward(*model.layers[0], x);
  std::vector<float> values;
  // A third layer exists only when the model was built with |aux|. Its values go first because the
  // hotword code stores them ahead of the main outputs.
  if (model.layers_size == 3) values = DenseForward(*model.layers[2], hidden);
  const std::vector<float> main = DenseForward(*model.layers[1], hidden);
  values.insert(values.end(), main.begin(), main.end());
  std::vector<int32_t> out;
  // The cast cuts toward zero, so 0.1234 * 4000 = 493.6 gives 493. It does not clamp; the scaled
  // values have to fit in int32.
  for (float v : values) out.push_back(static_cast<int32_t>(v * kOutputScale));
  return out;
}

int ThreadCount() {
  int n = 0;
  // On Linux this directory has one entry per thread of the process; the entries for itself and
  // its parent start with a dot and are skipped. The result is 0 where the directory cannot be
  // opened.
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

class TesselBridgeTest : public ::testing::Test {
 protected:
  TesselBridgeTest() {
    MemoryArena::InitGrowable(&arena_);
    memset(layers_, 0, sizeof(layers_));
    layers_[0].output_scale = kInputScale;
    layers_[1].output_scale = 1;
  }
  ~TesselBridgeTest() override { MemoryArena::Release(&arena_); }

  // Writes a hotword data file whose hotword network is |model_bytes| and loads it.
  const NeuralNetConfig* LoadDataFile(const std::vector<uint8_t>& model_bytes) {
    // Copied into a member because nn_ keeps a raw pointer to the bytes, which must still be valid
    // when the file is built below. A later call replaces the contents.
    model_bytes_ = model_bytes;
    memset(&nn_, 0, sizeof(nn_));
    nn_.num_layers = 2;
    nn_.layers = layers_;
    nn_.model_type = kTesselModel;
    nn_.external_model_size = static_cast<int32_t>(model_bytes_.size());
    nn_.external_model = model_bytes_.data();
    nn_.model_output_scale = kOutputScale;
    nn_.output_function = kOutputCopy;
    sample_.mutable_file()->hotword_nn_config = &nn_;
    file_bytes_ = sample_.Build({}, true);
    LoadedHotwordDataFile loaded;
    if (LoadHotwordDataFile(file_bytes_.data(), static_cast<uint32_t>(file_bytes_.size()),
                            &arena_, &loaded) != 1) {
      return nullptr;
    }
    // Callers get the record read back from the file, not nn_, so writing and loading the file are
    // part of what is tested.
    return loaded.file.hotword_nn_config;
  }

  MemoryArena arena_;
  LayerConfig layers_[2];
  NeuralNetConfig nn_;
  test::SampleHotwordData sample_;
  std::vector<uint8_t> model_bytes_, file_bytes_;
};

TEST_F(TesselBridgeTest, ModelsThatDoNotLoad) {
  base::test::ScopedLogCapture quiet(false);
  const uint8_t garbage[] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(TesselModelLoad(garbage, sizeof(garbage)), nullptr);
  EXPECT_EQ(TesselModelLoad(nullptr, 10), nullptr);
  EXPECT_EQ(TesselModelLoad(garbage, 0), nullptr);
  TesselModelRelease(nullptr);
  TesselNetworkRelease(nullptr);
  // A model with no outputs cannot score.
  auto empty = EngineModel(false);
  // The layers are left as they were; only the declared count is 0, and the bridge accepts no
  // count below 1.
  empty->n_outputs = 0;
  const std::vector<uint8_t> bytes = tessel::testing::Serialize(*empty);
  EXPECT_EQ(TesselModelLoad(bytes.data(), static_cast<int32_t>(bytes.size())), nullptr);
  // Garbage as the hotword network's model: the network is not built.
  const NeuralNetConfig* config = LoadDataFile({9, 9, 9, 9, 9});
  // The data file itself loads: the model bytes are only interpreted when the net is created.
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(MicroNeuralNetCreate(1, config, &arena_), nullptr);
  // A model that loads but whose network the runtime refuses.
  auto broken = EngineModel(false);
  // Layer 0 still produces 5 values while the output layer now declares 4 inputs. The load does
  // not notice; the network's initialisation does.
  static_cast<tessel::DnnLayerConfig*>(broken->layers[1]->config)->n_inputs = 4;
  const std::vector<uint8_t> broken_bytes = tessel::testing::Serialize(*broken);
  TesselModel* model =
      TesselModelLoad(broken_bytes.data(), static_cast<int32_t>(broken_bytes.size()));
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(TesselNetworkCreate(model, 1, 1, 1), nullptr);
  // A failed network leaves the model with its owner, so it still needs its release.
  TesselModelRelease(model);
}

TEST_F(TesselBridgeTest, RunsThroughTheHotwordNetwork) {
  for (bool aux : {true, false}) {
    SCOPED_TRACE(aux);
    // Kept in memory as well as serialized, so that the expected outputs do not depend on the
    // loading path.
    auto model = EngineModel(aux);
    const NeuralNetConfig* config = LoadDataFile(tessel::testing::Serialize(*model));
    ASSERT_NE(config, nullptr);
    // Taken before the net exists, so threads started by the load, the state or the runs would all
    // show.
    const int threads_before = ThreadCount();
    MicroNeuralNet* net = MicroNeuralNetCreate(1, config, &arena_);
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(MicroNeuralNetInputSize(net), kInputs);
    // The net's output size leaves the auxiliary values out, while the state's output_count
    // includes them: 3 against 5 with |aux|.
    EXPECT_EQ(MicroNeuralNetOutputSize(net), kMain);
    FrontendToNNStacker stacker = {};
    stacker.num_channels = kInputs;
    stacker.step = 1;
    stacker.process_steps = 1;
    MicroNeuralNetState* state = MicroNeuralNetStateCreate(&stacker, net, &arena_);
    ASSERT_NE(state, nullptr);
    const int outputs = aux ? kAux + kMain : kMain;
    EXPECT_EQ(state->output_count, outputs);
    std::mt19937 rng(4);
    std::uniform_int_distribution<int> sample(-3000, 3000);
    for (int step = 0; step < 30; ++step) {
      int16_t input[8] = {};
      for (int i = 0; i < kInputs; ++i) input[i] = static_cast<int16_t>(sample(rng));
      ASSERT_NE(MicroNeuralNetRun(input, net, state), nullptr);
      const std::vector<int32_t> want = ReferenceOutputs(*model, input);
      ASSERT_EQ(static_cast<int>(want.size()), outputs);
      for (int j = 0; j < outputs; ++j) {
        // A different order of summing can move a scaled value across an integer, say 492.9999
        // against 493.0001, and truncation turns that into a difference of 1. The widening to
        // int64 keeps the subtraction from overflowing.
        EXPECT_LE(std::abs(static_cast<int64_t>(state->outputs[j]) - want[j]), 1)
            << "step " << step << " output " << j;
      }
    }
    EXPECT_EQ(ThreadCount(), threads_before);  // A one-thread network starts none.
    MicroNeuralNetStateRelease(state);
    MicroNeuralNetRelease(net);
  }
}

// Runs two paths over the same features: the detector step with stacker, net and scorer, and the
// plain-loop reference followed by the same output function and scorer. Both must fire on the same
// frames.
TEST_F(TesselBridgeTest, DetectsAtTheReferenceFrames) {
  for (bool aux : {true, false}) {
    SCOPED_TRACE(aux);
    auto model = EngineModel(aux);
    const NeuralNetConfig* config = LoadDataFile(tessel::testing::Serialize(*model));
    ASSERT_NE(config, nullptr);
    MicroNeuralNet* net = MicroNeuralNetCreate(1, config, &arena_);
    ASSERT_NE(net, nullptr);
    FrontendConfig frontend;
    memset(&frontend, 0, sizeof(frontend));
    frontend.filterbank_config.channels = kInputs;
    FrontendToNNInputConfig input;
    input.stacker = {0, 0, 1, 0, 1};
    FrontendToNNStacker* stacker = StackerCreate(&input, &frontend, 0, 0, 0, 0, &arena_);
    ASSERT_NE(stacker, nullptr);
    MicroNeuralNetState* net_state = MicroNeuralNetStateCreate(stacker, net, &arena_);
    ASSERT_NE(net_state, nullptr);
    // One hotword of one target: output 0 (the first aux value when there is one).
    const uint8_t target_ids[2] = {0, 0};
    HotwordConfig hotword;
    memset(&hotword, 0, sizeof(hotword));
    hotword.threshold = 0.5f;
    hotword.lower_threshold = -1.0f;
    hotword.enrollment_threshold = -1.0f;
    hotword.num_targets = 1;
    hotword.target_ids = target_ids;
    hotword.score_target_id = -1;
    TargetConfig target = {1, 0.0f};
    DeepHotwordConfig deep;
    memset(&deep, 0, sizeof(deep));
    deep.num_hotwords = 1;
    deep.hotwords = &hotword;
    deep.num_targets = 1;
    deep.targets = &target;
    deep.sliding_window_size = 1;
    HotwordScorer* scorer = HotwordScorerCreate(10, 1, &deep, &arena_);
    ASSERT_NE(scorer, nullptr);
    HotwordScorerState* detect_state = HotwordScorerStateCreate(scorer, &arena_);
    // The scorer is shared, but each path has its own state, as anything remembered from earlier
    // frames must not pass between them.
    HotwordScorerState* reference_state = HotwordScorerStateCreate(scorer, &arena_);
    ASSERT_NE(detect_state, nullptr);
    ASSERT_NE(reference_state, nullptr);

    std::vector<int16_t> features(kInputs);
    FrontendData data;
    memset(&data, 0, sizeof(data));
    FrontendState frontend_state;
    memset(&frontend_state, 0, sizeof(frontend_state));
    // The ring holds exactly one frame and its read position stays 0, so each stack is the frame
    // written last.
    frontend_state.features.capacity = kInputs;
    frontend_state.features.data = features.data();
    std::vector<int16_t> net_input(8);
    std::vector<float> scratch(kAux + kMain);
    std::vector<uint16_t> scores(kAux + kMain);
    std::set<int64_t> detected, expected;
    std::mt19937 rng(6);
    std::uniform_int_distribution<int> sample(-3000, 3000);
    for (int64_t frame = 0; frame < 80; ++frame) {
      // Overwritten in place, so the pointer held by the frontend state stays valid.
      for (auto& v : features) v = static_cast<int16_t>(sample(rng));
      int32_t count = 0;
      HotwordPhraseResult* results = nullptr;
      int32_t* lengths = nullptr;
      if (HotwordDetect(frame, &data, net, scorer, stacker, 0, 0, &frontend_state, net_state,
                        detect_state, net_input.data(), &count, &results, &lengths) == 1) {
        detected.insert(frame);
      }
      const std::vector<int32_t> reference = ReferenceOutputs(*model, features.data());
      ApplyOutputFunction(kOutputCopy, reference.data(), static_cast<int32_t>(reference.size()),
                          1, scratch.data(), scores.data());
      // Scored on each frame, detected or not, to keep the reference state in step with the
      // detector's.
      if (HotwordScorerScore(scores.data(), frame, scorer, reference_state, &count, &results,
                             &lengths)) {
        expected.insert(frame);
      }
    }
    EXPECT_EQ(detected, expected);
    // Firing on no frame or on all 80 would make the two sets agree without showing anything about
    // the timing.
    EXPECT_FALSE(expected.empty());
    EXPECT_LT(expected.size(), 80u);
    MicroNeuralNetStateRelease(net_state);
    MicroNeuralNetRelease(net);
  }
}

}  // namespace
}  // namespace micro
}  // namespace speech
