/*
 * Turns the per-target outputs of the hotword network into phrase detections with scores, times
 * and alignments. Creation checks the configuration and converts it to Q15 thresholds and windows
 * counted in network outputs; the state holds matching ring buffers and results, all in an arena.
 * Each scoring call smooths every target's output, searches the window for the best ordered path
 * through each phrase's targets, and compares the path score with the thresholds and with the
 * previous score. The detection entry point drives this from the front-end: it stacks features,
 * runs the network, and scores whenever the network yields an output. Network and scorer must be
 * checked for matching sizes beforehand, since scoring reads one output per target unchecked.
 */
#include "speech/micro/nn/hotword_scorer.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace speech {
namespace micro {
namespace {

template <typename T>
bool AllocArray(uint32_t count, T** out, MemoryArena* arena) {
  // On failure *out is left as it was; callers give up and return null.
  void* block = nullptr;
  if (!ArenaAllocArray(0, count, 1, 16, sizeof(T), &block, arena)) return false;
  *out = static_cast<T*>(block);
  return true;
}

// frame_step_ms × |position|, both taken as 32-bit values, sign-extended.
int64_t TimeMs(int64_t frame_step_ms, int64_t position) {
  // Multiplying as unsigned keeps overflow defined: 10 ms times position 300000000 wraps to
  // -1294967296, and position -1 still gives -10.
  const uint32_t product =
      static_cast<uint32_t>(frame_step_ms) * static_cast<uint32_t>(position);
  return static_cast<int32_t>(product);
}

// Scores above 1.0 (the int8 and copy output functions give any uint16) would make a
// product of two exceed 16 bits; it saturates instead of wrapping to a small score.
uint16_t Saturate(uint32_t value) { return static_cast<uint16_t>(value > 65535 ? 65535 : value); }

}  // namespace

// Maps a threshold to Q15, where 1.0 is 32768: 0.5 becomes 16384 and 0.3 becomes 9830, since the
// fraction is cut. Values outside the range are clamped before the cast, because converting an
// out-of-range float to an integer is undefined. NaN is refused and leaves *q15 unset.
bool ConvertThresholdQ15(float value, uint16_t* q15) {
  if (std::isnan(value)) return false;
  if (value <= 0.0f) {
    *q15 = 0;
  } else if (value >= 65535.0f / 32768.0f) {
    *q15 = 65535;
  } else {
    *q15 = static_cast<uint16_t>(static_cast<uint32_t>(value * 32768.0f));
  }
  return true;
}

// Returns null on any refusal; what was already allocated stays in the arena, so the arena's owner
// reclaims it.
HotwordScorer* HotwordScorerCreate(int64_t frame_step_ms, int32_t frames_per_output,
                                   const DeepHotwordConfig* config, MemoryArena* arena) {
  if (frames_per_output < 1) {
    fprintf(stderr, "Invalid frames per output %d\n", frames_per_output);
    return nullptr;
  }
  const uint32_t b = static_cast<uint32_t>(frames_per_output);
  // Configured windows count frames, the scorer counts network outputs: 100 frames at 3 per output
  // give 33. The cast turns a negative size into a huge one, so -1 at one frame per output fails
  // the limit below.
  uint32_t window = static_cast<uint32_t>(config->sliding_window_size) / b;
  if (window < 1) window = 1;
  // Back pointers are 16-bit window positions.
  if (window > 65535) {
    fprintf(stderr, "Scorer window of %u outputs is longer than 65535\n", window);
    return nullptr;
  }
  // Negative counts are treated as 0, giving a scorer that never detects.
  const int32_t num_targets = config->num_targets < 0 ? 0 : config->num_targets;
  const int32_t num_hotwords = config->num_hotwords < 0 ? 0 : config->num_hotwords;
  auto* scorer =
      static_cast<HotwordScorer*>(MemoryArena::Allocate(arena, 16, sizeof(HotwordScorer), 1));
  if (scorer == nullptr) return nullptr;
  scorer->num_hotwords = num_hotwords;
  scorer->num_targets = num_targets;
  scorer->window = static_cast<int32_t>(window);
  scorer->frame_step_ms = frame_step_ms;
  scorer->frames_per_output = frames_per_output;
  if (!AllocArray(static_cast<uint32_t>(num_hotwords), &scorer->hotwords, arena) ||
      !AllocArray(static_cast<uint32_t>(num_targets), &scorer->targets, arena)) {
    return nullptr;
  }
  for (int32_t t = 0; t < num_targets; ++t) {
    const TargetConfig& c = config->targets[t];
    if (!ConvertThresholdQ15(c.threshold, &scorer->targets[t].threshold)) {
      fprintf(stderr, "Invalid threshold of target %d\n", t);
      return nullptr;
    }
    int32_t w = c.smoothing_window_size / frames_per_output;
    // At least 1, because scoring divides by this window and takes positions modulo it.
    scorer->targets[t].window = static_cast<int16_t>(w < 1 ? 1 : w);
  }
  for (int32_t k = 0; k < num_hotwords; ++k) {
    const HotwordConfig& c = config->hotwords[k];
    HotwordScorerHotword& h = scorer->hotwords[k];
    // -1.0 marks an optional threshold as unset and skips its conversion; the lines after this
    // check then give it the main threshold. Other negative values are ordinary input and become
    // 0.
    if (!ConvertThresholdQ15(c.threshold, &h.threshold) ||
        (c.lower_threshold != -1.0f &&
         !ConvertThresholdQ15(c.lower_threshold, &h.lower_threshold)) ||
        (c.enrollment_threshold != -1.0f &&
         !ConvertThresholdQ15(c.enrollment_threshold, &h.enrollment_threshold))) {
      fprintf(stderr, "Invalid threshold of hotword %d\n", k);
      return nullptr;
    }
    if (c.lower_threshold == -1.0f) h.lower_threshold = h.threshold;
    if (c.enrollment_threshold == -1.0f) h.enrollment_threshold = h.threshold;
    // The low-confidence band runs from the lower value up to the threshold, so neither
    // alternative may lie above it. Equal values are allowed and leave the band empty.
    if (h.lower_threshold > h.threshold || h.enrollment_threshold > h.threshold) return nullptr;
    // Scoring reads the first target id of each hotword without a check, so an empty list cannot
    // be accepted.
    if (c.num_targets < 1) {
      fprintf(stderr, "Hotword %d has no targets\n", k);
      return nullptr;
    }
    h.num_targets = c.num_targets;
    if (!AllocArray(static_cast<uint32_t>(c.num_targets), &h.target_ids, arena)) return nullptr;
    for (int32_t i = 0; i < c.num_targets; ++i) {
      const int16_t id = LoadInt16Le(c.target_ids, i);
      // The ids later index the target arrays unchecked, so this is where their range is enforced.
      if (id < 0 || id >= num_targets) {
        fprintf(stderr, "Hotword %d names target %d of %d\n", k, id, num_targets);
        return nullptr;
      }
      h.target_ids[i] = id;
    }
    // Only the upper bound is checked, because a negative id means that the path score is used
    // instead of a single target's.
    if (c.score_target_id >= num_targets) {
      fprintf(stderr, "Hotword %d scores target %d of %d\n", k, c.score_target_id,
              num_targets);
      return nullptr;
    }
    h.score_target_id = c.score_target_id;
    h.phrase = c.phrase;
    h.phrase_size = c.phrase_size;
    // The longest phrase sizes the back pointers and alignments of every state.
    if (h.num_targets > scorer->max_targets) scorer->max_targets = h.num_targets;
  }
  return scorer;
}

// Guards the read of scores[t] for each target: 5 targets need at least 5 outputs, while spare
// outputs are ignored.
bool HotwordScorerFitsOutputs(const HotwordScorer* scorer, int32_t output_count) {
  if (scorer->num_targets <= output_count) return true;
  fprintf(stderr, "Scorer has %d targets but its network only %d outputs\n",
          scorer->num_targets, output_count);
  return false;
}

// Allocates everything that scoring needs, so that scoring itself allocates nothing. The state
// fits only a scorer with the same counts and windows.
HotwordScorerState* HotwordScorerStateCreate(const HotwordScorer* scorer, MemoryArena* arena) {
  auto* state = static_cast<HotwordScorerState*>(
      MemoryArena::Allocate(arena, 16, sizeof(HotwordScorerState), 1));
  if (state == nullptr) return nullptr;
  const uint32_t window = static_cast<uint32_t>(scorer->window);
  state->num_hotwords = scorer->num_hotwords;
  state->num_targets = scorer->num_targets;
  // The last target of a phrase is pinned to the newest output and needs no back pointers, so a
  // longest phrase of 3 targets takes 2 rows of one window each.
  const uint32_t pointer_rows =
      scorer->max_targets > 1 ? static_cast<uint32_t>(scorer->max_targets - 1) : 0;
  if (!AllocArray(static_cast<uint32_t>(scorer->num_targets), &state->targets, arena) ||
      !AllocArray(window, &state->path_scores, arena) ||
      !AllocArray(pointer_rows * window, &state->back_pointers, arena) ||
      !AllocArray(static_cast<uint32_t>(scorer->num_hotwords), &state->results, arena) ||
      !AllocArray(static_cast<uint32_t>(scorer->num_hotwords), &state->lengths, arena) ||
      !AllocArray(static_cast<uint32_t>(scorer->num_hotwords), &state->previous_scores, arena)) {
    return nullptr;
  }
  for (int32_t t = 0; t < scorer->num_targets; ++t) {
    HotwordScorerTargetState& ts = state->targets[t];
    ts.window = scorer->window;
    ts.smoothing_window = scorer->targets[t].window;
    if (!AllocArray(window, &ts.smoothed, arena) ||
        !AllocArray(static_cast<uint32_t>(ts.smoothing_window), &ts.raw, arena)) {
      return nullptr;
    }
  }
  for (int32_t k = 0; k < scorer->num_hotwords; ++k) {
    HotwordPhraseResult& r = state->results[k];
    if (!AllocArray(1, &r.alignment, arena) ||
        !AllocArray(static_cast<uint32_t>(scorer->max_targets), &r.alignment->frames, arena)) {
      return nullptr;
    }
    // Every alignment gets the same capacity, whatever its phrase's length; the reset relies on
    // this to size the back pointers.
    r.alignment->capacity = scorer->max_targets;
    r.phrase = scorer->hotwords[k].phrase;
    r.phrase_size = scorer->hotwords[k].phrase_size;
  }
  // Also sets the start values that are not zero, such as a start time of -1.
  HotwordScorerStateReset(state);
  return state;
}

// Returns the state to silence without needing the scorer: the window and the capacity are read
// back from the targets and results. As these are equal across entries, the last one seen serves
// for all. Phrases and buffer sizes are kept.
void HotwordScorerStateReset(HotwordScorerState* state) {
  state->filled = 0;
  state->index = 0;
  int32_t window = 0;
  for (int32_t t = 0; t < state->num_targets; ++t) {
    HotwordScorerTargetState& ts = state->targets[t];
    window = ts.window;
    memset(ts.smoothed, 0, static_cast<size_t>(ts.window) * sizeof(uint16_t));
    memset(ts.raw, 0, static_cast<size_t>(ts.smoothing_window) * sizeof(uint16_t));
    ts.raw_position = 0;
    ts.sum = 0;
    ts.seen = 0;
  }
  int32_t capacity = 0;
  for (int32_t k = 0; k < state->num_hotwords; ++k) {
    HotwordPhraseResult& r = state->results[k];
    r.detected = r.low_confidence = r.score = r.score_falling = 0;
    r.hotword_power = r.background_power = 0.0f;
    r.start_time_ms = -1;
    r.end_time_ms = 0;
    capacity = r.alignment->capacity;
    memset(r.alignment->frames, 0, static_cast<size_t>(capacity) * sizeof(int64_t));
    state->lengths[k] = 0;
    state->previous_scores[k] = 0;
  }
  // With no targets the window stays 0 and there is no history to clear.
  if (window > 0) {
    memset(state->path_scores, 0, static_cast<size_t>(window) * sizeof(uint16_t));
    if (capacity > 1) {
      memset(state->back_pointers, 0,
             static_cast<size_t>(capacity - 1) * static_cast<size_t>(window) * sizeof(uint16_t));
    }
  }
  state->enrollment_mode = 0;
}

// Scores one network output, whose newest frames begin at |frame|, and returns 1 if any hotword is
// detected. The outputs point into the state and are overwritten by the next call.
int HotwordScorerScore(const uint16_t* scores, int64_t frame, const HotwordScorer* scorer,
                       HotwordScorerState* state, int32_t* count,
                       HotwordPhraseResult** results, int32_t** lengths) {
  const int32_t window = scorer->window;
  const int64_t b = scorer->frames_per_output;
  for (int32_t t = 0; t < scorer->num_targets; ++t) {
    HotwordScorerTargetState& ts = state->targets[t];
    const int32_t w = ts.smoothing_window;
    // A target counts its own outputs, so a smoothing window longer than the
    // scorer's window still drops its oldest output once it is full.
    if (ts.seen >= w) {
      // raw_position is the next slot to be written, which in a full ring holds the oldest output;
      // it must leave the sum before being overwritten.
      ts.sum -= ts.raw[ts.raw_position];
    } else {
      ++ts.seen;
    }
    ts.sum += scores[t];
    ts.raw[ts.raw_position] = scores[t];
    // Divides by the full window even while it is filling, so early scores are damped: with a
    // window of 4, a first output of 32768 averages 8192.
    const int64_t average = ts.sum / w;
    // An average below the target's threshold counts as 0, which zeroes every path that would use
    // this position.
    ts.smoothed[state->index] =
        average < scorer->targets[t].threshold ? 0 : static_cast<uint16_t>(average);
    ts.raw_position = static_cast<int16_t>((ts.raw_position + 1) % w);
  }
  const int32_t last = state->index;
  if (state->filled < window) ++state->filled;
  state->index = (state->index + 1) % window;
  const int32_t filled = state->filled;
  // Finds the oldest slot: once the ring is full that is the next one to be written, before that
  // slot 0. With a window of 4 after 6 outputs, start is 2 and positions 0 to 3 map to slots 2, 3,
  // 0, 1.
  const int32_t start = state->index < filled ? state->index : 0;
  auto slot = [&](int32_t q) { return (start + q) % filled; };

  int any = 0;
  for (int32_t k = 0; k < scorer->num_hotwords; ++k) {
    const HotwordScorerHotword& hw = scorer->hotwords[k];
    HotwordPhraseResult& r = state->results[k];
    const int32_t n = hw.num_targets;
    int64_t* alignment = r.alignment->frames;
    uint32_t g = 0;
    int64_t h = 0;
    // Too few outputs for the phrase: score and length stay 0, so the start and end times below
    // coincide.
    if (n > filled) {
      for (int32_t i = 0; i < n; ++i) alignment[i] = frame;
    } else {
      if (n == 1) {
        alignment[0] = frame;
        g = state->targets[hw.target_ids[0]].smoothed[last];
        const int32_t w0 = state->targets[hw.target_ids[0]].smoothing_window;
        // A single target spans just the outputs that its smoothing averaged.
        h = filled < w0 ? filled : w0;
      } else {
        // Path entries and back pointers are indexed by age, 0 being the oldest, and are rebuilt
        // for each hotword. After this loop path[q] is the first target's best score at or before
        // q.
        uint16_t* path = state->path_scores;
        const uint16_t* first = state->targets[hw.target_ids[0]].smoothed;
        uint32_t best = 0;
        int32_t best_q = 0;
        for (int32_t q = 0; q < filled; ++q) {
          const uint32_t v = first[slot(q)];
          if (q == 0 || v >= best) {  // Ties take the later position.
            best = v;
            best_q = q;
          }
          path[q] = static_cast<uint16_t>(best);
          state->back_pointers[q] = static_cast<uint16_t>(best_q);
        }
        for (int32_t i = 1; i + 1 < n; ++i) {
          const uint16_t* s = state->targets[hw.target_ids[i]].smoothed;
          uint16_t* pointers = state->back_pointers + static_cast<int64_t>(i) * window;
          for (int32_t q = 0; q < filled; ++q) {
            // Extends the best path ending at or before q with target i at q, so two targets may
            // share a position. path[q] is read before it is replaced and never needed again, so
            // one row suffices. Even 65535 times 65535 fits in 32 bits.
            const uint32_t v = static_cast<uint32_t>(path[q]) * s[slot(q)];
            if (q == 0 || v >= best) {
              best = v;
              best_q = q;
            }
            // The shift restores Q15: 16384 times 16384 becomes 8192. The maximum itself is kept
            // unshifted so that comparisons lose no precision.
            path[q] = Saturate(best >> 15);
            pointers[q] = static_cast<uint16_t>(best_q);
          }
        }
        // The last target counts only at the newest output, so the score answers whether the
        // phrase ends now.
        const uint32_t final_score = state->targets[hw.target_ids[n - 1]].smoothed[last];
        g = Saturate((final_score * path[filled - 1]) >> 15);
        alignment[n - 1] = frame;
        // Walks back from the newest position; each row tells where its target scored best at or
        // before the position of the target after it. With 10 positions filled and 2 frames per
        // output, position 6 lies at frame - 6.
        int32_t q = filled - 1;
        for (int32_t i = n - 2; i >= 0; --i) {
          q = state->back_pointers[static_cast<int64_t>(i) * window + q];
          alignment[i] = frame + (static_cast<int64_t>(q) + 1 - filled) * b;
        }
        const int32_t w0 = state->targets[hw.target_ids[0]].smoothing_window;
        // Counts outputs from the first target to the newest, plus the earlier ones its smoothing
        // covered, up to what is filled. With 10 filled, first target at 6 and a smoothing window
        // of 3, that is 10 + 3 - 1 - 6 = 6.
        h = q < w0 - 1 ? filled : static_cast<int64_t>(filled) + w0 - 1 - q;
      }
      // Replaces only the score; alignment and length still come from the path.
      if (hw.score_target_id >= 0) g = state->targets[hw.score_target_id].smoothed[last];
    }
    state->lengths[k] = static_cast<int32_t>(h * b);
    const uint32_t threshold = hw.threshold;
    const uint32_t lower = state->enrollment_mode ? hw.enrollment_threshold : hw.lower_threshold;
    const uint32_t previous = state->previous_scores[k];
    if (g >= threshold) {
      r.detected = 1;
      r.low_confidence = 0;
      r.score_falling = g < previous;
    } else {
      // Below the threshold, a hotword fires when its score starts to fall from inside the band.
      // With limits 15000 and 20000, 17000 followed by 16000 detects with low confidence, 17000
      // followed by 18000 waits, and 21000 followed by 19000 does nothing, as the earlier score
      // had already detected.
      const bool in_band = previous >= lower && previous < threshold;
      r.detected = g < previous && in_band;
      r.low_confidence = in_band;
      if (r.detected) r.score_falling = 1;
    }
    state->previous_scores[k] = static_cast<uint16_t>(g);
    r.score = static_cast<int32_t>(g);
    // The span covers h outputs: with frame 100, 2 frames per output, h of 6 and 10 ms steps it
    // runs from 900 to 1020 ms.
    r.start_time_ms = TimeMs(scorer->frame_step_ms, frame - b * (h - 1));
    r.end_time_ms = TimeMs(scorer->frame_step_ms, frame + b);
    any |= r.detected;
  }
  HotwordScorerReport(scorer, state, count, results, lengths);
  return any;
}

// Hands out the state's own arrays without scoring, so the caller sees the latest results and must
// not free them.
void HotwordScorerReport(const HotwordScorer* scorer, HotwordScorerState* state,
                         int32_t* count, HotwordPhraseResult** results, int32_t** lengths) {
  *count = scorer->num_hotwords;
  *results = state->results;
  *lengths = state->lengths;
}

// Returns 1 on a detection, 0 if the network produced an output or |status| was 0, and otherwise
// |status| itself. With a zero status and no output, count, results and lengths are not written.
int HotwordDetect(int64_t frame, const FrontendData* data, const MicroNeuralNet* net,
                  const HotwordScorer* scorer, const FrontendToNNStacker* stacker,
                  int32_t enrollment_mode, int status, const FrontendState* frontend_state,
                  MicroNeuralNetState* net_state, HotwordScorerState* scorer_state,
                  int16_t* net_input, int32_t* count, HotwordPhraseResult** results,
                  int32_t** lengths) {
  scorer_state->enrollment_mode = enrollment_mode;
  const StackerCursor cursor = StackerPrepare(stacker, data, frontend_state, 0);
  bool produced = false;
  for (int32_t i = 0; i < stacker->process_steps; ++i) {
    StackerCopyStep(&cursor, i, net_input);
    const uint16_t* scores = MicroNeuralNetRun(net_input, net, net_state);
    // A null result means that the network has no output for this step, so the scorer's window
    // does not advance.
    if (scores == nullptr) continue;
    produced = true;
    // A detection ends the call at once, and the remaining steps are not run.
    if (HotwordScorerScore(scores, frame, scorer, scorer_state, count, results, lengths)) {
      return 1;
    }
  }
  if (status == 0 || produced) return 0;
  // Nothing was scored, so the results of the last scoring or reset accompany the nonzero status.
  HotwordScorerReport(scorer, scorer_state, count, results, lengths);
  return status;
}

}  // namespace micro
}  // namespace speech
