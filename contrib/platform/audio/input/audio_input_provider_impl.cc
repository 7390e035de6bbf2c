/*
 * Builds the capture stream from a configuration text; config_ is declared before input_, so it is
 * ready when the stream reads its device name during construction.
 */
#include "contrib/platform/audio/input/audio_input_provider_impl.h"

#include "contrib/platform/audio/input/audio_input_stream.h"

namespace vocari {

AudioInputProviderImpl::AudioInputProviderImpl(const std::string& config_text)
    : config_(config_text, "platform_config"),
      input_(std::make_unique<AlsaAudioInput>(&config_)) {}

AudioInputProviderImpl::~AudioInputProviderImpl() = default;

AudioInput* AudioInputProviderImpl::GetAudioInput() { return input_.get(); }

int64_t AudioInputProviderImpl::GetCurrentTimeUs() { return 0; }

}  // namespace vocari
