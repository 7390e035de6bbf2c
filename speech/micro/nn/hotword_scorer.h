// Turns a hotword network's scores into hotword decisions: each target's score is
// smoothed over a window of network outputs, the targets of each hotword are aligned
// in time order by a max-product path search over the scorer's window, and the
// hotword score is compared with its thresholds. HotwordDetect runs stacker, network
// and scorer for one processing step.
//
// A scorer is built once from the hotword data (outside input, checked here) and is
// read-only afterwards, shared by every state; a state belongs to one stream and one
// thread. Both live in the caller's MemoryArena; scoring allocates nothing. Frames,
// not time, drive everything here.
#ifndef SPEECH_MICRO_NN_HOTWORD_SCORER_H_
#define SPEECH_MICRO_NN_HOTWORD_SCORER_H_

#include <cstdint>

#include "speech/micro/data/memory_arena.h"
#include "speech/micro/data/network_config.h"
#include "speech/micro/frontend/frontend.h"
#include "speech/micro/nn/micro_neural_net.h"
#include "speech/micro/nn/stacker.h"

namespace speech {
namespace micro {

struct HotwordAlignment {
  int32_t capacity;  // The largest target count of any hotword.
  int64_t* frames;   // Frame position of each target of this hotword.
};

struct HotwordPhraseResult {
  int32_t detected;
  int32_t low_confidence;  // Detected from the lower or enrollment band.
  int32_t score;           // Q15.
  int64_t start_time_ms;
  int64_t end_time_ms;
  HotwordAlignment* alignment;
  int32_t score_falling;
  float hotword_power;     // Filled by the detector on a detection.
  float background_power;  // Filled by the detector on a detection.
  const uint8_t* phrase;
  int32_t phrase_size;
};

struct HotwordScorerHotword {
  uint16_t threshold;  // Q15, as are the two below.
  uint16_t lower_threshold;
  uint16_t enrollment_threshold;
  int32_t num_targets;
  int16_t* target_ids;
  int32_t phrase_size;
  const uint8_t* phrase;
  int16_t score_target_id;  // Negative: none.
};

struct HotwordScorerTarget {
  int16_t window;  // Smoothing window, in network outputs.
  uint16_t threshold;
};

struct HotwordScorer {
  int32_t num_hotwords;
  int32_t num_targets;
  HotwordScorerHotword* hotwords;
  HotwordScorerTarget* targets;
  int32_t window;
  int64_t frame_step_ms;
  int32_t frames_per_output;
  int32_t max_targets;  // The largest target count of any hotword.
};

struct HotwordScorerTargetState {
  int32_t window;      // The scorer's window.
  uint16_t* smoothed;  // |window| entries.
  int32_t smoothing_window;
  uint16_t* raw;  // |smoothing_window| entries.
  int16_t raw_position;
  int64_t sum;
  int32_t seen;  // Outputs seen since the reset, counted up to |smoothing_window|.
};

struct HotwordScorerState {
  int32_t num_hotwords;
  int32_t num_targets;
  int32_t filled;
  int32_t index;
  HotwordScorerTargetState* targets;
  uint16_t* path_scores;    // |window| entries.
  uint16_t* back_pointers;  // (max targets − 1) × |window| entries.
  HotwordPhraseResult* results;
  int32_t* lengths;
  uint16_t* previous_scores;
  int32_t enrollment_mode;
};

// Converts a threshold to Q15 by truncating value × 32768: negatives give 0, 2.0 and
// more give 65535; false for NaN.
bool ConvertThresholdQ15(float value, uint16_t* q15);

// Null for a hotword without targets, target ids or a score target outside the
// targets, a NaN threshold, frames_per_output below 1 or a window above 65535 (each
// with one stderr line), and, silently, for a lower or enrollment threshold above the
// hotword's threshold.
HotwordScorer* HotwordScorerCreate(int64_t frame_step_ms, int32_t frames_per_output,
                                   const DeepHotwordConfig* config, MemoryArena* arena);
// False, with one stderr line, when the scorer has more targets than the network it is
// paired with has outputs.
bool HotwordScorerFitsOutputs(const HotwordScorer* scorer, int32_t output_count);
HotwordScorerState* HotwordScorerStateCreate(const HotwordScorer* scorer, MemoryArena* arena);
void HotwordScorerStateReset(HotwordScorerState* state);
// Scores one network output (one score per target). Returns 1 when some hotword is
// detected. The out pointers get the hotword count, the results and the lengths.
int HotwordScorerScore(const uint16_t* scores, int64_t frame, const HotwordScorer* scorer,
                       HotwordScorerState* state, int32_t* count,
                       HotwordPhraseResult** results, int32_t** lengths);
void HotwordScorerReport(const HotwordScorer* scorer, HotwordScorerState* state,
                         int32_t* count, HotwordPhraseResult** results, int32_t** lengths);
// One processing step: every stacker step through the network and the scorer.
// Returns 1 at the first detection; otherwise 0 when |status| is 0 or an output was
// produced, else reports the current results and returns |status|.
// |net_input| holds the network's input size rounded up to 4.
int HotwordDetect(int64_t frame, const FrontendData* data, const MicroNeuralNet* net,
                  const HotwordScorer* scorer, const FrontendToNNStacker* stacker,
                  int32_t enrollment_mode, int status, const FrontendState* frontend_state,
                  MicroNeuralNetState* net_state, HotwordScorerState* scorer_state,
                  int16_t* net_input, int32_t* count, HotwordPhraseResult** results,
                  int32_t** lengths);

}  // namespace micro
}  // namespace speech

#endif  // SPEECH_MICRO_NN_HOTWORD_SCORER_H_
