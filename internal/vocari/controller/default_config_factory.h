// Fills the manager's internal configuration from the parsed user configuration, the
// host's manager options, the settings the cloud pushed down, the backend type and
// Glint device id the manager keeps, and the platform (the installation id file and
// the audio providers). Runs on the manager thread at every start and reconfigure;
// keeps no state. Every source value is read under its own lock.
#ifndef INTERNAL_VOCARI_CONTROLLER_DEFAULT_CONFIG_FACTORY_H_
#define INTERNAL_VOCARI_CONTROLLER_DEFAULT_CONFIG_FACTORY_H_

#include <string>
#include <vector>

#include "internal/vocari/config/internal_config.h"

namespace vocari {
class PlatformApi;
}  // namespace vocari

namespace vocari_client {

class UserConfig;
class VocariManagerOptionsImpl;
class VocariServerSettings;

class DefaultConfigFactory {
 public:
  static constexpr char kInstallationIdFileName[] = "vocari/libvocari_id";

  // |user_config| must be valid; |server_settings| may be null.
  static void FillInternalConfig(const UserConfig& user_config,
                                 const VocariManagerOptionsImpl& options,
                                 const VocariServerSettings* server_settings,
                                 InternalConfig* config,
                                 vocari::PlatformApi* platform,
                                 ReleaseType backend_type,
                                 const std::string& glint_device_id);

  // The devices the installation id's random bytes are read from, in order of
  // preference. Tests point them at files of their own; an empty list restores
  // "/dev/random" then "/dev/urandom".
  static void SetRandomDevicePathsForTesting(const std::vector<std::string>& paths);
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_DEFAULT_CONFIG_FACTORY_H_
