// The root and structural records of a network configuration: NeuralNetworkConfig
// (the model), tessel::LayerConfig (one layer: its kind record and its place in the
// graph) and Connection (one connection leaving a layer).
//
// Every record owns what its fields point to. Read is meant for a freshly constructed
// record; read and write failures are ERROR lines and a false result.
#ifndef SPEECH_TESSEL_ENGINES_NET_NEURAL_NETWORK_CONFIG_H_
#define SPEECH_TESSEL_ENGINES_NET_NEURAL_NETWORK_CONFIG_H_

#include <cstdint>
#include <string>

#include "speech/micro/data/io_stream.h"
#include "speech/tessel/engines/net/config_types.h"

namespace tessel {

struct RecordLayout;

class Connection : public micro::DataStruct {
 public:
  Connection();
  ~Connection() override = default;

  bool Read(micro::IoStream* stream) override;
  bool Write(micro::IoOutputStream* stream) const override;
  static const RecordLayout& Layout();

  int16_t id;
  int16_t to;
};

class LayerConfig : public micro::DataStruct {
 public:
  LayerConfig();
  ~LayerConfig() override;
  LayerConfig(const LayerConfig&) = delete;
  LayerConfig& operator=(const LayerConfig&) = delete;

  bool Read(micro::IoStream* stream) override;
  bool Write(micro::IoOutputStream* stream) const override;
  static const RecordLayout& Layout();

  // The member record of the kind `config_type` names, or null when it is another
  // kind or absent.
  template <typename T>
  T* config_as(int32_t type) const {
    return config_type == type ? static_cast<T*>(config) : nullptr;
  }
  // The name's text: its first name_length - 1 bytes; empty without a name.
  std::string NameText() const;
  // Replaces the name (stored with a terminating zero byte); false when it does not
  // fit in 254 bytes.
  bool SetName(const std::string& text);
  // Replaces the member record; takes ownership. |type| must be 0 to 7.
  void SetConfig(int32_t type, micro::DataStruct* record);

  micro::DataStruct* config = nullptr;
  int32_t config_type;
  int32_t layer_mode;
  int16_t id;
  uint16_t n_connections;
  Connection* connections = nullptr;
  uint8_t* name = nullptr;
  uint8_t name_length;
};

// Name of a layer kind in messages ("lstm", "dnn", ...); null outside 0 to 7.
const char* LayerConfigTypeName(int32_t config_type);
// A new member record of |config_type| with its construction values; null outside
// 0 to 7.
micro::DataStruct* NewLayerRecord(int32_t config_type);

class NeuralNetworkConfig : public micro::DataStruct {
 public:
  NeuralNetworkConfig();
  ~NeuralNetworkConfig() override;
  NeuralNetworkConfig(const NeuralNetworkConfig&) = delete;
  NeuralNetworkConfig& operator=(const NeuralNetworkConfig&) = delete;

  bool Read(micro::IoStream* stream) override;
  // Fails on a null `layers` entry, which could not be read back.
  bool Write(micro::IoOutputStream* stream) const override;
  static const RecordLayout& Layout();

  // Appends a layer; takes ownership.
  void AddLayer(LayerConfig* layer);

  uint16_t version;
  uint16_t n_inputs;
  uint16_t n_outputs;
  int32_t layers_size;
  LayerConfig** layers = nullptr;
};

}  // namespace tessel

#endif  // SPEECH_TESSEL_ENGINES_NET_NEURAL_NETWORK_CONFIG_H_
