// Enumerations shared by every layer kind of a network configuration. All are int32
// on the wire; values a reader does not know are carried unchanged (the layers judge
// them).
#ifndef SPEECH_TESSEL_ENGINES_NET_CONFIG_TYPES_H_
#define SPEECH_TESSEL_ENGINES_NET_CONFIG_TYPES_H_

#include <cstdint>

namespace tessel {

enum ActivationFunctionType : int32_t {
  LINEAR = 0,
  RECTIFIED_LINEAR = 1,
  LOG_SOFTMAX = 2,
  SIGMOID = 3,
  TANH = 4,
  SOFTMAX = 5,
  CLIPPED_RECTIFIED_LINEAR = 6,
};

// Element type of a matrix; also the values of every `weight_type` field.
enum StorageType : int32_t {
  TYPE_FLOAT = 0,
  TYPE_UINT8 = 1,
};

enum QuantizationType : int32_t {
  QUANTIZATION_NONE = 0,
  QUANTIZATION_ASYMMETRIC_UINT8 = 1,
  QUANTIZATION_SYMMETRIC_INT8 = 2,
};

enum MatrixLayout : int32_t {
  LAYOUT_INPUT_MAJOR = 0,
  LAYOUT_TRANSPOSED = 1,
};

// `config_type` of a LayerConfig.
enum LayerConfigType : int32_t {
  LAYER_TYPE_LSTM = 0,
  LAYER_TYPE_DNN = 1,
  LAYER_TYPE_RECURRENT = 2,
  LAYER_TYPE_CONVOLUTION = 3,
  LAYER_TYPE_DNN_WITH_AUX_INPUT = 4,
  LAYER_TYPE_EMBEDDING = 5,
  LAYER_TYPE_SPARSE_OUTPUT_DNN = 6,
  LAYER_TYPE_SVDF = 7,
};

// Bits of `layer_mode`.
constexpr int32_t LAYER_MODE_INPUT = 1;
constexpr int32_t LAYER_MODE_OUTPUT = 2;
constexpr int32_t LAYER_MODE_REVERSE = 8;

// Version of a newly constructed configuration: the only one the runtime accepts.
constexpr uint16_t kCurrentConfigVersion = 3;

}  // namespace tessel

#endif  // SPEECH_TESSEL_ENGINES_NET_CONFIG_TYPES_H_
