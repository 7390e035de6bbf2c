/*
 * Removes echo from one spectral frame at a time. Process forms the reference power and the
 * probe-reference cross spectrum per bin, smooths both along frequency and divides them, then
 * applies the resulting filter to that same frame. There is no averaging over time; filter_ is
 * what carries over to later frames when adaptation is off.
 */
#include "audio/conch/echo/frame_eraser.h"

#include <cmath>

#include "base/logging.h"

namespace lumo_audio_conch {
namespace {

// Each pass extends the reach by one bin, so a smoothed bin draws on neighbours up to 19 bins
// away.
constexpr int kSmoothingPasses = 19;

// Three-point average in which each end counts its one neighbour twice, as if mirrored: {3, 0, 0}
// becomes {1, 1, 0}. The copy in |before| is needed because v[i - 1] is already overwritten when
// v[i] is computed.
void SmoothPass(std::vector<float>* v, std::vector<float>* before) {
  const size_t m = v->size();
  CHECK(m >= 2u);
  *before = *v;
  const std::vector<float>& b = *before;
  (*v)[0] = (b[0] + 2 * b[1]) / 3;
  for (size_t i = 1; i + 1 < m; ++i) (*v)[i] = (b[i - 1] + b[i] + b[i + 1]) / 3;
  (*v)[m - 1] = (2 * b[m - 2] + b[m - 1]) / 3;
}

// At the two edges only the real part takes the neighbour term; the imaginary part is
// just divided by 3.
void SmoothPass(std::vector<std::complex<float>>* v,
                std::vector<std::complex<float>>* before) {
  const size_t m = v->size();
  CHECK(m >= 2u);
  *before = *v;
  const std::vector<std::complex<float>>& b = *before;
  (*v)[0] = {(b[0].real() + 2 * b[1].real()) / 3, b[0].imag() / 3};
  for (size_t i = 1; i + 1 < m; ++i) (*v)[i] = (b[i - 1] + b[i] + b[i + 1]) / 3.0f;
  (*v)[m - 1] = {(2 * b[m - 2].real() + b[m - 1].real()) / 3, b[m - 1].imag() / 3};
}

}  // namespace

FrameEraser::FrameEraser(int bins)
    : power_(bins), cross_(bins), filter_(bins), power_scratch_(bins), cross_scratch_(bins) {
  CHECK(bins >= 2);
  Reset();
}

void FrameEraser::Process(const std::complex<float>* reference,
                          const std::complex<float>* probe, std::complex<float>* output) {
  const size_t bins = power_.size();
  for (size_t k = 0; k < bins; ++k) {
    const std::complex<float> r = reference[k];
    power_[k] = (std::isinf(r.real()) || std::isinf(r.imag())) ? INFINITY : std::norm(r);
    cross_[k] = probe[k] * std::conj(r);
  }
  if (adapt_) {
    for (int pass = 0; pass < kSmoothingPasses; ++pass) SmoothPass(&power_, &power_scratch_);
    for (int pass = 0; pass < kSmoothingPasses; ++pass) SmoothPass(&cross_, &cross_scratch_);
    for (size_t k = 0; k < bins; ++k) {
      // A silent reference bin has no echo to remove; dividing by its zero power would
      // give NaN and, once rounded, a full-scale click.
      filter_[k] = power_[k] > 0.0f ? std::complex<float>(cross_[k].real() / power_[k],
                                                          cross_[k].imag() / power_[k])
                                    : std::complex<float>();
    }
  }
  // With adaptation off, filter_ still holds the last computed values, or the zeros from Reset,
  // which subtract nothing from finite input.
  for (size_t k = 0; k < bins; ++k) output[k] = probe[k] - reference[k] * filter_[k];
}

void FrameEraser::Reset() {
  adapt_ = true;
  std::fill(power_.begin(), power_.end(), 0.0f);
  std::fill(cross_.begin(), cross_.end(), std::complex<float>());
  std::fill(filter_.begin(), filter_.end(), std::complex<float>());
}

}  // namespace lumo_audio_conch
