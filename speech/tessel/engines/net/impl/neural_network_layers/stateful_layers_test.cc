// The recurrent and SVDF layers, driven directly and through networks.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"
#include "speech/tessel/engines/net/impl/neural_network_inference.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/dnn_test_util.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/lstm_layer.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/recurrent_layer.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/svdf_layer.h"
#include "speech/tessel/utils/quantization_utils.h"

namespace tessel {
namespace {

using test_util::RunFrames;

// ---- Records by hand ------------------------------------------------------------

int64_t SvdfFilters(const void* o) {
  auto* v = static_cast<const SvdfLayerConfig*>(o);
  // Widened before the multiplication, so a large product does not overflow int32. Two units of
  // rank 2 give 4 filters.
  return int64_t{v->n_outputs} * v->rank;
}
// These shape functions take the record as const void* because Bind is given them as plain
// function pointers along with their owner.
int64_t SvdfIn(const void* o) { return static_cast<const SvdfLayerConfig*>(o)->n_inputs; }
int64_t SvdfFeatureSize(const void* o) { return SvdfFilters(o) * SvdfIn(o); }
int64_t SvdfMemory(const void* o) { return static_cast<const SvdfLayerConfig*>(o)->memory_size; }
// One time weight for each filter and memory slot.
int64_t SvdfTimeSize(const void* o) { return SvdfFilters(o) * SvdfMemory(o); }

// Stores |values| (rows x cols, row by row) in |m| as float, in |layout| (1: transposed).
void StoreFloat(WeightMatrix* m, const std::vector<float>& values, int64_t rows, int64_t cols,
                int32_t layout) {
  // The type is set before the allocation, and the values are written after it. AllocateValues is
  // given no size, so |m| must already belong to a record that tells its shape.
  m->storage_type_ = TYPE_FLOAT;
  CHECK(m->AllocateValues());
  m->layout = layout;
  float* v = m->mutable_values<float>();
  // Entry (r, c) goes to r * cols + c in layout 0 and to c * rows + r in layout 1. In a 2 x 3
  // matrix, entry (0, 1) lands at 1 or at 2.
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t c = 0; c < cols; ++c)
      v[layout ? c * rows + r : r * cols + c] = values[r * cols + c];
}

float* Floats(const std::vector<float>& values) {
  // An empty list gives a null pointer, that is, a record without biases.
  if (values.empty()) return nullptr;
  auto* p = static_cast<float*>(micro::AlignedAlloc(values.size() * sizeof(float), 16, 0));
  std::memcpy(p, values.data(), values.size() * sizeof(float));
  return p;
}

// W is n_in x n_out (input-major), R n_out x n_out (state unit, output unit).
std::unique_ptr<RecurrentLayerConfig> Recurrent(int n_in, int n_out, int32_t activation,
                                                const std::vector<float>& w,
                                                const std::vector<float>& r,
                                                const std::vector<float>& bias,
                                                int32_t layout = 0) {
  auto c = std::make_unique<RecurrentLayerConfig>();
  // Creation requires a version above 1; RefusedRecords covers version 1.
  c->version = 2;
  c->n_inputs = n_in;
  c->n_outputs = n_out;
  c->activation = activation;
  c->weight_type = TYPE_FLOAT;
  c->biases = Floats(bias);
  // One connection, which is why Drive sets input 0 and no other.
  c->n_input_connections = 1;
  c->input_connection_ids = testing::NewInt16s({0});
  // Takes no arguments, so the sizes and the number of connections have to be set before it.
  c->alloc_weight_matrices();
  StoreFloat(c->weight_matrices[0].get(), w, n_in, n_out, layout);
  // The pointer is just borrowed for the filling; the record keeps the matrix in
  // recurrent_weight_matrix.
  StoreFloat(c->alloc_recurrent_weight_matrix(), r, n_out, n_out, layout);
  return c;
}

// Feature weights V as NF x n_in (filter, input), time weights T as NF x M.
std::unique_ptr<SvdfLayerConfig> Svdf(int n_in, int n_out, int rank, int memory,
                                      int32_t activation, const std::vector<float>& v,
                                      const std::vector<float>& t,
                                      const std::vector<float>& bias, int32_t layout = 0) {
  auto c = std::make_unique<SvdfLayerConfig>();
  c->version = 2;
  c->n_inputs = n_in;
  c->n_outputs = n_out;
  c->rank = rank;
  c->memory_size = memory;
  c->activation = activation;
  c->weight_type = TYPE_FLOAT;
  c->biases = Floats(bias);
  c->n_input_connections = 1;
  c->input_connection_ids = testing::NewInt16s({0});
  // Each output unit has |rank| filters, so both weight matrices have n_out x rank of them.
  const int64_t nf = int64_t{n_out} * rank;
  c->feature_weight_matrices.push_back(std::make_unique<WeightMatrix>());
  // Bound before StoreFloat, whose allocation needs the shape.
  c->feature_weight_matrices[0]->Bind(c.get(), &SvdfFilters, &SvdfIn, &SvdfFeatureSize);
  // Stored layout 1 is (filter, input); layout 0 is (input, filter).
  std::vector<float> vt(v.size());
  // Turns the caller's filter-by-filter order into the input-major order StoreFloat expects. With
  // 2 inputs and 4 filters, the weight of filter 2 for input 0 moves from v[4] to vt[2].
  for (int64_t f = 0; f < nf; ++f)
    for (int k = 0; k < n_in; ++k) vt[k * nf + f] = v[f * n_in + k];
  StoreFloat(c->feature_weight_matrices[0].get(), vt, n_in, nf, layout);
  c->time_weight_matrix = std::make_unique<WeightMatrix>();
  c->time_weight_matrix->Bind(c.get(), &SvdfFilters, &SvdfMemory, &SvdfTimeSize);
  std::vector<float> tt(t.size());
  // The same turn for the time weights: the memory slot becomes the row and the filter the column.
  for (int64_t f = 0; f < nf; ++f)
    for (int m = 0; m < memory; ++m) tt[m * nf + f] = t[f * memory + m];
  StoreFloat(c->time_weight_matrix.get(), tt, memory, nf, layout);
  return c;
}

// The state block a network would hand out.
struct State {
  // Nothing here clears the block, so tests that expect a start from zero rely on the layer to do
  // so. A size of zero still gets 16 bytes, so the pointer is usable.
  explicit State(int32_t bytes)
      : block(static_cast<uint8_t*>(std::aligned_alloc(16, bytes > 0 ? bytes : 16))) {}
  ~State() { std::free(block); }
  uint8_t* block;
};

// Runs |layer| over |frames| frames of |input| (frame-major, batch rows of n_in).
std::vector<float> Drive(NeuralNetworkLayer* layer, std::vector<float> input, int frames,
                         int batch, const std::vector<int32_t>& active, int shards = 1) {
  // |input| is taken by value, which gives a writable copy that lives through the run. ClearInputs
  // follows before that copy goes away.
  layer->SetInput(input.data(), 0);
  RunFrames(layer, frames, batch, active, shards);
  layer->ClearInputs();
  const float* out = layer->GetOutput();
  // Output u of row b in frame f sits at (f * batch + b) * output_size + u, the order the tests
  // index by.
  return std::vector<float>(out, out + int64_t{frames} * batch * layer->output_size());
}

template <typename L, typename C>
std::unique_ptr<L> Make(const C& config, int batch, int frames, State* state) {
  auto layer = L::Create(config, batch, {}, 0, frames, 0);
  if (layer && state) layer->SetState(state->block);
  return layer;
}

// ---- Recurrent ------------------------------------------------------------------

TEST(RecurrentLayerTest, FeedsBackItsPreviousOutput) {
  // One unit with input weight 1 and no bias gets the inputs 1, 0, 0, so what follows the first
  // frame comes from the feedback alone.
  struct Case {
    const char* name;
    int32_t activation;
    // With 0.5 the output halves each frame. With -2 and RECTIFIED_LINEAR, frame 1 gives max(0,
    // -2) = 0 and frame 2 stays 0. If the value before the activation were fed back, frame 2 would
    // be -2 x -2 = 4.
    float r;
    std::vector<float> want;
  } cases[] = {
      {"linear halves", LINEAR, 0.5f, {1, 0.5f, 0.25f}},
      {"rectified state", RECTIFIED_LINEAR, -2.0f, {1, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int32_t layout : {0, 1}) {
      auto config = Recurrent(1, 1, c.activation, {1}, {c.r}, {0}, layout);
      auto probe = FloatRecurrentLayer::Create(*config, 1, {}, 0, 3, 0);
      ASSERT_NE(probe, nullptr);
      // The layer knows the size of its state, so it is created first, then the block, and
      // SetState comes before the first run.
      State state(probe->GetStateSize());
      probe->SetState(state.block);
      // All these values are exact in binary, so they are compared without a tolerance.
      EXPECT_EQ(Drive(probe.get(), {1, 0, 0}, 3, 1, {1}), c.want);
    }
  }
}

TEST(RecurrentLayerTest, InactiveRowKeepsItsStateAndResetClearsOneRow) {
  // Each frame gives 0.25 + input + 0.5 x the previous output.
  auto config = Recurrent(1, 1, LINEAR, {1}, {0.5f}, {0.25f});
  auto layer = FloatRecurrentLayer::Create(*config, 2, {}, 0, 1, 0);
  ASSERT_NE(layer, nullptr);
  State state(layer->GetStateSize());
  layer->SetState(state.block);
  std::vector<float> in = {1, 1};
  Drive(layer.get(), in, 1, 2, {1, 1});  // Both rows: 1.25.
  Drive(layer.get(), in, 1, 2, {1, 0});  // Row 1 sits out.
  std::vector<float> out = Drive(layer.get(), in, 1, 2, {1, 1});
  // Row 0: frames 1.25, 1.875, 2.1875; row 1 resumes from 1.25.
  EXPECT_FLOAT_EQ(out[0], 0.25f + 1 + 0.5f * (0.25f + 1 + 0.5f * 1.25f));
  // 1.25 + 0.5 x 1.25 = 1.875, one step behind row 0 at 2.1875. Had the idle frame cleared or
  // advanced the state, this would be 1.25 or 2.1875.
  EXPECT_FLOAT_EQ(out[1], 0.25f + 1 + 0.5f * 1.25f);
  // The reset also clears the row's visible output, checked next, and leaves row 0 alone.
  layer->ResetState(1);
  EXPECT_EQ(layer->GetOutput()[1], 0.0f);
  EXPECT_NE(layer->GetOutput()[0], 0.0f);
  out = Drive(layer.get(), in, 1, 2, {1, 1});
  EXPECT_FLOAT_EQ(out[1], 1.25f);  // Bias and input only.
  // Index 2 equals the batch size, so it is the first one out of range.
  EXPECT_DEATH(layer->ResetState(2), "max_batch_size_ > index");
  EXPECT_DEATH(layer->ComputeStage(2, 1, std::vector<int32_t>{1}.data(), 0, 1, 0, nullptr),
               "Unexpected stage index: 2");
}

TEST(RecurrentLayerTest, ShardsLayoutsAndTheEightBitVariant) {
  std::mt19937 rng(3);
  const int n_in = 5, n_out = 7, batch = 3, frames = 4;
  std::vector<float> w = test_util::RandomBuffer(&rng, n_in * n_out);
  std::vector<float> r = test_util::RandomBuffer(&rng, n_out * n_out);
  // Smaller recurrent weights weaken the feedback, so states and the 8-bit errors grow less over
  // the frames.
  for (float& x : r) x *= 0.3f;
  std::vector<float> bias = test_util::RandomBuffer(&rng, n_out);
  std::vector<float> input = test_util::RandomBuffer(&rng, frames * batch * n_in);
  const std::vector<int32_t> active = {1, 1, 1};
  for (int32_t activation : {LINEAR, RECTIFIED_LINEAR}) {
    // The reference is layout 0 in a single shard; the other combinations must reproduce it.
    auto reference_config = Recurrent(n_in, n_out, activation, w, r, bias, 0);
    auto reference = FloatRecurrentLayer::Create(*reference_config, batch, {}, 0, frames, 0);
    State reference_state(reference->GetStateSize());
    reference->SetState(reference_state.block);
    const std::vector<float> want = Drive(reference.get(), input, frames, batch, active);
    for (int32_t layout : {0, 1}) {
      // Goes up to 9 shards for 7 units, so cases with more shards than units are included.
      for (int shards = 1; shards <= n_out + 2; ++shards) {
        // Record, layer and state are new for each run, so no run starts from the state another
        // left.
        auto config = Recurrent(n_in, n_out, activation, w, r, bias, layout);
        auto layer = FloatRecurrentLayer::Create(*config, batch, {}, 0, frames, 0);
        State state(layer->GetStateSize());
        layer->SetState(state.block);
        // Exact equality: neither the layout nor the split may change the order of the sums enough
        // to alter the rounding.
        EXPECT_EQ(Drive(layer.get(), input, frames, batch, active, shards), want)
            << layout << " " << shards;
      }
      // 8-bit: the float layer on the dequantized weights is the reference.
      auto fconfig = Recurrent(n_in, n_out, activation, w, r, bias, layout);
      // Equal to the float record until the two are coded together. Afterwards the float one holds
      // the decoded weights, so weight rounding does not count as error.
      auto qconfig = Recurrent(n_in, n_out, activation, w, r, bias, layout);
      test_util::QuantizeMatrix(qconfig->weight_matrices[0].get(), fconfig->weight_matrices[0].get());
      test_util::QuantizeMatrix(qconfig->recurrent_weight_matrix.get(), fconfig->recurrent_weight_matrix.get());
      qconfig->weight_type = TYPE_UINT8;
      auto f = FloatRecurrentLayer::Create(*fconfig, batch, {}, 0, frames, 0);
      auto q = QuantizedRecurrentLayer::Create(*qconfig, batch, {}, 0, frames, 0);
      ASSERT_NE(q, nullptr);
      // Each layer is asked for its own size, as the two variants need not store the same state.
      State fs(f->GetStateSize()), qs(q->GetStateSize());
      f->SetState(fs.block);
      q->SetState(qs.block);
      const std::vector<float> fo = Drive(f.get(), input, frames, batch, active);
      std::vector<float> qo;
      for (int shards : {1, 3}) {
        // The layer is used for both shard counts, so the state of the first run has to be cleared
        // before the second.
        q->ResetState();
        std::vector<float> o = Drive(q.get(), input, frames, batch, active, shards);
        if (qo.empty()) qo = o;
        EXPECT_EQ(o, qo);  // All work is in the last shard.
      }
      // Bound: inputs in [-1, 1] coded in steps of 2/255, the state in steps of its
      // range / 255; each error passes through at most sum|w| (and sum|r| per frame).
      const float step = 2.0f / 255;
      for (size_t i = 0; i < fo.size(); ++i) {
        // Each frame has 3 x 7 = 21 outputs, so i = 45 belongs to frame 2.
        const int frame = static_cast<int>(i / (batch * n_out));
        // Grows with the frame, because an error in the state is fed back: about 0.188 in frame 0
        // and 0.753 in frame 3.
        const float bound = (frame + 1) * (n_in + n_out) * step * 2 + 1e-4f;
        EXPECT_NEAR(qo[i], fo[i], bound) << i;
      }
    }
  }
}

// ---- SVDF -----------------------------------------------------------------------

TEST(SvdfLayerTest, TimeWeightsPickFrames) {
  struct Case {
    const char* name;
    // One weight per memory slot, oldest first: the last entry applies to the current frame.
    std::vector<float> time;
    std::vector<float> want;  // Per frame: bias 0.5 plus an input sum.
  } cases[] = {
      {"newest", {0, 0, 1}, {0.5f + 3, 0.5f + 7, 0.5f + 11, 0.5f + 15}},
      {"two frames earlier", {1, 0, 0}, {0.5f, 0.5f, 0.5f + 3, 0.5f + 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int32_t layout : {0, 1}) {
      // Both feature weights are 1, so each frame projects to the sum of its inputs: 3, 7, 11 and
      // 15. Picking the slot two frames back gives just the bias for two frames, since the memory
      // still holds zeros there, and then 3.5 and 7.5.
      auto config = Svdf(2, 1, 1, 3, LINEAR, {1, 1}, c.time, {0.5f}, layout);
      auto layer = FloatSvdfLayer::Create(*config, 1, {}, 0, 4, 0);
      ASSERT_NE(layer, nullptr);
      // Four stages with LINEAR; the TANH layer below has five.
      EXPECT_EQ(layer->GetNumStages(), 4);
      State state(layer->GetStateSize());
      layer->SetState(state.block);
      EXPECT_EQ(Drive(layer.get(), {1, 2, 3, 4, 5, 6, 7, 8}, 4, 1, {1}), c.want);
    }
  }
}

TEST(SvdfLayerTest, RankTwoSumsFiltersOfEachUnit) {
  // Two units, rank 2: filters 0 and 2 feed unit 0, filters 1 and 3 unit 1.
  const std::vector<float> v = {1, 0, /**/ 0, 1, /**/ 10, 0, /**/ 0, 100};
  // A memory of one slot with time weights of 1 passes the projections through unchanged, which
  // leaves the summing over filters to be tested.
  auto config = Svdf(2, 2, 2, 1, LINEAR, v, {1, 1, 1, 1}, {0, 0});
  auto layer = FloatSvdfLayer::Create(*config, 1, {}, 0, 1, 0);
  State state(layer->GetStateSize());
  layer->SetState(state.block);
  // Inputs 1 and 2 give the filters 1, 2, 10 and 200. Unit 0 adds 1 + 10 = 11 and unit 1 adds 2 +
  // 200 = 202.
  EXPECT_EQ(Drive(layer.get(), {1, 2}, 1, 1, {1}), (std::vector<float>{11, 202}));
}

TEST(SvdfLayerTest, InactiveRowsResetAndShards) {
  std::mt19937 rng(9);
  const int n_in = 4, n_out = 3, rank = 2, memory = 3, frames = 5;
  const int nf = n_out * rank;
  std::vector<float> v = test_util::RandomBuffer(&rng, nf * n_in);
  std::vector<float> t = test_util::RandomBuffer(&rng, nf * memory);
  std::vector<float> bias = test_util::RandomBuffer(&rng, n_out);
  // Three rows per frame; row 1 gets real inputs too, so its zero outputs below come from being
  // inactive.
  std::vector<float> input = test_util::RandomBuffer(&rng, frames * 3 * n_in);
  auto config = Svdf(n_in, n_out, rank, memory, TANH, v, t, bias);
  // Rows 0 and 2 active, 1 inactive; each equals a single-row run of its inputs.
  auto layer = FloatSvdfLayer::Create(*config, 3, {}, 0, frames, 0);
  // TANH takes one stage more than LINEAR.
  EXPECT_EQ(layer->GetNumStages(), 5);
  State state(layer->GetStateSize());
  layer->SetState(state.block);
  const std::vector<float> out = Drive(layer.get(), input, frames, 3, {1, 0, 1});
  for (int row : {0, 2}) {
    // A fresh layer for one row, fed what this row received in the batch. Equal results show that
    // rows do not affect each other.
    auto single = FloatSvdfLayer::Create(*config, 1, {}, 0, frames, 0);
    State s(single->GetStateSize());
    single->SetState(s.block);
    std::vector<float> in;
    // Picks the row out of the batch: frame 1 of row 2 begins at (1 * 3 + 2) * 4 = 20.
    for (int f = 0; f < frames; ++f)
      in.insert(in.end(), input.begin() + (f * 3 + row) * n_in,
                input.begin() + (f * 3 + row + 1) * n_in);
    const std::vector<float> one = Drive(single.get(), in, frames, 1, {1});
    for (int f = 0; f < frames; ++f)
      for (int u = 0; u < n_out; ++u)
        EXPECT_EQ(out[(f * 3 + row) * n_out + u], one[f * n_out + u]);
  }
  // The inactive row's outputs are zero in each frame.
  for (int f = 0; f < frames; ++f)
    for (int u = 0; u < n_out; ++u) EXPECT_EQ(out[(f * 3 + 1) * n_out + u], 0.0f);
  // ResetState(2) clears row 2 only.
  layer->ResetState(2);
  // The first n_out values are row 0 of frame 0, so 2 * n_out is the first output of row 2.
  const float* o = layer->GetOutput();
  EXPECT_EQ(o[2 * n_out], 0.0f);
  EXPECT_NE(o[0], 0.0f);
  // The state begins with the memories, nf * memory = 18 floats per row, so those of row 2 start
  // at float 36.
  const float* memories = reinterpret_cast<const float*>(state.block);
  for (int i = 0; i < nf * memory; ++i) EXPECT_EQ(memories[2 * nf * memory + i], 0.0f);
  // Every shard count and both layouts give the same bits.
  const std::vector<int32_t> all = {1, 1, 1};
  std::vector<float> want;
  for (int32_t layout : {0, 1}) {
    auto c = Svdf(n_in, n_out, rank, memory, RECTIFIED_LINEAR, v, t, bias, layout);
    // Shard counts 1, 4, 7 and on to 19, which is more than the 18 pairs of filter and row.
    for (int shards = 1; shards <= nf * 3 + 2; shards += 3) {
      auto l = FloatSvdfLayer::Create(*c, 3, {}, 0, frames, 0);
      State s(l->GetStateSize());
      l->SetState(s.block);
      const std::vector<float> got = Drive(l.get(), input, frames, 3, all, shards);
      // The first run, layout 0 in one shard, becomes the reference for the rest.
      if (want.empty()) want = got;
      EXPECT_EQ(got, want) << layout << " " << shards;
    }
  }
}

TEST(SvdfLayerTest, EightBitIsNearTheFloatLayer) {
  std::mt19937 rng(12);
  // 12 frames against a memory of 10, so the memory fills and the oldest frames drop out before
  // the end.
  const int n_in = 6, n_out = 4, rank = 1, memory = 10, frames = 12;
  const int nf = n_out * rank;
  std::vector<float> v = test_util::RandomBuffer(&rng, nf * n_in);
  std::vector<float> t = test_util::RandomBuffer(&rng, nf * memory);
  std::vector<float> bias = test_util::RandomBuffer(&rng, n_out);
  std::vector<float> input = test_util::RandomBuffer(&rng, frames * 2 * n_in);
  for (int32_t layout : {0, 1}) {
    auto fconfig = Svdf(n_in, n_out, rank, memory, LINEAR, v, t, bias, layout);
    auto qconfig = Svdf(n_in, n_out, rank, memory, LINEAR, v, t, bias, layout);
    // Both weight matrices are coded in pairs, so the float layer runs on the decoded weights, as
    // in the recurrent test.
    test_util::QuantizeMatrix(qconfig->feature_weight_matrices[0].get(),
             fconfig->feature_weight_matrices[0].get());
    test_util::QuantizeMatrix(qconfig->time_weight_matrix.get(), fconfig->time_weight_matrix.get());
    qconfig->weight_type = TYPE_UINT8;
    auto f = FloatSvdfLayer::Create(*fconfig, 2, {}, 0, frames, 0);
    auto q = QuantizedSvdfLayer::Create(*qconfig, 2, {}, 0, frames, 0);
    ASSERT_NE(q, nullptr);
    State fs(f->GetStateSize()), qs(q->GetStateSize());
    f->SetState(fs.block);
    q->SetState(qs.block);
    const std::vector<float> fo = Drive(f.get(), input, frames, 2, {1, 1});
    // Three shards here against one for the float layer.
    const std::vector<float> qo = Drive(q.get(), input, frames, 2, {1, 1}, 3);
    // Bound: each projection is off by at most n_in * max|v| * step / 2 (inputs in
    // [-1, 1], step 2/255); the time filter sums M of them weighted by |t| <= 1.
    const float bound = memory * n_in * (2.0f / 255) / 2 * 1.01f + 1e-4f;
    // With memory 10 and 6 inputs the bound is about 0.238. It holds for rank 1; a higher rank
    // would add another such term for each further filter of a unit.
    for (size_t i = 0; i < fo.size(); ++i) EXPECT_NEAR(qo[i], fo[i], bound) << i;
  }
}

// ---- Refusals and networks ------------------------------------------------------

TEST(StatefulLayerTest, RefusedRecords) {
  struct Case {
    const char* name;
    // A std::function rather than a plain pointer, because the lambdas capture the two record
    // builders.
    std::function<bool()> build;  // True when the layer was built.
    std::string error;
  };
  // Both builders return a record that is valid as it stands. Each case makes its own and breaks
  // it in one respect, so the refusal can be tied to that.
  auto rec = [] { return Recurrent(2, 2, LINEAR, {1, 0, 0, 1}, {0, 0, 0, 0}, {0, 0}); };
  auto svdf = [] { return Svdf(2, 1, 1, 2, LINEAR, {1, 1}, {1, 1}, {0}); };
  const Case cases[] = {
      {"recurrent SIGMOID",
       [&] {
         auto c = rec();
         c->activation = SIGMOID;
         return FloatRecurrentLayer::Create(*c, 1, {}, 0, 1, 0) != nullptr;
       },
       "config_.activation == ActivationFunctionType::LINEAR || config_.activation == "
       "ActivationFunctionType::RECTIFIED_LINEAR"},
      {"recurrent without its recurrent matrix",
       [&] {
         auto c = rec();
         c->recurrent_weight_matrix.reset();
         return FloatRecurrentLayer::Create(*c, 1, {}, 0, 1, 0) != nullptr;
       },
       "recurrent_weight_matrix != nullptr"},
      {"recurrent version 1",
       [&] {
         auto c = rec();
         c->version = 1;
         return FloatRecurrentLayer::Create(*c, 1, {}, 0, 1, 0) != nullptr;
       },
       "config_.version > 1"},
      {"recurrent float matrices in the 8-bit layer",
       [&] {
         // The record is left as it is; what does not fit is its float matrices in the 8-bit
         // layer.
         auto c = rec();
         return QuantizedRecurrentLayer::Create(*c, 1, {}, 0, 1, 0) != nullptr;
       },
       "weight_matrices->storage_type_ == 1"},
      {"recurrent state past int32",
       [&] {
         auto c = rec();
         // 2^30 rows of 2 units are 2^31 values, one more than int32 can hold even before they are
         // counted in bytes.
         return FloatRecurrentLayer::Create(*c, 1 << 30, {}, 0, 0, 0) != nullptr;
       },
       "fits the state block"},
      {"svdf activation 6",
       [&] {
         auto c = svdf();
         c->activation = 6;
         return FloatSvdfLayer::Create(*c, 1, {}, 0, 1, 0) != nullptr;
       },
       "Unexpected activation function: 6"},
      {"svdf memory 0",
       [&] {
         auto c = svdf();
         c->memory_size = 0;
         // The time weights go as well, yet the message expected here is the one about the memory
         // size.
         c->time_weight_matrix.reset();
         return FloatSvdfLayer::Create(*c, 1, {}, 0, 1, 0) != nullptr;
       },
       "config_.memory_size >= 1"},
      {"svdf without time weights",
       [&] {
         auto c = svdf();
         c->time_weight_matrix.reset();
         return FloatSvdfLayer::Create(*c, 1, {}, 0, 1, 0) != nullptr;
       },
       "time_weight_matrix != nullptr"},
      {"svdf feature matrix of another shape",
       [&] {
         auto c = svdf();
         // The feature matrix takes its shape from the record, so it now reports 3 inputs x 1
         // filter = 3 elements, while 2 values were allocated.
         c->n_inputs = 3;
         return FloatSvdfLayer::Create(*c, 1, {}, 0, 1, 0) != nullptr;
       },
       "feature_weight_matrices holds 3 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so an error logged by an earlier one cannot count for this one.
    base::test::ScopedLogCapture log(false);
    EXPECT_FALSE(c.build());
    EXPECT_TRUE(log.Contains(c.error)) << ::testing::PrintToString(log.messages());
  }
}

// Networks of each kind from the configuration builder: the factories pick the
// variant by weight type, and 1 and 4 threads give the same outputs.
TEST(StatefulLayerTest, BuilderNetworksRunAlikeOnOneAndFourThreads) {
  // Counts over both kinds together.
  int built = 0;
  for (int32_t kind : {LAYER_TYPE_RECURRENT, LAYER_TYPE_SVDF}) {
    for (uint32_t seed = 0; seed < 40; ++seed) {
      testing::RandomConfigOptions options;
      options.config_type = kind;
      // Alternates the weight type, so each kind goes through its float and its 8-bit factory.
      options.weight_type = static_cast<int32_t>(seed % 2);
      options.n_layers = 1;
      options.max_size = 8;
      auto config = testing::BuildRandomConfig(seed, options);
      LayerConfig& layer = *config->layers[0];
      // The only layer serves as network input and output and has no connections to other layers.
      layer.layer_mode = LAYER_MODE_INPUT | LAYER_MODE_OUTPUT;
      layer.n_connections = 0;
      // The network's widths have to match the layer's, and the record type that holds them
      // depends on the kind.
      if (kind == LAYER_TYPE_RECURRENT) {
        auto* r = static_cast<RecurrentLayerConfig*>(layer.config);
        config->n_inputs = static_cast<uint16_t>(r->n_inputs);
        config->n_outputs = static_cast<uint16_t>(r->n_outputs);
      } else {
        auto* v = static_cast<SvdfLayerConfig*>(layer.config);
        config->n_inputs = static_cast<uint16_t>(v->n_inputs);
        config->n_outputs = static_cast<uint16_t>(v->n_outputs);
      }
      base::test::ScopedLogCapture quiet(false);
      std::vector<float> first;
      for (int threads : {1, 4}) {
        // Two rows and three frames, hence the 3 x width values per row below.
        NeuralNetworkInference net(2, threads, 3);
        // Refused configurations are skipped and not counted.
        if (!net.Init(*config)) break;
        for (int b = 0; b < 2; ++b) {
          float* in = net.GetInputBuffer(b);
          // Values from -0.5 to 0.5: steps of 7 modulo 11 pass through all eleven levels before
          // repeating, and b shifts the order so the rows differ.
          for (int i = 0; i < 3 * config->n_inputs; ++i) in[i] = 0.1f * ((i * 7 + b) % 11) - 0.5f;
        }
        net.Run();
        // The second run starts from the state the first one left, so the outputs compared below
        // also depend on state carried between runs.
        net.Run();
        std::vector<float> out;
        for (int b = 0; b < 2; ++b) {
          const float* o = net.GetOutputBuffer(b);
          out.insert(out.end(), o, o + 3 * config->n_outputs);
        }
        if (first.empty()) {
          first = out;
          ++built;
        } else {
          // Exact, as for the shard counts: the number of threads must not show in the result.
          EXPECT_EQ(out, first) << kind << " " << seed;
        }
      }
    }
  }
  // Makes sure that enough of the 80 configurations really ran.
  EXPECT_GT(built, 20);
}

// Builder-made LSTM, recurrent and SVDF models with damaged sizes, flags, matrices and
// storage types: refused or run, never a crash (ASan/UBSan builds).
TEST(StatefulLayerTest, DamagedRecordsNeverCrash) {
  base::test::ScopedLogCapture quiet(false);
  std::mt19937 rng(31);
  for (int round = 0; round < 600; ++round) {
    testing::RandomConfigOptions options;
    const int32_t kinds[] = {LAYER_TYPE_RECURRENT, LAYER_TYPE_SVDF, LAYER_TYPE_LSTM};
    options.config_type = kinds[round % 3];
    // Uses round / 2 so that the types do not move in step with the kinds: within 12 rounds each
    // kind meets both weight types twice.
    options.weight_type = static_cast<int32_t>((round / 2) % 2);
    options.n_layers = 1;
    auto config = testing::BuildRandomConfig(round, options);
    LayerConfig& layer = *config->layers[0];
    layer.layer_mode = LAYER_MODE_INPUT | LAYER_MODE_OUTPUT;
    layer.n_connections = 0;
    // From -2 to 4: negative, zero and small positive sizes.
    const int32_t value = static_cast<int32_t>(rng() % 7) - 2;
    // Both numbers are drawn before the kind is looked at, so each round takes the same two draws
    // from the generator.
    const int edit = static_cast<int>(rng() % 8);
    int threads = round % 7 == 0 ? 3 : 1;
    if (options.config_type == LAYER_TYPE_LSTM) {
      auto* l = static_cast<LstmLayerConfig*>(layer.config);
      switch (edit) {
        case 0: l->n_cells = value; break;
        case 1: l->n_outputs = value; break;
        // The flags flip while the matrices stay, so the record may promise parts it does not have
        // or hold parts it does not use.
        case 2: l->couple_input_forget_gates = !l->couple_input_forget_gates; break;
        case 3: l->use_peephole_connections = !l->use_peephole_connections; break;
        case 4: l->has_projection_matrix = !l->has_projection_matrix; break;
        case 5: l->recurrent_to_output_weights_matrix.reset(); break;
        case 6: l->input_to_cell_weight_matrices[0]->storage_type_ ^= 1; break;
        default: l->cell_ln_scale_weights_matrix.reset(); break;
      }
      // Negative sizes become 0 here; a direct cast to uint16_t would make them large.
      config->n_inputs = static_cast<uint16_t>(std::max(l->n_inputs, 0));
      config->n_outputs = static_cast<uint16_t>(std::max(l->n_outputs, 0));
      threads = 1;  // Layer norm may be on, which needs one shard.
    } else if (options.config_type == LAYER_TYPE_RECURRENT) {
      auto* r = static_cast<RecurrentLayerConfig*>(layer.config);
      switch (edit) {
        case 0: r->n_inputs = value; break;
        case 1: r->n_outputs = value; break;
        // Covers 0 to 6, so values the recurrent layer refuses are among them.
        case 2: r->activation = value + 2; break;
        case 3: r->recurrent_weight_matrix.reset(); break;
        case 4: r->recurrent_weight_matrix->storage_type_ ^= 1; break;
        case 5: r->weight_matrices[0]->quantization_type = value; break;
        // Changes the count while the connection ids and weight matrices stay as built.
        case 6: r->n_input_connections = static_cast<int16_t>(value); break;
        // Flips the type of the record but not of its matrices, so the factory for the other
        // variant is chosen and meets matrices of the wrong type.
        default: r->weight_type ^= 1; break;
      }
      config->n_inputs = static_cast<uint16_t>(std::max(r->n_inputs, 0));
      config->n_outputs = static_cast<uint16_t>(std::max(r->n_outputs, 0));
    } else {
      auto* v = static_cast<SvdfLayerConfig*>(layer.config);
      switch (edit) {
        // The rank enters the filter count, so this changes the expected shape of both weight
        // matrices at once.
        case 0: v->rank = value; break;
        case 1: v->memory_size = value; break;
        // Covers 2 to 8, including the 6 that RefusedRecords expects to be refused.
        case 2: v->activation = value + 4; break;
        case 3: v->time_weight_matrix.reset(); break;
        case 4: v->time_weight_matrix->storage_type_ ^= 1; break;
        case 5: v->n_outputs = value; break;
        case 6: v->n_inputs = value; break;
        default: v->feature_weight_matrices.clear(); break;
      }
      config->n_inputs = static_cast<uint16_t>(std::max(v->n_inputs, 0));
      config->n_outputs = static_cast<uint16_t>(std::max(v->n_outputs, 0));
    }
    NeuralNetworkInference net(2, threads, 2);
    // A refusal is as good as a run here; the test fails by crashing, not by comparing values.
    if (!net.Init(*config)) continue;
    for (int b = 0; b < 2; ++b) {
      float* in = net.GetInputBuffer(b);
      for (int i = 0; i < 2 * config->n_inputs; ++i) in[i] = 0.3f * (i % 5) - 0.6f;
    }
    net.Run();
    // Clears row 1 between two runs, so the second run mixes a fresh row with one that continues
    // from its state.
    net.ResetState(1);
    net.Run();
    net.GetOutputBuffer(1);
  }
}

}  // namespace
}  // namespace tessel
