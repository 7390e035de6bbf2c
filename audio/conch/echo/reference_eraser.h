// The STFT-domain part of the echo canceller: converts the aligned reference and
// probe to short-time spectra, lets a spectral eraser remove the echo frame by frame
// and turns the cleaned spectra back into int32 samples by overlap-add. On request it
// hands back everything it holds, cross-faded into the raw probe, so no sample is
// lost and no step is heard when erasing stops. Owned by the echo canceller and called
// from its thread; allocates only at construction.
#ifndef AUDIO_CONCH_ECHO_REFERENCE_ERASER_H_
#define AUDIO_CONCH_ECHO_REFERENCE_ERASER_H_

#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/conch/echo/echo_canceller_config.h"
#include "audio/conch/echo/kiss_fft_wrapper.h"
#include "audio/conch/echo/spectral_eraser.h"
#include "audio/conch/echo/stft.h"
#include "audio/conch/echo/stft_inverse.h"

namespace lumo_audio_conch {

class ReferenceEraser {
 public:
  // |max_probe_capacity|: the most probe samples per channel one ProcessSamples call
  // may pass.
  ReferenceEraser(int sample_rate_hz, int max_probe_capacity,
                  const EchoCancellerConfig& config);
  ReferenceEraser(const ReferenceEraser&) = delete;
  ReferenceEraser& operator=(const ReferenceEraser&) = delete;

  // Consumes |n| samples per channel of both streams and writes the clean samples it
  // could produce to the start of clean_samples(); returns their count per channel
  // (a multiple of the frame advance).
  int ProcessSamples(const std::vector<int32_t*>& reference,
                     const std::vector<int32_t*>& probe, int n);

  // Writes what is still held to the start of clean_samples() and returns its count;
  // |crossfade| fades the erased tail into the raw probe, |include_raw| appends the
  // raw samples behind it. Resets everything afterwards.
  int Flush(bool crossfade, bool include_raw);

  void Reset();

  const std::vector<int32_t*>& clean_samples() const { return clean_pointers_; }
  // Probe samples taken in but not yet given back as clean output.
  int held_samples() const { return probe_stft_->flush_size(); }
  int frame_size() const { return frame_size_; }
  int frame_advance() const { return frame_advance_; }
  int num_bins() const { return num_bins_; }
  int max_flushed_size() const { return frame_size_ - 1; }
  int clean_capacity() const { return static_cast<int>(clean_samples_[0].size()); }

 private:
  const int max_samples_per_call_;
  const float sample_scale_;
  const int num_ref_channels_;
  const int num_probe_channels_;
  KissRealFftWrapperFactory fft_factory_;
  std::unique_ptr<Stft> ref_stft_;
  std::unique_ptr<Stft> probe_stft_;
  std::unique_ptr<StftInverse> clean_stft_inverse_;
  int frame_size_ = 0;
  int frame_advance_ = 0;
  int num_bins_ = 0;
  std::vector<std::complex<float>> reference_spectra_;
  std::vector<std::complex<float>> probe_spectra_;
  std::vector<std::complex<float>> clean_spectra_;
  std::vector<std::vector<int32_t>> clean_samples_;
  std::vector<int32_t*> clean_pointers_;
  std::vector<int32_t*> output_pointers_;
  std::vector<std::vector<int32_t>> raw_samples_;  // Flush scratch.
  std::vector<int32_t*> raw_pointers_;
  // Read positions in the caller's channels during ProcessSamples.
  std::vector<const int32_t*> reference_cursors_;
  std::vector<const int32_t*> probe_cursors_;
  std::unique_ptr<SpectralEraser> eraser_;
};

}  // namespace lumo_audio_conch

#endif  // AUDIO_CONCH_ECHO_REFERENCE_ERASER_H_
