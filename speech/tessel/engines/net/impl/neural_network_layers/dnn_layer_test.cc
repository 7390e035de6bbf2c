/*
 * Checks the float and 8-bit dense layers against an Eigen reference, against each other, and
 * against their own results at other shard counts and weight layouts. A layer test fills a
 * configuration with FillDnn, builds the layer through Create, hands over input buffers by
 * connection id, lets RunFrames or direct ComputeStage calls do the work and then reads the output
 * buffer. Inputs have to be set before the first stage runs, and the tests keep the buffers alive
 * until the run is over. Other tests call the shard split and the row activations directly, or
 * give Create configurations it has to refuse. Generators have fixed seeds, so a failing case can
 * be repeated.
 */
#include "speech/tessel/engines/net/impl/neural_network_layers/dnn_layer.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/dnn_test_util.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/row_activations.h"
#include "speech/tessel/engines/net/impl/neural_network_layers/shard_split.h"
#include "speech/tessel/utils/quantization_utils.h"

namespace tessel {
namespace {

using test_util::FillDnn;
using test_util::RandomBuffer;
using test_util::RunFrames;
using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The expected output row: biases + sum of x W over connections, then the activation.
Eigen::VectorXf Reference(const DnnLayerConfig& d, const std::vector<const float*>& inputs) {
  Eigen::VectorXf y = Eigen::Map<const Eigen::VectorXf>(d.biases, d.n_outputs);
  for (size_t c = 0; c < inputs.size(); ++c) {
    const WeightMatrix& m = *d.weight_matrices[c];
    Eigen::Map<const Eigen::VectorXf> x(inputs[c], d.n_inputs);
    // A transposed matrix holds one row of n_inputs weights per output and multiplies x as it
    // stands. The other layout holds one row of n_outputs weights per input and has to be turned
    // first. Both branches add a vector of n_outputs values.
    if (m.layout == LAYOUT_TRANSPOSED) {
      y += Eigen::Map<const RowMatrix>(m.values<float>(), d.n_outputs, d.n_inputs) * x;
    } else {
      y += Eigen::Map<const RowMatrix>(m.values<float>(), d.n_inputs, d.n_outputs).transpose() *
           x;
    }
  }
  switch (d.activation) {
    case RECTIFIED_LINEAR:
      return y.cwiseMax(0.0f);
    case SIGMOID:
      return y.unaryExpr([](float v) { return 1.0f / (1.0f + std::exp(-v)); });
    case TANH:
      return y.array().tanh();
    case LOG_SOFTMAX:
    case SOFTMAX: {
      // Taking the maximum out before exp keeps every exponent at or below 0, so large sums cannot
      // overflow. For y = 1, 2, 3 the shifted exponentials add up to about 1.503, norm is 3 +
      // 0.408 = 3.408, and the log values are about -2.408, -1.408 and -0.408.
      const float mx = y.maxCoeff();
      const float norm = mx + std::log((y.array() - mx).exp().sum());
      Eigen::VectorXf out = y.array() - norm;
      return d.activation == SOFTMAX ? Eigen::VectorXf(out.array().exp()) : out;
    }
    // LINEAR ends here, as does an activation without a case: the sum is returned unchanged.
    default:
      return y;
  }
}

// Follows the shards in order and requires each non-empty range to start where the last one ended.
// Together with the final total this rules out gaps and overlaps, also with no units at all and
// with more shards than units.
TEST(ShardSplitTest, CoversEveryUnitOnce) {
  for (int n = 0; n < 12; ++n) {
    for (int shards = 1; shards < 15; ++shards) {
      int next = 0;
      for (int s = 0; s < shards; ++s) {
        ShardRange r = SplitShard(n, s, shards);
        // The begin of an empty range is left unchecked; callers have to look at count first.
        if (r.count == 0) continue;
        EXPECT_EQ(r.begin, next);
        next += r.count;
      }
      EXPECT_EQ(next, n);
    }
  }
  // Ten units over four shards leave a remainder of two, which goes to the first shards, so shard
  // 1 begins at 3 and shard 3 at 3 + 3 + 2 = 8.
  EXPECT_EQ(SplitShard(10, 1, 4).begin, 3);  // 3, 3, 2, 2
  EXPECT_EQ(SplitShard(10, 3, 4).begin, 8);
}

TEST(FloatDnnLayerTest, MatchesEigenForEveryActivationAndLayout) {
  std::mt19937 rng(1);
  const int frames = 2, batch = 3;
  const std::vector<int32_t> active = {1, 1, 1};
  for (int32_t activation : {LINEAR, RECTIFIED_LINEAR, LOG_SOFTMAX, SIGMOID, TANH, SOFTMAX}) {
    for (int32_t layout : {LAYOUT_INPUT_MAJOR, LAYOUT_TRANSPOSED}) {
      for (int connections : {1, 3}) {
        // The last digit of the trace number is the connection count, the digit before it the
        // layout, and what precedes them the activation.
        SCOPED_TRACE(activation * 100 + layout * 10 + connections);
        DnnLayerConfig config;
        FillDnn(&config, &rng, 7, 9, connections, activation, TYPE_FLOAT, layout);
        auto layer = FloatDnnLayer::Create(config, batch, {}, 0, frames, 4);
        ASSERT_NE(layer, nullptr);
        // Linear and rectified outputs are finished within the first stage. The other activations
        // need a second one, which RunFrames starts only after all shards have finished the first;
        // a softmax, for one, needs the complete row of sums.
        EXPECT_EQ(layer->GetNumStages(),
                  activation == LINEAR || activation == RECTIFIED_LINEAR ? 1 : 2);
        // Growing the outer vector moves the inner ones, and a moved std::vector keeps its heap
        // block, so the pointers already given to SetInput stay valid.
        std::vector<std::vector<float>> inputs;
        for (int c = 0; c < connections; ++c) {
          inputs.push_back(RandomBuffer(&rng, frames * batch * 7));
          layer->SetInput(inputs.back().data(), c);
        }
        ASSERT_TRUE(layer->AllInputsReady());
        RunFrames(layer.get(), frames, batch, active, 2);
        for (int f = 0; f < frames; ++f) {
          for (int r = 0; r < batch; ++r) {
            std::vector<const float*> x;
            // Frames lie one after another, each with batch rows of 7 inputs. Row 2 of frame 1
            // starts at (1 * 3 + 2) * 7 = 35.
            for (auto& in : inputs) x.push_back(in.data() + (f * batch + r) * 7);
            Eigen::VectorXf expected = Reference(config, x);
            const float* got = layer->OutputAtFrame(f) + r * 9;
            // The tolerance is absolute for expected values up to 1 in size and relative above
            // that, since rounding error grows with the size of the sum.
            for (int j = 0; j < 9; ++j)
              EXPECT_NEAR(got[j], expected[j], 1e-5f * std::max(1.0f, std::fabs(expected[j])));
          }
        }
      }
    }
  }
}

// Takes the run with one shard as the reference and asks for identical bits at the other counts,
// so the way units are grouped for vector code must not change the order or kind of float
// operations. Row 2 is inactive and is compared as well.
TEST(FloatDnnLayerTest, EveryShardCountGivesTheSameBits) {
  std::mt19937 rng(2);
  for (int32_t activation : {RECTIFIED_LINEAR, SOFTMAX, TANH}) {
    for (int32_t layout : {LAYOUT_INPUT_MAJOR, LAYOUT_TRANSPOSED}) {
      DnnLayerConfig config;
      FillDnn(&config, &rng, 33, 11, 2, activation, TYPE_FLOAT, layout);
      std::vector<float> in0 = RandomBuffer(&rng, 4 * 33), in1 = RandomBuffer(&rng, 4 * 33);
      std::vector<float> reference;
      // There are 11 outputs, so the last two counts, 12 and 13, leave some shards without an
      // output unit.
      for (int shards = 1; shards <= 11 + 2; ++shards) {
        // A new layer for each count keeps values left in the output buffer by an earlier run out
        // of the comparison.
        auto layer = FloatDnnLayer::Create(config, 4, {}, 0, 1, 0);
        ASSERT_NE(layer, nullptr);
        layer->SetInput(in0.data(), 0);
        layer->SetInput(in1.data(), 1);
        RunFrames(layer.get(), 1, 4, {1, 1, 0, 1}, shards);
        std::vector<float> out(layer->GetOutput(), layer->GetOutput() + 4 * 11);
        if (shards == 1) {
          reference = out;
        } else {
          // Comparing memory is stricter than comparing floats: 0 and -0 count as different here.
          // The factor 4 is the size of a float.
          EXPECT_EQ(0, memcmp(out.data(), reference.data(), out.size() * 4)) << shards;
        }
      }
    }
  }
}

// A record whose matrices are stored transposed gives the bits of the same weights
// stored input-major (the layer reads a transposed matrix through an input-major copy
// made when it is built), at batch counts that leave single rows and over shard
// windows that start and end inside a vector of four outputs.
TEST(FloatDnnLayerTest, TransposedWeightsGiveTheBitsOfInputMajorOnes) {
  std::mt19937 rng(3);
  const int n_in = 37, n_out = 23;
  for (int batch : {1, 2, 3, 5}) {
    DnnLayerConfig input_major, transposed;
    FillDnn(&input_major, &rng, n_in, n_out, 2, LINEAR, TYPE_FLOAT, LAYOUT_INPUT_MAJOR);
    FillDnn(&transposed, &rng, n_in, n_out, 2, LINEAR, TYPE_FLOAT, LAYOUT_TRANSPOSED);
    // FillDnn drew separate random biases and weights for the two records. Both have to be made
    // equal before the outputs can be compared bit for bit.
    std::copy_n(input_major.biases, n_out, transposed.biases);
    for (int c = 0; c < 2; ++c) {
      const float* w = input_major.weight_matrices[c]->values<float>();
      float* t = transposed.weight_matrices[c]->mutable_values<float>();
      // Input k and output j swap places in the index. For k = 2 and j = 3 the weight at 2 * 23 +
      // 3 = 49 goes to 3 * 37 + 2 = 113.
      for (int k = 0; k < n_in; ++k)
        for (int j = 0; j < n_out; ++j) t[j * n_in + k] = w[k * n_out + j];
    }
    std::vector<float> in0 = RandomBuffer(&rng, batch * n_in);
    std::vector<float> in1 = RandomBuffer(&rng, batch * n_in);
    const std::vector<int32_t> active(batch, 1);
    // The 23 outputs do not divide evenly by 3 or 5. With the remainder going to the first shards,
    // five shards take 5, 5, 5, 4 and 4 units, so windows begin at 5, 10, 15 and 19, none of them
    // a multiple of four.
    for (int shards : {1, 3, 5}) {
      SCOPED_TRACE(::testing::Message() << "batch " << batch << " shards " << shards);
      std::vector<float> out[2];
      for (int layout = 0; layout < 2; ++layout) {
        auto layer = FloatDnnLayer::Create(layout ? transposed : input_major, batch, {}, 0, 1, 0);
        ASSERT_NE(layer, nullptr);
        layer->SetInput(in0.data(), 0);
        layer->SetInput(in1.data(), 1);
        RunFrames(layer.get(), 1, batch, active, shards);
        out[layout].assign(layer->GetOutput(), layer->GetOutput() + batch * n_out);
      }
      EXPECT_EQ(0, memcmp(out[0].data(), out[1].data(), out[0].size() * 4));
    }
  }
}

TEST(DnnRowOperationsTest, ClampsAndNormalisation) {
  float values[] = {100, 30, -100, -30};
  const int32_t active[] = {1};
  float sig[4], th[4];
  memcpy(sig, values, sizeof(values));
  memcpy(th, values, sizeof(values));
  ApplySigmoid(1, active, 0, 1, 0, 4, 1, sig);
  ApplyTanh(1, active, 0, 1, 0, 4, 1, th);
  EXPECT_EQ(sig[0], sig[1]);
  // Without a limit on the input, the sigmoid of -100 would be about 4e-44 and that of -30 about
  // 9e-14. Equal results therefore show that both inputs are held at the same bound, no further
  // from 0 than -30.
  EXPECT_EQ(sig[2], sig[3]);
  EXPECT_EQ(th[2], th[3]);
  EXPECT_EQ(th[0], th[1]);
  float rows[] = {1, 2, 3, -1, 0, 9, 4, 4, 4};
  const int32_t three[] = {1, 1, 1};
  float scratch[9];
  float soft[9];
  memcpy(soft, rows, sizeof(rows));
  // With true the rows become probabilities, which is why each must add up to 1; with false, as in
  // the next call, they stay logarithms.
  ApplyLogSoftmax(3, three, 0, 1, 0, 3, 3, soft, true, scratch);
  float log_soft[9];
  memcpy(log_soft, rows, sizeof(rows));
  // Here shards divide the rows and not the units, because a row can only be normalised as a
  // whole. Of three rows, shard 1 of 2 gets just the last.
  ApplyLogSoftmax(3, three, 1, 2, 0, 3, 3, log_soft, false, scratch);  // Shard 1 of 2.
  for (int r = 0; r < 3; ++r) {
    EXPECT_NEAR(soft[3 * r] + soft[3 * r + 1] + soft[3 * r + 2], 1.0f, 1e-6f);
  }
  EXPECT_EQ(log_soft[0], 1);  // Row 0 belongs to shard 0: untouched.
  // Logarithms of probabilities cannot be above 0. Row 2 holds 4, 4, 4 beforehand and should
  // become about -1.0986 throughout, the logarithm of one third, so a row left untouched would
  // fail.
  for (int r = 2; r < 3; ++r)
    EXPECT_LE(std::max({log_soft[3 * r], log_soft[3 * r + 1], log_soft[3 * r + 2]}), 0.0f);
}

TEST(FloatDnnLayerTest, InactiveRowsGetNoBiasesAndNoSecondStage) {
  std::mt19937 rng(3);
  for (int32_t activation : {SIGMOID, RECTIFIED_LINEAR}) {
    DnnLayerConfig config;
    FillDnn(&config, &rng, 2, 3, 1, activation, TYPE_FLOAT, 0);
    auto layer = FloatDnnLayer::Create(config, 2, {}, 0, 1, 0);
    ASSERT_NE(layer, nullptr);
    // The float layer's product is not given the active flags, so a zero input is what keeps the
    // inactive row free of contributions.
    std::vector<float> input = {0.5f, -0.5f, 0, 0};  // The inactive row's input is 0.
    layer->SetInput(input.data(), 0);
    // The fill makes any write to the inactive row visible. Added biases would move -5, and the
    // sigmoid would turn it into about 0.0067.
    std::fill(layer->GetOutput(), layer->GetOutput() + 6, -5.0f);
    RunFrames(layer.get(), 1, 2, {1, 0}, 3);
    for (int j = 0; j < 3; ++j) {
      // No biases, no sigmoid; the rectifier still clamps.
      EXPECT_EQ(layer->GetOutput()[3 + j], activation == RECTIFIED_LINEAR ? 0.0f : -5.0f);
    }
  }
}

// A zero input has to be coded so that its product is exactly 0 under both quantization types,
// hence the exact comparison with the biases.
TEST(QuantizedDnnLayerTest, ZeroInputGivesTheBiasesAndOnlyTheLastShardWorks) {
  std::mt19937 rng(4);
  for (int32_t q : {1, 2}) {
    DnnLayerConfig config;
    FillDnn(&config, &rng, 5, 4, 2, LINEAR, TYPE_UINT8, 0, q);
    auto layer = QuantizedDnnLayer::Create(config, 2, {}, 0, 1, 0);
    ASSERT_NE(layer, nullptr);
    std::vector<float> zeros(10, 0.0f), ones(10, 1.0f);
    layer->SetInput(zeros.data(), 0);
    layer->SetInput(zeros.data(), 1);
    RunFrames(layer.get(), 1, 2, {1, 1}, 1);
    for (int r = 0; r < 2; ++r)
      for (int j = 0; j < 4; ++j) EXPECT_EQ(layer->GetOutput()[r * 4 + j], config.biases[j]);
    layer->SetInput(ones.data(), 0);
    std::fill(layer->GetOutput(), layer->GetOutput() + 8, 7.0f);
    // Shards 0 to 2 of 4 must return without writing, which the value 7 shows. The call for shard
    // 3 below then does the work for all units.
    for (int s = 0; s < 3; ++s) layer->ComputeStage(0, 2, std::vector<int32_t>{1, 1}.data(), s, 4, 0, nullptr);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(layer->GetOutput()[i], 7.0f);
    layer->ComputeStage(0, 2, std::vector<int32_t>{1, 1}.data(), 3, 4, 0, nullptr);
    EXPECT_NE(layer->GetOutput()[0], 7.0f);
  }
}

// The float layer gets the decoded weights and the same biases, so apart from float rounding the
// two outputs differ only through the 8-bit coding of the inputs. That difference can be bounded.
TEST(QuantizedDnnLayerTest, NearTheFloatLayerOnDequantizedWeights) {
  std::mt19937 rng(5);
  const int n_in = 24, n_out = 10, batch = 3;
  for (int32_t q : {1, 2}) {
    for (int32_t layout : {0, 1}) {
      DnnLayerConfig quantized, dequantized;
      FillDnn(&quantized, &rng, n_in, n_out, 2, RECTIFIED_LINEAR, TYPE_UINT8, layout, q);
      FillDnn(&dequantized, &rng, n_in, n_out, 2, RECTIFIED_LINEAR, TYPE_FLOAT, layout);
      memcpy(dequantized.biases, quantized.biases, n_out * 4);
      float max_weight = 0;
      for (int c = 0; c < 2; ++c) {
        const WeightMatrix& m = *quantized.weight_matrices[c];
        WeightMatrix& f = *dequantized.weight_matrices[c];
        DequantizeValues(m.values<uint8_t>(), n_in * n_out, f.mutable_values<float>(), q,
                         m.range_min, m.range_max);
        // The largest weight over both connections limits how much an input's coding error can
        // grow in the product.
        for (int i = 0; i < n_in * n_out; ++i)
          max_weight = std::max(max_weight, std::fabs(f.values<float>()[i]));
      }
      auto q_layer = QuantizedDnnLayer::Create(quantized, batch, {}, 0, 1, 0);
      auto f_layer = FloatDnnLayer::Create(dequantized, batch, {}, 0, 1, 0);
      ASSERT_NE(q_layer, nullptr);
      ASSERT_NE(f_layer, nullptr);
      std::vector<float> in0 = RandomBuffer(&rng, batch * n_in);
      std::vector<float> in1 = RandomBuffer(&rng, batch * n_in);
      for (NeuralNetworkLayer* l : {static_cast<NeuralNetworkLayer*>(q_layer.get()),
                                    static_cast<NeuralNetworkLayer*>(f_layer.get())}) {
        l->SetInput(in0.data(), 0);
        l->SetInput(in1.data(), 1);
        RunFrames(l, 1, batch, {1, 1, 1}, 2);
      }
      // Inputs lie in [-1, 1]: each is coded within half a step; two connections.
      const float step = 2.0f / (q == 1 ? 255 : 127);
      // Each output adds 2 * 24 products, and each may be off by half a step times the largest
      // weight. For type 1 that is 48 / 255, about 0.19 times max_weight; for type 2 it is 48 /
      // 127, about 0.38 times. The rectifier cannot widen a difference. The last two terms leave
      // room for rounding.
      const float bound = 2 * n_in * (step / 2) * max_weight * 1.01f + 1e-4f;
      for (int i = 0; i < batch * n_out; ++i)
        EXPECT_NEAR(q_layer->GetOutput()[i], f_layer->GetOutput()[i], bound);
    }
  }
}

// A configuration the layers refuse, with the text of the refusal.
TEST(DnnLayerCreateTest, RefusalsAreLoggedAndCreateFails) {
  // Each case starts from a valid record and breaks one thing through change. A null change leaves
  // the record intact and selects a negative batch size instead. The weight type decides which
  // layer class is asked to build it.
  struct Case {
    const char* name;
    int32_t weight_type;
    std::function<void(DnnLayerConfig*)> change;
    const char* message;
  } cases[] = {
      {"version 1", TYPE_FLOAT, [](DnnLayerConfig* d) { d->version = 1; },
       "Check failed: config_.version > 1"},
      {"8-bit matrix in a float layer", TYPE_FLOAT,
       [](DnnLayerConfig* d) { d->weight_matrices[0]->storage_type_ = TYPE_UINT8; },
       "Check failed: weight_matrices->storage_type_ == 0 (1 vs. 0)"},
      {"float matrix in an 8-bit layer", TYPE_UINT8,
       [](DnnLayerConfig* d) { d->weight_matrices[1]->storage_type_ = TYPE_FLOAT; },
       "Check failed: weight_matrices->storage_type_ == 1 (0 vs. 1)"},
      {"quantization type 0", TYPE_UINT8,
       [](DnnLayerConfig* d) { d->weight_matrices[0]->quantization_type = 0; },
       "quantization_type is QUANTIZATION_ASYMMETRIC_UINT8 or QUANTIZATION_SYMMETRIC_INT8 (0)"},
      {"one matrix too few", TYPE_FLOAT, [](DnnLayerConfig* d) { d->weight_matrices.pop_back(); },
       "Check failed: weight_matrices.size() == 2 (1 vs. 2)"},
      {"shape out of step", TYPE_FLOAT, [](DnnLayerConfig* d) { d->n_inputs = 5; },
       "Check failed: weight_matrices holds 15 elements (48 bytes held)"},
      {"no biases", TYPE_FLOAT, [](DnnLayerConfig* d) { micro::AlignedFree(&d->biases); },
       "Check failed: biases holds 3 entries"},
      {"negative batch", TYPE_FLOAT, nullptr, "invalid sizes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(6);
    DnnLayerConfig config;
    // The refusal texts depend on these sizes. A 4 by 3 float matrix takes 48 bytes, so raising
    // n_inputs to 5 asks for 15 elements where 48 bytes are held.
    FillDnn(&config, &rng, 4, 3, 2, RECTIFIED_LINEAR, c.weight_type, 0);
    if (c.change) c.change(&config);
    base::test::ScopedLogCapture log(false);
    const int32_t batch = c.change ? 2 : -1;
    std::unique_ptr<NeuralNetworkLayer> layer;
    if (c.weight_type == TYPE_FLOAT) {
      layer = FloatDnnLayer::Create(config, batch, {}, 0, 1, 0);
    } else {
      layer = QuantizedDnnLayer::Create(config, batch, {}, 0, 1, 0);
    }
    EXPECT_EQ(layer, nullptr);
    // When the text is missing, the first captured message is printed, or nothing if the log
    // stayed empty.
    EXPECT_TRUE(log.Contains(c.message)) << (log.messages().empty() ? "" : log.messages()[0]);
    EXPECT_EQ(log.lines().at(0).severity, base::LOG_ERROR);
  }
}

// Passes if no round crashes: outputs are not compared, because a changed record may be either
// usable or refused. A layer that does get built must accept its inputs and run all its stages.
TEST(DnnLayerCreateTest, MutatedRandomConfigurationsConstructAndComputeOrAreRefused) {
  std::mt19937 rng(7);
  int built = 0, refused = 0;
  for (int round = 0; round < 300; ++round) {
    testing::RandomConfigOptions options;
    options.weight_type = round % 2;
    auto record = testing::BuildRandomLayerRecord(&rng, LAYER_TYPE_DNN, options);
    auto* d = static_cast<DnnLayerConfig*>(record.get());
    // Distinct ids so that every input can be delivered.
    for (int i = 0; i < d->n_input_connections; ++i) d->input_connection_ids[i] = i;
    // Six is even, so the parity of the round ties each change to one weight type: cases 0, 2 and
    // 4 meet records asked for as float, the others 8-bit ones.
    switch (round % 6) {
      case 0: d->weight_matrices[0]->storage_type_ = round % 4 < 2 ? 1 : 0; break;
      // Rounds 1, 7, 13, 19 and 25 give the types 1, 2, 3, 4 and 0, of which Create accepts 1 and
      // 2.
      case 1: d->weight_matrices[0]->quantization_type = round % 5; break;
      // In this case round % 3 is 2, so n_inputs grows by one; in the next case it is 0, so
      // n_outputs shrinks by one. The matrices keep their old size.
      case 2: d->n_inputs += round % 3 - 1; break;
      case 3: d->n_outputs += round % 3 - 1; break;
      case 4: if (!d->weight_matrices.empty()) d->weight_matrices.pop_back(); break;
      default: d->n_input_connections = static_cast<int16_t>(d->n_input_connections + 1); break;
    }
    // Refusals log errors, and many are expected here, so the level is raised around Create alone
    // and put back before the layer runs.
    base::SetMinLogLevel(base::LOG_FATAL);
    std::unique_ptr<NeuralNetworkLayer> layer;
    if (d->weight_type == TYPE_FLOAT) {
      layer = FloatDnnLayer::Create(*d, 2, {}, 0, 1, 0);
    } else {
      layer = QuantizedDnnLayer::Create(*d, 2, {}, 0, 1, 0);
    }
    base::SetMinLogLevel(base::LOG_INFO);
    if (!layer) {
      ++refused;
      continue;
    }
    ++built;
    std::vector<std::vector<float>> inputs;
    for (int32_t id : layer->GetInputIds()) {
      // Two rows for the batch of 2. The lower limit of 1 keeps the buffer from being empty if
      // n_inputs is 0.
      inputs.push_back(RandomBuffer(&rng, 2 * std::max(1, d->n_inputs)));
      layer->SetInput(inputs.back().data(), id);
    }
    RunFrames(layer.get(), 1, 2, {1, 0}, 3);
  }
  // Both counts must be above 0; otherwise the rounds would have exercised only one of the two
  // outcomes.
  EXPECT_GT(built, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace tessel
