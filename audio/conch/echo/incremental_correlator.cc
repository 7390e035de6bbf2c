/*
 * Builds up the correlation of two bit streams lag by lag, one segment pair per call. AddSegment
 * stores the spectrum of the new reference segment, then multiplies the probe spectrum with the
 * conjugate of each stored one and adds the inverse transforms into correlation_. Nothing is
 * accumulated until num_segments_ + 1 reference spectra are held, so that every lag has its full
 * history. The transforms share fft_input_ as scratch.
 */
#include "audio/conch/echo/incremental_correlator.h"

#include <cmath>
#include <cstdlib>

#include <kissfft/kiss_fft.h>

#include "base/logging.h"

namespace lumo_audio_conch {
namespace {

int NextPowerOfTwo(int n) {
  int p = 1;
  while (p < n) p *= 2;
  return p;
}

kiss_fft_cpx* Cpx(std::complex<float>* p) { return reinterpret_cast<kiss_fft_cpx*>(p); }

}  // namespace

// Correlating two segments of m samples gives 2m - 1 distinct lags, so a transform at least that
// long keeps positive and negative lags from wrapping onto each other. For m = 4 that is 7,
// rounded up to 8.
IncrementalCorrelator::IncrementalCorrelator(int num_segments, int num_samples_per_segment)
    : num_segments_(num_segments),
      num_samples_per_segment_(num_samples_per_segment),
      fft_size_(NextPowerOfTwo(2 * num_samples_per_segment - 1)),
      fft_(kiss_fft_alloc(fft_size_, 0, nullptr, nullptr)),
      probe_spectrum_(fft_size_),
      fft_input_(fft_size_),
      fft_output_(fft_size_),
      correlation_(static_cast<size_t>(num_segments) * num_samples_per_segment, 0) {
  CHECK(num_segments > 0);
  CHECK(num_samples_per_segment > 0);
  CHECK(fft_);
}

IncrementalCorrelator::~IncrementalCorrelator() { free(fft_); }

void IncrementalCorrelator::Transform(const std::vector<uint8_t>& bits,
                                      std::complex<float>* out) {
  std::fill(fft_input_.begin(), fft_input_.end(), std::complex<float>());
  for (int t = 0; t < num_samples_per_segment_; ++t) fft_input_[t] = bits[t] ? 1.0f : -1.0f;
  kiss_fft(fft_, Cpx(fft_input_.data()), Cpx(out));
}

void IncrementalCorrelator::AddSegment(const std::vector<uint8_t>& reference_bits,
                                       const std::vector<uint8_t>& probe_bits) {
  CHECK(static_cast<int>(reference_bits.size()) == num_samples_per_segment_)
      << "ref_samples.size() == num_samples_per_segment_";
  CHECK(static_cast<int>(probe_bits.size()) == num_samples_per_segment_)
      << "probe_samples.size() == num_samples_per_segment_";
  std::unique_ptr<std::complex<float>[]> target;
  if (static_cast<int>(reference_spectra_.size()) < num_segments_ + 1) {
    target.reset(new std::complex<float>[fft_size_]());
  } else {
    // The oldest spectrum is no longer needed, so its buffer is reused; Transform overwrites all
    // of it.
    target = std::move(reference_spectra_.back());
    reference_spectra_.pop_back();
  }
  Transform(reference_bits, target.get());
  reference_spectra_.push_front(std::move(target));
  // The first num_segments_ calls after construction or Reset end here: their probe bits are not
  // used and samples_ stays unchanged.
  if (static_cast<int>(reference_spectra_.size()) <= num_segments_) return;

  Transform(probe_bits, probe_spectrum_.data());
  const int m = num_samples_per_segment_;
  const int n = fft_size_;
  const int count = std::min(num_segments_ + 1, static_cast<int>(reference_spectra_.size()));
  // Entry i is the reference segment i segments before the probe's. Its shifts 0 to m - 1 belong
  // to lags i * m + j, and its negative shifts, found at the end of the FFT output, to the block
  // of lags before. With m = 4 and n = 8, output 5 of segment 1 is shift -3, which is lag 1.
  for (int i = 0; i < count; ++i) {
    const std::complex<float>* r = reference_spectra_[i].get();
    // Inverse transform through the forward one: swap the parts before and after.
    for (int k = 0; k < n; ++k) {
      const std::complex<float> x = std::conj(r[k]) * probe_spectrum_[k];
      fft_input_[k] = {x.imag(), x.real()};
    }
    kiss_fft(fft_, Cpx(fft_input_.data()), Cpx(fft_output_.data()));
    const float scale = 1.0f / static_cast<float>(n);
    // After the swap back, the real part is the output's imaginary part.
    auto c = [&](int j) { return fft_output_[j].imag() * scale; };
    if (i < num_segments_) {
      for (int j = 0; j < m; ++j) {
        int32_t& v = correlation_[i * m + j];
        // Sums of +1 and -1 products are whole numbers, so rounding removes the FFT's small errors
        // before they can add up.
        v = static_cast<int32_t>(std::roundf(c(j)) + static_cast<float>(v));
      }
    }
    if (i >= 1) {
      for (int j = 1; j < m; ++j) {
        int32_t& v = correlation_[(i - 1) * m + j];
        v = static_cast<int32_t>(std::roundf(c(n - m + j)) + static_cast<float>(v));
      }
    }
  }
  // Each lag has gained m products in this call, split between two reference segments unless the
  // lag is a multiple of m.
  samples_ += m;
}

void IncrementalCorrelator::Reset() {
  reference_spectra_.clear();
  Clear();
}

// The reference spectra stay, so once the history is full the next AddSegment accumulates at once.
void IncrementalCorrelator::Clear() {
  std::fill(correlation_.begin(), correlation_.end(), 0);
  samples_ = 0;
}

}  // namespace lumo_audio_conch
