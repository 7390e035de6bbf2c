/*
 * Cancels echo in one subband for a single reference and a single probe. Update() feeds two
 * correlators when the reference is loud enough and records the reference in a history, Estimate()
 * filters that history, and UpdateCoefficients() solves for a new filter from the two
 * correlations. The history holds plain reference values, so the solved filter is conjugated
 * before use.
 */
#include "audio/conch/echo/subband_single_channel_eraser.h"

#include <cmath>
#include <type_traits>

#include "audio/conch/echo/solve_lpc.h"
#include "audio/conch/echo/subband_eraser_internal.h"
#include "base/logging.h"
#include "shared/utils/log_helpers.h"

namespace lumo_audio_conch {

template <typename T>
SubbandSingleChannelEraser<T>::SubbandSingleChannelEraser(const LpcEraserConfig& config)
    : SubbandEraser<T>(config.update_rate, 1),
      cross_correlation_(CreateXcorr<T>(config.order - 1, config.xcorr_config)),
      auto_correlation_(CreateXcorr<T>(config.order - 1, config.xcorr_config)),
      reference_history_(config.order),
      coefficients_(config.order, T()),
      reference_power_threshold_(config.reference_power_threshold),
      solution_(config.order, T()) {
  CHECK(config.IsValid());
  CHECK(1 == config.num_reference_channels);
  CHECK(1 == config.num_probe_channels);
}

template <typename T>
bool SubbandSingleChannelEraser<T>::Update(const std::complex<float>* reference,
                                           const std::complex<float>* probe) {
  const float p = internal::Power(reference[0]);
  T x;
  if constexpr (std::is_same_v<T, float>) {
    x = std::sqrt(p);
  } else {
    x = reference[0];
  }
  bool updated = false;
  // Both correlators advance together or not at all, so their statistics cover the same frames.
  if (this->adaptation_enabled_ && p > reference_power_threshold_) {
    if constexpr (std::is_same_v<T, float>) {
      const float y = std::hypot(probe[0].real(), probe[0].imag());
      cross_correlation_->Update(y, x);
    } else {
      cross_correlation_->Update(probe[0], x);
    }
    auto_correlation_->Update(x, x);
    updated = true;
  }
  // Pushed even when adaptation is off or the reference is quiet, because Estimate() needs the
  // latest samples without gaps.
  reference_history_.Push(x);
  return updated;
}

template <typename T>
const T* SubbandSingleChannelEraser<T>::Estimate() {
  estimate_ = AddDotProduct(T(), coefficients_.data(), reference_history_.newest(),
                           static_cast<int>(coefficients_.size()));
  return &estimate_;
}

template <typename T>
void SubbandSingleChannelEraser<T>::UpdateCoefficients() {
  // The correlators are separate objects, so the two references returned by Get() stay valid side
  // by side during the solve.
  const bool solved = SolveLpc(&cross_correlation_->Get(), 1, auto_correlation_->Get(),
                               &solution_);
  // A non-finite filter would erase the probe into NaN for good; keep the last one.
  const bool finite = internal::AllFinite(solution_);
  if (!solved || !finite) {
    static unsigned counter = 0;
    if (vocari::ShouldLogEveryN(&counter, 100)) {
      LOG(WARNING) << "Failed to update LP coefficients.";
    }
  }
  // Finite values are taken even if the solve reported failure; that case is only logged.
  if (!finite) return;
  // Conjugation comes before the swap, so coefficients_ never holds a filter in the solver's form.
  ConjugateInPlace(&solution_);
  coefficients_.swap(solution_);
}

template <typename T>
void SubbandSingleChannelEraser<T>::ResetEstimator() {
  cross_correlation_->Reset();
  auto_correlation_->Reset();
  reference_history_.Clear();
  std::fill(coefficients_.begin(), coefficients_.end(), T());
}

template class SubbandSingleChannelEraser<float>;
template class SubbandSingleChannelEraser<std::complex<float>>;

}  // namespace lumo_audio_conch
