// Builds the platform out of platform modules when an embedder creates a manager
// without one. A module is a shared object exporting `NewLibvocariPlatformEntrypoint`;
// one module may serve every provider ("libvocari_platform.so"), or a provider may
// come from its own ("libvocari_" + provider name + ".so", e.g. "libvocari_auth.so").
//
// Modules are searched in the directories of `VOCARI_OVERRIDE_LD_PATH` (read once,
// when the loader is built; ignored by a set-user-id or set-group-id process, since
// the variable chooses which code runs), then by the dynamic loader's own search.
// A directory given there must be absolute. A loaded module stays loaded for the life
// of the process.
//
// The loader has no thread of its own; it is used on one thread at a time. Failures
// are log lines and a null result; the process never stops here.
#ifndef INTERNAL_VOCARI_CONTROLLER_PLATFORM_MODULE_LOADER_H_
#define INTERNAL_VOCARI_CONTROLLER_PLATFORM_MODULE_LOADER_H_

#include <memory>
#include <string>

#include "contrib/internal/kiln/platform_entrypoint.h"
#include "contrib/platform/audio/audio_input.h"
#include "contrib/platform/audio/audio_output.h"
#include "contrib/platform/auth_provider.h"
#include "contrib/platform/file_provider.h"
#include "contrib/platform/network_provider.h"
#include "contrib/platform/platform_api.h"
#include "contrib/platform/system_provider.h"

namespace vocari_client {

class UserConfig;

class PlatformModuleLoader : public vocari::PlatformEntrypoint {
 public:
  // |context| is handed, uninterpreted, to every module's entry function.
  explicit PlatformModuleLoader(void* context);
  PlatformModuleLoader(const PlatformModuleLoader&) = delete;
  PlatformModuleLoader& operator=(const PlatformModuleLoader&) = delete;
  ~PlatformModuleLoader() override;

  // Each finds the module for its provider and asks it; null when no module was found
  // or the module found has no such provider (no other module is asked then).
  std::unique_ptr<vocari::AuthProvider> CreateAuthProvider(const std::string& config,
                                                           vocari::PlatformApi* platform) override;
  std::unique_ptr<vocari::AudioInputProvider> CreateAudioInputProvider(
      const std::string& config, vocari::PlatformApi* platform) override;
  std::unique_ptr<vocari::AudioOutputProvider> CreateAudioOutputProvider(
      const std::string& config, vocari::PlatformApi* platform) override;
  std::unique_ptr<vocari::FileProvider> CreateFileProvider(const std::string& config,
                                                           vocari::PlatformApi* platform) override;
  std::unique_ptr<vocari::NetworkProvider> CreateNetworkProvider(
      const std::string& config, vocari::PlatformApi* platform) override;
  std::unique_ptr<vocari::SystemProvider> CreateSystemProvider(
      const std::string& config, vocari::PlatformApi* platform) override;

  const std::string& ld_path() const { return ld_path_; }

 private:
  // The entry of the first module found for |provider_name|, and its path in |path|;
  // null when there is none.
  std::unique_ptr<vocari::PlatformEntrypoint> LocateModule(const std::string& provider_name,
                                                           std::string* path);
  // The entry of the module |lib_name| in |directory| ("" for the loader's search).
  std::unique_ptr<vocari::PlatformEntrypoint> TryLoad(const std::string& directory,
                                                      const std::string& lib_name,
                                                      std::string* path);
  template <typename Provider>
  std::unique_ptr<Provider> Create(const char* provider_name, const char* kind,
                                   std::unique_ptr<Provider> (vocari::PlatformEntrypoint::*create)(
                                       const std::string&, vocari::PlatformApi*),
                                   const std::string& config, vocari::PlatformApi* platform);

  const std::string ld_path_;
  void* const context_;
};

// The platform assembled from modules; owns its six providers. Deletes them in the
// order system, network, file, audio output, audio input, auth.
class LoadedPlatformApi : public vocari::PlatformApi {
 public:
  LoadedPlatformApi();
  LoadedPlatformApi(const LoadedPlatformApi&) = delete;
  LoadedPlatformApi& operator=(const LoadedPlatformApi&) = delete;
  ~LoadedPlatformApi() override;

  vocari::AudioInputProvider* GetAudioInputProvider() override;
  vocari::AudioOutputProvider* GetAudioOutputProvider() override;
  vocari::AuthProvider* GetAuthProvider() override;
  vocari::FileProvider* GetFileProvider() override;
  vocari::NetworkProvider* GetNetworkProvider() override;
  vocari::SystemProvider* GetSystemProvider() override;

 private:
  friend std::unique_ptr<vocari::PlatformApi> CreatePlatformFromModules(
      const UserConfig& user_config, vocari::PlatformEntrypoint* loader);

  std::unique_ptr<vocari::AuthProvider> auth_provider_;
  std::unique_ptr<vocari::AudioInputProvider> audio_input_provider_;
  std::unique_ptr<vocari::AudioOutputProvider> audio_output_provider_;
  std::unique_ptr<vocari::FileProvider> file_provider_;
  std::unique_ptr<vocari::NetworkProvider> network_provider_;
  std::unique_ptr<vocari::SystemProvider> system_provider_;
};

// Creates the file, auth, audio input, audio output, network and system providers in
// this order through |loader|, each with its entry of the configuration's platform
// section and the platform built so far. A missing provider is an ERROR line naming
// it; then the providers made so far are deleted and the result is null.
std::unique_ptr<vocari::PlatformApi> CreatePlatformFromModules(const UserConfig& user_config,
                                                               vocari::PlatformEntrypoint* loader);

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_PLATFORM_MODULE_LOADER_H_
