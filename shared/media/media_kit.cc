/*
 * Provides the audio containers and frame arithmetic used around a decoder. Encoded bytes travel
 * in a DecoderBuffer, and decoded samples in an AudioBuffer, which stores one float plane per
 * channel and trims by moving its bounds. AudioDiscardHelper links the two: it gives the decoded
 * buffer the encoded one's timestamp and cuts leading frames. ReadFrames then copies samples into
 * an AudioBus, which can write them out as interleaved 16-bit audio. Times are in microseconds and
 * lengths in frames, a frame being one sample for each channel.
 */
#include "shared/media/media_kit.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <utility>

#include "base/logging.h"
#include "speech/audio/base/audio_buffer.h"

namespace media {

int SampleFormatToBytesPerChannel(SampleFormat format) {
  switch (format) {
    case kSampleFormatS16:
      return 2;
    case kSampleFormatF32:
      return 4;
    case kUnknownSampleFormat:
      break;
  }
  return 0;
}

ChannelLayout GuessChannelLayout(int channels) {
  static constexpr ChannelLayout kLayouts[] = {
      CHANNEL_LAYOUT_MONO, CHANNEL_LAYOUT_STEREO, CHANNEL_LAYOUT_SURROUND, CHANNEL_LAYOUT_QUAD,
      CHANNEL_LAYOUT_5_0,  CHANNEL_LAYOUT_5_1,    CHANNEL_LAYOUT_6_1,      CHANNEL_LAYOUT_7_1};
  // The check keeps the table index within 0 to 7; 6 channels pick entry 5, CHANNEL_LAYOUT_5_1.
  if (channels < 1 || channels > 8) return CHANNEL_LAYOUT_UNSUPPORTED;
  return kLayouts[channels - 1];
}

// Reverses GuessChannelLayout by subtraction, so the enumerators from mono to 7.1 must have
// consecutive values in the order of that table. Anything outside the range counts as 0 channels.
int ChannelLayoutToChannelCount(ChannelLayout layout) {
  if (layout < CHANNEL_LAYOUT_MONO || layout > CHANNEL_LAYOUT_7_1) return 0;
  return static_cast<int>(layout) - static_cast<int>(CHANNEL_LAYOUT_MONO) + 1;
}

AudioDecoderConfig::AudioDecoderConfig() = default;

AudioDecoderConfig::AudioDecoderConfig(AudioCodec codec, SampleFormat sample_format,
                                       ChannelLayout channel_layout, int samples_per_second,
                                       std::vector<uint8_t> extra_data, bool encrypted,
                                       int64_t seek_preroll_us, int codec_delay)
    : codec_(codec),
      sample_format_(sample_format),
      channel_layout_(channel_layout),
      samples_per_second_(samples_per_second),
      extra_data_(std::move(extra_data)),
      encrypted_(encrypted),
      seek_preroll_us_(seek_preroll_us),
      codec_delay_(codec_delay) {}

AudioDecoderConfig::AudioDecoderConfig(const AudioDecoderConfig&) = default;
AudioDecoderConfig& AudioDecoderConfig::operator=(const AudioDecoderConfig&) = default;
AudioDecoderConfig::~AudioDecoderConfig() = default;

// Covers just the fields needed to interpret samples; extra data, preroll, codec delay and
// encryption are not checked.
bool AudioDecoderConfig::IsValid() const {
  return codec_ != kUnknownAudioCodec && sample_format_ != kUnknownSampleFormat &&
         ChannelLayoutToChannelCount(channel_layout_) > 0 && samples_per_second_ > 0;
}

std::string AudioDecoderConfig::AsHumanReadableString() const {
  std::ostringstream out;
  out << "codec: " << (codec_ == kCodecOpus ? "opus" : "unknown")
      << ", bytes_per_channel: " << bytes_per_channel()
      << ", channel_layout: " << static_cast<int>(channel_layout_)
      << ", channels: " << channels() << ", samples_per_second: " << samples_per_second_
      << ", seek_preroll: " << seek_preroll_us_ << "us, codec_delay: " << codec_delay_
      << ", has extra data: " << (extra_data_.empty() ? "false" : "true")
      << ", encrypted: " << (encrypted_ ? "true" : "false");
  return out.str();
}

DecoderBuffer::DecoderBuffer() = default;
DecoderBuffer::~DecoderBuffer() = default;

base::scoped_refptr<DecoderBuffer> DecoderBuffer::CopyFrom(const uint8_t* data, size_t size) {
  base::scoped_refptr<DecoderBuffer> buffer(new DecoderBuffer());
  // The bytes are copied, so the caller keeps ownership of its memory. With size 0 the pointer is
  // not read and may be null.
  if (size > 0) buffer->data_.assign(data, data + size);
  return buffer;
}

base::scoped_refptr<DecoderBuffer> DecoderBuffer::CreateEOSBuffer() {
  base::scoped_refptr<DecoderBuffer> buffer(new DecoderBuffer());
  buffer->end_of_stream_ = true;
  return buffer;
}

// Negative sizes become 0. The sample storage is sized from the clamped members, so data_ must be
// declared after both of them.
AudioBus::AudioBus(int channels, int frames)
    : channels_(std::max(channels, 0)),
      frames_(std::max(frames, 0)),
      data_(static_cast<size_t>(channels_) * frames_, 0.0f) {}

void AudioBus::Zero() { std::fill(data_.begin(), data_.end(), 0.0f); }

void AudioBus::ZeroFramesPartial(int start, int count) {
  start = std::clamp(start, 0, frames_);
  // Start is clamped first so that the upper limit here cannot be negative. With 100 frames, start
  // 90 and count 20 clear frames 90 to 99.
  count = std::clamp(count, 0, frames_ - start);
  for (int c = 0; c < channels_; ++c) std::fill_n(channel(c) + start, count, 0.0f);
}

// The destination needs room for frames times channels samples. In stereo, frame 3 of channel 1
// lands at index 3 * 2 + 1 = 7.
void AudioBus::ToInterleavedInt16(int frames, int16_t* destination) const {
  frames = std::clamp(frames, 0, frames_);
  for (int c = 0; c < channels_; ++c) {
    const float* source = channel(c);
    for (int f = 0; f < frames; ++f) {
      destination[static_cast<size_t>(f) * channels_ + c] =
          speech::audio::sample_conversion::FloatToInt16(source[f]);
    }
  }
}

AudioBuffer::AudioBuffer() = default;
AudioBuffer::~AudioBuffer() = default;

base::scoped_refptr<AudioBuffer> AudioBuffer::CopyFromInterleaved(const float* data,
                                                                  int channels,
                                                                  int sample_rate, int frames,
                                                                  int64_t timestamp_us) {
  CHECK_GT(channels, 0);
  CHECK_GE(frames, 0);
  base::scoped_refptr<AudioBuffer> buffer(new AudioBuffer());
  buffer->channels_ = channels;
  buffer->sample_rate_ = sample_rate;
  buffer->frames_ = frames;
  // Capacity keeps the original plane length, since trimming later lowers frames_ but leaves the
  // planes where they are.
  buffer->capacity_ = frames;
  buffer->timestamp_us_ = timestamp_us;
  buffer->data_.resize(static_cast<size_t>(channels) * frames);
  for (int c = 0; c < channels; ++c) {
    float* out = &buffer->data_[static_cast<size_t>(c) * frames];
    for (int f = 0; f < frames; ++f) out[f] = data[static_cast<size_t>(f) * channels + c];
  }
  return buffer;
}

base::scoped_refptr<AudioBuffer> AudioBuffer::CreateEOSBuffer() {
  base::scoped_refptr<AudioBuffer> buffer(new AudioBuffer());
  buffer->end_of_stream_ = true;
  return buffer;
}

int64_t AudioBuffer::duration_us() const {
  if (sample_rate_ <= 0) return 0;
  // Widening to 64 bits comes before the multiplication, as even 2148 frames times 1000000 exceeds
  // 32 bits. 480 frames at 48000 Hz give 10000 us.
  return static_cast<int64_t>(frames_) * 1000000 / sample_rate_;
}

// Planes are capacity_ apart, not frames_. After trimming 312 of 960 frames, channel 1 starts at
// 960 + 312 = 1272.
const float* AudioBuffer::channel_data(int c) const {
  return &data_[static_cast<size_t>(c) * capacity_ + offset_];
}

// No samples move; the start offset and the timestamp advance together, so the remaining audio
// keeps its place in time. At 48000 Hz, 312 frames add 6500 us.
void AudioBuffer::TrimStart(int frames) {
  frames = std::clamp(frames, 0, frames_);
  if (sample_rate_ > 0) timestamp_us_ += static_cast<int64_t>(frames) * 1000000 / sample_rate_;
  offset_ += frames;
  frames_ -= frames;
}

void AudioBuffer::TrimEnd(int frames) { frames_ -= std::clamp(frames, 0, frames_); }

// The source offset counts from the trimmed start, because channel_data already includes the trim.
// Both ranges are checked before the raw copy, which has no bounds of its own.
void AudioBuffer::ReadFrames(int frames, int source_offset, int destination_offset,
                             AudioBus* destination) const {
  CHECK(!end_of_stream_);
  CHECK_GE(frames, 0);
  CHECK_GE(source_offset, 0);
  CHECK_GE(destination_offset, 0);
  CHECK_LE(source_offset + frames, frames_);
  CHECK_LE(destination_offset + frames, destination->frames());
  CHECK_EQ(destination->channels(), channels_);
  for (int c = 0; c < channels_; ++c) {
    std::memcpy(destination->channel(c) + destination_offset, channel_data(c) + source_offset,
                sizeof(float) * static_cast<size_t>(frames));
  }
}

AudioTimestampHelper::AudioTimestampHelper(int samples_per_second)
    : samples_per_second_(samples_per_second) {
  CHECK_GT(samples_per_second_, 0);
}

// Clearing the count makes the new base the time of the next frame added.
void AudioTimestampHelper::SetBaseTimestamp(int64_t base_timestamp_us) {
  base_timestamp_us_ = base_timestamp_us;
  frame_count_ = 0;
}

void AudioTimestampHelper::AddFrames(int64_t frames) { frame_count_ += frames; }

// Converts the running total instead of summing rounded durations, so errors do not build up. At
// 44100 Hz, three blocks of 1024 frames give 69659 us, while three rounded blocks would give
// 69657.
int64_t AudioTimestampHelper::GetTimestamp() const {
  return base_timestamp_us_ + GetFrameDuration(frame_count_);
}

int64_t AudioTimestampHelper::GetFrameDuration(int64_t frames) const {
  return frames * 1000000 / samples_per_second_;
}

AudioDiscardHelper::AudioDiscardHelper(int sample_rate, int decoder_delay, bool delayed_discard)
    : sample_rate_(sample_rate) {}

void AudioDiscardHelper::Reset(int initial_discard) {
  discard_frames_ = std::max(initial_discard, 0);
}

// The timestamp is set first because TrimStart advances it. A discard longer than one buffer
// carries over: with 1000 to drop and 960-frame buffers, the first is emptied and returns false,
// and the next loses 40. False means there is nothing left to output.
bool AudioDiscardHelper::ProcessBuffers(const DecoderBuffer& encoded, AudioBuffer* decoded) {
  decoded->set_timestamp_us(encoded.timestamp_us());
  if (discard_frames_ > 0) {
    const int discard = std::min(discard_frames_, decoded->frame_count());
    discard_frames_ -= discard;
    decoded->TrimStart(discard);
  }
  return decoded->frame_count() > 0;
}

}  // namespace media
