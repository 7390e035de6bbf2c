/*
 * Checks the audio kit from its value types up to the discard step, with small inputs whose
 * results can be worked out by hand. Configurations are built through the layout lookup, and
 * interleaved samples go into planar buffers, are trimmed, and are copied into a bus that writes
 * 16-bit output. The last test joins the two time paths: frame counts turned into microseconds,
 * and a helper that carries its remaining discard from one buffer to the next. The tests share no
 * state.
 */
#include "shared/media/media_kit.h"

#include <cmath>
#include <limits>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/audio/base/audio_buffer.h"

namespace media {
namespace {

using ::testing::ElementsAre;

TEST(MediaKitTest, LayoutsAndConfigValidity) {
  // The range runs past both ends of 1 to 8, so -1, 0, 9 and 10 must give a layout whose channel
  // count is 0.
  for (int channels = -1; channels <= 10; ++channels) {
    const ChannelLayout layout = GuessChannelLayout(channels);
    EXPECT_EQ(ChannelLayoutToChannelCount(layout), channels >= 1 && channels <= 8 ? channels : 0)
        << channels;
  }
  const struct {
    AudioCodec codec;
    SampleFormat format;
    int channels;
    int rate;
    int codec_delay;
    bool valid;
  } cases[] = {
      {kCodecOpus, kSampleFormatF32, 2, 48000, 312, true},
      {kCodecOpus, kSampleFormatF32, 8, 48000, 0, true},
      {kCodecOpus, kSampleFormatF32, 2, 48000, -32768, true},  // Delay is not checked here.
      {kUnknownAudioCodec, kSampleFormatF32, 2, 48000, 0, false},
      {kCodecOpus, kUnknownSampleFormat, 2, 48000, 0, false},
      {kCodecOpus, kSampleFormatF32, 0, 48000, 0, false},
      {kCodecOpus, kSampleFormatF32, 9, 48000, 0, false},
      {kCodecOpus, kSampleFormatF32, 1, 0, 0, false},
  };
  for (const auto& c : cases) {
    const AudioDecoderConfig config(c.codec, c.format, GuessChannelLayout(c.channels), c.rate,
                                    {1, 2}, false, 0, c.codec_delay);
    EXPECT_EQ(config.IsValid(), c.valid) << config.AsHumanReadableString();
  }
  const AudioDecoderConfig config(kCodecOpus, kSampleFormatF32, CHANNEL_LAYOUT_STEREO, 48000, {},
                                  false, 0, 312);
  EXPECT_EQ(config.AsHumanReadableString(),
            "codec: opus, bytes_per_channel: 4, channel_layout: 3, channels: 2, "
            "samples_per_second: 48000, seek_preroll: 0us, codec_delay: 312, has extra data: "
            "false, encrypted: false");
}

TEST(MediaKitTest, BufferTrimAndReadIntoABus) {
  // 6 stereo frames: left f, right -f.
  std::vector<float> interleaved;
  for (int f = 0; f < 6; ++f) {
    interleaved.push_back(f * 0.1f);
    interleaved.push_back(-f * 0.1f);
  }
  // Six frames at 48 kHz last 6 * 1000000 / 48000 = 125 us exactly, so no rounding hides in the
  // duration check.
  auto buffer = AudioBuffer::CopyFromInterleaved(interleaved.data(), 2, 48000, 6, 1000);
  EXPECT_EQ(buffer->duration_us(), 125);
  buffer->TrimStart(2);  // 2 frames at 48 kHz: 41 us.
  // Trimming the end leaves the timestamp alone. Frames 2, 3 and 4 of the original six remain,
  // starting at 1000 + 41.
  buffer->TrimEnd(1);
  EXPECT_EQ(buffer->frame_count(), 3);
  EXPECT_EQ(buffer->timestamp_us(), 1041);
  AudioBus bus(2, 5);
  bus.channel(0)[0] = 9.0f;
  // Source offset 0 means the first frame still held after the trim, not the first one ever copied
  // in. Three frames at destination offset 2 exactly fill the five-frame bus, which the range
  // check requires.
  buffer->ReadFrames(3, 0, 2, &bus);
  EXPECT_THAT(std::vector<float>(bus.channel(0), bus.channel(0) + 5),
              ElementsAre(9.0f, 0.0f, 0.2f, 0.3f, 0.4f));
  bus.ZeroFramesPartial(0, 3);
  EXPECT_THAT(std::vector<float>(bus.channel(1), bus.channel(1) + 5),
              ElementsAre(0.0f, 0.0f, 0.0f, -0.3f, -0.4f));
  buffer->TrimStart(10);  // Clamped.
  EXPECT_EQ(buffer->frame_count(), 0);
  EXPECT_TRUE(AudioBuffer::CreateEOSBuffer()->end_of_stream());
}

TEST(MediaKitTest, InterleavedInt16UsesTheSpeechAudioConversion) {
  const float values[] = {0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 2.0f, -2.0f,
                          std::numeric_limits<float>::quiet_NaN(), 1e-5f, -0.99999f};
  constexpr int kFrames = 5;
  AudioBus bus(2, kFrames);
  // Even indices go to the left channel and odd ones to the right, at frame i / 2, so interleaving
  // must give the values back in their listed order.
  for (int i = 0; i < 10; ++i) bus.channel(i % 2)[i / 2] = values[i];
  int16_t out[2 * kFrames];
  bus.ToInterleavedInt16(kFrames, out);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(out[i], speech::audio::sample_conversion::FloatToInt16(values[i])) << i;
  }
}

TEST(MediaKitTest, TimestampsAndDiscardAcrossBuffers) {
  AudioTimestampHelper helper(48000);
  helper.SetBaseTimestamp(0);
  helper.AddFrames(960);
  // 960 frames at 48 kHz are 20 ms. The next 120 add 2.5 ms, for 1080 frames in total.
  EXPECT_EQ(helper.GetTimestamp(), 20000);
  helper.AddFrames(120);
  EXPECT_EQ(helper.GetTimestamp(), 22500);

  // A pre-skip of 312 over 120-frame buffers: two whole buffers go, then 72 frames.
  AudioDiscardHelper discard(48000, 0, false);
  discard.Reset(312);
  std::vector<float> samples(120, 0.25f);
  std::vector<bool> kept;
  std::vector<int> frames;
  for (int i = 0; i < 4; ++i) {
    auto encoded = DecoderBuffer::CopyFrom(reinterpret_cast<const uint8_t*>("x"), 1);
    encoded->set_timestamp_us(i * 2500);
    // A new buffer is needed on each round because ProcessBuffers trims the decoded buffer in
    // place.
    auto decoded = AudioBuffer::CopyFromInterleaved(samples.data(), 1, 48000, 120, 0);
    kept.push_back(discard.ProcessBuffers(*encoded, decoded.get()));
    frames.push_back(decoded->frame_count());
  }
  EXPECT_THAT(kept, ElementsAre(false, false, true, true));
  // The amount due falls from 312 to 192 to 72, so the third buffer keeps 120 - 72 = 48 frames and
  // the fourth is untouched.
  EXPECT_THAT(frames, ElementsAre(0, 0, 48, 120));
  EXPECT_EQ(discard.pending_discard(), 0);
}

}  // namespace
}  // namespace media
