// A VocariManager that does nothing, for tests whose runtime registry only needs to
// hold one. Header-only.
#ifndef INTERNAL_VOCARI_CONTROLLER_TESTING_NULL_VOCARI_MANAGER_H_
#define INTERNAL_VOCARI_CONTROLLER_TESTING_NULL_VOCARI_MANAGER_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/vocari/controller/vocari_manager.h"

namespace vocari_client {
namespace test {

// Overrides the manager operations with empty bodies, so the calls change no state here and may
// come in any order or number. The getters return an empty string or null pointers, and the
// handlers and listeners passed in are not kept, so none of them is called from here.
class NullManager : public VocariManager {
 public:
  void Start() override {}
  // The callback is neither run nor moved from: it stays with the caller, and code that waits for
  // it gets no signal.
  void Start(vocari::PortableCallback<>&&) override {}
  void RegisterDeviceActionHandler(DeviceActionHandler*) override {}
  void AddConversationStateListener(ConversationStateListener*) override {}
  void AddDeviceStateListener(DeviceStateListener*) override {}
  void EnableListening(bool) override {}
  // The callback is not run, so neither true nor false is reported.
  void PlayAudioWithFocus(uint16_t, int32_t, vocari::PortableCallback<bool>&&) override {}
  void StartVocariInteraction() override {}
  void StopVocariInteraction() override {}
  void StopTopInteraction() override {}
  void StopAllInteractions() override {}
  void StartPresetUpdateInteraction(const std::string&) override {}
  void StartPresetExecuteInteraction(const std::string&) override {}
  void StartPresetRemoveInteraction(const std::string&) override {}
  void SetAuthTokens(const std::vector<std::pair<std::string, std::string>>&) override {}
  std::string GetDeviceId() override { return ""; }
  void ResetAllDataAndShutdown() override {}
  VocariManagerDebugHooks* GetDebugHooks() override { return nullptr; }
  MediaManager* GetMediaManager() override { return nullptr; }
  void StopAllTts() override {}
};

}  // namespace test
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_TESTING_NULL_VOCARI_MANAGER_H_
