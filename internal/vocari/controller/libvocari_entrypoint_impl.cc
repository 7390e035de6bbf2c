#include "internal/vocari/controller/libvocari_entrypoint_impl.h"

#include <mutex>
#include <utility>

#include "base/logging.h"
#include "contrib/platform/platform_api.h"
#include "internal/logging/logging_manager.h"
#include "internal/vocari/config/config_string.h"
#include "internal/vocari/controller/platform_module_loader.h"
#include "internal/vocari/controller/vocari_manager_entrypoint.h"

namespace vocari_client {
namespace {

constexpr char kLogFileName[] = "libvocari.log";

// Makes the slot query and the construction of the logging manager one step, so two
// threads creating managers at once cannot both pass the query.
std::mutex& LoggingManagerCreationMutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

// The process-wide logging manager, or null (with the ERROR line) while one lives.
// A second one would be a fatal check; a host asking for a second manager gets none.
std::unique_ptr<LoggingManager> CreateLoggingManager(const UserConfig& user_config) {
  std::lock_guard<std::mutex> hold(LoggingManagerCreationMutex());
  if (LoggingManager::Get()) {
    LOG(ERROR) << "Multiple LoggingManagers may not exist in the same process";
    return nullptr;
  }
  return std::make_unique<LoggingManager>(user_config.logging(), user_config.internal(),
                                          kLogFileName);
}

}  // namespace

LibvocariEntrypointImpl::LibvocariEntrypointImpl(void* context) : context_(context) {}

LibvocariEntrypointImpl::~LibvocariEntrypointImpl() = default;

std::unique_ptr<VocariManager> LibvocariEntrypointImpl::CreateVocariManager(
    const std::string& config, vocari::PlatformApi* platform) {
  const UserConfig parsed_config_str(config);
  if (!parsed_config_str.is_valid()) {
    // The reader has logged each problem already.
    LOG(ERROR) << "Check failed: parsed_config_str.is_valid(). The config string is not valid";
    return nullptr;
  }

  std::unique_ptr<LoggingManager> logging_manager = CreateLoggingManager(parsed_config_str);
  if (!logging_manager) return nullptr;

  std::unique_ptr<vocari::PlatformApi> owned_platform;
  if (!platform) {
    std::unique_ptr<vocari::PlatformEntrypoint> loader = CreatePlatformModuleLoader();
    owned_platform = CreatePlatformFromModules(parsed_config_str, loader.get());
    loader.reset();
    // |logging_manager| goes with the return.
    if (!owned_platform) return nullptr;
    platform = owned_platform.get();
  }

  return std::make_unique<VocariManagerEntrypoint>(platform, std::move(logging_manager),
                                                   std::move(owned_platform), parsed_config_str);
}

std::unique_ptr<vocari::PlatformEntrypoint> LibvocariEntrypointImpl::CreatePlatformModuleLoader() {
  return std::make_unique<PlatformModuleLoader>(context_);
}

VocariManagerInternal* LibvocariEntrypointImpl::GetVocariManagerInternal(VocariManager* manager) {
  // Only a facade of this build has the internal interface.
  auto* facade = dynamic_cast<VocariManagerEntrypoint*>(manager);
  return facade ? static_cast<VocariManagerInternal*>(facade) : nullptr;
}

}  // namespace vocari_client
