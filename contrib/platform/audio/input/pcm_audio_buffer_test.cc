/*
 * Checks block sizing and gain against values worked out by hand. Small sample rates keep the
 * blocks short, and each gain test fills the start of a block, scales part of it and compares the
 * bytes copied back out. Samples just past the scaled range show that the frame count is
 * respected.
 */
#include "contrib/platform/audio/input/pcm_audio_buffer.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "gtest/gtest.h"

namespace vocari {
namespace {

TEST(PcmAudioBufferTest, HoldsTenMillisecondsOfZeros) {
  struct Case {
    PlatformAudioFormat format;
    int32_t frames;
    int32_t frame_size;
  } const cases[] = {
      {{16000, 1, 2}, 160, 8},   {{48000, 0, 2}, 480, 4},  {{44100, 2, 1}, 441, 4},
      {{22050, 0, 2}, 220, 4},   {{8000, 0, 16}, 80, 32},  {{16000, 3, 2}, 0, 0},
      {{16000, 1, 0}, 0, 0},     {{16000, 1, -2}, 0, 0},   {{0, 1, 2}, 0, 8},
      {{-16000, 1, 2}, 0, 8},    {{99, 0, 1}, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.format.sample_rate << "/" << c.format.encoding
                                      << "/" << c.format.num_channels);
    PcmAudioBuffer buffer(c.format);
    EXPECT_EQ(buffer.GetFrameCount(), c.frames);
    EXPECT_EQ(buffer.frame_size(), c.frame_size);
    EXPECT_EQ(buffer.byte_size(), c.frames * c.frame_size);
    PlatformAudioFormat format;
    buffer.GetFormat(&format);
    EXPECT_EQ(format.sample_rate, c.format.sample_rate);
    EXPECT_EQ(format.encoding, c.format.encoding);
    EXPECT_EQ(format.num_channels, c.format.num_channels);
    for (int32_t i = 0; i < buffer.byte_size(); ++i) ASSERT_EQ(buffer.GetData()[i], 0);
    EXPECT_EQ(buffer.GetData(), buffer.GetWritableData());
  }
}

template <typename T>
std::vector<T> Samples(const PcmAudioBuffer& buffer) {
  std::vector<T> out(buffer.byte_size() / sizeof(T));
  std::memcpy(out.data(), buffer.GetData(), buffer.byte_size());
  return out;
}

// Samples past the given ones keep their old values. The type must match the buffer's encoding, as
// only the byte count is checked.
template <typename T>
void Fill(PcmAudioBuffer* buffer, const std::vector<T>& samples) {
  ASSERT_LE(samples.size() * sizeof(T), static_cast<size_t>(buffer->byte_size()));
  std::memcpy(buffer->GetWritableData(), samples.data(), samples.size() * sizeof(T));
}

TEST(PcmAudioBufferTest, GainOnSixteenBitSamplesClampsAndTruncates) {
  PcmAudioBuffer buffer({100 * 100, 0, 2});  // 100 frames.
  // Doubling 20000 gives 40000, which clamps to 32767. Four stereo frames are eight samples, so 11
  // and -11 lie outside.
  Fill<int16_t>(&buffer, {1000, -1000, 20000, -20000, 32767, -32768, 3, -3, 11, -11});
  buffer.ApplyGain(4, 2.0f);  // The fifth frame stays as it is.
  const std::vector<int16_t> s = Samples<int16_t>(buffer);
  EXPECT_EQ((std::vector<int16_t>(s.begin(), s.begin() + 10)),
            (std::vector<int16_t>{2000, -2000, 32767, -32768, 32767, -32768, 6, -6, 11, -11}));
  buffer.ApplyGain(4, 0.25f);  // 6 × 0.25 = 1.5 truncates toward zero on both sides.
  const std::vector<int16_t> t = Samples<int16_t>(buffer);
  EXPECT_EQ((std::vector<int16_t>(t.begin(), t.begin() + 8)),
            (std::vector<int16_t>{500, -500, 8191, -8192, 8191, -8192, 1, -1}));
}

TEST(PcmAudioBufferTest, GainOnThirtyTwoBitAndFloatSamples) {
  // 2000000000 × 1.5 exceeds the 32-bit range and clamps, while 4.5 and 10.5 truncate to 4 and 10.
  PcmAudioBuffer s32({1000, 1, 2});  // 10 frames.
  Fill<int32_t>(&s32, {2000000000, -2000000000, 3, -3, 7, -7});
  s32.ApplyGain(3, 1.5f);
  const std::vector<int32_t> a = Samples<int32_t>(s32);
  EXPECT_EQ((std::vector<int32_t>(a.begin(), a.begin() + 6)),
            (std::vector<int32_t>{2147483647, -2147483647 - 1, 4, -4, 10, -10}));

  PcmAudioBuffer f32({1000, 2, 1});  // 10 frames.
  Fill<float>(&f32, {0.5f, -0.5f, 0.9f, -0.9f, 0.25f});
  f32.ApplyGain(4, 2.0f);
  const std::vector<float> f = Samples<float>(f32);
  EXPECT_EQ((std::vector<float>(f.begin(), f.begin() + 5)),
            (std::vector<float>{1.0f, -1.0f, 1.0f, -1.0f, 0.25f}));
}

// The value 200 must survive the later calls; a second doubling would show as 400.
TEST(PcmAudioBufferTest, GainLeavesWhatItMustNotTouch) {
  // Counts beyond the block, negative counts, a NaN gain and an unknown encoding.
  PcmAudioBuffer buffer({1000, 0, 1});  // 10 frames.
  std::vector<int16_t> ones(10, 100);
  Fill<int16_t>(&buffer, ones);
  buffer.ApplyGain(1000000, 2.0f);
  EXPECT_EQ(Samples<int16_t>(buffer), std::vector<int16_t>(10, 200));
  buffer.ApplyGain(-5, 2.0f);
  buffer.ApplyGain(10, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(Samples<int16_t>(buffer), std::vector<int16_t>(10, 200));

  // The block is empty, so asking for 10 frames must touch no memory.
  PcmAudioBuffer unknown({1000, 3, 1});
  unknown.ApplyGain(10, 2.0f);
  EXPECT_EQ(unknown.GetFrameCount(), 0);
}

}  // namespace
}  // namespace vocari
