// Spoken turns through the C interface in process, against the scripted speech
// stand-in on loopback, with the capture and playback of the reference platform
// going through ALSA's file PCMs (TurnHarness).
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/test/scoped_log_capture.h"
#include "contrib/internal/kiln/vocari_embedder.h"
#include "gtest/gtest.h"
#include "internal/sonderclient/testing/response_builders.h"
#include "internal/vocari/activity/testing/speech_activity_test_support.h"
#include "internal/vocari/controller/testing/turn_harness.h"
#include "internal/vocari/controller/testing/whole_run_home.h"
#include "speech/micro/testing/tone_hotword_data.h"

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

// The process's threads by name, but for gRPC's own pools, which grow and shrink with
// the load on their own.
std::multiset<std::string> OwnThreads() {
  std::multiset<std::string> names;
  for (const std::string& name : WholeRunHome::ThreadNames()) {
    if (!WholeRunHome::IsGrpcProcessThread(name)) names.insert(name);
  }
  return names;
}

// The names that are in one of |before| and |after| and not in the other.
std::string Difference(const std::multiset<std::string>& before,
                       const std::multiset<std::string>& after) {
  std::vector<std::string> gone, added;
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                      std::back_inserter(gone));
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(added));
  std::string text;
  for (const auto& name : gone) text += "-" + name + " ";
  for (const auto& name : added) text += "+" + name + " ";
  return text;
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
  virtual TurnHarness::Options HarnessOptions() { return TurnHarness::Options(); }

  void SetUp() override {
    std::string error;
    // The library's log lines, printed with TURN_LOG set.
    log_ = std::make_unique<base::test::ScopedLogCapture>(getenv("TURN_LOG") != nullptr);
    harness_ = TurnHarness::Create(&error, HarnessOptions());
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

  void ExpectPlayedTheAnswer(const std::vector<int16_t>& played) {
    EXPECT_EQ(harness_->AnswerMismatch(played), "");
  }

  // A turn answered in full: the host's events, the whole question uploaded, the
  // answer played.
  void ExpectAnswered(const TurnHarness::Turn& turn, bool with_follow_on) {
    ASSERT_EQ(turn.end_event, VOCARI_EVENT_CONVERSATION_TURN_FINISHED) << Describe(turn);
    EXPECT_EQ(Codes(turn), (std::vector<int>{VOCARI_EVENT_CONVERSATION_TURN_STARTED,
                                             VOCARI_EVENT_SPEECH_ENDPOINTED,
                                             VOCARI_EVENT_FINAL_RECOGNITION_RESULT,
                                             VOCARI_EVENT_RESPONDING_STARTED,
                                             VOCARI_EVENT_RESPONDING_FINISHED,
                                             VOCARI_EVENT_CONVERSATION_TURN_FINISHED}))
        << Describe(turn);
    EXPECT_EQ(TextOf(turn, VOCARI_EVENT_CONVERSATION_TURN_FINISHED),
              std::string(R"({"with_follow_on_turn": )") + (with_follow_on ? "true" : "false") +
                  "}");
    ASSERT_GE(turn.exchange, 0);
    ASSERT_TRUE(turn.upload_decoded);
    ExpectUploadHoldsTheQuestion(turn);
    ASSERT_EQ(turn.played.size(), 1u);
    ExpectPlayedTheAnswer(turn.played[0].samples);
  }

  std::unique_ptr<base::test::ScopedLogCapture> log_;
  std::unique_ptr<TurnHarness> harness_;
};

// What the host, the service and the speaker see of one turn.
TEST_F(VocariWholeRunTurnTest, ASpokenTurnEndToEnd) {
  const TurnHarness::Turn turn = harness_->RunTurn(harness_->AnsweringScript());
  // The host: the turn started, the end of speech, the recognized text, the answer
  // spoken and finished, the end of the turn (no follow-on). The service: the
  // captured audio with the question inside it where the capture had it. The
  // speaker: the answer.
  ExpectAnswered(turn, /*with_follow_on=*/false);
  EXPECT_LT(turn.duration, base::Seconds(15));
  EXPECT_EQ(TextOf(turn, VOCARI_EVENT_FINAL_RECOGNITION_RESULT), R"({"text": "what time is it"})");
  EXPECT_EQ(TextOf(turn, VOCARI_EVENT_RESPONDING_STARTED), R"({"is_error_response": false})");
  // The upload is whole FLAC, both channels alike.
  ASSERT_EQ(turn.uploaded.size(), 2u);
  EXPECT_EQ(turn.uploaded[0], turn.uploaded[1]);
}

// The service asks for a follow-on: the next turn opens by itself, without a new
// trigger, on an exchange of its own, and is answered as the first was.
TEST_F(VocariWholeRunTurnTest, AFollowOnTurnOpensWithoutANewTrigger) {
  std::vector<TurnHarness::Script> scripts;
  scripts.push_back(harness_->AnsweringScript({ReopenMicResponse(/*magic_mic=*/false)}));
  scripts.push_back(harness_->AnsweringScript());
  const std::vector<TurnHarness::Turn> turns = harness_->RunConversation(std::move(scripts));
  ASSERT_EQ(turns.size(), 2u);
  {
    SCOPED_TRACE("the first turn");
    ExpectAnswered(turns[0], /*with_follow_on=*/true);
  }
  {
    SCOPED_TRACE("the follow-on turn");
    ExpectAnswered(turns[1], /*with_follow_on=*/false);
  }
  EXPECT_GT(turns[1].exchange, turns[0].exchange);
  EXPECT_GT(turns[1].question_at, turns[0].question_at);
}

// The service fails a turn in one of its ways; the host hears the turn end with an
// error event, within a bound and without a hang, and the next turn on the same handle
// is answered. No thread or descriptor is left behind.
TEST_F(VocariWholeRunTurnTest, EachServiceFaultEndsTheTurnAndTheNextTurnIsAnswered) {
  using Step = TurnHarness::Step;
  struct Case {
    const char* fault;
    std::function<TurnHarness::Script()> script;  // Null: the service is not running.
    base::TimeDelta bound;                       // For the failing turn.
  };
  const std::string garbage("\xff\xfe\x01garbage", 10);
  const Case cases[] = {
      {"the service closes the stream in the middle of the upload",
       [] { return TurnHarness::Script{Step::WaitRequests(3), Step::Finish(14, "closed")}; },
       base::Seconds(10)},
      {"the service sends bytes that do not parse",
       [&garbage] {
         return TurnHarness::Script{Step::WaitRequests(2), Step::SendRaw(garbage),
                                    Step::KeepOpen()};
       },
       base::Seconds(10)},
      {"the service is not running", nullptr, base::Seconds(10)},
      // The session gives up after 20 s without data from the service.
      {"the service stalls after its first response",
       [] {
         return TurnHarness::Script{Step::WaitRequests(2),
                                    Step::Send(vocari::test::EndpointerResponse(0)),
                                    Step::KeepOpen()};
       },
       base::Seconds(30)},
      // Its requests pile up in the transport, never on the session's thread, so the
      // same 20 s watchdog ends the turn.
      {"the service stops reading in the middle of the question",
       [] {
         return TurnHarness::Script{Step::WaitRequests(2), Step::StopReading(),
                                    Step::KeepOpen()};
       },
       base::Seconds(30)},
      // Complete answers with no output to play them queue up to the turn's cap on
      // queued speech; the answer past it fails the turn.
      {"the service sends answers without end",
       [] {
         return TurnHarness::Script{
             Step::WaitRequests(2),
             Step::SendForever(vocari::test::TtsResponse(std::string(256 * 1024, 'a'), true))};
       },
       base::Seconds(10)},
  };

  // The first turn makes what lives as long as the handle.
  ASSERT_EQ(harness_->RunTurn(harness_->AnsweringScript()).end_event,
            VOCARI_EVENT_CONVERSATION_TURN_FINISHED);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const int descriptors = WholeRunHome::OpenDescriptorCount();
    const std::multiset<std::string> threads = OwnThreads();
    if (!c.script) harness_->StopService();
    const TurnHarness::Turn failed =
        harness_->RunTurn(c.script ? c.script() : TurnHarness::Script(), c.bound);
    std::string error;
    if (!c.script) {
      ASSERT_TRUE(harness_->RestartService(&error)) << error;
    }
    printf("%s: %s(%.1f s)\n", c.fault, Describe(failed).c_str(), failed.duration.InSecondsF());
    // The host hears the error answer (the device's own spoken error) and the failed
    // turn; no event 9 follows event 12.
    EXPECT_EQ(failed.end_event, VOCARI_EVENT_CONVERSATION_TURN_ERROR) << Describe(failed);
    EXPECT_EQ(Codes(failed), (std::vector<int>{VOCARI_EVENT_CONVERSATION_TURN_STARTED,
                                               VOCARI_EVENT_RESPONDING_STARTED,
                                               VOCARI_EVENT_RESPONDING_FINISHED,
                                               VOCARI_EVENT_CONVERSATION_TURN_ERROR}))
        << Describe(failed);
    EXPECT_EQ(TextOf(failed, VOCARI_EVENT_RESPONDING_STARTED), R"({"is_error_response": true})");

    const TurnHarness::Turn next = harness_->RunTurn(harness_->AnsweringScript());
    EXPECT_EQ(next.end_event, VOCARI_EVENT_CONVERSATION_TURN_FINISHED) << Describe(next);
    ASSERT_EQ(next.played.size(), 1u);
    ExpectPlayedTheAnswer(next.played[0].samples);
    // Threads and descriptors of the failed turn are gone once the next one ended
    // (a stream still closing may take a moment).
    EXPECT_TRUE(WholeRunHome::WaitFor(
        [&] {
          return WholeRunHome::OpenDescriptorCount() == descriptors && OwnThreads() == threads;
        },
        base::Seconds(5)))
        << "descriptors " << descriptors << " -> " << WholeRunHome::OpenDescriptorCount()
        << ", threads " << Difference(threads, OwnThreads());
  }
}

// The host stops the turn, then frees the handle, each while the question's audio is
// still flowing up; both return within a bound and nothing is heard after the free.
TEST_F(VocariWholeRunTurnTest, StopAndFreeInTheMiddleOfATurn) {
  using Step = TurnHarness::Step;
  // A service that listens and never answers.
  const TurnHarness::Script listens = {Step::WaitRequests(1), Step::KeepOpen()};

  base::TimeDelta stop_took;
  const TurnHarness::Turn stopped = harness_->RunTurnWith(listens, [&] {
    const auto begin = std::chrono::steady_clock::now();
    vocari_stop_conversation(harness_->handle());
    stop_took = base::Microseconds(std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now() - begin)
                                       .count());
  });
  printf("stopped: %s(%.3f s to return, %.1f s to end)\n", Describe(stopped).c_str(),
          stop_took.InSecondsF(), stopped.duration.InSecondsF());
  // The call only hands the stop over. A loaded machine may stretch it to seconds;
  // a stop that waited for the turn would wait for the service, which never answers.
  EXPECT_LT(stop_took, base::Seconds(5));
  // The stopped turn simply ends, long before the session would give up on the
  // silent service (20 s).
  EXPECT_EQ(Codes(stopped), (std::vector<int>{VOCARI_EVENT_CONVERSATION_TURN_STARTED,
                                              VOCARI_EVENT_CONVERSATION_TURN_FINISHED}))
      << Describe(stopped);
  EXPECT_LT(stopped.duration, base::Seconds(10));
  ASSERT_EQ(harness_->RunTurn(harness_->AnsweringScript()).end_event,
            VOCARI_EVENT_CONVERSATION_TURN_FINISHED);

  base::TimeDelta free_took;
  size_t events_at_free = 0;
  size_t listener_threads_at_free = 0;
  harness_->RunTurnWith(listens, [&] {
    free_took = harness_->Free();
    const std::multiset<std::string> names = WholeRunHome::ThreadNames();
    listener_threads_at_free = names.count("Vocari.VocariMa") + names.count("ActivityThread");
    events_at_free = harness_->Events().size();
  });
  printf("free took %.3f s\n", free_took.InSecondsF());
  EXPECT_LT(free_took, base::Seconds(5));
  EXPECT_EQ(harness_->handle(), nullptr);
  // No listener call follows vocari_free: the listener is called on the manager
  // thread and "ActivityThread" only, and both have ended when vocari_free returns.
  EXPECT_EQ(listener_threads_at_free, 0u);
  EXPECT_EQ(harness_->Events().size(), events_at_free);
}

// The device listens with the tone hotword model.
class VocariWholeRunHotwordTurnTest : public VocariWholeRunTurnTest {
 protected:
  TurnHarness::Options HarnessOptions() override {
    const std::vector<uint8_t> model = speech::micro::test::BuildToneHotwordData({});
    TurnHarness::Options options;
    options.hotword_model.assign(model.begin(), model.end());
    return options;
  }
};

// Nobody calls vocari_start_conversation: the device hears its hotword (the model's
// tone) in the captured audio and opens the turn itself. The service gets the audio
// from before the trigger as the preamble, then the question; the answer plays.
TEST_F(VocariWholeRunHotwordTurnTest, ATurnOpenedByTheHotwordInTheCapture) {
  constexpr int kRate = speech::micro::test::kToneSampleRate;
  // A second of the model's tone, with a little quiet around it.
  std::vector<int16_t> trigger(kRate * 3 / 2, 0);
  speech::micro::test::AddTone(&trigger, 1000.0, 8000.0, kRate / 4, kRate);
  const TurnHarness::Turn turn =
      harness_->RunTurnOnTrigger(harness_->AnsweringScript(), trigger);
  ExpectAnswered(turn, /*with_follow_on=*/false);
  ASSERT_GE(turn.exchange, 0);
  EXPECT_FALSE(harness_->service()->exchange(turn.exchange).preamble_audio.empty());
  // The upload begins before the question, at the trigger or before it.
  EXPECT_LE(turn.upload_at, turn.question_at - kRate / 2);
}

}  // namespace
}  // namespace test
}  // namespace vocari_client
