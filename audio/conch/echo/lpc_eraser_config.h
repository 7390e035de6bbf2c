// Configurations derived from EchoCancellerConfig for the STFT stages, the
// correlation estimators and the subband erasers, with their validity rules. Invalid
// values are reported at verbose level 1 by IsValid.
#ifndef AUDIO_CONCH_ECHO_LPC_ERASER_CONFIG_H_
#define AUDIO_CONCH_ECHO_LPC_ERASER_CONFIG_H_

#include <cstdint>
#include <string>

#include "audio/conch/echo/echo_canceller_config.h"

namespace lumo_audio_conch {

struct XcorrConfig {
  bool use_moving_average = false;
  int32_t sliding_step_elements = 0;
  int32_t sliding_window_elements = 0;
  float forgetting_factor = 0.0f;

  bool IsValid() const;
};

struct StftConfig {
  int32_t frame_size_samples = 0;
  int32_t fft_size_samples = 0;
  int32_t frame_advance_samples = 0;
  int32_t num_channels = 0;
  float sample_scale = 1.0f;
  int32_t window_type = 0;  // StftWindowType.
  int32_t bin_interleaved = 0;

  bool IsValid() const;
};

struct LpcEraserConfig {
  int32_t num_reference_channels = 0;
  int32_t num_probe_channels = 0;
  int32_t order = 0;
  XcorrConfig xcorr_config;
  int32_t update_rate = 0;  // In frames.
  float reference_power_threshold = 0.0f;
  int32_t solver_type = 0;
  float regularization = 0.0f;

  bool IsValid() const;
};

XcorrConfig MakeXcorrConfig(const EchoCancellerConfig& config);
std::string DescribeXcorrConfig(const XcorrConfig& config);

// The result must be valid (a fatal check).
StftConfig MakeStftConfig(const EchoCancellerConfig& config, int sample_rate_hz,
                          int window_type, int num_channels, int bin_interleaved,
                          float sample_scale);

LpcEraserConfig MakeLpcEraserConfig(const EchoCancellerConfig& config);

}  // namespace lumo_audio_conch

#endif  // AUDIO_CONCH_ECHO_LPC_ERASER_CONFIG_H_
