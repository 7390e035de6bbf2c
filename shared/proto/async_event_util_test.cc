/*
 * Runs the device match and the event reader over tables of cases, then checks that an accepted
 * input arrives whole. Events are built as messages, then serialized and base64-encoded by a
 * helper, which gives the reader the text form it expects. A refused read must log exactly one
 * line of the given severity and text, an accepted one none.
 */
#include "shared/proto/async_event_util.h"

#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"
#include "shared/proto/client_input.pb.h"
#include "shared/proto/device_type.pb.h"
#include "shared/proto/vocari_async_event.pb.h"

namespace vocari {
namespace {

using api::core_types::DeviceId;
using api::core_types::VocariAsyncEvent;

constexpr char kThisDevice[] = "0123456789abcdef0123456789abcdef";

// An unset member leaves its field absent from the built message, while an empty string still
// makes it present.
struct Id {
  std::optional<std::string> glint;  // Field 1.
  std::optional<std::string> libvocari;  // Field 9.
};

google::protobuf::RepeatedPtrField<DeviceId> MakeIds(const std::vector<Id>& ids) {
  google::protobuf::RepeatedPtrField<DeviceId> list;
  for (const Id& id : ids) {
    DeviceId* device = list.Add();
    if (id.glint) device->set_glint_device_id(*id.glint);
    if (id.libvocari) device->set_libvocari_id(*id.libvocari);
  }
  return list;
}

// The id has 32 characters, so the rows with its first 31 and with one extra character show that
// whole strings are compared. The row with two entries shows that a mismatch in the first does not
// end the search.
TEST(MatchesThisDeviceTest, Table) {
  const std::string other = "fedcba9876543210fedcba9876543210";
  struct Case {
    const char* what;
    std::vector<Id> ids;
    bool matches;
  } cases[] = {
      {"empty list", {}, true},
      {"field 9 equal", {{std::nullopt, kThisDevice}}, true},
      {"field 9 differs, field 1 equal", {{kThisDevice, other}}, true},
      {"neither field set", {{}}, false},
      {"both fields differ", {{other, other}}, false},
      {"later entry matches", {{other, std::nullopt}, {std::nullopt, kThisDevice}}, true},
      {"prefix only", {{std::nullopt, std::string(kThisDevice).substr(0, 31)}}, false},
      {"longer string", {{std::nullopt, std::string(kThisDevice) + "0"}}, false},
      {"present but empty", {{"", ""}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(MatchesThisDevice(MakeIds(c.ids), kThisDevice), c.matches);
  }
}

std::string Encode(const VocariAsyncEvent& event) {
  return base::Base64Encode(event.SerializeAsString());
}

TEST(ReadVocariAsyncEventTest, Outcomes) {
  // Carries client input, so the device match is the only check that refuses it.
  VocariAsyncEvent for_others;
  for_others.add_device_ids()->set_libvocari_id("someone else");
  for_others.mutable_client_input()->set_input_name("x.Y");

  // Lists no device and so targets all of them, which lets the read get as far as the missing
  // input.
  VocariAsyncEvent without_input;
  without_input.set_user_id("u");

  VocariAsyncEvent accepted;
  accepted.add_device_ids()->set_glint_device_id(kThisDevice);
  accepted.mutable_client_input()->set_input_name("notification.TRIGGER");
  accepted.set_user_id("user-7");

  VocariAsyncEvent accepted_without_user;
  accepted_without_user.mutable_client_input()->set_input_name("a.B");

  // `severity` and `line` are compared only for refused rows, `user_id` only for accepted ones. In
  // the "bad bytes" row, 0x12 is the tag of a length-delimited field 2 and 0x05 announces five
  // bytes, but one follows: base64 decoding succeeds and parsing fails.
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    base::LogSeverity severity;
    std::string line;
    std::optional<std::string> user_id;
  } cases[] = {
      {"empty", "", false, base::LOG_WARNING,
       "vocari_async_event_serialized_proto is empty.", std::nullopt},
      {"bad base64", "%%%", false, base::LOG_WARNING,
       "Unable to decode the vocari_async_event_serialized_proto.", std::nullopt},
      {"bad bytes", base::Base64Encode(std::string("\x12\x05\x0a", 3)), false,
       base::LOG_WARNING, "Unable to parse the intended VocariAsyncEvent.", std::nullopt},
      {"not targeted", Encode(for_others), false, base::LOG_INFO,
       "The VocariAsyncEvent is not targeting this device.", std::nullopt},
      {"no input", Encode(without_input), false, base::LOG_WARNING,
       "VocariAsyncEvent does not contain ClientInput.", std::nullopt},
      {"accepted with a user id", Encode(accepted), true, base::LOG_INFO, "", "user-7"},
      {"accepted without a user id", Encode(accepted_without_user), true, base::LOG_INFO, "",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::test::ScopedLogCapture log;
    api::ClientInput input;
    // Both outputs start with old content, so an accepted read has to clear `text_3` and replace
    // or reset the user id to pass.
    input.set_text_3("stale");
    std::optional<std::string> user_id = "stale";
    EXPECT_EQ(ReadVocariAsyncEvent(c.text, kThisDevice, &input, &user_id), c.ok);
    const auto lines = log.lines();
    if (c.ok) {
      EXPECT_TRUE(lines.empty());
      EXPECT_FALSE(input.has_text_3());
      EXPECT_EQ(user_id, c.user_id);
    } else {
      // An ASSERT, because `lines[0]` below needs an element to exist.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].severity, c.severity);
      EXPECT_EQ(lines[0].message, c.line);
    }
  }
}

TEST(ReadVocariAsyncEventTest, InputIsCopiedWhole) {
  VocariAsyncEvent event;
  api::ClientInput* sent = event.mutable_client_input();
  sent->set_input_name("media.STATUS");
  sent->set_text_3("carried");
  (*sent->mutable_params())["k"].set_type_name("t");
  // An event field this device does not know, inside the input.
  std::string bytes = event.SerializeAsString();
  VocariAsyncEvent with_unknown;
  ASSERT_TRUE(with_unknown.ParseFromString(bytes));
  // As raw wire data, 0x78 is the tag of field 15 with a varint value and 0x05 is the value 5. The
  // bytes must survive both the parse and the merge in the reader.
  with_unknown.mutable_client_input()->mutable_unknown_fields()->append("\x78\x05", 2);

  api::ClientInput input;
  // Uses another key than the event does: merging without clearing first would leave two entries,
  // and the size check expects 1.
  input.set_input_name("old");
  (*input.mutable_params())["old"].set_type_name("old");
  std::optional<std::string> user_id;
  ASSERT_TRUE(ReadVocariAsyncEvent(Encode(with_unknown), kThisDevice, &input, &user_id));
  EXPECT_EQ(input.input_name(), "media.STATUS");
  EXPECT_EQ(input.text_3(), "carried");
  EXPECT_EQ(input.params_size(), 1);
  EXPECT_EQ(input.unknown_fields(), std::string("\x78\x05", 2));
  // With a single `params` entry, map order cannot change the bytes, so the serialized forms can
  // be compared directly.
  EXPECT_EQ(input.SerializeAsString(), with_unknown.client_input().SerializeAsString());
  EXPECT_FALSE(user_id.has_value());
}

}  // namespace
}  // namespace vocari
