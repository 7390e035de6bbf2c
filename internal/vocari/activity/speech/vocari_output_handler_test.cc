// The output handler over the real action processor, action queue, TTS queue,
// resource manager and audio output manager (scripted platform output), on mock time.
#include "internal/vocari/activity/speech/vocari_output_handler.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "contrib/platform/file_provider.h"
#include "internal/vocari/action/action_processor.h"
#include "internal/vocari/action/tts/tts_queue.h"
#include "internal/vocari/activity/speech/testing/speech_turn_test_support.h"
#include "internal/vocari/audio_output/testing/fake_audio_output.h"
#include "internal/vocari/monitoring/monitoring_event.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/mic_args.pb.h"
#include "shared/proto/request_logging_params.pb.h"
#include "shared/proto/tts_args.pb.h"
#include "shared/proto/typed_value.h"

namespace vocari_client {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Event = monitoring::SpeechProcessorEvent;
using speech::sonder::VocariOutput;

// An operation scripted with this value has no result of its own: its queue keeps running until
// the test calls module_.Release() with one.
constexpr int32_t kHold = test::ScriptedModule::kHold;

// One interaction of a delta, in short form. The defaults leave parts out: an empty name gives no
// client operation, a mic_behavior of 0 no mic argument, and an invalid_reason of -1 no
// invalid-request response. The last default can't be 0, because 0 is itself a reason that a case
// below sends.
struct Op {
  Op(std::string name, std::vector<std::string> texts = {}, int mic_behavior = 0,
     int reopen_type = 0, int invalid_reason = -1)
      : name(std::move(name)), texts(std::move(texts)), mic_behavior(mic_behavior),
        reopen_type(reopen_type), invalid_reason(invalid_reason) {}
  std::string name;
  std::vector<std::string> texts;  // Speech output arguments.
  int mic_behavior;  // With a mic.UPDATE argument when not 0.
  // Read only when mic_behavior is not 0, because it is a field of the same argument; 0 leaves it
  // unset.
  int reopen_type;
  int invalid_reason;  // ResponseForInvalidRequest when 0 or more.
};

// Builds one output as the service would send it, with one interaction per Op in the given order.
// has_more set to false marks it as the last of the turn. Empty event_id and key are left out of
// the delta altogether instead of being sent as empty values.
VocariOutput Output(const std::vector<Op>& ops, bool has_more, const std::string& event_id = "",
                    const std::string& key = "") {
  VocariOutput output;
  vocari::api::ConversationDelta* delta = output.mutable_conversation_delta();
  // Ids start at 1 again in each output, so they are unique only within one delta.
  int32_t id = 1;
  for (const Op& op : ops) {
    vocari::api::Interaction* interaction = delta->add_interactions();
    interaction->set_interaction_id(id++);
    vocari::api::VocariInteraction* vocari = interaction->mutable_vocari_interaction();
    // Comes before the name check below, so an interaction can carry a reason without any
    // operation: {"", {}, 0, 0, 3} yields a response with reason 3 and no client_op.
    if (op.invalid_reason >= 0) {
      vocari->mutable_response_for_invalid_request()->set_reason(
          static_cast<vocari::api::ResponseForInvalidRequest::Reason>(op.invalid_reason));
    }
    if (op.name.empty())
      continue;
    vocari::api::ClientOp* client_op = vocari->mutable_client_op();
    client_op->set_name(op.name);
    // Each text becomes an argument entry of its own: {"A", "B"} makes one operation with two
    // entries, not two operations. Without texts the operation has no speech entry at all.
    for (const std::string& text : op.texts) {
      vocari::api::client_op::SpeechOutputArgs args;
      args.set_text(text);
      vocari::AppendTypedValue("speech_output_args", args, client_op->mutable_args()->mutable_entries());
    }
    if (op.mic_behavior) {
      vocari::api::client_op::MicBehaviorArgs mic;
      mic.set_mic_behavior(static_cast<vocari::api::client_op::MicBehaviorArgs::MicBehavior>(op.mic_behavior));
      if (op.reopen_type)
        mic.set_mic_reopen_type(
            static_cast<vocari::api::client_op::MicBehaviorArgs::MicReopenType>(op.reopen_type));
      vocari::AppendTypedValue("mic_behavior_args", mic, client_op->mutable_args()->mutable_entries());
    }
  }
  // The event id travels as a typed conversation parameter, while the key set further down is a
  // plain field of the delta.
  if (!event_id.empty()) {
    vocari::api::params::RequestLoggingParams params;
    params.set_event_id(event_id);
    vocari::AppendTypedValue("vcri.request.logging.params", params,
                             delta->mutable_conversation_params()->mutable_entries());
  }
  if (!key.empty())
    delta->set_conversation_key(key);
  output.set_has_more_output(has_more);
  return output;
}

class VocariOutputHandlerTest : public ::testing::Test {
 protected:
  // The queue gets the same activity id that MakeHandler() gives the handler as its interaction
  // name.
  VocariOutputHandlerTest() {
    turn_.action_processor->RegisterModule(&module_);
    tts_queue_ = TtsQueue::Create(turn_.tts_queue_cache.get(), "activity-1");
  }
  // The handler borrows the queue, so it is destroyed first. Resetting it here also matters for
  // its callbacks: they point to done_ and errors_, which are declared after handler_ and would
  // otherwise be destroyed before it.
  ~VocariOutputHandlerTest() override {
    handler_.reset();
    tts_queue_.reset();
    turn_.Settle();
  }

  // A second call replaces the handler, which gives each case of a table test fresh flags and
  // unused one-shot callbacks. It does not reset done_, errors_ or the log, and the handlers of
  // one test share tts_queue_; the loops clear what they check.
  void MakeHandler(bool with_tts = true, bool error_tts = true) {
    handler_ = std::make_unique<VocariOutputHandler>(
        "activity-1", &turn_.runtime, turn_.resource_manager.get(), turn_.action_processor.get(),
        turn_.audio_output_manager.get(), with_tts ? tts_queue_.get() : nullptr, error_tts,
        base::BindOnce([](int* done) { ++*done; }, &done_),
        base::BindOnce([](std::vector<bool>* errors, bool report) { errors->push_back(report); },
                       &errors_));
  }

  // Hands over the output and runs the tasks that are ready. On return the output's queue has
  // therefore ended, unless it holds a "test.HOLD" operation or waits behind one.
  void Deliver(const VocariOutput& output, const std::string& user = "user-1") {
    handler_->OnVocariOutput(output, user);
    env_.RunUntilIdle();
  }

  // Declared first, so that it is built before and destroyed after everything that posts tasks;
  // turn_ takes its address.
  base::test::TaskEnvironment env_{base::test::TaskEnvironment::TimeSource::MOCK_TIME};
  base::test::ScopedLogCapture log_{false};
  test::TurnEnvironment turn_{&env_};
  // Maps each operation name to the result it gives. The module records what ran in executed as
  // name, user id, event id and activity id, joined by "|".
  test::ScriptedModule module_{{{"test.OK", OK},
                                {"test.HOLD", kHold},
                                {"tts.OUTPUT", OK},
                                {"mic.UPDATE", OK},
                                {"client.RECONNECT", OK},
                                {"test.IGNORE", IGNORE},
                                {"test.UNIMPLEMENTED", UNIMPLEMENTED},
                                {"test.CANCELLED", CANCELLED},
                                {"test.INTERNAL", INTERNAL_ERROR},
                                {"test.UNKNOWN", UNKNOWN_ERROR}}};
  std::unique_ptr<TtsQueue> tts_queue_;
  std::unique_ptr<VocariOutputHandler> handler_;
  // A counter and not a flag, so that a second run of the done callback would show up as 2.
  int done_ = 0;
  // The report_error value of each error callback run, in order; its size tells how often the
  // callback ran.
  std::vector<bool> errors_;
};

// The first output holds its queue open while two more arrive. The event id is empty for the first
// action, becomes "event-2" with the second output, and stays so for the third, which brings none.
TEST_F(VocariOutputHandlerTest, OutputsWaitForTheRunningQueueAndIdsArePublishedOnceAtTheEnd) {
  MakeHandler();
  EXPECT_TRUE(handler_->IsDone());  // Nothing handled yet.
  Deliver(Output({{"test.HOLD"}}, true, "", "key-1"));
  Deliver(Output({{"test.OK"}}, true, "event-2", "key-2"));
  Deliver(Output({{"test.OK"}}, false));
  // Already true while the first queue still runs: it depends on the last output having arrived,
  // not on it having been handled.
  EXPECT_TRUE(handler_->HasReceivedAllVocariOutput());
  // The second output waits for the first queue.
  EXPECT_THAT(module_.executed, ElementsAre("test.HOLD|user-1||activity-1"));
  EXPECT_FALSE(handler_->IsDone());
  EXPECT_EQ(done_, 0);
  // One release is enough for the rest: the end of the held queue starts the second output, and
  // the end of that one starts the third.
  module_.Release(OK);
  env_.RunUntilIdle();
  EXPECT_THAT(module_.executed,
              ElementsAre("test.HOLD|user-1||activity-1", "test.OK|user-1|event-2|activity-1",
                          "test.OK|user-1|event-2|activity-1"));
  EXPECT_EQ(done_, 1);
  EXPECT_TRUE(errors_.empty());
  const std::vector<test::SeenEvent> events = turn_.TakeEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].source, "VocariOutputHandler");
  EXPECT_EQ(events[0].type, Event::EVENT_ID);
  EXPECT_EQ(events[0].text, "event-2");
  // The first key of the turn is the one published: "key-2" of the second output does not replace
  // it, whereas the event id above came from the second output.
  EXPECT_EQ(events[1].type, Event::CONVERSATION_KEY);
  EXPECT_EQ(events[1].text, "key-1");
  EXPECT_TRUE(log_.Contains("Switch to next VocariOutput if ready { vocari_output_queue_.size(): 3"));
}

// UNIMPLEMENTED and IGNORE count as success. CANCELLED alone runs the error callback with false,
// so no clip is asked for, but a real failure beside it wins: CANCELLED with UNKNOWN_ERROR gives
// true. One failure is enough even when another action of the output succeeds.
TEST_F(VocariOutputHandlerTest, ActionResultsDecideSuccessOrTheErrorCallback) {
  struct Case {
    std::vector<std::string> ops;
    std::vector<bool> errors;
    const char* line;
  };
  const Case cases[] = {
      {{"test.UNIMPLEMENTED", "test.IGNORE", "test.OK"}, {}, "Ignoring kUnimplemented action error!"},
      {{"test.CANCELLED"}, {false}, "Skipping TTS due to kCancelled result from an action"},
      {{"test.CANCELLED", "test.UNKNOWN"}, {true}, "Reporting error due to failed action(s)"},
      {{"test.INTERNAL", "test.OK"}, {true}, "Reporting error due to failed action(s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ops[0]);
    done_ = 0;
    errors_.clear();
    log_.Clear();
    MakeHandler();
    std::vector<Op> ops;
    for (const std::string& name : c.ops)
      ops.push_back(Op{name});
    Deliver(Output(ops, false));
    EXPECT_EQ(errors_, c.errors);
    EXPECT_TRUE(log_.Contains(c.line));
    // A failed output is not passed: the handler is done only on success.
    EXPECT_EQ(done_, c.errors.empty() ? 1 : 0);
  }
}

// The second output holds only "test.OK", so the second failure can come only from the first
// output being run again.
TEST_F(VocariOutputHandlerTest, TheErrorCallbackRunsOnce) {
  MakeHandler();
  Deliver(Output({{"test.INTERNAL"}}, true));
  EXPECT_EQ(errors_, std::vector<bool>{true});
  // Nothing cancelled the handler: the next output retries the failed one, which
  // fails again without a second report.
  Deliver(Output({{"test.OK"}}, false));
  EXPECT_EQ(errors_, std::vector<bool>{true});
  EXPECT_TRUE(log_.Contains("Received error, but error callback already called"));
}

// The texts of all speech operations in one output are joined into a single event, each followed
// by a newline. The second output has an operation without text and so publishes no event, yet it
// still counts as an expected chunk.
TEST_F(VocariOutputHandlerTest, SpokenTextAndExpectedTtsCounts) {
  MakeHandler();
  Deliver(Output({{"tts.OUTPUT", {"A", "B"}}, {"test.OK"}, {"tts.OUTPUT", {"C"}}}, true));
  Deliver(Output({{"tts.OUTPUT"}}, false));
  const std::vector<test::SeenEvent> events = turn_.TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, Event::VOCARI_OUTPUT_RECEIVED);
  EXPECT_EQ(events[0].text, "A\nB\nC\n");
  EXPECT_TRUE(log_.Contains("Received TTS message text '[Redacted PII]'"));
  // Three chunks were announced, the last output made the total final.
  for (int i = 0; i < 2; ++i) {
    tts_queue_->Push("chunk");
    EXPECT_FALSE(tts_queue_->IsAllTtsReceived());
  }
  tts_queue_->Push("chunk");
  EXPECT_TRUE(tts_queue_->IsAllTtsReceived());
  EXPECT_EQ(done_, 1);
}

// Both operations are counted as discarded, with or without text. Discarding them is no failure,
// so the turn still ends normally.
TEST_F(VocariOutputHandlerTest, TtsOperationsWithoutQueueAreDiscarded) {
  MakeHandler(/*with_tts=*/false);
  Deliver(Output({{"tts.OUTPUT", {"hi"}}, {"tts.OUTPUT"}}, false));
  EXPECT_TRUE(log_.Contains("TTS not allowed for this interaction, discarding 2 TTS messages"));
  EXPECT_EQ(done_, 1);
}

// In these cases a mic_behavior of 1 ends as REOPEN_MAGIC_MIC with reopen_type 2, and as
// REOPEN_MIC with 1 or with the type unset. Reason 3 sets the timeout flag and reason 1 the
// mistrigger flag; both can be set by one output, and reasons 0 and 2 set neither.
TEST_F(VocariOutputHandlerTest, ActionResolutionAndInvalidRequestFlags) {
  struct Case {
    const char* name;
    std::vector<std::vector<Op>> outputs;
    ActionResolution resolution;
    bool timeout;
    bool mistriggered;
    const char* line;
  };
  const Case cases[] = {
      {"magic mic", {{{"mic.UPDATE", {}, 1, 2}}}, ActionResolution::REOPEN_MAGIC_MIC, false, false, ""},
      {"reopen", {{{"mic.UPDATE", {}, 1, 1}}}, ActionResolution::REOPEN_MIC, false, false, ""},
      {"reconnect", {{{"client.RECONNECT"}}}, ActionResolution::RECONNECT, false, false, ""},
      {"mute by voice keeps the earlier value",
       {{{"client.RECONNECT"}}, {{"mic.UPDATE", {}, 2}, {"client.RECONNECT"}}},
       ActionResolution::RECONNECT, false, false, "Mic Mute by voice is no longer supported"},
      {"a later plain output does not reset",
       {{{"mic.UPDATE", {}, 1}}, {{"test.OK"}}}, ActionResolution::REOPEN_MIC, false, false, ""},
      {"timeout", {{{"", {}, 0, 0, 3}}}, ActionResolution::COMPLETE_TURN, true, false, ""},
      {"mistrigger and timeout", {{{"", {}, 0, 0, 1}, {"test.OK", {}, 0, 0, 3}}},
       ActionResolution::COMPLETE_TURN, true, true, ""},
      {"other reasons", {{{"", {}, 0, 0, 2}, {"test.OK", {}, 0, 0, 0}}},
       ActionResolution::COMPLETE_TURN, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    done_ = 0;
    MakeHandler();
    // Only the last output of a case is sent with has_more false: with two outputs, i = 0 gives 1
    // < 2 and i = 1 gives 2 < 2.
    for (size_t i = 0; i < c.outputs.size(); ++i)
      Deliver(Output(c.outputs[i], i + 1 < c.outputs.size()));
    EXPECT_EQ(handler_->GetActionResolution(), c.resolution);
    EXPECT_EQ(handler_->HasHotwordTimeout(), c.timeout);
    EXPECT_EQ(handler_->HasHotwordMistriggered(), c.mistriggered);
    EXPECT_TRUE(log_.Contains(c.line));
    EXPECT_EQ(done_, 1);
  }
}

// An output without interactions still has to be passed, or the turn would never end: the index
// moves from 0 to 1 and the done callback runs.
TEST_F(VocariOutputHandlerTest, EmptyLastOutputFinishes) {
  MakeHandler();
  Deliver(Output({}, false));
  EXPECT_EQ(done_, 1);
  EXPECT_TRUE(handler_->HasVocariOutput());
  EXPECT_THAT(handler_->ToString(), ::testing::HasSubstr("current_vocari_output_idx: 1"));
  // Later outputs and cancels change nothing.
  handler_->Cancel(true);
  // The handler was done before Cancel(true), so neither a CANCELLED event nor an error clip
  // follows.
  EXPECT_THAT(turn_.TakeEventTypes(), IsEmpty());
}

// Cancels while an action is still held, so two things have to end before the handler is done: the
// interrupted queue and the clip. The test ends them one after the other and checks that done_
// stays 0 after the first.
TEST_F(VocariOutputHandlerTest, CancelPlaysTheClipOfTheConnectionStatus) {
  struct Case {
    net::ConnectionStatus status;
    int clip;
    const char* line;
  };
  const Case cases[] = {
      {net::ConnectionStatus::UNKNOWN, 1000, "Failed with a general speech recognition error"},
      {net::ConnectionStatus::WIFI_NOT_CONFIGURED, 1001,
       "Failed because device does not have wifi configured"},
      {net::ConnectionStatus::DISCONNECTED_FROM_WIFI, 1002,
       "Failed because device is not connected to the network"},
      {net::ConnectionStatus::DISCONNECTED_FROM_INTERNET, 1004,
       "Failed because device is not connected to internet"},
      {net::ConnectionStatus::WIFI_ERROR, 1003, "Failed because device failed to connect to wifi"},
      {net::ConnectionStatus::CONNECTING, 1005,
       "Failed because device is still connecting to internet"},
      {net::ConnectionStatus::CONNECTED, 1000, "Failed with a general speech recognition error"},
  };
  // Counts the output streams over the whole test, because the provider in turn_ is shared by all
  // cases and keeps its records: the third case plays and reads record 2.
  size_t output = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clip);
    turn_.checker.status = c.status;
    log_.Clear();
    done_ = 0;
    MakeHandler();
    Deliver(Output({{"test.HOLD"}}, true));
    handler_->Cancel(true);
    env_.RunUntilIdle();
    EXPECT_TRUE(log_.Contains(c.line));
    ASSERT_FALSE(turn_.resource_manager->requested.empty());
    EXPECT_EQ(turn_.resource_manager->requested.back(), c.clip);
    EXPECT_THAT(turn_.TakeEventTypes(), ElementsAre(Event::RESPONDING_WITH_ERROR));
    EXPECT_FALSE(handler_->IsDone());  // The interrupted queue and the clip still run.
    // Ends the interrupted queue. The clip still plays, so the done callback has to wait.
    module_.Release(CANCELLED);
    env_.RunUntilIdle();
    EXPECT_EQ(done_, 0);
    turn_.PlayOut(output);
    const auto record = turn_.output_provider->records()[output++];
    EXPECT_EQ(record->type(), vocari::OutputStreamType::TTS);
    // The Opus clip was decoded to PCM by the manager's stream: a few thousand bytes.
    EXPECT_GT(record->bytes().size(), 4000u);
    EXPECT_TRUE(log_.Contains("Finished playing error TTS"));
    EXPECT_THAT(turn_.TakeEventTypes(), ElementsAre(Event::FINISHED_RESPONDING));
    EXPECT_EQ(done_, 1);
    // The same CANCELLED result would run the error callback in a handler that was not cancelled;
    // after Cancel() it is not reported.
    EXPECT_TRUE(errors_.empty());
  }
}

// Two groups of cases. Where a clip is allowed but can't be played, the responding and finished
// events still come as a pair. Where none is allowed, because of the report flag, the null queue
// or the disabled error TTS, only CANCELLED is published.
TEST_F(VocariOutputHandlerTest, CancelWithoutAPlayableClipFinishesAtOnce) {
  struct Case {
    const char* name;
    int status;
    bool missing;
    bool empty;
    bool with_tts;
    bool error_tts;
    bool report;
    std::vector<int32_t> events;
  };
  const Case cases[] = {
      {"status above 6", 7, false, false, true, true, true,
       {Event::RESPONDING_WITH_ERROR, Event::FINISHED_RESPONDING}},
      {"missing clip", 0, true, false, true, true, true,
       {Event::RESPONDING_WITH_ERROR, Event::FINISHED_RESPONDING}},
      {"empty clip", 0, false, true, true, true, true,
       {Event::RESPONDING_WITH_ERROR, Event::FINISHED_RESPONDING}},
      {"no report", 0, false, false, true, true, false, {Event::CANCELLED}},
      {"no TTS queue", 0, false, false, false, true, true, {Event::CANCELLED}},
      {"error TTS disabled", 0, false, false, true, false, true, {Event::CANCELLED}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    turn_.checker.status = static_cast<net::ConnectionStatus>(c.status);
    // Both lists are assigned in every round, which also clears what an earlier case put there.
    turn_.resource_manager->missing = c.missing ? std::vector<int>{1000} : std::vector<int>{};
    turn_.resource_manager->empty = c.empty ? std::vector<int>{1000} : std::vector<int>{};
    done_ = 0;
    MakeHandler(c.with_tts, c.error_tts);
    handler_->Cancel(c.report);
    EXPECT_EQ(turn_.TakeEventTypes(), c.events);
    // No task has run since Cancel(), so the done callback must have been called from within it.
    EXPECT_EQ(done_, 1);
    EXPECT_EQ(turn_.output_provider->output_count(), 0u);
    // No output was delivered in this case: cancelling alone makes both of these true.
    EXPECT_TRUE(handler_->HasVocariOutput());
    EXPECT_TRUE(handler_->HasReceivedAllVocariOutput());
    // Outputs after the cancel are ignored.
    Deliver(Output({{"test.OK"}}, false));
    EXPECT_THAT(module_.executed, IsEmpty());
  }
}

// The action finishes after the handler is gone. Its completion is bound to the handler's weak
// pointer and is dropped, so done_ stays 0 although the last output had arrived.
TEST_F(VocariOutputHandlerTest, DestructionDropsLateCompletions) {
  MakeHandler();
  Deliver(Output({{"test.HOLD"}}, false));
  handler_.reset();
  module_.Release(OK);
  env_.RunUntilIdle();
  EXPECT_EQ(done_, 0);
}

}  // namespace
}  // namespace vocari_client
