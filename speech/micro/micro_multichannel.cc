/*
 * Runs hotword detectors over multi-channel 16-bit audio. The data object fixes the strategy and
 * its derived limits, and a state built from it holds one detector per processed signal plus the
 * buffers that carry audio between calls. Each process call clears the results, then either feeds
 * the channels straight to the detectors, mixes the first two into sum and difference beams, or
 * runs a cleaner and listens to both the raw reference and the cleaned signal. A state keeps a
 * pointer to its data, so the data must outlive it.
 */
#include "speech/micro/micro_multichannel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace speech {
namespace micro {
namespace {

void ProcessChunk(OrvaneHotwordState* state, const int16_t* samples, uint32_t n,
                  MicroHotwordResult* result, uint32_t* consumed) {
  MicroHotwordStateProcess(state, samples, n, consumed, result);
}

// Runs every detector over whole chunks until one detects; returns the samples
// processed per channel. A shorter trailing part stays unconsumed.
int32_t RunOnEachChannel(OrvaneMultiChannelHotwordState* s, const int16_t* const* arrays,
                         uint32_t n, uint32_t* consumed) {
  // With a chunk of 480 and n of 1000, two chunks run, 960 samples are consumed and the last 40
  // are left for the caller to pass again.
  const uint32_t chunk = static_cast<uint32_t>(s->chunk);
  *consumed = 0;
  uint32_t whole = 0;
  uint32_t b = 0;
  while (n - b >= chunk) {
    whole += 1;
    uint32_t first = 0;
    bool detected = false;
    // The loop does not stop at the first detection: the remaining detectors still get this chunk,
    // so all of them stay at the same position in the audio.
    for (int32_t i = 0; i < s->num_states; ++i) {
      uint32_t c = 0;
      ProcessChunk(s->orvane_hotword_states[i], arrays[i] + b, chunk, &s->hotword_results[i], &c);
      if (i == 0) {
        first = c;
      } else if (c != first) {
        // One consumed count is reported for all channels, so detectors that read different
        // amounts could not be resumed from a common position.
        fprintf(stderr, "downstream_num_samples_read=%d, num_channel_samples_read=%d\n",
                static_cast<int>(first), static_cast<int>(c));
        abort();
      }
      detected = detected || s->hotword_results[i].detected == 1;
    }
    *consumed += first;
    b = *consumed;
    // Stopping on a detection keeps later chunks from overwriting the results that report it. A
    // read of zero samples would repeat the same chunk forever.
    if (detected || first == 0) break;
  }
  // This counts whole chunks handed to the detectors, while consumed adds up what they read, so
  // the two differ when a detector stops inside a chunk.
  return static_cast<int32_t>(whole * chunk);
}

// Adds one delay estimate to the history ring: the cleaner's subbands are flattened, transformed
// back to the time domain, and the position of the highest peak is taken as the lag. Without
// subband output the history stays as it was.
void CleanerDirectionUpdate(OrvaneMultiChannelHotwordState* s) {
  const OrvaneMultiChannelHotwordData* d = s->data;
  FloatRealFftInverseState* f = s->inverse_fft;
  if (!EraserGetSubbandOutputs(s->cleaner, f->num_bins, f->input)) return;
  for (int32_t k = 0; k < f->num_bins; ++k) {
    FloatComplex& c = f->input[k];
    const float power = c.real * c.real + c.imag * c.imag;
    // The double square root of the power is the square root of the magnitude, so a bin of
    // magnitude 16 is divided by about 4 and ends near 4. Strong bins then dominate the peak less,
    // and the small constant avoids dividing by zero in a silent bin.
    const float scale = static_cast<float>(std::sqrt(std::sqrt(static_cast<double>(power))) + 0.00001);
    c.real /= scale;
    c.imag /= scale;
  }
  FloatRealFftInverse(d->inverse_fft, f);
  const int32_t m = f->fft_size;
  int32_t best = 0;
  for (int32_t i = 1; i < m; ++i) {
    if (f->output[i] > f->output[best]) best = i;
  }
  // The inverse transform is circular, so its upper half stands for negative lags: with an
  // fft_size of 512, a peak at 510 means a lag of -2.
  const int32_t lag = best < m / 2 ? best : best - m;
  s->history[s->history_index] = static_cast<int16_t>(lag);
  s->history_index = static_cast<int16_t>((s->history_index + 1) % d->history_length);
  s->estimates_total += 1;
}

// Judges the whole ring, including slots not written since the reset. Those hold zero, which lies
// within any non-negative lag limit, so a young history leans towards plausible.
int32_t CleanerVerdict(const OrvaneMultiChannelHotwordState* s) {
  const OrvaneMultiChannelHotwordData* d = s->data;
  int32_t outliers = 0;
  for (int32_t i = 0; i < d->history_length; ++i) {
    if (s->history[i] > d->max_lag_samples || s->history[i] < -d->max_lag_samples) ++outliers;
  }
  return outliers > d->outlier_limit ? kCleanerDelaysImplausible : kCleanerDelaysPlausible;
}

// Cleans the second channel against the first and feeds the result to detector 1, then feeds the
// untouched first channel to detector 0. Both rows may stay partly filled between calls, so input
// of any length is accepted and reported as consumed.
int32_t RunCleaner(OrvaneMultiChannelHotwordState* s, const int16_t* const* channels, uint32_t n,
                   uint32_t* consumed, MicroMultiChannelHotwordResults* results) {
  const OrvaneMultiChannelHotwordData* d = s->data;
  const EraserConfig* config = d->cleaner;
  const int32_t chunk = s->chunk;
  // One chunk per call at most: row 0 holds no more.
  if (n > static_cast<uint32_t>(chunk)) n = static_cast<uint32_t>(chunk);
  const int16_t* reference = channels[0];
  const int16_t* mixed = channels[1];
  MicroHotwordResult* cleaned_result = &s->hotword_results[1];
  int32_t p = 0;
  int32_t r = static_cast<int32_t>(n);
  // The cleaner may take only part of the input or return only part of its output per call, hence
  // the loop; the guard bounds it whatever the cleaner reports.
  for (int guard = 0; guard < 1 << 20; ++guard) {
    int32_t taken = 0;
    // Once the input is used up, null pointers are passed with a remaining count of zero, which
    // only draws out pending output.
    const bool input = p < static_cast<int32_t>(n);
    const int32_t produced = EraserProcessSamples(
        input ? reference + p : nullptr, input ? mixed + p : nullptr, r, config, s->cleaner,
        s->rows[1] + s->cleaned_fill, chunk - s->cleaned_fill, &taken);
    CleanerDirectionUpdate(s);
    s->cleaned_fill += produced;
    if (s->cleaned_fill == chunk) {
      uint32_t c = 0;
      ProcessChunk(s->orvane_hotword_states[1], s->rows[1], static_cast<uint32_t>(chunk),
                   cleaned_result, &c);
      s->cleaned_fill = 0;
    }
    p += taken;
    r -= taken;
    if (r == 0) {
      // The last frame_size - hop pending samples are not counted as ready. With a frame of 512, a
      // hop of 128 and 800 pending, 416 are ready; with 64 already in the row, that completes a
      // chunk of 480 and the loop goes on.
      const int32_t ready = std::max(0, s->cleaner->output_pending - (config->frame_size - config->hop));
      if (s->cleaned_fill + ready >= chunk && !cleaned_result->detected) continue;
      break;
    }
    if (cleaned_result->detected) {
      // Input the cleaner cannot take now is dropped; the call still reports it taken.
      EraserProcessSamples(reference + p, mixed + p, r, config, s->cleaner, nullptr, 0, &taken);
      CleanerDirectionUpdate(s);
      break;
    }
    // No input taken and no output produced means another pass would change nothing.
    if (taken == 0 && produced == 0) break;
  }
  results->cleaner_verdict = CleanerVerdict(s);

  // The raw reference, a chunk at a time through row 0.
  uint32_t used = 0;
  if (s->reference_fill > 0) {
    // With a chunk of 480, 300 samples held and 480 arriving, 180 complete the row and run the
    // detector, and the other 300 start the next row.
    const uint32_t e = std::min(static_cast<uint32_t>(chunk - s->reference_fill), n);
    memcpy(s->rows[0] + s->reference_fill, reference, e * sizeof(int16_t));
    s->reference_fill += static_cast<int32_t>(e);
    used = e;
    if (s->reference_fill == chunk) {
      uint32_t c = 0;
      ProcessChunk(s->orvane_hotword_states[0], s->rows[0], static_cast<uint32_t>(chunk),
                   &s->hotword_results[0], &c);
      s->reference_fill = 0;
    }
  } else if (n == static_cast<uint32_t>(chunk)) {
    uint32_t c = 0;
    // With nothing held over, a full chunk goes to the detector straight from the caller's buffer,
    // without a copy.
    ProcessChunk(s->orvane_hotword_states[0], reference, n, &s->hotword_results[0], &c);
    used = n;
  }
  // The rest always fits: either the row was just emptied and less than a chunk remains, or the
  // row is still partial and everything was already copied, leaving zero bytes.
  memcpy(s->rows[0] + s->reference_fill, reference + used, (n - used) * sizeof(int16_t));
  s->reference_fill += static_cast<int32_t>(n - used);
  *consumed = n;
  return static_cast<int32_t>(n);
}

}  // namespace

void MicroMultiChannelOptionsInit(MicroMultiChannelOptions* options) {
  EraserOptionsInit(&options->cleaner);
  options->direction_window_ms = 768;
  options->max_lag_ms = 1.0f;
  options->outlier_percent = 20;
}

OrvaneMultiChannelHotwordData* MicroMultiChannelHotwordDataCreate(
    const uint8_t* bytes, uint32_t size, int32_t sample_rate, int32_t num_channels,
    const MicroMultiChannelOptions* options) {
  // Creation fails with null on bad input. Of the parts built here, the detector data is the one
  // made without the arena, so the later failure path has to free it explicitly.
  if (num_channels < 1) {
    fprintf(stderr, "Invalid number of channels: %d\n", num_channels);
    return nullptr;
  }
  ArenaObjectBuilder<OrvaneMultiChannelHotwordData> builder;
  OrvaneMultiChannelHotwordData* d = builder.object();
  if (!d) return nullptr;
  MemoryArena* arena = builder.arena();
  d->num_channels = num_channels;
  d->sample_rate = sample_rate;
  d->detector_data = MicroHotwordDataCreate(bytes, size, sample_rate, nullptr, nullptr);
  if (!d->detector_data) return nullptr;
  bool ok = true;
  if (num_channels == 1) {
    // The cleaner and the beams both read a second channel, so single-channel audio must not reach
    // them.
    d->strategy = kRunOnEachChannel;
    if (options->strategy != kRunOnEachChannel) {
      fprintf(stderr, "Ignoring requested multi-channel strategy because audio has only one channel.\n");
    }
  } else {
    d->strategy = options->strategy;
  }
  if (d->strategy == kHotwordCleaner) {
    d->cleaner = EraserConfigInit(sample_rate, &options->cleaner, nullptr, arena);
    d->inverse_fft = d->cleaner ? FloatRealFftInverseConfigInit(d->cleaner->frame_size, nullptr, arena)
                                : nullptr;
    ok = d->cleaner && d->inverse_fft;
    if (ok) {
      // The window is turned into the number of frames that fit in it. At 16000 Hz, 768 ms is
      // 12288 samples; with a frame of 512 and a hop of 128, that gives 11776 / 128 + 1 = 93
      // entries.
      const int64_t window = static_cast<int64_t>(sample_rate) * options->direction_window_ms / 1000;
      const int64_t history = (window - d->cleaner->frame_size) / d->cleaner->hop + 1;
      // At 16000 Hz, 1 ms gives 16 samples. The added 0.5 absorbs float error: 0.7 ms at 10000 Hz
      // is stored slightly low, yet yields 7 instead of 6.
      const double lag = std::trunc((options->max_lag_ms * static_cast<double>(sample_rate) + 0.5) / 1000.0);
      if (history < 1 || history > INT16_MAX) {
        // A modulo by zero at the first delay estimate, or a length that does not fit.
        fprintf(stderr, "Invalid direction_window_ms %d: a delay history of %lld entries\n",
                options->direction_window_ms, static_cast<long long>(history));
        // The negated range test below also rejects NaN, which fails both comparisons.
        ok = false;
      } else if (!(lag >= INT16_MIN && lag <= INT16_MAX)) {
        fprintf(stderr, "Invalid max_lag_ms %f\n", static_cast<double>(options->max_lag_ms));
        ok = false;
      } else {
        d->history_length = static_cast<int16_t>(history);
        d->max_lag_samples = static_cast<int16_t>(lag);
        // The percentage rounds down: 20 percent of 93 entries is 18, so the verdict turns
        // implausible at 19 outliers. The floor of 2 keeps a short history from being condemned by
        // one or two stray estimates.
        const int64_t limit = static_cast<int64_t>(options->outlier_percent) * history / 100;
        d->outlier_limit = static_cast<int16_t>(static_cast<uint16_t>(limit));
        if (d->outlier_limit < 2) d->outlier_limit = 2;
      }
    }
  }
  if (!ok) {
    MicroHotwordDataFree(d->detector_data);
    return nullptr;
  }
  return builder.Finish();
}

void MicroMultiChannelHotwordDataFree(OrvaneMultiChannelHotwordData* data) {
  if (!data) return;
  MicroHotwordDataFree(data->detector_data);
  FreeArenaObject(data);
}

int32_t MicroMultiChannelHotwordDataGetChunkSamples(const OrvaneMultiChannelHotwordData* data) {
  return MicroHotwordDataGetChunkSamples(data->detector_data);
}

OrvaneMultiChannelHotwordState* MicroMultiChannelHotwordStateCreate(
    const OrvaneMultiChannelHotwordData* data, int32_t num_slots) {
  ArenaObjectBuilder<OrvaneMultiChannelHotwordState> builder;
  OrvaneMultiChannelHotwordState* s = builder.object();
  if (!s) return nullptr;
  MemoryArena* arena = builder.arena();
  s->data = data;
  s->num_channels = data->num_channels;
  // The cleaner strategy needs two detectors, raw reference and cleaned signal, however many
  // channels there are.
  s->num_states = data->strategy == kHotwordCleaner ? 2 : data->num_channels;
  s->chunk = MicroHotwordDataGetChunkSamples(data->detector_data);
  if (data->strategy == kHotwordCleaner) {
    s->cleaner = EraserStateAlloc(data->cleaner, nullptr, arena);
    s->inverse_fft = FloatRealFftInverseStateAlloc(data->inverse_fft, nullptr, arena);
    s->history = static_cast<int16_t*>(MemoryArena::Allocate(
        arena, 16, sizeof(int16_t) * static_cast<uint32_t>(data->history_length), 1));
    if (!s->cleaner || !s->inverse_fft || !s->history) return nullptr;
  }
  const uint32_t states = static_cast<uint32_t>(s->num_states);
  const uint64_t row_bytes = sizeof(int16_t) * static_cast<uint64_t>(s->chunk);
  // The total is checked in 64 bits, so the narrowing of row_bytes below cannot lose anything.
  if (row_bytes * states > INT32_MAX) return nullptr;
  s->rows = static_cast<int16_t**>(MemoryArena::Allocate(arena, 16, sizeof(int16_t*) * states, 1));
  s->orvane_hotword_states = static_cast<OrvaneHotwordState**>(
      MemoryArena::Allocate(arena, 16, sizeof(OrvaneHotwordState*) * states, 1));
  if (!s->rows || !s->orvane_hotword_states) return nullptr;
  for (uint32_t i = 0; i < states; ++i) {
    s->rows[i] = static_cast<int16_t*>(
        MemoryArena::Allocate(arena, 16, static_cast<uint32_t>(row_bytes), 1));
    if (!s->rows[i]) return nullptr;
  }
  s->hotword_results = static_cast<MicroHotwordResult*>(
      MemoryArena::Allocate(arena, 16, sizeof(MicroHotwordResult) * states, 1));
  if (!s->hotword_results) {
    fprintf(stderr, "Failed to allocate hotword_results.\n");
    return nullptr;
  }
  // Detectors are created last because they are freed one by one: the failures above can return
  // with none to release, and a failure here has to undo just the earlier ones.
  for (int32_t i = 0; i < s->num_states; ++i) {
    s->orvane_hotword_states[i] = MicroHotwordStateCreate(data->detector_data, num_slots);
    if (!s->orvane_hotword_states[i]) {
      fprintf(stderr, "Failed to allocate orvane_hotword_states[%d].\n", i);
      for (int32_t j = i - 1; j >= 0; --j) MicroHotwordStateFree(s->orvane_hotword_states[j]);
      return nullptr;
    }
  }
  OrvaneMultiChannelHotwordState* state = builder.Finish();
  MicroMultiChannelHotwordStateReset(state);
  return state;
}

void MicroMultiChannelHotwordStateFree(OrvaneMultiChannelHotwordState* state) {
  if (!state) return;
  for (int32_t i = 0; i < state->num_states; ++i) {
    MicroHotwordStateFree(state->orvane_hotword_states[i]);
  }
  FreeArenaObject(state);
}

// The rows need no clearing, since zero fill counts make their old samples unreachable. Results
// are cleared at the start of each process call instead.
void MicroMultiChannelHotwordStateReset(OrvaneMultiChannelHotwordState* s) {
  for (int32_t i = 0; i < s->num_states; ++i) MicroHotwordStateReset(s->orvane_hotword_states[i]);
  s->reference_fill = 0;
  s->cleaned_fill = 0;
  s->beam_samples = 0;
  // The cleaner, its inverse transform and the history are allocated together, so one test covers
  // all three.
  if (s->cleaner) {
    EraserStateReset(s->cleaner);
    FloatRealFftInverseStateReset(s->inverse_fft);
    memset(s->history, 0, sizeof(int16_t) * static_cast<size_t>(s->data->history_length));
  }
  s->history_index = 0;
  s->estimates_total = 0;
}

int32_t MicroMultiChannelHotwordStateSetSpeakerModel(OrvaneMultiChannelHotwordState* state,
                                                     int32_t index, const uint8_t* bytes,
                                                     uint32_t size) {
  // The first failing detector ends the loop, and the ones after it are not given the model.
  for (int32_t i = 0; i < state->num_states; ++i) {
    const int32_t code =
        MicroHotwordStateSetSpeakerModel(state->orvane_hotword_states[i], index, bytes, size);
    if (code != VHX_SUCCESS) return code;
  }
  return VHX_SUCCESS;
}

int32_t MicroMultiChannelHotwordProcess(OrvaneMultiChannelHotwordState* s,
                                        const int16_t* const* channels, uint32_t n,
                                        uint32_t* consumed,
                                        MicroMultiChannelHotwordResults* results) {
  // The caller gets a pointer into the state, not a copy: the next process call overwrites these
  // results, and freeing the state ends their life.
  results->results = s->hotword_results;
  results->count = s->num_states;
  results->cleaner_verdict = kCleanerVerdictNone;
  // RunCleaner tests the detected flag before its detector may have run in this call, so a flag
  // left from the previous call would stop it early.
  memset(s->hotword_results, 0, sizeof(MicroHotwordResult) * static_cast<size_t>(s->num_states));
  s->beam_samples = 0;
  *consumed = 0;
  switch (s->data->strategy) {
    case kRunOnEachChannel:
      return RunOnEachChannel(s, channels, n, consumed);
    case kSumDifferenceBeams: {
      // A row holds one chunk, so longer input is handled one chunk per call. With less than a
      // chunk, the detectors do not run and nothing is consumed, so the caller must offer those
      // samples again.
      const uint32_t take = std::min(n, static_cast<uint32_t>(s->chunk));
      for (int32_t j = 0; j < s->num_states; ++j) {
        int16_t* row = s->rows[j];
        for (uint32_t i = 0; i < take; ++i) {
          if (s->num_channels == 1 || j >= 2) {
            row[i] = channels[j][i];
          } else {
            const int32_t x0 = channels[0][i];
            const int32_t x1 = channels[1][i];
            // Samples of 1000 and 600 give a sum beam of 800 and a difference beam of 200. The
            // 32-bit operands and the halving keep even the extremes in range: 32767 - (-32768) is
            // 65535, which halves to 32767.
            row[i] = static_cast<int16_t>(j == 0 ? (x0 + x1) / 2 : (x0 - x1) / 2);
          }
        }
      }
      s->beam_samples = static_cast<int32_t>(take);
      return RunOnEachChannel(s, s->rows, take, consumed);
    }
    case kHotwordCleaner:
      return RunCleaner(s, channels, n, consumed, results);
    default:
      fprintf(stderr, "Unsupported strategy.\n");
      abort();
  }
}

}  // namespace micro
}  // namespace speech
