/*
 * Moves experiment flags between the service's messages and the server settings, in both
 * directions. An update is parsed when the action is created and stored when it executes; the
 * module's context turns the stored flags back into the same message type. Both directions use the
 * CopyFlag overloads, which translate between two separate but matching value types.
 */
#include "internal/vocari/action/device/experiment_flag_module.h"

#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "internal/vocari/config/action_context.h"
#include "internal/vocari/config/vocari_server_settings.h"
#include "shared/proto/update_experiments_args.pb.h"

namespace vocari_client {

namespace {

using vocari::api::client_op::UpdateExperimentsArgs;
using StoredFlag = vocari::api::settings::DeviceConfig::ExperimentFlagValue;
using ArgsFlag = UpdateExperimentsArgs::ExperimentFlagValue;

constexpr char kUpdateExperiments[] = "configuration.UPDATE_EXPERIMENTS";

// The two flag-value messages have the same fields; copy the set case.
void CopyFlag(const ArgsFlag& from, StoredFlag* to) {
  // Switches on the case instead of the value, so false, 0 and an empty string are copied as set
  // values.
  switch (from.value_case()) {
    case ArgsFlag::kBoolValue:
      to->set_bool_value(from.bool_value());
      break;
    case ArgsFlag::kInt64Value:
      to->set_int64_value(from.int64_value());
      break;
    case ArgsFlag::kStringValue:
      to->set_string_value(from.string_value());
      break;
    // Leaves the target without a value; the flag's name still survives, because the caller has
    // already created its map entry.
    case ArgsFlag::VALUE_NOT_SET:
      break;
  }
}

void CopyFlag(const StoredFlag& from, ArgsFlag* to) {
  switch (from.value_case()) {
    case StoredFlag::kBoolValue:
      to->set_bool_value(from.bool_value());
      break;
    case StoredFlag::kInt64Value:
      to->set_int64_value(from.int64_value());
      break;
    case StoredFlag::kStringValue:
      to->set_string_value(from.string_value());
      break;
    case StoredFlag::VALUE_NOT_SET:
      break;
  }
}

ActionResult ReplaceFlags(VocariServerSettings* settings, const UpdateExperimentsArgs& args) {
  // Flags the operation does not name are dropped.
  VocariServerSettings::ExperimentFlags flags;
  // Indexing creates the entry before the copy, so a flag without a value is stored too and counts
  // in the map's size.
  for (const auto& entry : args.experiment_flags())
    CopyFlag(entry.second, &flags[entry.first]);
  // The full map is built first and handed over in one call, so a reader gets the old set or the
  // new one and no mixture.
  settings->SetSettings(std::move(flags));
  return ActionResult{IGNORE, ""};
}

}  // namespace

ExperimentFlagModule::ExperimentFlagModule(VocariServerSettings* vocari_server_settings)
    : vocari_server_settings_(vocari_server_settings) {
  CHECK(vocari_server_settings_);
}

ExperimentFlagModule::~ExperimentFlagModule() = default;

std::vector<ModuleContext> ExperimentFlagModule::GetModuleContexts() {
  UpdateExperimentsArgs current;
  // With no flags stored the loop does nothing and the context is still returned, carrying an
  // empty message.
  for (const auto& entry : vocari_server_settings_->GetSettings())
    CopyFlag(entry.second, &(*current.mutable_experiment_flags())[entry.first]);
  return {ModuleContext::FromMessage("experiment_flag", current)};
}

std::string ExperimentFlagModule::GetName() {
  return "experiment_flag";
}

std::vector<ActionDescriptor> ExperimentFlagModule::GetSupportedActions() {
  return {ActionDescriptor(kUpdateExperiments, 1, "", "", false)};
}

std::unique_ptr<Action> ExperimentFlagModule::CreateAction(const std::string& action_name,
                                                           const ActionContext& context) {
  if (action_name != kUpdateExperiments)
    return CreateStatusAction(IGNORE, "Unsupported action.");
  UpdateExperimentsArgs args;
  if (!GetActionArgs(context, "update_experiments_args", &args))
    return CreateStatusAction(INVALID_ARGUMENT, "Missing update experiments args key");
  // The parsed arguments are bound to the callback; creating the action alone leaves the current
  // flags unchanged.
  return CreateCallbackAction(base::BindOnce(&ReplaceFlags, vocari_server_settings_, args));
}

}  // namespace vocari_client
