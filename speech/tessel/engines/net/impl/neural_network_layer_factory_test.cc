// The factory selection rule. This binary registers extra dense factories, so it runs
// apart from the other runtime tests.
#include "speech/tessel/engines/net/impl/neural_network_layer_factory.h"

#include <random>
#include <string>
#include <vector>

#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"
#include "speech/tessel/engines/net/impl/neural_network_inference.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/dnn_layer.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/dnn_with_aux_input_layer.h"
#include "speech/tessel/engines/net/testing/config_builder.h"

namespace tessel {
namespace {

using Dnn = NeuralNetworkLayerFactoryManager<DnnLayerConfig>;

// A dense factory of a chosen priority that accepts float weights and builds the
// float dense layer; it counts its builds.
class ExtraFactory : public NeuralNetworkLayerFactory<DnnLayerConfig> {
 public:
  // Both pointers are borrowed and may be null, which turns off the counting or the deletion
  // record. A non-null target must stay alive as long as the factory can still build or be
  // destroyed.
  ExtraFactory(int32_t priority, int* builds, std::vector<int>* deleted = nullptr)
      : priority_(priority), builds_(builds), deleted_(deleted) {}
  // Recording the priority here makes the order in which a registry destroys its factories visible
  // to a test.
  ~ExtraFactory() override {
    if (deleted_) deleted_->push_back(priority_);
  }
  // On success *data and *inference point at the same new layer. AsData is called while the
  // unique_ptr still holds the layer; release then hands ownership to the caller.
  bool Create(const DnnLayerConfig& config, int32_t max_batch_size,
              std::vector<Connection> connections, int32_t layer_mode, int32_t frames,
              int32_t id, NeuralNetworkLayerData** data,
              NeuralNetworkLayer** inference) override {
    // Counted before the build is tried, so a failed build counts too.
    if (builds_) ++*builds_;
    auto layer = FloatDnnLayer::Create(config, max_batch_size, std::move(connections),
                                       layer_mode, frames, id);
    // A failed build leaves both output pointers untouched.
    if (!layer) return false;
    *data = layer->AsData();
    *inference = layer.release();
    return true;
  }
  bool IsCompatible(const DnnLayerConfig& config) const override {
    return config.weight_type == TYPE_FLOAT;
  }
  int32_t Priority() const override { return priority_; }

 private:
  const int32_t priority_;
  int* builds_;
  std::vector<int>* deleted_;
};

// Builds a 3-input, 2-output dense record whose weight type may be one that no factory accepts.
// For type 2 the builder is given TYPE_FLOAT, so the weights are well formed, and only afterwards
// is the record's type overwritten with 2.
std::unique_ptr<LayerConfig> DenseLayer(int16_t id, int32_t weight_type, uint32_t seed) {
  std::mt19937 rng(seed);
  testing::DenseLayerSpec spec;
  spec.id = id;
  spec.mode = LAYER_MODE_INPUT | LAYER_MODE_OUTPUT;
  spec.n_inputs = 3;
  spec.n_outputs = 2;
  spec.weight_type = weight_type == 2 ? TYPE_FLOAT : weight_type;
  auto layer = testing::BuildDenseLayer(&rng, spec);
  static_cast<DnnLayerConfig*>(layer->config)->weight_type = weight_type;
  return layer;
}

// The reference points into the layer's own config, so the LayerConfig must outlive every use of
// it. The cast holds only for dense records.
const DnnLayerConfig& DnnOf(const LayerConfig& layer) {
  return *static_cast<const DnnLayerConfig*>(layer.config);
}

TEST(LayerFactoryTest, WeightTypeChoosesTheLayer) {
  struct Case {
    int32_t weight_type;
    bool is_float;
    // Type 2 expects neither kind: CreateLayer returns null, and a dynamic_cast of null is null,
    // so both flags are false.
    bool is_quantized;
  } cases[] = {{TYPE_FLOAT, true, false}, {TYPE_UINT8, false, true}, {2, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.weight_type);
    // Declared before net, so the record is destroyed after the network that was given it.
    auto layer = DenseLayer(5, c.weight_type, 1);
    NeuralNetworkInference net(1, 1, 1);
    base::test::ScopedLogCapture log(false);
    NeuralNetworkLayerData* data = net.CreateLayer(DnnOf(*layer), 5, layer->layer_mode, {});
    EXPECT_EQ(dynamic_cast<FloatDnnLayer*>(data) != nullptr, c.is_float);
    EXPECT_EQ(dynamic_cast<QuantizedDnnLayer*>(data) != nullptr, c.is_quantized);
    // Compares two booleans, so the message must appear for type 2 and must be absent for the two
    // types that do build.
    EXPECT_EQ(log.Contains("Check failed: factory != nullptr. Unable to find compatible "
                           "factory for layer with id: 5"),
              data == nullptr);
  }
  // The auxiliary-input kind is matched by its own weight type.
  std::mt19937 rng(2);
  testing::DenseLayerSpec spec;
  spec.n_auxiliary = 2;
  spec.weight_type = TYPE_UINT8;
  auto aux = testing::BuildDenseLayer(&rng, spec);
  auto* record = static_cast<DnnWithAuxInputLayerConfig*>(aux->config);
  NeuralNetworkInference net(1, 1, 1);
  EXPECT_NE(dynamic_cast<QuantizedDnnWithAuxInputLayer*>(net.CreateLayer(*record, 0, 0, {})),
            nullptr);
  record->base_dnn.weight_type = TYPE_FLOAT;  // The record's own type still says 8-bit.
  base::test::ScopedLogCapture log(false);
  // Id 1 is used because id 0 already went to the layer built above in the same network.
  EXPECT_EQ(net.CreateLayer(*record, 1, 0, {}), nullptr);  // The 8-bit layer refuses it.
  EXPECT_TRUE(log.Contains("config.weight_type == config.base_dnn.weight_type"));
}

TEST(LayerFactoryTest, WeightTypeTwoFailsInit) {
  NeuralNetworkConfig config;
  config.n_inputs = 3;
  config.n_outputs = 2;
  // release passes the record to the configuration, here and in the next test.
  config.AddLayer(DenseLayer(4, 2, 1).release());
  NeuralNetworkInference net(1, 1, 1);
  base::test::ScopedLogCapture log(false);
  EXPECT_FALSE(net.Init(config));
  EXPECT_TRUE(log.Contains("Unable to find compatible factory for layer with id: 4"));
}

TEST(LayerFactoryTest, ConflictingIds) {
  NeuralNetworkConfig config;
  config.n_inputs = 3;
  config.n_outputs = 2;
  config.AddLayer(DenseLayer(3, TYPE_FLOAT, 1).release());
  // Both records are valid float layers that differ only in their seed, leaving the shared id 3 as
  // the cause of the failure.
  config.AddLayer(DenseLayer(3, TYPE_FLOAT, 2).release());
  NeuralNetworkInference net(1, 1, 1);
  base::test::ScopedLogCapture log(false);
  EXPECT_FALSE(net.Init(config));
  EXPECT_TRUE(log.Contains("Conflicting layer id exists."));
}

TEST(LayerFactoryTest, LowestPriorityWins) {
  auto layer = DenseLayer(3, TYPE_FLOAT, 1);
  // The registry is shared by the whole process, so each block cuts it back to this size;
  // otherwise the factory with priority 20 or 5 would still compete in later lookups.
  const size_t registered = Dnn::factories().size();
  {
    int builds = 0;
    Dnn::Register(new ExtraFactory(20, &builds));
    NeuralNetworkInference net(1, 1, 1);
    EXPECT_NE(dynamic_cast<FloatDnnLayer*>(net.CreateLayer(DnnOf(*layer), 3, 0, {})),
              nullptr);
    EXPECT_EQ(builds, 0);  // 20 is never chosen over the float factory's 10.
    Dnn::factories().truncate(registered);
  }
  {
    int builds = 0;
    Dnn::Register(new ExtraFactory(5, &builds));
    NeuralNetworkInference net(1, 1, 1);
    EXPECT_NE(net.CreateLayer(DnnOf(*layer), 3, 0, {}), nullptr);
    EXPECT_EQ(builds, 1);  // 5 wins.
    Dnn::factories().truncate(registered);
  }
  // The statement runs in a child process, so the extra factory with priority 10 never enters this
  // process's registry.
  EXPECT_DEATH(
      {
        Dnn::Register(new ExtraFactory(10, nullptr));
        NeuralNetworkInference net(1, 1, 1);
        net.CreateLayer(DnnOf(*layer), 3, 0, {});
      },
      "Found multiple factories with equal priority: 10 for layer with id: 3");
}

TEST(LayerFactoryTest, RegistryDeletesLastRegisteredFirst) {
  std::vector<int> deleted;
  {
    // A local list leaves the shared registry alone. It is destroyed at the inner brace, while the
    // vector that its factories write to is still alive.
    Dnn::FactoryList list;
    for (int p : {1, 2, 3}) list.push_back(new ExtraFactory(p, nullptr, &deleted));
  }
  EXPECT_EQ(deleted, (std::vector<int>{3, 2, 1}));
}

}  // namespace
}  // namespace tessel
