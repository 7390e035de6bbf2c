/*
 * Turns the outputs of a speaker network into one int8 vector and scores it against enrolled
 * models or folds it into one of them. The order is reset, one accumulate per network output, then
 * score or train, and both of these first derive the vector from the accumulator and frame count
 * held in the state. Decisions compare Q8 integers; floats appear only at the edges, in the
 * config, the reported details and the training confidence. The loops run over lengths padded to
 * 8, so the elements past the real length have to stay 0.
 */
#include "speech/micro/nn/speaker_verifier.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "speech/micro/math/integer_math.h"

namespace speech {
namespace micro {
namespace {

// Rounds up to a multiple of 8: 1 gives 8, 8 stays 8 and 9 gives 16.
int32_t Padded(int32_t length) { return (length + 7) / 8 * 8; }

// Q8 by truncating value × 256; negatives give 0 and values past 16 bits 65535, so a
// threshold never wraps to a small one. False for NaN.
bool ConvertQ8(float value, uint16_t* q8) {
  // NaN has to be caught first: it compares false with both bounds below and would reach the
  // integer cast, which is undefined for it. For values in range the cast drops the fraction, so
  // 0.9 gives 230.4 and is stored as 230.
  if (std::isnan(value)) return false;
  if (value <= 0.0f) {
    *q8 = 0;
  } else if (value >= 65535.0f / 256.0f) {
    *q8 = 65535;
  } else {
    *q8 = static_cast<uint16_t>(static_cast<uint32_t>(value * 256.0f));
  }
  return true;
}

bool ConvertField(float value, const char* name, uint16_t* q8) {
  if (ConvertQ8(value, q8)) return true;
  fprintf(stderr, "Invalid %s in DeepVerifierConfig.\n", name);
  return false;
}

uint64_t SquareRoot(uint64_t x) {
  // A sum of int8 squares outgrows 32 bits only at 262144 elements of -128, so the 32-bit root
  // serves ordinary lengths.
  return x <= 0xFFFFFFFFull ? IntegerSqrt32(static_cast<uint32_t>(x)) : IntegerSqrt64(x);
}

}  // namespace

SpeakerVerifier* SpeakerVerifierCreate(const DeepVerifierConfig* config, MemoryArena* arena) {
  // Both range checks come before the first allocation, so a config refused here takes nothing
  // from the arena.
  if (config->dvector_type < kDvectorMean || config->dvector_type > kDvectorLast) {
    fprintf(stderr, "Invalid dvector type: %d\n", config->dvector_type);
    return nullptr;
  }
  if (config->num_intervals < 0 || (config->num_intervals > 0 && !config->intervals)) {
    fprintf(stderr, "Invalid num_intervals in DeepVerifierConfig.\n");
    return nullptr;
  }
  auto* v = static_cast<SpeakerVerifier*>(
      MemoryArena::Allocate(arena, 16, sizeof(SpeakerVerifier), 1));
  if (!v) return nullptr;
  v->id = config->id;
  v->dvector_type = config->dvector_type;
  v->max_voice_unlock_impostor_attempts =
      static_cast<uint8_t>(config->max_voice_unlock_impostor_attempts);
  // The chain stops at the first bad field, so one message is printed. The memory already taken
  // stays with the arena, as it does for a bad interval below.
  if (!ConvertField(config->threshold, "threshold", &v->threshold) ||
      !ConvertField(config->adaptation_threshold, "adaptation_threshold",
                    &v->adaptation_threshold) ||
      !ConvertField(config->authentication_threshold, "authentication_threshold",
                    &v->authentication_threshold)) {
    return nullptr;
  }
  v->num_intervals = config->num_intervals;
  if (v->num_intervals > 0) {
    v->intervals = static_cast<SpeakerVerifierInterval*>(MemoryArena::Allocate(
        arena, 16, sizeof(SpeakerVerifierInterval) * static_cast<uint32_t>(v->num_intervals),
        1));
    if (!v->intervals) return nullptr;
    for (int32_t i = 0; i < v->num_intervals; ++i) {
      const ConfidenceIntervalConfig& c = config->intervals[i];
      v->intervals[i].label = c.label;
      if (!ConvertField(c.left_boundary_inclusive, "left_boundary_inclusive",
                        &v->intervals[i].left) ||
          !ConvertField(c.right_boundary_exclusive, "right_boundary_exclusive",
                        &v->intervals[i].right)) {
        return nullptr;
      }
    }
  }
  return v;
}

SpeakerVerifierState* SpeakerVerifierStateCreate(const SpeakerVerifier* verifier,
                                                 int32_t length, int32_t num_slots,
                                                 MemoryArena* arena) {
  // The upper limits keep the uint32 byte counts below from wrapping: the largest accumulator is
  // 2^24 × 4 = 2^26 bytes.
  if (length < 1 || length > (1 << 24) || num_slots < 1 || num_slots > (1 << 20)) {
    return nullptr;
  }
  auto* s = static_cast<SpeakerVerifierState*>(
      MemoryArena::Allocate(arena, 16, sizeof(SpeakerVerifierState), 1));
  if (!s) return nullptr;
  const uint32_t padded = static_cast<uint32_t>(Padded(length));
  s->num_slots = num_slots;
  s->length = length;
  s->accumulator = static_cast<int32_t*>(MemoryArena::Allocate(arena, 16, padded * 4, 1));
  s->dvector = static_cast<int8_t*>(MemoryArena::Allocate(arena, 16, padded, 1));
  s->details.scores = static_cast<float*>(
      MemoryArena::Allocate(arena, 16, sizeof(float) * static_cast<uint32_t>(num_slots), 1));
  s->details.num_scores = num_slots;
  s->details.num_intervals = verifier->num_intervals;
  if (verifier->num_intervals > 0) {
    s->details.intervals = static_cast<ConfidenceInterval*>(MemoryArena::Allocate(
        arena, 16, sizeof(ConfidenceInterval) * static_cast<uint32_t>(verifier->num_intervals),
        1));
    if (!s->details.intervals) return nullptr;
    for (int32_t i = 0; i < verifier->num_intervals; ++i) {
      s->details.intervals[i].label = verifier->intervals[i].label;
      // The details report the boundary actually compared against, after truncation: a configured
      // 0.9 is held as 230 and shown as 0.8984.
      s->details.intervals[i].left = verifier->intervals[i].left / 256.0f;
      s->details.intervals[i].right = verifier->intervals[i].right / 256.0f;
    }
  }
  // The three buffers are checked together here, which is early enough because the reset on the
  // next line is the first code to write to them.
  if (!s->accumulator || !s->dvector || !s->details.scores) return nullptr;
  SpeakerVerifierStateReset(s);
  return s;
}

void SpeakerVerifierStateReset(SpeakerVerifierState* state) {
  const int32_t padded = Padded(state->length);
  // Clearing the padded length keeps the tail at 0, since accumulation writes only the first
  // length elements. Zero is also where the maximum starts.
  memset(state->accumulator, 0, sizeof(int32_t) * static_cast<size_t>(padded));
  memset(state->dvector, 0, static_cast<size_t>(padded));
  state->frames = 0;
  SpeakerIdDetails& d = state->details;
  d.best_speaker = -1;
  d.speaker_detected = 0;
  d.above_adaptation = 0;
  d.above_authentication = 0;
  memset(d.scores, 0, sizeof(float) * static_cast<size_t>(d.num_scores));
  for (int32_t i = 0; i < d.num_intervals; ++i) d.intervals[i].inside = 0;
}

SpeakerModelSlot* SpeakerModelSlotCreate(const SpeakerVerifier* verifier,
                                         const SpeakerVerifierState* state,
                                         SpeakerModelSlot* slot, MemoryArena* arena) {
  if (!slot) {
    slot = static_cast<SpeakerModelSlot*>(
        MemoryArena::Allocate(arena, 16, sizeof(SpeakerModelSlot), 1));
  }
  if (!slot) return nullptr;
  slot->activations = static_cast<int8_t*>(
      MemoryArena::Allocate(arena, 16, static_cast<uint32_t>(Padded(state->length)), 1));
  if (!slot->activations) return nullptr;
  slot->model.verifier_id = verifier->id;
  slot->model.dvector_type = verifier->dvector_type;
  slot->model.activations_size = state->length;
  // The serialized record and the slot share one buffer, so training through the int8 pointer also
  // updates what the record shows.
  slot->model.activations = reinterpret_cast<const uint8_t*>(slot->activations);
  SpeakerModelSlotReset(slot);
  return slot;
}

void SpeakerModelSlotReset(SpeakerModelSlot* slot) {
  slot->model.train_count = 0;
  slot->model.magnitude = 1;
  // The size is read from the model, so activations_size must be set before a slot is reset.
  memset(slot->activations, 0, static_cast<size_t>(Padded(slot->model.activations_size)));
}

void SpeakerVerifierAccumulate(const uint16_t* scores, const SpeakerVerifier* verifier,
                               SpeakerVerifierState* state) {
  // Past 65535 outputs the mean's divisor would wrap; later outputs are left out.
  if (state->frames == UINT16_MAX) return;
  int32_t* acc = state->accumulator;
  for (int32_t k = 0; k < state->length; ++k) {
    // The network delivers signed values in unsigned storage: 65535 is read as -1.
    const int32_t s = static_cast<int16_t>(scores[k]);
    switch (verifier->dvector_type) {
      case kDvectorMean:
        // The cap on frames also bounds this sum: 65535 × 32767 = 2147385345 and 65535 × -32768 =
        // -2147450880 both fit in an int32.
        acc[k] += s;
        break;
      case kDvectorMax:
        if (s > acc[k]) acc[k] = s;
        break;
      default:
        acc[k] = s;
        break;
    }
  }
  state->frames += 1;
}

const int8_t* SpeakerVerifierDvector(int32_t dvector_type, SpeakerVerifierState* state) {
  const int32_t padded = Padded(state->length);
  switch (dvector_type) {
    case kDvectorMean:
      // Avoids a division by zero; the vector keeps its contents, which are zeros after a reset.
      if (state->frames == 0) break;
      for (int32_t k = 0; k < padded; ++k) {
        // Integer division truncates toward zero, so a sum of -5 over 2 frames gives -2.
        state->dvector[k] = static_cast<int8_t>(state->accumulator[k] / state->frames);
      }
      break;
    case kDvectorMax:
    case kDvectorLast:
      for (int32_t k = 0; k < padded; ++k) {
        state->dvector[k] = static_cast<int8_t>(static_cast<uint32_t>(state->accumulator[k]));
      }
      break;
    default:
      fprintf(stderr, "Invalid dvector type: %d\n", dvector_type);
      break;
  }
  return state->dvector;
}

void SpeakerVerifierScore(const SpeakerVerifier* verifier, const SpeakerModelSlot* slots,
                          SpeakerVerifierState* state) {
  // Returning early leaves the details as the reset set them, with best_speaker at -1.
  if (state->frames == 0 || state->num_slots == 0) return;
  const int8_t* p = SpeakerVerifierDvector(verifier->dvector_type, state);
  const int32_t padded = Padded(state->length);
  SpeakerIdDetails& d = state->details;
  uint64_t best = 0;
  for (int32_t i = 0; i < state->num_slots; ++i) {
    const SpeakerModelSlot& slot = slots[i];
    if (slot.model.train_count == 0) {
      d.scores[i] = 0.0f;
      continue;
    }
    int64_t dot = 0;
    uint64_t sq = 0;
    for (int32_t k = 0; k < padded; ++k) {
      dot += static_cast<int64_t>(p[k]) * slot.activations[k];
      sq += static_cast<uint64_t>(static_cast<int64_t>(p[k]) * p[k]);
    }
    // A vector pointing away from the model scores 0, which also makes the cast to unsigned below
    // valid.
    if (dot < 0) dot = 0;
    const uint64_t c =
        SquareRoot(sq) * static_cast<uint64_t>(static_cast<uint16_t>(slot.model.magnitude));
    uint64_t q;
    const uint64_t scaled = static_cast<uint64_t>(dot) * 256u;
    if (c == 0) {
      q = 0;
    } else if (scaled > c * 256u) {
      // Rounded norms can push the ratio above 1. For two vectors {1, 1, 0, ...} the dot product
      // is 2 and each norm rounds to 1, giving 512 against 256, so the score is held at 1.0.
      q = 256;
    } else {
      q = scaled / c;
    }
    d.scores[i] = static_cast<float>(q) / 256.0f;
    // Since best starts at 0, even a trained slot scoring 0 becomes best_speaker, so that field
    // alone does not mean a match. On a tie the later slot wins.
    if (q >= best) {
      d.best_speaker = i;
      best = q;
    }
  }
  // q never exceeds 256, so a threshold stored above 256 is never met.
  d.speaker_detected = best >= verifier->threshold;
  d.above_adaptation = best >= verifier->adaptation_threshold;
  d.above_authentication = best >= verifier->authentication_threshold;
  for (int32_t i = 0; i < d.num_intervals; ++i) {
    // The right bound is exclusive, so adjoining intervals never both match, and one that should
    // include a perfect score needs a right bound above 256.
    d.intervals[i].inside =
        best >= verifier->intervals[i].left && best < verifier->intervals[i].right;
  }
}

float SpeakerVerifierTrain(const SpeakerVerifier* verifier, SpeakerVerifierState* state,
                           SpeakerModelSlot* slot, float* confidence) {
  // Without accumulated outputs the slot is left alone and the confidence reflects its earlier
  // training, 0 for an untrained slot.
  if (state->frames > 0) {
    const int8_t* p = SpeakerVerifierDvector(verifier->dvector_type, state);
    const int32_t padded = Padded(state->length);
    const int64_t n = slot->model.train_count;
    if (n == 0) {
      // Copying only the real length is enough, because the slot reset has already zeroed the
      // padding.
      memcpy(slot->activations, p, static_cast<size_t>(state->length));
    } else {
      for (int32_t k = 0; k < padded; ++k) {
        // The old mean is weighted by its count: 30 then 60 gives (1 × 30 + 60) / 2 = 45, and 90
        // after that gives (2 × 45 + 90) / 3 = 60. n is 64-bit so that a large count cannot
        // overflow the product.
        slot->activations[k] =
            static_cast<int8_t>((n * slot->activations[k] + p[k]) / (n + 1));
      }
    }
    if (slot->model.train_count < INT32_MAX) slot->model.train_count += 1;
    // The norm is recomputed from the stored, truncated activations, because scoring divides by
    // the norm of exactly those values.
    uint64_t sq = 0;
    for (int32_t k = 0; k < padded; ++k) {
      sq += static_cast<uint64_t>(slot->activations[k] * slot->activations[k]);
    }
    slot->model.magnitude = static_cast<int16_t>(SquareRoot(sq));
  }
  const float c = 1.0f - 1.0f / static_cast<float>(slot->model.train_count + 1);
  if (confidence) *confidence = c;
  return c;
}

SpeakerIdDetails* SpeakerIdStep(const SpeakerIdContext* context, int32_t rewind) {
  SpeakerVerifierState* state = context->state;
  if (!state) return nullptr;
  // Starts a fresh vector, which also invalidates the details returned by the previous call, as
  // they live in this state.
  SpeakerVerifierStateReset(state);
  const StackerCursor cursor = StackerPrepare(context->stacker, context->frontend_data,
                                              context->frontend_state, rewind);
  for (int32_t i = 0; i < context->stacker->process_steps; ++i) {
    StackerCopyStep(&cursor, i, context->net_input);
    const uint16_t* scores =
        MicroNeuralNetRun(context->net_input, context->net, context->net_state);
    // A run that returns null adds nothing, so the mean divides by the outputs received and not by
    // process_steps. If none arrive, the details still come back, with their reset values.
    if (scores) SpeakerVerifierAccumulate(scores, context->verifier, state);
  }
  SpeakerIdDetails* details = nullptr;
  if (state->num_slots > 0) {
    SpeakerVerifierScore(context->verifier, context->slots, state);
    details = &state->details;
  }
  // Done on both paths, after the last run, so that the next call does not continue from the
  // network state of this one.
  MicroNeuralNetStateReset(context->net, context->net_state);
  return details;
}

}  // namespace micro
}  // namespace speech
