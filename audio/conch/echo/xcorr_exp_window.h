// Exponentially weighted correlation estimate, weight 1 - forgetting_factor on the
// newest term, starting from zero.
#ifndef AUDIO_CONCH_ECHO_XCORR_EXP_WINDOW_H_
#define AUDIO_CONCH_ECHO_XCORR_EXP_WINDOW_H_

#include "audio/conch/echo/lag_window.h"
#include "audio/conch/echo/xcorr.h"

namespace lumo_audio_conch {

template <typename T>
class XcorrExpWindow : public Xcorr<T> {
 public:
  // |max_lag| >= 0, 0 < |forgetting_factor| < 1.
  XcorrExpWindow(int max_lag, float forgetting_factor);

  void Update(const T& x, const T& y) override;
  const std::vector<T>& Get() override { return correlation_; }
  void Reset() override;

 private:
  const int max_lag_;
  const float forgetting_factor_;
  LagWindow<T> history_;  // conj(y) of the latest max_lag + 1 updates.
  std::vector<T> correlation_;
};

extern template class XcorrExpWindow<float>;
extern template class XcorrExpWindow<std::complex<float>>;

}  // namespace lumo_audio_conch

#endif  // AUDIO_CONCH_ECHO_XCORR_EXP_WINDOW_H_
