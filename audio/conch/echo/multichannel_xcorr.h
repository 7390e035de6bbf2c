// Exponentially weighted auto- and cross-correlation matrices between several
// reference channels and several probe channels over lags 0 .. max_lag, updated one
// time step at a time and paused while any reference channel is inactive. The
// multichannel subband eraser keeps one per frequency bin. Single-threaded; Update
// allocates nothing.
#ifndef AUDIO_CONCH_ECHO_MULTICHANNEL_XCORR_H_
#define AUDIO_CONCH_ECHO_MULTICHANNEL_XCORR_H_

#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/conch/echo/lag_window.h"

namespace lumo_audio_conch {

template <typename T>
class MultichannelXcorr {
 public:
  MultichannelXcorr(int num_reference_channels, int num_probe_channels, int max_lag,
                    float forgetting_factor);

  // |x|: one value per reference channel, |active|: one bit per reference channel,
  // |y|: one value per probe channel. Returns true when the matrices moved, which
  // happens only once every reference channel has been active for the last
  // max_lag + 1 updates.
  bool Update(const T* x, const bool* active, const T* y);

  void Reset();

  // Entry j + i * num_reference_channels: (current reference i, delayed reference j).
  const std::vector<std::vector<T>>& reference_correlation() const {
    return reference_correlation_;
  }
  // Entry j + i * num_reference_channels: (probe i, delayed reference j).
  const std::vector<std::vector<T>>& probe_correlation() const {
    return probe_correlation_;
  }

 private:
  struct Activity {
    int memory_depth;
    int32_t countdown;  // -1: settled.
  };

  const int num_reference_channels_;
  const int num_probe_channels_;
  const int max_lag_;
  const float forgetting_factor_;
  std::vector<LagWindow<T>> reference_history_;
  std::vector<std::vector<T>> reference_correlation_;
  std::vector<std::vector<T>> probe_correlation_;
  std::vector<Activity> activity_;
};

extern template class MultichannelXcorr<float>;
extern template class MultichannelXcorr<std::complex<float>>;

}  // namespace lumo_audio_conch

#endif  // AUDIO_CONCH_ECHO_MULTICHANNEL_XCORR_H_
