// Speaker verification records: the verifier's settings that come with the hotword
// data file (DeepVerifierConfig with its confidence intervals), and the enrolled
// speaker's model, a separate byte string that enrollment writes and detector states
// read back. Readers behave as described in frontend_config.h.
#ifndef SPEECH_MICRO_DATA_SPEAKER_VERIFICATION_CONFIG_H_
#define SPEECH_MICRO_DATA_SPEAKER_VERIFICATION_CONFIG_H_

#include <cstdint>

#include "speech/micro/data/data_buffer.h"
#include "speech/micro/data/memory_arena.h"

namespace speech {
namespace micro {

struct ConfidenceIntervalConfig {
  int32_t label;
  float left_boundary_inclusive;
  float right_boundary_exclusive;
};

struct DeepVerifierConfig {
  int64_t id;
  float threshold;
  int32_t dvector_type;
  int32_t OBSOLETE_rewind_frames;
  int32_t OBSOLETE_unstacked_rewind_frames;
  float adaptation_threshold;
  float authentication_threshold;
  int8_t max_voice_unlock_impostor_attempts;
  int32_t num_intervals;
  ConfidenceIntervalConfig* intervals;  // |num_intervals| records, null when 0.
};

struct DeepVerifierSpeakerModel {
  int64_t verifier_id;
  int16_t magnitude;
  int32_t train_count;
  int32_t activations_size;     // Bytes in |activations|.
  const uint8_t* activations;   // Into the bytes read from; null when size is 0.
  int32_t dvector_type;
};

DeepVerifierConfig* ReadDeepVerifierConfig(DataBuffer* buffer, DeepVerifierConfig* record,
                                           int* status, MemoryArena* arena);
ConfidenceIntervalConfig* ReadConfidenceIntervalConfig(DataBuffer* buffer,
                                                       ConfidenceIntervalConfig* record,
                                                       int* status, MemoryArena* arena);
DeepVerifierSpeakerModel* ReadDeepVerifierSpeakerModel(DataBuffer* buffer,
                                                       DeepVerifierSpeakerModel* record,
                                                       int* status, MemoryArena* arena);

// Writes |model| at |buffer->pos| in the fixed layout: count 7, version 0, fields 1 to 6
// in order, the activations at an 8-byte boundary followed by zero padding up to a
// multiple of 8. Returns 1, or 0 after a line on stderr; bytes already written stay.
int WriteDeepVerifierSpeakerModel(const DeepVerifierSpeakerModel* model, DataBuffer* buffer);

}  // namespace micro
}  // namespace speech

#endif  // SPEECH_MICRO_DATA_SPEAKER_VERIFICATION_CONFIG_H_
