// Correlation estimate as the plain mean over the last |memory| updates (plus those of
// the block being filled), advancing every |slide_step| updates.
#ifndef AUDIO_CONCH_ECHO_XCORR_SLIDING_WINDOW_H_
#define AUDIO_CONCH_ECHO_XCORR_SLIDING_WINDOW_H_

#include <memory>

#include "audio/conch/echo/lag_window.h"
#include "audio/conch/echo/block_sliding_average.h"
#include "audio/conch/echo/xcorr.h"

namespace lumo_audio_conch {

template <typename T>
class XcorrSlidingWindow : public Xcorr<T> {
 public:
  // |memory| must be a multiple of |slide_step|, and at most 1000 steps.
  XcorrSlidingWindow(int max_lag, int memory, int slide_step);

  void Update(const T& x, const T& y) override;
  const std::vector<T>& Get() override;
  void Reset() override;

 private:
  LagWindow<T> history_;
  std::vector<std::unique_ptr<BlockSlidingAverage<T>>> averages_;
  std::vector<T> correlation_;
};

extern template class XcorrSlidingWindow<float>;
extern template class XcorrSlidingWindow<std::complex<float>>;

}  // namespace lumo_audio_conch

#endif  // AUDIO_CONCH_ECHO_XCORR_SLIDING_WINDOW_H_
