// The built-in action module "sdk_actions" that hands device actions to the host's
// device-action handlers, one handler per action type. The manager creates it in
// its constructor and registers the handlers the host adds.
//
// Only the operations the manager calls are declared so far; the module itself is
// filled in here later.
#ifndef INTERNAL_VOCARI_ACTION_HA2_DEVICE_ACTION_DISPATCHER_H_
#define INTERNAL_VOCARI_ACTION_HA2_DEVICE_ACTION_DISPATCHER_H_

#include <memory>
#include <string>

#include "contrib/internal/kiln/kiln_listeners.h"
#include "internal/vocari/action/action.h"

namespace vocari_client {

class DeviceActionDispatcher : public ActionModule {
 public:
  ~DeviceActionDispatcher() override = default;

  // The device model the handlers' actions are reported for; set by the start-up
  // before the module is registered.
  virtual void SetDeviceModel(const std::string& device_model_id, int32_t revision) = 0;

  // Keeps |handler| under |action_type| and returns null. An action type that
  // already has a handler keeps it: the new one is handed back, refused.
  virtual std::unique_ptr<DeviceActionHandler> RegisterHandler(
      const std::string& action_type, std::unique_ptr<DeviceActionHandler> handler) = 0;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTION_HA2_DEVICE_ACTION_DISPATCHER_H_
