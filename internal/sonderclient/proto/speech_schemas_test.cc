// Wire behaviour of the speech-service payloads that carry speech: audio format,
// audio chunks and raw logs, signal statistics, recognition results, the
// recognizer's request and events, and speech synthesis. The bytes pinned here are
// what protobuf 3.21 lite writes; each pinned form is also read by the independent
// `protoc --decode_raw`.
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/sonderclient/proto/audio.pb.h"
#include "internal/sonderclient/proto/audio_signal_info.pb.h"
#include "internal/sonderclient/proto/audio_writer.pb.h"
#include "internal/sonderclient/proto/lumo_recognizer.pb.h"
#include "internal/sonderclient/proto/recognizer.pb.h"
#include "internal/sonderclient/proto/recognizer_log.pb.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/proto/synthesizer.pb.h"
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
using schema_testing::Varint;
using schema_testing::VarintField;

namespace sonder = speech::sonder;
namespace logs = speech::logs;
using sonder::SonderRecognizerInfo;
using sonder::SonderRequest;
using sonder::SonderResponse;

// Hotword details as the header builder writes them for a turn without detection
// information: fields 1, 2, 3, 6 (one empty entry), 8, 9 and 13.
constexpr char kBareHotwordHex[] =
    "0A 00 15 00 00 00 00 1D 00 00 00 00 32 00 40 00 48 00 6A 04 08 00 10 00";
// The dump has no schema to go by: floats appear as raw 32-bit hex, and the empty strings of
// fields 1 and 6 as empty quotes. Together with the hex above it describes 24 bytes, the length
// 0x18 that precedes them when the hotword details are nested in a recognizer request.
constexpr char kBareHotwordDecoded[] =
    "1: \"\"\n2: 0x00000000\n3: 0x00000000\n6: \"\"\n8: 0\n9: 0\n13 {\n  1: 0\n  2: 0\n}\n";

// Every message of the audio, raw-log, recognition, recognizer and synthesis files.
const std::vector<TypeCase>& AllMessages() {
  // Built on the first call and shared by the tests after that. The entries point at protobuf's
  // own default instances, which outlive the tests, so nothing here is owned or freed.
  static const std::vector<TypeCase> kAll = {
      {&logs::AudioStreamDescriptor::default_instance(), "speech.logs.AudioStreamDescriptor"},
      {&logs::AudioStream::default_instance(), "speech.logs.AudioStream"},
      {&sonder::SonderAudioInfo::default_instance(), "speech.sonder.SonderAudioInfo"},
      {&sonder::SonderAudioData::default_instance(), "speech.sonder.SonderAudioData"},
      {&sonder::SonderAudioStreamInfo::default_instance(), "speech.sonder.SonderAudioStreamInfo"},
      {&sonder::AudioSignalInfo::default_instance(), "speech.sonder.AudioSignalInfo"},
      {&sonder::ChannelStatistics::default_instance(), "speech.sonder.ChannelStatistics"},
      {&sonder::AudioWriterInfo::default_instance(), "speech.sonder.AudioWriterInfo"},
      {&lumo::Hypothesis::default_instance(), "lumo.Hypothesis"},
      {&lumo::RecognitionResult::default_instance(), "lumo.RecognitionResult"},
      {&lumo::EndpointerEvent::default_instance(), "lumo.EndpointerEvent"},
      {&lumo::AudioFrameCount::default_instance(), "lumo.AudioFrameCount"},
      {&lumo::PredictedRecognitionEvent::default_instance(), "lumo.PredictedRecognitionEvent"},
      {&lumo::AudioLevelEvent::default_instance(), "lumo.AudioLevelEvent"},
      {&lumo::DecoderEvent::default_instance(), "lumo.DecoderEvent"},
      {&lumo::PartialPart::default_instance(), "lumo.PartialPart"},
      {&lumo::PartialResult::default_instance(), "lumo.PartialResult"},
      {&lumo::RecognitionEvent::default_instance(), "lumo.RecognitionEvent"},
      {&SonderRecognizerInfo::GrammarSelectorParams::default_instance(),
       "speech.sonder.SonderRecognizerInfo.GrammarSelectorParams"},
      {&SonderRecognizerInfo::PreambleMetadata::default_instance(),
       "speech.sonder.SonderRecognizerInfo.PreambleMetadata"},
      {&SonderRecognizerInfo::default_instance(), "speech.sonder.SonderRecognizerInfo"},
      {&sonder::QueuedAudioEvent::default_instance(), "speech.sonder.QueuedAudioEvent"},
      {&sonder::RecognizerEvent::default_instance(), "speech.sonder.RecognizerEvent"},
      {&sonder::HotwordMetadata::default_instance(), "speech.sonder.HotwordMetadata"},
      {&sonder::CleanerStats::default_instance(), "speech.sonder.CleanerStats"},
      {&sonder::BargeInMetadata::default_instance(), "speech.sonder.BargeInMetadata"},
      {&sonder::LanguageDecision::default_instance(), "speech.sonder.LanguageDecision"},
      {&sonder::TtsServiceRequest::default_instance(), "speech.sonder.TtsServiceRequest"},
      {&sonder::TtsServiceEvent::default_instance(), "speech.sonder.TtsServiceEvent"},
      {&sonder::TtsAudioInfo::default_instance(), "speech.sonder.TtsAudioInfo"},
      {&sonder::TtsTimepoint::default_instance(), "speech.sonder.TtsTimepoint"},
      {&sonder::TtsTimepoint::Position::default_instance(),
       "speech.sonder.TtsTimepoint.Position"},
  };
  return kAll;
}

// Hotword details of a turn without detection information.
void FillBareHotword(sonder::HotwordMetadata* hotword) {
  // Setting a field to its default still marks it as present, so these empty, zero and false
  // values all reach the wire. Dropping one of the calls would shorten the message and break both
  // pinned forms that contain it.
  hotword->set_hotword_model_id("");
  hotword->set_hotword_score(0);
  hotword->set_speaker_id_score(0);
  hotword->set_low_confidence(false);
  // A repeated field has no presence of its own; it is the one empty element that produces the two
  // bytes 32 00.
  hotword->add_fired_model("");
  hotword->set_detected_during_recognition(false);
  hotword->mutable_cleaner_stats()->set_cleaner_flag_1(false);
  hotword->mutable_cleaner_stats()->set_cleaner_flag_2(false);
}

TEST(SpeechSchemasTest, FullTypeNames) {
  // The count guards the list itself: an entry dropped by accident would otherwise just go
  // unchecked in each test that walks the list.
  EXPECT_EQ(AllMessages().size(), 32u);
  ExpectFullTypeNames(AllMessages());
}

TEST(SpeechSchemasTest, EmptyMessagesAreZeroBytesAndParseBackEqual) {
  // Defaults are not written, so this also holds for messages whose unset fields read as something
  // other than zero, such as a channel count of 1.
  ExpectEmptyMessagesRoundTrip(AllMessages());
}

// Each case builds one message and gives its bytes in two forms, as hex and as a dump made without
// the schema. A tag is the field number times 8 plus the wire type, so 0x15 is field 2 as a 32-bit
// value (2 * 8 + 5). Most setters run out of number order on purpose where the order of the output
// is the point.
TEST(SpeechSchemasTest, PinnedBytes) {
  struct Case {
    const char* what;
    // Held as a function so that the message is built inside the loop, under the trace that names
    // its case.
    std::function<std::string()> build;
    const char* hex;
    const char* decoded;
  };
  const Case kCases[] = {
      // Audio.
      {"audio format: 16 kHz FLAC, one channel",
       [] {
         // The rate is a float: 16000 is 0x467A0000, sent low byte first as 00 00 7A 46. A channel
         // count of 1 equals the default and is still written, as 20 01, because it was set.
         sonder::SonderAudioInfo info;
         info.set_sample_rate_hz(16000);
         info.set_encoding(sonder::AUDIO_ENCODING_FLAC);
         info.set_channel_count(1);
         return info.SerializeAsString();
       },
       "15 00 00 7A 46 18 02 20 01", "2: 0x467a0000\n3: 2\n4: 1\n"},
      {"audio format fields 5 and 6",
       [] {
         // Field 5 is a fixed 64-bit value, so the lone top bit ends up in the last byte, 80.
         // Field 6 is a varint, and -1 widened to 64 bits takes ten bytes: nine FF bytes carry 63
         // bits and the final 01 carries the last one.
         sonder::SonderAudioInfo info;
         info.set_config_value_a(static_cast<uint64_t>(std::numeric_limits<int64_t>::min()));
         info.set_config_value_b(-1);
         return info.SerializeAsString();
       },
       "29 00 00 00 00 00 00 00 80 30 FF FF FF FF FF FF FF FF FF 01",
       "5: 0x8000000000000000\n6: 18446744073709551615\n"},
      {"an empty audio packet is still written",
       [] {
         // Assigning an empty string sets presence, which gives the tag 0A and the length 00. A
         // reader can therefore tell an empty packet from a message with no audio field.
         sonder::SonderAudioData data;
         data.set_audio_bytes("");
         return data.SerializeAsString();
       },
       "0A 00", "1: \"\"\n"},
      {"channel statistics of a measured, unaligned channel",
       [] {
         // The false is written as 20 00, which keeps "not aligned" distinct from "not stated".
         // The power is a float: -1000 is 0xC47A0000, with the sign in the top bit.
         sonder::ChannelStatistics channel;
         channel.set_channel_index(1);
         channel.set_power(-1000);
         channel.set_is_eraser_aligned(false);
         return channel.SerializeAsString();
       },
       "08 01 1D 00 00 7A C4 20 00", "1: 1\n3: 0xc47a0000\n4: 0\n"},
      {"raw-log utterance chunk",
       [] {
         // The descriptor is filled first but is field 5, so it closes the message. Inside it the
         // same rule applies: field 3 is added before field 1 and leaves after it.
         logs::AudioStream stream;
         stream.mutable_descriptor()->add_repeated_value_3(0);
         stream.mutable_descriptor()->set_utterance_type(
             logs::AudioStreamDescriptor::UTTERANCE_TYPE_0);
         stream.set_stream_kind(logs::AudioStream::STREAM_KIND_2);
         stream.set_value_3(16000);
         stream.set_audio("ab");
         return stream.SerializeAsString();
       },
       "0A 02 61 62 1D 00 00 7A 46 20 02 2A 04 08 00 18 00",
       "1: \"ab\"\n3: 0x467a0000\n4: 2\n5 {\n  1: 0\n  3: 0\n}\n"},
      // Recognition.
      {"hypothesis fields leave in number order",
       [] {
         // The setters run from the highest number to the lowest, so output that followed the
         // order of the calls would come out exactly reversed.
         lumo::Hypothesis hypothesis;
         hypothesis.set_value_15(-1);
         hypothesis.set_text_13("b");
         hypothesis.set_text_12("a");
         hypothesis.set_value_2(0.5f);
         hypothesis.set_text("t");
         return hypothesis.SerializeAsString();
       },
       "0A 01 74 15 00 00 00 3F 62 01 61 6A 01 62 78 FF FF FF FF FF FF FF FF FF 01",
       "1: \"t\"\n2: 0x3f000000\n12: \"a\"\n13: \"b\"\n15: 18446744073709551615\n"},
      {"partial result fields leave in number order",
       [] {
         // Hypotheses are field 14 and parts are field 1, so the part added last leads the message
         // and the hypothesis added first ends it.
         lumo::PartialResult partial;
         partial.add_hypothesis()->set_text("h");
         partial.set_end_time_usec(3);
         partial.set_value_2(2);
         partial.add_part()->set_text("p");
         return partial.SerializeAsString();
       },
       "0A 03 0A 01 70 10 02 18 03 72 03 0A 01 68",
       "1 {\n  1: \"p\"\n}\n2: 2\n3: 3\n14 {\n  1: \"h\"\n}\n"},
      // Recognizer request.
      {"recognizer flag 20", [] {
         // From field 16 on a tag no longer fits one varint byte: 20 * 8 is 160, written as A0 01.
         SonderRecognizerInfo info;
         info.set_flag_20(true);
         return info.SerializeAsString();
       },
       "A0 01 01", "20: 1\n"},
      {"recognizer preamble kind 8", [] {
         // The tag is 25 * 8 + 2 = 202, written as CA 01; the 02 after it is the length of the
         // nested message, whose only field is 08 08.
         SonderRecognizerInfo info;
         info.mutable_preamble_metadata()->set_preamble_type(
             SonderRecognizerInfo::PreambleMetadata::PREAMBLE_TYPE_8);
         return info.SerializeAsString();
       },
       "CA 01 02 08 08", "25 {\n  1: 8\n}\n"},
      {"recognizer flag 26 set false", [] {
         // This flag reads true when it is absent, so false has to travel explicitly. If the zero
         // byte were left out, the receiver would see the flag as on.
         SonderRecognizerInfo info;
         info.set_flag_26(false);
         return info.SerializeAsString();
       },
       "D0 01 00", "26: 0\n"},
      {"recognizer field 34 and value 35", [] {
         // Set in reverse order. The tags are 34 * 8 = 272, written as 90 02, and 35 * 8 + 5 =
         // 285, written as 9D 02.
         SonderRecognizerInfo info;
         info.set_value_35(0.5f);
         info.set_decode_and_drop_preamble_audio(true);
         return info.SerializeAsString();
       },
       "90 02 01 9D 02 00 00 00 3F", "34: 1\n35: 0x3f000000\n"},
      {"recognizer with an empty barge-in record", [] {
         // Calling the mutable accessor is enough to make the record present, even though nothing
         // is stored in it. The dump shows empty quotes because a zero-length message and an empty
         // string look alike without a schema.
         SonderRecognizerInfo info;
         info.mutable_barge_in_metadata();
         return info.SerializeAsString();
       },
       "AA 02 00", "37: \"\"\n"},
      {"hotword details without detection information", [] {
         sonder::HotwordMetadata hotword;
         FillBareHotword(&hotword);
         return hotword.SerializeAsString();
       },
       kBareHotwordHex, kBareHotwordDecoded},
      {"recognizer request of a hotword turn without preamble", [] {
         // The text is set after flags 14 and 20 but is field 10, so it is written between fields
         // 5 and 14. The hotword details follow under field 28 (28 * 8 + 2 = 226, written as E2
         // 01) with length 0x18, and those 24 bytes are the ones pinned above for the details
         // alone.
         SonderRecognizerInfo info;
         info.set_value_3(5);
         info.set_flag_5(true);
         info.set_flag_14(true);
         info.set_flag_20(true);
         info.set_text_10("home");
         FillBareHotword(info.mutable_hotword_metadata());
         return info.SerializeAsString();
       },
       "18 05 28 01 52 04 68 6F 6D 65 70 01 A0 01 01 E2 01 18 "
       "0A 00 15 00 00 00 00 1D 00 00 00 00 32 00 40 00 48 00 6A 04 08 00 10 00",
       "3: 5\n5: 1\n10: \"home\"\n14: 1\n20: 1\n28 {\n  1: \"\"\n  2: 0x00000000\n"
       "  3: 0x00000000\n  6: \"\"\n  8: 0\n  9: 0\n  13 {\n    1: 0\n    2: 0\n  }\n}\n"},
      {"recognizer event with a language decision", [] {
         // The text is field 3 and goes ahead of the decision, field 14, although it is set
         // second. The decision takes 5 bytes: the tag 0D and the four bytes of 0.5.
         sonder::RecognizerEvent event;
         event.mutable_language_decision()->set_value_1(0.5f);
         event.set_text_3("x");
         return event.SerializeAsString();
       },
       "1A 01 78 72 05 0D 00 00 00 3F", "3: \"x\"\n14 {\n  1: 0x3f000000\n}\n"},
      // Synthesis.
      {"the header's synthesis request", [] {
         sonder::TtsServiceRequest request;
         request.set_audio_encoding(sonder::TTS_AUDIO_OPUS_IN_OGG);
         return request.SerializeAsString();
       },
       "50 07", "10: 7\n"},
      {"the stand-alone request as the activity leaves it", [] {
         // Both texts happen to be valid field sequences. In "hi", 0x68 is the tag of varint field
         // 13 and 0x69 is its value, 105. In "en-US", 0x65 is the tag of 32-bit field 12, and the
         // four bytes left over, 6E 2D 55 53, read low byte first as 0x53552D6E.
         sonder::TtsServiceRequest request;
         request.set_text("hi");
         request.set_audio_encoding(sonder::TTS_AUDIO_OPUS_IN_OGG);
         request.set_flag_18(true);
         request.set_flag_19(true);
         request.set_language_code("en-US");
         return request.SerializeAsString();
       },
       "0A 02 68 69 1A 05 65 6E 2D 55 53 50 07 90 01 01 98 01 01",
       // The decoder, knowing no schema, reads both texts as nested fields.
       "1 {\n  13: 105\n}\n3 {\n  12: 0x53552d6e\n}\n10: 7\n18: 1\n19: 1\n"},
      {"synthesis request doubles, field 16 and a negative field 5", [] {
         // The double 1.5 is 0x3FF8000000000000, so fields 7, 8 and 9 differ only in their tags
         // 39, 41 and 49. Field 16 is the first number whose tag needs two bytes, 80 01.
         sonder::TtsServiceRequest request;
         request.set_extra_5(-1);
         request.set_extra_7(1.5);
         request.set_extra_8(1.5);
         request.set_extra_9(1.5);
         request.set_extra_16(true);
         return request.SerializeAsString();
       },
       "28 FF FF FF FF FF FF FF FF FF 01 39 00 00 00 00 00 00 F8 3F "
       "41 00 00 00 00 00 00 F8 3F 49 00 00 00 00 00 00 F8 3F 80 01 01",
       "5: 18446744073709551615\n7: 0x3ff8000000000000\n8: 0x3ff8000000000000\n"
       "9: 0x3ff8000000000000\n16: 1\n"},
      {"synthesis event fields leave in number order", [] {
         // Filled in the order 5, 3, 2, 1 and written in the order 1, 2, 3, 5, so the audio is at
         // the front whatever is attached to the event.
         sonder::TtsServiceEvent event;
         event.mutable_timepoint()->set_kind(sonder::TIMEPOINT_KIND_1);
         event.mutable_audio_info()->set_extra_1(1);
         event.set_end_of_data(true);
         event.set_audio_data("a");
         return event.SerializeAsString();
       },
       "0A 01 61 10 01 1A 02 08 01 2A 02 18 01",
       "1: \"a\"\n2: 1\n3 {\n  1: 1\n}\n5 {\n  3: 1\n}\n"},
      {"timepoint of kind 3 at 1.5 s", [] {
         // The kind is field 3 and the time is field 4, so the kind comes first although it is set
         // second.
         sonder::TtsTimepoint timepoint;
         timepoint.set_time_seconds(1.5);
         timepoint.set_kind(sonder::TIMEPOINT_KIND_3);
         return timepoint.SerializeAsString();
       },
       "18 03 21 00 00 00 00 00 00 F8 3F", "3: 3\n4: 0x3ff8000000000000\n"},
  };
  // The trace puts the case's name into a failure message; without it the shared check would not
  // show which row failed.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ExpectWire(c.build(), c.hex, c.decoded);
  }
}

// A short name for the rows below. It stays a macro because its arguments are a type and a bare
// field name, which a function could not take.
#define FIELD_OF SCHEMA_ENUM_FIELD_OF

TEST(SpeechSchemasTest, EnumValuesAcceptedAndRefused) {
  using Descriptor = logs::AudioStreamDescriptor;
  using Preamble = SonderRecognizerInfo::PreambleMetadata;
  // A row holds the message, the field number, the number put on the wire, whether the enum
  // accepts it, the field, and the value read while the field is unset. That last value is 1 for
  // the two kinds that refuse 0, and 4 for the synthesis encoding. Many rows come in pairs at the
  // edge of a range, such as encoding 10 accepted and 11 refused. Ranges can have holes: stream
  // kinds 0 and 9 are accepted while 1 is not.
  const std::vector<EnumCase> kCases = {
      {"audio encoding 10", &sonder::SonderAudioInfo::default_instance(), 3, 10, true,
       FIELD_OF(sonder::SonderAudioInfo, encoding), 0},
      {"audio encoding 11", &sonder::SonderAudioInfo::default_instance(), 3, 11, false,
       FIELD_OF(sonder::SonderAudioInfo, encoding), 0},
      {"utterance type 0", &Descriptor::default_instance(), 1, 0, true,
       FIELD_OF(Descriptor, utterance_type), 0},
      {"utterance type 1", &Descriptor::default_instance(), 1, 1, false,
       FIELD_OF(Descriptor, utterance_type), 0},
      {"preamble source 15", &Descriptor::default_instance(), 2, 15, true,
       FIELD_OF(Descriptor, preamble_source), 0},
      {"preamble source 16", &Descriptor::default_instance(), 2, 16, false,
       FIELD_OF(Descriptor, preamble_source), 0},
      {"stream kind 0", &logs::AudioStream::default_instance(), 4, 0, true,
       FIELD_OF(logs::AudioStream, stream_kind), 0},
      {"stream kind 1", &logs::AudioStream::default_instance(), 4, 1, false,
       FIELD_OF(logs::AudioStream, stream_kind), 0},
      {"stream kind 9", &logs::AudioStream::default_instance(), 4, 9, true,
       FIELD_OF(logs::AudioStream, stream_kind), 0},
      {"stream kind 10", &logs::AudioStream::default_instance(), 4, 10, false,
       FIELD_OF(logs::AudioStream, stream_kind), 0},
      {"recognition event type 3", &lumo::RecognitionEvent::default_instance(), 1, 3, true,
       FIELD_OF(lumo::RecognitionEvent, event_type), 0},
      {"recognition event type 7", &lumo::RecognitionEvent::default_instance(), 1, 7, false,
       FIELD_OF(lumo::RecognitionEvent, event_type), 0},
      {"recognition kind 4", &lumo::RecognitionEvent::default_instance(), 2, 4, true,
       FIELD_OF(lumo::RecognitionEvent, kind_2), 0},
      {"recognition kind 5", &lumo::RecognitionEvent::default_instance(), 2, 5, false,
       FIELD_OF(lumo::RecognitionEvent, kind_2), 0},
      {"endpointer event type 2", &lumo::EndpointerEvent::default_instance(), 1, 2, true,
       FIELD_OF(lumo::EndpointerEvent, event_type), 0},
      {"endpointer event type 3", &lumo::EndpointerEvent::default_instance(), 1, 3, true,
       FIELD_OF(lumo::EndpointerEvent, event_type), 0},
      {"endpointer event type 4", &lumo::EndpointerEvent::default_instance(), 1, 4, false,
       FIELD_OF(lumo::EndpointerEvent, event_type), 0},
      {"endpointer kind 2", &lumo::EndpointerEvent::default_instance(), 4, 2, true,
       FIELD_OF(lumo::EndpointerEvent, kind_4), 1},
      {"endpointer kind 0", &lumo::EndpointerEvent::default_instance(), 4, 0, false,
       FIELD_OF(lumo::EndpointerEvent, kind_4), 1},
      {"preamble type 16", &Preamble::default_instance(), 1, 16, true,
       FIELD_OF(Preamble, preamble_type), 0},
      {"preamble type 17", &Preamble::default_instance(), 1, 17, false,
       FIELD_OF(Preamble, preamble_type), 0},
      {"hotword kind 2", &sonder::HotwordMetadata::default_instance(), 7, 2, true,
       FIELD_OF(sonder::HotwordMetadata, kind_7), 0},
      {"hotword kind 3", &sonder::HotwordMetadata::default_instance(), 7, 3, false,
       FIELD_OF(sonder::HotwordMetadata, kind_7), 0},
      {"barge-in kind 2", &sonder::BargeInMetadata::default_instance(), 1, 2, true,
       FIELD_OF(sonder::BargeInMetadata, kind_1), 1},
      {"barge-in kind 0", &sonder::BargeInMetadata::default_instance(), 1, 0, false,
       FIELD_OF(sonder::BargeInMetadata, kind_1), 1},
      {"synthesis encoding 7", &sonder::TtsServiceRequest::default_instance(), 10, 7, true,
       FIELD_OF(sonder::TtsServiceRequest, audio_encoding), 4},
      {"synthesis encoding 0", &sonder::TtsServiceRequest::default_instance(), 10, 0, false,
       FIELD_OF(sonder::TtsServiceRequest, audio_encoding), 4},
      {"synthesis encoding 8", &sonder::TtsServiceRequest::default_instance(), 10, 8, false,
       FIELD_OF(sonder::TtsServiceRequest, audio_encoding), 4},
      {"timepoint kind 4", &sonder::TtsTimepoint::default_instance(), 3, 4, true,
       FIELD_OF(sonder::TtsTimepoint, kind), 0},
      {"timepoint kind 5", &sonder::TtsTimepoint::default_instance(), 3, 5, false,
       FIELD_OF(sonder::TtsTimepoint, kind), 0},
  };
  ExpectEnumCases(kCases);
}

// The lite runtime keeps fields it does not know as raw bytes and appends them when it writes.
// Parsing and serializing again therefore loses nothing but may reorder the message.
TEST(SpeechSchemasTest, UndeclaredFieldsLeaveAfterTheKnownOnes) {
  struct Case {
    const char* what;
    const MessageLite* prototype;
    const char* input;
    const char* output;
  };
  // The input and output columns differ only in order. In the recognizer event, fields 10 to 13
  // arrive ahead of field 3; afterwards field 3 leads, and the four others follow in the order
  // they came, covering the varint, length-delimited and 32-bit wire types. The last row shows
  // that an enum number the schema refuses is treated the same way: 50 00 is kept and moves behind
  // the text.
  const Case kCases[] = {
      {"a field-less decoder event", &lumo::DecoderEvent::default_instance(), "08 05", "08 05"},
      {"recognizer event fields 10 to 13", &sonder::RecognizerEvent::default_instance(),
       "50 01 5A 01 61 65 00 00 00 00 68 02 1A 01 78",
       "1A 01 78 50 01 5A 01 61 65 00 00 00 00 68 02"},
      {"synthesis request field 13", &sonder::TtsServiceRequest::default_instance(),
       "68 01 50 07", "50 07 68 01"},
      {"synthesis event field 4", &sonder::TtsServiceEvent::default_instance(),
       "22 01 78 10 01", "10 01 22 01 78"},
      {"audio format field 1", &sonder::SonderAudioInfo::default_instance(), "08 01 20 02",
       "20 02 08 01"},
      {"a refused synthesis encoding after a known field",
       &sonder::TtsServiceRequest::default_instance(), "50 00 0A 01 78", "0A 01 78 50 00"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<MessageLite> message = ParseAs(*c.prototype, HexToBytes(c.input));
    // A failed parse yields a null pointer, and the assertion stops the test before the next line
    // would dereference it.
    ASSERT_TRUE(message);
    // The expected text is turned into bytes and back, so spacing in the table does not matter and
    // a mismatch is printed as readable hex.
    EXPECT_EQ(BytesToHex(message->SerializeAsString()), BytesToHex(HexToBytes(c.output)));
  }
}

TEST(SpeechSchemasTest, DefaultsAndRepeatedFields) {
  sonder::SonderAudioInfo info;
  // The getter returns the schema's default while the presence check says nothing was sent, so a
  // caller that cares about the difference has to ask for presence.
  EXPECT_EQ(info.channel_count(), 1);
  EXPECT_FALSE(info.has_channel_count());
  // A value other than the default is stored first, so that Clear has something to undo. It must
  // bring back 1, not 0.
  info.set_channel_count(2);
  info.Clear();
  EXPECT_EQ(info.channel_count(), 1);
  EXPECT_EQ(info.SerializeAsString(), "");

  // Raw-log descriptor field 3 reads both encodings and writes one tag per element.
  for (const char* hex : {"1A 02 00 05", "18 00 18 05"}) {
    SCOPED_TRACE(hex);
    logs::AudioStreamDescriptor descriptor;
    ASSERT_TRUE(descriptor.ParseFromString(HexToBytes(hex)));
    ASSERT_EQ(descriptor.repeated_value_3_size(), 2);
    // The packed form is one tag, a length of 2 and the values 00 and 05; the other form repeats
    // the tag 18 before each value. Both give the same two elements.
    EXPECT_EQ(descriptor.repeated_value_3(0), 0);
    EXPECT_EQ(descriptor.repeated_value_3(1), 5);
    // The packed input is not echoed: 1A 02 00 05 comes back as 18 00 18 05, so bytes read from
    // elsewhere may change when they are written again.
    EXPECT_EQ(BytesToHex(descriptor.SerializeAsString()), "18 00 18 05");
  }

  // Two channels keep their order.
  sonder::AudioSignalInfo signal;
  // The indexes are added as 1 and then 0, so sorting by index anywhere along the way would show
  // up.
  signal.add_channel_statistics()->set_channel_index(1);
  signal.add_channel_statistics()->set_channel_index(0);
  sonder::AudioSignalInfo parsed_signal;
  ASSERT_TRUE(parsed_signal.ParseFromString(signal.SerializeAsString()));
  ASSERT_EQ(parsed_signal.channel_statistics_size(), 2);
  EXPECT_EQ(parsed_signal.channel_statistics(0).channel_index(), 1);
  EXPECT_EQ(parsed_signal.channel_statistics(1).channel_index(), 0);
  EXPECT_EQ(BytesToHex(signal.SerializeAsString()), "32 02 08 01 32 02 08 00");

  // An endpointer kind with no 0 reads 1 while absent; a 0 on the wire stays unknown.
  lumo::EndpointerEvent endpointer;
  EXPECT_EQ(endpointer.kind_4(), lumo::EndpointerEvent::KIND4_1);
  EXPECT_FALSE(endpointer.has_kind_4());
  ASSERT_TRUE(endpointer.ParseFromString(HexToBytes("20 00")));
  EXPECT_FALSE(endpointer.has_kind_4());
  EXPECT_EQ(endpointer.kind_4(), lumo::EndpointerEvent::KIND4_1);
  // The refused value is kept together with its tag: 20 is field 4 as a varint, 00 is the number
  // that was not accepted.
  EXPECT_EQ(BytesToHex(endpointer.unknown_fields()), "20 00");
  endpointer.set_kind_4(lumo::EndpointerEvent::KIND4_2);
  // Clear has two things to remove, the stored kind 2 and the unknown bytes left by the parse.
  // Only when both are gone does the message serialize to nothing.
  endpointer.Clear();
  EXPECT_EQ(endpointer.kind_4(), lumo::EndpointerEvent::KIND4_1);
  EXPECT_EQ(endpointer.SerializeAsString(), "");

  // A refused event type reads as an intermediate recognition.
  lumo::RecognitionEvent recognition;
  // An undeclared enum number does not fail the parse, so a successful parse does not mean that
  // the event type was understood.
  ASSERT_TRUE(recognition.ParseFromString(HexToBytes("08 07")));
  EXPECT_EQ(recognition.event_type(), lumo::RecognitionEvent::INTERMEDIATE_RECOGNITION);
  // Read through an absent final result, the hypothesis count is 0.
  EXPECT_FALSE(recognition.has_combined_result());
  // The getter of an absent message returns that type's default instance, so the chain can be read
  // without a presence check first.
  EXPECT_EQ(recognition.combined_result().hypothesis_size(), 0);

  lumo::PartialResult partial;
  EXPECT_EQ(partial.SerializeAsString(), "");
  // Piece "a" without stability, piece "b" with 0.9.
  ASSERT_TRUE(partial.ParseFromString(
      HexToBytes("0A 03 0A 01 61 0A 0C 0A 01 62 11 CD CC CC CC CC CC EC 3F")));
  // The first piece is 3 bytes, just its text. The second is 12 bytes (0x0C): 3 for the text, then
  // the tag 11 and the eight bytes of a double.
  ASSERT_EQ(partial.part_size(), 2);
  EXPECT_FALSE(partial.part(0).has_stability());
  // An absent stability reads 0.0, the same as one that was sent as zero; only the presence check
  // tells them apart.
  EXPECT_EQ(partial.part(0).stability(), 0.0);
  EXPECT_TRUE(partial.part(1).has_stability());
  // An exact comparison works here because the eight bytes on the wire are precisely the double
  // nearest to 0.9, the same one the literal produces.
  EXPECT_EQ(partial.part(1).stability(), 0.9);

  SonderRecognizerInfo recognizer;
  EXPECT_EQ(recognizer.SerializeAsString(), "");
  // Run once on a fresh message and once after Clear, so both paths are held to the same non-zero
  // defaults.
  const auto expect_defaults = [](const SonderRecognizerInfo& r) {
    EXPECT_EQ(r.value_3(), 1);
    EXPECT_EQ(r.value_7(), 2);
    EXPECT_TRUE(r.flag_26());
    EXPECT_EQ(r.value_35(), 1.0f);
  };
  expect_defaults(recognizer);
  // Each value differs from its default (5 against 1, 0 against 2, false against true, 0 against
  // 1), so a Clear that skipped a field or merely zeroed it would be caught.
  recognizer.set_value_3(5);
  recognizer.set_value_7(0);
  recognizer.set_flag_26(false);
  recognizer.set_value_35(0);
  recognizer.Clear();
  expect_defaults(recognizer);
  EXPECT_EQ(recognizer.SerializeAsString(), "");

  sonder::BargeInMetadata barge_in;
  ASSERT_TRUE(barge_in.ParseFromString(HexToBytes("08 00")));
  // The kind counts as absent, yet the message is not empty: the refused 08 00 is still carried
  // and written back. Presence of the known field alone does not tell whether serializing gives
  // zero bytes.
  EXPECT_FALSE(barge_in.has_kind_1());
  EXPECT_EQ(barge_in.kind_1(), sonder::BargeInMetadata::KIND1_1);
  EXPECT_EQ(BytesToHex(barge_in.SerializeAsString()), "08 00");

  sonder::RecognizerEvent event;
  EXPECT_FALSE(event.has_language_decision());
  // Reading through the absent decision gives its declared default of 1.0, not zero, so presence
  // must be checked before the value is taken as something the sender stated.
  EXPECT_EQ(event.language_decision().value_1(), 1.0f);

  sonder::TtsServiceRequest tts;
  // With no encoding set, a request reads as encoding 4 and writes nothing, so a caller that wants
  // Ogg Opus has to set it.
  EXPECT_EQ(tts.audio_encoding(), sonder::TTS_AUDIO_ENCODING_4);
  EXPECT_EQ(tts.extra_11(), 1024);
  EXPECT_EQ(tts.SerializeAsString(), "");
  tts.set_audio_encoding(sonder::TTS_AUDIO_OPUS_IN_OGG);
  tts.set_extra_11(1);
  // As above, the two fields hold other values first, so Clear has to restore 4 and 1024 rather
  // than zero.
  tts.Clear();
  EXPECT_EQ(tts.audio_encoding(), sonder::TTS_AUDIO_ENCODING_4);
  EXPECT_EQ(tts.extra_11(), 1024);
  EXPECT_EQ(tts.SerializeAsString(), "");
}

// One message type is registered under two extension numbers, and each number has its own storage.
// Code that fills one and expects the other to follow would send an incomplete header.
TEST(SpeechSchemasTest, AudioFormatUnderBothNumbersIsTwoCopies) {
  SonderRequest header;
  // The pointer is still used after further extensions have been added; that works because each
  // extension message is allocated separately and does not move when the set grows.
  sonder::SonderAudioInfo* full = header.MutableExtension(sonder::sonder_audio_info_full);
  sonder::SonderAudioInfo* plain = header.MutableExtension(sonder::sonder_audio_info);
  ASSERT_NE(plain, full);
  plain->set_sample_rate_hz(16000);
  full->set_sample_rate_hz(16000);
  full->set_channel_count(2);
  // The count written to the full copy must not show in the plain one, which keeps reading its
  // default of 1.
  EXPECT_FALSE(plain->has_channel_count());
  EXPECT_EQ(plain->channel_count(), 1);
  // The payloads leave in ascending number, whatever the order they were added in.
  header.MutableExtension(sonder::sonder_audio_data)->set_audio_bytes("a");
  // The tags are 293100 * 8 + 2, 293101 * 8 + 2 and 65013010 * 8 + 2 as varints, the last one
  // taking five bytes. The full copy was created first but has the highest number, so it ends the
  // header; only it carries the channel count, 20 02.
  ExpectWire(header.SerializeAsString(),
             "E2 8E 8F 01 05 15 00 00 7A 46 "
             "EA 8E 8F 01 03 0A 01 61 "
             "92 D1 80 F8 01 07 15 00 00 7A 46 20 02",
             "293100 {\n  2: 0x467a0000\n}\n293101 {\n  1: \"a\"\n}\n"
             "65013010 {\n  2: 0x467a0000\n  4: 2\n}\n");
}

TEST(SpeechSchemasTest, MalformedInputFailsToParse) {
  ExpectMalformedInputRefused(AllMessages());

  // A length of 2 GiB in a few bytes fails without allocating it: in the synthesis
  // event's audio, and in the envelope's own length of the payload.
  const std::string tts_tag = Varint((28599812ull << 3) | 2);
  // The length 80 80 80 80 08 holds 8 shifted left by 28 bits, which is 2147483648, with just two
  // bytes of audio behind it.
  const std::string huge_audio = HexToBytes("0A 80 80 80 80 08 61 62");
  SonderResponse response;
  // The outer length is the true 8 bytes, so the parser gets into the event and has to refuse the
  // inner length there.
  EXPECT_FALSE(response.ParseFromString(tts_tag + Varint(huge_audio.size()) + huge_audio));
  // Here the envelope's own length is the oversized one, so the payload after it should not be
  // accepted at all.
  EXPECT_FALSE(response.ParseFromString(tts_tag + HexToBytes("80 80 80 80 08 0A 01 61")));
  SonderRequest request;
  // The same idea one step lower: FF FF FF FF 07 is 2147483647, the largest signed 32-bit number.
  // The outer length of 6 is correct and no audio follows.
  EXPECT_FALSE(request.ParseFromString(Varint((293101ull << 3) | 2) +
                                       HexToBytes("06 0A FF FF FF FF 07")));

  // Faults inside nested messages fail the whole parse.
  const struct {
    // The first row unfolds as field 4 with 4 bytes, in it a part with 2 bytes, and in that a text
    // that claims 5 bytes and has none. The enclosing lengths are correct, so only the innermost
    // level is at fault. In the packed run, FF announces a further varint byte that never comes.
    // The timepoint offers 4 of the 8 bytes its double needs, and the float 2 of its 4.
    const MessageLite* prototype;
    const char* hex;
  } kNested[] = {
      // A recognition event whose partial result holds a truncated piece.
      {&lumo::RecognitionEvent::default_instance(), "22 04 0A 02 0A 05"},
      // A packed run of descriptor field 3 with a truncated varint.
      {&logs::AudioStreamDescriptor::default_instance(), "1A 02 01 FF"},
      // A timepoint whose time is cut short.
      {&sonder::TtsServiceEvent::default_instance(), "2A 05 21 00 00 00 00"},
      // Recognizer info with a truncated float in value 35.
      {&SonderRecognizerInfo::default_instance(), "9D 02 00 00"},
  };
  for (const auto& c : kNested) {
    // The message type and the hex are added to the failure text because these rows have no name
    // of their own.
    EXPECT_FALSE(ParseAs(*c.prototype, HexToBytes(c.hex)))
        << c.prototype->GetTypeName() << ": " << c.hex;
  }
}

// Cuts one serialized response at each possible length. A cut inside a tag, a length or a payload
// has to fail, since the enclosing length promises more bytes than there are. Only a cut between
// two top-level payloads leaves a well-formed message.
TEST(SpeechSchemasTest, EveryPrefixOfAResponseFailsOrParses) {
  SonderResponse response;
  sonder::RecognizerEvent* event = response.MutableExtension(sonder::recognizer_event);
  // Each mutable call creates its level if it is absent, so this one line makes both the
  // recognition event and the partial result present.
  lumo::PartialResult* partial = event->mutable_recognition_event()->mutable_partial();
  partial->add_part()->set_text("hello");
  // Part 0 must already exist; indexing a repeated field does not add the element.
  partial->mutable_part(0)->set_stability(0.95);
  partial->add_part()->set_text(" there");
  event->mutable_endpointer_event()->set_event_type(lumo::EndpointerEvent::END_OF_SPEECH);
  event->set_text_3("x");
  event->mutable_language_decision()->set_value_1(0.25f);
  // A second extension gives the response two top-level payloads, and with them a boundary in the
  // middle where a cut is valid.
  sonder::TtsServiceEvent* tts = response.MutableExtension(sonder::tts_service_event);
  tts->set_audio_data(std::string(64, '\x4f'));
  tts->mutable_timepoint()->mutable_position()->set_text("w");
  tts->mutable_timepoint()->set_time_seconds(0.5);
  const std::string bytes = response.SerializeAsString();

  SonderResponse parsed;
  // The loop below stops one byte short of the end, so the complete message is checked here.
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  // Reads the second piece through the whole chain of nested messages, and checks that its leading
  // space survives.
  EXPECT_EQ(parsed.GetExtension(sonder::recognizer_event)
                .recognition_event()
                .partial()
                .part(1)
                .text(),
            " there");
  // Counts the cuts that parse. Without the count, a parser that wrongly accepted a cut inside a
  // payload, or refused the valid boundary, could go unnoticed.
  int parsed_prefixes = 0;
  for (size_t length = 0; length < bytes.size(); ++length) {
    SonderResponse prefix;
    if (prefix.ParseFromString(bytes.substr(0, length))) {
      ++parsed_prefixes;
      // A cut that parses must also write back to exactly the same bytes, so nothing was dropped
      // silently or filled in.
      EXPECT_EQ(prefix.SerializeAsString(), bytes.substr(0, length)) << length;
    }
  }
  // The empty prefix and the one holding only the first payload.
  EXPECT_EQ(parsed_prefixes, 2);
}

}  // namespace
}  // namespace vocari
