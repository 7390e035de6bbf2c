// A small audio kit for the Opus decoding path: the decoder configuration, encoded
// buffers, planar float decoded buffers, a float bus with 16-bit interleaved output,
// timestamp arithmetic at a sample rate, and the helper that discards the decoder's
// leading frames (the Opus pre-skip) across buffers.
//
// Only what the Ogg/Opus parser, decoder and output stream use. Values and
// reference-counted buffers; no threads of its own (buffers may be released on any
// thread). Times are microseconds.
#ifndef SHARED_MEDIA_MEDIA_KIT_H_
#define SHARED_MEDIA_MEDIA_KIT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/memory/ref_counted.h"

namespace media {

enum AudioCodec : int32_t {
  kUnknownAudioCodec = 0,
  kCodecOpus = 1,
};

enum SampleFormat : int32_t {
  kUnknownSampleFormat = 0,
  kSampleFormatS16 = 1,  // 16-bit signed, interleaved.
  kSampleFormatF32 = 2,  // 32-bit float, interleaved.
};

// Bytes of one sample of one channel; 0 for kUnknownSampleFormat.
int SampleFormatToBytesPerChannel(SampleFormat format);

// One layout per channel count from 1 to 8, in the order the decoder writes them.
enum ChannelLayout : int32_t {
  CHANNEL_LAYOUT_NONE = 0,
  CHANNEL_LAYOUT_UNSUPPORTED = 1,
  CHANNEL_LAYOUT_MONO = 2,      // C
  CHANNEL_LAYOUT_STEREO = 3,    // L R
  CHANNEL_LAYOUT_SURROUND = 4,  // L R C
  CHANNEL_LAYOUT_QUAD = 5,      // L R SL SR
  CHANNEL_LAYOUT_5_0 = 6,       // L R C SL SR
  CHANNEL_LAYOUT_5_1 = 7,       // L R C LFE SL SR
  CHANNEL_LAYOUT_6_1 = 8,       // L R C LFE BC SL SR
  CHANNEL_LAYOUT_7_1 = 9,       // L R C LFE SL SR BL BR
};

// The layout of |channels| channels; CHANNEL_LAYOUT_UNSUPPORTED outside 1..8.
ChannelLayout GuessChannelLayout(int channels);
// 1..8 for the supported layouts; 0 otherwise.
int ChannelLayoutToChannelCount(ChannelLayout layout);

class AudioDecoderConfig {
 public:
  AudioDecoderConfig();
  AudioDecoderConfig(AudioCodec codec, SampleFormat sample_format, ChannelLayout channel_layout,
                     int samples_per_second, std::vector<uint8_t> extra_data, bool encrypted,
                     int64_t seek_preroll_us, int codec_delay);
  AudioDecoderConfig(const AudioDecoderConfig&);
  AudioDecoderConfig& operator=(const AudioDecoderConfig&);
  ~AudioDecoderConfig();

  // A known codec and sample format, a layout of 1 to 8 channels and a positive
  // rate. The codec delay is not part of it.
  bool IsValid() const;
  // "codec: opus, bytes_per_channel: 4, channel_layout: 3, channels: 2,
  // samples_per_second: 48000, seek_preroll: 0us, codec_delay: 312, has extra data:
  // true, encrypted: false".
  std::string AsHumanReadableString() const;

  AudioCodec codec() const { return codec_; }
  SampleFormat sample_format() const { return sample_format_; }
  ChannelLayout channel_layout() const { return channel_layout_; }
  int channels() const { return ChannelLayoutToChannelCount(channel_layout_); }
  int samples_per_second() const { return samples_per_second_; }
  int bytes_per_channel() const { return SampleFormatToBytesPerChannel(sample_format_); }
  const std::vector<uint8_t>& extra_data() const { return extra_data_; }
  bool is_encrypted() const { return encrypted_; }
  int64_t seek_preroll_us() const { return seek_preroll_us_; }
  int codec_delay() const { return codec_delay_; }

 private:
  AudioCodec codec_ = kUnknownAudioCodec;
  SampleFormat sample_format_ = kUnknownSampleFormat;
  ChannelLayout channel_layout_ = CHANNEL_LAYOUT_NONE;
  int samples_per_second_ = 0;
  std::vector<uint8_t> extra_data_;
  bool encrypted_ = false;
  int64_t seek_preroll_us_ = 0;
  int codec_delay_ = 0;
};

// One encoded packet, or the end-of-stream marker (no data).
class DecoderBuffer : public base::RefCountedThreadSafe<DecoderBuffer> {
 public:
  static base::scoped_refptr<DecoderBuffer> CopyFrom(const uint8_t* data, size_t size);
  static base::scoped_refptr<DecoderBuffer> CreateEOSBuffer();

  const uint8_t* data() const { return data_.data(); }
  size_t data_size() const { return data_.size(); }
  bool end_of_stream() const { return end_of_stream_; }
  int64_t timestamp_us() const { return timestamp_us_; }
  void set_timestamp_us(int64_t timestamp) { timestamp_us_ = timestamp; }
  int64_t duration_us() const { return duration_us_; }
  void set_duration_us(int64_t duration) { duration_us_ = duration; }

 private:
  friend class base::RefCountedThreadSafe<DecoderBuffer>;
  DecoderBuffer();
  ~DecoderBuffer();

  std::vector<uint8_t> data_;
  bool end_of_stream_ = false;
  int64_t timestamp_us_ = 0;
  int64_t duration_us_ = 0;
};

// Channels x frames of float samples, planar.
class AudioBus {
 public:
  AudioBus(int channels, int frames);
  AudioBus(const AudioBus&) = delete;
  AudioBus& operator=(const AudioBus&) = delete;

  int channels() const { return channels_; }
  int frames() const { return frames_; }
  float* channel(int c) { return &data_[static_cast<size_t>(c) * frames_]; }
  const float* channel(int c) const { return &data_[static_cast<size_t>(c) * frames_]; }

  void Zero();
  // Zeroes |count| frames from |start| in every channel (clamped to the bus).
  void ZeroFramesPartial(int start, int count);
  // The first |frames| frames, interleaved, through the one float-to-16-bit rule of
  // the speech-audio sample conversions (saturating, NaN as 0).
  void ToInterleavedInt16(int frames, int16_t* destination) const;

 private:
  const int channels_;
  const int frames_;
  std::vector<float> data_;
};

// Decoded audio: planar float with a timestamp, or the end-of-stream marker.
class AudioBuffer : public base::RefCountedThreadSafe<AudioBuffer> {
 public:
  // |frames| interleaved frames of |channels| channels.
  static base::scoped_refptr<AudioBuffer> CopyFromInterleaved(const float* data, int channels,
                                                              int sample_rate, int frames,
                                                              int64_t timestamp_us);
  static base::scoped_refptr<AudioBuffer> CreateEOSBuffer();

  bool end_of_stream() const { return end_of_stream_; }
  int channel_count() const { return channels_; }
  int sample_rate() const { return sample_rate_; }
  int frame_count() const { return frames_; }
  int64_t timestamp_us() const { return timestamp_us_; }
  void set_timestamp_us(int64_t timestamp) { timestamp_us_ = timestamp; }
  int64_t duration_us() const;
  const float* channel_data(int c) const;

  // Drops |frames| frames (clamped to what is held) at the start, moving the
  // timestamp by their duration, or at the end.
  void TrimStart(int frames);
  void TrimEnd(int frames);
  // Copies |frames| frames from |source_offset| into |destination| at
  // |destination_offset|, channel by channel. The ranges must fit (CHECK).
  void ReadFrames(int frames, int source_offset, int destination_offset,
                  AudioBus* destination) const;

 private:
  friend class base::RefCountedThreadSafe<AudioBuffer>;
  AudioBuffer();
  ~AudioBuffer();

  bool end_of_stream_ = false;
  int channels_ = 0;
  int sample_rate_ = 0;
  int frames_ = 0;
  int64_t timestamp_us_ = 0;
  // Planar; frames [offset_, offset_ + frames_) of each channel are live.
  int capacity_ = 0;
  int offset_ = 0;
  std::vector<float> data_;
};

// Timestamps of a stream of frames at one rate, from a base timestamp.
class AudioTimestampHelper {
 public:
  explicit AudioTimestampHelper(int samples_per_second);

  void SetBaseTimestamp(int64_t base_timestamp_us);
  void AddFrames(int64_t frames);
  int64_t GetTimestamp() const;
  // Duration of |frames| frames at the rate, in microseconds (rounded down).
  int64_t GetFrameDuration(int64_t frames) const;
  int64_t frame_count() const { return frame_count_; }

 private:
  const int samples_per_second_;
  int64_t base_timestamp_us_ = 0;
  int64_t frame_count_ = 0;
};

// Discards the first frames of a decoded stream (the decoder's delay), which may
// span several buffers.
class AudioDiscardHelper {
 public:
  AudioDiscardHelper(int sample_rate, int decoder_delay, bool delayed_discard);

  // Starts over, discarding the next |initial_discard| frames.
  void Reset(int initial_discard);
  // Stamps |decoded| with |encoded|'s timestamp and discards from its start what is
  // still due. False when the whole buffer was discarded (nothing to output).
  bool ProcessBuffers(const DecoderBuffer& encoded, AudioBuffer* decoded);
  int pending_discard() const { return discard_frames_; }

 private:
  // Kept with the helper's configuration; the discard itself counts frames only.
  [[maybe_unused]] const int sample_rate_;
  int discard_frames_ = 0;
};

}  // namespace media

#endif  // SHARED_MEDIA_MEDIA_KIT_H_
