// The built-in action module "client": "client.RECONNECT" echoes the operation's
// argument back to the service in a client-op result reply under the interaction
// name "workflow", on behalf of the user who spoke (the context's source id).
//
// Owned by the manager; the manager-internal interface is borrowed and outlives the
// module and its actions. Runs on the action processor's thread.
#ifndef INTERNAL_VOCARI_ACTION_DEVICE_CLIENT_CONTROL_MODULE_H_
#define INTERNAL_VOCARI_ACTION_DEVICE_CLIENT_CONTROL_MODULE_H_

#include <memory>
#include <string>
#include <vector>

#include "internal/vocari/action/action.h"

namespace vocari_client {

class VocariManagerInternal;

class ClientControlModule : public ActionModule {
 public:
  explicit ClientControlModule(VocariManagerInternal* vocari_manager_internal);
  ClientControlModule(const ClientControlModule&) = delete;
  ClientControlModule& operator=(const ClientControlModule&) = delete;
  ~ClientControlModule() override;

  std::string GetName() override;
  std::vector<ActionDescriptor> GetSupportedActions() override;
  // Missing arguments give INVALID_ARGUMENT "No reconnect arguments"; another name
  // logs a WARNING and creates nothing.
  std::unique_ptr<Action> CreateAction(const std::string& action_name,
                                       const ActionContext& context) override;

 private:
  VocariManagerInternal* const vocari_manager_internal_;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTION_DEVICE_CLIENT_CONTROL_MODULE_H_
