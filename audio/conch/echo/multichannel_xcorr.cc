#include "audio/conch/echo/multichannel_xcorr.h"

#include "audio/conch/echo/solve_lpc.h"
#include "base/logging.h"

namespace lumo_audio_conch {
namespace {

inline void ZeroImag(float*) {}
inline void ZeroImag(std::complex<float>* v) { v->imag(0.0f); }

}  // namespace

template <typename T>
MultichannelXcorr<T>::MultichannelXcorr(int num_reference_channels,
                                        int num_probe_channels, int max_lag,
                                        float forgetting_factor)
    : num_reference_channels_(num_reference_channels),
      num_probe_channels_(num_probe_channels),
      max_lag_(max_lag),
      forgetting_factor_(forgetting_factor) {
  const int memory_depth = max_lag + 1;
  CHECK(memory_depth > 0);
  CHECK(num_reference_channels_ > 0);
  CHECK(num_probe_channels_ > 0);
  CHECK(max_lag_ >= 0);
  CHECK(forgetting_factor > 0);
  CHECK(forgetting_factor < 1);
  for (int i = 0; i < num_reference_channels_; ++i) {
    reference_history_.emplace_back(memory_depth);
  }
  reference_correlation_.assign(num_reference_channels_ * num_reference_channels_,
                                std::vector<T>(memory_depth));
  probe_correlation_.assign(num_reference_channels_ * num_probe_channels_,
                            std::vector<T>(memory_depth));
  activity_.assign(num_reference_channels_, Activity{memory_depth, -1});
  Reset();
}

template <typename T>
void MultichannelXcorr<T>::Reset() {
  for (auto& history : reference_history_) history.Clear();
  for (auto& v : reference_correlation_) std::fill(v.begin(), v.end(), T());
  for (auto& v : probe_correlation_) std::fill(v.begin(), v.end(), T());
  for (auto& a : activity_) a.countdown = -1;
}

template <typename T>
bool MultichannelXcorr<T>::Update(const T* x, const bool* active, const T* y) {
  const int n = num_reference_channels_;
  bool settled = true;
  for (int i = 0; i < n; ++i) {
    reference_history_[i].Push(Conjugate(x[i]));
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
  const int depth = max_lag_ + 1;
  for (int i = 0; i < n; ++i) {
    const T xi = gain * x[i];
    for (int j = 0; j < n; ++j) {
      DecayAndAdd(lambda, xi, reference_history_[j].newest(), depth,
                  reference_correlation_[j + i * n].data());
    }
    ZeroImag(&reference_correlation_[i + i * n][0]);
  }
  for (int i = 0; i < num_probe_channels_; ++i) {
    const T yi = gain * y[i];
    for (int j = 0; j < n; ++j) {
      DecayAndAdd(lambda, yi, reference_history_[j].newest(), depth,
                  probe_correlation_[j + i * n].data());
    }
  }
  return true;
}

template class MultichannelXcorr<float>;
template class MultichannelXcorr<std::complex<float>>;

}  // namespace lumo_audio_conch
