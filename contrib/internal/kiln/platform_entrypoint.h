// What a platform module offers: the six providers, each created from a provider
// configuration text and the bundle it may reach its siblings through. The library's
// platform-module loader implements it; a module's exported entry point is presented
// as one through `PlatformEntrypointWrapper`.
#ifndef CONTRIB_INTERNAL_KILN_PLATFORM_ENTRYPOINT_H_
#define CONTRIB_INTERNAL_KILN_PLATFORM_ENTRYPOINT_H_

#include <memory>
#include <string>

namespace vocari {

class AudioInputProvider;
class AudioOutputProvider;
class AuthProvider;
class FileProvider;
class NetworkProvider;
class PlatformApi;
class SystemProvider;

class PlatformEntrypoint {
 public:
  virtual ~PlatformEntrypoint() = default;
  // Each returns a provider owned by the caller, or null when the module has none.
  // |platform| may be null; when set it must outlive the provider.
  virtual std::unique_ptr<AuthProvider> CreateAuthProvider(const std::string& config,
                                                           PlatformApi* platform) = 0;
  virtual std::unique_ptr<AudioInputProvider> CreateAudioInputProvider(
      const std::string& config, PlatformApi* platform) = 0;
  virtual std::unique_ptr<AudioOutputProvider> CreateAudioOutputProvider(
      const std::string& config, PlatformApi* platform) = 0;
  virtual std::unique_ptr<FileProvider> CreateFileProvider(const std::string& config,
                                                           PlatformApi* platform) = 0;
  virtual std::unique_ptr<NetworkProvider> CreateNetworkProvider(const std::string& config,
                                                                 PlatformApi* platform) = 0;
  virtual std::unique_ptr<SystemProvider> CreateSystemProvider(const std::string& config,
                                                               PlatformApi* platform) = 0;
};

}  // namespace vocari

#endif  // CONTRIB_INTERNAL_KILN_PLATFORM_ENTRYPOINT_H_
