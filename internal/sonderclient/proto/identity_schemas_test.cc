// Wire behaviour of the speech-service payloads for multi-device election, settings
// screens, home automation, speaker, face and impersonation identity, enrollment
// fetches and video uploads, and the extension registry as a whole. The bytes pinned here are what protobuf 3.21 lite
// writes; each pinned form is also read by the independent `protoc --decode_raw`.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "internal/sonderclient/proto/arbiter.pb.h"
#include "internal/sonderclient/proto/audio.pb.h"
#include "internal/sonderclient/proto/audio_signal_info.pb.h"
#include "internal/sonderclient/proto/audio_writer.pb.h"
#include "internal/sonderclient/proto/client_user_context.pb.h"
#include "internal/sonderclient/proto/device_info.pb.h"
#include "internal/sonderclient/proto/enrollment_fetcher.pb.h"
#include "internal/sonderclient/proto/enrollment_image.pb.h"
#include "internal/sonderclient/proto/enrollment_video.pb.h"
#include "internal/sonderclient/proto/face_id.pb.h"
#include "internal/sonderclient/proto/get_settings_ui.pb.h"
#include "internal/sonderclient/proto/heartbeat.pb.h"
#include "internal/sonderclient/proto/home_automation.pb.h"
#include "internal/sonderclient/proto/impersonation_id.pb.h"
#include "internal/sonderclient/proto/logging_info.pb.h"
#include "internal/sonderclient/proto/recognizer.pb.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/proto/speaker_id.pb.h"
#include "internal/sonderclient/proto/synthesizer.pb.h"
#include "internal/sonderclient/proto/update_settings_ui.pb.h"
#include "internal/sonderclient/proto/video.pb.h"
#include "internal/sonderclient/proto/video_writer.pb.h"
#include "internal/sonderclient/proto/vocari.pb.h"
#include "internal/sonderclient/proto/vocari_api.pb.h"
#include "internal/sonderclient/proto/vocari_device_info.pb.h"
#include "internal/sonderclient/proto/vocari_request_metadata.pb.h"
#include "internal/sonderclient/proto/wicket.pb.h"
#include "shared/proto/explicit_automation.pb.h"
#include "shared/proto/header.pb.h"
#include "shared/proto/settings_ui.pb.h"
#include "shared/proto/testing/schema_checks.h"
#include "shared/proto/vocari_device_settings_ui.pb.h"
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
using schema_testing::Varint;
using schema_testing::VarintField;

namespace sonder = speech::sonder;
using sonder::DeviceSelectionDecision;
using sonder::SonderRequest;
using sonder::SonderResponse;

// This is 32 characters long, which is where the length byte 20 in the pinned switch bytes comes
// from. The 50-byte size checked in SettingsRequestsAndResponses also depends on it, so a longer
// or shorter id changes both.
constexpr char kInstallationId[] = "0123456789abcdef0123456789abcdef";

// The enrollment flow's speaker-identification switch, as its settings client builds
// it.
SonderRequest SpeakerIdSwitchRequest(bool enabled) {
  // The extension and the messages under it come into being through the mutable_ calls alone.
  // Nothing sets a header, and SettingsRequestsAndResponses checks that has_header() stays false.
  SonderRequest request;
  // The entry belongs to the request, which frees it, so this pointer is for filling in fields
  // before the return and must not be deleted or kept.
  ui::VocariDeviceSettingsUpdate* entry =
      request.MutableExtension(ui::update_settings_ui_request)
          ->mutable_update()
          ->mutable_field_6()
          ->add_field_1();
  entry->set_field_1(kInstallationId);
  // The setter runs for false as well as true. Setting a field marks it present, so switching off
  // sends the bytes 38 00 rather than leaving the flag out, and a receiver can tell "off" from
  // "not mentioned".
  entry->mutable_field_2()->set_field_7(enabled);
  return request;
}

// Every message of the election, settings, identity, enrollment and video files.
const std::vector<TypeCase>& AllMessages() {
  // The table is built on the first call and shared by the tests that walk it. It holds pointers
  // to the generated default instances, which last as long as the program, so nothing here is
  // owned or freed. A message added to these schemas needs a row here to be covered by the name,
  // empty-message and malformed-input tests.
  static const std::vector<TypeCase> kAll = {
      {&sonder::DeviceSelectionInput::default_instance(), "speech.sonder.DeviceSelectionInput"},
      {&sonder::DeviceSelectionTrigger::default_instance(),
       "speech.sonder.DeviceSelectionTrigger"},
      {&DeviceSelectionDecision::default_instance(), "speech.sonder.DeviceSelectionDecision"},
      {&DeviceSelectionDecision::ArbitrationDevice::default_instance(),
       "speech.sonder.DeviceSelectionDecision.ArbitrationDevice"},
      {&ui::GetSettingsUiRequest::default_instance(), "vocari.ui.GetSettingsUiRequest"},
      {&ui::SettingsClientCapabilities::default_instance(),
       "vocari.ui.SettingsClientCapabilities"},
      {&ui::ServicesClientCapabilities::default_instance(),
       "vocari.ui.ServicesClientCapabilities"},
      {&ui::HomeAutomationClientCapabilities::default_instance(),
       "vocari.ui.HomeAutomationClientCapabilities"},
      {&ui::CallsClientCapabilities::default_instance(), "vocari.ui.CallsClientCapabilities"},
      {&ui::GetSettingsUiResponse::default_instance(), "vocari.ui.GetSettingsUiResponse"},
      {&ui::GetSettingsUiDebugSection::default_instance(), "vocari.ui.GetSettingsUiDebugSection"},
      {&ui::UpdateSettingsUiRequest::default_instance(), "vocari.ui.UpdateSettingsUiRequest"},
      {&ui::UpdateSettingsUiResponse::default_instance(), "vocari.ui.UpdateSettingsUiResponse"},
      {&sonder::SpeakerIdSelectionInfo::default_instance(),
       "speech.sonder.SpeakerIdSelectionInfo"},
      {&sonder::SpeakerIdInfo::default_instance(), "speech.sonder.SpeakerIdInfo"},
      {&sonder::ConfidenceInterval::default_instance(), "speech.sonder.ConfidenceInterval"},
      {&sonder::SpeakerIdEnrollmentRequest::default_instance(),
       "speech.sonder.SpeakerIdEnrollmentRequest"},
      {&sonder::FaceIdInfo::default_instance(), "speech.sonder.FaceIdInfo"},
      {&sonder::ImpersonationIdInfo::default_instance(), "speech.sonder.ImpersonationIdInfo"},
      {&sonder::EnrollmentFetcherRequest::default_instance(),
       "speech.sonder.EnrollmentFetcherRequest"},
      {&sonder::EnrollmentFetcherResponse::default_instance(),
       "speech.sonder.EnrollmentFetcherResponse"},
      {&sonder::EnrollmentAudio::default_instance(), "speech.sonder.EnrollmentAudio"},
      {&sonder::EnrollmentImage::default_instance(), "speech.sonder.EnrollmentImage"},
      {&sonder::EnrollmentVideo::default_instance(), "speech.sonder.EnrollmentVideo"},
      {&sonder::DebugInfo::default_instance(), "speech.sonder.DebugInfo"},
      {&sonder::SonderImage::default_instance(), "speech.sonder.SonderImage"},
      {&sonder::SonderVideo::default_instance(), "speech.sonder.SonderVideo"},
      {&sonder::SonderVideoInfo::default_instance(), "speech.sonder.SonderVideoInfo"},
      {&sonder::SonderVideoPairedRequestInfo::default_instance(),
       "speech.sonder.SonderVideoPairedRequestInfo"},
      {&sonder::SonderVideoData::default_instance(), "speech.sonder.SonderVideoData"},
      {&sonder::VideoWriterInfo::default_instance(), "speech.sonder.VideoWriterInfo"},
  };
  return kAll;
}

TEST(IdentitySchemasTest, FullTypeNames) {
  // The count is pinned so that a row dropped from or added to the table shows up as a failure
  // instead of silently changing what the table-driven tests cover.
  EXPECT_EQ(AllMessages().size(), 31u);
  ExpectFullTypeNames(AllMessages());
}

// Unset fields are skipped when writing, including those whose default is not zero, such as
// extra_2 of the decision, which reads true. An untouched message is therefore zero bytes long.
TEST(IdentitySchemasTest, EmptyMessagesAreZeroBytesAndParseBackEqual) {
  ExpectEmptyMessagesRoundTrip(AllMessages());
}

TEST(IdentitySchemasTest, PinnedBytes) {
  // A case pairs a builder with the two forms its output must take. The builder is a function
  // rather than a ready string, so it runs inside the loop, under the trace that names the case.
  struct Case {
    const char* what;
    std::function<std::string()> build;
    // The expected bytes as spaced hex pairs. They start with a tag, which is the field number
    // times 8 plus the wire type: 0D is field 1 as a fixed 32-bit value, 20 is field 4 as a
    // varint.
    const char* hex;
    // The same bytes as a reader without the schema prints them. Floats therefore appear as their
    // 32-bit patterns, booleans and enums as plain numbers, and submessages are recognised by
    // their content.
    const char* decoded;
  };
  const Case kCases[] = {
      // Device selection.
      {"election input of a hotword turn on a class-2 device",
       [] {
         // Floats are written as four bytes, lowest first: 2.5 is 0x40200000 and goes out as 00 00
         // 20 40, and 0.5 is 0x3f000000. Field 3 is not set, so its number is skipped between 15
         // and 20.
         sonder::DeviceSelectionInput input;
         input.set_hotword_power(2.5f);
         input.set_background_power(0.5f);
         input.set_device_class(sonder::DEVICE_CLASS_2);
         return input.SerializeAsString();
       },
       "0D 00 00 20 40 15 00 00 00 3F 20 02", "1: 0x40200000\n2: 0x3f000000\n4: 2\n"},
      {"election input of a magic-mic turn",
       [] {
         // The two power fields are left unset here and so leave no trace on the wire, unlike a
         // power that was set to zero, as in the next case.
         sonder::DeviceSelectionInput input;
         input.set_magic_mic(true);
         input.set_device_class(sonder::DEVICE_CLASS_2);
         return input.SerializeAsString();
       },
       "20 02 30 01", "4: 2\n6: 1\n"},
      {"election input of a speaker-enrollment step",
       [] {
         // The background power is set to 0.0 on purpose. Presence is tracked apart from the
         // value, so the field still takes five bytes, 15 00 00 00 00, and a measured zero differs
         // from no measurement.
         sonder::DeviceSelectionInput input;
         input.set_hotword_power(1.0f);
         input.set_background_power(0.0f);
         input.set_request_kind(sonder::REQUEST_KIND_1);
         return input.SerializeAsString();
       },
       "0D 00 00 80 3F 15 00 00 00 00 18 01", "1: 0x3f800000\n2: 0x00000000\n3: 1\n"},
      {"decision with field 2 set false",
       [] {
         // This field reads true when it is absent, so false reaches the receiver only if it is
         // written out. Dropping the 10 00 would turn the meaning round.
         DeviceSelectionDecision decision;
         decision.set_extra_2(false);
         return decision.SerializeAsString();
       },
       "10 00", "2: 0\n"},
      {"winning decision with one receiver",
       [] {
         // The setters are called out of order to show that the output follows field numbers, not
         // call order: 1, 5, 6, 7. The timeout 250 needs two varint bytes, FA 01, since 0x7A + 1 *
         // 128 = 250. The receiver is 0x11 = 17 bytes long: 7 for the device id and 10 for the
         // host fragment.
         DeviceSelectionDecision decision;
         decision.set_ducking_timeout_ms(250);
         DeviceSelectionDecision::ArbitrationDevice* receiver = decision.add_receivers();
         receiver->set_host_fragment("0.0.0.42");
         receiver->mutable_device_id()->set_libvocari_id("abc");
         decision.set_ducking_id("d");
         decision.set_device_selected(true);
         return decision.SerializeAsString();
       },
       "08 01 2A 01 64 32 11 0A 05 4A 03 61 62 63 1A 08 30 2E 30 2E 30 2E 34 32 38 FA 01",
       "1: 1\n5: \"d\"\n6 {\n  1 {\n    9: \"abc\"\n  }\n  3: \"0.0.0.42\"\n}\n7: 250\n"},
      // Settings.
      {"settings fetch with only field 6",
       [] {
         // The header, selector and capabilities are not touched, so they are absent rather than
         // empty. Reading them through a mutable_ accessor here would add empty submessages to the
         // bytes.
         ui::GetSettingsUiRequest request;
         request.set_extra_6(true);
         return request.SerializeAsString();
       },
       "30 01", "6: 1\n"},
      {"speaker identification switched on",
       [] { return SpeakerIdSwitchRequest(true).SerializeAsString(); },
       "EA F9 BA C8 03 2C 12 2A 32 28 0A 26 0A 20 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 "
       "66 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 12 02 38 01",
       "119658397 {\n  2 {\n    6 {\n      1 {\n        1: \"0123456789abcdef0123456789abcdef\"\n"
       "        2 {\n          7: 1\n        }\n      }\n    }\n  }\n}\n"},
      // Identity.
      {"fired labels one tag per element",
       [] {
         // The labels are a repeated field written unpacked, so the tag 40 comes before both
         // elements. RepeatedIntegersReadBothEncodings covers the packed form, which is accepted
         // on input but not written.
         sonder::SpeakerIdInfo info;
         info.add_fired_labels(sonder::CONFIDENCE_LABEL_1);
         info.add_fired_labels(sonder::CONFIDENCE_LABEL_3);
         return info.SerializeAsString();
       },
       "40 01 40 03", "8: 1\n8: 3\n"},
      {"speaker entry of a user with one stored model",
       [] {
         // Four of these fields hold a zero, false, empty or small value, and they still appear
         // because they were set: score as 00 00 00 00, identified as 10 00, the marker as 2A 00.
         // The order of the calls is roughly the reverse of the order on the wire, which runs 1,
         // 2, 3, 5, 10, 12.
         sonder::SpeakerIdInfo info;
         info.add_model_versions(3);
         info.add_model_keys("k");
         info.set_enrollment_marker("");
         info.set_user_index(1);
         info.set_identified(false);
         info.set_score(0);
         return info.SerializeAsString();
       },
       "0D 00 00 00 00 10 00 18 01 2A 00 52 01 6B 60 03",
       "1: 0x00000000\n2: 0\n3: 1\n5: \"\"\n10: \"k\"\n12: 3\n"},
      {"face match",
       [] {
         // Index 0 is a real index, so it has to be sent as 18 00. Skipping the setter for zero
         // would leave the receiver unable to tell the first index from a missing one. The score
         // 0.75 is 0x3f400000.
         sonder::FaceIdInfo face;
         face.set_score(0.75f);
         face.set_selected(true);
         face.set_auth_index(0);
         return face.SerializeAsString();
       },
       "0D 00 00 40 3F 10 01 18 00", "1: 0x3f400000\n2: 1\n3: 0\n"},
      {"impersonated user",
       [] {
         sonder::ImpersonationIdInfo impersonation;
         impersonation.set_user_id("u");
         impersonation.set_auth_index(1);
         return impersonation.SerializeAsString();
       },
       "0A 01 75 10 01", "1: \"u\"\n2: 1\n"},
      // Enrollment.
      {"cloud-utterance check",
       [] {
         // The first letter of the language code, 0x65 = 101, equals 12 * 8 + 5, which is why the
         // schema-less reader takes it for a tag of field 12 with wire type 5. The four bytes
         // left, 6E 2D 55 53, fill that fixed 32-bit value exactly. Another language code can
         // decode quite differently, so the decoded text must be worked out afresh when the code
         // changes.
         sonder::EnrollmentFetcherRequest request;
         request.set_language_code("en-US");
         request.mutable_surface_type()->set_type(
             static_cast<api::core_types::SurfaceType::Type>(6));
         request.set_enrollment_kind(sonder::VOICE_ENROLLMENT);
         return request.SerializeAsString();
       },
       // The decoder, knowing no schema, reads "en-US" as a field 12 of wire type 5.
       "12 02 08 06 22 05 65 6E 2D 55 53 48 01",
       "2 {\n  1: 6\n}\n4 {\n  12: 0x53552d6e\n}\n9: 1\n"},
      {"face fetch for one known instance",
       [] {
         // Compared with the check above, this adds an instance id as field 10 and field 5 set to
         // false, which is written as 28 00. The kind changes from 48 01 to 48 02.
         sonder::EnrollmentFetcherRequest request;
         request.add_known_instance_ids("i");
         request.set_enrollment_kind(sonder::FACE_ENROLLMENT);
         request.set_language_code("en-US");
         request.set_flag_5(false);
         request.mutable_surface_type()->set_type(
             static_cast<api::core_types::SurfaceType::Type>(6));
         return request.SerializeAsString();
       },
       "12 02 08 06 22 05 65 6E 2D 55 53 28 00 48 02 52 01 69",
       "2 {\n  1: 6\n}\n4 {\n  12: 0x53552d6e\n}\n5: 0\n9: 2\n10: \"i\"\n"},
      // Video.
      {"video upload header",
       [] {
         // The three empty strings are set, so they go out as a tag with length zero (12 00, 1A
         // 00, 22 00). Leaving out the setters would shorten the message to its first four bytes.
         sonder::VideoWriterInfo info;
         info.set_video_identifier("v1");
         info.set_device_model("");
         info.set_platform_version("");
         info.set_app_version("");
         return info.SerializeAsString();
       },
       "0A 02 76 31 12 00 1A 00 22 00", "1: \"v1\"\n2: \"\"\n3: \"\"\n4: \"\"\n"},
  };
  // A failure inside the shared helper would not say which row it came from, so the trace adds the
  // row's description to the message.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ExpectWire(c.build(), c.hex, c.decoded);
  }
}

// A short name that keeps the rows of the enum table readable. It takes the message type and the
// field name, and the type may be one of the local aliases declared in the test below.
#define FIELD_OF SCHEMA_ENUM_FIELD_OF

// These enums are closed, as in proto2: a number that the schema does not list is not stored in
// the field when parsed but kept among the unknown fields, and the getter goes on returning the
// default.
TEST(IdentitySchemasTest, EnumValuesAcceptedAndRefused) {
  using Input = sonder::DeviceSelectionInput;
  using Request = sonder::EnrollmentFetcherRequest;
  using Paired = sonder::SonderVideoPairedRequestInfo;
  // A row gives the field number, the number to send, whether it is accepted, the accessors and
  // the value expected as default. Most rows come in pairs around the top of a range, such as 10
  // accepted and 11 refused, so adding an enum value means moving both. The default column is 1
  // for device_class and enrollment_kind and 0 elsewhere. Enrollment kind 0 is accepted although
  // the default is 1, while device class 0 is refused.
  const std::vector<EnumCase> kCases = {
      {"device class 10", &Input::default_instance(), 4, 10, true, FIELD_OF(Input, device_class),
       1},
      {"device class 11", &Input::default_instance(), 4, 11, false,
       FIELD_OF(Input, device_class), 1},
      {"device class 0", &Input::default_instance(), 4, 0, false, FIELD_OF(Input, device_class),
       1},
      {"request kind 2", &Input::default_instance(), 3, 2, true, FIELD_OF(Input, request_kind),
       0},
      {"request kind 3", &Input::default_instance(), 3, 3, false, FIELD_OF(Input, request_kind),
       0},
      {"speaker kind 2", &sonder::SpeakerIdInfo::default_instance(), 9, 2, true,
       FIELD_OF(sonder::SpeakerIdInfo, extra_9), 0},
      {"speaker kind 3", &sonder::SpeakerIdInfo::default_instance(), 9, 3, false,
       FIELD_OF(sonder::SpeakerIdInfo, extra_9), 0},
      {"confidence label 3", &sonder::ConfidenceInterval::default_instance(), 1, 3, true,
       FIELD_OF(sonder::ConfidenceInterval, label), 0},
      {"confidence label 4", &sonder::ConfidenceInterval::default_instance(), 1, 4, false,
       FIELD_OF(sonder::ConfidenceInterval, label), 0},
      {"enrollment kind 0", &Request::default_instance(), 9, 0, true,
       FIELD_OF(Request, enrollment_kind), 1},
      {"enrollment kind 3", &Request::default_instance(), 9, 3, false,
       FIELD_OF(Request, enrollment_kind), 1},
      {"image kind 3", &sonder::SonderImage::default_instance(), 2, 3, true,
       FIELD_OF(sonder::SonderImage, extra_2), 0},
      {"image kind 4", &sonder::SonderImage::default_instance(), 2, 4, false,
       FIELD_OF(sonder::SonderImage, extra_2), 0},
      {"video kind 4", &sonder::SonderVideo::default_instance(), 2, 4, true,
       FIELD_OF(sonder::SonderVideo, extra_2), 0},
      {"video kind 5", &sonder::SonderVideo::default_instance(), 2, 5, true,
       FIELD_OF(sonder::SonderVideo, extra_2), 0},
      {"video kind 6", &sonder::SonderVideo::default_instance(), 2, 6, false,
       FIELD_OF(sonder::SonderVideo, extra_2), 0},
      {"video info kind 0", &sonder::SonderVideoInfo::default_instance(), 1, 0, true,
       FIELD_OF(sonder::SonderVideoInfo, extra_1), 0},
      {"video info kind 1", &sonder::SonderVideoInfo::default_instance(), 1, 1, false,
       FIELD_OF(sonder::SonderVideoInfo, extra_1), 0},
      {"paired kind 8", &Paired::default_instance(), 2, 8, true, FIELD_OF(Paired, extra_2), 0},
      {"paired kind 9", &Paired::default_instance(), 2, 9, false, FIELD_OF(Paired, extra_2), 0},
  };
  ExpectEnumCases(kCases);
}

// A protobuf reader must take a repeated integer field either packed, as one length-delimited run,
// or as one tag per element, whatever the schema declares. Writing uses the declared form, which
// is unpacked for the fields here, so packed input comes back out longer.
TEST(IdentitySchemasTest, RepeatedIntegersReadBothEncodings) {
  struct Case {
    const char* what;
    const MessageLite* prototype;
    // The bytes to parse and the bytes expected when the message is written again. The tags differ
    // because the wire type is part of the tag: field 8 is 42 when packed (8 * 8 + 2) and 40 when
    // unpacked (8 * 8 + 0).
    const char* input;
    const char* output;
  };
  // In the second row the run 01 07 03 holds a refused label in the middle. The two accepted
  // labels are stored, and 7 moves to the end of the output because unknown fields are written
  // after the known ones. In the last row a single element is followed by a packed run, and the
  // values are appended as they arrive: 5, 1, 2.
  const Case kCases[] = {
      {"fired labels packed", &sonder::SpeakerIdInfo::default_instance(), "42 02 01 03",
       "40 01 40 03"},
      {"a refused label in a packed run stays unknown, unpacked",
       &sonder::SpeakerIdInfo::default_instance(), "42 03 01 07 03", "40 01 40 03 40 07"},
      {"model versions packed", &sonder::SpeakerIdInfo::default_instance(), "62 02 03 04",
       "60 03 60 04"},
      {"selection field 5 packed", &sonder::SpeakerIdSelectionInfo::default_instance(),
       "2A 02 01 02", "28 01 28 02"},
      {"enrollment field 6 packed", &sonder::EnrollmentFetcherRequest::default_instance(),
       "32 02 01 02", "30 01 30 02"},
      {"enrollment field 6 from both encodings in wire order",
       &sonder::EnrollmentFetcherRequest::default_instance(), "30 05 32 02 01 02",
       "30 05 30 01 30 02"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<MessageLite> message = ParseAs(*c.prototype, HexToBytes(c.input));
    // This has to stop the test rather than just record a failure, because the next line
    // dereferences the pointer.
    ASSERT_TRUE(message);
    // Both sides pass through BytesToHex, so the spacing used in the table does not matter and a
    // mismatch is printed as readable hex instead of raw bytes.
    EXPECT_EQ(BytesToHex(message->SerializeAsString()), BytesToHex(HexToBytes(c.output)));
  }
  // The same refused label is looked at through the typed accessors, since matching bytes alone do
  // not show where the 7 ended up. It must be missing from the list, which has two elements, and
  // sit in the unknown fields with its own unpacked tag.
  sonder::SpeakerIdInfo info;
  ASSERT_TRUE(info.ParseFromString(HexToBytes("42 03 01 07 03")));
  ASSERT_EQ(info.fired_labels_size(), 2);
  EXPECT_EQ(info.fired_labels(0), sonder::CONFIDENCE_LABEL_1);
  EXPECT_EQ(info.fired_labels(1), sonder::CONFIDENCE_LABEL_3);
  EXPECT_EQ(BytesToHex(info.unknown_fields()), "40 07");
}

TEST(IdentitySchemasTest, DefaultsAndPresence) {
  sonder::DeviceSelectionInput input;
  EXPECT_EQ(input.SerializeAsString(), "");
  // The getter of an unset field returns the schema default, so a value read this way does not
  // prove that anything was sent. has_device_class() is what tells the two apart.
  EXPECT_EQ(input.device_class(), sonder::DEVICE_CLASS_1);
  EXPECT_FALSE(input.has_device_class());

  DeviceSelectionDecision decision;
  EXPECT_TRUE(decision.extra_2());
  EXPECT_EQ(decision.SerializeAsString(), "");
  // Field 1 is sent as 0 and field 5 as "d". Parsing clears the message first, so what follows
  // depends on these bytes alone, and the timeout that was not sent must read as absent.
  ASSERT_TRUE(decision.ParseFromString(HexToBytes("08 00 2A 01 64")));
  EXPECT_FALSE(decision.device_selected());
  EXPECT_EQ(decision.ducking_id(), "d");
  EXPECT_FALSE(decision.has_ducking_timeout_ms());
  // Setting the value away from its default first gives Clear() something to undo. Clear() must
  // bring back the default true, not a zeroed false.
  decision.set_extra_2(false);
  decision.Clear();
  EXPECT_TRUE(decision.extra_2());
  // A negative timeout from the service is kept as received.
  ASSERT_TRUE(decision.ParseFromString(VarintField(7, -1)));
  // Presence and value are checked separately, because a caller has to be able to tell a received
  // -1 from a timeout that was not sent.
  EXPECT_TRUE(decision.has_ducking_timeout_ms());
  EXPECT_EQ(decision.ducking_timeout_ms(), -1);

  sonder::DeviceSelectionTrigger trigger;
  ASSERT_TRUE(trigger.ParseFromString(HexToBytes("08 01")));
  EXPECT_EQ(BytesToHex(trigger.SerializeAsString()), "08 01");

  sonder::EnrollmentFetcherRequest request;
  // The same checks run on a fresh request and on one that was filled and cleared, so the two
  // states are held to be indistinguishable. The getters return true and VOICE_ENROLLMENT although
  // neither field is present, and nothing is written.
  const auto expect_defaults = [](const sonder::EnrollmentFetcherRequest& r) {
    EXPECT_TRUE(r.extra_3());
    EXPECT_EQ(r.enrollment_kind(), sonder::VOICE_ENROLLMENT);
    EXPECT_FALSE(r.has_extra_3() || r.has_enrollment_kind());
    EXPECT_EQ(r.SerializeAsString(), "");
  };
  expect_defaults(request);
  // Both values differ from their defaults. With the defaults, the checks after Clear() could pass
  // on the values even if Clear() had left them alone.
  request.set_extra_3(false);
  request.set_enrollment_kind(sonder::FACE_ENROLLMENT);
  request.Clear();
  expect_defaults(request);
}

TEST(IdentitySchemasTest, ResponsesAndHostBuiltRequestsPassThrough) {
  // An enrollment response with samples, images and videos, built by hand.
  const std::string image = LengthDelimitedField(
      4, LengthDelimitedField(1, "i1") + LengthDelimitedField(2, HexToBytes("10 03 1A 01 FF")));
  // Kind 5 is the highest number that the enum table shows as accepted for a video. A higher one
  // would land in the unknown fields and change the bytes written back.
  const std::string video = LengthDelimitedField(
      5, LengthDelimitedField(1, "v") + LengthDelimitedField(2, HexToBytes("10 05 1A 00")));
  // AC 02 is the varint for 300 (0x2C + 2 * 128), the age read back below. Two bytes are used so
  // that a wrong decoding of the second byte would show.
  const std::string sample = LengthDelimitedField(
      1, LengthDelimitedField(1, "u") + LengthDelimitedField(2, HexToBytes("00 01")) +
             HexToBytes("18 AC 02"));
  // The fields are joined in ascending number, with repeated entries side by side: 1, 1, 2, 3, 4,
  // 4, 5, 6. The serializer writes in that order, so the comparison with the input further down
  // holds only while this order is kept.
  const std::string payload = sample + sample +
                              LengthDelimitedField(2, HexToBytes("08 01 22 01 65 28 00")) +
                              LengthDelimitedField(3, "m") + image + image + video +
                              HexToBytes("30 01");
  const std::string response_bytes = LengthDelimitedField(144480582, payload);
  SonderResponse response;
  ASSERT_TRUE(response.ParseFromString(response_bytes));
  // An extension number the program does not know would be kept as unknown bytes and written back
  // unchanged. Equal output alone would therefore not show that the payload was understood, and
  // this check does so for the envelope.
  EXPECT_TRUE(response.unknown_fields().empty());
  const sonder::EnrollmentFetcherResponse& fetched =
      response.GetExtension(sonder::enrollment_fetcher_response);
  EXPECT_EQ(fetched.audio_samples_size(), 2);
  EXPECT_EQ(fetched.audio_samples(1).age(), 300);
  EXPECT_EQ(fetched.images_size(), 2);
  EXPECT_EQ(fetched.images(0).image().extra_2(), sonder::SonderImage::IMAGE_KIND2_3);
  EXPECT_EQ(fetched.videos(0).video().extra_2(), sonder::SonderVideo::VIDEO_KIND2_5);
  // The accessor name is the usual has_ prefix on a field that is itself called has_newer_data. It
  // asks whether the field was sent, not what its value is.
  EXPECT_TRUE(fetched.debug_info().has_has_newer_data());
  EXPECT_TRUE(fetched.speaker_id_enabled());
  EXPECT_EQ(response.SerializeAsString(), response_bytes);

  // A host-built video request goes out byte for byte.
  const std::string paired = LengthDelimitedField(
      4, LengthDelimitedField(1, "r") + HexToBytes("10 08 18 01 20 02 28 03 30 01"));
  // The enum numbers are chosen from the accepted ones: 0 for the video info kind and, in the
  // paired record, 8 for its kind. A refused number would be moved behind the known fields on
  // output, and the byte-for-byte comparison would fail.
  const std::string info = HexToBytes("08 00 10 05") + VarintField(3, -1) + paired;
  const std::string data =
      LengthDelimitedField(1, HexToBytes("00 01")) + HexToBytes("10 01") +
      LengthDelimitedField(3, "c");
  // Two extensions share one request and stand in ascending order, 142192084 before 142192243,
  // because extensions are written back by number.
  const std::string request_bytes =
      LengthDelimitedField(142192084, data) + LengthDelimitedField(142192243, info);
  SonderRequest request;
  ASSERT_TRUE(request.ParseFromString(request_bytes));
  // As with the response, this shows that both numbers were recognised as extensions and not
  // merely carried along as unknown bytes.
  EXPECT_TRUE(request.unknown_fields().empty());
  EXPECT_EQ(request.GetExtension(sonder::sonder_video_info).paired_request_info(0).extra_2(),
            sonder::SonderVideoPairedRequestInfo::PAIRED_KIND2_8);
  EXPECT_EQ(request.GetExtension(sonder::sonder_video_data).extra_3(), "c");
  EXPECT_EQ(BytesToHex(request.SerializeAsString()), BytesToHex(request_bytes));
}

TEST(IdentitySchemasTest, MalformedInputFailsToParse) {
  ExpectMalformedInputRefused(AllMessages());
  // A payload that fails inside its envelope fails the whole parse.
  const struct {
    // Chooses the envelope that parses the bytes. It must agree with the message that the
    // extension number belongs to, as the next loop explains.
    bool response;
    std::string bytes;
  } kCases[] = {
      // A decision whose receiver's device id runs past the receiver.
      {true, LengthDelimitedField(124211619, HexToBytes("32 04 0A 05 4A 03"))},
      // An enrollment response whose image kind is a truncated varint.
      {true, LengthDelimitedField(144480582, HexToBytes("22 03 12 01 10"))},
      // Speaker info whose packed labels run past the entry.
      {false, LengthDelimitedField(126706086, HexToBytes("0A 03 42 05 01"))},
      // Impersonation bytes with a field number 0.
      {false, LengthDelimitedField(190048657, HexToBytes("0A 01 75 00 01"))},
      // A settings response whose header runs past the payload.
      {true, LengthDelimitedField(118408809, HexToBytes("12 04 0A 01"))},
      // A host-built settings update whose device-settings entry is cut short.
      {false, LengthDelimitedField(119658397, HexToBytes("12 03 32 01 0A"))},
      // A video info whose paired record holds wire type 7.
      {false, LengthDelimitedField(142192243, HexToBytes("22 02 0F 00"))},
  };
  // LengthDelimitedField supplies a correct outer length, so the damage lies inside the payload.
  // An envelope that did not know the number would keep the payload as opaque unknown bytes and
  // succeed, so a refusal also shows that the extension is linked in and parsed. In the first row,
  // for instance, 0A 05 promises five bytes while two remain in the receiver.
  for (const auto& c : kCases) {
    // The rows carry no description, so the bytes themselves identify the failing one.
    SCOPED_TRACE(BytesToHex(c.bytes));
    if (c.response) {
      // A new message is parsed for each row, so nothing left over from an earlier row can
      // influence the result.
      EXPECT_FALSE(SonderResponse().ParseFromString(c.bytes));
    } else {
      EXPECT_FALSE(SonderRequest().ParseFromString(c.bytes));
    }
  }
}

TEST(IdentitySchemasTest, SettingsRequestsAndResponses) {
  ui::GetSettingsUiRequest get;
  EXPECT_EQ(get.SerializeAsString(), "");
  // Reading presence does not create the header, whereas a mutable_ call would, and would make the
  // message write two more bytes.
  EXPECT_FALSE(get.has_header());

  // Switched off, the flag is still written.
  const std::string off = SpeakerIdSwitchRequest(false).SerializeAsString();
  // The size is 5 bytes of tag, 1 byte of length and 44 (0x2C) bytes of payload, the same as when
  // the switch is on. The flag is the last field of the innermost message, so its tag 38 and value
  // close the whole request, which is why the last two bytes can be checked on their own.
  EXPECT_EQ(off.size(), 50u);
  EXPECT_EQ(BytesToHex(off.substr(off.size() - 2)), "38 00");
  EXPECT_FALSE(SpeakerIdSwitchRequest(true)
                   .GetExtension(ui::update_settings_ui_request)
                   .has_header());

  // A host-built fetch with a header and a selector goes out byte for byte.
  const std::string header = LengthDelimitedField(1, "h") + LengthDelimitedField(4, "de-DE") +
                             HexToBytes("38 01 38 02") + HexToBytes("58 01");
  // 30 01 is field 6, read back below as true, followed by a submessage in field 10. The lower
  // number comes first to match the order of writing.
  const std::string selector = HexToBytes("30 01") + LengthDelimitedField(10, HexToBytes("08 01"));
  // Field 3 is the home automation part, and its 10 01 is the extra_2 read back below.
  const std::string capabilities =
      LengthDelimitedField(1, "x") + LengthDelimitedField(3, HexToBytes("10 01"));
  // The parts are numbered 3, 4, 5 and 6 in wire order. The header holds field 7 twice, as 38 01
  // 38 02; both copies must survive and stay unpacked for the bytes to match.
  const std::string request_bytes = LengthDelimitedField(
      118408808, LengthDelimitedField(3, header) + LengthDelimitedField(4, selector) +
                     LengthDelimitedField(5, capabilities) + HexToBytes("30 01"));
  SonderRequest host;
  ASSERT_TRUE(host.ParseFromString(request_bytes));
  EXPECT_TRUE(host.unknown_fields().empty());
  const ui::GetSettingsUiRequest& parsed = host.GetExtension(ui::get_settings_ui_request);
  EXPECT_EQ(parsed.header().field_4(), "de-DE");
  EXPECT_TRUE(parsed.selector().field_6());
  EXPECT_TRUE(parsed.client_capabilities().home_automation().extra_2());
  EXPECT_EQ(BytesToHex(host.SerializeAsString()), BytesToHex(request_bytes));

  // The presence of the update result is the test for success.
  const struct {
    // The payload of the update response, without the envelope's tag and length. 12 00 is field 2
    // with length zero: a submessage that is present though it holds nothing, and that already
    // counts as success.
    const char* hex;
    // Follows field 2 alone. Other fields, such as 0A 01 78 or 1A 00, do not make it true, and in
    // the last row field 2 still counts although it comes after field 3.
    bool succeeded;
  } kResponses[] = {
      {"12 00", true},
      {"0A 01 78", false},
      {"0A 01 78 1A 00", false},
      {"1A 00 12 00", true},
  };
  for (const auto& c : kResponses) {
    SCOPED_TRACE(c.hex);
    SonderResponse response;
    ASSERT_TRUE(
        response.ParseFromString(LengthDelimitedField(119658398, HexToBytes(c.hex))));
    // Testing the content of the result instead of its presence would miss the first row, where
    // the result is empty.
    EXPECT_EQ(response.GetExtension(ui::update_settings_ui_response).has_update_result(),
              c.succeeded);
  }
}

// ExplicitAutomationResponse -> semantic execution response -> parameter -> value ->
// parameter ..., inside a response envelope, as raw bytes so that any depth can be
// built.
std::string NestedAutomationResponse(int cycles) {
  // The innermost parameter is built first and wrapped outwards, because a length prefix can be
  // written only once its content is complete. With zero cycles the result holds just this one
  // parameter.
  std::string parameter = LengthDelimitedField(1, "p");
  // A cycle puts the parameter so far into field 5 of a value, and that value into field 2 of a
  // new parameter. The nesting thus grows by two levels, and the string is rebuilt in every round.
  for (int i = 0; i < cycles; ++i)
    parameter = LengthDelimitedField(2, LengthDelimitedField(5, parameter));
  const std::string execution = LengthDelimitedField(3, parameter);
  // The payload, the execution response and the outermost parameter make three levels below the
  // envelope before any cycle is added. The total depth is 3 + 2 * cycles.
  return LengthDelimitedField(173194959, LengthDelimitedField(2, execution));
}

TEST(IdentitySchemasTest, HomeAutomationPayloads) {
  SonderRequest request;
  // Setting one field creates the extension and marks it present. The tag takes five bytes because
  // the number 173194958 is large, followed by length 03 and the three bytes of field 3.
  request.MutableExtension(sonder::explicit_automation_request)->set_field_3("x");
  ExpectWire(request.SerializeAsString(), "F2 EC D7 94 05 03 1A 01 78",
             "173194958 {\n  3: \"x\"\n}\n");

  SonderResponse response;
  // Twenty cycles are 43 levels, well inside the limit, so this must parse and come back
  // unchanged. Sixty cycles are 123 levels and must be refused.
  ASSERT_TRUE(response.ParseFromString(NestedAutomationResponse(20)));
  EXPECT_TRUE(response.HasExtension(sonder::explicit_automation_response));
  EXPECT_EQ(response.SerializeAsString(), NestedAutomationResponse(20));
  // Two message levels per cycle; the runtime stops at a depth of 100.
  EXPECT_FALSE(response.ParseFromString(NestedAutomationResponse(60)));
  // This input is 6003 levels deep. Parsing goes one call deeper per level, so the refusal has to
  // come from the depth limit, long before the end of the input is reached.
  EXPECT_FALSE(response.ParseFromString(NestedAutomationResponse(3000)));
}

// The extension registry: every registered number with its envelope and the full
// type name of its payload, set and read through the extension's identifier.
struct RegistryRow {
  // The number is written out by hand, apart from the identifier used in the functions below, so
  // that the round-trip test can compare the two.
  int number;
  // Must agree with the envelope type the row was made for. The functions below cast without
  // checking, so passing them the other envelope would be undefined behaviour; callers use this
  // flag to choose.
  bool response;
  const char* type_name;
  // Creates the payload without setting a field in it. That is enough to make the extension
  // present, as a tag with length zero.
  std::function<void(MessageLite*)> add;
  std::function<bool(const MessageLite&)> has;
  // The name comes from the payload object itself, not from the table, and so tells whether the
  // identifier is bound to the expected message type.
  std::function<std::string(const MessageLite&)> payload_type;
};

// Extension identifiers differ in type from one payload to the next, so they cannot be stored in a
// common field. The macro hides them in lambdas that share one signature over MessageLite. The
// lambdas capture nothing, as the identifiers are objects at namespace scope, and the response
// flag is derived from the envelope type so that it cannot disagree with the casts.
#define REGISTRY_ROW(number, Envelope, identifier, type_name)                            \
  {                                                                                      \
    number, std::is_same_v<Envelope, SonderResponse>, type_name,                         \
        [](MessageLite* m) { static_cast<Envelope*>(m)->MutableExtension(identifier); }, \
        [](const MessageLite& m) {                                                       \
          return static_cast<const Envelope&>(m).HasExtension(identifier);               \
        },                                                                               \
        [](const MessageLite& m) {                                                       \
          return static_cast<const Envelope&>(m).GetExtension(identifier).GetTypeName(); \
        }                                                                                \
  }

const std::vector<RegistryRow>& Registry() {
  using Req = SonderRequest;
  using Resp = SonderResponse;
  // Requests come first, then responses, in ascending number within both groups. Two payload types
  // serve two numbers: SonderAudioInfo for 293100 and 65013010, and SonderAudioData for 293101 and
  // 62724734, so a type name does not identify a row. A new extension needs a row here and new
  // totals in the round-trip test.
  static const std::vector<RegistryRow> kRows = {
      REGISTRY_ROW(293000, Req, sonder::sonder_user_info, "speech.sonder.SonderUserInfo"),
      REGISTRY_ROW(293100, Req, sonder::sonder_audio_info, "speech.sonder.SonderAudioInfo"),
      REGISTRY_ROW(293101, Req, sonder::sonder_audio_data, "speech.sonder.SonderAudioData"),
      REGISTRY_ROW(294000, Req, sonder::sonder_client_info, "speech.sonder.SonderClientInfo"),
      REGISTRY_ROW(294500, Req, sonder::sonder_recognizer_info,
                   "speech.sonder.SonderRecognizerInfo"),
      REGISTRY_ROW(27423252, Req, sonder::sonder_session_info,
                   "speech.sonder.SonderSessionInfo"),
      REGISTRY_ROW(27801516, Req, sonder::tts_service_request,
                   "speech.sonder.TtsServiceRequest"),
      REGISTRY_ROW(29735924, Req, sonder::sonder_heartbeat_request,
                   "speech.sonder.SonderHeartbeatRequest"),
      REGISTRY_ROW(34352150, Req, sonder::wicket_params, "speech.sonder.WicketParams"),
      REGISTRY_ROW(62724734, Req, sonder::preamble_sonder_audio_data,
                   "speech.sonder.SonderAudioData"),
      REGISTRY_ROW(65013010, Req, sonder::sonder_audio_info_full,
                   "speech.sonder.SonderAudioInfo"),
      REGISTRY_ROW(77499489, Req, sonder::sonder_logging_info,
                   "speech.sonder.SonderLoggingInfo"),
      REGISTRY_ROW(82185720, Req, sonder::device_info, "speech.sonder.DeviceInfo"),
      REGISTRY_ROW(98327687, Req, sonder::sonder_audio_stream_info,
                   "speech.sonder.SonderAudioStreamInfo"),
      REGISTRY_ROW(107446588, Req, assist::client_user_context, "assist.ClientUserContext"),
      REGISTRY_ROW(116159442, Req, sonder::vocari_input, "speech.sonder.VocariInput"),
      REGISTRY_ROW(118408808, Req, ui::get_settings_ui_request, "vocari.ui.GetSettingsUiRequest"),
      REGISTRY_ROW(119658397, Req, ui::update_settings_ui_request,
                   "vocari.ui.UpdateSettingsUiRequest"),
      REGISTRY_ROW(124183122, Req, sonder::device_selection_input,
                   "speech.sonder.DeviceSelectionInput"),
      REGISTRY_ROW(124258593, Req, api::vocari_request, "vocari.api.VocariRequest"),
      REGISTRY_ROW(124987783, Req, sonder::device_selection_trigger,
                   "speech.sonder.DeviceSelectionTrigger"),
      REGISTRY_ROW(126706086, Req, sonder::speaker_id_selection_info,
                   "speech.sonder.SpeakerIdSelectionInfo"),
      REGISTRY_ROW(130435127, Req, sonder::audio_writer_info, "speech.sonder.AudioWriterInfo"),
      REGISTRY_ROW(131847860, Req, sonder::audio_signal_info, "speech.sonder.AudioSignalInfo"),
      REGISTRY_ROW(142192084, Req, sonder::sonder_video_data, "speech.sonder.SonderVideoData"),
      REGISTRY_ROW(142192243, Req, sonder::sonder_video_info, "speech.sonder.SonderVideoInfo"),
      REGISTRY_ROW(143517953, Req, sonder::video_writer_info, "speech.sonder.VideoWriterInfo"),
      REGISTRY_ROW(144480581, Req, sonder::enrollment_fetcher_request,
                   "speech.sonder.EnrollmentFetcherRequest"),
      REGISTRY_ROW(154997402, Req, sonder::vocari_device_info,
                   "speech.sonder.VocariDeviceInfo"),
      REGISTRY_ROW(172572772, Req, sonder::face_id_info, "speech.sonder.FaceIdInfo"),
      REGISTRY_ROW(173194958, Req, sonder::explicit_automation_request,
                   "vocari.display.ExplicitAutomationRequest"),
      REGISTRY_ROW(177853587, Req, sonder::speaker_id_enrollment_request,
                   "speech.sonder.SpeakerIdEnrollmentRequest"),
      REGISTRY_ROW(183861845, Req, sonder::vocari_request_metadata,
                   "speech.sonder.VocariRequestMetadata"),
      REGISTRY_ROW(190048657, Req, sonder::impersonation_id_info,
                   "speech.sonder.ImpersonationIdInfo"),
      REGISTRY_ROW(190277330, Req, sonder::sonder_image, "speech.sonder.SonderImage"),
      REGISTRY_ROW(190278644, Req, sonder::sonder_video, "speech.sonder.SonderVideo"),
      REGISTRY_ROW(1253625, Resp, sonder::recognizer_event, "speech.sonder.RecognizerEvent"),
      REGISTRY_ROW(28599812, Resp, sonder::tts_service_event, "speech.sonder.TtsServiceEvent"),
      REGISTRY_ROW(29737259, Resp, sonder::sonder_heartbeat_response,
                   "speech.sonder.SonderHeartbeatResponse"),
      REGISTRY_ROW(39442181, Resp, sonder::wicket_output, "speech.sonder.WicketOutput"),
      REGISTRY_ROW(116159443, Resp, sonder::vocari_output, "speech.sonder.VocariOutput"),
      REGISTRY_ROW(118408809, Resp, ui::get_settings_ui_response,
                   "vocari.ui.GetSettingsUiResponse"),
      REGISTRY_ROW(119658398, Resp, ui::update_settings_ui_response,
                   "vocari.ui.UpdateSettingsUiResponse"),
      REGISTRY_ROW(124211619, Resp, sonder::device_selection_decision,
                   "speech.sonder.DeviceSelectionDecision"),
      REGISTRY_ROW(144480582, Resp, sonder::enrollment_fetcher_response,
                   "speech.sonder.EnrollmentFetcherResponse"),
      REGISTRY_ROW(173194959, Resp, sonder::explicit_automation_response,
                   "vocari.display.ExplicitAutomationResponse"),
  };
  return kRows;
}

std::string EmptyPayload(int number) {
  // An empty submessage is its tag with wire type 2 and a zero length. For 293000 the tag is
  // 293000 * 8 + 2 = 2344002, giving C2 88 8F 01 00. The number is widened before the shift
  // because the largest field numbers times 8 do not fit an int. The zero byte is built by count,
  // since a "\0" literal would append nothing.
  return Varint((static_cast<uint64_t>(number) << 3) | 2) + std::string(1, '\0');
}

// The caller owns the envelope. Its concrete type must follow the row's response flag, because the
// row's functions cast straight to that type.
std::unique_ptr<MessageLite> NewEnvelope(bool response) {
  if (response) return std::make_unique<SonderResponse>();
  return std::make_unique<SonderRequest>();
}

TEST(IdentitySchemasTest, RegistryRowsRoundTripThroughTheirIdentifiers) {
  // Numbers of both envelopes go into one set. Protobuf would allow a request and a response
  // extension to share a number, but this test holds them to be distinct across the whole
  // registry.
  std::set<int> numbers;
  int requests = 0;
  for (const RegistryRow& row : Registry()) {
    SCOPED_TRACE(row.number);
    // insert() reports false in its second member when the number is already there, which catches
    // a row copied without changing its number.
    EXPECT_TRUE(numbers.insert(row.number).second) << "listed twice";
    requests += row.response ? 0 : 1;
    std::unique_ptr<MessageLite> envelope = NewEnvelope(row.response);
    row.add(envelope.get());
    const std::string bytes = envelope->SerializeAsString();
    // The expected bytes come from the number in the table and the actual ones from the
    // identifier, so a mismatch between the two, or a payload that is not empty by default, fails
    // here.
    EXPECT_EQ(BytesToHex(bytes), BytesToHex(EmptyPayload(row.number)));
    // Reading goes into a fresh envelope, so the extension found there can only have come from the
    // bytes.
    std::unique_ptr<MessageLite> parsed = NewEnvelope(row.response);
    ASSERT_TRUE(parsed->ParseFromString(bytes));
    EXPECT_TRUE(row.has(*parsed));
    EXPECT_EQ(row.payload_type(*parsed), row.type_name);
  }
  // The total is 46, of which 36 are requests and the other 10 responses. Both numbers must be
  // raised by hand when an extension is registered.
  EXPECT_EQ(Registry().size(), 46u);
  EXPECT_EQ(requests, 36);
}

// Parses a single request in which the extensions stand together, which would reveal payloads that
// disturb one another when they share an envelope; the previous test looks at them one at a time.
TEST(IdentitySchemasTest, OneRequestCarryingEveryRequestPayload) {
  SonderRequest request;
  std::vector<int> numbers;
  for (const RegistryRow& row : Registry()) {
    if (row.response) continue;
    // The rows write into the same request, and response rows are skipped above because their
    // functions would cast it to the wrong type.
    row.add(&request);
    numbers.push_back(row.number);
  }
  // Extensions are written in ascending number, whatever order they were added in. Sorting here
  // keeps the expected bytes right even if the rows of the table are rearranged.
  std::sort(numbers.begin(), numbers.end());
  std::string expected;
  for (int number : numbers) expected += EmptyPayload(number);
  const std::string bytes = request.SerializeAsString();
  EXPECT_EQ(BytesToHex(bytes), BytesToHex(expected));
  SonderRequest parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  // A number missing from the request's extensions would end up here and still be written back, so
  // this check is needed beside the byte comparison that follows.
  EXPECT_TRUE(parsed.unknown_fields().empty());
  EXPECT_EQ(parsed.SerializeAsString(), bytes);
}

}  // namespace
}  // namespace vocari
