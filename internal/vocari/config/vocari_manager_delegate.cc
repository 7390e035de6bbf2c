/*
 * Gives each delegate operation a fixed answer that ignores its arguments. The class touches no
 * state here, so calls from several threads need no lock.
 */
#include "internal/vocari/config/vocari_manager_delegate.h"

namespace vocari_client {

bool DefaultVocariManagerDelegate::SupportsDeviceSettings() { return false; }

int32_t DefaultVocariManagerDelegate::GetDeviceSetting(const std::string& setting_name) {
  return 0;
}

ActionResult DefaultVocariManagerDelegate::ModifySettings(const std::string& serialized_args) {
  // The refusal travels in the returned result, with status 12, so callers must look at the status
  // to notice that nothing changed.
  return ActionResult{UNIMPLEMENTED, "modify_settings not implemented"};
}

void DefaultVocariManagerDelegate::OnDeviceStateEvent7() {}
void DefaultVocariManagerDelegate::OnDeviceStateEvent8() {}
void DefaultVocariManagerDelegate::OnAlarmEvent() {}
void DefaultVocariManagerDelegate::OnActionNotification(const std::string& notification_id) {}
void DefaultVocariManagerDelegate::OnSessionNotification(int32_t error_code) {}

std::string DefaultVocariManagerDelegate::GetHostText() { return std::string(); }

}  // namespace vocari_client
