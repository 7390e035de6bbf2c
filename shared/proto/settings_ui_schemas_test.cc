// Wire behaviour of the settings-UI schemas (headers, location, about-me, device
// settings, contacts and the envelope) and the explicit home-automation messages.
// The bytes pinned here are what protobuf 3.21 lite writes; each pinned form is also
// read by the independent `protoc --decode_raw`.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/proto/about_me_settings_ui.pb.h"
#include "shared/proto/contact_ui.pb.h"
#include "shared/proto/explicit_automation.pb.h"
#include "shared/proto/header.pb.h"
#include "shared/proto/location.pb.h"
#include "shared/proto/settings_ui.pb.h"
#include "shared/proto/testing/schema_checks.h"
#include "shared/proto/testing/schema_test_util.h"
#include "shared/proto/vocari_device_settings_ui.pb.h"

namespace vocari {
namespace {

using google::protobuf::MessageLite;
using schema_testing::BytesToHex;
using schema_testing::DecodeRawResult;
using schema_testing::DecodeWithProtoc;
using schema_testing::EncodeWithProtoc;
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

namespace ui = vocari::ui;
namespace display = vocari::display;

// A made-up 32-character installation id.
constexpr char kInstallationId[] = "f0123456789abcdef0123456789abcde";

// Uses EXPECT, since ASSERT cannot be used in a function that returns a value. After a failed
// parse the test is marked as failed but goes on with whatever was read, so later checks may fail
// as well.
template <typename T>
T MustParse(const std::string& bytes) {
  T message;
  EXPECT_TRUE(message.ParseFromString(bytes)) << BytesToHex(bytes);
  return message;
}

// Takes the instance and the expected full name from the same token, so the two cannot drift
// apart. Nested types are written out by hand, because their C++ name has "::" where the protobuf
// name has a dot.
#define UI(T) \
  { &ui::T::default_instance(), "vocari.ui." #T }
#define DISPLAY(T) \
  { &display::T::default_instance(), "vocari.display." #T }

// The entries point to default instances, which live as long as the program, so the list can be
// copied and returned freely. A new message type needs an entry here and a higher count in the
// test below.
std::vector<TypeCase> AllTypes() {
  return {
      UI(SettingsRequestHeader), UI(SettingsResponseHeader), UI(MagicButtons),
      UI(Location), UI(AboutMeSettingsUi), UI(PhoneNumberUi),
      UI(AboutMeSettingsUiSelector), UI(AboutMeSettingsUiUpdate), UI(PhoneNumberUpdate),
      UI(RelationshipUpdate), UI(AboutMeSettingsUiUpdateResult),
      UI(PhoneNumberUpdateResult), UI(VocariDeviceSettingsUi), UI(VocariDevice),
      UI(VocariDeviceSettingsUiUpdate), UI(VocariDeviceSettingsUpdate),
      UI(VocariDeviceSettings), UI(HospitalityModeUi), UI(VocariDevicePaymentsSettings),
      UI(TrilloPaymentsSettings), UI(SpeechSettingsUi), UI(CallDeviceSettingsUi),
      {&ui::CallDeviceSettingsUi::ParleyDeviceSettingsUi::default_instance(),
       "vocari.ui.CallDeviceSettingsUi.ParleyDeviceSettingsUi"},
      UI(DefaultMediaOutputUi), UI(ContactUiSelector), UI(ContactUi),
      UI(ListContactsRequest), UI(TopNContactsRequest), UI(ContactLookupRequest),
      UI(Contact), {&ui::Contact::Phone::default_instance(), "vocari.ui.Contact.Phone"},
      {&ui::Contact::Provider::default_instance(), "vocari.ui.Contact.Provider"},
      UI(ListContactsResponse), UI(TopNContactsResponse), UI(ContactLookupResponse),
      UI(SettingsUi), UI(SettingsUiUpdate), UI(SettingsUiUpdateResult),
      UI(SettingsUiSelector), UI(VocariSurfaceUiSelector),
      DISPLAY(ExplicitAutomationRequest), DISPLAY(ExplicitAutomationResponse),
      DISPLAY(FrontendObjectReference), DISPLAY(FrontendCommandParameter),
      {&display::FrontendCommandParameter::FrontendParameterValue::default_instance(),
       "vocari.display.FrontendCommandParameter.FrontendParameterValue"},
      DISPLAY(FrontendObjectRequest), DISPLAY(FrontendObjectResponse),
      DISPLAY(FrontendSemanticExecutionRequest), DISPLAY(FrontendSemanticExecutionResponse),
      DISPLAY(AttributeStruct), DISPLAY(AttributeValue), DISPLAY(AttributeListValue),
      DISPLAY(FrontendDeviceDiscovered), DISPLAY(FrontendRoomStructureDiscovered),
      DISPLAY(FrontendLegacyQuiltryDeviceTypeCount),
      DISPLAY(FrontendDiscoverSmartHomeDevicesRequest),
      DISPLAY(FrontendDiscoverSmartHomeDevicesResponse),
  };
}

TEST(SettingsUiSchemasTest, EveryTypeHasItsNameRoundTripsEmptyAndRefusesBadInput) {
  const std::vector<TypeCase> types = AllTypes();
  // Stops the test when the list and the count disagree, so a type dropped from the list by
  // accident does not go unnoticed.
  ASSERT_EQ(types.size(), 57u);
  ExpectFullTypeNames(types);
  ExpectEmptyMessagesRoundTrip(types);
  ExpectMalformedInputRefused(types);
}

// The update that switches speaker identification for this device, as the
// speech-service client builds it for enrollment.
ui::SettingsUiUpdate SpeakerIdUpdate(bool enabled) {
  ui::SettingsUiUpdate update;
  // The envelope's field 6 holds a list of device updates; each names its device in field 1 and
  // carries the changed settings in field 2.
  ui::VocariDeviceSettingsUpdate* device = update.mutable_field_6()->add_field_1();
  device->set_field_1(kInstallationId);
  // Setting false explicitly still marks the field as present, so switching off is sent as 38 00.
  // Left unset, the update would not mention the setting at all.
  device->mutable_field_2()->set_field_7(enabled);
  return update;
}

TEST(SettingsUiSchemasTest, SpeakerIdUpdateBytes) {
  const std::string id_hex = BytesToHex(kInstallationId);
  const std::string id_text = std::string("1: \"") + kInstallationId + "\"\n";

  const ui::SettingsUiUpdate on = SpeakerIdUpdate(true);
  const std::string device_on = on.field_6().field_1(0).SerializeAsString();
  // 2 bytes of tag and length, 32 of id, then the 4 bytes 12 02 38 01. The sum, 38, is the 26
  // (hex) that serves as length one level up.
  EXPECT_EQ(device_on.size(), 38u);
  ExpectWire(device_on, "0A 20 " + id_hex + " 12 02 38 01", id_text + "2 {\n  7: 1\n}\n");
  ExpectWire(on.field_6().SerializeAsString(), "0A 26 0A 20 " + id_hex + " 12 02 38 01",
             "1 {\n  " + id_text + "  2 {\n    7: 1\n  }\n}\n");

  const std::string off = SpeakerIdUpdate(false).SerializeAsString();
  // Each enclosing message adds a tag byte and a length byte: 38 becomes 40 (28 in hex) in field
  // 6, and 42 for the whole update.
  EXPECT_EQ(off.size(), 42u);
  ExpectWire(off, "32 28 0A 26 0A 20 " + id_hex + " 12 02 38 00",
             "6 {\n  1 {\n    " + id_text + "    2 {\n      7: 0\n    }\n  }\n}\n");
}

TEST(SettingsUiSchemasTest, PinnedForms) {
  ui::VocariDeviceSettings settings;
  // A negative number in this field is widened to 64 bits before it is written, so -1 takes ten
  // bytes after the tag. The raw decoder knows no signs and prints it as 2^64 - 1.
  settings.set_field_23(-1);
  ExpectWire(settings.SerializeAsString(), "B8 01 FF FF FF FF FF FF FF FF FF 01",
             "23: 18446744073709551615\n");

  ui::ListContactsRequest list;
  // Nothing set means no bytes at all, which separates this case from the explicit -1 that
  // follows.
  EXPECT_EQ(list.SerializeAsString(), "");
  list.set_field_1(-1);
  ExpectWire(list.SerializeAsString(), "08 FF FF FF FF FF FF FF FF FF 01",
             "1: 18446744073709551615\n");

  ui::RelationshipUpdate relationship;
  // Presence decides what is written, not content: a string set to "" costs a tag and a zero
  // length.
  relationship.set_field_1("");
  ExpectWire(relationship.SerializeAsString(), "0A 00", "1: \"\"\n");

  ui::MagicButtons buttons;
  (*buttons.mutable_field_1())[""] = "";
  // A map entry writes its key and its value even when both are empty, hence four bytes inside the
  // entry instead of none.
  ExpectWire(buttons.SerializeAsString(), "0A 04 0A 00 12 00", "1 {\n  1: \"\"\n  2: \"\"\n}\n");

  // Two-byte tags.
  ui::SettingsRequestHeader header;
  // 16 is the first field number whose tag no longer fits in one byte: 16 * 8 + 0 is 128, written
  // as 80 01.
  header.set_field_16(true);
  ExpectWire(header.SerializeAsString(), "80 01 01", "16: 1\n");
  ui::SettingsUiSelector selector;
  // Calling the mutable accessor is enough to make a submessage present; it is then written with
  // length 0. The tag is 19 * 8 + 2 = 154, or 9A 01, and for field 37 it is 298, or AA 02.
  selector.mutable_field_19();
  selector.mutable_field_37();
  ExpectWire(selector.SerializeAsString(), "9A 01 00 AA 02 00", "19: \"\"\n37: \"\"\n");
  ui::SettingsUi page;
  page.mutable_field_29();
  ExpectWire(page.SerializeAsString(), "EA 01 00", "29: \"\"\n");
  ui::VocariDeviceSettings hospitality;
  hospitality.mutable_field_28();
  ExpectWire(hospitality.SerializeAsString(), "E2 01 00", "28: \"\"\n");
}

TEST(SettingsUiSchemasTest, NonZeroDefaults) {
  // A default from the schema is only what the getter answers while the field is unset. The field
  // does not count as present and is not written.
  ui::SettingsRequestHeader header = MustParse<ui::SettingsRequestHeader>("");
  EXPECT_FALSE(header.has_field_4());
  EXPECT_EQ(header.field_4(), "en-US");
  EXPECT_EQ(header.SerializeAsString(), "");
  header.set_field_4("fr-FR");
  // Clearing must bring back "en-US" rather than an empty string.
  header.Clear();
  EXPECT_FALSE(header.has_field_4());
  EXPECT_EQ(header.field_4(), "en-US");

  ui::VocariDeviceSettingsUpdate update;
  EXPECT_EQ(update.field_3(), ui::VOCARI_SURFACE_1);
  EXPECT_EQ(update.field_4(), ui::VocariDeviceSettingsUpdate::VOCARI_DEVICE_SETTINGS_UPDATE_FIELD4_1);
  // Reading the two defaults above must not make the fields present, so there is still nothing to
  // write.
  EXPECT_EQ(update.SerializeAsString(), "");

  ui::TrilloPaymentsSettings payments;
  EXPECT_EQ(payments.field_1(), ui::TrilloPaymentsSettings::TRILLO_PAYMENTS_SETTINGS_FIELD1_2);
  EXPECT_EQ(payments.SerializeAsString(), "");

  display::FrontendDiscoverSmartHomeDevicesRequest discover;
  EXPECT_EQ(discover.field_3(), "en");
  EXPECT_EQ(discover.SerializeAsString(), "");
  // The same text as the default, but set by hand, so it is now written. A reader can therefore
  // tell a chosen "en" from an absent one.
  discover.set_field_3("en");
  ExpectWire(discover.SerializeAsString(), "1A 02 65 6E", "3: \"en\"\n");
}

// A number that the enum does not declare leaves the field unset and is kept among the unknown
// fields, which are written after the known ones. The same happens to a value that arrives with
// the wrong wire type.
TEST(SettingsUiSchemasTest, EnumValues) {
  using Has = std::function<bool(const MessageLite&)>;
  const struct {
    const char* what;
    const MessageLite* prototype;
    // The raw field under test, always put first in the input. The two rows for -1 differ only in
    // width, and each must come back in the width it had: ten bytes stay ten and five stay five.
    std::string value_field;
    Has has_field;
    // Whether the field should count as present after parsing, which also decides where its bytes
    // end up in the output.
    bool accepted;
    // A valid field placed after the one under test, so that a refused value has something to move
    // behind. Rows that leave it empty check only that the bytes survive.
    std::string known;
  } kCases[] = {
      {"header 11 = 18", &ui::SettingsRequestHeader::default_instance(),
       VarintField(11, 18),
       [](const MessageLite& m) {
         return static_cast<const ui::SettingsRequestHeader&>(m).has_field_11();
       },
       false, LengthDelimitedField(1, "a")},
      {"VocariDevice 2 = 18", &ui::VocariDevice::default_instance(), VarintField(2, 18),
       [](const MessageLite& m) { return static_cast<const ui::VocariDevice&>(m).has_field_2(); },
       false, LengthDelimitedField(1, "a")},
      {"VocariDevice 2 = -1 in ten bytes", &ui::VocariDevice::default_instance(),
       VarintField(2, -1),
       [](const MessageLite& m) { return static_cast<const ui::VocariDevice&>(m).has_field_2(); },
       false, LengthDelimitedField(1, "a")},
      {"VocariDevice 2 = -1 in five bytes", &ui::VocariDevice::default_instance(),
       "\x10" + Varint(0xFFFFFFFFu),
       [](const MessageLite& m) { return static_cast<const ui::VocariDevice&>(m).has_field_2(); },
       false, LengthDelimitedField(1, "a")},
      {"AboutMeSettingsUi 3 = 2", &ui::AboutMeSettingsUi::default_instance(),
       VarintField(3, 2),
       [](const MessageLite& m) {
         return static_cast<const ui::AboutMeSettingsUi&>(m).has_field_3();
       },
       false, LengthDelimitedField(16, "a")},
      {"PhoneNumberUpdate 4 = 2", &ui::PhoneNumberUpdate::default_instance(),
       VarintField(4, 2),
       [](const MessageLite& m) {
         return static_cast<const ui::PhoneNumberUpdate&>(m).has_field_4();
       },
       true, ""},
      {"PhoneNumberUpdate 4 = 3", &ui::PhoneNumberUpdate::default_instance(),
       VarintField(4, 3),
       [](const MessageLite& m) {
         return static_cast<const ui::PhoneNumberUpdate&>(m).has_field_4();
       },
       false, LengthDelimitedField(3, "a")},
      {"PhoneNumberUpdateResult varint 4", &ui::PhoneNumberUpdateResult::default_instance(),
       VarintField(4, 1),
       [](const MessageLite& m) {
         return static_cast<const ui::PhoneNumberUpdateResult&>(m).has_field_4();
       },
       false, VarintField(3, 1)},
      {"TrilloPaymentsSettings 1 = 4", &ui::TrilloPaymentsSettings::default_instance(),
       VarintField(1, 4),
       [](const MessageLite& m) {
         return static_cast<const ui::TrilloPaymentsSettings&>(m).has_field_1();
       },
       false, ""},
      {"FrontendCommandParameter 4 = 7", &display::FrontendCommandParameter::default_instance(),
       VarintField(4, 7),
       [](const MessageLite& m) {
         return static_cast<const display::FrontendCommandParameter&>(m).has_field_4();
       },
       false, LengthDelimitedField(5, "a")},
  };
  for (const auto& c : kCases) {
    std::unique_ptr<MessageLite> parsed = ParseAs(*c.prototype, c.value_field + c.known);
    // Must be ASSERT: the lines below dereference the pointer.
    ASSERT_TRUE(parsed) << c.what;
    EXPECT_EQ(c.has_field(*parsed), c.accepted) << c.what;
    // For the header row, 58 12 (field 11 = 18) followed by 0A 01 61 comes back as 0A 01 61 58 12.
    // An accepted value keeps its place at the front.
    const std::string expected = c.accepted ? c.value_field + c.known : c.known + c.value_field;
    EXPECT_EQ(BytesToHex(parsed->SerializeAsString()), BytesToHex(expected)) << c.what;
  }

  display::FrontendCommandParameter parameter =
      MustParse<display::FrontendCommandParameter>(VarintField(4, 7));
  // The getter gives the default and not the refused 7, so code that reads only the value cannot
  // see that something else was sent.
  EXPECT_EQ(parameter.field_4(), 0);

  // A refused kind leaves the oneof as it was.
  display::AttributeValue value =
      MustParse<display::AttributeValue>(LengthDelimitedField(3, "a") + VarintField(1, 2));
  // The string came first and the refused number second. Had the number been a declared one, it
  // would have taken over the oneof and removed the string.
  EXPECT_EQ(value.kind_case(), display::AttributeValue::kField3);
  EXPECT_EQ(BytesToHex(value.SerializeAsString()), "1A 01 61 08 02");
}

// Repeated numbers are accepted in packed form, with one tag for the whole run, but these fields
// are written unpacked, with a tag for each element. Output can therefore differ from the input
// although no value is lost.
TEST(SettingsUiSchemasTest, RepeatedScalars) {
  ui::SettingsRequestHeader header =
      MustParse<ui::SettingsRequestHeader>(HexToBytes("3A 02 01 02"));
  EXPECT_EQ(BytesToHex(header.SerializeAsString()), "38 01 38 02");

  ui::MagicButtons buttons = MustParse<ui::MagicButtons>(HexToBytes("2A 02 07 08"));
  EXPECT_EQ(BytesToHex(buttons.SerializeAsString()), "28 07 28 08");

  ui::VocariSurfaceUiSelector surfaces =
      MustParse<ui::VocariSurfaceUiSelector>(HexToBytes("0A 03 03 12 05"));
  // The packed run holds 3, 18 and 5. The undeclared 18 leaves the list without disturbing its
  // neighbours and is written at the end as a field of its own, 08 12.
  ASSERT_EQ(surfaces.field_1_size(), 2);
  EXPECT_EQ(surfaces.field_1(0), ui::VOCARI_SURFACE_3);
  EXPECT_EQ(surfaces.field_1(1), ui::VOCARI_SURFACE_5);
  EXPECT_EQ(BytesToHex(surfaces.SerializeAsString()), "08 03 08 05 08 12");

  // A non-zero bool in several bytes reads true and is written as 1.
  ui::AboutMeSettingsUiSelector selector =
      MustParse<ui::AboutMeSettingsUiSelector>(HexToBytes("10 80 01"));
  // 80 01 is the number 128. As the field is a known one, its original bytes are not kept, unlike
  // those of a refused enum value.
  EXPECT_TRUE(selector.field_2());
  EXPECT_EQ(BytesToHex(selector.SerializeAsString()), "10 01");
}

TEST(SettingsUiSchemasTest, UnknownNumbersAreKeptAfterKnownFields) {
  const struct {
    const char* what;
    const MessageLite* prototype;
    // May hold several fields, which must keep their order among themselves, as 24 to 27 do. A
    // declared number with a foreign wire type, such as the varint in field 1 of Location, is
    // treated the same way.
    std::string unknown;
    std::string known;
  } kCases[] = {
      {"header 13", &ui::SettingsRequestHeader::default_instance(),
       LengthDelimitedField(13, "x"), LengthDelimitedField(14, "a")},
      {"AboutMeSettingsUi 11 and 13", &ui::AboutMeSettingsUi::default_instance(),
       VarintField(11, 1) + VarintField(13, 2), LengthDelimitedField(1, "a")},
      {"AboutMeSettingsUiUpdate 8", &ui::AboutMeSettingsUiUpdate::default_instance(),
       LengthDelimitedField(8, "x"), VarintField(6, 1)},
      {"VocariDevice 4", &ui::VocariDevice::default_instance(), VarintField(4, 1),
       VarintField(5, 1)},
      {"VocariDeviceSettings 24 to 27", &ui::VocariDeviceSettings::default_instance(),
       VarintField(24, 1) + VarintField(25, 2) + LengthDelimitedField(26, "x") +
           VarintField(27, 3),
       VarintField(23, 1)},
      {"known number, foreign wire type", &ui::Location::default_instance(),
       VarintField(1, 5), LengthDelimitedField(4, "a")},
      {"contact undefined number", &ui::Contact::Provider::default_instance(),
       VarintField(9, 1), LengthDelimitedField(3, "a")},
  };
  for (const auto& c : kCases) {
    std::unique_ptr<MessageLite> parsed = ParseAs(*c.prototype, c.unknown + c.known);
    ASSERT_TRUE(parsed) << c.what;
    // Unknown fields go last whatever their number: in the first row field 14 is written before
    // the unknown field 13.
    EXPECT_EQ(BytesToHex(parsed->SerializeAsString()), BytesToHex(c.known + c.unknown))
        << c.what;
  }
}

TEST(SettingsUiSchemasTest, Oneofs) {
  // Two different members of one oneof: the later one wins and the earlier one is dropped
  // entirely, so it is missing from the output too.
  ui::ContactUiSelector selector = MustParse<ui::ContactUiSelector>(
      LengthDelimitedField(1, VarintField(1, 5)) +
      LengthDelimitedField(3, LengthDelimitedField(1, "a")));
  EXPECT_EQ(selector.request_case(), ui::ContactUiSelector::kField3);
  EXPECT_EQ(selector.SerializeAsString(),
            LengthDelimitedField(3, LengthDelimitedField(1, "a")));

  // The same member twice is another matter: the two messages are merged, so 5 from the first and
  // "b" from the second are both there.
  ui::ContactUiSelector twice = MustParse<ui::ContactUiSelector>(
      LengthDelimitedField(1, VarintField(1, 5)) +
      LengthDelimitedField(1, LengthDelimitedField(2, "b")));
  EXPECT_EQ(twice.field_1().field_1(), 5);
  EXPECT_EQ(twice.field_1().field_2(), "b");

  const std::string member_1 = LengthDelimitedField(1, LengthDelimitedField(1, "x"));
  const std::string member_2 = LengthDelimitedField(2, LengthDelimitedField(2, "y"));
  display::ExplicitAutomationRequest request =
      MustParse<display::ExplicitAutomationRequest>(member_1 + member_2);
  EXPECT_EQ(request.request_case(), display::ExplicitAutomationRequest::kField2);
  // An empty member still counts as chosen, so the second member has something to displace.
  const std::string response_1 = LengthDelimitedField(1, "");
  const std::string response_2 = LengthDelimitedField(2, LengthDelimitedField(4, "y"));
  display::ExplicitAutomationResponse response =
      MustParse<display::ExplicitAutomationResponse>(response_1 + response_2);
  EXPECT_EQ(response.response_case(), display::ExplicitAutomationResponse::kField2);
  EXPECT_EQ(response.SerializeAsString(), response_2);

  // Merging a member-2 request into a member-1 request.
  display::ExplicitAutomationRequest source =
      MustParse<display::ExplicitAutomationRequest>(member_2);
  // Field 3 lies outside the oneof and is there to show that switching members leaves other fields
  // alone.
  display::ExplicitAutomationRequest target =
      MustParse<display::ExplicitAutomationRequest>(member_1 + LengthDelimitedField(3, "t"));
  target.MergeFrom(source);
  EXPECT_EQ(target.request_case(), display::ExplicitAutomationRequest::kField2);
  // After the merge the target holds the source's member as it was, with nothing left over from
  // its own member 1.
  EXPECT_EQ(target.field_2().SerializeAsString(), source.field_2().SerializeAsString());
  // The source has no field 3 yet, so the target's "t" stays. Once the source sets "s", the next
  // merge overwrites it.
  EXPECT_EQ(target.field_3(), "t");
  source.set_field_3("s");
  target.MergeFrom(source);
  EXPECT_EQ(target.field_3(), "s");

  ui::VocariDevicePaymentsSettings payments;
  payments.mutable_field_1()->set_field_1(
      ui::TrilloPaymentsSettings::TRILLO_PAYMENTS_SETTINGS_FIELD1_3);
  // Clearing has to reset the choice itself and not just the content of the member; otherwise an
  // empty member would still be written.
  payments.Clear();
  EXPECT_EQ(payments.payments_case(), ui::VocariDevicePaymentsSettings::PAYMENTS_NOT_SET);
  EXPECT_EQ(payments.SerializeAsString(), "");
}

// On the wire a map is a repeated message with the key in field 1 and the value in field 2. The
// maps tested here are themselves field 1, which is why the number is fixed.
std::string Entry(const std::string& key_and_value) {
  return LengthDelimitedField(1, key_and_value);
}

TEST(SettingsUiSchemasTest, Maps) {
  // A repeated key keeps the later value, replaced as a whole.
  display::AttributeStruct attributes = MustParse<display::AttributeStruct>(
      Entry(LengthDelimitedField(1, "k") +
            LengthDelimitedField(2, LengthDelimitedField(3, "first"))) +
      Entry(LengthDelimitedField(1, "k") + LengthDelimitedField(2, VarintField(4, 1))));
  ASSERT_EQ(attributes.field_1().size(), 1u);
  EXPECT_EQ(attributes.field_1().at("k").kind_case(), display::AttributeValue::kField4);

  // Missing key and missing value.
  display::AttributeStruct bare = MustParse<display::AttributeStruct>(
      Entry(LengthDelimitedField(2, LengthDelimitedField(3, "v"))) +
      Entry(LengthDelimitedField(1, "novalue")));
  // An entry without a key is filed under the default key, here the empty string, and is not
  // thrown away.
  EXPECT_EQ(bare.field_1().at("").field_3(), "v");
  // The key without a value exists in the map, but its value has no kind chosen. Finding the key
  // does not mean that there is something to read.
  EXPECT_EQ(bare.field_1().at("novalue").kind_case(), display::AttributeValue::KIND_NOT_SET);

  // Merge replaces values and keeps the keys only the target has.
  display::AttributeStruct target;
  (*target.mutable_field_1())["shared"].mutable_field_5();
  (*target.mutable_field_1())["mine"].set_field_3("kept");
  // Sets another kind under the shared key than the target has, so the check below can tell whose
  // value is left.
  display::AttributeStruct source;
  (*source.mutable_field_1())["shared"].set_field_2(1.5);
  target.MergeFrom(source);
  EXPECT_EQ(target.field_1().at("shared").kind_case(), display::AttributeValue::kField2);
  EXPECT_EQ(target.field_1().at("mine").field_3(), "kept");

  // Deterministic output sorts the keys.
  ui::MagicButtons buttons;
  // Inserted out of order, so that sorted output cannot come from the order of insertion.
  for (const char* key : {"zeta", "alpha", "mid"})
    (*buttons.mutable_field_1())[key] = "v";
  // Ordinary serialization promises no order for map entries, so only the deterministic form can
  // be checked for one.
  const std::string sorted = SerializeDeterministic(buttons);
  EXPECT_LT(sorted.find("alpha"), sorted.find("mid"));
  EXPECT_LT(sorted.find("mid"), sorted.find("zeta"));

  ui::MagicButtons later = MustParse<ui::MagicButtons>(
      Entry(LengthDelimitedField(1, "b") + LengthDelimitedField(2, "1")) +
      Entry(LengthDelimitedField(1, "b") + LengthDelimitedField(2, "2")));
  ASSERT_EQ(later.field_1().size(), 1u);
  EXPECT_EQ(later.field_1().at("b"), "2");
}

// Messages that are present but empty must survive a merge and a round trip, since their presence
// alone carries information.
TEST(SettingsUiSchemasTest, Merges) {
  ui::AboutMeSettingsUiUpdate source;
  source.mutable_field_7();
  ui::AboutMeSettingsUiUpdate target;
  target.MergeFrom(source);
  EXPECT_TRUE(target.has_field_7());

  ui::SettingsUiSelector all;
  // One field is a plain bool, two are submessages with content, and field 37 contains only
  // another empty message.
  all.set_field_5(true);
  all.mutable_field_10()->add_field_1(ui::VOCARI_SURFACE_2);
  all.mutable_field_19()->set_field_2(true);
  all.mutable_field_37()->mutable_field_2();
  ui::SettingsUiSelector reread = MustParse<ui::SettingsUiSelector>(all.SerializeAsString());
  EXPECT_TRUE(reread.has_field_5());
  EXPECT_TRUE(reread.has_field_10());
  EXPECT_TRUE(reread.has_field_19());
  EXPECT_TRUE(reread.has_field_37());
}

// The attribute messages share the shape of the protobuf library's Struct: protoc's
// own encoder and decoder for the installed struct.proto serve as the reference.
TEST(SettingsUiSchemasTest, AttributeStructMatchesTheLibraryStruct) {
  // One list with five kinds of value: null, number, string, bool and struct. The sixth kind, the
  // list, is what holds them, so the whole oneof is covered.
  const char kText[] =
      "fields { key: \"a\" value { list_value { values { null_value: NULL_VALUE } "
      "values { number_value: 1.5 } values { string_value: \"s\" } "
      "values { bool_value: true } "
      "values { struct_value { fields { key: \"k\" value { string_value: \"v\" } } } } "
      "} } }";
  DecodeRawResult encoded =
      EncodeWithProtoc("google/protobuf/struct.proto", "google.protobuf.Struct", kText);
  // The rest of the test needs the encoder's output, so there is no point in going on when protoc
  // could not be run.
  ASSERT_TRUE(encoded.ok) << encoded.error;

  // Here the text member holds the encoded bytes, which are parsed directly as our own message
  // type.
  display::AttributeStruct attributes = MustParse<display::AttributeStruct>(encoded.text);
  const display::AttributeListValue& list = attributes.field_1().at("a").field_6();
  ASSERT_EQ(list.field_1_size(), 5);
  // A null has no content to compare, so what shows it is the chosen member.
  EXPECT_EQ(list.field_1(0).kind_case(), display::AttributeValue::kField1);
  EXPECT_EQ(list.field_1(1).field_2(), 1.5);
  EXPECT_EQ(list.field_1(2).field_3(), "s");
  EXPECT_TRUE(list.field_1(3).field_4());
  EXPECT_EQ(list.field_1(4).field_5().field_1().at("k").field_3(), "v");
  // Comparing bytes is sound here because each map in the text has a single key, so entry order
  // cannot vary.
  EXPECT_EQ(BytesToHex(attributes.SerializeAsString()), BytesToHex(encoded.text));

  DecodeRawResult decoded = DecodeWithProtoc("google/protobuf/struct.proto",
                                             "google.protobuf.Struct",
                                             attributes.SerializeAsString());
  ASSERT_TRUE(decoded.ok) << decoded.error;
  // The reference goes through the same decoder, so both texts have the same layout and can be
  // compared as strings.
  DecodeRawResult reference = DecodeWithProtoc("google/protobuf/struct.proto",
                                               "google.protobuf.Struct", encoded.text);
  ASSERT_TRUE(reference.ok) << reference.error;
  EXPECT_EQ(decoded.text, reference.text);
  // Two empty texts would be equal as well; looking for the innermost value makes sure that
  // something was decoded down to the bottom.
  EXPECT_NE(decoded.text.find("string_value: \"v\""), std::string::npos);
}

// Builds |levels| embedded messages below a top message, inside out. The level
// right below the top is held by |fields[0]|, the next by |fields[1]|, and so on
// round the list.
std::string Chain(int levels, const std::vector<int>& fields) {
  // The innermost message is empty. The result is the content of the top message, without a tag of
  // its own.
  std::string inner;
  // Counts down because the deepest level has to exist before it can be wrapped. For 3 levels and
  // fields {6, 1} it wraps with field 6, then 1, then 6, so the outermost is fields[0].
  for (int from_top = levels - 1; from_top >= 0; --from_top)
    inner = LengthDelimitedField(fields[from_top % fields.size()], inner);
  return inner;
}

TEST(SettingsUiSchemasTest, NestingLimit) {
  const struct {
    const char* what;
    const MessageLite* prototype;
    // The field numbers that lead from one level to the next, repeated in a circle. They must form
    // a real cycle of the schema; otherwise the parser would keep the inner bytes as an unknown
    // field and not descend into them.
    std::vector<int> fields;
  } kChains[] = {
      // AttributeValue.6 -> AttributeListValue.1 -> AttributeValue ...
      {"value and list", &display::AttributeValue::default_instance(), {6, 1}},
      // FrontendCommandParameter.2 -> FrontendParameterValue.5 -> parameter ...
      {"parameter and value", &display::FrontendCommandParameter::default_instance(), {2, 5}},
      // AttributeStruct.1 (a map entry, one level) -> entry.2 (its value, the next)
      // -> AttributeValue.5 -> AttributeStruct ...
      {"struct, entry and value", &display::AttributeStruct::default_instance(), {1, 2, 5}},
  };
  for (const auto& c : kChains) {
    // Protobuf's default recursion limit is 100 embedded messages below the top one. Checking 100
    // and 101 fixes the exact edge, and the third chain shows that a map entry uses up a level
    // like any other message.
    EXPECT_TRUE(ParseAs(*c.prototype, Chain(100, c.fields))) << c.what;
    EXPECT_FALSE(ParseAs(*c.prototype, Chain(101, c.fields))) << c.what;
  }
}

TEST(SettingsUiSchemasTest, ParameterValueCarriesAllFiveFieldsInOrder) {
  display::FrontendCommandParameter::FrontendParameterValue value;
  // The fields are set from 5 down to 1, so the ascending order in the output comes from the
  // serializer and not from the calls.
  value.mutable_field_5()->set_field_1("p");
  value.set_field_4(true);
  value.set_field_3(0.5f);
  value.set_field_2(2);
  value.set_field_1("s");
  const std::string bytes = value.SerializeAsString();
  // Field 3 is a float and takes four bytes, lowest first: 0.5 is 3F000000 in hex and appears as
  // 00 00 00 3F after its tag 1D.
  EXPECT_EQ(BytesToHex(bytes), "0A 01 73 10 02 1D 00 00 00 3F 20 01 2A 03 0A 01 70");
  display::FrontendCommandParameter::FrontendParameterValue reread =
      MustParse<display::FrontendCommandParameter::FrontendParameterValue>(bytes);
  // Equal bytes after reading show that the five fields live side by side; in a oneof only the
  // last one read would be left.
  EXPECT_EQ(reread.SerializeAsString(), bytes);
}

}  // namespace
}  // namespace vocari
