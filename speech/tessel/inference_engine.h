// Loads a network configuration into a caller-owned NeuralNetworkConfig and upgrades
// it to the current version. The engine does not own the model; it may be destroyed
// right after loading.
#ifndef SPEECH_TESSEL_INFERENCE_ENGINE_H_
#define SPEECH_TESSEL_INFERENCE_ENGINE_H_

#include <cstdint>
#include <memory>
#include <string>

namespace micro {
class IoStream;
}

namespace tessel {

class NeuralNetworkConfig;

class InferenceEngine {
 public:
  // Results of the loads.
  static constexpr int32_t kLoadUpgradeFailed = 0;
  static constexpr int32_t kLoadReadFailed = 1;
  static constexpr int32_t kLoadOk = 2;

  // |model| must not be null (fatal); it must outlive the engine's loads.
  static std::unique_ptr<InferenceEngine> Create(NeuralNetworkConfig* model);

  virtual ~InferenceEngine() = default;

  // Upgrading after a load is on unless cleared here.
  virtual void SetUpgradeEnabled(bool enabled);
  // Reads |path| through a file stream with a 1024-byte read-ahead. A file that cannot
  // be opened gives 1.
  virtual int32_t LoadFromFile(const std::string& path);
  // 2: read (and upgraded when enabled); 1: reading failed; 0: the upgrade failed.
  // |model_stream| must not be null (fatal).
  virtual int32_t LoadFromStream(micro::IoStream* model_stream);

 protected:
  explicit InferenceEngine(NeuralNetworkConfig* model);

 private:
  bool upgrade_ = true;
  NeuralNetworkConfig* const model_;
};

}  // namespace tessel

#endif  // SPEECH_TESSEL_INFERENCE_ENGINE_H_
