// The records of a hotword data file that configure the feature frontend: framing,
// pre-emphasis, the frame stacker, the filterbank, spectral subtraction, automatic
// gain control and per-channel amplitude normalisation (PCAN).
//
// Every reader takes (buffer, record to fill or null, status, arena): with a record it
// fills it and allocates nothing for it; with null it allocates the record from the
// arena. It returns the record and sets |*status| to 1, or returns null, sets 0 and
// reports on stderr. Parsed records are plain values; they stay in the arena until it
// is released.
#ifndef SPEECH_MICRO_DATA_FRONTEND_CONFIG_H_
#define SPEECH_MICRO_DATA_FRONTEND_CONFIG_H_

#include <cstdint>

#include "speech/micro/data/data_buffer.h"
#include "speech/micro/data/memory_arena.h"

namespace speech {
namespace micro {

struct FilterbankConfig {
  int32_t bits_NOT_USED;
  int32_t channels;
  float upper_band_limit;   // Hz.
  float lower_band_limit;   // Hz.
  int32_t output_scale;
  int32_t use_sqrt_correction_scale;
};

struct SpectralSubtractionConfig {
  float smoothing;
  float min_signal_remaining;
  int32_t clamping;
  int16_t smoothing_bits;
  float alternate_smoothing;
};

struct PcanAutoGainControlConfig {
  int32_t mode;
  float strength;
  float offset;
  int16_t gain_bits;
};

struct AutoGainControlConfig {
  int32_t enabled;
  float max_signal_gain;
  float max_noise_gain;
  int16_t max_snr;
  float buffer_ms;
  int32_t ramp_step_ms;
};

struct FrontendConfig {
  int32_t frame_step_ms;
  int32_t frame_size_ms;
  float window_preemp;
  int32_t stacker_left_context;
  int32_t stacker_right_context;
  int32_t OBSOLETE_stacker_step;
  FilterbankConfig filterbank_config;
  SpectralSubtractionConfig spectral_subtraction_config;
  AutoGainControlConfig auto_gain_control_config;
  int32_t auto_scale_fft_input;
  PcanAutoGainControlConfig pcan_auto_gain_control_config;
  int32_t apply_log_to_filterbank_output;
};

FrontendConfig* ReadFrontendConfig(DataBuffer* buffer, FrontendConfig* record, int* status,
                                   MemoryArena* arena);
FilterbankConfig* ReadFilterbankConfig(DataBuffer* buffer, FilterbankConfig* record,
                                       int* status, MemoryArena* arena);
SpectralSubtractionConfig* ReadSpectralSubtractionConfig(DataBuffer* buffer,
                                                         SpectralSubtractionConfig* record,
                                                         int* status, MemoryArena* arena);
PcanAutoGainControlConfig* ReadPcanAutoGainControlConfig(DataBuffer* buffer,
                                                         PcanAutoGainControlConfig* record,
                                                         int* status, MemoryArena* arena);
AutoGainControlConfig* ReadAutoGainControlConfig(DataBuffer* buffer,
                                                 AutoGainControlConfig* record, int* status,
                                                 MemoryArena* arena);

}  // namespace micro
}  // namespace speech

#endif  // SPEECH_MICRO_DATA_FRONTEND_CONFIG_H_
