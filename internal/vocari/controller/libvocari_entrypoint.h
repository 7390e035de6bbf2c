// The library's entry point: what the exported factory `NewLibvocariEntrypoint`
// hands out (as an `EntrypointCStruct`) and what the C interface uses itself. Creates
// managers and platform-module loaders, and reaches a manager's internal interface.
//
// No thread of its own and no state beside the context; any thread may call. The
// managers and loaders it creates are independent of it and may outlive it.
#ifndef INTERNAL_VOCARI_CONTROLLER_LIBVOCARI_ENTRYPOINT_H_
#define INTERNAL_VOCARI_CONTROLLER_LIBVOCARI_ENTRYPOINT_H_

#include <memory>
#include <string>

namespace vocari {
class PlatformApi;
class PlatformEntrypoint;
}  // namespace vocari

namespace vocari_client {

class VocariManager;
class VocariManagerInternal;

class LibvocariEntrypoint {
 public:
  virtual ~LibvocariEntrypoint() = default;

  // A new manager from the user-configuration JSON |config|, or null when none could
  // be made (an invalid configuration, a manager that still lives in this process, a
  // provider that no platform module supplies). A given |platform| stays the caller's
  // and must outlive the manager; with null the platform is built from platform
  // modules and the manager owns it.
  virtual std::unique_ptr<VocariManager> CreateVocariManager(const std::string& config,
                                                             vocari::PlatformApi* platform) = 0;
  // A new platform-module loader carrying this entry point's context.
  virtual std::unique_ptr<vocari::PlatformEntrypoint> CreatePlatformModuleLoader() = 0;
  // The internal interface of a manager made by CreateVocariManager (of this library
  // build), or null for null. It lives as long as the manager.
  virtual VocariManagerInternal* GetVocariManagerInternal(VocariManager* manager) = 0;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_LIBVOCARI_ENTRYPOINT_H_
