/*
 * Applies a pushed device configuration in two stages. CreateAction parses the arguments, lets a
 * testing configuration take their place, and gives the action its own copy. Execute then writes
 * that copy into the shared server settings, saves and applies them, and finally passes resource
 * URLs to the resource manager. The order matters, because the save call takes no configuration
 * and works from what the settings already hold.
 */
#include "internal/vocari/action/device/configuration_module.h"

#include <utility>

#include "base/base64.h"
#include "base/logging.h"
#include "internal/vocari/config/action_context.h"
#include "internal/vocari/config/vocari_server_settings.h"
#include "internal/vocari/resources/resource_manager.h"
#include "shared/proto/device_config.pb.h"

namespace vocari_client {

namespace {

using vocari::api::settings::DeviceConfig;
using vocari::api::settings::VocariResourceUrl;

constexpr char kProcessSettings[] = "configuration.PROCESS_SETTINGS";
constexpr char kTestingConfigError[] = "Could not parse the testing device_config.";

}  // namespace

// The configuration is copied because the caller's object is a local of CreateAction and is gone
// by the time the action executes. It sits behind a unique_ptr since the header only
// forward-declares DeviceConfig.
ProcessSettingsAction::ProcessSettingsAction(const DeviceConfig& config,
                                             ResourceManager* resource_manager,
                                             VocariServerSettings* vocari_server_settings)
    : config_(std::make_unique<DeviceConfig>(config)),
      resource_manager_(resource_manager),
      vocari_server_settings_(vocari_server_settings) {}

// Defined here, where DeviceConfig is a complete type, because destroying the unique_ptr member
// needs its full definition.
ProcessSettingsAction::~ProcessSettingsAction() = default;

// Reports IGNORE whatever happened on the way: a skipped resource entry or a failed write does not
// change the outcome seen by the caller.
void ProcessSettingsAction::Execute(ActionDoneCallback done) {
  StoreSettings();
  // Persists the settings (a failed write is logged there) and applies them.
  vocari_server_settings_->SaveAndApplyChanges();
  RequestResources();
  done.Run(ActionResult{IGNORE, ""});
}

// For the fields guarded by a has_ test, absence means "leave the stored value alone", while a
// present false or empty value is written. A configuration holding just a locale therefore changes
// the locale and keeps the time zone, but it still resets the two unguarded settings at the end:
// the user map and hospitality mode.
void ProcessSettingsAction::StoreSettings() {
  const DeviceConfig& config = *config_;
  VocariServerSettings& settings = *vocari_server_settings_;
  // Each setting takes its own lock; one at a time.
  if (config.has_hotword_beep_enabled())
    settings.hotword_beep_enabled().Set(config.hotword_beep_enabled());
  if (config.has_endpoint_beep_enabled())
    settings.endpoint_beep_enabled().Set(config.endpoint_beep_enabled());
  if (config.has_setting_7())
    settings.setting_7().Set(config.setting_7());
  if (config.has_setting_8())
    settings.setting_8().Set(config.setting_8());
  if (config.has_do_not_disturb_1())
    settings.do_not_disturb_1().Set(config.do_not_disturb_1());
  if (config.has_do_not_disturb_2())
    settings.do_not_disturb_2().Set(config.do_not_disturb_2());
  if (config.has_persistent_display_enabled())
    settings.persistent_display_enabled().Set(config.persistent_display_enabled());
  if (config.has_locale())
    settings.locale().Set(config.locale());
  if (config.has_time_zone())
    settings.time_zone().Set(config.time_zone());
  if (config.has_voice_gender())
    settings.voice_gender().Set(config.voice_gender());
  // The per-user map is replaced whole, also by an empty one.
  settings.user_settings().Set(config.user_settings());
  // Absence counts as off here, unlike in the guarded fields above. If hospitality mode was on and
  // the next configuration does not mention it, the stored value becomes false.
  settings.hospitality_mode().Set(config.has_hospitality_mode() &&
                                  config.hospitality_mode().enabled());
}

void ProcessSettingsAction::RequestResources() {
  // With no URLs the resource manager is not called at all, so an empty list does not clear
  // earlier resource options.
  if (config_->resource_urls().empty()) {
    LOG(INFO) << "No server-provided Resource URLs";
    return;
  }
  for (const VocariResourceUrl& entry : config_->resource_urls()) {
    // Incomplete entries are skipped without a log line; the rest of the list is still handled.
    if (!entry.has_resource_type() || !entry.has_url())
      continue;
    const int kind = entry.resource_type();
    ResourceManager::ResourceKind resource_kind;
    if (entry.resource_type() == VocariResourceUrl::TTS) {
      resource_kind = ResourceManager::TTS;
    } else if (entry.resource_type() == VocariResourceUrl::HOTWORD) {
      resource_kind = ResourceManager::HOTWORD;
    } else {
      // An unsupported type drops just this entry. Since this branch continues the loop,
      // resource_kind has been assigned whenever the code below reads it.
      LOG(WARNING) << "Only TTS and hotword resources are supported. Not " << kind;
      continue;
    }
    LOG(INFO) << "Server Resource URL: " << kind << " " << entry.url();
    // The resource manager fetches https URLs only and logs what it refuses.
    resource_manager_->SetResourceOptions(resource_kind, entry.url());
  }
}

ConfigurationModule::ConfigurationModule(ResourceManager* resource_manager,
                                         VocariServerSettings* vocari_server_settings,
                                         const UserConfig::DeviceSection& device_section)
    : resource_manager_(resource_manager),
      vocari_server_settings_(vocari_server_settings),
      device_section_(device_section) {
  CHECK(resource_manager_);
  CHECK(vocari_server_settings_);
}

ConfigurationModule::~ConfigurationModule() = default;

std::string ConfigurationModule::GetName() {
  return "configuration";
}

std::vector<ActionDescriptor> ConfigurationModule::GetSupportedActions() {
  return {ActionDescriptor(kProcessSettings, 1, "", "", false)};
}

std::unique_ptr<Action> ConfigurationModule::CreateAction(const std::string& action_name,
                                                          const ActionContext& context) {
  // Both early exits return null rather than a status action, so the answer is left to the action
  // processor.
  if (action_name != kProcessSettings)
    return nullptr;
  DeviceConfig config;
  if (!GetActionArgs(context, "process_settings_args", &config))
    return nullptr;
  // Must come before the action is built, because the action copies the configuration. It also
  // comes after the parse, so a testing configuration takes effect only when the service sent
  // readable arguments.
  ApplyTestingDeviceConfig(&config);
  return std::make_unique<ProcessSettingsAction>(config, resource_manager_,
                                                 vocari_server_settings_);
}

// The replacement is whole, with no merging of fields. If the testing configuration holds just a
// locale, resource URLs sent by the service are dropped and no resources are requested for that
// operation.
void ConfigurationModule::ApplyTestingDeviceConfig(DeviceConfig* config) const {
  // One read under the value's own lock.
  const ConfigValue<std::string>::Snapshot testing = device_section_.testing_device_config.Get();
  if (!testing.has_value)
    return;
  // A host file with a bad testing configuration must neither stop the process nor
  // wipe the service's configuration: it is reported and the service's one is used.
  std::string decoded;
  DeviceConfig testing_config;
  // Decoding runs first, and the parse is tried only on bytes that decoded. Parsing goes into a
  // separate message because a failed parse may leave its target partly filled; config stays
  // untouched until both steps succeed.
  if (!base::Base64Decode(testing.value, &decoded) || !testing_config.ParseFromString(decoded)) {
    LOG(ERROR) << kTestingConfigError;
    return;
  }
  *config = std::move(testing_config);
}

}  // namespace vocari_client
