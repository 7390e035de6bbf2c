/*
 * Tests the format mapping, the copy into an AudioBuffer and the adapter that goes the other way.
 * A fake platform block supplies raw bytes for the copy test, while the adapter tests start from
 * real AudioBuffers. One test chains both directions to show that the samples survive a round
 * trip.
 */
#include "internal/vocari/audio_input/platform_audio_conversions.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace vocari_client {
namespace {

using speech::audio::AudioBuffer;
using speech::audio::BufferFormat;
using speech::audio::SampleFormat;

// A platform block over a caller's bytes.
class FakePlatformBuffer : public vocari::AudioInputBuffer {
 public:
  // Keeps its own bytes, so the block stays valid without the caller's vector. The frame count is
  // taken as given and is not checked against the byte count.
  FakePlatformBuffer(vocari::PlatformAudioFormat format, std::vector<uint8_t> bytes,
                     int32_t frames)
      : format_(format), bytes_(std::move(bytes)), frames_(frames) {}
  void GetFormat(vocari::PlatformAudioFormat* format) const override { *format = format_; }
  const uint8_t* GetData() const override { return bytes_.data(); }
  uint8_t* GetWritableData() override { return bytes_.data(); }
  int32_t GetFrameCount() const override { return frames_; }

 private:
  vocari::PlatformAudioFormat format_;
  std::vector<uint8_t> bytes_;
  int32_t frames_;
};

TEST(PlatformAudioConversionsTest, FormatTable) {
  struct Case {
    vocari::PlatformAudioFormat platform;
    BufferFormat expected;
  };
  // The platform triples are sample rate, encoding, channel count. Encodings 7 and -1 have no
  // mapping and must fall back to InterleavedInt16 with rate and channels kept.
  const Case kCases[] = {
      {{16000, 0, 1}, BufferFormat(SampleFormat::InterleavedInt16, 1, 16000)},
      {{16000, 1, 2}, BufferFormat(SampleFormat::InterleavedInt32, 2, 16000)},
      {{48000, 2, 6}, BufferFormat(SampleFormat::InterleavedFloat32, 6, 48000)},
      {{16000, 7, 2}, BufferFormat(SampleFormat::InterleavedInt16, 2, 16000)},
      {{8000, -1, 1}, BufferFormat(SampleFormat::InterleavedInt16, 1, 8000)},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.expected, ToInterleavedBufferFormat(c.platform)) << c.platform.encoding;
  }
}

TEST(PlatformAudioConversionsTest, ToAudioBufferCopiesBytesAndTimestamp) {
  // 160 frames of 2 channels at 2 bytes per sample make 640 bytes. The i * 7 pattern wraps at 256
  // and gives neighbouring bytes different values, so shifted or swapped bytes show up in the
  // comparison.
  std::vector<uint8_t> bytes(160 * 2 * 2);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  FakePlatformBuffer platform({16000, 0, 2}, bytes, 160);
  std::unique_ptr<AudioBuffer> buffer = ToAudioBuffer(platform, 987654321);
  EXPECT_EQ(BufferFormat(SampleFormat::InterleavedInt16, 2, 16000), buffer->buffer_format());
  EXPECT_EQ(160, buffer->frame_count());
  EXPECT_EQ(987654321, buffer->timestamp());
  ASSERT_EQ(static_cast<int>(bytes.size()), buffer->data_size());
  EXPECT_EQ(0, std::memcmp(buffer->data(), bytes.data(), bytes.size()));
  EXPECT_NE(platform.GetData(), buffer->data());  // A copy, not a view.
}

TEST(PlatformAudioConversionsTest, AdapterInterleavesPlanarAudio) {
  const float left[] = {0.5f, 0.25f};
  const float right[] = {-0.5f, -0.25f};
  const void* channels[] = {left, right};
  // Two planar frames with timestamp 5. Interleaving puts left and right of frame 0 first, then
  // those of frame 1, as in the expected array below.
  PlatformAudioBufferAdapter adapter(AudioBuffer::CreateFromChannelData(
      BufferFormat(SampleFormat::PlanarFloat32, 2, 48000), 2, channels, 5));
  vocari::PlatformAudioFormat format{};
  adapter.GetFormat(&format);
  EXPECT_EQ(48000, format.sample_rate);
  EXPECT_EQ(2, format.encoding);
  EXPECT_EQ(2, format.num_channels);
  EXPECT_EQ(2, adapter.GetFrameCount());
  const float expected[] = {0.5f, -0.5f, 0.25f, -0.25f};
  // A bytewise comparison works for these floats because interleaving only moves samples and does
  // no arithmetic on them.
  EXPECT_EQ(0, std::memcmp(adapter.GetData(), expected, sizeof(expected)));
  EXPECT_EQ(adapter.GetData(), adapter.GetWritableData());

  // Round trip: the adapter read back through ToAudioBuffer.
  std::unique_ptr<AudioBuffer> back = ToAudioBuffer(adapter, 5);
  EXPECT_EQ(BufferFormat(SampleFormat::InterleavedFloat32, 2, 48000), back->buffer_format());
  EXPECT_EQ(0, std::memcmp(back->data(), expected, sizeof(expected)));
}

TEST(PlatformAudioConversionsTest, AdapterKeepsAnInterleavedBuffer) {
  std::unique_ptr<AudioBuffer> buffer = AudioBuffer::Create(
      BufferFormat(SampleFormat::InterleavedInt16, 1, 16000), 160, 0);
  // Taken before the move, since the unique_ptr is null afterwards. Finding the same address in
  // the adapter proves that an already interleaved buffer is adopted and not copied.
  const uint8_t* block = buffer->data();
  PlatformAudioBufferAdapter adapter(std::move(buffer));
  EXPECT_EQ(block, adapter.GetData());
  vocari::PlatformAudioFormat format{};
  adapter.GetFormat(&format);
  EXPECT_EQ(0, format.encoding);
  EXPECT_EQ(1, format.num_channels);
  EXPECT_EQ(16000, format.sample_rate);
  EXPECT_EQ(160, adapter.GetFrameCount());
}

}  // namespace
}  // namespace vocari_client
