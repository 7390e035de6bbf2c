/*
 * Feeds built or serialized responses to a ResponseHandler and checks the callbacks a recording
 * delegate receives, the handler's done state and its log lines. Callbacks reach the delegate as
 * posted tasks, so a test drains the task queue before it looks at them. The recorder keeps
 * collecting until it is cleared, whereas a handler remembers that it has delivered a final or
 * ended, which is why several tests replace the handler and keep the delegate. The number in a
 * "message:" event follows the response's status: 0 in progress, 1 success, 2 error, 3 not
 * started.
 */
#include "internal/sonderclient/response_handler.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "base/time/clock.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/testing/recording_delegate.h"
#include "internal/sonderclient/testing/response_builders.h"
#include "shared/utils/log_helpers.h"

namespace vocari {
namespace {

namespace sonder = speech::sonder;
using sonder::SonderResponse;
using test::RecordingDelegate;

class ResponseHandlerTest : public testing::Test {
 protected:
  ResponseHandlerTest()
      : handler_(std::make_unique<ResponseHandler>(delegate_.GetWeakPtr(),
                                                   env_.GetMockClock())) {}

  // Handles the whole batch before any posted callback runs, then drains the queue. The returned
  // list is everything recorded since the last Clear, not just this batch's events.
  std::vector<std::string> Feed(const std::vector<SonderResponse>& responses) {
    for (const SonderResponse& response : responses) handler_->HandleResponse(response);
    env_.RunUntilIdle();
    return delegate_.events();
  }

  // The order of these members matters: the constructor builds handler_ from env_'s clock and a
  // weak pointer to delegate_, so both have to come first. Destruction runs the other way round,
  // handler first.
  base::test::TaskEnvironment env_{base::test::TaskEnvironment::TimeSource::MOCK_TIME};
  RecordingDelegate delegate_;
  std::unique_ptr<ResponseHandler> handler_;
};

TEST_F(ResponseHandlerTest, ResponseTable) {
  using test::PartialText;
  // Carries both an output and a terminal status. The first table row expects "message:1" and
  // "done" but no "output": on a DONE_SUCCESS response the payload reaches the delegate only
  // inside the raw message.
  SonderResponse done_with_output = test::OutputResponse({"alarm.SET"});
  done_with_output.set_status(sonder::SONDER_STATUS_DONE_SUCCESS);
  struct Case {
    const char* name;
    std::vector<SonderResponse> responses;
    std::vector<std::string> expected;
    bool expected_done;
    const char* expected_warning;  // Null: no WARNING line at all.
  };
  const std::vector<Case> cases = {
      {"done success carrying an output", {done_with_output}, {"message:1", "done"}, true, nullptr},
      {"done error", {test::StatusResponse(sonder::SONDER_STATUS_DONE_ERROR, 13)},
       {"message:2", "error:13"}, true, "Sonder response: DONE_ERROR: 13"},
      {"not started",
       {test::StatusResponse(sonder::SONDER_STATUS_NOT_STARTED)},
       {"message:3", "comm_error:|Unexpected SONDER_STATUS_NOT_STARTED message"},
       true,
       "Sonder communication error: Unexpected SONDER_STATUS_NOT_STARTED message, Sonder error "
       "code= "},
      {"second final dropped",
       {test::FinalResponse("hello"), test::FinalResponse("again")},
       {"message:0", "final:hello", "message:0"},
       false,
       "Sonder recognition event after completed recognition: 1"},
      {"endpointer after final dropped",
       {test::FinalResponse("hi"), test::EndpointerResponse(1)},
       {"message:0", "final:hi", "message:0"},
       false,
       "Sonder endpointer event after completed recognition 1"},
      {"endpointer kinds",
       {test::EndpointerResponse(0), test::EndpointerResponse(1), test::EndpointerResponse(3),
        test::EndpointerResponse(2)},
       {"message:0", "speech_start", "message:0", "speech_end", "message:0", "speech_end",
        "message:0"},
       false,
       "Unknown endpointer event: 2"},
      {"tts chunks",
       {test::TtsResponse("ab", false), test::TtsResponse("cd", true)},
       {"message:0", "partial_tts", "message:0", "complete_tts:abcd"},
       false,
       nullptr},
      {"end of data without audio", {test::TtsResponse("", true)}, {"message:0"}, false, nullptr},
      {"output and decision",
       {test::OutputResponse({"alarm.SET", "volume.UP"}), test::DecisionResponse(true, "duck")},
       {"message:0", "output", "message:0", "decision:1"},
       false,
       nullptr},
      {"automation only", {test::AutomationOnlyResponse()}, {"message:0"}, false, nullptr},
      {"nothing known",
       {test::StatusResponse(sonder::SONDER_STATUS_IN_PROGRESS)},
       {"message:0"},
       false,
       "No known event found in in-progress Sonder response"},
      {"responses after done ignored",
       {test::StatusResponse(sonder::SONDER_STATUS_DONE_SUCCESS), test::FinalResponse("late")},
       {"message:1", "done"},
       true,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delegate_.Clear();
    // Each case needs a fresh handler, since a final or a terminal status left over from the
    // previous case would suppress this one's events.
    handler_ = std::make_unique<ResponseHandler>(delegate_.GetWeakPtr(), env_.GetMockClock());
    base::test::ScopedLogCapture log(/*also_print=*/false);
    for (const SonderResponse& response : c.responses) handler_->HandleResponse(response);
    // Nothing arrives inside the handler's own call.
    EXPECT_TRUE(delegate_.events().empty());
    env_.RunUntilIdle();
    EXPECT_EQ(delegate_.events(), c.expected);
    EXPECT_EQ(handler_->is_done(), c.expected_done);
    const auto warnings = log.MessagesAt(base::LOG_WARNING);
    if (c.expected_warning) {
      EXPECT_TRUE(log.Contains(c.expected_warning));
    } else {
      // The streamed warnings.front() is evaluated only when the expectation fails, and then the
      // list has at least one element.
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    }
  }
}

TEST_F(ResponseHandlerTest, IntermediateStabilitySplitsTheText) {
  // Stable text is the leading run of parts with high stability: 0.95 qualifies, 0.5 ends the run,
  // and "three" lands in the unstable text in spite of its 0.99 because it follows an unstable
  // part.
  Feed({test::IntermediateResponse({{"one ", 0.95}, {"two ", 0.5}, {"three", 0.99}}, 5000,
                                   "event-7")});
  ASSERT_EQ(delegate_.intermediates.size(), 1u);
  const RecognitionResult& result = delegate_.intermediates[0];
  EXPECT_EQ(result.text, "one two three");
  EXPECT_EQ(result.stable_text, "one ");
  EXPECT_EQ(result.unstable_text, "two three");
  EXPECT_EQ(result.event_text, "event-7");
  EXPECT_EQ(result.event_value, 1.0f);

  // A part without stability counts as unstable.
  Feed({test::IntermediateResponse({{"a", -1}, {"b", 0.99}})});
  ASSERT_EQ(delegate_.intermediates.size(), 2u);
  EXPECT_EQ(delegate_.intermediates[1].stable_text, "");
  EXPECT_EQ(delegate_.intermediates[1].unstable_text, "ab");
}

TEST_F(ResponseHandlerTest, FinalCarriesEventIdAndLanguageConfidence) {
  Feed({test::FinalResponse("turn on the light", 0, "event-9", 0.25f)});
  ASSERT_EQ(delegate_.finals.size(), 1u);
  EXPECT_EQ(delegate_.finals[0].text, "turn on the light");
  EXPECT_EQ(delegate_.finals[0].event_text, "event-9");
  EXPECT_EQ(delegate_.finals[0].event_value, 0.25f);

  // A handler delivers a single final, so the second one needs a new handler. The delegate is not
  // cleared, which puts the new result at index 1.
  handler_ = std::make_unique<ResponseHandler>(delegate_.GetWeakPtr(), env_.GetMockClock());
  base::test::ScopedLogCapture log(/*also_print=*/false);
  Feed({test::FinalResponse("")});
  ASSERT_EQ(delegate_.finals.size(), 2u);
  EXPECT_EQ(delegate_.finals[1].text, "");
  EXPECT_EQ(delegate_.finals[1].event_value, 1.0f);
  EXPECT_TRUE(log.Contains("FinalRecognition returned empty text"));
}

TEST_F(ResponseHandlerTest, TimepointsWaitForTheCompleteChunk) {
  // The second chunk marks the end of the data, but no audio has arrived yet, so there is neither
  // a partial nor a complete event and both timepoints stay pending.
  Feed({test::TtsResponse("", false, {0.5, 1, "hello"}),
        test::TtsResponse("", true, {1.25, 7, "world"})});
  EXPECT_EQ(delegate_.events(), (std::vector<std::string>{"message:0", "message:0"}));
  Feed({test::TtsResponse("xyz", true)});
  ASSERT_EQ(delegate_.tts.size(), 1u);
  EXPECT_EQ(delegate_.tts[0].audio, "xyz");
  ASSERT_EQ(delegate_.tts[0].timepoints.size(), 2u);
  // Timepoints come out in arrival order with the time multiplied by a million: 0.5 becomes 500000
  // and 1.25 becomes 1250000. The middle number 1 is kept, whereas 7 is turned into 0.
  EXPECT_EQ(delegate_.tts[0].timepoints[0], (TtsResult::Timepoint{500000, 1, "hello"}));
  EXPECT_EQ(delegate_.tts[0].timepoints[1], (TtsResult::Timepoint{1250000, 0, "world"}));
  // The pending state starts over after a complete chunk.
  Feed({test::TtsResponse("z", true)});
  ASSERT_EQ(delegate_.tts.size(), 2u);
  EXPECT_EQ(delegate_.tts[1].audio, "z");
  EXPECT_TRUE(delegate_.tts[1].timepoints.empty());
}

TEST_F(ResponseHandlerTest, AnAnswerPastItsCapEndsTheExchange) {
  // Answers up to the cap complete; the chunk that would pass it, audio or
  // timepoints, ends the exchange once, and nothing collected so far is delivered.
  const struct {
    const char* name;
    std::vector<SonderResponse> responses;
    std::vector<std::string> expected_tail;
  } cases[] = {
      {"exactly the cap", {test::TtsResponse(std::string(60, 'a'), false),
                           test::TtsResponse(std::string(40, 'b'), true)},
       {"partial_tts", "message:0", "complete_tts:" + std::string(60, 'a') + std::string(40, 'b')}},
      {"audio past the cap", {test::TtsResponse(std::string(60, 'a'), false),
                              test::TtsResponse(std::string(41, 'b'), false),
                              test::TtsResponse("late", true)},
       {"message:0", "comm_error:RESOURCE_EXHAUSTED|The spoken answer is too large."}},
      {"timepoints past the cap", {test::TtsResponse("", false, {0.5, 1, std::string(100, 't')}),
                                   test::TtsResponse("x", true)},
       {"comm_error:RESOURCE_EXHAUSTED|The spoken answer is too large."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delegate_.Clear();
    // The third argument sets the cap to 100. Audio of 60 + 40 bytes reaches it exactly and
    // completes; 60 + 41 = 101 passes it, and the later chunk "late" adds no "message:0" because
    // the exchange has ended by then.
    handler_ = std::make_unique<ResponseHandler>(delegate_.GetWeakPtr(), env_.GetMockClock(), 100);
    const std::vector<std::string> events = Feed(c.responses);
    // Has to leave the test on failure: with fewer events than the tail, the subtraction below
    // would step in front of begin().
    ASSERT_GE(events.size(), c.expected_tail.size());
    EXPECT_EQ(std::vector<std::string>(events.end() - c.expected_tail.size(), events.end()),
              c.expected_tail);
    // The prefix test on the last tail entry decides between one error and none. Counting over all
    // events also finds a repeated error in front of the compared tail.
    EXPECT_EQ(delegate_.Count("comm_error:RESOURCE_EXHAUSTED|The spoken answer is too large."),
              c.expected_tail.back().rfind("comm_error", 0) == 0 ? 1 : 0);
  }
}

TEST_F(ResponseHandlerTest, HeartbeatDrift) {
  const int64_t now_ms = env_.GetMockClock()->Now().ToUnixMillis();
  struct Case {
    int64_t timestamp_ms;
    std::string expected;
  };
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  // The order of the cases counts, as one handler sees them all and each drift is the current
  // offset (now minus timestamp) less the previous one: 520 - 500 = 20. For kMin the offset
  // saturates at kMax, giving kMax - 520. For kMax the offset is far below zero, and subtracting
  // the previous kMax sticks at kMin. The last step goes the other way and sticks at kMax.
  const std::vector<Case> cases = {
      // The first drift is the whole offset.
      {now_ms - 500, ", drift_ms: 500"},
      {now_ms - 520, ", drift_ms: 20"},
      // Extreme timestamps saturate instead of overflowing.
      {kMin, ", drift_ms: " + std::to_string(kMax - 520)},
      {kMax, ", drift_ms: " + std::to_string(kMin)},
      {kMin, ", drift_ms: " + std::to_string(kMax)},
  };
  int seq = 1;
  for (const Case& c : cases) {
    base::test::ScopedLogCapture log(/*also_print=*/false);
    Feed({test::HeartbeatResponse(seq, c.timestamp_ms)});
    EXPECT_TRUE(log.Contains("Sonder Response: heartbeat, seq #" + std::to_string(seq) +
                             ", timestamp_ms: " + std::to_string(c.timestamp_ms) + c.expected))
        << c.timestamp_ms;
    ++seq;
  }
  EXPECT_FALSE(handler_->is_done());
}

TEST_F(ResponseHandlerTest, UnknownStatusKeepsTheHandlerActive) {
  // Status 7 is not a value the schema knows; it arrives only as bytes.
  const std::string bytes("\x08\x07", 2);
  // In the protobuf wire format 08 is the tag of field 1 as a varint and 07 is its value. The
  // bytes parse, so the call returns true although the status is unknown, and the later final is
  // still delivered.
  EXPECT_TRUE(handler_->HandleSerializedResponse(bytes.data(), bytes.size()));
  env_.RunUntilIdle();
  EXPECT_FALSE(handler_->is_done());
  Feed({test::FinalResponse("still here")});
  EXPECT_EQ(delegate_.finals.size(), 1u);
}

TEST_F(ResponseHandlerTest, DestroyedDelegateReceivesNothing) {
  auto delegate = std::make_unique<RecordingDelegate>();
  ResponseHandler handler(delegate->GetWeakPtr(), env_.GetMockClock());
  handler.HandleResponse(test::FinalResponse("gone"));
  handler.HandleResponse(test::StatusResponse(sonder::SONDER_STATUS_DONE_SUCCESS));
  handler.NotifyOnConnectionClosed();
  // The callbacks of the three calls above are already queued at this point, so the test covers
  // the weak pointer they are bound to, not a check made when they are posted.
  delegate.reset();
  env_.RunUntilIdle();  // Must not touch the destroyed delegate.
  EXPECT_TRUE(handler.is_done());
}

TEST_F(ResponseHandlerTest, CommunicationErrorAndConnectionClosedOnce) {
  // The first error ends the exchange, so the second is dropped. The closed notification is not
  // held back by the done state and follows its own once-only rule.
  handler_->HandleCommunicationError("UNAVAILABLE", "down");
  handler_->HandleCommunicationError("UNAVAILABLE", "again");
  handler_->NotifyOnConnectionClosed();
  handler_->NotifyOnConnectionClosed();
  env_.RunUntilIdle();
  EXPECT_EQ(delegate_.events(),
            (std::vector<std::string>{"comm_error:UNAVAILABLE|down", "closed"}));
}

TEST_F(ResponseHandlerTest, StopMakesItDone) {
  base::test::ScopedLogCapture log(/*also_print=*/false);
  handler_->Stop();
  handler_->Stop();
  EXPECT_EQ(log.CountContaining("Stopping ResponseHandler"), 1);
  // After Stop not even the raw "message:0" event is recorded.
  EXPECT_TRUE(Feed({test::FinalResponse("x")}).empty());
}

TEST_F(ResponseHandlerTest, MalformedBytesNeverCrash) {
  // Valid responses of every kind, then truncated and randomly damaged copies.
  std::vector<std::string> seeds;
  for (const SonderResponse& r :
       {test::FinalResponse("final", 9, "e", 0.5f),
        test::IntermediateResponse({{"a", 0.95}, {"b", 0.1}}), test::TtsResponse("abc", true, {1e300, 2, "t"}),
        test::HeartbeatResponse(1, std::numeric_limits<int64_t>::min()),
        test::OutputResponse({"x.Y"}), test::DecisionResponse(false, "d"),
        test::EndpointerResponse(3)}) {
    seeds.push_back(r.SerializeAsString());
  }
  std::mt19937 random(1234);
  base::test::ScopedLogCapture log(/*also_print=*/false);
  int refused = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = seeds[round % seeds.size()];
    if (round % 3 == 0) {
      // The + 1 lets the new length range from 0 to the full size, so both empty input and an
      // intact copy are possible.
      bytes.resize(random() % (bytes.size() + 1));
    } else {
      const int flips = 1 + random() % 4;
      for (int i = 0; i < flips && !bytes.empty(); ++i) {
        bytes[random() % bytes.size()] = static_cast<char>(random());
      }
    }
    // Damage can turn a response into a final or a terminal status, after which later input would
    // be dropped; regular replacement keeps the handler receptive.
    if (round % 50 == 0) {
      handler_ = std::make_unique<ResponseHandler>(delegate_.GetWeakPtr(), env_.GetMockClock());
    }
    if (!handler_->HandleSerializedResponse(bytes.data(), bytes.size())) ++refused;
    // The queue is drained less often than handlers are replaced, so queued callbacks can run
    // after the handler that posted them is gone.
    if (round % 100 == 0) env_.RunUntilIdle();
  }
  env_.RunUntilIdle();
  // Shows that the damage was real: had every input been accepted, the loop would have proved
  // little.
  EXPECT_GT(refused, 0);

  const std::string oversized(ResponseHandler::kMaxSerializedResponseBytes + 1, '\0');
  EXPECT_FALSE(handler_->HandleSerializedResponse(oversized.data(), oversized.size()));
}

TEST_F(ResponseHandlerTest, PersonalDataOnlyUnderTheSwitch) {
  for (bool pii : {false, true}) {
    SCOPED_TRACE(pii);
    SetPiiLoggingEnabled(pii);
    handler_ = std::make_unique<ResponseHandler>(delegate_.GetWeakPtr(), env_.GetMockClock());
    base::test::ScopedLogCapture log(/*also_print=*/false);
    SonderResponse intermediate = test::IntermediateResponse({{"private ", 0.95}, {"words", 0.1}});
    intermediate.add_debug_lines("debug-detail");
    Feed({intermediate, test::FinalResponse("private words")});
    EXPECT_EQ(log.Contains("SonderDBG: debug-detail"), pii);
    EXPECT_EQ(log.Contains("Intermediate Recognition: 'private words', 'private ', 'words'"), pii);
    EXPECT_EQ(log.Contains("FinalRecognition: 'private words'"), pii);
  }
  // The switch is not part of the fixture, so it is turned off again for later tests in the
  // process. The checks above are EXPECTs, which do not leave the function on failure, so this
  // line is still reached.
  SetPiiLoggingEnabled(false);
}

}  // namespace
}  // namespace vocari
