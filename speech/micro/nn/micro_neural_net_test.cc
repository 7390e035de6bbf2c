/*
 * Checks the network evaluator against values worked out by hand and against a slow reference.
 * LayerSpec describes a layer as plain vectors, and Network turns a list of them into the byte
 * arrays and configs that MicroNeuralNetCreate takes. A test then creates the network, creates its
 * state from a stacker, and feeds stacks to MicroNeuralNetRun, comparing state->outputs with the
 * expected int32 values. Network owns the arena and the arrays, so it must outlive the net and
 * state built from it. Further tests cover delays, reset, refusals with their exact messages, and
 * random geometries.
 */
#include "speech/micro/nn/micro_neural_net.h"

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/micro/data/memory_arena.h"
#include "speech/micro/data/testing/stderr_capture.h"
#include "speech/micro/nn/output_functions.h"
#include "speech/micro/nn/stacker.h"

namespace speech {
namespace micro {
namespace {

// Rounds a non-negative v up to a multiple of m: Round(38, 4) is 40, Round(36, 4) stays 36 and
// Round(0, 8) stays 0.
int64_t Round(int64_t v, int64_t m) { return (v + m - 1) / m * m; }

// One layer as plain vectors; Bytes() lays them out as a data file would (little
// endian, zero padding to 8 elements), optionally at an odd address.
struct LayerSpec {
  // The numbers used here are 0 fully connected, 1 locally connected, 2 convolution, 3 max
  // pooling, 4 streaming convolution and 5 element-wise.
  int32_t filter_type = 0;
  int32_t in = 0;
  int32_t out = 0;
  // The distance between weight rows, padding included. For the element-wise type it is instead
  // the number of input blocks summed into each output.
  int32_t stride = 0;  // weights_stride (bytes per weight is 1).
  int8_t patch_rows = 0, patch_cols = 0, stride_rows = 0, stride_cols = 0;
  int16_t node_depth = 0;
  int16_t delay = 0;
  // Divisor applied to a layer's 32-bit sums before they are clamped to int8. The reference does
  // not apply it to the last layer.
  int32_t scale = 64;
  // 0 applies ReLU and the value 1 used here leaves negative sums alone.
  int32_t activation = 0;
  // When false the config gets a null bias pointer even if |bias| holds values, so a generator can
  // fill |bias| either way.
  bool biases = true;
  std::vector<int8_t> weights;
  std::vector<int32_t> bias;
};

// Owns all that a network config points to. Tests may edit the config through config() and layer()
// after construction, as long as they do so before MicroNeuralNetCreate reads it.
class Network {
 public:
  Network(std::vector<LayerSpec> specs, bool odd, int32_t output_function = kOutputCopy)
      : specs_(std::move(specs)) {
    // Every array gets its own block so that ASan sees a read past it.
    configs_.resize(specs_.size());
    for (size_t i = 0; i < specs_.size(); ++i) {
      const LayerSpec& s = specs_[i];
      LayerConfig& c = configs_[i];
      // Clearing first leaves biases null and biases_size 0 for a layer without biases, as the
      // branch below then sets neither.
      memset(&c, 0, sizeof(c));
      c.weights_size = static_cast<int32_t>(s.weights.size());
      // The declared size counts the real weights while the block is zero-filled up to a multiple
      // of 8, so 36 weights get 40 bytes.
      c.weights = Store(reinterpret_cast<const uint8_t*>(s.weights.data()), s.weights.size(),
                        Round(static_cast<int64_t>(s.weights.size()), 8), odd);
      if (s.biases) {
        c.biases_size = static_cast<int32_t>(s.bias.size());
        std::vector<uint8_t> bytes;
        for (int32_t b : s.bias) {
          // Bytes are written lowest first by shifting, so the layout does not depend on the host.
          // The cast to unsigned makes the shift of a negative bias well defined: -2 becomes FE FF
          // FF FF.
          for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(b) >> (8 * k)));
        }
        c.biases = Store(bytes.data(), bytes.size(), Round(static_cast<int64_t>(s.bias.size()), 8) * 4, odd);
      }
      c.bytes_per_weight = 1;
      c.bytes_per_bias = 4;
      c.output_scale = s.scale;
      c.input_dimension = s.in;
      c.output_dimension = s.out;
      c.weights_stride = s.stride;
      c.activation_type = s.activation;
      c.filter_type = s.filter_type;
      c.patch_info = {s.patch_rows, s.patch_cols, s.stride_rows, s.stride_cols, s.node_depth};
      c.delay_before_output = s.delay;
    }
    memset(&config_, 0, sizeof(config_));
    config_.num_layers = static_cast<int32_t>(configs_.size());
    // Points into configs_, which therefore must not be resized after this.
    config_.layers = configs_.data();
    config_.output_function = output_function;
    config_.model_output_scale = 1.0f;
    MemoryArena::InitGrowable(&arena_);
  }
  // The net and the state are allocated from this arena, so pointers to them are dead once the
  // Network goes out of scope.
  ~Network() { MemoryArena::Release(&arena_); }

  NeuralNetConfig* config() { return &config_; }
  LayerConfig* layer(int i) { return &configs_[i]; }
  MemoryArena* arena() { return &arena_; }

 private:
  const uint8_t* Store(const uint8_t* data, size_t size, int64_t padded, bool odd) {
    // An empty array becomes a null pointer, which the random geometries rely on to produce layers
    // with no weights.
    if (size == 0) return nullptr;
    // The extra byte leaves room to start at offset 1 with the padding still inside the block. The
    // trailing () zeroes the block, and that is what makes the padding zero.
    blocks_.emplace_back(new uint8_t[static_cast<size_t>(padded) + 1]());
    uint8_t* p = blocks_.back().get() + (odd ? 1 : 0);
    memcpy(p, data, size);
    return p;
  }

  std::vector<LayerSpec> specs_;
  std::vector<LayerConfig> configs_;
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  NeuralNetConfig config_;
  MemoryArena arena_;
};

// A stack is (left + 1 + right) frames of |channels| values. The tests hand finished stacks to
// MicroNeuralNetRun, so the stacker matters here just for creating the state, where its size is
// checked against the network input.
FrontendToNNStacker PlainStacker(int16_t left, int16_t right, int32_t channels) {
  FrontendToNNStacker s;
  memset(&s, 0, sizeof(s));
  s.left_context = left;
  s.right_context = right;
  s.step = 1;
  s.process_steps = 1;
  s.num_channels = channels;
  return s;
}

// ---- Reference: each layer as the plain sum over its real length (the zero padding of
// rows and stacks adds nothing), 64-bit sums wrapped to 32 bits at the end. The only
// layout it knows is where the input of each patch starts: in a first layer's stack,
// patches are padded to a multiple of 8 values (as the stacker lays them out); a
// later layer reads the previous one's outputs back to back.
int32_t Wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// |first| selects the padded patch slots, |last| returns raw 32-bit sums instead of int8 values,
// and |shift| and |streaming| are read for type 4 alone, so other callers pass 0 and null.
std::vector<int32_t> Reference(const LayerSpec& s, const std::vector<int32_t>& x, bool first,
                               bool last, int shift, std::vector<int32_t>* streaming) {
  // The order matters: bias, wrap to 32 bits, ReLU, then scaling. Division truncates toward zero
  // and the quotient is clamped, so with scale 2 a sum of 300 gives 150 and then 127, while -3
  // gives -1.
  auto finish = [&](int64_t sum, int64_t bias_index, bool with_bias) {
    int32_t v = Wrap(sum + (with_bias ? s.bias[static_cast<size_t>(bias_index)] : 0));
    if (s.activation == 0 && v < 0) v = 0;
    if (last) return v;
    int64_t q = static_cast<int64_t>(v) / s.scale;
    return static_cast<int32_t>(q < -128 ? -128 : (q > 127 ? 127 : q));
  };
  auto w = [&](int64_t i) { return static_cast<int64_t>(s.weights[static_cast<size_t>(i)]); };
  // at() throws on an index past the input, so a mistake in the reference's own layout fails
  // loudly instead of reading stray memory.
  auto in = [&](int64_t i) { return static_cast<int64_t>(x.at(static_cast<size_t>(i))); };
  std::vector<int32_t> y;
  const int64_t ps = static_cast<int64_t>(s.patch_rows) * s.patch_cols;
  switch (s.filter_type) {
    case 0:
      for (int64_t j = 0; j < s.out; ++j) {
        int64_t sum = 0;
        for (int64_t i = 0; i < s.in; ++i) sum += in(i) * w(j * s.stride + i);
        y.push_back(finish(sum, j, s.biases));
      }
      break;
    case 1:
    case 2:
    case 4: {
      // For the first-layer shape used below, 24 inputs in patches of 2 × 3 make 4 patches, and 48
      // outputs make 12 nodes per patch. In the stack the patches start at 0, 8, 16 and 24, not at
      // multiples of 6.
      const int64_t patches = s.in / ps;
      const int64_t depth = s.out / patches;
      const int64_t step = first ? Round(ps, 8) : ps;
      std::vector<int32_t> full(static_cast<size_t>(patches * depth));
      for (int64_t p = 0; p < patches; ++p) {
        for (int64_t j = 0; j < depth; ++j) {
          // Type 1 has its own row for each patch and node, so patch 2, node 5 of 12 uses row 29.
          // Types 2 and 4 share one row per node across the patches. The bias uses the same index.
          const int64_t row = s.filter_type == 1 ? p * depth + j : j;
          int64_t sum = 0;
          for (int64_t i = 0; i < ps; ++i) sum += in(p * step + i) * w(row * s.stride + i);
          // Type 4 stores node after node, so that the patches of one node are neighbours and can
          // be shifted together. The other types store patch after patch.
          full[static_cast<size_t>(s.filter_type == 4 ? j * patches + p : p * depth + j)] = finish(sum, row, true);
        }
      }
      if (s.filter_type == 4) {
        // Only the newest |shift| patches are new; the rest are the history moved on.
        std::vector<int32_t>& h = *streaming;
        // The shift runs over the whole array, across node boundaries. With 4 patches and a shift
        // of 1, moved[3] briefly receives h[4], which belongs to the next node, and the loop below
        // overwrites it with the new patch. Without that overwrite the nodes would mix.
        std::vector<int32_t> moved(full.size(), 0);
        for (size_t i = 0; i + shift < h.size(); ++i) moved[i] = h[i + shift];
        for (int64_t j = 0; j < depth; ++j)
          for (int64_t p = patches - shift; p < patches; ++p)
            moved[static_cast<size_t>(j * patches + p)] = full[static_cast<size_t>(j * patches + p)];
        // The caller's history is updated in place, so the same vector has to be passed on each
        // run and start as zeros.
        h = moved;
        return moved;
      }
      y = full;
      break;
    }
    case 3: {
      // Inputs are vectors of |depth| values. Each output vector is the maximum, place by place,
      // over patch_cols neighbouring vectors, so 48 inputs at depth 8 in pairs give three vectors,
      // 24 values.
      const int64_t depth = s.node_depth;
      const int64_t patches = s.out / depth;
      for (int64_t p = 0; p < patches; ++p)
        for (int64_t i = 0; i < depth; ++i) {
          // Below any int8 value, so the first candidate always replaces it. Pooling has no bias,
          // ReLU or scale and therefore skips finish().
          int32_t best = -1000;
          for (int64_t c = 0; c < s.patch_cols; ++c)
            best = std::max(best, x.at(static_cast<size_t>(p * depth * s.stride_cols + c * depth + i)));
          y.push_back(best);
        }
      break;
    }
    case 5:
      for (int64_t j = 0; j < s.out; ++j) {
        int64_t sum = 0;
        // Weights lie in the same order as the inputs, block after block of s.out values. With 96
        // inputs and 48 outputs, output 5 sums places 5 and 53.
        for (int64_t m = 0; m < s.stride; ++m) sum += in(j + m * s.out) * w(j + m * s.out);
        y.push_back(finish(sum, j, s.biases));
      }
      break;
  }
  return y;
}

// Zeroes the values of a first layer's stack that hold no feature: past the input
// dimension, or past each patch within its padded slot.
void ZeroStackPadding(const LayerSpec& first, std::vector<int16_t>* stack) {
  const int64_t ps = static_cast<int64_t>(first.patch_rows) * first.patch_cols;
  for (size_t i = 0; i < stack->size(); ++i) {
    const bool padding = first.filter_type == 1 || first.filter_type == 2 || first.filter_type == 4
                             ? static_cast<int64_t>(i) % Round(ps, 8) >= ps
                             : static_cast<int64_t>(i) >= first.in;
    if (padding) (*stack)[i] = 0;
  }
}

std::vector<int8_t> RandomWeights(std::mt19937* rng, size_t n) {
  // The full int8 range, including -128, whose negation does not fit in int8.
  std::uniform_int_distribution<int> d(-128, 127);
  std::vector<int8_t> v(n);
  for (auto& x : v) x = static_cast<int8_t>(d(*rng));
  return v;
}
std::vector<int32_t> RandomBiases(std::mt19937* rng, size_t n) {
  std::uniform_int_distribution<int32_t> d(-20000, 20000);
  std::vector<int32_t> v(n);
  for (auto& x : v) x = d(*rng);
  return v;
}

// A layer of |type| reading |in| values (one stack of 48 first-layer patches' worth
// or the previous layer's outputs) and writing |out|.
LayerSpec MakeLayer(std::mt19937* rng, int32_t type, bool first, int32_t in, int32_t out) {
  // The random draws happen in a fixed order from the caller's generator, so adding or moving one
  // changes every later layer of a test.
  LayerSpec s;
  s.filter_type = type;
  s.in = in;
  s.out = out;
  s.activation = static_cast<int32_t>((*rng)() % 2);
  // 16 to 215, so a divisor is never zero.
  s.scale = 16 + static_cast<int32_t>((*rng)() % 200);
  int64_t rows = out;
  // First-layer rows are padded to 4 and later ones to 8: 36 inputs give rows of 36 in the first
  // layer but would give 40 further on.
  int64_t dot = Round(in, first ? 4 : 8);
  switch (type) {
    case 1:
    case 2:
    case 4: {
      s.patch_rows = first ? 2 : 4;
      s.patch_cols = first ? 3 : 4;
      s.stride_rows = s.patch_rows;
      s.stride_cols = s.patch_cols;
      // 6 values in a first layer, padded to rows of 8, and 16 in a later one, which needs no
      // padding.
      const int64_t ps = s.patch_rows * s.patch_cols;
      const int64_t patches = in / ps;
      // One row per output when each patch has its own weights, otherwise one per node: 48 outputs
      // over 4 patches need 12 rows.
      rows = type == 1 ? out : out / patches;
      dot = Round(ps, first ? 4 : 8);
      break;
    }
    case 3:
      s.patch_rows = 1;
      s.patch_cols = 2;
      s.stride_rows = 1;
      s.stride_cols = 2;
      s.node_depth = 8;
      s.scale = 1;
      s.biases = false;
      // Returns before the weights are drawn, since pooling has none.
      return s;
    case 5:
      s.stride = in / out;
      // One weight per input. The stride is the number of blocks, and there are no rows to pad.
      s.weights = RandomWeights(rng, static_cast<size_t>(in));
      s.biases = (*rng)() % 2 == 0;
      s.bias = RandomBiases(rng, static_cast<size_t>(out));
      return s;
  }
  s.stride = static_cast<int32_t>(dot);
  s.weights = RandomWeights(rng, static_cast<size_t>(rows * dot));
  // Rows are zero past their real length, as in a data file.
  const int64_t length = type == 0 ? in : static_cast<int64_t>(s.patch_rows) * s.patch_cols;
  // Random values in the padding would make a row depend on input places that the reference does
  // not sum.
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t i = length; i < dot; ++i) s.weights[static_cast<size_t>(r * dot + i)] = 0;
  }
  // Types other than 0 that get here are patch types, and creation refuses those without biases.
  // For a fully connected layer a coin decides, so both code paths run.
  s.biases = type != 0 || (*rng)() % 2 == 0;
  s.bias = RandomBiases(rng, static_cast<size_t>(rows));
  return s;
}

// First layers read a stack shaped for them; each writes 48 values.
struct FirstShape {
  // Type 4 is absent because its result depends on earlier runs. It has its own test with a
  // history.
  int32_t type;
  int32_t in;        // input_dimension
  // Larger than |in| where padding is part of the stack: 24 values in 4 slots of 8 take 32.
  int32_t stack;     // int16 values per run
};
const FirstShape kFirstShapes[] = {
    {0, 38, 40},      // Fully connected over a dimension that needs padding to 4.
    {0, 36, 36},      // Fully connected over a length that is not whole blocks of 8.
    {1, 24, 32},      // 4 patches of 2 × 3, each padded to 8, 12 nodes each.
    {2, 24, 32},
    {5, 96, 96},      // Two blocks of 48.
};
// Middle layers reading the 48 values.
struct MiddleShape {
  int32_t type;
  int32_t out;
};
// 22 rows: blocks of four and two left over.
const MiddleShape kMiddleShapes[] = {{0, 20}, {0, 22}, {1, 6}, {3, 24}, {5, 24}};

// ---- Small layers worked out by hand.

// |rows| weight rows over their real length, each padded with zeros to |stride|.
std::vector<int8_t> PaddedRows(const std::vector<std::vector<int8_t>>& rows, int32_t stride) {
  // After each row the total is again a multiple of |stride|, so the next row starts in the right
  // place. A row must not be longer than |stride|.
  std::vector<int8_t> w;
  for (const auto& row : rows) {
    w.insert(w.end(), row.begin(), row.end());
    w.resize(w.size() + static_cast<size_t>(stride) - row.size(), 0);
  }
  return w;
}

LayerSpec Dense(bool first, int32_t in, const std::vector<std::vector<int8_t>>& rows,
                std::vector<int32_t> bias, int32_t scale, bool relu) {
  // The output size is the number of rows. An empty |bias| means that the layer has no bias array
  // at all, which is different from biases of zero.
  LayerSpec s;
  s.in = in;
  s.out = static_cast<int32_t>(rows.size());
  s.stride = static_cast<int32_t>(Round(in, first ? 4 : 8));
  s.weights = PaddedRows(rows, s.stride);
  s.biases = !bias.empty();
  s.bias = std::move(bias);
  s.scale = scale;
  s.activation = relu ? 0 : 1;
  return s;
}

// Passes |n| values on unchanged (identity weights, no bias, no ReLU, scale 1).
LayerSpec Copy(bool first, int32_t n) {
  // Except in the last position the values still pass through the int8 clamp, so inputs have to
  // stay within -128 to 127 to come out unchanged.
  std::vector<std::vector<int8_t>> rows(static_cast<size_t>(n), std::vector<int8_t>(n, 0));
  for (int32_t i = 0; i < n; ++i) rows[static_cast<size_t>(i)][static_cast<size_t>(i)] = 1;
  return Dense(first, n, rows, {}, 1, false);
}

LayerSpec Patches(bool first, int32_t type, int8_t patch_rows, int8_t patch_cols, int32_t in,
                  int32_t out, const std::vector<std::vector<int8_t>>& rows,
                  std::vector<int32_t> bias, int32_t scale) {
  // Dense() is given the size of one patch as its input, so row length and padding fit a patch.
  // The real input and output sizes replace it afterwards. Type 1 takes one row per patch and
  // node, types 2 and 4 one per node.
  LayerSpec s = Dense(first, patch_rows * patch_cols, rows, std::move(bias), scale, false);
  s.filter_type = type;
  s.in = in;
  s.out = out;
  s.patch_rows = s.stride_rows = patch_rows;
  s.patch_cols = s.stride_cols = patch_cols;
  return s;
}

LayerSpec ElementWise(int32_t in, int32_t out, std::vector<int8_t> weights,
                      std::vector<int32_t> bias) {
  LayerSpec s;
  s.filter_type = 5;
  s.in = in;
  s.out = out;
  // 4 inputs and 2 outputs give 2 blocks. Weights {1, 2, 3, -1} then pair 1 and 3 with output 0,
  // and 2 and -1 with output 1.
  s.stride = in / out;
  s.weights = std::move(weights);
  s.bias = std::move(bias);
  s.scale = 1;
  s.activation = 1;
  return s;
}

LayerSpec MaxPool(int32_t in, int8_t group, int16_t depth) {
  LayerSpec s;
  s.filter_type = 3;
  s.in = in;
  // |group| vectors of |depth| values collapse into one, so |in| should be a multiple of group ×
  // depth: 8 inputs in pairs of 2-value vectors give 4 outputs.
  s.out = in / group;
  s.patch_rows = s.stride_rows = 1;
  s.patch_cols = s.stride_cols = group;
  s.node_depth = depth;
  s.scale = 1;
  s.biases = false;
  return s;
}

// Each case is the layers under test and a last layer that copies their int8 outputs,
// so the network's outputs are those values; each run feeds one stack.
TEST(MicroNeuralNetTest, HandWorkedLayers) {
  // -10 to 21, which stays inside int8 and so passes through the copying first layer without
  // clamping.
  std::vector<int16_t> ramp(32);
  for (int i = 0; i < 32; ++i) ramp[static_cast<size_t>(i)] = static_cast<int16_t>(i - 10);
  const std::vector<std::vector<int8_t>> kDenseRows = {{1, 2, -1}, {0, -3, 1}, {10, 0, 0}, {-10, 0, 0}};
  const std::vector<int8_t> kOnes(16, 1);
  std::vector<int8_t> alternating(16);
  for (int i = 0; i < 16; ++i) alternating[static_cast<size_t>(i)] = i % 2 == 0 ? 1 : -1;
  struct Case {
    const char* name;
    std::vector<LayerSpec> layers;
    // One stack per run, fed in order to the same state, with the matching entry of |expected|
    // holding the outputs after that run.
    std::vector<std::vector<int16_t>> stacks;
    std::vector<std::vector<int32_t>> expected;
  };
  const Case cases[] = {
      // 100 + 40 - 30 + 10 = 120 → 30; -60 + 30 - 5 = -35 → -8 (truncated toward zero);
      // 1000 → 250 → 127; -1000 → -250 → -128.
      {"fully connected", {Dense(true, 3, kDenseRows, {10, -5, 0, 0}, 4, false)},
       {{100, 20, 30, 0}}, {{30, -8, 127, -128}}},
      {"fully connected with ReLU", {Dense(true, 3, kDenseRows, {10, -5, 0, 0}, 4, true)},
       {{100, 20, 30, 0}}, {{30, 0, 127, 0}}},
      // Two patches of 1 × 2 in slots of 8: (5, 3) and (7, -2). Own weights per patch and
      // node: 5 + 3, 5 - 3; 2 × 7 + 4, 3 × -2 - 4.
      {"locally connected",
       {Patches(true, 1, 1, 2, 4, 4, {{1, 1}, {1, -1}, {2, 0}, {0, 3}}, {0, 0, 4, -4}, 1)},
       {{5, 3, 0, 0, 0, 0, 0, 0, 7, -2, 0, 0, 0, 0, 0, 0}}, {{8, 2, 18, -10}}},
      // Shared weights, patch after patch: 5 + 3 + 1, 5 - 3; 7 - 2 + 1, 7 + 2.
      {"convolution", {Patches(true, 2, 1, 2, 4, 4, {{1, 1}, {1, -1}}, {1, 0}, 1)},
       {{5, 3, 0, 0, 0, 0, 0, 0, 7, -2, 0, 0, 0, 0, 0, 0}}, {{9, 2, 6, 9}}},
      // Node after node, oldest patch first; each run computes only the newest patch
      // (the older slot of the stack is not read) and moves the older result back:
      // (7, -2) gives 6 and 9, then (2, -1) gives 2 and 3.
      {"streaming convolution", {Patches(true, 4, 1, 2, 4, 4, {{1, 1}, {1, -1}}, {1, 0}, 1)},
       {{5, 3, 0, 0, 0, 0, 0, 0, 7, -2, 0, 0, 0, 0, 0, 0},
        {9, 9, 0, 0, 0, 0, 0, 0, 2, -1, 0, 0, 0, 0, 0, 0}},
       {{0, 6, 0, 9}, {6, 2, 9, 3}}},
      // Output j sums inputs j and j + 2: 1 + 10 × 1 + 30 × 3; 2 + 20 × 2 - 40.
      {"element-wise", {ElementWise(4, 2, {1, 2, 3, -1}, {1, 2})}, {{10, 20, 30, 40}},
       {{101, 2}}},
      // After a copying first layer: 10 - 20 + 5 = -5 → -2; 20 - 20 + 3 = 3 → 1.
      {"fully connected, middle",
       {Copy(true, 3), Dense(false, 3, {{1, 1, 1}, {2, 0, -4}}, {0, 3}, 2, false)},
       {{10, -20, 5, 0}}, {{-2, 1}}},
      // Two patches of 4 × 4 over -10 .. 21: the sum of the first is -40 → -10; the
      // alternating sum of the second is 8 × (6 - 7) = -8 → -2.
      {"locally connected, middle",
       {Copy(true, 32), Patches(false, 1, 4, 4, 32, 2, {kOnes, alternating}, {0, 0}, 4)},
       {ramp}, {{-10, -2}}},
      // Vectors of 2 in pairs: max of (1, -5), (3, -7); max of (-1, 4), (0, 2).
      {"max pooling, middle", {Copy(true, 8), MaxPool(8, 2, 2)},
       {{1, -5, 3, -7, -1, 4, 0, 2}}, {{3, -5, 0, 4}}},
      // -10 + 3 × 30 = 80; 2 × 20 + 40 - 2 = 78.
      {"element-wise, middle", {Copy(true, 4), ElementWise(4, 2, {-1, 2, 3, 1}, {0, -2})},
       {{10, 20, 30, 40}}, {{80, 78}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LayerSpec> specs = c.layers;
    const int32_t n = static_cast<int32_t>(c.expected[0].size());
    // A last layer reports 32-bit sums without scaling or clamping. Placing the layers under test
    // before it makes their scaled and clamped int8 values visible.
    specs.push_back(Copy(false, n));
    // Weights and biases are tried at offset 1 as well, since a data file gives no alignment
    // guarantee and the results must not depend on it.
    for (bool odd : {false, true}) {
      Network network(specs, odd);
      MicroNeuralNet* net = MicroNeuralNetCreate(1, network.config(), network.arena());
      ASSERT_NE(net, nullptr);
      // One frame of one channel fits any network input. The test passes its own stacks, so the
      // stacker's real size is not needed.
      FrontendToNNStacker stacker = PlainStacker(0, 0, 1);
      MicroNeuralNetState* state = MicroNeuralNetStateCreate(&stacker, net, network.arena());
      ASSERT_NE(state, nullptr);
      for (size_t run = 0; run < c.stacks.size(); ++run) {
        ASSERT_NE(MicroNeuralNetRun(c.stacks[run].data(), net, state), nullptr);
        EXPECT_EQ(std::vector<int32_t>(state->outputs, state->outputs + n), c.expected[run])
            << "run " << run << (odd ? ", odd addresses" : "");
      }
    }
  }
}

TEST(MicroNeuralNetTest, EveryFilterTypeAtEveryPositionMatchesTheReference) {
  std::mt19937 rng(44);
  for (bool odd : {false, true}) {
    for (const FirstShape& f : kFirstShapes) {
      // -1 stands for no middle layer. Five first shapes, six choices here and two alignments make
      // 60 networks with 5 runs each.
      for (int middle = -1; middle < static_cast<int>(std::size(kMiddleShapes)); ++middle) {
        SCOPED_TRACE("first " + std::to_string(f.type) + " over " + std::to_string(f.in) + " middle " +
                     (middle < 0 ? std::string("none")
                                 : std::to_string(kMiddleShapes[middle].type) + " to " +
                                       std::to_string(kMiddleShapes[middle].out)) +
                     (odd ? " odd" : " aligned"));
        std::vector<LayerSpec> specs;
        specs.push_back(MakeLayer(&rng, f.type, true, f.in, 48));
        int32_t last_in = 48;
        // The middle layer reads the 48 values of the first layer, and the last layer's input
        // follows whatever comes before it, so no delay or window is involved and each run has a
        // result.
        if (middle >= 0) {
          specs.push_back(MakeLayer(&rng, kMiddleShapes[middle].type, false, 48, kMiddleShapes[middle].out));
          last_in = kMiddleShapes[middle].out;
        }
        specs.push_back(MakeLayer(&rng, 0, false, last_in, 4));
        Network network(specs, odd);
        MicroNeuralNet* net = MicroNeuralNetCreate(1, network.config(), network.arena());
        ASSERT_NE(net, nullptr);
        // For a fully connected layer the input size is the real 38 values although the buffer
        // holds 40. For patch layers it counts the padded slots, 32 for 24 features.
        ASSERT_EQ(MicroNeuralNetInputSize(net), f.stack == 40 ? 38 : f.stack);
        FrontendToNNStacker stacker = PlainStacker(0, 0, 1);
        MicroNeuralNetState* state = MicroNeuralNetStateCreate(&stacker, net, network.arena());
        ASSERT_NE(state, nullptr);
        // The full int16 range, which drives many first-layer values into the int8 clamp.
        std::uniform_int_distribution<int> sample(-32768, 32767);
        for (int run = 0; run < 5; ++run) {
          std::vector<int16_t> input(static_cast<size_t>(f.stack));
          for (auto& v : input) v = static_cast<int16_t>(sample(rng));
          ZeroStackPadding(specs[0], &input);
          std::vector<int32_t> x(input.begin(), input.end());
          // Each layer's result becomes the next layer's input. The last one skips scaling, so it
          // is compared as 32-bit sums.
          for (size_t k = 0; k < specs.size(); ++k) {
            x = Reference(specs[k], x, k == 0, k + 1 == specs.size(), 0, nullptr);
          }
          const uint16_t* scores = MicroNeuralNetRun(input.data(), net, state);
          ASSERT_NE(scores, nullptr);
          ASSERT_EQ(std::vector<int32_t>(state->outputs, state->outputs + 4), x);
          // The copying output function keeps the low 16 bits of each sum, so -1 appears as 65535
          // and 70000 as 4464.
          for (int i = 0; i < 4; ++i) EXPECT_EQ(scores[i], static_cast<uint16_t>(x[static_cast<size_t>(i)]));
        }
      }
    }
  }
}

// A streaming convolution computes only the newest patches; fed stacks that move on
// by the stacker step, its history equals the full convolution's.
TEST(MicroNeuralNetTest, StreamingConvolutionShiftsItsHistory) {
  std::mt19937 rng(7);
  // The layer has 4 patches, so these are the smallest shift, half of them, and a full replacement
  // in which no history survives.
  for (int shift : {1, 2, 4}) {
    SCOPED_TRACE(shift);
    std::vector<LayerSpec> specs = {MakeLayer(&rng, 4, true, 24, 48), MakeLayer(&rng, 0, false, 48, 3)};
    Network network(specs, true);
    // The stacker step given at creation becomes the number of new patches per run, which the
    // check on first_layer_shift confirms.
    MicroNeuralNet* net = MicroNeuralNetCreate(shift, network.config(), network.arena());
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->layers[0].first_layer_shift, shift);
    FrontendToNNStacker stacker = PlainStacker(0, 0, 1);
    MicroNeuralNetState* state = MicroNeuralNetStateCreate(&stacker, net, network.arena());
    ASSERT_NE(state, nullptr);
    // 12 nodes × 4 patches, zero at the start like the history of a fresh state.
    std::vector<int32_t> history(48, 0);
    std::uniform_int_distribution<int> sample(-3000, 3000);
    for (int run = 0; run < 8; ++run) {
      std::vector<int16_t> input(32);
      // Stacks are drawn independently of each other. An older patch recomputed from the current
      // stack would therefore differ from the stored one, which exposes a layer that reads more
      // than the newest patches.
      for (auto& v : input) v = static_cast<int16_t>(sample(rng));
      ZeroStackPadding(specs[0], &input);
      std::vector<int32_t> x(input.begin(), input.end());
      x = Reference(specs[0], x, true, false, shift, &history);
      // The second layer reads the whole history, 48 values in node order, so an error in shifting
      // shows up in the outputs.
      x = Reference(specs[1], x, false, true, 0, nullptr);
      ASSERT_NE(MicroNeuralNetRun(input.data(), net, state), nullptr);
      ASSERT_EQ(std::vector<int32_t>(state->outputs, state->outputs + 3), x) << "run " << run;
    }
  }
}

// Delays decimate: a last layer over a window of three first-layer outputs.
TEST(MicroNeuralNetTest, DelaysDecimateAndSlideTheWindow) {
  struct Case {
    // The largest delay gives a result on every third run, when three new outputs have arrived.
    // Delays 1 and 0 behave alike: nothing until the window of three is full at the third run,
    // then a result each time.
    int16_t delay;
    std::vector<bool> produces;  // Per run.
  };
  const Case cases[] = {
      {3, {false, false, true, false, false, true, false, false, true}},
      {1, {false, false, true, true, true, true, true, true, true}},
      {0, {false, false, true, true, true, true, true, true, true}},
  };
  std::mt19937 rng(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay);
    LayerSpec first = MakeLayer(&rng, 0, true, 8, 8);
    // 24 inputs hold three outputs of the 8-wide first layer.
    LayerSpec last = MakeLayer(&rng, 0, false, 24, 2);
    last.delay = c.delay;
    Network network({first, last}, false);
    MicroNeuralNet* net = MicroNeuralNetCreate(1, network.config(), network.arena());
    ASSERT_NE(net, nullptr);
    FrontendToNNStacker stacker = PlainStacker(0, 0, 8);
    MicroNeuralNetState* state = MicroNeuralNetStateCreate(&stacker, net, network.arena());
    ASSERT_NE(state, nullptr);
    // Oldest value first, trimmed to the newest 24. At delay 3 successive windows share nothing,
    // while at delay 1 two thirds of the values carry over.
    std::deque<int32_t> window;
    std::uniform_int_distribution<int> sample(-3000, 3000);
    for (size_t run = 0; run < c.produces.size(); ++run) {
      std::vector<int16_t> input(8);
      for (auto& v : input) v = static_cast<int16_t>(sample(rng));
      const std::vector<int32_t> y = Reference(first, std::vector<int32_t>(input.begin(), input.end()), true, false, 0, nullptr);
      window.insert(window.end(), y.begin(), y.end());
      while (window.size() > 24) window.pop_front();
      const uint16_t* scores = MicroNeuralNetRun(input.data(), net, state);
      // A run without a result returns null. The first layer has still been evaluated and its
      // output kept, so the reference adds to its window on those runs too.
      ASSERT_EQ(scores != nullptr, c.produces[run]) << "run " << run;
      if (scores != nullptr) {
        const std::vector<int32_t> expected = Reference(last, std::vector<int32_t>(window.begin(), window.end()), false, true, 0, nullptr);
        EXPECT_EQ(std::vector<int32_t>(state->outputs, state->outputs + 2), expected) << "run " << run;
      }
    }
    // A delay of 0 counts as one frame per output, the same as 1.
    EXPECT_EQ(MicroNeuralNetFramesPerOutput(net), std::max<int>(1, c.delay));
  }
}

TEST(MicroNeuralNetTest, ResetStartsOver) {
  std::mt19937 rng(5);
  LayerSpec first = MakeLayer(&rng, 0, true, 8, 8);
  LayerSpec last = MakeLayer(&rng, 0, false, 24, 2);
  last.delay = 1;
  Network network({first, last}, false);
  MicroNeuralNet* net = MicroNeuralNetCreate(1, network.config(), network.arena());
  ASSERT_NE(net, nullptr);
  FrontendToNNStacker stacker = PlainStacker(0, 0, 8);
  MicroNeuralNetState* state = MicroNeuralNetStateCreate(&stacker, net, network.arena());
  ASSERT_NE(state, nullptr);
  const std::vector<int16_t> input(8, 100);
  std::vector<int32_t> first_pass;
  // The window fills on the third run, which is the first to write outputs. The earlier returns
  // are null and are ignored here.
  for (int run = 0; run < 3; ++run) MicroNeuralNetRun(input.data(), net, state);
  // Copied out before the reset, because state->outputs is overwritten by later runs.
  first_pass.assign(state->outputs, state->outputs + 2);
  MicroNeuralNetStateReset(net, state);
  // Two null results show that the window counts from empty again. Without a working reset the
  // delay of 1 would give a result at once. The third run then has to repeat the first pass.
  EXPECT_EQ(MicroNeuralNetRun(input.data(), net, state), nullptr);
  EXPECT_EQ(MicroNeuralNetRun(input.data(), net, state), nullptr);
  ASSERT_NE(MicroNeuralNetRun(input.data(), net, state), nullptr);
  EXPECT_EQ(std::vector<int32_t>(state->outputs, state->outputs + 2), first_pass);
}

// Every refusal, from data that is otherwise a valid 2-layer network.
TEST(MicroNeuralNetTest, RefusesMalformedNetworks) {
  struct Case {
    const char* name;
    // Changes the configs after Network has built them and before creation, so each case breaks
    // one aspect of a network that was valid.
    std::function<void(Network*)> damage;
    int32_t stacker_step;
    // Creation looks at each layer by itself and at the stacker step. The fit between one layer's
    // output and the next layer's input, and the initial delay, are refused when the state is
    // created.
    bool at_state;  // Refused by MicroNeuralNetStateCreate, not MicroNeuralNetCreate.
    // The complete stderr text. Two cases expect it empty because those model types are refused
    // without a message.
    std::string message;
  };
  const Case cases[] = {
      {"model type", [](Network* n) { n->config()->model_type = 7; }, 1, false, "Invalid model type:7\n"},
      {"model type 2", [](Network* n) { n->config()->model_type = 2; }, 1, false, ""},
      {"engine network with 3 layers", [](Network* n) { n->config()->model_type = 1; n->config()->num_layers = 3; }, 1, false,
       "speech/micro/nn/structs_alloc:153 CHECK_UINT_EQ(config->num_layers, 2)\nconfig->num_layers=3\n2=2\n"},
      {"engine network with 2 layers fails as a failed load", [](Network* n) { n->config()->model_type = 1; }, 1, false, ""},
      {"one layer", [](Network* n) { n->config()->num_layers = 1; }, 1, false,
       "A network of 1 layers is not handled; it needs at least 2\n"},
      {"output function", [](Network* n) { n->config()->output_function = 5; }, 1, false,
       "Unknown network output function 5\n"},
      {"delay with a stacker step", [](Network* n) { n->layer(1)->delay_before_output = 2; }, 2, false,
       "Layer 1 requires a delay_before_output, but this is only supported with stacker_step of 1\n"},
      {"negative delay", [](Network* n) { n->layer(1)->delay_before_output = -1; }, 1, false,
       "Layer 1 has a negative delay_before_output\n"},
      {"bytes per weight", [](Network* n) { n->layer(0)->bytes_per_weight = 3; }, 1, false,
       "Invalid bytes_per_weight: 3 is not a nice power of two.\n"},
      {"negative stride", [](Network* n) { n->layer(0)->weights_stride = -8; }, 1, false,
       "Layer 0 has a negative weights_stride\n"},
      {"pooling first", [](Network* n) { n->layer(0)->filter_type = 3; }, 1, false,
       "Layer 0 has filter type 3, which is not evaluated at its position\n"},
      {"patches last", [](Network* n) { n->layer(1)->filter_type = 1; n->layer(1)->patch_info = {1, 8, 1, 8, 0}; }, 1, false,
       "Layer 1 has filter type 1, which is not evaluated at its position\n"},
      {"unknown filter type", [](Network* n) { n->layer(0)->filter_type = 9; }, 1, false,
       "Layer 0 has filter type 9, which is not evaluated at its position\n"},
      {"convolution without biases", [](Network* n) { n->layer(0)->filter_type = 2; n->layer(0)->patch_info = {2, 4, 2, 4, 0}; n->layer(0)->biases = nullptr; }, 1, false,
       "Layer 0 of filter type 2 needs biases\n"},
      {"patch of zero size", [](Network* n) { n->layer(0)->filter_type = 1; n->layer(0)->patch_info = {0, 4, 0, 4, 0}; }, 1, false,
       "Layer 0 has a patch shape that divides by zero\n"},
      {"patch larger than the input", [](Network* n) { n->layer(0)->filter_type = 1; n->layer(0)->patch_info = {4, 4, 4, 4, 0}; }, 1, false,
       "Layer 0 has a patch shape that divides by zero\n"},
      {"streaming shift beyond the patches", [](Network* n) { n->layer(0)->filter_type = 4; n->layer(0)->patch_info = {2, 4, 2, 4, 0}; }, 2, false,
       "Layer 0 shifts by 2 patches, more than its 1 patches\n"},
      {"first scale 0", [](Network* n) { n->layer(0)->output_scale = 0; }, 1, false, "Layer 0 has output_scale 0\n"},
      {"last scale 0 under softmax", [](Network* n) { n->layer(1)->output_scale = 0; n->config()->output_function = 1; }, 1, false,
       "Layer 1 has output_scale 0\n"},
      {"weights too short", [](Network* n) { n->layer(0)->weights_size = 40; }, 1, false, "Layer 0 reaches past its weights\n"},
      {"row stride past the weights", [](Network* n) { n->layer(0)->weights_stride = 16; }, 1, false, "Layer 0 reaches past its weights\n"},
      {"biases too short", [](Network* n) { n->layer(1)->biases_size = 1; n->layer(1)->output_dimension = 9; }, 1, false,
       "Layer 1 reaches past its biases\n"},
      {"element-wise past its input", [](Network* n) { n->layer(0)->filter_type = 5; n->layer(0)->weights_stride = 2; }, 1, false,
       "Layer 0 reaches past its input\n"},
      {"wider than the next input", [](Network* n) { n->layer(1)->input_dimension = 4; n->layer(1)->weights_stride = 8; }, 1, true,
       "Layer index 0 has an output dimension 8, which is greater than the input dimension 4 of the subsequent layer\n"},
      {"not a divisor", [](Network* n) { n->layer(1)->input_dimension = 12; n->layer(1)->weights_stride = 16; }, 1, true,
       "Layer index 0's output dimension (8) is not a divisor of the subsequent layer's input dimension (12)\n"},
      {"window shorter than the delay", [](Network* n) { n->layer(1)->input_dimension = 16; n->layer(1)->weights_stride = 16; n->layer(1)->delay_before_output = 3; }, 1, true,
       "Layer index 1's input window of 16 values cannot hold 3 outputs of 8 values\n"},
      {"initial delay", [](Network* n) { n->layer(0)->delay_before_output = 3; }, 1, true,
       "Invalid initial delay generated - invalid stacker config?\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeded again for each case, so they all start from the same network and do not depend on the
    // order of the table.
    std::mt19937 rng(1);
    LayerSpec first = MakeLayer(&rng, 0, true, 8, 8);
    // MakeLayer may have drawn no biases. Forcing them on makes the bias checks apply in each
    // case.
    first.biases = true;
    LayerSpec last = MakeLayer(&rng, 0, false, 8, 8);
    // Twice what 8 rows of 8 need, the rest zero. Cases that widen the rows to 16 then have enough
    // weights (8 × 16 = 128) and get as far as the check they are meant to hit, not the one on
    // weight size.
    last.weights.resize(16 * 8);
    last.stride = 8;
    last.biases = true;
    Network network({first, last}, true);
    c.damage(&network);
    MicroNeuralNet* net = nullptr;
    MicroNeuralNetState* state = nullptr;
    FrontendToNNStacker stacker = PlainStacker(0, 0, 8);
    const std::string err = test::CaptureStderr([&] {
      net = MicroNeuralNetCreate(c.stacker_step, network.config(), network.arena());
      if (net != nullptr) state = MicroNeuralNetStateCreate(&stacker, net, network.arena());
    });
    EXPECT_EQ(err, c.message);
    // The pair of checks pins down the stage: a case refused by the state still has a network, and
    // one refused earlier has neither.
    EXPECT_EQ(net != nullptr, c.at_state);
    EXPECT_EQ(state, nullptr);
  }
}

TEST(MicroNeuralNetTest, StackMustFitTheNetworkInput) {
  std::mt19937 rng(2);
  Network network({MakeLayer(&rng, 0, true, 8, 8), MakeLayer(&rng, 0, false, 8, 2)}, false);
  MicroNeuralNet* net = MicroNeuralNetCreate(1, network.config(), network.arena());
  ASSERT_NE(net, nullptr);
  // One frame of left context and the current one make 2 × 8 = 16 values for a network that reads
  // 8.
  FrontendToNNStacker stacker = PlainStacker(1, 0, 8);
  const std::string err = test::CaptureStderr(
      [&] { EXPECT_EQ(MicroNeuralNetStateCreate(&stacker, net, network.arena()), nullptr); });
  EXPECT_EQ(err, "Stacked input of 16 values does not fit the network input of 8 values\n");
}

// Random geometries, valid or not: each is refused with a message or runs.
TEST(MicroNeuralNetTest, RandomGeometriesFailCleanlyOrRun) {
  std::mt19937 rng(2024);
  int built = 0;
  for (int trial = 0; trial < 300; ++trial) {
    // Two to four layers.
    const int layers = 2 + static_cast<int>(rng() % 3);
    std::vector<LayerSpec> specs;
    // Two trials in three are built to be plausible, so that many reach MicroNeuralNetRun. The
    // rest have arbitrary fields and mostly exercise the refusals.
    const bool well_formed = trial % 3 != 0;
    for (int k = 0; k < layers; ++k) {
      LayerSpec s;
      if (well_formed) {
        const bool first = k == 0;
        const bool last = k == layers - 1;
        // A later layer reads one or two outputs of the layer before it, so windows over several
        // runs occur too. A damaged output size of that layer carries over into this one.
        const int32_t in = first ? 8 * static_cast<int32_t>(1 + rng() % 4)
                                 : specs.back().out * static_cast<int32_t>(1 + rng() % 2);
        static const int32_t kFirst[] = {0, 1, 2, 4, 5};
        static const int32_t kMiddle[] = {0, 5};
        const int32_t type = last ? 0 : first ? kFirst[rng() % 5] : kMiddle[rng() % 2];
        int32_t out = last ? 1 + static_cast<int32_t>(rng() % 5) : in;
        // Patches of a first layer hold 6 values and get 3 nodes each. An input of 32 is cut to
        // 30, which makes 5 patches and 15 outputs.
        if (type == 1 || type == 2 || type == 4) out = in / 6 * 3;
        if (type == 5) out = in / 2;
        s = MakeLayer(&rng, type, first, type == 1 || type == 2 || type == 4 ? in / 6 * 6 : in, out);
        if (type == 1 || type == 2 || type == 4) s.in = in / 6 * 6;
        s.delay = static_cast<int16_t>(rng() % 3);
        // About one layer in four gets a size that no longer agrees with its arrays or neighbours.
        // Some of these networks are still valid, for example when a halved bias array is not in
        // use.
        if (rng() % 4 == 0) {
          // One damaged field.
          switch (rng() % 5) {
            case 0: s.in += 1 + static_cast<int32_t>(rng() % 9); break;
            case 1: s.out += 1 + static_cast<int32_t>(rng() % 9); break;
            case 2: s.stride += 1 + static_cast<int32_t>(rng() % 9); break;
            case 3: s.weights.resize(s.weights.size() / 2); break;
            case 4: s.bias.resize(s.bias.size() / 2); break;
          }
        }
        specs.push_back(s);
        continue;
      }
      // Includes 6, which is not a type the reference knows, and small shape fields that are often
      // zero, to reach the checks on division.
      s.filter_type = static_cast<int32_t>(rng() % 7);
      // The last layer is mostly fully connected, because a patch type there is refused and would
      // hide the other checks.
      if (k == layers - 1 && rng() % 4 != 0) s.filter_type = 0;
      s.in = static_cast<int32_t>(rng() % 40);
      s.out = static_cast<int32_t>(rng() % 40);
      // Half of the later layers get an input that is a multiple of the previous output, so that
      // some networks pass the check on divisors.
      if (k > 0 && rng() % 2 == 0) s.in = specs.back().out * static_cast<int32_t>(1 + rng() % 3);
      s.stride = static_cast<int32_t>(rng() % 48);
      s.patch_rows = static_cast<int8_t>(rng() % 5);
      s.patch_cols = static_cast<int8_t>(rng() % 5);
      s.stride_rows = static_cast<int8_t>(rng() % 5);
      s.stride_cols = static_cast<int8_t>(rng() % 5);
      s.node_depth = static_cast<int16_t>(rng() % 4);
      s.delay = static_cast<int16_t>(rng() % 4);
      s.scale = static_cast<int32_t>(rng() % 4);
      s.biases = rng() % 3 != 0;
      s.weights = RandomWeights(&rng, rng() % 600);
      s.bias = RandomBiases(&rng, rng() % 50);
      specs.push_back(s);
    }
    // Arbitrary networks may draw output function 5, which is refused; plausible ones stay within
    // 0 to 4. Alignment alternates from trial to trial.
    Network network(specs, trial % 2 == 1, well_formed ? static_cast<int32_t>(rng() % 5) : static_cast<int32_t>(rng() % 6));
    FrontendToNNStacker stacker = well_formed ? PlainStacker(0, 0, 1) : PlainStacker(static_cast<int16_t>(rng() % 3), static_cast<int16_t>(rng() % 3), static_cast<int32_t>(1 + rng() % 8));
    MicroNeuralNet* net = nullptr;
    MicroNeuralNetState* state = nullptr;
    const std::string err = test::CaptureStderr([&] {
      // Plausible networks keep a stacker step of 1, since their random delays would be refused
      // with a larger one.
      net = MicroNeuralNetCreate(well_formed ? 1 : 1 + static_cast<int32_t>(rng() % 2), network.config(), network.arena());
      if (net != nullptr) state = MicroNeuralNetStateCreate(&stacker, net, network.arena());
    });
    if (state == nullptr) {
      // A refusal has to say why. The silent ones belong to model types that are not used here.
      EXPECT_FALSE(err.empty()) << "trial " << trial;
      continue;
    }
    ++built;
    // Rounded up to whole groups of 4 values, the same padding that lets 38 inputs be fed from a
    // buffer of 40.
    std::vector<int16_t> input(static_cast<size_t>(Round(MicroNeuralNetInputSize(net), 4)));
    // Outputs are not compared. The runs are there so that a read or write outside a block shows
    // up under a memory checker, and 200 of them take windows and delays through many rounds.
    for (int run = 0; run < 200; ++run) {
      for (auto& v : input) v = static_cast<int16_t>(rng());
      MicroNeuralNetRun(input.data(), net, state);
    }
  }
  // Guards against the test passing without running anything, should nearly all geometries come to
  // be refused.
  EXPECT_GT(built, 50);
}

}  // namespace
}  // namespace micro
}  // namespace speech
