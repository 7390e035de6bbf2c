// The platform interfaces across the C boundary of cstructs.h, in both directions.
//
// Export: `Make…CStruct` presents an object as its struct. A null object is sent as
// NULL. The provider builders take `owned`: with true the struct owns the provider and
// its destroy deletes it; with false (a bundle's getter) it does not. Children that a
// provider lends (the audio input, the loopback input, the volume control) are cached
// in the provider's struct under its lock and freed by its destroy; the mDNS responder
// and the power child are built anew on every call and belong to the caller. Every
// child gets its parent's context.
//
// Import: `…Wrapper` presents a received struct (never NULL) as the interface. Its
// destructor deletes the child wrappers it cached, then calls the struct's destroy
// where the struct has one. Structs built for objects handed through a wrapper get
// the received struct's `reserved` word as their context.
//
// Self-ending pairs: an audio-input observer and an audio-output delegate end with
// OnStopped. The exported side forwards it and frees the struct; the wrapper forwards
// it and deletes itself.
//
// No thread of its own: every function runs and forwards on the calling thread.
#ifndef CONTRIB_INTERNAL_KILN_PLATFORM_CSTRUCTS_H_
#define CONTRIB_INTERNAL_KILN_PLATFORM_CSTRUCTS_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "contrib/internal/kiln/cstructs.h"
#include "contrib/internal/kiln/platform_entrypoint.h"
#include "contrib/platform/audio/audio_input.h"
#include "contrib/platform/audio/audio_output.h"
#include "contrib/platform/audio/volume_control.h"
#include "contrib/platform/auth_provider.h"
#include "contrib/platform/file_provider.h"
#include "contrib/platform/mdns_responder.h"
#include "contrib/platform/network_provider.h"
#include "contrib/platform/platform_api.h"
#include "contrib/platform/system_provider.h"

namespace vocari {

// ---- Export -------------------------------------------------------------------------

// Owns |entrypoint|. A create operation wraps the platform struct it receives in a
// `PlatformApiWrapper` that stays with the provider struct it returns (deleted by that
// struct's destroy, after the provider), or is deleted at once when there is none.
PlatformEntrypointCStruct* MakePlatformEntrypointCStruct(
    std::unique_ptr<PlatformEntrypoint> entrypoint, void* context);
// View: destroy frees the struct only; |platform| must outlive it.
PlatformApiCStruct* MakePlatformApiCStruct(PlatformApi* platform, void* context);
AudioInputProviderCStruct* MakeAudioInputProviderCStruct(AudioInputProvider* provider,
                                                         bool owned, void* context);
// Lent (no destroy): freed by whoever built it, through FreeAudioInputCStruct.
AudioInputCStruct* MakeAudioInputCStruct(AudioInput* input, void* context);
void FreeAudioInputCStruct(AudioInputCStruct* input);
// Lent, self-ending: frees itself after forwarding OnStopped.
AudioInputObserverCStruct* MakeAudioInputObserverCStruct(AudioInput::Observer* observer,
                                                         void* context);
AudioInputBufferCStruct* MakeAudioInputBufferCStruct(AudioInputBuffer* buffer, bool owned,
                                                     void* context);
AudioOutputProviderCStruct* MakeAudioOutputProviderCStruct(AudioOutputProvider* provider,
                                                           bool owned, void* context);
// Owning.
AudioOutputCStruct* MakeAudioOutputCStruct(std::unique_ptr<AudioOutput> output,
                                           void* context);
// Lent, self-ending.
AudioOutputDelegateCStruct* MakeAudioOutputDelegateCStruct(AudioOutput::Delegate* delegate,
                                                           void* context);
// Lent (no destroy): freed through FreeVolumeControlCStruct.
VolumeControlCStruct* MakeVolumeControlCStruct(VolumeControl* volume_control, void* context);
void FreeVolumeControlCStruct(VolumeControlCStruct* volume_control);
AuthProviderCStruct* MakeAuthProviderCStruct(AuthProvider* provider, bool owned,
                                             void* context);
FileProviderCStruct* MakeFileProviderCStruct(FileProvider* provider, bool owned,
                                             void* context);
NetworkProviderCStruct* MakeNetworkProviderCStruct(NetworkProvider* provider, bool owned,
                                                   void* context);
// View.
MdnsResponderCStruct* MakeMdnsResponderCStruct(MdnsResponder* responder, void* context);
SystemProviderCStruct* MakeSystemProviderCStruct(SystemProvider* provider, bool owned,
                                                 void* context);
// View.
SystemProviderChildCStruct* MakeSystemProviderChildCStruct(SystemProviderChild* child,
                                                           void* context);

// ---- Import -------------------------------------------------------------------------

class PlatformEntrypointWrapper : public PlatformEntrypoint {
 public:
  explicit PlatformEntrypointWrapper(PlatformEntrypointCStruct* entrypoint);
  PlatformEntrypointWrapper(const PlatformEntrypointWrapper&) = delete;
  PlatformEntrypointWrapper& operator=(const PlatformEntrypointWrapper&) = delete;
  ~PlatformEntrypointWrapper() override;

  // |platform| crosses as a new platform struct that the module takes over.
  std::unique_ptr<AuthProvider> CreateAuthProvider(const std::string& config,
                                                   PlatformApi* platform) override;
  std::unique_ptr<AudioInputProvider> CreateAudioInputProvider(const std::string& config,
                                                               PlatformApi* platform) override;
  std::unique_ptr<AudioOutputProvider> CreateAudioOutputProvider(
      const std::string& config, PlatformApi* platform) override;
  std::unique_ptr<FileProvider> CreateFileProvider(const std::string& config,
                                                   PlatformApi* platform) override;
  std::unique_ptr<NetworkProvider> CreateNetworkProvider(const std::string& config,
                                                         PlatformApi* platform) override;
  std::unique_ptr<SystemProvider> CreateSystemProvider(const std::string& config,
                                                       PlatformApi* platform) override;

 private:
  PlatformApiCStruct* ExportPlatform(PlatformApi* platform);

  PlatformEntrypointCStruct* const c_;
};

class AudioInputProviderWrapper;
class AudioOutputProviderWrapper;
class AuthProviderWrapper;
class FileProviderWrapper;
class NetworkProviderWrapper;
class SystemProviderWrapper;

// Each provider wrapper is built on first use and kept; the destructor deletes them in
// the order audio input, audio output, auth, file, network, system, then destroys the
// platform struct.
class PlatformApiWrapper : public PlatformApi {
 public:
  explicit PlatformApiWrapper(PlatformApiCStruct* platform);
  PlatformApiWrapper(const PlatformApiWrapper&) = delete;
  PlatformApiWrapper& operator=(const PlatformApiWrapper&) = delete;
  ~PlatformApiWrapper() override;

  AudioInputProvider* GetAudioInputProvider() override;
  AudioOutputProvider* GetAudioOutputProvider() override;
  AuthProvider* GetAuthProvider() override;
  FileProvider* GetFileProvider() override;
  NetworkProvider* GetNetworkProvider() override;
  SystemProvider* GetSystemProvider() override;

 private:
  PlatformApiCStruct* const c_;
  std::mutex mutex_;
  std::unique_ptr<AudioInputProviderWrapper> audio_input_provider_;
  std::unique_ptr<AudioOutputProviderWrapper> audio_output_provider_;
  std::unique_ptr<AuthProviderWrapper> auth_provider_;
  std::unique_ptr<FileProviderWrapper> file_provider_;
  std::unique_ptr<NetworkProviderWrapper> network_provider_;
  std::unique_ptr<SystemProviderWrapper> system_provider_;
};

class AudioInputWrapper;

class AudioInputProviderWrapper : public AudioInputProvider {
 public:
  explicit AudioInputProviderWrapper(AudioInputProviderCStruct* provider);
  AudioInputProviderWrapper(const AudioInputProviderWrapper&) = delete;
  AudioInputProviderWrapper& operator=(const AudioInputProviderWrapper&) = delete;
  ~AudioInputProviderWrapper() override;

  // Kept once the struct returned one.
  AudioInput* GetAudioInput() override;
  int64_t GetCurrentTimeUs() override;

 private:
  AudioInputProviderCStruct* const c_;
  std::mutex mutex_;
  std::unique_ptr<AudioInputWrapper> audio_input_;
};

// Of a lent struct: destruction leaves the struct alone. Every observer added gets an
// observer struct of its own, which ends through its OnStopped.
class AudioInputWrapper : public AudioInput {
 public:
  explicit AudioInputWrapper(AudioInputCStruct* input);
  AudioInputWrapper(const AudioInputWrapper&) = delete;
  AudioInputWrapper& operator=(const AudioInputWrapper&) = delete;
  ~AudioInputWrapper() override;

  void GetFormat(PlatformAudioFormat* format) override;
  void AddObserver(Observer* observer) override;
  // Removes the first entry built for |observer|; nothing when there is none.
  void RemoveObserver(Observer* observer) override;

 private:
  AudioInputCStruct* const c_;
  std::mutex mutex_;
  std::vector<std::pair<Observer*, AudioInputObserverCStruct*>> observers_;
};

// Built by the exported side of AddObserver; deletes itself after OnStopped.
class AudioInputObserverWrapper : public AudioInput::Observer {
 public:
  explicit AudioInputObserverWrapper(AudioInputObserverCStruct* observer);
  AudioInputObserverWrapper(const AudioInputObserverWrapper&) = delete;
  AudioInputObserverWrapper& operator=(const AudioInputObserverWrapper&) = delete;

  // The block crosses as a view struct that lives only during the call.
  void OnAudioData(const AudioInputBuffer& block, int64_t timestamp) override;
  void OnError(int32_t code) override;
  void OnStopped() override;

 private:
  ~AudioInputObserverWrapper() override;

  AudioInputObserverCStruct* const c_;
};

class AudioInputBufferWrapper : public AudioInputBuffer {
 public:
  // |destroy_struct| false: the struct is lent for a call and outlives the wrapper.
  AudioInputBufferWrapper(AudioInputBufferCStruct* buffer, bool destroy_struct);
  AudioInputBufferWrapper(const AudioInputBufferWrapper&) = delete;
  AudioInputBufferWrapper& operator=(const AudioInputBufferWrapper&) = delete;
  ~AudioInputBufferWrapper() override;

  void GetFormat(PlatformAudioFormat* format) const override;
  const uint8_t* GetData() const override;
  uint8_t* GetWritableData() override;
  int32_t GetFrameCount() const override;

 private:
  AudioInputBufferCStruct* const c_;
  const bool destroy_struct_;
};

class VolumeControlWrapper;

class AudioOutputProviderWrapper : public AudioOutputProvider {
 public:
  explicit AudioOutputProviderWrapper(AudioOutputProviderCStruct* provider);
  AudioOutputProviderWrapper(const AudioOutputProviderWrapper&) = delete;
  AudioOutputProviderWrapper& operator=(const AudioOutputProviderWrapper&) = delete;
  ~AudioOutputProviderWrapper() override;

  std::unique_ptr<AudioOutput> CreateAudioOutput(OutputStreamType type,
                                                 const OutputStreamFormat& format) override;
  std::vector<OutputStreamEncoding> GetSupportedStreamFormats() override;
  // Asked once, even when there is none.
  AudioInput* GetLoopbackInput() override;
  bool ReservedQuery() override;
  // Asked until there is one.
  VolumeControl* GetVolumeControl() override;
  void RegisterAudioEmittingStateCallback(EmittingStateCallback callback) override;

 private:
  AudioOutputProviderCStruct* const c_;
  std::mutex mutex_;
  bool loopback_asked_ = false;
  std::unique_ptr<AudioInputWrapper> loopback_input_;
  std::unique_ptr<VolumeControlWrapper> volume_control_;
};

class AudioOutputWrapper : public AudioOutput {
 public:
  explicit AudioOutputWrapper(AudioOutputCStruct* output);
  AudioOutputWrapper(const AudioOutputWrapper&) = delete;
  AudioOutputWrapper& operator=(const AudioOutputWrapper&) = delete;
  ~AudioOutputWrapper() override;

  OutputStreamType GetType() override;
  // |delegate| crosses as a delegate struct that ends with its OnStopped.
  void Start(Delegate* delegate) override;
  void Stop() override;

 private:
  AudioOutputCStruct* const c_;
};

// Built by the exported side of Start; deletes itself after OnStopped.
class AudioOutputDelegateWrapper : public AudioOutput::Delegate {
 public:
  explicit AudioOutputDelegateWrapper(AudioOutputDelegateCStruct* delegate);
  AudioOutputDelegateWrapper(const AudioOutputDelegateWrapper&) = delete;
  AudioOutputDelegateWrapper& operator=(const AudioOutputDelegateWrapper&) = delete;

  void FillBuffer(uint8_t* destination, int32_t capacity, int64_t timestamp,
                  DoneCallback done) override;
  void OnEndOfStream() override;
  void OnError(int32_t code) override;
  void OnStopped() override;

 private:
  ~AudioOutputDelegateWrapper() override;

  AudioOutputDelegateCStruct* const c_;
};

// Of a lent struct.
class VolumeControlWrapper : public VolumeControl {
 public:
  explicit VolumeControlWrapper(VolumeControlCStruct* volume_control);
  VolumeControlWrapper(const VolumeControlWrapper&) = delete;
  VolumeControlWrapper& operator=(const VolumeControlWrapper&) = delete;
  ~VolumeControlWrapper() override;

  void SetAudioFocus(OutputStreamType type) override;
  float GetSystemVolume() override;
  void SetSystemVolume(float volume, int32_t from_volume_command) override;
  float GetAlarmVolume() override;
  void SetAlarmVolume(float volume, int32_t from_volume_command) override;
  bool IsSystemMuted() override;
  void SetSystemMuted(bool muted) override;

 private:
  VolumeControlCStruct* const c_;
};

class AuthProviderWrapper : public AuthProvider {
 public:
  explicit AuthProviderWrapper(AuthProviderCStruct* provider);
  AuthProviderWrapper(const AuthProviderWrapper&) = delete;
  AuthProviderWrapper& operator=(const AuthProviderWrapper&) = delete;
  ~AuthProviderWrapper() override;

  std::string GetClientId() override;
  std::vector<std::string> GetClientCertificateChain() override;
  std::string GetLeafCertificateThumbprint() override;
  void CreateCredentialAttestationJwt(const std::string& content,
                                      const std::vector<Claim>& claims,
                                      AttestationJwtCallback done) override;
  void CreateCredentialAssertionJwt(const std::string& key_identifier,
                                    const std::vector<Claim>& claims,
                                    JwtCallback done) override;
  void CreateDeviceAttestationJwt(const std::vector<Claim>& claims, JwtCallback done) override;
  void RemoveCredentialKey(const std::string& key_identifier) override;
  void RemoveAllCredentialKeys() override;

 private:
  AuthProviderCStruct* const c_;
};

class FileProviderWrapper : public FileProvider {
 public:
  explicit FileProviderWrapper(FileProviderCStruct* provider);
  FileProviderWrapper(const FileProviderWrapper&) = delete;
  FileProviderWrapper& operator=(const FileProviderWrapper&) = delete;
  ~FileProviderWrapper() override;

  std::string ReadFile(const std::string& path) override;
  bool WriteFile(const std::string& path, const std::string& content) override;
  std::string ReadSecureFile(const std::string& path) override;
  bool WriteSecureFile(const std::string& path, const std::string& content) override;
  // |out| is written only when the struct returns true.
  bool GetResource(int id, std::string* out) override;
  void DeleteAllData() override;

 private:
  FileProviderCStruct* const c_;
};

class MdnsResponderWrapper;

class NetworkProviderWrapper : public NetworkProvider {
 public:
  explicit NetworkProviderWrapper(NetworkProviderCStruct* provider);
  NetworkProviderWrapper(const NetworkProviderWrapper&) = delete;
  NetworkProviderWrapper& operator=(const NetworkProviderWrapper&) = delete;
  ~NetworkProviderWrapper() override;

  ConnectivityState GetConnectivityState() override;
  // Asked once, even when there is none.
  MdnsResponder* GetMdnsResponder() override;

 private:
  NetworkProviderCStruct* const c_;
  std::mutex mutex_;
  bool mdns_responder_asked_ = false;
  std::unique_ptr<MdnsResponderWrapper> mdns_responder_;
};

class MdnsResponderWrapper : public MdnsResponder {
 public:
  explicit MdnsResponderWrapper(MdnsResponderCStruct* responder);
  MdnsResponderWrapper(const MdnsResponderWrapper&) = delete;
  MdnsResponderWrapper& operator=(const MdnsResponderWrapper&) = delete;
  ~MdnsResponderWrapper() override;

  void AddService(const std::string& service_type, const std::string& instance_name,
                  uint16_t port, const std::string& txt_record,
                  MdnsResultCallback done) override;
  void RemoveService(const std::string& service_type,
                     const std::string& instance_name) override;
  void UpdateTxtRecord(const std::string& service_type, const std::string& instance_name,
                       const std::string& txt_record, MdnsResultCallback done) override;

 private:
  MdnsResponderCStruct* const c_;
};

class SystemProviderChildWrapper;

class SystemProviderWrapper : public SystemProvider {
 public:
  explicit SystemProviderWrapper(SystemProviderCStruct* provider);
  SystemProviderWrapper(const SystemProviderWrapper&) = delete;
  SystemProviderWrapper& operator=(const SystemProviderWrapper&) = delete;
  ~SystemProviderWrapper() override;

  bool IsMicMuted() override;
  void RegisterMicStateObserver(PortableCallback<> callback) override;
  // Asked once, even when there is none.
  SystemProviderChild* GetPowerDelegate() override;
  // |battery| is written only when the struct returns true; its state as 0 or 1.
  bool GetBatteryState(BatteryState* battery) override;
  void SetTimeZoneAndLocale(const std::string& time_zone, const std::string& locale) override;
  void ProcessAuthData(int mode, const std::string& data,
                       PortableCallback<const std::string&> done) override;

 private:
  SystemProviderCStruct* const c_;
  std::mutex mutex_;
  bool power_delegate_asked_ = false;
  std::unique_ptr<SystemProviderChildWrapper> power_delegate_;
};

class SystemProviderChildWrapper : public SystemProviderChild {
 public:
  explicit SystemProviderChildWrapper(SystemProviderChildCStruct* child);
  SystemProviderChildWrapper(const SystemProviderChildWrapper&) = delete;
  SystemProviderChildWrapper& operator=(const SystemProviderChildWrapper&) = delete;
  ~SystemProviderChildWrapper() override;

  int64_t ScheduleWakeUp(int64_t delay_ms, int64_t companion_ms,
                         PortableCallback<> callback) override;
  void UnusedOperation1() override;
  void AcquirePowerLock() override;
  void ReleasePowerLock() override;

 private:
  SystemProviderChildCStruct* const c_;
};

}  // namespace vocari

#endif  // CONTRIB_INTERNAL_KILN_PLATFORM_CSTRUCTS_H_
