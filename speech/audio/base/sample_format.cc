/*
 * Answers layout and size questions about sample formats and turns formats into text. Each switch
 * lists the enumerators without a default, so a compiler can warn when a new one is not handled,
 * and the code after the switch deals with numbers that match no enumerator. Text output accepts
 * such numbers, while size and conversion stop on them.
 */
#include "speech/audio/base/sample_format.h"

#include <sstream>

#include "base/logging.h"

namespace speech {
namespace audio {

// An invalid value counts as not interleaved; nothing is checked here.
bool IsInterleaved(SampleFormat format) {
  return format == SampleFormat::InterleavedInt16 ||
         format == SampleFormat::InterleavedInt32 ||
         format == SampleFormat::InterleavedFloat32;
}

// BufferFormat::frame_size multiplies this by the channel count: 3 channels of float give 12
// bytes.
int BytesPerSample(SampleFormat format) {
  switch (format) {
    case SampleFormat::PlanarInt16:
    case SampleFormat::InterleavedInt16:
      return 2;
    case SampleFormat::PlanarInt32:
    case SampleFormat::PlanarFloat32:
    case SampleFormat::InterleavedInt32:
    case SampleFormat::InterleavedFloat32:
      return 4;
  }
  CHECK(false) << "Unknown sample format " << static_cast<int32_t>(format);
  return 0;
}

// A format that is already interleaved maps to itself, so applying this twice is harmless.
SampleFormat ToInterleavedFormat(SampleFormat format) {
  switch (format) {
    case SampleFormat::PlanarInt16:
    case SampleFormat::InterleavedInt16:
      return SampleFormat::InterleavedInt16;
    case SampleFormat::PlanarInt32:
    case SampleFormat::InterleavedInt32:
      return SampleFormat::InterleavedInt32;
    case SampleFormat::PlanarFloat32:
    case SampleFormat::InterleavedFloat32:
      return SampleFormat::InterleavedFloat32;
  }
  CHECK(false) << "Unknown sample format " << static_cast<int32_t>(format);
  return format;
}

std::string SampleFormatName(SampleFormat format) {
  switch (format) {
    case SampleFormat::PlanarInt16:
      return "PlanarInt16";
    case SampleFormat::PlanarInt32:
      return "PlanarInt32";
    case SampleFormat::PlanarFloat32:
      return "PlanarFloat32";
    case SampleFormat::InterleavedInt16:
      return "InterleavedInt16";
    case SampleFormat::InterleavedInt32:
      return "InterleavedInt32";
    case SampleFormat::InterleavedFloat32:
      return "InterleavedFloat32";
  }
  // Not fatal, so a bad format can still be printed in a message.
  return "SampleFormat(" + std::to_string(static_cast<int32_t>(format)) + ")";
}

std::ostream& operator<<(std::ostream& os, SampleFormat format) {
  return os << SampleFormatName(format);
}

std::string BufferFormat::ToString() const {
  std::ostringstream ss;
  // The format goes through its own stream operator, so an invalid value such as 9 prints as
  // "BufferFormat(SampleFormat(9), 1, 16000)".
  ss << "BufferFormat(" << sample_format_ << ", " << channel_count_ << ", "
     << sample_rate_ << ")";
  return ss.str();
}

std::ostream& operator<<(std::ostream& os, const BufferFormat& format) {
  return os << format.ToString();
}

}  // namespace audio
}  // namespace speech
