/*
 * Passes reference and probe samples through two forward transforms, hands each pair of spectra to
 * eraser_, and turns its output back into samples. ProcessSamples and Flush both write from the
 * start of clean_samples_, so a caller must use one result before asking for the next. Flush ends
 * a stretch of signal by draining the tails, optionally blending into the raw probe, and then
 * resets all stages.
 */
#include "audio/conch/echo/reference_eraser.h"

#include "audio/conch/echo/frame_eraser.h"
#include "audio/conch/echo/lpc_eraser_config.h"
#include "audio/conch/echo/stft_threshold.h"
#include "audio/conch/echo/subband_eraser_bank.h"
#include "base/logging.h"

namespace lumo_audio_conch {

ReferenceEraser::ReferenceEraser(int sample_rate_hz, int max_probe_capacity,
                                 const EchoCancellerConfig& config)
    : max_samples_per_call_(sample_rate_hz / 100),
      sample_scale_(config.lpc_eraser ? 4.656612873e-10f : 1.0f),
      num_ref_channels_(config.num_reference_channels),
      num_probe_channels_(config.num_probe_channels) {
  const StftConfig ref_config = MakeStftConfig(config, sample_rate_hz, kSqrtHann,
                                               num_ref_channels_, 1, sample_scale_);
  const StftConfig probe_config = MakeStftConfig(config, sample_rate_hz, kSqrtHann,
                                                 num_probe_channels_, 1, sample_scale_);
  ref_stft_ = Stft::Create(ref_config, &fft_factory_, max_samples_per_call_);
  probe_stft_ = Stft::Create(probe_config, &fft_factory_, max_samples_per_call_);
  clean_stft_inverse_ = StftInverse::Create(probe_config, &fft_factory_);
  // One num_bins_ sizes all three spectrum arrays, so the transforms must agree on it.
  CHECK(ref_stft_->stft_frame_size() == probe_stft_->stft_frame_size());
  CHECK(probe_stft_->stft_frame_size() == clean_stft_inverse_->stft_frame_size());
  frame_size_ = probe_config.frame_size_samples;
  frame_advance_ = probe_config.frame_advance_samples;
  num_bins_ = probe_stft_->stft_frame_size();
  reference_spectra_.assign(num_ref_channels_ * num_bins_, std::complex<float>());
  probe_spectra_.assign(num_probe_channels_ * num_bins_, std::complex<float>());
  clean_spectra_.assign(num_probe_channels_ * num_bins_, std::complex<float>());

  VLOG(1) << (config.complex_eraser ? "Complex" : "Magnitude") << " eraser, order "
          << config.order << ", update rate " << config.update_rate_sec << " sec"
          << ", frame-size " << config.frame_size_sec << " sec" << ", hop-factor "
          << config.hop_factor << ".";
  if (!config.lpc_eraser) {
    // The eraser on this branch is used with a single reference and a single probe.
    CHECK(1 == num_ref_channels_);
    CHECK(1 == num_probe_channels_);
    eraser_ = std::make_unique<FrameEraser>(num_bins_ - 1);
  } else {
    VLOG(1) << DescribeXcorrConfig(MakeXcorrConfig(config));
    StftThreshold threshold(sample_rate_hz, ref_stft_->fft_size());
    std::vector<float> thresholds(num_bins_ - 1);
    for (int i = 0; i < num_bins_ - 1; ++i) thresholds[i] = threshold.GetThreshold(i);
    const LpcEraserConfig lpc_config = MakeLpcEraserConfig(config);
    if (config.complex_eraser) {
      eraser_ = std::make_unique<SubbandEraserBank<std::complex<float>>>(lpc_config, thresholds);
    } else {
      eraser_ = std::make_unique<SubbandEraserBank<float>>(lpc_config, thresholds);
    }
  }
  // Holds one advance more than the probe capacity, as samples left from an earlier call can
  // complete an extra frame.
  clean_samples_.assign(num_probe_channels_,
                        std::vector<int32_t>(frame_advance_ + max_probe_capacity, 0));
  raw_samples_.assign(num_probe_channels_, std::vector<int32_t>(frame_size_, 0));
  for (int c = 0; c < num_probe_channels_; ++c) {
    clean_pointers_.push_back(clean_samples_[c].data());
    raw_pointers_.push_back(raw_samples_[c].data());
  }
  // A separate list, because ProcessSamples moves these pointers with every frame while
  // clean_pointers_ must keep pointing at the starts for Flush.
  output_pointers_ = clean_pointers_;
  reference_cursors_.reserve(num_ref_channels_);
  probe_cursors_.reserve(num_probe_channels_);
}

int ReferenceEraser::ProcessSamples(const std::vector<int32_t*>& reference,
                                    const std::vector<int32_t*>& probe, int n) {
  // Working copies, so that advancing by chunks leaves the caller's pointers alone.
  std::vector<const int32_t*>& ref = reference_cursors_;
  std::vector<const int32_t*>& prb = probe_cursors_;
  ref.assign(reference.begin(), reference.end());  // Within the reserved capacity.
  prb.assign(probe.begin(), probe.end());
  int written = 0;
  int remaining = n;
  while (remaining > 0) {
    // At 16000 Hz the limit is 160 samples, so n = 400 is handled as 160, 160 and 80.
    const int chunk = std::min(max_samples_per_call_, remaining);
    CHECK(ref_stft_->AddSamples(ref, chunk));
    CHECK(probe_stft_->AddSamples(prb, chunk));
    // The reference transform alone decides whether a frame is ready. The probe can follow without
    // a check because both are fed equal chunks and reset together.
    while (ref_stft_->ComputeFrame(reference_spectra_.data())) {
      probe_stft_->ComputeFrame(probe_spectra_.data());
      eraser_->Process(reference_spectra_.data(), probe_spectra_.data(),
                       clean_spectra_.data());
      // Checked before the inverse transform writes, since an overrun would land past the end of
      // clean_samples_.
      CHECK_LE(written + frame_advance_, clean_capacity());
      for (int c = 0; c < num_probe_channels_; ++c) {
        output_pointers_[c] = clean_samples_[c].data() + written;
      }
      written += clean_stft_inverse_->ProcessFrame(clean_spectra_.data(), output_pointers_);
    }
    for (auto& p : ref) p += chunk;
    for (auto& p : prb) p += chunk;
    remaining -= chunk;
  }
  return written;
}

int ReferenceEraser::Flush(bool crossfade, bool include_raw) {
  CHECK(clean_samples_[0].size() >= static_cast<size_t>(probe_stft_->flush_size()));
  // Overwrites the front of clean_samples_, including anything the last ProcessSamples call left
  // there.
  const int erased_flush_size = clean_stft_inverse_->Flush(clean_pointers_);
  const int probe_flush_size = probe_stft_->Flush(raw_pointers_);
  CHECK(probe_flush_size >= erased_flush_size);
  // The size test also keeps the division below away from zero.
  if (crossfade && erased_flush_size > 0) {
    const float step = 1.0f / static_cast<float>(erased_flush_size);
    for (int c = 0; c < num_probe_channels_; ++c) {
      float w = 0.0f;
      int32_t* clean = clean_samples_[c].data();
      const int32_t* raw = raw_samples_[c].data();
      for (int i = 0; i < erased_flush_size; ++i) {
        // With 4 samples w runs 0, 0.25, 0.5, 0.75, so clean 100 and raw 200 give 100, 125, 150,
        // 175. Full raw weight would fall on the next sample, which is where include_raw
        // continues.
        clean[i] = RoundToInt32((1.0f - w) * static_cast<float>(clean[i]) +
                                w * static_cast<float>(raw[i]));
        w += step;
      }
    }
  }
  int flushed_size = erased_flush_size;
  if (include_raw) {
    for (int c = 0; c < num_probe_channels_; ++c) {
      // Appends the raw samples beyond the erased tail: with sizes 4 and 10, raw 4 to 9 follow and
      // the result is 10 instead of 4.
      std::copy(raw_samples_[c].begin() + erased_flush_size,
                raw_samples_[c].begin() + probe_flush_size, clean_samples_[c].begin() + erased_flush_size);
    }
    flushed_size = probe_flush_size;
  }
  VLOG(1) << "flushed_size=" << flushed_size;
  CHECK(flushed_size <= max_flushed_size());
  // Must come after both tails are drained. The reference tail is simply dropped, while
  // clean_samples_ is untouched and still holds the result for the caller.
  Reset();
  return flushed_size;
}

void ReferenceEraser::Reset() {
  // The two forward transforms have to restart together, or reference and probe frames would no
  // longer cover the same time.
  eraser_->Reset();
  ref_stft_->Reset();
  probe_stft_->Reset();
  clean_stft_inverse_->Reset();
}

}  // namespace lumo_audio_conch
