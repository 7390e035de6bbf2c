/*
 * Reads a serialized network into the caller's model and then, unless switched off, upgrades it in
 * place. A load by path wraps the file in a stream and goes on as a stream load, so both share one
 * set of results.
 */
#include "speech/tessel/inference_engine.h"

#include "base/logging.h"
#include "speech/micro/data/local_io_stream.h"
#include "speech/tessel/engines/net/neural_network_config.h"
#include "speech/tessel/engines/net/network_config_updater.h"

namespace tessel {

std::unique_ptr<InferenceEngine> InferenceEngine::Create(NeuralNetworkConfig* model) {
  CHECK(model != nullptr);
  // make_unique cannot reach the protected constructor, hence the plain new.
  return std::unique_ptr<InferenceEngine>(new InferenceEngine(model));
}

InferenceEngine::InferenceEngine(NeuralNetworkConfig* model) : model_(model) {}

void InferenceEngine::SetUpgradeEnabled(bool enabled) { upgrade_ = enabled; }

int32_t InferenceEngine::LoadFromFile(const std::string& path) {
  micro::LocalIoStream stream(path, 1024);
  return LoadFromStream(&stream);
}

int32_t InferenceEngine::LoadFromStream(micro::IoStream* model_stream) {
  CHECK(model_stream != nullptr);
  if (!model_->Read(model_stream)) {
    LOG(ERROR) << "Unable to read model from stream.";
    return kLoadReadFailed;
  }
  // With the upgrade off, an older version stays as read and still counts as kLoadOk.
  if (!upgrade_) return kLoadOk;
  NetworkConfigUpdater updater;
  return updater.UpdateToCurrentVersion(model_) ? kLoadOk : kLoadUpgradeFailed;
}

}  // namespace tessel
