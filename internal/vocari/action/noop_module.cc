/*
 * Answers operations without doing anything. The descriptors built once in the constructor serve
 * both sides: GetSupportedActions lists them, and CreateAction looks a name up in them to choose
 * the fixed result that its NoopAction will report.
 */
#include "internal/vocari/action/noop_module.h"

#include <utility>

#include "base/logging.h"

namespace vocari_client {
namespace {

std::vector<ActionDescriptor> MakeDescriptors(const std::vector<std::string>& names) {
  std::vector<ActionDescriptor> descriptors;
  descriptors.reserve(names.size());
  for (const std::string& name : names)
    descriptors.emplace_back(name, 1, "", "", false);
  return descriptors;
}

}  // namespace

NoopAction::NoopAction(ActionResult result) : result_(std::move(result)) {}

void NoopAction::Execute(ActionDoneCallback done) {
  // Reports before Execute returns, so the caller must be ready for a synchronous callback.
  done.Run(result_);
}

NoopModule::NoopModule(const std::vector<std::string>& action_names)
    : descriptors_(MakeDescriptors(action_names)) {}

NoopModule::~NoopModule() = default;

std::vector<ModuleContext> NoopModule::GetModuleContexts() {
  return {};
}

std::string NoopModule::GetName() {
  return "NoopModule";
}

std::vector<ActionDescriptor> NoopModule::GetSupportedActions() {
  return descriptors_;
}

std::unique_ptr<Action> NoopModule::CreateAction(const std::string& action_name,
                                                 const ActionContext& context) {
  for (const ActionDescriptor& descriptor : descriptors_) {
    // The match is exact and case-sensitive: with "mic.UPDATE" claimed, "mic.update" falls through
    // to the warning.
    if (descriptor.action_name == action_name)
      return std::make_unique<NoopAction>(ActionResult{IGNORE, ""});
  }
  LOG(WARNING) << "Unable to handle action: " << action_name;
  // An unknown name still gets an action, so its failure arrives through Execute like any other
  // result.
  return std::make_unique<NoopAction>(ActionResult{UNIMPLEMENTED, "Unknown action: " + action_name});
}

}  // namespace vocari_client
