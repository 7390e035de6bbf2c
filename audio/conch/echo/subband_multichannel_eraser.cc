/*
 * Cancels echo in one subband by predicting each probe channel from recent samples of all the
 * reference channels. Update() decides which references are active and feeds them with the probes
 * to one shared correlator, Estimate() runs the current filters over that correlator's reference
 * histories, and UpdateCoefficients() solves for new filters from its correlations. The float
 * version works on magnitudes, the complex one on the values themselves. The filters lie in one
 * flat array, grouped by probe and then by reference, and the solve works in scratch space that
 * other erasers may share.
 */
#include "audio/conch/echo/subband_multichannel_eraser.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "audio/conch/echo/lag_window.h"
#include "audio/conch/echo/subband_eraser_internal.h"
#include "base/logging.h"
#include "shared/utils/log_helpers.h"

namespace lumo_audio_conch {
namespace {

// Lets the constructor validate the config inside its initializer list, before the correlator is
// built from it.
LpcEraserConfig Checked(const LpcEraserConfig& config) {
  CHECK(config.IsValid());
  CHECK(!config.xcorr_config.use_moving_average)
      << "Moving window estimation of xcorr is not implemented.";
  return config;
}

}  // namespace

template <typename T>
SubbandMultichannelEraser<T>::SubbandMultichannelEraser(
    const LpcEraserConfig& config, std::shared_ptr<MultichannelEraserScratch<T>> scratch)
    : SubbandEraser<T>(config.update_rate, config.num_probe_channels),
      order_(config.order),
      num_reference_channels_(config.num_reference_channels),
      activity_threshold_(config.reference_power_threshold),
      solver_type_(config.solver_type),
      regularization_(config.regularization),
      xcorr_(Checked(config).num_reference_channels, config.num_probe_channels,
             config.order - 1, config.xcorr_config.forgetting_factor),
      scratch_(scratch ? std::move(scratch)
                       : std::make_shared<MultichannelEraserScratch<T>>()) {
  // The parentheses zero the flags, so each reference starts inactive. A plain bool array is used
  // because the correlator takes a pointer to bool, which std::vector<bool> cannot give.
  active_references_.reset(new bool[num_reference_channels_]());
  if constexpr (std::is_same_v<T, float>) {
    reference_magnitudes_.assign(num_reference_channels_, 0.0f);
    probe_magnitudes_.assign(config.num_probe_channels, 0.0f);
  }
  // With 2 probes, 3 references and order 4 this holds 24 values, and the filter of probe 1 over
  // reference 2 starts at (1 * 3 + 2) * 4 = 20.
  coefficients_.assign(config.num_probe_channels * num_reference_channels_ * order_, T());
  estimates_.assign(config.num_probe_channels, T());
}

// Cuts the flat array into copies of order_ values each, so 2 probes and 3 references give six
// vectors.
template <typename T>
std::vector<std::vector<T>> SubbandMultichannelEraser<T>::coefficients() const {
  std::vector<std::vector<T>> out;
  for (size_t i = 0; i < coefficients_.size(); i += order_) {
    out.emplace_back(coefficients_.begin() + i, coefficients_.begin() + i + order_);
  }
  return out;
}

template <typename T>
bool SubbandMultichannelEraser<T>::Update(const std::complex<float>* reference,
                                          const std::complex<float>* probe) {
  for (int k = 0; k < num_reference_channels_; ++k) {
    const float p = internal::Power(reference[k]);
    // The comparison is strict, so a silent reference stays inactive even with a threshold of
    // zero. With adaptation off all the flags are false, yet the correlator is still called with
    // the new samples.
    active_references_[k] = p > activity_threshold_ && this->adaptation_enabled_;
    if constexpr (std::is_same_v<T, float>) reference_magnitudes_[k] = std::sqrt(p);
  }
  if constexpr (std::is_same_v<T, float>) {
    for (int j = 0; j < this->num_probe_channels_; ++j) {
      probe_magnitudes_[j] = std::hypot(probe[j].real(), probe[j].imag());
    }
    return xcorr_.Update(reference_magnitudes_.data(), active_references_.get(),
                         probe_magnitudes_.data());
  } else {
    return xcorr_.Update(reference, active_references_.get(), probe);
  }
}

template <typename T>
const T* SubbandMultichannelEraser<T>::Estimate() {
  // The paired version either fills all the estimates or returns false before writing one, so
  // falling through to the general loop is always possible.
  if constexpr (std::is_same_v<T, std::complex<float>>) {
    if (EstimateInPairs()) return estimates_.data();
  }
  // The correlator keeps conj(reference); conjugating back is exact.
  const T* c = coefficients_.data();
  for (int j = 0; j < this->num_probe_channels_; ++j) {
    T sum = T();
    // c is not reset between probes: it moves on by order_ per reference and so walks the whole
    // array in storage order.
    for (int k = 0; k < num_reference_channels_; ++k, c += order_) {
      sum = AddConjugateDotProduct(sum, c, xcorr_.reference_history(k), order_);
    }
    estimates_[j] = sum;
  }
  return estimates_.data();
}

template <typename T>
bool SubbandMultichannelEraser<T>::EstimateInPairs() {
  if constexpr (std::is_same_v<T, std::complex<float>>) {
    using namespace complex_lanes;
    // PlainProducts() is used only when both factors are known to be modest, the filters by the
    // flag kept in UpdateCoefficients() and the histories by the correlator.
    if (!coefficients_modest_ || !xcorr_.histories_modest()) return false;
    const T* c = coefficients_.data();
    for (int j = 0; j < this->num_probe_channels_; ++j) {
      // The sum in the first two lanes; the others carry nothing of use.
      Float4 sum{0.0f, 0.0f, 0.0f, 0.0f};
      for (int k = 0; k < num_reference_channels_; ++k, c += order_) {
        const T* h = xcorr_.reference_history(k);
        int l = 0;
        for (; l + 2 <= order_; l += 2) {
          const Float4 a = LoadPair(c + l);
          const Float4 p = PlainProducts(RealParts(a), ImaginaryParts(a), ConjugatePair(LoadPair(h + l)));
          // Folds the upper product onto the lower one: lanes {1, 2, 3, 4} add 1 + 3 = 4 to the
          // real part and 2 + 4 = 6 to the imaginary part.
          sum += p;
          sum += Shuffle<2, 3, 2, 3>(p);
        }
        // Takes the last tap of an odd order: with order 5 the pairs cover taps 0 to 3 and this
        // covers tap 4.
        for (; l < order_; ++l) {
          const T p = Multiply(c[l], std::conj(h[l]));
          sum += Float4{p.real(), p.imag(), 0.0f, 0.0f};
        }
      }
      estimates_[j] = T(sum[0], sum[1]);
    }
    return true;
  }
  return false;
}

template <typename T>
void SubbandMultichannelEraser<T>::UpdateCoefficients() {
  // Solve into a scratch copy and take it only when every coefficient is finite, so a
  // degenerate solve never turns the output into NaN.
  MultichannelEraserScratch<T>& scratch = *scratch_;
  std::vector<T>& solution = scratch.solution;
  solution.assign(coefficients_.begin(), coefficients_.end());
  const int probes = this->num_probe_channels_;
  bool solved = true;
  // Several references are solved jointly. That branch leaves solved true, so only the finiteness
  // test below can reject its result.
  if (num_reference_channels_ > 1) {
    SolveMultichannelLpc(xcorr_.probe_correlation_data(), xcorr_.reference_correlation_data(),
                         order_, num_reference_channels_, probes, regularization_,
                         solver_type_, solution.data(), scratch.solve.get());
  } else {
    const T* p = xcorr_.probe_correlation_data();
    const T* r = xcorr_.reference_correlation_data();
    scratch.probe_correlation.resize(probes);
    scratch.single_solution.resize(probes);
    for (int j = 0; j < probes; ++j) {
      // The correlations of all probes lie end to end, order_ lags each, while SolveLpc() wants
      // one vector per probe.
      scratch.probe_correlation[j].assign(p + j * order_, p + (j + 1) * order_);
      scratch.single_solution[j].assign(solution.begin() + j * order_,
                                        solution.begin() + (j + 1) * order_);
    }
    scratch.reference_correlation.assign(r, r + order_);
    solved = SolveLpc(scratch.probe_correlation.data(), probes, scratch.reference_correlation,
                      scratch.single_solution.data());
    for (int j = 0; j < probes; ++j) {
      // Estimate() multiplies the filters by the unconjugated reference, and SolveLpc() yields the
      // conjugate of such a filter.
      ConjugateInPlace(&scratch.single_solution[j]);
      std::copy(scratch.single_solution[j].begin(), scratch.single_solution[j].end(),
                solution.begin() + j * order_);
    }
  }
  const bool finite = internal::AllFinite(solution);
  // A solve that reports failure but leaves finite values is logged and still taken; only
  // non-finite values keep the old filters. The log counter is shared by all erasers of the same
  // T.
  if (!solved || !finite) {
    static unsigned counter = 0;
    if (vocari::ShouldLogEveryN(&counter, 100)) {
      LOG(WARNING) << "Failed to update LP coefficients.";
    }
  }
  if (!finite) return;
  // The old filters go to the scratch, where the next update overwrites them. The storage changes
  // hands here, so a pointer into coefficients_ must not be kept across an update.
  coefficients_.swap(solution);
  if constexpr (std::is_same_v<T, std::complex<float>>) {
    // Must follow each change of the filters, or EstimateInPairs() would rely on a stale flag.
    coefficients_modest_ = complex_lanes::AllModest(coefficients_.data(),
                                                    static_cast<int>(coefficients_.size()));
  }
}

template <typename T>
void SubbandMultichannelEraser<T>::ResetEstimator() {
  xcorr_.Reset();
  std::fill(coefficients_.begin(), coefficients_.end(), T());
  // Zero filters are modest, so the paired path is open again at once.
  coefficients_modest_ = true;
}

template class SubbandMultichannelEraser<float>;
template class SubbandMultichannelEraser<std::complex<float>>;

}  // namespace lumo_audio_conch
