/*
 * Checks the sample formats, BufferFormat, AudioBuffer and its free helper functions against
 * worked values. Conversions are table-driven: I16, I32 and F describe a sample, StoreSample
 * writes it into raw memory, a real buffer converts it, and ExpectSample compares the result,
 * floats by their bits. Other tests pin down the memory layout, channel selection, deep copies,
 * byte export, durations and clipping. The death test matches the text of the failed checks, so
 * rewording a check's condition breaks it even when the behavior stays the same.
 */
#include "speech/audio/base/audio_buffer.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "speech/audio/base/audio_buffer_queue.h"

namespace speech {
namespace audio {
namespace {

// Nonzero, so a factory or copy that replaced the timestamp with 0 would be noticed.
constexpr int64_t kTimestamp = 1234567;

// Copies the bytes because reading a float through an integer pointer would break the aliasing
// rules.
uint32_t FloatBits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

// The inverse of FloatBits; it lets the conversion table give an exact float where a decimal
// literal would hide the rounding.
float FloatFromBits(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

// Escapes a literal text for a death-test regular expression.
std::string Literal(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Without the backslashes, the parentheses in "channel_count() > 0" would form an empty group,
    // and the pattern would look for "channel_count > 0", which the message does not contain.
    if (std::strchr("\\^$.|?*+()[]{}", c)) out += '\\';
    out += c;
  }
  return out;
}

TEST(SampleFormatTest, HelpersAndNames) {
  struct Case {
    SampleFormat format;
    const char* name;
    bool interleaved;
    int bytes;
    // The interleaved format with the same sample type; an interleaved format is its own twin.
    SampleFormat twin;
  };
  const Case kCases[] = {
      {SampleFormat::PlanarInt16, "PlanarInt16", false, 2, SampleFormat::InterleavedInt16},
      {SampleFormat::PlanarInt32, "PlanarInt32", false, 4, SampleFormat::InterleavedInt32},
      {SampleFormat::PlanarFloat32, "PlanarFloat32", false, 4,
       SampleFormat::InterleavedFloat32},
      {SampleFormat::InterleavedInt16, "InterleavedInt16", true, 2,
       SampleFormat::InterleavedInt16},
      {SampleFormat::InterleavedInt32, "InterleavedInt32", true, 4,
       SampleFormat::InterleavedInt32},
      {SampleFormat::InterleavedFloat32, "InterleavedFloat32", true, 4,
       SampleFormat::InterleavedFloat32},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::ostringstream printed;
    // Goes through the stream operator, which must print the bare enumerator name. BufferFormat's
    // text form contains the same names.
    printed << c.format;
    EXPECT_EQ(c.name, printed.str());
    EXPECT_EQ(c.interleaved, IsInterleaved(c.format));
    EXPECT_EQ(c.bytes, BytesPerSample(c.format));
    EXPECT_EQ(c.twin, ToInterleavedFormat(c.format));
  }
}

TEST(BufferFormatTest, TextFormEqualityAndFrameSize) {
  const BufferFormat mono16(SampleFormat::InterleavedInt16, 1, 16000);
  EXPECT_EQ("BufferFormat(InterleavedInt16, 1, 16000)", mono16.ToString());
  std::ostringstream printed;
  printed << BufferFormat(SampleFormat::PlanarFloat32, 2, 48000);
  EXPECT_EQ("BufferFormat(PlanarFloat32, 2, 48000)", printed.str());
  EXPECT_EQ(2, mono16.frame_size());
  // Two channels of 4 bytes make 8. The frame size counts one sample of each channel even when a
  // planar buffer stores them apart.
  EXPECT_EQ(8, BufferFormat(SampleFormat::PlanarInt32, 2, 16000).frame_size());

  EXPECT_EQ(mono16, BufferFormat(SampleFormat::InterleavedInt16, 1, 16000));
  // Each of these three comparisons changes a single field, so an equality that skipped the sample
  // format, the channel count or the rate would fail on one of them.
  EXPECT_NE(mono16, BufferFormat(SampleFormat::PlanarInt16, 1, 16000));
  EXPECT_NE(mono16, BufferFormat(SampleFormat::InterleavedInt16, 2, 16000));
  EXPECT_NE(mono16, BufferFormat(SampleFormat::InterleavedInt16, 1, 48000));
}

// One source sample converted through a real buffer (interleaved source, planar
// target, and the other way round), so the per-sample loops are what is checked.
struct Sample {
  SampleFormat format;  // Only the kind matters; the test picks both layouts.
  // Holds the value for the two integer formats and is 0 for float, where the real member counts
  // instead. 64 bits let ExpectSample compare either integer width without narrowing the expected
  // value.
  int64_t integer;
  float real;
};

Sample I16(int64_t v) { return {SampleFormat::InterleavedInt16, v, 0}; }
Sample I32(int64_t v) { return {SampleFormat::InterleavedInt32, v, 0}; }
Sample F(float v) { return {SampleFormat::InterleavedFloat32, 0, v}; }

// Takes interleaved formats only: the default branch stands for float, so a planar integer format
// passed in would come back as PlanarFloat32.
SampleFormat Planar(SampleFormat format) {
  switch (format) {
    case SampleFormat::InterleavedInt16:
      return SampleFormat::PlanarInt16;
    case SampleFormat::InterleavedInt32:
      return SampleFormat::PlanarInt32;
    default:
      return SampleFormat::PlanarFloat32;
  }
}

// Writes 2 or 4 bytes depending on the format, so the target must have room for 4 and be aligned
// for them. As in Planar, whatever is not an interleaved integer format is treated as float.
void StoreSample(const Sample& s, void* out) {
  switch (s.format) {
    case SampleFormat::InterleavedInt16:
      *static_cast<int16_t*>(out) = static_cast<int16_t>(s.integer);
      break;
    case SampleFormat::InterleavedInt32:
      *static_cast<int32_t*>(out) = static_cast<int32_t>(s.integer);
      break;
    default:
      *static_cast<float*>(out) = s.real;
  }
}

// Bit-exact comparison (so -0.0 and NaN would not pass by accident).
void ExpectSample(const Sample& expected, const void* actual) {
  switch (expected.format) {
    case SampleFormat::InterleavedInt16:
      EXPECT_EQ(expected.integer, *static_cast<const int16_t*>(actual));
      break;
    case SampleFormat::InterleavedInt32:
      EXPECT_EQ(expected.integer, *static_cast<const int32_t*>(actual));
      break;
    default:
      // The bits decide the result; the values are printed because a failure message with bit
      // patterns alone is hard to read.
      EXPECT_EQ(FloatBits(expected.real), FloatBits(*static_cast<const float*>(actual)))
          << expected.real << " vs. " << *static_cast<const float*>(actual);
  }
}

TEST(AudioBufferTest, SampleConversionTable) {
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    Sample from;
    Sample to;
  };
  // 16 to 32 bits multiplies by 65,536; the way back keeps the upper half and so rounds down: -1
  // stays -1 and 65,535 becomes 0. Between 16 bits and float the scale depends on the sign, 32,767
  // above zero and 32,768 below, so both full scales land on exactly 1.0 and -1.0: 0.5 gives
  // 16,383.5, cut to 16,383, while -0.5 gives -16,384. 32 bits use 2^31 for both signs, so 1.0
  // would become 2,147,483,648, one too many, and saturates. NaN becomes 0.
  const Case kCases[] = {
      {"16-bit copied", I16(-5), I16(-5)},
      {"32-bit copied", I32(123456789), I32(123456789)},
      {"float copied", F(0.25f), F(0.25f)},
      {"16 to 32 shifts left", I16(1), I32(65536)},
      {"16 to 32 negative full scale", I16(-32768), I32(std::numeric_limits<int32_t>::min())},
      {"32 to 16 keeps the upper bits", I32(0x7FFFFFFF), I16(32767)},
      {"32 to 16 rounds toward -inf", I32(-1), I16(-1)},
      {"32 to 16 drops the low half", I32(65535), I16(0)},
      {"16 positive full scale", I16(32767), F(1.0f)},
      {"16 negative full scale", I16(-32768), F(-1.0f)},
      {"16 positive step is 1/32767 (0x38000100)", I16(1), F(FloatFromBits(0x38000100))},
      {"16 negative step is 2^-15", I16(-1), F(-1.0f / 32768.0f)},
      {"32 to float", I32(std::numeric_limits<int32_t>::min()), F(-1.0f)},
      {"32 to float half", I32(0x40000000), F(0.5f)},
      {"float 1.0 to 16", F(1.0f), I16(32767)},
      {"float -1.0 to 16", F(-1.0f), I16(-32768)},
      {"float 0.5 to 16 truncates", F(0.5f), I16(16383)},
      {"float -0.5 to 16", F(-0.5f), I16(-16384)},
      {"float 1.5 to 16 saturates", F(1.5f), I16(32767)},
      {"float -1.5 to 16 saturates", F(-1.5f), I16(-32768)},
      {"float NaN to 16", F(kNaN), I16(0)},
      {"float 1.0 to 32 saturates", F(1.0f), I32(std::numeric_limits<int32_t>::max())},
      {"float -1.0 to 32", F(-1.0f), I32(std::numeric_limits<int32_t>::min())},
      {"float 0.5 to 32", F(0.5f), I32(1073741824)},
      {"float 2.0 to 32 saturates", F(2.0f), I32(std::numeric_limits<int32_t>::max())},
      {"float NaN to 32", F(kNaN), I32(0)},
  };
  // 1/32767 is slightly more than 2^-15, whose bits are 0x38000000. The excess is about 2^-15 of
  // the value, or 256 steps of the 23-bit mantissa, hence the 0x100.
  EXPECT_EQ(0x38000100u, FloatBits(sample_conversion::kInt16PositiveToFloat));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Room and alignment for any of the sample types; the one frame converted below reads at most
    // 4 bytes.
    alignas(8) uint8_t source[8] = {};
    StoreSample(c.from, source);
    // With a single channel the planar and the interleaved layout are the same memory, so one
    // source pointer serves both directions.
    const void* channels[] = {source};
    // Interleaved source into a planar target.
    std::unique_ptr<AudioBuffer> planar = AudioBuffer::CreateConvertedAllChannels(
        c.from.format, Planar(c.to.format), 1, 16000, 1, channels, kTimestamp);
    ExpectSample(c.to, planar->channels()[0]);
    // Planar source into an interleaved target.
    std::unique_ptr<AudioBuffer> interleaved = AudioBuffer::CreateConvertedAllChannels(
        Planar(c.from.format), c.to.format, 1, 16000, 1, channels, kTimestamp);
    ExpectSample(c.to, interleaved->channels()[0]);
  }
}

TEST(AudioBufferTest, Layout) {
  std::unique_ptr<AudioBuffer> planar = AudioBuffer::Create(
      BufferFormat(SampleFormat::PlanarInt16, 2, 16000), 3, kTimestamp);
  // Three 2-byte samples take 6 bytes, but each channel's run is padded to 32, so two channels
  // take 64.
  EXPECT_EQ(64, planar->data_size());
  ASSERT_EQ(2, planar->channel_pointer_count());
  EXPECT_EQ(planar->data(), planar->channels()[0]);
  EXPECT_EQ(planar->data() + 32, planar->channels()[1]);
  for (int c = 0; c < 2; ++c) {
    // Every channel must start on a 32-byte boundary, not just the first, and the padding between
    // the runs is what keeps it so.
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(planar->channels()[c]) % 32) << c;
  }
  EXPECT_EQ(kTimestamp, planar->timestamp());
  EXPECT_EQ(3, planar->frame_count());

  std::unique_ptr<AudioBuffer> interleaved = AudioBuffer::Create(
      BufferFormat(SampleFormat::InterleavedInt16, 2, 16000), 3, kTimestamp);
  // 3 frames × 2 channels × 2 bytes, with no padding. data_size() therefore equals the audio bytes
  // here, but includes the padding in the planar buffer above.
  EXPECT_EQ(12, interleaved->data_size());
  EXPECT_EQ(1, interleaved->channel_pointer_count());
  EXPECT_EQ(interleaved->data(), interleaved->channels()[0]);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(interleaved->data()) % 32);

  // Runs longer than one alignment unit round up to the next multiple of 32.
  std::unique_ptr<AudioBuffer> long_planar = AudioBuffer::Create(
      BufferFormat(SampleFormat::PlanarFloat32, 3, 16000), 9, kTimestamp);
  // 9 × 4 = 36 bytes do not fit in 32, so each run takes 64 and channel 2 starts at 2 × 64 = 128.
  EXPECT_EQ(3 * 64, long_planar->data_size());
  EXPECT_EQ(long_planar->data() + 128, long_planar->channels()[2]);
}

TEST(AudioBufferTest, ChannelSelection) {
  // Interleaved stereo to planar mono, taking channel 1: every second sample from
  // the second on.
  const int16_t stereo[] = {10, 11, 20, 21, 30, 31, 40, 41};
  const void* stereo_channels[] = {stereo};
  std::unique_ptr<AudioBuffer> right = AudioBuffer::CreateConverted(
      SampleFormat::InterleavedInt16, SampleFormat::PlanarInt16, 2, {1}, 16000, 4,
      stereo_channels, kTimestamp);
  // The channel count of the result comes from the length of the index list, not from the source's
  // two channels.
  ASSERT_EQ(1, right->channel_count());
  EXPECT_EQ(BufferFormat(SampleFormat::PlanarInt16, 1, 16000), right->buffer_format());
  EXPECT_EQ(kTimestamp, right->timestamp());
  const int16_t* r = right->channel<int16_t>(0);
  EXPECT_EQ((std::vector<int16_t>{11, 21, 31, 41}), std::vector<int16_t>(r, r + 4));

  // {0, 0} from mono doubles the channel, here also converting to interleaved float.
  const int16_t mono[] = {-32768, 0, 32767};
  const void* mono_channels[] = {mono};
  std::unique_ptr<AudioBuffer> doubled = AudioBuffer::CreateConverted(
      SampleFormat::PlanarInt16, SampleFormat::InterleavedFloat32, 1, {0, 0}, 16000, 3,
      mono_channels, kTimestamp);
  // An index may appear twice; each time it adds an output channel read from the same source
  // samples.
  ASSERT_EQ(2, doubled->channel_count());
  // Channel 0 of an interleaved buffer is the start of the whole run, so all 3 × 2 samples can be
  // read from it.
  const float* d = doubled->channel<float>(0);
  EXPECT_EQ((std::vector<float>{-1.0f, -1.0f, 0.0f, 0.0f, 1.0f, 1.0f}),
            std::vector<float>(d, d + 6));
}

TEST(AudioBufferTest, CopiesAndInterleaving) {
  // Planar stereo float: channel 0 = 0.1, 0.2, 0.3; channel 1 = -0.1, -0.2, -0.3.
  const float left[] = {0.1f, 0.2f, 0.3f};
  const float right[] = {-0.1f, -0.2f, -0.3f};
  const void* channels[] = {left, right};
  const BufferFormat format(SampleFormat::PlanarFloat32, 2, 48000);
  std::unique_ptr<AudioBuffer> planar =
      AudioBuffer::CreateFromChannelData(format, 3, channels, kTimestamp);

  std::unique_ptr<AudioBuffer> clone = planar->Clone();
  EXPECT_EQ(format, clone->buffer_format());
  EXPECT_EQ(kTimestamp, clone->timestamp());
  // A clone owns its own memory, so either buffer can be changed or destroyed without affecting
  // the other.
  EXPECT_NE(planar->data(), clone->data());
  // Channel 1 starts at byte 32, after 12 bytes of samples and the padding, so a clone that copied
  // just the first 24 bytes would fail here.
  EXPECT_EQ(0, std::memcmp(clone->channels()[1], right, sizeof(right)));

  // Converting to the format the buffer already has still returns a new buffer with the same
  // samples, not null.
  std::unique_ptr<AudioBuffer> same = planar->ConvertTo(SampleFormat::PlanarFloat32);
  EXPECT_EQ(format, same->buffer_format());
  EXPECT_EQ(0, std::memcmp(same->channels()[0], left, sizeof(left)));

  std::unique_ptr<AudioBuffer> interleaved = planar->ToInterleaved();
  EXPECT_EQ(BufferFormat(SampleFormat::InterleavedFloat32, 2, 48000),
            interleaved->buffer_format());
  EXPECT_EQ(kTimestamp, interleaved->timestamp());
  const float* s = interleaved->channel<float>(0);
  EXPECT_EQ((std::vector<float>{0.1f, -0.1f, 0.2f, -0.2f, 0.3f, -0.3f}),
            std::vector<float>(s, s + 6));
  // Interleaving an interleaved buffer is a plain copy.
  std::unique_ptr<AudioBuffer> again = interleaved->ToInterleaved();
  EXPECT_NE(interleaved->data(), again->data());
  // 3 frames × 2 channels × 4 bytes.
  EXPECT_EQ(0, std::memcmp(again->data(), interleaved->data(), 24));

  std::unique_ptr<AudioBuffer> as_int16 = planar->ConvertTo(SampleFormat::PlanarInt16);
  EXPECT_EQ(BufferFormat(SampleFormat::PlanarInt16, 2, 48000), as_int16->buffer_format());
  // Both signs are cut toward zero: -3276.8 becomes -3276, where rounding down would give -3277.
  // The 32-to-16-bit conversion differs, as it does round down.
  EXPECT_EQ(3276, as_int16->channel<int16_t>(0)[0]);   // 0.1 × 32767, truncated.
  EXPECT_EQ(-3276, as_int16->channel<int16_t>(1)[0]);  // −0.1 × 32768, truncated.
}

TEST(AudioBufferTest, BytesOfABuffer) {
  const int16_t left[] = {1, 2, 3};
  const int16_t right[] = {4, 5, 6};
  const void* channels[] = {left, right};
  std::unique_ptr<AudioBuffer> planar = AudioBuffer::CreateFromChannelData(
      BufferFormat(SampleFormat::PlanarInt16, 2, 16000), 3, channels, kTimestamp);
  std::unique_ptr<std::vector<uint8_t>> bytes = AudioBufferToBytes(planar.get());
  ASSERT_TRUE(bytes);
  // 2 channels × 3 samples × 2 bytes. The padding that follows each planar run is left out, so the
  // channels sit back to back and the size differs from data_size().
  ASSERT_EQ(12u, bytes->size());
  std::vector<int16_t> samples(6);
  std::memcpy(samples.data(), bytes->data(), 12);
  EXPECT_EQ((std::vector<int16_t>{1, 2, 3, 4, 5, 6}), samples);

  // The interleaved buffer is a temporary that is destroyed at the end of this statement; the
  // bytes stay valid because the returned vector owns them.
  std::unique_ptr<std::vector<uint8_t>> interleaved_bytes =
      AudioBufferToBytes(planar->ToInterleaved().get());
  std::memcpy(samples.data(), interleaved_bytes->data(), 12);
  EXPECT_EQ((std::vector<int16_t>{1, 4, 2, 5, 3, 6}), samples);

  // A null buffer gives a null result, not an empty vector, so callers must test the pointer
  // before using it.
  EXPECT_EQ(nullptr, AudioBufferToBytes(nullptr));
}

TEST(AudioBufferTest, DurationMs) {
  struct Case {
    int frames;
    int rate;
    int expected;
  };
  // 100 frames at 16 kHz last 6.25 ms, cut to 6. The hour at 48 kHz has 172,800,000 frames; times
  // 1,000 that is far beyond 32 bits, so the product needs 64, although the result of 3,600,000
  // fits an int.
  const Case kCases[] = {{160, 16000, 10}, {100, 16000, 6}, {480, 48000, 10},
                         {48000 * 3600, 48000, 3600 * 1000}};
  for (const Case& c : kCases) {
    std::unique_ptr<AudioBuffer> buffer = AudioBuffer::Create(
        BufferFormat(SampleFormat::InterleavedInt16, 1, c.rate), c.frames, 0);
    EXPECT_EQ(c.expected, buffer->duration_ms()) << c.frames << " @ " << c.rate;
  }
}

TEST(AudioBufferTest, ScaleAndClip) {
  struct Case {
    float sample;
    float gain;
    float expected;
  };
  // 0.8 × 2 = 1.6 is clipped to 1.0, and likewise on the negative side. The products that are not
  // clipped, such as 0.25 × 2 = 0.5, are exact in binary, so comparing with plain equality works.
  const Case kCases[] = {
      {0.8f, 2.0f, 1.0f}, {-0.8f, 2.0f, -1.0f}, {0.25f, 2.0f, 0.5f}, {0.5f, 0.5f, 0.25f}};
  for (const Case& c : kCases) {
    EXPECT_EQ(c.expected, ScaleAndClip(c.sample, c.gain)) << c.sample << " × " << c.gain;
  }
}

TEST(AudioBufferDeathTest, BrokenPreconditions) {
  // More than the 4 frames of 2 channels that the conversion cases describe, so the source pointer
  // is valid and the failing check is the one under test.
  const int16_t samples[64] = {};
  const void* channels[] = {samples};
  struct Case {
    const char* condition;
    // A plain function pointer accepts only lambdas without captures, which is why the source
    // channels are passed in as an argument.
    void (*run)(const void* const* channels);
  };
  const Case kCases[] = {
      {"channel_count() <= kMaxChannels",
       [](const void* const*) {
         AudioBuffer::Create(BufferFormat(SampleFormat::PlanarInt16, 17, 16000), 1, 0);
       }},
      {"channel_count() > 0",
       [](const void* const*) {
         AudioBuffer::Create(BufferFormat(SampleFormat::PlanarInt16, 0, 16000), 1, 0);
       }},
      {"frame_count > 0",
       [](const void* const*) {
         AudioBuffer::Create(BufferFormat(SampleFormat::InterleavedInt16, 1, 16000), 0, 0);
       }},
      {"sample_rate() > 0",
       [](const void* const*) {
         AudioBuffer::Create(BufferFormat(SampleFormat::InterleavedInt16, 1, 0), 1, 0);
       }},
      {"IsValidChannelVector(from_channel_count, input_channel_indexes)",
       [](const void* const* ch) {
         // A source with 2 channels allows the indexes 0 and 1, so 2 is the first one past the
         // end. The next case tries the other side with -1.
         AudioBuffer::CreateConverted(SampleFormat::InterleavedInt16,
                                      SampleFormat::PlanarInt16, 2, {0, 2}, 16000, 4, ch,
                                      0);
       }},
      {"IsValidChannelVector(from_channel_count, input_channel_indexes)",
       [](const void* const* ch) {
         AudioBuffer::CreateConverted(SampleFormat::InterleavedInt16,
                                      SampleFormat::PlanarInt16, 2, {-1}, 16000, 4, ch, 0);
       }},
      {"channel_count() > 0",
       [](const void* const* ch) {
         // An empty list is not caught as a bad index; it asks for a target with no channels, and
         // the check on the channel count stops it.
         AudioBuffer::CreateConverted(SampleFormat::InterleavedInt16,
                                      SampleFormat::PlanarInt16, 2, {}, 16000, 4, ch, 0);
       }},
      {"false",
       [](const void* const* ch) {
         // 9 is none of the six formats tested above. The expected text is just "false", that of a
         // check that fails whenever it is reached.
         AudioBuffer::CreateConvertedAllChannels(static_cast<SampleFormat>(9),
                                                 SampleFormat::PlanarInt16, 1, 16000, 4,
                                                 ch, 0);
       }},
      {"buffer_format_ == buffer->buffer_format() (BufferFormat(InterleavedInt16, 1, "
       "16000) vs. BufferFormat(InterleavedInt16, 2, 16000))",
       [](const void* const*) {
         // A new queue is in raw mode, where a push must match its format. The message names the
         // queue's format first and the buffer's second. In FLAC mode the same push would be
         // accepted.
         AudioBufferQueue queue(BufferFormat(SampleFormat::InterleavedInt16, 1, 16000),
                                3200);
         queue.Push(AudioBuffer::Create(
             BufferFormat(SampleFormat::InterleavedInt16, 2, 16000), 160, 0));
       }},
      {"num_bytes >= buffer_format_.frame_size()",
       [](const void* const*) {
         AudioBufferQueue queue(BufferFormat(SampleFormat::InterleavedInt16, 1, 16000),
                                3200);
         uint8_t byte;
         // One byte is half a frame of this format. The budget is checked even though the queue is
         // empty and has nothing to pop.
         queue.PopBytes(&byte, 1);
       }},
  };
  for (const Case& c : kCases) {
    // EXPECT_DEATH runs the case in a child process, so one fatal check does not keep the next
    // cases from running. The pattern may match anywhere in the error output, so text before or
    // after the condition does no harm.
    EXPECT_DEATH(c.run(channels), "Check failed: " + Literal(c.condition)) << c.condition;
  }
}

}  // namespace
}  // namespace audio
}  // namespace speech
