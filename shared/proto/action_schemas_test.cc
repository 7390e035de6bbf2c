// Wire behaviour of the action argument schemas: date and time types, alarms and
// timers, the scheduler, device operations, client control, hold and common clock,
// providers and images, media, device actions, feedback, notifications and
// storybooks. The bytes pinned here are what protobuf 3.21 lite writes; each pinned
// form is also read by the independent `protoc --decode_raw`.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/proto/alarm_params.pb.h"
#include "shared/proto/client_reconnect_args.pb.h"
#include "shared/proto/common_clock_input.pb.h"
#include "shared/proto/common_clock_source_args.pb.h"
#include "shared/proto/datetime_type.pb.h"
#include "shared/proto/delayed_action.pb.h"
#include "shared/proto/device_actions_handler_context.pb.h"
#include "shared/proto/device_actions_response_args.pb.h"
#include "shared/proto/device_args.pb.h"
#include "shared/proto/duration_type.pb.h"
#include "shared/proto/feedback_args.pb.h"
#include "shared/proto/hold_args.pb.h"
#include "shared/proto/hold_params.pb.h"
#include "shared/proto/image_type.pb.h"
#include "shared/proto/libvocari_filter_device_args.pb.h"
#include "shared/proto/media_args.pb.h"
#include "shared/proto/media_metadata_type.pb.h"
#include "shared/proto/media_params.pb.h"
#include "shared/proto/mic_args.pb.h"
#include "shared/proto/notification_args.pb.h"
#include "shared/proto/notification_input.pb.h"
#include "shared/proto/notification_params.pb.h"
#include "shared/proto/provider_type.pb.h"
#include "shared/proto/ringtone_task_metadata.pb.h"
#include "shared/proto/scheduler_args.pb.h"
#include "shared/proto/scheduler_input.pb.h"
#include "shared/proto/scheduler_params.pb.h"
#include "shared/proto/storybooks.pb.h"
#include "shared/proto/storybooks_params.pb.h"
#include "shared/proto/storybooks_perform_operation_args.pb.h"
#include "shared/proto/testing/schema_checks.h"
#include "shared/proto/testing/schema_test_util.h"
#include "shared/proto/timer_params.pb.h"
#include "shared/proto/update_experiments_args.pb.h"
#include "shared/proto/upload_crash_report_properties.pb.h"
#include "shared/proto/vocari_sdk_device_params.pb.h"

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
namespace op = api::client_op;
namespace input = api::client_input;
namespace params = api::params;
namespace v4k = api::core_types::v4k;

// An Image field with the number of its extension range, which nothing registers:
// tag A2 B1 E9 DD 05, then a two-byte payload {1: 1}.
constexpr char kImageRangeField[] = "A2 B1 E9 DD 05 02 08 01";

// Makes one TypeCase row: the address of the default instance, and the expected name formed by
// joining the prefix literal with the stringized type. Nested types are written out by hand in the
// table, because stringizing Outer::Inner would give colons where the full protobuf name has a
// dot.
#define TYPE(ns, T, prefix) \
  { &ns::T::default_instance(), prefix #T }
// The package prefixes are spelled out here rather than read from the generated code, so a package
// renamed in a schema shows up as a mismatch in the name test.
#define API(T) TYPE(api, T, "vocari.api.")
#define CORE(T) TYPE(core, T, "vocari.api.core_types.")
#define OP(T) TYPE(op, T, "vocari.api.client_op.")
#define INPUT(T) TYPE(input, T, "vocari.api.client_input.")
#define PARAMS(T) TYPE(params, T, "vocari.api.params.")
#define V4K(T) TYPE(v4k, T, "vocari.api.core_types.v4k.")

// Every message of the action argument schemas with its full type name.
const std::vector<TypeCase>& AllMessages() {
  // Built on the first call and shared by the tests that walk all messages. The rows hold plain
  // pointers, which is fine because default instances belong to the protobuf runtime and are not
  // freed while tests run.
  static const std::vector<TypeCase> kAll = {
      API(Date),
      API(TimeOfDay),
      API(Recurrence),
      API(Timestamp),
      API(TimeZone),
      API(DateTime),
      API(Duration),
      PARAMS(AlarmParams),
      PARAMS(Alarm),
      PARAMS(TimerParams),
      PARAMS(Timer),
      CORE(RingtoneTaskMetadata),
      CORE(DelayedAction),
      OP(SchedulerSetActionArgs),
      OP(SchedulerRemoveActionArgs),
      OP(SetSchedulerActionArgs),
      OP(UpdateFpSchedulerActionArgs),
      OP(RemoveSchedulerActionArgs),
      OP(RemoveFpSchedulerActionArgs),
      OP(StoreSchedulerActionArgs),
      OP(OverrideSchedulerFallbackActionArgs),
      INPUT(SchedulerUpdateInput),
      INPUT(SchedulerRemoveInput),
      INPUT(SchedulerTriggerInput),
      PARAMS(SchedulerParams),
      OP(PowerControlArgs),
      OP(GetDeviceSettingArgs),
      OP(GetDeviceSettingsArgs),
      OP(GetDeviceSettingsResult),
      {&op::GetDeviceSettingsResult::SettingInfo::default_instance(),
       "vocari.api.client_op.GetDeviceSettingsResult.SettingInfo"},
      OP(UpdateVolumeArgs),
      OP(UpdateVolumeOperationResult),
      OP(ModifySettingArgs),
      OP(ShowDeviceSettingCardArgs),
      OP(HandleDeviceSettingChangeArgs),
      OP(SettingIdToUriMap),
      OP(WaitForAuthenticationArgs),
      OP(UpdateDisplayBrightnessArgs),
      OP(SetUpVocariDeviceArgs),
      OP(GetDeviceTimeResult),
      OP(MicBehaviorArgs),
      OP(ClientReconnectArgs),
      OP(ClientReconnectResult),
      OP(UpdateExperimentsArgs),
      {&op::UpdateExperimentsArgs::ExperimentFlagValue::default_instance(),
       "vocari.api.client_op.UpdateExperimentsArgs.ExperimentFlagValue"},
      OP(UploadCrashReportProperties),
      OP(HoldArgs),
      PARAMS(HoldParams),
      INPUT(CommonClockRequestSourceParam),
      OP(CommonClockSourceArgs),
      CORE(TaloraAppInfo),
      CORE(GlintAppInfo),
      CORE(CloudProviderInfo),
      CORE(SipProviderInfo),
      CORE(IosAppInfo),
      CORE(InternalProviderInfo),
      CORE(Provider),
      CORE(Image),
      OP(PlayMediaArgs),
      {&op::PlayMediaArgs::MediaItem::default_instance(),
       "vocari.api.client_op.PlayMediaArgs.MediaItem"},
      OP(PlaySpokenContentArgs),
      OP(PlayMediaOpResult),
      OP(MediaInitiationOpResult),
      OP(MediaCloudGlintOpResult),
      OP(MediaControlArgs),
      OP(CommonMediaControlArgs),
      OP(SeekToPositionArgs),
      OP(SeekRelativeArgs),
      OP(ShuffleArgs),
      OP(SetRepeatArgs),
      OP(ReplayMediaItemArgs),
      OP(SkipAdArgs),
      OP(SetRatingArgs),
      OP(FollowMediaItemArgs),
      OP(FlagContentArgs),
      OP(CaptionControlArgs),
      OP(DubbingControlArgs),
      OP(MediaStatusLookupArgs),
      OP(MediaStatusLookupOperationResult),
      OP(SetFocusArgs),
      OP(MediaQueryInfoArgs),
      OP(SetPlaybackRateArgs),
      CORE(MediaItemMetadata),
      PARAMS(ApplicationMediaSessionId),
      PARAMS(MediaFocus),
      PARAMS(MediaParams),
      {&params::MediaParams::MediaSession::default_instance(),
       "vocari.api.params.MediaParams.MediaSession"},
      PARAMS(VocariSdkDeviceParams),
      {&params::VocariSdkDeviceParams::ClientDebugParams::default_instance(),
       "vocari.api.params.VocariSdkDeviceParams.ClientDebugParams"},
      {&params::VocariSdkDeviceParams::DeviceDynamicMetadata::default_instance(),
       "vocari.api.params.VocariSdkDeviceParams.DeviceDynamicMetadata"},
      {&params::VocariSdkDeviceParams::DeviceDynamicMetadata::ScreenMetadata::default_instance(),
       "vocari.api.params.VocariSdkDeviceParams.DeviceDynamicMetadata.ScreenMetadata"},
      PARAMS(DeviceActionsHandlerContext),
      {&params::DeviceActionsHandlerContext::HandlerContext::default_instance(),
       "vocari.api.params.DeviceActionsHandlerContext.HandlerContext"},
      OP(DeviceActionsResponseArgs),
      OP(DeviceQueryResult),
      OP(LibvocariFilterDeviceArgs),
      OP(FeedbackArgs),
      {&op::FeedbackArgs::TracelynLink::default_instance(),
       "vocari.api.client_op.FeedbackArgs.TracelynLink"},
      {&op::FeedbackArgs::SurveyPromptedMessage::default_instance(),
       "vocari.api.client_op.FeedbackArgs.SurveyPromptedMessage"},
      OP(MultiDeviceFeedbackList),
      {&op::MultiDeviceFeedbackList::Device::default_instance(),
       "vocari.api.client_op.MultiDeviceFeedbackList.Device"},
      OP(FeedbackClientOpResult),
      OP(FeedbackParam),
      OP(FeedbackBinaryData),
      OP(NotificationArgs),
      OP(PelmoChatNotificationArgs),
      OP(MirolinNotificationArgs),
      OP(MirolinNotificationSyncArgs),
      {&op::MirolinNotificationSyncArgs::NotificationDisplayInfo::default_instance(),
       "vocari.api.client_op.MirolinNotificationSyncArgs.NotificationDisplayInfo"},
      INPUT(NotificationRequestParam),
      INPUT(NotificationDismissedParam),
      INPUT(ReminderNotificationTriggerParam),
      PARAMS(NotificationParams),
      V4K(ReadingProgress),
      V4K(ClientConfig),
      V4K(MediaAction),
      V4K(Checkpoint),
      PARAMS(StorybooksParams),
      OP(StorybooksPerformOperationArgs),
      {&op::StorybooksPerformOperationArgs::Start::default_instance(),
       "vocari.api.client_op.StorybooksPerformOperationArgs.Start"},
      {&op::StorybooksPerformOperationArgs::Stop::default_instance(),
       "vocari.api.client_op.StorybooksPerformOperationArgs.Stop"},
      {&op::StorybooksPerformOperationArgs::Update::default_instance(),
       "vocari.api.client_op.StorybooksPerformOperationArgs.Update"},
  };
  return kAll;
}

TEST(ActionSchemasTest, FullTypeNames) {
  // Pins the table size, so a row lost or added by accident is noticed. A new message needs its
  // row and a higher count in the same change.
  EXPECT_EQ(AllMessages().size(), 122u);
  ExpectFullTypeNames(AllMessages());
}

TEST(ActionSchemasTest, EmptyMessagesAreZeroBytesAndParseBackEqual) {
  // With no field set there is nothing to write, so the encoding has length zero, and an empty
  // string is in turn a valid encoding of a message without required fields.
  ExpectEmptyMessagesRoundTrip(AllMessages());
}

TEST(ActionSchemasTest, MalformedInputFailsToParse) {
  ExpectMalformedInputRefused(AllMessages());
  // These rows put the damage one level down. In the alarm row the outer length 3 matches the
  // bytes 12 05 08 that follow, but the inner field 2 claims five bytes and one is left. In the
  // map and provider rows the last byte is a tag with no value after it. A parser that checked
  // just the outer lengths would accept them.
  const struct {
    const MessageLite* prototype;
    const char* hex;
  } kNested[] = {
      // A packed day run whose last varint is cut.
      {&api::Recurrence::default_instance(), "0A 02 01 FF"},
      // An alarm whose time pattern runs past the alarm.
      {&params::AlarmParams::default_instance(), "0A 03 12 05 08"},
      // A registered extension whose payload is truncated.
      {&op::NotificationArgs::default_instance(), "9A FA A6 D3 04 02 0A 05"},
      // A map entry whose value is a truncated setting report.
      {&op::GetDeviceSettingsResult::default_instance(), "1A 06 0A 01 6B 12 01 10"},
      // The oneof member of a provider truncated inside.
      {&core::Provider::default_instance(), "3A 01 08"},
      // A media session's packed field 4 running past its run.
      {&params::MediaParams::default_instance(), "0A 04 22 05 01 02"},
  };
  for (const auto& c : kNested) {
    EXPECT_FALSE(ParseAs(*c.prototype, HexToBytes(c.hex)))
        << c.prototype->GetTypeName() << ": " << c.hex;
  }
}

TEST(ActionSchemasTest, PinnedBytes) {
  // One pinned encoding. The message is built by a callable, so it is constructed inside the loop,
  // under the trace that names the row; hex and decoded describe the same bytes, once exactly and
  // once as the raw decoder prints them.
  struct Case {
    const char* what;
    std::function<std::string()> build;
    const char* hex;
    const char* decoded;
  };
  // To read the hex, a tag is the field number times 8 plus the wire type: 0 for a varint, 2 for a
  // length-delimited field. So 28 is field 5 as a varint (5 * 8 + 0), and 0A is field 1 with a
  // length (1 * 8 + 2). Fields that are set are written in field-number order, whatever order the
  // setters ran in.
  const Case kCases[] = {
      {"recurrence days are written packed",
       [] {
         // A packed list has one tag and one length for all its elements: 0A, length 02, then 01
         // 03. Written unpacked, the same days would be 08 01 08 03, which the parser also accepts
         // but which would change the pinned output.
         api::Recurrence recurrence;
         recurrence.add_days_of_week(1);
         recurrence.add_days_of_week(3);
         return recurrence.SerializeAsString();
       },
       "0A 02 01 03", "1: \"\\001\\003\"\n"},
      {"an empty recurrence list is not written",
       [] {
         api::Recurrence recurrence;
         // Asking for the mutable list adds no element and records no presence, so both lists stay
         // empty and not even a zero-length run is written. A singular submessage behaves
         // differently: its mutable accessor alone marks it present.
         recurrence.mutable_days_of_week();
         recurrence.mutable_field_4();
         return recurrence.SerializeAsString();
       },
       "", ""},
      {"a negative day takes ten bytes inside the run",
       [] {
         api::Recurrence recurrence;
         // A negative int32 is sign-extended to 64 bits before it is encoded. At seven bits per
         // byte that takes ten bytes, so the run length is 0A for a single element.
         recurrence.add_days_of_week(-1);
         return recurrence.SerializeAsString();
       },
       "0A 0A FF FF FF FF FF FF FF FF FF 01",
       "1: \"\\377\\377\\377\\377\\377\\377\\377\\377\\377\\001\"\n"},
      {"recurrence field 5 set to its default is written",
       [] {
         api::Recurrence recurrence;
         // The default of this field is 1, yet setting it to 1 still writes it, since output
         // depends on presence and not on the value. Code that skipped default values would lose
         // the difference between unset and explicitly 1.
         recurrence.set_field_5(1);
         return recurrence.SerializeAsString();
       },
       "28 01", "5: 1\n"},
      {"a date of zeros is written",
       [] {
         // Zero is a real value for these fields and setting it marks them present. Each zero
         // costs a tag and a byte, 08 00 for the year, and a reader can tell it from a field that
         // was left out.
         api::Date date;
         date.set_year(0);
         date.set_month(0);
         date.set_day(0);
         return date.SerializeAsString();
       },
       "08 00 10 00 18 00", "1: 0\n2: 0\n3: 0\n"},
      {"a time of day of zeros is written",
       [] {
         api::TimeOfDay time;
         time.set_hour(0);
         time.set_minute(0);
         time.set_second(0);
         // The fourth field is set along with the clock fields, so it too must appear, as 20 00,
         // where tag 20 is field 4.
         time.set_field_4(0);
         return time.SerializeAsString();
       },
       "08 00 10 00 18 00 20 00", "1: 0\n2: 0\n3: 0\n4: 0\n"},
      {"a timestamp of zeros is written",
       [] {
         api::Timestamp timestamp;
         timestamp.set_seconds(0);
         timestamp.set_nanos(0);
         return timestamp.SerializeAsString();
       },
       "08 00 10 00", "1: 0\n2: 0\n"},
      {"a duration of zeros is written",
       [] {
         // The result is byte for byte that of the zero timestamp above. The wire carries field
         // numbers and not message types, so the two can be told apart only by the field that
         // holds them.
         api::Duration duration;
         duration.set_seconds(0);
         duration.set_nanos(0);
         return duration.SerializeAsString();
       },
       "08 00 10 00", "1: 0\n2: 0\n"},
      {"a delayed action explicitly enabled",
       [] {
         core::DelayedAction action;
         // True is already the default of this field, so the setter changes presence alone. That
         // is enough to write 58 01, where 58 is 11 * 8 + 0.
         action.set_enabled(true);
         return action.SerializeAsString();
       },
       "58 01", "11: 1\n"},
      {"scheduler parameters with the six kinds and no actions",
       [] {
         // Strings are not packed, so each name carries its own tag 12 and length, such as 12 05
         // for the five letters of alarm and 12 0B for the eleven characters of sleep_timer. List
         // order is kept, which makes the insertion order below part of the pinned result.
         params::SchedulerParams scheduler;
         for (const char* type :
              {"alarm", "reminder", "sleep_timer", "timer", "baby_shusher", "haunt_my_house"})
           scheduler.add_supported_types(type);
         return scheduler.SerializeAsString();
       },
       "12 05 61 6C 61 72 6D "
       "12 08 72 65 6D 69 6E 64 65 72 "
       "12 0B 73 6C 65 65 70 5F 74 69 6D 65 72 "
       "12 05 74 69 6D 65 72 "
       "12 0C 62 61 62 79 5F 73 68 75 73 68 65 72 "
       "12 0E 68 61 75 6E 74 5F 6D 79 5F 68 6F 75 73 65",
       "2: \"alarm\"\n2: \"reminder\"\n2: \"sleep_timer\"\n2: \"timer\"\n"
       "2: \"baby_shusher\"\n2: \"haunt_my_house\"\n"},
      {"media parameters while idle",
       [] {
         // The idle state has the value 0, but it is set, so the session is two bytes, 28 00, and
         // not an empty submessage. A receiver can then tell an idle session from one that reports
         // no state.
         params::MediaParams media;
         media.add_media_session()->set_playback_state(
             params::MediaParams::MediaSession::PLAYBACK_STATE_NONE);
         return media.SerializeAsString();
       },
       "0A 02 28 00", "1 {\n  5: 0\n}\n"},
      {"media parameters playing an empty title at 1234 ms",
       [] {
         params::MediaParams media;
         // The returned session is owned by the outer message and is filled in place. An empty
         // title that was set still counts as present, so the metadata encodes as 1A 02 0A 00.
         params::MediaParams::MediaSession* session = media.add_media_session();
         session->mutable_metadata()->set_title("");
         session->set_playback_state(params::MediaParams::MediaSession::PLAYING);
         // 1234 is 9 * 128 + 82, so its varint is D2 09: the low seven bits with the continuation
         // bit set, then 9. With its tag that is three bytes, and the session length comes to 4 +
         // 2 + 3 = 9.
         session->set_position_ms(1234);
         return media.SerializeAsString();
       },
       "0A 09 1A 02 0A 00 28 03 38 D2 09", "1 {\n  3 {\n    1: \"\"\n  }\n  5: 3\n  7: 1234\n}\n"},
      {"a reconnect result with empty data",
       [] {
         op::ClientReconnectResult result;
         // The source message has no data, so its getter returns an empty string. Passing that to
         // the setter still marks the result field present, which writes a tag and a zero length.
         result.set_data(op::ClientReconnectArgs().data());
         return result.SerializeAsString();
       },
       "0A 00", "1: \"\"\n"},
      {"crash report properties false",
       [] {
         op::UploadCrashReportProperties properties;
         // An explicit false is sent as 08 00. Left unset, the field would produce no bytes at
         // all.
         properties.set_display_feedback_supported(false);
         return properties.SerializeAsString();
       },
       "08 00", "1: 0\n"},
      {"SDK device parameters with revision 0",
       [] {
         params::VocariSdkDeviceParams sdk;
         sdk.set_device_model_id("m");
         // Revision 0 must reach the wire beside the model id, as 38 00. Field 5 comes before
         // field 7 here because of their numbers.
         sdk.set_device_model_revision(0);
         return sdk.SerializeAsString();
       },
       "2A 01 6D 38 00", "5: \"m\"\n7: 0\n"},
      {"feedback fields 16 and 17 have two-byte tags",
       [] {
         op::FeedbackArgs feedback;
         // Adding a parameter without filling it gives an empty submessage, which is still an
         // element and takes a length byte of 00. A one-byte tag ends at field 15: field 16 gives
         // 16 * 8 + 2 = 130, encoded as 82 01, and field 17 gives 136, encoded as 88 01.
         feedback.add_params();
         feedback.set_field_17(true);
         return feedback.SerializeAsString();
       },
       "82 01 00 88 01 01", "16: \"\"\n17: 1\n"},
      {"a feedback parameter with field 3 explicitly 1",
       [] {
         op::FeedbackParam param;
         // As with the recurrence field, 1 is what this enum reads when unset, so only the
         // explicit set makes 18 01 appear.
         param.set_field_3(op::FeedbackParam::FEEDBACK_PARAM_FIELD3_1);
         return param.SerializeAsString();
       },
       "18 01", "3: 1\n"},
      {"notification type 999",
       [] {
         op::NotificationArgs notification;
         // 999 is 7 * 128 + 103, so the enum takes two bytes, E7 07. The value lies far from the
         // other notification types and still has to be one the schema declares.
         notification.set_type(op::NotificationArgs::TYPE_999);
         return notification.SerializeAsString();
       },
       "08 E7 07", "1: 999\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ExpectWire(c.build(), c.hex, c.decoded);
  }
}

// Parsed and serialized again: what leaves, and in which order.
TEST(ActionSchemasTest, UnknownFieldsAndExtensionsOnTheWayOut) {
  // Input and output are raw bytes held as strings, since several rows are joined from pieces at
  // run time. The output differs from the input wherever parsing and writing reorder or repack
  // fields.
  struct Case {
    const char* what;
    const MessageLite* prototype;
    std::string input;
    std::string output;
    const char* decoded;
  };
  const std::string image_field = HexToBytes(kImageRangeField);
  // The lite runtime keeps fields it can't place as raw bytes and writes them after the known
  // ones. In the first row 28 07 is a status the enum lacks, so it moves behind 0A 01 61. In the
  // second, fields 1 and 13 come first, then the extension, then the unknown field 5, although
  // they arrived in another order.
  const Case kCases[] = {
      {"a refused alarm status leaves after the known fields", &params::Alarm::default_instance(),
       HexToBytes("28 07 0A 01 61"), HexToBytes("0A 01 61 28 07"), "1: \"a\"\n5: 7\n"},
      {"a registered extension goes after field 13 and before unknown fields",
       &op::NotificationArgs::default_instance(),
       HexToBytes("28 01 9A FA A6 D3 04 03 0A 01 78 68 07 08 02"),
       HexToBytes("08 02 68 07 9A FA A6 D3 04 03 0A 01 78 28 01"),
       "1: 2\n13: 7\n156055459 {\n  1: \"x\"\n}\n5: 1\n"},
      {"an unregistered number from 1000 up stays unknown",
       &op::NotificationArgs::default_instance(), HexToBytes("C0 3E 05 08 01"),
       HexToBytes("08 01 C0 3E 05"), "1: 1\n1000: 5\n"},
      {"the image range field stays unknown", &core::Image::default_instance(),
       image_field + HexToBytes("0A 01 61"), HexToBytes("0A 01 61") + image_field,
       "1: \"a\"\n192367380 {\n  1: 1\n}\n"},
      {"... also inside media metadata", &core::MediaItemMetadata::default_instance(),
       LengthDelimitedField(8, image_field) + HexToBytes("0A 01 74"),
       HexToBytes("0A 01 74") + LengthDelimitedField(8, image_field),
       "1: \"t\"\n8 {\n  192367380 {\n    1: 1\n  }\n}\n"},
      {"... inside feedback arguments", &op::FeedbackArgs::default_instance(),
       LengthDelimitedField(14, image_field) + HexToBytes("12 01 75"),
       HexToBytes("12 01 75") + LengthDelimitedField(14, image_field),
       "2: \"u\"\n14 {\n  192367380 {\n    1: 1\n  }\n}\n"},
      {"... and inside the feedback result", &op::FeedbackClientOpResult::default_instance(),
       HexToBytes("20 01") + LengthDelimitedField(1, image_field),
       LengthDelimitedField(1, image_field) + HexToBytes("20 01"),
       "1 {\n  192367380 {\n    1: 1\n  }\n}\n4: 1\n"},
      {"a packed media-session run keeps its invalid element unpacked",
       &params::MediaParams::MediaSession::default_instance(), HexToBytes("22 03 03 14 07"),
       HexToBytes("20 03 20 07 20 14"), "4: 3\n4: 7\n4: 20\n"},
      {"recurrence days from both encodings, appended and written packed",
       &api::Recurrence::default_instance(), HexToBytes("08 05 0A 02 01 02 08 03"),
       HexToBytes("0A 04 05 01 02 03"), "1: \"\\005\\001\\002\\003\"\n"},
      {"a screen-metadata message keeps what it received",
       &params::VocariSdkDeviceParams::DeviceDynamicMetadata::ScreenMetadata::default_instance(),
       HexToBytes("08 01 12 01 68 0D 01 02 03 04"), HexToBytes("08 01 12 01 68 0D 01 02 03 04"),
       "1: 1\n2: \"h\"\n1: 0x04030201\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The parsed copy is owned here and lives for one round. Parsing from a prototype lets one
    // loop serve every message type in the table.
    std::unique_ptr<MessageLite> message = ParseAs(*c.prototype, c.input);
    // A failed parse gives a null pointer, so this must stop the test before the pointer is used
    // below.
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->IsInitialized());
    // The hex string is a temporary, but it lives until the end of the whole call, so passing its
    // character pointer is valid. Keeping that pointer in a variable for later use would leave it
    // dangling.
    ExpectWire(message->SerializeAsString(), BytesToHex(c.output).c_str(), c.decoded);
  }
}

TEST(ActionSchemasTest, NotificationExtensionsAreRegistered) {
  op::NotificationArgs notification;
  ASSERT_TRUE(
      notification.ParseFromString(HexToBytes("28 01 9A FA A6 D3 04 03 0A 01 78 68 07 08 02")));
  // Typed access works only when the parser found the extension's registration. Otherwise the same
  // bytes would sit among the unknown fields and this check would fail.
  ASSERT_TRUE(notification.HasExtension(op::mirolin_notification_args));
  EXPECT_EQ(notification.GetExtension(op::mirolin_notification_args).field_1(), "x");
  // The extensions of one message are independent: reading the first does not make another one
  // present.
  EXPECT_FALSE(notification.HasExtension(op::pelmo_chat_notification_args));
  // Just field 5 is left over. That the extension's bytes are absent here shows they were consumed
  // by the typed field and not merely stored.
  EXPECT_EQ(BytesToHex(notification.unknown_fields()), "28 01");
  EXPECT_EQ(notification.field_13(), 7);

  // The other two extensions parse too.
  const std::string pelmo = LengthDelimitedField(148505702, HexToBytes("08 02"));
  // Field 4 is 9, and field 7 is a two-byte submessage whose field 3 is an empty string. The empty
  // string is deliberate input: it tests that presence survives without any content.
  const std::string sync = LengthDelimitedField(176725604, HexToBytes("20 09 3A 02 1A 00"));
  op::NotificationArgs both;
  // Joining two encodings is the same as encoding both sets of fields, so one parse must fill both
  // extensions.
  ASSERT_TRUE(both.ParseFromString(pelmo + sync));
  EXPECT_TRUE(both.unknown_fields().empty());
  EXPECT_EQ(both.GetExtension(op::pelmo_chat_notification_args).field_1(),
            op::PelmoChatNotificationArgs::PELMO_CHAT_FIELD1_2);
  EXPECT_EQ(both.GetExtension(op::mirolin_notification_sync_args).field_4(), 9);
  EXPECT_TRUE(both.GetExtension(op::mirolin_notification_sync_args)
                  .notification_display_info()
                  .has_field_3());
  // Extensions are written in ascending field number. The input already has 148505702 before
  // 176725604, so the bytes come back unchanged; with the pieces swapped on input, this comparison
  // would not hold.
  EXPECT_EQ(both.SerializeAsString(), pelmo + sync);

  // An extension of the image range is not registered in this binary.
  core::Image image;
  ASSERT_TRUE(image.ParseFromString(HexToBytes(kImageRangeField)));
  // The bytes are kept whole in the unknown fields. Linking a schema that registers this number
  // into the test binary would move them out and change this result.
  EXPECT_EQ(BytesToHex(image.unknown_fields()), kImageRangeField);
}

// One row per enum value on the wire: accepted values are stored; refused ones leave
// the field absent, reading |reads|, and are kept among the unknown fields.
struct EnumCase {
  const char* what;
  const MessageLite* prototype;
  int field_number;
  // Wide enough for -1, which is sent as a ten-byte varint.
  int64_t value;
  bool accepted;
  // The two callables hide the concrete message type, because MessageLite offers no access to
  // fields by number. They must match the prototype of their row.
  std::function<bool(const MessageLite&)> has;
  std::function<int64_t(const MessageLite&)> get;
  // The field's default, consulted only in refused rows. It is 0 in most rows and 1 for the two
  // fields whose default is the enum value 1.
  int64_t reads;
};

// Expands to two lambdas with a comma between them, so one use fills both the has and the get
// member of a row. The casts are unchecked: naming a Type other than that of the row's prototype
// is undefined behaviour and not a test failure.
#define FIELD_OF(Type, field)                                                     \
  [](const MessageLite& m) { return static_cast<const Type&>(m).has_##field(); }, \
      [](const MessageLite& m) -> int64_t { return static_cast<const Type&>(m).field(); }

TEST(ActionSchemasTest, EnumValuesAcceptedAndRefused) {
  using Session = params::MediaParams::MediaSession;
  // Many fields have a row on each side of the edge of their enum, such as playback states 11 and
  // 12. Notification types show that acceptance goes by declared values and not by a range: 4 and
  // 999 are stored, while 5 and 998, which lie between them, are refused.
  const EnumCase kCases[] = {
      {"alarm status 3", &params::Alarm::default_instance(), 5, 3, true,
       FIELD_OF(params::Alarm, status), 0},
      {"alarm status 7", &params::Alarm::default_instance(), 5, 7, false,
       FIELD_OF(params::Alarm, status), 0},
      {"alarm status -1", &params::Alarm::default_instance(), 5, -1, false,
       FIELD_OF(params::Alarm, status), 0},
      {"timer status 3", &params::Timer::default_instance(), 2, 3, true,
       FIELD_OF(params::Timer, status), 0},
      {"timer status 7", &params::Timer::default_instance(), 2, 7, false,
       FIELD_OF(params::Timer, status), 0},
      {"task type 6", &core::RingtoneTaskMetadata::default_instance(), 2, 6, true,
       FIELD_OF(core::RingtoneTaskMetadata, task_type), 0},
      {"task type 7", &core::RingtoneTaskMetadata::default_instance(), 2, 7, false,
       FIELD_OF(core::RingtoneTaskMetadata, task_type), 0},
      {"volume update type 2", &op::UpdateVolumeArgs::default_instance(), 2, 2, true,
       FIELD_OF(op::UpdateVolumeArgs, volume_update_type), 0},
      {"volume update type 3", &op::UpdateVolumeArgs::default_instance(), 2, 3, false,
       FIELD_OF(op::UpdateVolumeArgs, volume_update_type), 0},
      {"mute update type 2", &op::UpdateVolumeArgs::default_instance(), 4, 2, false,
       FIELD_OF(op::UpdateVolumeArgs, mute_update_type), 0},
      {"mic behavior 2", &op::MicBehaviorArgs::default_instance(), 1, 2, true,
       FIELD_OF(op::MicBehaviorArgs, mic_behavior), 0},
      {"mic behavior 3", &op::MicBehaviorArgs::default_instance(), 1, 3, false,
       FIELD_OF(op::MicBehaviorArgs, mic_behavior), 0},
      {"request reason 2", &input::CommonClockRequestSourceParam::default_instance(), 1, 2, true,
       FIELD_OF(input::CommonClockRequestSourceParam, request_reason), 0},
      {"request reason 5", &input::CommonClockRequestSourceParam::default_instance(), 1, 5, false,
       FIELD_OF(input::CommonClockRequestSourceParam, request_reason), 0},
      {"internal provider 2", &core::InternalProviderInfo::default_instance(), 1, 2, true,
       FIELD_OF(core::InternalProviderInfo, kind), 0},
      {"internal provider 3", &core::InternalProviderInfo::default_instance(), 1, 3, false,
       FIELD_OF(core::InternalProviderInfo, kind), 0},
      {"media metadata field 6 = 19", &core::MediaItemMetadata::default_instance(), 6, 19, true,
       FIELD_OF(core::MediaItemMetadata, field_6), 0},
      {"media metadata field 6 = 20", &core::MediaItemMetadata::default_instance(), 6, 20, false,
       FIELD_OF(core::MediaItemMetadata, field_6), 0},
      {"playback state 11", &Session::default_instance(), 5, 11, true,
       FIELD_OF(Session, playback_state), 0},
      {"playback state 12", &Session::default_instance(), 5, 12, false,
       FIELD_OF(Session, playback_state), 0},
      {"session field 12 = 5", &Session::default_instance(), 12, 5, true,
       FIELD_OF(Session, field_12), 1},
      {"session field 12 = 6", &Session::default_instance(), 12, 6, false,
       FIELD_OF(Session, field_12), 1},
      {"SDK field 13 = 3", &params::VocariSdkDeviceParams::default_instance(), 13, 3, true,
       FIELD_OF(params::VocariSdkDeviceParams, field_13), 0},
      {"SDK field 13 = 7", &params::VocariSdkDeviceParams::default_instance(), 13, 7, false,
       FIELD_OF(params::VocariSdkDeviceParams, field_13), 0},
      {"feedback parameter 3", &op::FeedbackParam::default_instance(), 3, 3, true,
       FIELD_OF(op::FeedbackParam, field_3), 1},
      {"feedback parameter 4", &op::FeedbackParam::default_instance(), 3, 4, false,
       FIELD_OF(op::FeedbackParam, field_3), 1},
      {"notification type 4", &op::NotificationArgs::default_instance(), 1, 4, true,
       FIELD_OF(op::NotificationArgs, type), 0},
      {"notification type 999", &op::NotificationArgs::default_instance(), 1, 999, true,
       FIELD_OF(op::NotificationArgs, type), 0},
      {"notification type 5", &op::NotificationArgs::default_instance(), 1, 5, false,
       FIELD_OF(op::NotificationArgs, type), 0},
      {"notification type 998", &op::NotificationArgs::default_instance(), 1, 998, false,
       FIELD_OF(op::NotificationArgs, type), 0},
      {"sync field 8 = 3", &op::MirolinNotificationSyncArgs::default_instance(), 8, 3, false,
       FIELD_OF(op::MirolinNotificationSyncArgs, field_8), 0},
      {"reading progress field 8 = 5", &v4k::ReadingProgress::default_instance(), 8, 5, true,
       FIELD_OF(v4k::ReadingProgress, connection_reason), 0},
      {"reading progress field 8 = 6", &v4k::ReadingProgress::default_instance(), 8, 6, false,
       FIELD_OF(v4k::ReadingProgress, connection_reason), 0},
      {"reading progress field 4 = 4", &v4k::ReadingProgress::default_instance(), 4, 4, false,
       FIELD_OF(v4k::ReadingProgress, field_4), 0},
      {"storybooks field 1 = 3", &op::StorybooksPerformOperationArgs::default_instance(), 1, 3,
       false, FIELD_OF(op::StorybooksPerformOperationArgs, field_1), 0},
  };
  for (const EnumCase& c : kCases) {
    SCOPED_TRACE(c.what);
    // Each input holds a single field, so nothing can be reordered and the same bytes serve as the
    // expected output.
    const std::string wire = VarintField(c.field_number, c.value);
    std::unique_ptr<MessageLite> message = ParseAs(*c.prototype, wire);
    ASSERT_TRUE(message);
    EXPECT_EQ(c.has(*message), c.accepted);
    // An accepted value is read back as sent. A refused one leaves the getter at its default:
    // session field 12 sent as 6 reads 1, not 6 and not 0.
    EXPECT_EQ(c.get(*message), c.accepted ? c.value : c.reads);
    // This holds for accepted and refused values alike. Relaying a message therefore doesn't drop
    // an enum value that this build does not know.
    EXPECT_EQ(BytesToHex(message->SerializeAsString()), BytesToHex(wire));
    DecodeRawResult raw = DecodeRaw(message->SerializeAsString());
    ASSERT_TRUE(raw.ok) << raw.error;
    // The raw decoder knows no field types and prints varints as unsigned 64-bit numbers. The cast
    // turns -1 into 18446744073709551615 to match.
    EXPECT_EQ(raw.text, std::to_string(c.field_number) + ": " +
                            std::to_string(static_cast<uint64_t>(c.value)) + "\n");
  }

  // A packed run of the session's repeated enum keeps its valid elements in order.
  Session session;
  ASSERT_TRUE(session.ParseFromString(HexToBytes("22 03 03 14 07")));
  // The size is asserted, not just expected, because the indexed reads that follow need both
  // elements to exist.
  ASSERT_EQ(session.field_4_size(), 2);
  EXPECT_EQ(session.field_4(0), 3);
  EXPECT_EQ(session.field_4(1), 7);
  // The run held 3, 20 and 7. The refused 20 is stored as a field of its own, with tag 20 for
  // field 4 as a varint and then its value 14 in hex, so it no longer belongs to a packed run.
  EXPECT_EQ(BytesToHex(session.unknown_fields()), "20 14");
}

TEST(ActionSchemasTest, OneofsKeepTheLastMember) {
  // Each row feeds members of one oneof in a given order and names the member that must survive,
  // along with the exact bytes written afterwards.
  struct Case {
    const char* what;
    const MessageLite* prototype;
    const char* input;
    // Every oneof has its own case enum, so the callable converts the case to int and lets one
    // table hold them all. The generated constants in the rows convert to the same int.
    std::function<int(const MessageLite&)> member;
    int expected_member;
    const char* output;
  };
  // This helper and those after it downcast without a check, so each may be paired only with rows
  // whose prototype has the type it names.
  auto alarm = [](const MessageLite& m) {
    return static_cast<int>(static_cast<const params::Alarm&>(m).date_or_recurrence_case());
  };
  auto timer = [](const MessageLite& m) {
    return static_cast<int>(static_cast<const params::Timer&>(m).remaining_or_fire_time_case());
  };
  auto delayed = [](const MessageLite& m) {
    return static_cast<int>(static_cast<const core::DelayedAction&>(m).date_or_recurrence_case());
  };
  auto provider = [](const MessageLite& m) {
    return static_cast<int>(static_cast<const core::Provider&>(m).provider_info_case());
  };
  auto flag = [](const MessageLite& m) {
    return static_cast<int>(
        static_cast<const op::UpdateExperimentsArgs::ExperimentFlagValue&>(m).value_case());
  };
  auto display = [](const MessageLite& m) {
    return static_cast<int>(
        static_cast<const op::MirolinNotificationSyncArgs::NotificationDisplayInfo&>(m)
            .text_case());
  };
  auto storybooks = [](const MessageLite& m) {
    return static_cast<int>(
        static_cast<const op::StorybooksPerformOperationArgs&>(m).operation_case());
  };
  // A different member replaces the earlier one entirely: date then recurrence leaves just 22 02
  // 28 02. The same submessage member sent twice is merged, so 08 01 and 10 02 end up together in
  // 1A 04 08 01 10 02. Fields outside the oneof are kept and take their place by number, which is
  // why provider field 6 is written after member 3 but before member 7.
  const Case kCases[] = {
      {"alarm date then recurrence", &params::Alarm::default_instance(), "1A 02 08 01 22 02 28 02",
       alarm, params::Alarm::kRecurrence, "22 02 28 02"},
      {"alarm recurrence then date", &params::Alarm::default_instance(), "22 02 28 02 1A 02 08 01",
       alarm, params::Alarm::kDatePattern, "1A 02 08 01"},
      {"alarm date twice merges", &params::Alarm::default_instance(), "1A 02 08 01 1A 02 10 02",
       alarm, params::Alarm::kDatePattern, "1A 04 08 01 10 02"},
      {"timer fire time then remaining", &params::Timer::default_instance(), "28 05 20 04 32 01 78",
       timer, params::Timer::kRemainingDuration, "20 04 32 01 78"},
      {"timer remaining then fire time", &params::Timer::default_instance(), "32 01 78 20 04 28 05",
       timer, params::Timer::kFireTime, "28 05 32 01 78"},
      {"delayed action date then recurrence", &core::DelayedAction::default_instance(),
       "2A 02 08 01 32 02 28 02 3A 01 78", delayed, core::DelayedAction::kRecurrence,
       "32 02 28 02 3A 01 78"},
      {"delayed action recurrence then date, written between 4 and 7",
       &core::DelayedAction::default_instance(), "3A 01 78 32 02 28 02 22 02 08 07 2A 02 08 01",
       delayed, core::DelayedAction::kDatePattern, "22 02 08 07 2A 02 08 01 3A 01 78"},
      {"provider cloud then iOS", &core::Provider::default_instance(),
       "1A 03 0A 01 61 2A 03 0A 01 62", provider, core::Provider::kIosAppInfo, "2A 03 0A 01 62"},
      {"provider Talora twice merges", &core::Provider::default_instance(),
       "0A 03 0A 01 61 0A 02 10 05", provider, core::Provider::kTaloraAppInfo,
       "0A 05 0A 01 61 10 05"},
      {"provider field 6 after a member below 6", &core::Provider::default_instance(),
       "32 01 73 1A 03 0A 01 61", provider, core::Provider::kCloudProviderInfo,
       "1A 03 0A 01 61 32 01 73"},
      {"provider field 6 before member 7", &core::Provider::default_instance(),
       "3A 02 08 01 32 01 73", provider, core::Provider::kInternalProviderInfo,
       "32 01 73 3A 02 08 01"},
      {"flag value bool then string",
       &op::UpdateExperimentsArgs::ExperimentFlagValue::default_instance(), "08 01 1A 01 78", flag,
       op::UpdateExperimentsArgs::ExperimentFlagValue::kStringValue, "1A 01 78"},
      {"display info 3 then 4",
       &op::MirolinNotificationSyncArgs::NotificationDisplayInfo::default_instance(),
       "1A 01 61 22 01 62", display,
       op::MirolinNotificationSyncArgs::NotificationDisplayInfo::kField4, "22 01 62"},
      {"display info 4 then 3",
       &op::MirolinNotificationSyncArgs::NotificationDisplayInfo::default_instance(),
       "22 01 62 1A 01 61", display,
       op::MirolinNotificationSyncArgs::NotificationDisplayInfo::kField3, "1A 01 61"},
      {"storybooks start then update", &op::StorybooksPerformOperationArgs::default_instance(),
       "12 00 22 00", storybooks, op::StorybooksPerformOperationArgs::kUpdate, "22 00"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<MessageLite> message = ParseAs(*c.prototype, HexToBytes(c.input));
    ASSERT_TRUE(message);
    EXPECT_EQ(c.member(*message), c.expected_member);
    // The expected text goes through bytes and back so that both sides have the same spacing and
    // letter case, however the row was typed.
    EXPECT_EQ(BytesToHex(message->SerializeAsString()), BytesToHex(HexToBytes(c.output)));
  }

  // Merging case 7 into case 2 leaves case 7; field 6 is copied only when present.
  core::Provider target;
  // Gives the target a member that the merge has to remove, and field 6 a value that it has to
  // leave alone.
  target.mutable_glint_app_info()->set_field_1("g");
  target.set_field_6("keep");
  core::Provider source;
  source.mutable_internal_provider_info()->set_kind(
      core::InternalProviderInfo::INTERNAL_PROVIDER_KIND_1);
  // The source has a different member set, so the target drops its own and takes a copy. The
  // source lacks field 6, and an absent field is skipped in a merge instead of clearing the
  // target.
  target.MergeFrom(source);
  EXPECT_EQ(target.provider_info_case(), core::Provider::kInternalProviderInfo);
  EXPECT_EQ(target.internal_provider_info().kind(),
            core::InternalProviderInfo::INTERNAL_PROVIDER_KIND_1);
  EXPECT_EQ(target.field_6(), "keep");
  // Reading a member that is not the active one returns its default instance. The empty string
  // therefore shows that the old value is gone, and the read itself doesn't switch the oneof.
  EXPECT_EQ(target.glint_app_info().field_1(), "");

  // Setting one member through the accessors clears the other.
  op::MirolinNotificationSyncArgs::NotificationDisplayInfo info;
  info.set_field_4("b");
  // This order matters. Setting 4 and then 3 must leave 3, so the result can't be explained by the
  // higher field number winning.
  info.set_field_3("a");
  EXPECT_FALSE(info.has_field_4());
  EXPECT_EQ(BytesToHex(info.SerializeAsString()), "1A 01 61");

  // With no operation set all three tests are false.
  op::StorybooksPerformOperationArgs none;
  EXPECT_FALSE(none.has_start());
  EXPECT_FALSE(none.has_stop());
  EXPECT_FALSE(none.has_update());
  // The input holds stop (1A 00) and then start (12 00), both empty. An empty submessage still
  // selects its member, and the later one on the wire wins even though its field number is lower.
  std::unique_ptr<MessageLite> started =
      ParseAs(op::StorybooksPerformOperationArgs::default_instance(), HexToBytes("1A 00 12 00"));
  ASSERT_TRUE(started);
  // Refers into the parsed message, so it is valid only while the owning pointer above lives.
  const auto& args = static_cast<const op::StorybooksPerformOperationArgs&>(*started);
  EXPECT_TRUE(args.has_start());
  EXPECT_FALSE(args.has_stop());
  // Start was selected with no content, so its inner progress message is absent: choosing a member
  // and filling it are separate facts.
  EXPECT_FALSE(args.start().has_reading_progress());
}

TEST(ActionSchemasTest, DefaultsThatAreNotZero) {
  core::DelayedAction action;
  EXPECT_FALSE(action.has_enabled());
  EXPECT_TRUE(action.enabled());
  // Moves the field away from its default first, so that Clear has something to undo. Clearing has
  // to bring back true; resetting the storage to zero would leave actions reading as disabled.
  action.set_enabled(false);
  action.set_field_10(5);
  action.Clear();
  EXPECT_FALSE(action.has_enabled());
  EXPECT_TRUE(action.enabled());
  EXPECT_EQ(action.field_10(), 0u);
  // A default that is not zero is still not written. The receiver supplies it from its own copy of
  // the schema, so both ends have to agree on it.
  EXPECT_EQ(action.SerializeAsString(), "");

  params::MediaParams::MediaSession session;
  // Just field 5 is on the wire. Field 12 has to read its default of 1 without becoming present,
  // or the bytes written below would grow by its tag and value.
  ASSERT_TRUE(session.ParseFromString(HexToBytes("28 03")));
  EXPECT_FALSE(session.has_field_12());
  EXPECT_EQ(session.field_12(), params::MediaParams::MediaSession::SESSION_FIELD12_1);
  EXPECT_EQ(BytesToHex(session.SerializeAsString()), "28 03");

  op::FeedbackParam param;
  EXPECT_EQ(param.field_3(), op::FeedbackParam::FEEDBACK_PARAM_FIELD3_1);
  param.set_field_3(op::FeedbackParam::FEEDBACK_PARAM_FIELD3_2);
  // The field held 2 before this call. Afterwards it must be absent and read 1 again, which covers
  // Clear for an enum default as well as for a bool.
  param.Clear();
  EXPECT_FALSE(param.has_field_3());
  EXPECT_EQ(param.field_3(), op::FeedbackParam::FEEDBACK_PARAM_FIELD3_1);
  EXPECT_EQ(param.SerializeAsString(), "");

  api::Recurrence recurrence;
  // Reading the default leaves the message unchanged, so the next line still gets an empty
  // encoding.
  EXPECT_EQ(recurrence.field_5(), 1);
  EXPECT_EQ(recurrence.SerializeAsString(), "");

  op::NotificationArgs notification;
  // Type 5 is not a declared value. The parse succeeds, and code that switches on the type sees
  // the unspecified value instead of an unexpected number.
  ASSERT_TRUE(notification.ParseFromString(HexToBytes("08 05")));
  EXPECT_EQ(notification.type(), op::NotificationArgs::TYPE_UNSPECIFIED);
}

TEST(ActionSchemasTest, RepeatedFieldsMergeAndMaps) {
  // Merging alarm lists appends copies and overwrites the snooze length.
  params::AlarmParams target;
  target.add_alarms()->set_id("a");
  target.set_snooze_duration(5);
  params::AlarmParams source;
  source.add_alarms()->set_id("b");
  source.add_alarms()->set_id("c");
  source.set_snooze_duration(9);
  // Repeated fields append in order, giving a, b, c, while a singular field that is present in the
  // source overwrites, so 9 replaces 5.
  target.MergeFrom(source);
  // Changes the source after the merge. If the target shared the element instead of holding a
  // copy, its second alarm would now read "changed".
  source.mutable_alarms(0)->set_id("changed");
  ASSERT_EQ(target.alarms_size(), 3);
  EXPECT_EQ(target.alarms(0).id(), "a");
  EXPECT_EQ(target.alarms(1).id(), "b");
  EXPECT_EQ(target.alarms(2).id(), "c");
  EXPECT_EQ(target.snooze_duration(), 9);
  // An empty source has no snooze length to copy. Its getter would return a default, but a merge
  // looks at presence, so 9 stays.
  target.MergeFrom(params::AlarmParams());
  EXPECT_EQ(target.snooze_duration(), 9);

  // Recurrence merge appends days and overwrites field 5 only where present.
  api::Recurrence days;
  days.add_days_of_week(1);
  days.set_field_5(3);
  api::Recurrence more;
  more.add_days_of_week(1);
  more.add_days_of_week(4);
  // Creates the submessage in the source, so the merge also has to create it in the target, which
  // has none.
  more.mutable_field_6()->set_year(2024);
  days.MergeFrom(more);
  // The days become 1, 1, 4: a merge appends and does not remove duplicates. Field 5 stays 3,
  // since the source merely reads 1 without having it set. The year 2024 is 15 * 128 + 104,
  // encoded as E8 0F inside a three-byte field 6.
  EXPECT_EQ(BytesToHex(days.SerializeAsString()), "0A 03 01 01 04 28 03 32 03 08 E8 0F");

  // Ids only in fields 1 and 2 leave setting_ids empty.
  op::GetDeviceSettingsArgs ids;
  ASSERT_TRUE(ids.ParseFromString(HexToBytes("0A 01 61 12 01 62")));
  EXPECT_EQ(ids.setting_ids_size(), 0);

  // Setting reports: a repeated key keeps the later entry, one without a value reads
  // the default report.
  op::GetDeviceSettingsResult result;
  // Each map entry is a small message with the key in field 1 and the value in field 2. The key k
  // comes first with 10 01, an answer, then with 38 01, an availability. The key m has no value at
  // all.
  ASSERT_TRUE(result.ParseFromString(
      HexToBytes("1A 07 0A 01 6B 12 02 10 01 1A 07 0A 01 6B 12 02 38 01 1A 03 0A 01 6D")));
  ASSERT_EQ(result.setting_infos_size(), 2);
  // The second entry replaced the first as a whole. Had the two values been merged like ordinary
  // submessages, the answer would still be present next to the availability.
  EXPECT_FALSE(result.setting_infos().at("k").has_answer());
  EXPECT_EQ(result.setting_infos().at("k").availability(),
            op::GetDeviceSettingsResult::SettingInfo::AVAILABILITY_NO);
  // A missing value becomes an empty report stored under the key, so the key exists and a lookup
  // succeeds, with nothing inside to write.
  EXPECT_EQ(result.setting_infos().at("m").ByteSizeLong(), 0u);
  // Deterministic output sorts the keys.
  op::GetDeviceSettingsResult sorted;
  (*sorted.mutable_setting_infos())["z"].set_answer(true);
  (*sorted.mutable_setting_infos())["a"].set_answer(false);
  // The keys were inserted as z and then a, and must come out as a and then z. Ordinary
  // serialization promises no order for map entries, so bytes can be pinned only in the
  // deterministic form. Each entry is seven bytes: three for the key, four for its value.
  ExpectWire(
      SerializeDeterministic(sorted), "1A 07 0A 01 61 12 02 10 00 1A 07 0A 01 7A 12 02 10 01",
      "3 {\n  1: \"a\"\n  2 {\n    2: 0\n  }\n}\n3 {\n  1: \"z\"\n  2 {\n    2: 1\n  }\n}\n");

  op::UpdateExperimentsArgs experiments;
  // The entry f has a key and no value. The entry g holds one value message in which the integer
  // member appears twice, as 7 and then 8.
  ASSERT_TRUE(
      experiments.ParseFromString(HexToBytes("12 03 0A 01 66 12 09 0A 01 67 12 04 10 07 10 08")));
  ASSERT_EQ(experiments.experiment_flags_size(), 2);
  // The flag is present in the map although no member of its value is set. Code that reads flags
  // has to handle this state apart from a missing key.
  EXPECT_EQ(experiments.experiment_flags().at("f").value_case(),
            op::UpdateExperimentsArgs::ExperimentFlagValue::VALUE_NOT_SET);
  // Within a single value message the last occurrence of a scalar wins, so 7 is gone.
  EXPECT_EQ(experiments.experiment_flags().at("g").int64_value(), 8);

  // Duplicate notification ids are kept.
  params::NotificationParams notifications;
  ASSERT_TRUE(notifications.ParseFromString(HexToBytes("0A 01 61 0A 01 61")));
  // The field is a plain list and not a set, so code that counts or cancels notifications may meet
  // the same id twice.
  EXPECT_EQ(notifications.notification_ids_size(), 2);
  EXPECT_EQ(BytesToHex(notifications.SerializeAsString()), "0A 01 61 0A 01 61");
}

// Builds a nested chain of setting reports through field 6, |depth| levels deep.
std::string NestedSettingInfo(int depth) {
  // The innermost report is an answer of true. A depth of 0 returns just these two bytes.
  std::string bytes = HexToBytes("10 01");
  // Wraps from the inside out, because each level's length prefix must cover all the bytes within
  // it. Working on bytes in a loop also builds chains too deep for the parser, without creating
  // nested message objects here.
  for (int i = 0; i < depth; ++i)
    bytes = LengthDelimitedField(6, bytes);
  return bytes;
}

TEST(ActionSchemasTest, SelfNestedSettingInfo) {
  op::GetDeviceSettingsResult::SettingInfo info;
  // Each mutable call creates the level it names, so this makes two nested reports and sets the
  // answer on the inner one.
  info.mutable_nested()->mutable_nested()->set_answer(true);
  info.mutable_nested()->set_availability(
      op::GetDeviceSettingsResult::SettingInfo::AVAILABILITY_YES);
  const std::string bytes = info.SerializeAsString();
  // The middle report is 32 02 10 01 followed by 38 03, six bytes, and the outer one wraps it as
  // 32 06. Field 6 precedes field 7 in the middle report, although the availability was set last.
  EXPECT_EQ(BytesToHex(bytes), "32 06 32 02 10 01 38 03");
  op::GetDeviceSettingsResult::SettingInfo parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  EXPECT_TRUE(parsed.nested().nested().answer());
  EXPECT_EQ(parsed.SerializeAsString(), bytes);

  // Within the runtime's nesting limit the chain parses; far past it parsing fails
  // without exhausting the stack.
  EXPECT_TRUE(parsed.ParseFromString(NestedSettingInfo(90)));
  // The parser counts nesting levels and gives up at its limit, 100 by default in protobuf, so
  // 5000 levels end in a plain false. Parsing clears the message first, so nothing may be assumed
  // about the earlier contents of this object afterwards.
  EXPECT_FALSE(parsed.ParseFromString(NestedSettingInfo(5000)));
}

TEST(ActionSchemasTest, PlayMediaArgsSurviveAParseAndSerializeCycle) {
  op::PlayMediaArgs args;
  args.mutable_device_id()->set_libvocari_id("dev");
  args.mutable_device_id()->set_field_10("x");
  args.set_field_3(true);
  // An explicit false beside the true above, so that the cycle has to keep presence as well as the
  // value.
  args.set_field_4(false);
  args.set_field_5(-7);
  // Needs more than 32 bits, so a field or a copy narrowed to int would lose it. The LL suffix is
  // required too: shifting a 32-bit int by 40 is undefined.
  args.set_field_6(1LL << 40);
  // Two items with the same content, so the cycle covers repetition, and the check on the second
  // shows that the nested data is complete past the first element.
  for (int i = 0; i < 2; ++i) {
    op::PlayMediaArgs::MediaItem* item = args.add_media_item();
    // The playlist is JSON carried as an ordinary string. Protobuf does not look inside it, so it
    // has to come back byte for byte.
    item->set_playlist_json(R"({"data":[{"url":"https://example.test/a.mp3"}],"startIndex":0})");
    item->mutable_provider()->mutable_cloud_provider_info()->set_field_2("cloud");
    // Field 6 of the provider lies outside its oneof and can therefore stand beside the cloud
    // member set just before.
    item->mutable_provider()->set_field_6("six");
    core::MediaItemMetadata* metadata = item->mutable_metadata();
    metadata->set_title("Title");
    metadata->set_field_2("artist");
    metadata->set_field_5(3);
    // 19 is accepted for this field while 20 is refused, so this value is stored as a known enum
    // and not among the unknown fields.
    metadata->set_field_6(core::MediaItemMetadata::METADATA_FIELD6_19);
    metadata->set_field_15(-1);
    // The image is filled by parsing, since no setter could create its unregistered range field.
    // Parsing replaces whatever the image held, and the extra bytes land in its unknown fields.
    ASSERT_TRUE(metadata->mutable_image()->ParseFromString(HexToBytes("0A 01 75 18 01") +
                                                           HexToBytes(kImageRangeField)));
    item->set_field_4(42);
    item->add_field_5("a");
    item->add_field_5("b");
    item->add_field_6("c");
    item->mutable_field_7()->set_type_name("vocari.api.params.HoldParams");
    // The payload is stored as raw bytes next to the name of its type. Nothing in this test
    // decodes it, so it comes back as the same two bytes.
    item->mutable_field_7()->set_value(HexToBytes("08 01"));
    item->set_field_8("eight");
    item->set_field_9(op::PlayMediaArgs::MediaItem::MEDIA_ITEM_FIELD9_2);
  }
  // The first encoding is the reference. Comparing bytes after the cycle covers every field set
  // above without listing the getters one by one.
  const std::string bytes = args.SerializeAsString();
  op::PlayMediaArgs parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  EXPECT_TRUE(parsed.IsInitialized());
  EXPECT_EQ(parsed.media_item_size(), 2);
  EXPECT_EQ(parsed.SerializeAsString(), bytes);
  // The unknown field sits three levels down, in item, metadata and image. Unknown bytes belong to
  // the message in which they were found, so they must be on the image and not be lifted to an
  // outer level.
  EXPECT_EQ(BytesToHex(parsed.media_item(1).metadata().image().unknown_fields()), kImageRangeField);
  // The raw decoder works without the schema, so this is a second opinion that the bytes are well
  // formed and not merely readable by the code that wrote them.
  DecodeRawResult raw = DecodeRaw(bytes);
  EXPECT_TRUE(raw.ok) << raw.error;
}

}  // namespace
}  // namespace vocari
