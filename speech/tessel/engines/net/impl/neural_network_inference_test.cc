/*
 * Builds small dense networks, runs them through NeuralNetworkInference and checks outputs, call
 * order, slot handling and thread count. Numeric tests compare the outputs with GraphReference,
 * which evaluates the same configuration one frame at a time. Tests of the runtime's behaviour
 * swap in RecordingDnnLayer through its registered factory and read what it left in the global
 * g_recording, which they reset between Build and Run. The usual order is GetInputBuffer, which
 * also marks the slot active, then Run, then GetOutputBuffer.
 */
#include "speech/tessel/engines/net/impl/neural_network_inference.h"

#include <dirent.h>

#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"
#include "speech/micro/data/buffer_io_stream.h"
#include "speech/tessel/engines/net/impl/network_test_util.h"
#include "speech/tessel/engines/net/impl/neural_network_layer_factory.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/dnn_layer.h"
#include "speech/tessel/inference_engine.h"

namespace tessel {
namespace {

using test_util::DenseLayerSpec;
using test_util::GraphReference;
using test_util::MakeNetworkConfig;
using test_util::Near;

// A float dense layer that records how the runtime drives it. Chosen by weight type 7,
// which no other factory accepts.
constexpr int32_t kRecordingWeightType = 7;
// Keyed by layer id, so one object covers a whole network. Nothing here is locked: the tests that
// read it build their networks with one thread.
struct Recording {
  std::map<int32_t, int> computes;                  // ClearInputs per layer id.
  std::map<int32_t, std::vector<int32_t>> frames;  // Frames of stage 0, in order.
  std::map<int32_t, std::vector<float>> first_input;
  std::vector<int32_t> order;  // Layer ids in the order they were computed.
};
// Global because the runtime creates the layers through the factory registry, which leaves a test
// no handle on them. Assign a fresh Recording before each Run that is to be examined, or counts
// from earlier runs add up.
Recording g_recording;

class RecordingDnnLayer : public FloatDnnLayer {
 public:
  static std::unique_ptr<RecordingDnnLayer> Create(const DnnLayerConfig& config,
                                                   int32_t max_batch_size,
                                                   std::vector<Connection> connections,
                                                   int32_t layer_mode, int32_t frames,
                                                   int32_t id) {
    std::unique_ptr<RecordingDnnLayer> layer(new RecordingDnnLayer(
        config, max_batch_size, std::move(connections), layer_mode, frames, id));
    // The configuration carries the recording weight type at this point, so the float type is
    // passed explicitly to match the weights it really holds.
    if (!layer->InitDnn(TYPE_FLOAT)) return nullptr;
    return layer;
  }
  void ComputeStage(int32_t stage, int32_t batch_count, const int32_t* active, int32_t shard,
                    int32_t n_shards, int32_t frame, StatsRecorder* recorder) override {
    // Stage 0 is called once per shard for a frame. Recording in the last shard alone gives one
    // entry per frame, whatever the shard count.
    if (stage == 0 && shard == n_shards - 1) {
      g_recording.frames[id_].push_back(frame);
      // Snapshots the input of the lowest connection id on the layer's first call, before the base
      // class computes. The copy spans every frame and slot: input size 1, batch 2 and 2 frames
      // give 4 floats. The product is taken in 64 bits.
      if (!inputs_.empty() && g_recording.first_input.count(id_) == 0) {
        const float* in = inputs_.begin()->second;
        g_recording.first_input[id_].assign(
            in, in + int64_t{input_size_} * max_batch_size_ * frame_count_);
      }
    }
    FloatDnnLayer::ComputeStage(stage, batch_count, active, shard, n_shards, frame, recorder);
  }
  // Marks one whole computation of the layer, where ComputeStage is called again for each frame.
  // Two frames therefore still count as one here.
  void ClearInputs() override {
    ++g_recording.computes[id_];
    g_recording.order.push_back(id_);
    FloatDnnLayer::ClearInputs();
  }

 private:
  using FloatDnnLayer::FloatDnnLayer;
};

class RecordingFactory : public NeuralNetworkLayerFactory<DnnLayerConfig> {
 public:
  bool Create(const DnnLayerConfig& config, int32_t max_batch_size,
              std::vector<Connection> connections, int32_t layer_mode, int32_t frames,
              int32_t id, NeuralNetworkLayerData** data,
              NeuralNetworkLayer** inference) override {
    // Both out pointers refer to the same object, and the caller owns it through |inference|
    // alone. The data view has to be taken before release() empties the unique_ptr.
    auto layer = RecordingDnnLayer::Create(config, max_batch_size, std::move(connections),
                                           layer_mode, frames, id);
    if (!layer) return false;
    *data = layer->AsData();
    *inference = layer.release();
    return true;
  }
  // Priority stays at the default 10, so a second factory accepting this type at the same priority
  // would make SelectLayerFactory fatal.
  bool IsCompatible(const DnnLayerConfig& config) const override {
    return config.weight_type == kRecordingWeightType;
  }
};
// The initialiser is what matters, as it registers the factory before main runs; the stored value
// is just Register's 0. The registry owns the factory from then on.
const int32_t kRecordingRegistered =
    NeuralNetworkLayerFactoryManager<DnnLayerConfig>::Register(new RecordingFactory());

// Makes every layer of |config| a recording one (their weights stay float).
void UseRecordingLayers(NeuralNetworkConfig* config) {
  // Call this before Build, since the weight type decides which factory is picked. The cast
  // requires every layer's configuration to be a DnnLayerConfig.
  for (int32_t i = 0; i < config->layers_size; ++i) {
    static_cast<DnnLayerConfig*>(config->layers[i]->config)->weight_type =
        kRecordingWeightType;
  }
}

// Each connection is a pair of connection id and target layer id; the target has to list that
// connection id in |ids|. A layer counts as ready once as many different ids have delivered as it
// lists.
DenseLayerSpec Dense(int16_t id, int32_t mode, int n_in, int n_out, std::vector<int16_t> ids,
                     std::vector<std::pair<int16_t, int16_t>> connections,
                     int32_t activation = LINEAR) {
  DenseLayerSpec spec;
  spec.id = id;
  spec.mode = mode;
  spec.n_inputs = n_in;
  spec.n_outputs = n_out;
  spec.input_ids = std::move(ids);
  spec.connections = std::move(connections);
  spec.activation = activation;
  return spec;
}

// input 0 -> {1, 2} -> 3 (output): layer 3 reads two connections.
std::vector<DenseLayerSpec> Diamond(int n_in, int hidden, int n_out) {
  // Connection 1 fans out to two layers, which is fine because each keeps its own inputs. Layer 3
  // needs two different ids, 5 and 6: with a shared id the second buffer would replace the first
  // and the layer would never have both inputs.
  return {
      Dense(0, LAYER_MODE_INPUT, n_in, hidden, {0}, {{1, 1}, {1, 2}}, RECTIFIED_LINEAR),
      Dense(1, 0, hidden, hidden, {1}, {{5, 3}}, TANH),
      Dense(2, 0, hidden, hidden, {1}, {{6, 3}}, SIGMOID),
      Dense(3, LAYER_MODE_OUTPUT, hidden, n_out, {5, 6}, {}),
  };
}

// A failed Init is reported as a test failure, but the network is still returned and the caller
// goes on.
std::unique_ptr<NeuralNetworkInference> Build(const NeuralNetworkConfig& config, int batch,
                                              int threads, int frames) {
  auto net = std::make_unique<NeuralNetworkInference>(batch, threads, frames);
  EXPECT_TRUE(net->Init(config));
  return net;
}

// Values depend on the state of |rng| alone, so a fixed seed repeats the same data on the same
// library.
void Fill(float* p, size_t n, std::mt19937* rng) {
  std::uniform_real_distribution<float> dist(-1, 1);
  for (size_t i = 0; i < n; ++i) p[i] = dist(*rng);
}

TEST(NeuralNetworkInferenceTest, DiamondMatchesEigenOverFramesAndSlots) {
  auto config = MakeNetworkConfig(5, 3, Diamond(5, 4, 3), 11);
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    const int batch = 3, frames = 4;
    auto net = Build(*config, batch, threads, frames);
    std::mt19937 rng(2);
    std::vector<std::vector<float>> inputs(batch);
    for (int b = 0; b < batch; ++b) {
      float* in = net->GetInputBuffer(b);
      Fill(in, 5 * frames, &rng);
      inputs[b].assign(in, in + 5 * frames);
    }
    ASSERT_TRUE(net->Run());
    GraphReference reference(*config);
    for (int b = 0; b < batch; ++b) {
      const float* out = net->GetOutputBuffer(b);
      for (int f = 0; f < frames; ++f) {
        // Within a slot the frames lie one after another: frame 2 starts at input 10 and its
        // output j=1 is out[7]. The network is stateless, so the reference can take each frame by
        // itself.
        Eigen::VectorXf want = reference.Output(inputs[b].data() + 5 * f);
        for (int j = 0; j < 3; ++j) {
          EXPECT_TRUE(Near(out[f * 3 + j], want[j]))
              << "slot " << b << " frame " << f << ": " << out[f * 3 + j] << " vs " << want[j];
        }
      }
    }
    int32_t count = 0;
    const int32_t* shape = net->GetOutputShape(&count);
    EXPECT_EQ(count, 3);
    // The order is frames, batch, row size, here 4, 3, 3.
    EXPECT_EQ(std::vector<int32_t>(shape, shape + 3), (std::vector<int32_t>{frames, batch, 3}));
  }
}

TEST(NeuralNetworkInferenceTest, JoinIsComputedOnceAfterItsSecondDelivery) {
  auto config = MakeNetworkConfig(2, 2, Diamond(2, 2, 2), 3);
  UseRecordingLayers(config.get());
  auto net = Build(*config, 1, 1, 2);
  g_recording = Recording();
  // Called for its side effect: a slot that was not handed out is inactive, and Run would compute
  // nothing.
  net->GetInputBuffer(0);
  net->Run();
  // Layer 3 is reached through both branches. Had it run on the first delivery as well, its count
  // would be 2.
  EXPECT_EQ(g_recording.computes, (std::map<int32_t, int>{{0, 1}, {1, 1}, {2, 1}, {3, 1}}));
  EXPECT_EQ(g_recording.order, (std::vector<int32_t>{0, 1, 2, 3}));  // Breadth-first.
}

TEST(NeuralNetworkInferenceTest, ReverseLayerComputesTheLastFrameFirst) {
  auto config = MakeNetworkConfig(
      1, 1,
      {Dense(0, LAYER_MODE_INPUT, 1, 1, {0}, {{1, 1}}),
       Dense(1, LAYER_MODE_OUTPUT | LAYER_MODE_REVERSE, 1, 1, {1}, {})},
      1);
  UseRecordingLayers(config.get());
  auto net = Build(*config, 1, 1, 3);
  g_recording = Recording();
  net->GetInputBuffer(0);
  net->Run();
  // Reversal belongs to the layer that carries the flag. Layer 0 still runs forwards over the 3
  // frames, and layer 1 goes from frame 2 down to 0.
  EXPECT_EQ(g_recording.frames[0], (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(g_recording.frames[1], (std::vector<int32_t>{2, 1, 0}));
}

TEST(NeuralNetworkInferenceTest, SlotsAreInterleavedFrameMajor) {
  auto config = MakeNetworkConfig(1, 1, {Dense(0, LAYER_MODE_INPUT | LAYER_MODE_OUTPUT, 1, 1, {0}, {})}, 1);
  UseRecordingLayers(config.get());
  auto net = Build(*config, 2, 1, 2);
  g_recording = Recording();
  float* slot0 = net->GetInputBuffer(0);
  float* slot1 = net->GetInputBuffer(1);
  // The caller sees each slot as its own run of frames, so index 1 is frame 1 of that slot, not
  // another slot.
  slot0[0] = 1;  // a
  slot0[1] = 2;  // b
  slot1[0] = 3;  // c
  slot1[1] = 4;  // d
  net->Run();
  // Value index is frame * 2 + slot: a lands at 0, c at 1, b at 2 and d at 3, giving 1, 3, 2, 4.
  EXPECT_EQ(g_recording.first_input[0], (std::vector<float>{1, 3, 2, 4}));
  // And back to batch-major: y = w x + b per value.
  const auto* d = static_cast<const DnnLayerConfig*>(config->layers[0]->config);
  const float w = d->weight_matrices[0]->values<float>()[0], bias = d->biases[0];
  const float* out1 = net->GetOutputBuffer(1);
  EXPECT_FLOAT_EQ(out1[0], 3 * w + bias);
  EXPECT_FLOAT_EQ(out1[1], 4 * w + bias);
}

TEST(NeuralNetworkInferenceTest, ActiveSlots) {
  auto config = MakeNetworkConfig(2, 2, {Dense(0, LAYER_MODE_INPUT | LAYER_MODE_OUTPUT, 2, 2, {0}, {})}, 4);
  auto net = Build(*config, 4, 1, 1);
  const auto* d = static_cast<const DnnLayerConfig*>(config->layers[0]->config);
  // Nothing handed out: Run does nothing.
  EXPECT_TRUE(net->Run());
  EXPECT_EQ(net->GetOutputBuffer(0)[0], 0.0f);
  float* in = net->GetInputBuffer(1);
  // The count runs from slot 0 up to the highest slot handed out, so asking for slot 1 alone gives
  // 2. Slot 0 is then a candidate row without being live.
  EXPECT_EQ(net->active_count(), 2);
  in[0] = in[1] = 0;
  net->Run();
  EXPECT_EQ(net->GetOutputBuffer(0)[0], 0.0f);      // Slot 0 stays inactive.
  EXPECT_EQ(net->GetOutputBuffer(1)[0], d->biases[0]);  // Zero input: the biases.
  // After ClearActiveBatches nothing runs until a slot is handed out again.
  net->ClearActiveBatches();
  EXPECT_EQ(net->active_count(), 0);
  // Writing through the old pointer does not activate the slot again. The output keeps the value
  // from the earlier run, where a new run would have added 5 times a weight.
  in[0] = 5;
  net->Run();
  EXPECT_EQ(net->GetOutputBuffer(1)[0], d->biases[0]);
}

TEST(NeuralNetworkInferenceTest, LayersByName) {
  std::vector<DenseLayerSpec> specs = {
      Dense(7, LAYER_MODE_INPUT, 2, 3, {0}, {{1, 2}}),
      Dense(2, LAYER_MODE_OUTPUT, 3, 1, {1}, {}),
  };
  // An explicit name takes the place of the generated one. Layer 7 has none and is found as
  // "layer_7", while layer 2 answers to this name and not to "layer_2".
  specs[1].name = "aux_output_layer";
  auto config = MakeNetworkConfig(2, 1, specs, 5);
  auto net = Build(*config, 1, 1, 1);
  float* in = net->GetInputBuffer(0);
  in[0] = 0.5f;
  in[1] = -1;
  net->Run();
  int32_t size = -1;
  const float* seven = net->GetOutputBuffer("layer_7", 0, &size);
  ASSERT_NE(seven, nullptr);
  EXPECT_EQ(size, 3);
  GraphReference reference(*config);
  // Evaluates the whole graph so that Of can return the inner layer's values; the returned output
  // is not needed.
  reference.Output(in);
  Eigen::VectorXf want = reference.Of(*config->layers[0]);
  for (int j = 0; j < 3; ++j) EXPECT_TRUE(Near(seven[j], want[j]));
  // Compares pointers: for the output layer, lookup by name and lookup by slot reach the same
  // buffer.
  EXPECT_EQ(net->GetOutputBuffer("aux_output_layer", 0, &size), net->GetOutputBuffer(0));
  EXPECT_EQ(size, 1);
  // Set to a value no layer size can have, which shows that a failed lookup leaves |size|
  // untouched.
  size = -1;
  EXPECT_EQ(net->GetOutputBuffer("layer_2", 0, &size), nullptr);  // Named otherwise.
  EXPECT_EQ(size, -1);
  EXPECT_EQ(net->GetLayerData("layer_7", &size), nullptr);  // Dense layers expose none.
  EXPECT_EQ(net->GetLayerData("nothing", &size), nullptr);
}

TEST(NeuralNetworkInferenceTest, SetNumFramesGrowsTheBuffers) {
  auto config = MakeNetworkConfig(3, 2, Diamond(3, 4, 2), 9);
  auto net = Build(*config, 2, 1, 1);
  // Grows from the single frame given at construction to 3. Buffers are requested after this call
  // because growing replaces them.
  ASSERT_TRUE(net->SetNumFrames(3, false));
  int32_t count = 0;
  EXPECT_EQ(net->GetInputShape(&count)[0], 3);
  std::mt19937 rng(1);
  std::vector<float> inputs(2 * 3 * 3);
  for (int b = 0; b < 2; ++b) {
    float* in = net->GetInputBuffer(b);
    Fill(in, 9, &rng);
    std::copy(in, in + 9, inputs.begin() + 9 * b);
  }
  net->Run();
  GraphReference reference(*config);
  for (int b = 0; b < 2; ++b) {
    const float* out = net->GetOutputBuffer(b);
    for (int f = 0; f < 3; ++f) {
      // A slot holds 3 frames of 3 inputs, so slot 1, frame 2 starts at 9 + 6 = 15 of the 18
      // values.
      Eigen::VectorXf want = reference.Output(inputs.data() + 9 * b + 3 * f);
      for (int j = 0; j < 2; ++j) EXPECT_TRUE(Near(out[2 * f + j], want[j]));
    }
  }
}

TEST(NeuralNetworkInferenceTest, MisuseIsFatal) {
  auto config = MakeNetworkConfig(2, 2, {Dense(0, LAYER_MODE_INPUT | LAYER_MODE_OUTPUT, 2, 2, {0}, {})}, 4);
  auto one = Build(*config, 1, 1, 1);
  auto two = Build(*config, 2, 1, 1);
  int32_t size = 0;
  // EXPECT_DEATH runs its statement in a child process, so |one| and |two| stay usable for the
  // checks that follow.
  EXPECT_DEATH(two->GetOutputBuffer("layer_0", 0, &size),
               "The GetOutputBuffer by layer name API is only available for single batch "
               "inferences.");
  // The batch size is checked before the name is looked up: an unknown name dies with the same
  // message instead of returning null.
  EXPECT_DEATH(two->GetOutputBuffer("no such layer", 0, &size), "single batch inferences");
  EXPECT_DEATH(one->GetOutputBuffer("layer_0", 1, &size), "index == 0");
  EXPECT_DEATH(two->GetInputBuffer(-1), "0 <= index");
  EXPECT_DEATH(two->GetInputBuffer(2), "max_batch_size_ > index");
  EXPECT_DEATH(two->GetOutputBuffer(-1), "0 <= index");
  EXPECT_DEATH(two->ResetState(2), "max_batch_size_ > index");
  EXPECT_DEATH(NeuralNetworkInference(0, 1, 1), "max_batch_size >= 1");
}

TEST(NeuralNetworkInferenceTest, UpgradeOffAndOnForAVersionTwoFile) {
  auto config = MakeNetworkConfig(2, 2, {Dense(0, LAYER_MODE_INPUT | LAYER_MODE_OUTPUT, 2, 2, {0}, {})}, 4);
  // Changes the version number alone; the records stay as MakeNetworkConfig built them.
  config->version = 2;
  const std::vector<uint8_t> bytes = testing::Serialize(*config);
  for (bool upgrade : {false, true}) {
    SCOPED_TRACE(upgrade);
    NeuralNetworkConfig model;
    auto engine = InferenceEngine::Create(&model);
    engine->SetUpgradeEnabled(upgrade);
    micro::BufferIoStream stream(bytes.data(), bytes.size());
    // Installed before loading and alive through Init, so that the version message is caught
    // whichever of the two logs it.
    base::test::ScopedLogCapture log(false);
    EXPECT_EQ(engine->LoadFromStream(&stream), InferenceEngine::kLoadOk)
        << ::testing::PrintToString(log.messages());
    NeuralNetworkInference net(1, 1, 1);
    // Loading succeeds either way. The version is enforced in Init, which refuses the model unless
    // the load upgraded it.
    EXPECT_EQ(net.Init(model), upgrade);
    EXPECT_EQ(log.Contains("Invalid version. The model's version is: 2, whereas the binary "
                           "expects version: 3"),
              !upgrade);
  }
}

// Networks of random shape (a chain with a skip connection and a dense layer with
// auxiliary input) give the same bits at every thread count.
TEST(NeuralNetworkInferenceTest, ThreadCountsGiveIdenticalBits) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // Every call advances |rng|, so the order of the draws is part of what a seed means. Sizes run
    // from 1 to 24, which keeps the output non-empty.
    auto size = [&rng] { return std::uniform_int_distribution<int>(1, 24)(rng); };
    const int n_in = size(), h1 = size(), n_out = size(), n_aux = size();
    const int32_t weight_type = seed % 2 ? TYPE_FLOAT : TYPE_UINT8;
    std::vector<DenseLayerSpec> specs = {
        Dense(0, LAYER_MODE_INPUT, n_in, h1, {0}, {{1, 1}, {2, 2}}, RECTIFIED_LINEAR),
        Dense(1, 0, h1, h1, {1}, {{3, 2}}, static_cast<int32_t>(seed % 5)),
        Dense(2, LAYER_MODE_OUTPUT, h1, n_out, {2, 3}, {}, LINEAR),
    };
    // Gives the last layer an auxiliary input. Its buffer is filled by the caller through
    // GetLayerData, using the name set below.
    specs[2].n_auxiliary = n_aux;
    specs[2].name = "aux";
    for (auto& s : specs) {
      s.weight_type = weight_type;
      s.layout = static_cast<int32_t>(rng() % 2);
    }
    auto config = MakeNetworkConfig(n_in, n_out, specs, seed);
    const int batch = 3, frames = 2;
    std::vector<float> input(n_in * frames * batch), aux(n_aux * frames * batch);
    Fill(input.data(), input.size(), &rng);
    Fill(aux.data(), aux.size(), &rng);
    std::vector<float> first;
    for (int threads : {1, 2, 4, 8}) {
      SCOPED_TRACE(threads);
      auto net = Build(*config, batch, threads, frames);
      for (int b = 0; b < batch; ++b) {
        std::copy_n(input.data() + b * n_in * frames, n_in * frames, net->GetInputBuffer(b));
      }
      int32_t aux_size = 0;
      auto* aux_buffer = static_cast<float*>(net->GetLayerData("aux", &aux_size));
      ASSERT_NE(aux_buffer, nullptr);
      // The reported size is the width of one row. The buffer itself holds n_aux * frames * batch
      // floats, which is what the copy below writes.
      EXPECT_EQ(aux_size, n_aux);
      std::copy(aux.begin(), aux.end(), aux_buffer);
      net->Run();
      std::vector<float> out;
      for (int b = 0; b < batch; ++b) {
        const float* o = net->GetOutputBuffer(b);
        out.insert(out.end(), o, o + n_out * frames);
      }
      // The single-threaded run comes first and serves as the baseline for 2, 4 and 8 threads.
      if (first.empty()) {
        first = out;
      } else {
        // Compares bytes, not values, so even a zero that differs in sign counts as a difference.
        EXPECT_EQ(0, memcmp(first.data(), out.data(), out.size() * sizeof(float)));
      }
    }
  }
}

// Linux lists one entry per thread of the process in this directory. Names starting with a dot are
// the directory links and are skipped. Returns 0 if the directory cannot be opened.
int ThreadCount() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

TEST(NeuralNetworkInferenceTest, WorkerThreadsOnlyBeyondOneThread) {
  auto config = MakeNetworkConfig(3, 2, Diamond(3, 4, 2), 9);
  // A baseline is taken because the test process may already have other threads.
  const int before = ThreadCount();
  {
    auto net = Build(*config, 1, 1, 1);
    net->GetInputBuffer(0);
    net->Run();
    EXPECT_EQ(ThreadCount(), before);
  }
  {
    auto net = Build(*config, 1, 4, 1);
    // The calling thread does a share of the work, so 4 threads mean 3 workers. They exist as soon
    // as the network is initialised, before any Run.
    EXPECT_EQ(ThreadCount(), before + 3);
  }
  // The workers are joined; a joined thread can still be listed for a moment (a
  // user-mode emulator lets its host thread finish after the join returns).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls for up to 5 seconds and stops as soon as the count is back; the check after the loop
  // decides the result.
  while (ThreadCount() != before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(ThreadCount(), before);
  NeuralNetworkInference zero(1, 0, 1);  // Below 1 counts as 1.
  EXPECT_EQ(zero.num_threads(), 1);
}

}  // namespace
}  // namespace tessel
