// The manager's public interface: what the C interface and the host drive (start-up,
// listeners, device-action handlers, interactions, presets, tokens, data reset) and
// what a few components reach through the registry (earcons through
// PlayAudioWithFocus). The manager facade implements it.
//
// Operations are scheduled on the manager thread and return at once unless marked
// "blocking" or "direct"; any thread may call. After ResetAllDataAndShutdown no
// operation may be called. The slots are declared in the interface's fixed order.
//
// A callback record is passed by reference: an operation that takes it moves it out;
// one it did not take stays with the caller, who drops it (|free| runs, |run| not).
#ifndef INTERNAL_VOCARI_CONTROLLER_VOCARI_MANAGER_H_
#define INTERNAL_VOCARI_CONTROLLER_VOCARI_MANAGER_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "contrib/platform/portable_callback.h"

namespace vocari_client {

class ConversationStateListener;
class DeviceActionHandler;
class DeviceStateListener;
class VocariManagerDebugHooks;
namespace media {
class MediaManager;
}  // namespace media
using media::MediaManager;

class VocariManager {
 public:
  virtual ~VocariManager() = default;

  // Blocking: returns once the start-up has run |done|.
  virtual void Start() = 0;
  virtual void Start(vocari::PortableCallback<>&& done) = 0;
  // The manager owns |handler| from the call on ("device_control").
  virtual void RegisterDeviceActionHandler(DeviceActionHandler* handler) = 0;
  // Borrowed; not null.
  virtual void AddConversationStateListener(ConversationStateListener* listener) = 0;
  virtual void AddDeviceStateListener(DeviceStateListener* listener) = 0;
  virtual void EnableListening(bool enabled) = 0;
  // Plays the resource |resource_id| while holding the focus of stream type |focus|
  // (0 for none); |done| reports whether a resource with that id was found and played.
  virtual void PlayAudioWithFocus(uint16_t resource_id, int32_t focus,
                                  vocari::PortableCallback<bool>&& done) = 0;
  virtual void StartVocariInteraction() = 0;
  virtual void StopVocariInteraction() = 0;
  virtual void StopTopInteraction() = 0;
  virtual void StopAllInteractions() = 0;
  virtual void StartPresetUpdateInteraction(const std::string& preset) = 0;
  virtual void StartPresetExecuteInteraction(const std::string& preset) = 0;
  virtual void StartPresetRemoveInteraction(const std::string& preset) = 0;
  // (user id, access token) pairs, copied.
  virtual void SetAuthTokens(const std::vector<std::pair<std::string, std::string>>& tokens) = 0;
  // Direct.
  virtual std::string GetDeviceId() = 0;
  // Blocking.
  virtual void ResetAllDataAndShutdown() = 0;
  // Direct; owned by the facade.
  virtual VocariManagerDebugHooks* GetDebugHooks() = 0;
  // Direct; null before the start-up.
  virtual MediaManager* GetMediaManager() = 0;
  virtual void StopAllTts() = 0;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_VOCARI_MANAGER_H_
