// Wire behaviour of the device description schemas: identity, capabilities,
// supported features, properties, configuration, settings and location. The bytes
// pinned here are what protobuf 3.21 lite writes; each pinned form is also read by
// the independent `protoc --decode_raw`.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/proto/capabilities.pb.h"
#include "shared/proto/device_config.pb.h"
#include "shared/proto/device_properties.pb.h"
#include "shared/proto/device_settings.pb.h"
#include "shared/proto/device_type.pb.h"
#include "shared/proto/location_descriptor.pb.h"
#include "shared/proto/supported_features.pb.h"
#include "shared/proto/surface_identity.pb.h"
#include "shared/proto/testing/schema_checks.h"
#include "shared/proto/testing/schema_test_util.h"
#include "shared/proto/vocari_voice_settings.pb.h"

namespace vocari {
namespace {

using google::protobuf::MessageLite;
using schema_testing::BytesToHex;
using schema_testing::DecodeRaw;
using schema_testing::DecodeRawResult;
using schema_testing::ExpectEmptyMessagesRoundTrip;
using schema_testing::ExpectFullTypeNames;
using schema_testing::ExpectMalformedInputRefused;
using schema_testing::ExpectWire;
using schema_testing::TypeCase;
using schema_testing::HexToBytes;
using schema_testing::LengthDelimitedField;
using schema_testing::ParseAs;
using schema_testing::SerializeDeterministic;
using schema_testing::VarintField;

namespace core = api::core_types;
namespace params = api::params;
namespace settings = api::settings;
namespace loc = location::unified;

// Every message of the device description schemas with its full type name.
const std::vector<TypeCase>& AllMessages() {
  // Built on first use instead of at program start, so the list does not depend on the order in
  // which static data of other object files is set up. Rows hold pointers to the default
  // instances, which live as long as the process and are not owned here. Three tests walk this
  // list.
  static const std::vector<TypeCase> kAll = {
      {&core::GlintDevice::default_instance(), "vocari.api.core_types.GlintDevice"},
      {&core::DeviceId::default_instance(), "vocari.api.core_types.DeviceId"},
      {&core::DeviceConfig::default_instance(), "vocari.api.core_types.DeviceConfig"},
      {&core::SurfaceType::default_instance(), "vocari.api.core_types.SurfaceType"},
      {&core::SurfaceIdentity::default_instance(), "vocari.api.core_types.SurfaceIdentity"},
      {&core::SurfaceVersion::default_instance(), "vocari.api.core_types.SurfaceVersion"},
      {&api::DeviceCapabilities::default_instance(), "vocari.api.DeviceCapabilities"},
      {&api::GlintCapabilities::default_instance(), "vocari.api.GlintCapabilities"},
      {&api::ScreenCapabilities::default_instance(), "vocari.api.ScreenCapabilities"},
      {&api::ScreenCapabilities::Resolution::default_instance(),
       "vocari.api.ScreenCapabilities.Resolution"},
      {&api::ScreenCapabilities::Mask::default_instance(), "vocari.api.ScreenCapabilities.Mask"},
      {&api::AppCapabilities::default_instance(), "vocari.api.AppCapabilities"},
      {&api::VolumeProperties::default_instance(), "vocari.api.VolumeProperties"},
      {&api::AudioInput::default_instance(), "vocari.api.AudioInput"},
      {&api::AudioOutput::default_instance(), "vocari.api.AudioOutput"},
      {&api::SoftwareCapabilities::default_instance(), "vocari.api.SoftwareCapabilities"},
      {&api::OemCapabilities::default_instance(), "vocari.api.OemCapabilities"},
      {&api::ThirdPartyActionConfig::default_instance(), "vocari.api.ThirdPartyActionConfig"},
      {&api::ThirdPartyActionConfig::ProjectConfig::default_instance(),
       "vocari.api.ThirdPartyActionConfig.ProjectConfig"},
      {&api::TidewireCapabilities::default_instance(), "vocari.api.TidewireCapabilities"},
      {&api::SupportedClientOp::default_instance(), "vocari.api.SupportedClientOp"},
      {&api::SupportedClientOp::SupportedExecution::default_instance(),
       "vocari.api.SupportedClientOp.SupportedExecution"},
      {&api::SupportedProtocolVersion::default_instance(), "vocari.api.SupportedProtocolVersion"},
      {&api::SupportedProtocolVersion::MessageVersionPair::default_instance(),
       "vocari.api.SupportedProtocolVersion.MessageVersionPair"},
      {&api::SupportedConversationVersion::default_instance(),
       "vocari.api.SupportedConversationVersion"},
      {&api::OutputRestrictions::default_instance(), "vocari.api.OutputRestrictions"},
      {&api::SpeechCapabilities::default_instance(), "vocari.api.SpeechCapabilities"},
      {&api::ProactiveOutput::default_instance(), "vocari.api.ProactiveOutput"},
      {&api::LoggingOnlyData::default_instance(), "vocari.api.LoggingOnlyData"},
      {&api::LocationCapabilities::default_instance(), "vocari.api.LocationCapabilities"},
      {&api::SurfaceProperties::default_instance(), "vocari.api.SurfaceProperties"},
      {&api::SettingsAppCapabilities::default_instance(), "vocari.api.SettingsAppCapabilities"},
      {&api::JwnCapabilities::default_instance(), "vocari.api.JwnCapabilities"},
      {&api::SupportedFeatures::default_instance(), "vocari.api.SupportedFeatures"},
      {&api::ActionV2SupportedFeatures::default_instance(), "vocari.api.ActionV2SupportedFeatures"},
      {&params::DeviceProperties::default_instance(), "vocari.api.params.DeviceProperties"},
      {&params::DeviceProperties::DeviceTimingInfo::default_instance(),
       "vocari.api.params.DeviceProperties.DeviceTimingInfo"},
      {&params::ProximityProperties::default_instance(), "vocari.api.params.ProximityProperties"},
      {&params::AttachedDevices::default_instance(), "vocari.api.params.AttachedDevices"},
      {&params::AttachedDeviceInfo::default_instance(), "vocari.api.params.AttachedDeviceInfo"},
      {&params::ScreenProperties::default_instance(), "vocari.api.params.ScreenProperties"},
      {&params::AccessibilitySettings::default_instance(),
       "vocari.api.params.AccessibilitySettings"},
      {&params::AccessibilitySettings::ClosedCaptionFontFamily::default_instance(),
       "vocari.api.params.AccessibilitySettings.ClosedCaptionFontFamily"},
      {&params::AccessibilitySettings::ClosedCaptionColor::default_instance(),
       "vocari.api.params.AccessibilitySettings.ClosedCaptionColor"},
      {&params::AccessibilitySettings::ClosedCaptionCharEdgeStyle::default_instance(),
       "vocari.api.params.AccessibilitySettings.ClosedCaptionCharEdgeStyle"},
      {&params::BatteryProperties::default_instance(), "vocari.api.params.BatteryProperties"},
      {&params::RunningAppsProperties::default_instance(),
       "vocari.api.params.RunningAppsProperties"},
      {&settings::DeviceConfig::default_instance(), "vocari.api.settings.DeviceConfig"},
      {&settings::DeviceConfig::UserSettingsInfo::default_instance(),
       "vocari.api.settings.DeviceConfig.UserSettingsInfo"},
      {&settings::DeviceConfig::AccessibilityDeviceSettings::default_instance(),
       "vocari.api.settings.DeviceConfig.AccessibilityDeviceSettings"},
      {&settings::DeviceConfig::ExperimentFlagValue::default_instance(),
       "vocari.api.settings.DeviceConfig.ExperimentFlagValue"},
      {&settings::VocariResourceUrl::default_instance(), "vocari.api.settings.VocariResourceUrl"},
      {&settings::VocariHotwordPreference::default_instance(),
       "vocari.api.settings.VocariHotwordPreference"},
      {&settings::VocariVoiceSettings::default_instance(),
       "vocari.api.settings.VocariVoiceSettings"},
      {&settings::VocariVoiceSettingsMutation::default_instance(),
       "vocari.api.settings.VocariVoiceSettingsMutation"},
      {&settings::ParleyCallDeviceSettings::default_instance(),
       "vocari.api.settings.ParleyCallDeviceSettings"},
      {&settings::HospitalityMode::default_instance(), "vocari.api.settings.HospitalityMode"},
      {&loc::LocationRoleProto::default_instance(), "location.unified.LocationRoleProto"},
      {&loc::LocationProducerProto::default_instance(), "location.unified.LocationProducerProto"},
      {&loc::LocationProvenanceProto::default_instance(),
       "location.unified.LocationProvenanceProto"},
      {&loc::LatLng::default_instance(), "location.unified.LatLng"},
      {&loc::LatLngRect::default_instance(), "location.unified.LatLngRect"},
      {&loc::FieldOfView::default_instance(), "location.unified.FieldOfView"},
      {&loc::FeatureIdProto::default_instance(), "location.unified.FeatureIdProto"},
      {&loc::ActivityRecord::default_instance(), "location.unified.ActivityRecord"},
      {&loc::LocationAttributesProto::default_instance(),
       "location.unified.LocationAttributesProto"},
      {&loc::SemanticPlace::default_instance(), "location.unified.SemanticPlace"},
      {&loc::SemanticPlace::OConceptInstanceProto::default_instance(),
       "location.unified.SemanticPlace.OConceptInstanceProto"},
      {&loc::VisibleNetwork::default_instance(), "location.unified.VisibleNetwork"},
      {&loc::VisibleNetwork::WiFi::default_instance(), "location.unified.VisibleNetwork.WiFi"},
      {&loc::VisibleNetwork::Cell::default_instance(), "location.unified.VisibleNetwork.Cell"},
      {&loc::LocationDescriptor::default_instance(), "location.unified.LocationDescriptor"},
      {&loc::LocationDescriptorSet::default_instance(), "location.unified.LocationDescriptorSet"},
  };
  return kAll;
}

TEST(DeviceSchemasTest, FullTypeNames) {
  // The list also drives the empty-message and malformed-input tests, so a message left out would
  // silently lose those checks as well. A new message needs its row and a higher count.
  EXPECT_EQ(AllMessages().size(), 73u);
  ExpectFullTypeNames(AllMessages());
}

// A message with no field set has nothing to write, even where fields have non-zero defaults, such
// as 100 for field 8 of LocationDescriptor: defaults belong to the reader's schema and do not
// travel.
TEST(DeviceSchemasTest, EmptyMessagesAreZeroBytesAndParseBackEqual) {
  ExpectEmptyMessagesRoundTrip(AllMessages());
}

// The second half adds faults below the top level. In 0A 03 4A 05 61 the outer field is complete
// with its 3 bytes, and the fault lies inside: field 9 announces 5 bytes with one left.
TEST(DeviceSchemasTest, MalformedInputFailsToParse) {
  ExpectMalformedInputRefused(AllMessages());
  // Faults inside nested messages, repeated runs and map entries fail the whole
  // parse.
  const struct {
    // Supplies the type alone: ParseAs hands back a separate message of that type, so the shared
    // default instance stays untouched. The pointer it returns is null when parsing fails, which
    // is what the loops here test.
    const MessageLite* prototype;
    const char* hex;
  } kNested[] = {
      // device_id whose field 9 runs past the end of device_id.
      {&api::DeviceCapabilities::default_instance(), "0A 03 4A 05 61"},
      // software_capabilities > supported_features > truncated varint.
      {&api::DeviceCapabilities::default_instance(), "32 02 12 01 18"},
      // A packed run of the screen enum with a truncated varint.
      {&api::ScreenCapabilities::default_instance(), "0A 02 01 FF"},
      // A packed run of field 21 whose length runs past the end.
      {&loc::LocationDescriptor::default_instance(), "AA 01 05 01 02"},
      // A map entry whose key runs past the end of the entry.
      {&api::JwnCapabilities::default_instance(), "12 03 0A 05 61 62 63"},
      // A visible network holding a truncated LatLng-like fixed field in its cell.
      {&loc::LocationDescriptor::default_instance(), "BA 01 04 12 02 15 FF"},
  };
  for (const auto& c : kNested) {
    EXPECT_FALSE(ParseAs(*c.prototype, HexToBytes(c.hex)))
        << c.prototype->GetTypeName() << ": " << c.hex;
  }
}

// Each row builds a message through the generated setters and hands its bytes to ExpectWire with
// the pinned hex and the raw decoder's text. A deliberate schema change needs both columns
// updated, as they describe the same bytes.
TEST(DeviceSchemasTest, PinnedBytes) {
  struct Case {
    const char* what;
    // A closure per row lets messages of unrelated types share one table; it runs inside the loop,
    // under the row's trace.
    std::function<std::string()> build;
    const char* hex;
    // Expected text of the raw decoder, which knows numbers and wire types but no schema. That is
    // why enum and bool values show as integers, negatives as huge unsigned numbers and doubles as
    // hex bit patterns.
    const char* decoded;
  };
  const Case kCases[] = {
      {"DeviceId as the request builder fills it without a Glint id",
       [] {
         core::DeviceId id;
         // Field 9 is set and field 1 is not touched, so nothing at all is written for field 1.
         // The tag 4A is (9 << 3) | 2.
         id.set_libvocari_id("abc");
         return id.SerializeAsString();
       },
       "4A 03 61 62 63", "9: \"abc\"\n"},
      {"DeviceId with a Glint id",
       [] {
         core::DeviceId id;
         id.set_libvocari_id("abc");
         // Set after field 9 yet written before it: output follows field numbers, not the order of
         // the calls.
         id.set_glint_device_id("g");
         return id.SerializeAsString();
       },
       "0A 01 67 4A 03 61 62 63", "1: \"g\"\n9: \"abc\"\n"},
      {"DeviceId with a present but empty Glint id",
       [] {
         core::DeviceId id;
         // Setting a string marks it present whatever its content, so an empty one leaves as a tag
         // and a zero length. Contrast the first row, where the field was not set and is missing.
         id.set_glint_device_id("");
         return id.SerializeAsString();
       },
       "0A 00", "1: \"\"\n"},
      {"SurfaceType 46",
       [] {
         core::SurfaceType type;
         type.set_type(core::SurfaceType::SURFACE_TYPE_46);
         return type.SerializeAsString();
       },
       "08 2E", "1: 46\n"},
      {"SurfaceVersion -1 sign-extends to ten bytes",
       [] {
         core::SurfaceVersion version;
         // A negative int32 is widened to 64 bits with its sign before encoding: nine bytes FF and
         // a last 01, after the tag 08.
         version.set_field_1(-1);
         return version.SerializeAsString();
       },
       "08 FF FF FF FF FF FF FF FF FF 01", "1: 18446744073709551615\n"},
      {"VolumeProperties with the configuration defaults",
       [] {
         api::VolumeProperties volume;
         // Several of these values equal the declared defaults, for instance 40 for field 3 and 10
         // for field 4, and are still written because a setter was called. Presence, not the
         // value, decides.
         volume.set_max_volume_level(10);
         // 10 / 10 gives exactly 1.0, whose bit pattern 3FF0000000000000 goes out lowest byte
         // first as 00 00 00 00 00 00 F0 3F after the tag 11, field 2 as a 64-bit value.
         volume.set_volume_step_fraction(static_cast<double>(10) / static_cast<double>(10));
         volume.set_default_volume_level(40);
         volume.set_volume_level_1(10);
         volume.set_volume_level_2(20);
         volume.set_volume_level_3(45);
         volume.set_volume_level_4(65);
         volume.set_volume_level_5(90);
         return volume.SerializeAsString();
       },
       "08 0A 11 00 00 00 00 00 00 F0 3F 18 28 20 0A 28 14 30 2D 38 41 40 5A",
       "1: 10\n2: 0x3ff0000000000000\n3: 40\n4: 10\n5: 20\n6: 45\n7: 65\n8: 90\n"},
      {"DeviceCapabilities field 16 has a two-byte tag",
       [] {
         api::DeviceCapabilities capabilities;
         // A one-byte tag has room for numbers up to 15, since three of its seven usable bits hold
         // the wire type. 16 << 3 is 128, which spills into 80 01.
         capabilities.set_field_16(api::DeviceCapabilities::DEVICE_CAPABILITIES_FIELD16_1);
         return capabilities.SerializeAsString();
       },
       "80 01 01", "16: 1\n"},
      {"SupportedFeatures field 24 has a two-byte tag",
       [] {
         api::SupportedFeatures features;
         // 24 << 3 is 192: the low seven bits, 40, with the continuation bit give C0, and the rest
         // gives 01.
         features.set_persistent_display_supported(true);
         return features.SerializeAsString();
       },
       "C0 01 01", "24: 1\n"},
      {"ScreenCapabilities repeated enum is never packed",
       [] {
         api::ScreenCapabilities screen;
         // Two equal values stay two elements; a repeated field is a list, not a set. Each is
         // written with its own tag 08.
         screen.add_field_1(api::ScreenCapabilities::SCREEN_CAPABILITIES_FIELD1_1);
         screen.add_field_1(api::ScreenCapabilities::SCREEN_CAPABILITIES_FIELD1_1);
         return screen.SerializeAsString();
       },
       "08 01 08 01", "1: 1\n1: 1\n"},
      {"ClosedCaptionColor set to 0 is written",
       [] {
         params::AccessibilitySettings::ClosedCaptionColor color;
         // The value is 0, yet the setter marks the field present, so two bytes go out. The next
         // row makes no setter call and writes nothing.
         color.set_color(params::AccessibilitySettings::ClosedCaptionColor::UNSPECIFIED);
         return color.SerializeAsString();
       },
       "08 00", "1: 0\n"},
      {"ClosedCaptionColor never set is empty",
       [] { return params::AccessibilitySettings::ClosedCaptionColor().SerializeAsString(); }, "",
       ""},
      {"AccessibilitySettings with a color wrapper holding 0",
       [] {
         params::AccessibilitySettings accessibility;
         accessibility.mutable_closed_caption_color_1()->set_color(
             params::AccessibilitySettings::ClosedCaptionColor::UNSPECIFIED);
         return accessibility.SerializeAsString();
       },
       "2A 02 08 00", "5 {\n  1: 0\n}\n"},
      {"AccessibilitySettings with an empty color wrapper",
       [] {
         params::AccessibilitySettings accessibility;
         // Calling mutable_ is enough to create the wrapper, even though nothing is set in it. It
         // leaves as 2A 00, so the reader can tell an empty wrapper from a missing one and from
         // one holding 0. The decoder prints it as an empty string because zero bytes give it no
         // fields to show.
         accessibility.mutable_closed_caption_color_1();
         return accessibility.SerializeAsString();
       },
       "2A 00", "5: \"\"\n"},
      {"LocationDescriptor field 8 set to its default is written",
       [] {
         loc::LocationDescriptor descriptor;
         // 100 is what the field reads when unset. Setting it explicitly still costs two bytes and
         // lets the reader see presence.
         descriptor.set_field_8(100);
         return descriptor.SerializeAsString();
       },
       "40 64", "8: 100\n"},
      {"LocationDescriptor field 21 is one entry per value",
       [] {
         loc::LocationDescriptor descriptor;
         // Tags for field 21 take two bytes, A8 01, and are repeated for each value, so two
         // one-byte values cost six bytes in all.
         descriptor.add_field_21(loc::LocationDescriptor::DESCRIPTOR_FIELD21_1);
         descriptor.add_field_21(loc::LocationDescriptor::DESCRIPTOR_FIELD21_6);
         return descriptor.SerializeAsString();
       },
       "A8 01 01 A8 01 06", "21: 1\n21: 6\n"},
      {"LatLng coordinates take four bytes whatever their value",
       [] {
         loc::LatLng point;
         // A fixed 32-bit field, as wire type 5 in the tags 0D and 15 shows, stored lowest byte
         // first. -1 takes four bytes here rather than the ten of a varint, and 5 takes four
         // rather than one.
         point.set_field_1(-1);
         point.set_field_2(5);
         return point.SerializeAsString();
       },
       "0D FF FF FF FF 15 05 00 00 00", "1: 0xffffffff\n2: 0x00000005\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ExpectWire(c.build(), c.hex, c.decoded);
  }
}

// One row per enum value on the wire: accepted values are stored; refused ones leave
// the field absent, reading |reads|, and are kept among the unknown fields.
struct EnumCase {
  const char* what;
  const MessageLite* prototype;
  int field_number;
  // Signed and 64 bits wide, so -1 reaches VarintField as a sign-extended value and is compared
  // with the getter's result without narrowing.
  int64_t value;
  bool accepted;
  // Presence and value of the field after parsing.
  std::function<bool(const MessageLite&)> has;
  // Returns the enum widened to int64_t, which lets rows with different enum types be compared
  // with value directly.
  std::function<int64_t(const MessageLite&)> get;
  // Used for refused rows alone. It is not always 0: the field falls back to its declared default,
  // 1 for audio input field 1 and 2 for output restrictions field 1.
  int64_t reads;  // What a refused value leaves the field reading.
};

// Expands to two lambdas separated by a comma and so fills both has and get; a row has one entry
// less than the struct has members. The casts are unchecked, so Type must be the class of the
// row's prototype. has_##field pastes the accessor name, which ties both lambdas to the same
// field.
#define FIELD_OF(Type, field)                                                     \
  [](const MessageLite& m) { return static_cast<const Type&>(m).has_##field(); }, \
      [](const MessageLite& m) -> int64_t { return static_cast<const Type&>(m).field(); }

TEST(DeviceSchemasTest, EnumValuesAcceptedAndRefused) {
  using Features = api::SupportedFeatures;
  using Restrictions = api::OutputRestrictions;
  using Descriptor = loc::LocationDescriptor;
  using OConcept = loc::SemanticPlace::OConceptInstanceProto;
  // Rows come in groups around the edges of the declared numbers. Descriptor field 9 takes 8 and
  // 101 to 103 but not 9, 100 or 104, and activity record takes -1000 but not -1, so neither a
  // maximum nor a sign test could stand in for the list of declared values.
  const EnumCase kCases[] = {
      {"surface type 0", &core::SurfaceType::default_instance(), 1, 0, true,
       FIELD_OF(core::SurfaceType, type), 0},
      {"surface type 46", &core::SurfaceType::default_instance(), 1, 46, true,
       FIELD_OF(core::SurfaceType, type), 0},
      {"surface type 47", &core::SurfaceType::default_instance(), 1, 47, false,
       FIELD_OF(core::SurfaceType, type), 0},
      {"surface type -1", &core::SurfaceType::default_instance(), 1, -1, false,
       FIELD_OF(core::SurfaceType, type), 0},
      {"Glint device kind 3", &core::GlintDevice::default_instance(), 1, 3, true,
       FIELD_OF(core::GlintDevice, kind), 0},
      {"Glint device kind 4", &core::GlintDevice::default_instance(), 1, 4, false,
       FIELD_OF(core::GlintDevice, kind), 0},
      {"capabilities field 13 = 2", &api::DeviceCapabilities::default_instance(), 13, 2, true,
       FIELD_OF(api::DeviceCapabilities, field_13), 0},
      {"capabilities field 13 = 3", &api::DeviceCapabilities::default_instance(), 13, 3, false,
       FIELD_OF(api::DeviceCapabilities, field_13), 0},
      {"capabilities field 16 = 2", &api::DeviceCapabilities::default_instance(), 16, 2, false,
       FIELD_OF(api::DeviceCapabilities, field_16), 0},
      {"audio input field 1 = 2", &api::AudioInput::default_instance(), 1, 2, true,
       FIELD_OF(api::AudioInput, field_1), 1},
      {"audio input field 1 = 0", &api::AudioInput::default_instance(), 1, 0, false,
       FIELD_OF(api::AudioInput, field_1), 1},
      {"surface properties 3", &api::SurfaceProperties::default_instance(), 1, 3, true,
       FIELD_OF(api::SurfaceProperties, field_1), 1},
      {"surface properties 4", &api::SurfaceProperties::default_instance(), 1, 4, false,
       FIELD_OF(api::SurfaceProperties, field_1), 1},
      {"features field 5 = 1", &Features::default_instance(), 5, 1, true,
       FIELD_OF(Features, field_5), 1},
      {"features field 5 = 4", &Features::default_instance(), 5, 4, true,
       FIELD_OF(Features, field_5), 1},
      {"features field 5 = 0", &Features::default_instance(), 5, 0, false,
       FIELD_OF(Features, field_5), 1},
      {"features field 5 = 5", &Features::default_instance(), 5, 5, false,
       FIELD_OF(Features, field_5), 1},
      {"features field 8 = 1", &Features::default_instance(), 8, 1, true,
       FIELD_OF(Features, field_8), 0},
      {"features field 8 = 2", &Features::default_instance(), 8, 2, false,
       FIELD_OF(Features, field_8), 0},
      {"output restrictions field 3 = 0", &Restrictions::default_instance(), 3, 0, true,
       FIELD_OF(Restrictions, field_3), 2},
      {"output restrictions field 1 = 0", &Restrictions::default_instance(), 1, 0, false,
       FIELD_OF(Restrictions, field_1), 2},
      {"output restrictions field 2 = 0", &Restrictions::default_instance(), 2, 0, false,
       FIELD_OF(Restrictions, field_2), 1},
      {"properties field 17 = 7", &params::DeviceProperties::default_instance(), 17, 7, true,
       FIELD_OF(params::DeviceProperties, field_17), 0},
      {"properties field 17 = 8", &params::DeviceProperties::default_instance(), 17, 8, false,
       FIELD_OF(params::DeviceProperties, field_17), 0},
      {"properties field 27 = -1", &params::DeviceProperties::default_instance(), 27, -1, false,
       FIELD_OF(params::DeviceProperties, display_state), 0},
      {"battery status 3", &params::BatteryProperties::default_instance(), 1, 3, true,
       FIELD_OF(params::BatteryProperties, battery_status), 0},
      {"battery status 4", &params::BatteryProperties::default_instance(), 1, 4, false,
       FIELD_OF(params::BatteryProperties, battery_status), 0},
      {"voice gender 10", &settings::DeviceConfig::default_instance(), 2, 10, true,
       FIELD_OF(settings::DeviceConfig, voice_gender), 0},
      {"voice gender 11", &settings::DeviceConfig::default_instance(), 2, 11, false,
       FIELD_OF(settings::DeviceConfig, voice_gender), 0},
      {"resource type 4", &settings::VocariResourceUrl::default_instance(), 1, 4, false,
       FIELD_OF(settings::VocariResourceUrl, resource_type), 0},
      {"call settings field 1 = 4", &settings::ParleyCallDeviceSettings::default_instance(), 1, 4,
       true, FIELD_OF(settings::ParleyCallDeviceSettings, field_1), 0},
      {"call settings field 1 = 5", &settings::ParleyCallDeviceSettings::default_instance(), 1, 5,
       false, FIELD_OF(settings::ParleyCallDeviceSettings, field_1), 0},
      {"descriptor field 9 = 8", &Descriptor::default_instance(), 9, 8, true,
       FIELD_OF(Descriptor, field_9), 0},
      {"descriptor field 9 = 101", &Descriptor::default_instance(), 9, 101, true,
       FIELD_OF(Descriptor, field_9), 0},
      {"descriptor field 9 = 102", &Descriptor::default_instance(), 9, 102, true,
       FIELD_OF(Descriptor, field_9), 0},
      {"descriptor field 9 = 103", &Descriptor::default_instance(), 9, 103, true,
       FIELD_OF(Descriptor, field_9), 0},
      {"descriptor field 9 = 9", &Descriptor::default_instance(), 9, 9, false,
       FIELD_OF(Descriptor, field_9), 0},
      {"descriptor field 9 = 100", &Descriptor::default_instance(), 9, 100, false,
       FIELD_OF(Descriptor, field_9), 0},
      {"descriptor field 9 = 104", &Descriptor::default_instance(), 9, 104, false,
       FIELD_OF(Descriptor, field_9), 0},
      {"descriptor field 1 = -1", &Descriptor::default_instance(), 1, -1, true,
       FIELD_OF(Descriptor, field_1), 0},
      {"descriptor field 1 = 7", &Descriptor::default_instance(), 1, 7, true,
       FIELD_OF(Descriptor, field_1), 0},
      {"descriptor field 1 = 8", &Descriptor::default_instance(), 1, 8, false,
       FIELD_OF(Descriptor, field_1), 0},
      {"descriptor field 12 = -1", &Descriptor::default_instance(), 12, -1, true,
       FIELD_OF(Descriptor, field_12), 0},
      {"descriptor field 12 = 7", &Descriptor::default_instance(), 12, 7, true,
       FIELD_OF(Descriptor, field_12), 0},
      {"descriptor field 12 = 8", &Descriptor::default_instance(), 12, 8, false,
       FIELD_OF(Descriptor, field_12), 0},
      {"descriptor field 2 = -1", &Descriptor::default_instance(), 2, -1, true,
       FIELD_OF(Descriptor, field_2), 0},
      {"descriptor field 2 = 64", &Descriptor::default_instance(), 2, 64, true,
       FIELD_OF(Descriptor, field_2), 0},
      {"descriptor field 2 = 65", &Descriptor::default_instance(), 2, 65, false,
       FIELD_OF(Descriptor, field_2), 0},
      {"descriptor field 13 = -1", &Descriptor::default_instance(), 13, -1, true,
       FIELD_OF(Descriptor, field_13), 0},
      {"descriptor field 13 = 64", &Descriptor::default_instance(), 13, 64, true,
       FIELD_OF(Descriptor, field_13), 0},
      {"descriptor field 13 = 65", &Descriptor::default_instance(), 13, 65, false,
       FIELD_OF(Descriptor, field_13), 0},
      {"activity record -1000", &loc::ActivityRecord::default_instance(), 1, -1000, true,
       FIELD_OF(loc::ActivityRecord, field_1), 0},
      {"activity record 15", &loc::ActivityRecord::default_instance(), 1, 15, true,
       FIELD_OF(loc::ActivityRecord, field_1), 0},
      {"activity record 16", &loc::ActivityRecord::default_instance(), 1, 16, false,
       FIELD_OF(loc::ActivityRecord, field_1), 0},
      {"activity record -1", &loc::ActivityRecord::default_instance(), 1, -1, false,
       FIELD_OF(loc::ActivityRecord, field_1), 0},
      {"concept instance 0", &OConcept::default_instance(), 2, 0, true, FIELD_OF(OConcept, field_2),
       0},
      {"concept instance 1000", &OConcept::default_instance(), 2, 1000, true,
       FIELD_OF(OConcept, field_2), 0},
      {"concept instance 1", &OConcept::default_instance(), 2, 1, false,
       FIELD_OF(OConcept, field_2), 0},
      {"concept instance 999", &OConcept::default_instance(), 2, 999, false,
       FIELD_OF(OConcept, field_2), 0},
  };
  for (const EnumCase& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string input = VarintField(c.field_number, c.value);
    std::unique_ptr<MessageLite> message = ParseAs(*c.prototype, input);
    // Refusing an enum number is not a parse error; the message must come back in both cases.
    ASSERT_TRUE(message);
    EXPECT_EQ(c.has(*message), c.accepted);
    // For value 4 of features field 5 the getter returns 4; for value 5 it returns the default 1,
    // so the getter alone cannot tell a refused value from an unset one.
    EXPECT_EQ(c.get(*message), c.accepted ? c.value : c.reads);
    // Either way the value goes out exactly as it came in, ten-byte negatives
    // included.
    EXPECT_EQ(BytesToHex(message->SerializeAsString()), BytesToHex(input));
    DecodeRawResult raw = DecodeRaw(message->SerializeAsString());
    ASSERT_TRUE(raw.ok) << raw.error;
    // The decoder prints varints unsigned, so the expected text needs the cast: -1000 reads
    // 18446744073709550616.
    EXPECT_EQ(raw.text, std::to_string(c.field_number) + ": " +
                            std::to_string(static_cast<uint64_t>(c.value)) + "\n");
  }
}

// Output has two parts, known fields by number and then the unknown bytes in arrival order. What
// counts as unknown covers undeclared numbers, refused enum values and a declared number that came
// with the wrong wire type, such as field 9 of DeviceId sent as a varint.
TEST(DeviceSchemasTest, RefusedAndUnknownFieldsLeaveAfterTheKnownOnes) {
  struct Case {
    const char* what;
    const MessageLite* prototype;
    const char* input;
    const char* output;
    const char* decoded;
  };
  // In the packed screen run 0A 03 01 02 01 the parser stores both 1s and moves the 2 to the
  // unknown bytes as a field of its own, 08 02, with a tag the input did not have there. The
  // elements therefore change order: 1, 2, 1 goes in and 1, 1, 2 comes out.
  const Case kCases[] = {
      {"refused field 5 and a known field 3", &api::SupportedFeatures::default_instance(),
       "28 05 18 01", "18 01 28 05", "3: 1\n5: 5\n"},
      {"a stored value is kept when a refused one follows",
       &api::SupportedFeatures::default_instance(), "28 02 28 00", "28 02 28 00", "5: 2\n5: 0\n"},
      {"capabilities field 13 = 3 and the unused field 10",
       &api::DeviceCapabilities::default_instance(), "68 03 52 01 78 80 01 01",
       "80 01 01 68 03 52 01 78", "16: 1\n13: 3\n10: \"x\"\n"},
      {"a declared number with another wire type", &core::DeviceId::default_instance(),
       "48 05 0A 01 67", "0A 01 67 48 05", "1: \"g\"\n9: 5\n"},
      {"a packed screen run keeps its invalid element unpacked",
       &api::ScreenCapabilities::default_instance(), "0A 03 01 02 01", "08 01 08 01 08 02",
       "1: 1\n1: 1\n1: 2\n"},
      {"a packed field-21 run drops 7 in place", &loc::LocationDescriptor::default_instance(),
       "AA 01 04 01 07 02 06", "A8 01 01 A8 01 02 A8 01 06 A8 01 07",
       "21: 1\n21: 2\n21: 6\n21: 7\n"},
      {"field 21 from both encodings, appended in wire order",
       &loc::LocationDescriptor::default_instance(), "A8 01 03 AA 01 02 00 05 A8 01 04",
       "A8 01 03 A8 01 00 A8 01 05 A8 01 04", "21: 3\n21: 0\n21: 5\n21: 4\n"},
      {"DeviceProperties fields 3, 9 and 30 are unknown",
       &params::DeviceProperties::default_instance(), "1A 01 61 48 01 F0 01 02 40 05",
       "40 05 1A 01 61 48 01 F0 01 02", "8: 5\n3: \"a\"\n9: 1\n30: 2\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<MessageLite> message = ParseAs(*c.prototype, HexToBytes(c.input));
    ASSERT_TRUE(message);
    ExpectWire(message->SerializeAsString(), c.output, c.decoded);
  }

  // The table sees just the output, where 08 01 08 01 08 02 would look the same had the 2 been
  // stored last. Parsing again and reading the list shows which side each element went to.
  std::unique_ptr<MessageLite> parsed =
      ParseAs(api::ScreenCapabilities::default_instance(), HexToBytes("0A 03 01 02 01"));
  ASSERT_TRUE(parsed);
  const auto& screen = static_cast<const api::ScreenCapabilities&>(*parsed);
  ASSERT_EQ(screen.field_1_size(), 2);
  EXPECT_EQ(BytesToHex(screen.unknown_fields()), "08 02");

  parsed = ParseAs(loc::LocationDescriptor::default_instance(), HexToBytes("AA 01 04 01 07 02 06"));
  ASSERT_TRUE(parsed);
  const auto& descriptor = static_cast<const loc::LocationDescriptor&>(*parsed);
  // Four elements came in and 7 was refused; the rest keep their relative order with no gap left
  // for it.
  ASSERT_EQ(descriptor.field_21_size(), 3);
  EXPECT_EQ(descriptor.field_21(0), 1);
  EXPECT_EQ(descriptor.field_21(1), 2);
  EXPECT_EQ(descriptor.field_21(2), 6);
}

TEST(DeviceSchemasTest, DefaultsAndPresence) {
  api::DeviceCapabilities capabilities;
  EXPECT_EQ(capabilities.SerializeAsString(), "");
  // An absent submessage still has a getter: it returns a shared default instance, so reads
  // through it give declared defaults and create nothing in capabilities.
  EXPECT_FALSE(capabilities.has_audio_output());
  EXPECT_EQ(capabilities.audio_output().field_1(), 1);
  EXPECT_EQ(capabilities.audio_output().field_2(), 1);
  EXPECT_EQ(capabilities.audio_input().field_1(), 1);
  // The reference stays valid: with audio_output absent it points into static default data, not
  // into a temporary.
  const api::VolumeProperties& volume = capabilities.audio_output().volume_properties();
  EXPECT_FALSE(capabilities.audio_output().has_volume_properties());
  // This field has no non-zero default, so a message with nothing set reads a maximum of 0 beside
  // a default level of 40. Readers need has_max_volume_level() to know that the 0 was not sent.
  EXPECT_EQ(volume.max_volume_level(), 0);
  EXPECT_EQ(volume.volume_step_fraction(), 1.0);
  EXPECT_EQ(volume.default_volume_level(), 40);
  EXPECT_EQ(volume.volume_level_1(), 10);
  EXPECT_EQ(volume.volume_level_2(), 20);
  EXPECT_EQ(volume.volume_level_3(), 45);
  EXPECT_EQ(volume.volume_level_4(), 65);
  EXPECT_EQ(volume.volume_level_5(), 90);
  EXPECT_FALSE(volume.has_max_volume_level() || volume.has_volume_step_fraction() ||
               volume.has_default_volume_level() || volume.has_volume_level_1() ||
               volume.has_volume_level_5());
  EXPECT_EQ(capabilities.surface_type_string(), "");

  api::OutputRestrictions restrictions;
  EXPECT_EQ(restrictions.field_1(), 2);
  EXPECT_EQ(restrictions.field_2(), 1);
  EXPECT_EQ(restrictions.field_3(), 2);
  EXPECT_EQ(api::SurfaceProperties().field_1(), 1);

  // A supported operation without field 2 reads version 1.
  api::SupportedClientOp op;
  ASSERT_TRUE(op.ParseFromString(HexToBytes("0A 01 78")));
  EXPECT_EQ(op.client_op_name(), "x");
  EXPECT_FALSE(op.has_client_op_version());
  // The default stands in for the missing field, while has_client_op_version() keeps saying that
  // it was not sent.
  EXPECT_EQ(op.client_op_version(), 1);

  // The embedded feature group answers while absent; writing one flag creates it.
  api::SupportedFeatures features;
  EXPECT_FALSE(features.has_action_v2_supported_features());
  EXPECT_FALSE(features.action_v2_supported_features().field_1());
  EXPECT_EQ(features.action_v2_supported_features().field_7_size(), 0);
  EXPECT_FALSE(features.has_field_5());
  EXPECT_EQ(features.field_5(), api::SupportedFeatures::FIELD5_1);
  // The reads above went through the absent group without creating it; had one done so, 12 00
  // would appear here.
  EXPECT_EQ(features.SerializeAsString(), "");
  // mutable_ creates the group as field 2, and the flag is its field 8: 12 02 40 01.
  features.mutable_action_v2_supported_features()->set_field_8(true);
  EXPECT_TRUE(features.has_action_v2_supported_features());
  EXPECT_EQ(BytesToHex(features.SerializeAsString()), "12 02 40 01");
  features.Clear();
  // Clear puts back the declared default FIELD5_1, not 0, which this enum does not declare.
  EXPECT_EQ(features.field_5(), api::SupportedFeatures::FIELD5_1);

  // A hospitality mode carrying only a timestamp is off.
  settings::HospitalityMode hospitality;
  // Field 2 holds a nested message whose field 1, the seconds, is 1; the flag itself is not sent.
  ASSERT_TRUE(hospitality.ParseFromString(HexToBytes("12 02 08 01")));
  EXPECT_FALSE(hospitality.has_enabled());
  EXPECT_FALSE(hospitality.enabled());
  EXPECT_EQ(hospitality.field_2().seconds(), 1);

  settings::VocariHotwordPreference preference;
  // Zero bytes are a valid message with no fields set, so the parse succeeds and the result looks
  // like a newly made object.
  ASSERT_TRUE(preference.ParseFromString(""));
  EXPECT_FALSE(preference.has_hotword_preference_enabled());
  EXPECT_FALSE(preference.hotword_preference_enabled());

  // Field 8 of a location descriptor reads 100 unset, also after Clear, and is not
  // written until set.
  loc::LocationDescriptor descriptor;
  EXPECT_FALSE(descriptor.has_field_8());
  EXPECT_EQ(descriptor.field_8(), 100);
  EXPECT_EQ(descriptor.SerializeAsString(), "");
  // Gives Clear a value to undo, so that the next checks cannot pass on an object that was never
  // changed.
  descriptor.set_field_8(7);
  descriptor.Clear();
  EXPECT_FALSE(descriptor.has_field_8());
  EXPECT_EQ(descriptor.field_8(), 100);
  EXPECT_EQ(descriptor.SerializeAsString(), "");
  // An explicit 0 must not be mistaken for unset, which reads 100.
  ASSERT_TRUE(descriptor.ParseFromString(HexToBytes("40 00")));
  EXPECT_TRUE(descriptor.has_field_8());
  EXPECT_EQ(descriptor.field_8(), 0);

  // A color wrapper set to 0 and one never set both read UNSPECIFIED; only the
  // first has presence.
  params::AccessibilitySettings accessibility;
  // 2A 02 08 00 is field 5 holding a color of 0, and 4A 00 is field 9, present but empty.
  ASSERT_TRUE(accessibility.ParseFromString(HexToBytes("2A 02 08 00 4A 00")));
  EXPECT_TRUE(accessibility.closed_caption_color_1().has_color());
  EXPECT_FALSE(accessibility.closed_caption_color_2().has_color());
  // The values match, so code that needs to know whether a color was sent has to ask has_color().
  EXPECT_EQ(accessibility.closed_caption_color_1().color(),
            accessibility.closed_caption_color_2().color());
}

TEST(DeviceSchemasTest, MergeCopiesOnlyPresentFields) {
  // A device id with field 6 creates the device config and copies only its present
  // strings.
  core::DeviceId source;
  // Creates the device config, field 6 of DeviceId, with its field 2 alone; target has no config
  // yet.
  source.mutable_device_config()->set_field_2("b");
  core::DeviceId target;
  target.set_libvocari_id("abc");
  target.MergeFrom(source);
  ASSERT_TRUE(target.has_device_config());
  EXPECT_FALSE(target.device_config().has_field_1());
  EXPECT_EQ(target.device_config().field_2(), "b");
  EXPECT_EQ(target.libvocari_id(), "abc");
  // Field 6 (32 03) comes before field 9 (4A 03) although it was added last, and field 1 of the
  // config is not written as an empty string.
  EXPECT_EQ(BytesToHex(target.SerializeAsString()), "32 03 12 01 62 4A 03 61 62 63");

  api::SupportedFeatures into;
  into.set_field_5(api::SupportedFeatures::FIELD5_3);
  into.set_field_4(true);
  into.mutable_action_v2_supported_features()->set_field_1(true);
  into.mutable_action_v2_supported_features()->add_field_7("a");
  api::SupportedFeatures from;
  from.set_field_3(true);
  // An explicit false is present and so overwrites the true in into. Leaving it unset would have
  // kept the true.
  from.set_field_4(false);
  from.mutable_action_v2_supported_features()->set_field_2(true);
  from.mutable_action_v2_supported_features()->add_field_7("b");
  // Merging goes by kind: present scalars overwrite, submessages merge field by field, and
  // repeated fields append, so field_7 becomes "a", "b".
  into.MergeFrom(from);
  // from reads FIELD5_1 by default but does not have the field, so the stored FIELD5_3 stays.
  EXPECT_EQ(into.field_5(), api::SupportedFeatures::FIELD5_3);
  EXPECT_TRUE(into.field_3());
  EXPECT_TRUE(into.has_field_4());
  EXPECT_FALSE(into.field_4());
  EXPECT_TRUE(into.action_v2_supported_features().field_1());
  EXPECT_TRUE(into.action_v2_supported_features().field_2());
  ASSERT_EQ(into.action_v2_supported_features().field_7_size(), 2);
  EXPECT_EQ(into.action_v2_supported_features().field_7(0), "a");
  EXPECT_EQ(into.action_v2_supported_features().field_7(1), "b");

  // The display bridge's properties (fields 21, 27, 31) merged into a request's.
  params::DeviceProperties request;
  request.mutable_current_time()->set_seconds(1700000000);
  request.mutable_device_id()->set_libvocari_id("abc");
  request.set_system_volume_percentage(40);
  request.set_voiceless_mode(params::DeviceProperties::VOICELESS_MODE_2);
  request.set_system_volume_muted(true);
  request.set_properties_status(params::DeviceProperties::PROPERTIES_STATUS_5);
  request.set_conversation_context("ctx");
  request.mutable_screen_properties()->set_field_1(params::ScreenProperties::SCREEN_FIELD1_2);
  const std::string before = request.SerializeAsString();
  params::DeviceProperties bridge;
  // Screen properties exist on both sides: request has field 1, bridge has field 2. The merge has
  // to join them inside one submessage and not replace it.
  bridge.mutable_screen_properties()->set_field_2(0.5);
  bridge.set_display_state(params::DeviceProperties::DISPLAY_STATE_1);
  bridge.mutable_proximity_properties()->set_field_1(
      params::ProximityProperties::PROXIMITY_FIELD1_3);
  request.MergeFrom(bridge);
  EXPECT_EQ(request.current_time().seconds(), 1700000000);
  EXPECT_EQ(request.device_id().libvocari_id(), "abc");
  EXPECT_EQ(request.system_volume_percentage(), 40);
  EXPECT_EQ(request.voiceless_mode(), params::DeviceProperties::VOICELESS_MODE_2);
  EXPECT_TRUE(request.system_volume_muted());
  EXPECT_EQ(request.properties_status(), params::DeviceProperties::PROPERTIES_STATUS_5);
  EXPECT_EQ(request.conversation_context(), "ctx");
  EXPECT_EQ(request.screen_properties().field_1(), params::ScreenProperties::SCREEN_FIELD1_2);
  EXPECT_EQ(request.screen_properties().field_2(), 0.5);
  EXPECT_EQ(request.display_state(), params::DeviceProperties::DISPLAY_STATE_1);
  EXPECT_EQ(request.proximity_properties().field_1(),
            params::ProximityProperties::PROXIMITY_FIELD1_3);
  // Only the merged fields were added to what the request already wrote.
  params::DeviceProperties without_bridge = request;
  // Taking the merged parts out again must give back the snapshot byte for byte, which would also
  // reveal a change in fields the checks above do not name.
  without_bridge.clear_display_state();
  without_bridge.clear_proximity_properties();
  // Clears the inner field and leaves the submessage, since request had it before the merge.
  // Clearing screen_properties as a whole would also drop request's own field 1, and the bytes
  // would differ.
  without_bridge.mutable_screen_properties()->clear_field_2();
  EXPECT_EQ(BytesToHex(without_bridge.SerializeAsString()), BytesToHex(before));

  // Merging map messages overwrites the values of keys present in both.
  api::JwnCapabilities jwn_into;
  (*jwn_into.mutable_field_2())["a"] = "1";
  (*jwn_into.mutable_field_2())["b"] = "2";
  api::JwnCapabilities jwn_from;
  (*jwn_from.mutable_field_2())["b"] = "3";
  // "a" exists in jwn_into alone and stays; "b" exists on both sides and takes the value 3 from
  // the source.
  jwn_into.MergeFrom(jwn_from);
  EXPECT_EQ(jwn_into.field_2().at("a"), "1");
  EXPECT_EQ(jwn_into.field_2().at("b"), "3");
}

TEST(DeviceSchemasTest, FieldsLeaveInNumberOrderAndListsKeepTheirOrder) {
  params::DeviceProperties properties;
  // Creates an empty submessage in field 31, the highest number used here. The calls then run
  // downwards through 16, 8 and 1, and the output still runs upwards.
  properties.mutable_proximity_properties();
  properties.set_properties_status(params::DeviceProperties::PROPERTIES_STATUS_2);
  properties.set_system_volume_percentage(5);
  properties.set_field_1("a");
  ExpectWire(properties.SerializeAsString(), "0A 01 61 40 05 80 01 02 FA 01 00",
             "1: \"a\"\n8: 5\n16: 2\n31: \"\"\n");

  params::AttachedDevices devices;
  // Neither ascending nor descending, so a sorted or reversed list would be noticed.
  for (int value : {3, 1, 2})
    devices.add_attached_device_info()->set_field_2(value);
  params::AttachedDevices parsed;
  // Elements of a repeated field have no index on the wire; their order is the order of the bytes,
  // and the parser appends them as they come.
  ASSERT_TRUE(parsed.ParseFromString(devices.SerializeAsString()));
  ASSERT_EQ(parsed.attached_device_info_size(), 3);
  EXPECT_EQ(parsed.attached_device_info(0).field_2(), 3);
  EXPECT_EQ(parsed.attached_device_info(1).field_2(), 1);
  EXPECT_EQ(parsed.attached_device_info(2).field_2(), 2);
}

TEST(DeviceSchemasTest, OneofsKeepTheLastMemberParsed) {
  struct Case {
    const char* what;
    const MessageLite* prototype;
    const char* input;
    // Reads the oneof case of the row's message as an int, because each message class has its own
    // case enum. It casts unchecked, so it has to match prototype.
    std::function<int(const MessageLite&)> member;
    int expected_member;
    const char* output;
  };
  auto network_case = [](const MessageLite& m) {
    return static_cast<int>(static_cast<const loc::VisibleNetwork&>(m).network_case());
  };
  auto flag_case = [](const MessageLite& m) {
    return static_cast<int>(
        static_cast<const settings::DeviceConfig::ExperimentFlagValue&>(m).value_case());
  };
  // Repeating the member that is already set merges into it: Wi-Fi with field 1 "a" and then with
  // field 2 as 7 gives one Wi-Fi of 5 bytes holding both. A different member discards the earlier
  // one, and scalar members such as the flag's bool and string behave the same way. Field 3 of the
  // network lies outside the oneof and survives the switch.
  const Case kCases[] = {
      {"Wi-Fi then cell, field 3 between", &loc::VisibleNetwork::default_instance(),
       "0A 02 10 01 18 01 12 02 10 02", network_case, loc::VisibleNetwork::kCell,
       "12 02 10 02 18 01"},
      {"cell then Wi-Fi", &loc::VisibleNetwork::default_instance(), "12 02 10 02 0A 02 10 01",
       network_case, loc::VisibleNetwork::kWifi, "0A 02 10 01"},
      {"Wi-Fi twice merges", &loc::VisibleNetwork::default_instance(), "0A 03 0A 01 61 0A 02 10 07",
       network_case, loc::VisibleNetwork::kWifi, "0A 05 0A 01 61 10 07"},
      {"flag value bool then string",
       &settings::DeviceConfig::ExperimentFlagValue::default_instance(), "08 01 1A 01 78",
       flag_case, settings::DeviceConfig::ExperimentFlagValue::kStringValue, "1A 01 78"},
      {"flag value string then int",
       &settings::DeviceConfig::ExperimentFlagValue::default_instance(), "1A 01 78 10 05",
       flag_case, settings::DeviceConfig::ExperimentFlagValue::kInt64Value, "10 05"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<MessageLite> message = ParseAs(*c.prototype, HexToBytes(c.input));
    ASSERT_TRUE(message);
    EXPECT_EQ(c.member(*message), c.expected_member);
    // The expected hex is decoded and encoded again, so its spacing does not matter.
    EXPECT_EQ(BytesToHex(message->SerializeAsString()), BytesToHex(HexToBytes(c.output)));
  }

  // Merging a network that holds the other member switches the target.
  loc::VisibleNetwork target;
  target.mutable_wifi()->set_field_1("w");
  target.set_field_3(true);
  loc::VisibleNetwork source;
  source.mutable_cell()->set_field_2(4);
  // The same switch as in parsing, now through MergeFrom: the Wi-Fi with its "w" is dropped, the
  // cell is copied, and field_3, unset in source, keeps target's value.
  target.MergeFrom(source);
  EXPECT_EQ(target.network_case(), loc::VisibleNetwork::kCell);
  EXPECT_EQ(target.cell().field_2(), 4);
  EXPECT_TRUE(target.field_3());
}

TEST(DeviceSchemasTest, MapEntries) {
  struct Case {
    const char* what;
    const char* input;  // JwnCapabilities field 2 entries.
    std::vector<std::pair<std::string, std::string>> expected;
  };
  // An entry is parsed as a small message {1: key, 2: value}, which explains the rows: either part
  // may be missing and then reads as its type's default, they may come in either order, and extra
  // fields such as 18 05 do not reach the map.
  const Case kCases[] = {
      {"a repeated key keeps the later value",
       "12 06 0A 01 6B 12 01 31 12 06 0A 01 6B 12 01 32",
       {{"k", "2"}}},
      {"a missing key reads empty", "12 03 12 01 76", {{"", "v"}}},
      {"a missing value reads empty", "12 03 0A 01 6B", {{"k", ""}}},
      {"value before key", "12 06 12 01 76 0A 01 6B", {{"k", "v"}}},
      {"an unknown field inside the entry is skipped",
       "12 08 0A 01 6B 18 05 12 01 76",
       {{"k", "v"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    api::JwnCapabilities jwn;
    ASSERT_TRUE(jwn.ParseFromString(HexToBytes(c.input)));
    // Comparing the size catches surplus keys that the loop over expected would not visit.
    ASSERT_EQ(static_cast<size_t>(jwn.field_2_size()), c.expected.size());
    for (const auto& [key, value] : c.expected) {
      // at() aborts the process on an absent key, so presence is asserted first.
      ASSERT_EQ(jwn.field_2().count(key), 1u) << key;
      EXPECT_EQ(jwn.field_2().at(key), value);
    }
  }

  // Device configuration maps: a later entry replaces the earlier value whole, and an
  // entry without a value reads an empty one.
  const std::string key_a = HexToBytes("0A 01 61");
  // Entry "a" of field 14 whose value holds field 2 with 18 00 inside, in full 72 09 0A 01 61 12
  // 04 12 02 18 00. The nested calls build it from the inside out, each adding a tag and a length.
  const std::string first = LengthDelimitedField(
      14, key_a + LengthDelimitedField(2, LengthDelimitedField(2, HexToBytes("18 00"))));
  // Same key, but the value now holds field 1 and no field 2, so the two values have no field in
  // common and a merge can be told from a replacement.
  const std::string second = LengthDelimitedField(
      14, key_a + LengthDelimitedField(2, LengthDelimitedField(1, HexToBytes("10 01"))));
  const std::string valueless = LengthDelimitedField(14, HexToBytes("0A 01 62"));
  settings::DeviceConfig config;
  const std::string keyless = LengthDelimitedField(21, HexToBytes("12 02 08 01"));
  // Serialized fields can be joined end to end, and the parser reads them as one message.
  ASSERT_TRUE(config.ParseFromString(first + second + valueless + keyless));
  ASSERT_EQ(config.user_settings_size(), 2);
  ASSERT_EQ(config.experiment_flags_size(), 1);
  EXPECT_TRUE(config.experiment_flags().at("").bool_value());
  // output_restrictions came with the first "a" alone; finding it here would mean the values had
  // been merged.
  EXPECT_FALSE(config.user_settings().at("a").has_output_restrictions());
  EXPECT_TRUE(config.user_settings().at("a").call_device_settings().field_2());
  // "b" is in the map even though its entry had no value field.
  EXPECT_EQ(config.user_settings().at("b").ByteSizeLong(), 0u);

  // Deterministic output sorts the keys of both maps.
  settings::DeviceConfig sorted;
  for (const char* key : {"z", "m", "a"}) {
    (*sorted.mutable_user_settings())[key];
    (*sorted.mutable_experiment_flags())[key].set_bool_value(true);
  }
  // Both maps are written whole, one after the other by field number, each sorted by key. User
  // settings are empty values (12 00), while a flag adds 2 bytes for its bool, hence entry lengths
  // of 5 and 7.
  ExpectWire(SerializeDeterministic(sorted),
             "72 05 0A 01 61 12 00 72 05 0A 01 6D 12 00 72 05 0A 01 7A 12 00 "
             "AA 01 07 0A 01 61 12 02 08 01 AA 01 07 0A 01 6D 12 02 08 01 "
             "AA 01 07 0A 01 7A 12 02 08 01",
             "14 {\n  1: \"a\"\n  2: \"\"\n}\n14 {\n  1: \"m\"\n  2: \"\"\n}\n"
             "14 {\n  1: \"z\"\n  2: \"\"\n}\n"
             "21 {\n  1: \"a\"\n  2 {\n    1: 1\n  }\n}\n"
             "21 {\n  1: \"m\"\n  2 {\n    1: 1\n  }\n}\n"
             "21 {\n  1: \"z\"\n  2 {\n    1: 1\n  }\n}\n");

  // A map value that fails to parse fails the whole parse.
  const std::string bad_user = LengthDelimitedField(14, HexToBytes("0A 01 6B 12 01 0A"));
  // The value is the single byte 08, a varint tag with nothing after it; in bad_user it is 0A, a
  // tag without its length.
  const std::string bad_flag = LengthDelimitedField(21, HexToBytes("0A 01 6B 12 01 08"));
  settings::DeviceConfig broken;
  EXPECT_FALSE(broken.ParseFromString(bad_user));
  EXPECT_FALSE(broken.ParseFromString(bad_flag));
  // A well-formed entry ahead of the bad one does not rescue the parse. Callers must check the
  // result, as the object may hold part of the input after a failure.
  EXPECT_FALSE(broken.ParseFromString(first + bad_user));
}

}  // namespace
}  // namespace vocari
