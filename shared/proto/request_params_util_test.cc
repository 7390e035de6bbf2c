/*
 * Tests the request parameters by writing them through the public functions and reading the
 * entries back with the typed-value helpers. The reason and legacy tests are tables whose rows
 * each start from empty params. The event id and profile tests build responses by hand, including
 * entries cut off in the middle, to fix which entry wins when several share a key.
 */
#include "shared/proto/request_params_util.h"

#include <string>
#include <vector>

#include "base/test/scoped_log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "shared/proto/conversation_params.pb.h"
#include "shared/proto/legacy_request_params.pb.h"
#include "shared/proto/request_logging_params.pb.h"
#include "shared/proto/typed_value.h"
#include "shared/proto/user_profile_params.pb.h"

namespace vocari {
namespace {

using api::params::RequestLoggingParams;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The numbers are written out instead of using the enum constants, so a renumbered enum fails
// here. The matcher also wants the exact size, so a new reason needs a row of its own.
TEST(RequestParamsTest, ReasonTable) {
  EXPECT_THAT(GetRequestReasonTable(),
              ::testing::UnorderedElementsAre(
                  std::pair<const std::string, int>{"UNKNOWN_REQUEST_REASON_ENUM", 0},
                  std::pair<const std::string, int>{"REAL_USER", 1},
                  std::pair<const std::string, int>{"GENERAL_TEST", 2},
                  std::pair<const std::string, int>{"LOAD_TEST", 3},
                  std::pair<const std::string, int>{"EVAL", 4},
                  std::pair<const std::string, int>{"HEALTH_PROBE", 5}));
  // Built once.
  EXPECT_EQ(&GetRequestReasonTable(), &GetRequestReasonTable());
}

// Goes through AddRequestLoggingParams rather than calling ChooseRequestReason, so a row covers
// both the choice and how it is stored.
TEST(RequestParamsTest, ReasonChoice) {
  struct Case {
    const char* override_name;
    int backend_type;
    const char* name;
    int value;
    // How many times the one warning text is expected: 0 or 1.
    int warnings;
  } cases[] = {
      {"LOAD_TEST", 0, "LOAD_TEST", 3, 0},
      {"LOAD_TEST", 1, "LOAD_TEST", 3, 0},  // An override beats the backend.
      {"HEALTH_PROBE", 0, "HEALTH_PROBE", 5, 0},
      {"load_test", 0, "GENERAL_TEST", 2, 1},
      {"REQUEST_REASON_6", 1, "GENERAL_TEST", 2, 1},  // Unnamed values are not in it.
      {"", 1, "GENERAL_TEST", 6, 0},
      {"", 0, "REAL_USER", 1, 0},
      {"", 2, "REAL_USER", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.override_name) + "/" + std::to_string(c.backend_type));
    // A new capture for each row keeps the warnings of earlier rows out of the count.
    base::test::ScopedLogCapture log;
    api::ConversationParams params;
    AddRequestLoggingParams(c.override_name, c.backend_type, &params);
    RequestLoggingParams logging;
    ASSERT_TRUE(GetProtobufMapValue(params, "vcri.request.logging.params", &logging));
    EXPECT_EQ(logging.request_reason_name(), c.name);
    EXPECT_EQ(logging.request_reason(), c.value);
    // Builds a vector of that many copies of the text; with 0 it is empty, and the comparison then
    // demands that no warning was logged.
    std::vector<std::string> expected_warnings(c.warnings,
                                               "Invalid request reason, using GENERAL_TEST");
    EXPECT_EQ(log.MessagesAt(base::LOG_WARNING), expected_warnings);
  }
}

// Makes one entry per string, in the given order. An empty string gives an entry whose event id is
// not set at all.
api::ConversationParams WithEventIds(const std::vector<std::string>& ids) {
  api::ConversationParams params;
  for (const std::string& id : ids) {
    RequestLoggingParams logging;
    if (!id.empty()) logging.set_event_id(id);
    AppendTypedValue("vcri.request.logging.params", logging, params.mutable_entries());
  }
  return params;
}

TEST(RequestParamsTest, EventIdOfATurn) {
  // One response: the first entry with a non-empty id, past empty and broken ones.
  api::ConversationParams first;
  api::ProtobufMapEntry* broken = first.add_entries();
  broken->set_key("vcri.request.logging.params");
  broken->mutable_value()->set_type_name("vocari.api.params.RequestLoggingParams");
  // Field 3 announces three bytes and only "x" follows, so the entry has the right key and type
  // but does not parse.
  broken->mutable_value()->set_value("\x1a\x03x");  // Event id cut short.
  // Merging appends repeated entries, so the order becomes broken, no id, "a", "z". Finding "a"
  // means that two entries were passed over and the search stopped before "z".
  first.MergeFrom(WithEventIds({"", "a", "z"}));

  std::string event_id;
  PickEventId(first, &event_id);
  EXPECT_EQ(event_id, "a");
  PickEventId(WithEventIds({"b"}), &event_id);  // A later response never replaces it.
  EXPECT_EQ(event_id, "a");
  PickEventId(WithEventIds({""}), &event_id);  // Nor does an empty one clear it.
  EXPECT_EQ(event_id, "a");

  // Starts a second turn with a fresh string: a response without ids leaves it open, so the next
  // response can still fill it.
  std::string none;
  PickEventId(WithEventIds({"", ""}), &none);
  EXPECT_EQ(none, "");
  PickEventId(WithEventIds({"c"}), &none);
  EXPECT_EQ(none, "c");
}

TEST(RequestParamsTest, LegacyParamsOnlyForOneSurface) {
  struct Case {
    const char* surface;
    const char* trigger;
    bool added;
    bool has_trigger;
  } cases[] = {
      {"PELMO_ZEPHROS", "HOTWORD", true, true},
      {"PELMO_ZEPHROS", "", true, false},
      {"LIBVOCARI", "HOTWORD", false, false},
      {"pelmo_zephros", "HOTWORD", false, false},
      {"", "HOTWORD", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.surface);
    api::ConversationParams params;
    EXPECT_EQ(AddLegacyRequestParams(c.surface, c.trigger, "agent/1", &params), c.added);
    // Zero entries in the refused rows shows that a false result leaves params alone.
    ASSERT_EQ(params.entries_size(), c.added ? 1 : 0);
    if (!c.added) continue;
    api::params::LegacyRequestParams legacy;
    ASSERT_TRUE(GetProtobufMapValue(params, "vcri.legacy.request.params", &legacy));
    EXPECT_EQ(legacy.legacy_client(), 75);
    // The getter returns "" for an unset field too, so only the presence check can tell that an
    // empty trigger was left out.
    EXPECT_EQ(legacy.has_trigger_source(), c.has_trigger);
    EXPECT_EQ(legacy.trigger_source(), c.trigger);
    ASSERT_EQ(legacy.headers_size(), 1);
    EXPECT_EQ(legacy.headers().at("User-Agent"), "agent/1");
  }
}

TEST(RequestParamsTest, UserProfileLastParsedWins) {
  api::ConversationParams params;
  api::params::UserProfileParams profile;
  profile.set_profile_text_1("one");
  profile.set_profile_text_2("two");
  AppendTypedValue("vcri.user_profile.params", profile, params.mutable_entries());
  // Drops both texts, so the second entry carries text 1 only and "two" exists in the first entry
  // alone.
  profile.Clear();
  profile.set_profile_text_1("later");
  AppendTypedValue("vcri.user_profile.params", profile, params.mutable_entries());
  // Placed last on purpose: if position alone decided, this entry would win. As it does not parse,
  // the one before it must.
  api::ProtobufMapEntry* broken = params.add_entries();
  broken->set_key("vcri.user_profile.params");
  broken->mutable_value()->set_type_name("vocari.api.params.UserProfileParams");
  // Field 1 announces nine bytes and one follows.
  broken->mutable_value()->set_value("\x0a\x09z");

  UserProfile read = ReadUserProfile(params);
  EXPECT_EQ(read.profile_text_1, "later");
  EXPECT_EQ(read.profile_text_2, "");  // The winning entry replaces both texts.

  // Without any entry the result is two empty texts, not an error.
  UserProfile none = ReadUserProfile(api::ConversationParams());
  EXPECT_EQ(none.profile_text_1, "");
  EXPECT_EQ(none.profile_text_2, "");
}

}  // namespace
}  // namespace vocari
