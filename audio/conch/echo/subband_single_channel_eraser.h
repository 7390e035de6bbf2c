// Subband eraser for one reference and one probe channel: two single-channel
// correlation estimators and the order-p LPC solve (solve_lpc.h).
#ifndef AUDIO_CONCH_ECHO_SUBBAND_SINGLE_CHANNEL_ERASER_H_
#define AUDIO_CONCH_ECHO_SUBBAND_SINGLE_CHANNEL_ERASER_H_

#include <memory>
#include <vector>

#include "audio/conch/echo/lag_window.h"
#include "audio/conch/echo/subband_eraser.h"
#include "audio/conch/echo/xcorr.h"

namespace lumo_audio_conch {

template <typename T>
class SubbandSingleChannelEraser : public SubbandEraser<T> {
 public:
  explicit SubbandSingleChannelEraser(const LpcEraserConfig& config);

  const std::vector<T>& coefficients() const { return coefficients_; }

 protected:
  bool Update(const std::complex<float>* reference,
              const std::complex<float>* probe) override;
  const T* Estimate() override;
  void UpdateCoefficients() override;
  void ResetEstimator() override;

 private:
  std::unique_ptr<Xcorr<T>> cross_correlation_;
  std::unique_ptr<Xcorr<T>> auto_correlation_;
  LagWindow<T> reference_history_;
  std::vector<T> coefficients_;
  float reference_power_threshold_;
  T estimate_ = T();
  std::vector<T> solution_;  // Scratch of the solve, kept to avoid allocating.
};

extern template class SubbandSingleChannelEraser<float>;
extern template class SubbandSingleChannelEraser<std::complex<float>>;

}  // namespace lumo_audio_conch

#endif  // AUDIO_CONCH_ECHO_SUBBAND_SINGLE_CHANNEL_ERASER_H_
