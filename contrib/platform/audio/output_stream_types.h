// The vocabulary of playback streams: the kind of stream (which also sets its focus
// priority and its volume), the encodings a stream may carry, the format record of
// one stream, their text forms and the conversions to and from the platform's PCM
// buffer format. Plain values and pure functions, any thread.
#ifndef CONTRIB_PLATFORM_AUDIO_OUTPUT_STREAM_TYPES_H_
#define CONTRIB_PLATFORM_AUDIO_OUTPUT_STREAM_TYPES_H_

#include <cstdint>
#include <ostream>
#include <string>

#include "contrib/platform/audio/audio_input_types.h"

namespace vocari {

// The kind of a playback stream. A higher value wins the audio focus. Values outside
// the list may arrive from a host; they are carried, not rejected.
enum class OutputStreamType : int32_t {
  MEDIA = 0,
  ALARM = 1,
  TTS = 2,
};

// The name ("MEDIA", "ALARM", "TTS"); "" for any other value.
const char* OutputStreamTypeName(OutputStreamType type);
std::ostream& operator<<(std::ostream& out, OutputStreamType type);

// How the bytes of a playback stream are coded. Values below 3 are PCM, interleaved
// by frame.
enum OutputStreamEncoding : int32_t {
  STREAM_PCM_S16 = 0,
  STREAM_PCM_S32 = 1,
  STREAM_PCM_F32 = 2,
  STREAM_MP3 = 3,
  STREAM_OPUS_IN_OGG = 4,
};

// The format of one playback stream. Note the field order differs from
// PlatformAudioFormat's; the two are never converted into each other implicitly.
struct OutputStreamFormat {
  OutputStreamEncoding encoding = STREAM_PCM_S16;
  int32_t sample_rate = 0;   // 0 when not known (encoded data).
  int32_t num_channels = 0;  // 0 when not known.
};

// The name ("STREAM_PCM_S16" ...); "" for any other value.
const char* OutputStreamEncodingName(OutputStreamEncoding encoding);
std::ostream& operator<<(std::ostream& out, OutputStreamEncoding encoding);

// True for the three PCM encodings: values below 3, compared unsigned, so a negative
// value is not PCM.
bool IsPcmEncoding(OutputStreamEncoding encoding);

// The log form: "OutputStreamFormat PCM format: <name> sample_rate: <rate>
// num_channels: <channels>" for PCM, "OutputStreamFormat ENCODED encoding: <name>"
// (nothing more) for any value above 2.
std::string OutputStreamFormatToString(const OutputStreamFormat& format);
std::ostream& operator<<(std::ostream& out, const OutputStreamFormat& format);

// Between the platform's PCM buffer format, whose |encoding| field is the sample
// format (0 InterleavedInt16, 1 InterleavedInt32, 2 InterleavedFloat32), and a stream
// format. A sample format outside the three becomes STREAM_PCM_S16; an encoded stream
// format becomes sample format 0 (Int16). Rate and channels are copied as they are.
OutputStreamFormat ToOutputStreamFormat(const PlatformAudioFormat& format);
PlatformAudioFormat FromOutputStreamFormat(const OutputStreamFormat& format);

// "InterleavedInt16", "InterleavedInt32", "InterleavedFloat32"; "" otherwise.
const char* SampleFormatName(int32_t sample_format);
// 2, 4, 4 for the three sample formats; 0 for anything else.
int32_t BytesPerSample(int32_t sample_format);
// Channels x bytes per sample; 0 for an unknown sample format.
int32_t FrameSize(const PlatformAudioFormat& format);

}  // namespace vocari

#endif  // CONTRIB_PLATFORM_AUDIO_OUTPUT_STREAM_TYPES_H_
