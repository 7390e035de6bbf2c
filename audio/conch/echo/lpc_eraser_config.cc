/*
 * Turns the canceller's settings, given largely in seconds, into the frame and sample counts that
 * the processing stages use, and checks the results. MakeLpcEraserConfig nests the result of
 * MakeXcorrConfig, and its IsValid covers the nested part too. Of the Make functions,
 * MakeStftConfig alone checks its own result; callers of the other two have to call IsValid
 * themselves.
 */
#include "audio/conch/echo/lpc_eraser_config.h"

#include <cstdio>

#include "base/logging.h"

namespace lumo_audio_conch {

XcorrConfig MakeXcorrConfig(const EchoCancellerConfig& config) {
  XcorrConfig xcorr;
  if (config.use_moving_average) {
    xcorr.use_moving_average = true;
    // Frames per second, rounded to the nearest whole number: a hop factor of 2 with 0.128-second
    // frames gives 15.625, so 16. A memory of 3 seconds then makes a window of 48 elements.
    xcorr.sliding_step_elements = static_cast<int32_t>(
        static_cast<float>(config.hop_factor) / config.frame_size_sec + 0.5f);
    xcorr.sliding_window_elements =
        config.moving_average_memory_sec * xcorr.sliding_step_elements;
    xcorr.forgetting_factor = 0.0f;
  } else {
    xcorr.forgetting_factor = config.forgetting_factor;
  }
  return xcorr;
}

// Checks only the fields of the selected mode and stops at the first failure, so at most one
// message is logged. The window is tested before the step.
bool XcorrConfig::IsValid() const {
  if (use_moving_average) {
    if (sliding_window_elements < 1) {
      VLOG(1) << "sliding_window_elements of XcorrConfig should be positive but it is "
              << sliding_window_elements;
      return false;
    }
    if (sliding_step_elements < 1) {
      VLOG(1) << "sliding_step_elements of XcorrConfig should be positive but it is "
              << sliding_step_elements;
      return false;
    }
    return true;
  }
  if (forgetting_factor <= 0.0f || forgetting_factor >= 1.0f) {
    VLOG(1) << "forgetting_factor of XcorrConfig should be in the range of (0, 1) but "
               "it is "
            << forgetting_factor;
    return false;
  }
  return true;
}

std::string DescribeXcorrConfig(const XcorrConfig& config) {
  std::string text = "xcorr with ";
  if (config.use_moving_average) {
    text += "moving-average, advance " + std::to_string(config.sliding_step_elements) +
            "elements, memory " + std::to_string(config.sliding_window_elements) + ".";
  } else {
    // The largest finite float prints as 39 digits, a point and six decimals, which fits with room
    // for a sign.
    char factor[64];
    snprintf(factor, sizeof(factor), "%f", config.forgetting_factor);
    text += "exponentially weighted average, forgetting factor ";
    text += factor;
  }
  return text;
}

StftConfig MakeStftConfig(const EchoCancellerConfig& config, int sample_rate_hz,
                          int window_type, int num_channels, int bin_interleaved,
                          float sample_scale) {
  StftConfig stft;
  stft.frame_size_samples = static_cast<int32_t>(
      config.frame_size_sec * static_cast<float>(sample_rate_hz) + 0.5f);
  stft.fft_size_samples = stft.frame_size_samples;
  // Integer division drops a remainder. A hop factor above the frame size gives an advance of 0,
  // which the check below turns into a fatal error.
  stft.frame_advance_samples = stft.frame_size_samples / config.hop_factor;
  stft.num_channels = num_channels;
  stft.sample_scale = sample_scale;
  stft.window_type = window_type;
  stft.bin_interleaved = bin_interleaved;
  CHECK(stft.IsValid());
  return stft;
}

// The rules run in a fixed order and the first one broken decides the message. An advance or an
// FFT size equal to the frame size is accepted.
bool StftConfig::IsValid() const {
  if (frame_size_samples < 1) {
    VLOG(1) << "frame size " << frame_size_samples
            << " is not valid, expecting a positive number.";
    return false;
  }
  if (frame_advance_samples < 1) {
    VLOG(1) << "frame advance " << frame_advance_samples
            << " is not valid, expecting a positive number.";
    return false;
  }
  if (num_channels < 1) {
    VLOG(1) << "number of channels " << num_channels
            << " is not valid, expecting a positive number.";
    return false;
  }
  if (frame_size_samples < frame_advance_samples) {
    VLOG(1) << "Expecting frame advance " << frame_advance_samples
            << " to be smaller than frame size " << frame_size_samples;
    return false;
  }
  if (fft_size_samples < 1) {
    VLOG(1) << " FFT size " << fft_size_samples
            << " is not valid, expecting a positive value.";
    return false;
  }
  if (fft_size_samples < frame_size_samples) {
    VLOG(1) << "Expecting FFT size " << fft_size_samples
            << " to be greater or equal to frame size " << frame_size_samples;
    return false;
  }
  return true;
}

LpcEraserConfig MakeLpcEraserConfig(const EchoCancellerConfig& config) {
  LpcEraserConfig lpc;
  lpc.num_reference_channels = config.num_reference_channels;
  lpc.num_probe_channels = config.num_probe_channels;
  lpc.order = config.order;
  lpc.xcorr_config = MakeXcorrConfig(config);
  // The interval divided by the time between frames, rounded to nearest. For 5 seconds,
  // 0.128-second frames and a hop factor of 2, that is 5 / 0.064 = 78.125, so 78. An interval
  // shorter than half a hop gives 0, which IsValid rejects.
  lpc.update_rate = static_cast<int32_t>(
      config.update_rate_sec /
          (config.frame_size_sec / static_cast<float>(config.hop_factor)) +
      0.5f);
  lpc.reference_power_threshold = 0.0f;
  lpc.solver_type = config.solver_type;
  lpc.regularization = config.regularization;
  return lpc;
}

// Zero is allowed for the threshold and the regularization. Evaluation stops at the first false
// term, so the message from xcorr_config appears only when the channel counts and the order have
// passed.
bool LpcEraserConfig::IsValid() const {
  return num_reference_channels >= 1 && num_probe_channels >= 1 && order >= 1 &&
         xcorr_config.IsValid() && update_rate >= 1 &&
         !(reference_power_threshold < 0.0f) && !(regularization < 0.0f);
}

}  // namespace lumo_audio_conch
