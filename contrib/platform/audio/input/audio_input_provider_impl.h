// The reference AudioInputProvider: one ALSA capture stream, started when the
// provider is built, and no audio clock.
//
// Owned by the reference platform bundle; any thread may call it.
#ifndef CONTRIB_PLATFORM_AUDIO_INPUT_AUDIO_INPUT_PROVIDER_IMPL_H_
#define CONTRIB_PLATFORM_AUDIO_INPUT_AUDIO_INPUT_PROVIDER_IMPL_H_

#include <cstdint>
#include <memory>
#include <string>

#include "contrib/platform/audio/audio_input.h"
#include "contrib/platform/utils/config_accessor.h"

namespace vocari {

class AlsaAudioInput;

class AudioInputProviderImpl : public AudioInputProvider {
 public:
  // |config_text|: a platform configuration text; its "platform_config" member's
  // "device_name" names the ALSA device (default "default").
  explicit AudioInputProviderImpl(const std::string& config_text);
  AudioInputProviderImpl(const AudioInputProviderImpl&) = delete;
  AudioInputProviderImpl& operator=(const AudioInputProviderImpl&) = delete;
  ~AudioInputProviderImpl() override;

  AudioInput* GetAudioInput() override;
  // Always 0: ALSA blocks carry no timestamps here.
  int64_t GetCurrentTimeUs() override;

 private:
  const ConfigAccessor config_;
  std::unique_ptr<AlsaAudioInput> input_;
};

}  // namespace vocari

#endif  // CONTRIB_PLATFORM_AUDIO_INPUT_AUDIO_INPUT_PROVIDER_IMPL_H_
