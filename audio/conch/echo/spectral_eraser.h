// One frame of STFT-domain echo removal: the reference eraser hands every frame's
// reference and probe spectra (interleaved bin by bin over channels) to one of these
// and gets the cleaned probe spectra back. Owned by the reference eraser and called
// from the echo canceller's thread.
#ifndef AUDIO_CONCH_ECHO_SPECTRAL_ERASER_H_
#define AUDIO_CONCH_ECHO_SPECTRAL_ERASER_H_

#include <complex>

namespace lumo_audio_conch {

class SpectralEraser {
 public:
  virtual ~SpectralEraser() = default;
  virtual void Process(const std::complex<float>* reference,
                       const std::complex<float>* probe,
                       std::complex<float>* output) = 0;
  virtual void SetAdaptation(bool adapt) = 0;
  virtual bool IsAdapting() const = 0;
  virtual void Reset() = 0;
};

}  // namespace lumo_audio_conch

#endif  // AUDIO_CONCH_ECHO_SPECTRAL_ERASER_H_
