/*
 * Translates formats and audio blocks between the platform's capture interface and AudioBuffer, in
 * both directions. Incoming blocks are copied into a new AudioBuffer; outgoing buffers are wrapped
 * in an adapter that owns them. Both directions work on interleaved audio, which is why a single
 * data pointer is enough.
 */
#include "internal/vocari/audio_input/platform_audio_conversions.h"

#include <utility>

namespace vocari_client {

using speech::audio::AudioBuffer;
using speech::audio::BufferFormat;
using speech::audio::SampleFormat;

namespace {

SampleFormat ToInterleavedSampleFormat(int32_t encoding) {
  switch (encoding) {
    case 1:
      return SampleFormat::InterleavedInt32;
    case 2:
      return SampleFormat::InterleavedFloat32;
    default:
      return SampleFormat::InterleavedInt16;
  }
}

// The subtraction relies on the three interleaved enumerators being consecutive in the order
// Int16, Int32, Float32, which gives 0, 1 and 2. Reordering them would break the match with
// ToInterleavedSampleFormat.
int32_t ToPlatformSampleFormat(SampleFormat format) {
  switch (format) {
    case SampleFormat::InterleavedInt16:
    case SampleFormat::InterleavedInt32:
    case SampleFormat::InterleavedFloat32:
      return static_cast<int32_t>(format) - static_cast<int32_t>(SampleFormat::InterleavedInt16);
    default:
      return 0;
  }
}

}  // namespace

BufferFormat ToInterleavedBufferFormat(const vocari::PlatformAudioFormat& format) {
  return BufferFormat(ToInterleavedSampleFormat(format.encoding), format.num_channels,
                      format.sample_rate);
}

std::unique_ptr<AudioBuffer> ToAudioBuffer(const vocari::AudioInputBuffer& buffer,
                                           int64_t timestamp) {
  vocari::PlatformAudioFormat platform_format{};
  buffer.GetFormat(&platform_format);
  const BufferFormat format = ToInterleavedBufferFormat(platform_format);
  // Interleaved audio has one block for all channels, so the pointer array has one entry. Source
  // and target format are the same in the call below, so the samples are not altered.
  const void* data[] = {buffer.GetData()};
  return AudioBuffer::CreateConvertedAllChannels(
      format.sample_format(), format.sample_format(), format.channel_count(),
      format.sample_rate(), buffer.GetFrameCount(), data, timestamp);
}

// The buffer must not be null. The later members read buffer_ rather than the parameter, which may
// have been moved from, so buffer_ has to stay declared first in the class.
PlatformAudioBufferAdapter::PlatformAudioBufferAdapter(std::unique_ptr<AudioBuffer> buffer)
    : buffer_(speech::audio::IsInterleaved(buffer->sample_format()) ? std::move(buffer)
                                                                     : buffer->ToInterleaved()),
      sample_rate_(buffer_->sample_rate()),
      platform_sample_format_(ToPlatformSampleFormat(buffer_->sample_format())),
      channel_count_(buffer_->channel_count()) {}

PlatformAudioBufferAdapter::~PlatformAudioBufferAdapter() = default;

void PlatformAudioBufferAdapter::GetFormat(vocari::PlatformAudioFormat* format) const {
  format->sample_rate = sample_rate_;
  format->encoding = platform_sample_format_;
  format->num_channels = channel_count_;
}

// In an interleaved buffer, channel 0 is the start of the whole block. The pointer is valid only
// while the adapter lives.
const uint8_t* PlatformAudioBufferAdapter::GetData() const {
  return buffer_->channel<uint8_t>(0);
}

uint8_t* PlatformAudioBufferAdapter::GetWritableData() {
  return buffer_->channel<uint8_t>(0);
}

int32_t PlatformAudioBufferAdapter::GetFrameCount() const { return buffer_->frame_count(); }

}  // namespace vocari_client
