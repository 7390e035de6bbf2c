/*
 * Checks the exact event codes and JSON texts a host receives, by giving a bridge a C listener
 * that records each call and comparing the record with the expected list. The action module is
 * tested alone with made-up arguments, then through the real processor and queue, and a last test
 * with two threads checks which of them counts as inside a listener call. The C listeners take no
 * user pointer, so they reach the running test's data through globals that are set before the
 * first event and cleared at the end. Expected codes are written as plain numbers, so renumbering
 * an event constant fails here.
 */
#include "contrib/internal/kiln/event_delegate_bridge.h"

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/test/test_mock_time_task_runner.h"
#include "contrib/internal/kiln/proto/show_text_args.pb.h"
#include "contrib/internal/kiln/show_text_action.h"
#include "internal/vocari/action/action_processor.h"
#include "internal/vocari/action/action_queue.h"
#include "internal/vocari/config/action_context.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "shared/proto/conversation.pb.h"

namespace vocari_client {
namespace kiln {
namespace {

// One recorded listener call. The has_json member keeps a null text apart from an empty one:
// Null(14) and Json(14, "") are not equal, although both hold an empty string.
struct Event {
  int code;
  bool has_json;
  std::string json;
  bool operator==(const Event& other) const {
    return code == other.code && has_json == other.has_json && json == other.json;
  }
};

// Lets a failed comparison print the events readably, with "(null)" for a missing text.
std::ostream& operator<<(std::ostream& out, const Event& e) {
  return out << e.code << " " << (e.has_json ? e.json : "(null)");
}

Event Null(int code) { return Event{code, false, ""}; }
Event Json(int code, const std::string& json) { return Event{code, true, json}; }

// Points into the running fixture and is null between tests, so an event sent outside a test would
// not be recorded but dereference null.
std::vector<Event>* g_bridge_events = nullptr;

// A host listener as a C program writes it: records the event and frees the text
// (LeakSanitizer fails the test if a text was kept or not handed over).
extern "C" void RecordBridgeEvent(int event_code, char* json) {
  // Copies the text into the record before it is freed. The null test is needed because a
  // std::string must not be built from a null pointer.
  g_bridge_events->push_back(Event{event_code, json != nullptr, json ? json : ""});
  free(json);
}

// Each test gets a fresh record and a fresh bridge. The global is set in SetUp, before the test
// body can send anything.
class EventDelegateBridgeTest : public testing::Test {
 protected:
  void SetUp() override { g_bridge_events = &events_; }
  void TearDown() override { g_bridge_events = nullptr; }

  std::vector<Event> events_;
  EventDelegateBridge bridge_{&RecordBridgeEvent};
};

// The same track for each state, so one expected text serves the new-track, playing and paused
// events. The state is a plain number, which lets a test pass values such as 5 that the bridge
// does not handle.
vocari::MediaStatus Status(int32_t state) {
  vocari::MediaStatus status;
  status.state = state;
  status.track_type = 2;
  status.position_ms = 1500;
  status.metadata.artist = "Artist";
  status.metadata.title = "Title";
  status.metadata.duration_ms = 180000;
  return status;
}

TEST_F(EventDelegateBridgeTest, ListenerCallsBecomeEvents) {
  vocari::RecognitionResult result;
  // The quotes check that the text is escaped in the JSON.
  result.text = "what \"time\" is it";
  // Must not show up in any event: the bridge sends only the text member.
  result.stable_text = "ignored";
  // Keys are in byte order at both levels, and the doubles are expected without a fraction:
  // 180000, not 180000.0.
  const std::string media =
      R"({"metadata": {"artist": "Artist", "duration_ms": 180000, "title": "Title"},)"
      R"( "position_ms": 1500, "track_type": 2})";
  // Each row is one call and the full list of events it must cause, in order. An empty list means
  // the call must stay silent.
  const struct {
    const char* call;
    std::function<void(EventDelegateBridge*)> run;
    std::vector<Event> events;
  } cases[] = {
      {"start finished", [](EventDelegateBridge* b) { b->OnStartFinished(); }, {Null(0)}},
      {"turn started", [](EventDelegateBridge* b) { b->OnConversationTurnStarted(true); },
       {Null(1)}},
      {"resolution 0", [](EventDelegateBridge* b) { b->OnConversationTurnFinished(0); },
       {Json(9, R"({"with_follow_on_turn": false})")}},
      {"resolution 1", [](EventDelegateBridge* b) { b->OnConversationTurnFinished(1); },
       {Json(9, R"({"with_follow_on_turn": true})")}},
      {"resolution 2", [](EventDelegateBridge* b) { b->OnConversationTurnFinished(2); },
       {Null(2)}},
      {"resolution 3", [](EventDelegateBridge* b) { b->OnConversationTurnFinished(3); },
       {Json(9, R"({"with_follow_on_turn": false})")}},
      {"resolution 4", [](EventDelegateBridge* b) { b->OnConversationTurnFinished(4); },
       {Json(9, R"({"with_follow_on_turn": false})")}},
      {"resolution 5", [](EventDelegateBridge* b) { b->OnConversationTurnFinished(5); },
       {Null(8), Json(9, R"({"with_follow_on_turn": false})")}},
      {"resolution 6", [](EventDelegateBridge* b) { b->OnConversationTurnFinished(6); },
       {Null(12)}},
      {"resolution 7", [](EventDelegateBridge* b) { b->OnConversationTurnFinished(7); },
       {Null(8), Json(9, R"({"with_follow_on_turn": false})")}},
      {"resolution 9", [](EventDelegateBridge* b) { b->OnConversationTurnFinished(9); }, {}},
      {"resolution -1", [](EventDelegateBridge* b) { b->OnConversationTurnFinished(-1); }, {}},
      {"recognition 0",
       [&](EventDelegateBridge* b) { b->OnRecognitionStateChanged(0, result); }, {}},
      {"recognition 1",
       [&](EventDelegateBridge* b) { b->OnRecognitionStateChanged(1, result); }, {}},
      {"recognition 2",
       [&](EventDelegateBridge* b) { b->OnRecognitionStateChanged(2, result); }, {Null(3)}},
      {"recognition 3",
       [&](EventDelegateBridge* b) { b->OnRecognitionStateChanged(3, result); },
       {Json(5, R"({"text": "what \"time\" is it"})")}},
      {"responding", [](EventDelegateBridge* b) { b->OnRespondingStarted(false); },
       {Json(6, R"({"is_error_response": false})")}},
      {"error response", [](EventDelegateBridge* b) { b->OnRespondingStarted(true); },
       {Json(6, R"({"is_error_response": true})")}},
      {"responded", [](EventDelegateBridge* b) { b->OnRespondingFinished(); }, {Null(7)}},
      {"alarm rings", [](EventDelegateBridge* b) { b->OnAlarmStartedRinging(); },
       {Json(10, R"({"alert_type": 0})")}},
      {"alarm stops", [](EventDelegateBridge* b) { b->OnAlarmStoppedRinging(); },
       {Json(11, R"({"alert_type": 0})")}},
      {"timer rings", [](EventDelegateBridge* b) { b->OnTimerStartedRinging(); },
       {Json(10, R"({"alert_type": 1})")}},
      {"timer stops", [](EventDelegateBridge* b) { b->OnTimerStoppedRinging(); },
       {Json(11, R"({"alert_type": 1})")}},
      {"muted", [](EventDelegateBridge* b) { b->OnMicMutedChange(true); },
       {Json(13, R"({"is_muted": true})")}},
      {"unmuted", [](EventDelegateBridge* b) { b->OnMicMutedChange(false); },
       {Json(13, R"({"is_muted": false})")}},
      {"silent device slots",
       [](EventDelegateBridge* b) {
         // All eight slots run in one row, so a failure here shows the event's code but not which
         // slot sent it.
         b->OnSignedInStateChanged(true);
         b->OnNotificationSet();
         b->OnNotificationsCleared();
         b->OnHoldStarted();
         b->OnHoldEnded();
         b->OnTtsActivityStarted();
         b->OnTtsActivityFinished();
         b->OnStopTopInteractionRequested();
       },
       {}},
      {"media idle", [](EventDelegateBridge* b) { b->OnPlaybackStateChanged(Status(0)); },
       {Null(16)}},
      {"media new track", [](EventDelegateBridge* b) { b->OnPlaybackStateChanged(Status(1)); },
       {Json(17, media)}},
      {"media playing", [](EventDelegateBridge* b) { b->OnPlaybackStateChanged(Status(2)); },
       {Json(18, media)}},
      {"media paused", [](EventDelegateBridge* b) { b->OnPlaybackStateChanged(Status(3)); },
       {Json(19, media)}},
      {"media error", [](EventDelegateBridge* b) { b->OnPlaybackStateChanged(Status(4)); },
       {Null(20)}},
      {"media state 5", [](EventDelegateBridge* b) { b->OnPlaybackStateChanged(Status(5)); },
       {}},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, since all rows share the same check.
    SCOPED_TRACE(c.call);
    // The rows share one record and one bridge, so what the previous row left has to go first.
    events_.clear();
    c.run(&bridge_);
    // Compares whole lists, so an extra event, a missing one or a swapped pair fails; resolution 5
    // must give event 8 and then event 9.
    EXPECT_EQ(events_, c.events);
  }
}

// Covers the rules for leaving members out: empty strings one by one, and the position together
// with the duration.
TEST_F(EventDelegateBridgeTest, MediaObjectOmitsEmptyMembers) {
  vocari::MediaStatus status;
  status.state = 2;
  status.track_type = 1;
  status.position_ms = 777;  // Left out with a zero duration.
  status.metadata.artist = "A";
  status.metadata.title = "T";
  EXPECT_EQ(EventDelegateBridge::BuildMediaJson(status),
            R"({"metadata": {"artist": "A", "title": "T"}, "track_type": 1})");
  // The smallest possible text: the metadata object and the track type are written even when there
  // is nothing to tell.
  EXPECT_EQ(EventDelegateBridge::BuildMediaJson(vocari::MediaStatus()),
            R"({"metadata": {}, "track_type": 0})");
  status.metadata.album = "Al";
  status.metadata.album_art = "https://x.invalid/a.png";
  // 2^40 does not fit in 32 bits, so this fails if the duration is ever narrowed to an int, or
  // written with an exponent.
  status.metadata.duration_ms = int64_t{1} << 40;
  // A zero position is still written, because the duration alone decides.
  status.position_ms = 0;
  EXPECT_EQ(EventDelegateBridge::BuildMediaJson(status),
            R"({"metadata": {"album": "Al", "album_art": "https://x.invalid/a.png",)"
            R"( "artist": "A", "duration_ms": 1099511627776, "title": "T"},)"
            R"( "position_ms": 0, "track_type": 1})");
}

TEST_F(EventDelegateBridgeTest, DeviceActionPayloadArrivesUnchanged) {
  KilnDeviceActionHandler handler(&bridge_);
  EXPECT_EQ(handler.GetHandlerContext(), "");
  // One text that is not JSON, one with escaped quotes and one empty, to show that the payload is
  // neither parsed nor rewritten.
  for (const std::string& payload :
       {std::string("not json {"), std::string(R"({"say": "\"quoted\""})"), std::string()}) {
    events_.clear();
    handler.HandleDeviceAction(payload);
    // For the empty payload this expects an empty text and not a null one.
    EXPECT_EQ(events_, std::vector<Event>{Json(14, payload)});
  }
}

// Goes through a path without a text, two that would build one, and the device-action handler.
// Beyond the empty record, the point is that none of them calls the null pointer.
TEST_F(EventDelegateBridgeTest, NoListenerSendsNothing) {
  EventDelegateBridge silent(nullptr);
  silent.OnStartFinished();
  silent.OnRecognitionStateChanged(3, vocari::RecognitionResult());
  silent.OnPlaybackStateChanged(Status(2));
  KilnDeviceActionHandler(&silent).HandleDeviceAction("x");
  EXPECT_TRUE(events_.empty());
}

// A context whose only argument is |bytes| under |key| with |type_name|.
class ArgContext : public ActionContext {
 public:
  ArgContext(std::string key, std::string type_name, std::string bytes)
      : key_(std::move(key)), type_name_(std::move(type_name)), bytes_(std::move(bytes)) {}
  bool GetArg(const std::string& key, const std::string& type_name,
              std::string* bytes) const override {
    // Both key and type must match, so the rows that create an action also prove which type name
    // the bridge asks for.
    if (key != key_ || type_name != type_name_) return false;
    *bytes = bytes_;
    return true;
  }

 private:
  const std::string key_;
  const std::string type_name_;
  const std::string bytes_;
};

// Builds serialized arguments in which each field can be left unset: a null text, a negative kind
// and a false flag are not written at all. That is how a message without a text is made.
std::string Args(const char* text, int kind = -1, bool set_flag = false) {
  vocari::api::client_op::ShowTextArgs args;
  if (text) args.set_text(text);
  // Takes only kinds the enum knows; the unknown kind 7 is appended as raw bytes in the test
  // instead.
  if (kind >= 0) args.set_kind(static_cast<vocari::api::client_op::ShowTextArgs::Kind>(kind));
  if (set_flag) args.set_flag(true);
  return args.SerializeAsString();
}

// Checks what the module declares about itself, then which arguments give an action and what that
// action sends.
TEST_F(EventDelegateBridgeTest, ShowTextModule) {
  EXPECT_EQ(bridge_.GetName(), "kiln_delegate");
  EXPECT_TRUE(bridge_.GetModuleContexts().empty());
  const std::vector<ActionDescriptor> actions = bridge_.GetSupportedActions();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].action_name, "ui.SHOW_TEXT");
  EXPECT_EQ(actions[0].version, 1);
  EXPECT_EQ(actions[0].param_type_name, "");
  EXPECT_EQ(actions[0].param_value, "");
  EXPECT_FALSE(actions[0].supported_execution);

  const std::string type = "vocari.api.client_op.ShowTextArgs";
  const std::string hello = Args("hello");
  // A kind above 3 stays an unknown field: field 2, varint 7.
  const std::string kind_seven = hello + std::string("\x10\x07", 2);
  // The first rows are refused for one reason each: the name, the key, bytes that don't parse, or
  // no text. Three bytes of the serialized "hello" can't hold its five letters, so the cut row
  // fails in parsing. The remaining rows vary kind and flag, which must not matter.
  const struct {
    const char* description;
    const char* action_name;
    const char* key;
    std::string bytes;
    bool creates;
  } cases[] = {
      {"another action", "ui.SHOW_CARD", "show_text_args", hello, false},
      {"no argument", "ui.SHOW_TEXT", "other_key", hello, false},
      {"truncated bytes", "ui.SHOW_TEXT", "show_text_args", hello.substr(0, 3), false},
      {"garbage bytes", "ui.SHOW_TEXT", "show_text_args", std::string("\xff\xff\xff\x0f", 4),
       false},
      {"only kind", "ui.SHOW_TEXT", "show_text_args", Args(nullptr, 2), false},
      {"only flag", "ui.SHOW_TEXT", "show_text_args", Args(nullptr, -1, true), false},
      {"hello", "ui.SHOW_TEXT", "show_text_args", hello, true},
      {"kind 2", "ui.SHOW_TEXT", "show_text_args", Args("hello", 2), true},
      {"kind 7", "ui.SHOW_TEXT", "show_text_args", kind_seven, true},
      {"flag", "ui.SHOW_TEXT", "show_text_args", Args("hello", -1, true), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    events_.clear();
    ArgContext context(c.key, type, c.bytes);
    std::unique_ptr<Action> action = bridge_.CreateAction(c.action_name, context);
    ASSERT_EQ(action != nullptr, c.creates);
    // A refused row is finished once the null has been checked.
    if (!action) continue;
    // The callback below holds a plain pointer to this list, so the list has to outlive the
    // action's run.
    std::vector<ActionResult> results;
    action->Execute(base::BindRepeating(
        [](std::vector<ActionResult>* out, const ActionResult& r) { out->push_back(r); },
        &results));
    // Reported before Execute returned.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].status, 0);
    EXPECT_EQ(results[0].message, "");
    // The same text for every accepted row: "type" stays 0 whether the kind is unset, 2 or 7.
    EXPECT_EQ(events_, std::vector<Event>{Json(15, R"({"text": "hello", "type": 0})")});
  }
}

// The module as the service reaches it: a response whose one client operation is
// "ui.SHOW_TEXT" with packed arguments, through the real processor and queue.
TEST_F(EventDelegateBridgeTest, ShowTextFromAResponseThroughTheProcessorAndQueue) {
  auto runner = base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  // Makes the mock runner the thread's current one. It comes before the processor and queue are
  // created, so tasks they post to the current runner wait for RunUntilIdle.
  base::TestMockTimeTaskRunner::ScopedContext context(runner);
  monitoring::MetricsManager metrics;
  std::unique_ptr<ActionProcessor> processor = ActionProcessor::Create(&metrics);
  // The processor is given a plain pointer to the fixture's bridge, which outlives this local
  // processor.
  processor->RegisterModule(&bridge_);

  vocari::api::ConversationDelta delta;
  vocari::api::Interaction* interaction = delta.add_interactions();
  interaction->set_interaction_id(7);
  vocari::api::ClientOp* op = interaction->mutable_vocari_interaction()->mutable_client_op();
  op->set_name("ui.SHOW_TEXT");
  vocari::api::ProtobufMapEntry* entry = op->mutable_args()->add_entries();
  entry->set_key("show_text_args");
  // Has to be the type name the bridge asks for, or the arguments are not found and no action is
  // created.
  entry->mutable_value()->set_type_name("vocari.api.client_op.ShowTextArgs");
  // Kind 2 and the flag are set on purpose: the event expected at the end shows neither.
  entry->mutable_value()->set_value(Args("hello", 2, true));

  base::scoped_refptr<ActionQueue> queue = ActionQueue::Create(delta);
  // Fills the queue with the actions made from the response; they are run by Start further down.
  processor->ProcessInteractions(delta, "source", "extra", "activity", queue.get());
  std::vector<ActionResult> results;
  // Tells a callback that came with no results from one that never came.
  bool done = false;
  queue->Start(base::BindOnce(
      [](std::vector<ActionResult>* out, bool* done, const std::vector<ActionResult>& r) {
        *out = r;
        *done = true;
      },
      &results, &done));
  // Runs the posted tasks on this thread, so no waiting or locking is needed before the checks.
  runner->RunUntilIdle();

  // Stops the test here on failure, because the lines below read the first result.
  ASSERT_TRUE(done);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, OK);
  EXPECT_EQ(events_, std::vector<Event>{Json(15, R"({"text": "hello", "type": 0})")});
}

// A listener that notes, per event, whether its thread counts as inside a listener
// call, and holds its first call until the test lets it go.
struct HeldListener {
  std::mutex lock;
  std::condition_variable changed;
  bool holding = false;
  bool released = false;
  std::vector<std::pair<int, bool>> seen;
};

// Set before the library thread starts and cleared after it is joined, so the pointer itself needs
// no lock.
HeldListener* g_held = nullptr;

extern "C" void HoldFirstEvent(int event_code, char* json) {
  free(json);
  std::unique_lock<std::mutex> hold(g_held->lock);
  g_held->seen.emplace_back(event_code, EventDelegateBridge::InListenerCall());
  // The list already contains this call, so only the first event goes on to wait; the later ones
  // return at once.
  if (g_held->seen.size() > 1) return;
  g_held->holding = true;
  g_held->changed.notify_all();
  // Waiting gives up the lock, which lets the test thread take it and set released. The 20 seconds
  // keep a broken test from hanging for ever.
  g_held->changed.wait_for(hold, std::chrono::seconds(20), [] { return g_held->released; });
}

// vocari_free and vocari_start are refused inside the listener on whichever library
// thread calls it: the service's operations (events 14 and 15) come on the activity
// thread, media events on a thread of their own. Another thread, the host's, is not
// inside a listener call meanwhile and may still free.
TEST(EventDelegateBridgeThreadTest, AListenerCallMarksOnlyTheThreadItRunsOn) {
  HeldListener held;
  g_held = &held;
  EventDelegateBridge bridge(&HoldFirstEvent);
  // Sends three events from one thread through three different paths: the handler gives 14, the
  // action 15 and the idle state 16.
  std::thread library_thread([&bridge] {
    KilnDeviceActionHandler(&bridge).HandleDeviceAction("{}");
    ShowTextAction("hello", &bridge).Execute(base::BindRepeating([](const ActionResult&) {}));
    bridge.OnPlaybackStateChanged(Status(vocari::IDLE));
  });
  bool holding;
  {
    std::unique_lock<std::mutex> hold(held.lock);
    // The condition is tested before sleeping, so it doesn't matter if the listener was entered
    // before this wait began. The result is kept and checked later, because leaving the test with
    // the thread still unjoined would end the whole process.
    holding = held.changed.wait_for(hold, std::chrono::seconds(20),
                                    [&held] { return held.holding; });
  }
  // Asked while the library thread is inside the listener.
  const bool host_thread_inside = EventDelegateBridge::InListenerCall();
  {
    // Set under the lock, so the change can't fall between the listener's test of the flag and its
    // going to sleep.
    std::lock_guard<std::mutex> hold(held.lock);
    held.released = true;
    held.changed.notify_all();
  }
  // After the join no other thread uses the list, so it can be read below without the lock.
  library_thread.join();
  g_held = nullptr;
  EXPECT_TRUE(holding);
  EXPECT_FALSE(host_thread_inside);
  // Each event saw its own thread marked, while the test thread, asked during the first one, was
  // not. A counter shared by all threads would have failed the check above.
  EXPECT_EQ(held.seen, (std::vector<std::pair<int, bool>>{{14, true}, {15, true}, {16, true}}));
}

}  // namespace
}  // namespace kiln
}  // namespace vocari_client
