// Spoken turns through the C interface in process, against the scripted speech
// stand-in on loopback, with the capture and playback of the reference platform
// going through ALSA's file PCMs (TurnHarness).
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/test/scoped_log_capture.h"
#include "contrib/internal/kiln/vocari_embedder.h"
#include "gtest/gtest.h"
#include "internal/vocari/controller/testing/turn_harness.h"
#include "internal/vocari/controller/testing/whole_run_home.h"

namespace vocari_client {
namespace test {
namespace {

// The codes of the turn's conversation events, in order (media and mute events,
// which follow their own timing, are left out).
std::vector<int> Codes(const TurnHarness::Turn& turn) {
  std::vector<int> codes;
  for (const auto& event : turn.events) {
    if (event.code >= VOCARI_EVENT_CONVERSATION_TURN_STARTED &&
        event.code <= VOCARI_EVENT_CONVERSATION_TURN_ERROR &&
        event.code != VOCARI_EVENT_ALERT_STARTED && event.code != VOCARI_EVENT_ALERT_FINISHED) {
      codes.push_back(event.code);
    }
  }
  return codes;
}

// The text of the turn's first event |code|.
std::string TextOf(const TurnHarness::Turn& turn, int code) {
  for (const auto& event : turn.events)
    if (event.code == code) return event.text;
  return "(no event " + std::to_string(code) + ")";
}

std::string Describe(const TurnHarness::Turn& turn) {
  std::string text;
  for (const auto& event : turn.events)
    text += std::to_string(event.code) + (event.text.empty() ? "" : " " + event.text) + "\n";
  return text;
}

class VocariWholeRunTurnTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // The library's log lines, printed with TURN_LOG set.
    log_ = std::make_unique<base::test::ScopedLogCapture>(getenv("TURN_LOG") != nullptr);
    harness_ = TurnHarness::Create(&error);
    ASSERT_TRUE(harness_) << error;
    ASSERT_TRUE(harness_->Start(&error)) << error;
  }
  void TearDown() override {
    harness_.reset();
    log_.reset();
  }

  // The upload is the captured stream through the recognition chain's filters: its
  // loudness follows the capture's, and it spans the whole question.
  void ExpectUploadHoldsTheQuestion(const TurnHarness::Turn& turn) {
    ASSERT_FALSE(turn.uploaded.empty());
    ASSERT_GE(turn.question_at, 0);
    EXPECT_GT(turn.upload_match, 0.9);
    ASSERT_GE(turn.upload_at, 0);
    EXPECT_LE(turn.upload_at, turn.question_at);
    EXPECT_GE(turn.upload_at + static_cast<int64_t>(turn.uploaded[0].size()),
              turn.question_at + static_cast<int64_t>(harness_->question().size()));
  }

  // The answer's decoded samples exactly; the player does not cut the stream at the
  // end its last page marks, so the decoder's padding past it plays too; then the
  // silence that fills the last period.
  void ExpectPlayedTheAnswer(const std::vector<int16_t>& played) {
    std::vector<int16_t> decoded = harness_->decoded_answer();
    decoded.insert(decoded.end(), harness_->decoded_answer_tail().begin(),
                   harness_->decoded_answer_tail().end());
    ASSERT_GE(played.size(), decoded.size());
    EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), played.begin()));
    EXPECT_TRUE(std::all_of(played.begin() + decoded.size(), played.end(),
                            [](int16_t sample) { return sample == 0; }));
    // Less than one 100 ms period of filling.
    EXPECT_LT(played.size() - decoded.size(), 4800u);
  }

  std::unique_ptr<base::test::ScopedLogCapture> log_;
  std::unique_ptr<TurnHarness> harness_;
};

// What the host, the service and the speaker see of one turn.
TEST_F(VocariWholeRunTurnTest, ASpokenTurnEndToEnd) {
  const TurnHarness::Turn turn = harness_->RunTurn(harness_->AnsweringScript());
  ASSERT_EQ(turn.end_event, VOCARI_EVENT_CONVERSATION_TURN_FINISHED) << Describe(turn);
  EXPECT_LT(turn.duration, base::Seconds(15));

  // The host: the turn started, the end of speech, the recognized text, the answer
  // spoken and finished, the end of the turn.
  EXPECT_EQ(Codes(turn), (std::vector<int>{VOCARI_EVENT_CONVERSATION_TURN_STARTED,
                                           VOCARI_EVENT_SPEECH_ENDPOINTED,
                                           VOCARI_EVENT_FINAL_RECOGNITION_RESULT,
                                           VOCARI_EVENT_RESPONDING_STARTED,
                                           VOCARI_EVENT_RESPONDING_FINISHED,
                                           VOCARI_EVENT_CONVERSATION_TURN_FINISHED}))
      << Describe(turn);
  EXPECT_EQ(TextOf(turn, VOCARI_EVENT_FINAL_RECOGNITION_RESULT), R"({"text": "what time is it"})");
  EXPECT_EQ(TextOf(turn, VOCARI_EVENT_RESPONDING_STARTED), R"({"is_error_response": false})");
  EXPECT_EQ(TextOf(turn, VOCARI_EVENT_CONVERSATION_TURN_FINISHED),
            R"({"with_follow_on_turn": false})");

  // The service: the captured audio, whole FLAC, both channels alike, the question
  // inside it where the capture had it.
  ASSERT_GE(turn.exchange, 0);
  ASSERT_TRUE(turn.upload_decoded);
  ASSERT_EQ(turn.uploaded.size(), 2u);
  EXPECT_EQ(turn.uploaded[0], turn.uploaded[1]);
  ExpectUploadHoldsTheQuestion(turn);

  // The speaker: the answer's decoded samples exactly, then the silence that fills
  // the last period.
  ASSERT_EQ(turn.played.size(), 1u);
  ExpectPlayedTheAnswer(turn.played[0].samples);
}

}  // namespace
}  // namespace test
}  // namespace vocari_client
