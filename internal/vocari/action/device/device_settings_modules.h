// The built-in action modules that hand device-settings operations to the host's
// manager delegate. The manager creates them only when the delegate says it serves
// device settings.
// - "device_get_settings": "device.GET_SETTINGS" asks the delegate about each named
//   setting while the action is created and answers the service in a client-op
//   result reply under the interaction name "get_settings_result".
// - "device_modify_setting": "device.MODIFY_SETTING" passes the serialized request to
//   the delegate and ends with the delegate's result.
//
// Owned by the manager; the runtime registry is borrowed and outlives the modules
// and their actions; the delegate and the manager-internal interface are taken from
// it when needed. Run on the action processor's thread, where the delegate is called
// synchronously. A name other than the module's own ends with IGNORE "Unsupported
// action."; missing arguments with INVALID_ARGUMENT.
#ifndef INTERNAL_VOCARI_ACTION_DEVICE_DEVICE_SETTINGS_MODULES_H_
#define INTERNAL_VOCARI_ACTION_DEVICE_DEVICE_SETTINGS_MODULES_H_

#include <memory>
#include <string>
#include <vector>

#include "internal/vocari/action/action.h"

namespace vocari_client {

class LibvocariRuntime;

class DeviceGetSettingsModule : public ActionModule {
 public:
  explicit DeviceGetSettingsModule(LibvocariRuntime* runtime);
  DeviceGetSettingsModule(const DeviceGetSettingsModule&) = delete;
  DeviceGetSettingsModule& operator=(const DeviceGetSettingsModule&) = delete;
  ~DeviceGetSettingsModule() override;

  std::string GetName() override;
  std::vector<ActionDescriptor> GetSupportedActions() override;
  std::unique_ptr<Action> CreateAction(const std::string& action_name,
                                       const ActionContext& context) override;

 private:
  LibvocariRuntime* const runtime_;
};

class DeviceModifySettingModule : public ActionModule {
 public:
  explicit DeviceModifySettingModule(LibvocariRuntime* runtime);
  DeviceModifySettingModule(const DeviceModifySettingModule&) = delete;
  DeviceModifySettingModule& operator=(const DeviceModifySettingModule&) = delete;
  ~DeviceModifySettingModule() override;

  std::string GetName() override;
  std::vector<ActionDescriptor> GetSupportedActions() override;
  std::unique_ptr<Action> CreateAction(const std::string& action_name,
                                       const ActionContext& context) override;

 private:
  LibvocariRuntime* const runtime_;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTION_DEVICE_DEVICE_SETTINGS_MODULES_H_
