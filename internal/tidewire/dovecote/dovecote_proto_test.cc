// Wire behaviour of the home-device registration messages. The bytes pinned here are
// what protobuf 3.21 lite writes; each pinned form is also read by the independent
// `protoc --decode_raw`.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/tidewire/dovecote/device_message.pb.h"
#include "internal/tidewire/dovecote/device_registration.pb.h"
#include "internal/tidewire/dovecote/user_credentials.pb.h"
#include "shared/proto/testing/schema_checks.h"
#include "shared/proto/testing/schema_test_util.h"

namespace vocari_client {
namespace {

namespace device = home::dovecote::proto::device;
namespace registration = zephra::dongle::aerolink::api::deviceregistration;
using vocari::schema_testing::BytesToHex;
using vocari::schema_testing::EnumCase;
using vocari::schema_testing::ExpectEmptyMessagesRoundTrip;
using vocari::schema_testing::ExpectEnumCases;
using vocari::schema_testing::ExpectFullTypeNames;
using vocari::schema_testing::ExpectMalformedInputRefused;
using vocari::schema_testing::ExpectWire;
using vocari::schema_testing::HexToBytes;
using vocari::schema_testing::TypeCase;

// Pairs a message's default instance with the full name expected of it. The package is spelled out
// and the last part is the C++ type name turned into a string, so a changed package or a renamed
// message shows up as a mismatch or a compile error.
#define DEVICE(T) \
  { &device::T::default_instance(), "home.dovecote.proto.device." #T }
#define REGISTRATION(T) \
  { &registration::T::default_instance(), "zephra.dongle.aerolink.api.deviceregistration." #T }

// Feeds the name, empty-message and malformed-input tests alike, so a message added here is
// covered by all three. Enums have no default instance and cannot be listed.
std::vector<TypeCase> AllTypes() {
  return {
      DEVICE(TidewireMessage),
      DEVICE(TidewireMessageReply),
      DEVICE(Status),
      DEVICE(AddOrReplaceUserCredentials),
      DEVICE(AddOrReplaceUserCredentialsReply),
      DEVICE(RemoveUserCredentials),
      REGISTRATION(DeviceId),
      REGISTRATION(DeviceInfo),
      REGISTRATION(AuthenticationInfo),
      REGISTRATION(TidewireChannels),
      REGISTRATION(RegisterRequest),
      REGISTRATION(UnregisterRequest),
      REGISTRATION(UnlinkUserRequest),
  };
}

TEST(DovecoteProtoTest, FullTypeNames) {
  ExpectFullTypeNames(AllTypes());
  // The eighth registration type is the enum; the lite runtime names its values only.
  EXPECT_EQ(registration::UnregisterReason_Name(registration::REASON_UNKNOWN), "REASON_UNKNOWN");
  EXPECT_EQ(registration::UnregisterReason_Name(registration::REASON_FACTORY_RESET),
            "REASON_FACTORY_RESET");
  // A value refused here is not stored in the field when parsed; it goes to the unknown fields, as
  // the test with reason 7 shows below.
  EXPECT_FALSE(registration::UnregisterReason_IsValid(2));
  EXPECT_EQ(device::AddOrReplaceUserCredentialsReply::CredentialsResult_Name(
                device::AddOrReplaceUserCredentialsReply::CREDENTIALS_RESULT_FAILURE),
            "CREDENTIALS_RESULT_FAILURE");
}

TEST(DovecoteProtoTest, EmptyMessagesRoundTrip) { ExpectEmptyMessagesRoundTrip(AllTypes()); }

TEST(DovecoteProtoTest, MalformedInputRefused) { ExpectMalformedInputRefused(AllTypes()); }

TEST(DovecoteProtoTest, ReplyWithoutStatusWritesNoFieldThree) {
  device::TidewireMessageReply reply;
  reply.set_message_id("m1");
  reply.set_request_type_url("t/a");
  reply.set_type_url("t/b");
  // These two bytes also read as a message with field 1 set to 1, which is why the decoded text
  // below shows field 5 in braces and not as a string.
  reply.set_message(std::string("\x08\x01", 2));
  reply.set_device_id("d");
  reply.set_device_model("M");
  reply.set_client_id("c");
  EXPECT_FALSE(reply.has_status());
  // Each tag byte is the field number times 8 plus the wire type, 2 for length-delimited. Field 2
  // is 12 and field 4 is 22; field 3 would be 1A, and it is absent between them because an unset
  // status is not written.
  ExpectWire(reply.SerializeAsString(),
             "0A 02 6D 31 12 03 74 2F 61 22 03 74 2F 62 2A 02 08 01 32 01 64 3A 01 4D 42 01 63",
             "1: \"m1\"\n2: \"t/a\"\n4: \"t/b\"\n5 {\n  1: 1\n}\n6: \"d\"\n7: \"M\"\n8: \"c\"\n");

  // With a status, it goes between fields 2 and 4.
  reply.mutable_status()->set_code(3);
  const std::string bytes = reply.SerializeAsString();
  // Each byte takes three characters, two digits and a space. Fields 1 and 2 fill nine bytes (4 +
  // 5) and the status four, so the first 39 characters end just after it: 1A 02 opens field 3 with
  // two bytes, and 08 03 is code 3.
  EXPECT_EQ(BytesToHex(bytes).substr(0, 3 * 9 + 3 * 4),
            "0A 02 6D 31 12 03 74 2F 61 1A 02 08 03 ");
}

TEST(DovecoteProtoTest, RegisterRequestWire) {
  registration::RegisterRequest request;
  request.mutable_device_id()->set_id("i");
  request.mutable_device_id()->set_client_id("c");
  request.mutable_authentication_info()->set_certificate("a");
  request.mutable_authentication_info()->set_certificate_chain("b;c");
  request.mutable_device_info()->set_device_model("m");
  request.mutable_device_info()->set_manufacturer("f");
  request.mutable_tidewire_channels()->set_iid_token("t");
  // Each sub-message is a tag, a length and its content: 12 08 opens field 2 with eight bytes,
  // three for the certificate (12 01 61) and five for the chain (2A 03 62 3B 63). The chain has
  // field number 5, not 3, so its tag is 2A.
  ExpectWire(request.SerializeAsString(),
             "0A 06 0A 01 69 12 01 63 12 08 12 01 61 2A 03 62 3B 63 1A 06 0A 01 6D 12 01 66 "
             "22 03 0A 01 74",
             "1 {\n  1: \"i\"\n  2: \"c\"\n}\n2 {\n  2: \"a\"\n  5: \"b;c\"\n}\n"
             "3 {\n  1: \"m\"\n  2: \"f\"\n}\n4 {\n  1: \"t\"\n}\n");
}

TEST(DovecoteProtoTest, EnumValuesOutsideTheSetAreKeptAsUnknownFields) {
  // Each field is tried with a value its enum declares (1 or 2) and with 7, which neither
  // declares. The numbers before the flag are the field number and the value.
  ExpectEnumCases({
      {"unregister reason 1", &registration::UnregisterRequest::default_instance(), 2, 1, true,
       SCHEMA_ENUM_FIELD_OF(registration::UnregisterRequest, reason), 0},
      {"unregister reason 7", &registration::UnregisterRequest::default_instance(), 2, 7, false,
       SCHEMA_ENUM_FIELD_OF(registration::UnregisterRequest, reason), 0},
      {"credentials result 2", &device::AddOrReplaceUserCredentialsReply::default_instance(), 1,
       2, true, SCHEMA_ENUM_FIELD_OF(device::AddOrReplaceUserCredentialsReply, result), 0},
      {"credentials result 7", &device::AddOrReplaceUserCredentialsReply::default_instance(), 1,
       7, false, SCHEMA_ENUM_FIELD_OF(device::AddOrReplaceUserCredentialsReply, result), 0},
  });

  // Ahead of a known field on the wire, the unknown value is written back after it.
  registration::UnregisterRequest request;
  // 10 07 is field 2, the reason, with the undeclared value 7; 0A 03 0A 01 78 is the device id
  // holding "x".
  ASSERT_TRUE(request.ParseFromString(HexToBytes("10 07 0A 03 0A 01 78")));
  EXPECT_FALSE(request.has_reason());
  // An unset reason reads as REASON_UNKNOWN, so only has_reason tells it from one that was sent.
  EXPECT_EQ(request.reason(), registration::REASON_UNKNOWN);
  EXPECT_EQ(request.device_id().id(), "x");
  // Known fields are written first and unknown ones after them, so the value survives but the
  // bytes are not those that came in. Code must not expect parsing and writing again to reproduce
  // its input.
  EXPECT_EQ(BytesToHex(request.SerializeAsString()), "0A 03 0A 01 78 10 07");
}

TEST(DovecoteProtoTest, LargestUserIdSurvives) {
  device::AddOrReplaceUserCredentials credentials;
  // All 64 bits are set, so a narrower or signed field type would change the value or its decoded
  // text.
  credentials.set_user_id(UINT64_MAX);
  credentials.set_auth_code("code");
  device::AddOrReplaceUserCredentials parsed;
  ASSERT_TRUE(parsed.ParseFromString(credentials.SerializeAsString()));
  EXPECT_EQ(parsed.user_id(), UINT64_MAX);
  // A varint carries seven bits per byte: nine FF bytes hold 63 bits and the final 01 holds the
  // last one, ten bytes after the tag 10.
  ExpectWire(credentials.SerializeAsString(),
             "10 FF FF FF FF FF FF FF FF FF 01 1A 04 63 6F 64 65",
             "2: 18446744073709551615\n3: \"code\"\n");
}

}  // namespace
}  // namespace vocari_client
