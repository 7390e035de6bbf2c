/*
 * Builds each identity string by copying or joining fields without checking them, so an empty
 * field leaves its separators behind: with no branch name or build number set, the app version is
 * ".".
 */
#include "internal/vocari/config/device_info.h"

namespace vocari_client {

std::string GetSonderDeviceModel(const DeviceInfo& info) {
  if (info.product_name == "kiln") return "standalone/kiln/" + info.device_model + "/Orvane";
  return info.device_model_id;
}

std::string GetSonderPlatformId(const DeviceInfo& info) {
  return "libvocari/standalone/" + info.libvocari_build_type;
}

std::string GetSonderPlatformVersion(const DeviceInfo& info) { return info.embedder_build_info; }

std::string GetSonderAppVersion(const DeviceInfo& info) {
  return info.libvocari_branch_name + "." + info.libvocari_build_number;
}

}  // namespace vocari_client
