/*
 * Keeps the device settings in step with one serialized DeviceConfig file. Construction reads the
 * file and marks as given just the fields found in it; saving goes the other way, building a
 * message from the given settings, writing it and then asking the runtime to apply the result.
 * Saving moves itself to the task runner first, so file writes and the apply call happen on that
 * sequence. The experiment flags are separate from this path: they sit behind their own mutex and
 * never reach the file.
 */
#include "internal/vocari/config/vocari_server_settings.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/sequenced_task_runner.h"
#include "contrib/platform/file_provider.h"
#include "internal/vocari/controller/libvocari_runtime.h"

namespace vocari_client {

// No range is enforced: -1 gives "VOICE-1", and 12 gives "VOICE12" although the schema cannot
// store that voice.
std::string GetVoiceName(int32_t voice) {
  switch (voice) {
    case 0:
      return "";
    case 1:
      return "FEMALE";
    case 2:
      return "MALE";
    default:
      return "VOICE" + std::to_string(voice);
  }
}

VocariServerSettings::VocariServerSettings(
    LibvocariRuntime* runtime,
    base::scoped_refptr<base::SequencedTaskRunner> task_runner)
    : runtime_(runtime), task_runner_(std::move(task_runner)) {
  // Load() dereferences the runtime straight away, so the check has to come first.
  CHECK(runtime_);
  Load();
}

VocariServerSettings::~VocariServerSettings() = default;

// Nothing is applied here: loading fills the settings without calling the runtime's update.
void VocariServerSettings::Load() {
  const std::string bytes = runtime_->GetFileProvider()->ReadFile(kSettingsFileName);
  DeviceConfig config;
  // An empty message is what an empty settings set saves, and an empty file is
  // removed, so empty means nothing persisted too.
  if (bytes.empty() || !config.ParseFromString(bytes)) {
    // Protobuf may leave a message partly filled when parsing fails. Returning before the first
    // Set() keeps such fragments out of the settings.
    LOG(INFO) << "No persisted settings found.  Using defaults.";
    return;
  }
  if (config.has_hotword_beep_enabled())
    hotword_beep_enabled_.Set(config.hotword_beep_enabled());
  if (config.has_endpoint_beep_enabled())
    endpoint_beep_enabled_.Set(config.endpoint_beep_enabled());
  if (config.has_setting_7())
    setting_7_.Set(config.setting_7());
  if (config.has_setting_8())
    setting_8_.Set(config.setting_8());
  if (config.has_do_not_disturb_1())
    do_not_disturb_1_.Set(config.do_not_disturb_1());
  if (config.has_do_not_disturb_2())
    do_not_disturb_2_.Set(config.do_not_disturb_2());
  // Field 20 is not persisted; one found in the file is ignored.
  if (config.has_locale())
    locale_.Set(config.locale());
  if (config.has_time_zone())
    time_zone_.Set(config.time_zone());
  if (config.has_voice_gender())
    voice_gender_.Set(config.voice_gender());
  // Both levels need the presence check. A field 11 holding an empty message, bytes 5A 00, has no
  // switch inside; without the second test it would be recorded as a given false.
  if (config.has_hotword_preference() &&
      config.hotword_preference().has_hotword_preference_enabled()) {
    hotword_preference_.Set(config.hotword_preference().hotword_preference_enabled());
  }
  // A protobuf map has no presence bit, so emptiness stands for absence. A map that was given but
  // empty therefore comes back as not given after a save and load.
  if (!config.user_settings().empty())
    user_settings_.Set(config.user_settings());
  if (config.has_hospitality_mode() && config.hospitality_mode().has_enabled())
    hospitality_mode_.Set(config.hospitality_mode().enabled());
}

VocariServerSettings::DeviceConfig VocariServerSettings::BuildDeviceConfig() const {
  DeviceConfig config;
  // Flag and value come from one Get() call, so another thread's Set() cannot slip in between
  // testing the one and using the other.
  auto snapshot_bool = [](const ConfigValue<bool>& value) { return value.Get(); };
  if (auto v = snapshot_bool(hotword_beep_enabled_); v.has_value)
    config.set_hotword_beep_enabled(v.value);
  if (auto v = snapshot_bool(endpoint_beep_enabled_); v.has_value)
    config.set_endpoint_beep_enabled(v.value);
  if (auto v = setting_7_.Get(); v.has_value)
    config.set_setting_7(v.value);
  if (auto v = setting_8_.Get(); v.has_value)
    config.set_setting_8(v.value);
  if (auto v = snapshot_bool(do_not_disturb_1_); v.has_value)
    config.set_do_not_disturb_1(v.value);
  if (auto v = snapshot_bool(do_not_disturb_2_); v.has_value)
    config.set_do_not_disturb_2(v.value);
  if (auto v = snapshot_bool(persistent_display_enabled_); v.has_value)
    config.set_persistent_display_enabled(v.value);
  if (auto v = locale_.Get(); v.has_value)
    config.set_locale(v.value);
  if (auto v = time_zone_.Get(); v.has_value)
    config.set_time_zone(v.value);
  // A number refused here stays in memory. With 12, the field is left out of the message, and the
  // voice is back at its default after the next load.
  if (auto v = voice_gender_.Get(); v.has_value) {
    // The schema's enum holds 0 to 10; another number has no place on the wire.
    if (vocari::api::settings::VoiceGender_IsValid(v.value)) {
      config.set_voice_gender(static_cast<vocari::api::settings::VoiceGender>(v.value));
    } else {
      LOG(WARNING) << "Voice " << v.value << " is not a stored voice value.";
    }
  }
  if (auto v = snapshot_bool(hotword_preference_); v.has_value)
    config.mutable_hotword_preference()->set_hotword_preference_enabled(v.value);
  if (auto v = user_settings_.Get(); v.has_value)
    *config.mutable_user_settings() = v.value;
  if (auto v = snapshot_bool(hospitality_mode_); v.has_value)
    config.mutable_hospitality_mode()->set_enabled(v.value);
  return config;
}

// The message is built when the task runs, not when it is posted, so settings changed in between
// are saved too.
void VocariServerSettings::SaveAndApplyChanges() {
  if (!task_runner_->RunsTasksInCurrentSequence()) {
    // The weak pointer turns the queued call into a no-op if this object is destroyed before the
    // task runs.
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("SaveAndApplyChanges"),
                           base::BindOnce(&VocariServerSettings::SaveAndApplyChanges,
                                          weak_factory_.GetWeakPtr()));
    return;
  }
  DeviceConfig config = BuildDeviceConfig();
  // BuildDeviceConfig() includes this switch for its other callers, so it has to be removed before
  // writing.
  config.clear_persistent_display_enabled();
  if (!runtime_->GetFileProvider()->WriteFile(kSettingsFileName, config.SerializeAsString()))
    LOG(WARNING) << "Could not write settings to file.";
  runtime_->ApplyVocariServerSettingsUpdate();
}

void VocariServerSettings::SetSettings(ExperimentFlags flags) {
  std::lock_guard<std::mutex> lock(experiment_flags_mutex_);
  // After the swap the parameter holds the old map, which is destroyed after the lock has been
  // released.
  experiment_flags_.swap(flags);
}

VocariServerSettings::ExperimentFlags VocariServerSettings::GetSettings() const {
  std::lock_guard<std::mutex> lock(experiment_flags_mutex_);
  // The returned copy is made before the lock is released, so the caller can use it without
  // locking.
  return experiment_flags_;
}

}  // namespace vocari_client
