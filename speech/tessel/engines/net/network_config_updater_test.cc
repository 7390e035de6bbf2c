/*
 * Checks the upgrade by building version-0, version-1 or version-2 configurations, updating them
 * and comparing matrices, ids, modes and log lines with what went in. Hand-made dense layers cover
 * exact values, a table covers the failures, and randomly built records cover the LSTM variants
 * and mixed networks. Many inputs first pass through Reload, so the updater works on data that has
 * been serialized and parsed. Upgraded configurations are often reloaded again to confirm that
 * their written bytes settle.
 */
#include "speech/tessel/engines/net/network_config_updater.h"

#include <cstring>
#include <functional>
#include <random>

#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"
#include "speech/micro/data/data_struct_util.h"
#include "speech/tessel/engines/net/testing/config_builder.h"

namespace tessel {
namespace {

std::vector<std::string> InfoLines(const base::test::ScopedLogCapture& log) {
  return log.MessagesAt(base::LOG_INFO);
}

// Builds a version-1 dense layer with random weights in the array that matches weight_type; the
// other array keeps its default. The caller owns the returned layer, and AddLayer takes it over
// through release().
std::unique_ptr<LayerConfig> DnnLayer(int n_inputs, int n_outputs, int32_t weight_type,
                                      std::mt19937* rng) {
  auto dnn = new DnnLayerConfig();
  dnn->version = 1;
  dnn->n_inputs = n_inputs;
  dnn->n_outputs = n_outputs;
  dnn->weight_type = weight_type;
  dnn->biases = testing::NewRandomFloats(rng, n_outputs);
  if (weight_type == TYPE_FLOAT) {
    dnn->OBSOLETE_weights = testing::NewRandomFloats(rng, n_inputs * n_outputs);
  } else {
    dnn->OBSOLETE_weights_uint8 = testing::NewRandomBytes(rng, n_inputs * n_outputs);
    // The two ends differ in magnitude as well as sign, so exchanging minimum and maximum during
    // the upgrade would show. The same holds for the -3 and 4 below.
    dnn->OBSOLETE_weights_range_min = -1.5f;
    dnn->OBSOLETE_weights_range_max = 2.5f;
  }
  dnn->OBSOLETE_weight_dot_input_min = -3;
  dnn->OBSOLETE_weight_dot_input_max = 4;
  auto layer = std::make_unique<LayerConfig>();
  // The layer takes ownership of the raw record here and deletes it in its destructor.
  layer->SetConfig(LAYER_TYPE_DNN, dnn);
  return layer;
}

// Writes and reads the configuration back, as a load would see it.
std::unique_ptr<NeuralNetworkConfig> Reload(const NeuralNetworkConfig& config) {
  auto read = std::make_unique<NeuralNetworkConfig>();
  // A failed round trip is recorded without stopping, so the caller still receives an object,
  // possibly only partly filled.
  EXPECT_TRUE(testing::Deserialize(testing::Serialize(config), read.get()));
  return read;
}

// Follows one float layer through all three steps. The source object stays untouched after Reload,
// which lets the test compare the upgraded matrix with the original array.
TEST(NetworkConfigUpdaterTest, VersionZeroDnnBecomesVersionThree) {
  std::mt19937 rng(1);
  NeuralNetworkConfig source;
  source.version = 0;
  source.AddLayer(DnnLayer(3, 2, TYPE_FLOAT, &rng).release());
  auto config = Reload(source);
  // The capture begins after the reload, so the exact list of lines below covers the update alone.
  base::test::ScopedLogCapture log(false);
  NetworkConfigUpdater updater;
  ASSERT_TRUE(updater.UpdateToCurrentVersion(config.get()));
  EXPECT_EQ(InfoLines(log), (std::vector<std::string>{"Transforming from V0 to V1",
                                                      "Transforming from V1 to V2",
                                                      "Transforming from V2 to V3"}));
  EXPECT_EQ(config->version, 3);
  LayerConfig* layer = config->layers[0];
  EXPECT_EQ(layer->id, 0);
  EXPECT_EQ(layer->n_connections, 0);
  // The only layer is also the last one, so it gets output mode and no outgoing connection.
  EXPECT_EQ(layer->connections, nullptr);
  EXPECT_EQ(layer->layer_mode, LAYER_MODE_OUTPUT);
  auto* dnn = layer->config_as<DnnLayerConfig>(LAYER_TYPE_DNN);
  ASSERT_NE(dnn, nullptr);
  // The record stops at version 2 while the configuration reaches 3, because the last step changes
  // matrices and not record versions.
  EXPECT_EQ(dnn->version, 2);
  EXPECT_EQ(dnn->n_input_connections, 1);
  EXPECT_EQ(dnn->input_connection_ids[0], 0);
  ASSERT_EQ(dnn->weight_matrices.size(), 1u);
  // Three inputs times two outputs make 6 weights, which as 4-byte floats are the 24 bytes
  // compared below.
  EXPECT_EQ(dnn->weight_matrices[0]->size(), 6);
  auto* original = source.layers[0]->config_as<DnnLayerConfig>(LAYER_TYPE_DNN);
  EXPECT_EQ(0, memcmp(dnn->weight_matrices[0]->values_, original->OBSOLETE_weights, 24));
  EXPECT_EQ(dnn->weight_dot_input_min[0], -3);
  EXPECT_EQ(dnn->weight_dot_input_max[0], 4);
  // Float layers are skipped by the last step, so the type stays at 0.
  EXPECT_EQ(dnn->weight_matrices[0]->quantization_type, 0);
  // The upgraded record writes and reads back. Its obsolete arrays keep their contents
  // but are written as ids without payload, so they read back empty; from then on the
  // bytes are stable.
  auto again = Reload(*config);
  EXPECT_EQ(again->layers[0]->config_as<DnnLayerConfig>(1)->OBSOLETE_weights, nullptr);
  // The comparison starts from the first reloaded copy, since the upgraded object itself still
  // holds the obsolete arrays that reloading drops.
  EXPECT_EQ(testing::Serialize(*Reload(*again)), testing::Serialize(*again));
}

// Three layers are the smallest chain that has a first, a middle and a last layer, so all three
// modes and both connections appear.
TEST(NetworkConfigUpdaterTest, VersionOneChainGetsIdsConnectionsAndModes) {
  std::mt19937 rng(2);
  NeuralNetworkConfig source;
  source.version = 1;
  for (int i = 0; i < 3; ++i) source.AddLayer(DnnLayer(2, 2, TYPE_FLOAT, &rng).release());
  auto config = Reload(source);
  ASSERT_TRUE(NetworkConfigUpdater().UpdateToCurrentVersion(config.get()));
  const int32_t modes[] = {LAYER_MODE_INPUT, 0, LAYER_MODE_OUTPUT};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    LayerConfig* layer = config->layers[i];
    EXPECT_EQ(layer->id, i);
    EXPECT_EQ(layer->layer_mode, modes[i]);
    if (i < 2) {
      ASSERT_EQ(layer->n_connections, 1);
      EXPECT_EQ(layer->connections[0].id, i + 1);
      EXPECT_EQ(layer->connections[0].to, i + 1);
    } else {
      EXPECT_EQ(layer->n_connections, 0);
    }
    // Layer 1 expects 1, which is also the id layer 0 gave its outgoing connection; layer 0
    // expects 0.
    EXPECT_EQ(layer->config_as<DnnLayerConfig>(LAYER_TYPE_DNN)->input_connection_ids[0], i);
  }
}

// Four inputs times three outputs give 12 one-byte codes. The range must arrive with them, and the
// last step must then replace the empty quantization type.
TEST(NetworkConfigUpdaterTest, EightBitDnnGetsItsCodesRangeAndQuantizationType) {
  std::mt19937 rng(3);
  NeuralNetworkConfig source;
  source.version = 1;
  source.AddLayer(DnnLayer(4, 3, TYPE_UINT8, &rng).release());
  auto config = Reload(source);
  ASSERT_TRUE(NetworkConfigUpdater().UpdateToCurrentVersion(config.get()));
  auto* dnn = config->layers[0]->config_as<DnnLayerConfig>(LAYER_TYPE_DNN);
  WeightMatrix* m = dnn->weight_matrices[0].get();
  EXPECT_EQ(m->storage_type_, TYPE_UINT8);
  EXPECT_EQ(m->range_min, -1.5f);
  EXPECT_EQ(m->range_max, 2.5f);
  EXPECT_EQ(m->quantization_type, QUANTIZATION_ASYMMETRIC_UINT8);
  EXPECT_EQ(0, memcmp(m->values_,
                      source.layers[0]->config_as<DnnLayerConfig>(1)->OBSOLETE_weights_uint8,
                      12));
}

// Starts at version 2, so a single step runs. SVDF layers cannot come from version 1, which makes
// this the direct check of their branch.
TEST(NetworkConfigUpdaterTest, EightBitSvdfGetsQuantizationTypeOne) {
  testing::RandomConfigOptions options;
  options.version = 2;
  options.weight_type = TYPE_UINT8;
  options.config_type = LAYER_TYPE_SVDF;
  options.n_layers = 1;
  auto config = testing::BuildRandomConfig(9, options);
  auto* svdf = config->layers[0]->config_as<SvdfLayerConfig>(LAYER_TYPE_SVDF);
  // Presets one matrix to 0 and another to 2 to show both sides of the rule: 0 becomes 1, while 2
  // is kept.
  svdf->time_weight_matrix->quantization_type = 0;
  svdf->feature_weight_matrices[0]->quantization_type = 2;
  // The number of feature matrices depends on the random build, so the second one is used only if
  // it exists.
  if (svdf->feature_weight_matrices.size() > 1)
    svdf->feature_weight_matrices[1]->quantization_type = 0;
  base::test::ScopedLogCapture log(false);
  ASSERT_TRUE(NetworkConfigUpdater().UpdateToCurrentVersion(config.get()));
  EXPECT_EQ(InfoLines(log), std::vector<std::string>{"Transforming from V2 to V3"});
  EXPECT_EQ(svdf->time_weight_matrix->quantization_type, 1);
  EXPECT_EQ(svdf->feature_weight_matrices[0]->quantization_type, 2);
  if (svdf->feature_weight_matrices.size() > 1) {
    EXPECT_EQ(svdf->feature_weight_matrices[1]->quantization_type, 1);
  }
}

// Each row names a target version, the exact INFO lines and at most one ERROR line. A
// configuration is built inside the loop by calling make, so no row sees changes from another.
TEST(NetworkConfigUpdaterTest, FailureCases) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<NeuralNetworkConfig>()> make;
    uint16_t target;
    std::vector<std::string> info;
    const char* error;  // Null: no error line expected.
  };
  // The record can stay empty because the upgrade rejects the layer by its type before looking
  // inside. This configuration is used as built, without a reload.
  auto version1_embedding = [] {
    auto config = std::make_unique<NeuralNetworkConfig>();
    config->version = 1;
    auto layer = std::make_unique<LayerConfig>();
    layer->SetConfig(LAYER_TYPE_EMBEDDING, new EmbeddingLayerConfig());
    config->AddLayer(layer.release());
    return config;
  };
  // Has no layers, so the transforms have nothing to do and the outcome depends on the version
  // numbers alone.
  auto with_version = [](uint16_t version) {
    return [version] {
      auto config = std::make_unique<NeuralNetworkConfig>();
      config->version = version;
      return config;
    };
  };
  // Applies the change to the first of two layers before serializing, so the altered value must
  // survive the round trip to reach the updater.
  auto version1_with = [](std::function<void(LayerConfig*)> change) {
    return [change] {
      std::mt19937 rng(5);
      NeuralNetworkConfig source;
      source.version = 1;
      source.AddLayer(DnnLayer(2, 2, TYPE_FLOAT, &rng).release());
      source.AddLayer(DnnLayer(2, 2, TYPE_FLOAT, &rng).release());
      change(source.layers[0]);
      return Reload(source);
    };
  };
  std::vector<Case> cases = {
      {"embedding in version 1", version1_embedding, 3, {"Transforming from V1 to V2"},
       "Unknown layer type: 5"},
      {"version 4", with_version(4), 3,
       {"Invalid version: 4. The current version is: 3"}, nullptr},
      {"target 1 on version 2", with_version(2), 1,
       {"Transforming from V2 to V3", "Invalid version: 3. The current version is: 3"},
       nullptr},
      {"layer with an id", version1_with([](LayerConfig* l) { l->id = 4; }), 3,
       {"Transforming from V1 to V2"},
       "Check failed: config->layers[i]->id == default_layer.id"},
      {"layer with a connection count",
       version1_with([](LayerConfig* l) {
         // Count and array are set together so that the layer can be written consistently. Its id
         // stays at the default, which lets the update pass the id check and fail at the count.
         l->n_connections = 1;
         l->connections = new Connection[1];
       }),
       3, {"Transforming from V1 to V2"},
       "Check failed: config->layers[i]->n_connections == default_layer.n_connections"},
      {"version-2 record in a version-1 configuration",
       version1_with([](LayerConfig* l) {
         auto* dnn = l->config_as<DnnLayerConfig>(LAYER_TYPE_DNN);
         dnn->version = 2;
         // Gives up the version-1 weights, so the record claims version 2 without having arrays to
         // size its matrices by. The updater has to stop at the record version.
         micro::AlignedFree(&dnn->OBSOLETE_weights);
       }),
       3, {"Transforming from V1 to V2"}, "Check failed: record->version <= 1"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = c.make();
    // Created after make, so lines logged while building or reloading a configuration are left out
    // of the comparison.
    base::test::ScopedLogCapture log(false);
    EXPECT_FALSE(NetworkConfigUpdater().UpdateToVersion(config.get(), c.target));
    EXPECT_EQ(InfoLines(log), c.info);
    if (c.error) {
      // Compares the complete list, so a second error line would fail the case just as a missing
      // one would.
      EXPECT_EQ(log.MessagesAt(base::LOG_ERROR), std::vector<std::string>{c.error});
    } else {
      EXPECT_TRUE(log.MessagesAt(base::LOG_ERROR).empty());
    }
  }
  // Already at the target: nothing happens.
  NeuralNetworkConfig current;
  // A default-constructed configuration already has the current version, so the update returns
  // before logging anything.
  base::test::ScopedLogCapture log(false);
  EXPECT_TRUE(NetworkConfigUpdater().UpdateToCurrentVersion(&current));
  EXPECT_TRUE(log.lines().empty());
}

// Every matrix of an upgraded version-1 LSTM equals its source array; the ones
// without a source are zero.
TEST(NetworkConfigUpdaterTest, VersionOneLstmMovesEveryArray) {
  // The three low bits select the case: bit 0 couples the gates, bit 1 adds a projection and bit 2
  // selects 8-bit weights. Variant 5, binary 101, is a coupled 8-bit layer without a projection.
  for (int variant = 0; variant < 8; ++variant) {
    const bool coupled = variant & 1, projection = variant & 2;
    const int32_t weight_type = (variant & 4) ? TYPE_UINT8 : TYPE_FLOAT;
    SCOPED_TRACE(variant);
    // Seeding with the variant makes the search below repeatable.
    std::mt19937 rng(variant);
    NeuralNetworkConfig source;
    source.version = 1;
    std::unique_ptr<micro::DataStruct> record;
    // Build until the random flags are the ones this variant wants.
    testing::RandomConfigOptions options;
    options.version = 1;
    options.weight_type = weight_type;
    LstmLayerConfig* lstm = nullptr;
    // The options set version and weight type but not the two flags, so records are drawn until
    // both fit. The generator advances with each draw, and assigning a new record frees the
    // rejected one.
    for (;;) {
      record = testing::BuildRandomLayerRecord(&rng, LAYER_TYPE_LSTM, options);
      lstm = static_cast<LstmLayerConfig*>(record.get());
      if (lstm->couple_input_forget_gates == coupled &&
          lstm->has_projection_matrix == projection)
        break;
    }
    auto layer = std::make_unique<LayerConfig>();
    layer->SetConfig(LAYER_TYPE_LSTM, record.release());
    source.AddLayer(layer.release());
    auto config = Reload(source);
    ASSERT_TRUE(NetworkConfigUpdater().UpdateToCurrentVersion(config.get()));
    auto* l = config->layers[0]->config_as<LstmLayerConfig>(LAYER_TYPE_LSTM);
    const bool is8 = weight_type == TYPE_UINT8;
    // Checks one matrix against the obsolete array of the same upgraded record. This works because
    // the upgrade copies the arrays and leaves them in place. A null source means that all bytes
    // of the matrix must be zero.
    auto expect_moved = [&](const WeightMatrix* m, const float* f, const uint8_t* b,
                            float range_min, bool marked, const char* what) {
      SCOPED_TRACE(what);
      // Ends only the lambda on failure; the matrices after this one are still checked.
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->storage_type_, weight_type);
      const void* source_bytes = is8 ? static_cast<const void*>(b) : f;
      if (source_bytes) {
        EXPECT_EQ(0, memcmp(m->values_, source_bytes, m->ByteSize()));
      } else {
        for (int64_t i = 0; i < m->ByteSize(); ++i)
          EXPECT_EQ(static_cast<const uint8_t*>(m->values_)[i], 0);
      }
      EXPECT_EQ(m->range_min, range_min);
      // Type 1 is expected only for 8-bit weights in a matrix that the last step marks. Float
      // layers and matrices passed with marked false must still have 0.
      EXPECT_EQ(m->quantization_type, is8 && marked ? 1 : 0);
    };
// Derives the byte array and the range from the float field's name and passes that name as trace
// text, so a failure tells which matrix was wrong.
#define MOVED_IF(matrix, field, marked) \
  expect_moved(matrix, l->field, l->field##_uint8, l->field##_range_min, marked, #field)
#define MOVED(matrix, field) MOVED_IF(matrix, field, true)
    MOVED(l->input_to_input_weight_matrices[0].get(), OBSOLETE_input_to_input_weights);
    // With coupled gates the forget group is not created at all, so there is no element 0 to
    // compare and its range array stays null.
    if (coupled) {
      EXPECT_TRUE(l->input_to_forget_weight_matrices.empty());
      EXPECT_EQ(l->input_to_forget_dot_input_min, nullptr);
    } else {
      MOVED(l->input_to_forget_weight_matrices[0].get(), OBSOLETE_input_to_forget_weights);
      EXPECT_EQ(l->input_to_forget_dot_input_min[0], l->OBSOLETE_input_to_forget_dot_input_min);
    }
    MOVED(l->input_to_cell_weight_matrices[0].get(), OBSOLETE_input_to_cell_weights);
    MOVED(l->input_to_output_weight_matrices[0].get(), OBSOLETE_input_to_output_weights);
    MOVED(l->recurrent_to_input_weights_matrix.get(), OBSOLETE_recurrent_to_input_weights);
    // The single forget matrix exists even for a coupled layer and must hold its source, but it is
    // then left unmarked. The forget gate matrix below behaves the same way, and so does the
    // output matrix without a projection.
    MOVED_IF(l->recurrent_to_forget_weights_matrix.get(), OBSOLETE_recurrent_to_forget_weights,
             !coupled);
    MOVED(l->recurrent_to_cell_weights_matrix.get(), OBSOLETE_recurrent_to_cell_weights);
    MOVED(l->recurrent_to_output_weights_matrix.get(), OBSOLETE_recurrent_to_output_weights);
    MOVED_IF(l->output_weights_matrix.get(), OBSOLETE_output_weights, projection);
    MOVED(l->input_gate_weights_matrix.get(), OBSOLETE_input_gate_weights);
    MOVED_IF(l->forget_gate_weights_matrix.get(), OBSOLETE_forget_gate_weights, !coupled);
    MOVED(l->output_gate_weights_matrix.get(), OBSOLETE_output_gate_weights);
#undef MOVED
#undef MOVED_IF
    EXPECT_EQ(l->input_to_cell_dot_input_min[0], l->OBSOLETE_input_to_cell_dot_input_min);
    EXPECT_EQ(l->input_connection_ids[0], 0);
    // The upgrade has no source for this matrix and must not create it.
    EXPECT_EQ(l->input_gate_ln_scale_weights_matrix, nullptr);
    auto again = Reload(*config);
    EXPECT_EQ(testing::Serialize(*Reload(*again)), testing::Serialize(*again));
  }
}

// Forty seeds run through the four pairs of version and weight type, ten times each. Seed 3 gives
// version 1 and weight type 1; seed 6 gives version 0 and weight type 1.
TEST(NetworkConfigUpdaterTest, RandomVersionOneConfigurationsUpgrade) {
  for (uint32_t seed = 0; seed < 40; ++seed) {
    testing::RandomConfigOptions options;
    options.version = seed % 2;
    options.weight_type = (seed / 2) % 2;
    auto config = Reload(*testing::BuildRandomConfig(seed, options));
    ASSERT_TRUE(NetworkConfigUpdater().UpdateToCurrentVersion(config.get())) << seed;
    EXPECT_EQ(config->version, 3);
    auto again = Reload(*config);
    EXPECT_EQ(testing::Serialize(*Reload(*again)), testing::Serialize(*again)) << seed;
  }
}

}  // namespace
}  // namespace tessel
