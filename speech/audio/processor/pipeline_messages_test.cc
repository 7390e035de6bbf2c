// Wire behaviour of the pipeline's parameter and debug event messages, and the text
// form of the parameters.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "google/protobuf/io/coded_stream.h"
#include "shared/proto/testing/schema_checks.h"
#include "shared/proto/testing/schema_test_util.h"
#include "speech/audio/processor/pipeline_asr_event.pb.h"
#include "speech/audio/processor/pipeline_events.h"
#include "speech/audio/processor/pipeline_params.pb.h"
#include "speech/audio/processor/pipeline_params_text.h"

namespace speech {
namespace audio {
namespace {

using vocari::schema_testing::BytesToHex;
using vocari::schema_testing::DecodeRaw;
using vocari::schema_testing::ExpectWire;
using vocari::schema_testing::HexToBytes;
using vocari::schema_testing::LengthDelimitedField;
using vocari::schema_testing::TypeCase;
using vocari::schema_testing::Varint;
using vocari::schema_testing::VarintField;

// The table that the shared schema checks walk; a message type missing here gets none of them. The
// pointers stay valid because default instances live as long as the program, and the static vector
// is built once, on first use.
const std::vector<TypeCase>& AllTypes() {
  static const std::vector<TypeCase> kTypes = {
      {&PipelineParams::default_instance(), "speech.audio.PipelineParams"},
      {&PipelineAsrParams::default_instance(), "speech.audio.PipelineAsrParams"},
      {&FixedGainParams::default_instance(), "speech.audio.FixedGainParams"},
      {&DynamicSignalScalarParams::default_instance(),
       "speech.audio.DynamicSignalScalarParams"},
      {&AutoGainControlParams::default_instance(), "speech.audio.AutoGainControlParams"},
      {&SpeakerIdModels::default_instance(), "speech.audio.SpeakerIdModels"},
      {&ReferenceChannelBand::default_instance(), "speech.audio.ReferenceChannelBand"},
      {&event::PipelineAsrEvent::default_instance(), "speech.audio.event.PipelineAsrEvent"},
      {&event::Header::default_instance(), "speech.audio.event.Header"},
      {&event::ProcessCall::default_instance(), "speech.audio.event.ProcessCall"},
      {&event::RealignCall::default_instance(), "speech.audio.event.RealignCall"},
      {&event::Output::default_instance(), "speech.audio.event.Output"},
      {&event::AlignmentStats::default_instance(), "speech.audio.event.AlignmentStats"},
      {&event::AudioBuffer::default_instance(), "speech.audio.event.AudioBuffer"},
      {&event::AudioFormat::default_instance(), "speech.audio.event.AudioFormat"},
  };
  return kTypes;
}

TEST(PipelineMessagesTest, SchemaChecks) {
  vocari::schema_testing::ExpectFullTypeNames(AllTypes());
  vocari::schema_testing::ExpectEmptyMessagesRoundTrip(AllTypes());
  vocari::schema_testing::ExpectMalformedInputRefused(AllTypes());
}

// Reads fields that were never set, so each value comes from the schema. A changed default alters
// the behaviour of every sender that leaves the field out, without any change in the bytes.
TEST(PipelineMessagesTest, Defaults) {
  const PipelineAsrParams asr;
  EXPECT_TRUE(asr.use_high_pass_filter());
  EXPECT_EQ(asr.high_pass_filter_cutoff_frequency_hz(), 125);
  EXPECT_EQ(asr.realign_reference_power_threshold(), 0.0);
  EXPECT_EQ(FixedGainParams().gain_multiplier(), 1.0f);
  const DynamicSignalScalarParams dyn;
  EXPECT_EQ(dyn.target_level(), 0.8f);
  EXPECT_EQ(dyn.max_gain(), 256.0f);
  EXPECT_EQ(dyn.min_gain(), 1.0f);
  const AutoGainControlParams agc;
  EXPECT_EQ(agc.compression(), 0.333333f);
  // The default is the six-digit decimal, not the float nearest to one third. The two differ by
  // about 3e-7, roughly ten float steps, so replacing one by the other would be noticed here.
  EXPECT_NE(agc.compression(), 1.0f / 3.0f);
  EXPECT_EQ(agc.max_gain(), 128.0f);
  EXPECT_EQ(agc.target_rms(), 0.01f);
  EXPECT_EQ(agc.lookahead_sec(), 0.01f);
  EXPECT_EQ(ReferenceChannelBand().end_normalized_frequency(), 0.5f);
  // The enum has no zero value among its known members, so an unset state reads as HOTWORD_ACTIVE,
  // which is 1 on the wire.
  EXPECT_EQ(event::Output().pipeline_state(), event::HOTWORD_ACTIVE);
}

// Pins exact bytes. A tag is the field number shifted left by three plus the wire type, so field 3
// with wire type 2 is 1A. The empty realign call still takes a tag and a zero length, which is how
// the reader learns that this member was set.
TEST(PipelineMessagesTest, EventBytes) {
  event::PipelineAsrEvent realign;
  realign.mutable_realign_call();
  ExpectWire(realign.SerializeAsString(), "1A 00", "3: \"\"\n");

  event::PipelineAsrEvent output;
  // Field 4 gives tag 22, and the length 2 covers the inner tag 08 and the value 01.
  output.mutable_output()->set_pipeline_state(event::HOTWORD_ACTIVE);
  ExpectWire(output.SerializeAsString(), "22 02 08 01", "4 {\n  1: 1\n}\n");

  std::string delimited;
  ASSERT_TRUE(SerializeDelimitedToString(event::PipelineAsrEvent(), &delimited));
  // An event with no member set has size 0, so the delimited form is the prefix alone.
  EXPECT_EQ(BytesToHex(delimited), "00");
}

// Sizes from 128 up need a second prefix byte. 300 splits into its low seven bits, 44 or 2C, sent
// as AC with the continuation bit, and the remainder 300 / 128 = 2.
TEST(PipelineMessagesTest, DelimitedLargeEventHasTwoBytePrefix) {
  event::PipelineAsrEvent event;
  // Header tag and length (3 bytes) + name tag and length (3 bytes) + 294 = 300.
  event.mutable_header()->set_name(std::string(294, 'n'));
  // The prefix and total length below follow from this size, so the test stops here if it is off.
  ASSERT_EQ(event.ByteSizeLong(), 300u);
  std::string delimited;
  ASSERT_TRUE(SerializeDelimitedToString(event, &delimited));
  ASSERT_EQ(delimited.size(), 302u);
  EXPECT_EQ(BytesToHex(delimited.substr(0, 2)), "AC 02");

  // Read back with the runtime's own varint reader, under a length limit.
  google::protobuf::io::CodedInputStream input(
      reinterpret_cast<const uint8_t*>(delimited.data()), delimited.size());
  uint32_t size = 0;
  ASSERT_TRUE(input.ReadVarint32(&size));
  ASSERT_EQ(size, 300u);
  // Parsing from a coded stream reads on to the end of its input, so the limit is what confines it
  // to this one message when others follow.
  const auto limit = input.PushLimit(size);
  event::PipelineAsrEvent parsed;
  ASSERT_TRUE(parsed.ParseFromCodedStream(&input));
  // Tells that parsing stopped at the limit and not at a stray end-group tag, which the parse call
  // alone would accept.
  EXPECT_TRUE(input.ConsumedEntireMessage());
  // The limit is lifted before the last check, so that ExpectAtEnd looks at the end of the string
  // and not at the end of the message.
  input.PopLimit(limit);
  EXPECT_EQ(parsed.header().name(), event.header().name());
  EXPECT_TRUE(input.ExpectAtEnd());
}

// A negative int32 is sign-extended to 64 bits before encoding, so -1 becomes nine FF bytes and a
// final 01. Field 25 has tag 200, itself two bytes, C8 01. The raw dump knows no field type and
// therefore shows the unsigned value.
TEST(PipelineMessagesTest, NegativeInt32TakesTenBytes) {
  PipelineAsrParams asr;
  asr.set_reference_channel_count(-1);
  const std::string bytes = asr.SerializeAsString();
  ExpectWire(bytes, "C8 01 FF FF FF FF FF FF FF FF FF 01", "25: 18446744073709551615\n");
  PipelineAsrParams parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  // Reading keeps the low 32 bits, which turns the ten bytes back into -1.
  EXPECT_EQ(parsed.reference_channel_count(), -1);
}

// The field is written unpacked, one tag 28 per element, but a reader has to accept both forms,
// even mixed in one message.
TEST(PipelineMessagesTest, SelectedChannelsUnpackedAndPackedAccepted) {
  PipelineParams params;
  params.add_selected_channels(0);
  params.add_selected_channels(2);
  ExpectWire(params.SerializeAsString(), "28 00 28 02", "5: 0\n5: 2\n");

  // A packed run, then a single element, then another packed run.
  const std::string input = LengthDelimitedField(5, HexToBytes("01 03")) +
                            VarintField(5, 7) + LengthDelimitedField(5, HexToBytes("04"));
  PipelineParams parsed;
  ASSERT_TRUE(parsed.ParseFromString(input));
  // Elements are appended in wire order whatever form they came in: 1 and 3 from the first run, 7
  // alone, 4 from the last run.
  ASSERT_EQ(parsed.selected_channels_size(), 4);
  EXPECT_EQ(parsed.selected_channels(0), 1);
  EXPECT_EQ(parsed.selected_channels(1), 3);
  EXPECT_EQ(parsed.selected_channels(2), 7);
  EXPECT_EQ(parsed.selected_channels(3), 4);
  // The input form isn't remembered; all four elements go out unpacked.
  EXPECT_EQ(BytesToHex(parsed.SerializeAsString()), "28 01 28 03 28 07 28 04");
}

// An enum number that the schema doesn't list is kept as unknown data: the field reads as absent,
// its getter gives the default, and writing the message returns the original bytes. A relay built
// from an older schema thus loses nothing.
TEST(PipelineMessagesTest, UnknownValuesKeptAndWrittenBack) {
  const struct {
    const char* label;
    std::string inner;  // Output or AudioFormat bytes.
    bool is_output;
  } kCases[] = {
      {"pipeline_state 0", VarintField(1, 0), true},
      {"pipeline_state 4", VarintField(1, 4), true},
      {"sample_type 4", VarintField(2, 4), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    if (c.is_output) {
      event::Output output;
      ASSERT_TRUE(output.ParseFromString(c.inner));
      EXPECT_FALSE(output.has_pipeline_state());
      EXPECT_EQ(output.pipeline_state(), event::HOTWORD_ACTIVE);
      // Comparing whole strings works because the input holds nothing but the unknown value.
      EXPECT_EQ(output.SerializeAsString(), c.inner);
    } else {
      event::AudioFormat format;
      ASSERT_TRUE(format.ParseFromString(c.inner));
      EXPECT_FALSE(format.has_sample_type());
      EXPECT_EQ(format.SerializeAsString(), c.inner);
    }
  }

  // Field 200 lies in the extension range and is kept as unknown data, after the
  // known fields.
  const std::string with_extension = VarintField(2, 16000) + VarintField(200, 5);
  PipelineParams params;
  ASSERT_TRUE(params.ParseFromString(with_extension));
  EXPECT_EQ(params.input_sample_rate(), 16000);
  EXPECT_EQ(params.SerializeAsString(), with_extension);
}

// Shows the two rules for repeated oneof members: a different member replaces the earlier one,
// while the same member seen twice is merged field by field.
TEST(PipelineMessagesTest, OneofParsing) {
  // Header, then realign: the last member wins.
  event::PipelineAsrEvent event;
  // Field 1 and then field 3, each with length 0; the header is dropped when the realign call
  // arrives.
  ASSERT_TRUE(event.ParseFromString(HexToBytes("0A 00 1A 00")));
  EXPECT_EQ(event.event_case(), event::PipelineAsrEvent::kRealignCall);

  // Two outputs merge.
  const std::string twice = LengthDelimitedField(4, VarintField(1, 2)) +
                            LengthDelimitedField(4, VarintField(5, 30));
  event::PipelineAsrEvent merged;
  ASSERT_TRUE(merged.ParseFromString(twice));
  ASSERT_EQ(merged.event_case(), event::PipelineAsrEvent::kOutput);
  // The state comes from the first output and the delay from the second, so both must survive the
  // merge.
  EXPECT_EQ(merged.output().pipeline_state(), event::ASR_ACTIVE);
  EXPECT_EQ(merged.output().audio_input_delay_ms(), 30);
}

// Presence is tracked apart from the value: setting true, which is also the default, still writes
// the field as tag 40 and value 1.
TEST(PipelineMessagesTest, ExplicitDefaultIsPresent) {
  PipelineAsrParams asr;
  asr.set_use_high_pass_filter(true);
  EXPECT_TRUE(asr.has_use_high_pass_filter());
  ExpectWire(asr.SerializeAsString(), "40 01", "8: 1\n");
}

// Each input is given to both top-level messages. The field numbers mean different things in them,
// but a length or varint that runs past the end has to fail either way, for known and unknown
// fields alike.
TEST(PipelineMessagesTest, TruncatedInputFails) {
  const char* const kInputs[] = {
      "22 02 08",                 // Output member cut short.
      "0A 05 12 03 61 62",        // Header name past its end.
      "28",                       // Tag without value.
      "C8 01 FF FF FF",           // Varint cut short.
  };
  for (const char* hex : kInputs) {
    SCOPED_TRACE(hex);
    event::PipelineAsrEvent event;
    EXPECT_FALSE(event.ParseFromString(HexToBytes(hex)));
    PipelineParams params;
    EXPECT_FALSE(params.ParseFromString(HexToBytes(hex)));
  }
}

// A full parameter set for the last row of the text test. It mixes fields that the text prints,
// fields it leaves out and one it prints only as a size, so the expected string shows all three
// treatments.
PipelineParams ProcessorParams() {
  PipelineParams params;
  params.set_name("PipelineAsr");
  params.set_input_sample_rate(48000);
  params.set_input_channel_count(2);
  params.set_output_sample_rate(16000);
  params.add_selected_channels(0);
  params.add_selected_channels(1);
  PipelineAsrParams* asr = params.mutable_asr_params();
  asr->set_use_high_pass_filter(true);
  asr->mutable_fixed_gain_control_params()->set_gain_multiplier(4.0f);
  DynamicSignalScalarParams* dyn = asr->mutable_asr_dynamic_gain_control_params();
  dyn->set_min_gain(1.0f);
  dyn->set_target_level(0.1f);
  dyn->set_max_gain(512.0f);
  // An explicit false is printed here as playout_eraser_enabled=0, unlike asr_always_on, whose
  // false is left out of the text.
  asr->set_playout_eraser_enabled(false);
  asr->set_reference_channel_count(2);
  // Only the length reaches the text, as hotword_data_file_size=1234; the model bytes don't.
  asr->set_hotword_data(std::string(1234, 'h'));
  // Neither this value nor the hotword cleaner flag below appears in the expected text.
  asr->set_pre_trigger_audio_ms(1200);
  asr->set_enable_hotword_cleaner(false);
  asr->set_realign_reference_power_threshold(-90.0);
  return params;
}

// Fixes the exact text of the parameters, including the comma that precedes each field inside the
// brackets. Each row's lambda is called on the spot to build its message. AsrParams() is printed
// even when asr_params is absent, as the first row shows.
TEST(PipelineMessagesTest, TextForm) {
  const struct {
    const char* label;
    PipelineParams params;
    const char* text;
  } kCases[] = {
      {"name only",
       [] {
         PipelineParams p;
         p.set_name("P");
         return p;
       }(),
       "PipelineParams(P, input_sample_rate=0, input_channel_count=0, "
       "output_sample_rate=0, AsrParams())"},
      {"selected channels",
       [] {
         PipelineParams p;
         p.add_selected_channels(0);
         p.add_selected_channels(2);
         return p;
       }(),
       "PipelineParams(, input_sample_rate=0, input_channel_count=0, "
       "output_sample_rate=0, selected_channels=[0,2], AsrParams())"},
      {"two bands",
       [] {
         PipelineParams p;
         // Two equal bands are enough to show that each is printed in its own braces with one
         // space between and no comma.
         for (int i = 0; i < 2; ++i) {
           auto* band = p.mutable_asr_params()->add_ref_channel_effective_bands();
           band->set_start_normalized_frequency(0.0f);
           band->set_end_normalized_frequency(0.5f);
         }
         return p;
       }(),
       "PipelineParams(, input_sample_rate=0, input_channel_count=0, "
       "output_sample_rate=0, AsrParams(, ref channel effective bands: {0, 0.5} {0, 0.5}))"},
      {"asr_always_on false",
       [] {
         PipelineParams p;
         p.mutable_asr_params()->set_asr_always_on(false);
         return p;
       }(),
       "PipelineParams(, input_sample_rate=0, input_channel_count=0, "
       "output_sample_rate=0, AsrParams())"},
      {"asr_always_on true",
       [] {
         PipelineParams p;
         // Together with the row above, this shows that the flag is printed by value and not by
         // presence: false is set there and yet missing from the text.
         p.mutable_asr_params()->set_asr_always_on(true);
         return p;
       }(),
       "PipelineParams(, input_sample_rate=0, input_channel_count=0, "
       "output_sample_rate=0, AsrParams(, asr_always_on=1))"},
      {"empty fixed gains",
       [] {
         PipelineParams p;
         // Calling the mutable accessor is enough to make the message present, so it is printed
         // with empty brackets. The multiplier isn't filled in with its default of 1.
         p.mutable_asr_params()->mutable_fixed_gain_control_params();
         p.mutable_asr_params()->mutable_pre_gain_fixed_gain_control_params();
         return p;
       }(),
       "PipelineParams(, input_sample_rate=0, input_channel_count=0, "
       "output_sample_rate=0, AsrParams(, fixed_gain_control_params=FixedGainParams(), "
       "pre_gain_fixed_gain_control_params=FixedGainParams()))"},
      {"automatic gain, all fields",
       [] {
         PipelineParams p;
         // Sets the fields to distinct values so that a swapped pair would show in the text.
         AutoGainControlParams* agc = p.mutable_asr_params()->mutable_auto_gain_control_params();
         agc->set_delay_ms(12);
         agc->set_half_life_sec(3.5f);
         agc->set_peak_half_life_sec(0.05f);
         agc->set_floor(0.004f);
         agc->set_curvature(0.03f);
         agc->set_level_target(0.05f);
         agc->set_lookahead_sec(0.02f);  // Read by the stage, not printed.
         // The maximum gain, compression and target RMS set from here on are absent from the
         // expected text as well.
         agc->set_max_gain(64.0f);
         agc->set_compression(0.5f);
         agc->set_target_rms(0.02f);
         return p;
       }(),
       "PipelineParams(, input_sample_rate=0, input_channel_count=0, "
       "output_sample_rate=0, AsrParams(, auto_gain_control_params=AutoGainControlParams("
       ", delay_ms=12, half_life_sec=3.5, peak_half_life_sec=0.05, floor=0.004, "
       "curvature=0.03, level_target=0.05)))"},
      {"threshold 0",
       [] {
         PipelineParams p;
         // Here presence decides: an explicit 0 is printed although it equals the default, while
         // the next row leaves the field unset and prints nothing.
         p.mutable_asr_params()->set_realign_reference_power_threshold(0.0);
         return p;
       }(),
       "PipelineParams(, input_sample_rate=0, input_channel_count=0, "
       "output_sample_rate=0, AsrParams(, realign_reference_power_threshold=0))"},
      {"threshold absent",
       [] {
         PipelineParams p;
         p.mutable_asr_params();
         return p;
       }(),
       "PipelineParams(, input_sample_rate=0, input_channel_count=0, "
       "output_sample_rate=0, AsrParams())"},
      {"as the processor builds them", ProcessorParams(),
       "PipelineParams(PipelineAsr, input_sample_rate=48000, input_channel_count=2, "
       "output_sample_rate=16000, selected_channels=[0,1], AsrParams(, "
       "use_high_pass_filter=1, hotword_data_file_size=1234, playout_eraser_enabled=0, "
       "reference_channel_count=2, fixed_gain_control_params=FixedGainParams(, "
       "gain_multiplier=4), asr_dynamic_gain_control_params=DynamicSignalScalarParams(, "
       "target_level=0.1, max_gain=512, min_gain=1), "
       "realign_reference_power_threshold=-90))"},
  };
  for (const auto& c : kCases) {
    // An EXPECT with the label lets the remaining rows run after a mismatch and names the one that
    // failed.
    EXPECT_EQ(PipelineParamsToString(c.params), c.text) << c.label;
  }
}

}  // namespace
}  // namespace audio
}  // namespace speech
