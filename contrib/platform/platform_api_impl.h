// The reference platform bundle: the reference providers of capture, playback,
// authentication material, storage, network state and system state, built from one
// optional root-path text.
//
// Only the file provider sees a configuration: with a root path (a text that begins
// with "/") it keeps its files below that directory, otherwise below the
// configuration directory. Every other provider runs with its defaults, so the
// mic-state and network-state files stay under the configuration directory, capture
// and playback use the ALSA device "default", and the auth provider has no client id.
//
// Built and destroyed on one thread; the getters may be called from any thread and
// only return members fixed at construction. The capture thread starts during
// construction.
#ifndef CONTRIB_PLATFORM_PLATFORM_API_IMPL_H_
#define CONTRIB_PLATFORM_PLATFORM_API_IMPL_H_

#include <functional>
#include <memory>
#include <string>

#include "contrib/platform/platform_api.h"

namespace vocari {

class PlatformApiImpl : public PlatformApi {
 public:
  // |root_path| may be null.
  explicit PlatformApiImpl(const char* root_path);
  PlatformApiImpl(const PlatformApiImpl&) = delete;
  PlatformApiImpl& operator=(const PlatformApiImpl&) = delete;
  // Deletes the providers in the order system, network, auth, audio output, audio
  // input, file.
  ~PlatformApiImpl() override;

  // Never null.
  AudioInputProvider* GetAudioInputProvider() override;
  AudioOutputProvider* GetAudioOutputProvider() override;
  AuthProvider* GetAuthProvider() override;
  FileProvider* GetFileProvider() override;
  NetworkProvider* GetNetworkProvider() override;
  SystemProvider* GetSystemProvider() override;

  // The file provider's configuration text: {"platform_config": {"root_path": P}}
  // with P the root path ending in "/", or empty for a null, empty or relative text.
  static std::string MakePlatformConfigText(const char* root_path);

  const std::string& config_text() const { return config_text_; }

 protected:
  // Test seam: builds each provider through these in place of the reference classes,
  // in the same order and with the same texts.
  struct ProviderFactories {
    std::function<std::unique_ptr<FileProvider>(const std::string& config)> file;
    std::function<std::unique_ptr<AudioInputProvider>(const std::string& config)> audio_input;
    std::function<std::unique_ptr<AudioOutputProvider>(const std::string& config,
                                                       PlatformApi* platform)>
        audio_output;
    std::function<std::unique_ptr<AuthProvider>(const std::string& config,
                                                PlatformApi* platform)>
        auth;
    std::function<std::unique_ptr<NetworkProvider>(const std::string& config)> network;
    std::function<std::unique_ptr<SystemProvider>(const std::string& config)> system;
  };
  PlatformApiImpl(const char* root_path, const ProviderFactories& factories);
  // The reference classes; a seam user replaces only the providers it needs.
  static ProviderFactories ReferenceFactories();

 private:

  const std::string config_text_;
  // In construction order.
  std::unique_ptr<FileProvider> file_provider_;
  std::unique_ptr<AudioInputProvider> audio_input_provider_;
  std::unique_ptr<AudioOutputProvider> audio_output_provider_;
  std::unique_ptr<AuthProvider> auth_provider_;
  std::unique_ptr<NetworkProvider> network_provider_;
  std::unique_ptr<SystemProvider> system_provider_;
};

}  // namespace vocari

#endif  // CONTRIB_PLATFORM_PLATFORM_API_IMPL_H_
