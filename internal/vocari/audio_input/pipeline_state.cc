/*
 * Turns the pipeline's enum values into text and assembles the record that announces a pipeline
 * state change. Printing goes through name tables indexed by enum value, so table order and enum
 * numbering must stay in step. Simulated triggers are mapped to real trigger sources case by case.
 * The detection record has hand-written moves, which the state change builder relies on to carry a
 * detection into its result without copying the containers.
 */
#include "internal/vocari/audio_input/pipeline_state.h"

#include <utility>

#include "base/logging.h"
#include "speech/audio/base/audio_buffer.h"

namespace vocari_client {

namespace {

// Indexed by the numeric value of PipelineAsrState. A new state needs its name at the matching
// position and a larger kSizeofStateDescriptionMapping, which also bounds the check in the
// printer.
const char* const kStateDescriptionMapping[kSizeofStateDescriptionMapping] = {
    "HOTWORD_ACTIVE", "ASR_ACTIVE", "HOTWORD_AND_ASR_ACTIVE"};

// Position equals the AsrTriggerSource value, for example 5 gives HOTGESTURE. The length is
// deduced, so the bounds check follows the table as it grows.
const char* const kTriggerSourceNames[] = {
    "HOTWORD",   "MICROPHONE_TAP", "CONTINUED_CONVERSATION", "ALWAYS_ON",
    "NONINTERRUPTING", "HOTGESTURE", "MAGIC_MIC",           "STORYBOOKS"};

}  // namespace

std::ostream& operator<<(std::ostream& os, PipelineAsrState state) {
  const int value = static_cast<int>(state);
  CHECK(value >= 0 && value < kSizeofStateDescriptionMapping);
  return os << kStateDescriptionMapping[value];
}

std::string AsrTriggerSourceName(AsrTriggerSource source) {
  const int value = static_cast<int>(source);
  constexpr int kCount = sizeof(kTriggerSourceNames) / sizeof(kTriggerSourceNames[0]);
  // A value outside the table (only reachable by a cast) prints as its number
  // rather than reading past the table.
  if (value < 0 || value >= kCount) return std::to_string(value);
  return kTriggerSourceNames[value];
}

std::ostream& operator<<(std::ostream& os, AsrTriggerSource source) {
  return os << AsrTriggerSourceName(source);
}

// The two enums number their members differently, so a cast would not do: NONINTERRUPTING is 3
// here but 4 as a source, where 3 means ALWAYS_ON.
AsrTriggerSource ToAsrTriggerSource(SimulatedTrigger trigger) {
  switch (trigger) {
    case SimulatedTrigger::MICROPHONE_TAP:
      return AsrTriggerSource::MICROPHONE_TAP;
    case SimulatedTrigger::CONTINUED_CONVERSATION:
      return AsrTriggerSource::CONTINUED_CONVERSATION;
    case SimulatedTrigger::NONINTERRUPTING:
      return AsrTriggerSource::NONINTERRUPTING;
    case SimulatedTrigger::HOTGESTURE:
      return AsrTriggerSource::HOTGESTURE;
    case SimulatedTrigger::MAGIC_MIC:
      return AsrTriggerSource::MAGIC_MIC;
    case SimulatedTrigger::STORYBOOKS:
      return AsrTriggerSource::STORYBOOKS;
  }
  LOG(FATAL) << "Unknown simulated trigger " << static_cast<int>(trigger);
  // LOG(FATAL) ends the process; this return only gives the function a value on every path.
  return AsrTriggerSource::MICROPHONE_TAP;
}

bool HotwordingConfig::operator==(const HotwordingConfig& other) const {
  return hotword_data == other.hotword_data && stopword_data == other.stopword_data &&
         speaker_id_models == other.speaker_id_models;
}

HotwordDetectionInfo::HotwordDetectionInfo() = default;
HotwordDetectionInfo::HotwordDetectionInfo(const HotwordDetectionInfo&) = default;
HotwordDetectionInfo& HotwordDetectionInfo::operator=(const HotwordDetectionInfo&) =
    default;
HotwordDetectionInfo::~HotwordDetectionInfo() = default;

// Members first take their in-class defaults, then the move assignment fills them, so the field
// list is kept in one place.
HotwordDetectionInfo::HotwordDetectionInfo(HotwordDetectionInfo&& other) noexcept {
  *this = std::move(other);
}

// A field added to the struct must be added here too, or moves will silently drop it while the
// defaulted copies keep it.
HotwordDetectionInfo& HotwordDetectionInfo::operator=(
    HotwordDetectionInfo&& other) noexcept {
  // Without this exit, a self-move would reach the clear() calls below and wipe the record's own
  // containers.
  if (this == &other) return *this;
  detected = other.detected;
  hotword_power = other.hotword_power;
  background_power = other.background_power;
  detected_channels = std::move(other.detected_channels);
  // The standard leaves a moved-from container in an unspecified state, so each one is cleared
  // explicitly.
  other.detected_channels.clear();
  hotword_start_to_detected_ms = other.hotword_start_to_detected_ms;
  speaker_detected = other.speaker_detected;
  top_speaker = std::move(other.top_speaker);
  other.top_speaker.clear();
  speaker_scores = std::move(other.speaker_scores);
  other.speaker_scores.clear();
  should_adapt = other.should_adapt;
  hotword_score = other.hotword_score;
  speaker_score = other.speaker_score;
  low_confidence = other.low_confidence;
  model_text = std::move(other.model_text);
  other.model_text.clear();
  confidence_intervals = std::move(other.confidence_intervals);
  other.confidence_intervals.clear();
  final_buffer_timestamp_us = other.final_buffer_timestamp_us;
  final_buffer_lag_us = other.final_buffer_lag_us;
  processed_ms = other.processed_ms;
  mic_status = other.mic_status;
  cleaner_active = other.cleaner_active;
  fired_due_to_cleaner = other.fired_due_to_cleaner;
  return *this;
}

// Assigning a fresh record restores the in-class defaults, so both timestamps return to
// kUnsetTimeUs rather than 0.
void HotwordDetectionInfo::Clear() { *this = HotwordDetectionInfo(); }

PipelineStateChange BuildPipelineStateChange(PipelineStateChangeInputs inputs) {
  PipelineStateChange change;
  change.state = inputs.state;
  change.source = inputs.source;
  change.hotword_detection_info = std::move(inputs.info);
  change.mic_status = std::move(inputs.mic_health);
  change.eraser_stats = std::move(inputs.eraser_stats);
  change.fixed_gain = static_cast<float>(inputs.fixed_gain_multiplier);
  change.main_utterance_dynamic_gain = inputs.asr_gain;
  change.dynamic_gain_target_level = kDynamicGainTargetLevel;
  change.gains_valid = true;
  change.magic_mic_barged_in = inputs.magic_mic_barged_in;
  // Read from the change, because inputs.info has already been moved from.
  const HotwordDetectionInfo& info = change.hotword_detection_info;
  // Without audio, a detection or a nonzero span, the start time stays kUnsetTimeUs and the three
  // figures below stay 0.
  if (inputs.hotword_audio && info.detected && info.hotword_start_to_detected_ms != 0) {
    // Counts back from the end of the buffer: 2000 ms of audio with a span of 800 ms puts the
    // start at 1200 ms.
    change.hotword_start_time_ms =
        inputs.hotword_audio->duration_ms() - info.hotword_start_to_detected_ms;
    change.hotword_latency_ms = inputs.hotword_latency_ms;
    change.hotword_processing_lag_ms = inputs.hotword_processing_lag_ms;
    change.hotword_duration_ms = inputs.hotword_duration_ms;
  }
  return change;
}

}  // namespace vocari_client
