/*
 * Checks the level arithmetic by calling ComputeLevel directly, then the gating of reports through
 * a complete delegate. The arithmetic tests use hand-made samples with known results and sine
 * files produced by sox. The throttle tests feed the observer obtained from the delegate, drain
 * the mock runner and count the speech level events that reach the fake connection. Time moves
 * only when a test advances the runner, so the intervals are exact.
 */
#include "internal/vocari/display/speech_level_reporter.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time/time.h"
#include "internal/vocari/display/display_test_support.h"
#include "speech/audio/base/testing/audio_test_tools.h"
#include "speech/audio/base/testing/require_tools.h"

namespace vocari_client {
namespace test {
namespace {

using speech::audio::test::ReadFileBytes;
using speech::audio::test::RunTool;
using speech::audio::test::ScopedTestDir;

// Interleaved samples as bytes, with a format; frames = bytes / frame size.
class TestBuffer : public vocari::AudioInputBuffer {
 public:
  // With sample_bytes 0 the width follows the encoding: 2 bytes for 0, 4 for all others, unknown
  // ones included. Eight bytes in encoding 3 on one channel thus make 2 frames, and the buffer can
  // only be refused for its encoding. Zero channels give 0 frames instead of a division by zero.
  TestBuffer(int32_t encoding, int32_t channels, std::vector<uint8_t> bytes,
             int32_t sample_bytes = 0)
      : bytes_(std::move(bytes)) {
    format_.sample_rate = 16000;
    format_.encoding = encoding;
    format_.num_channels = channels;
    const int32_t size = sample_bytes ? sample_bytes : (encoding == 0 ? 2 : 4);
    frames_ = channels > 0 ? static_cast<int32_t>(bytes_.size()) / (size * channels) : 0;
  }
  template <typename T>
  static TestBuffer Of(int32_t encoding, int32_t channels, const std::vector<T>& samples) {
    std::vector<uint8_t> bytes(samples.size() * sizeof(T));
    // data() of an empty vector may be null, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (!bytes.empty())
      std::memcpy(bytes.data(), samples.data(), bytes.size());
    return TestBuffer(encoding, channels, std::move(bytes), sizeof(T));
  }

  void GetFormat(vocari::PlatformAudioFormat* format) const override { *format = format_; }
  const uint8_t* GetData() const override { return bytes_.data(); }
  uint8_t* GetWritableData() override { return bytes_.data(); }
  int32_t GetFrameCount() const override { return frames_; }

 private:
  vocari::PlatformAudioFormat format_{};
  std::vector<uint8_t> bytes_;
  int32_t frames_ = 0;
};

// The odd starting value makes a refused buffer fail the caller's comparison as well, since
// EXPECT_TRUE lets the function go on and return it.
float LevelOf(const vocari::AudioInputBuffer& buffer) {
  float level = 12345.0f;
  EXPECT_TRUE(SpeechLevelReporter::ComputeLevel(buffer, &level));
  return level;
}

TEST(SpeechLevelReporterTest, ScalingsOfTheThreeFormats) {
  // Full scale in each format gives 0 dB; the 16-bit negative side divides by 32768.
  EXPECT_NEAR(LevelOf(TestBuffer::Of<int16_t>(0, 1, {32767, 32767})), 0.0f, 1e-6);
  EXPECT_NEAR(LevelOf(TestBuffer::Of<int16_t>(0, 1, {-32768})), 0.0f, 1e-6);
  // A positive sample divides by 32767, so 16384 becomes 0.500015 and the level is about -6.02 dB.
  EXPECT_NEAR(LevelOf(TestBuffer::Of<int16_t>(0, 1, {16384})),
              20.0 * std::log10(16384.0 / 32767.0), 1e-4);
  EXPECT_NEAR(LevelOf(TestBuffer::Of<int32_t>(1, 2, {std::numeric_limits<int32_t>::min(),
                                                      std::numeric_limits<int32_t>::min()})),
              0.0f, 1e-6);
  // 2^30 times 2^-31 is exactly 0.5, or -6.02 dB.
  EXPECT_NEAR(LevelOf(TestBuffer::Of<int32_t>(1, 1, {1 << 30})), 20.0 * std::log10(0.5), 1e-4);
  // Squaring removes the sign: both samples add 0.25, the mean is 0.25, and opposite channels do
  // not cancel out.
  EXPECT_NEAR(LevelOf(TestBuffer::Of<float>(2, 2, {0.5f, -0.5f})), 20.0 * std::log10(0.5), 1e-4);
  // Silence is negative infinity.
  const float silence = LevelOf(TestBuffer::Of<int16_t>(0, 2, {0, 0, 0, 0}));
  // The sum of squares is 0 and log10(0) is negative infinity; the sign is checked because isinf
  // accepts both.
  EXPECT_TRUE(std::isinf(silence) && silence < 0);
}

TEST(SpeechLevelReporterTest, BuffersWithoutALevelAreRefused) {
  struct Case {
    const char* name;
    TestBuffer buffer;
  };
  const Case cases[] = {
      {"no samples", TestBuffer::Of<int16_t>(0, 1, {})},
      {"no channels", TestBuffer(0, 0, std::vector<uint8_t>(8))},
      {"format 3", TestBuffer(3, 1, std::vector<uint8_t>(8))},
      {"format -1", TestBuffer(-1, 1, std::vector<uint8_t>(8))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A value that a refused buffer must leave in place; it is compared again after the call.
    float level = 1.0f;
    EXPECT_FALSE(SpeechLevelReporter::ComputeLevel(c.buffer, &level));
    EXPECT_EQ(level, 1.0f);
  }
}

// Sine tones at -6 dBFS made by sox: their mean power is a quarter of a full-scale
// sine's half, -9.03 dB.
TEST(SpeechLevelReporterTest, SoxSinesReadBackAtTheirPower) {
  REQUIRE_TOOLS("sox");
  ScopedTestDir dir;
  ASSERT_FALSE(dir.path().empty());
  struct Case {
    const char* name;
    int32_t encoding;
    std::vector<std::string> sox_format;
  };
  const Case cases[] = {
      {"16-bit", 0, {"-e", "signed-integer", "-b", "16"}},
      {"32-bit", 1, {"-e", "signed-integer", "-b", "32"}},
      {"float", 2, {"-e", "floating-point", "-b", "32"}},
  };
  // A sine of amplitude 0.5 has the mean square 0.5 * 0.5 / 2 = 0.125.
  const float expected = static_cast<float>(10.0 * std::log10(0.125));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Append(std::string(c.name) + ".raw");
    // Dithering off: the 16-bit file holds the plain rounded sine. 1 kHz at 16 kHz
    // fits whole periods into the 100 ms.
    std::vector<std::string> argv = {"sox", "-D", "-n", "-r", "16000", "-c", "2"};
    // sox applies format options to the file named after them, so the encoding and "-t raw" must
    // come before the path, and the effects after it.
    argv.insert(argv.end(), c.sox_format.begin(), c.sox_format.end());
    for (const char* arg : {"-t", "raw"})
      argv.push_back(arg);
    argv.push_back(path);
    for (const char* arg : {"synth", "0.1", "sine", "1000", "vol", "0.5"})
      argv.push_back(arg);
    speech::audio::test::ToolResult result = RunTool(argv, 30);
    ASSERT_EQ(result.exit_code, 0) << result.errors;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(ReadFileBytes(path, &bytes));
    // 0.1 s at 16000 Hz is 1600 frames; two channels make 6400 bytes in 16 bits and 12800 in the
    // 32-bit formats. A header or a wrong sample width would show up here, before the level is
    // compared.
    ASSERT_EQ(bytes.size(), 1600u * 2 * (c.encoding == 0 ? 2 : 4));
    TestBuffer buffer(c.encoding, 2, std::move(bytes));
    EXPECT_NEAR(LevelOf(buffer), expected, 0.05);
  }
}

// Runs the reporter as a part of the real delegate, so a counted level has also passed through the
// delegate's posting and the event's serialization.
class ThrottleTest : public DisplayDelegateFixture {
 protected:
  ThrottleTest() { CreateDelegate(); }
  vocari::AudioInput::Observer* reporter() { return delegate_->GetErasedAudioInputObserver(); }
  size_t Levels() { return connection_.EventsOf(VocariEvent::kSpeechLevelEvent).size(); }
  void Feed(const vocari::AudioInputBuffer& buffer) {
    reporter()->OnAudioData(buffer, 0);
    // The delegate sends levels from a task on its runner, so without this drain the event would
    // not have reached the connection when Levels() counts.
    runner_->RunUntilIdle();
  }
};

TEST_F(ThrottleTest, AtMostOneLevelEvery25Milliseconds) {
  const TestBuffer buffer = TestBuffer::Of<int16_t>(0, 1, {1000, -1000});
  static_cast<SpeechLevelReporter*>(reporter())->Enable();
  Feed(buffer);
  EXPECT_EQ(Levels(), 1u);
  runner_->FastForwardBy(base::Milliseconds(10));
  Feed(buffer);
  EXPECT_EQ(Levels(), 1u);
  // Now 40 ms after the reported buffer, past the 25 ms limit; the buffer at 10 ms was dropped and
  // did not restart the interval.
  runner_->FastForwardBy(base::Milliseconds(30));
  Feed(buffer);
  EXPECT_EQ(Levels(), 2u);
  std::vector<VocariEvent> levels = connection_.EventsOf(VocariEvent::kSpeechLevelEvent);
  // The two magnitudes differ only by their divisors, 32767 and 32768, so the log of their average
  // is as good as the root mean square within the tolerance: about -30.31 dB.
  EXPECT_NEAR(levels[1].speech_level_event().speech_level(),
              20.0 * std::log10(1000.0 / 32767.0 * 0.5 + 1000.0 / 32768.0 * 0.5), 0.01);
}

TEST_F(ThrottleTest, NothingWhileDisabledOrForBuffersWithoutALevel) {
  const TestBuffer good = TestBuffer::Of<int16_t>(0, 1, {1000});
  // The reporter starts out disabled, so this well-formed buffer must leave no event.
  Feed(good);
  EXPECT_EQ(Levels(), 0u);
  static_cast<SpeechLevelReporter*>(reporter())->Enable();
  // Mock time stands still from here to the next good buffer. Had either refused buffer moved the
  // throttle, that one would come too early and be dropped.
  Feed(TestBuffer::Of<int16_t>(0, 1, {}));
  Feed(TestBuffer(7, 1, std::vector<uint8_t>(4)));
  EXPECT_EQ(Levels(), 0u);
  // A refused buffer does not use up the slot.
  Feed(good);
  EXPECT_EQ(Levels(), 1u);
  static_cast<SpeechLevelReporter*>(reporter())->Disable();
  // Well past the interval, so only the cleared flag can hold back the next buffer.
  runner_->FastForwardBy(base::Milliseconds(100));
  Feed(good);
  EXPECT_EQ(Levels(), 1u);
}

TEST_F(ThrottleTest, SilenceIsSentAsNegativeInfinity) {
  static_cast<SpeechLevelReporter*>(reporter())->Enable();
  // Zero samples are a valid buffer, unlike an empty one: the level is computed, and the infinity
  // has to survive serialization and parsing.
  Feed(TestBuffer::Of<float>(2, 1, {0.0f, 0.0f}));
  std::vector<VocariEvent> levels = connection_.EventsOf(VocariEvent::kSpeechLevelEvent);
  ASSERT_EQ(levels.size(), 1u);
  const float level = levels[0].speech_level_event().speech_level();
  EXPECT_TRUE(std::isinf(level) && level < 0);
}

}  // namespace
}  // namespace test
}  // namespace vocari_client
