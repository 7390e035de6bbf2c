/*
 * Runs whole Opus-in-Ogg inputs through the parser and decoder by way of test::DecodeAll and
 * checks the DecodeRun that comes back: samples, queue counts, decoder parameters and completions.
 * The inputs are fixtures, or are cut, mutated or rebuilt from them, plus some random and zero
 * bytes. Good files are compared with opusdec or by tone power, while bad ones are matched against
 * captured ERROR lines. The malformed and random inputs share one main rule: a run completes
 * exactly once, whatever the bytes.
 */
#include <algorithm>
#include <chrono>
#include <functional>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/vocari/audio_output/audio_stream_parser.h"
#include "internal/vocari/audio_output/testing/opus_test_support.h"
#include "internal/vocari/audio_output/vocari_audio_decoder.h"
#include "speech/audio/base/testing/audio_test_tools.h"

namespace vocari_client {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test::DecodeRun;
using test::OggPacketData;

// The standard fixes the mt19937 sequence, so the same length and seed give the same bytes on
// every machine.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

// The fixture with |mutate| applied to its packets, rebuilt with valid checksums.
std::string MutatePackets(const std::string& fixture,
                          const std::function<void(std::vector<OggPacketData>*)>& mutate) {
  // The serial number is kept for the rebuilt stream. Rebuilding matters because libogg drops a
  // page with a wrong checksum, and the change would then never reach the header or packet checks
  // under test.
  int serial = 0;
  std::vector<OggPacketData> packets = test::SplitOggPackets(test::ReadOpusFixture(fixture), &serial);
  mutate(&packets);
  return test::BuildOggStream(serial, packets);
}

// Takes pages from first up to first + count, clipped to the end, so a count of 1000 means the
// rest of a shorter file. A first page past the end gives an empty string.
std::string Pages(const std::string& bytes, size_t first, size_t count) {
  const std::vector<std::string> pages = test::SplitOggPages(bytes);
  std::string out;
  for (size_t i = first; i < std::min(pages.size(), first + count); ++i) out += pages[i];
  return out;
}

class OpusDecodingTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a fixture that was not built is
  // reported by name instead of as a decoding error.
  void SetUp() override {
    for (const char* name : {"speech16k.opus", "stereo48k.opus", "six.opus", "frames2_5.opus"}) {
      ASSERT_FALSE(test::ReadOpusFixture(name).empty()) << name;
    }
  }

  DecodeRun Decode(const std::string& bytes, int max_answer = 1 << 30,
                   std::function<void(test::MemorySource*)> prepare = nullptr) {
    // The parser works in posted tasks, so DecodeAll is given a way to drain them. The prepare
    // hook reaches the source, which lets a case arrange a faulty read answer.
    return test::DecodeAll(bytes, [this] { env_.RunUntilIdle(); }, max_answer,
                           std::move(prepare));
  }

  base::test::TaskEnvironment env_{base::test::TaskEnvironment::TimeSource::MOCK_TIME};
};

// opusdec's float output at 48 kHz, interleaved.
std::vector<float> OpusdecFloat(const std::string& fixture) {
  speech::audio::test::ScopedTestDir dir;
  const std::string out = dir.Append("out.raw");
  const auto result = speech::audio::test::RunTool(
      {"opusdec", "--quiet", "--rate", "48000", "--float", test::OpusFixturePath(fixture), out});
  // ASSERT macros cannot be used in a function that returns a value, so a failed tool is only
  // recorded here. An empty result then stops the caller at its check on the common length.
  EXPECT_EQ(result.exit_code, 0) << result.errors;
  std::vector<uint8_t> bytes;
  speech::audio::test::ReadFileBytes(out, &bytes);
  // The division drops trailing bytes that do not make a whole float. The copy avoids reading
  // floats through a byte pointer.
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

TEST_F(OpusDecodingTest, MatchesOpusdecFromTheFirstSampleAfterThePreSkip) {
  for (const char* fixture : {"speech16k.opus", "stereo48k.opus", "frames2_5.opus"}) {
    SCOPED_TRACE(fixture);
    const DecodeRun run = Decode(test::ReadOpusFixture(fixture), 3000);
    ASSERT_THAT(run.completions, ElementsAre(true));
    ASSERT_TRUE(run.end_of_stream_queued);
    const int channels = run.config.channels();
    const std::vector<float> reference = OpusdecFloat(fixture);
    // The reference is interleaved, so its sample count is divided by the channels to compare with
    // our per-channel length.
    const size_t reference_frames = reference.size() / channels;
    const size_t ours = run.channels[0].size();
    // opusdec trims the last packet by the end granule; we do not (at most one
    // packet longer).
    EXPECT_GE(ours, reference_frames);
    EXPECT_LE(ours, reference_frames + VocariAudioDecoder::kMaxOpusOutputFrames);
    const size_t common = std::min(ours, reference_frames);
    // Half a second at 48 kHz. Without this floor an almost empty output would pass the sample
    // comparison with nothing compared.
    ASSERT_GT(common, 24000u);
    double worst = 0;
    for (size_t f = 0; f < common; ++f) {
      for (int c = 0; c < channels; ++c) {
        // Our samples are stored per channel and the reference is interleaved: frame 10 of channel
        // 1 in stereo is reference[10 * 2 + 1], index 21. Comparing from index 0 on both sides
        // also tests the pre-skip, since one frame too many or too few would shift everything
        // after it.
        worst = std::max(worst, std::fabs(double{run.channels[c][f]} -
                                          reference[f * channels + c]));
      }
    }
    // This allows a little over three steps of 16-bit audio, enough for float rounding but not for
    // a shifted or swapped channel.
    EXPECT_LE(worst, 1e-4);
    EXPECT_EQ(run.delegate_calls_inside_read, 0);
  }
}

// Power of |frequency| in |samples| at 48 kHz (Goertzel).
double TonePower(const std::vector<float>& samples, double frequency) {
  // The phase advance of the tone per sample, in radians.
  const double w = 2 * M_PI * frequency / 48000.0;
  // The recurrence needs just its last two states, so one pass with no stored spectrum is enough.
  double s1 = 0, s2 = 0;
  for (float x : samples) {
    const double s = x + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  // The squared magnitude follows from the two final states without complex arithmetic. It grows
  // with the number of samples, so values are comparable only between inputs of equal length, as
  // within one channel.
  return s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
}

TEST_F(OpusDecodingTest, SixChannelsComeOutOnTheirInputChannels) {
  const DecodeRun run = Decode(test::ReadOpusFixture("six.opus"));
  ASSERT_THAT(run.completions, ElementsAre(true));
  ASSERT_EQ(run.config.channels(), 6);
  // Indexed by input channel. Channel 3 is the low-frequency channel in this order, hence its 60
  // Hz tone.
  const double tones[] = {500, 900, 1300, 60, 1700, 2100};
  for (int c = 0; c < 6; ++c) {
    int loudest = 0;
    for (int t = 1; t < 6; ++t) {
      // Tones are ranked within one channel, so leakage from lossy coding is tolerated as long as
      // the channel's own tone stays strongest. Two swapped channels both fail.
      if (TonePower(run.channels[c], tones[t]) > TonePower(run.channels[c], tones[loudest])) {
        loudest = t;
      }
    }
    EXPECT_EQ(loudest, c) << "channel " << c;
  }
  // The decoder was built with the header's map in the m0, m2, m1, m5, m3, m4 order.
  int serial = 0;
  const auto packets = test::SplitOggPackets(test::ReadOpusFixture("six.opus"), &serial);
  const std::vector<uint8_t>& head = packets[0].data;
  // Only a header with a mapping family other than 0 carries the stream counts and map read below.
  ASSERT_EQ(head[18], 1);
  const int order[] = {0, 2, 1, 5, 3, 4};
  // The header lists channels in Vorbis order, with the low-frequency channel last, while the
  // output has it fourth: output channel 3 must use head[21 + 5], byte 26.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(run.parameters.mapping[i], head[21 + order[i]]) << i;
  EXPECT_EQ(run.parameters.streams, head[19]);
  EXPECT_EQ(run.parameters.coupled_streams, head[20]);
}

TEST_F(OpusDecodingTest, EdgeCases) {
  const std::string speech = test::ReadOpusFixture("speech16k.opus");
  // Only the packet is shortened; the page around it is rebuilt, so the header size check sees a
  // well-formed page with too little in it.
  auto truncate_head = [](size_t size) {
    return [size](std::vector<OggPacketData>* p) { (*p)[0].data.resize(size); };
  };
  struct Case {
    const char* name;
    std::string input;
    bool success;
    std::vector<std::string> errors;  // In order, each a substring of an ERROR line.
    // Left null where the completion and the ERROR lines say enough.
    std::function<void(const DecodeRun&)> check;
  };
  // The pre-skip case writes 40000 low byte first, as 0x40 and 0x9C. Taken as a signed 16-bit
  // value that is 40000 - 65536 = -25536, the number in the expected line.
  const Case cases[] = {
      {"18-byte head", MutatePackets("speech16k.opus", truncate_head(18)), false,
       {"Opus Header invalid -- too short", "Failed to parse ogg identification header packet."},
       nullptr},
      {"19-byte head passes the size test", MutatePackets("speech16k.opus", truncate_head(19)),
       true, {}, [](const DecodeRun& r) { EXPECT_TRUE(r.config_seen); }},
      {"headers only", Pages(speech, 0, 2), true, {},
       [](const DecodeRun& r) {
         // The first two pages hold the two headers, so the configuration is known and an end
         // without audio is still a success. The end marker is not counted among the decoded
         // buffers.
         EXPECT_TRUE(r.end_of_stream_queued);
         EXPECT_EQ(r.decoded_buffers, 0);
       }},
      {"empty input", "", false, {"End of stream detected without an AudioDecoderConfig."},
       nullptr},
      {"bad comment tag",
       MutatePackets("speech16k.opus",
                     [](std::vector<OggPacketData>* p) { (*p)[1].data[7] = 'z'; }),
       false, {"Failed to parse ogg comment header packet."}, nullptr},
      {"second logical stream", speech + test::ReadOpusFixture("stereo48k.opus"), false,
       {"Failed to add ogg_page to ogg_stream_state"},
       [](const DecodeRun& r) { EXPECT_GT(r.decoded_buffers, 0); }},
      {"mono family 0", speech, true, {},
       [](const DecodeRun& r) {
         EXPECT_EQ(r.parameters.streams, 1);
         EXPECT_EQ(r.parameters.coupled_streams, 0);
         // Mono uses just the first map entry; the second keeps its identity value.
         EXPECT_EQ(r.parameters.mapping[0], 0);
         EXPECT_EQ(r.parameters.mapping[1], 1);
       }},
      {"stereo family 0", test::ReadOpusFixture("stereo48k.opus"), true, {},
       [](const DecodeRun& r) {
         EXPECT_EQ(r.parameters.streams, 1);
         EXPECT_EQ(r.parameters.coupled_streams, 1);
       }},
      {"pre-skip of 40000",
       MutatePackets("speech16k.opus",
                     [](std::vector<OggPacketData>* p) {
                       (*p)[0].data[10] = 40000 & 0xFF;
                       (*p)[0].data[11] = 40000 >> 8;
                     }),
       false, {"Invalid file. Incorrect value for codec delay: -25536"}, nullptr},
      {"pre-skip across packets", test::ReadOpusFixture("frames2_5.opus"), true, {},
       [](const DecodeRun& r) {
         // 312 frames of pre-skip over 120-frame packets: two wholly discarded.
         ASSERT_GE(r.queued_per_packet.size(), 4u);
         // After two packets 312 - 240 = 72 frames are still to be dropped, so the third packet of
         // 120 leaves 48 and is the first to queue a buffer.
         EXPECT_THAT(std::vector<int>(r.queued_per_packet.begin(), r.queued_per_packet.begin() + 4),
                     ElementsAre(0, 0, 1, 1));
         EXPECT_EQ(r.decoded_buffers, static_cast<int>(r.queued_per_packet.size()) - 2);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::test::ScopedLogCapture log(false);
    const DecodeRun run = Decode(c.input, 1000);
    // Fatal, because the next line reads the first completion.
    ASSERT_EQ(run.completions.size(), 1u);
    EXPECT_EQ(run.completions[0], c.success);
    const std::vector<std::string> errors = log.MessagesAt(base::LOG_ERROR);
    // The expected texts are matched in order as a subsequence, so other ERROR lines may stand
    // between them. Reaching the end of the list means that they were all found.
    size_t next = 0;
    for (const std::string& line : errors) {
      if (next < c.errors.size() && line.find(c.errors[next]) != std::string::npos) ++next;
    }
    EXPECT_EQ(next, c.errors.size()) << ::testing::PrintToString(errors);
    if (c.success) {
      EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
    }
    EXPECT_EQ(run.delegate_calls_inside_read, 0);
    if (c.check) c.check(run);
  }
}

TEST_F(OpusDecodingTest, MalformedInputEndsWithOneReport) {
  const std::string speech = test::ReadOpusFixture("speech16k.opus");
  const std::vector<std::string> pages = test::SplitOggPages(speech);
  ASSERT_GT(pages.size(), 5u);
  // Bytes 22 to 25 of an Ogg page hold its checksum. Changing one makes libogg discard page 3, and
  // the next page's sequence number then reveals the gap.
  auto flipped_crc = [&] {
    std::string bytes;
    for (size_t i = 0; i < pages.size(); ++i) {
      std::string page = pages[i];
      if (i == 3) page[22] ^= 0x5A;
      bytes += page;
    }
    return bytes;
  };
  // Keeps the whole pages before the given one and then its first offset bytes. Offset 10 lies
  // inside the 27-byte fixed page header. An unfinished last page is never handed out, so these
  // inputs end like shorter files.
  auto cut_in_page = [&](size_t page, size_t offset) {
    return Pages(speech, 0, page) + pages[page].substr(0, offset);
  };
  // Indices into the identification header: 9 is the channel count, 18 the mapping family, 19 the
  // streams and 20 the coupled streams.
  auto header_byte = [](const char* fixture, size_t index, uint8_t value) {
    return MutatePackets(fixture,
                         [=](std::vector<OggPacketData>* p) { (*p)[0].data[index] = value; });
  };
  // EITHER leaves the result open and checks that there is one completion, with an ERROR line if
  // it failed.
  enum Outcome { FAILS, SUCCEEDS, EITHER };
  struct Case {
    const char* name;
    std::string input;
    Outcome outcome;
    std::string error;  // Substring of an ERROR line when it fails.
    // Sets up a bad read answer: 9000 is above the 8192 bytes of kReadSize, and -1 is below zero.
    std::function<void(test::MemorySource*)> prepare;
  };
  int serial = 0;
  const auto six = test::SplitOggPackets(test::ReadOpusFixture("six.opus"), &serial);
  // Garbage around pages succeeds because libogg searches on for the next page. Packet index 4 is
  // the third audio packet, after two headers. Setting the low two bits of its first byte selects
  // code 3, which needs a frame count in a second byte, so one byte alone is invalid.
  const Case cases[] = {
      {"flipped crc byte", flipped_crc(), FAILS, "Gap in the ogg packet sequence", nullptr},
      {"cut in a page header", cut_in_page(4, 10), SUCCEEDS, "", nullptr},
      {"cut in a packet", cut_in_page(4, pages[4].size() / 2), SUCCEEDS, "", nullptr},
      {"garbage before the first page", RandomBytes(300, 1) + speech, SUCCEEDS, "", nullptr},
      {"garbage between pages", Pages(speech, 0, 3) + RandomBytes(77, 2) + Pages(speech, 3, 1000),
       SUCCEEDS, "", nullptr},
      {"channel count 0", header_byte("speech16k.opus", 9, 0), FAILS,
       "Audio config from opus data is invalid.", nullptr},
      {"channel count 9", header_byte("speech16k.opus", 9, 9), FAILS,
       "Audio config from opus data is invalid.", nullptr},
      {"channel count 255", header_byte("speech16k.opus", 9, 255), FAILS,
       "Audio config from opus data is invalid.", nullptr},
      {"family 1 with a short stream map", header_byte("stereo48k.opus", 18, 1), FAILS,
       "Invalid stream map; insufficient data for current channel count: 2", nullptr},
      {"stream count 0", header_byte("six.opus", 19, 0), FAILS,
       "opus_multistream_decoder_create returned nullptr", nullptr},
      {"coupled above streams", header_byte("six.opus", 20, six[0].data[19] + 1), FAILS,
       "opus_multistream_decoder_create returned nullptr", nullptr},
      {"empty audio packet",
       MutatePackets("speech16k.opus", [](std::vector<OggPacketData>* p) { (*p)[4].data.clear(); }),
       FAILS, "Invalid opus audio packet of 0 bytes", nullptr},
      {"code 3 without its count",
       MutatePackets("speech16k.opus",
                     [](std::vector<OggPacketData>* p) {
                       (*p)[4].data = {static_cast<uint8_t>((*p)[4].data[0] | 3)};
                     }),
       FAILS, "Invalid opus audio packet of 1 bytes", nullptr},
      {"1 MB of random bytes", RandomBytes(1 << 20, 3), FAILS,
       "End of stream detected without an AudioDecoderConfig.", nullptr},
      {"1 MB of zeros", std::string(1 << 20, '\0'), FAILS,
       "End of stream detected without an AudioDecoderConfig.", nullptr},
      {"read answer above the request", speech, FAILS, "Invalid read count 9000",
       [](test::MemorySource* s) { s->OverrideNextAnswer(9000); }},
      {"negative read answer", speech, FAILS, "Invalid read count -1",
       [](test::MemorySource* s) { s->OverrideNextAnswer(-1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::test::ScopedLogCapture log(false);
    const DecodeRun run = Decode(c.input, 1 << 30, c.prepare);
    ASSERT_EQ(run.completions.size(), 1u);
    if (c.outcome != EITHER) {
      EXPECT_EQ(run.completions[0], c.outcome == SUCCEEDS);
    }
    if (!run.completions[0]) {
      EXPECT_FALSE(log.MessagesAt(base::LOG_ERROR).empty());
      if (!c.error.empty()) {
        EXPECT_TRUE(log.Contains(c.error)) << ::testing::PrintToString(log.messages());
      }
    }
  }
}

TEST_F(OpusDecodingTest, RandomMutationsNeverCrash) {
  const std::vector<std::string> inputs = {test::ReadOpusFixture("speech16k.opus"),
                                           test::ReadOpusFixture("six.opus")};
  // One generator with a fixed seed drives the choices, so adding or removing a draw changes the
  // inputs that follow.
  std::mt19937 random(4950);
  base::SetMinLogLevel(base::LOG_FATAL);  // Thousands of expected ERROR lines.
  // A fixed number of runs, not a time budget: the same inputs on every machine and
  // under any load (the fuzz target explores further).
  constexpr int kRuns = 250;
  int runs = 0;
  for (; runs < kRuns; ++runs) {
    std::string bytes = inputs[random() % inputs.size()];
    const int mutations = 1 + random() % 4;
    // A cut at offset 0 can empty the input, and the modulo below needs a size above zero.
    for (int m = 0; m < mutations && !bytes.empty(); ++m) {
      const size_t at = random() % bytes.size();
      switch (random() % 5) {
        case 0:
          bytes[at] = static_cast<char>(random());
          break;
        case 1:
          bytes.resize(at);
          break;
        case 2:
          bytes.insert(at, RandomBytes(1 + random() % 64, random()));
          break;
        case 3:
          // A count reaching past the end is clipped by std::string, so no range check is needed.
          bytes.erase(at, 1 + random() % 64);
          break;
        case 4: {
          // A header byte changed behind a valid checksum.
          int serial = 0;
          auto packets = test::SplitOggPackets(bytes, &serial);
          // The highest index drawn below is 9 + 12 = 21, so the header needs 22 bytes. Otherwise
          // this mutation is skipped.
          if (packets.empty() || packets[0].data.size() < 22) break;
          packets[0].data[9 + random() % 13] = static_cast<uint8_t>(random());
          bytes = test::BuildOggStream(serial, packets);
          break;
        }
      }
    }
    // Limits from 1 to 9000 cover one-byte answers as well as values above the read size.
    const DecodeRun run = Decode(bytes, 1 + random() % 9000);
    ASSERT_EQ(run.completions.size(), 1u) << "run " << runs;
    ASSERT_EQ(run.delegate_calls_inside_read, 0);
  }
  base::SetMinLogLevel(base::LOG_INFO);
}

}  // namespace
}  // namespace vocari_client
