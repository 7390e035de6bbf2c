// The C-style face of the hotword detection library: OrvaneHotwordData (a loaded
// hotword data file, read-only once built and shared by any number of states) and
// OrvaneHotwordState (one audio stream's detector over such data), the calls that
// create, query, feed, reset and free them, the speaker-model slots and the enrollment
// helpers that turn utterances into serialized speaker models.
//
// Hotword data files and speaker models are outside input: creation refuses what it
// cannot run, after a line on stderr, with a null result; slot calls return codes.
// Every object takes its memory from its own arena at creation; processing allocates
// nothing. A state is used by one thread at a time; the data's bytes and the data
// itself must outlive every state made from them. Contract violations (a return code
// without an enrollment status) abort.
#ifndef SPEECH_MICRO_MICRO_HOTWORD_H_
#define SPEECH_MICRO_MICRO_HOTWORD_H_

#include <cstdint>

#include "speech/micro/data/hotword_data_file.h"
#include "speech/micro/data/memory_arena.h"
#include "speech/micro/frontend/frontend.h"
#include "speech/micro/nn/hotword_scorer.h"
#include "speech/micro/nn/micro_neural_net.h"
#include "speech/micro/nn/speaker_verifier.h"
#include "speech/micro/nn/stacker.h"

namespace speech {
namespace micro {

enum OrvaneHotwordReturnCode : int32_t {
  VHX_SUCCESS = 0,
  VHX_INVALID_SPEAKER_INDEX = 1,
  VHX_INVALID_SPEAKER_MODEL = 2,
  VHX_SPEAKER_MODEL_WRITE_FAILED = 3,
  VHX_INVALID_HOTWORD_INDEX = 5,
  VHX_OUT_OF_MEMORY = 8,
};

enum OrvaneHotwordEnrollmentStatus : int32_t {
  VHX_ENROLLMENT_SUCCESS = 0,
  VHX_ENROLLMENT_INVALID_SPEAKER_INDEX = 1,
  VHX_ENROLLMENT_INVALID_SPEAKER_MODEL = 2,
  VHX_ENROLLMENT_MODEL_WRITE_FAILED = 3,
  VHX_ENROLLMENT_STATE_CREATION_FAILED = 6,
  VHX_ENROLLMENT_OUT_OF_MEMORY = 8,
  VHX_ENROLLMENT_NO_HOTWORD = 9,
  VHX_ENROLLMENT_LOW_CONFIDENCE = 10,
};

// Codes 1, 2, 3 and 8 map to the status of the same number; any other code is a
// programming error: a line on stderr, then abort.
OrvaneHotwordEnrollmentStatus OrvaneHotwordReturnCodeToEnrollmentStatus(int32_t code);

// Catch-up events of a coarse-gated detector, delivered on the processing thread.
enum MicroHotwordCatchUpEvent : int32_t {
  kCatchUpFineStageStopped = 1,
  kCatchUpEnded = 2,
  kCatchUpStarting = 3,
};
using MicroHotwordCatchUpCallback = void (*)(int32_t event, void* user_data);

struct HotwordDetectorData {
  MicroHotwordConfig config;
  FrontendData* frontend;
  HotwordScorer* scorer;
  MicroNeuralNet* net;
  FrontendToNNStacker* stacker;
  // Present together when the file has a speaker-id network.
  SpeakerVerifier* verifier;
  MicroNeuralNet* speaker_net;
  FrontendToNNStacker* speaker_stacker;
  // Present together when the file has a coarse network.
  HotwordScorer* coarse_scorer;
  MicroNeuralNet* coarse_net;
  FrontendToNNStacker* coarse_stacker;
  MicroHotwordCatchUpCallback catch_up_callback;
  void* catch_up_user_data;
};

struct OrvaneHotwordData {
  HotwordDetectorData* detector_data;
  MemoryArena arena;
  const uint8_t* model_id;  // Into the caller's bytes; null when the file has none.
  uint16_t model_id_length;
};

struct HotwordDetectorState {
  const HotwordDetectorData* data;
  FrontendState* frontend;
  int16_t* net_input;  // May be the frontend's feature storage (see StateCreate).
  int32_t net_input_size;
  HotwordScorerState* scorer_state;
  MicroNeuralNetState* net_state;
  HotwordScorerState* coarse_scorer_state;
  MicroNeuralNetState* coarse_net_state;
  SpeakerVerifierState* verifier_state;
  MicroNeuralNetState* speaker_net_state;
  SpeakerModelSlot* slots;
  int32_t num_slots;
  int64_t last_detection_frame;
  int32_t coarse_active;
  int64_t catch_up_target_frame;
  int32_t coarse_pad_remaining;
  int32_t enrollment_mode;
};

struct OrvaneHotwordState {
  HotwordDetectorState* detector_state;
  MemoryArena arena;
};

struct MicroHotwordResult {
  int32_t valid;
  int32_t detected;
  int32_t reserved;
  HotwordPhraseResult* hotwords;  // Owned by the state, overwritten by the next call.
  int32_t num_hotwords;
  SpeakerIdDetails* speakerid_details;
};

// |bytes| must outlive the data: weights, phrases and the model id are used in place.
OrvaneHotwordData* MicroHotwordDataCreate(const uint8_t* bytes, uint32_t size,
                                          int32_t sample_rate, void* user_data,
                                          MicroHotwordCatchUpCallback catch_up_callback);
void MicroHotwordDataFree(OrvaneHotwordData* data);
const char* MicroHotwordDataGetModelId(const OrvaneHotwordData* data);
int32_t MicroHotwordDataGetChunkSamples(const OrvaneHotwordData* data);
int32_t MicroHotwordDataSupportsSpeakerId(const OrvaneHotwordData* data);
int32_t MicroHotwordDataGetSpeakerModelSize(const OrvaneHotwordData* data);
int32_t MicroHotwordDataIsSpeakerModelCompatible(const OrvaneHotwordData* data,
                                                 const uint8_t* bytes, uint32_t size);
// Converts |threshold| to Q15 (negative → 0, 2.0 and more → 65535) into both the
// threshold and the lower threshold of hotword |index|; a NaN changes nothing and, like
// an index outside the hotwords, gives VHX_INVALID_HOTWORD_INDEX. Seen by every state
// from its next step; call it on the processing thread.
int32_t MicroHotwordDataSetThreshold(OrvaneHotwordData* data, int32_t index, float threshold);

OrvaneHotwordState* MicroHotwordStateCreate(const OrvaneHotwordData* data, int32_t num_slots);
void MicroHotwordStateFree(OrvaneHotwordState* state);
// Back to the start (frame counter 0, no detection, gate closed); slots are kept.
void MicroHotwordStateReset(OrvaneHotwordState* state);
void MicroHotwordStateSetEnrollmentMode(OrvaneHotwordState* state, int32_t mode);
// Feeds up to |count| samples; stops early on a detection. A call given at least one
// chunk consumes at least one chunk.
void MicroHotwordStateProcess(OrvaneHotwordState* state, const int16_t* samples,
                              uint32_t count, uint32_t* consumed, MicroHotwordResult* result);

int32_t MicroHotwordStateResetSpeakerModel(OrvaneHotwordState* state, int32_t index);
// A rejected model leaves the slot exactly as it was.
int32_t MicroHotwordStateSetSpeakerModel(OrvaneHotwordState* state, int32_t index,
                                         const uint8_t* bytes, uint32_t size);
int32_t MicroHotwordStateGetSpeakerModel(const OrvaneHotwordState* state, int32_t index,
                                         uint8_t* buffer, uint32_t capacity);
int32_t MicroHotwordStateTrainSpeakerModel(OrvaneHotwordState* state, int32_t index,
                                           float* confidence);

// Enrollment. The model buffers of Create and EnrollUtterances are heap blocks that the
// caller releases with free().
int32_t MicroHotwordEnrollUtterance(const int16_t* samples, uint32_t count,
                                    const OrvaneHotwordData* data, OrvaneHotwordState* state,
                                    uint32_t model_size, uint8_t* model);
int32_t MicroHotwordCreateSpeakerModel(const int16_t* samples, uint32_t count,
                                       int32_t sample_rate, const uint8_t* data_bytes,
                                       uint32_t data_size, uint8_t** model,
                                       uint32_t* model_size);
int32_t MicroHotwordUpdateSpeakerModel(const int16_t* samples, uint32_t count,
                                       int32_t sample_rate, const uint8_t* data_bytes,
                                       uint32_t data_size, uint8_t* model, uint32_t model_size);
// |model| and |model_size| are in/out: with a null model the first utterance that
// enrolls creates it. Returns the last utterance's status (0 for no utterances).
int32_t MicroHotwordEnrollUtterances(int32_t count, const int16_t* const* samples,
                                     const uint32_t* sample_counts, int32_t sample_rate,
                                     const uint8_t* data_bytes, uint32_t data_size,
                                     uint8_t** model, uint32_t* model_size,
                                     int32_t* statuses);

}  // namespace micro
}  // namespace speech

#endif  // SPEECH_MICRO_MICRO_HOTWORD_H_
