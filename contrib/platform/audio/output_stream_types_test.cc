/*
 * Checks the text forms, the PCM test and both format conversions with tables of cases, including
 * values just outside each enum. The first test compares printed text; the second sends stream
 * formats to the platform form and then platform sample formats back. The directions have separate
 * tables because encoded and unknown values fall back to 16-bit and so do not survive a round
 * trip.
 */
#include "contrib/platform/audio/output_stream_types.h"

#include <sstream>
#include <string>

#include "gtest/gtest.h"

namespace vocari {
namespace {

// Prints through operator<<, so a case covers the operator and the name function behind it at
// once.
template <typename T>
std::string Printed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

TEST(OutputStreamTypesTest, NamesAndUnknownValues) {
  struct Case {
    // Held as std::string so that EXPECT_EQ compares characters; two const char* would be compared
    // by address.
    std::string printed;
    std::string expected;
  };
  const Case cases[] = {
      {Printed(OutputStreamType::MEDIA), "MEDIA"},
      {Printed(OutputStreamType::ALARM), "ALARM"},
      {Printed(OutputStreamType::TTS), "TTS"},
      {Printed(static_cast<OutputStreamType>(3)), ""},
      {Printed(static_cast<OutputStreamType>(-1)), ""},
      {Printed(STREAM_PCM_S16), "STREAM_PCM_S16"},
      {Printed(STREAM_PCM_S32), "STREAM_PCM_S32"},
      {Printed(STREAM_PCM_F32), "STREAM_PCM_F32"},
      {Printed(STREAM_MP3), "STREAM_MP3"},
      {Printed(STREAM_OPUS_IN_OGG), "STREAM_OPUS_IN_OGG"},
      {Printed(static_cast<OutputStreamEncoding>(99)), ""},
      {SampleFormatName(0), "InterleavedInt16"},
      {SampleFormatName(1), "InterleavedInt32"},
      {SampleFormatName(2), "InterleavedFloat32"},
      {SampleFormatName(3), ""},
      {SampleFormatName(-1), ""},
      {Printed(OutputStreamFormat{STREAM_OPUS_IN_OGG, 48000, 1}),
       "OutputStreamFormat ENCODED encoding: STREAM_OPUS_IN_OGG"},
      {Printed(OutputStreamFormat{STREAM_PCM_S16, 48000, 2}),
       "OutputStreamFormat PCM format: STREAM_PCM_S16 sample_rate: 48000 num_channels: 2"},
      {Printed(OutputStreamFormat{static_cast<OutputStreamEncoding>(-1), 16000, 1}),
       "OutputStreamFormat ENCODED encoding: "},
  };
  for (const Case& c : cases) EXPECT_EQ(c.printed, c.expected);
}

TEST(OutputStreamTypesTest, PcmTestAndConversions) {
  EXPECT_TRUE(IsPcmEncoding(STREAM_PCM_S16));
  EXPECT_TRUE(IsPcmEncoding(STREAM_PCM_F32));
  EXPECT_FALSE(IsPcmEncoding(STREAM_MP3));
  // Fails if the comparison in IsPcmEncoding ever becomes signed, since -1 is below 3.
  EXPECT_FALSE(IsPcmEncoding(static_cast<OutputStreamEncoding>(-1)));

  struct Case {
    OutputStreamFormat stream;
    int32_t sample_format;  // What FromOutputStreamFormat gives.
    // Channels times the bytes of the converted sample format. MP3 with 2 channels falls back to
    // 16-bit, giving 2 * 2 = 4; six float channels give 6 * 4 = 24.
    int32_t frame_size;
  };
  const Case cases[] = {
      {{STREAM_MP3, 44100, 2}, 0, 4},
      {{STREAM_OPUS_IN_OGG, 48000, 1}, 0, 2},
      {{STREAM_PCM_S16, 16000, 1}, 0, 2},
      {{STREAM_PCM_S32, 48000, 2}, 1, 8},
      {{STREAM_PCM_F32, 48000, 6}, 2, 24},
      {{static_cast<OutputStreamEncoding>(-2), 8000, 3}, 0, 6},
  };
  for (const Case& c : cases) {
    const PlatformAudioFormat platform = FromOutputStreamFormat(c.stream);
    // The stream is printed on failure to show which row of the table broke.
    EXPECT_EQ(platform.encoding, c.sample_format) << c.stream;
    EXPECT_EQ(platform.sample_rate, c.stream.sample_rate);
    EXPECT_EQ(platform.num_channels, c.stream.num_channels);
    EXPECT_EQ(FrameSize(platform), c.frame_size) << c.stream;
  }

  // Back from the platform: unknown sample formats become 16-bit.
  const struct {
    int32_t sample_format;
    OutputStreamEncoding encoding;
    int32_t bytes_per_sample;
  } back[] = {{0, STREAM_PCM_S16, 2},
              {1, STREAM_PCM_S32, 4},
              {2, STREAM_PCM_F32, 4},
              {3, STREAM_PCM_S16, 0},
              {-1, STREAM_PCM_S16, 0}};
  for (const auto& c : back) {
    // The braces follow PlatformAudioFormat's field order: rate, sample format, channels. The rate
    // and channel checks below would catch a swap with the stream format's order.
    const OutputStreamFormat stream = ToOutputStreamFormat({22050, c.sample_format, 2});
    EXPECT_EQ(stream.encoding, c.encoding) << c.sample_format;
    EXPECT_EQ(stream.sample_rate, 22050);
    EXPECT_EQ(stream.num_channels, 2);
    // Asked of the raw sample format, not of the converted stream. For 3 the conversion falls back
    // to 16-bit, yet the size is 0, and so is the frame size.
    EXPECT_EQ(BytesPerSample(c.sample_format), c.bytes_per_sample);
    EXPECT_EQ(FrameSize({22050, c.sample_format, 2}), 2 * c.bytes_per_sample);
  }
}

}  // namespace
}  // namespace vocari
