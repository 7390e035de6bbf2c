// A module that claims operation names the device accepts but does not act on as
// actions ("mic.UPDATE" is read from the response elsewhere), so that the service
// sees them as supported and the action queue completes them quietly with IGNORE
// instead of reporting a missing module.
//
// Owned by whoever creates it (the manager); the action processor holds a plain
// pointer. Used on the action processor's thread.
#ifndef INTERNAL_VOCARI_ACTION_NOOP_MODULE_H_
#define INTERNAL_VOCARI_ACTION_NOOP_MODULE_H_

#include <memory>
#include <string>
#include <vector>

#include "internal/vocari/action/action.h"

namespace vocari_client {

// Reports its fixed result as soon as it executes.
class NoopAction : public Action {
 public:
  explicit NoopAction(ActionResult result);
  void Execute(ActionDoneCallback done) override;

 private:
  const ActionResult result_;
};

class NoopModule : public ActionModule {
 public:
  // One descriptor {name, 1, "", "", false} per name, in the given order.
  explicit NoopModule(const std::vector<std::string>& action_names);
  ~NoopModule() override;

  std::vector<ModuleContext> GetModuleContexts() override;
  std::string GetName() override;
  std::vector<ActionDescriptor> GetSupportedActions() override;
  // {IGNORE, ""} for a claimed name; any other name logs a WARNING and gives
  // {UNIMPLEMENTED, "Unknown action: <name>"}. Never null.
  std::unique_ptr<Action> CreateAction(const std::string& action_name,
                                       const ActionContext& context) override;

 private:
  const std::vector<ActionDescriptor> descriptors_;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTION_NOOP_MODULE_H_
