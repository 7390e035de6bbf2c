// Platform capture types: the format of a platform audio stream or block, and one
// captured block of interleaved PCM as the platform hands it to its observers.
#ifndef CONTRIB_PLATFORM_AUDIO_AUDIO_INPUT_TYPES_H_
#define CONTRIB_PLATFORM_AUDIO_AUDIO_INPUT_TYPES_H_

#include <cstdint>

namespace vocari {

// Format of a platform audio stream or block. Samples are interleaved by frame.
struct PlatformAudioFormat {
  int32_t sample_rate;  // Samples per second per channel.
  // STREAM_PCM_S16 0 (16-bit signed), STREAM_PCM_S32 1 (32-bit signed),
  // STREAM_PCM_F32 2 (32-bit float).
  int32_t encoding;
  int32_t num_channels;  // Channels per frame.
};

// One block of interleaved PCM. A block handed to an observer is valid only during
// that call.
class AudioInputBuffer {
 public:
  virtual ~AudioInputBuffer() = default;
  // Fills |format| with the block's format.
  virtual void GetFormat(PlatformAudioFormat* format) const = 0;
  // The first byte of the samples.
  virtual const uint8_t* GetData() const = 0;
  // The same bytes, writable.
  virtual uint8_t* GetWritableData() = 0;
  // Number of whole frames held.
  virtual int32_t GetFrameCount() const = 0;
};

}  // namespace vocari

#endif  // CONTRIB_PLATFORM_AUDIO_AUDIO_INPUT_TYPES_H_
