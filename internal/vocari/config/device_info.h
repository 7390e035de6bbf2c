// The device's identity as the rest of the system sees it, and the identity strings
// derived from it that the library presents to the speech service. A plain record;
// each holder owns its copy.
#ifndef INTERNAL_VOCARI_CONFIG_DEVICE_INFO_H_
#define INTERNAL_VOCARI_CONFIG_DEVICE_INFO_H_

#include <cstdint>
#include <string>

namespace vocari_client {

struct DeviceInfo {
  std::string manufacturer;
  std::string product_name;
  std::string device_model;
  std::string device_model_id;
  int32_t device_model_revision = 0;
  std::string libvocari_build_type;
  std::string libvocari_build_number;
  std::string libvocari_branch_name;
  std::string embedder_build_info;
  std::string oem_device_id;
  std::string display_name;
  std::string board_name;
  std::string board_revision;
};

// "standalone/kiln/" + device_model + "/Orvane" when product_name is exactly "kiln";
// otherwise device_model_id.
std::string GetSonderDeviceModel(const DeviceInfo& info);
// "libvocari/standalone/" + libvocari_build_type.
std::string GetSonderPlatformId(const DeviceInfo& info);
// embedder_build_info.
std::string GetSonderPlatformVersion(const DeviceInfo& info);
// libvocari_branch_name + "." + libvocari_build_number.
std::string GetSonderAppVersion(const DeviceInfo& info);

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONFIG_DEVICE_INFO_H_
