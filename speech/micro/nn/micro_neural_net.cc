/*
 * Builds a network from config data and runs it one input at a time, either as fixed-point layers
 * evaluated here or through a float engine model. Creation checks what every fixed-point layer
 * will touch, because evaluation itself has no bounds checks. A state holds an input window and a
 * counter per layer; a run evaluates layer 0, stores its output in the next layer's window, and
 * goes on only while that layer's counter has reached its delay, so a call may end without scores.
 * The network is only read during runs, the state changes. Engine handles live outside the arena
 * and need the release functions.
 */
#include "speech/micro/nn/micro_neural_net.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "speech/micro/math/check.h"
#include "speech/micro/nn/output_functions.h"
#include "speech/micro/tessel_bridge/tessel_bridge.h"

namespace speech {
namespace micro {
namespace {

// For v >= 0 and m > 0: RoundUp(13, 8) is (13 + 7) / 8 * 8 = 16.
int64_t RoundUp(int64_t v, int64_t m) { return (v + m - 1) / m * m; }
int64_t Max(int64_t a, int64_t b) { return a > b ? a : b; }

uint16_t DelayOf(const MicroLayer& layer) { return static_cast<uint16_t>(layer.delay); }

bool IsFirst(int32_t index) { return index == 0; }
bool IsLast(const MicroNeuralNet* net, int32_t index) { return index == net->num_layers - 1; }

// Mirrors the evaluators and must change with them. EvaluateLast knows only fully connected rows.
// Max pooling casts its result to int8 without rescaling, which would cut off the first layer's
// int16 input.
bool EvaluatedAt(int32_t filter_type, bool first, bool last) {
  if (last) return filter_type == kFullyConnected;
  switch (filter_type) {
    case kFullyConnected:
    case kLocallyConnected:
    case kElementWise:
      return true;
    case kConvolution:
    case kStreamingConvolution:
      return first;
    case kMaxPooling:
      return !first;
    default:
      return false;
  }
}

// int16 values between consecutive patches of the first layer's input.
int64_t FirstLayerStep(const MicroLayer& layer) {
  // Overlapping patches share columns, so a step covers only the new ones, each padded to a
  // multiple of 8: 6 rows and a stride of 4 columns give 8 × 4 = 32 values.
  if (layer.stride_cols < layer.patch_cols) {
    return RoundUp(RoundUp(layer.patch_rows, 4), 8) * layer.stride_cols;
  }
  // Patches that do not overlap are stored one after the other, each padded as a whole: 30 values
  // take 32.
  return RoundUp(RoundUp(layer.patch_size, 4), 8);
}

// Patch layers take room for every patch in full, padding included, even where patches overlap: 10
// patches of 30 values give 320.
int64_t InputSizeOf(const MicroLayer& layer) {
  if (layer.filter_type == kFullyConnected || layer.filter_type == kElementWise) {
    return layer.input_dimension;
  }
  return RoundUp(RoundUp(layer.patch_size, 4), 8) * layer.num_patches;
}

// What one run of a layer touches, as one-past-the-end indices: input values, weight
// bytes and int32 biases, and how many output values it writes.
struct Extent {
  int64_t input = 0;
  int64_t weights = 0;
  int64_t biases = 0;
  int64_t outputs = 0;
};

// Has to mirror EvaluateHidden and EvaluateLast exactly: CheckLayerGeometry relies on these
// numbers to keep their reads and writes inside the arrays. A change to an evaluator's loop or
// index needs the same change here.
Extent LayerExtent(const MicroLayer& l, bool first) {
  Extent e;
  const int64_t out = l.output_dimension;
  const int64_t rs = l.row_stride;
  const int64_t patches = l.num_patches;
  const int64_t depth = l.node_depth;
  // Dot products run over whole blocks, 4 values for int16 and 8 for int8 input, so they read past
  // the nominal length: 10 inputs are read as 12 or 16.
  auto dot_length = [first](int64_t n) { return first ? RoundUp(n, 4) : RoundUp(n, 8); };
  const int64_t step = first ? FirstLayerStep(l) : RoundUp(l.patch_size, 16);
  auto rows = [&](int64_t count, int64_t dot) {
    // The last row needs just its dot length, not a full stride: 4 rows 16 apart with a dot length
    // of 12 reach 3 × 16 + 12 = 60.
    if (count > 0 && dot > 0) e.weights = (count - 1) * rs + dot;
  };
  switch (l.filter_type) {
    case kFullyConnected: {
      const int64_t dot = dot_length(l.input_dimension);
      // Without outputs no row is evaluated, so the input is not read either.
      if (out > 0) e.input = dot;
      rows(out, dot);
      e.biases = l.biases != nullptr ? out : 0;
      e.outputs = out;
      break;
    }
    case kLocallyConnected:
    case kConvolution:
    case kStreamingConvolution: {
      const int64_t dot = dot_length(l.patch_size);
      if (patches > 0 && depth > 0 && dot > 0) e.input = (patches - 1) * step + dot;
      // A locally connected layer has its own rows for each patch, while the convolutions reuse
      // the same |depth| rows for all: 4 patches of depth 8 need 32 rows or 8.
      const int64_t weight_rows = l.filter_type == kLocallyConnected ? patches * depth : depth;
      if (patches > 0) rows(weight_rows, dot);
      e.biases = patches > 0 ? weight_rows : 0;
      e.outputs = patches * depth;
      break;
    }
    case kElementWise:
      // Here weights_stride counts the groups that are multiplied and summed, with indices j + m *
      // out. The highest index is therefore weights_stride * out - 1, for input and weights alike.
      if (l.weights_stride >= 1 && out > 0) e.input = e.weights = l.weights_stride * out;
      e.biases = l.biases != nullptr ? out : 0;
      e.outputs = out;
      break;
    case kMaxPooling:
      if (patches > 0 && depth > 0 && l.patch_cols > 0) {
        // The start of the last patch plus one patch: 3 patches of depth 4 with a stride and width
        // of 2 columns reach 2 × 4 × 2 + 2 × 4 = 24. Pooling has no weights or biases, so those
        // stay 0.
        e.input = (patches - 1) * depth * l.stride_cols + l.patch_cols * depth;
      }
      e.outputs = patches * depth;
      break;
  }
  return e;
}

// Builds layer |b|; false after one stderr line.
bool BuildLayer(int32_t stacker_step, const LayerConfig& config, int32_t b,
                MicroNeuralNet* net) {
  MicroLayer& l = net->layers[b];
  const bool first = IsFirst(b);
  const bool last = IsLast(net, b);
  l.weights_size = config.weights_size;
  // Weights and biases are not copied: the network points into the config's data, which has to
  // outlive it.
  l.weights = config.weights;
  l.biases_size = config.biases_size;
  l.biases = config.biases;
  l.output_scale = config.output_scale;
  l.input_dimension = config.input_dimension;
  l.output_dimension = config.output_dimension;
  l.weights_stride = config.weights_stride;
  l.bytes_per_weight = static_cast<int8_t>(config.bytes_per_weight);
  l.bytes_per_bias = static_cast<int8_t>(config.bytes_per_bias);
  l.activation_type = config.activation_type;
  l.filter_type = config.filter_type;
  l.use_partial_input = config.use_partial_input;
  l.delay = config.delay_before_output;
  l.layer_index = b;
  if (stacker_step > 1 && l.delay != 0) {
    fprintf(stderr,
            "Layer %d requires a delay_before_output, but this is only supported with "
            "stacker_step of 1\n",
            b);
    return false;
  }
  // Counters are 16-bit; a delay beyond them would never let the layer run and
  // would make its input window's slot offset wrap.
  if (l.delay < 0) {
    fprintf(stderr, "Layer %d has a negative delay_before_output\n", b);
    return false;
  }
  if (l.input_dimension < 0 || l.output_dimension < 0) {
    fprintf(stderr, "Layer %d has a negative dimension\n", b);
    return false;
  }
  const int8_t d = config.patch_dimension_DEPRECATED;
  if (d != 0) {
    // A non-zero deprecated dimension overrides patch_info with a square patch whose stride equals
    // its size, and turns a fully connected layer into a locally connected one.
    if (l.filter_type == kFullyConnected) l.filter_type = kLocallyConnected;
    l.patch_rows = l.patch_cols = l.stride_rows = l.stride_cols = static_cast<uint8_t>(d);
  } else if (l.filter_type != kFullyConnected) {
    l.patch_rows = static_cast<uint8_t>(config.patch_info.patch_rows);
    l.patch_cols = static_cast<uint8_t>(config.patch_info.patch_cols);
    l.stride_rows = static_cast<uint8_t>(config.patch_info.stride_rows);
    l.stride_cols = static_cast<uint8_t>(config.patch_info.stride_cols);
  }
  // Has to follow the rewrite above, since that can change the filter type.
  if (!EvaluatedAt(l.filter_type, first, last)) {
    fprintf(stderr, "Layer %d has filter type %d, which is not evaluated at its position\n",
            b, l.filter_type);
    return false;
  }
  if (l.filter_type != kFullyConnected && l.filter_type != kElementWise) {
    const int64_t patch_size =
        d != 0 ? static_cast<int64_t>(d) * d : static_cast<int64_t>(l.patch_rows) * l.patch_cols;
    const int64_t depth = config.patch_info.patch_node_depth;
    // Needed when the config gives no depth: the patch count then comes from the input. An input
    // of 256 with patches of 64 gives 4 patches, and an output of 32 then gives 8 nodes each.
    const int64_t per_patch = patch_size != 0 ? l.input_dimension / patch_size : 0;
    // Without a depth, per_patch becomes a divisor below, so it must not be 0. With a depth, an
    // empty patch is accepted and its dot products are taken as 0.
    if ((depth == 0 && (patch_size == 0 || per_patch == 0)) || depth < 0) {
      fprintf(stderr, "Layer %d has a patch shape that divides by zero\n", b);
      return false;
    }
    l.patch_size = static_cast<uint16_t>(patch_size);
    l.num_patches = static_cast<uint16_t>(depth != 0 ? l.output_dimension / depth : per_patch);
    l.node_depth = static_cast<uint16_t>(depth != 0 ? depth : l.output_dimension / per_patch);
  }
  if (first && l.filter_type == kStreamingConvolution) {
    // The number of patches that are new in each run; the evaluator recomputes just those. It must
    // not exceed the patch count, or patches - shift would go negative and address memory before
    // the input.
    l.first_layer_shift = static_cast<uint16_t>(stacker_step);
    if (stacker_step < 0 || stacker_step > l.num_patches) {
      fprintf(stderr, "Layer %d shifts by %d patches, more than its %d patches\n", b,
              stacker_step, l.num_patches);
      return false;
    }
  }
  switch (l.bytes_per_weight) {
    case 1:
    case 2:
    case 4:
    case 8:
      l.row_stride = l.weights_stride / l.bytes_per_weight;
      // A negative stride would walk rows backwards out of the weights; the extent
      // check below only bounds them from above.
      if (l.row_stride < 0) {
        fprintf(stderr, "Layer %d has a negative weights_stride\n", b);
        return false;
      }
      break;
    default:
      fprintf(stderr, "Invalid bytes_per_weight: %d is not a nice power of two.\n",
              l.bytes_per_weight);
      return false;
  }
  // These types add a bias unconditionally in EvaluateHidden, while the fully connected and
  // element-wise ones test for null.
  if ((l.filter_type == kLocallyConnected || l.filter_type == kConvolution ||
       l.filter_type == kStreamingConvolution) &&
      l.biases == nullptr) {
    fprintf(stderr, "Layer %d of filter type %d needs biases\n", b, l.filter_type);
    return false;
  }
  // Rescale divides by the scale in every layer but the last; the last one's scale is a divisor
  // only for some output functions.
  if (l.output_scale == 0 && (!last || OutputFunctionDivides(net->output_function))) {
    fprintf(stderr, "Layer %d has output_scale 0\n", b);
    return false;
  }
  return true;
}

// Checks what layer |b| touches against the arrays it reads and the buffer it writes.
bool CheckLayerGeometry(const MicroNeuralNet* net, int32_t b) {
  const MicroLayer& l = net->layers[b];
  const bool first = IsFirst(b);
  const Extent e = LayerExtent(l, first);
  // Uses the sizes that the buffers really have: the caller's input is rounded up to 4 values, the
  // windows between layers to 8, as MicroNeuralNetStateCreate lays them out.
  const int64_t input_available = first ? RoundUp(InputSizeOf(net->layers[0]), 4)
                                        : RoundUp(l.input_dimension, 8);
  // Arrays count as padded to 8 entries, since dot products read whole blocks: a weights_size of
  // 20 counts as 24. The config's data has to contain that padding.
  const int64_t weights_available =
      l.weights != nullptr ? RoundUp(l.weights_size, 8) * l.bytes_per_weight : 0;
  const int64_t biases_available =
      l.biases != nullptr ? RoundUp(l.biases_size, 8) * l.bytes_per_bias / 4 : 0;
  const char* what = nullptr;
  // The step is kept as a uint16 in the state, so a larger one would be cut off.
  if (first && FirstLayerStep(l) > UINT16_MAX) what = "input";
  if (e.input > input_available) what = "input";
  if (e.weights > weights_available) what = "weights";
  if (e.biases > biases_available) what = "biases";
  if (!IsLast(net, b)) {
    // The layer's outputs land in the next buffer at an offset of up to in − out.
    const int64_t next_in = net->layers[b + 1].input_dimension;
    // With a next input of 12 and an output of 4, the newest slot starts at 8 and the write ends
    // at 12, inside the padded 16.
    const int64_t highest_offset =
        next_in > l.output_dimension ? next_in - l.output_dimension : 0;
    if (highest_offset + e.outputs > RoundUp(next_in, 8)) what = "output buffer";
  }
  if (what != nullptr) {
    fprintf(stderr, "Layer %d reaches past its %s\n", b, what);
    return false;
  }
  return true;
}

MicroNeuralNet* CreateMicroLayers(int32_t stacker_step, const NeuralNetConfig* config,
                                  MemoryArena* arena) {
  // A run evaluates one hidden layer and one last layer unconditionally, and the window code looks
  // at layer 1 next to layer 0.
  if (config->num_layers < 2 || config->layers == nullptr) {
    fprintf(stderr, "A network of %d layers is not handled; it needs at least 2\n",
            config->num_layers);
    return nullptr;
  }
  auto* net = static_cast<MicroNeuralNet*>(
      MemoryArena::Allocate(arena, 16, sizeof(MicroNeuralNet), 1));
  if (net == nullptr) return nullptr;
  void* layers = nullptr;
  if (!ArenaAllocArray(0, static_cast<uint32_t>(config->num_layers), 1, 16,
                       sizeof(MicroLayer), &layers, arena)) {
    return nullptr;
  }
  net->num_layers = config->num_layers;
  net->layers = static_cast<MicroLayer*>(layers);
  net->model_type = config->model_type;
  net->model_output_scale = config->model_output_scale;
  net->output_function = config->output_function;
  net->weight_type = config->weight_type;
  net->bias_type = config->bias_type;
  net->flags = config->flags;
  for (int32_t b = 0; b < net->num_layers; ++b) {
    if (!BuildLayer(stacker_step, config->layers[b], b, net)) return nullptr;
  }
  // A second pass, because the check of a layer also reads the input dimension of the one after
  // it.
  for (int32_t b = 0; b < net->num_layers; ++b) {
    if (!CheckLayerGeometry(net, b)) return nullptr;
  }
  return net;
}

MicroNeuralNet* CreateTessel(const NeuralNetConfig* config, MemoryArena* arena) {
  if (config->layers == nullptr) return nullptr;
  // The engine's inputs are divided by layer 0's scale; the last scale divides
  // where the output function does.
  for (int32_t b = 0; b < 2; ++b) {
    if (config->layers[b].output_scale == 0 &&
        (b == 0 || OutputFunctionDivides(config->output_function))) {
      fprintf(stderr, "Layer %d has output_scale 0\n", b);
      return nullptr;
    }
  }
  // The model is not arena memory, so the failure path below has to release it by hand.
  TesselModel* model = TesselModelLoad(config->external_model, config->external_model_size);
  if (model == nullptr) return nullptr;
  auto* net = static_cast<MicroNeuralNet*>(
      MemoryArena::Allocate(arena, 16, sizeof(MicroNeuralNet), 1));
  void* layers = nullptr;
  if (net == nullptr ||
      !ArenaAllocArray(0, 2, 1, 16, sizeof(MicroLayer), &layers, arena)) {
    TesselModelRelease(model);
    return nullptr;
  }
  // Two layers stand in for the engine's input and output side, so that the size functions and the
  // state code work for both model types. The dimensions come from the loaded model; the config's
  // layers supply just the scales.
  net->num_layers = 2;
  net->layers = static_cast<MicroLayer*>(layers);
  net->model_type = kTesselModel;
  net->tessel_model = model;
  net->model_output_scale = config->model_output_scale;
  net->output_function = config->output_function;
  net->weight_type = config->weight_type;
  net->bias_type = config->bias_type;
  net->flags = config->flags;
  net->layers[0].input_dimension = TesselModelInputCount(model);
  net->layers[0].output_scale = config->layers[0].output_scale;
  net->layers[0].layer_index = 0;
  net->layers[1].output_dimension = TesselModelOutputCount(model);
  net->layers[1].output_scale = config->layers[1].output_scale;
  net->layers[1].layer_index = 1;
  return net;
}

// Engine outputs to int32: out-of-range values saturate (2^31 itself included) and
// NaN gives 0, so the conversion is always defined.
int32_t SaturateToInt32(float value) {
  // Has to come first: comparisons with NaN are false, so it would get through to the cast, where
  // the conversion is undefined.
  if (std::isnan(value)) return 0;
  // INT32_MAX has no exact float; the largest float below 2^31 is 2147483520 and converts exactly.
  if (value >= 2147483648.0f) return INT32_MAX;
  if (value <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// Scales the input to float, runs the engine and brings its outputs back to int32 for the shared
// output function. It has no delay counters, so unlike the layer path it gives scores on every
// call.
const uint16_t* RunTessel(const int16_t* input, const MicroNeuralNet* net,
                          MicroNeuralNetState* state) {
  auto* network = static_cast<TesselNetwork*>(state->tessel_network);
  float* engine_input = TesselNetworkInput(network, 0);
  const float scale = static_cast<float>(net->layers[0].output_scale);
  for (int32_t i = 0; i < net->layers[0].input_dimension; ++i) {
    engine_input[i] = static_cast<float>(input[i]) / scale;
  }
  TesselNetworkRun(network);
  int32_t aux_size = 0;
  const float* aux = TesselNetworkOutputByName(network, "aux_output_layer", 0, &aux_size);
  // The size is trusted only together with a pointer, so the copy loop below never reads a null
  // array.
  if (aux == nullptr) aux_size = 0;
  const float* main = TesselNetworkOutput(network, 0);
  int32_t o = 0;
  for (int32_t i = 0; i < aux_size && o < state->output_count; ++i) {
    state->outputs[o++] = SaturateToInt32(aux[i] * net->model_output_scale);
  }
  // Main outputs follow the auxiliary ones: with 2 auxiliary and 3 main values, outputs[0..1] are
  // auxiliary and outputs[2..4] main. The bound is output_count, which was set to the sum of both
  // when the state was created.
  for (int32_t i = 0; o < state->output_count; ++i) {
    state->outputs[o++] = SaturateToInt32(main[i] * net->model_output_scale);
  }
  ApplyOutputFunction(net->output_function, state->outputs, state->output_count,
                      net->layers[1].output_scale, state->scratch, state->scores);
  return state->scores;
}

// Accumulators wrap as 32-bit two's complement; unsigned arithmetic keeps that
// defined. Addition modulo 2^32 is associative, so the vector forms below give the
// same bits as the plain loop.
template <typename T>
uint32_t DotScalar(const T* input, const uint8_t* weights, int64_t length) {
  uint32_t sum = 0;
  for (int64_t i = 0; i < length; ++i) {
    // The product itself cannot overflow: it is at most 32768 × 128 = 2^22 in size. Only the sum
    // may wrap, and that is unsigned.
    sum += static_cast<uint32_t>(static_cast<int32_t>(input[i]) *
                                 static_cast<int32_t>(static_cast<int8_t>(weights[i])));
  }
  return sum;
}

#if defined(__SSE2__)
// Doubles each byte into a 16-bit lane and shifts the copy out arithmetically, since SSE2 has no
// widening instruction for this: FE becomes FEFE and then FFFE, which is -2.
inline __m128i SignExtendLow8(__m128i bytes) {
  return _mm_srai_epi16(_mm_unpacklo_epi8(bytes, bytes), 8);
}
inline __m128i SignExtendHigh8(__m128i bytes) {
  return _mm_srai_epi16(_mm_unpackhi_epi8(bytes, bytes), 8);
}
inline uint32_t HorizontalSum(__m128i v) {
  uint32_t lanes[4];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), v);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// |acc| plus the products of 8 int16 inputs |x| with the 8 weights at |w|.
inline __m128i AddProducts8(__m128i acc, __m128i x, const uint8_t* w) {
  const __m128i weights = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w));
  // madd multiplies lane by lane and adds neighbouring products, giving four int32 sums. Its one
  // overflow case needs -32768 on both sides, which a widened int8 weight cannot be.
  return _mm_add_epi32(acc, _mm_madd_epi16(x, SignExtendLow8(weights)));
}

// |acc| plus the products of 16 int8 inputs (|low|, |high|: widened) with the 16
// weights at |w|.
inline __m128i AddProducts16(__m128i acc, __m128i low, __m128i high, const uint8_t* w) {
  const __m128i weights = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
  acc = _mm_add_epi32(acc, _mm_madd_epi16(low, SignExtendLow8(weights)));
  return _mm_add_epi32(acc, _mm_madd_epi16(high, SignExtendHigh8(weights)));
}

// int8 × int8; pairs of products (each at most 2^14) never leave 32 bits.
uint32_t Dot(const int8_t* input, const uint8_t* weights, int64_t length) {
  __m128i acc = _mm_setzero_si128();
  int64_t i = 0;
  for (; i + 16 <= length; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + i));
    acc = AddProducts16(acc, SignExtendLow8(x), SignExtendHigh8(x), weights + i);
  }
  for (; i + 8 <= length; i += 8) {
    const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(input + i));
    acc = AddProducts8(acc, SignExtendLow8(x), weights + i);
  }
  // The scalar tail takes what is left below 8 values. Layers round int8 lengths up to 8, so it is
  // empty for them.
  return HorizontalSum(acc) + DotScalar(input + i, weights + i, length - i);
}

// int16 × int8; a pair of products is at most 2^23.
uint32_t Dot(const int16_t* input, const uint8_t* weights, int64_t length) {
  __m128i acc = _mm_setzero_si128();
  int64_t i = 0;
  for (; i + 8 <= length; i += 8) {
    acc = AddProducts8(acc, _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + i)),
                       weights + i);
  }
  // First-layer lengths are multiples of 4, not of 8: a length of 12 runs one vector block and
  // leaves 4 values to the scalar loop.
  return HorizontalSum(acc) + DotScalar(input + i, weights + i, length - i);
}

// The four lanes of each of |a|..|d| summed: {sum a, sum b, sum c, sum d}.
inline __m128i HorizontalSums(__m128i a, __m128i b, __m128i c, __m128i d) {
  // Interleaves and adds in two rounds instead of summing each vector alone: ab becomes {a0+a2,
  // b0+b2, a1+a3, b1+b3}, and the second round adds its halves, so that lane 0 holds all of a and
  // lane 1 all of b.
  const __m128i ab = _mm_add_epi32(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b));
  const __m128i cd = _mm_add_epi32(_mm_unpacklo_epi32(c, d), _mm_unpackhi_epi32(c, d));
  return _mm_add_epi32(_mm_unpacklo_epi64(ab, cd), _mm_unpackhi_epi64(ab, cd));
}

// The running sums of four rows: four named accumulators, not an array, so that they
// stay in registers at -O2.
struct FourSums {
  __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;

  // Adds 8 int16 inputs |x| times the 8 weights of each row, the rows |stride|
  // bytes apart from |w|.
  void Add8(__m128i x, const uint8_t* w, int64_t stride) {
    a0 = AddProducts8(a0, x, w);
    a1 = AddProducts8(a1, x, w + stride);
    a2 = AddProducts8(a2, x, w + 2 * stride);
    a3 = AddProducts8(a3, x, w + 3 * stride);
  }
  void Store(uint32_t* sums) const {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums), HorizontalSums(a0, a1, a2, a3));
  }
};

// Four rows of weights, |stride| bytes apart, against the same input: each input
// block is loaded (and widened) once for the four. |length| is a multiple of 8.
void Dot4(const int16_t* input, const uint8_t* weights, int64_t stride, int64_t length,
          uint32_t* sums) {
  FourSums acc;
  // There is no tail loop: a length that is not a multiple of 8 would read past the rows. DotRows
  // calls this only after checking it.
  for (int64_t i = 0; i < length; i += 8) {
    acc.Add8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(input + i)), weights + i, stride);
  }
  acc.Store(sums);
}

void Dot4(const int8_t* input, const uint8_t* weights, int64_t stride, int64_t length,
          uint32_t* sums) {
  FourSums acc;
  int64_t i = 0;
  for (; i + 16 <= length; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + i));
    const __m128i low = SignExtendLow8(x), high = SignExtendHigh8(x);
    const uint8_t* w = weights + i;
    acc.a0 = AddProducts16(acc.a0, low, high, w);
    acc.a1 = AddProducts16(acc.a1, low, high, w + stride);
    acc.a2 = AddProducts16(acc.a2, low, high, w + 2 * stride);
    acc.a3 = AddProducts16(acc.a3, low, high, w + 3 * stride);
  }
  // At most one block of 8 is left here, as the length is a multiple of 8.
  for (; i < length; i += 8) {
    acc.Add8(SignExtendLow8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(input + i))),
             weights + i, stride);
  }
  acc.Store(sums);
}
#else
template <typename T>
uint32_t Dot(const T* input, const uint8_t* weights, int64_t length) {
  return DotScalar(input, weights, length);
}

template <typename T>
void Dot4(const T* input, const uint8_t* weights, int64_t stride, int64_t length,
          uint32_t* sums) {
  // Takes any length and, as the sums wrap modulo 2^32, gives the same bits as the vector form.
  for (int r = 0; r < 4; ++r) sums[r] = DotScalar(input, weights + r * stride, length);
}
#endif

// Row |j| onwards of a fully connected layer: |sums[k]| is row j + k's product with
// |input|, four rows at a time while four remain. Returns how many rows it summed.
template <typename T>
int64_t DotRows(const T* input, const MicroLayer& l, int64_t j, int64_t rows, int64_t length,
                uint32_t* sums) {
  const uint8_t* weights = l.weights + j * l.row_stride;
  // Other cases go row by row: 10 rows are summed as 4, 4, 1, 1, and a first layer with a length
  // of 12 always takes single rows. The caller has to advance by the returned count.
  if (rows >= 4 && length % 8 == 0) {
    Dot4(input, weights, l.row_stride, length, sums);
    return 4;
  }
  sums[0] = Dot(input, weights, length);
  return 1;
}

// Adds the bias in unsigned arithmetic, so it wraps like the dot product, and reads the result as
// signed. Activation type 0 turns negatives into 0; other values pass it through.
int32_t Activate(const MicroLayer& l, uint32_t accumulator, bool has_bias, int64_t bias) {
  if (has_bias) {
    accumulator += static_cast<uint32_t>(LoadInt32Le(l.biases, static_cast<int32_t>(bias)));
  }
  int32_t value = static_cast<int32_t>(accumulator);
  if (l.activation_type == 0 && value < 0) value = 0;
  return value;
}

// Divides with truncation toward zero and saturates to int8: with a scale of 64, 640 gives 10,
// -100 gives -1 and 10000 gives 127. The scale must not be 0, which BuildLayer ensures.
int8_t Rescale(const MicroLayer& l, int32_t value) {
  int64_t v = static_cast<int64_t>(value) / l.output_scale;  // 64-bit: INT32_MIN / -1.
  if (v > 127) v = 127;
  if (v < -128) v = -128;
  return static_cast<int8_t>(v);
}

// A first or middle layer: int16 (first) or int8 input, int8 output.
template <typename T>
void EvaluateHidden(const MicroLayer& l, const T* input, int64_t step, int8_t* output) {
  // Has to equal the block that LayerExtent assumes for the same input type, or reads would go
  // past what was checked.
  constexpr int64_t kBlock = sizeof(T) == 2 ? 4 : 8;
  const int64_t out = l.output_dimension;
  const bool has_biases = l.biases != nullptr;
  const int64_t depth = l.node_depth;
  const int64_t patches = l.num_patches;
  const int64_t patch_dot = RoundUp(l.patch_size, kBlock);
  switch (l.filter_type) {
    case kFullyConnected: {
      const int64_t dot = RoundUp(l.input_dimension, kBlock);
      uint32_t sums[4];
      for (int64_t j = 0; j < out;) {
        // The inner loop advances j, so a group of four moves on by four rows and a single row by
        // one.
        const int64_t done = DotRows(input, l, j, out - j, dot, sums);
        for (int64_t k = 0; k < done; ++k, ++j) {
          output[j] = Rescale(l, Activate(l, sums[k], has_biases, j));
        }
      }
      return;
    }
    case kLocallyConnected:
    case kConvolution:
      for (int64_t p = 0; p < patches; ++p) {
        for (int64_t j = 0; j < depth; ++j) {
          const int64_t row = l.filter_type == kLocallyConnected ? p * depth + j : j;
          // An empty patch touches neither input nor weights and gives the bias alone.
          const uint32_t acc =
              patch_dot > 0 ? Dot(input + p * step, l.weights + row * l.row_stride, patch_dot)
                            : 0;
          output[p * depth + j] = Rescale(l, Activate(l, acc, true, row));
        }
      }
      return;
    case kStreamingConvolution: {
      const int64_t shift = l.first_layer_shift;
      const int64_t total = patches * depth;
      // Keeps the previous run's results, so |output| must still hold them. Values are ordered by
      // node, then patch: with 5 patches, depth 2 and a shift of 1, slots 0 to 3 take the old 1 to
      // 4, while slot 4 takes a value of the next node and is recomputed below.
      if (total > shift) memmove(output, output + shift, static_cast<size_t>(total - shift));
      for (int64_t j = 0; j < depth; ++j) {
        for (int64_t p = patches - shift; p < patches; ++p) {
          const uint32_t acc =
              patch_dot > 0 ? Dot(input + p * step, l.weights + j * l.row_stride, patch_dot)
                            : 0;
          // Node-major order, unlike the other patch layers: the new patches are the last |shift|
          // slots of each node's row, which the move above left stale.
          output[j * patches + p] = Rescale(l, Activate(l, acc, true, j));
        }
      }
      return;
    }
    case kElementWise:
      for (int64_t j = 0; j < out; ++j) {
        uint32_t acc = 0;
        // Output j sums the products of values |out| apart: with 4 outputs and a weights_stride of
        // 2, output 1 is input[1] × weights[1] + input[5] × weights[5].
        for (int64_t m = 0; m < l.weights_stride; ++m) {
          acc += static_cast<uint32_t>(
              static_cast<int32_t>(input[j + m * out]) *
              static_cast<int32_t>(static_cast<int8_t>(l.weights[j + m * out])));
        }
        output[j] = Rescale(l, Activate(l, acc, has_biases, j));
      }
      return;
    case kMaxPooling:
      for (int64_t p = 0; p < patches; ++p) {
        // The input is a series of columns with |depth| values each; a patch starts stride_cols
        // columns after the one before it, and the maximum is taken per node across its columns.
        const int64_t base = p * depth * l.stride_cols;
        for (int64_t i = 0; i < depth; ++i) {
          T best = input[base + i];
          for (int64_t c = 1; c < l.patch_cols; ++c) {
            if (input[base + c * depth + i] > best) best = input[base + c * depth + i];
          }
          // Loses nothing, since pooling is refused for the first layer and the input is therefore
          // int8. The value is neither biased nor rescaled.
          output[p * depth + i] = static_cast<int8_t>(best);
        }
      }
      return;
  }
}

// Keeps the full int32 sums instead of rescaling them to int8, because the output function works
// on them.
void EvaluateLast(const MicroLayer& l, const int8_t* input, int32_t* outputs) {
  const int64_t dot = RoundUp(l.input_dimension, 8);
  uint32_t sums[4];
  for (int64_t j = 0; j < l.output_dimension;) {
    const int64_t done = DotRows(input, l, j, l.output_dimension - j, dot, sums);
    for (int64_t k = 0; k < done; ++k, ++j) {
      outputs[j] = Activate(l, sums[k], l.biases != nullptr, j);
    }
  }
}

// Where layer |k|'s newest input lands in its window: the slot of the first output
// still missing.
int64_t SlotOffset(const MicroNeuralNet* net, const MicroNeuralNetState* state, int32_t k) {
  const int64_t in = net->layers[k].input_dimension;
  const int64_t previous_out = net->layers[k - 1].output_dimension;
  if (in <= previous_out) return 0;
  // With an input of 12, outputs of 4 and a delay of 3, counters 0, 1 and 2 give offsets 0, 4 and
  // 8. The counter must be read before it is incremented for this output. A negative starting
  // counter moves the slot further back: an input of 20 with delay 1 starts at -4, which gives 20
  // - 4 × 5 = 0.
  return in - previous_out * Max(1, DelayOf(net->layers[k]) - state->counters[k]);
}

// Moves layer |k|'s input window on by the outputs it has consumed.
void SlideWindow(const MicroNeuralNet* net, MicroNeuralNetState* state, int32_t k) {
  const int64_t in = net->layers[k].input_dimension;
  const int64_t previous_out = net->layers[k - 1].output_dimension;
  if (in <= previous_out) return;
  const int64_t t = previous_out * Max(1, DelayOf(net->layers[k]));
  // When the window holds no more than the consumed outputs there is nothing to keep, and the next
  // ones overwrite it from the start.
  if (t == 0 || in - t < 1) return;
  int8_t* buffer = state->layer_buffers + state->buffer_offsets[k - 1];
  // An input of 20 with outputs of 4 and a delay of 1 moves 16 values down by 4, freeing the last
  // slot. The ranges overlap, so memcpy would not do.
  memmove(buffer, buffer + t, static_cast<size_t>(in - t));
}

void Increment(int16_t* counter) { *counter = static_cast<int16_t>(*counter + 1); }

template <typename T>
bool AllocArray(uint32_t count, uint32_t pad, T** out, MemoryArena* arena) {
  void* block = nullptr;
  // On failure |out| is left unset and the caller gives up; blocks already taken stay with the
  // arena.
  if (!ArenaAllocArray(0, count, pad, 16, sizeof(T), &block, arena)) return false;
  *out = static_cast<T*>(block);
  return true;
}

}  // namespace

MicroNeuralNet* MicroNeuralNetCreate(int32_t stacker_step, const NeuralNetConfig* config,
                                     MemoryArena* arena) {
  if (!IsValidOutputFunction(config->output_function)) {
    fprintf(stderr, "Unknown network output function %d\n", config->output_function);
    return nullptr;
  }
  switch (config->model_type) {
    case kMicroModel:
      return CreateMicroLayers(stacker_step, config, arena);
    case kTesselModel:
      // CreateTessel reads exactly two layer entries for the scales, so the count has to be
      // settled before it runs.
      if (!CHECK_UINT_EQ("speech/micro/nn/structs_alloc", 153, config->num_layers, 2)) {
        return nullptr;
      }
      return CreateTessel(config, arena);
    case kMosselModel:
      return nullptr;
    default:
      fprintf(stderr, "Invalid model type:%d\n", config->model_type);
      return nullptr;
  }
}

// Allocates and lays out everything a stream changes, and refuses pairings of stacker and network
// whose sizes do not fit. All sizes are settled before the arrays are taken; the closing reset
// loads the starting counters, so it has to stay last.
MicroNeuralNetState* MicroNeuralNetStateCreate(const FrontendToNNStacker* stacker,
                                               const MicroNeuralNet* net,
                                               MemoryArena* arena) {
  const int32_t layers = net->num_layers;
  const MicroLayer* l = net->layers;
  const int64_t input_size = RoundUp(MicroNeuralNetInputSize(net), 4);
  // Compared with the rounded size because the caller's input buffer is rounded up to 4 values
  // too.
  if (StackerCopySize(stacker) > input_size) {
    fprintf(stderr, "Stacked input of %lld values does not fit the network input of %lld values\n",
            static_cast<long long>(StackerCopySize(stacker)), static_cast<long long>(input_size));
    return nullptr;
  }
  int64_t buffer_bytes = 0;
  for (int32_t k = 0; k + 1 < layers; ++k) {
    // SlotOffset depends on this: it places an output inside the next window and has no room for
    // one larger than the window.
    if (l[k + 1].input_dimension < l[k].output_dimension) {
      fprintf(stderr,
              "Layer index %d has an output dimension %d, which is greater than the input "
              "dimension %d of the subsequent layer\n",
              k, l[k].output_dimension, l[k + 1].input_dimension);
      return nullptr;
    }
    buffer_bytes += RoundUp(l[k + 1].input_dimension, 8);
  }
  // Offsets into the shared block are stored as int32.
  if (buffer_bytes > INT32_MAX) {
    fprintf(stderr, "Layer buffers of %lld bytes do not fit\n",
            static_cast<long long>(buffer_bytes));
    return nullptr;
  }
  int64_t output_count = l[layers - 1].output_dimension;
  TesselNetwork* network = nullptr;
  if (net->model_type == kTesselModel) {
    network = TesselNetworkCreate(static_cast<const TesselModel*>(net->tessel_model), 1, 1, 1);
    if (network == nullptr) return nullptr;
    int32_t aux_size = 0;
    // The auxiliary size is known only from a created network, so the network has to exist before
    // the output arrays can be sized.
    if (TesselNetworkOutputByName(network, "aux_output_layer", 0, &aux_size) != nullptr &&
        aux_size > 0) {
      output_count += aux_size;
    }
  }
  auto* state = static_cast<MicroNeuralNetState*>(
      MemoryArena::Allocate(arena, 16, sizeof(MicroNeuralNetState), 1));
  if (state == nullptr) {
    TesselNetworkRelease(network);
    return nullptr;
  }
  state->tessel_network = network;
  const uint32_t outputs = static_cast<uint32_t>(output_count);
  state->output_count = static_cast<int32_t>(outputs);
  state->buffer_bytes = static_cast<int32_t>(buffer_bytes);
  if (!AllocArray(outputs, 1, &state->outputs, arena) ||
      !AllocArray(static_cast<uint32_t>(buffer_bytes), 8, &state->layer_buffers, arena) ||
      !AllocArray(static_cast<uint32_t>(layers), 1, &state->counters, arena) ||
      !AllocArray(static_cast<uint32_t>(layers), 1, &state->initial_counters, arena) ||
      !AllocArray(static_cast<uint32_t>(layers), 1, &state->buffer_offsets, arena) ||
      !AllocArray(outputs, 1, &state->scratch, arena) ||
      !AllocArray(outputs, 1, &state->scores, arena)) {
    TesselNetworkRelease(network);
    return nullptr;
  }
  int64_t offset = 0;
  for (int32_t k = 0; k + 1 < layers; ++k) {
    // Entry k is where the input window of layer k + 1 starts, not that of layer k. Windows of 12
    // and 5 values start at 0 and 16.
    state->buffer_offsets[k] = static_cast<int32_t>(offset);
    offset += RoundUp(l[k + 1].input_dimension, 8);
  }
  if (DelayOf(l[0]) != 0 && l[0].use_partial_input != 1) {
    // Starting below zero holds layer 0 back until its whole context has arrived: with delay 1,
    // left context 3 and right context 0 the counter starts at 1 - 4 = -3 and reaches 1 on the
    // fourth call. With use_partial_input 1 this is skipped.
    const int64_t initial = static_cast<int64_t>(DelayOf(l[0])) -
                            (static_cast<int64_t>(stacker->left_context) +
                             stacker->right_context + 1);
    if (initial > 0 || initial < INT16_MIN) {
      fprintf(stderr, "Invalid initial delay generated - invalid stacker config?\n");
      return nullptr;
    }
    state->initial_counters[0] = static_cast<int16_t>(initial);
  }
  for (int32_t k = 1; k < layers; ++k) {
    const int64_t previous_out = l[k - 1].output_dimension;
    const int64_t in = l[k].input_dimension;
    const int64_t delay = DelayOf(l[k]);
    int64_t initial = 0;
    if (previous_out != 0 && l[k].use_partial_input != 1) {
      if (in % previous_out != 0) {
        fprintf(stderr,
                "Layer index %d's output dimension (%d) is not a divisor of the subsequent "
                "layer's input dimension (%d)\n",
                k - 1, l[k - 1].output_dimension, l[k].input_dimension);
        return nullptr;
      }
      // The same idea for the later layers: the first evaluation waits for in / previous_out
      // outputs, a full window. The count has to come out even, or the slots would not line up
      // with the window.
      initial = delay - in / previous_out;
    }
    // The window slot in − out × max(1, delay − counter) must stay inside the window
    // for every counter value the layer will see.
    const int64_t widest = Max(1, Max(delay, delay - initial));
    if (initial < INT16_MIN || (in > previous_out && in - previous_out * widest < 0)) {
      fprintf(stderr,
              "Layer index %d's input window of %d values cannot hold %lld outputs of "
              "%d values\n",
              k, l[k].input_dimension, static_cast<long long>(widest),
              l[k - 1].output_dimension);
      return nullptr;
    }
    state->initial_counters[k] = static_cast<int16_t>(initial);
  }
  state->first_layer_step = static_cast<uint16_t>(FirstLayerStep(l[0]));
  MicroNeuralNetStateReset(net, state);
  return state;
}

void MicroNeuralNetStateReset(const MicroNeuralNet* net, MicroNeuralNetState* state) {
  // Empty arrays are null (an engine network has no layer buffers).
  const size_t outputs = static_cast<size_t>(state->output_count);
  if (outputs > 0) {
    memset(state->outputs, 0, outputs * sizeof(int32_t));
    memset(state->scratch, 0, outputs * sizeof(float));
    memset(state->scores, 0, outputs * sizeof(uint16_t));
  }
  if (state->buffer_bytes > 0) {
    // Cleared windows matter where a layer starts with partial input, since it then reads slots
    // that no output has filled yet.
    memset(state->layer_buffers, 0, static_cast<size_t>(state->buffer_bytes));
  }
  for (int32_t k = 0; k < net->num_layers; ++k) {
    // Back to the starting values, not to zero, so that after a reset the windows have to fill up
    // again before a layer runs.
    state->counters[k] = state->initial_counters[k];
  }
  if (state->tessel_network != nullptr) {
    TesselNetworkResetState(static_cast<TesselNetwork*>(state->tessel_network));
  }
}

// Returns null while some layer still waits for more outputs. Otherwise the result points into the
// state and is overwritten by the next run that gets through to the end.
const uint16_t* MicroNeuralNetRun(const int16_t* input, const MicroNeuralNet* net,
                                  MicroNeuralNetState* state) {
  if (net->model_type == kTesselModel) return RunTessel(input, net, state);
  const int32_t layers = net->num_layers;
  const MicroLayer* l = net->layers;
  int16_t* c = state->counters;
  int8_t* buffers = state->layer_buffers;
  const int32_t* offsets = state->buffer_offsets;

  Increment(&c[0]);
  if (c[0] < DelayOf(l[0])) return nullptr;
  c[0] = 0;
  // The slot depends on counter 1 before this output is counted, so the increment has to stay
  // below this call; the other way round the output would land one slot too late.
  EvaluateHidden(l[0], input, state->first_layer_step,
                 buffers + offsets[0] + SlotOffset(net, state, 1));
  Increment(&c[1]);
  bool ready = c[1] >= DelayOf(l[1]);
  for (int32_t k = 1; k + 1 < layers; ++k) {
    // Stopping here loses nothing: the output is already in this layer's window and its counter
    // has moved on, so the next call continues from there.
    if (!ready) return nullptr;
    c[k] = 0;
    EvaluateHidden(l[k], static_cast<const int8_t*>(buffers + offsets[k - 1]),
                   RoundUp(l[k].patch_size, 16),
                   buffers + offsets[k] + SlotOffset(net, state, k + 1));
    // Must follow the evaluation, which reads the window in place, and come before the next output
    // is stored in it.
    SlideWindow(net, state, k);
    Increment(&c[k + 1]);
    ready = c[k + 1] >= DelayOf(l[k + 1]);
  }
  if (!ready) return nullptr;
  // With two layers and a delay of 3 on the last, the first two calls return null and the third
  // gets here and starts the count again.
  c[layers - 1] = 0;
  EvaluateLast(l[layers - 1], buffers + offsets[layers - 2], state->outputs);
  SlideWindow(net, state, layers - 1);
  ApplyOutputFunction(net->output_function, state->outputs, state->output_count,
                      l[layers - 1].output_scale, state->scratch, state->scores);
  return state->scores;
}

// The exact size without padding; a buffer passed to a run has to be rounded up to 4 values, as
// the first layer reads whole blocks.
int32_t MicroNeuralNetInputSize(const MicroNeuralNet* net) {
  return static_cast<int32_t>(InputSizeOf(net->layers[0]));
}

// For an engine model this counts the main outputs alone; a state's output_count also includes
// auxiliary ones.
int32_t MicroNeuralNetOutputSize(const MicroNeuralNet* net) {
  return net->layers[net->num_layers - 1].output_dimension;
}

int32_t MicroNeuralNetFramesPerOutput(const MicroNeuralNet* net) {
  int64_t frames = 1;
  for (int32_t k = 0; k < net->num_layers; ++k) {
    // Delays multiply, since each layer runs once per |delay| runs of the one before: delays of 0,
    // 2 and 3 give 1 × 2 × 3 = 6 inputs per output. Checking after every step keeps the 64-bit
    // product from overflowing.
    frames *= Max(1, DelayOf(net->layers[k]));
    if (frames > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(frames);
}

// Releases just the engine's model; the network struct stays in the arena. Clearing the pointer
// makes a second call do nothing.
void MicroNeuralNetRelease(MicroNeuralNet* net) {
  if (net == nullptr || net->tessel_model == nullptr) return;
  TesselModelRelease(static_cast<TesselModel*>(net->tessel_model));
  net->tessel_model = nullptr;
}

// Needed before the arena goes, because the engine's network is not part of it; does nothing for
// null or for a network of fixed-point layers.
void MicroNeuralNetStateRelease(MicroNeuralNetState* state) {
  if (state == nullptr || state->tessel_network == nullptr) return;
  TesselNetworkRelease(static_cast<TesselNetwork*>(state->tessel_network));
  state->tessel_network = nullptr;
}

}  // namespace micro
}  // namespace speech
