// The records of a hotword data file that say what the detector scores and how: the
// hotwords and detection targets with their thresholds, the networks as lists of
// layers (or as an embedded model of the inference engine), and how feature frames
// are stacked into network inputs. Readers behave as described in
// frontend_config.h.
//
// In-place arrays (weights, biases, target ids, phrases, embedded models) are byte
// pointers into the caller's bytes, aligned only relative to the start of the data
// file; read 16- and 32-bit elements with the little-endian loads below, never through
// a typed pointer.
#ifndef SPEECH_MICRO_DATA_NETWORK_CONFIG_H_
#define SPEECH_MICRO_DATA_NETWORK_CONFIG_H_

#include <cstdint>
#include <cstring>

#include "speech/micro/data/data_buffer.h"
#include "speech/micro/data/memory_arena.h"

namespace speech {
namespace micro {

struct TargetConfig {
  int16_t smoothing_window_size;
  float threshold;
};

struct HotwordConfig {
  float threshold;
  float lower_threshold;
  float enrollment_threshold;
  int16_t num_targets;
  const uint8_t* target_ids;  // |num_targets| little-endian 16-bit values.
  int16_t score_target_id;
  int32_t phrase_size;
  const uint8_t* phrase;  // |phrase_size| bytes, not NUL-terminated.
};

struct DeepHotwordConfig {
  int32_t num_hotwords;
  int32_t num_targets;
  HotwordConfig* hotwords;  // |num_hotwords| records, null when 0.
  TargetConfig* targets;    // |num_targets| records, null when 0.
  int32_t sliding_window_size;
};

struct TwoDPatchConfig {
  int8_t patch_rows;
  int8_t patch_cols;
  int8_t stride_rows;
  int8_t stride_cols;
  int16_t patch_node_depth;
};

struct LayerConfig {
  int32_t weights_size;    // Number of weights.
  const uint8_t* weights;  // |weights_size| × |bytes_per_weight| bytes.
  int32_t biases_size;     // Number of biases.
  const uint8_t* biases;   // |biases_size| × |bytes_per_bias| bytes.
  int32_t output_scale;
  int32_t input_dimension;
  int32_t output_dimension;
  int32_t weights_stride;
  uint8_t bytes_per_weight;
  uint8_t bytes_per_bias;
  int32_t activation_type;
  int8_t patch_dimension_DEPRECATED;
  int16_t patch_size_NOT_USED;
  int16_t num_patches_NOT_USED;
  int16_t patch_node_depth_NOT_USED;
  int32_t filter_type;
  TwoDPatchConfig patch_info;
  int16_t delay_before_output;
  int32_t use_partial_input;
};

struct NeuralNetConfig {
  int32_t num_layers;
  LayerConfig* layers;  // |num_layers| records, null when 0.
  int8_t weight_type;
  int8_t bias_type;
  int32_t flags;
  int32_t model_type;
  int32_t external_model_size;
  const uint8_t* external_model;  // |external_model_size| bytes, null when 0.
  float model_output_scale;
  int32_t output_function;
};

struct FrontendToNNInputStackerConfig {
  int16_t stacked_frame_left_context;
  int16_t stacked_frame_right_context;
  int32_t stacked_frame_step;
  int32_t rewind_steps;
  int32_t process_steps;
};

struct FrontendToNNInputConfig {
  FrontendToNNInputStackerConfig stacker;
};

DeepHotwordConfig* ReadDeepHotwordConfig(DataBuffer* buffer, DeepHotwordConfig* record,
                                         int* status, MemoryArena* arena);
HotwordConfig* ReadHotwordConfig(DataBuffer* buffer, HotwordConfig* record, int* status,
                                 MemoryArena* arena);
TargetConfig* ReadTargetConfig(DataBuffer* buffer, TargetConfig* record, int* status,
                               MemoryArena* arena);
// Also refuses a network of model type 1 (an embedded engine model) that carries no
// model.
NeuralNetConfig* ReadNeuralNetConfig(DataBuffer* buffer, NeuralNetConfig* record,
                                     int* status, MemoryArena* arena);
LayerConfig* ReadLayerConfig(DataBuffer* buffer, LayerConfig* record, int* status,
                             MemoryArena* arena);
TwoDPatchConfig* ReadTwoDPatchConfig(DataBuffer* buffer, TwoDPatchConfig* record,
                                     int* status, MemoryArena* arena);
FrontendToNNInputConfig* ReadFrontendToNNInputConfig(DataBuffer* buffer,
                                                     FrontendToNNInputConfig* record,
                                                     int* status, MemoryArena* arena);
FrontendToNNInputStackerConfig* ReadFrontendToNNInputStackerConfig(
    DataBuffer* buffer, FrontendToNNInputStackerConfig* record, int* status,
    MemoryArena* arena);

// Element |index| of an in-place array of little-endian values, at any address.
inline int16_t LoadInt16Le(const uint8_t* array, int32_t index) {
  const uint8_t* p = array + 2 * static_cast<int64_t>(index);
  return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}
inline int32_t LoadInt32Le(const uint8_t* array, int32_t index) {
  const uint8_t* p = array + 4 * static_cast<int64_t>(index);
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                              (static_cast<uint32_t>(p[2]) << 16) |
                              (static_cast<uint32_t>(p[3]) << 24));
}
inline float LoadFloatLe(const uint8_t* array, int32_t index) {
  const uint32_t bits = static_cast<uint32_t>(LoadInt32Le(array, index));
  float value;
  memcpy(&value, &bits, sizeof(value));
  return value;
}

}  // namespace micro
}  // namespace speech

#endif  // SPEECH_MICRO_DATA_NETWORK_CONFIG_H_
