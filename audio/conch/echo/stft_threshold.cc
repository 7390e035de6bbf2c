/*
 * Computes a power threshold per FFT bin from polynomials fixed in this file. The constructor
 * turns the sample rate into a dB offset and a bin width. A lookup converts the bin to Hz, picks
 * the segment holding that frequency, evaluates its polynomial around the segment's centre and
 * adds the offset. The bounds, centres and polynomials are parallel tables and must keep the same
 * order and length.
 */
#include "audio/conch/echo/stft_threshold.h"

#include <cmath>
#include <vector>

#include "base/logging.h"

namespace lumo_audio_conch {
namespace {

constexpr int kNumSegments = 6;
constexpr float kThresholdSegmentUpperHz[kNumSegments] = {
    35.15625f, 363.28125f, 2701.171875f, 9703.125f, 13400.390625f, 24000.0f};
constexpr float kThresholdSegmentCenterHz[kNumSegments] = {
    17.578125f, 202.1484375f, 1535.15625f, 6205.078125f, 11554.6875f, 18703.125f};

// Highest power first; the last entry is the constant term in dB.
const std::vector<std::vector<float>>& ThresholdPolynomials() {
  // Allocated once and never freed, so the table stays valid while other static objects are
  // destroyed.
  static const std::vector<std::vector<float>>* const kPolynomials =
      new std::vector<std::vector<float>>{
          {0.271139f, -23.689617f},
          {-0.00011662158f, 0.0001336879f, -11.218417f},
          {-1.3751263e-09f, 2.3719465e-06f, -0.0050747045f, -25.539246f},
          {-2.7982968e-11f, 1.9802589e-07f, -0.0022696876f, -41.883884f},
          {-1.3475363e-12f, -2.206615e-09f, 3.0204753e-06f, -0.0009613601f, -59.69359f},
          {6.3483273e-15f, -6.5489e-11f, 1.1324929e-07f, -0.0014557089f, -105.93224f},
      };
  return *kPolynomials;
}

// Built before first use, off the audio thread's first frame.
const auto& kThresholdPolynomialsAtStart = ThresholdPolynomials();

}  // namespace

StftThreshold::StftThreshold(int sample_rate_hz, int fft_size)
    : offset_db_(static_cast<float>(20.0 * std::log10(static_cast<double>(sample_rate_hz)) -
                                    93.62482474751175)),
      bin_hz_(static_cast<float>(sample_rate_hz) / static_cast<float>(fft_size)),
      num_fft_bins_(fft_size / 2 + 1) {
  CHECK(sample_rate_hz <= kMaxSampleRateHz);
  (void)kThresholdPolynomialsAtStart;
}

float StftThreshold::GetThresholdDb(int bin_index) const {
  CHECK(bin_index >= 0);
  CHECK(bin_index <= num_fft_bins_);
  const float f = bin_hz_ * static_cast<float>(bin_index);
  int segment_idx = -1;
  for (int s = 0; s < kNumSegments; ++s) {
    // The bounds ascend, so the first match is the right segment, and a frequency on a bound
    // belongs to the lower one. At 48 kHz and 2048 points, bin 1024 is exactly 24000 Hz and still
    // matches.
    if (f <= kThresholdSegmentUpperHz[s]) {
      segment_idx = s;
      break;
    }
  }
  CHECK(segment_idx >= 0);
  const std::vector<float>& c = ThresholdPolynomials()[segment_idx];
  const int n = static_cast<int>(c.size());
  const float d = f - kThresholdSegmentCenterHz[segment_idx];
  float e = c[n - 1] + offset_db_;
  float p = d;
  // Goes from the linear term up, with p holding the matching power of d.
  for (int k = n - 2; k >= 0; --k) {
    e += p * c[k];
    p = p * d;
  }
  return e;
}

float StftThreshold::GetThreshold(int bin_index) const {
  const float e = GetThresholdDb(bin_index);
  // The threshold is a power, hence 10 rather than 20: -30 dB gives 0.001.
  return static_cast<float>(std::pow(10.0, e / 10.0f));
}

}  // namespace lumo_audio_conch
