/*
 * Creates playback streams for one configured ALSA device and gives them a shared volume control.
 * The device name is read once, at construction. Loopback capture and state callbacks are answered
 * with null or ignored.
 */
#include "contrib/platform/audio/output/audio_output_provider_impl.h"

#include "contrib/platform/audio/output/audio_output_stream.h"
#include "contrib/platform/utils/config_accessor.h"

namespace vocari {
namespace {

// Falls back to "default" when the text names no device.
std::string ReadDeviceName(const std::string& config_text) {
  return ConfigAccessor(config_text, "platform_config").GetString("device_name", "default");
}

}  // namespace

AudioOutputProviderImpl::AudioOutputProviderImpl(const std::string& config_text,
                                                 PlatformApi* platform_api)
    : device_name_(ReadDeviceName(config_text)), volume_control_(platform_api) {}

AudioOutputProviderImpl::~AudioOutputProviderImpl() = default;

std::unique_ptr<AudioOutput> AudioOutputProviderImpl::CreateAudioOutput(
    OutputStreamType type, const OutputStreamFormat& format) {
  // Opens nothing yet: a bad device surfaces as OnError from Start. The stream borrows the volume
  // control, so it must not outlive this provider.
  return std::make_unique<AlsaAudioOutput>(device_name_, type, format, &volume_control_);
}

std::vector<OutputStreamEncoding> AudioOutputProviderImpl::GetSupportedStreamFormats() {
  return {STREAM_PCM_S32, STREAM_PCM_S16, STREAM_PCM_F32};
}

AudioInput* AudioOutputProviderImpl::GetLoopbackInput() { return nullptr; }

bool AudioOutputProviderImpl::ReservedQuery() { return false; }

VolumeControl* AudioOutputProviderImpl::GetVolumeControl() { return &volume_control_; }

void AudioOutputProviderImpl::RegisterAudioEmittingStateCallback(
    EmittingStateCallback callback) {}

}  // namespace vocari
