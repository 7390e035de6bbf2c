// The host's manager delegate: how the manager and the action modules ask the host
// about device settings and tell it about a few events. The host's delegate is
// borrowed by the runtime registry; while the host has set none, the registry's own
// default (`DefaultVocariManagerDelegate`) answers as a device without settings.
//
// Operations are called from the manager thread, the activity thread and the speech
// session's thread; an implementation must be safe to call from any of them.
#ifndef INTERNAL_VOCARI_CONFIG_VOCARI_MANAGER_DELEGATE_H_
#define INTERNAL_VOCARI_CONFIG_VOCARI_MANAGER_DELEGATE_H_

#include <cstdint>
#include <string>

#include "internal/vocari/action/action_result.h"

namespace vocari_client {

class VocariManagerDelegate {
 public:
  // True when the host serves device settings: the settings action modules are then
  // created at start-up.
  virtual bool SupportsDeviceSettings() = 0;
  // A non-zero answer reports the setting as on.
  virtual int32_t GetDeviceSetting(const std::string& setting_name) = 0;
  // |serialized_args| are the serialized modify-setting arguments.
  virtual ActionResult ModifySettings(const std::string& serialized_args) = 0;
  // A new TTS resource pack was loaded.
  virtual void OnDeviceStateEvent7() = 0;
  // A new hotword resource pack was loaded.
  virtual void OnDeviceStateEvent8() = 0;
  // A flagged alarm was added.
  virtual void OnAlarmEvent() = 0;
  // A notification was removed; |notification_id| is empty when all were removed.
  virtual void OnActionNotification(const std::string& notification_id) = 0;
  // The speech session's error code, before it publishes the error.
  virtual void OnSessionNotification(int32_t error_code) = 0;
  // A text the speech-service request builder sends when it is not empty.
  virtual std::string GetHostText() = 0;
  virtual ~VocariManagerDelegate() = default;
};

// Answers as a device without settings: false, 0, UNIMPLEMENTED with
// "modify_settings not implemented", nothing, and the empty string.
class DefaultVocariManagerDelegate : public VocariManagerDelegate {
 public:
  bool SupportsDeviceSettings() override;
  int32_t GetDeviceSetting(const std::string& setting_name) override;
  ActionResult ModifySettings(const std::string& serialized_args) override;
  void OnDeviceStateEvent7() override;
  void OnDeviceStateEvent8() override;
  void OnAlarmEvent() override;
  void OnActionNotification(const std::string& notification_id) override;
  void OnSessionNotification(int32_t error_code) override;
  std::string GetHostText() override;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONFIG_VOCARI_MANAGER_DELEGATE_H_
