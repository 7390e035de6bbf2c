/*
 * Drives the action against a real bridge whose listener is a C function, and looks at both ends:
 * the events the host received and the results the callback reported. The fixture owns the event
 * list and publishes it through a global while a test runs; its Execute helper gathers results
 * into a local list. Texts are checked by parsing the JSON back, and the exact spacing is pinned
 * separately. The last test uses the bridge alone, without an action.
 */
#include "contrib/internal/kiln/show_text_action.h"

#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/json/json_reader.h"
#include "base/values.h"
#include "contrib/internal/kiln/event_delegate_bridge.h"

namespace vocari_client {
namespace kiln {
namespace {

// has_json keeps a null text apart from an empty one, since both are stored as an empty json
// string.
struct Event {
  int code;
  bool has_json;
  std::string json;
};

// The C listener receives no user data, so it finds the running test's list here. Set in SetUp and
// cleared in TearDown, it must be non-null whenever the bridge sends.
std::vector<Event>* g_events = nullptr;

// A host listener as a C program writes it: it records the event and frees the
// text it was handed (LeakSanitizer fails the test if the library kept it or
// handed over memory the host may not free).
extern "C" void RecordEvent(int event_code, char* json) {
  g_events->push_back(Event{event_code, json != nullptr, json ? json : ""});
  free(json);
}

class ShowTextActionTest : public testing::Test {
 protected:
  void SetUp() override { g_events = &events_; }
  void TearDown() override { g_events = nullptr; }

  // The callback holds a pointer to the local list, so this works only for actions that report
  // before Execute returns, as this one does.
  std::vector<ActionResult> Execute(Action* action) {
    std::vector<ActionResult> results;
    action->Execute(base::BindRepeating(
        [](std::vector<ActionResult>* out, const ActionResult& r) { out->push_back(r); },
        &results));
    return results;
  }

  std::vector<Event> events_;
};

TEST_F(ShowTextActionTest, SendsTextUnchangedAsEventFifteen) {
  const std::vector<std::string> texts = {
      "hello",
      "",
      "say \"hi\" \\ back\\",
      "tab\tnewline\ncr\rbell\x07 unit\x1f end",
      "Grüße, 日本語, emoji \xF0\x9F\x98\x80",
  };
  EventDelegateBridge bridge(&RecordEvent);
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // The list is shared by all rounds of the loop; without clearing, the second text would see
    // two events.
    events_.clear();
    ShowTextAction action(text, &bridge);
    std::vector<ActionResult> results = Execute(&action);
    ASSERT_EQ(results.size(), 1u);  // Reported before Execute returned.
    EXPECT_EQ(results[0].status, OK);
    EXPECT_EQ(results[0].message, "");
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].code, 15);
    ASSERT_TRUE(events_[0].has_json);
    const std::string& json = events_[0].json;
    EXPECT_LT(json.find("\"text\""), json.find("\"type\""));
    // The closing brace right after the 0 shows that type is the last key.
    EXPECT_NE(json.find("\"type\": 0}"), std::string::npos) << json;
    std::optional<base::Value> parsed = base::JSONReader::Read(json);
    ASSERT_TRUE(parsed) << json;
    ASSERT_TRUE(parsed->is_dict());
    EXPECT_EQ(parsed->GetDict().size(), 2u);
    const std::string* parsed_text = parsed->FindStringKey("text");
    ASSERT_TRUE(parsed_text);
    EXPECT_EQ(*parsed_text, text);
    const base::Value* type = parsed->FindKey("type");
    ASSERT_TRUE(type && type->is_int());
    EXPECT_EQ(type->GetInt(), 0);
  }
}

TEST_F(ShowTextActionTest, ExactFormOfAPlainText) {
  EXPECT_EQ(ShowTextAction::BuildEventJson("hello"), "{\"text\": \"hello\", \"type\": 0}");
  EXPECT_EQ(ShowTextAction::BuildEventJson(""), "{\"text\": \"\", \"type\": 0}");
}

TEST_F(ShowTextActionTest, NoListenerSendsNothingAndStillReportsOk) {
  EventDelegateBridge bridge(nullptr);
  ShowTextAction action("hello", &bridge);
  std::vector<ActionResult> results = Execute(&action);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, OK);
  EXPECT_TRUE(events_.empty());
}

TEST_F(ShowTextActionTest, InterruptAndLifecycleCallsChangeNothing) {
  EventDelegateBridge bridge(&RecordEvent);
  ShowTextAction action("x", &bridge);
  action.Start();
  action.Interrupt();
  // Neither Start nor Interrupt sends anything; the single event counted at the end comes from
  // Execute.
  EXPECT_TRUE(events_.empty());
  std::vector<ActionResult> results = Execute(&action);
  action.Interrupt();
  action.Finish();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, OK);
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(ShowTextActionTest, BridgeCopiesEveryTextAndPassesNull) {
  EventDelegateBridge bridge(&RecordEvent);
  EXPECT_TRUE(bridge.HasListener());
  std::string text = "{\"a\": 1}";
  bridge.SendEvent(15, text.c_str());
  bridge.SendEvent(0, nullptr);
  text[0] = 'X';  // The host's copy is its own.
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].json, "{\"a\": 1}");
  EXPECT_EQ(events_[1].code, 0);
  EXPECT_FALSE(events_[1].has_json);
  EXPECT_FALSE(EventDelegateBridge(nullptr).HasListener());
}

}  // namespace
}  // namespace kiln
}  // namespace vocari_client
