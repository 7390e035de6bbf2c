// The reference AudioOutputProvider: every stream plays on its own ALSA device handle
// and thread; only PCM is played by the platform itself; no loopback stream; the
// volume control keeps its volumes in the bundle's files.
//
// Owned by the reference platform bundle, which it borrows (and which outlives it).
// Any thread may call it.
#ifndef CONTRIB_PLATFORM_AUDIO_OUTPUT_AUDIO_OUTPUT_PROVIDER_IMPL_H_
#define CONTRIB_PLATFORM_AUDIO_OUTPUT_AUDIO_OUTPUT_PROVIDER_IMPL_H_

#include <memory>
#include <string>
#include <vector>

#include "contrib/platform/audio/audio_output.h"
#include "contrib/platform/audio/output/volume_control_impl.h"

namespace vocari {

class PlatformApi;

class AudioOutputProviderImpl : public AudioOutputProvider {
 public:
  // |config_text|: a platform configuration text; its "platform_config" member's
  // "device_name" names the ALSA device (default "default"). |platform_api| reaches
  // the file provider for the volume files; it must not be null.
  AudioOutputProviderImpl(const std::string& config_text, PlatformApi* platform_api);
  AudioOutputProviderImpl(const AudioOutputProviderImpl&) = delete;
  AudioOutputProviderImpl& operator=(const AudioOutputProviderImpl&) = delete;
  ~AudioOutputProviderImpl() override;

  std::unique_ptr<AudioOutput> CreateAudioOutput(OutputStreamType type,
                                                 const OutputStreamFormat& format) override;
  // S32, S16, F32: nothing is passed through undecoded.
  std::vector<OutputStreamEncoding> GetSupportedStreamFormats() override;
  // None.
  AudioInput* GetLoopbackInput() override;
  bool ReservedQuery() override;
  VolumeControl* GetVolumeControl() override;
  // The reference never reports its emitting state; the callback is dropped.
  void RegisterAudioEmittingStateCallback(EmittingStateCallback callback) override;

  const std::string& device_name() const { return device_name_; }

 private:
  const std::string device_name_;
  VolumeControlImpl volume_control_;
};

}  // namespace vocari

#endif  // CONTRIB_PLATFORM_AUDIO_OUTPUT_AUDIO_OUTPUT_PROVIDER_IMPL_H_
