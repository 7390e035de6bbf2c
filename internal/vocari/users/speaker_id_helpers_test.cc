/*
 * Checks the helpers on an absent record, then on one record before and after its speaker counts
 * as detected, and last with the speaker's name cleared.
 */
#include "internal/vocari/users/speaker_id_helpers.h"

#include <gtest/gtest.h>

namespace vocari_client {
namespace {

TEST(SpeakerIdHelpersTest, PresentAbsentAndUndetected) {
  const std::optional<HotwordDetectionInfo> absent;
  EXPECT_EQ(GetIdentifiedSpeaker(absent), "");
  EXPECT_FALSE(HasIdentifiedSpeaker(absent));
  EXPECT_EQ(GetTopSpeaker(absent), "");
  EXPECT_TRUE(GetSpeakerIdDetails(absent).empty());
  EXPECT_EQ(GetSpeakerScores(absent, {"a", "b"}), (std::vector<float>{0.0f, 0.0f}));

  HotwordDetectionInfo info;
  info.top_speaker = "b";
  info.speaker_scores = {{"b", 0.75f}, {"c", 0.5f}};
  info.confidence_intervals.resize(2);
  // A copy taken while speaker_detected still has its default: the name, details and scores can be
  // read, but no speaker is identified.
  std::optional<HotwordDetectionInfo> undetected = info;
  EXPECT_EQ(GetIdentifiedSpeaker(undetected), "");
  EXPECT_FALSE(HasIdentifiedSpeaker(undetected));
  EXPECT_EQ(GetTopSpeaker(undetected), "b");
  EXPECT_EQ(GetSpeakerIdDetails(undetected).size(), 2u);
  // "a" has no score in the record and must come back as 0 in its own place, not be skipped.
  EXPECT_EQ(GetSpeakerScores(undetected, {"a", "b", "c"}),
            (std::vector<float>{0.0f, 0.75f, 0.5f}));

  info.speaker_detected = true;
  std::optional<HotwordDetectionInfo> detected = info;
  EXPECT_EQ(GetIdentifiedSpeaker(detected), "b");
  EXPECT_TRUE(HasIdentifiedSpeaker(detected));
  // Detection alone is not enough; an empty name counts as no identified speaker.
  info.top_speaker.clear();
  detected = info;
  EXPECT_FALSE(HasIdentifiedSpeaker(detected));
}

}  // namespace
}  // namespace vocari_client
