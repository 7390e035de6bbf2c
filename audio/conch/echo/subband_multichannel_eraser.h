// Subband eraser for any channel counts other than one reference with one probe:
// one multichannel correlator and, with several references, the block LPC solve.
#ifndef AUDIO_CONCH_ECHO_SUBBAND_MULTICHANNEL_ERASER_H_
#define AUDIO_CONCH_ECHO_SUBBAND_MULTICHANNEL_ERASER_H_

#include <memory>
#include <vector>

#include "audio/conch/echo/multichannel_xcorr.h"
#include "audio/conch/echo/solve_lpc.h"
#include "audio/conch/echo/subband_eraser.h"

namespace lumo_audio_conch {

// Working space of the coefficient updates, which a bank's erasers take turns to use
// (one bin at a time, on the bank's thread) instead of each keeping its own.
template <typename T>
struct MultichannelEraserScratch {
  std::shared_ptr<LpcSolveScratch<T>> solve = MakeLpcSolveScratch<T>();
  std::vector<T> solution;
  // The single-reference solve's inputs and outputs, one vector per probe.
  std::vector<std::vector<T>> probe_correlation;
  std::vector<T> reference_correlation;
  std::vector<std::vector<T>> single_solution;
};

template <typename T>
class SubbandMultichannelEraser : public SubbandEraser<T> {
 public:
  // |config| must use exponential forgetting; its reference-power threshold is the
  // activity threshold as given (CreateSubbandEraser scales it). Without |scratch|
  // the eraser has its own.
  explicit SubbandMultichannelEraser(
      const LpcEraserConfig& config,
      std::shared_ptr<MultichannelEraserScratch<T>> scratch = nullptr);

  // Vector of probe j and reference k at j * num_reference_channels + k.
  std::vector<std::vector<T>> coefficients() const;

 protected:
  bool Update(const std::complex<float>* reference,
              const std::complex<float>* probe) override;
  const T* Estimate() override;
  void UpdateCoefficients() override;
  void ResetEstimator() override;

 private:
  // Estimate over pairs of complex values; false, with nothing done, unless every
  // product is sure to be finite.
  bool EstimateInPairs();

  const int order_;
  const int num_reference_channels_;
  const float activity_threshold_;
  const int solver_type_;
  const float regularization_;
  std::unique_ptr<bool[]> active_references_;
  std::vector<float> reference_magnitudes_;
  std::vector<float> probe_magnitudes_;
  // Its reference histories are the conjugated references the estimate runs over.
  MultichannelXcorr<T> xcorr_;
  // Probe j's filter over reference k at [(j * num_reference_channels + k) * order].
  std::vector<T> coefficients_;
  // Complex values only: every coefficient is modest (complex_lanes::AllModest).
  bool coefficients_modest_ = true;
  std::vector<T> estimates_;
  std::shared_ptr<MultichannelEraserScratch<T>> scratch_;
};

extern template class SubbandMultichannelEraser<float>;
extern template class SubbandMultichannelEraser<std::complex<float>>;

}  // namespace lumo_audio_conch

#endif  // AUDIO_CONCH_ECHO_SUBBAND_MULTICHANNEL_ERASER_H_
