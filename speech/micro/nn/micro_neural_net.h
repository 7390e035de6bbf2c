// The hotword library's integer networks: a network built once from a
// `NeuralNetConfig` of a hotword data file (weights and biases used in place in the
// file's bytes), and a per-stream state that runs it on one stack of int16 feature
// values per step. Decimating layers run only every few steps; a run that produces
// no output returns null.
//
// The network is read-only after creation and may be shared by every state of a
// detector; a state belongs to one stream and one thread. Both live in the caller's
// MemoryArena. Creation checks every layer's geometry against the arrays it reads, so
// a run never reads or writes outside them; a refusal prints one line on stderr and
// returns null. Runs allocate nothing.
#ifndef SPEECH_MICRO_NN_MICRO_NEURAL_NET_H_
#define SPEECH_MICRO_NN_MICRO_NEURAL_NET_H_

#include <cstdint>

#include "speech/micro/data/memory_arena.h"
#include "speech/micro/data/network_config.h"
#include "speech/micro/nn/stacker.h"

namespace speech {
namespace micro {

// `NeuralNetConfig.model_type`.
enum MicroModelType : int32_t {
  kMicroModel = 0,
  kTesselModel = 1,
  kMosselModel = 2,  // Not available in this library; refused.
};

// `LayerConfig.filter_type`.
enum MicroFilterType : int32_t {
  kFullyConnected = 0,
  kLocallyConnected = 1,
  kConvolution = 2,
  kMaxPooling = 3,
  kStreamingConvolution = 4,
  kElementWise = 5,
};

struct MicroLayer {
  int32_t weights_size;
  const uint8_t* weights;  // int8 values, in place.
  int32_t biases_size;
  const uint8_t* biases;  // Little-endian int32 values, in place; may be null.
  int32_t output_scale;
  int32_t input_dimension;
  int32_t output_dimension;
  int32_t weights_stride;
  int8_t bytes_per_weight;
  int8_t bytes_per_bias;
  int32_t activation_type;  // 0: ReLU; anything else: identity.
  int16_t delay;            // Runs of the previous stage between this layer's runs.
  int32_t filter_type;
  uint8_t patch_rows;
  uint8_t patch_cols;
  uint8_t stride_rows;
  uint8_t stride_cols;
  uint16_t node_depth;
  uint16_t patch_size;
  uint16_t num_patches;
  uint16_t first_layer_shift;  // Layer 0 of filter type 4: the stacker step.
  int32_t use_partial_input;
  int32_t layer_index;
  int32_t row_stride;  // Weight bytes between consecutive output rows.
};

struct MicroNeuralNet {
  int32_t num_layers;
  MicroLayer* layers;
  int8_t weight_type;
  int8_t bias_type;
  int32_t flags;
  int32_t model_type;
  void* tessel_model;  // Model type 1 only.
  float model_output_scale;
  int32_t output_function;
};

struct MicroNeuralNetState {
  int32_t* outputs;       // The last layer's accumulators.
  int32_t buffer_bytes;
  int8_t* layer_buffers;  // One buffer between each pair of layers.
  int16_t* counters;
  int16_t* initial_counters;
  uint16_t first_layer_step;
  void* tessel_network;  // Model type 1 only.
  int32_t output_count;
  float* scratch;
  uint16_t* scores;
  int32_t* buffer_offsets;  // Start of each layer buffer in |layer_buffers|.
};

// |stacker_step| is the frontend's stacker step. Null on failure.
MicroNeuralNet* MicroNeuralNetCreate(int32_t stacker_step, const NeuralNetConfig* config,
                                     MemoryArena* arena);
// A reset state, or null when the network's layers do not chain or the stacker's
// stack does not fit the network's input.
MicroNeuralNetState* MicroNeuralNetStateCreate(const FrontendToNNStacker* stacker,
                                               const MicroNeuralNet* net,
                                               MemoryArena* arena);
void MicroNeuralNetStateReset(const MicroNeuralNet* net, MicroNeuralNetState* state);
// |input| holds MicroNeuralNetInputSize values, rounded up to a multiple of 4 (zero
// beyond). Returns the scores (MicroNeuralNetOutputSize values, valid until the next
// run) or null when the network produced no output in this run.
const uint16_t* MicroNeuralNetRun(const int16_t* input, const MicroNeuralNet* net,
                                  MicroNeuralNetState* state);
int32_t MicroNeuralNetInputSize(const MicroNeuralNet* net);
int32_t MicroNeuralNetOutputSize(const MicroNeuralNet* net);
int32_t MicroNeuralNetFramesPerOutput(const MicroNeuralNet* net);
// Both accept null and release the engine model or network of model type 1; the
// memory itself goes with the arena.
void MicroNeuralNetRelease(MicroNeuralNet* net);
void MicroNeuralNetStateRelease(MicroNeuralNetState* state);

}  // namespace micro
}  // namespace speech

#endif  // SPEECH_MICRO_NN_MICRO_NEURAL_NET_H_
