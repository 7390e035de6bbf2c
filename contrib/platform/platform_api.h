// The bundle through which the library reaches the device: six providers for audio
// capture and playback, authentication material, storage, network state and
// system state.
//
// Each getter returns a borrowed pointer to a provider the bundle owns; the bundle
// outlives every user of its providers. Getters may be called from any thread.
#ifndef CONTRIB_PLATFORM_PLATFORM_API_H_
#define CONTRIB_PLATFORM_PLATFORM_API_H_

namespace vocari {

class AudioInputProvider;
class AudioOutputProvider;
class AuthProvider;
class FileProvider;
class NetworkProvider;
class SystemProvider;

class PlatformApi {
 public:
  virtual AudioInputProvider* GetAudioInputProvider() = 0;
  virtual AudioOutputProvider* GetAudioOutputProvider() = 0;
  virtual AuthProvider* GetAuthProvider() = 0;
  virtual FileProvider* GetFileProvider() = 0;
  virtual NetworkProvider* GetNetworkProvider() = 0;
  virtual SystemProvider* GetSystemProvider() = 0;
  virtual ~PlatformApi() = default;
};

}  // namespace vocari

#endif  // CONTRIB_PLATFORM_PLATFORM_API_H_
