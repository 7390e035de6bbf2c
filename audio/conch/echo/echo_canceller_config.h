// The echo canceller's tuning record. The caller builds it from its channel counts,
// adjusts fields, and hands it to the canceller, which derives the STFT, correlation
// and eraser configurations from it (lpc_eraser_config.h).
#ifndef AUDIO_CONCH_ECHO_ECHO_CANCELLER_CONFIG_H_
#define AUDIO_CONCH_ECHO_ECHO_CANCELLER_CONFIG_H_

#include <vector>

namespace lumo_audio_conch {

struct EchoCancellerConfig {
  // How reference channels are stored in the reference buffer.
  enum ChannelMapping {
    // Each input channel goes to its own buffer channel.
    IDENTITY = 0,
    // Two input channels stored as their halved sum and halved difference.
    SUM_DIFFERENCE = 1,
  };

  EchoCancellerConfig(int num_reference_channels, int num_probe_channels)
      : num_reference_channels(num_reference_channels),
        num_probe_channels(num_probe_channels),
        channel_mapping(num_reference_channels == 2 ? SUM_DIFFERENCE : IDENTITY) {}

  // Use the LPC subband eraser; false selects the single-channel frame eraser.
  bool lpc_eraser = true;
  // Complex-valued subband eraser; false: magnitude eraser.
  bool complex_eraser = true;
  // LPC order of the eraser.
  int order = 2;
  // Forgetting factor of the exponentially weighted cross-correlation.
  float forgetting_factor = 0.95f;
  // Eraser update period in seconds.
  float update_rate_sec = 5.0f;
  // STFT frame length in seconds.
  float frame_size_sec = 0.128f;
  // Frames per frame length (frame advance = frame size / hop factor).
  int hop_factor = 2;
  // Cross-correlation by moving average instead of exponential forgetting.
  bool use_moving_average = false;
  // Moving-average window in seconds.
  int moving_average_memory_sec = 0;
  int num_reference_channels;
  int num_probe_channels;
  // Probe channel indices offered to the aligner, in order.
  std::vector<int> probe_channels_to_align{0};
  ChannelMapping channel_mapping;
  // Solve method of the multichannel LPC eraser (LpcSolverType).
  int solver_type = 0;
  // Threshold or regularisation factor of that solve.
  float regularization = 0.0f;
  // Create a coarse aligner.
  bool use_coarse_aligner = false;
};

}  // namespace lumo_audio_conch

#endif  // AUDIO_CONCH_ECHO_ECHO_CANCELLER_CONFIG_H_
