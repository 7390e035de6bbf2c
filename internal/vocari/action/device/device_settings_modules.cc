/*
 * Connects two service operations to the host's delegate, one reading settings and one changing
 * them. Both modules do the work that involves the delegate inside CreateAction, so the returned
 * action only delivers an outcome that is already known. For a read, that action sends the
 * collected answers as a client-op reply; for a change, it reports the delegate's own result.
 * Neither module keeps state between operations besides the runtime pointer.
 */
#include "internal/vocari/action/device/device_settings_modules.h"

#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "internal/vocari/action/device/client_op_result_reply.h"
#include "internal/vocari/config/action_context.h"
#include "internal/vocari/config/vocari_manager_delegate.h"
#include "internal/vocari/controller/libvocari_runtime.h"
#include "shared/proto/device_args.pb.h"

namespace vocari_client {

namespace {

using vocari::api::client_op::GetDeviceSettingsArgs;
using vocari::api::client_op::GetDeviceSettingsResult;
using vocari::api::client_op::ModifySettingArgs;

constexpr char kGetSettings[] = "device.GET_SETTINGS";
constexpr char kModifySetting[] = "device.MODIFY_SETTING";
constexpr char kUnsupportedAction[] = "Unsupported action.";

// Runs when the action executes. It returns IGNORE because the answers go out in the reply, which
// is matched to the request by interaction_id.
ActionResult SendGetSettingsReply(LibvocariRuntime* runtime, int32_t interaction_id,
                                  const GetDeviceSettingsResult& result) {
  SendClientOpResultReply(runtime->GetVocariManagerInternal(), interaction_id,
                          "get_device_settings_result", result, "get_settings_result");
  return ActionResult{IGNORE, ""};
}

}  // namespace

DeviceGetSettingsModule::DeviceGetSettingsModule(LibvocariRuntime* runtime) : runtime_(runtime) {
  CHECK(runtime_);
}

DeviceGetSettingsModule::~DeviceGetSettingsModule() = default;

std::string DeviceGetSettingsModule::GetName() {
  return "device_get_settings";
}

std::vector<ActionDescriptor> DeviceGetSettingsModule::GetSupportedActions() {
  return {ActionDescriptor(kGetSettings, 2, "", "", false)};
}

std::unique_ptr<Action> DeviceGetSettingsModule::CreateAction(const std::string& action_name,
                                                              const ActionContext& context) {
  // Checked before the arguments are read, so a foreign name gets IGNORE even when its arguments
  // are missing.
  if (action_name != kGetSettings)
    return CreateStatusAction(IGNORE, kUnsupportedAction);
  GetDeviceSettingsArgs args;
  if (!GetActionArgs(context, "get_device_settings_args", &args))
    return CreateStatusAction(INVALID_ARGUMENT, "Missing get settings args key");

  // The host answers at once; a repeated name keeps the last answer.
  VocariManagerDelegate* delegate = runtime_->GetVocariManagerDelegate();
  GetDeviceSettingsResult result;
  for (const std::string& name : args.field_1()) {
    // Any non-zero answer counts as on: 1 and -4 both give true, 0 gives false.
    const bool on = delegate->GetDeviceSetting(name) != 0;
    // The map holds one entry per name, so the names "Z", "B", "Z" cause three questions but two
    // entries.
    GetDeviceSettingsResult::SettingInfo& info = (*result.mutable_setting_infos())[name];
    info.Clear();
    info.set_answer(on);
    info.set_availability(on ? GetDeviceSettingsResult::SettingInfo::AVAILABILITY_YES
                             : GetDeviceSettingsResult::SettingInfo::AVAILABILITY_NO);
  }
  // The result is bound into the callback, so the settings are not asked again at execution; a
  // change made in between does not show in the reply.
  return CreateCallbackAction(
      base::BindOnce(&SendGetSettingsReply, runtime_, context.GetInteractionId(), result));
}

DeviceModifySettingModule::DeviceModifySettingModule(LibvocariRuntime* runtime)
    : runtime_(runtime) {
  CHECK(runtime_);
}

DeviceModifySettingModule::~DeviceModifySettingModule() = default;

std::string DeviceModifySettingModule::GetName() {
  return "device_modify_setting";
}

std::vector<ActionDescriptor> DeviceModifySettingModule::GetSupportedActions() {
  return {ActionDescriptor(kModifySetting, 1, "", "", false)};
}

std::unique_ptr<Action> DeviceModifySettingModule::CreateAction(const std::string& action_name,
                                                                const ActionContext& context) {
  if (action_name != kModifySetting)
    return CreateStatusAction(IGNORE, kUnsupportedAction);
  ModifySettingArgs args;
  if (!GetActionArgs(context, "modify_setting_args", &args))
    return CreateStatusAction(INVALID_ARGUMENT, "Missing modify setting args key");
  // The delegate is called right here, before the action is executed; creating the action is
  // therefore enough to change the setting. The parsed message is serialized again instead of
  // forwarding the received bytes.
  return CreateStatusAction(
      runtime_->GetVocariManagerDelegate()->ModifySettings(args.SerializeAsString()));
}

}  // namespace vocari_client
