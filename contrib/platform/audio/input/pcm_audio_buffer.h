// A 10 ms block of interleaved PCM in one of the platform encodings: the block the
// reference capture stream reads into and the reference playback stream fills and
// plays. The bytes are allocated once, at construction, and reused.
//
// Not thread-safe; its owner serializes access.
#ifndef CONTRIB_PLATFORM_AUDIO_INPUT_PCM_AUDIO_BUFFER_H_
#define CONTRIB_PLATFORM_AUDIO_INPUT_PCM_AUDIO_BUFFER_H_

#include <cstdint>
#include <vector>

#include "contrib/platform/audio/audio_input_types.h"

namespace vocari {

class PcmAudioBuffer : public AudioInputBuffer {
 public:
  // 10 ms of |format|, all zero. A format without a frame size (unknown encoding,
  // no channels) or without a positive rate holds no frames.
  explicit PcmAudioBuffer(const PlatformAudioFormat& format);
  PcmAudioBuffer(const PcmAudioBuffer&) = delete;
  PcmAudioBuffer& operator=(const PcmAudioBuffer&) = delete;
  ~PcmAudioBuffer() override;

  void GetFormat(PlatformAudioFormat* format) const override;
  const uint8_t* GetData() const override;
  uint8_t* GetWritableData() override;
  int32_t GetFrameCount() const override;

  // Scales the first |frames| frames (at most the block) in place. Integer samples
  // are multiplied in double precision, clamped to their range and truncated toward
  // zero; float samples are multiplied in single precision and clamped to [-1, 1].
  void ApplyGain(int32_t frames, float gain);

  int32_t frame_size() const { return frame_size_; }
  int32_t byte_size() const { return static_cast<int32_t>(bytes_.size()); }

 private:
  const PlatformAudioFormat format_;
  const int32_t frame_size_;
  std::vector<uint8_t> bytes_;
};

}  // namespace vocari

#endif  // CONTRIB_PLATFORM_AUDIO_INPUT_PCM_AUDIO_BUFFER_H_
