// Wire behaviour of the client-log message family: the event, its client
// description and upload batch, the per-product extension oneof, the library's own
// payload and the voice-call telemetry records. The bytes pinned here are what
// protobuf 3.21 lite writes; each pinned form is also read by the independent
// `protoc --decode_raw`.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "communication/telvo/voice_call/proto/call_log.pb.h"
#include "communication/telvo/voice_call/proto/client_log.pb.h"
#include "communication/telvo/voice_call/proto/endpoint.pb.h"
#include "communication/telvo/voice_call/proto/media_log.pb.h"
#include "communication/telvo/voice_call/proto/network_event.pb.h"
#include "communication/telvo/voice_call/proto/network_id.pb.h"
#include "communication/telvo/voice_call/proto/registration_log.pb.h"
#include "communication/telvo/voice_call/proto/sip_log.pb.h"
#include "internal/vocari/monitoring/proto/libvocari_extension.pb.h"
#include "shared/proto/testing/schema_checks.h"
#include "shared/proto/testing/schema_test_util.h"
#include "wireless/talora/bazari/tallylog/proto/clientanalytics.pb.h"
#include "wireless/talora/bazari/tallylog/proto/log_event_extension.pb.h"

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
using schema_testing::TypeCase;
using schema_testing::Varint;
using schema_testing::VarintField;

namespace tl = wireless_talora_bazari_tallylog;
namespace logs = vocari_client::logs;

// Number of the payload extension on LogEvent, used here to build input by hand. With the
// length-delimited wire type its tag is (66566376 << 3) | 2 = 532531010, written as the five bytes
// C2 8E F7 FD 01 that the ordering test below expects.
constexpr int kPayloadExtension = 66566376;

// A field of any wire type: the tag, then |rest| as given.
std::string Field(int number, int wire_type, const std::string& rest) {
  // The number is widened before the shift so that large extension numbers cannot overflow int.
  // Nothing is added between tag and rest, so a length-delimited caller would have to supply its
  // own length. Field(1000, 1, eight bytes) gives the tag 8001, that is C1 3E, and then the eight
  // bytes.
  return Varint((static_cast<uint64_t>(number) << 3) | wire_type) + rest;
}

// Parses |bytes| into a fresh message of type T, expecting success.
template <typename T>
T MustParse(const std::string& bytes) {
  T message;
  // EXPECT is needed here because the ASSERT macros work only in functions returning void. After a
  // failed parse the caller therefore still gets the partly filled message and runs on, so its
  // later checks may fail too; the hex dump names the input that caused it.
  EXPECT_TRUE(message.ParseFromString(bytes)) << BytesToHex(bytes);
  return message;
}

// Pairs the type's shared default instance with its full proto name. The name is built by joining
// the prefix literal to the spelled type name, so the prefix must be a string literal ending in a
// dot. It is given apart from the C++ namespace because tl and logs are only local aliases.
#define TYPE(ns, T, prefix) \
  { &ns::T::default_instance(), prefix #T }
#define TL(T) TYPE(tl, T, "wireless_talora_bazari_tallylog.")
#define LOGS(T) TYPE(logs, T, "vocari_client.logs.")
#define MERLUNE(T) TYPE(merlune, T, "merlune.")
#define RINGWARD(T) TYPE(ringward, T, "ringward.")

// One row per message type, used by the checks that apply to all types alike. ClientInfo appears
// twice, once from tl and once from merlune; only the prefix tells the two names apart.
std::vector<TypeCase> AllTypes() {
  return {
      TL(LogEventKeyValues), TL(ActiveExperiments), TL(LogEvent),
      TL(NetworkConnectionInfo), TL(ExperimentIds), TL(TaloraDeviceType),
      TL(TaloraClientInfo), TL(BrowserInfo), TL(DesktopClientInfo),
      TL(MacClientInfo), TL(IosClientInfo), TL(TormalineClientInfo),
      TL(BazariCeClientInfo), TL(VrClientInfo), TL(JsClientInfo),
      TL(MerluneClientInfo), TL(CindralClientInfo), TL(OrvaneHearthClientInfo),
      TL(ClientInfo), TL(AppUsage1pLogEvent), TL(LogRequest), TL(DeviceStatus),
      TL(ExternalTimestamp), TL(CollectForDebug), TL(LogEventExtension),
      LOGS(LibvocariExtension), LOGS(InputTriggeredDetail),
      LOGS(RenderingFinishedDetail), LOGS(ClientErrorDetail),
      LOGS(EnrollmentFetcherDetail), LOGS(SpeakerIdEnrollmentDetail),
      MERLUNE(ClientInfo), MERLUNE(ClientDeviceEvent), RINGWARD(CallEvent),
      RINGWARD(Endpoint), RINGWARD(IceCandidatePairStats), RINGWARD(MediaStats),
      RINGWARD(MediaEvent), RINGWARD(NetworkEvent), RINGWARD(NetworkAddress),
      RINGWARD(RegistrationEvent), RINGWARD(SipMessageLogEntry),
  };
}

TEST(TallylogSchemasTest, EveryTypeHasItsNameRoundTripsEmptyAndRefusesBadInput) {
  const std::vector<TypeCase> types = AllTypes();
  // 25 + 6 + 2 + 9 rows from the four namespaces. A type added to the list must be counted here as
  // well, and a row dropped by accident stops the test before the shared checks run on a shorter
  // list.
  ASSERT_EQ(types.size(), 42u);
  ExpectFullTypeNames(types);
  ExpectEmptyMessagesRoundTrip(types);
  ExpectMalformedInputRefused(types);
}

TEST(TallylogSchemasTest, LogEventDefaultIntervalIsWrittenOnlyWhenSet) {
  tl::LogEvent event;
  // Reading an unset field gives the declared default without making the field present, so the
  // message still serializes to nothing.
  EXPECT_EQ(event.field_15(), 180000);
  EXPECT_EQ(event.SerializeAsString(), "");
  event.set_field_15(180000);
  // Setting the default value explicitly does make the field present, so it is written. The field
  // is zigzag encoded: 180000 goes out as 2 * 180000 = 360000, whose varint is C0 FC 15, and a raw
  // decode shows the doubled number.
  ExpectWire(event.SerializeAsString(), "78 C0 FC 15", "15: 360000\n");

  // A value other than the default is stored first, so that Clear has something to undo: it must
  // bring back 180000, not zero, and drop the presence bit.
  event.set_field_15(7);
  event.Clear();
  EXPECT_FALSE(event.has_field_15());
  EXPECT_EQ(event.field_15(), 180000);
  EXPECT_EQ(event.SerializeAsString(), "");
}

TEST(TallylogSchemasTest, LogEventExtensions) {
  // The payload extension with the varint wire type is not the payload.
  const std::string varint_payload = VarintField(kPayloadExtension, 5);
  // The number matches the extension but the wire type does not, so the parser keeps the whole
  // field as unknown bytes instead of failing, and writes it back unchanged.
  tl::LogEvent wrong_type = MustParse<tl::LogEvent>(varint_payload);
  EXPECT_FALSE(wrong_type.HasExtension(tl::log_event_extension));
  EXPECT_EQ(wrong_type.unknown_fields(), varint_payload);
  EXPECT_EQ(wrong_type.SerializeAsString(), varint_payload);

  // A scalar extension sent twice keeps the second value.
  tl::LogEvent twice = MustParse<tl::LogEvent>(VarintField(76334546, 1) +
                                               VarintField(76334546, 2));
  EXPECT_EQ(twice.GetExtension(tl::extension_76334546), 2);

  // Known fields up to 26, then the extensions by number, then the unknown bytes.
  tl::LogEvent event = MustParse<tl::LogEvent>(VarintField(500, 1));
  // The setters run out of numeric order on purpose, and field 500 was parsed before any of them.
  // The output must still be 1, 26, 66566376, 195171442 and then the unknown 500 (A0 1F 01), which
  // shows that neither call order nor arrival order matters.
  event.SetExtension(tl::extension_195171442, 5);
  // An empty string that has been set counts as present, so the payload is two bytes long, 12 00,
  // rather than empty.
  event.MutableExtension(tl::log_event_extension)->set_field_2("");
  event.set_field_26("z");
  event.set_field_1(1);
  EXPECT_EQ(BytesToHex(event.SerializeAsString()),
            "08 01 D2 01 01 7A C2 8E F7 FD 01 02 12 00 90 C7 C2 E8 05 05 A0 1F 01");
}

TEST(TallylogSchemasTest, UnknownFieldsAreKeptAndWrittenLast) {
  // Each row pairs a field the type knows with one it must not accept, either because the number
  // is not a field of the type or because the wire type is wrong for it. LogRequest 1000 comes in
  // four wire types since the parser has to measure each of them differently to keep its bytes.
  const struct {
    const char* what;
    const MessageLite* prototype;
    std::string known;
    std::string unknown;
  } kCases[] = {
      {"LogEvent field 5", &tl::LogEvent::default_instance(), VarintField(1, 1),
       LengthDelimitedField(5, "x")},
      {"LogEvent field 500", &tl::LogEvent::default_instance(), VarintField(1, 1),
       VarintField(500, 1)},
      {"LogRequest 1000 varint", &tl::LogRequest::default_instance(),
       VarintField(4, 1), VarintField(1000, 1)},
      {"LogRequest 1000 fixed64", &tl::LogRequest::default_instance(),
       VarintField(4, 1), Field(1000, 1, std::string(8, '\x01'))},
      {"LogRequest 1000 bytes", &tl::LogRequest::default_instance(),
       VarintField(4, 1), LengthDelimitedField(1000, "ab")},
      {"LogRequest 1000 fixed32", &tl::LogRequest::default_instance(),
       VarintField(4, 1), Field(1000, 5, std::string(4, '\x02'))},
      {"TaloraClientInfo 21 after 31", &tl::TaloraClientInfo::default_instance(),
       LengthDelimitedField(31, "a"), VarintField(21, 1)},
      {"BazariCeClientInfo 2", &tl::BazariCeClientInfo::default_instance(),
       LengthDelimitedField(1, "a"), LengthDelimitedField(2, "b")},
      {"merlune.ClientInfo 1", &merlune::ClientInfo::default_instance(),
       LengthDelimitedField(2, "a"), LengthDelimitedField(1, "b")},
      {"MediaEvent 1", &ringward::MediaEvent::default_instance(),
       LengthDelimitedField(2, "a"), VarintField(1, 4)},
      {"MediaStats 12 as varint", &ringward::MediaStats::default_instance(),
       VarintField(1, 1), VarintField(12, 3)},
      {"LogEventExtension 12 as varint", &tl::LogEventExtension::default_instance(),
       LengthDelimitedField(2, ""), VarintField(12, 1)},
      {"LogEventExtension 1", &tl::LogEventExtension::default_instance(),
       LengthDelimitedField(2, ""), LengthDelimitedField(1, "")},
      {"LogEventExtension 24", &tl::LogEventExtension::default_instance(),
       LengthDelimitedField(2, ""), LengthDelimitedField(24, "")},
      {"LogEventExtension 581", &tl::LogEventExtension::default_instance(),
       LengthDelimitedField(2, ""), LengthDelimitedField(581, "")},
      {"LogEventExtension 710", &tl::LogEventExtension::default_instance(),
       LengthDelimitedField(2, ""), LengthDelimitedField(710, "")},
  };
  for (const auto& c : kCases) {
    // The unknown field goes in first and must come out last. With the known field first, a parser
    // that merely kept the input order would pass as well.
    std::unique_ptr<MessageLite> parsed = ParseAs(*c.prototype, c.unknown + c.known);
    ASSERT_TRUE(parsed) << c.what;
    EXPECT_EQ(BytesToHex(parsed->SerializeAsString()), BytesToHex(c.known + c.unknown))
        << c.what;
  }

  // Field 12 exists in both types but is not a varint. The mismatched input must not mark the
  // field as present, and in LogEventExtension it must not take the oneof away from field 2, which
  // was parsed just before.
  ringward::MediaStats stats = MustParse<ringward::MediaStats>(VarintField(12, 3));
  EXPECT_FALSE(stats.has_field_12());
  tl::LogEventExtension extension =
      MustParse<tl::LogEventExtension>(LengthDelimitedField(2, "") + VarintField(12, 1));
  EXPECT_EQ(extension.payload_case(), tl::LogEventExtension::kField2);
}

TEST(TallylogSchemasTest, RefusedEnumValuesStayUnknown) {
  using Has = std::function<bool(const MessageLite&)>;
  // Turns each lambda into the common std::function type that the table stores. The lite runtime
  // has no reflection, so a row has to bring its own typed presence check.
  auto has = [](auto accessor) -> Has { return accessor; };
  // Rows marked accepted guard the edge of a value set next to a refused neighbour: 9 against 10
  // for JsClientInfo, 5 against 6 for VrClientInfo. NetworkConnectionInfo takes 100 but not 20, so
  // its set has a gap and a plain range check would not do.
  const struct {
    const char* what;
    const MessageLite* prototype;
    int field;
    int64_t value;
    Has has_field;
    bool accepted;
    std::string known;
  } kCases[] = {
      {"LogRequest 9", &tl::LogRequest::default_instance(), 9, 5,
       has([](const MessageLite& m) {
         // The downcast is valid only because the message was parsed from this row's own
         // prototype. The type in the cast and the prototype must be changed together, here and in
         // the other rows.
         return static_cast<const tl::LogRequest&>(m).has_field_9();
       }),
       false, VarintField(4, 1)},
      {"LogRequest 10", &tl::LogRequest::default_instance(), 10, 6,
       has([](const MessageLite& m) {
         return static_cast<const tl::LogRequest&>(m).has_field_10();
       }),
       false, VarintField(4, 1)},
      {"DeviceStatus 3", &tl::DeviceStatus::default_instance(), 3, 3,
       has([](const MessageLite& m) {
         return static_cast<const tl::DeviceStatus&>(m).has_field_3();
       }),
       false, VarintField(1, 1)},
      {"LogEvent 19", &tl::LogEvent::default_instance(), 19, 3,
       has([](const MessageLite& m) {
         // The known part includes an extension, so this row also shows that a refused value is
         // written after the extensions and not merely after the ordinary fields.
         return static_cast<const tl::LogEvent&>(m).has_field_19();
       }),
       false, VarintField(1, 1) + VarintField(76334546, 1)},
      {"LogEvent 19 as ten bytes", &tl::LogEvent::default_instance(), 19, -1,
       has([](const MessageLite& m) {
         // A negative enum value travels as a ten-byte varint. All ten bytes must survive among
         // the unknown fields; cutting the value to 32 bits and encoding it again would change the
         // output.
         return static_cast<const tl::LogEvent&>(m).has_field_19();
       }),
       false, VarintField(1, 1) + VarintField(76334546, 1)},
      {"ClientInfo 1", &tl::ClientInfo::default_instance(), 1, 18,
       has([](const MessageLite& m) {
         return static_cast<const tl::ClientInfo&>(m).has_field_1();
       }),
       false, LengthDelimitedField(16, "")},
      {"JsClientInfo 6 = 9", &tl::JsClientInfo::default_instance(), 6, 9,
       has([](const MessageLite& m) {
         return static_cast<const tl::JsClientInfo&>(m).has_field_6();
       }),
       true, ""},
      {"JsClientInfo 6 = 10", &tl::JsClientInfo::default_instance(), 6, 10,
       has([](const MessageLite& m) {
         return static_cast<const tl::JsClientInfo&>(m).has_field_6();
       }),
       false, LengthDelimitedField(7, "a")},
      {"VrClientInfo 1 = 5", &tl::VrClientInfo::default_instance(), 1, 5,
       has([](const MessageLite& m) {
         return static_cast<const tl::VrClientInfo&>(m).has_field_1();
       }),
       true, ""},
      {"VrClientInfo 1 = 6", &tl::VrClientInfo::default_instance(), 1, 6,
       has([](const MessageLite& m) {
         return static_cast<const tl::VrClientInfo&>(m).has_field_1();
       }),
       false, LengthDelimitedField(2, "a")},
      {"NetworkConnectionInfo 2 = 100", &tl::NetworkConnectionInfo::default_instance(),
       2, 100,
       has([](const MessageLite& m) {
         return static_cast<const tl::NetworkConnectionInfo&>(m).has_field_2();
       }),
       true, ""},
      {"NetworkConnectionInfo 2 = 20", &tl::NetworkConnectionInfo::default_instance(),
       2, 20,
       has([](const MessageLite& m) {
         return static_cast<const tl::NetworkConnectionInfo&>(m).has_field_2();
       }),
       false, VarintField(1, 3)},
      {"InputTriggeredDetail 1", &logs::InputTriggeredDetail::default_instance(), 1, 8,
       has([](const MessageLite& m) {
         return static_cast<const logs::InputTriggeredDetail&>(m).has_field_1();
       }),
       false, ""},
      {"RenderingFinishedDetail 1", &logs::RenderingFinishedDetail::default_instance(),
       1, 4,
       has([](const MessageLite& m) {
         return static_cast<const logs::RenderingFinishedDetail&>(m).has_field_1();
       }),
       false, ""},
      {"ClientErrorDetail 1", &logs::ClientErrorDetail::default_instance(), 1, 7,
       has([](const MessageLite& m) {
         return static_cast<const logs::ClientErrorDetail&>(m).has_field_1();
       }),
       false, VarintField(2, 4)},
      {"EnrollmentFetcherDetail 1", &logs::EnrollmentFetcherDetail::default_instance(),
       1, 5,
       has([](const MessageLite& m) {
         return static_cast<const logs::EnrollmentFetcherDetail&>(m).has_field_1();
       }),
       false, VarintField(3, 1)},
      {"CallEvent 3", &ringward::CallEvent::default_instance(), 3, 3,
       has([](const MessageLite& m) {
         return static_cast<const ringward::CallEvent&>(m).has_field_3();
       }),
       false, LengthDelimitedField(1, "a")},
      {"SipMessageLogEntry 3 = 0", &ringward::SipMessageLogEntry::default_instance(), 3,
       0,
       has([](const MessageLite& m) {
         // Zero gets no special treatment: it is refused like any other value outside the set.
         // That fits the field's default of 1, which a later test pins.
         return static_cast<const ringward::SipMessageLogEntry&>(m).has_field_3();
       }),
       false, VarintField(5, 2)},
  };
  for (const auto& c : kCases) {
    // The enum field is placed ahead of the known one. A refused value therefore has to move
    // behind it in the output, while an accepted value is written as an ordinary field; the
    // accepted rows have an empty known part, so their output equals their input.
    const std::string value_field = VarintField(c.field, c.value);
    std::unique_ptr<MessageLite> parsed = ParseAs(*c.prototype, value_field + c.known);
    ASSERT_TRUE(parsed) << c.what;
    EXPECT_EQ(c.has_field(*parsed), c.accepted) << c.what;
    const std::string expected =
        c.accepted ? value_field + c.known : c.known + value_field;
    EXPECT_EQ(BytesToHex(parsed->SerializeAsString()), BytesToHex(expected)) << c.what;
  }
}

TEST(TallylogSchemasTest, LogEventPackedRepeatedInputIsWrittenUnpacked) {
  // A2 01 is field 20 as length-delimited, followed by a length of 3 and the values 1, 2, 3. The
  // parser takes this packed form, but the writer repeats the varint tag A0 01 before each
  // element, so six bytes become nine.
  tl::LogEvent event = MustParse<tl::LogEvent>(HexToBytes("A2 01 03 01 02 03"));
  ASSERT_EQ(event.field_20_size(), 3);
  EXPECT_EQ(BytesToHex(event.SerializeAsString()), "A0 01 01 A0 01 02 A0 01 03");

  // The same holds for three lists in one message: the packed tags 1A, 22 and 2A (fields 3, 4 and
  // 5) come back as 18, 20 and 28, once per element.
  tl::ActiveExperiments experiments = MustParse<tl::ActiveExperiments>(
      HexToBytes("1A 02 01 02 22 01 05 2A 02 07 08"));
  EXPECT_EQ(experiments.field_3_size(), 2);
  EXPECT_EQ(experiments.field_4_size(), 1);
  EXPECT_EQ(experiments.field_5_size(), 2);
  EXPECT_EQ(BytesToHex(experiments.SerializeAsString()), "18 01 18 02 20 05 28 07 28 08");
}

TEST(TallylogSchemasTest, LogEventSwapMovesExtensionAndUnknownBytes) {
  // The message gets one item of each kind of storage before the swap: an unknown field, a plain
  // field and an extension. The extension's member 577 is left empty, since asking for it as
  // mutable is enough to make it present.
  tl::LogEvent filled = MustParse<tl::LogEvent>(VarintField(500, 1));
  filled.set_field_11(8);
  filled.MutableExtension(tl::log_event_extension)->mutable_field_577();
  const std::string before = filled.SerializeAsString();

  tl::LogEvent empty;
  // Swap has to exchange the extensions and the unknown bytes along with the plain fields. Both
  // sides are checked, so a swap that only copied, or left something behind, would fail.
  filled.Swap(&empty);
  EXPECT_EQ(filled.SerializeAsString(), "");
  EXPECT_FALSE(filled.HasExtension(tl::log_event_extension));
  EXPECT_TRUE(filled.unknown_fields().empty());
  EXPECT_TRUE(empty.HasExtension(tl::log_event_extension));
  EXPECT_EQ(empty.SerializeAsString(), before);
}

TEST(TallylogSchemasTest, LogEventCutShortKeepsWhatWasRead) {
  tl::LogEvent event;
  // Field 2 claims five bytes but only one follows, so the parse fails. Field 1 was already stored
  // and is not rolled back: after a false return the message holds whatever was read up to that
  // point.
  EXPECT_FALSE(event.ParseFromString(VarintField(1, 5) + HexToBytes("12 05 61")));
  EXPECT_EQ(event.field_1(), 5);
}

TEST(TallylogSchemasTest, NetworkConnectionInfo) {
  tl::NetworkConnectionInfo info;
  // The default is -1, so an unset field does not read as zero. When set, it is sign-extended to
  // 64 bits and takes ten varint bytes, which a raw decode prints as 2^64 - 1.
  EXPECT_EQ(info.field_1(), tl::NetworkConnectionInfo::NETWORK_CONNECTION_INFO_FIELD1_MINUS_1);
  info.set_field_1(tl::NetworkConnectionInfo::NETWORK_CONNECTION_INFO_FIELD1_MINUS_1);
  ExpectWire(info.SerializeAsString(), "08 FF FF FF FF FF FF FF FF FF 01",
             "1: 18446744073709551615\n");
}

TEST(TallylogSchemasTest, ClientInfo) {
  tl::ClientInfo kind_only;
  kind_only.set_field_1(tl::ClientInfo::CLIENT_INFO_FIELD1_13);
  ExpectWire(kind_only.SerializeAsString(), "08 0D", "1: 13\n");

  // The event logger's description: the kind, then the library's own platform
  // description under the two-byte tag of field 16.
  tl::ClientInfo logger;
  logger.set_field_1(tl::ClientInfo::CLIENT_INFO_FIELD1_13);
  logger.mutable_field_16()->set_field_1("vocari-speaker");
  logger.mutable_field_16()->set_field_2("1.2.3");
  // 82 01 is the tag (16 << 3) | 2 = 130, which needs two bytes. The length 17 is 23 in decimal: 2
  // + 14 for the name and 2 + 5 for the version.
  ExpectWire(logger.SerializeAsString(),
             "08 0D 82 01 17 0A 0E 76 6F 63 61 72 69 2D 73 70 65 61 6B 65 72 12 05 31 2E "
             "32 2E 33",
             "1: 13\n16 {\n  1: \"vocari-speaker\"\n  2: \"1.2.3\"\n}\n");

  // Platform descriptions are independent.
  tl::ClientInfo both = logger;
  // Fields 2 and 16 are not members of a oneof, so setting one must leave the other in place, also
  // after a round trip.
  both.mutable_field_2()->set_field_1(1);
  tl::ClientInfo reread = MustParse<tl::ClientInfo>(both.SerializeAsString());
  EXPECT_TRUE(reread.has_field_2());
  EXPECT_TRUE(reread.has_field_16());

  // A copy clears the target first.
  tl::ClientInfo target;
  // Field 9 is not set in the source. CopyFrom must remove it, whereas MergeFrom would have kept
  // it.
  target.mutable_field_9()->set_field_1("browser");
  target.CopyFrom(logger);
  EXPECT_FALSE(target.has_field_9());
  EXPECT_EQ(target.SerializeAsString(), logger.SerializeAsString());
}

TEST(TallylogSchemasTest, LogRequestAsTheUploadBuildsIt) {
  tl::LogRequest fresh;
  // The unset source field reads as -1 yet is not written, so a request whose source was never set
  // goes out without field 2.
  EXPECT_EQ(fresh.field_2(), tl::LogRequest::LOG_REQUEST_FIELD2_MINUS_1);
  EXPECT_EQ(fresh.SerializeAsString(), "");

  tl::LogEvent first;
  first.set_field_11(1);
  tl::LogEvent second;
  second.set_field_11(11);
  second.set_field_18("e");

  tl::LogRequest request;
  request.mutable_field_1()->set_field_1(tl::ClientInfo::CLIENT_INFO_FIELD1_13);
  request.set_field_2(tl::LogRequest::LOG_REQUEST_FIELD2_603);
  // Swapping into the newly added element hands the event over without copying it and leaves the
  // local one empty, which the checks below confirm. Anything still needed from the event must be
  // read before this step.
  request.add_field_3()->Swap(&first);
  request.add_field_3()->Swap(&second);
  request.set_field_4(1234);
  request.set_field_7("cookie");
  EXPECT_EQ(first.SerializeAsString(), "");
  EXPECT_EQ(second.SerializeAsString(), "");
  // Field 2 holds 603 as DB 04 and field 4 holds 1234 as D2 09. The two events follow each other
  // under the same tag 1A in the order they were added, with lengths 2 and 6.
  ExpectWire(request.SerializeAsString(),
             "0A 02 08 0D 10 DB 04 1A 02 58 01 1A 06 58 0B 92 01 01 65 20 D2 09 3A 06 63 6F "
             "6F 6B 69 65",
             "1 {\n  1: 13\n}\n2: 603\n3 {\n  11: 1\n}\n3 {\n  11: 11\n  18: \"e\"\n}\n"
             "4: 1234\n7: \"cookie\"\n");

  // Clear must restore the default of -1 rather than zero, so that a reused request looks like a
  // fresh one.
  request.Clear();
  EXPECT_EQ(request.field_2(), tl::LogRequest::LOG_REQUEST_FIELD2_MINUS_1);
  EXPECT_EQ(request.SerializeAsString(), "");
}

// Counted against the stated set (every value from -1 to 849 but seven gaps), not
// against the generator's table.
TEST(TallylogSchemasTest, LogSourceValues) {
  const int kGaps[] = {258, 298, 324, 435, 542, 592, 620};
  int stored = 0;
  // The loop goes one past the last value, so 850 is tested as refused along with the gaps. From
  // -1 to 849 there are 851 values, and without the seven gaps 844 remain, the total checked at
  // the end.
  for (int n = -1; n <= 850; ++n) {
    const std::string input = VarintField(2, n);
    tl::LogRequest request = MustParse<tl::LogRequest>(input);
    bool gap = n == 850;
    for (int g : kGaps) gap = gap || n == g;
    EXPECT_EQ(request.has_field_2(), !gap) << n;
    if (request.has_field_2()) {
      ++stored;
      EXPECT_EQ(request.field_2(), n);
      EXPECT_TRUE(request.unknown_fields().empty()) << n;
    } else {
      EXPECT_EQ(request.unknown_fields(), input) << n;
    }
    // Accepted or refused, the value is written back byte for byte, so a source number this build
    // does not know still passes through unchanged.
    EXPECT_EQ(request.SerializeAsString(), input) << n;
  }
  EXPECT_EQ(stored, 844);
  // One tag byte plus ten for the sign-extended -1.
  EXPECT_EQ(VarintField(2, -1).size(), 11u);
}

// Counted against the member list as stated, not against the generator's table.
TEST(TallylogSchemasTest, ExtensionMemberNumbers) {
  int members = 0;
  int separate = 0;
  int unknown = 0;
  std::vector<int> unknown_numbers;
  // An empty length-delimited field is valid input for a string member and for a message member
  // alike, so one form of input can probe all numbers. Each number lands in exactly one of three
  // groups, and 363 + 1 + 346 = 710.
  for (int n = 1; n <= 710; ++n) {
    tl::LogEventExtension extension =
        MustParse<tl::LogEventExtension>(LengthDelimitedField(n, ""));
    if (extension.payload_case() != tl::LogEventExtension::PAYLOAD_NOT_SET) {
      EXPECT_EQ(static_cast<int>(extension.payload_case()), n);
      EXPECT_TRUE(extension.unknown_fields().empty()) << n;
      ++members;
    } else if (extension.has_field_333()) {
      EXPECT_EQ(n, 333);
      ++separate;
    } else {
      EXPECT_EQ(extension.unknown_fields(), LengthDelimitedField(n, "")) << n;
      unknown_numbers.push_back(n);
      ++unknown;
    }
  }
  EXPECT_EQ(members, 363);
  EXPECT_EQ(separate, 1);
  EXPECT_EQ(unknown, 346);
  // The totals alone would not notice one number being swapped for another, so these are pinned by
  // name as unknown.
  const int kNamedUnknown[] = {1, 24, 25, 32, 33, 38, 332, 336, 337, 338, 339,
                               581, 583, 600, 611, 682, 710};
  for (int n : kNamedUnknown) {
    EXPECT_NE(std::find(unknown_numbers.begin(), unknown_numbers.end(), n),
              unknown_numbers.end())
        << n;
  }
  tl::LogEventExtension call = MustParse<tl::LogEventExtension>(
      LengthDelimitedField(564, ""));
  EXPECT_TRUE(call.has_field_564());
  tl::LogEventExtension library = MustParse<tl::LogEventExtension>(
      LengthDelimitedField(577, ""));
  EXPECT_TRUE(library.has_field_577());
}

TEST(TallylogSchemasTest, ExtensionSeparateFieldOrder) {
  tl::LogEventExtension low;
  low.set_field_2("");
  ExpectWire(low.SerializeAsString(), "12 00", "2: \"\"\n");
  // Setting 333 does not clear member 2, because it is not part of the oneof. It is still written
  // in number order: after 2 here, and before 709 below although it is set later there.
  low.set_field_333("");
  ExpectWire(low.SerializeAsString(), "12 00 EA 14 00", "2: \"\"\n333: \"\"\n");

  tl::LogEventExtension high;
  high.set_field_709("");
  high.set_field_333("");
  ExpectWire(high.SerializeAsString(), "EA 14 00 AA 2C 00", "333: \"\"\n709: \"\"\n");

  high.Clear();
  EXPECT_EQ(high.SerializeAsString(), "");
}

TEST(TallylogSchemasTest, ExtensionOneofAndMerge) {
  // A later member replaces an earlier one whole; its bytes are not kept.
  tl::LogEventExtension replaced = MustParse<tl::LogEventExtension>(
      LengthDelimitedField(7, "old") + LengthDelimitedField(577, VarintField(3, 1)));
  // Switching members discards the old string entirely. It must not turn up among the unknown
  // bytes, or it would be written out again.
  EXPECT_EQ(replaced.payload_case(), tl::LogEventExtension::kField577);
  EXPECT_TRUE(replaced.unknown_fields().empty());
  EXPECT_EQ(replaced.SerializeAsString(), LengthDelimitedField(577, VarintField(3, 1)));

  // The same message member twice merges.
  tl::LogEventExtension merged = MustParse<tl::LogEventExtension>(
      LengthDelimitedField(577, VarintField(3, 1)) +
      LengthDelimitedField(577, LengthDelimitedField(1, "a")));
  // Both values survive only if the second occurrence is merged into the existing message;
  // replacing it would lose field 3.
  EXPECT_EQ(merged.field_577().field_3(), 1);
  EXPECT_EQ(merged.field_577().field_1(), "a");

  // A member message that ends before its stated length fails the whole parse.
  tl::LogEventExtension broken;
  // Member 577 states three bytes, and inside them field 1 claims five with only one left. The
  // error in the nested message has to reach the outer parse.
  EXPECT_FALSE(broken.ParseFromString(HexToBytes("8A 24 03 0A 05 61")));

  // The library payload: the last detail wins, the same detail merges.
  logs::LibvocariExtension payload = MustParse<logs::LibvocariExtension>(
      LengthDelimitedField(4, VarintField(1, 1)) +
      LengthDelimitedField(6, VarintField(1, 2)) +
      LengthDelimitedField(6, VarintField(2, 9)));
  EXPECT_EQ(payload.detail_case(), logs::LibvocariExtension::kField6);
  EXPECT_EQ(payload.field_6().field_1(), 2);
  EXPECT_EQ(payload.field_6().field_2(), 9);

  logs::LibvocariExtension set_twice;
  set_twice.mutable_field_4()->set_field_1(
      logs::InputTriggeredDetail::INPUT_TRIGGERED_DETAIL_FIELD1_1);
  // Asking for a mutable member already switches the oneof, even when nothing is set in it, and
  // the detail in field 4 is lost.
  set_twice.mutable_field_6();
  EXPECT_EQ(set_twice.detail_case(), logs::LibvocariExtension::kField6);
  EXPECT_FALSE(set_twice.has_field_4());

  // Copying into the library member, as the event logger does.
  tl::LogEventExtension target;
  // The member is filled with another field first, so that the copy has to replace old content
  // instead of landing in an empty message.
  target.mutable_field_577()->mutable_field_5();
  target.mutable_field_577()->CopyFrom(payload);
  EXPECT_EQ(target.field_577().SerializeAsString(), payload.SerializeAsString());
}

TEST(TallylogSchemasTest, LibraryPayloadForms) {
  logs::LibvocariExtension empty;
  EXPECT_EQ(empty.SerializeAsString(), "");

  logs::SpeakerIdEnrollmentDetail detail;
  // Field 4 is a plain signed varint, so -1 takes ten bytes. With zigzag coding, as in LogEvent's
  // field 15, it would be the single byte 01.
  detail.set_field_4(-1);
  ExpectWire(detail.SerializeAsString(), "20 FF FF FF FF FF FF FF FF FF 01",
             "4: 18446744073709551615\n");
}

TEST(TallylogSchemasTest, SipEntryDefaultsToOne) {
  ringward::SipMessageLogEntry entry;
  // Unset reads as 1 and writes nothing, while an explicit 1 is written as 18 01. Value 2 is
  // stored before Clear so that the return to 1 can be seen.
  EXPECT_EQ(entry.field_3(), ringward::SipMessageLogEntry::SIP_MESSAGE_LOG_ENTRY_FIELD3_1);
  EXPECT_EQ(entry.SerializeAsString(), "");
  entry.set_field_3(ringward::SipMessageLogEntry::SIP_MESSAGE_LOG_ENTRY_FIELD3_1);
  ExpectWire(entry.SerializeAsString(), "18 01", "3: 1\n");
  entry.set_field_3(ringward::SipMessageLogEntry::SIP_MESSAGE_LOG_ENTRY_FIELD3_2);
  entry.Clear();
  EXPECT_FALSE(entry.has_field_3());
  EXPECT_EQ(entry.field_3(), ringward::SipMessageLogEntry::SIP_MESSAGE_LOG_ENTRY_FIELD3_1);
}

TEST(TallylogSchemasTest, VoiceCallOneofsAndLists) {
  // The two calls fill different fields of the same member, so a merge can be told from a
  // replacement: merged, both "a" and "b" are present.
  const std::string call_a = LengthDelimitedField(3, LengthDelimitedField(1, "a"));
  const std::string call_b = LengthDelimitedField(3, LengthDelimitedField(2, "b"));
  const std::string media = LengthDelimitedField(4, LengthDelimitedField(2, "m"));

  merlune::ClientDeviceEvent call_then_media =
      MustParse<merlune::ClientDeviceEvent>(call_a + media);
  // The media record replaces the call that came before it, and the call's bytes are gone from the
  // output.
  EXPECT_EQ(call_then_media.record_case(), merlune::ClientDeviceEvent::kField4);
  EXPECT_EQ(call_then_media.SerializeAsString(), media);

  merlune::ClientDeviceEvent two_calls =
      MustParse<merlune::ClientDeviceEvent>(call_a + call_b);
  EXPECT_EQ(two_calls.field_3().field_1(), "a");
  EXPECT_EQ(two_calls.field_3().field_2(), "b");

  merlune::ClientDeviceEvent target = MustParse<merlune::ClientDeviceEvent>(call_a);
  merlune::ClientDeviceEvent network;
  network.mutable_field_7()->set_field_3(1);
  // MergeFrom follows the same oneof rule as parsing: the source has field 7 set, so the target
  // gives up its field 3.
  target.MergeFrom(network);
  EXPECT_EQ(target.record_case(), merlune::ClientDeviceEvent::kField7);
  EXPECT_FALSE(target.has_field_3());

  ringward::Endpoint endpoint = MustParse<ringward::Endpoint>(
      LengthDelimitedField(1, "x") + LengthDelimitedField(2, "y"));
  EXPECT_EQ(BytesToHex(endpoint.SerializeAsString()),
            BytesToHex(LengthDelimitedField(2, "y")));

  // Lists keep their order; a merge appends.
  const std::string pair_1 = LengthDelimitedField(37, VarintField(1, 1));
  const std::string pair_2 = LengthDelimitedField(37, VarintField(1, 2));
  const std::string stats_1 = LengthDelimitedField(3, VarintField(1, 1) + pair_1 + pair_2);
  const std::string stats_2 = LengthDelimitedField(3, VarintField(1, 2));
  ringward::MediaEvent media_event =
      MustParse<ringward::MediaEvent>(stats_1 + stats_2);
  // Field 3 is a list here, so two occurrences give two elements. In ClientDeviceEvent above, two
  // occurrences of field 3 were merged into one message.
  ASSERT_EQ(media_event.field_3_size(), 2);
  EXPECT_EQ(media_event.field_3(0).field_37(1).field_1(), 2);
  EXPECT_EQ(media_event.SerializeAsString(), stats_1 + stats_2);
  // Merging appends the incoming element at the end, even though it equals the first one: the size
  // goes from 2 to 3, and index 2 holds the new copy.
  media_event.MergeFrom(MustParse<ringward::MediaEvent>(stats_1));
  ASSERT_EQ(media_event.field_3_size(), 3);
  EXPECT_EQ(media_event.field_3(2).field_1(), 1);
}

}  // namespace
}  // namespace vocari
