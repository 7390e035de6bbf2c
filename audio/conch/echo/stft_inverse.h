// STFT synthesis of the reference eraser: turns one frame of per-channel spectra back
// into int32 audio by inverse FFT, synthesis window and overlap-add, emitting one hop
// of samples per frame. Owned by the reference eraser, called from the echo
// canceller's thread; allocates only at construction.
#ifndef AUDIO_CONCH_ECHO_STFT_INVERSE_H_
#define AUDIO_CONCH_ECHO_STFT_INVERSE_H_

#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/conch/echo/kiss_fft_wrapper.h"
#include "audio/conch/echo/lpc_eraser_config.h"

namespace lumo_audio_conch {

class StftInverse {
 public:
  static std::unique_ptr<StftInverse> Create(const StftConfig& config,
                                             RealFftWrapperFactory* fft_factory);

  StftInverse(const StftConfig& config, std::vector<float> window,
              std::unique_ptr<RealFftInverseWrapper> fft_inverse_wrapper);
  StftInverse(const StftInverse&) = delete;
  StftInverse& operator=(const StftInverse&) = delete;

  // |spectrum| holds num_channels x stft_frame_size() bins, or is null for an empty
  // frame (then nothing happens and 0 is returned). Writes one hop of samples per
  // channel through |reconstruction_ptr| and returns its length.
  int ProcessFrame(const std::complex<float>* spectrum,
                   const std::vector<int32_t*>& reconstruction_ptr);
  int ProcessFrame(const std::vector<std::complex<float>>& spectrum,
                   const std::vector<int32_t*>& reconstruction_ptr) {
    return ProcessFrame(spectrum.empty() ? nullptr : spectrum.data(), reconstruction_ptr);
  }

  // Writes the pending overlap (frame - advance samples per channel) once a frame has
  // been processed; 0 before. The overlap stays as it was.
  int Flush(const std::vector<int32_t*>& time_samples);

  void Reset();

  int stft_frame_size() const { return fft_inverse_wrapper_->input_size(); }

 private:
  const int frame_size_samples_;
  const int frame_advance_samples_;
  const int num_channels_;
  const float inverse_scale_;
  std::unique_ptr<RealFftInverseWrapper> fft_inverse_wrapper_;
  std::vector<float> fft_inverse_output_;
  std::vector<float> synthesis_window_;
  std::vector<std::vector<float>> overlap_buffers_;
  bool has_output_ = false;
  const int bin_interleaved_;
  std::vector<std::complex<float>> spectrum_scratch_;
};

}  // namespace lumo_audio_conch

#endif  // AUDIO_CONCH_ECHO_STFT_INVERSE_H_
