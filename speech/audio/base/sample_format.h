// Sample formats and the format record of PCM audio held in an AudioBuffer.
//
// Plain values, copied freely; no threading constraints.
#ifndef SPEECH_AUDIO_BASE_SAMPLE_FORMAT_H_
#define SPEECH_AUDIO_BASE_SAMPLE_FORMAT_H_

#include <cstdint>
#include <ostream>
#include <string>

namespace speech {
namespace audio {

// The values are stable: they cross into other records and logs as numbers.
enum class SampleFormat : int32_t {
  PlanarInt16 = 0,
  PlanarInt32 = 1,
  PlanarFloat32 = 2,
  InterleavedInt16 = 3,
  InterleavedInt32 = 4,
  InterleavedFloat32 = 5,
};

bool IsInterleaved(SampleFormat format);
// 2 for the 16-bit formats, 4 for the others. An invalid format is fatal.
int BytesPerSample(SampleFormat format);
// The interleaved format of the same sample kind. An invalid format is fatal.
SampleFormat ToInterleavedFormat(SampleFormat format);
// "PlanarInt16" … "InterleavedFloat32"; "SampleFormat(<n>)" for an invalid value.
std::string SampleFormatName(SampleFormat format);
std::ostream& operator<<(std::ostream& os, SampleFormat format);

// Format of a run of PCM audio. A buffer that exists has 1 … 16 channels and a
// positive rate; the record itself does not check, so it can describe outside input
// before that input is validated.
class BufferFormat {
 public:
  constexpr BufferFormat() = default;
  constexpr BufferFormat(SampleFormat sample_format, int channel_count, int sample_rate)
      : sample_format_(sample_format),
        channel_count_(channel_count),
        sample_rate_(sample_rate) {}

  SampleFormat sample_format() const { return sample_format_; }
  int channel_count() const { return channel_count_; }
  // Frames per second.
  int sample_rate() const { return sample_rate_; }
  // Bytes of one frame: channel count × bytes per sample.
  int frame_size() const { return channel_count_ * BytesPerSample(sample_format_); }

  // "BufferFormat(InterleavedInt16, 1, 16000)".
  std::string ToString() const;

  bool operator==(const BufferFormat& other) const {
    return sample_format_ == other.sample_format_ &&
           channel_count_ == other.channel_count_ && sample_rate_ == other.sample_rate_;
  }
  bool operator!=(const BufferFormat& other) const { return !(*this == other); }

 private:
  SampleFormat sample_format_ = SampleFormat::InterleavedInt16;
  int channel_count_ = 0;
  int sample_rate_ = 0;
};

std::ostream& operator<<(std::ostream& os, const BufferFormat& format);

}  // namespace audio
}  // namespace speech

#endif  // SPEECH_AUDIO_BASE_SAMPLE_FORMAT_H_
