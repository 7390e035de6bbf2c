/*
 * Estimates the correlation of x with the conjugate of delayed y for lags 0 to max_lag, with
 * either exponential forgetting or a sliding window of blocks. CreateXcorr() picks the kind from
 * the config. Both kinds push the conjugated y into a history first and then multiply x by it lag
 * by lag, so lag 0 pairs samples of the same call. The exponential kind keeps its result current
 * in Update(), while the sliding kind works it out in Get().
 */
#include "audio/conch/echo/xcorr.h"

#include "audio/conch/echo/solve_lpc.h"
#include "audio/conch/echo/xcorr_exp_window.h"
#include "audio/conch/echo/xcorr_sliding_window.h"
#include "base/logging.h"

namespace lumo_audio_conch {

template <typename T>
std::unique_ptr<Xcorr<T>> CreateXcorr(int max_lag, const XcorrConfig& config) {
  if (config.use_moving_average) {
    VLOG(1) << "xcorr: moving-average, " << "memory " << config.sliding_window_elements
            << " elements, advancing " << config.sliding_step_elements << " elements.";
    return std::make_unique<XcorrSlidingWindow<T>>(max_lag, config.sliding_window_elements,
                                                   config.sliding_step_elements);
  }
  VLOG(1) << "xcorr: exponential-weighting, decay factor " << config.forgetting_factor
          << ".";
  return std::make_unique<XcorrExpWindow<T>>(max_lag, config.forgetting_factor);
}

template std::unique_ptr<Xcorr<float>> CreateXcorr<float>(int, const XcorrConfig&);
template std::unique_ptr<Xcorr<std::complex<float>>> CreateXcorr<std::complex<float>>(
    int, const XcorrConfig&);

template <typename T>
XcorrExpWindow<T>::XcorrExpWindow(int max_lag, float forgetting_factor)
    : max_lag_(max_lag),
      forgetting_factor_(forgetting_factor),
      history_(max_lag < 0 ? 1 : max_lag + 1) {
  // The history is built before these checks run, so a negative max_lag gives it length 1 and the
  // failure is reported here.
  CHECK_GE(max_lag, 0);
  CHECK_GT(forgetting_factor, 0);
  CHECK_LT(forgetting_factor, 1.0f);
  correlation_.assign(max_lag_ + 1, T());
}

template <typename T>
void XcorrExpWindow<T>::Update(const T& x, const T& y) {
  history_.Push(Conjugate(y));
  // Scaling the new term by one minus the factor makes this an average: with factor 0.9 and a
  // constant product of 1, lag 0 goes 0.1, 0.19, 0.271 and tends to 1.
  const T weighted = (1.0f - forgetting_factor_) * x;
  DecayAndAdd(forgetting_factor_, weighted, history_.newest(), max_lag_ + 1,
              correlation_.data());
}

template <typename T>
void XcorrExpWindow<T>::Reset() {
  history_.Clear();
  // Update() builds on the old values, so they must be cleared along with the history.
  std::fill(correlation_.begin(), correlation_.end(), T());
}

template <typename T>
XcorrSlidingWindow<T>::XcorrSlidingWindow(int max_lag, int memory, int slide_step)
    : history_(max_lag < 0 ? 1 : max_lag + 1) {
  CHECK(max_lag >= 0);
  CHECK_GT(slide_step, 0);
  // The window must be a whole number of blocks: memory 600 with step 100 gives 6 blocks for each
  // lag's average.
  CHECK(0 == memory % slide_step);
  for (int k = 0; k <= max_lag; ++k) {
    averages_.push_back(
        std::make_unique<BlockSlidingAverage<T>>(slide_step, memory / slide_step, 1000));
  }
  correlation_.assign(max_lag + 1, T());
}

template <typename T>
void XcorrSlidingWindow<T>::Update(const T& x, const T& y) {
  history_.Push(Conjugate(y));
  const T* history = history_.newest();
  for (size_t k = 0; k < averages_.size(); ++k) averages_[k]->Add(x * history[k]);
}

// Refills the same vector on each call, so a reference from an earlier call sees the new values.
template <typename T>
const std::vector<T>& XcorrSlidingWindow<T>::Get() {
  for (size_t k = 0; k < averages_.size(); ++k) correlation_[k] = averages_[k]->GetAverage();
  return correlation_;
}

template <typename T>
void XcorrSlidingWindow<T>::Reset() {
  // correlation_ can keep its old values, since Get() overwrites every lag before returning it.
  for (auto& average : averages_) average->Reset();
  history_.Clear();
}

template class XcorrExpWindow<float>;
template class XcorrExpWindow<std::complex<float>>;
template class XcorrSlidingWindow<float>;
template class XcorrSlidingWindow<std::complex<float>>;

}  // namespace lumo_audio_conch
