/*
 * Runs the per-frame cycle shared by the subband erasers: feed the statistics, predict the echo,
 * remove it from the probe, then perhaps recompute the filter. New coefficients therefore act from
 * the next frame on. The derived classes supply the estimator, and the factory picks one by
 * channel count.
 */
#include "audio/conch/echo/subband_eraser.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "audio/conch/echo/solve_lpc.h"
#include "audio/conch/echo/subband_multichannel_eraser.h"
#include "audio/conch/echo/subband_single_channel_eraser.h"
#include "base/logging.h"

namespace lumo_audio_conch {

template <typename T>
SubbandEraser<T>::SubbandEraser(int update_rate, int num_probe_channels)
    : num_probe_channels_(num_probe_channels),
      update_rate_(update_rate),
      early_update_interval_(std::max(1, update_rate / 3)) {
  CHECK(update_rate > 0);
  CHECK(num_probe_channels_ > 0);
}

template <typename T>
void SubbandEraser<T>::Process(const std::complex<float>* reference,
                               const std::complex<float>* probe,
                               std::complex<float>* output) {
  if (Update(reference, probe)) ++frames_since_update_;
  const T* e = Estimate();
  for (int j = 0; j < num_probe_channels_; ++j) {
    if constexpr (std::is_same_v<T, float>) {
      const float m = std::hypot(probe[j].real(), probe[j].imag());
      // The gain stays between 0 and 1 and keeps the probe's phase; m = 2 with an estimate of 0.5
      // gives about 0.75. The small constant avoids 0 / 0 on a silent probe.
      const float g = std::max(m - std::max(e[j], 0.0f), 0.0f) / (m + 1e-5f);
      output[j] = probe[j] * g;
    } else {
      output[j] = probe[j] - e[j];
    }
  }
  // With a rate of 9, updates follow counted frames 3, 6 and 9, then 18 and 27. num_updates_ stops
  // at 3, which ends the early phase.
  if (frames_since_update_ == update_rate_ ||
      (num_updates_ <= 2 && frames_since_update_ == early_update_interval_)) {
    UpdateCoefficients();
    if (num_updates_ <= 2) ++num_updates_;
    frames_since_update_ = 0;
  }
}

template <typename T>
void SubbandEraser<T>::Reset() {
  adaptation_enabled_ = true;
  frames_since_update_ = 0;
  num_updates_ = 0;
  ResetEstimator();
}

template <typename T>
std::unique_ptr<SubbandEraser<T>> CreateSubbandEraser(
    const LpcEraserConfig& config,
    const std::shared_ptr<MultichannelEraserScratch<T>>& scratch) {
  if (config.num_reference_channels == 1 && config.num_probe_channels == 1) {
    return std::make_unique<SubbandSingleChannelEraser<T>>(config);
  }
  LpcEraserConfig multichannel = config;
  multichannel.reference_power_threshold =
      config.solver_type != 0 ? 0.001f * config.reference_power_threshold : 0.0f;
  return std::make_unique<SubbandMultichannelEraser<T>>(multichannel, scratch);
}

template class SubbandEraser<float>;
template class SubbandEraser<std::complex<float>>;
template std::unique_ptr<SubbandEraser<float>> CreateSubbandEraser<float>(
    const LpcEraserConfig&, const std::shared_ptr<MultichannelEraserScratch<float>>&);
template std::unique_ptr<SubbandEraser<std::complex<float>>>
CreateSubbandEraser<std::complex<float>>(
    const LpcEraserConfig&, const std::shared_ptr<MultichannelEraserScratch<std::complex<float>>>&);

}  // namespace lumo_audio_conch
