// The device settings the cloud sends down: locale, time zone, voice, a few switches
// and numbers, the per-user settings map and the hospitality (event-logging) mode.
// They survive restarts in "vocari/settings" as one DeviceConfig message holding the
// present settings (the persistent-display switch stays in memory only), read and
// written through the platform's file provider.
//
// Created on the manager thread, which is where saving and applying run;
// SaveAndApplyChanges called elsewhere re-posts itself there and is dropped once the
// settings are gone. Each setting has its own mutex, so any thread may read or set
// one; there is no lock over the whole set. The runtime must outlive the settings.
#ifndef INTERNAL_VOCARI_CONFIG_VOCARI_SERVER_SETTINGS_H_
#define INTERNAL_VOCARI_CONFIG_VOCARI_SERVER_SETTINGS_H_

#include <cstdint>
#include <mutex>
#include <string>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "internal/vocari/config/config_value.h"
#include "shared/proto/device_config.pb.h"

namespace base {
class SequencedTaskRunner;
}  // namespace base

namespace vocari_client {

class LibvocariRuntime;

// "" for 0, "FEMALE" for 1, "MALE" for 2, "VOICE<n>" for any other n.
std::string GetVoiceName(int32_t voice);

class VocariServerSettings {
 public:
  using DeviceConfig = vocari::api::settings::DeviceConfig;
  using UserSettings = google::protobuf::Map<std::string, DeviceConfig::UserSettingsInfo>;
  using ExperimentFlags = google::protobuf::Map<std::string, DeviceConfig::ExperimentFlagValue>;

  static constexpr char kSettingsFileName[] = "vocari/settings";

  // Loads the file through |runtime|'s file provider; a missing or unreadable file
  // logs "No persisted settings found.  Using defaults." and leaves every setting at
  // its default.
  VocariServerSettings(LibvocariRuntime* runtime,
                       base::scoped_refptr<base::SequencedTaskRunner> task_runner);
  VocariServerSettings(const VocariServerSettings&) = delete;
  VocariServerSettings& operator=(const VocariServerSettings&) = delete;
  ~VocariServerSettings();

  // Field 4.
  ConfigValue<bool>& hotword_beep_enabled() { return hotword_beep_enabled_; }
  // Field 5.
  ConfigValue<bool>& endpoint_beep_enabled() { return endpoint_beep_enabled_; }
  // Field 7: the default ring duration.
  ConfigValue<int64_t>& setting_7() { return setting_7_; }
  // Field 8: the second alarm duration.
  ConfigValue<int64_t>& setting_8() { return setting_8_; }
  // Field 9.
  ConfigValue<bool>& do_not_disturb_1() { return do_not_disturb_1_; }
  // Field 10.
  ConfigValue<bool>& do_not_disturb_2() { return do_not_disturb_2_; }
  // Field 20; never saved or loaded.
  ConfigValue<bool>& persistent_display_enabled() { return persistent_display_enabled_; }
  // Field 1.
  ConfigValue<std::string>& locale() { return locale_; }
  // Field 3.
  ConfigValue<std::string>& time_zone() { return time_zone_; }
  // Field 2.
  ConfigValue<int32_t>& voice_gender() { return voice_gender_; }
  // Field 11: only its hotword-preference switch is kept.
  ConfigValue<bool>& hotword_preference() { return hotword_preference_; }
  // Field 14, copied whole.
  ConfigValue<UserSettings>& user_settings() { return user_settings_; }
  // Field 18: only its enabled switch is kept; true selects pseudonymous event
  // logging.
  ConfigValue<bool>& hospitality_mode() { return hospitality_mode_; }

  const ConfigValue<bool>& hotword_beep_enabled() const { return hotword_beep_enabled_; }
  const ConfigValue<bool>& endpoint_beep_enabled() const { return endpoint_beep_enabled_; }
  const ConfigValue<int64_t>& setting_7() const { return setting_7_; }
  const ConfigValue<int64_t>& setting_8() const { return setting_8_; }
  const ConfigValue<bool>& do_not_disturb_1() const { return do_not_disturb_1_; }
  const ConfigValue<bool>& do_not_disturb_2() const { return do_not_disturb_2_; }
  const ConfigValue<bool>& persistent_display_enabled() const {
    return persistent_display_enabled_;
  }
  const ConfigValue<std::string>& locale() const { return locale_; }
  const ConfigValue<std::string>& time_zone() const { return time_zone_; }
  const ConfigValue<int32_t>& voice_gender() const { return voice_gender_; }
  const ConfigValue<bool>& hotword_preference() const { return hotword_preference_; }
  const ConfigValue<UserSettings>& user_settings() const { return user_settings_; }
  const ConfigValue<bool>& hospitality_mode() const { return hospitality_mode_; }

  // Writes the present settings to the file (a failed write logs "Could not write
  // settings to file." and goes on), then asks the runtime to apply them.
  void SaveAndApplyChanges();

  // A message holding the present settings only, field 20 included.
  DeviceConfig BuildDeviceConfig() const;

  // The experiment flags, kept in memory only.
  void SetSettings(ExperimentFlags flags);
  ExperimentFlags GetSettings() const;

 private:
  void Load();

  ConfigValue<bool> hotword_beep_enabled_{false};
  ConfigValue<bool> endpoint_beep_enabled_{false};
  ConfigValue<int64_t> setting_7_{0};
  ConfigValue<int64_t> setting_8_{0};
  ConfigValue<bool> do_not_disturb_1_{false};
  ConfigValue<bool> do_not_disturb_2_{false};
  ConfigValue<bool> persistent_display_enabled_{false};
  ConfigValue<std::string> locale_;
  ConfigValue<std::string> time_zone_;
  ConfigValue<int32_t> voice_gender_{0};
  ConfigValue<bool> hotword_preference_{false};
  ConfigValue<UserSettings> user_settings_;
  ConfigValue<bool> hospitality_mode_{false};

  mutable std::mutex experiment_flags_mutex_;
  ExperimentFlags experiment_flags_;

  LibvocariRuntime* const runtime_;
  const base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  base::WeakPtrFactory<VocariServerSettings> weak_factory_{this};
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONFIG_VOCARI_SERVER_SETTINGS_H_
