// Networks of model type 1 through a scripted bridge. This binary defines every bridge
// function itself, so the engine-backed bridge is never linked in.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/micro/data/testing/stderr_capture.h"
#include "speech/micro/nn/micro_neural_net.h"
#include "speech/micro/nn/output_functions.h"
#include "speech/micro/tessel_bridge/tessel_bridge.h"

namespace speech {
namespace micro {

// The header only declares the type, so this binary is free to give it whatever body the script
// needs. The counts are fixed at load time.
struct TesselModel {
  uint16_t inputs;
  uint16_t outputs;
};
struct TesselNetwork {
  std::vector<float> input;
  std::vector<float> output;
  std::vector<float> aux;
  int runs = 0;
  int resets = 0;
};

namespace {
// The script: what the next load and network look like.
struct Script {
  // The fields are read when a bridge function is called, so a test sets them before it creates
  // the net.
  bool load_fails = false;
  bool create_fails = false;
  uint16_t inputs = 3;
  std::vector<float> output;
  std::vector<float> aux;
  int released_models = 0;
  int released_networks = 0;
  // Not owned: the pointer goes stale once the state that holds the network is released.
  TesselNetwork* last_network = nullptr;
} g_script;
}  // namespace

TesselModel* TesselModelLoad(const uint8_t* bytes, int32_t size) {
  if (g_script.load_fails || bytes == nullptr || size < 1) return nullptr;
  // The output count is the size of the scripted output at this moment, so the output must be
  // filled in before the load.
  return new TesselModel{g_script.inputs, static_cast<uint16_t>(g_script.output.size())};
}
void TesselModelRelease(TesselModel* model) {
  if (model != nullptr) ++g_script.released_models;
  delete model;
}
uint16_t TesselModelInputCount(const TesselModel* model) { return model->inputs; }
uint16_t TesselModelOutputCount(const TesselModel* model) { return model->outputs; }
TesselNetwork* TesselNetworkCreate(const TesselModel* model, int32_t max_batch_size,
                                   int32_t threads, int32_t frames) {
  // The hotword code has to ask for one batch, one thread and one frame; any other call fails the
  // test from in here.
  EXPECT_EQ(max_batch_size, 1);
  EXPECT_EQ(threads, 1);
  EXPECT_EQ(frames, 1);
  if (g_script.create_fails) return nullptr;
  auto* network = new TesselNetwork;
  network->input.resize(model->inputs);
  network->output.resize(model->outputs);
  // Present before the first run, because state creation already has to know the auxiliary size
  // when it sets output_count.
  network->aux = g_script.aux;
  g_script.last_network = network;
  return network;
}
void TesselNetworkRelease(TesselNetwork* network) {
  if (network != nullptr) ++g_script.released_networks;
  delete network;
}
void TesselNetworkRun(TesselNetwork* network) {
  ++network->runs;
  // The input is not looked at; the results are whatever the script holds at the time of the run.
  network->output = g_script.output;
  network->aux = g_script.aux;
}
void TesselNetworkResetState(TesselNetwork* network) { ++network->resets; }
float* TesselNetworkInput(TesselNetwork* network, int32_t batch) {
  EXPECT_EQ(batch, 0);
  return network->input.data();
}
const float* TesselNetworkOutput(TesselNetwork* network, int32_t batch) {
  EXPECT_EQ(batch, 0);
  return network->output.data();
}
const float* TesselNetworkOutputByName(TesselNetwork* network, const char* name,
                                       int32_t batch, int32_t* size) {
  EXPECT_EQ(batch, 0);
  // An empty auxiliary vector stands for a model without such a layer, and |*size| is left
  // untouched then.
  if (strcmp(name, "aux_output_layer") != 0 || network->aux.empty()) return nullptr;
  *size = static_cast<int32_t>(network->aux.size());
  return network->aux.data();
}

namespace {

class TesselNetworkTest : public ::testing::Test {
 protected:
  TesselNetworkTest() {
    // The script is global, so each test begins by clearing what the previous one left.
    g_script = Script();
    MemoryArena::InitGrowable(&arena_);
    memset(layers_, 0, sizeof(layers_));
    // Inputs are divided by this scale: a feature of -6 reaches the network as -1.5.
    layers_[0].output_scale = 4;
    layers_[1].output_scale = 1;
    memset(&config_, 0, sizeof(config_));
    config_.model_type = kTesselModel;
    config_.num_layers = 2;
    config_.layers = layers_;
    config_.external_model = model_bytes_;
    config_.external_model_size = sizeof(model_bytes_);
    config_.model_output_scale = 2.0f;
    config_.output_function = kOutputCopy;
    stacker_.left_context = 0;
    stacker_.right_context = 0;
    stacker_.num_channels = 3;
    stacker_.step = 1;
    stacker_.process_steps = 1;
  }
  ~TesselNetworkTest() override { MemoryArena::Release(&arena_); }

 public:  // The refusal table's lambdas damage these.
  // The scripted loader looks only at the pointer and the size, so the contents do not matter.
  uint8_t model_bytes_[4] = {1, 2, 3, 4};
  LayerConfig layers_[2];
  NeuralNetConfig config_;
  FrontendToNNStacker stacker_ = {};
  MemoryArena arena_;
};

TEST_F(TesselNetworkTest, RunsThroughTheBridge) {
  // Two main outputs and one auxiliary: 1.25 * 2 = 2.5 becomes 2, -7.9 * 2 = -15.8 becomes -15,
  // and 100 * 2 = 200 goes in front.
  g_script.output = {1.25f, -7.9f};
  g_script.aux = {100.0f};
  MicroNeuralNet* net = MicroNeuralNetCreate(1, &config_, &arena_);
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(MicroNeuralNetInputSize(net), 3);
  EXPECT_EQ(MicroNeuralNetOutputSize(net), 2);
  MicroNeuralNetState* state = MicroNeuralNetStateCreate(&stacker_, net, &arena_);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->output_count, 3);  // Auxiliary output first.
  const int16_t input[4] = {8, -6, 3, 0};
  const uint16_t* scores = MicroNeuralNetRun(input, net, state);
  ASSERT_NE(scores, nullptr);
  TesselNetwork* network = g_script.last_network;
  EXPECT_EQ(network->input, (std::vector<float>{2.0f, -1.5f, 0.75f}));
  // × model_output_scale 2, truncated toward zero.
  EXPECT_EQ(std::vector<int32_t>(state->outputs, state->outputs + 3),
            (std::vector<int32_t>{200, 2, -15}));
  // Conversion to 16 bits keeps the low bits, so -15 reads as 65521.
  EXPECT_EQ(scores[2], static_cast<uint16_t>(-15));
  MicroNeuralNetStateReset(net, state);
  EXPECT_GE(network->resets, 2);  // At creation and now.
  // The script counts releases, so the state must give back its network and the net its model,
  // once each.
  MicroNeuralNetStateRelease(state);
  MicroNeuralNetRelease(net);
  EXPECT_EQ(g_script.released_networks, 1);
  EXPECT_EQ(g_script.released_models, 1);
}

TEST_F(TesselNetworkTest, OutputsSaturate) {
  // Out-of-range floats cannot be cast to int32 with a defined result, so the conversion has to
  // clamp them first. 2147483648 is 2^31, one above INT32_MAX; 2147483520 is the largest float
  // below it and must pass unchanged; NaN becomes 0.
  g_script.output = {3e9f, -3e9f, 2147483648.0f, -2147483648.0f, 2147483520.0f, NAN};
  config_.model_output_scale = 1.0f;
  MicroNeuralNet* net = MicroNeuralNetCreate(1, &config_, &arena_);
  ASSERT_NE(net, nullptr);
  MicroNeuralNetState* state = MicroNeuralNetStateCreate(&stacker_, net, &arena_);
  ASSERT_NE(state, nullptr);
  const int16_t input[4] = {};
  ASSERT_NE(MicroNeuralNetRun(input, net, state), nullptr);
  EXPECT_EQ(std::vector<int32_t>(state->outputs, state->outputs + 6),
            (std::vector<int32_t>{INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN, 2147483520, 0}));
  MicroNeuralNetStateRelease(state);
  MicroNeuralNetRelease(net);
}

TEST_F(TesselNetworkTest, Refusals) {
  struct Case {
    const char* name;
    void (*damage)(TesselNetworkTest*);
    // True when the net itself is built and only the creation of its state fails.
    bool at_state;
    std::string message;
  };
  const Case cases[] = {
      {"failed load", [](TesselNetworkTest*) { g_script.load_fails = true; }, false, ""},
      {"three layers", [](TesselNetworkTest* t) { t->config_.num_layers = 3; }, false,
       "speech/micro/nn/structs_alloc:153 CHECK_UINT_EQ(config->num_layers, 2)\n"
       "config->num_layers=3\n2=2\n"},
      {"input scale 0", [](TesselNetworkTest* t) { t->layers_[0].output_scale = 0; }, false,
       "Layer 0 has output_scale 0\n"},
      {"failed network", [](TesselNetworkTest*) { g_script.create_fails = true; }, true, ""},
      {"stack wider than the inputs", [](TesselNetworkTest* t) { t->stacker_.num_channels = 5; }, true,
       "Stacked input of 5 values does not fit the network input of 4 values\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Damage from the previous case would carry over, so the script and the three fields that
    // cases change are restored.
    g_script = Script();
    g_script.output = {1.0f};
    layers_[0].output_scale = 4;
    config_.num_layers = 2;
    stacker_.num_channels = 3;
    c.damage(this);
    MicroNeuralNet* net = nullptr;
    MicroNeuralNetState* state = nullptr;
    const std::string err = test::CaptureStderr([&] {
      net = MicroNeuralNetCreate(1, &config_, &arena_);
      if (net != nullptr) state = MicroNeuralNetStateCreate(&stacker_, net, &arena_);
    });
    EXPECT_EQ(err, c.message);
    EXPECT_EQ(net != nullptr, c.at_state);
    EXPECT_EQ(state, nullptr);
    MicroNeuralNetRelease(net);
    // No case may get as far as building a bridge network and tearing it down again.
    EXPECT_EQ(g_script.released_networks, 0);
  }
}

}  // namespace
}  // namespace micro
}  // namespace speech
