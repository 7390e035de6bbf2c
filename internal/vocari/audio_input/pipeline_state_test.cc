/*
 * Checks the trigger mapping, the stream printers, the equality and clearing rules of the value
 * types, and the builder that turns collected inputs into one state change. Enum tests go through
 * raw integers, so they fix numeric values as well as names. FilledInfo and ExpectCleared are the
 * two ends of the detection-info tests: one gives a populated record, the other states what an
 * empty one looks like. The builder test reuses FilledInfo with silent buffers of known length, so
 * the expected start times can be worked out by hand.
 */
#include "internal/vocari/audio_input/pipeline_state.h"

#include <sstream>
#include <utility>

#include "gtest/gtest.h"
#include "speech/audio/base/audio_buffer.h"

namespace vocari_client {
namespace {

using speech::audio::AudioBuffer;
using speech::audio::BufferFormat;
using speech::audio::SampleFormat;

// Streams the value through its operator<< and returns the text, so a test can compare a printer's
// output with a plain string.
template <typename T>
std::string Print(T value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

TEST(PipelineStateTest, SimulatedTriggerMapping) {
  const struct {
    SimulatedTrigger trigger;
    AsrTriggerSource source;
  } kCases[] = {
      {SimulatedTrigger::MICROPHONE_TAP, AsrTriggerSource::MICROPHONE_TAP},
      {SimulatedTrigger::CONTINUED_CONVERSATION, AsrTriggerSource::CONTINUED_CONVERSATION},
      {SimulatedTrigger::NONINTERRUPTING, AsrTriggerSource::NONINTERRUPTING},
      {SimulatedTrigger::HOTGESTURE, AsrTriggerSource::HOTGESTURE},
      {SimulatedTrigger::MAGIC_MIC, AsrTriggerSource::MAGIC_MIC},
      {SimulatedTrigger::STORYBOOKS, AsrTriggerSource::STORYBOOKS},
  };
  for (const auto& c : kCases) {
    // The streamed integer tells which table row failed, since the loop reports the same source
    // line for each of them.
    EXPECT_EQ(ToAsrTriggerSource(c.trigger), c.source) << static_cast<int>(c.trigger);
  }
  // 3 is the non-interrupting trigger (4), not ALWAYS_ON (3).
  EXPECT_EQ(static_cast<int>(ToAsrTriggerSource(static_cast<SimulatedTrigger>(3))), 4);
}

// Trigger sources and pipeline states treat unknown values differently. A source outside the
// table, such as 8 or -1, prints as its decimal number, while a state outside its table is fatal,
// as the death test below shows.
TEST(PipelineStateTest, Printers) {
  const struct {
    int value;
    const char* name;
  } kSources[] = {{0, "HOTWORD"},   {1, "MICROPHONE_TAP"}, {2, "CONTINUED_CONVERSATION"},
                  {3, "ALWAYS_ON"}, {4, "NONINTERRUPTING"}, {5, "HOTGESTURE"},
                  {6, "MAGIC_MIC"}, {7, "STORYBOOKS"},      {8, "8"},
                  {-1, "-1"}};
  for (const auto& c : kSources) {
    EXPECT_EQ(Print(static_cast<AsrTriggerSource>(c.value)), c.name);
  }
  const struct {
    int value;
    const char* name;
  } kStates[] = {{0, "HOTWORD_ACTIVE"}, {1, "ASR_ACTIVE"}, {2, "HOTWORD_AND_ASR_ACTIVE"}};
  for (const auto& c : kStates) {
    EXPECT_EQ(Print(static_cast<PipelineAsrState>(c.value)), c.name);
  }
  EXPECT_EQ(kSizeofStateDescriptionMapping, 3);
}

// EXPECT_DEATH runs the statement in a child process and matches its error output against the
// pattern, so the text of the check is part of what is tested. The value 3 is the first one past
// the three-entry table.
TEST(PipelineStateDeathTest, StateOutsideTableIsFatal) {
  EXPECT_DEATH(Print(static_cast<PipelineAsrState>(3)),
               "value < kSizeofStateDescriptionMapping");
}

TEST(PipelineStateTest, HotwordingConfigEquality) {
  HotwordingConfig a;
  // The explicit length 4 keeps the bytes after the embedded NUL; building the string from the
  // literal alone would stop at "hw".
  a.hotword_data = std::string("hw\0x", 4);
  a.stopword_data = "stop";
  a.speaker_id_models = {{"alice", "m1"}, {"bob", std::string("m\0", 2)}};
  HotwordingConfig b = a;
  EXPECT_EQ(a, b);

  // Same models in another order: equality compares the list position by position, not as a set.
  HotwordingConfig reordered = a;
  std::swap(reordered.speaker_id_models[0], reordered.speaker_id_models[1]);
  EXPECT_NE(a, reordered);

  // Only the last byte of the second speaker's model changes, from 0 to 1; ids, order and lengths
  // stay equal.
  HotwordingConfig byte_differs = a;
  byte_differs.speaker_id_models[1].speaker_model = std::string("m\1", 2);
  EXPECT_NE(a, byte_differs);

  // The difference lies behind the NUL, so a comparison that treated the data as a C string would
  // see "hw" twice and miss it.
  HotwordingConfig hotword_differs = a;
  hotword_differs.hotword_data = std::string("hw\0y", 4);
  EXPECT_NE(a, hotword_differs);

  HotwordingConfig shorter = a;
  shorter.speaker_id_models.pop_back();
  EXPECT_NE(a, shorter);
}

// States what an empty detection record is. The two final-buffer times use the smallest int64_t as
// their empty value, which keeps 0 usable as a real time; the start-to-detected span uses 0
// instead.
void ExpectCleared(const HotwordDetectionInfo& info) {
  EXPECT_FALSE(info.detected);
  EXPECT_EQ(info.hotword_power, 0.0f);
  EXPECT_TRUE(info.detected_channels.empty());
  EXPECT_EQ(info.hotword_start_to_detected_ms, 0);
  EXPECT_TRUE(info.top_speaker.empty());
  EXPECT_TRUE(info.speaker_scores.empty());
  EXPECT_TRUE(info.model_text.empty());
  EXPECT_TRUE(info.confidence_intervals.empty());
  EXPECT_EQ(info.final_buffer_timestamp_us, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(info.final_buffer_lag_us, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(info.mic_status, 0);
}

// A detected record with recognizable values. The 300 ms from hotword start to detection is the
// number BuildStateChange subtracts from the audio length.
HotwordDetectionInfo FilledInfo() {
  HotwordDetectionInfo info;
  info.detected = true;
  info.hotword_power = 0.5f;
  info.detected_channels = {true, false};
  info.hotword_start_to_detected_ms = 300;
  info.top_speaker = "alice";
  info.speaker_scores = {{"alice", 0.9f}};
  info.model_text = "hey";
  info.confidence_intervals = {{1, 1, 0.25f, 0.75f}};
  info.final_buffer_timestamp_us = 42;
  return info;
}

TEST(PipelineStateTest, HotwordDetectionInfoClearedAndMoved) {
  ExpectCleared(HotwordDetectionInfo());

  HotwordDetectionInfo source = FilledInfo();
  // Copying must leave the source intact, because the same source is moved from next.
  HotwordDetectionInfo copy = source;
  EXPECT_EQ(copy.speaker_scores.at("alice"), 0.9f);
  EXPECT_EQ(source.model_text, "hey");

  HotwordDetectionInfo moved(std::move(source));
  EXPECT_EQ(moved.top_speaker, "alice");
  ASSERT_EQ(moved.confidence_intervals.size(), 1u);
  EXPECT_EQ(moved.confidence_intervals[0].right, 0.75f);
  // Standard containers in general promise only a valid but unspecified state after a move. These
  // checks hold the type to more: its containers and strings are empty afterwards.
  EXPECT_TRUE(source.detected_channels.empty());  // NOLINT: checks the moved-from state.
  EXPECT_TRUE(source.top_speaker.empty());
  EXPECT_TRUE(source.speaker_scores.empty());
  EXPECT_TRUE(source.model_text.empty());
  EXPECT_TRUE(source.confidence_intervals.empty());

  HotwordDetectionInfo assigned;
  // Move assignment has to give the same emptied source as move construction.
  assigned = std::move(moved);
  EXPECT_EQ(assigned.model_text, "hey");
  EXPECT_TRUE(moved.model_text.empty());  // NOLINT

  assigned.Clear();
  ExpectCleared(assigned);
}

// Pins the values a default-constructed change carries. Zero is not the universal default: the
// fixed gain and the target level start at -1, the dynamic gain at 1, the start time at the
// smallest int64_t and the power levels at -100 dB.
TEST(PipelineStateTest, StateChangeDefaults) {
  PipelineStateChange change;
  EXPECT_EQ(change.state, PipelineAsrState::HOTWORD_ACTIVE);
  EXPECT_EQ(change.source, AsrTriggerSource::HOTWORD);
  ExpectCleared(change.hotword_detection_info);
  EXPECT_EQ(change.mic_status.power_diff, 0.0f);
  EXPECT_TRUE(change.mic_status.healthy.empty());
  EXPECT_TRUE(change.eraser_stats.probe_power_db.empty());
  EXPECT_EQ(change.hotword_start_time_ms, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(change.fixed_gain, -1.0f);
  EXPECT_EQ(change.main_utterance_dynamic_gain, 1.0f);
  EXPECT_EQ(change.dynamic_gain_target_level, -1.0f);
  EXPECT_FALSE(change.gains_valid);
  EXPECT_FALSE(change.magic_mic_barged_in);
  EXPECT_EQ(change.hotword_latency_ms, 0);
  EXPECT_EQ(change.hotword_processing_lag_ms, 0);
  EXPECT_EQ(change.hotword_duration_ms, 0);

  PowerRecord power;
  EXPECT_EQ(power.input_power_db, -100.0f);
  EXPECT_EQ(power.reference_peak_db, -100.0f);
}

// Mono audio at 16000 Hz has 16 frames per millisecond, so Audio(200) holds 3200 frames. The
// timestamp is 0.
std::unique_ptr<AudioBuffer> Audio(int ms) {
  auto buffer = AudioBuffer::Create(BufferFormat(SampleFormat::InterleavedInt16, 1, 16000),
                                    16 * ms, 0);
  return buffer;
}

TEST(PipelineStateTest, BuildStateChange) {
  const auto audio_1000 = Audio(1000);
  const auto audio_200 = Audio(200);
  // Has a usable 300 ms span but detected stays false, so the flag alone must suppress the start
  // time. zero_start below is the reverse: detected, but without a span.
  HotwordDetectionInfo not_detected;
  not_detected.hotword_start_to_detected_ms = 300;
  HotwordDetectionInfo zero_start = FilledInfo();
  zero_start.hotword_start_to_detected_ms = 0;

  // The start time is the audio length minus the start-to-detected span: 1000 - 300 = 700, and 200
  // - 300 = -100, so a hotword that began before the buffer gives a negative time that is kept.
  // Without audio, a detection or a nonzero span, the time stays unset and the latency is 0.
  const struct {
    const char* label;
    const AudioBuffer* audio;
    HotwordDetectionInfo info;
    int64_t start_time_ms;
    int latency_ms;
  } kCases[] = {
      {"no hotword audio", nullptr, FilledInfo(), kUnsetTimeUs, 0},
      {"non-interrupting, not a detection", audio_1000.get(), not_detected, kUnsetTimeUs, 0},
      {"start-to-detected 0", audio_1000.get(), zero_start, kUnsetTimeUs, 0},
      {"1000 ms of audio", audio_1000.get(), FilledInfo(), 700, 11},
      {"200 ms of audio", audio_200.get(), FilledInfo(), -100, 11},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // Built afresh for each case because the builder consumes its inputs. The info is copied from
    // the const table, so c.info can still be compared after the move.
    PipelineStateChangeInputs inputs;
    inputs.state = PipelineAsrState::ASR_ACTIVE;
    inputs.source = AsrTriggerSource::NONINTERRUPTING;
    inputs.info = c.info;
    inputs.mic_health.power_diff = 3.0f;
    inputs.eraser_stats.lag_samples = 17;
    inputs.fixed_gain_multiplier = 4;
    inputs.asr_gain = 2.5f;
    inputs.magic_mic_barged_in = true;
    inputs.hotword_audio = c.audio;
    inputs.hotword_latency_ms = 11;
    inputs.hotword_processing_lag_ms = 12;
    inputs.hotword_duration_ms = 13;
    const PipelineStateChange change = BuildPipelineStateChange(std::move(inputs));
    EXPECT_EQ(change.state, PipelineAsrState::ASR_ACTIVE);
    EXPECT_EQ(change.source, AsrTriggerSource::NONINTERRUPTING);
    EXPECT_EQ(change.hotword_detection_info.detected, c.info.detected);
    EXPECT_EQ(change.mic_status.power_diff, 3.0f);
    EXPECT_EQ(change.eraser_stats.lag_samples, 17);
    EXPECT_EQ(change.fixed_gain, 4.0f);
    EXPECT_EQ(change.main_utterance_dynamic_gain, 2.5f);
    // The target level and gains_valid are not among the inputs set above; the builder supplies
    // them, even when there is no hotword audio.
    EXPECT_EQ(change.dynamic_gain_target_level, 0.1f);
    EXPECT_TRUE(change.gains_valid);
    EXPECT_TRUE(change.magic_mic_barged_in);
    EXPECT_EQ(change.hotword_start_time_ms, c.start_time_ms);
    EXPECT_EQ(change.hotword_latency_ms, c.latency_ms);
    // The expected latency doubles as the case's flag: with 11 the three hotword timings pass
    // through as 11, 12 and 13, with 0 they are all 0.
    EXPECT_EQ(change.hotword_processing_lag_ms, c.latency_ms ? 12 : 0);
    EXPECT_EQ(change.hotword_duration_ms, c.latency_ms ? 13 : 0);
  }
}

}  // namespace
}  // namespace vocari_client
