// A single-channel per-frame spectral eraser: per bin, the echo filter is the
// frequency-smoothed cross spectrum over the frequency-smoothed reference power of
// the current frame. Used when the LPC eraser is off.
#ifndef AUDIO_CONCH_ECHO_FRAME_ERASER_H_
#define AUDIO_CONCH_ECHO_FRAME_ERASER_H_

#include <complex>
#include <vector>

#include "audio/conch/echo/spectral_eraser.h"

namespace lumo_audio_conch {

class FrameEraser : public SpectralEraser {
 public:
  // |bins|: the STFT's bins - 1 (the highest bin is not processed).
  explicit FrameEraser(int bins);

  void Process(const std::complex<float>* reference, const std::complex<float>* probe,
               std::complex<float>* output) override;
  void SetAdaptation(bool adapt) override { adapt_ = adapt; }
  bool IsAdapting() const override { return adapt_; }
  void Reset() override;

 private:
  bool adapt_ = true;
  std::vector<float> power_;
  std::vector<std::complex<float>> cross_;
  std::vector<std::complex<float>> filter_;
  // Values before the current smoothing pass.
  std::vector<float> power_scratch_;
  std::vector<std::complex<float>> cross_scratch_;
};

}  // namespace lumo_audio_conch

#endif  // AUDIO_CONCH_ECHO_FRAME_ERASER_H_
