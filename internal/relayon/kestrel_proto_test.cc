// Wire behaviour of the Kestrel messages as protobuf 3.21 lite writes and reads
// them; pinned bytes are also read by the independent `protoc --decode_raw`.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/relayon/kestrel.pb.h"
#include "shared/proto/testing/schema_checks.h"
#include "shared/proto/testing/schema_test_util.h"

namespace vocari_client {
namespace relayon {
namespace {

using google::protobuf::MessageLite;
using vocari::schema_testing::BytesToHex;
using vocari::schema_testing::ExpectEmptyMessagesRoundTrip;
using vocari::schema_testing::ExpectFullTypeNames;
using vocari::schema_testing::ExpectWire;
using vocari::schema_testing::HexToBytes;
using vocari::schema_testing::LengthDelimitedField;
using vocari::schema_testing::TypeCase;
using vocari::schema_testing::VarintField;

// Pairs a type's default instance with its expected full name. Default instances live as long as
// the program, so the table can hold plain pointers to them and create fresh messages with New().
#define KESTREL(T) \
  { &kestrel_proto::T::default_instance(), "kestrel_proto." #T }

// The name test and the malformed-body test both walk this list, so a message type left out of it
// gets neither check.
std::vector<TypeCase> AllTypes() {
  return {KESTREL(HeartbeatPing),   KESTREL(HeartbeatAck),     KESTREL(LoginRequest),
          KESTREL(LoginResponse),   KESTREL(Close),            KESTREL(IqStanza),
          KESTREL(DataMessageStanza), KESTREL(ErrorInfo),      KESTREL(Setting),
          KESTREL(HeartbeatStat),   KESTREL(HeartbeatConfig),  KESTREL(ClientEvent),
          KESTREL(Extension),       KESTREL(AppData),          KESTREL(StreamErrorStanza),
          KESTREL(StreamAck),       KESTREL(SelectiveAck)};
}

// The whole-message parse of the receive path: the body must parse to its end and
// leave the message complete.
bool ParseBody(MessageLite* message, const std::string& body) {
  // ParseFromString clears the message first and returns false both for malformed bytes and for
  // required fields that are absent, at the top level or in a nested message.
  return message->ParseFromString(body);
}

TEST(KestrelProtoTest, TypeNames) {
  ExpectFullTypeNames(AllTypes());
}

TEST(KestrelProtoTest, PinnedForms) {
  kestrel_proto::IqStanza ack;
  ack.set_type(kestrel_proto::IQ_TYPE_1);
  // An explicit empty string still counts as present and is written as 1A 00. Without this call
  // the field would be unset and the stanza incomplete.
  ack.set_string_3("");
  ack.mutable_extension()->set_id(13);
  ack.mutable_extension()->set_data("");
  ack.set_last_stream_id_received(7);
  // Each tag is the field number shifted left by 3, plus the wire type. 10 01 is field 2 = 1, and
  // 3A 04 opens field 7 with 4 bytes: 08 0D (field 1 = 13) and 12 00 (field 2 empty). 50 07 is
  // field 10 = 7.
  ExpectWire(ack.SerializeAsString(), "10 01 1A 00 3A 04 08 0D 12 00 50 07",
             "2: 1\n3: \"\"\n7 {\n  1: 13\n  2: \"\"\n}\n10: 7\n");

  kestrel_proto::HeartbeatPing ping;
  ping.set_last_stream_id_received(3);
  ExpectWire(ping.SerializeAsString(), "10 03", "2: 3\n");
  kestrel_proto::HeartbeatAck heartbeat_ack;
  heartbeat_ack.set_last_stream_id_received(3);
  // Ping and acknowledgement have the same body, so the bytes alone do not tell them apart.
  EXPECT_EQ(heartbeat_ack.SerializeAsString(), ping.SerializeAsString());

  EXPECT_EQ(kestrel_proto::Close().SerializeAsString(), "");
  // These three parse from an empty body because none of their fields is required. The loop owns
  // the raw pointers and deletes each one; EXPECT does not return early, so the delete is reached
  // even after a failure.
  for (MessageLite* empty : std::vector<MessageLite*>{
           new kestrel_proto::Close, new kestrel_proto::HeartbeatPing,
           new kestrel_proto::HeartbeatAck}) {
    EXPECT_TRUE(ParseBody(empty, "")) << empty->GetTypeName();
    delete empty;
  }

  // An out-of-set login variant stays unknown and is written after the fields.
  kestrel_proto::LoginRequest login;
  // Partial parsing is needed because the other required fields of the login are left out. Value 5
  // in field 16 is outside the enum's set.
  ASSERT_TRUE(login.ParsePartialFromString(LengthDelimitedField(1, "i") + VarintField(16, 5) +
                                           VarintField(17, 1)));
  EXPECT_FALSE(login.has_login_variant());
  // An unset field reads as its declared default, so the getter alone cannot show that the value
  // was rejected; has_login_variant can.
  EXPECT_EQ(login.login_variant(), kestrel_proto::LOGIN_VARIANT_2);
  // The order changes on the way out: field 17 (88 01 01) is known and comes first, while the
  // unknown field 16 (80 01 05) follows it although it was read earlier.
  EXPECT_EQ(BytesToHex(login.SerializePartialAsString()), "0A 01 69 88 01 01 80 01 05");
}

// Builds a body for the messages whose two required fields are both length-delimited, Setting and
// AppData.
std::string Complete(const std::string& a, const std::string& b) {
  return LengthDelimitedField(1, a) + LengthDelimitedField(2, b);
}

TEST(KestrelProtoTest, CompletenessAndParsing) {
  // The five required login fields. Field 1 is empty on purpose: completeness depends on presence,
  // not on content.
  const std::string login_required = LengthDelimitedField(1, "") + LengthDelimitedField(2, "d") +
                                     LengthDelimitedField(3, "1") + LengthDelimitedField(4, "1") +
                                     LengthDelimitedField(5, "2");
  // All three fields are needed, and the explicit 0 in field 2 counts as present.
  const std::string heartbeat_stat =
      LengthDelimitedField(1, "") + VarintField(2, 0) + VarintField(3, 60000);
  // Incomplete nested messages make their parent fail: a login with all its own fields is still
  // rejected when its setting has a name but no value. Stanza type 4 fails for a less obvious
  // reason: 4 is not in the enum, so it goes to the unknown fields and the required type stays
  // unset, whereas type 3 parses.
  const struct {
    const char* what;
    const MessageLite* prototype;
    std::string body;
    bool parses;
  } kCases[] = {
      {"login complete", &kestrel_proto::LoginRequest::default_instance(), login_required, true},
      {"login without auth token", &kestrel_proto::LoginRequest::default_instance(),
       LengthDelimitedField(1, "") + LengthDelimitedField(2, "d") + LengthDelimitedField(3, "1") +
           LengthDelimitedField(4, "1"),
       false},
      {"login with incomplete setting", &kestrel_proto::LoginRequest::default_instance(),
       login_required + LengthDelimitedField(8, LengthDelimitedField(1, "new_vc")), false},
      {"login with complete heartbeat stat", &kestrel_proto::LoginRequest::default_instance(),
       login_required + LengthDelimitedField(13, heartbeat_stat), true},
      {"login with incomplete heartbeat stat", &kestrel_proto::LoginRequest::default_instance(),
       login_required + LengthDelimitedField(13, LengthDelimitedField(1, "")), false},
      {"response with id", &kestrel_proto::LoginResponse::default_instance(),
       LengthDelimitedField(1, "r"), true},
      {"response without id", &kestrel_proto::LoginResponse::default_instance(),
       LengthDelimitedField(2, "j"), false},
      {"response error without code", &kestrel_proto::LoginResponse::default_instance(),
       LengthDelimitedField(1, "r") + LengthDelimitedField(3, LengthDelimitedField(2, "m")),
       false},
      {"response error with code 0", &kestrel_proto::LoginResponse::default_instance(),
       LengthDelimitedField(1, "r") + LengthDelimitedField(3, VarintField(1, 0)), true},
      {"stanza type 4", &kestrel_proto::IqStanza::default_instance(),
       VarintField(2, 4) + LengthDelimitedField(3, ""), false},
      {"stanza type 3", &kestrel_proto::IqStanza::default_instance(),
       VarintField(2, 3) + LengthDelimitedField(3, ""), true},
      {"stanza without string 3", &kestrel_proto::IqStanza::default_instance(),
       VarintField(2, 1), false},
      {"stanza with incomplete extension", &kestrel_proto::IqStanza::default_instance(),
       VarintField(2, 1) + LengthDelimitedField(3, "") +
           LengthDelimitedField(7, VarintField(1, 13)),
       false},
      {"data message complete", &kestrel_proto::DataMessageStanza::default_instance(),
       LengthDelimitedField(3, "s") + LengthDelimitedField(5, "app"), true},
      {"data message without category", &kestrel_proto::DataMessageStanza::default_instance(),
       LengthDelimitedField(3, "s"), false},
      {"data message app data without value",
       &kestrel_proto::DataMessageStanza::default_instance(),
       LengthDelimitedField(3, "s") + LengthDelimitedField(5, "app") +
           LengthDelimitedField(7, LengthDelimitedField(1, "k")),
       false},
      {"setting", &kestrel_proto::Setting::default_instance(), Complete("n", "v"), true},
      {"app data", &kestrel_proto::AppData::default_instance(), Complete("k", "v"), true},
      {"extension", &kestrel_proto::Extension::default_instance(),
       VarintField(1, 13) + LengthDelimitedField(2, ""), true},
      {"extension without data", &kestrel_proto::Extension::default_instance(),
       VarintField(1, 13), false},
      {"error info without code", &kestrel_proto::ErrorInfo::default_instance(),
       LengthDelimitedField(2, "m"), false},
      {"heartbeat stat missing interval", &kestrel_proto::HeartbeatStat::default_instance(),
       LengthDelimitedField(1, "") + VarintField(2, 0), false},
      {"heartbeat config empty", &kestrel_proto::HeartbeatConfig::default_instance(), "", true},
      {"client event empty", &kestrel_proto::ClientEvent::default_instance(), "", true},
  };
  for (const auto& c : kCases) {
    // New() makes an empty message of the prototype's own type and hands over ownership, so no
    // case sees data from the one before.
    std::unique_ptr<MessageLite> message(c.prototype->New());
    EXPECT_EQ(ParseBody(message.get(), c.body), c.parses) << c.what;
  }

  // Field 1 of a data message is not declared: kept and written back.
  kestrel_proto::DataMessageStanza data;
  const std::string body = LengthDelimitedField(3, "s") + LengthDelimitedField(5, "app");
  ASSERT_TRUE(ParseBody(&data, LengthDelimitedField(1, "x") + body));
  // The undeclared field was read first but is written last, after the declared fields 3 and 5.
  EXPECT_EQ(data.SerializeAsString(), body + LengthDelimitedField(1, "x"));

  // Bytes that are not UTF-8 pass unchanged.
  const std::string odd("\xff\xfe\x80", 3);
  kestrel_proto::DataMessageStanza raw;
  // The fields are already in ascending order, so the serialized form can be compared with the
  // input byte for byte.
  const std::string raw_body = LengthDelimitedField(3, odd) + LengthDelimitedField(5, odd) +
                               LengthDelimitedField(21, odd);
  ASSERT_TRUE(ParseBody(&raw, raw_body));
  EXPECT_EQ(raw.raw_data(), odd);
  EXPECT_EQ(raw.from(), odd);
  EXPECT_EQ(raw.SerializeAsString(), raw_body);
}

TEST(KestrelProtoTest, EmptyMessagesRoundTripWherePossible) {
  // Messages with required fields are incomplete when empty; the others round-trip.
  ExpectEmptyMessagesRoundTrip({KESTREL(HeartbeatPing), KESTREL(HeartbeatAck), KESTREL(Close),
                                KESTREL(HeartbeatConfig), KESTREL(ClientEvent),
                                KESTREL(StreamErrorStanza), KESTREL(StreamAck),
                                KESTREL(SelectiveAck)});
}

// |depth| nested groups under field 99, which no message declares.
std::string NestedGroups(int depth) {
  std::string open;
  std::string close;
  for (int i = 0; i < depth; ++i) {
    open += HexToBytes("9B 06");   // field 99, start group
    close += HexToBytes("9C 06");  // field 99, end group
  }
  return open + close;
}

TEST(KestrelProtoTest, MalformedBodiesFail) {
  // Each body breaks the wire format itself. 10 FF promises another varint byte, 0A 05 61
  // announces 5 bytes and has 1, 0C closes a group that was not opened, and a zero tag is not a
  // valid field. Depth 101 is one past protobuf's default recursion limit of 100.
  const struct {
    const char* what;
    std::string body;
  } kBodies[] = {
      {"truncated varint", HexToBytes("10 FF")},
      {"length past the end", HexToBytes("0A 05 61")},
      {"group-end tag", HexToBytes("0C")},
      {"zero tag mid-body", HexToBytes("10 01 00 1A 00")},
      {"nesting past the limit", NestedGroups(101)},
  };
  for (const auto& c : kBodies) {
    // Types with required fields would reject some of these bodies for being incomplete anyway.
    // The ones without, such as HeartbeatPing, show that the malformed bytes alone are enough to
    // fail.
    for (const TypeCase& type : AllTypes()) {
      std::unique_ptr<MessageLite> message(type.prototype->New());
      EXPECT_FALSE(ParseBody(message.get(), c.body)) << type.type_name << ": " << c.what;
    }
  }
  // Within the limit, unknown groups are kept.
  kestrel_proto::HeartbeatPing ping;
  // Depth 50 stays under the limit, and the groups come back byte for byte from the unknown
  // fields.
  ASSERT_TRUE(ParseBody(&ping, NestedGroups(50)));
  EXPECT_EQ(ping.SerializeAsString(), NestedGroups(50));
}

}  // namespace
}  // namespace relayon
}  // namespace vocari_client
