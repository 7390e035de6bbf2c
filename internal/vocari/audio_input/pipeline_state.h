// Value records shared by the audio front-end and the conversation layer: the
// speech-capture state, what triggered speech capture, the hotwording models, the
// records the pipeline's stages publish (hotword detection, eraser statistics,
// microphone health, power) and the pipeline state change that bundles them.
//
// Plain values: default-constructible, copyable and movable member by member. No
// threading constraints. The printers CHECK on a capture state outside the enum
// (a programming error).
#ifndef INTERNAL_VOCARI_AUDIO_INPUT_PIPELINE_STATE_H_
#define INTERNAL_VOCARI_AUDIO_INPUT_PIPELINE_STATE_H_

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "speech/micro/nn/confidence_interval.h"

namespace speech {
namespace audio {
class AudioBuffer;
}  // namespace audio
}  // namespace speech

namespace vocari_client {

constexpr int64_t kUnsetTimeUs = std::numeric_limits<int64_t>::min();

// The speech-capture state. The pipeline exposes it as PipelineAsr::State.
enum class PipelineAsrState : int32_t {
  HOTWORD_ACTIVE = 0,
  ASR_ACTIVE = 1,
  HOTWORD_AND_ASR_ACTIVE = 2,
};
constexpr int kSizeofStateDescriptionMapping = 3;
std::ostream& operator<<(std::ostream& os, PipelineAsrState state);

// What started speech capture.
enum class AsrTriggerSource : int32_t {
  HOTWORD = 0,
  MICROPHONE_TAP = 1,
  CONTINUED_CONVERSATION = 2,
  ALWAYS_ON = 3,
  NONINTERRUPTING = 4,
  HOTGESTURE = 5,
  MAGIC_MIC = 6,
  STORYBOOKS = 7,
};
// The value's name; a value outside the enum prints as its number.
std::ostream& operator<<(std::ostream& os, AsrTriggerSource source);
std::string AsrTriggerSourceName(AsrTriggerSource source);

// A trigger that the host or the conversation layer simulates.
enum class SimulatedTrigger : int32_t {
  MICROPHONE_TAP = 1,
  CONTINUED_CONVERSATION = 2,
  NONINTERRUPTING = 3,
  HOTGESTURE = 4,
  MAGIC_MIC = 5,
  STORYBOOKS = 6,
};
// The trigger source a simulated trigger starts capture with. A value outside the
// enum is a programming error.
AsrTriggerSource ToAsrTriggerSource(SimulatedTrigger trigger);

struct SpeakerIdModel {
  std::string user_id;
  std::string speaker_model;  // Empty: the user has no model.

  bool operator==(const SpeakerIdModel& other) const {
    return user_id == other.user_id && speaker_model == other.speaker_model;
  }
  bool operator!=(const SpeakerIdModel& other) const { return !(*this == other); }
};

// The models handed to the audio input processor.
struct HotwordingConfig {
  std::string hotword_data;
  std::string stopword_data;
  std::vector<SpeakerIdModel> speaker_id_models;  // Order matters.

  bool operator==(const HotwordingConfig& other) const;
  bool operator!=(const HotwordingConfig& other) const { return !(*this == other); }
};

// One hotword detection. A default record is cleared: flags false, numbers 0,
// containers empty, both timestamps unset. A moved-from record is left emptied.
struct HotwordDetectionInfo {
  HotwordDetectionInfo();
  HotwordDetectionInfo(const HotwordDetectionInfo&);
  HotwordDetectionInfo(HotwordDetectionInfo&& other) noexcept;
  HotwordDetectionInfo& operator=(const HotwordDetectionInfo&);
  HotwordDetectionInfo& operator=(HotwordDetectionInfo&& other) noexcept;
  ~HotwordDetectionInfo();

  // Back to the cleared state.
  void Clear();

  bool detected = false;
  float hotword_power = 0.0f;
  float background_power = 0.0f;
  std::vector<bool> detected_channels;
  int64_t hotword_start_to_detected_ms = 0;
  bool speaker_detected = false;
  std::string top_speaker;
  std::map<std::string, float> speaker_scores;
  bool should_adapt = false;
  float hotword_score = 0.0f;
  float speaker_score = 0.0f;
  bool low_confidence = false;
  std::string model_text;
  std::vector<speech::micro::ConfidenceInterval> confidence_intervals;
  int64_t final_buffer_timestamp_us = kUnsetTimeUs;
  int64_t final_buffer_lag_us = kUnsetTimeUs;
  int32_t processed_ms = 0;
  int32_t mic_status = 0;  // 0 none, 1 HEALTHY, 2 MALFUNCTIONING.
  bool cleaner_active = false;
  bool fired_due_to_cleaner = false;
};

// Statistics of the playout eraser.
struct EraserStats {
  bool matching = false;
  bool aligned = false;
  int32_t lag_samples = 0;
  float confidence = 0.0f;
  int32_t probe_channel = 0;
  int64_t aligner_sample_count = 0;
  std::vector<float> suppression_level_db;
  std::vector<float> probe_power_db;
};

// What the mic failure detector reports, one entry per channel record.
struct MicHealthReport {
  float power_diff = 0.0f;
  std::vector<bool> healthy;
  std::vector<float> power_db;
};

// Levels measured at one point of the processing chain, in dB.
struct PowerRecord {
  float input_power_db = -100.0f;
  float input_peak_db = -100.0f;
  float reference_power_db = -100.0f;
  float reference_peak_db = -100.0f;
};

// The payload of a pipeline state change.
struct PipelineStateChange {
  PipelineAsrState state = PipelineAsrState::HOTWORD_ACTIVE;
  AsrTriggerSource source = AsrTriggerSource::HOTWORD;
  HotwordDetectionInfo hotword_detection_info;
  MicHealthReport mic_status;
  EraserStats eraser_stats;
  int64_t hotword_start_time_ms = kUnsetTimeUs;
  float fixed_gain = -1.0f;
  float main_utterance_dynamic_gain = 1.0f;
  float dynamic_gain_target_level = -1.0f;
  bool gains_valid = false;
  bool magic_mic_barged_in = false;
  int hotword_latency_ms = 0;
  int hotword_processing_lag_ms = 0;
  int hotword_duration_ms = 0;
};

// What the audio input processor knows when the pipeline state changes.
struct PipelineStateChangeInputs {
  PipelineAsrState state = PipelineAsrState::HOTWORD_ACTIVE;
  AsrTriggerSource source = AsrTriggerSource::HOTWORD;
  HotwordDetectionInfo info;  // Moved into the change.
  MicHealthReport mic_health;
  EraserStats eraser_stats;
  int32_t fixed_gain_multiplier = 0;
  float asr_gain = 1.0f;
  bool magic_mic_barged_in = false;
  const speech::audio::AudioBuffer* hotword_audio = nullptr;  // May be null.
  int hotword_latency_ms = 0;
  int hotword_processing_lag_ms = 0;
  int hotword_duration_ms = 0;
};

// The target level the processor gives the ASR dynamic gain.
constexpr float kDynamicGainTargetLevel = 0.1f;

PipelineStateChange BuildPipelineStateChange(PipelineStateChangeInputs inputs);

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_AUDIO_INPUT_PIPELINE_STATE_H_
