// A debug module for the manager's tests, built three ways: a working one
// (DEBUG_MODULE_PRESENT) whose facility answers every registered path's handler
// twice at once and keeps the handler until it is destroyed; one without the entry
// point (DEBUG_MODULE_NO_ENTRY); one whose entry point returns null
// (DEBUG_MODULE_NULL_FACILITY).
#include <string>
#include <vector>

#include "internal/vocari/controller/vocari_debug_facility.h"

namespace vocari_client {
namespace {

class TestFacility : public VocariDebugFacility {
 public:
  void SetDebugServerPort(int32_t port) override {}
  void AdjustInternalConfig(const InternalConfig& proposed,
                            InternalConfig* config_to_use) override {}
  void OnInternalConfigApplied(const InternalConfig& config) override {}
  void RegisterUriPath(const std::string& path, UriHandler handler,
                       const std::vector<int32_t>& values) override {
    handler.Run(nullptr);
    handler.Run(nullptr);
    handlers_.push_back(std::move(handler));
  }

 private:
  std::vector<UriHandler> handlers_;
};

}  // namespace
}  // namespace vocari_client

#if !defined(DEBUG_MODULE_NO_ENTRY)
extern "C" __attribute__((visibility("default"))) vocari_client::VocariDebugFacility*
LoadDebugLibrary(vocari_client::LoggingManager* logging_manager,
                 vocari_client::VocariManager* vocari_manager,
                 vocari_client::VocariManagerDebug* vocari_manager_debug,
                 vocari::PlatformApi* platform_api) {
#if defined(DEBUG_MODULE_NULL_FACILITY)
  return nullptr;
#else
  return new vocari_client::TestFacility();
#endif
}
#endif
