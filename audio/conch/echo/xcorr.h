// Running estimate of the correlation between a signal now and another signal at lags
// 0 .. max_lag updates: c[k] estimates x(t) * conj(y(t - k)). Two variants behind one
// interface, chosen by XcorrConfig: exponential forgetting or a sliding window that
// advances in blocks. Used per FFT bin by the single-channel subband eraser, from its
// thread; Update allocates nothing.
#ifndef AUDIO_CONCH_ECHO_XCORR_H_
#define AUDIO_CONCH_ECHO_XCORR_H_

#include <complex>
#include <memory>
#include <vector>

#include "audio/conch/echo/lpc_eraser_config.h"

namespace lumo_audio_conch {

template <typename T>
class Xcorr {
 public:
  virtual ~Xcorr() = default;
  virtual void Update(const T& x, const T& y) = 0;
  // Length max_lag + 1, index = lag.
  virtual const std::vector<T>& Get() = 0;
  virtual void Reset() = 0;
};

template <typename T>
std::unique_ptr<Xcorr<T>> CreateXcorr(int max_lag, const XcorrConfig& config);

extern template std::unique_ptr<Xcorr<float>> CreateXcorr<float>(int, const XcorrConfig&);
extern template std::unique_ptr<Xcorr<std::complex<float>>> CreateXcorr<std::complex<float>>(
    int, const XcorrConfig&);

}  // namespace lumo_audio_conch

#endif  // AUDIO_CONCH_ECHO_XCORR_H_
