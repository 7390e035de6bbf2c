// Network configuration files through the engine's loader, as a model file is read:
// every record kind, and the upgrade to the current version after a read.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "speech/micro/data/buffer_io_stream.h"
#include "speech/tessel/engines/net/neural_network_config.h"
#include "speech/tessel/inference_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t kEmpty = 0;
  tessel::NeuralNetworkConfig model;
  std::unique_ptr<tessel::InferenceEngine> engine = tessel::InferenceEngine::Create(&model);
  micro::BufferIoStream stream(size ? data : &kEmpty, size);
  engine->LoadFromStream(&stream);
  return 0;
}
