// The vocabulary of playback streams: the kind of stream (which also sets its focus
// priority and its volume), the encodings a stream may carry and the format record of
// one stream. Plain values, any thread.
#ifndef CONTRIB_PLATFORM_AUDIO_OUTPUT_STREAM_TYPES_H_
#define CONTRIB_PLATFORM_AUDIO_OUTPUT_STREAM_TYPES_H_

#include <cstdint>

namespace vocari {

// The kind of a playback stream. A higher value wins the audio focus. Values outside
// the list may arrive from a host; they are carried, not rejected.
enum class OutputStreamType : int32_t {
  MEDIA = 0,
  ALARM = 1,
  TTS = 2,
};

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

}  // namespace vocari

#endif  // CONTRIB_PLATFORM_AUDIO_OUTPUT_STREAM_TYPES_H_
