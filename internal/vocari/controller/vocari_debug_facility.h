// The optional debug module's side of the manager. A host that ships
// "libvocari_debug.so" gets, at manager construction, a facility from the module's
// entry point; the manager then offers it the debug server port, lets it adjust
// every internal configuration before it is committed, tells it each configuration
// that was applied, and hands it the request paths registered through the debug
// hooks. Without the module none of this happens.
//
// The manager owns the facility and calls it on the manager thread only. The module
// stays loaded for the rest of the process.
#ifndef INTERNAL_VOCARI_CONTROLLER_VOCARI_DEBUG_FACILITY_H_
#define INTERNAL_VOCARI_CONTROLLER_VOCARI_DEBUG_FACILITY_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/callback.h"

namespace vocari {
class PlatformApi;
}  // namespace vocari

namespace vocari_client {

class LoggingManager;
class UriRequest;
class VocariManager;
class VocariManagerDebug;
struct InternalConfig;

class VocariDebugFacility {
 public:
  // Called by the registered path's handler for each request; the handler takes
  // ownership of the request. Copies share one handler.
  using UriHandler = base::RepeatingCallback<void(UriRequest*)>;

  virtual ~VocariDebugFacility() = default;

  // The "debug"."server_port" value of the user configuration, at start-up.
  virtual void SetDebugServerPort(int32_t port) = 0;
  // Writes into |config_to_use| the configuration the manager commits instead of
  // |proposed|.
  virtual void AdjustInternalConfig(const InternalConfig& proposed,
                                    InternalConfig* config_to_use) = 0;
  // Every configuration the manager applied.
  virtual void OnInternalConfigApplied(const InternalConfig& config) = 0;
  // Serves |path|; |values| are the caller's, copied.
  virtual void RegisterUriPath(const std::string& path, UriHandler handler,
                               const std::vector<int32_t>& values) = 0;
};

// The module's exported entry point, looked up by the name "LoadDebugLibrary". It
// returns a new facility (owned by the caller) or null.
extern "C" {
typedef VocariDebugFacility* (*LoadDebugLibraryFunction)(LoggingManager* logging_manager,
                                                         VocariManager* vocari_manager,
                                                         VocariManagerDebug* vocari_manager_debug,
                                                         vocari::PlatformApi* platform_api);
}

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_VOCARI_DEBUG_FACILITY_H_
