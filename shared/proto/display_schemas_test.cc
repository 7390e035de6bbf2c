// Wire behaviour of the display protocol: the event envelope sent to the host's
// display client and the request envelope it sends back. The bytes pinned here
// are what protobuf 3.21 lite writes; each pinned form is also read by the
// independent `protoc --decode_raw`.
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/proto/display_protocol.pb.h"
#include "shared/proto/testing/schema_checks.h"
#include "shared/proto/testing/schema_test_util.h"

namespace vocari {
namespace {

using google::protobuf::MessageLite;
using schema_testing::BytesToHex;
using schema_testing::ExpectEmptyMessagesRoundTrip;
using schema_testing::ExpectFullTypeNames;
using schema_testing::ExpectMalformedInputRefused;
using schema_testing::ExpectWire;
using schema_testing::HexToBytes;
using schema_testing::LengthDelimitedField;
using schema_testing::ParseAs;
using schema_testing::SerializeDeterministic;
using schema_testing::TypeCase;
using schema_testing::Varint;
using schema_testing::VarintField;

using display::DisplayRequest;
using display::VocariEvent;
using Result = VocariEvent::DisplayRequestResult;
using A11y = VocariEvent::ConfigUpdateEvent::A11yOptions;

// A failed parse is recorded with the input in hex but does not stop the test, because EXPECT_TRUE
// is not fatal. The caller then goes on with whatever was read up to the failure, so later
// mismatches in the same test may follow from that first one.
template <typename T>
T MustParse(const std::string& bytes) {
  T message;
  EXPECT_TRUE(message.ParseFromString(bytes)) << BytesToHex(bytes);
  return message;
}

// The stringized argument becomes the last part of the full type name, so the macro suits types
// nested directly in the envelope. For a deeper type, #T would yield "A::B" with colons where the
// protobuf name has dots, which is why those entries are spelled out in AllTypes.
#define EVENT(T) \
  { &VocariEvent::T::default_instance(), "vocari.display.VocariEvent." #T }
#define REQUEST(T) \
  { &DisplayRequest::T::default_instance(), "vocari.display.DisplayRequest." #T }

// The entries point at protobuf's default instances, which have static lifetime, so the pointers
// outlive the returned vector. The expected name is written by hand beside each type and not read
// from the message, so a renamed or moved message shows up as a mismatch.
std::vector<TypeCase> AllTypes() {
  return {
      {&VocariEvent::default_instance(), "vocari.display.VocariEvent"},
      EVENT(DeviceStateEvent),
      EVENT(MicMuteEvent),
      EVENT(RecognitionEvent),
      EVENT(ServerResultEvent),
      EVENT(ExecuteClientOpEvent),
      EVENT(SpeechLevelEvent),
      EVENT(TtsEndpointEvent),
      EVENT(ConnectionSetupEvent),
      EVENT(UserAuthenticationEvent),
      EVENT(UserSessionEvent),
      EVENT(DisplayRequestResult),
      {&VocariEvent::DisplayRequestResult::HttpResponse::default_instance(),
       "vocari.display.VocariEvent.DisplayRequestResult.HttpResponse"},
      {&VocariEvent::DisplayRequestResult::SonderResponse::default_instance(),
       "vocari.display.VocariEvent.DisplayRequestResult.SonderResponse"},
      {&VocariEvent::DisplayRequestResult::UpdateSettingsUiResponse::default_instance(),
       "vocari.display.VocariEvent.DisplayRequestResult."
       "UpdateSettingsUiResponse"},
      {&VocariEvent::DisplayRequestResult::ContactResponse::default_instance(),
       "vocari.display.VocariEvent.DisplayRequestResult.ContactResponse"},
      {&VocariEvent::DisplayRequestResult::VocariRequestInfo::default_instance(),
       "vocari.display.VocariEvent.DisplayRequestResult.VocariRequestInfo"},
      EVENT(SendFeedbackEvent),
      {&VocariEvent::SendFeedbackEvent::TracelynLink::default_instance(),
       "vocari.display.VocariEvent.SendFeedbackEvent.TracelynLink"},
      EVENT(TimersUpdateEvent),
      EVENT(AlarmsUpdateEvent),
      EVENT(ConfigUpdateEvent),
      {&VocariEvent::ConfigUpdateEvent::DoNotDisturbOptions::default_instance(),
       "vocari.display.VocariEvent.ConfigUpdateEvent.DoNotDisturbOptions"},
      {&VocariEvent::ConfigUpdateEvent::A11yOptions::default_instance(),
       "vocari.display.VocariEvent.ConfigUpdateEvent.A11yOptions"},
      {&VocariEvent::ConfigUpdateEvent::A11yOptions::ColorCorrection::default_instance(),
       "vocari.display.VocariEvent.ConfigUpdateEvent.A11yOptions."
       "ColorCorrection"},
      {&VocariEvent::ConfigUpdateEvent::A11yOptions::ClosedCaptionFontFamily::default_instance(),
       "vocari.display.VocariEvent.ConfigUpdateEvent.A11yOptions."
       "ClosedCaptionFontFamily"},
      {&VocariEvent::ConfigUpdateEvent::A11yOptions::ClosedCaptionColor::default_instance(),
       "vocari.display.VocariEvent.ConfigUpdateEvent.A11yOptions."
       "ClosedCaptionColor"},
      {&VocariEvent::ConfigUpdateEvent::A11yOptions::ClosedCaptionCharEdgeStyle::default_instance(),
       "vocari.display.VocariEvent.ConfigUpdateEvent.A11yOptions."
       "ClosedCaptionCharEdgeStyle"},
      {&DisplayRequest::default_instance(), "vocari.display.DisplayRequest"},
      REQUEST(SetCapabilitiesRequest),
      REQUEST(SetDevicePropertiesRequest),
      REQUEST(SetConversationParamsRequest),
      REQUEST(SetExperimentIdsRequest),
      REQUEST(ConfigUpdateRequest),
      REQUEST(SetMicOpenAllowedRequest),
      REQUEST(ResetRequest),
      REQUEST(ExecuteLocalActionRequest),
      REQUEST(CallVocariBackendRequest),
      REQUEST(StartVocariInteractionRequest),
      REQUEST(StopVocariInteractionRequest),
      REQUEST(PlayTtsRequest),
      REQUEST(ModifyUserSessionRequest),
      {&DisplayRequest::ModifyUserSessionRequest::EndSession::default_instance(),
       "vocari.display.DisplayRequest.ModifyUserSessionRequest.EndSession"},
      REQUEST(CompleteExecutionRequest),
      REQUEST(SendHttpRequest),
      {&DisplayRequest::SendHttpRequest::Header::default_instance(),
       "vocari.display.DisplayRequest.SendHttpRequest.Header"},
      REQUEST(LogToSheerlogRequest),
      REQUEST(FlushSheerlogLogsRequest),
      REQUEST(UpdateVocariSettingsRequest),
      REQUEST(ContactRequest),
      REQUEST(UploadFeedbackReportRequest),
      {&DisplayRequest::UploadFeedbackReportRequest::VocariServerFeedbackData::default_instance(),
       "vocari.display.DisplayRequest.UploadFeedbackReportRequest."
       "VocariServerFeedbackData"},
  };
}

TEST(DisplaySchemasTest, EveryTypeHasItsNameRoundTripsEmptyAndRefusesBadInput) {
  const std::vector<TypeCase> types = AllTypes();
  // The list holds 28 types from VocariEvent down and 24 from DisplayRequest down. An entry added
  // to or dropped from AllTypes needs this number changed with it.
  ASSERT_EQ(types.size(), 52u);
  ExpectFullTypeNames(types);
  ExpectEmptyMessagesRoundTrip(types);
  ExpectMalformedInputRefused(types);
}

TEST(DisplaySchemasTest, EventForms) {
  VocariEvent event;
  EXPECT_EQ(event.SerializeAsString(), "");

  // Selecting a member is enough to put it on the wire even when it has no fields: tag 7 * 8 + 2 =
  // 0x3A, then length 0.
  event.mutable_connection_setup_event();
  ExpectWire(event.SerializeAsString(), "3A 00", "7: \"\"\n");

  // The same event object is reused, so this also shows that choosing member 9 drops member 7: no
  // 3A 00 remains in the output.
  event.mutable_timers_update_event();
  ExpectWire(event.SerializeAsString(), "4A 00", "9: \"\"\n");

  // The request id is field 17, whose tag 17 * 8 + 2 = 138 no longer fits in seven bits and is
  // written as 8A 01. The device state submessage takes four bytes, two per enum field.
  VocariEvent stamped;
  stamped.mutable_device_state_event()->set_state(
      VocariEvent::DeviceStateEvent::CONVERSATION_TURN_STARTED);
  stamped.mutable_device_state_event()->set_trigger(VocariEvent::DeviceStateEvent::HOTWORD);
  stamped.set_vocari_request_id("g");
  ExpectWire(stamped.SerializeAsString(), "0A 04 08 02 10 01 8A 01 01 67",
             "1 {\n  1: 2\n  2: 1\n}\n17: \"g\"\n");

  // The request id lies outside the oneof, so an event can carry it with no member selected, and
  // it must survive a round trip in that state.
  const std::string id_only = HexToBytes("8A 01 01 67");
  VocariEvent reread = MustParse<VocariEvent>(id_only);
  EXPECT_EQ(reread.event_case(), VocariEvent::EVENT_NOT_SET);
  EXPECT_EQ(reread.SerializeAsString(), id_only);

  // Presence is tracked apart from the value: FINAL is 0, yet once set it is written as 08 00 and
  // not skipped as a default.
  VocariEvent::RecognitionEvent recognition;
  recognition.set_result_type(VocariEvent::RecognitionEvent::FINAL);
  ExpectWire(recognition.SerializeAsString(), "08 00", "1: 0\n");
  recognition.Clear();
  // A float is a fixed 32-bit field, tag 4 * 8 + 5 = 0x25, and 1.0 is 0x3F800000 with its low byte
  // first. The Clear before it keeps the result type out of these bytes.
  recognition.set_score(1.0f);
  ExpectWire(recognition.SerializeAsString(), "25 00 00 80 3F", "4: 0x3f800000\n");

  VocariEvent::TtsEndpointEvent tts;
  // A negative int32 is sign-extended to 64 bits before varint encoding, so -1 takes ten bytes and
  // a raw decoder shows it as 2^64 - 1.
  tts.set_index(-1);
  ExpectWire(tts.SerializeAsString(), "10 FF FF FF FF FF FF FF FF FF 01",
             "2: 18446744073709551615\n");

  // A repeated field has no presence of its own, so an empty list writes nothing. Ids are neither
  // sorted nor made unique: the second "u1" must come back in third place.
  VocariEvent::UserAuthenticationEvent users;
  EXPECT_EQ(users.SerializeAsString(), "");
  for (const char* id : {"u1", "u2", "u1"})
    users.add_user_ids(id);
  EXPECT_EQ(BytesToHex(MustParse<VocariEvent::UserAuthenticationEvent>(users.SerializeAsString())
                           .SerializeAsString()),
            "0A 02 75 31 0A 02 75 32 0A 02 75 31");
}

// The refusal the display bridge sends for every HTTP request.
Result RefusalResult(const std::string& request_id) {
  // The status -1 equals the field's default and the body is empty, but both are set explicitly so
  // that they appear on the wire. Leaving out either call would change the bytes pinned in
  // ResultForms.
  Result result;
  result.set_request_id(request_id);
  result.set_status(Result::SUCCESS);
  Result::HttpResponse* http = result.mutable_http_response();
  http->set_error_code(-100);
  http->set_http_status(-1);
  http->set_body("");
  return result;
}

TEST(DisplaySchemasTest, ResultForms) {
  const std::string refusal_hex =
      "08 9C FF FF FF FF FF FF FF FF 01 10 FF FF FF FF FF FF FF FF FF 01 1A 00";
  // The 24 bytes are 11 for the error code, 11 for the HTTP status and 2 for the empty body. The
  // code -100 appears as 2^64 - 100 = 18446744073709551516 in the raw decoding.
  const Result result = RefusalResult("r");
  const std::string http = result.http_response().SerializeAsString();
  EXPECT_EQ(http.size(), 24u);
  ExpectWire(http, refusal_hex, "1: 18446744073709551516\n2: 18446744073709551615\n3: \"\"\n");

  VocariEvent event;
  *event.mutable_display_request_result() = result;
  // The outer length 0x1F is 31: three bytes of request id, two of status, two of tag and length
  // for the HTTP response, and its 24 bytes of content (0x18).
  ExpectWire(event.SerializeAsString(), "22 1F 0A 01 72 10 01 1A 18 " + refusal_hex,
             "4 {\n  1: \"r\"\n  2: 1\n  3 {\n    1: 18446744073709551516\n"
             "    2: 18446744073709551615\n    3: \"\"\n  }\n}\n");

  // An id that is set but empty still has presence, so 0A 00 is written ahead of the status.
  Result unparsable;
  unparsable.set_request_id("");
  unparsable.set_status(Result::INVALID_REQUEST);
  ExpectWire(unparsable.SerializeAsString(), "0A 00 10 03", "1: \"\"\n2: 3\n");
}

TEST(DisplaySchemasTest, SettingsAndFeedbackForms) {
  A11y a11y;
  // 65535 needs sixteen bits and a varint carries seven per byte, so it takes three bytes: FF FF
  // 03.
  a11y.set_value_11(65535);
  ExpectWire(a11y.SerializeAsString(), "58 FF FF 03", "11: 65535\n");
  a11y.Clear();
  // Fields 16 and 17 are the first whose tags need two bytes: 16 * 8 + 2 = 130 is 82 01, and 17 *
  // 8 + 0 = 136 is 88 01.
  a11y.mutable_closed_caption_color_16()->set_color(A11y::ClosedCaptionColor::WHITE);
  a11y.set_value_17(1);
  EXPECT_EQ(BytesToHex(a11y.SerializeAsString()), "82 01 02 08 01 88 01 01");

  A11y::ClosedCaptionColor color;
  // UNSPECIFIED is also what the getter returns for an unset colour; setting it explicitly still
  // writes the field.
  color.set_color(A11y::ClosedCaptionColor::UNSPECIFIED);
  ExpectWire(color.SerializeAsString(), "08 00", "1: 0\n");

  // Five strings set to "" each cost a tag and a zero length, so a reader can tell "sent empty"
  // from "not sent".
  VocariEvent::SendFeedbackEvent feedback;
  feedback.set_uuid("");
  feedback.set_text_2("");
  feedback.set_access_token("");
  feedback.set_text_6("");
  feedback.set_country_code("");
  ExpectWire(feedback.SerializeAsString(), "0A 00 12 00 1A 00 32 00 4A 00",
             "1: \"\"\n2: \"\"\n3: \"\"\n6: \"\"\n9: \"\"\n");
  // Output follows field numbers and not the order of the calls: the link, added last, is field 4
  // and lands between fields 3 and 6, while the conversation entry is field 10 and comes at the
  // end.
  feedback.add_conversation("a");
  feedback.add_tracelyn_link()->set_text_1("l");
  EXPECT_EQ(BytesToHex(feedback.SerializeAsString()),
            "0A 00 12 00 1A 00 22 03 0A 01 6C 32 00 4A 00 52 01 61");
}

TEST(DisplaySchemasTest, RequestForms) {
  // The raw decoder has no schema and guesses that the text "hi" is a submessage: 'h' is 0x68, the
  // tag of varint field 13, and 'i' is its value 105. The odd expected text is therefore correct.
  DisplayRequest request;
  request.set_request_id("r1");
  request.mutable_play_tts_request()->set_tts_text("hi");
  ExpectWire(request.SerializeAsString(), "0A 02 72 31 72 04 0A 02 68 69",
             "1: \"r1\"\n14 {\n  1 {\n    13: 105\n  }\n}\n");

  // The rows straddle the point where tags grow: member 15 still fits in one byte (7A), while 16
  // and 22 need two. The member number is given separately from the tag bytes so that both can be
  // compared.
  const struct {
    int member;
    std::function<void(DisplayRequest*)> set;
    const char* tag;
  } kTags[] = {
      {2, [](DisplayRequest* r) { r->mutable_set_capabilities_request(); }, "12 00"},
      {15, [](DisplayRequest* r) { r->mutable_modify_user_session_request(); }, "7A 00"},
      {16, [](DisplayRequest* r) { r->mutable_update_vocari_settings_request(); }, "82 01 00"},
      {22, [](DisplayRequest* r) { r->mutable_set_mic_open_allowed_request(); }, "B2 01 00"},
  };
  for (const auto& c : kTags) {
    DisplayRequest member;
    c.set(&member);
    // The generated case enumerators have the field numbers as their values, so the cast can be
    // compared directly with the number in the table.
    EXPECT_EQ(static_cast<int>(member.request_case()), c.member);
    // No request id is set, so the tag and zero length of the empty member are the whole message.
    EXPECT_EQ(BytesToHex(member.SerializeAsString()), c.tag) << c.member;
  }

  // The getter reports the declared default -1 while nothing is on the wire. Setting the field to
  // that same value makes it present, and it is then written in the ten-byte negative form.
  DisplayRequest::SendHttpRequest http;
  EXPECT_EQ(http.int_option(), -1);
  EXPECT_EQ(http.SerializeAsString(), "");
  http.set_int_option(-1);
  ExpectWire(http.SerializeAsString(), "18 FF FF FF FF FF FF FF FF FF 01",
             "3: 18446744073709551615\n");
}

TEST(DisplaySchemasTest, EnumValues) {
  using Has = std::function<bool(const MessageLite&)>;
  // In proto2 an enum number that the schema does not declare is not stored in its field but kept
  // with the unknown fields. Each case pairs such a value with a known field (or nothing) to check
  // that it is preserved, and where it ends up.
  const struct {
    const char* what;
    const MessageLite* prototype;
    std::string value_field;
    Has has_field;
    std::string known;
  } kCases[] = {
      {"state 6", &VocariEvent::DeviceStateEvent::default_instance(), VarintField(1, 6),
       [](const MessageLite& m) {
         // The cast is unchecked, so the type named in the lambda must match the prototype of the
         // same row; the other rows depend on this too.
         return static_cast<const VocariEvent::DeviceStateEvent&>(m).has_state();
       },
       VarintField(2, 1)},
      {"state -1 in ten bytes", &VocariEvent::DeviceStateEvent::default_instance(),
       VarintField(1, -1),
       [](const MessageLite& m) {
         // VarintField encodes -1 over 64 bits, the form protobuf itself writes for a negative
         // enum.
         return static_cast<const VocariEvent::DeviceStateEvent&>(m).has_state();
       },
       VarintField(2, 1)},
      {"state -1 in five bytes", &VocariEvent::DeviceStateEvent::default_instance(),
       "\x08" + Varint(0xFFFFFFFFu),
       [](const MessageLite& m) {
         // This encoding stops at 32 bits: FF FF FF FF 0F. It must come back in the same five
         // bytes and not widened to the ten-byte form of the row above.
         return static_cast<const VocariEvent::DeviceStateEvent&>(m).has_state();
       },
       VarintField(2, 1)},
      {"sonder status 6", &Result::SonderResponse::default_instance(), VarintField(1, 6),
       [](const MessageLite& m) {
         return static_cast<const Result::SonderResponse&>(m).has_status();
       },
       LengthDelimitedField(3, "e")},
      {"colour 9", &A11y::ClosedCaptionColor::default_instance(), VarintField(1, 9),
       [](const MessageLite& m) {
         // With no known field beside it, the unknown value is the entire output.
         return static_cast<const A11y::ClosedCaptionColor&>(m).has_color();
       },
       ""},
      {"surface_type 0", &DisplayRequest::SetCapabilitiesRequest::default_instance(),
       VarintField(4, 0),
       [](const MessageLite& m) {
         // Zero is not a declared surface type, so here it counts as unknown like 4 in the next
         // row, although zero is a valid value of other enums in this protocol.
         return static_cast<const DisplayRequest::SetCapabilitiesRequest&>(m).has_surface_type();
       },
       VarintField(5, 1)},
      {"surface_type 4", &DisplayRequest::SetCapabilitiesRequest::default_instance(),
       VarintField(4, 4),
       [](const MessageLite& m) {
         return static_cast<const DisplayRequest::SetCapabilitiesRequest&>(m).has_surface_type();
       },
       VarintField(5, 1)},
      {"enum_property 2", &DisplayRequest::SetDevicePropertiesRequest::default_instance(),
       VarintField(2, 2),
       [](const MessageLite& m) {
         // The accompanying known field is an empty string, which still has presence and must be
         // written back as tag and zero length.
         return static_cast<const DisplayRequest::SetDevicePropertiesRequest&>(m)
             .has_enum_property();
       },
       LengthDelimitedField(1, "")},
      {"method 2", &DisplayRequest::SendHttpRequest::default_instance(), VarintField(2, 2),
       [](const MessageLite& m) {
         return static_cast<const DisplayRequest::SendHttpRequest&>(m).has_method();
       },
       LengthDelimitedField(1, "u")},
      {"initiator 2", &DisplayRequest::CallVocariBackendRequest::default_instance(),
       VarintField(3, 2),
       [](const MessageLite& m) {
         // Numbers 2 and 5 are both undeclared for the initiator, so the two rows cover different
         // unknown values of one enum.
         return static_cast<const DisplayRequest::CallVocariBackendRequest&>(m).has_initiator();
       },
       LengthDelimitedField(2, "c")},
      {"initiator 5", &DisplayRequest::CallVocariBackendRequest::default_instance(),
       VarintField(3, 5),
       [](const MessageLite& m) {
         // Here the known field is number 4 and the unknown one number 3, yet 4 is expected first:
         // unknown fields follow the known ones whatever their numbers.
         return static_cast<const DisplayRequest::CallVocariBackendRequest&>(m).has_initiator();
       },
       VarintField(4, 1)},
  };
  for (const auto& c : kCases) {
    // The unknown value goes in first and is expected last, so input and output differ in order
    // but not in content.
    std::unique_ptr<MessageLite> parsed = ParseAs(*c.prototype, c.value_field + c.known);
    // A fatal check, since the next line dereferences the pointer.
    ASSERT_TRUE(parsed) << c.what;
    EXPECT_FALSE(c.has_field(*parsed)) << c.what;
    EXPECT_EQ(BytesToHex(parsed->SerializeAsString()), BytesToHex(c.known + c.value_field))
        << c.what;
  }

  // After an undeclared number the getter falls back to the field's default, so a caller that
  // needs to know whether a usable value arrived must ask has_initiator().
  auto backend = MustParse<DisplayRequest::CallVocariBackendRequest>(VarintField(3, 5));
  EXPECT_EQ(backend.initiator(), DisplayRequest::CallVocariBackendRequest::NOT_USER_INITIATED);
  auto color = MustParse<A11y::ClosedCaptionColor>(VarintField(1, 9));
  EXPECT_EQ(color.color(), A11y::ClosedCaptionColor::UNSPECIFIED);
}

TEST(DisplaySchemasTest, Defaults) {
  // Clear brings back the declared default -1 and not zero, so a reused response does not look as
  // if it had status 0. The error code has 0 as its default.
  Result::HttpResponse http;
  EXPECT_EQ(http.http_status(), -1);
  EXPECT_EQ(http.error_code(), 0);
  http.set_http_status(200);
  http.Clear();
  EXPECT_EQ(http.http_status(), -1);

  // The enum has no zero value, so an unset surface type reads as SURFACE_PROPERTIES_FIELD1_1. The
  // has_ accessor is what tells that apart from a value the client sent.
  DisplayRequest::SetCapabilitiesRequest capabilities;
  EXPECT_EQ(capabilities.surface_type(), api::SurfaceProperties::SURFACE_PROPERTIES_FIELD1_1);
  EXPECT_FALSE(capabilities.has_surface_type());

  // Both flags default to true, so an absent field means true and false has to travel explicitly
  // as 08 00. Clear must restore true, or a reused message would silently reverse its meaning.
  DisplayRequest::StartVocariInteractionRequest start;
  DisplayRequest::StopVocariInteractionRequest stop;
  EXPECT_TRUE(start.end_user_session());
  EXPECT_TRUE(stop.report_cancellation());
  start.set_end_user_session(false);
  stop.set_report_cancellation(false);
  EXPECT_EQ(BytesToHex(start.SerializeAsString()), "08 00");
  EXPECT_EQ(BytesToHex(stop.SerializeAsString()), "08 00");
  start.Clear();
  stop.Clear();
  EXPECT_TRUE(start.end_user_session());
  EXPECT_TRUE(stop.report_cancellation());
}

TEST(DisplaySchemasTest, EventOneofAndMerge) {
  // When two different members of a oneof arrive, the later one wins and the earlier is discarded
  // completely; it does not linger among the unknown fields either, as the serialized form shows.
  VocariEvent last_wins =
      MustParse<VocariEvent>(LengthDelimitedField(2, LengthDelimitedField(2, "t")) +
                             LengthDelimitedField(4, VarintField(2, 1)));
  EXPECT_EQ(last_wins.event_case(), VocariEvent::kDisplayRequestResult);
  EXPECT_EQ(last_wins.SerializeAsString(), LengthDelimitedField(4, VarintField(2, 1)));

  // The same member arriving twice is merged and not replaced: the execution id comes from the
  // first occurrence and the interaction from the second.
  VocariEvent merged =
      MustParse<VocariEvent>(LengthDelimitedField(16, LengthDelimitedField(1, "x")) +
                             LengthDelimitedField(16, LengthDelimitedField(2, "")));
  EXPECT_EQ(merged.execute_client_op_event().execution_id(), "x");
  EXPECT_TRUE(merged.execute_client_op_event().has_interaction());

  // Switching members frees the old one; ASan reports it otherwise.
  VocariEvent switched;
  // A hundred characters exceed the string's inline buffer, so the text is on the heap and a
  // forgotten release becomes visible.
  switched.mutable_recognition_event()->set_text(std::string(100, 'a'));
  switched.mutable_speech_level_event()->set_speech_level(-30.0f);
  EXPECT_EQ(switched.event_case(), VocariEvent::kSpeechLevelEvent);

  // Fields 30 and 31 are unknown to the event. On merge the source's unknown bytes are appended to
  // the target's, giving 31 before 30, and a source without a selected member leaves the target's
  // mic-mute member alone.
  VocariEvent source = MustParse<VocariEvent>(VarintField(30, 1));
  source.set_vocari_request_id("id");
  VocariEvent target = MustParse<VocariEvent>(VarintField(31, 2));
  target.mutable_mic_mute_event()->set_is_mic_muted(true);
  target.MergeFrom(source);
  EXPECT_EQ(target.vocari_request_id(), "id");
  EXPECT_TRUE(target.has_mic_mute_event());
  EXPECT_EQ(target.unknown_fields(), VarintField(31, 2) + VarintField(30, 1));

  // The rule also holds for plain strings inside a oneof: the later error message replaces the
  // payload, and nothing of the payload is written back.
  Result::SonderResponse sonder = MustParse<Result::SonderResponse>(
      LengthDelimitedField(2, "payload") + LengthDelimitedField(3, "error"));
  EXPECT_EQ(sonder.result_case(), Result::SonderResponse::kErrorMessage);
  EXPECT_EQ(sonder.SerializeAsString(), LengthDelimitedField(3, "error"));
}

TEST(DisplaySchemasTest, RequestOneofAndMerge) {
  // The same last-wins rule for the request envelope, with member 2 followed by member 9.
  DisplayRequest last_wins = MustParse<DisplayRequest>(LengthDelimitedField(2, VarintField(5, 1)) +
                                                       LengthDelimitedField(9, VarintField(2, 1)));
  EXPECT_EQ(last_wins.request_case(), DisplayRequest::kSetDevicePropertiesRequest);
  EXPECT_FALSE(last_wins.has_set_capabilities_request());

  // Two occurrences of member 12 are merged, so their id lists are joined in arrival order. The
  // repeated "a" is kept, giving a, b, a.
  DisplayRequest ids = MustParse<DisplayRequest>(
      LengthDelimitedField(12, LengthDelimitedField(1, "a") + LengthDelimitedField(1, "b")) +
      LengthDelimitedField(12, LengthDelimitedField(1, "a")));
  ASSERT_EQ(ids.set_experiment_ids_request().experiment_ids_size(), 3);
  EXPECT_EQ(ids.set_experiment_ids_request().experiment_ids(0), "a");
  EXPECT_EQ(ids.set_experiment_ids_request().experiment_ids(1), "b");
  EXPECT_EQ(ids.set_experiment_ids_request().experiment_ids(2), "a");

  // The source has a request id but no member, so the merge takes over the id and must not reset
  // the backend request already chosen in the target.
  DisplayRequest backend;
  backend.mutable_call_vocari_backend_request()->set_client_context("c");
  DisplayRequest id_only;
  id_only.set_request_id("new");
  backend.MergeFrom(id_only);
  EXPECT_EQ(backend.request_case(), DisplayRequest::kCallVocariBackendRequest);
  EXPECT_EQ(backend.call_vocari_backend_request().client_context(), "c");
  EXPECT_EQ(backend.request_id(), "new");

  // Field 23 is not a known member, so the request case stays unset. The field is still carried
  // along, moved behind the request id although it arrived first.
  const std::string field_23 = LengthDelimitedField(23, "z");
  DisplayRequest unknown = MustParse<DisplayRequest>(field_23 + LengthDelimitedField(1, "r"));
  EXPECT_EQ(unknown.request_case(), DisplayRequest::REQUEST_NOT_SET);
  EXPECT_EQ(unknown.SerializeAsString(), LengthDelimitedField(1, "r") + field_23);

  // Both inner fields are unknown to EndSession. Merging the two occurrences joins their bytes in
  // arrival order, 9 before 8, without sorting by number.
  DisplayRequest::ModifyUserSessionRequest session =
      MustParse<DisplayRequest::ModifyUserSessionRequest>(
          LengthDelimitedField(1, VarintField(9, 1)) + LengthDelimitedField(1, VarintField(8, 2)));
  EXPECT_EQ(session.end_session().unknown_fields(), VarintField(9, 1) + VarintField(8, 2));
  // The target has no member selected, so the merge has to create the end-session member before
  // copying into it.
  DisplayRequest::ModifyUserSessionRequest empty;
  empty.MergeFrom(session);
  EXPECT_EQ(empty.modification_case(), DisplayRequest::ModifyUserSessionRequest::kEndSession);

  // Repeated fields append on merge.
  VocariEvent::SendFeedbackEvent feedback;
  // The source is a temporary copy because protobuf does not allow a message to be merged into
  // itself. One element plus its copy gives two; the three messages below follow the same pattern.
  feedback.add_tracelyn_link()->set_text_1("1");
  feedback.MergeFrom(VocariEvent::SendFeedbackEvent(feedback));
  EXPECT_EQ(feedback.tracelyn_link_size(), 2);
  DisplayRequest::SendHttpRequest http;
  http.add_headers()->set_name("h");
  http.MergeFrom(DisplayRequest::SendHttpRequest(http));
  EXPECT_EQ(http.headers_size(), 2);
  DisplayRequest::LogToSheerlogRequest log;
  log.add_visual_elements("v");
  log.add_log_events("e");
  log.MergeFrom(DisplayRequest::LogToSheerlogRequest(log));
  EXPECT_EQ(log.visual_elements_size(), 2);
  EXPECT_EQ(log.log_events_size(), 2);
  DisplayRequest::SetCapabilitiesRequest capabilities;
  // The added element stays empty, yet it counts: an empty submessage in a repeated field is still
  // an element.
  capabilities.add_supported_client_ops();
  capabilities.MergeFrom(DisplayRequest::SetCapabilitiesRequest(capabilities));
  EXPECT_EQ(capabilities.supported_client_ops_size(), 2);
}

// Member 20 whose feedback result holds an Image carrying extension 192367380,
// whose payload is empty.
std::string FeedbackRequestWithImageExtension() {
  // Built from the inside out, since every wrapper needs the finished length of its content.
  // Fields are placed in ascending number order at each level, which lets the bytes be compared
  // unchanged after a round trip.
  const std::string image = LengthDelimitedField(192367380, "");
  const std::string result = LengthDelimitedField(1, image);
  const std::string data = VarintField(1, 7) + LengthDelimitedField(2, result);
  return LengthDelimitedField(1, "r") +
         LengthDelimitedField(20, LengthDelimitedField(3, data) + VarintField(4, 1));
}

TEST(DisplaySchemasTest, FeedbackResultWithUnregisteredImageExtensionParses) {
  const std::string bytes = FeedbackRequestWithImageExtension();
  DisplayRequest request;
  ASSERT_TRUE(request.ParseFromString(bytes));
  EXPECT_TRUE(request.IsInitialized());
  // With no extension registered under that number, the payload is kept as raw bytes and written
  // back in place, so parsing and serializing lose nothing.
  EXPECT_EQ(request.SerializeAsString(), bytes);
}

TEST(DisplaySchemasTest, BytesPassUnchanged) {
  // The explicit length is needed because the text contains a zero byte; without it the string
  // would end after two bytes. The bytes are also not valid UTF-8, so the test fails if the field
  // is ever validated or converted as text.
  const std::string id("\xff\xfe\x00\x80", 4);
  DisplayRequest request = MustParse<DisplayRequest>(
      LengthDelimitedField(1, id) +
      LengthDelimitedField(12, LengthDelimitedField(1, "x") + LengthDelimitedField(1, "x")));
  EXPECT_EQ(request.request_id(), id);
  ASSERT_EQ(request.set_experiment_ids_request().experiment_ids_size(), 2);

  // The id is copied from a request into a result, as in an answer to that request, and must
  // arrive there byte for byte.
  Result result;
  result.set_request_id(request.request_id());
  EXPECT_EQ(MustParse<Result>(result.SerializeAsString()).request_id(), id);
}

TEST(DisplaySchemasTest, NestedParameterChainPastTheLimitFails) {
  // Member 10 -> semantic execution (2) -> object request (1) -> parameter (4),
  // then parameter.2 -> value.5 -> parameter ... until the depth passes 100.
  auto request_with = [](int parameter_levels) {
    // Wrapping starts at the deepest level and counts up to the top, so the outermost wrapper has
    // index 0 and uses field 2, the one that belongs to a parameter. Odd levels use field 5, which
    // leads from a value back to a parameter.
    std::string inner;
    for (int from_top = parameter_levels - 1; from_top >= 0; --from_top)
      inner = LengthDelimitedField(from_top % 2 == 0 ? 2 : 5, inner);
    const std::string parameter = inner;
    const std::string object = LengthDelimitedField(4, parameter);
    const std::string semantic = LengthDelimitedField(1, object);
    // Members 10, 2, 1 and 4 are the four fixed levels around the chain: 4 + 96 = 100 is
    // protobuf's default recursion limit.
    return LengthDelimitedField(10, LengthDelimitedField(2, semantic));
  };
  // Four levels hold the parameter itself, so 96 more reach exactly 100.
  EXPECT_TRUE(ParseAs(DisplayRequest::default_instance(), request_with(96)));
  // One more level makes 101, and the whole parse fails instead of returning a truncated message.
  EXPECT_FALSE(ParseAs(DisplayRequest::default_instance(), request_with(97)));
}

TEST(DisplaySchemasTest, MutatedRequestsParseOrFailAndReserializeStably) {
  DisplayRequest feedback_request;
  ASSERT_TRUE(feedback_request.ParseFromString(FeedbackRequestWithImageExtension()));
  DisplayRequest backend;
  backend.set_request_id("b");
  backend.mutable_call_vocari_backend_request()->set_client_context("ctx");
  backend.mutable_call_vocari_backend_request()->set_initiator(
      DisplayRequest::CallVocariBackendRequest::USER_INITIATED);
  // The seeds differ in shape on purpose: an unregistered extension deep inside, a string with an
  // enum, a repeated submessage and a plain text member. Edits thus hit different parts of the
  // parser.
  DisplayRequest http;
  http.mutable_send_http_request()->set_url("https://example.invalid/");
  http.mutable_send_http_request()->add_headers()->set_name("a");
  DisplayRequest tts;
  tts.set_request_id("r1");
  tts.mutable_play_tts_request()->set_tts_text("hi");
  const std::vector<std::string> seeds = {feedback_request.SerializeAsString(),
                                          backend.SerializeAsString(), http.SerializeAsString(),
                                          tts.SerializeAsString()};

  // The fixed seed makes a failure repeatable, as the standard defines the exact sequence this
  // generator produces.
  std::mt19937 random(20261216);
  int parsed_count = 0;
  for (int i = 0; i < 4000; ++i) {
    // The seeds take turns, so 4000 rounds give 1000 inputs for each of the four.
    std::string input = seeds[i % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 4);
    // Deletions can use up a short input, and the modulo below would then divide by zero; hence
    // the check for an empty string before every edit.
    for (int e = 0; e < edits && !input.empty(); ++e) {
      const size_t at = random() % input.size();
      // Overwrite, delete or insert one byte. Since at is below the size, an insertion goes in
      // front of an existing byte and never at the very end.
      switch (random() % 3) {
        case 0:
          input[at] = static_cast<char>(random());
          break;
        case 1:
          input.erase(at, 1);
          break;
        default:
          input.insert(at, 1, static_cast<char>(random()));
      }
    }
    DisplayRequest request;
    // Refusing a damaged input is a valid outcome; such a round merely shows that the parser
    // returns.
    if (!request.ParseFromString(input))
      continue;
    ++parsed_count;
    // The first output is compared with a second one and not with the input, because parsing
    // already normalizes: split submessages are merged and unknown fields move behind known ones.
    // From then on the bytes must stay the same.
    const std::string once = SerializeDeterministic(request);
    DisplayRequest again;
    ASSERT_TRUE(again.ParseFromString(once)) << BytesToHex(input);
    EXPECT_EQ(SerializeDeterministic(again), once) << BytesToHex(input);
  }
  // If every input were refused, the checks in the loop would never run and the test would pass
  // without testing anything.
  EXPECT_GT(parsed_count, 0);
}

}  // namespace
}  // namespace vocari
