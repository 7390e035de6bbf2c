/*
 * Checks the conversion of a service timepoint into a TtsResult::Timepoint, and that TtsResult is
 * a plain value. A table drives truncation, saturation, NaN, kinds and missing positions through
 * TimepointFromSonder; two smaller tests cover the range of kinds and the independence of copies.
 */
#include "internal/sonderclient/tts_result.h"

#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "internal/sonderclient/proto/synthesizer.pb.h"

namespace vocari {
namespace {

TEST(TtsResultTest, TimepointConversionTable) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const double kInf = std::numeric_limits<double>::infinity();
  // 0.0000015 s is 1.5 microseconds and gives 1, while its negative gives -1: truncation is toward
  // zero, not downward. 1e20 s is far beyond the int64 range and saturates.
  struct Case {
    double seconds;
    int kind;
    std::optional<std::string> position_text;  // nullopt: no position at all.
    int64_t time;
    int expected_kind;
    std::string text;
  } cases[] = {
      {1.25, 1, "hello", 1250000, 1, "hello"},
      {0.0000015, 2, "", 1, 2, ""},
      {-0.0000015, 1, "x", -1, 1, "x"},
      {1e20, 0, std::nullopt, kMax, 0, ""},
      {-1e20, 3, std::nullopt, kMin, 0, ""},
      {std::nan(""), 4, "nan", 0, 0, "nan"},
      {kInf, 1, std::nullopt, kMax, 1, ""},
      {-kInf, 1, std::nullopt, kMin, 1, ""},
      // Just inside and just at 2^63 microseconds.
      {9223372036854.774, 1, std::nullopt, 9223372036854774000, 1, ""},
      {9223372036854.775808, 1, std::nullopt, kMax, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.seconds << " kind " << c.kind);
    speech::sonder::TtsTimepoint timepoint;
    timepoint.set_time_seconds(c.seconds);
    timepoint.set_kind(static_cast<speech::sonder::TimepointKind>(c.kind));
    // An empty string still creates a position, while nullopt leaves it absent; both must give
    // empty text.
    if (c.position_text) timepoint.mutable_position()->set_text(*c.position_text);
    const TtsResult::Timepoint converted = TimepointFromSonder(timepoint);
    // Near this value doubles are 1/512 s apart, about 1953 microseconds, so the seconds are
    // already rounded before the multiplication; the tolerance covers that.
    if (c.time == 9223372036854774000) {
      // The product is not exact in binary; it stays below the limit.
      EXPECT_NEAR(static_cast<double>(converted.time), 9223372036854774000.0, 2048.0);
    } else {
      EXPECT_EQ(converted.time, c.time);
    }
    EXPECT_EQ(converted.kind, c.expected_kind);
    EXPECT_EQ(converted.text, c.text);
  }
}

TEST(TtsResultTest, KindsOutsideOneAndTwoBecomeZero) {
  // Indexed by the incoming kind: 3 and 4 become 0.
  const int expected[] = {0, 1, 2, 0, 0};
  for (int kind = 0; kind <= 4; ++kind) {
    speech::sonder::TtsTimepoint timepoint;
    timepoint.set_kind(static_cast<speech::sonder::TimepointKind>(kind));
    EXPECT_EQ(TimepointFromSonder(timepoint).kind, expected[kind]) << kind;
  }
}

TEST(TtsResultTest, DefaultIsEmptyAndCopiesAreDeep) {
  TtsResult empty;
  EXPECT_TRUE(empty.audio.empty());
  EXPECT_TRUE(empty.timepoints.empty());

  TtsResult original;
  // The length is explicit because the first byte is zero and would otherwise end the string at
  // once.
  original.audio = std::string("\x00\x01\x02", 3);
  original.timepoints.push_back({1250000, 1, "word"});
  TtsResult copy = original;
  original.audio[0] = 'X';
  original.timepoints[0].text = "changed";
  original.timepoints.push_back({1, 2, ""});
  EXPECT_EQ(copy.audio, std::string("\x00\x01\x02", 3));
  // Must stop the test on failure, since the next line reads the first element.
  ASSERT_EQ(copy.timepoints.size(), 1u);
  EXPECT_EQ(copy.timepoints[0], (TtsResult::Timepoint{1250000, 1, "word"}));
}

}  // namespace
}  // namespace vocari
