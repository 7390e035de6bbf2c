/*
 * Creates PCM buffers, copies them and converts them between sample types, layouts and channel
 * selections. The creating functions all end in the private constructor, which checks the shape,
 * allocates one aligned block and sets the channel pointers; the samples are filled in afterwards.
 * A conversion first checks the channel list, takes a plain memcpy when neither format nor channel
 * order changes, and otherwise picks the source type, then the target type, and converts channel
 * by channel. Format, frame count and timestamp are fixed at construction, so a change of shape
 * means a new buffer.
 */
#include "speech/audio/base/audio_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/logging.h"

namespace speech {
namespace audio {

namespace {

// Sample type without the layout, so the conversion dispatch has three cases per side instead of
// six; the layout is handled separately through pointer steps.
enum class SampleKind { kInt16, kInt32, kFloat };

SampleKind KindOf(SampleFormat format) {
  switch (format) {
    case SampleFormat::PlanarInt16:
    case SampleFormat::InterleavedInt16:
      return SampleKind::kInt16;
    case SampleFormat::PlanarInt32:
    case SampleFormat::InterleavedInt32:
      return SampleKind::kInt32;
    case SampleFormat::PlanarFloat32:
    case SampleFormat::InterleavedFloat32:
      return SampleKind::kFloat;
  }
  CHECK(false);
  return SampleKind::kInt16;
}

// A view of the caller's channel index list; lets the all-channels path run without
// building a vector.
struct ChannelIndexList {
  const int* data;
  int size;
};

constexpr int kIdentityIndexes[AudioBuffer::kMaxChannels] = {0, 1, 2,  3,  4,  5,  6,  7,
                                                             8, 9, 10, 11, 12, 13, 14, 15};

// Has to run before the source is read, since the indexes pick or offset the source pointers.
// Duplicates pass, so {0, 0} copies one source channel twice; an empty list passes too and fails
// the channel-count check of the new buffer.
bool IsValidChannelVector(int from_channel_count, const ChannelIndexList& indexes) {
  for (int i = 0; i < indexes.size; ++i) {
    if (indexes.data[i] < 0 || indexes.data[i] >= from_channel_count) return false;
  }
  return true;
}

// The size test matters: {0} on a stereo source is a selection, not an identity, and must not take
// the whole-block copy.
bool IsIdentity(int from_channel_count, const ChannelIndexList& indexes) {
  if (indexes.size != from_channel_count) return false;
  for (int i = 0; i < indexes.size; ++i) {
    if (indexes.data[i] != i) return false;
  }
  return true;
}

// Declared without a body, so a pair of sample types with no specialisation below fails to
// compile.
template <typename S, typename D>
struct Converter;
template <typename T>
struct Converter<T, T> {
  static T Run(T x) { return x; }
};
template <>
struct Converter<int16_t, int32_t> {
  static int32_t Run(int16_t x) { return sample_conversion::Int16ToInt32(x); }
};
template <>
struct Converter<int16_t, float> {
  static float Run(int16_t x) { return sample_conversion::Int16ToFloat(x); }
};
template <>
struct Converter<int32_t, int16_t> {
  // Drops the lower 16 bits: 65535 becomes 0 and −1 stays −1.
  static int16_t Run(int32_t x) { return sample_conversion::Int32ToInt16(x); }
};
template <>
struct Converter<int32_t, float> {
  static float Run(int32_t x) { return sample_conversion::Int32ToFloat(x); }
};
template <>
struct Converter<float, int16_t> {
  // 0.5 scales to 16383.5 and is cut to 16383, while −0.5 gives −16384.
  static int16_t Run(float x) { return sample_conversion::FloatToInt16(x); }
};
template <>
struct Converter<float, int32_t> {
  // 1.0 scales to 2147483648, one past the range, and is held at 2147483647.
  static int32_t Run(float x) { return sample_conversion::FloatToInt32(x); }
};

// Steps count samples, not bytes: 1 for a planar run, the channel count for interleaved data.
// |src| and |dst| already point at the channel's first sample.
template <typename S, typename D>
void ConvertRun(const S* src, ptrdiff_t src_step, D* dst, ptrdiff_t dst_step,
                int frame_count) {
  if (src_step == 1 && dst_step == 1) {
    for (int i = 0; i < frame_count; ++i) dst[i] = Converter<S, D>::Run(src[i]);
    return;
  }
  for (int i = 0; i < frame_count; ++i) {
    dst[i * dst_step] = Converter<S, D>::Run(src[i * src_step]);
  }
}

// Output channel i is filled completely before the next one, from source channel s. With
// interleaved stereo input and the list {1}, src starts at sample 1 with step 2 and reads samples
// 1, 3, 5 and so on. S and D must match the two formats, as the pointers are cast without a type
// check.
template <typename S, typename D>
void ConvertChannels(SampleFormat from_format, int from_channel_count,
                     const void* const* channel_data, const ChannelIndexList& indexes,
                     AudioBuffer* result) {
  const bool from_interleaved = IsInterleaved(from_format);
  const bool to_interleaved = IsInterleaved(result->sample_format());
  const int to_channel_count = result->channel_count();
  for (int i = 0; i < indexes.size; ++i) {
    const int s = indexes.data[i];
    const S* src;
    ptrdiff_t src_step;
    if (from_interleaved) {
      src = static_cast<const S*>(channel_data[0]) + s;
      src_step = from_channel_count;
    } else {
      src = static_cast<const S*>(channel_data[s]);
      src_step = 1;
    }
    D* dst;
    ptrdiff_t dst_step;
    if (to_interleaved) {
      // An interleaved buffer has one channel pointer, so the channel offset is added by hand;
      // channel(i) would fail the index check for i above 0.
      dst = result->channel<D>(0) + i;
      dst_step = to_channel_count;
    } else {
      dst = result->channel<D>(i);
      dst_step = 1;
    }
    ConvertRun(src, src_step, dst, dst_step, result->frame_count());
  }
}

template <typename S>
void ConvertFrom(SampleFormat from_format, int from_channel_count,
                 const void* const* channel_data, const ChannelIndexList& indexes,
                 AudioBuffer* result) {
  switch (KindOf(result->sample_format())) {
    case SampleKind::kInt16:
      ConvertChannels<S, int16_t>(from_format, from_channel_count, channel_data, indexes,
                                  result);
      return;
    case SampleKind::kInt32:
      ConvertChannels<S, int32_t>(from_format, from_channel_count, channel_data, indexes,
                                  result);
      return;
    case SampleKind::kFloat:
      ConvertChannels<S, float>(from_format, from_channel_count, channel_data, indexes,
                                result);
      return;
  }
}

std::unique_ptr<AudioBuffer> CreateConvertedImpl(
    SampleFormat from_format, SampleFormat to_format, int from_channel_count,
    const ChannelIndexList& input_channel_indexes, int sample_rate, int frame_count,
    const void* const* channel_data, int64_t timestamp) {
  CHECK(IsValidChannelVector(from_channel_count, input_channel_indexes));
  std::unique_ptr<AudioBuffer> result = AudioBuffer::Create(
      BufferFormat(to_format, input_channel_indexes.size, sample_rate), frame_count,
      timestamp);
  // Both conditions are needed: a reordered list such as {1, 0} keeps the format but still has to
  // go through the per-channel path.
  if (from_format == to_format && IsIdentity(from_channel_count, input_channel_indexes)) {
    if (IsInterleaved(to_format)) {
      std::memcpy(result->channels()[0], channel_data[0],
                  static_cast<size_t>(frame_count) * result->buffer_format().frame_size());
    } else {
      const size_t run_bytes =
          static_cast<size_t>(frame_count) * BytesPerSample(to_format);
      // Copied run by run because the source runs may lie apart in memory and the result's runs
      // can have padding between them.
      for (int c = 0; c < from_channel_count; ++c) {
        std::memcpy(result->channels()[c], channel_data[c], run_bytes);
      }
    }
    return result;
  }
  switch (KindOf(from_format)) {
    case SampleKind::kInt16:
      ConvertFrom<int16_t>(from_format, from_channel_count, channel_data,
                           input_channel_indexes, result.get());
      break;
    case SampleKind::kInt32:
      ConvertFrom<int32_t>(from_format, from_channel_count, channel_data,
                           input_channel_indexes, result.get());
      break;
    case SampleKind::kFloat:
      ConvertFrom<float>(from_format, from_channel_count, channel_data,
                         input_channel_indexes, result.get());
      break;
  }
  return result;
}

}  // namespace

// Must mirror the aligned operator new in the constructor: the default array deleter would release
// the block with the wrong form of delete, which is undefined behaviour.
void AudioBuffer::AlignedFree::operator()(uint8_t* block) const {
  ::operator delete(block, std::align_val_t(kAlignment));
}

AudioBuffer::AudioBuffer(const BufferFormat& format, int frame_count, int64_t timestamp)
    : buffer_format_(format), frame_count_(frame_count), timestamp_(timestamp) {
  // These checks come before the size arithmetic, which relies on positive factors, and before
  // channels_ is filled, which has room for kMaxChannels pointers.
  CHECK(sample_rate() > 0);
  CHECK(channel_count() > 0);
  CHECK(channel_count() <= kMaxChannels);
  CHECK(frame_count > 0);
  const int64_t bytes_per_sample = BytesPerSample(sample_format());
  int64_t size;
  int64_t stride = 0;
  if (IsInterleaved(sample_format())) {
    size = int64_t{frame_count} * channel_count() * bytes_per_sample;
  } else {
    // Rounds a run up to a multiple of 32 bytes: 100 frames of 16-bit samples take 200 bytes, (200
    // + 31) / 32 is 7, so the stride is 224 and a stereo block is 448 bytes.
    stride = (int64_t{frame_count} * bytes_per_sample + kAlignment - 1) / kAlignment *
             kAlignment;
    size = stride * channel_count();
  }
  // The block size is a signed 32-bit quantity everywhere buffers are measured.
  CHECK(size <= std::numeric_limits<int32_t>::max());
  data_size_ = static_cast<int>(size);
  // The memory is left uninitialised, padding included, so whoever calls Create has to write the
  // samples before reading them.
  data_.reset(static_cast<uint8_t*>(
      ::operator new(static_cast<size_t>(size), std::align_val_t(kAlignment))));
  if (IsInterleaved(sample_format())) {
    channels_[0] = data_.get();
  } else {
    // The stride is a multiple of the block's alignment, so each run starts aligned as well.
    for (int c = 0; c < channel_count(); ++c) channels_[c] = data_.get() + c * stride;
  }
}

AudioBuffer::~AudioBuffer() = default;

// static
std::unique_ptr<AudioBuffer> AudioBuffer::Create(const BufferFormat& format,
                                                 int frame_count, int64_t timestamp) {
  return std::unique_ptr<AudioBuffer>(new AudioBuffer(format, frame_count, timestamp));
}

// static
std::unique_ptr<AudioBuffer> AudioBuffer::CreateFromChannelData(
    const BufferFormat& format, int frame_count, const void* const* channel_data,
    int64_t timestamp) {
  std::unique_ptr<AudioBuffer> buffer = Create(format, frame_count, timestamp);
  if (IsInterleaved(format.sample_format())) {
    std::memcpy(buffer->channels()[0], channel_data[0],
                static_cast<size_t>(frame_count) * format.frame_size());
  } else {
    const size_t run_bytes =
        static_cast<size_t>(frame_count) * BytesPerSample(format.sample_format());
    for (int c = 0; c < format.channel_count(); ++c) {
      std::memcpy(buffer->channels()[c], channel_data[c], run_bytes);
    }
  }
  return buffer;
}

// static
std::unique_ptr<AudioBuffer> AudioBuffer::CreateConverted(
    SampleFormat from_format, SampleFormat to_format, int from_channel_count,
    const std::vector<int>& input_channel_indexes, int sample_rate, int frame_count,
    const void* const* channel_data, int64_t timestamp) {
  // A list longer than kMaxChannels fails the channel-count check of the result.
  const int size = static_cast<int>(std::min<size_t>(input_channel_indexes.size(),
                                                     std::numeric_limits<int>::max()));
  return CreateConvertedImpl(from_format, to_format, from_channel_count,
                             ChannelIndexList{input_channel_indexes.data(), size},
                             sample_rate, frame_count, channel_data, timestamp);
}

// static
std::unique_ptr<AudioBuffer> AudioBuffer::CreateConvertedAllChannels(
    SampleFormat from_format, SampleFormat to_format, int channel_count,
    int sample_rate, int frame_count, const void* const* channel_data,
    int64_t timestamp) {
  // Also keeps the count within kIdentityIndexes, which has kMaxChannels entries.
  if (channel_count <= 0 || channel_count > kMaxChannels) {
    // Not a buffer that can exist: let construction report which check failed.
    return Create(BufferFormat(to_format, channel_count, sample_rate), frame_count,
                  timestamp);
  }
  return CreateConvertedImpl(from_format, to_format, channel_count,
                             ChannelIndexList{kIdentityIndexes, channel_count},
                             sample_rate, frame_count, channel_data, timestamp);
}

std::unique_ptr<AudioBuffer> AudioBuffer::Clone() const {
  return CreateFromChannelData(buffer_format_, frame_count_, channels(), timestamp_);
}

std::unique_ptr<AudioBuffer> AudioBuffer::ConvertTo(SampleFormat sample_format) const {
  if (sample_format == this->sample_format()) return Clone();
  return CreateConvertedAllChannels(this->sample_format(), sample_format, channel_count(),
                                    sample_rate(), frame_count_, channels(), timestamp_);
}

std::unique_ptr<AudioBuffer> AudioBuffer::ToInterleaved() const {
  return CreateConvertedAllChannels(sample_format(), ToInterleavedFormat(sample_format()),
                                    channel_count(), sample_rate(), frame_count_,
                                    channels(), timestamp_);
}

// Truncation loses part of a millisecond: 100 frames at 16000 Hz last 6.25 ms and give 6. For the
// length of several buffers, add up frames rather than these results.
int AudioBuffer::duration_ms() const {
  // 64-bit so long buffers do not overflow; the result fits for any real rate.
  return static_cast<int>(int64_t{frame_count_} * 1000 / sample_rate());
}

// The bound is the number of pointers, not of channels: an interleaved stereo buffer accepts index
// 0 alone.
int AudioBuffer::CheckedChannelIndex(int index) const {
  CHECK(index >= 0 && index < channel_pointer_count());
  return index;
}

std::unique_ptr<std::vector<uint8_t>> AudioBufferToBytes(const AudioBuffer* buffer) {
  if (!buffer) return nullptr;
  const size_t total =
      static_cast<size_t>(buffer->frame_count()) * buffer->buffer_format().frame_size();
  auto bytes = std::make_unique<std::vector<uint8_t>>(total);
  if (IsInterleaved(buffer->sample_format())) {
    std::memcpy(bytes->data(), buffer->channels()[0], total);
  } else {
    const size_t run_bytes = static_cast<size_t>(buffer->frame_count()) *
                             BytesPerSample(buffer->sample_format());
    for (int c = 0; c < buffer->channel_count(); ++c) {
      // Packs the runs without the stride: for 100 stereo planar 16-bit frames the second channel
      // starts at byte 200 here, against 224 in the buffer.
      std::memcpy(bytes->data() + c * run_bytes, buffer->channels()[c], run_bytes);
    }
  }
  return bytes;
}

float ScaleAndClip(float sample, float gain) {
  const double product = static_cast<double>(sample * gain);
  return static_cast<float>(std::clamp(product, -1.0, 1.0));
}

}  // namespace audio
}  // namespace speech
