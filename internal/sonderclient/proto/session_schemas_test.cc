// Wire behaviour of the speech-service envelopes and the payloads of a session
// header: user, client, session and device identity, heartbeat, conversation,
// client context and the search pass-through. The bytes pinned here are what
// protobuf 3.21 lite writes; each pinned form is also read by the independent
// `protoc --decode_raw`.
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/sonderclient/proto/cardapi_request_context.pb.h"
#include "internal/sonderclient/proto/client_discourse_context.pb.h"
#include "internal/sonderclient/proto/client_user_context.pb.h"
#include "internal/sonderclient/proto/device_info.pb.h"
#include "internal/sonderclient/proto/heartbeat.pb.h"
#include "internal/sonderclient/proto/logging_info.pb.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/proto/vocari.pb.h"
#include "internal/sonderclient/proto/vocari_api.pb.h"
#include "internal/sonderclient/proto/vocari_device_info.pb.h"
#include "internal/sonderclient/proto/vocari_request_metadata.pb.h"
#include "internal/sonderclient/proto/wicket.pb.h"
#include "shared/proto/testing/schema_checks.h"
#include "shared/proto/testing/schema_test_util.h"

namespace vocari {
namespace {

using google::protobuf::MessageLite;
using schema_testing::BytesToHex;
using schema_testing::DecodeRaw;
using schema_testing::DecodeRawResult;
using schema_testing::EnumCase;
using schema_testing::ExpectEnumCases;
using schema_testing::ExpectEmptyMessagesRoundTrip;
using schema_testing::ExpectFullTypeNames;
using schema_testing::ExpectMalformedInputRefused;
using schema_testing::ExpectWire;
using schema_testing::HexToBytes;
using schema_testing::LengthDelimitedField;
using schema_testing::ParseAs;
using schema_testing::TypeCase;
using schema_testing::VarintField;

namespace sonder = speech::sonder;
namespace searchcard = orvane::internal::keystone::searchcard::v1;
using sonder::SonderRequest;
using sonder::SonderResponse;

// The text is 36 characters long, so it goes out behind the length byte 0x24 and as the ASCII run
// "30 66 31 65 ..." in two pinned cases. Changing it means changing those hex strings and their
// decoded text as well.
constexpr char kRequestId[] = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

// Every message of the envelope, header, conversation, context and search files.
const std::vector<TypeCase>& AllMessages() {
  // The list is built on the first call and shared by the tests that take it. It holds pointers to
  // protobuf's default instances, which live as long as the generated code, so nothing here is
  // freed. A new entry also needs the count in FullTypeNames raised.
  static const std::vector<TypeCase> kAll = {
      {&SonderRequest::default_instance(), "speech.sonder.SonderRequest"},
      {&SonderResponse::default_instance(), "speech.sonder.SonderResponse"},
      {&sonder::Locale::default_instance(), "speech.sonder.Locale"},
      {&sonder::AuthToken::default_instance(), "speech.sonder.AuthToken"},
      {&sonder::SonderUserInfo::default_instance(), "speech.sonder.SonderUserInfo"},
      {&sonder::SonderClientInfo::default_instance(), "speech.sonder.SonderClientInfo"},
      {&sonder::SonderSessionInfo::default_instance(), "speech.sonder.SonderSessionInfo"},
      {&sonder::SonderLoggingInfo::default_instance(), "speech.sonder.SonderLoggingInfo"},
      {&sonder::VocariDeviceInfo::default_instance(), "speech.sonder.VocariDeviceInfo"},
      {&sonder::VocariRequestMetadata::default_instance(), "speech.sonder.VocariRequestMetadata"},
      {&sonder::DeviceInfo::default_instance(), "speech.sonder.DeviceInfo"},
      {&sonder::MicrophoneInfo::default_instance(), "speech.sonder.MicrophoneInfo"},
      {&sonder::SonderHeartbeatRequest::default_instance(),
       "speech.sonder.SonderHeartbeatRequest"},
      {&sonder::SonderHeartbeatResponse::default_instance(),
       "speech.sonder.SonderHeartbeatResponse"},
      {&sonder::VocariInput::default_instance(), "speech.sonder.VocariInput"},
      {&sonder::VocariOutput::default_instance(), "speech.sonder.VocariOutput"},
      {&api::VocariRequest::default_instance(), "vocari.api.VocariRequest"},
      {&assist::Locale::default_instance(), "assist.Locale"},
      {&assist::Location::LatLong::default_instance(), "assist.Location.LatLong"},
      {&assist::Location::default_instance(), "assist.Location"},
      {&assist::ScreenAssistClient::default_instance(), "assist.ScreenAssistClient"},
      {&assist::Account::default_instance(), "assist.Account"},
      {&assist::DisplayInfo::default_instance(), "assist.DisplayInfo"},
      {&assist::ClientUserContext::default_instance(), "assist.ClientUserContext"},
      {&searchcard::CardApiRequestContext::default_instance(),
       "orvane.internal.keystone.searchcard.v1.CardApiRequestContext"},
      {&knowledge_context::ClientDiscourseContext::default_instance(),
       "knowledge_context.ClientDiscourseContext"},
      {&sonder::WicketParams::default_instance(), "speech.sonder.WicketParams"},
      {&sonder::WicketCgiParam::default_instance(), "speech.sonder.WicketCgiParam"},
      {&sonder::WicketHeader::default_instance(), "speech.sonder.WicketHeader"},
      {&sonder::WicketOutput::default_instance(), "speech.sonder.WicketOutput"},
  };
  return kAll;
}

// A header as the header builder fills the three payloads of the envelope file.
SonderRequest HeaderEnvelope() {
  SonderRequest header;
  // MutableExtension creates the payload on first use and keeps it inside the header. The pointers
  // taken here and below belong to the header and must not be used after it is gone.
  sonder::SonderUserInfo* user = header.MutableExtension(sonder::sonder_user_info);
  user->mutable_locale()->set_language_code("en-US");
  user->mutable_locale()->set_locale_type(1);
  sonder::AuthToken* token = user->add_auth_tokens();
  token->set_access_token("t");
  // This is field 7 of the token and adds "38 01" after the access token, which makes the token
  // five bytes long instead of the three pinned for a token with an access token alone.
  token->set_is_selected_user(true);
  header.MutableExtension(sonder::sonder_client_info)->set_client_id("c");
  header.MutableExtension(sonder::sonder_session_info)->set_session_id(kRequestId);
  return header;
}

TEST(SessionSchemasTest, FullTypeNames) {
  EXPECT_EQ(AllMessages().size(), 30u);
  ExpectFullTypeNames(AllMessages());
}

TEST(SessionSchemasTest, EmptyMessagesAreZeroBytesAndParseBackEqual) {
  ExpectEmptyMessagesRoundTrip(AllMessages());
}

TEST(SessionSchemasTest, PinnedBytes) {
  struct Case {
    const char* what;
    // A builder rather than a ready string, so each message is made and serialized when the loop
    // reaches its case, under that case's trace.
    std::function<std::string()> build;
    const char* hex;
    // What a reader without the schema sees: field numbers and raw values. It catches a changed
    // number or wire type in a form that is easier to read than the hex.
    const char* decoded;
  };
  const Case kCases[] = {
      {"a request closing the upstream",
       [] {
         SonderRequest request;
         // The tag is the field number shifted left by three plus the wire type: 3 * 8 + 0 = 0x18,
         // followed by the value 1.
         request.set_end_of_data(true);
         return request.SerializeAsString();
       },
       "18 01", "3: 1\n"},
      {"request fields 2 to 4 are varint booleans",
       [] {
         SonderRequest request;
         // The setters run in the order 4, 2, 3, while the bytes come out as 2, 3, 4. The order of
         // the calls has no effect on the wire.
         request.set_request_debugging(true);
         // An explicit false is written as "10 00". Left unset, the field would be absent and a
         // reader would take its default, which is true.
         request.set_default_on(false);
         request.set_end_of_data(true);
         return request.SerializeAsString();
       },
       "10 00 18 01 20 01", "2: 0\n3: 1\n4: 1\n"},
      {"a response ending the turn with error 7",
       [] {
         SonderResponse response;
         response.set_status(sonder::SONDER_STATUS_DONE_ERROR);
         response.set_error_code(7);
         return response.SerializeAsString();
       },
       "08 02 10 07", "1: 2\n2: 7\n"},
      {"the header's locale",
       [] {
         sonder::Locale locale;
         // The first byte, 0x65, is 12 * 8 + 5, the tag of a four-byte value. The remaining "n-US"
         // is then read little-endian as 0x53552d6e, so the odd decoded text is still the plain
         // string.
         locale.set_language_code("en-US");
         locale.set_locale_type(1);
         return locale.SerializeAsString();
       },
       // The decoder, knowing no schema, reads "en-US" as a field 12 of wire type 5.
       "0A 05 65 6E 2D 55 53 10 01", "1 {\n  12: 0x53552d6e\n}\n2: 1\n"},
      {"user info with extra_13 set explicitly",
       [] {
         sonder::SonderUserInfo user;
         // True is also the default of this field, yet setting it marks it present and puts it on
         // the wire. Leaving it unset writes nothing.
         user.set_extra_13(true);
         return user.SerializeAsString();
       },
       "68 01", "13: 1\n"},
      {"user info with one token",
       [] {
         sonder::SonderUserInfo user;
         // The token takes three bytes, "12 01 74", so its field in the user info is tag 0x4A (9 *
         // 8 + 2), length 3, then those bytes.
         user.add_auth_tokens()->set_access_token("t");
         return user.SerializeAsString();
       },
       "4A 03 12 01 74", "9 {\n  2: \"t\"\n}\n"},
      {"token field 8 is one tag per element",
       [] {
         sonder::AuthToken token;
         // The field is repeated and not packed: the tag 0x40 comes before both values. A packed
         // field would give "42 02 01 02", which the parser also accepts but the writer does not
         // produce.
         token.add_extra_8(1);
         token.add_extra_8(2);
         return token.SerializeAsString();
       },
       "40 01 40 02", "8: 1\n8: 2\n"},
      {"client info with only the trigger application id",
       [] {
         sonder::SonderClientInfo client;
         // Field 16 is the first number whose tag needs two bytes: 16 * 8 + 2 = 130, which as a
         // varint is "82 01".
         client.set_trigger_application_id("x");
         return client.SerializeAsString();
       },
       "82 01 01 78", "16: \"x\"\n"},
      {"heartbeat request of one second",
       [] {
         sonder::SonderHeartbeatRequest heartbeat;
         // 1000 is 7 * 128 + 104. The low seven bits go first with the continuation bit set, 104 +
         // 128 = 0xE8, and then 7.
         heartbeat.set_interval_ms(1000);
         return heartbeat.SerializeAsString();
       },
       "08 E8 07", "1: 1000\n"},
      {"device backend 4",
       [] {
         sonder::VocariDeviceInfo device;
         device.set_backend(sonder::BACKEND_BETA_DOGFOOD);
         return device.SerializeAsString();
       },
       "58 04", "11: 4\n"},
      {"conversation input holding only an empty delta",
       [] {
         sonder::VocariInput input;
         // Calling the mutable accessor is enough to mark the delta present, even with nothing set
         // in it. It is written as a tag and a zero length, which the other side can tell from no
         // delta at all.
         input.mutable_conversation_delta();
         return input.SerializeAsString();
       },
       "1A 00", "3: \"\"\n"},
      {"request with an empty discourse context",
       [] {
         api::VocariRequest request;
         // Both levels become present through this one chain. The inner context is "2A 00", two
         // bytes, so the outer one is written with length 2.
         request.mutable_card_api_request_context()->mutable_client_discourse_context();
         return request.SerializeAsString();
       },
       "12 02 2A 00", "2 {\n  5: \"\"\n}\n"},
      {"card context with an empty discourse context",
       [] {
         searchcard::CardApiRequestContext context;
         context.mutable_client_discourse_context();
         return context.SerializeAsString();
       },
       "2A 00", "5: \"\"\n"},
      {"screen-search client on a PELMO_ZEPHROS surface",
       [] {
         assist::ScreenAssistClient client;
         client.set_screen_search(true);
         // 0x1234 is 4660, or 36 * 128 + 52, so the varint is 52 + 128 = 0xB4 followed by 36 =
         // 0x24.
         client.set_random_id(0x1234);
         client.set_client_kind(assist::SCREEN_CLIENT_KIND_10);
         return client.SerializeAsString();
       },
       "20 0A 28 B4 24 30 01", "4: 10\n5: 4660\n6: 1\n"},
      {"screen-search client on another surface, random id with the top bit set",
       [] {
         assist::ScreenAssistClient client;
         // Kind 0 is written as "20 00" because it was set. Presence decides here, not whether the
         // value is zero.
         client.set_client_kind(assist::SCREEN_CLIENT_KIND_0);
         // With just the top bit set, the varint takes its full ten bytes: nine 0x80 for the 63
         // zero bits, then 01 for bit 63. The decoder knows no signed type and prints 2^63.
         client.set_random_id(std::numeric_limits<int64_t>::min());
         client.set_screen_search(true);
         return client.SerializeAsString();
       },
       "20 00 28 80 80 80 80 80 80 80 80 80 01 30 01",
       "4: 0\n5: 9223372036854775808\n6: 1\n"},
      {"search parameters carrying the request id",
       [] {
         sonder::WicketParams params;
         // The header holds a name of 18 bytes and a value of 36, each behind a tag and a length
         // byte: 2 + 18 + 2 + 36 = 58, the 0x3A in front of it.
         sonder::WicketHeader* header = params.add_headers();
         header->set_name("X-Speech-RequestId");
         header->set_value(kRequestId);
         return params.SerializeAsString();
       },
       "12 3A 0A 12 58 2D 53 70 65 65 63 68 2D 52 65 71 75 65 73 74 49 64 "
       "12 24 30 66 31 65 32 64 33 63 2D 34 62 35 61 2D 34 39 37 38 2D 38 36 39 35 2D "
       "61 34 62 33 63 32 64 31 65 30 66 39",
       "2 {\n  1: \"X-Speech-RequestId\"\n  2: \"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9\"\n}\n"},
      {"search header with all four fields",
       [] {
         sonder::WicketHeader header;
         header.set_extra_4("b");
         header.set_extra_3(sonder::HEADER_KIND_2);
         header.set_value("v");
         header.set_name("n");
         return header.SerializeAsString();
       },
       "0A 01 6E 12 01 76 18 02 22 01 62", "1: \"n\"\n2: \"v\"\n3: 2\n4: \"b\"\n"},
  };
  for (const Case& c : kCases) {
    // Names the case in the failure output, since the same line checks them all.
    SCOPED_TRACE(c.what);
    ExpectWire(c.build(), c.hex, c.decoded);
  }
}

#define FIELD_OF SCHEMA_ENUM_FIELD_OF

TEST(SessionSchemasTest, EnumValuesAcceptedAndRefused) {
  // A row gives the message, the field number, the value sent and whether the enum knows that
  // value. Where two rows share a field, they pin a known value and one outside the enum, so a
  // value added to an enum here may turn a refused row into an accepted one.
  const std::vector<EnumCase> kCases = {
      {"status 3", &SonderResponse::default_instance(), 1, 3, true,
       FIELD_OF(SonderResponse, status), 0},
      {"status 9", &SonderResponse::default_instance(), 1, 9, false,
       FIELD_OF(SonderResponse, status), 0},
      {"status -1", &SonderResponse::default_instance(), 1, -1, false,
       FIELD_OF(SonderResponse, status), 0},
      {"backend 4", &sonder::VocariDeviceInfo::default_instance(), 11, 4, true,
       FIELD_OF(sonder::VocariDeviceInfo, backend), 0},
      {"backend 7", &sonder::VocariDeviceInfo::default_instance(), 11, 7, false,
       FIELD_OF(sonder::VocariDeviceInfo, backend), 0},
      {"request metadata kind 1", &sonder::VocariRequestMetadata::default_instance(), 1, 1, true,
       FIELD_OF(sonder::VocariRequestMetadata, extra_1), 0},
      {"request metadata kind 2", &sonder::VocariRequestMetadata::default_instance(), 1, 2, false,
       FIELD_OF(sonder::VocariRequestMetadata, extra_1), 0},
      {"microphone kind 5", &sonder::MicrophoneInfo::default_instance(), 1, 5, true,
       FIELD_OF(sonder::MicrophoneInfo, extra_1), 0},
      {"microphone kind 6", &sonder::MicrophoneInfo::default_instance(), 1, 6, false,
       FIELD_OF(sonder::MicrophoneInfo, extra_1), 0},
      {"screen client kind 10", &assist::ScreenAssistClient::default_instance(), 4, 10, true,
       FIELD_OF(assist::ScreenAssistClient, client_kind), 0},
      {"screen client kind 11", &assist::ScreenAssistClient::default_instance(), 4, 11, false,
       FIELD_OF(assist::ScreenAssistClient, client_kind), 0},
      {"search header kind 2", &sonder::WicketHeader::default_instance(), 3, 2, true,
       FIELD_OF(sonder::WicketHeader, extra_3), 0},
      {"search header kind 3", &sonder::WicketHeader::default_instance(), 3, 3, false,
       FIELD_OF(sonder::WicketHeader, extra_3), 0},
  };
  ExpectEnumCases(kCases);
}

TEST(SessionSchemasTest, EnvelopeFieldsAndUnknowns) {
  SonderRequest request;
  EXPECT_EQ(request.SerializeAsString(), "");
  // The getter reports the schema's default while the has-method says the field was not sent. Code
  // that needs to know whether a caller chose the value must ask the has-method.
  EXPECT_TRUE(request.default_on());
  EXPECT_FALSE(request.has_default_on());

  // A refused status goes after the known fields.
  SonderResponse response;
  ASSERT_TRUE(response.ParseFromString(HexToBytes("08 09 22 01 78")));
  // Proto2 enums are closed: the parse still succeeds with 9, but the value goes to the unknown
  // fields. The field therefore counts as absent and the getter falls back to its default, so a
  // status that is not known here reads as a turn in progress.
  EXPECT_FALSE(response.has_status());
  EXPECT_EQ(response.status(), sonder::SONDER_STATUS_IN_PROGRESS);
  ASSERT_EQ(response.debug_lines_size(), 1);
  EXPECT_EQ(response.debug_lines(0), "x");
  ExpectWire(response.SerializeAsString(), "22 01 78 08 09", "4: \"x\"\n1: 9\n");

  // The status and error code of a finished turn read back.
  ASSERT_TRUE(response.ParseFromString(HexToBytes("08 02 10 07")));
  // ParseFromString clears the message before it reads, so the debug line and the kept status 9 of
  // the previous input are gone and the same object can be used again.
  EXPECT_EQ(response.status(), sonder::SONDER_STATUS_DONE_ERROR);
  EXPECT_EQ(response.error_code(), 7);

  // An unregistered number and an undeclared plain field both survive, on either
  // envelope.
  const std::string unknowns = HexToBytes("C2 0C 01 78 28 05");
  // "C2 0C" is the tag 200 * 8 + 2 = 1602 with the one-byte payload "x", and "28 05" is plain
  // field 5 with the value 5.
  ASSERT_TRUE(request.ParseFromString(unknowns));
  EXPECT_EQ(request.unknown_fields(), unknowns);
  EXPECT_EQ(request.SerializeAsString(), unknowns);
  ASSERT_TRUE(response.ParseFromString(unknowns));
  EXPECT_EQ(response.SerializeAsString(), unknowns);
}

TEST(SessionSchemasTest, ExtensionsOnTheEnvelope) {
  // Reading an absent payload creates nothing.
  SonderRequest request;
  EXPECT_FALSE(request.HasExtension(sonder::sonder_user_info));
  // For an absent payload the getter returns the payload type's default instance, hence true. The
  // presence check is repeated afterwards because a read that created the payload would add it to
  // the next request.
  EXPECT_TRUE(request.GetExtension(sonder::sonder_user_info).extra_13());
  EXPECT_FALSE(request.HasExtension(sonder::sonder_user_info));
  EXPECT_EQ(request.SerializeAsString(), "");

  // Merging the header into the end-of-data request keeps everything; the
  // extensions leave in ascending number after the plain fields.
  ASSERT_TRUE(request.ParseFromString(HexToBytes("18 01")));
  // MergeFrom sets what the source has set and leaves the rest alone. The header does not set
  // end_of_data, so the flag parsed before survives.
  request.MergeFrom(HeaderEnvelope());
  // The user info is 18 bytes (0x12): 2 + 9 for the locale and 2 + 5 for the token. The session
  // info is 38 (0x26): a tag, a length and the 36 characters of the id.
  ExpectWire(request.SerializeAsString(),
             "18 01 "
             "C2 88 8F 01 12 12 09 0A 05 65 6E 2D 55 53 10 01 4A 05 12 01 74 38 01 "
             "82 C7 8F 01 03 0A 01 63 "
             "A2 A1 CE 68 26 0A 24 30 66 31 65 32 64 33 63 2D 34 62 35 61 2D 34 39 37 38 2D "
             "38 36 39 35 2D 61 34 62 33 63 32 64 31 65 30 66 39",
             "3: 1\n"
             "293000 {\n  2 {\n    1 {\n      12: 0x53552d6e\n    }\n    2: 1\n  }\n"
             "  9 {\n    2: \"t\"\n"
             "    7: 1\n  }\n}\n"
             "294000 {\n  1: \"c\"\n}\n"
             "27423252 {\n  1: \"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9\"\n}\n");
  SonderRequest parsed;
  ASSERT_TRUE(parsed.ParseFromString(request.SerializeAsString()));
  // An extension this binary had not registered would still survive the round trip, but as raw
  // bytes in here. Empty unknown fields show that the three payloads were really parsed.
  EXPECT_TRUE(parsed.unknown_fields().empty());
  EXPECT_TRUE(parsed.end_of_data());
  EXPECT_EQ(parsed.GetExtension(sonder::sonder_user_info).auth_tokens(0).access_token(), "t");
  EXPECT_EQ(parsed.GetExtension(sonder::sonder_session_info).session_id(), kRequestId);

  // Clear removes the payloads too, so one envelope serves a series of requests.
  request.Clear();
  EXPECT_EQ(request.SerializeAsString(), "");
  EXPECT_FALSE(request.HasExtension(sonder::sonder_user_info));
  EXPECT_FALSE(request.HasExtension(sonder::sonder_session_info));
  request.MutableExtension(sonder::sonder_heartbeat_request)->set_interval_ms(1000);
  // The heartbeat stands alone. A user, client or session payload left from before would come
  // ahead of it, because their numbers are lower.
  EXPECT_EQ(BytesToHex(request.SerializeAsString()), "A2 BF B7 71 03 08 E8 07");
  // Reading the user info after Clear must not bring back the locale merged in earlier.
  EXPECT_FALSE(request.GetExtension(sonder::sonder_user_info).has_locale());

  // A payload that fails inside its extension fails the whole envelope.
  const struct {
    // Selects the envelope the extension is registered on. On the other one the number would be
    // unknown, its payload would be kept unread, and the damage inside it would not fail the
    // parse.
    bool response;
    const char* hex;
  } kBroken[] = {
      // User info whose token runs past the end of the payload.
      {false, "18 01 C2 88 8F 01 02 4A 05"},
      // Session info with a truncated varint field.
      {false, "A2 A1 CE 68 01 08"},
      // A heartbeat response holding a field number 0.
      {true, "DA 92 B8 71 02 00 01"},
      // A conversation output whose delta is cut short.
      {true, "9A BD 8E BB 03 03 12 05 0A"},
  };
  for (const auto& c : kBroken) {
    SCOPED_TRACE(c.hex);
    // Both arms of the conditional need one common type, and the two envelope classes are
    // unrelated except through MessageLite. The cast on one arm lets the other convert, and the
    // reference binds to the default instance without a copy.
    const MessageLite& prototype = c.response
                                       ? static_cast<const MessageLite&>(
                                             SonderResponse::default_instance())
                                       : SonderRequest::default_instance();
    // ParseAs returns a pointer that is null when the parse fails, and the expectation tests for
    // that.
    EXPECT_FALSE(ParseAs(prototype, HexToBytes(c.hex)));
  }
}

TEST(SessionSchemasTest, HeaderPayloadDefaultsAndRepeatedFields) {
  sonder::SonderUserInfo user;
  EXPECT_TRUE(user.extra_13());
  EXPECT_FALSE(user.has_extra_13());
  EXPECT_EQ(user.SerializeAsString(), "");
  // Field 4 holds locales, never tokens.
  ASSERT_TRUE(user.ParseFromString(HexToBytes("22 02 10 01")));
  // "22 02" is field 4 with two bytes, and the "10 01" inside is the locale type. An auth token
  // would arrive under 0x4A, field 9.
  ASSERT_EQ(user.extra_4_size(), 1);
  EXPECT_EQ(user.extra_4(0).locale_type(), 1);
  EXPECT_EQ(user.auth_tokens_size(), 0);
  EXPECT_TRUE(user.unknown_fields().empty());

  // Token field 8 reads both encodings into one list and writes one tag per element.
  for (const char* hex : {"40 01 40 02", "42 02 01 02", "40 01 42 01 02"}) {
    SCOPED_TRACE(hex);
    sonder::AuthToken token;
    // 0x40 carries a single value, and 0x42 a packed run with its length in front. Values are
    // appended in the order they arrive, so the mixed third input gives the same list, 1 then 2.
    ASSERT_TRUE(token.ParseFromString(HexToBytes(hex)));
    ASSERT_EQ(token.extra_8_size(), 2);
    EXPECT_EQ(token.extra_8(0), 1);
    EXPECT_EQ(token.extra_8(1), 2);
    EXPECT_EQ(BytesToHex(token.SerializeAsString()), "40 01 40 02");
  }

  sonder::MicrophoneInfo microphone;
  EXPECT_EQ(microphone.extra_5(), 1);
  EXPECT_FALSE(microphone.has_extra_5());
  microphone.set_extra_5(3);
  EXPECT_EQ(BytesToHex(microphone.SerializeAsString()), "28 03");
  // Clear puts back the schema's default of 1, not zero, and drops the presence, so nothing is
  // written afterwards.
  microphone.Clear();
  EXPECT_EQ(microphone.extra_5(), 1);
  EXPECT_EQ(microphone.SerializeAsString(), "");
  sonder::DeviceInfo device;
  EXPECT_EQ(device.microphones_size(), 0);
  device.add_microphones()->set_version("v");
  // The default is visible through the getter but is not in the bytes below: the element holds
  // just its version, "22 01 76".
  EXPECT_EQ(device.microphones(0).extra_5(), 1);
  EXPECT_EQ(BytesToHex(device.SerializeAsString()), "0A 03 22 01 76");
}

TEST(SessionSchemasTest, ConversationOutputKeepsUnknownFieldsOfItsDelta) {
  // Delta { interaction { 1: 1, unknown 42: "u" }, unknown 99: 7 }, then
  // has_more_output.
  const std::string output_bytes =
      HexToBytes("12 0B 1A 06 08 01 D2 02 01 75 98 06 07 18 01");
  sonder::VocariOutput output;
  ASSERT_TRUE(output.ParseFromString(output_bytes));
  EXPECT_TRUE(output.has_more_output());
  ASSERT_EQ(output.conversation_delta().interactions_size(), 1);
  // Unknown fields stay with the message in which they were read. Number 99 belongs to the delta
  // and 42 to the interaction inside it, so code that copies a payload field by field would have
  // to carry them at both levels.
  EXPECT_EQ(BytesToHex(output.conversation_delta().unknown_fields()), "98 06 07");
  EXPECT_EQ(BytesToHex(output.conversation_delta().interactions(0).unknown_fields()),
            "D2 02 01 75");
  const sonder::VocariOutput copy = output;
  // The bytes match exactly because the unknown fields already stood last at their levels. Known
  // fields are written first, so an unknown one placed earlier in the input would move to the end.
  EXPECT_EQ(BytesToHex(copy.SerializeAsString()), BytesToHex(output_bytes));

  // The same through the response envelope, copied as the session copies it.
  SonderResponse response;
  *response.MutableExtension(sonder::vocari_output) = output;
  const std::string response_bytes = response.SerializeAsString();
  // The output is 15 bytes (0x0F): a tag, a length and 11 bytes for the delta, then two for
  // has_more_output.
  EXPECT_EQ(BytesToHex(response_bytes),
            "9A BD 8E BB 03 0F " + BytesToHex(output_bytes));
  SonderResponse parsed;
  ASSERT_TRUE(parsed.ParseFromString(response_bytes));
  // Taken by value, so it stays usable after the parsed envelope is gone or reused. The copy has
  // to hold the unknown fields as well.
  const sonder::VocariOutput received = parsed.GetExtension(sonder::vocari_output);
  EXPECT_EQ(received.SerializeAsString(), output_bytes);
  EXPECT_EQ(SonderResponse(parsed).SerializeAsString(), response_bytes);
}

TEST(SessionSchemasTest, ClientContext) {
  assist::Locale locale;
  EXPECT_EQ(locale.language_code(), "en");
  EXPECT_EQ(locale.region_code(), "US");
  EXPECT_EQ(locale.time_zone(), "America/Los_Angeles");
  EXPECT_EQ(locale.SerializeAsString(), "");
  // Just the region is written. The language and the time zone stay at their defaults and do not
  // reach the wire.
  locale.set_region_code("DE");
  EXPECT_EQ(BytesToHex(locale.SerializeAsString()), "12 02 44 45");
  locale.Clear();
  // Back to the schema's default "US", not to an empty string.
  EXPECT_EQ(locale.region_code(), "US");
  EXPECT_EQ(locale.SerializeAsString(), "");
  // Reading through an absent locale shows the defaults and creates nothing.
  assist::ClientUserContext context;
  EXPECT_EQ(context.locale().time_zone(), "America/Los_Angeles");
  EXPECT_FALSE(context.has_locale());

  // The discourse context has no fields: all it holds passes through unchanged.
  knowledge_context::ClientDiscourseContext discourse;
  // "0A 03" is field 1 with the three bytes "abc". The message declares no such field, so it is
  // kept as unknown and written back.
  ASSERT_TRUE(discourse.ParseFromString(HexToBytes("0A 03 61 62 63")));
  EXPECT_EQ(BytesToHex(discourse.SerializeAsString()), "0A 03 61 62 63");

  // A host-built request whose discourse context holds those bytes keeps them when a
  // header holding an empty one is merged in.
  const std::string host_bytes =
      LengthDelimitedField(124258593, HexToBytes("12 07 2A 05 0A 03 61 62 63"));
  SonderRequest host;
  ASSERT_TRUE(host.ParseFromString(host_bytes));
  // The envelope itself has no unknown fields because the extension was parsed. The bytes nobody
  // declared sit three messages further down, in the discourse context.
  EXPECT_TRUE(host.unknown_fields().empty());
  SonderRequest header;
  header.MutableExtension(api::vocari_request)
      ->mutable_card_api_request_context()
      ->mutable_client_discourse_context();
  header.MutableExtension(assist::client_user_context)
      ->mutable_screen_assist_client()
      ->set_screen_search(true);
  // Merging goes down into submessages that both sides hold, so the header's empty discourse
  // context adds nothing and removes nothing. Assigning the header's payload over the host's would
  // lose the three characters.
  host.MergeFrom(header);
  EXPECT_EQ(BytesToHex(host.GetExtension(api::vocari_request)
                           .card_api_request_context()
                           .client_discourse_context()
                           .SerializeAsString()),
            "0A 03 61 62 63");
  // The client context comes first although it was merged in later, because 107446588 is lower
  // than 124258593.
  ExpectWire(host.SerializeAsString(),
             "E2 93 F0 99 03 04 1A 02 30 01 8A 92 81 DA 03 09 12 07 2A 05 0A 03 61 62 63",
             "107446588 {\n  3 {\n    6: 1\n  }\n}\n"
             "124258593 {\n  2 {\n    5 {\n      1: \"abc\"\n    }\n  }\n}\n");
}

TEST(SessionSchemasTest, SearchPassThrough) {
  sonder::WicketParams params;
  EXPECT_EQ(params.path(), "/search");
  EXPECT_EQ(params.SerializeAsString(), "");
  params.set_path("/other");
  // Restores the default path as well as dropping the value that was set, so a cleared object can
  // be filled again as if new.
  params.Clear();
  EXPECT_EQ(params.path(), "/search");
  EXPECT_FALSE(params.has_path());

  // A request that already holds a header gets the request id appended last.
  SonderRequest request;
  request.MutableExtension(sonder::wicket_params)->add_headers()->set_name("A");
  // The second MutableExtension call finds the payload made above and returns it, so the header
  // "A" stays and the new one is added behind it. The pointer belongs to the request.
  sonder::WicketHeader* id = request.MutableExtension(sonder::wicket_params)->add_headers();
  id->set_name("X-Speech-RequestId");
  id->set_value(kRequestId);
  SonderRequest parsed;
  ASSERT_TRUE(parsed.ParseFromString(request.SerializeAsString()));
  // A reference into the parsed request, valid while that object lives and is not changed.
  const sonder::WicketParams& headers = parsed.GetExtension(sonder::wicket_params);
  ASSERT_EQ(headers.headers_size(), 2);
  EXPECT_EQ(headers.headers(0).name(), "A");
  EXPECT_EQ(headers.headers(1).value(), kRequestId);

  // A response carrying only the search output goes back out unchanged.
  const std::string response_bytes =
      LengthDelimitedField(39442181, HexToBytes("0A 01 78 10 01 1A 01 79 20 01"));
  SonderResponse response;
  ASSERT_TRUE(response.ParseFromString(response_bytes));
  EXPECT_TRUE(response.HasExtension(sonder::wicket_output));
  EXPECT_EQ(response.GetExtension(sonder::wicket_output).extra_3(), "y");
  // The four fields of the payload arrive in ascending order, which is also the order in which
  // they are written, so the output can be compared byte for byte.
  EXPECT_EQ(response.SerializeAsString(), response_bytes);
}

TEST(SessionSchemasTest, MalformedInputFailsToParse) {
  ExpectMalformedInputRefused(AllMessages());
}

// SonderResponse -> VocariOutput -> delta -> Interaction -> VocariInteraction ->
// WhatsNext -> Program -> Interaction ..., as raw bytes so that any depth can be
// built.
std::string NestedResponse(int cycles) {
  // The innermost interaction, with field 1 set to 1. With zero cycles it is the one interaction
  // the delta holds.
  std::string interaction = HexToBytes("08 01");
  // Built from the inside out, since a length prefix can be written only once its content is
  // complete. A pass wraps the previous interaction in four more messages.
  for (int i = 0; i < cycles; ++i) {
    std::string program = LengthDelimitedField(6, interaction);    // Program.interactions
    std::string whats_next = LengthDelimitedField(5, program);     // WhatsNext.program
    std::string vocari = LengthDelimitedField(16, whats_next);     // .whats_next
    interaction = LengthDelimitedField(4, vocari);                 // .vocari_interaction
  }
  // The three outer steps are the delta's field 3, the output's field 2 and the extension number
  // on the response. They add the output, the delta and the first interaction to the depth.
  const std::string delta = LengthDelimitedField(3, interaction);
  return LengthDelimitedField(116159443, LengthDelimitedField(2, delta));
}

TEST(SessionSchemasTest, DeepNestingFailsCleanly) {
  SonderResponse response;
  ASSERT_TRUE(response.ParseFromString(NestedResponse(20)));
  // 20 cycles give 3 + 4 * 20 = 83 levels below the response, within the limit, and all of it is
  // written back. 30 cycles give 123 and are refused.
  EXPECT_EQ(response.SerializeAsString(), NestedResponse(20));
  // Four message levels per cycle; the runtime stops at a depth of 100.
  EXPECT_FALSE(response.ParseFromString(NestedResponse(30)));
  // Some 8000 levels: the parser has to stop at its limit and return false instead of recursing
  // until the stack runs out.
  EXPECT_FALSE(response.ParseFromString(NestedResponse(2000)));
}

TEST(SessionSchemasTest, EveryPrefixFailsOrParses) {
  // Both envelopes are filled with plain fields and several extensions, so that the cuts below
  // fall inside tags, lengths, strings and nested payloads as well as between fields.
  SonderRequest header = HeaderEnvelope();
  header.set_service("vocari");
  header.set_request_debugging(true);
  header.MutableExtension(sonder::sonder_logging_info)->set_logging_enabled(true);
  sonder::DeviceInfo* device = header.MutableExtension(sonder::device_info);
  device->set_identifier_string("id");
  device->add_microphones()->set_version("1");
  header.MutableExtension(sonder::vocari_device_info)->set_backend(sonder::BACKEND_ENG);
  header.MutableExtension(sonder::sonder_heartbeat_request)->set_interval_ms(1000);
  header.MutableExtension(sonder::vocari_input)->mutable_conversation_delta()->add_interactions();
  header.MutableExtension(sonder::wicket_params)->add_headers()->set_value(kRequestId);

  SonderResponse response;
  response.set_status(sonder::SONDER_STATUS_IN_PROGRESS);
  response.add_debug_lines("line");
  response.MutableExtension(sonder::sonder_heartbeat_response)->set_timestamp_ms(-5);
  response.MutableExtension(sonder::vocari_output)
      ->mutable_conversation_delta()
      ->set_conversation_key("k");
  response.MutableExtension(sonder::wicket_output)->set_extra_1("w");

  const std::pair<const MessageLite*, std::string> kFull[] = {
      {&SonderRequest::default_instance(), header.SerializeAsString()},
      {&SonderResponse::default_instance(), response.SerializeAsString()},
  };
  for (const auto& [prototype, bytes] : kFull) {
    // The complete input is checked here, because the loop below stops one byte short of it.
    ASSERT_TRUE(ParseAs(*prototype, bytes));
    int parsed = 0;
    for (size_t length = 0; length < bytes.size(); ++length) {
      // A cut inside a field leaves an unfinished tag or varint, or a length greater than the
      // bytes that remain, and the parse must fail. A new message is made for each length, so
      // nothing carries over.
      std::unique_ptr<MessageLite> message = ParseAs(*prototype, bytes.substr(0, length));
      // A prefix that parses cut the input at a field boundary of the envelope and
      // writes back exactly the fields it holds.
      if (message) {
        ++parsed;
        // Fields are written in ascending order, so the whole fields before a cut serialize to the
        // same bytes again. The length is printed on failure to show where the cut was.
        EXPECT_EQ(message->SerializeAsString(), bytes.substr(0, length)) << length;
      }
    }
    // Length 0 counts too, since an empty input parses to an empty message.
    EXPECT_GT(parsed, 0);
  }
}

}  // namespace
}  // namespace vocari
