// The float LSTM layer against a double-precision reference written from the layer's
// equations, its state handling, sharding, refusals and networks.
#include <Eigen/Dense>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"
#include "speech/tessel/engines/net/impl/neural_network_inference.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/dnn_test_util.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/lstm_layer.h"

namespace tessel {
namespace {

using test_util::RandomBuffer;
using test_util::RunFrames;

// Cells and One are size callbacks for WeightMatrix::Bind, which hands them the owner as an
// untyped pointer. The owner passed to Bind must therefore be an LstmLayerConfig, or the cast
// reads some other object.
int64_t Cells(const void* o) { return static_cast<const LstmLayerConfig*>(o)->n_cells; }
int64_t One(const void*) { return 1; }

// Shape of a test record. The defaults keep outputs equal to cells, because Create refuses a
// record without projection where they differ; a test that changes one of them alone must also
// turn projection on.
struct LstmShape {
  int inputs = 3, outputs = 4, cells = 4, connections = 1;
  bool coupled = false, peephole = false, projection = false;
  // Zero leaves the cell unclipped; a positive value clips it to [-cell_limit, cell_limit].
  float cell_limit = 0;
  bool layer_norm = false;
  // Applies to the input, recurrent and projection matrices. Peephole and layer norm vectors stay
  // at layout 0, since one value per cell has no row order to swap.
  int32_t layout = 0;
  // Scales the input and recurrent weights only; biases, projection, peepholes and layer norm
  // scales keep their drawn size.
  float weight_scale = 1;
};

// The layout is set after the values are drawn and nothing is transposed here, so a layout 1
// matrix is read as different weights and is not the layout 0 matrix stored another way. Expected
// values must therefore be computed for each layout.
void Fill(std::mt19937* rng, WeightMatrix* m, int32_t layout, float scale) {
  testing::FillRandomMatrix(rng, m, TYPE_FLOAT, 3);
  m->layout = layout;
  for (int64_t i = 0; i < m->size(); ++i) m->mutable_values<float>()[i] *= scale;
}

// Builds a complete record from one generator, so the same shape and seed give the same weights.
// QuantizedTwin depends on that when it rebuilds a float record. Adding or reordering a draw
// changes the values that come after it in every test.
std::unique_ptr<LstmLayerConfig> MakeLstm(const LstmShape& s, uint32_t seed) {
  std::mt19937 rng(seed);
  auto l = std::make_unique<LstmLayerConfig>();
  l->version = 2;
  l->n_inputs = s.inputs;
  l->n_outputs = s.outputs;
  l->n_cells = s.cells;
  l->cell_limit = s.cell_limit;
  l->has_projection_matrix = s.projection;
  l->couple_input_forget_gates = s.coupled;
  l->use_peephole_connections = s.peephole;
  l->weight_type = TYPE_FLOAT;
  // Bias blocks of n_cells values each: output gate at 0, cell at 1, forget gate at 2, input gate
  // last. Coupled gates have no forget block, so the input gate moves from block 3 to block 2.
  // Four cells need 16 biases, or 12 when coupled.
  const int g = s.coupled ? 3 : 4;
  l->input_biases = testing::NewRandomFloats(&rng, int64_t{g} * s.cells);
  l->output_biases = testing::NewRandomFloats(&rng, s.outputs);
  l->n_input_connections = static_cast<int16_t>(s.connections);
  // Connection ids run from 0 up, matching the ids Drive passes to SetInput.
  std::vector<int16_t> ids;
  for (int i = 0; i < s.connections; ++i) ids.push_back(static_cast<int16_t>(i));
  l->input_connection_ids = testing::NewInt16s(ids);
  l->alloc_input_to_input_weight_matrices();
  l->alloc_input_to_forget_weight_matrices();
  l->alloc_input_to_cell_weight_matrices();
  l->alloc_input_to_output_weight_matrices();
  // The forget group is filled for coupled gates too, although the reference never reads it in
  // that case. Skipping it would shift the random draws that follow.
  for (auto* group : {&l->input_to_input_weight_matrices, &l->input_to_forget_weight_matrices,
                      &l->input_to_cell_weight_matrices, &l->input_to_output_weight_matrices}) {
    for (auto& m : *group) Fill(&rng, m.get(), s.layout, s.weight_scale);
  }
  Fill(&rng, l->alloc_recurrent_to_input_weights_matrix(), s.layout, s.weight_scale);
  // Coupled gates derive the forget gate from the input gate, so they have no recurrent or
  // peephole forget matrix.
  if (!s.coupled) Fill(&rng, l->alloc_recurrent_to_forget_weights_matrix(), s.layout, s.weight_scale);
  Fill(&rng, l->alloc_recurrent_to_cell_weights_matrix(), s.layout, s.weight_scale);
  Fill(&rng, l->alloc_recurrent_to_output_weights_matrix(), s.layout, s.weight_scale);
  if (s.projection) Fill(&rng, l->alloc_output_weights_matrix(), s.layout, 1);
  if (s.peephole) {
    Fill(&rng, l->alloc_input_gate_weights_matrix(), 0, 1);
    if (!s.coupled) Fill(&rng, l->alloc_forget_gate_weights_matrix(), 0, 1);
    Fill(&rng, l->alloc_output_gate_weights_matrix(), 0, 1);
  }
  // Layer norm has one scale per cell for each normalized block. The scales are bound to the
  // config, whose n_cells gives their length, so n_cells has to be set before this point.
  if (s.layer_norm) {
    for (auto* scale : {&l->input_gate_ln_scale_weights_matrix,
                        &l->forget_gate_ln_scale_weights_matrix, &l->cell_ln_scale_weights_matrix,
                        &l->output_gate_ln_scale_weights_matrix}) {
      // This leaves three scales for coupled gates and four otherwise, the counts for which the
      // layer turns normalization on.
      if (scale == &l->forget_gate_ln_scale_weights_matrix && s.coupled) continue;
      *scale = std::make_unique<WeightMatrix>(TYPE_FLOAT);
      (*scale)->Bind(l.get(), &Cells, &One, &Cells);
      Fill(&rng, scale->get(), 0, 1);
    }
  }
  return l;
}

// The layer's equations in double for one batch row.
class Reference {
 public:
  // Starts from a zero cell and a zero output, like a freshly reset layer. It keeps a reference to
  // the config, which must outlive it, and holds the history of a single row, so each batch row
  // needs its own instance.
  explicit Reference(const LstmLayerConfig& l)
      : l_(l), c_(Eigen::VectorXd::Zero(l.n_cells)), h_(Eigen::VectorXd::Zero(l.n_outputs)) {}

  // Advances one frame and returns the new output. The order matters: input and forget gates look
  // at the old cell, the cell is then updated and clipped, and the output gate looks at the new
  // cell. Inputs hold one pointer per connection, in connection order, each to n_inputs values.
  Eigen::VectorXd Step(const std::vector<const float*>& inputs) {
    const int n = l_.n_cells, g = l_.couple_input_forget_gates ? 3 : 4;
    const bool ln = l_.input_gate_ln_scale_weights_matrix != nullptr;
    // Sums bias, input products and recurrent product for one block. With layer norm the bias is
    // left out here and added by norm after scaling; otherwise subtracting the mean would remove
    // part of it.
    auto pre = [&](int block, const WeightMatrixGroup& in, const WeightMatrix& rec) {
      Eigen::VectorXd x(n);
      for (int j = 0; j < n; ++j) x[j] = ln ? 0.0 : l_.input_biases[block * n + j];
      for (size_t c = 0; c < inputs.size(); ++c) x += Times(*in[c], inputs[c], l_.n_inputs, n);
      // h_ is still the previous frame's output, because it is assigned only at the end of Step.
      x += Times(rec, h_, l_.n_outputs, n);
      return x;
    };
    // Normalizes across the cells of the row, then applies scale and bias. Values (1, 3) have mean
    // 2 and mean square 5, so the variance is 1 and they become about (-1, 1) before scaling. The
    // 1e-8 keeps the division finite when all cells are equal, as with a single cell.
    auto norm = [&](Eigen::VectorXd x, int block, const WeightMatrix* scale) {
      if (!ln) return x;
      const double mean = x.mean();
      const double var = x.array().square().mean() - mean * mean;
      const double sd = std::sqrt(var + 1e-8);
      for (int j = 0; j < n; ++j)
        x[j] = (x[j] - mean) / sd * scale->values<float>()[j] + l_.input_biases[block * n + j];
      return x;
    };
    // Peephole weights act cell by cell, as a diagonal matrix, so cell j sees only c[j]. Callers
    // add the result before norm, which makes it part of the mean and variance.
    auto peep = [&](const std::unique_ptr<WeightMatrix>& w, const Eigen::VectorXd& c) {
      Eigen::VectorXd p = Eigen::VectorXd::Zero(n);
      if (l_.use_peephole_connections)
        for (int j = 0; j < n; ++j) p[j] = w->values<float>()[j] * c[j];
      return p;
    };
    auto sigma = [](const Eigen::VectorXd& x) {
      return Eigen::VectorXd(x.unaryExpr([](double v) { return 1.0 / (1.0 + std::exp(-v)); }));
    };
    // The input gate always has the last bias block, g - 1, and peeks at the cell of the previous
    // frame.
    Eigen::VectorXd i = sigma(norm(pre(g - 1, l_.input_to_input_weight_matrices,
                                       *l_.recurrent_to_input_weights_matrix) +
                                       peep(l_.input_gate_weights_matrix, c_),
                                   g - 1, l_.input_gate_ln_scale_weights_matrix.get()));
    Eigen::VectorXd f;
    if (l_.couple_input_forget_gates) {
      // What the input gate admits is what the cell forgets: with i = 0.3 the cell keeps 0.7 of
      // its old value.
      f = Eigen::VectorXd::Ones(n) - i;
    } else {
      f = sigma(norm(pre(2, l_.input_to_forget_weight_matrices,
                         *l_.recurrent_to_forget_weights_matrix) +
                         peep(l_.forget_gate_weights_matrix, c_),
                     2, l_.forget_gate_ln_scale_weights_matrix.get()));
    }
    // The candidate value has no peephole term, and it goes through tanh where the gates use the
    // sigmoid.
    Eigen::VectorXd gc = norm(pre(1, l_.input_to_cell_weight_matrices,
                                  *l_.recurrent_to_cell_weights_matrix),
                              1, l_.cell_ln_scale_weights_matrix.get())
                             .array()
                             .tanh();
    c_ = f.cwiseProduct(c_) + i.cwiseProduct(gc);
    // Clipping comes before the output gate, so its peephole, the emitted value and the next frame
    // all see the limited cell.
    if (l_.cell_limit > 0) c_ = c_.cwiseMin(l_.cell_limit).cwiseMax(-l_.cell_limit);
    // c_ already holds this frame's value here. Computing this gate any earlier would feed its
    // peephole the old cell.
    Eigen::VectorXd o = sigma(norm(pre(0, l_.input_to_output_weight_matrices,
                                       *l_.recurrent_to_output_weights_matrix) +
                                       peep(l_.output_gate_weights_matrix, c_),
                                   0, l_.output_gate_ln_scale_weights_matrix.get()));
    Eigen::VectorXd m = o.cwiseProduct(Eigen::VectorXd(c_.array().tanh()));
    // Projection maps n_cells values to n_outputs, and the output biases count only in this
    // branch. Without it h_ takes m as it is, which is why the two sizes must then agree.
    if (l_.has_projection_matrix) {
      h_ = Times(*l_.output_weights_matrix, m, n, l_.n_outputs);
      for (int j = 0; j < l_.n_outputs; ++j) h_[j] += l_.output_biases[j];
    } else {
      h_ = m;
    }
    return h_;
  }

 private:
  // x (rows values) times W (rows x cols; layout 0 k * cols + j, layout 1 j * rows + k).
  static Eigen::VectorXd Times(const WeightMatrix& w, const float* x, int rows, int cols) {
    // Widens the floats first so that the whole product is summed in double.
    Eigen::VectorXd v(rows);
    for (int k = 0; k < rows; ++k) v[k] = x[k];
    return Times(w, v, rows, cols);
  }
  // With 3 rows and 4 columns, the weight from input 1 to unit 2 is at 1 * 4 + 2 = 6 in layout 0
  // and at 2 * 3 + 1 = 7 in layout 1.
  static Eigen::VectorXd Times(const WeightMatrix& w, const Eigen::VectorXd& x, int rows,
                               int cols) {
    Eigen::VectorXd y = Eigen::VectorXd::Zero(cols);
    const float* v = w.values<float>();
    for (int j = 0; j < cols; ++j)
      for (int k = 0; k < rows; ++k)
        y[j] += x[k] * (w.layout == 1 ? v[j * rows + k] : v[k * cols + j]);
    return y;
  }

  const LstmLayerConfig& l_;
  Eigen::VectorXd c_, h_;
};

// Owns a 16-byte aligned state block for one layer. aligned_alloc wants a size that is a multiple
// of the alignment, so an empty state falls back to 16 bytes. The memory is not cleared here; the
// tests count on SetState for that. Declared after its layer, the block is freed first, so the
// layer's destructor must not touch it.
struct State {
  explicit State(int32_t bytes)
      : block(static_cast<uint8_t*>(std::aligned_alloc(16, bytes > 0 ? bytes : 16))) {}
  ~State() { std::free(block); }
  uint8_t* block;
};

// Runs frames one at a time (frame count 1), each with its own active flags; returns
// the output rows after each frame.
std::vector<std::vector<float>> Drive(NeuralNetworkLayer* layer, const LstmShape& s,
                                      const std::vector<float>& input, int frames, int batch,
                                      const std::vector<std::vector<int32_t>>& active,
                                      int shards) {
  std::vector<std::vector<float>> outs;
  for (int f = 0; f < frames; ++f) {
    // Keeps the scaled inputs alive until the frame has been computed.
    std::vector<std::vector<float>> rows;
    for (int c = 0; c < s.connections; ++c) {
      // Connection c sees the frame's input scaled by c + 1.
      std::vector<float> x(input.begin() + int64_t{f} * batch * s.inputs,
                           input.begin() + int64_t{f + 1} * batch * s.inputs);
      for (float& v : x) v *= static_cast<float>(c + 1);
      rows.push_back(x);
      // Growing rows does not invalidate pointers handed over earlier: moving a std::vector
      // carries its heap buffer along unchanged.
      layer->SetInput(rows.back().data(), c);
    }
    RunFrames(layer, 1, batch, active[f], shards);
    layer->ClearInputs();
    // The output has to be copied out, since each run has a frame count of 1 and the next one
    // writes the same frame again.
    outs.emplace_back(layer->GetOutput(), layer->GetOutput() + batch * s.outputs);
  }
  return outs;
}

// Runs each variant in both weight layouts for five frames, so errors in the carried cell and
// output show up as well as errors in a single step. Each batch row is checked against its own
// reference.
TEST(FloatLstmLayerTest, MatchesTheDoubleReference) {
  struct Case {
    const char* name;
    LstmShape shape;
  };
  std::vector<Case> cases;
  for (int32_t layout : {0, 1}) {
    LstmShape plain;
    plain.layout = layout;
    cases.push_back({"plain", plain});
    LstmShape peep = plain;
    peep.peephole = true;
    cases.push_back({"peepholes", peep});
    LstmShape coupled = peep;
    coupled.coupled = true;
    cases.push_back({"coupled gates with peepholes", coupled});
    LstmShape ln = plain;
    ln.layer_norm = true;
    // The second connection gets the same input times 2, so swapped or dropped connections change
    // the result.
    ln.connections = 2;
    cases.push_back({"layer norm, two connections", ln});
    LstmShape ln_coupled = ln;
    ln_coupled.coupled = true;
    ln_coupled.peephole = true;
    cases.push_back({"layer norm with coupled gates", ln_coupled});
    // Unequal sizes, 5 cells and 3 outputs, expose any mix-up between the two in the projection or
    // the recurrent products.
    LstmShape proj = peep;
    proj.projection = true;
    proj.outputs = 3;
    proj.cells = 5;
    cases.push_back({"projection with both biases", proj});
    // Input and recurrent weights four times larger drive the cells harder against a limit of 0.3.
    LstmShape clipped = plain;
    clipped.cell_limit = 0.3f;
    clipped.weight_scale = 4;
    cases.push_back({"cell limit", clipped});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(c.shape.layout);
    auto config = MakeLstm(c.shape, 7);
    auto layer = FloatLstmLayer::Create(*config, 3, {}, 0, 1, 0);
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->layer_norm(), c.shape.layer_norm);
    State state(layer->GetStateSize());
    layer->SetState(state.block);
    const int frames = 5, batch = 3;
    std::mt19937 rng(5);
    const std::vector<float> input = RandomBuffer(&rng, frames * batch * c.shape.inputs);
    std::vector<std::vector<int32_t>> active(frames, std::vector<int32_t>(batch, 1));
    auto outs = Drive(layer.get(), c.shape, input, frames, batch, active, 1);
    for (int b = 0; b < batch; ++b) {
      Reference reference(*config);
      for (int f = 0; f < frames; ++f) {
        // Rebuilds the per-connection inputs with the same k + 1 factor as Drive; the two must
        // change together. For frame 2, row 1 and 3 inputs the values start at (2 * 3 + 1) * 3 =
        // 21.
        std::vector<std::vector<float>> x(c.shape.connections);
        std::vector<const float*> ptrs;
        for (int k = 0; k < c.shape.connections; ++k) {
          for (int i = 0; i < c.shape.inputs; ++i)
            x[k].push_back(input[(f * batch + b) * c.shape.inputs + i] * (k + 1));
          ptrs.push_back(x[k].data());
        }
        const Eigen::VectorXd want = reference.Step(ptrs);
        for (int j = 0; j < c.shape.outputs; ++j) {
          const float got = outs[f][b * c.shape.outputs + j];
          // The tolerance is absolute below magnitude 1 and relative above it, which matters for
          // projected outputs since tanh no longer bounds them.
          EXPECT_NEAR(got, want[j], 1e-5 * std::max(1.0, std::fabs(want[j])))
              << "row " << b << " frame " << f << " unit " << j;
        }
      }
    }
  }
}

// An inactive row must keep both its state and its output, and resetting one row must leave its
// neighbour alone.
TEST(FloatLstmLayerTest, InactiveRowResumesAndResetClearsOneRow) {
  LstmShape s;
  s.peephole = true;
  auto config = MakeLstm(s, 3);
  auto layer = FloatLstmLayer::Create(*config, 2, {}, 0, 1, 0);
  State state(layer->GetStateSize());
  layer->SetState(state.block);
  std::mt19937 rng(8);
  const std::vector<float> input = RandomBuffer(&rng, 4 * 2 * s.inputs);
  // Row 1 sits out frame 1 while row 0 keeps running.
  const std::vector<std::vector<int32_t>> active = {{1, 1}, {1, 0}, {1, 1}, {1, 1}};
  auto outs = Drive(layer.get(), s, input, 4, 2, active, 1);
  // Row 1's output is untouched in frame 1.
  for (int j = 0; j < s.outputs; ++j) EXPECT_EQ(outs[1][s.outputs + j], outs[0][s.outputs + j]);
  // And it resumes as if frame 1 had not happened.
  Reference reference(*config);
  // The reference skips frame 1 altogether. A layer that advanced the inactive row's cell or
  // output would differ from frame 2 on.
  for (int f : {0, 2, 3}) {
    std::vector<float> x(input.begin() + (f * 2 + 1) * s.inputs,
                         input.begin() + (f * 2 + 2) * s.inputs);
    const Eigen::VectorXd want = reference.Step({x.data()});
    for (int j = 0; j < s.outputs; ++j)
      EXPECT_NEAR(outs[f][s.outputs + j], want[j], 1e-5) << f;
  }
  layer->ResetState(1);
  // The outputs follow the cells in the state block: 2 rows of 4 float cells take 32 bytes,
  // already a multiple of 16, so h starts there without padding.
  const float* h = reinterpret_cast<const float*>(state.block + 32);  // align16(4 * 2 * 4)
  for (int j = 0; j < s.outputs; ++j) {
    EXPECT_EQ(h[s.outputs + j], 0.0f);
    EXPECT_EQ(layer->GetOutput()[s.outputs + j], 0.0f);
  }
  // Row 0 was not reset and still has its last output.
  EXPECT_NE(layer->GetOutput()[0], 0.0f);
  // With a maximum batch of 2 the valid rows are 0 and 1, so 2 is the first index refused.
  EXPECT_DEATH(layer->ResetState(2), "index < max_batch_size_");
}

// Splitting the work must not change a single result, so outputs are compared exactly and not
// within a tolerance. The counts go up to 8 for 6 cells and 5 outputs, which leaves some shards
// with no units.
TEST(FloatLstmLayerTest, ShardCountsGiveTheSameBits) {
  LstmShape s;
  s.peephole = true;
  s.projection = true;
  s.cells = 6;
  s.outputs = 5;
  std::mt19937 rng(2);
  const std::vector<float> input = RandomBuffer(&rng, 3 * 2 * s.inputs);
  const std::vector<std::vector<int32_t>> active(3, {1, 1});
  auto config = MakeLstm(s, 4);
  std::vector<std::vector<float>> want;
  for (int shards = 1; shards <= s.cells + 2; ++shards) {
    // Each shard count gets a new layer and state, so no history from the previous count leaks
    // into the comparison.
    auto layer = FloatLstmLayer::Create(*config, 2, {}, 0, 1, 0);
    State state(layer->GetStateSize());
    layer->SetState(state.block);
    auto got = Drive(layer.get(), s, input, 3, 2, active, shards);
    if (want.empty()) want = got;
    EXPECT_EQ(got, want) << shards;
  }
  // A normalized value depends on the mean and variance over all cells, which a shard holding only
  // some of them cannot form. The layer stops on such a call.
  LstmShape ln;
  ln.layer_norm = true;
  auto ln_config = MakeLstm(ln, 4);
  auto layer = FloatLstmLayer::Create(*ln_config, 1, {}, 0, 1, 0);
  State state(layer->GetStateSize());
  layer->SetState(state.block);
  EXPECT_DEATH(Drive(layer.get(), ln, std::vector<float>(ln.inputs), 1, 1, {{1}}, 2),
               "Sharding \\(n_shards = 2\\) is not supported for models with LayerNorm.");
}

// Normalization is decided by how many scales are present: three for coupled gates, four for
// separate ones. MakeLstm supplies the right three here, and the test then disturbs the count.
TEST(FloatLstmLayerTest, ScaleCountDecidesLayerNorm) {
  LstmShape s;
  s.coupled = true;
  s.layer_norm = true;
  auto config = MakeLstm(s, 1);
  // Four scales with coupled gates: off.
  config->forget_gate_ln_scale_weights_matrix = std::make_unique<WeightMatrix>(TYPE_FLOAT);
  config->forget_gate_ln_scale_weights_matrix->Bind(config.get(), &Cells, &One, &Cells);
  ASSERT_TRUE(config->forget_gate_ln_scale_weights_matrix->AllocateValues());
  auto four = FloatLstmLayer::Create(*config, 1, {}, 0, 1, 0);
  ASSERT_NE(four, nullptr);
  EXPECT_FALSE(four->layer_norm());
  // Three with the forget gate's: one the first stage uses is missing.
  config->cell_ln_scale_weights_matrix.reset();
  base::test::ScopedLogCapture log(false);
  EXPECT_EQ(FloatLstmLayer::Create(*config, 1, {}, 0, 1, 0), nullptr);
  EXPECT_TRUE(log.Contains("coupled gates normalize with the input gate, cell and output"));
}

// Each case breaks one thing in a record that is otherwise accepted, so both the refusal and the
// logged text can be traced to that damage.
TEST(FloatLstmLayerTest, RefusedRecords) {
  struct Case {
    const char* name;
    std::function<void(LstmLayerConfig*)> damage;
    std::string error;
  } cases[] = {
      {"version 1", [](LstmLayerConfig* l) { l->version = 1; }, "config_.version > 1"},
      {"no recurrent input matrix",
       [](LstmLayerConfig* l) { l->recurrent_to_input_weights_matrix.reset(); },
       "recurrent_to_input_weights_matrix != nullptr"},
      {"no recurrent forget matrix",
       [](LstmLayerConfig* l) { l->recurrent_to_forget_weights_matrix.reset(); },
       "recurrent_to_forget_weights_matrix != nullptr"},
      {"no forget input matrices",
       [](LstmLayerConfig* l) { l->input_to_forget_weight_matrices.clear(); },
       "input_to_forget_weight_matrices.size() == 1"},
      {"peepholes on without their matrices",
       [](LstmLayerConfig* l) { l->use_peephole_connections = true; },
       "input_gate_weights_matrix != nullptr"},
      {"projection on without its matrix",
       [](LstmLayerConfig* l) { l->has_projection_matrix = true; },
       "output_weights_matrix != nullptr"},
      {"outputs other than cells without projection",
       [](LstmLayerConfig* l) { l->n_outputs = 3; }, "config_.n_outputs == config_.n_cells"},
      {"8-bit matrix in the float layer",
       [](LstmLayerConfig* l) { l->recurrent_to_cell_weights_matrix->storage_type_ = TYPE_UINT8; },
       "recurrent_to_cell_weights_matrix->storage_type_ == 0"},
      {"no input biases", [](LstmLayerConfig* l) { micro::AlignedFree(&l->input_biases); },
       "input_biases holds 16 entries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The default shape has 4 cells and separate gates, which is where the 16 bias entries in the
    // last message come from.
    auto config = MakeLstm(LstmShape(), 2);
    c.damage(config.get());
    base::test::ScopedLogCapture log(false);
    EXPECT_EQ(FloatLstmLayer::Create(*config, 1, {}, 0, 1, 0), nullptr);
    EXPECT_TRUE(log.Contains(c.error)) << ::testing::PrintToString(log.messages());
  }
}

// The 8-bit twin of a float record: every matrix coded with scheme 1, the float record
// rewritten with the decoded values so both layers read the same weights.
std::unique_ptr<LstmLayerConfig> QuantizedTwin(const LstmShape& s, uint32_t seed,
                                               LstmLayerConfig* f) {
  // The same shape and seed reproduce the float weights f was built with, so f must come from
  // MakeLstm with these same arguments. Biases and layer norm scales are not coded and stay float
  // in both records.
  auto q = MakeLstm(s, seed);
  q->weight_type = TYPE_UINT8;
  auto pair = [&](WeightMatrixGroup& a, WeightMatrixGroup& b) {
    for (size_t i = 0; i < a.size(); ++i) test_util::QuantizeMatrix(a[i].get(), b[i].get());
  };
  pair(q->input_to_input_weight_matrices, f->input_to_input_weight_matrices);
  pair(q->input_to_forget_weight_matrices, f->input_to_forget_weight_matrices);
  pair(q->input_to_cell_weight_matrices, f->input_to_cell_weight_matrices);
  pair(q->input_to_output_weight_matrices, f->input_to_output_weight_matrices);
  // Member pointers reach the same field in both records. Fields the shape does not use are null
  // and skipped.
  for (auto m : {&LstmLayerConfig::recurrent_to_input_weights_matrix,
                 &LstmLayerConfig::recurrent_to_forget_weights_matrix,
                 &LstmLayerConfig::recurrent_to_cell_weights_matrix,
                 &LstmLayerConfig::recurrent_to_output_weights_matrix,
                 &LstmLayerConfig::output_weights_matrix,
                 &LstmLayerConfig::input_gate_weights_matrix,
                 &LstmLayerConfig::forget_gate_weights_matrix,
                 &LstmLayerConfig::output_gate_weights_matrix}) {
    if ((q.get()->*m) != nullptr) test_util::QuantizeMatrix((q.get()->*m).get(), (f->*m).get());
  }
  return q;
}

// Compares the 8-bit layer with a float layer holding the decoded weights. Weight rounding is thus
// the same on both sides, and what remains comes from coding inputs and states.
TEST(QuantizedLstmLayerTest, NearTheFloatLayerAndShardFree) {
  std::vector<LstmShape> shapes(4);
  shapes[1].peephole = true;
  shapes[1].projection = true;
  shapes[1].cells = 6;
  shapes[2].coupled = true;
  shapes[2].layer_norm = true;
  shapes[2].peephole = true;
  shapes[3].layout = 1;
  shapes[3].connections = 2;
  for (size_t k = 0; k < shapes.size(); ++k) {
    SCOPED_TRACE(k);
    const LstmShape& s = shapes[k];
    auto fconfig = MakeLstm(s, 9);
    auto qconfig = QuantizedTwin(s, 9, fconfig.get());
    const int frames = 4, batch = 2;
    std::mt19937 rng(4);
    const std::vector<float> input = RandomBuffer(&rng, frames * batch * s.inputs);
    const std::vector<std::vector<int32_t>> active(frames, {1, 1});
    auto f = FloatLstmLayer::Create(*fconfig, batch, {}, 0, 1, 0);
    State fs(f->GetStateSize());
    f->SetState(fs.block);
    const auto want = Drive(f.get(), s, input, frames, batch, active, 1);
    std::vector<std::vector<float>> first;
    for (int shards : {1, 3}) {
      // Layer norm accepts one shard only, so the three-shard pass is left out for that shape.
      if (s.layer_norm && shards > 1) continue;
      auto q = QuantizedLstmLayer::Create(*qconfig, batch, {}, 0, 1, 0);
      ASSERT_NE(q, nullptr);
      State qs(q->GetStateSize());
      q->SetState(qs.block);
      const auto got = Drive(q.get(), s, input, frames, batch, active, shards);
      if (first.empty()) first = got;
      EXPECT_EQ(got, first);  // All work is in the last shard.
      // Bound: inputs in [-1, 1] and h in (-1, 1) coded in steps of at most 2/255 move a
      // pre-activation by at most (connections * I + O) / 255 (|w| <= 1); the gates
      // pass at most that on, and it carries into later frames through c and h.
      for (int fr = 0; fr < frames; ++fr) {
        // For the plain shape the first frame allows 2 * (1 * 2 * 3 + 4) / 255, about 0.078, and
        // the fourth frame four times that, about 0.31.
        const float bound = (fr + 1) * 2.0f * (s.connections * 2 * s.inputs + s.outputs) / 255;
        for (size_t j = 0; j < got[fr].size(); ++j)
          EXPECT_NEAR(got[fr][j], want[fr][j], bound) << fr << " " << j;
      }
    }
  }
}

TEST(QuantizedLstmLayerTest, ZeroStateAndZeroInputAddNothing) {
  LstmShape s;
  s.peephole = true;
  auto fconfig = MakeLstm(s, 5);
  auto qconfig = QuantizedTwin(s, 5, fconfig.get());
  // Other recurrent codes change nothing on the first frame after a reset: no
  // recurrent product is formed while h is all zeros.
  auto other = QuantizedTwin(s, 5, MakeLstm(s, 5).get());
  std::mt19937 rng(1);
  // Only the codes change; the way they are decoded stays the same, so the two layers differ in
  // this one matrix alone.
  for (int64_t i = 0; i < other->recurrent_to_cell_weights_matrix->size(); ++i)
    other->recurrent_to_cell_weights_matrix->mutable_values<uint8_t>()[i] =
        static_cast<uint8_t>(rng());
  std::vector<float> input = RandomBuffer(&rng, 2 * s.inputs);
  const std::vector<std::vector<int32_t>> active(2, {1});
  auto a = QuantizedLstmLayer::Create(*qconfig, 1, {}, 0, 1, 0);
  auto b = QuantizedLstmLayer::Create(*other, 1, {}, 0, 1, 0);
  State as(a->GetStateSize()), bs(b->GetStateSize());
  a->SetState(as.block);
  b->SetState(bs.block);
  const auto oa = Drive(a.get(), s, input, 2, 1, active, 1);
  const auto ob = Drive(b.get(), s, input, 2, 1, active, 1);
  // Frame 0 starts from a zero output and cannot show the altered matrix. Frame 1 multiplies by
  // the output of frame 0 and must show it, which proves the change was real.
  EXPECT_EQ(oa[0], ob[0]);
  EXPECT_NE(oa[1], ob[1]);
  // An all-zero input on a reset layer: exactly the float layer's bias-only result.
  a->ResetState();
  auto f = FloatLstmLayer::Create(*fconfig, 1, {}, 0, 1, 0);
  State fs(f->GetStateSize());
  f->SetState(fs.block);
  const std::vector<float> zeros(s.inputs, 0.0f);
  // The output gate's peephole still acts on the newly computed cell, so exact equality also
  // relies on fconfig holding the decoded weights.
  EXPECT_EQ(Drive(a.get(), s, zeros, 1, 1, {{1}}, 1), Drive(f.get(), s, zeros, 1, 1, {{1}}, 1));
}

// A reversed LSTM inside a network computes the last frame first; builder-made LSTM
// networks (without layer norm) run the same at 1 and 4 threads.
TEST(FloatLstmLayerTest, Networks) {
  LstmShape s;
  s.peephole = true;
  NeuralNetworkConfig config;
  config.n_inputs = static_cast<uint16_t>(s.inputs);
  config.n_outputs = static_cast<uint16_t>(s.outputs);
  auto layer = std::make_unique<LayerConfig>();
  layer->SetConfig(LAYER_TYPE_LSTM, MakeLstm(s, 6).release());
  layer->layer_mode = LAYER_MODE_INPUT | LAYER_MODE_OUTPUT | LAYER_MODE_REVERSE;
  // Taken before layer.release() gives up the pointer. The record stays reachable through config,
  // which must outlive the reference built on it below.
  const auto& lstm = *static_cast<const LstmLayerConfig*>(layer->config);
  config.AddLayer(layer.release());
  NeuralNetworkInference net(1, 1, 3);
  ASSERT_TRUE(net.Init(config));
  std::mt19937 rng(3);
  const std::vector<float> input = RandomBuffer(&rng, 3 * s.inputs);
  std::copy(input.begin(), input.end(), net.GetInputBuffer(0));
  net.Run();
  const float* out = net.GetOutputBuffer(0);
  Reference reference(lstm);
  // Frames are computed as 2, 1, 0 but each result is stored at its own frame position, so the
  // reference steps backwards while the index stays f.
  for (int f = 2; f >= 0; --f) {
    const Eigen::VectorXd want = reference.Step({input.data() + f * s.inputs});
    for (int j = 0; j < s.outputs; ++j) EXPECT_NEAR(out[f * s.outputs + j], want[j], 1e-5);
  }

  // Counts the configs that could be run. Random ones may be refused by Init and are skipped, so
  // without the final check the loop could pass having compared nothing.
  int built = 0;
  for (uint32_t seed = 0; seed < 40; ++seed) {
    testing::RandomConfigOptions options;
    options.config_type = LAYER_TYPE_LSTM;
    options.weight_type = static_cast<int32_t>(seed % 2);
    options.n_layers = 1;
    options.max_size = 8;
    auto random = testing::BuildRandomConfig(seed, options);
    LayerConfig& l = *random->layers[0];
    // A single layer serves as both network input and output, so it needs no connections, and the
    // network sizes are taken from it below.
    l.layer_mode = LAYER_MODE_INPUT | LAYER_MODE_OUTPUT;
    l.n_connections = 0;
    auto* c = static_cast<LstmLayerConfig*>(l.config);
    c->input_gate_ln_scale_weights_matrix.reset();  // Layer norm needs one shard.
    random->n_inputs = static_cast<uint16_t>(c->n_inputs);
    random->n_outputs = static_cast<uint16_t>(c->n_outputs);
    base::test::ScopedLogCapture quiet(false);
    std::vector<float> first;
    for (int threads : {1, 4}) {
      NeuralNetworkInference n(2, threads, 2);
      if (!n.Init(*random)) break;
      for (int b = 0; b < 2; ++b) {
        float* in = n.GetInputBuffer(b);
        // Gives values from -0.6 to 0.6 in steps of 0.2, repeating every 7; the second row starts
        // 3 steps further on so that the rows differ.
        for (int i = 0; i < 2 * c->n_inputs; ++i) in[i] = 0.2f * ((i + 3 * b) % 7) - 0.6f;
      }
      // Only the output of the second run is compared, so anything the first run leaves behind is
      // covered too.
      n.Run();
      n.Run();
      std::vector<float> got;
      for (int b = 0; b < 2; ++b) {
        const float* o = n.GetOutputBuffer(b);
        got.insert(got.end(), o, o + 2 * c->n_outputs);
      }
      if (first.empty()) {
        first = got;
        ++built;
      } else {
        EXPECT_EQ(got, first) << seed;
      }
    }
  }
  EXPECT_GT(built, 5);
}

}  // namespace
}  // namespace tessel
