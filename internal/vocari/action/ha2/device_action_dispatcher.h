// The built-in action module "sdk_actions" through which the service drives device
// actions that only the host can perform. The host registers one DeviceActionHandler
// per action type through the manager; the dispatcher reports the device model and
// every handler's context to the service as two module contexts, and for
// "sdk_actions.EXECUTE" hands the payload to the handler of the operation's action
// type, reporting OK as soon as the handler returns. Every valid request is also
// published as a DeviceActionEvent under "DeviceActionDispatcher".
//
// Owned by the manager, which creates it in its constructor, sets the device model
// and registers handlers from its own thread; the module calls come from the action
// processor's thread. One lock serializes all of them. Handlers are owned by the
// dispatcher and live as long as it does; the actions it creates borrow them and are
// executed on the action queue's thread without the lock.
//
// Registering a null handler is a programming error (CHECK), so is asking for the
// contexts before the device model is set (the configuration reader refuses an
// empty model id before a manager exists).
#ifndef INTERNAL_VOCARI_ACTION_HA2_DEVICE_ACTION_DISPATCHER_H_
#define INTERNAL_VOCARI_ACTION_HA2_DEVICE_ACTION_DISPATCHER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/synchronization/lock.h"
#include "contrib/internal/kiln/kiln_listeners.h"
#include "internal/vocari/action/action.h"

namespace vocari_client {

namespace monitoring {
class EventPublisher;
class MetricsManager;
}  // namespace monitoring

class DeviceActionDispatcher : public ActionModule {
 public:
  // Creates the publisher on |metrics_manager|, which must outlive the dispatcher.
  explicit DeviceActionDispatcher(monitoring::MetricsManager* metrics_manager);
  DeviceActionDispatcher(const DeviceActionDispatcher&) = delete;
  DeviceActionDispatcher& operator=(const DeviceActionDispatcher&) = delete;
  ~DeviceActionDispatcher() override;

  virtual void SetDeviceModel(const std::string& device_model_id, int32_t device_model_revision);

  // Keeps |handler| under |action_type| and returns null. An action type that
  // already has a handler keeps it: the ERROR "Failed to register handler:
  // action_type "<type>" is already registered." is logged and the new handler is
  // handed back, so the caller destroys it on its own thread.
  virtual std::unique_ptr<DeviceActionHandler> RegisterHandler(
      const std::string& action_type, std::unique_ptr<DeviceActionHandler> handler);

  std::string GetName() override;
  std::vector<ActionDescriptor> GetSupportedActions() override;
  // {"vcri.vocari.sdk.device.params": the device model and the "device_control"
  // handler's context}, then {"sdk_actions": every handler's context, in byte order
  // of the action types}.
  std::vector<ModuleContext> GetModuleContexts() override;
  // Null (the processor's fallback answers UNIMPLEMENTED) for arguments that do not
  // read and for an action type without a handler, each with a WARNING.
  std::unique_ptr<Action> CreateAction(const std::string& action_name,
                                       const ActionContext& context) override;

 protected:
  // For test fakes: publishes nothing.
  DeviceActionDispatcher();

 private:
  base::Lock lock_;
  std::string device_model_id_;
  int32_t device_model_revision_ = 0;
  std::map<std::string, std::unique_ptr<DeviceActionHandler>> handlers_;
  const std::unique_ptr<monitoring::EventPublisher> publisher_;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTION_HA2_DEVICE_ACTION_DISPATCHER_H_
