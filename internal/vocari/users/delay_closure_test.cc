/*
 * Drives DelayClosure through count-down, hold and release, and checks the speaker-id helpers on
 * absent, detected and undetected results. Both use tables in which a row holds its input and the
 * values expected from it. A separate test drops references from two threads, which the
 * single-threaded table cannot cover.
 */
#include "internal/vocari/users/delay_closure.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/test/scoped_log_capture.h"
#include "internal/vocari/users/speaker_id_helpers.h"

namespace vocari_client {
namespace {

TEST(DelayClosureTest, Cases) {
  enum Op { kCountDown, kRelease, kDrop };
  struct Case {
    const char* name;
    int32_t count;
    bool hold;
    std::vector<Op> ops;
    // Same length as |ops|: entry i is the run count after step i, so a closure that runs too
    // early or twice fails at the exact step.
    std::vector<int> runs_after_each;
    bool warning;
  };
  // In the first row the count goes 2, 1, 0, giving 0 runs and then 1; dropping the reference adds
  // none. The fourth row drops it with the count at 1, so nothing runs and the destructor warns.
  const std::vector<Case> cases = {
      {"count 2, no hold", 2, false, {kCountDown, kCountDown, kDrop}, {0, 1, 1}, false},
      {"count 1, hold", 1, true, {kCountDown, kRelease, kDrop}, {0, 1, 1}, false},
      {"count 0, hold", 0, true, {kRelease, kDrop}, {1, 1}, false},
      {"released with count 1", 1, false, {kDrop}, {0}, true},
      {"released twice", 0, true, {kRelease, kRelease, kDrop}, {1, 1, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::test::ScopedLogCapture log(false);
    int runs = 0;
    auto closure = base::MakeRefCounted<DelayClosure>(
        c.count, c.hold, base::BindRepeating([](int* runs) { ++*runs; }, &runs));
    for (size_t i = 0; i < c.ops.size(); ++i) {
      if (c.ops[i] == kCountDown) closure->CountDown();
      if (c.ops[i] == kRelease) closure->ReleaseHold();
      if (c.ops[i] == kDrop) closure = nullptr;
      EXPECT_EQ(runs, c.runs_after_each[i]) << i;
    }
    EXPECT_EQ(log.Contains("Destroying DelayClosure when count is still 1"), c.warning);
  }
}

TEST(DelayClosureTest, ReferencesDroppedOnTwoThreads) {
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> runs{0};
    auto closure = base::MakeRefCounted<DelayClosure>(
        1, false, base::BindRepeating([](std::atomic<int>* runs) { ++*runs; }, &runs));
    base::scoped_refptr<DelayClosure> other = closure;
    std::thread thread([held = std::move(other)]() mutable {
      held->CountDown();
      held = nullptr;
    });
    // Either thread may drop the last reference. The join has to come before |runs| is read and
    // goes out of scope.
    closure = nullptr;
    thread.join();
    EXPECT_EQ(runs.load(), 1);
  }
}

TEST(SpeakerIdHelpersTest, Cases) {
  HotwordDetectionInfo detected;
  detected.speaker_detected = true;
  detected.top_speaker = "alice";
  detected.speaker_scores = {{"alice", 0.9f}, {"bob", 0.2f}};
  detected.confidence_intervals.push_back({3, 1, 0.5f, 0.75f});
  // Same data with only the flag cleared: the identified speaker becomes empty while top speaker,
  // details and scores stay.
  HotwordDetectionInfo undetected = detected;
  undetected.speaker_detected = false;
  HotwordDetectionInfo empty_speaker;
  empty_speaker.speaker_detected = true;
  struct Case {
    const char* name;
    OptionalHotwordDetectionInfo info;
    std::string identified;
    std::string top;
    size_t details;
    // Scores follow the order of the request, not of the map: bob gives 0.2, the unknown carol 0
    // and alice 0.9.
    std::vector<float> scores;  // For {"bob", "carol", "alice"}.
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, "", "", 0, {0, 0, 0}},
      {"detected", detected, "alice", "alice", 1, {0.2f, 0, 0.9f}},
      {"not detected", undetected, "", "alice", 1, {0.2f, 0, 0.9f}},
      {"detected, no name", empty_speaker, "", "", 0, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetIdentifiedSpeaker(c.info), c.identified);
    EXPECT_EQ(HasIdentifiedSpeaker(c.info), !c.identified.empty());
    EXPECT_EQ(GetTopSpeaker(c.info), c.top);
    EXPECT_EQ(GetSpeakerIdDetails(c.info).size(), c.details);
    EXPECT_EQ(GetSpeakerScores(c.info, {"bob", "carol", "alice"}), c.scores);
  }
  EXPECT_TRUE(IsSameIdentifiedSpeaker(std::nullopt, std::nullopt));
  // An absent result differs from a present one, even when neither identifies a speaker.
  EXPECT_FALSE(IsSameIdentifiedSpeaker(std::nullopt, OptionalHotwordDetectionInfo(empty_speaker)));
  // Neither has an identified speaker, although one still names alice as top speaker, so they
  // count as the same.
  EXPECT_TRUE(IsSameIdentifiedSpeaker(OptionalHotwordDetectionInfo(undetected),
                                      OptionalHotwordDetectionInfo(empty_speaker)));
  EXPECT_TRUE(IsSameIdentifiedSpeaker(OptionalHotwordDetectionInfo(detected),
                                      OptionalHotwordDetectionInfo(detected)));
  EXPECT_FALSE(IsSameIdentifiedSpeaker(OptionalHotwordDetectionInfo(detected),
                                       OptionalHotwordDetectionInfo(undetected)));
}

}  // namespace
}  // namespace vocari_client
