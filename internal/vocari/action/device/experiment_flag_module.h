// The built-in action module "experiment_flag": "configuration.UPDATE_EXPERIMENTS"
// replaces the server-driven experiment flags held (in memory only) by the server
// settings, and the module reports the current flags to the service as its context
// "experiment_flag", which travels with every request.
//
// Owned by the manager; the server settings are borrowed and outlive the module and
// its actions. Runs on the action processor's thread; the flag map is read and
// replaced under its own lock inside the settings.
#ifndef INTERNAL_VOCARI_ACTION_DEVICE_EXPERIMENT_FLAG_MODULE_H_
#define INTERNAL_VOCARI_ACTION_DEVICE_EXPERIMENT_FLAG_MODULE_H_

#include <memory>
#include <string>
#include <vector>

#include "internal/vocari/action/action.h"

namespace vocari_client {

class VocariServerSettings;

class ExperimentFlagModule : public ActionModule {
 public:
  explicit ExperimentFlagModule(VocariServerSettings* vocari_server_settings);
  ExperimentFlagModule(const ExperimentFlagModule&) = delete;
  ExperimentFlagModule& operator=(const ExperimentFlagModule&) = delete;
  ~ExperimentFlagModule() override;

  // Always one: {"experiment_flag", UpdateExperimentsArgs with the current flags}.
  std::vector<ModuleContext> GetModuleContexts() override;
  std::string GetName() override;
  std::vector<ActionDescriptor> GetSupportedActions() override;
  std::unique_ptr<Action> CreateAction(const std::string& action_name,
                                       const ActionContext& context) override;

 private:
  VocariServerSettings* const vocari_server_settings_;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTION_DEVICE_EXPERIMENT_FLAG_MODULE_H_
