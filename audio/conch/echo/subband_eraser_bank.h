// One subband eraser per frequency bin (all but the highest), as a spectral eraser.
// T = float: magnitude erasers; T = complex<float>: complex erasers.
#ifndef AUDIO_CONCH_ECHO_SUBBAND_ERASER_BANK_H_
#define AUDIO_CONCH_ECHO_SUBBAND_ERASER_BANK_H_

#include <complex>
#include <memory>
#include <vector>

#include "audio/conch/echo/lpc_eraser_config.h"
#include "audio/conch/echo/spectral_eraser.h"
#include "audio/conch/echo/subband_eraser.h"

namespace lumo_audio_conch {

template <typename T>
class SubbandEraserBank : public SpectralEraser {
 public:
  // One eraser per entry of |thresholds|, each with that reference-power threshold.
  SubbandEraserBank(const LpcEraserConfig& config, const std::vector<float>& thresholds);

  void Process(const std::complex<float>* reference, const std::complex<float>* probe,
               std::complex<float>* output) override;
  void SetAdaptation(bool adapt) override;
  bool IsAdapting() const override { return adapt_; }
  void Reset() override;

 private:
  const int num_reference_channels_;
  const int num_probe_channels_;
  bool adapt_ = true;
  std::vector<std::unique_ptr<SubbandEraser<T>>> erasers_;
};

extern template class SubbandEraserBank<float>;
extern template class SubbandEraserBank<std::complex<float>>;

}  // namespace lumo_audio_conch

#endif  // AUDIO_CONCH_ECHO_SUBBAND_ERASER_BANK_H_
