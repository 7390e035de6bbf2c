/*
 * Holds one 10 ms block of PCM and scales its samples in place. The constructor derives the frame
 * size and block length from the format, and the other methods work from those. A format that
 * cannot be handled ends up as an empty block, so callers need no separate error path.
 */
#include "contrib/platform/audio/input/pcm_audio_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vocari {
namespace {

// Zero marks an unknown encoding and carries through to an empty block.
int32_t BytesPerSample(int32_t encoding) {
  switch (encoding) {
    case 0:
      return 2;
    case 1:
    case 2:
      return 4;
  }
  return 0;
}

int32_t FrameSizeOf(const PlatformAudioFormat& format) {
  if (format.num_channels <= 0) return 0;
  return BytesPerSample(format.encoding) * format.num_channels;
}

// 10 ms of frames: rate × 10 / 1000.0 taken as a single-precision float and truncated.
size_t FramesPerBlock(const PlatformAudioFormat& format) {
  // Converting a negative float to size_t would be undefined.
  if (format.sample_rate <= 0) return 0;
  const float frames = static_cast<float>(format.sample_rate * 10.0 / 1000.0);
  return static_cast<size_t>(frames);
}

// Clamping comes before the cast because an out-of-range conversion is undefined. Double
// represents both 32-bit limits exactly, which float cannot.
template <typename Sample>
void ScaleIntegers(uint8_t* bytes, size_t count, double gain, double low, double high) {
  for (size_t i = 0; i < count; ++i) {
    Sample sample;
    std::memcpy(&sample, bytes + i * sizeof(Sample), sizeof(Sample));
    const double scaled = std::clamp(sample * gain, low, high);
    sample = static_cast<Sample>(scaled);
    std::memcpy(bytes + i * sizeof(Sample), &sample, sizeof(Sample));
  }
}

void ScaleFloats(uint8_t* bytes, size_t count, float gain) {
  for (size_t i = 0; i < count; ++i) {
    float sample;
    std::memcpy(&sample, bytes + i * sizeof(float), sizeof(float));
    sample = std::clamp(sample * gain, -1.0f, 1.0f);
    std::memcpy(bytes + i * sizeof(float), &sample, sizeof(float));
  }
}

}  // namespace

PcmAudioBuffer::PcmAudioBuffer(const PlatformAudioFormat& format)
    : format_(format), frame_size_(FrameSizeOf(format)) {
  if (frame_size_ > 0) bytes_.assign(FramesPerBlock(format) * frame_size_, 0);
}

PcmAudioBuffer::~PcmAudioBuffer() = default;

void PcmAudioBuffer::GetFormat(PlatformAudioFormat* format) const { *format = format_; }

const uint8_t* PcmAudioBuffer::GetData() const { return bytes_.data(); }

uint8_t* PcmAudioBuffer::GetWritableData() { return bytes_.data(); }

// An unknown format has frame size 0, so the check avoids dividing by zero.
int32_t PcmAudioBuffer::GetFrameCount() const {
  return frame_size_ > 0 ? static_cast<int32_t>(bytes_.size() / frame_size_) : 0;
}

void PcmAudioBuffer::ApplyGain(int32_t frames, float gain) {
  // No sample may become NaN (integer conversion of NaN is undefined).
  if (std::isnan(gain)) return;
  // Keeps the loops inside the block. For a negative channel count this gives 0 frames, so the
  // product below is 0 as well.
  frames = std::clamp(frames, 0, GetFrameCount());
  const size_t samples = static_cast<size_t>(frames) * format_.num_channels;
  switch (format_.encoding) {
    case 0:
      ScaleIntegers<int16_t>(bytes_.data(), samples, gain, -32768.0, 32767.0);
      break;
    case 1:
      ScaleIntegers<int32_t>(bytes_.data(), samples, gain, -2147483648.0, 2147483647.0);
      break;
    case 2:
      ScaleFloats(bytes_.data(), samples, gain);
      break;
  }
}

}  // namespace vocari
