// Test support for the push handlers: a dispatcher that records registrations, and a
// manager whose only live operations are GetDeviceId and StopVocariInteraction.
#ifndef INTERNAL_VOCARI_CONTROLLER_TIDEWIRE_TESTING_HANDLER_TEST_SUPPORT_H_
#define INTERNAL_VOCARI_CONTROLLER_TIDEWIRE_TESTING_HANDLER_TEST_SUPPORT_H_

#include <atomic>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/tidewire/tidewire_dispatcher.h"
#include "internal/vocari/controller/vocari_manager.h"

namespace vocari_client {
namespace test {

// Records registrations without ever calling a listener, so a test delivers messages by calling
// the handler itself. There is no lock: register, unregister and inspect on one thread.
class RecordingDispatcher : public TidewireDispatcher {
 public:
  void RegisterListener(const std::string& app_id, const std::string& sender_id,
                        Listener* listener) override {
    calls.push_back("register " + app_id + " " + sender_id);
    // A second registration for the same app id replaces the first listener here, while calls
    // keeps both entries.
    listeners[app_id] = listener;
  }
  void UnregisterListener(const std::string& app_id) override {
    calls.push_back("unregister " + app_id);
    listeners.erase(app_id);
  }

  // In call order, as "register", app id and sender id, or "unregister" and app id, parted by
  // spaces.
  std::vector<std::string> calls;
  // Holds the current registrations only, with borrowed pointers; an entry goes when its app id is
  // unregistered.
  std::map<std::string, Listener*> listeners;
};

// Stands in where code needs a manager for its device id or to stop an interaction. The other
// operations do nothing or return null.
class FakeVocariManager : public VocariManager {
 public:
  explicit FakeVocariManager(std::string device_id) : device_id_(std::move(device_id)) {}

  void Start() override {}
  // The callback is dropped without being run, here and in PlayAudioWithFocus, so code that waits
  // for it would wait forever.
  void Start(vocari::PortableCallback<>&& done) override {}
  void RegisterDeviceActionHandler(DeviceActionHandler* handler) override {}
  void AddConversationStateListener(ConversationStateListener* listener) override {}
  void AddDeviceStateListener(DeviceStateListener* listener) override {}
  void EnableListening(bool enabled) override {}
  void PlayAudioWithFocus(uint16_t resource_id, int32_t focus,
                          vocari::PortableCallback<bool>&& done) override {}
  void StartVocariInteraction() override {}
  void StopVocariInteraction() override { ++stops; }
  void StopTopInteraction() override {}
  void StopAllInteractions() override {}
  void StartPresetUpdateInteraction(const std::string& preset) override {}
  void StartPresetExecuteInteraction(const std::string& preset) override {}
  void StartPresetRemoveInteraction(const std::string& preset) override {}
  void SetAuthTokens(const std::vector<std::pair<std::string, std::string>>& tokens) override {}
  std::string GetDeviceId() override { return device_id_; }
  void ResetAllDataAndShutdown() override {}
  VocariManagerDebugHooks* GetDebugHooks() override { return nullptr; }
  // Null, so a test has to supply its media manager by another way, as the home-automation
  // handler's constructor allows.
  MediaManager* GetMediaManager() override { return nullptr; }
  void StopAllTts() override {}

  // Atomic, so a test may read the count while another thread is stopping interactions.
  std::atomic<int> stops{0};

 private:
  const std::string device_id_;
};

}  // namespace test
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_TIDEWIRE_TESTING_HANDLER_TEST_SUPPORT_H_
