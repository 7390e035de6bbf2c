/*
 * Splits a bin-interleaved spectrum among independent erasers, one per threshold, that share a
 * scratch space. Each call runs them in bin order on the calling thread, and the number of
 * thresholds fixes how many bins are processed.
 */
#include "audio/conch/echo/subband_eraser_bank.h"

#include "audio/conch/echo/subband_multichannel_eraser.h"

namespace lumo_audio_conch {

template <typename T>
SubbandEraserBank<T>::SubbandEraserBank(const LpcEraserConfig& config,
                                        const std::vector<float>& thresholds)
    : num_reference_channels_(config.num_reference_channels),
      num_probe_channels_(config.num_probe_channels) {
  erasers_.reserve(thresholds.size());
  // The bins update their coefficients one at a time, in one working space.
  auto scratch = std::make_shared<MultichannelEraserScratch<T>>();
  for (float threshold : thresholds) {
    LpcEraserConfig bin_config = config;
    bin_config.reference_power_threshold = threshold;
    erasers_.push_back(CreateSubbandEraser<T>(bin_config, scratch));
  }
}

template <typename T>
void SubbandEraserBank<T>::Process(const std::complex<float>* reference,
                                   const std::complex<float>* probe,
                                   std::complex<float>* output) {
  const size_t bins = erasers_.size();
  for (size_t i = 0; i < bins; ++i) {
    // All channels of a bin are adjacent, so with 2 reference channels bin 3 starts at index 6.
    erasers_[i]->Process(reference + i * num_reference_channels_,
                         probe + i * num_probe_channels_, output + i * num_probe_channels_);
  }
  // The output needs room for one bin beyond the erasers. Only its imaginary part is written here,
  // as the highest bin of a real signal's even-length FFT is real; its real part stays as the
  // caller left it.
  for (int j = 0; j < num_probe_channels_; ++j) output[bins * num_probe_channels_ + j].imag(0);
}

template <typename T>
void SubbandEraserBank<T>::SetAdaptation(bool adapt) {
  if (adapt == adapt_) return;
  adapt_ = adapt;
  for (auto& eraser : erasers_) eraser->set_adaptation_enabled(adapt);
}

template <typename T>
void SubbandEraserBank<T>::Reset() {
  for (auto& eraser : erasers_) eraser->Reset();
}

template class SubbandEraserBank<float>;
template class SubbandEraserBank<std::complex<float>>;

}  // namespace lumo_audio_conch
