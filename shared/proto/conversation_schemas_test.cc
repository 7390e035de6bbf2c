// Wire behaviour of the conversation schemas as the lite runtime generates them:
// type names, closed enums, oneofs, maps, unknown fields, pinned bytes and malformed
// input.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "shared/proto/basic_block.pb.h"
#include "shared/proto/client_execution_params.pb.h"
#include "shared/proto/client_input.pb.h"
#include "shared/proto/client_op.pb.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/conversation_params.pb.h"
#include "shared/proto/execution_plan.pb.h"
#include "shared/proto/legacy_request_params.pb.h"
#include "shared/proto/lite_wrappers.pb.h"
#include "shared/proto/preset_input.pb.h"
#include "shared/proto/protobuf.pb.h"
#include "shared/proto/request_logging_params.pb.h"
#include "shared/proto/request_params_util.h"
#include "shared/proto/response_code.pb.h"
#include "shared/proto/speech.pb.h"
#include "shared/proto/synchronous_playback_input.pb.h"
#include "shared/proto/testing/schema_test_util.h"
#include "shared/proto/text.pb.h"
#include "shared/proto/text_input.pb.h"
#include "shared/proto/tts_args.pb.h"
#include "shared/proto/user_profile_params.pb.h"
#include "shared/proto/vocari_async_event.pb.h"

namespace vocari {
namespace {

using google::protobuf::MessageLite;
using schema_testing::BytesToHex;
using schema_testing::DecodeRaw;
using schema_testing::HexToBytes;

// Ties each generated class to its full proto name. The name is more than a label: the legacy
// packed row of PinnedBytes shows one such name, vocari.api.params.LegacyRequestParams, written
// into the bytes beside its payload, so renaming that message or its package changes what goes
// out.
TEST(ConversationSchemasTest, TypeNames) {
  struct Case {
    const MessageLite& message;
    const char* name;
  } cases[] = {
      {api::Protobuf::default_instance(), "vocari.api.Protobuf"},
      {api::ProtobufMapEntry::default_instance(), "vocari.api.ProtobufMapEntry"},
      {api::ConversationParams::default_instance(), "vocari.api.ConversationParams"},
      {api::ConversationDelta::default_instance(), "vocari.api.ConversationDelta"},
      {api::Interaction::default_instance(), "vocari.api.Interaction"},
      {api::ClientInteraction::default_instance(), "vocari.api.ClientInteraction"},
      {api::VocariInteraction::default_instance(), "vocari.api.VocariInteraction"},
      {api::ResponseForInvalidRequest::default_instance(),
       "vocari.api.ResponseForInvalidRequest"},
      {api::WhatsNext::default_instance(), "vocari.api.WhatsNext"},
      {api::Program::default_instance(), "vocari.api.Program"},
      {api::JwnLibrary::default_instance(), "vocari.api.JwnLibrary"},
      {api::JwnLibrariesDelta::default_instance(), "vocari.api.JwnLibrariesDelta"},
      {api::Conversation::default_instance(), "vocari.api.Conversation"},
      {api::ClientOp::default_instance(), "vocari.api.ClientOp"},
      {api::ClientOp::Args::default_instance(), "vocari.api.ClientOp.Args"},
      {api::ClientOpResult::default_instance(), "vocari.api.ClientOpResult"},
      {api::ClientOpResult::Results::default_instance(), "vocari.api.ClientOpResult.Results"},
      {api::ResponseCode::default_instance(), "vocari.api.ResponseCode"},
      {api::ClientInput::default_instance(), "vocari.api.ClientInput"},
      {api::RecognizedSpeech::default_instance(), "vocari.api.RecognizedSpeech"},
      {api::SpeechInput::default_instance(), "vocari.api.SpeechInput"},
      {api::SpeechOutput::default_instance(), "vocari.api.SpeechOutput"},
      {api::TextInput::default_instance(), "vocari.api.TextInput"},
      {api::client_input::TextInputParam::default_instance(),
       "vocari.api.client_input.TextInputParam"},
      {api::client_input::PresetInput::default_instance(), "vocari.api.client_input.PresetInput"},
      {api::client_input::SynchronousPlaybackResultParam::default_instance(),
       "vocari.api.client_input.SynchronousPlaybackResultParam"},
      {api::execution::ExecutionPlan::default_instance(), "vocari.api.execution.ExecutionPlan"},
      {api::execution::ExecInstruction::default_instance(),
       "vocari.api.execution.ExecInstruction"},
      {api::execution::BasicBlock::default_instance(), "vocari.api.execution.BasicBlock"},
      {api::params::ClientExecutionParams::default_instance(),
       "vocari.api.params.ClientExecutionParams"},
      {api::params::RequestLoggingParams::default_instance(),
       "vocari.api.params.RequestLoggingParams"},
      {api::params::LegacyRequestParams::default_instance(),
       "vocari.api.params.LegacyRequestParams"},
      {api::params::UserProfileParams::default_instance(), "vocari.api.params.UserProfileParams"},
      {api::client_op::SpeechOutputArgs::default_instance(),
       "vocari.api.client_op.SpeechOutputArgs"},
      {api::client_op::SynchronousPlaybackArgs::default_instance(),
       "vocari.api.client_op.SynchronousPlaybackArgs"},
      {api::core_types::VocariAsyncEvent::default_instance(),
       "vocari.api.core_types.VocariAsyncEvent"},
      // The library's wrappers keep the library's own names.
      {google::protobuf::Int32Value::default_instance(), "google.protobuf.Int32Value"},
      {google::protobuf::StringValue::default_instance(), "google.protobuf.StringValue"},
  };
  // The array takes its size from its rows, so a row dropped by mistake would otherwise go
  // unnoticed. Adding a message means adding its row and raising this count: 36 vocari messages
  // plus the 2 library wrappers.
  EXPECT_EQ(std::size(cases), 38u);
  for (const Case& c : cases) EXPECT_EQ(c.message.GetTypeName(), c.name);
}

// One closed-enum value read from the wire: stored, or refused and kept unknown.
struct EnumCase {
  std::string what;
  std::string hex;
  bool stored;
  // Rows test different message classes, so the class is hidden inside this closure and the table
  // can hold one plain row type.
  std::function<void(const std::string& bytes, bool stored)> check;
};

// |Has| is the message's presence accessor of the enum field.
template <typename Message>
EnumCase Enum(const char* what, const char* hex, bool stored, bool (Message::*has)() const) {
  // Message is deduced from the accessor: &api::ResponseCode::has_code makes the closure parse an
  // api::ResponseCode. The accessor is captured by value because the closure is called after Enum
  // has returned; the closure's own stored parameter is filled from the row by the loop in
  // ClosedEnums.
  return {what, hex, stored, [has](const std::string& bytes, bool stored) {
            Message message;
            // An undeclared enum number is no parse error, so refused rows must get past this line
            // too. On failure ASSERT leaves just this closure, and the loop goes on with the next
            // row.
            ASSERT_TRUE(message.ParseFromString(bytes));
            EXPECT_EQ((message.*has)(), stored);
            // The lite runtime keeps unknown fields as raw bytes, tag included. The input is a
            // single field, so a refused 08 12 must show up here as the whole input, and a stored
            // value must leave nothing.
            EXPECT_EQ(message.unknown_fields(), stored ? "" : bytes);
            // Either way the value goes out again as it came in.
            EXPECT_EQ(BytesToHex(message.SerializeAsString()), BytesToHex(bytes));
          }};
}

// Rows sit at the edges of the declared numbers, so a value added or removed there shows up here.
// Inside code, 17 and 20 are declared while 18 and 19 between them are not, so a plain range check
// would give the wrong answer.
TEST(ConversationSchemasTest, ClosedEnums) {
  using api::client_input::PresetInput;
  using api::client_input::SynchronousPlaybackResultParam;
  using api::client_op::SynchronousPlaybackArgs;
  using api::params::LegacyRequestParams;
  using api::params::RequestLoggingParams;
  const EnumCase cases[] = {
      Enum("code 17", "08 11", true, &api::ResponseCode::has_code),
      Enum("code 20", "08 14", true, &api::ResponseCode::has_code),
      Enum("code 18", "08 12", false, &api::ResponseCode::has_code),
      Enum("code 19", "08 13", false, &api::ResponseCode::has_code),
      Enum("code 21", "08 15", false, &api::ResponseCode::has_code),
      Enum("code -1", "08 FF FF FF FF FF FF FF FF FF 01", false, &api::ResponseCode::has_code),
      Enum("kind_4 2", "20 02", true, &api::ClientOp::has_kind_4),
      Enum("kind_4 3", "20 03", false, &api::ClientOp::has_kind_4),
      Enum("reason 3", "08 03", true, &api::ResponseForInvalidRequest::has_reason),
      Enum("reason 4", "08 04", false, &api::ResponseForInvalidRequest::has_reason),
      Enum("kind_3 2", "18 02", true, &PresetInput::has_kind_3),
      Enum("kind_3 3", "18 03", false, &PresetInput::has_kind_3),
      Enum("outcome 3", "18 03", true, &SynchronousPlaybackResultParam::has_outcome),
      Enum("outcome 4", "18 04", false, &SynchronousPlaybackResultParam::has_outcome),
      Enum("request_reason 9", "10 09", true, &RequestLoggingParams::has_request_reason),
      Enum("request_reason 10", "10 0A", false, &RequestLoggingParams::has_request_reason),
      Enum("legacy_client 40", "28 28", true, &LegacyRequestParams::has_legacy_client),
      Enum("legacy_client 41", "28 29", false, &LegacyRequestParams::has_legacy_client),
      Enum("legacy_client 42", "28 2A", true, &LegacyRequestParams::has_legacy_client),
      Enum("legacy_client 91", "28 5B", true, &LegacyRequestParams::has_legacy_client),
      Enum("legacy_client 92", "28 5C", false, &LegacyRequestParams::has_legacy_client),
      Enum("strategy 2", "20 02", true, &SynchronousPlaybackArgs::has_late_playback_strategy),
      Enum("strategy 3", "20 03", false, &SynchronousPlaybackArgs::has_late_playback_strategy),
      Enum("opcode 4", "08 04", true, &api::execution::ExecInstruction::has_opcode),
      Enum("opcode 5", "08 05", false, &api::execution::ExecInstruction::has_opcode),
  };
  for (const EnumCase& c : cases) {
    SCOPED_TRACE(c.what);
    c.check(HexToBytes(c.hex), c.stored);
  }
}

TEST(ConversationSchemasTest, RefusedValueLeavesTheFieldAsItWas) {
  // 20 is stored; a later 18 goes to the unknown fields and leaves 20 in place.
  api::ResponseCode code;
  // 08 14 is code 20, 12 01 6D is message "m", 08 12 is code 18. The output repeats the 18 after
  // the known fields, so a reader whose enum declares 18 ends with 18, just as it would from the
  // input.
  ASSERT_TRUE(code.ParseFromString(HexToBytes("08 14 12 01 6D 08 12")));
  EXPECT_EQ(code.code(), api::ResponseCode::CODE_20);
  EXPECT_EQ(code.message(), "m");
  EXPECT_EQ(BytesToHex(code.SerializeAsString()), "08 14 12 01 6D 08 12");
}

// The serializer writes known fields by ascending number and then appends the stored unknown bytes
// in the order they arrived. In the last row, fields 2 and 4 come first on input, yet field 5
// leads the output and 2 and 4 follow it unchanged.
TEST(ConversationSchemasTest, UnknownFieldsGoOutAfterTheKnownOnes) {
  struct Case {
    const char* what;
    std::unique_ptr<MessageLite> message;
    const char* in;
    const char* out;
  };
  Case cases[] = {
      // Field 2 of a client interaction does not exist.
      {"client interaction field 2", std::make_unique<api::ClientInteraction>(),
       "12 01 78 3A 01 61", "3A 01 61 12 01 78"},
      {"speech input field 2", std::make_unique<api::SpeechInput>(), "12 01 78 1A 01 61",
       "1A 01 61 12 01 78"},
      {"client input field 9", std::make_unique<api::ClientInput>(), "48 01 1A 01 74",
       "1A 01 74 48 01"},
      {"program fields 1 to 5", std::make_unique<api::Program>(), "08 01 32 02 08 07",
       "32 02 08 07 08 01"},
      {"legacy params fields 2 and 4", std::make_unique<api::params::LegacyRequestParams>(),
       "12 01 61 20 01 28 4B", "28 4B 12 01 61 20 01"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.message->ParseFromString(HexToBytes(c.in)));
    EXPECT_EQ(BytesToHex(c.message->SerializeAsString()), c.out);
  }
}

TEST(ConversationSchemasTest, OneofKeepsTheLastMember) {
  api::Interaction interaction;
  // 1A 00 is field 3 and 22 00 is field 4, both empty messages. Parsing the second clears the
  // first, which is dropped for good and does not move to the unknown fields, so the output holds
  // 22 00 alone.
  ASSERT_TRUE(interaction.ParseFromString(HexToBytes("1A 00 22 00")));
  EXPECT_EQ(interaction.side_case(), api::Interaction::kVocariInteraction);
  EXPECT_FALSE(interaction.has_client_interaction());
  EXPECT_EQ(BytesToHex(interaction.SerializeAsString()), "22 00");

  // Merging a message that holds the other member replaces it.
  api::Interaction client;
  client.mutable_client_interaction()->mutable_client_input()->set_input_name("a.B");
  interaction.MergeFrom(client);
  EXPECT_EQ(interaction.side_case(), api::Interaction::kClientInteraction);

  api::ClientInteraction input;
  // Fields 5, 3 and 1 in falling order. In the bytes above the last member also had the highest
  // number; here it has the lowest, which shows that position on the wire decides and not the
  // field number.
  ASSERT_TRUE(input.ParseFromString(HexToBytes("2A 00 1A 00 0A 00")));
  EXPECT_EQ(input.input_case(), api::ClientInteraction::kSpeechInput);
}

TEST(ConversationSchemasTest, RepeatedMapKeyKeepsTheLaterValue) {
  // ClientInput params: "k" -> {type "a"}, then "k" -> {type "b"}.
  api::ClientInput input;
  // A map travels as repeated entry messages with the key in field 1 and the value in field 2.
  // Here 12 08 opens an 8-byte entry of ClientInput field 2: 0A 01 6B is the key "k" and 12 03 0A
  // 01 61 the value.
  ASSERT_TRUE(input.ParseFromString(
      HexToBytes("12 08 0A 01 6B 12 03 0A 01 61  12 08 0A 01 6B 12 03 0A 01 62")));
  // Both entries must fold into one key. at() below aborts the process when the key is absent, so
  // an empty map has to stop the test here.
  ASSERT_EQ(input.params_size(), 1);
  EXPECT_EQ(input.params().at("k").type_name(), "b");

  // ConversationDelta keyed_whats_next: "k" -> {flag_1}, then "k" -> {number_4 5}.
  api::ConversationDelta delta;
  ASSERT_TRUE(delta.ParseFromString(
      HexToBytes("3A 07 0A 01 6B 12 02 08 01  3A 07 0A 01 6B 12 02 20 05")));
  ASSERT_EQ(delta.keyed_whats_next_size(), 1);
  // flag_1 came with the first entry alone. Its absence shows that the later value replaces the
  // earlier one whole; a field-by-field merge would have kept it.
  EXPECT_FALSE(delta.keyed_whats_next().at("k").has_flag_1());
  EXPECT_EQ(delta.keyed_whats_next().at("k").number_4(), 5);

  // LegacyRequestParams headers: "k" -> "a", then "k" -> "b".
  api::params::LegacyRequestParams legacy;
  ASSERT_TRUE(legacy.ParseFromString(
      HexToBytes("1A 06 0A 01 6B 12 01 61  1A 06 0A 01 6B 12 01 62")));
  ASSERT_EQ(legacy.headers_size(), 1);
  EXPECT_EQ(legacy.headers().at("k"), "b");
}

TEST(ConversationSchemasTest, DeterministicMapOutputIsSorted) {
  api::ClientInput input;
  for (const char* key : {"b", "c", "a"}) (*input.mutable_params())[key];
  // Map iteration order is otherwise unspecified, so several entries can be pinned just through
  // the deterministic form. The keys went in as b, c, a, and operator[] gave each an empty value,
  // written as 12 00.
  EXPECT_EQ(BytesToHex(schema_testing::SerializeDeterministic(input)),
            "12 05 0A 01 61 12 00 12 05 0A 01 62 12 00 12 05 0A 01 63 12 00");
}

TEST(ConversationSchemasTest, RepeatedIntsAreWrittenUnpacked) {
  api::execution::ExecInstruction instruction;
  // 12 02 01 02 is field 2 in packed form, one length and two varints. The parser takes either
  // form for a repeated number, but the output uses the declared one: a tag 10 before each value.
  ASSERT_TRUE(instruction.ParseFromString(HexToBytes("08 01 12 02 01 02")));
  ASSERT_EQ(instruction.block_ids_size(), 2);
  EXPECT_EQ(instruction.block_ids(0), 1);
  EXPECT_EQ(instruction.block_ids(1), 2);
  EXPECT_EQ(BytesToHex(instruction.SerializeAsString()), "08 01 10 01 10 02");

  api::execution::BasicBlock block;
  ASSERT_TRUE(block.ParseFromString(HexToBytes("08 01 22 02 09 11 20 19")));
  EXPECT_EQ(BytesToHex(block.SerializeAsString()), "08 01 20 09 20 11 20 19");
}

// Pinned bytes, read back by protoc's schema-less decoder as a second opinion.
TEST(ConversationSchemasTest, PinnedBytes) {
  api::client_input::PresetInput preset;
  preset.set_preset("x");

  api::client_input::SynchronousPlaybackResultParam playback;
  playback.set_playback_id("p");
  playback.set_start_offset_ms(-1);
  playback.set_outcome(api::client_input::SynchronousPlaybackResultParam::NOT_SYNCHRONIZED);

  api::ConversationParams logging_list;
  AddRequestLoggingParams("", 0, &logging_list);
  api::ConversationParams legacy_list;
  // The helper turns the client name into legacy_client 75 (28 4B), writes HOTWORD as field 1 and
  // files the last text under the User-Agent header.
  ASSERT_TRUE(AddLegacyRequestParams("PELMO_ZEPHROS", "HOTWORD", "x", &legacy_list));
  ASSERT_EQ(logging_list.entries_size(), 1);
  ASSERT_EQ(legacy_list.entries_size(), 1);
  // The entry's value is a typed wrapper, type name in field 1 and serialized payload in field 2;
  // the second value() takes that payload.
  const std::string legacy_bytes = legacy_list.entries(0).value().value();

  google::protobuf::Int32Value zero;
  google::protobuf::Int32Value five;
  five.set_value(5);
  google::protobuf::StringValue text;
  text.set_value("default");

  // These 28 bytes are used on their own and nested in the packed row. The lengths around them
  // follow: 28 is 1C, the typed value is 2 + 37 + 2 + 28 = 69 or 45, and the entry is 2 + 26 + 2 +
  // 69 = 99 or 63. A payload of another size means recomputing all three.
  const std::string kLegacyHex =
      "0A 07 48 4F 54 57 4F 52 44 1A 0F 0A 0A 55 73 65 72 2D 41 67 65 6E 74 12 01 78 28 4B";
  struct Case {
    const char* what;
    std::string bytes;
    std::string hex;
    // The decoder has to guess what a length-delimited field holds: it prints a nested block when
    // the bytes parse as a message, and a quoted string otherwise.
    std::string decoded;
  } cases[] = {
      {"preset", preset.SerializeAsString(), "12 01 78", "2: \"x\"\n"},
      {"playback result", playback.SerializeAsString(),
       "0A 01 70 10 FF FF FF FF FF FF FF FF FF 01 18 00",
       "1: \"p\"\n2: 18446744073709551615\n3: 0\n"},
      {"request logging", logging_list.entries(0).value().value(),
       "0A 09 52 45 41 4C 5F 55 53 45 52 10 01", "1: \"REAL_USER\"\n2: 1\n"},
      {"legacy", legacy_bytes, kLegacyHex,
       "1: \"HOTWORD\"\n3 {\n  1: \"User-Agent\"\n  2: \"x\"\n}\n5: 75\n"},
      {"legacy packed", legacy_list.SerializeAsString(),
       "0A 63 0A 1A " + BytesToHex("vcri.legacy.request.params") + " 12 45 0A 25 " +
           BytesToHex("vocari.api.params.LegacyRequestParams") + " 12 1C " + kLegacyHex,
       "1 {\n  1: \"vcri.legacy.request.params\"\n  2 {\n"
       "    1: \"vocari.api.params.LegacyRequestParams\"\n    2 {\n"
       "      1: \"HOTWORD\"\n      3 {\n        1: \"User-Agent\"\n        2: \"x\"\n"
       "      }\n      5: 75\n    }\n  }\n}\n"},
      // The wrappers follow the library's proto3 form: zero is not written.
      {"int32 wrapper 0", zero.SerializeAsString(), "", ""},
      {"int32 wrapper 5", five.SerializeAsString(), "08 05", "1: 5\n"},
      {"string wrapper", text.SerializeAsString(), "0A 07 64 65 66 61 75 6C 74",
       "1: \"default\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(BytesToHex(c.bytes), c.hex);
    schema_testing::DecodeRawResult raw = DecodeRaw(c.bytes);
    ASSERT_TRUE(raw.ok) << raw.error;
    EXPECT_EQ(raw.text, c.decoded);
  }
}

TEST(ConversationSchemasTest, MalformedInputFailsToParse) {
  const char* const kBad[] = {
      "0A 05 61",                             // Length past the end.
      "0A",                                   // Tag without its length.
      "08 80",                                // Varint cut short.
      "08 FF FF FF FF FF FF FF FF FF FF 01",  // Eleven-byte varint.
      "0B",                                   // Group start without an end.
      "0F",                                   // Wire type 7.
  };
  // Each bad input is built on field 1, but a message need not declare that field with the same
  // type: unknown fields are also read to their end, so a cut length or varint fails there too.
  // One object can serve the whole list because ParseFromString clears it first.
  std::vector<std::unique_ptr<MessageLite>> messages;
  messages.push_back(std::make_unique<api::ConversationDelta>());
  messages.push_back(std::make_unique<api::Interaction>());
  messages.push_back(std::make_unique<api::ClientInput>());
  messages.push_back(std::make_unique<api::ConversationParams>());
  messages.push_back(std::make_unique<api::ClientOp>());
  messages.push_back(std::make_unique<api::execution::ExecutionPlan>());
  messages.push_back(std::make_unique<api::params::LegacyRequestParams>());
  messages.push_back(std::make_unique<api::core_types::VocariAsyncEvent>());
  for (const auto& message : messages) {
    for (const char* hex : kBad) {
      EXPECT_FALSE(message->ParseFromString(HexToBytes(hex)))
          << message->GetTypeName() << " took " << hex;
    }
  }
  // A nested length that runs past its parent fails the whole delta.
  api::ConversationDelta delta;
  // Field 3 holds the 3 bytes 0A 05 61, whose inner length asks for 5 bytes with one left. The
  // parent's length is the limit, even if more input followed.
  EXPECT_FALSE(delta.ParseFromString(HexToBytes("1A 03 0A 05 61")));
  // A malformed typed value inside a list fails the whole list.
  api::ConversationParams list;
  EXPECT_FALSE(list.ParseFromString(HexToBytes("0A 06 12 04 0A 05 61 62")));
  // A map value that does not parse fails the whole input.
  api::ClientInput input;
  // The key parses as "k"; the 2-byte value 0A 05 announces 5 bytes and has none.
  EXPECT_FALSE(input.ParseFromString(HexToBytes("12 07 0A 01 6B 12 02 0A 05")));
}

// Interaction -> VocariInteraction -> WhatsNext -> Program -> Interaction ..., as raw
// bytes so that any depth can be built.
std::string NestedInteraction(int cycles) {
  // Seven bits per byte, lowest group first, with the high bit set while more follow: 300 becomes
  // AC 02. The do-while makes zero come out as one byte instead of none.
  auto varint = [](uint64_t value) {
    std::string out;
    do {
      uint8_t byte = value & 0x7f;
      value >>= 7;
      out.push_back(static_cast<char>(value ? byte | 0x80 : byte));
    } while (value);
    return out;
  };
  // Wire type 2, length-delimited. The tag goes through varint as well because field 16 needs two
  // bytes: (16 << 3) | 2 = 130, written 82 01.
  auto wrap = [&](int field, const std::string& inner) {
    return varint((field << 3) | 2) + varint(inner.size()) + inner;
  };
  std::string interaction = HexToBytes("08 01");
  // Each pass wraps the previous result from the inside out. In the first pass 2 bytes grow to 4,
  // 6, 9 and 11, the third step adding three bytes because of its two-byte tag.
  for (int i = 0; i < cycles; ++i) {
    std::string program = wrap(6, interaction);      // Program.interactions
    std::string whats_next = wrap(5, program);       // WhatsNext.program
    std::string vocari = wrap(16, whats_next);       // VocariInteraction.whats_next
    interaction = wrap(4, vocari);                   // Interaction.vocari_interaction
  }
  return interaction;
}

TEST(ConversationSchemasTest, DeepNestingFailsCleanly) {
  // Four message levels per cycle; the runtime stops at a depth of 100.
  api::Interaction shallow;
  // 20 cycles nest 80 levels and stay under the limit; 30 cycles nest 120 and must fail.
  ASSERT_TRUE(shallow.ParseFromString(NestedInteraction(20)));
  EXPECT_EQ(shallow.SerializeAsString(), NestedInteraction(20));
  api::Interaction past_limit;
  EXPECT_FALSE(past_limit.ParseFromString(NestedInteraction(30)));
  api::Interaction very_deep;
  // About 2000 levels. The parser gives up at its limit and so does not recurse as deep as the
  // input asks, which would cost stack for each level.
  EXPECT_FALSE(very_deep.ParseFromString(NestedInteraction(500)));
}

}  // namespace
}  // namespace vocari
