#include "audio/conch/echo/multichannel_xcorr.h"

#include <algorithm>

#include "audio/conch/echo/lag_window.h"
#include "audio/conch/echo/solve_lpc.h"
#include "base/logging.h"

namespace lumo_audio_conch {
namespace {

inline void ZeroImag(float*) {}
inline void ZeroImag(std::complex<float>* v) { v->imag(0.0f); }

template <typename T>
std::vector<std::vector<T>> Split(const T* values, int count, int depth) {
  std::vector<std::vector<T>> out;
  out.reserve(count);
  for (int i = 0; i < count; ++i) out.emplace_back(values + i * depth, values + (i + 1) * depth);
  return out;
}

}  // namespace

template <typename T>
MultichannelXcorr<T>::MultichannelXcorr(int num_reference_channels,
                                        int num_probe_channels, int max_lag,
                                        float forgetting_factor)
    : num_reference_channels_(num_reference_channels),
      num_probe_channels_(num_probe_channels),
      depth_(max_lag + 1),
      forgetting_factor_(forgetting_factor),
      reference_offset_(num_reference_channels * 2 * depth_),
      probe_offset_(reference_offset_ +
                    num_reference_channels * num_reference_channels * depth_) {
  const int memory_depth = max_lag + 1;
  CHECK(memory_depth > 0);
  CHECK(num_reference_channels_ > 0);
  CHECK(num_probe_channels_ > 0);
  CHECK(max_lag >= 0);
  CHECK(forgetting_factor > 0);
  CHECK(forgetting_factor < 1);
  values_.assign(probe_offset_ + num_reference_channels_ * num_probe_channels_ * depth_, T());
  activity_.assign(num_reference_channels_, Activity{memory_depth, -1});
  Reset();
}

template <typename T>
void MultichannelXcorr<T>::Reset() {
  std::fill(values_.begin(), values_.end(), T());
  for (auto& a : activity_) a.countdown = -1;
}

template <typename T>
std::vector<std::vector<T>> MultichannelXcorr<T>::reference_correlation() const {
  return Split(reference_correlation_data(),
               num_reference_channels_ * num_reference_channels_, depth_);
}

template <typename T>
std::vector<std::vector<T>> MultichannelXcorr<T>::probe_correlation() const {
  return Split(probe_correlation_data(), num_reference_channels_ * num_probe_channels_,
               depth_);
}

template <typename T>
bool MultichannelXcorr<T>::Update(const T* x, const bool* active, const T* y) {
  const int n = num_reference_channels_;
  const int depth = depth_;
  position_ = (position_ == 0 ? depth : position_) - 1;
  bool settled = true;
  for (int i = 0; i < n; ++i) {
    T* history = values_.data() + i * 2 * depth;
    history[position_] = history[position_ + depth] = Conjugate(x[i]);
    Activity& a = activity_[i];
    if (active[i]) {
      if (a.countdown != -1) --a.countdown;
    } else {
      a.countdown = a.memory_depth - 1;
    }
    if (a.countdown >= 0) settled = false;
  }
  if (!settled) return false;

  const float lambda = forgetting_factor_;
  const float gain = 1.0f - lambda;
  for (int i = 0; i < n; ++i) {
    const T xi = gain * x[i];
    for (int j = 0; j < n; ++j) {
      DecayAndAdd(lambda, xi, reference_history(j), depth, reference_correlation_at(j + i * n));
    }
    ZeroImag(reference_correlation_at(i + i * n));
  }
  for (int i = 0; i < num_probe_channels_; ++i) {
    const T yi = gain * y[i];
    for (int j = 0; j < n; ++j) {
      DecayAndAdd(lambda, yi, reference_history(j), depth, probe_correlation_at(j + i * n));
    }
  }
  return true;
}

template class MultichannelXcorr<float>;
template class MultichannelXcorr<std::complex<float>>;

}  // namespace lumo_audio_conch
