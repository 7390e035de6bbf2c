// The built-in action module "configuration": "configuration.PROCESS_SETTINGS" applies
// the device configuration the service pushes. The action stores the configuration's
// fields in the persisted server settings, saves and applies them, and asks the
// resource manager for the TTS and hotword resource packs whose URLs it names. A
// testing device configuration in the user configuration's device section (base64 of
// a serialized `DeviceConfig`) takes the place of what the service sent.
//
// Owned by the manager; the resource manager and the server settings are borrowed
// and outlive the module and its actions. The module keeps its own copy of the
// device section. Runs on the action processor's thread; the settings guard each
// field with its own lock, so other threads may read them meanwhile.
//
// Arguments that do not parse give no action (the processor's fallback answers
// UNIMPLEMENTED). A testing configuration that is not base64 or not a
// `DeviceConfig` is logged at ERROR and the service's configuration is applied.
#ifndef INTERNAL_VOCARI_ACTION_DEVICE_CONFIGURATION_MODULE_H_
#define INTERNAL_VOCARI_ACTION_DEVICE_CONFIGURATION_MODULE_H_

#include <memory>
#include <string>
#include <vector>

#include "internal/vocari/action/action.h"
#include "internal/vocari/config/config_string.h"

namespace vocari {
namespace api {
namespace settings {
class DeviceConfig;
}  // namespace settings
}  // namespace api
}  // namespace vocari

namespace vocari_client {

class ResourceManager;
class VocariServerSettings;

// Applies one device configuration when executed; reports IGNORE.
class ProcessSettingsAction : public Action {
 public:
  ProcessSettingsAction(const vocari::api::settings::DeviceConfig& config,
                        ResourceManager* resource_manager,
                        VocariServerSettings* vocari_server_settings);
  ProcessSettingsAction(const ProcessSettingsAction&) = delete;
  ProcessSettingsAction& operator=(const ProcessSettingsAction&) = delete;
  ~ProcessSettingsAction() override;

  void Execute(ActionDoneCallback done) override;

 private:
  void StoreSettings();
  void RequestResources();

  const std::unique_ptr<vocari::api::settings::DeviceConfig> config_;
  ResourceManager* const resource_manager_;
  VocariServerSettings* const vocari_server_settings_;
};

class ConfigurationModule : public ActionModule {
 public:
  // |resource_manager| and |vocari_server_settings| must be set (CHECK).
  ConfigurationModule(ResourceManager* resource_manager,
                      VocariServerSettings* vocari_server_settings,
                      const UserConfig::DeviceSection& device_section);
  ConfigurationModule(const ConfigurationModule&) = delete;
  ConfigurationModule& operator=(const ConfigurationModule&) = delete;
  ~ConfigurationModule() override;

  std::string GetName() override;
  std::vector<ActionDescriptor> GetSupportedActions() override;
  std::unique_ptr<Action> CreateAction(const std::string& action_name,
                                       const ActionContext& context) override;

 private:
  // Replaces |config| by the testing configuration when one is set and readable.
  void ApplyTestingDeviceConfig(vocari::api::settings::DeviceConfig* config) const;

  ResourceManager* const resource_manager_;
  VocariServerSettings* const vocari_server_settings_;
  const UserConfig::DeviceSection device_section_;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTION_DEVICE_CONFIGURATION_MODULE_H_
