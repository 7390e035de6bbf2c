// AudioBuffer: the one container in which PCM audio travels through the front-end,
// the speech client, queues, WAV files and power measurements. A buffer carries its
// format, a frame count and the capture time of its first frame.
//
// Ownership: exactly one holder at a time, handed along as std::unique_ptr. No
// internal locking; a buffer may be created and destroyed on any thread.
//
// Layout of the sample block (one heap block aligned to 32 bytes):
//  - interleaved formats: frame after frame, channel order inside each frame; one
//    channel pointer, to the block start;
//  - planar formats: one run per channel, runs kAlignment-byte aligned on a stride of
//    frame_count × bytes per sample rounded up to 32; one pointer per channel.
//
// Broken preconditions (rate, channel count, frame count, channel index list,
// unknown sample format) are fatal checks that print the failed condition.
#ifndef SPEECH_AUDIO_BASE_AUDIO_BUFFER_H_
#define SPEECH_AUDIO_BASE_AUDIO_BUFFER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "speech/audio/base/sample_format.h"

namespace speech {
namespace audio {

// Timestamps are microseconds on the capture clock; this value means "unset".
constexpr int64_t kUnsetTimestamp = std::numeric_limits<int64_t>::min();

class AudioBuffer {
 public:
  static constexpr int kMaxChannels = 16;
  static constexpr int kAlignment = 32;

  // An uninitialised buffer; the creator fills the samples.
  static std::unique_ptr<AudioBuffer> Create(const BufferFormat& format, int frame_count,
                                             int64_t timestamp);
  // A buffer of |format| filled from |channel_data|, laid out as this format's channel
  // pointers: one pointer for interleaved data, one per channel for planar data.
  static std::unique_ptr<AudioBuffer> CreateFromChannelData(
      const BufferFormat& format, int frame_count, const void* const* channel_data,
      int64_t timestamp);
  // A buffer in |to_format| whose channel i is source channel
  // |input_channel_indexes|[i], converted sample by sample. |channel_data| describes
  // |from_channel_count| source channels in |from_format|.
  static std::unique_ptr<AudioBuffer> CreateConverted(
      SampleFormat from_format, SampleFormat to_format, int from_channel_count,
      const std::vector<int>& input_channel_indexes, int sample_rate, int frame_count,
      const void* const* channel_data, int64_t timestamp);
  // CreateConverted with the index list 0, 1, …, channel_count − 1.
  static std::unique_ptr<AudioBuffer> CreateConvertedAllChannels(
      SampleFormat from_format, SampleFormat to_format, int channel_count,
      int sample_rate, int frame_count, const void* const* channel_data,
      int64_t timestamp);

  AudioBuffer(const AudioBuffer&) = delete;
  AudioBuffer& operator=(const AudioBuffer&) = delete;
  ~AudioBuffer();

  // Deep copy: same format, frame count and timestamp.
  std::unique_ptr<AudioBuffer> Clone() const;
  // A clone when the sample format already matches, else a converted copy with the
  // same channels, rate, frame count and timestamp.
  std::unique_ptr<AudioBuffer> ConvertTo(SampleFormat sample_format) const;
  // The interleaved form of this buffer (a plain copy when already interleaved).
  std::unique_ptr<AudioBuffer> ToInterleaved() const;

  const BufferFormat& buffer_format() const { return buffer_format_; }
  SampleFormat sample_format() const { return buffer_format_.sample_format(); }
  int channel_count() const { return buffer_format_.channel_count(); }
  int sample_rate() const { return buffer_format_.sample_rate(); }
  int frame_count() const { return frame_count_; }
  int64_t timestamp() const { return timestamp_; }
  // frame_count × 1000 / sample_rate, truncated.
  int duration_ms() const;

  // The sample block and its size in bytes (planar padding included).
  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  int data_size() const { return data_size_; }

  // The channel pointers: channel_pointer_count() entries, 1 for interleaved formats
  // and channel_count() for planar ones.
  void* const* channels() { return channels_.data(); }
  const void* const* channels() const { return channels_.data(); }
  int channel_pointer_count() const {
    return IsInterleaved(sample_format()) ? 1 : channel_count();
  }
  // Typed access to channel pointer |index| (0 for interleaved buffers). T must
  // match the sample format.
  template <typename T>
  T* channel(int index) {
    return static_cast<T*>(channels_[CheckedChannelIndex(index)]);
  }
  template <typename T>
  const T* channel(int index) const {
    return static_cast<const T*>(channels_[CheckedChannelIndex(index)]);
  }

 private:
  struct AlignedFree {
    void operator()(uint8_t* block) const;
  };

  AudioBuffer(const BufferFormat& format, int frame_count, int64_t timestamp);

  int CheckedChannelIndex(int index) const;

  const BufferFormat buffer_format_;
  const int frame_count_;
  int data_size_ = 0;
  const int64_t timestamp_;
  std::unique_ptr<uint8_t[], AlignedFree> data_;
  std::array<void*, kMaxChannels> channels_{};
};

// The samples as bytes, frame count × frame size long: an interleaved buffer as
// stored, a planar one channel after channel without the run padding. Null for a null
// buffer.
std::unique_ptr<std::vector<uint8_t>> AudioBufferToBytes(const AudioBuffer* buffer);

// sample × gain (as floats), clamped in double precision to −1.0 … 1.0.
float ScaleAndClip(float sample, float gain);

// The sample conversions used by AudioBuffer, exposed for tests and for stages that
// convert single samples. Float to integer saturates at the target's limits and
// turns NaN into 0.
namespace sample_conversion {
// 1/32767 as a float (bit pattern 0x38000100): scale of positive 16-bit samples.
constexpr float kInt16PositiveToFloat = 1.0f / 32767.0f;
constexpr float kInt16NegativeToFloat = 1.0f / 32768.0f;
constexpr float kInt32ToFloat = 1.0f / 2147483648.0f;

inline int32_t Int16ToInt32(int16_t x) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(x)) << 16);
}
inline float Int16ToFloat(int16_t x) {
  return x >= 0 ? x * kInt16PositiveToFloat : x * kInt16NegativeToFloat;
}
// The upper 16 bits (arithmetic shift, rounding toward negative infinity).
inline int16_t Int32ToInt16(int32_t x) { return static_cast<int16_t>(x >> 16); }
inline float Int32ToFloat(int32_t x) { return static_cast<float>(x) * kInt32ToFloat; }
inline int16_t FloatToInt16(float x) {
  if (!(x == x)) return 0;  // NaN.
  const float scaled = x >= 0 ? x * 32767.0f : x * 32768.0f;
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32768.0f) return -32768;
  return static_cast<int16_t>(scaled);  // Truncates toward zero.
}
inline int32_t FloatToInt32(float x) {
  if (!(x == x)) return 0;  // NaN.
  const float scaled = x * 2147483648.0f;
  if (scaled >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (scaled <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(scaled);
}
}  // namespace sample_conversion

}  // namespace audio
}  // namespace speech

#endif  // SPEECH_AUDIO_BASE_AUDIO_BUFFER_H_
