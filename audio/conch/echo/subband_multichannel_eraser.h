// Subband eraser for any channel counts other than one reference with one probe:
// one multichannel correlator and, with several references, the block LPC solve.
#ifndef AUDIO_CONCH_ECHO_SUBBAND_MULTICHANNEL_ERASER_H_
#define AUDIO_CONCH_ECHO_SUBBAND_MULTICHANNEL_ERASER_H_

#include <memory>
#include <vector>

#include "audio/conch/echo/lag_window.h"
#include "audio/conch/echo/multichannel_xcorr.h"
#include "audio/conch/echo/subband_eraser.h"

namespace lumo_audio_conch {

template <typename T>
class SubbandMultichannelEraser : public SubbandEraser<T> {
 public:
  // |config| must use exponential forgetting; its reference-power threshold is the
  // activity threshold as given (CreateSubbandEraser scales it).
  explicit SubbandMultichannelEraser(const LpcEraserConfig& config);

  // Vector of probe j and reference k at j * num_reference_channels + k.
  const std::vector<std::vector<T>>& coefficients() const { return coefficients_; }

 protected:
  bool Update(const std::complex<float>* reference,
              const std::complex<float>* probe) override;
  const T* Estimate() override;
  void UpdateCoefficients() override;
  void ResetEstimator() override;

 private:
  const int order_;
  const int num_reference_channels_;
  const float activity_threshold_;
  std::unique_ptr<bool[]> active_references_;
  std::vector<float> reference_magnitudes_;
  std::vector<float> probe_magnitudes_;
  std::unique_ptr<MultichannelXcorr<T>> xcorr_;
  std::vector<LagWindow<T>> reference_histories_;
  std::vector<std::vector<T>> coefficients_;
  std::vector<T> estimates_;
  const int solver_type_;
  const float regularization_;
  std::vector<std::vector<T>> solution_;  // Scratch of the solve.
};

extern template class SubbandMultichannelEraser<float>;
extern template class SubbandMultichannelEraser<std::complex<float>>;

}  // namespace lumo_audio_conch

#endif  // AUDIO_CONCH_ECHO_SUBBAND_MULTICHANNEL_ERASER_H_
