// The feature frontend of the hotword library: 16-bit mono samples in, frames of int16
// filterbank features (0..32767) out. Per frame: Hann window with pre-emphasis, 16-bit
// real FFT, power spectrum, triangular mel channels, square roots, optional spectral
// subtraction, optional per-channel energy normalisation (PCAN), then a fixed-point log
// (or a scaling). An optional time-domain automatic gain control (AGC) with look-ahead
// sits in front of the framing.
//
// FrontendData is derived once per model from a FrontendConfig and the sample rate and
// is read-only afterwards (shared by every state made from it). FrontendState belongs to
// one audio stream and one caller at a time. Both live in a memory arena and go with
// it; nothing here allocates after FrontendStateAlloc. FrontendDataAlloc refuses a
// configuration it cannot run safely with one line on stderr and a null result.
#ifndef SPEECH_MICRO_FRONTEND_FRONTEND_H_
#define SPEECH_MICRO_FRONTEND_FRONTEND_H_

#include <cstdint>

#include "speech/micro/data/frontend_config.h"
#include "speech/micro/data/memory_arena.h"
#include "speech/micro/math/circular_buffer.h"
#include "speech/micro/math/real_fft.h"

namespace speech {
namespace micro {

struct MelFilterbank {
  int32_t num_channels;
  int32_t num_bands;           // num_channels + 1.
  int16_t* frequency_starts;   // Per band: first bin.
  int16_t* weight_starts;      // Per band: first index into the weights.
  int16_t* band_widths;        // Per band: bins (weights) of the band.
  int32_t num_weights;
  int16_t* weights;            // Q12 rising edges.
  int16_t* unweights;          // Q12 falling edges (1 − weight).
  int32_t start_index;         // First bin used.
  int32_t end_index;           // One past the last bin used.
};

struct FrontendData {
  int32_t frame_size;
  int32_t frame_step;
  Int16RealFftConfig fft_config;
  int32_t left_context;
  int32_t right_context;
  int32_t stacker_step;
  int32_t num_features;
  int16_t* window;  // Q12, frame_size values.
  int16_t preemph;
  int16_t one_minus_preemph;
  MelFilterbank filterbank;
  int32_t output_scale;
  int32_t scale_shift;
  int32_t use_sqrt_correction_scale;
  uint32_t smoothing_even;
  uint32_t one_minus_smoothing_even;
  uint32_t min_signal_remaining;
  int32_t clamping;
  uint16_t smoothing_bits;  // 0xFFFF: spectral subtraction disabled.
  uint32_t smoothing_odd;
  uint32_t one_minus_smoothing_odd;
  int32_t agc_block_length;
  uint32_t agc_max_signal_gain;
  uint32_t agc_max_noise_gain;
  uint16_t agc_max_snr;
  int32_t agc_enabled;
  uint32_t agc_buffer_samples;
  uint32_t agc_ramp_step;
  int32_t frame_step_ms;
  int32_t auto_scale_fft_input;
  int32_t pcan_mode;
  float pcan_strength;
  float pcan_offset;
  int32_t pcan_gain_table_size;
  int16_t* pcan_gain_table;
  int32_t pcan_snr_shift;
  int32_t apply_log;
};

struct AutoGainControlState {
  uint32_t signal_level;
  uint32_t signal_var;
  uint32_t noise_level;
  uint32_t noise_var;
  uint32_t target_gain;  // Q9.
  uint32_t gain;         // Q9.
  uint16_t clip_flag;
  uint16_t block_peak;
  int32_t initialised;
  int32_t block_count;
  Int16CircularBuffer delay;
  int32_t delay_length;
  int16_t* agc_work;
  int32_t ramp_count;
};

struct FrontendState {
  Int16CircularBuffer input;  // Mirrored, one history sample ahead of the data.
  Int16RealFftState fft;
  uint64_t* work;             // num_channels values; work[-1] exists too.
  Int16CircularBuffer features;  // num_channels values per frame, oldest first.
  int32_t first_frame_done;
  int64_t frame_counter;
  uint16_t noise_estimate_count;
  uint32_t* noise_estimate;
  AutoGainControlState agc;
  Int32CircularBuffer energy_history;
};

struct FrontendEnergyStats {
  float recent_power;
  float earlier_power;
};

// Contexts below 0 take the configuration's. Null on failure, after stderr lines.
FrontendData* FrontendDataAlloc(const FrontendConfig* config, int32_t sample_rate,
                                int32_t left_context, int32_t right_context,
                                FrontendData* data, MemoryArena* arena);
// A reset state with room for |extra_frames| frames beyond one stack; null on failure.
FrontendState* FrontendStateAlloc(int32_t extra_frames, const FrontendData* data,
                                  FrontendState* state, MemoryArena* arena);
void FrontendStateReset(const FrontendData* data, FrontendState* state);
// Returns the number of samples taken (fewer than |count| when the input is full).
int32_t FrontendAddSamples(const int16_t* samples, int32_t count, const FrontendData* data,
                           FrontendState* state);
// 1 when the feature buffer holds a full stack, 0 when the input ran out first.
int FrontendComputeFeatures(const FrontendData* data, FrontendState* state);
void FrontendAdvance(const FrontendData* data, FrontendState* state);
void FrontendRewind(const FrontendData* data, FrontendState* state);
FrontendEnergyStats FrontendGetEnergyStats(int32_t recent_frames, const FrontendData* data,
                                           const FrontendState* state);

// Exposed for tests: the pieces FrontendDataAlloc builds from.
void ComputePreemphasisCoefficients(float preemph, int16_t* preemph_q12,
                                    int16_t* one_minus_preemph_q12);
int MelFilterbankInit(int32_t spectrum_size, int32_t sample_rate, int32_t index_alignment,
                      int32_t block_size, const FilterbankConfig* config,
                      MelFilterbank* filterbank, MemoryArena* arena);

}  // namespace micro
}  // namespace speech

#endif  // SPEECH_MICRO_FRONTEND_FRONTEND_H_
