/*
 * Rebuilds integer samples from spectra by inverse FFT, windowing and overlap-add. A frame with a
 * spectrum completes the oldest hop of each channel and leaves its later samples in that channel's
 * overlap buffer, so frames must come in time order. Flush reads what the last frame left there,
 * and Reset clears it before an unrelated signal. The channels share one transform output and are
 * handled one after another.
 */
#include "audio/conch/echo/stft_inverse.h"

#include "audio/conch/echo/stft.h"
#include "base/logging.h"

namespace lumo_audio_conch {

std::unique_ptr<StftInverse> StftInverse::Create(const StftConfig& config,
                                                 RealFftWrapperFactory* fft_factory) {
  CHECK(config.IsValid());
  return std::make_unique<StftInverse>(
      config, MakeStftWindow(config), fft_factory->CreateInverse(config.fft_size_samples));
}

StftInverse::StftInverse(const StftConfig& config, std::vector<float> window,
                         std::unique_ptr<RealFftInverseWrapper> fft_inverse_wrapper)
    : frame_size_samples_(config.frame_size_samples),
      frame_advance_samples_(config.frame_advance_samples),
      num_channels_(config.num_channels),
      inverse_scale_(1.0f / config.sample_scale),
      fft_inverse_wrapper_(std::move(fft_inverse_wrapper)),
      synthesis_window_(std::move(window)),
      bin_interleaved_(config.bin_interleaved) {
  CHECK(config.IsValid());
  CHECK(fft_inverse_wrapper_.get());
  fft_inverse_output_.assign(fft_inverse_wrapper_->output_size(), 0.0f);
  CHECK_EQ(synthesis_window_.size(), static_cast<size_t>(frame_size_samples_));
  // The transform may be longer than the frame; ProcessFrame uses only the first
  // frame_size_samples_ of its output.
  CHECK_GE(fft_inverse_output_.size(), static_cast<size_t>(frame_size_samples_));
  overlap_buffers_.assign(num_channels_, std::vector<float>(frame_size_samples_, 0.0f));
  spectrum_scratch_.assign(fft_inverse_wrapper_->input_size(), std::complex<float>());
}

int StftInverse::ProcessFrame(const std::complex<float>* spectrum,
                              const std::vector<int32_t*>& reconstruction_ptr) {
  CHECK_EQ(reconstruction_ptr.size(), static_cast<size_t>(num_channels_));
  if (spectrum == nullptr) return 0;
  has_output_ = true;
  const int bins = stft_frame_size();
  const bool interleaved = bin_interleaved_ == 1 && num_channels_ > 1;
  const int n = frame_size_samples_;
  const int a = frame_advance_samples_;
  float* y = fft_inverse_output_.data();
  const float* w = synthesis_window_.data();
  for (int c = 0; c < num_channels_; ++c) {
    const std::complex<float>* channel_spectrum = spectrum + c * bins;
    // One channel's bins lie num_channels_ apart here, while the transform reads them
    // contiguously. With 3 channels, bin 1 of channel 2 is at index 5.
    if (interleaved) {
      for (int b = 0; b < bins; ++b) spectrum_scratch_[b] = spectrum[b * num_channels_ + c];
      channel_spectrum = spectrum_scratch_.data();
    }
    fft_inverse_wrapper_->Transform(channel_spectrum, y);
    float* overlap = overlap_buffers_[c].data();
    int32_t* out = reconstruction_ptr[c];
    for (int j = 0; j < a; ++j) {
      out[j] = RoundToInt32((y[j] * w[j] + overlap[j]) * inverse_scale_);
    }
    // Shifts the overlap down one hop and adds the new tail. Reading at l + a stays ahead of
    // writing at l, so it works in place. Entries from n - a up stay zero: with n = 8 and a = 2,
    // entries 4 and 5 become the new products alone.
    for (int l = 0; l < n - a; ++l) overlap[l] = overlap[l + a] + y[a + l] * w[a + l];
  }
  return a;
}

int StftInverse::Flush(const std::vector<int32_t*>& time_samples) {
  CHECK_EQ(time_samples.size(), static_cast<size_t>(num_channels_));
  const int pending = frame_size_samples_ - frame_advance_samples_;
  // Frames that do not overlap leave nothing pending.
  if (!has_output_ || pending == 0) return 0;
  for (int c = 0; c < num_channels_; ++c) {
    for (int j = 0; j < pending; ++j) {
      time_samples[c][j] = RoundToInt32(overlap_buffers_[c][j] * inverse_scale_);
    }
  }
  return pending;
}

void StftInverse::Reset() {
  for (auto& overlap : overlap_buffers_) std::fill(overlap.begin(), overlap.end(), 0.0f);
  has_output_ = false;
}

}  // namespace lumo_audio_conch
