// Speaker verification after a hotword detection: the speaker-id network's outputs
// over the frames around the detection are accumulated into one d-vector, which is
// compared by cosine similarity (Q8, 256 = 1.0) with the speaker models held in a
// detector state's slots; enrollment folds the d-vector into a slot as a running mean.
//
// A SpeakerVerifier is built once with the hotword data (outside input, checked here)
// and is read-only afterwards, shared by every detector state; a SpeakerVerifierState
// and its slots belong to one detector state and one thread. Everything lives in the
// caller's MemoryArena; nothing here allocates after creation. Creation refuses with
// one stderr line and a null result.
#ifndef SPEECH_MICRO_NN_SPEAKER_VERIFIER_H_
#define SPEECH_MICRO_NN_SPEAKER_VERIFIER_H_

#include <cstdint>

#include "speech/micro/data/memory_arena.h"
#include "speech/micro/data/speaker_verification_config.h"
#include "speech/micro/frontend/frontend.h"
#include "speech/micro/nn/confidence_interval.h"
#include "speech/micro/nn/micro_neural_net.h"
#include "speech/micro/nn/stacker.h"

namespace speech {
namespace micro {

// `dvector_type`: how the network outputs of one speaker step become a d-vector.
enum SpeakerDvectorType : int32_t {
  kDvectorMean = 0,
  kDvectorMax = 1,
  kDvectorLast = 2,
};

struct SpeakerVerifierInterval {
  int32_t label;
  uint16_t left;   // Q8, inclusive.
  uint16_t right;  // Q8, exclusive.
};

struct SpeakerVerifier {
  int64_t id;
  uint16_t threshold;  // Q8, as are the two below.
  int32_t dvector_type;
  uint16_t adaptation_threshold;
  uint16_t authentication_threshold;
  uint8_t max_voice_unlock_impostor_attempts;
  int32_t num_intervals;
  SpeakerVerifierInterval* intervals;
};

struct SpeakerIdDetails {
  int32_t best_speaker;  // Best-scoring trained slot, -1 when none.
  int32_t speaker_detected;
  int32_t above_adaptation;
  int32_t above_authentication;
  float* scores;  // One per slot, 0.0 for untrained slots.
  int32_t num_scores;
  int32_t num_intervals;
  ConfidenceInterval* intervals;
};

struct SpeakerVerifierState {
  int32_t num_slots;
  int32_t length;        // D-vector length: the speaker network's output count.
  int32_t* accumulator;  // Padded to a multiple of 8; 32-bit so a mean cannot wrap.
  uint16_t frames;       // Outputs accumulated since the reset, at most 65535.
  int8_t* dvector;       // Padded to a multiple of 8.
  SpeakerIdDetails details;
};

// One enrolled speaker's model: |model| is the record that is serialized, its
// activations pointing at |activations| (padded to a multiple of 8, 8-byte aligned).
struct SpeakerModelSlot {
  DeepVerifierSpeakerModel model;
  int8_t* activations;
};

// Thresholds and boundaries become Q8: negative values give 0, values beyond 16 bits
// 65535. Refuses a NaN threshold or boundary and a d-vector type outside 0..2.
SpeakerVerifier* SpeakerVerifierCreate(const DeepVerifierConfig* config, MemoryArena* arena);
SpeakerVerifierState* SpeakerVerifierStateCreate(const SpeakerVerifier* verifier,
                                                 int32_t length, int32_t num_slots,
                                                 MemoryArena* arena);
void SpeakerVerifierStateReset(SpeakerVerifierState* state);
// A reset slot for d-vectors of the state's length, filled into |slot| or, when it is
// null, allocated from the arena.
SpeakerModelSlot* SpeakerModelSlotCreate(const SpeakerVerifier* verifier,
                                         const SpeakerVerifierState* state,
                                         SpeakerModelSlot* slot, MemoryArena* arena);
void SpeakerModelSlotReset(SpeakerModelSlot* slot);
// Folds one network output (|state->length| scores, read as signed 16-bit) in.
void SpeakerVerifierAccumulate(const uint16_t* scores, const SpeakerVerifier* verifier,
                               SpeakerVerifierState* state);
const int8_t* SpeakerVerifierDvector(int32_t dvector_type, SpeakerVerifierState* state);
// Scores every slot and fills |state->details|; nothing when no output was accumulated.
void SpeakerVerifierScore(const SpeakerVerifier* verifier, const SpeakerModelSlot* slots,
                          SpeakerVerifierState* state);
// Folds the accumulated d-vector into |slot| as a running mean; returns the confidence
// 1 - 1 / (train_count + 1), also written to |confidence| when it is not null.
float SpeakerVerifierTrain(const SpeakerVerifier* verifier, SpeakerVerifierState* state,
                           SpeakerModelSlot* slot, float* confidence);

// What one speaker step needs of a detector state.
struct SpeakerIdContext {
  const FrontendData* frontend_data;
  const FrontendState* frontend_state;
  const FrontendToNNStacker* stacker;
  const MicroNeuralNet* net;
  MicroNeuralNetState* net_state;
  int16_t* net_input;
  const SpeakerVerifier* verifier;
  SpeakerVerifierState* state;  // Null without speaker id or slots: nothing happens.
  SpeakerModelSlot* slots;
};

// Runs the speaker network over the speaker stacker's steps, |rewind| frames back from
// the read position, accumulates and scores. Returns the details to report, or null
// when nothing ran.
SpeakerIdDetails* SpeakerIdStep(const SpeakerIdContext* context, int32_t rewind);

}  // namespace micro
}  // namespace speech

#endif  // SPEECH_MICRO_NN_SPEAKER_VERIFIER_H_
