/*
 * Runs a streaming phrase detector over audio samples, with an optional coarse network that gates
 * the main one and an optional speaker check after a detection. The data object holds networks,
 * scorers, stackers and frontend settings; a state holds one stream's buffers and counters, so
 * data is created first and freed last. Samples enter the frontend, whose feature steps pass
 * through the gate, the fine network, the speaker step and a result filter, until a detection
 * survives. Speaker training relies on that stop, since it looks back at the step just passed. The
 * enrollment functions chain these calls and serialize slot 0 as a speaker model.
 */
#include "speech/micro/micro_hotword.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "speech/micro/data/data_buffer.h"
#include "speech/micro/data/hotword_data_loader.h"

namespace speech {
namespace micro {
namespace {

// Rounds a non-negative count up to a multiple of 4: 41 gives 44, while 40 stays 40.
// MicroHotwordStateCreate also compares the result with its input to learn whether the size was
// already a multiple.
int64_t RoundUp4(int64_t v) { return (v + 3) / 4 * 4; }

// Feature values a state may keep (32 MB): far beyond any real model (40 channels ×
// a few hundred frames), far below what would exhaust a device.
constexpr int64_t kMaxFeatureHistory = int64_t{1} << 24;

// The networks need this explicit release besides the freeing of the arena. It reads |d|, which
// itself lies in the arena, so it has to run before the arena goes. Clearing the pointers keeps a
// second call from releasing the same network twice.
void ReleaseNetworks(HotwordDetectorData* d) {
  if (!d) return;
  MicroNeuralNetRelease(d->net);
  MicroNeuralNetRelease(d->coarse_net);
  MicroNeuralNetRelease(d->speaker_net);
  d->net = d->coarse_net = d->speaker_net = nullptr;
}

// Counterpart of ReleaseNetworks for one stream, with the same rule: call it while the arena that
// holds |s| still exists. The scorer, frontend and verifier states get no release of their own
// here.
void ReleaseNetworkStates(HotwordDetectorState* s) {
  if (!s) return;
  MicroNeuralNetStateRelease(s->net_state);
  MicroNeuralNetStateRelease(s->coarse_net_state);
  MicroNeuralNetStateRelease(s->speaker_net_state);
  s->net_state = s->coarse_net_state = s->speaker_net_state = nullptr;
}

// The first layer's patch shape, which decides the stacker's copy layout.
FrontendToNNStacker* BuildStacker(const FrontendToNNInputConfig* input,
                                  const FrontendConfig* frontend, const MicroNeuralNet* net,
                                  MemoryArena* arena) {
  // Reading layer 0 without a check is allowed because BuildNetwork refuses a network with fewer
  // than one layer; any other source of |net| would have to keep that rule.
  const MicroLayer& l = net->layers[0];
  return StackerCreate(input, frontend, l.patch_rows, l.patch_cols, l.stride_rows,
                       l.stride_cols, arena);
}

MicroNeuralNet* BuildNetwork(const MicroHotwordConfig& config, const NeuralNetConfig* nn,
                             MemoryArena* arena) {
  MicroNeuralNet* net =
      MicroNeuralNetCreate(config.frontend_config.OBSOLETE_stacker_step, nn, arena);
  // BuildStacker reads layers[0], so an empty network has to be turned away here.
  if (net && net->num_layers < 1) return nullptr;
  return net;
}

// Creates a scorer timed to its network: the stacker step times the network's frames per output
// says how many frontend frames lie between two scores. With a step of 2 and 4 frames per output
// that is 8. It serves the main and the coarse network alike, each with its own hotword config.
HotwordScorer* BuildScorer(const MicroHotwordConfig& config, const DeepHotwordConfig* hotword,
                           const MicroNeuralNet* net, MemoryArena* arena) {
  // Widening before the multiplication keeps the product exact, so the range check below sees the
  // true value and the later narrowing to int32 loses nothing.
  const int64_t frames_per_output = static_cast<int64_t>(
      config.frontend_config.OBSOLETE_stacker_step) * MicroNeuralNetFramesPerOutput(net);
  if (frames_per_output < 1 || frames_per_output > INT32_MAX) {
    fprintf(stderr, "Invalid frames per output %lld\n",
            static_cast<long long>(frames_per_output));
    return nullptr;
  }
  HotwordScorer* scorer =
      HotwordScorerCreate(config.frontend_config.frame_step_ms,
                          static_cast<int32_t>(frames_per_output), hotword, arena);
  if (!scorer) {
    fprintf(stderr, "Invalid DeepHotwordConfig.\n");
    return nullptr;
  }
  // A scorer that does not match the network's output count is refused at load time, before any
  // step can pair the two.
  if (!HotwordScorerFitsOutputs(scorer, MicroNeuralNetOutputSize(net))) return nullptr;
  return scorer;
}

// Rewrites the speaker stacker's record from the verifier's rewind settings.
bool RewriteSpeakerStacker(MicroHotwordConfig* config) {
  const DeepVerifierConfig* v = config->speaker_id_config;
  const bool rewind = v->OBSOLETE_rewind_frames >= 0;
  const bool unstacked = !rewind && v->OBSOLETE_unstacked_rewind_frames != -1;
  if (!rewind && !unstacked) return true;
  FrontendToNNInputConfig* input = config->speaker_id_frontend_to_nn_input;
  if (!input) {
    fprintf(stderr,
            "DeepVerifierConfig rewinds the speaker input, but the data has no "
            "speaker_id_frontend_to_nn_input.\n");
    return false;
  }
  FrontendToNNInputStackerConfig& s = input->stacker;
  if (rewind) {
    // A rewind of 5 gives rewind_steps 5 and process_steps 6, the rewound steps plus the current
    // one. INT32_MAX is singled out because adding 1 to it would overflow.
    s.rewind_steps = v->OBSOLETE_rewind_frames;
    // A process_steps of 0 is refused when the stacker is built.
    s.process_steps =
        v->OBSOLETE_rewind_frames == INT32_MAX ? 0 : v->OBSOLETE_rewind_frames + 1;
    s.stacked_frame_step = config->frontend_config.OBSOLETE_stacker_step;
    return true;
  }
  // Guards the division just below.
  if (s.stacked_frame_step == 0) {
    fprintf(stderr, "Invalid stacked_frame_step 0 in speaker_id_frontend_to_nn_input.\n");
    return false;
  }
  // Converts a rewind counted in unstacked frames into steps: 30 frames with a stacked_frame_step
  // of 4 give 30 / 4 = 7, so rewind_steps is 7 and process_steps 8. The division is done in 64
  // bits, and it has to come before stacked_frame_step is overwritten with 1.
  const int64_t steps =
      static_cast<int64_t>(v->OBSOLETE_unstacked_rewind_frames) / s.stacked_frame_step;
  s.rewind_steps = static_cast<int32_t>(steps);
  s.process_steps = steps >= INT32_MAX ? 0 : static_cast<int32_t>(steps + 1);
  s.stacked_frame_step = 1;
  return true;
}

// Fills |d| in dependency order: network, then the scorer and stacker that read it, for the main,
// speaker and coarse paths in turn, and last the frontend, whose context depends on the stackers.
// A false return can leave |d| half filled, with networks already created; the caller has to
// release them.
bool HotwordDetectorDataBuild(const LoadedHotwordDataFile& loaded, int32_t sample_rate,
                              void* user_data, MicroHotwordCatchUpCallback callback,
                              HotwordDetectorData* d, MemoryArena* arena) {
  const MicroHotwordDataFile& file = loaded.file;
  d->config = file.config;
  d->catch_up_callback = callback;
  d->catch_up_user_data = user_data;
  MicroHotwordConfig& config = d->config;
  if (!file.hotword_nn_config) {
    fprintf(stderr, "Hotword data has no hotword_nn_config.\n");
    return false;
  }
  // A network without its matching config is refused up front, because the optional sections below
  // pass that config on without checking it again.
  if (file.speaker_id_nn_config && !config.speaker_id_config) {
    fprintf(stderr, "Hotword data has speaker_id_nn_config without speaker_id_config.\n");
    return false;
  }
  if (file.coarse_hotword_nn_config && !config.coarse_hotword_config) {
    fprintf(stderr,
            "Hotword data has coarse_hotword_nn_config without coarse_hotword_config.\n");
    return false;
  }
  d->net = BuildNetwork(config, file.hotword_nn_config, arena);
  if (!d->net) return false;
  d->scorer = BuildScorer(config, &config.hotword_config, d->net, arena);
  if (!d->scorer) return false;
  d->stacker = BuildStacker(config.hotword_frontend_to_nn_input, &config.frontend_config,
                            d->net, arena);
  if (!d->stacker) return false;
  // Gathers the stackers that really exist, main one first, so the context calculation covers
  // whichever optional paths the file brings.
  const FrontendToNNStacker* stackers[3] = {d->stacker, nullptr, nullptr};
  int32_t num_stackers = 1;
  if (file.speaker_id_nn_config) {
    d->speaker_net = BuildNetwork(config, file.speaker_id_nn_config, arena);
    if (!d->speaker_net) return false;
    d->verifier = SpeakerVerifierCreate(config.speaker_id_config, arena);
    if (!d->verifier) return false;
    // Has to stay ahead of BuildStacker, or the speaker stacker would be built from the rewind
    // settings as they were loaded.
    if (!RewriteSpeakerStacker(&config)) return false;
    d->speaker_stacker = BuildStacker(config.speaker_id_frontend_to_nn_input,
                                      &config.frontend_config, d->speaker_net, arena);
    if (!d->speaker_stacker) return false;
    stackers[num_stackers++] = d->speaker_stacker;
  }
  if (file.coarse_hotword_nn_config) {
    d->coarse_net = BuildNetwork(config, file.coarse_hotword_nn_config, arena);
    if (!d->coarse_net) return false;
    d->coarse_scorer = BuildScorer(config, config.coarse_hotword_config, d->coarse_net, arena);
    if (!d->coarse_scorer) return false;
    d->coarse_stacker = BuildStacker(config.coarse_hotword_frontend_to_nn_input,
                                     &config.frontend_config, d->coarse_net, arena);
    if (!d->coarse_stacker) return false;
    stackers[num_stackers++] = d->coarse_stacker;
  }
  // One frontend feeds the main, speaker and coarse networks, so its left and right context are
  // worked out from their stackers together.
  int32_t left = 0;
  int32_t right = 0;
  StackerFrontendContexts(stackers, num_stackers, &left, &right);
  // Every state keeps this many feature values; a file must not make each state take
  // gigabytes.
  if (config.rewind_frames < 0) {
    fprintf(stderr, "Invalid rewind_frames in MicroHotwordConfig.\n");
    return false;
  }
  // Counts the context on both sides, the current frame and the rewind, times the channels. With
  // left 30, right 10, a rewind of 100 and 40 channels that is 141 * 40 = 5640 values. Starting
  // from int64_t{1}-style wide operands keeps the sum from overflowing int32.
  const int64_t history = (int64_t{left} + right + 1 + config.rewind_frames) *
                          static_cast<int64_t>(config.frontend_config.filterbank_config.channels);
  if (history > kMaxFeatureHistory) {
    fprintf(stderr, "Hotword data needs a feature history of %lld values, more than %lld.\n",
            static_cast<long long>(history), static_cast<long long>(kMaxFeatureHistory));
    return false;
  }
  d->frontend = FrontendDataAlloc(&config.frontend_config, sample_rate, left, right, nullptr,
                                  arena);
  // MicroHotwordDataGetChunkSamples multiplies the same two numbers in int32, and relies on this
  // check for the product to fit.
  if (!d->frontend) return false;
  // The chunk is reported as an int32 sample count.
  if (static_cast<int64_t>(d->frontend->frame_step) * d->frontend->stacker_step > INT32_MAX) {
    fprintf(stderr, "Invalid OBSOLETE_stacker_step in FrontendConfig.\n");
    return false;
  }
  return true;
}

// Gate for the calls that take a slot index. num_slots is set after the slots have been built, so
// a state without speaker support has none and refuses any index. Passing this test therefore also
// means that the verifier state and the speaker network state exist.
bool ValidSlot(const OrvaneHotwordState* state, int32_t index) {
  return state && index >= 0 && index < state->detector_state->num_slots;
}

// Reads a speaker model in place and tells whether |d| can use it.
bool ReadCompatibleModel(const HotwordDetectorData* d, const uint8_t* bytes, uint32_t size,
                         DeepVerifierSpeakerModel* model) {
  if (!d->verifier || !d->speaker_net || !bytes) return false;
  // An arena with no room at all: the reader has nowhere to copy to, so the activations have to be
  // used where they lie in |bytes|.
  MemoryArena none;
  MemoryArena::InitFixed(&none, nullptr, 0);
  DataBuffer buffer = DataBufferForReading(bytes, size);
  int status = 0;
  memset(model, 0, sizeof(*model));
  if (!ReadDeepVerifierSpeakerModel(&buffer, model, &status, &none) || status != 1) {
    return false;
  }
  // A model fits when it comes from the same verifier id and vector type and has as many
  // activations as the speaker network has outputs. MicroHotwordStateSetSpeakerModel depends on
  // that size match for its copy into the slot. Zero activations are accepted with a null pointer,
  // which is why the copy there is conditional.
  return model->verifier_id == d->verifier->id &&
         model->dvector_type == d->verifier->dvector_type &&
         model->activations_size == MicroNeuralNetOutputSize(d->speaker_net) &&
         (model->activations_size == 0 || model->activations != nullptr);
}

// Bundles pointers to the stream's live objects, so a speaker step run through it changes the
// state itself. Detection and training both use it, and differ in the look-back they pass along.
// Call it when the speaker parts exist; it does not test for them.
SpeakerIdContext SpeakerContext(HotwordDetectorState* s) {
  const HotwordDetectorData* d = s->data;
  return SpeakerIdContext{d->frontend, s->frontend,        d->speaker_stacker,
                          d->speaker_net, s->speaker_net_state, s->net_input,
                          d->verifier,    s->verifier_state,    s->slots};
}

void RunSpeakerStep(HotwordDetectorState* s, MicroHotwordResult* result) {
  // No verifier state means no speaker network or zero slots. The result then keeps a null
  // speakerid_details, which FilterResult reads as no verified speaker.
  if (!s->verifier_state) return;
  const SpeakerIdContext context = SpeakerContext(s);
  result->speakerid_details = SpeakerIdStep(&context, 0);
}

// Runs the main network and scorer on the current feature step and writes the raw outcome to
// |result|; FilterResult decides afterwards whether it stands. The flag passed as |status| tells
// the detector whether there has been a detection since the last reset or closing of the gate.
void HotwordFineStep(HotwordDetectorState* s, MicroHotwordResult* result) {
  const HotwordDetectorData* d = s->data;
  const int status = s->last_detection_frame != -1 ? 1 : 0;
  int32_t count = 0;
  HotwordPhraseResult* results = nullptr;
  int32_t* lengths = nullptr;
  const int detected = HotwordDetect(s->frontend->frame_counter, d->frontend, d->net, d->scorer,
                                     d->stacker, s->enrollment_mode, status, s->frontend,
                                     s->net_state, s->scorer_state, s->net_input, &count,
                                     &results, &lengths);
  result->detected = detected != 0;
  // When a step yields no phrase list, the fields keep what an earlier step of the same call put
  // there, while the detected flag above is rewritten by each step.
  if (results) {
    result->hotwords = results;
    result->num_hotwords = count;
  }
  if (!detected) return;
  // Feeds the |status| flag of later steps until a reset or the closing gate sets it back to -1.
  s->last_detection_frame = s->frontend->frame_counter;
  for (int32_t k = 0; results && k < count; ++k) {
    if (results[k].detected == 1) {
      // The energy is measured with this phrase's own length, so two phrases found in one step can
      // report different powers. Phrases that were not detected get zeros, so no figures from an
      // earlier step remain on them.
      const FrontendEnergyStats stats = FrontendGetEnergyStats(lengths[k], d->frontend, s->frontend);
      results[k].hotword_power = stats.recent_power;
      results[k].background_power = stats.earlier_power;
    } else {
      results[k].hotword_power = 0.0f;
      results[k].background_power = 0.0f;
    }
  }
}

// Keeps hard detections; soft ones only with a verified speaker or in enrollment.
void FilterResult(const HotwordDetectorState* s, MicroHotwordResult* result) {
  HotwordPhraseResult* h = result->hotwords;
  // One hard detection lets the whole result through: if phrase 0 is hard and phrase 1 soft, both
  // keep their flags. Hence this full pass before anything is cleared.
  for (int32_t k = 0; h && k < result->num_hotwords; ++k) {
    if (h[k].detected == 1 && h[k].low_confidence == 0) {
      result->detected = 1;
      return;
    }
  }
  const bool speaker = result->speakerid_details && result->speakerid_details->speaker_detected == 1;
  if (speaker || s->enrollment_mode) return;
  // Reached when there are just soft detections, or none, with no verified speaker and no
  // enrollment. The phrase flags are cleared along with the overall one so the two agree, and the
  // processing loop carries on.
  for (int32_t k = 0; h && k < result->num_hotwords; ++k) h[k].detected = 0;
  result->detected = 0;
}

void CatchUp(HotwordDetectorState* s, int32_t event) {
  const HotwordDetectorData* d = s->data;
  if (d->catch_up_callback) d->catch_up_callback(event, d->catch_up_user_data);
}

// One coarse-gated step; returns true when a fine step ran and its result is to be
// filtered.
bool CoarseGatedStep(HotwordDetectorState* s, MicroHotwordResult* result) {
  const HotwordDetectorData* d = s->data;
  FrontendState* fs = s->frontend;
  // Taken before any rewind moves the frame counter, so the replay knows where the present is.
  s->catch_up_target_frame = fs->frame_counter;
  const int32_t was_active = s->coarse_active;
  int32_t count = 0;
  HotwordPhraseResult* results = nullptr;
  int32_t* lengths = nullptr;
  const int coarse = HotwordDetect(fs->frame_counter, d->frontend, d->coarse_net,
                                   d->coarse_scorer, d->coarse_stacker, s->enrollment_mode,
                                   was_active, fs, s->coarse_net_state,
                                   s->coarse_scorer_state, s->net_input, &count, &results,
                                   &lengths);
  s->coarse_active = coarse;
  if (coarse) {
    // Each coarse hit refills the padding, so the countdown starts from the last hit and not from
    // the opening of the gate.
    s->coarse_pad_remaining = d->config.coarse_pad_frames;
    if (!was_active) {
      CatchUp(s, kCatchUpStarting);
      // The fine stage did not run while the gate was closed. Rewinding lets it see the audio that
      // led up to the coarse hit; without this it would start in the middle of the phrase.
      FrontendRewind(d->frontend, fs);
      while (fs->frame_counter <= s->catch_up_target_frame) {
        if (!FrontendComputeFeatures(d->frontend, fs)) break;
        HotwordFineStep(s, result);
        // Stops on the target frame without advancing, because HotwordDetectorProcess advances
        // once after this function returns. Advancing here as well would skip a step.
        if (fs->frame_counter == s->catch_up_target_frame) break;
        FrontendAdvance(d->frontend, fs);
      }
      CatchUp(s, kCatchUpEnded);
    } else {
      // The gate was already open, so the fine stage has missed nothing and one step is enough.
      HotwordFineStep(s, result);
    }
    if (result->detected) RunSpeakerStep(s, result);
    return true;
  }
  if (!was_active) return false;
  // Keeps the fine stage going for a while after the coarse stage goes quiet. With
  // coarse_pad_frames of 3, three quiet steps still run it, the counter going 2, 1, 0, and the
  // fourth closes the gate. coarse_active is put back to 1 because the coarse result above has
  // just cleared it; otherwise the next hit would trigger a needless catch-up.
  if (s->coarse_pad_remaining > 0) {
    s->coarse_pad_remaining -= 1;
    s->coarse_active = 1;
    HotwordFineStep(s, result);
    if (result->detected) RunSpeakerStep(s, result);
    return true;
  }
  // The gate closes: the fine stage forgets its network history, scores and last detection, since
  // the next audio it sees will not follow on from these. The listener is told after the resets
  // are done.
  s->last_detection_frame = -1;
  MicroNeuralNetStateReset(d->net, s->net_state);
  HotwordScorerStateReset(s->scorer_state);
  CatchUp(s, kCatchUpFineStageStopped);
  s->coarse_active = 0;
  return false;
}

// Alternates between filling the frontend and draining the feature steps it can compute, until the
// input is used up, a detection survives the filter or nothing moves. |consumed| counts samples
// the frontend accepted, which may run ahead of the steps analysed; after an early stop, those
// left over are processed by the next call, even one with no samples.
void HotwordDetectorProcess(HotwordDetectorState* s, const int16_t* samples, uint32_t n,
                            uint32_t* consumed, MicroHotwordResult* result) {
  const HotwordDetectorData* d = s->data;
  FrontendState* fs = s->frontend;
  result->detected = 0;
  result->reserved = 0;
  result->hotwords = nullptr;
  result->num_hotwords = 0;
  result->speakerid_details = nullptr;
  uint32_t taken = 0;
  bool ending = false;
  while (!ending) {
    const uint32_t left = n - taken;
    // FrontendAddSamples takes an int32 count, so a larger remainder is offered in pieces over
    // several rounds.
    const int32_t ask = left > INT32_MAX ? INT32_MAX : static_cast<int32_t>(left);
    const int32_t added = ask > 0 ? FrontendAddSamples(samples + taken, ask, d->frontend, fs) : 0;
    taken += static_cast<uint32_t>(added);
    bool computed = false;
    while (FrontendComputeFeatures(d->frontend, fs)) {
      computed = true;
      bool filter = true;
      if (!d->coarse_net) {
        HotwordFineStep(s, result);
        if (result->detected) RunSpeakerStep(s, result);
      } else {
        filter = CoarseGatedStep(s, result);
      }
      // A closed gate gives nothing to judge, so the filter and the stop test are skipped.
      if (filter) {
        FilterResult(s, result);
        ending = result->detected != 0;
      }
      // Advances even when a detection ends the loop, so the next call does not process the same
      // step again. MicroHotwordStateTrainSpeakerModel counts on this and looks back by one step.
      FrontendAdvance(d->frontend, fs);
      if (ending) break;
    }
    if (taken >= n) break;
    // Neither samples nor features moved in this round, so another one would loop without end.
    if (added == 0 && !computed) break;  // The frontend takes nothing more.
  }
  *consumed = taken;
}

}  // namespace

// The enrollment functions pass in codes from the slot calls. If one of those calls gains a new
// return code, it needs a case here, or enrollment ends in the abort below.
OrvaneHotwordEnrollmentStatus OrvaneHotwordReturnCodeToEnrollmentStatus(int32_t code) {
  switch (code) {
    case VHX_SUCCESS:
      return VHX_ENROLLMENT_SUCCESS;
    case VHX_INVALID_SPEAKER_INDEX:
      return VHX_ENROLLMENT_INVALID_SPEAKER_INDEX;
    case VHX_INVALID_SPEAKER_MODEL:
      return VHX_ENROLLMENT_INVALID_SPEAKER_MODEL;
    case VHX_SPEAKER_MODEL_WRITE_FAILED:
      return VHX_ENROLLMENT_MODEL_WRITE_FAILED;
    case VHX_OUT_OF_MEMORY:
      return VHX_ENROLLMENT_OUT_OF_MEMORY;
    default:
      fprintf(stderr, "OrvaneHotwordReturnCode: %d, has no OrvaneHotwordEnrollmentStatus equivalent.\n",
              code);
      abort();
  }
}

OrvaneHotwordData* MicroHotwordDataCreate(const uint8_t* bytes, uint32_t size,
                                          int32_t sample_rate, void* user_data,
                                          MicroHotwordCatchUpCallback catch_up_callback) {
  ArenaObjectBuilder<OrvaneHotwordData> builder;
  OrvaneHotwordData* data = builder.object();
  if (!data) return nullptr;
  if (!bytes || size == 0) {
    fprintf(stderr, "Hotword data is empty.\n");
    return nullptr;
  }
  MemoryArena* arena = builder.arena();
  LoadedHotwordDataFile loaded;
  memset(&loaded, 0, sizeof(loaded));
  if (!LoadHotwordDataFile(bytes, size, arena, &loaded)) return nullptr;
  data->model_id = loaded.model_id;
  // Keeps a stray length from being paired with a null id.
  data->model_id_length = loaded.model_id ? loaded.model_id_length : 0;
  auto* d = static_cast<HotwordDetectorData*>(
      MemoryArena::Allocate(arena, 16, sizeof(HotwordDetectorData), 1));
  if (!d) return nullptr;
  // A failed build may stop before some networks are assigned, so the release counts on their
  // pointers being null in freshly allocated memory. Earlier failures return directly, as no
  // network has been created by then.
  if (!HotwordDetectorDataBuild(loaded, sample_rate, user_data, catch_up_callback, d, arena)) {
    ReleaseNetworks(d);
    return nullptr;
  }
  data->detector_data = d;
  return builder.Finish();
}

void MicroHotwordDataFree(OrvaneHotwordData* data) {
  if (!data) return;
  // The detector data lies inside the object's arena, so the networks have to be released before
  // the arena is freed.
  ReleaseNetworks(data->detector_data);
  FreeArenaObject(data);
}

const char* MicroHotwordDataGetModelId(const OrvaneHotwordData* data) {
  // No terminator is added, so the length has to be taken from model_id_length. The pointer is
  // null when the data carries no id.
  return reinterpret_cast<const char*>(data->model_id);
}

int32_t MicroHotwordDataGetChunkSamples(const OrvaneHotwordData* data) {
  const FrontendData* f = data->detector_data->frontend;
  // With a frame_step of 160 and a stacker_step of 2 a chunk is 320 samples.
  // HotwordDetectorDataBuild has checked that the product fits in int32.
  return f->frame_step * f->stacker_step;
}

int32_t MicroHotwordDataSupportsSpeakerId(const OrvaneHotwordData* data) {
  return data->detector_data->speaker_net != nullptr ? 1 : 0;
}

// Gives the byte count a serialized speaker model needs, or 0 without a speaker network.
// Enrollment allocates by it and MicroHotwordStateGetSpeakerModel checks capacity against it, so
// it has to stay in step with WriteDeepVerifierSpeakerModel.
int32_t MicroHotwordDataGetSpeakerModelSize(const OrvaneHotwordData* data) {
  const HotwordDetectorData* d = data->detector_data;
  if (!d->speaker_net) return 0;
  const int32_t dim = MicroNeuralNetOutputSize(d->speaker_net);
  if (dim <= 0) return 28;
  // The last term pads the activations to a multiple of 8, and the outer % 8 turns a padding of 8
  // into 0. For 64 outputs that is 28 + 64 + 6 + 0 = 98, and for 61 it is 28 + 61 + 6 + 3 = 98.
  return 28 + dim + 6 + (8 - dim % 8) % 8;
}

int32_t MicroHotwordDataIsSpeakerModelCompatible(const OrvaneHotwordData* data,
                                                 const uint8_t* bytes, uint32_t size) {
  DeepVerifierSpeakerModel model;
  return ReadCompatibleModel(data->detector_data, bytes, size, &model) ? 1 : 0;
}

int32_t MicroHotwordDataSetThreshold(OrvaneHotwordData* data, int32_t index, float threshold) {
  // This is the fine scorer; the thresholds of a coarse gate are not changed by this call.
  HotwordScorer* scorer = data->detector_data->scorer;
  if (index < 0 || index >= scorer->num_hotwords) return VHX_INVALID_HOTWORD_INDEX;
  uint16_t q15 = 0;
  if (!ConvertThresholdQ15(threshold, &q15)) return VHX_INVALID_HOTWORD_INDEX;
  scorer->hotwords[index].threshold = q15;
  scorer->hotwords[index].lower_threshold = q15;
  return VHX_SUCCESS;
}

// Allocates what one stream needs. With |num_slots| 0 the speaker parts are left out even if the
// data supports them, and detection runs without a speaker step. The do/while(false) lets each
// failure break out to a single cleanup that releases the network states made so far.
OrvaneHotwordState* MicroHotwordStateCreate(const OrvaneHotwordData* data, int32_t num_slots) {
  if (!data || num_slots < 0) return nullptr;
  ArenaObjectBuilder<OrvaneHotwordState> builder;
  OrvaneHotwordState* handle = builder.object();
  if (!handle) return nullptr;
  MemoryArena* arena = builder.arena();
  const HotwordDetectorData* d = data->detector_data;
  auto* s = static_cast<HotwordDetectorState*>(
      MemoryArena::Allocate(arena, 16, sizeof(HotwordDetectorState), 1));
  if (!s) return nullptr;
  s->data = d;
  handle->detector_state = s;
  bool ok = false;
  do {
    s->frontend = FrontendStateAlloc(d->config.rewind_frames, d->frontend, nullptr, arena);
    if (!s->frontend) break;
    s->scorer_state = HotwordScorerStateCreate(d->scorer, arena);
    s->net_state = MicroNeuralNetStateCreate(d->stacker, d->net, arena);
    if (!s->scorer_state || !s->net_state) break;
    // The networks run one after another within a step, so they share one input buffer, sized for
    // the largest of them.
    int64_t largest = MicroNeuralNetInputSize(d->net);
    bool any_layout = d->stacker->layout != nullptr;
    if (d->coarse_net) {
      s->coarse_scorer_state = HotwordScorerStateCreate(d->coarse_scorer, arena);
      s->coarse_net_state = MicroNeuralNetStateCreate(d->coarse_stacker, d->coarse_net, arena);
      if (!s->coarse_scorer_state || !s->coarse_net_state) break;
      if (MicroNeuralNetInputSize(d->coarse_net) > largest) {
        largest = MicroNeuralNetInputSize(d->coarse_net);
      }
      any_layout = any_layout || d->coarse_stacker->layout != nullptr;
    }
    if (d->speaker_net && num_slots > 0) {
      const int32_t length = MicroNeuralNetOutputSize(d->speaker_net);
      s->verifier_state = SpeakerVerifierStateCreate(d->verifier, length, num_slots, arena);
      s->speaker_net_state =
          MicroNeuralNetStateCreate(d->speaker_stacker, d->speaker_net, arena);
      s->slots = static_cast<SpeakerModelSlot*>(MemoryArena::Allocate(
          arena, 16, sizeof(SpeakerModelSlot) * static_cast<uint32_t>(num_slots), 1));
      if (!s->verifier_state || !s->speaker_net_state || !s->slots) break;
      bool slots_ok = true;
      for (int32_t i = 0; i < num_slots && slots_ok; ++i) {
        slots_ok = SpeakerModelSlotCreate(d->verifier, s->verifier_state, &s->slots[i], arena) !=
                   nullptr;
      }
      if (!slots_ok) break;
      // Set after each slot has been created, because ValidSlot lets callers reach slots on the
      // strength of this number.
      s->num_slots = num_slots;
      if (MicroNeuralNetInputSize(d->speaker_net) > largest) {
        largest = MicroNeuralNetInputSize(d->speaker_net);
      }
      any_layout = any_layout || d->speaker_stacker->layout != nullptr;
    }
    const int64_t size = RoundUp4(largest);
    // Half of INT32_MAX, since the buffer takes two bytes per value and the byte count must stay
    // in range too.
    if (size < 1 || size > INT32_MAX / 2) break;
    s->net_input_size = static_cast<int32_t>(size);
    const Int16CircularBuffer& features = s->frontend->features;
    // The copy can be skipped when the largest input is exactly the feature storage, already a
    // multiple of 4, with no context frames and no stacker that rearranges values. With 40 stored
    // features and an input of 40 the storage is shared; an input of 42 rounds to 44 and gets its
    // own buffer.
    if (largest == features.length && size == largest && d->frontend->left_context == 0 &&
        d->frontend->right_context == 0 && !any_layout) {
      // One frame is the whole network input: the stack is read where it lies.
      s->net_input = features.data;
    } else {
      s->net_input = static_cast<int16_t*>(
          MemoryArena::Allocate(arena, 16, static_cast<uint32_t>(size) * 2, 1));
      if (!s->net_input) break;
    }
    ok = true;
  } while (false);
  if (!ok) {
    ReleaseNetworkStates(s);
    return nullptr;
  }
  OrvaneHotwordState* state = builder.Finish();
  // Sets starting values that are not zero, such as the -1 frame markers, so a new state and a
  // reset one begin alike.
  MicroHotwordStateReset(state);
  return state;
}

void MicroHotwordStateFree(OrvaneHotwordState* state) {
  if (!state) return;
  // Comes before the arena is freed, because the detector state being read here lies in it.
  ReleaseNetworkStates(state->detector_state);
  FreeArenaObject(state);
}

void MicroHotwordStateReset(OrvaneHotwordState* state) {
  HotwordDetectorState* s = state->detector_state;
  const HotwordDetectorData* d = s->data;
  FrontendStateReset(d->frontend, s->frontend);
  // When the input buffer is the frontend's own storage, it was dealt with by the frontend reset
  // above and is not cleared again here.
  if (s->net_input != s->frontend->features.data) {
    memset(s->net_input, 0, sizeof(int16_t) * static_cast<size_t>(s->net_input_size));
  }
  HotwordScorerStateReset(s->scorer_state);
  MicroNeuralNetStateReset(d->net, s->net_state);
  if (s->coarse_net_state) {
    HotwordScorerStateReset(s->coarse_scorer_state);
    MicroNeuralNetStateReset(d->coarse_net, s->coarse_net_state);
  }
  if (s->verifier_state) {
    SpeakerVerifierStateReset(s->verifier_state);
    MicroNeuralNetStateReset(d->speaker_net, s->speaker_net_state);
  }
  s->last_detection_frame = -1;
  s->coarse_active = 0;
  s->catch_up_target_frame = -1;
  s->coarse_pad_remaining = 0;
  // Enrollment mode does not survive a reset, so it has to be switched on after one, not before.
  s->enrollment_mode = 0;
}

void MicroHotwordStateSetEnrollmentMode(OrvaneHotwordState* state, int32_t mode) {
  if (state) state->detector_state->enrollment_mode = mode ? 1 : 0;
}

void MicroHotwordStateProcess(OrvaneHotwordState* state, const int16_t* samples,
                              uint32_t count, uint32_t* consumed, MicroHotwordResult* result) {
  HotwordDetectorState* s = state->detector_state;
  result->valid = 1;
  HotwordDetectorProcess(s, samples, count, consumed, result);
  const FrontendData* f = s->data->frontend;
  const uint32_t chunk = static_cast<uint32_t>(f->frame_step) * static_cast<uint32_t>(f->stacker_step);
  // A call that offers less than a chunk is not topped up. With a chunk of 320, an offer of 320
  // and 200 consumed, 120 more samples are fed.
  if (count >= chunk && *consumed < chunk) {
    // A detection stopped the first pass early: top the call up to one chunk.
    MicroHotwordResult ignored;
    ignored.valid = 1;
    uint32_t more = 0;
    // Uses a record of its own because processing begins by zeroing the result it is given, which
    // would wipe the detection just found.
    HotwordDetectorProcess(s, samples + *consumed, chunk - *consumed, &more, &ignored);
    *consumed += more;
  }
}

int32_t MicroHotwordStateResetSpeakerModel(OrvaneHotwordState* state, int32_t index) {
  if (!ValidSlot(state, index)) return VHX_INVALID_SPEAKER_INDEX;
  SpeakerModelSlotReset(&state->detector_state->slots[index]);
  return VHX_SUCCESS;
}

// Copies magnitude, train count and activations into the slot, so |bytes| may be freed or
// overwritten once this returns. MicroHotwordUpdateSpeakerModel uses that to write the new model
// over the old one.
int32_t MicroHotwordStateSetSpeakerModel(OrvaneHotwordState* state, int32_t index,
                                         const uint8_t* bytes, uint32_t size) {
  if (!ValidSlot(state, index)) return VHX_INVALID_SPEAKER_INDEX;
  HotwordDetectorState* s = state->detector_state;
  DeepVerifierSpeakerModel model;
  // Read into a separate record first, so a refused model leaves the slot untouched.
  if (!ReadCompatibleModel(s->data, bytes, size, &model)) return VHX_INVALID_SPEAKER_MODEL;
  SpeakerModelSlot& slot = s->slots[index];
  slot.model.magnitude = model.magnitude;
  slot.model.train_count = model.train_count;
  if (model.activations_size > 0) {
    memcpy(slot.activations, model.activations, static_cast<size_t>(model.activations_size));
  }
  return VHX_SUCCESS;
}

int32_t MicroHotwordStateGetSpeakerModel(const OrvaneHotwordState* state, int32_t index,
                                         uint8_t* buffer, uint32_t capacity) {
  if (!ValidSlot(state, index)) return VHX_INVALID_SPEAKER_INDEX;
  const HotwordDetectorState* s = state->detector_state;
  // A temporary wrapper that owns nothing, there just to call the size helper. Its other fields
  // are unset, so that helper may read detector_data and nothing else.
  OrvaneHotwordData view;
  view.detector_data = const_cast<HotwordDetectorData*>(s->data);
  const int32_t needed = MicroHotwordDataGetSpeakerModelSize(&view);
  if (!buffer || capacity < static_cast<uint32_t>(needed)) return VHX_SPEAKER_MODEL_WRITE_FAILED;
  DataBuffer out{buffer, capacity, 0};
  if (!WriteDeepVerifierSpeakerModel(&s->slots[index].model, &out)) {
    return VHX_SPEAKER_MODEL_WRITE_FAILED;
  }
  return VHX_SUCCESS;
}

// Meant to follow a detection on the same state, before a reset discards the audio. The speaker
// step is run for its effect on the verifier state, and its return value is ignored; the training
// call then updates the slot from that state.
int32_t MicroHotwordStateTrainSpeakerModel(OrvaneHotwordState* state, int32_t index,
                                           float* confidence) {
  if (!ValidSlot(state, index)) return VHX_INVALID_SPEAKER_INDEX;
  HotwordDetectorState* s = state->detector_state;
  // The step that detected has already been advanced past: look one step back.
  const SpeakerIdContext context = SpeakerContext(s);
  SpeakerIdStep(&context, s->data->frontend->stacker_step);
  SpeakerVerifierTrain(s->data->verifier, s->verifier_state, &s->slots[index], confidence);
  return VHX_SUCCESS;
}

// Feeds the utterance until the first detection, then trains slot 0, writes the model and resets
// the state; samples after that point are not used. Slot 0 has to exist and be reset or loaded
// beforehand, since training builds on what it holds. |model_size| is the capacity of |model|,
// which is not written when no hotword is found.
int32_t MicroHotwordEnrollUtterance(const int16_t* samples, uint32_t count,
                                    const OrvaneHotwordData* data, OrvaneHotwordState* state,
                                    uint32_t model_size, uint8_t* model) {
  const uint32_t chunk = static_cast<uint32_t>(MicroHotwordDataGetChunkSamples(data));
  // Lets soft detections through FilterResult, as there may be no verified speaker yet.
  MicroHotwordStateSetEnrollmentMode(state, 1);
  bool detected = false;
  int32_t low = 0;
  while (count > 0) {
    uint32_t taken = 0;
    MicroHotwordResult result;
    memset(&result, 0, sizeof(result));
    // Feeds at most one chunk per call, and the tail as it is: 1000 samples with a chunk of 320 go
    // in as 320, 320, 320 and 40 if each call takes what it is offered.
    MicroHotwordStateProcess(state, samples, count < chunk ? count : chunk, &taken, &result);
    samples += taken;
    count -= taken;
    if (result.detected == 1) {
      float confidence = 0.0f;
      int32_t code = MicroHotwordStateTrainSpeakerModel(state, 0, &confidence);
      if (code == VHX_SUCCESS) code = MicroHotwordStateGetSpeakerModel(state, 0, model, model_size);
      if (code != VHX_SUCCESS) {
        MicroHotwordStateSetEnrollmentMode(state, 0);
        return OrvaneHotwordReturnCodeToEnrollmentStatus(code);
      }
      // Has to be read before the reset, because the phrase results belong to the state. The first
      // detected phrase decides whether the enrollment counts as low confidence.
      for (int32_t k = 0; k < result.num_hotwords; ++k) {
        if (result.hotwords[k].detected == 1) {
          low = result.hotwords[k].low_confidence;
          break;
        }
      }
      MicroHotwordStateReset(state);
      detected = true;
      break;
    }
    // Without progress the remaining count would stay the same and the loop would not end.
    if (taken == 0) break;
  }
  MicroHotwordStateSetEnrollmentMode(state, 0);
  if (!detected) return VHX_ENROLLMENT_NO_HOTWORD;
  // Low confidence is a warning and not a failure: the model has been trained and written in both
  // cases.
  return low == 1 ? VHX_ENROLLMENT_LOW_CONFIDENCE : VHX_ENROLLMENT_SUCCESS;
}

// Loads the data, enrolls one utterance into an empty slot and hands back a new model. |model| and
// |model_size| are written on success or low confidence and left alone otherwise, which lets
// MicroHotwordEnrollUtterances see a still null model and try again with the next utterance.
int32_t MicroHotwordCreateSpeakerModel(const int16_t* samples, uint32_t count,
                                       int32_t sample_rate, const uint8_t* data_bytes,
                                       uint32_t data_size, uint8_t** model,
                                       uint32_t* model_size) {
  OrvaneHotwordData* data =
      MicroHotwordDataCreate(data_bytes, data_size, sample_rate, nullptr, nullptr);
  OrvaneHotwordState* state = data ? MicroHotwordStateCreate(data, 1) : nullptr;
  int32_t status = VHX_ENROLLMENT_SUCCESS;
  uint8_t* buffer = nullptr;
  uint32_t size = 0;
  if (!state) {
    status = VHX_ENROLLMENT_STATE_CREATION_FAILED;
  } else if (!MicroHotwordDataSupportsSpeakerId(data)) {
    status = VHX_ENROLLMENT_INVALID_SPEAKER_MODEL;
  } else {
    const int32_t code = MicroHotwordStateResetSpeakerModel(state, 0);
    if (code != VHX_SUCCESS) {
      status = OrvaneHotwordReturnCodeToEnrollmentStatus(code);
    } else {
      size = static_cast<uint32_t>(MicroHotwordDataGetSpeakerModelSize(data));
      buffer = static_cast<uint8_t*>(malloc(size));
      status = buffer ? MicroHotwordEnrollUtterance(samples, count, data, state, size, buffer)
                      : VHX_ENROLLMENT_OUT_OF_MEMORY;
    }
  }
  // The state refers to the data, so it goes first. Both calls accept null, which covers the paths
  // where creation failed.
  MicroHotwordStateFree(state);
  MicroHotwordDataFree(data);
  if (status == VHX_ENROLLMENT_SUCCESS || status == VHX_ENROLLMENT_LOW_CONFIDENCE) {
    *model = buffer;
    *model_size = size;
  } else {
    free(buffer);
  }
  return status;
}

// Loads an existing model into slot 0, trains it with one more utterance and writes it back to the
// same buffer. |model_size| is both the length read and the capacity for writing, so a buffer
// smaller than the serialized size ends in a write failure.
int32_t MicroHotwordUpdateSpeakerModel(const int16_t* samples, uint32_t count,
                                       int32_t sample_rate, const uint8_t* data_bytes,
                                       uint32_t data_size, uint8_t* model, uint32_t model_size) {
  if (!model) return VHX_ENROLLMENT_INVALID_SPEAKER_MODEL;
  OrvaneHotwordData* data =
      MicroHotwordDataCreate(data_bytes, data_size, sample_rate, nullptr, nullptr);
  if (!data) return VHX_ENROLLMENT_STATE_CREATION_FAILED;
  int32_t status;
  OrvaneHotwordState* state = nullptr;
  // Checked before a state is created, so an unsuitable model is refused without the cost of
  // building one.
  if (!MicroHotwordDataIsSpeakerModelCompatible(data, model, model_size)) {
    status = VHX_ENROLLMENT_INVALID_SPEAKER_MODEL;
  } else if (!(state = MicroHotwordStateCreate(data, 1))) {
    status = VHX_ENROLLMENT_STATE_CREATION_FAILED;
  } else {
    const int32_t code = MicroHotwordStateSetSpeakerModel(state, 0, model, model_size);
    status = code != VHX_SUCCESS
                 ? OrvaneHotwordReturnCodeToEnrollmentStatus(code)
                 : MicroHotwordEnrollUtterance(samples, count, data, state, model_size, model);
  }
  MicroHotwordStateFree(state);
  MicroHotwordDataFree(data);
  return status;
}

// Each utterance reloads the data and starts with a fresh state, so the model is all that carries
// over. A failure does not stop the loop. If the first of three utterances has no hotword, its
// status is 9 and the model stays null, the second creates the model and the third updates it.
// |*model| must be set by the caller, to null or to an existing model.
int32_t MicroHotwordEnrollUtterances(int32_t count, const int16_t* const* samples,
                                     const uint32_t* sample_counts, int32_t sample_rate,
                                     const uint8_t* data_bytes, uint32_t data_size,
                                     uint8_t** model, uint32_t* model_size,
                                     int32_t* statuses) {
  int32_t last = VHX_ENROLLMENT_SUCCESS;
  for (int32_t i = 0; i < count; ++i) {
    if (*model == nullptr) {
      last = MicroHotwordCreateSpeakerModel(samples[i], sample_counts[i], sample_rate,
                                            data_bytes, data_size, model, model_size);
    } else {
      last = MicroHotwordUpdateSpeakerModel(samples[i], sample_counts[i], sample_rate,
                                            data_bytes, data_size, *model, *model_size);
    }
    statuses[i] = last;
  }
  return last;
}

}  // namespace micro
}  // namespace speech
