// The built-in action module "sdk_actions" that hands device actions to the host's
// device-action handlers, one handler per action type. The manager creates it in
// its constructor and registers the handlers the host adds.
//
// Only the operation the manager calls is declared so far; the module itself is
// filled in here later.
#ifndef INTERNAL_VOCARI_ACTION_HA2_DEVICE_ACTION_DISPATCHER_H_
#define INTERNAL_VOCARI_ACTION_HA2_DEVICE_ACTION_DISPATCHER_H_

#include <memory>
#include <string>

#include "contrib/internal/kiln/kiln_listeners.h"

namespace vocari_client {

class DeviceActionDispatcher {
 public:
  virtual ~DeviceActionDispatcher() = default;

  // Keeps |handler| under |action_type| and returns null. An action type that
  // already has a handler keeps it: the new one is handed back, refused.
  virtual std::unique_ptr<DeviceActionHandler> RegisterHandler(
      const std::string& action_type, std::unique_ptr<DeviceActionHandler> handler) = 0;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTION_HA2_DEVICE_ACTION_DISPATCHER_H_
