// Runs the hotword detector over audio with one or more channels, as the audio
// front-end's hotword processor does: strategy 0 runs a detector on each channel,
// strategy 1 replaces the first two channels by their half sum and half difference
// first, strategy 2 (two channels: a reference and a mixed signal) erases the
// reference from the mixed signal with the hotword cleaner, runs one detector on the
// raw reference and one on the cleaned signal, and judges from the delay between the
// channels whether the sound came from the device itself.
//
// The data is created once per model, channel count and sample rate and is read-only
// afterwards (except thresholds, set on its detector data); a state belongs to one
// thread. Creation refuses with a line on stderr and a null result; processing
// allocates nothing. An unsupported strategy at processing, or detectors that disagree
// on what they consumed, are programming errors and abort.
#ifndef SPEECH_MICRO_MICRO_MULTICHANNEL_H_
#define SPEECH_MICRO_MICRO_MULTICHANNEL_H_

#include <cstdint>

#include "speech/micro/data/memory_arena.h"
#include "speech/micro/echo_canceller_legacy/original_eraser.h"
#include "speech/micro/math/real_fft.h"
#include "speech/micro/micro_hotword.h"

namespace speech {
namespace micro {

enum MicroMultiChannelStrategy : int32_t {
  kRunOnEachChannel = 0,
  kSumDifferenceBeams = 1,
  kHotwordCleaner = 2,
};

enum MicroCleanerVerdict : int32_t {
  kCleanerVerdictNone = 0,        // Not strategy 2.
  kCleanerDelaysPlausible = 1,
  kCleanerDelaysImplausible = 2,  // Too many delays beyond the largest plausible lag.
};

struct MicroMultiChannelOptions {
  int32_t strategy;
  EraserOptions cleaner;
  int32_t direction_window_ms;
  float max_lag_ms;
  int32_t outlier_percent;
};

// Every field but the strategy to its default.
void MicroMultiChannelOptionsInit(MicroMultiChannelOptions* options);

struct OrvaneMultiChannelHotwordData {
  OrvaneHotwordData* detector_data;
  int32_t num_channels;
  int32_t sample_rate;
  MemoryArena arena;
  int32_t strategy;
  EraserConfig* cleaner;  // Strategy 2 only, as are the fields below.
  FloatRealFftInverseConfig* inverse_fft;
  int16_t history_length;
  int16_t max_lag_samples;
  int16_t outlier_limit;
};

struct OrvaneMultiChannelHotwordState {
  const OrvaneMultiChannelHotwordData* data;
  int32_t num_channels;
  OrvaneHotwordState** orvane_hotword_states;
  int32_t num_states;
  int32_t chunk;
  MicroHotwordResult* hotword_results;
  MemoryArena arena;
  int16_t** rows;  // num_states rows of chunk samples.
  int32_t beam_samples;
  int32_t reference_fill;
  int32_t cleaned_fill;
  EraserState* cleaner;
  FloatRealFftInverseState* inverse_fft;
  int16_t* history;
  int16_t history_index;
  int32_t estimates_total;
};

struct MicroMultiChannelHotwordResults {
  MicroHotwordResult* results;  // One per detector state, owned by the state.
  int32_t count;
  int32_t cleaner_verdict;
};

OrvaneMultiChannelHotwordData* MicroMultiChannelHotwordDataCreate(
    const uint8_t* bytes, uint32_t size, int32_t sample_rate, int32_t num_channels,
    const MicroMultiChannelOptions* options);
void MicroMultiChannelHotwordDataFree(OrvaneMultiChannelHotwordData* data);
int32_t MicroMultiChannelHotwordDataGetChunkSamples(const OrvaneMultiChannelHotwordData* data);

OrvaneMultiChannelHotwordState* MicroMultiChannelHotwordStateCreate(
    const OrvaneMultiChannelHotwordData* data, int32_t num_slots);
void MicroMultiChannelHotwordStateFree(OrvaneMultiChannelHotwordState* state);
void MicroMultiChannelHotwordStateReset(OrvaneMultiChannelHotwordState* state);
// Loads the model into slot |index| of every detector state in order; returns the
// first nonzero code at once (later states keep their old slot).
int32_t MicroMultiChannelHotwordStateSetSpeakerModel(OrvaneMultiChannelHotwordState* state,
                                                     int32_t index, const uint8_t* bytes,
                                                     uint32_t size);
// |channels| holds num_channels arrays of |n| samples. Strategies 0 and 1 process
// whole chunks only (strategy 1 at most one) and return the samples processed per
// channel; strategy 2 takes at most one chunk and returns what it took. |consumed| is
// what was taken per channel.
int32_t MicroMultiChannelHotwordProcess(OrvaneMultiChannelHotwordState* state,
                                        const int16_t* const* channels, uint32_t n,
                                        uint32_t* consumed,
                                        MicroMultiChannelHotwordResults* results);

}  // namespace micro
}  // namespace speech

#endif  // SPEECH_MICRO_MICRO_MULTICHANNEL_H_
