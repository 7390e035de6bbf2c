// The bridge over the inference engine: a model handle owns one network configuration
// loaded through the engine's loader, a network handle one runnable network built from
// it.
#include "speech/micro/tessel_bridge/tessel_bridge.h"

#include <memory>

#include "speech/micro/data/buffer_io_stream.h"
#include "speech/tessel/engines/net/impl/neural_network_inference.h"
#include "speech/tessel/engines/net/neural_network_config.h"
#include "speech/tessel/inference_engine.h"

namespace speech {
namespace micro {

struct TesselModel {
  std::unique_ptr<tessel::NeuralNetworkConfig> config;
};

struct TesselNetwork {
  std::unique_ptr<tessel::NeuralNetwork> network;
};

TesselModel* TesselModelLoad(const uint8_t* bytes, int32_t size) {
  // A stream over no bytes cannot be opened; such a model never loads.
  if (bytes == nullptr || size <= 0) return nullptr;
  auto model = std::make_unique<TesselModel>();
  model->config = std::make_unique<tessel::NeuralNetworkConfig>();
  {
    std::unique_ptr<tessel::InferenceEngine> engine =
        tessel::InferenceEngine::Create(model->config.get());
    ::micro::BufferIoStream stream(bytes, static_cast<size_t>(size));
    const int32_t result = engine->LoadFromStream(&stream);
    if (result != tessel::InferenceEngine::kLoadOk) return nullptr;
  }
  // The counts are handed out as 16-bit values, and a network without inputs or
  // outputs cannot score.
  if (model->config->n_inputs < 1 || model->config->n_outputs < 1) return nullptr;
  return model.release();
}

void TesselModelRelease(TesselModel* model) { delete model; }

uint16_t TesselModelInputCount(const TesselModel* model) { return model->config->n_inputs; }

uint16_t TesselModelOutputCount(const TesselModel* model) {
  return model->config->n_outputs;
}

TesselNetwork* TesselNetworkCreate(const TesselModel* model, int32_t max_batch_size,
                                   int32_t threads, int32_t frames) {
  if (model == nullptr || max_batch_size < 1) return nullptr;
  auto inference =
      std::make_unique<tessel::NeuralNetworkInference>(max_batch_size, threads, frames);
  if (!inference->Init(*model->config)) return nullptr;
  auto network = std::make_unique<TesselNetwork>();
  network->network = std::move(inference);
  return network.release();
}

void TesselNetworkRelease(TesselNetwork* network) { delete network; }

void TesselNetworkRun(TesselNetwork* network) { network->network->Run(); }

void TesselNetworkResetState(TesselNetwork* network) { network->network->ResetState(); }

float* TesselNetworkInput(TesselNetwork* network, int32_t batch) {
  return network->network->GetInputBuffer(batch);
}

const float* TesselNetworkOutput(TesselNetwork* network, int32_t batch) {
  return network->network->GetOutputBuffer(batch);
}

const float* TesselNetworkOutputByName(TesselNetwork* network, const char* name,
                                       int32_t batch, int32_t* size) {
  return network->network->GetOutputBuffer(name, batch, size);
}

}  // namespace micro
}  // namespace speech
