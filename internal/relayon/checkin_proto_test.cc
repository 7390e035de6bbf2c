// Wire behaviour of the check-in and store messages as protobuf 3.21 lite writes and
// reads them; pinned bytes are also read by the independent `protoc --decode_raw`.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/relayon/checkin.pb.h"
#include "internal/relayon/http_util.h"
#include "internal/relayon/relayon_store.pb.h"
#include "internal/relayon/talora_checkin.pb.h"
#include "shared/proto/testing/schema_checks.h"
#include "shared/proto/testing/schema_test_util.h"

namespace vocari_client {
namespace relayon {
namespace {

using vocari::schema_testing::ExpectEmptyMessagesRoundTrip;
using vocari::schema_testing::ExpectFullTypeNames;
using vocari::schema_testing::ExpectMalformedInputRefused;
using vocari::schema_testing::ExpectWire;
using vocari::schema_testing::LengthDelimitedField;
using vocari::schema_testing::TypeCase;
using vocari::schema_testing::VarintField;

// The first test picks entries 0, 1 and 5 by position as the types that are complete when empty,
// so a type inserted before the end would shift that choice.
std::vector<TypeCase> AllTypes() {
  return {
      {&checkin_proto::ZephraBuildProto::default_instance(), "checkin_proto.ZephraBuildProto"},
      {&checkin_proto::TaloraCheckinProto::default_instance(),
       "checkin_proto.TaloraCheckinProto"},
      {&checkin_proto::OservicesSetting::default_instance(), "checkin_proto.OservicesSetting"},
      {&relayon_proto::CheckinInfo::default_instance(), "relayon_proto.CheckinInfo"},
      {&relayon_proto::RegistrationInfo::default_instance(), "relayon_proto.RegistrationInfo"},
      {&relayon_proto::ClientStore::default_instance(), "relayon_proto.ClientStore"},
  };
}

// Builds a fixed64 field by hand: the key with wire type 1, then eight bytes, lowest first. Field
// 7 with value 1 gives the key 7 << 3 | 1 = 0x39, then 01 and seven 00 bytes.
std::string Fixed64Field(int field_number, uint64_t value) {
  std::string out = vocari::schema_testing::Varint(static_cast<uint64_t>(field_number) << 3 | 1);
  for (int i = 0; i < 8; ++i)
    out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

TEST(CheckinProtoTest, TypeNamesRoundTripAndMalformedInput) {
  std::vector<TypeCase> types = AllTypes();
  ExpectFullTypeNames(types);
  // The messages with required fields are complete only when those are set.
  ExpectEmptyMessagesRoundTrip({types[0], types[1], types[5]});
  // The request and the response join only after the empty round trip, since neither is complete
  // without its required fields. Their names and their refusal of malformed bytes are still
  // checked.
  types.push_back({&checkin_proto::TaloraCheckinRequest::default_instance(),
                   "checkin_proto.TaloraCheckinRequest"});
  types.push_back({&checkin_proto::TaloraCheckinResponse::default_instance(),
                   "checkin_proto.TaloraCheckinResponse"});
  ExpectFullTypeNames(types);
  ExpectMalformedInputRefused(types);
}

TEST(CheckinProtoTest, FirstCheckinBodyHoldsTheZeroCredentials) {
  std::string body;
  // The stale entry is planted to show that building the body empties the headers it is given
  // instead of adding to them.
  http_util::Headers headers = {{"stale", "header"}};
  ASSERT_TRUE(http_util::BuildCheckinRequestBody(0, 0, &body, &headers));
  EXPECT_TRUE(headers.empty());
  // Zeros that were set are written, not left out. The last key is 22 << 3 = 176, too large for
  // one varint byte, hence B0 01 before its value 00.
  ExpectWire(body, "10 00 22 02 60 04 69 00 00 00 00 00 00 00 00 70 03 B0 01 00",
             "2: 0\n4 {\n  12: 4\n}\n13: 0x0000000000000000\n14: 3\n22: 0\n");
}

// The login id does not make the request complete. Touching the submessage through its mutable
// accessor is enough, because that marks it present even while it is empty.
TEST(CheckinProtoTest, RequestNeedsItsDescription) {
  checkin_proto::TaloraCheckinRequest request;
  request.set_login_id(1);
  EXPECT_FALSE(request.IsInitialized());
  request.mutable_talora_checkin();
  EXPECT_TRUE(request.IsInitialized());
}

// Parsing fails when a required field is absent at the top level or inside a nested setting.
// Presence is what counts, so a bool_1 sent as false satisfies the rule.
TEST(CheckinProtoTest, RepliesMissingRequiredFieldsDoNotParse) {
  const std::string credentials =
      Fixed64Field(7, 1) + Fixed64Field(8, 2) + LengthDelimitedField(11, "s");
  const std::string complete_setting = LengthDelimitedField(1, "a") + LengthDelimitedField(2, "b");
  struct Case {
    const char* what;
    std::string bytes;
    bool parses;
  } cases[] = {
      {"credentials only, no bool_1", credentials, false},
      {"bool_1 and credentials", VarintField(1, 1) + credentials, true},
      {"bool_1 false is still present", VarintField(1, 0), true},
      {"a complete setting", VarintField(1, 1) + LengthDelimitedField(5, complete_setting), true},
      {"a setting without bytes_2",
       VarintField(1, 1) + LengthDelimitedField(5, LengthDelimitedField(1, "a")), false},
      {"a setting without bytes_1",
       VarintField(1, 1) + LengthDelimitedField(5, LengthDelimitedField(2, "b")), false},
  };
  for (const Case& c : cases) {
    checkin_proto::TaloraCheckinResponse reply;
    EXPECT_EQ(reply.ParseFromString(c.bytes), c.parses) << c.what;
  }
  // Reads the values back as well, which ties field 7 to login_id, field 8 to login_token and
  // field 11 to string_11.
  checkin_proto::TaloraCheckinResponse reply;
  ASSERT_TRUE(reply.ParseFromString(VarintField(1, 1) + credentials));
  EXPECT_EQ(reply.login_id(), 1u);
  EXPECT_EQ(reply.login_token(), 2u);
  EXPECT_EQ(reply.string_11(), "s");
}

TEST(CheckinProtoTest, OutOfRangeEnumGoesToUnknownFields) {
  checkin_proto::TaloraCheckinProto description;
  // The value 5 is not declared in the enum. The field therefore stays unset and its getter gives
  // the default, while the raw bytes 60 05 are kept and written out unchanged.
  const std::string bytes = VarintField(12, 5);
  ASSERT_TRUE(description.ParseFromString(bytes));
  EXPECT_FALSE(description.has_enum_12());
  EXPECT_EQ(description.enum_12(), checkin_proto::TALORA_CHECKIN_ENUM12_1);
  EXPECT_EQ(description.SerializeAsString(), bytes);

  // Parsing clears the message first, so nothing of the unknown 5 remains. The declared value 4 is
  // then stored as usual.
  ASSERT_TRUE(description.ParseFromString(VarintField(12, 4)));
  EXPECT_TRUE(description.has_enum_12());
  EXPECT_EQ(description.enum_12(), checkin_proto::TALORA_CHECKIN_ENUM12_4);
}

TEST(CheckinProtoTest, StoreMessages) {
  relayon_proto::CheckinInfo info;
  info.set_talora_id(0x0102030405060708ULL);
  info.set_security_token(0x1112131415161718ULL);
  // Both fields are fixed64: a one-byte key (09, then 11) and eight bytes with the lowest first,
  // so the hex digits of each value appear in reverse byte order.
  ExpectWire(info.SerializeAsString(),
             "09 08 07 06 05 04 03 02 01 11 18 17 16 15 14 13 12 11",
             "1: 0x0102030405060708\n2: 0x1112131415161718\n");
  // Unset fields take no space, but fields set to zero are still written: two keys and two
  // eight-byte values make 18 bytes.
  EXPECT_EQ(relayon_proto::CheckinInfo().ByteSizeLong(), 0u);
  relayon_proto::CheckinInfo zeros;
  zeros.set_talora_id(0);
  zeros.set_security_token(0);
  EXPECT_EQ(zeros.ByteSizeLong(), 18u);

  // Fields this version does not know survive a parse and are written after the known
  // ones.
  relayon_proto::ClientStore store;
  // One registration takes 8 bytes, 5 for "app" and 3 for "t". The store below is then 10 + 2 + 12
  // = 24 bytes, with one unknown field at the top level and one inside the second registration.
  const std::string registration = LengthDelimitedField(1, "app") + LengthDelimitedField(2, "t");
  const std::string bytes = LengthDelimitedField(2, registration) + VarintField(9, 77) +
                            LengthDelimitedField(2, registration + VarintField(4, 1));
  ASSERT_TRUE(store.ParseFromString(bytes));
  EXPECT_EQ(store.registration_size(), 2);
  const std::string written = store.SerializeAsString();
  // Only the length and the presence of the unknown fields are compared, because field 9 moves
  // behind both registrations and the bytes are no longer in their first order.
  EXPECT_EQ(written.size(), bytes.size());
  EXPECT_NE(written.find(VarintField(9, 77)), std::string::npos);
  EXPECT_NE(written.find(VarintField(4, 1)), std::string::npos);

  // A registration without its token makes the whole store incomplete.
  EXPECT_FALSE(store.ParseFromString(LengthDelimitedField(2, LengthDelimitedField(1, "app"))));
  // The same holds for the check-in part: it carries talora_id but no security_token, and that
  // alone makes the store fail to parse.
  EXPECT_FALSE(store.ParseFromString(LengthDelimitedField(1, Fixed64Field(1, 1))));
}

}  // namespace
}  // namespace relayon
}  // namespace vocari_client
