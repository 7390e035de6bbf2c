/*
 * Turns stream types, encodings and sample formats into text and converts between a stream format
 * and the platform's PCM buffer format. The print operators go through the name functions, so logs
 * and lookups agree. Both conversions cast instead of mapping, which works only while the PCM
 * encodings and the platform sample formats share the numbers 0, 1 and 2.
 */
#include "contrib/platform/audio/output_stream_types.h"

#include <sstream>

namespace vocari {

const char* OutputStreamTypeName(OutputStreamType type) {
  switch (type) {
    case OutputStreamType::MEDIA:
      return "MEDIA";
    case OutputStreamType::ALARM:
      return "ALARM";
    case OutputStreamType::TTS:
      return "TTS";
  }
  // Reached by values cast in from outside the enum. An empty string, unlike a null pointer, can
  // be streamed by the operator below.
  return "";
}

std::ostream& operator<<(std::ostream& out, OutputStreamType type) {
  return out << OutputStreamTypeName(type);
}

const char* OutputStreamEncodingName(OutputStreamEncoding encoding) {
  switch (encoding) {
    case STREAM_PCM_S16:
      return "STREAM_PCM_S16";
    case STREAM_PCM_S32:
      return "STREAM_PCM_S32";
    case STREAM_PCM_F32:
      return "STREAM_PCM_F32";
    case STREAM_MP3:
      return "STREAM_MP3";
    case STREAM_OPUS_IN_OGG:
      return "STREAM_OPUS_IN_OGG";
  }
  return "";
}

std::ostream& operator<<(std::ostream& out, OutputStreamEncoding encoding) {
  return out << OutputStreamEncodingName(encoding);
}

bool IsPcmEncoding(OutputStreamEncoding encoding) {
  // The cast turns -1 into 4294967295, so one comparison rejects negative values as well as 3 and
  // above.
  return static_cast<uint32_t>(encoding) < 3u;
}

std::string OutputStreamFormatToString(const OutputStreamFormat& format) {
  std::ostringstream out;
  // A negative encoding takes the else branch too and prints with an empty name.
  if (IsPcmEncoding(format.encoding)) {
    out << "OutputStreamFormat PCM format: " << format.encoding
        << " sample_rate: " << format.sample_rate << " num_channels: " << format.num_channels;
  } else {
    out << "OutputStreamFormat ENCODED encoding: " << format.encoding;
  }
  return out.str();
}

std::ostream& operator<<(std::ostream& out, const OutputStreamFormat& format) {
  return out << OutputStreamFormatToString(format);
}

OutputStreamFormat ToOutputStreamFormat(const PlatformAudioFormat& format) {
  OutputStreamFormat result;
  // The range is tested before the cast, so the result holds a PCM encoding in every case: 2 gives
  // STREAM_PCM_F32, while 3 and -1 give STREAM_PCM_S16.
  result.encoding = static_cast<uint32_t>(format.encoding) < 3u
                        ? static_cast<OutputStreamEncoding>(format.encoding)
                        : STREAM_PCM_S16;
  result.sample_rate = format.sample_rate;
  result.num_channels = format.num_channels;
  return result;
}

PlatformAudioFormat FromOutputStreamFormat(const OutputStreamFormat& format) {
  PlatformAudioFormat result;
  result.sample_rate = format.sample_rate;
  // This loses information: STREAM_MP3 becomes 0, and converting that back gives STREAM_PCM_S16.
  result.encoding = IsPcmEncoding(format.encoding) ? static_cast<int32_t>(format.encoding) : 0;
  result.num_channels = format.num_channels;
  return result;
}

const char* SampleFormatName(int32_t sample_format) {
  switch (sample_format) {
    case 0:
      return "InterleavedInt16";
    case 1:
      return "InterleavedInt32";
    case 2:
      return "InterleavedFloat32";
  }
  return "";
}

int32_t BytesPerSample(int32_t sample_format) {
  switch (sample_format) {
    case 0:
      return 2;
    case 1:
    case 2:
      return 4;
  }
  return 0;
}

int32_t FrameSize(const PlatformAudioFormat& format) {
  return format.num_channels * BytesPerSample(format.encoding);
}

}  // namespace vocari
