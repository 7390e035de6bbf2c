#include "audio/conch/echo/subband_multichannel_eraser.h"

#include <cmath>
#include <type_traits>

#include "audio/conch/echo/solve_lpc.h"
#include "audio/conch/echo/subband_eraser_internal.h"
#include "base/logging.h"
#include "shared/utils/log_helpers.h"

namespace lumo_audio_conch {

template <typename T>
SubbandMultichannelEraser<T>::SubbandMultichannelEraser(const LpcEraserConfig& config)
    : SubbandEraser<T>(config.update_rate, config.num_probe_channels),
      order_(config.order),
      num_reference_channels_(config.num_reference_channels),
      activity_threshold_(config.reference_power_threshold),
      solver_type_(config.solver_type),
      regularization_(config.regularization) {
  CHECK(config.IsValid());
  CHECK(!config.xcorr_config.use_moving_average)
      << "Moving window estimation of xcorr is not implemented.";
  xcorr_ = std::make_unique<MultichannelXcorr<T>>(
      num_reference_channels_, config.num_probe_channels, order_ - 1,
      config.xcorr_config.forgetting_factor);
  CHECK(xcorr_.get());
  active_references_.reset(new bool[num_reference_channels_]());
  if constexpr (std::is_same_v<T, float>) {
    reference_magnitudes_.assign(num_reference_channels_, 0.0f);
    probe_magnitudes_.assign(config.num_probe_channels, 0.0f);
  }
  for (int k = 0; k < num_reference_channels_; ++k) {
    reference_histories_.emplace_back(order_);
  }
  coefficients_.assign(config.num_probe_channels * num_reference_channels_,
                       std::vector<T>(order_, T()));
  solution_ = coefficients_;
  estimates_.assign(config.num_probe_channels, T());
}

template <typename T>
bool SubbandMultichannelEraser<T>::Update(const std::complex<float>* reference,
                                          const std::complex<float>* probe) {
  for (int k = 0; k < num_reference_channels_; ++k) {
    const float p = internal::Power(reference[k]);
    active_references_[k] = p > activity_threshold_ && this->adaptation_enabled_;
    if constexpr (std::is_same_v<T, float>) {
      reference_magnitudes_[k] = std::sqrt(p);
      reference_histories_[k].Push(reference_magnitudes_[k]);
    } else {
      reference_histories_[k].Push(reference[k]);
    }
  }
  if constexpr (std::is_same_v<T, float>) {
    for (int j = 0; j < this->num_probe_channels_; ++j) {
      probe_magnitudes_[j] = std::hypot(probe[j].real(), probe[j].imag());
    }
    return xcorr_->Update(reference_magnitudes_.data(), active_references_.get(),
                          probe_magnitudes_.data());
  } else {
    return xcorr_->Update(reference, active_references_.get(), probe);
  }
}

template <typename T>
const T* SubbandMultichannelEraser<T>::Estimate() {
  for (int j = 0; j < this->num_probe_channels_; ++j) {
    T sum = T();
    for (int k = 0; k < num_reference_channels_; ++k) {
      sum = AddDotProduct(sum, coefficients_[j * num_reference_channels_ + k].data(),
                          reference_histories_[k].newest(), order_);
    }
    estimates_[j] = sum;
  }
  return estimates_.data();
}

template <typename T>
void SubbandMultichannelEraser<T>::UpdateCoefficients() {
  // Solve into a scratch copy and take it only when every coefficient is finite, so a
  // degenerate solve never turns the output into NaN.
  for (size_t i = 0; i < coefficients_.size(); ++i) {
    std::copy(coefficients_[i].begin(), coefficients_[i].end(), solution_[i].begin());
  }
  bool solved = true;
  if (num_reference_channels_ > 1) {
    SolveMultichannelLpc(xcorr_->probe_correlation(), xcorr_->reference_correlation(),
                         num_reference_channels_, this->num_probe_channels_,
                         regularization_, solver_type_, &solution_);
  } else {
    solved = SolveLpc(xcorr_->probe_correlation().data(), this->num_probe_channels_,
                      xcorr_->reference_correlation()[0], solution_.data());
    for (int j = 0; j < this->num_probe_channels_; ++j) ConjugateInPlace(&solution_[j]);
  }
  bool finite = true;
  for (const auto& v : solution_) finite = finite && internal::AllFinite(v);
  if (!solved || !finite) {
    static unsigned counter = 0;
    if (vocari::ShouldLogEveryN(&counter, 100)) {
      LOG(WARNING) << "Failed to update LP coefficients.";
    }
  }
  if (!finite) return;
  coefficients_.swap(solution_);
}

template <typename T>
void SubbandMultichannelEraser<T>::ResetEstimator() {
  xcorr_->Reset();
  for (auto& c : coefficients_) std::fill(c.begin(), c.end(), T());
  for (auto& history : reference_histories_) history.Clear();
}

template class SubbandMultichannelEraser<float>;
template class SubbandMultichannelEraser<std::complex<float>>;

}  // namespace lumo_audio_conch
