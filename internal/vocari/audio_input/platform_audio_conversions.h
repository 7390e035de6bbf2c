// Conversions between the platform's capture types (PlatformAudioFormat,
// AudioInputBuffer, always interleaved) and the front-end's AudioBuffer and
// BufferFormat. Stateless functions and one adapter; any thread.
#ifndef INTERNAL_VOCARI_AUDIO_INPUT_PLATFORM_AUDIO_CONVERSIONS_H_
#define INTERNAL_VOCARI_AUDIO_INPUT_PLATFORM_AUDIO_CONVERSIONS_H_

#include <cstdint>
#include <memory>

#include "contrib/platform/audio/audio_input_types.h"
#include "speech/audio/base/audio_buffer.h"

namespace vocari_client {

// Encoding 0, 1, 2 become InterleavedInt16, InterleavedInt32, InterleavedFloat32; any
// other value InterleavedInt16. Channel count and rate are copied unchecked.
speech::audio::BufferFormat ToInterleavedBufferFormat(
    const vocari::PlatformAudioFormat& format);

// A copy of |buffer|'s samples, unchanged, in the interleaved format above, with the
// buffer's channel count, rate and frame count and the given |timestamp|. A format or
// frame count that no AudioBuffer can have is a fatal check.
std::unique_ptr<speech::audio::AudioBuffer> ToAudioBuffer(
    const vocari::AudioInputBuffer& buffer, int64_t timestamp);

// Presents an owned AudioBuffer through the platform's block interface, for observers
// on the platform side. A planar buffer is interleaved first. The adapter owns the
// buffer and destroys it with itself.
class PlatformAudioBufferAdapter : public vocari::AudioInputBuffer {
 public:
  explicit PlatformAudioBufferAdapter(std::unique_ptr<speech::audio::AudioBuffer> buffer);
  PlatformAudioBufferAdapter(const PlatformAudioBufferAdapter&) = delete;
  PlatformAudioBufferAdapter& operator=(const PlatformAudioBufferAdapter&) = delete;
  ~PlatformAudioBufferAdapter() override;

  void GetFormat(vocari::PlatformAudioFormat* format) const override;
  const uint8_t* GetData() const override;
  uint8_t* GetWritableData() override;
  int32_t GetFrameCount() const override;

  const speech::audio::AudioBuffer& buffer() const { return *buffer_; }

 private:
  std::unique_ptr<speech::audio::AudioBuffer> buffer_;  // Always interleaved.
  int32_t sample_rate_;
  int32_t platform_sample_format_;
  int32_t channel_count_;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_AUDIO_INPUT_PLATFORM_AUDIO_CONVERSIONS_H_
