/*
 * Checks dense layers whose output also takes an application-filled auxiliary vector times a
 * second weight matrix, in both the float and the 8-bit variant. FillAux builds a valid record and
 * CreateAux picks the variant. A test then binds inputs, writes the auxiliary buffer through
 * GetData and runs the stages with RunFrames or ComputeStage. Expected values come from a plain
 * dense layer on the same base record, from the biases and matrix entries, or from hand
 * arithmetic. The last two tests damage valid records to see them refused or computed.
 */
#include "speech/tessel/engines/net/impl/neural_network_layers/dnn_with_aux_input_layer.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/dnn_test_util.h"

namespace tessel {
namespace {

using test_util::FillDnn;
using test_util::RandomBuffer;
using test_util::RunFrames;

// The shape functions handed to Bind receive the record as an untyped pointer, so the cast holds
// only when the bound record is a DnnWithAuxInputLayerConfig. They read the counts from the record
// at each call.
int64_t AuxRows(const void* o) {
  return static_cast<const DnnWithAuxInputLayerConfig*>(o)->n_auxiliary;
}
int64_t AuxCols(const void* o) {
  return static_cast<const DnnWithAuxInputLayerConfig*>(o)->n_outputs;
}
// One factor is widened before the multiplication, so the product is formed in 64 bits.
int64_t AuxSize(const void* o) {
  auto* a = static_cast<const DnnWithAuxInputLayerConfig*>(o);
  return int64_t{a->n_outputs} * a->n_auxiliary;
}

// Builds a record that Create accepts: one input connection, version 2, and the same output count
// and weight type in the base and the auxiliary part. The counts are set before the matrix is
// filled because the bound shape functions read them from the record. Tests change single fields
// afterwards.
void FillAux(DnnWithAuxInputLayerConfig* a, std::mt19937* rng, int n_in, int n_out, int n_aux,
             int32_t activation, int32_t weight_type, int32_t layout = 0) {
  FillDnn(&a->base_dnn, rng, n_in, n_out, 1, activation, weight_type, layout);
  a->version = 2;
  a->n_outputs = n_out;
  a->n_auxiliary = n_aux;
  a->weight_type = weight_type;
  a->auxiliary_weight_matrix = std::make_unique<WeightMatrix>();
  a->auxiliary_weight_matrix->Bind(a, &AuxRows, &AuxCols, &AuxSize);
  testing::FillRandomMatrix(rng, a->auxiliary_weight_matrix.get(), weight_type, 3, 1);
  a->auxiliary_weight_matrix->layout = layout;
}

// The variant follows the record's own weight type, not the base's, so a record whose two types
// differ still reaches a Create that has to refuse it.
std::unique_ptr<NeuralNetworkLayer> CreateAux(const DnnWithAuxInputLayerConfig& a, int batch,
                                              int frames) {
  if (a.weight_type == TYPE_UINT8)
    return QuantizedDnnWithAuxInputLayer::Create(a, batch, {}, 0, frames, 0);
  return FloatDnnWithAuxInputLayer::Create(a, batch, {}, 0, frames, 0);
}

std::unique_ptr<NeuralNetworkLayer> CreateDense(const DnnLayerConfig& d, int batch,
                                                int frames) {
  if (d.weight_type == TYPE_UINT8) return QuantizedDnnLayer::Create(d, batch, {}, 0, frames, 0);
  return FloatDnnLayer::Create(d, batch, {}, 0, frames, 0);
}

TEST(DnnWithAuxInputLayerTest, ZeroAuxiliaryInputEqualsThePlainDenseLayer) {
  std::mt19937 rng(1);
  for (int32_t weight_type : {TYPE_FLOAT, TYPE_UINT8}) {
    for (int n_aux : {0, 4}) {
      // n_aux stays below 10, so the trace number tells the four combinations apart.
      SCOPED_TRACE(weight_type * 10 + n_aux);
      DnnWithAuxInputLayerConfig config;
      FillAux(&config, &rng, 6, 5, n_aux, RECTIFIED_LINEAR, weight_type);
      auto aux = CreateAux(config, 2, 1);
      auto plain = CreateDense(config.base_dnn, 2, 1);
      ASSERT_NE(aux, nullptr);
      ASSERT_NE(plain, nullptr);
      int32_t size = -1;
      // The buffer is fetched but not written: the comparison below relies on it starting out as
      // zeros. With n_aux 0 the pointer must still be non-null.
      float* buffer = static_cast<float*>(aux->GetData(&size));
      EXPECT_EQ(size, n_aux);
      ASSERT_NE(buffer, nullptr);
      std::vector<float> input = RandomBuffer(&rng, 2 * 6);
      for (NeuralNetworkLayer* l : {aux.get(), plain.get()}) {
        l->SetInput(input.data(), 0);
        RunFrames(l, 1, 2, {1, 1}, 3);
      }
      // The comparison is bit for bit over 2 rows of 5 floats of 4 bytes, so a zero auxiliary
      // product may not disturb even the last bit.
      EXPECT_EQ(0, memcmp(aux->GetOutput(), plain->GetOutput(), 2 * 5 * 4));
    }
  }
}

// With input 0, bias -1, auxiliary weight 1 and auxiliary value 3, the sum is -1 + 3 = 2.
// Rectifying before the auxiliary product would turn -1 into 0 and give 3, far outside the
// tolerance of 0.05, which leaves room for 8-bit rounding.
TEST(DnnWithAuxInputLayerTest, RectifierComesAfterTheAuxiliaryProduct) {
  std::mt19937 rng(2);
  for (int32_t weight_type : {TYPE_FLOAT, TYPE_UINT8}) {
    DnnWithAuxInputLayerConfig config;
    FillAux(&config, &rng, 1, 1, 1, RECTIFIED_LINEAR, weight_type);
    config.base_dnn.biases[0] = -1;
    WeightMatrix& u = *config.auxiliary_weight_matrix;
    if (weight_type == TYPE_FLOAT) {
      u.mutable_values<float>()[0] = 1;
    } else {
      u.range_min = -1, u.range_max = 1;
      u.mutable_values<uint8_t>()[0] = 255;  // 1.0
    }
    auto layer = CreateAux(config, 1, 1);
    ASSERT_NE(layer, nullptr);
    std::vector<float> zero = {0};
    layer->SetInput(zero.data(), 0);
    int32_t size;
    static_cast<float*>(layer->GetData(&size))[0] = 3;
    RunFrames(layer.get(), 1, 1, {1}, 1);
    EXPECT_NEAR(layer->GetOutput()[0], 2.0f, 0.05f);
  }
}

// The layer is built for two batch rows but run with one. Frame 1 then starts at (1 * 1 + 0) * 2 =
// 2, where the vector (1, 0) selects row 0 of the matrix, u[0] to u[2]. A stride taken from the
// maximum batch size would read from element 4 and miss it. The zero input leaves only the biases
// besides that product.
TEST(DnnWithAuxInputLayerTest, AuxiliaryRowsFollowTheBatchCount) {
  std::mt19937 rng(3);
  DnnWithAuxInputLayerConfig config;
  FillAux(&config, &rng, 2, 3, 2, LINEAR, TYPE_FLOAT);
  auto layer = CreateAux(config, 2, 2);
  ASSERT_NE(layer, nullptr);
  std::vector<float> input(2 * 2 * 2, 0.0f);
  layer->SetInput(input.data(), 0);
  int32_t size;
  float* aux = static_cast<float*>(layer->GetData(&size));
  // Frame 1, row 0 of a batch count of 1 starts at n_auxiliary, not 2 * n_auxiliary.
  aux[0] = 0, aux[1] = 0, aux[2] = 1, aux[3] = 0;
  RunFrames(layer.get(), 2, 1, {1}, 1);
  const float* u = config.auxiliary_weight_matrix->values<float>();
  for (int j = 0; j < 3; ++j) {
    EXPECT_FLOAT_EQ(layer->OutputAtFrame(0)[j], config.base_dnn.biases[j]);
    EXPECT_FLOAT_EQ(layer->OutputAtFrame(1)[j], config.base_dnn.biases[j] + u[j]);
  }
}

TEST(DnnWithAuxInputLayerTest, RaisedFrameCountUsesAGrownAuxiliaryBuffer) {
  std::mt19937 rng(4);
  for (int32_t weight_type : {TYPE_FLOAT, TYPE_UINT8}) {
    DnnWithAuxInputLayerConfig config;
    FillAux(&config, &rng, 3, 2, 5, LINEAR, weight_type);
    auto layer = CreateAux(config, 2, 1);
    ASSERT_NE(layer, nullptr);
    ASSERT_TRUE(layer->SetNumFrames(3, false));
    int32_t size;
    // The pointer is taken after SetNumFrames because growing may replace the buffer. Three frames
    // of 2 rows of 5 values make 30 floats, where one frame needed 10; no result is compared, the
    // writes and the run only have to stay within the buffers.
    float* aux = static_cast<float*>(layer->GetData(&size));
    for (int i = 0; i < 3 * 2 * 5; ++i) aux[i] = 0.5f;  // The whole grown buffer.
    std::vector<float> input = RandomBuffer(&rng, 3 * 2 * 3);
    layer->SetInput(input.data(), 0);
    RunFrames(layer.get(), 3, 2, {1, 1}, 2);
  }
}

// Keeps records in call order, which the test below indexes by position, and copies both range
// values out of the caller's array.
class RangeRecorder : public StatsRecorder {
 public:
  void Record(int32_t kind, const float min_max[2], int32_t id) override {
    records.push_back({kind, id, min_max[0], min_max[1]});
  }
  struct Entry {
    int32_t kind, id;
    float min, max;
  };
  std::vector<Entry> records;
};

// Two layers on one record get the same inputs, and only one of them a recorder, so equal output
// bytes show that recording is a pure observation. The base product must be recorded first, under
// its connection id, and the auxiliary product second, under -1.
TEST(DnnWithAuxInputLayerTest, RecordsEachProductsRangeWithoutChangingTheResult) {
  std::mt19937 rng(7);
  DnnWithAuxInputLayerConfig config;
  FillAux(&config, &rng, 3, 4, 2, LINEAR, TYPE_FLOAT);
  config.base_dnn.input_connection_ids[0] = 6;
  auto plain = CreateAux(config, 1, 1);
  auto recorded = CreateAux(config, 1, 1);
  std::vector<float> input = RandomBuffer(&rng, 3);
  RangeRecorder recorder;
  const int32_t active[] = {1};
  for (NeuralNetworkLayer* l : {plain.get(), recorded.get()}) {
    l->SetInput(input.data(), 6);
    int32_t size;
    static_cast<float*>(l->GetData(&size))[0] = 1;
    static_cast<float*>(l->GetData(&size))[1] = -1;
    l->ComputeStage(0, 1, active, 0, 1, 0, l == recorded.get() ? &recorder : nullptr);
  }
  EXPECT_EQ(0, memcmp(plain->GetOutput(), recorded->GetOutput(), 4 * 4));
  ASSERT_EQ(recorder.records.size(), 2u);
  EXPECT_EQ(recorder.records[0].kind, 12);
  EXPECT_EQ(recorder.records[0].id, 6);
  EXPECT_EQ(recorder.records[1].kind, 13);
  EXPECT_EQ(recorder.records[1].id, -1);
  const float* u = config.auxiliary_weight_matrix->values<float>();
  float lo = 1e9f, hi = -1e9f;
  for (int j = 0; j < 4; ++j) {
    // The auxiliary input is (1, -1) and each matrix row has 4 entries, so unit j of the product
    // is u[j] - u[4 + j]. Its extremes are the range expected in the second record.
    lo = std::min(lo, u[j] - u[4 + j]);
    hi = std::max(hi, u[j] - u[4 + j]);
  }
  EXPECT_FLOAT_EQ(recorder.records[1].min, lo);
  EXPECT_FLOAT_EQ(recorder.records[1].max, hi);
}

// Each case makes one change to a valid record. The variant is chosen by the case's weight type
// and not by the record's, so the first case, which changes the record's type, still goes to the
// float Create.
TEST(DnnWithAuxInputLayerTest, RefusalsAreLoggedAndCreateFails) {
  struct Case {
    const char* name;
    int32_t weight_type;
    std::function<void(DnnWithAuxInputLayerConfig*)> change;
    const char* message;
  } cases[] = {
      {"weight types differ", TYPE_FLOAT,
       [](DnnWithAuxInputLayerConfig* a) { a->weight_type = TYPE_UINT8; },
       "Check failed: config.weight_type == config.base_dnn.weight_type"},
      {"record version 1", TYPE_FLOAT, [](DnnWithAuxInputLayerConfig* a) { a->version = 1; },
       "Check failed: config_.version > 1"},
      {"base version 1", TYPE_UINT8,
       [](DnnWithAuxInputLayerConfig* a) { a->base_dnn.version = 1; },
       "Check failed: config_.version > 1"},
      {"output counts differ", TYPE_FLOAT,
       [](DnnWithAuxInputLayerConfig* a) { a->n_outputs = 7; },
       "Check failed: config.n_outputs == config.base_dnn.n_outputs"},
      {"no auxiliary matrix", TYPE_UINT8,
       [](DnnWithAuxInputLayerConfig* a) { a->auxiliary_weight_matrix.reset(); },
       "Check failed: auxiliary_weight_matrix != nullptr"},
      {"negative n_auxiliary", TYPE_FLOAT,
       [](DnnWithAuxInputLayerConfig* a) { a->n_auxiliary = -2; },
       "Check failed: config.n_auxiliary >= 0"},
      {"8-bit auxiliary matrix of quantization type 0", TYPE_UINT8,
       [](DnnWithAuxInputLayerConfig* a) { a->auxiliary_weight_matrix->quantization_type = 0; },
       "QUANTIZATION_SYMMETRIC_INT8 (0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(5);
    DnnWithAuxInputLayerConfig config;
    FillAux(&config, &rng, 3, 4, 2, LINEAR, c.weight_type);
    c.change(&config);
    base::test::ScopedLogCapture log(false);
    std::unique_ptr<NeuralNetworkLayer> layer =
        c.weight_type == TYPE_FLOAT
            ? std::unique_ptr<NeuralNetworkLayer>(
                  FloatDnnWithAuxInputLayer::Create(config, 2, {}, 0, 1, 0))
            : std::unique_ptr<NeuralNetworkLayer>(
                  QuantizedDnnWithAuxInputLayer::Create(config, 2, {}, 0, 1, 0));
    EXPECT_EQ(layer, nullptr);
    EXPECT_TRUE(log.Contains(c.message)) << (log.messages().empty() ? "" : log.messages()[0]);
  }
}

// The mutation follows round % 5, and some rounds leave the record as it was: round 10 adds 10 % 3
// - 1 = 0 to n_auxiliary, and round 4 flips no weight type while round 9 does. Accepted records
// must also survive two frames in three shards.
TEST(DnnWithAuxInputLayerTest, MutatedRandomConfigurationsConstructAndComputeOrAreRefused) {
  std::mt19937 rng(6);
  int built = 0, refused = 0;
  for (int round = 0; round < 200; ++round) {
    testing::RandomConfigOptions options;
    options.weight_type = round % 2;
    auto record = testing::BuildRandomLayerRecord(&rng, LAYER_TYPE_DNN_WITH_AUX_INPUT, options);
    auto* a = static_cast<DnnWithAuxInputLayerConfig*>(record.get());
    // Distinct ids give each connection an input buffer of its own.
    for (int i = 0; i < a->base_dnn.n_input_connections; ++i)
      a->base_dnn.input_connection_ids[i] = i;
    switch (round % 5) {
      case 0: a->n_auxiliary += round % 3 - 1; break;
      case 1: a->n_outputs += 1; break;
      case 2: if (a->auxiliary_weight_matrix) a->auxiliary_weight_matrix->storage_type_ ^= 1; break;
      case 3: if (a->auxiliary_weight_matrix) a->auxiliary_weight_matrix->quantization_type = round % 4; break;
      default: a->weight_type ^= (round / 5) % 2; break;
    }
    // Refusals are expected, so their ERROR lines are silenced just around the construction.
    base::SetMinLogLevel(base::LOG_FATAL);
    auto layer = CreateAux(*a, 2, 2);
    base::SetMinLogLevel(base::LOG_INFO);
    if (!layer) {
      ++refused;
      continue;
    }
    ++built;
    std::vector<std::vector<float>> inputs;
    for (int32_t id : layer->GetInputIds()) {
      // When the outer vector grows, the inner vectors are moved and keep their storage, so
      // pointers already given to SetInput stay valid.
      inputs.push_back(RandomBuffer(&rng, 2 * 2 * a->base_dnn.n_inputs));
      layer->SetInput(inputs.back().data(), id);
    }
    int32_t size;
    float* aux = static_cast<float*>(layer->GetData(&size));
    for (int i = 0; i < 2 * 2 * size; ++i) aux[i] = 0.25f * (i % 5) - 0.5f;
    RunFrames(layer.get(), 2, 2, {1, 1}, 3);
  }
  // Both outcomes must occur, or the loop would have tested only one path.
  EXPECT_GT(built, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace tessel
