/*
 * Maintains decayed correlations between the recent history of each reference and the current
 * reference and probe values. Update first stores the new values in the histories, then steps the
 * activity countdowns, and only if every channel is settled folds the new products into both
 * matrices through DecayAndAddRows. For complex values that method tries a path working on two
 * values at a time and falls back to the plain loop when a product might not be finite.
 */
#include "audio/conch/echo/multichannel_xcorr.h"

#include <algorithm>
#include <type_traits>

#include "audio/conch/echo/lag_window.h"
#include "audio/conch/echo/solve_lpc.h"
#include "base/logging.h"

namespace lumo_audio_conch {
namespace {

// Does nothing, so that Update can clear imaginary parts without asking which element type it has.
inline void ZeroImag(float*) {}
inline void ZeroImag(std::complex<float>* v) { v->imag(0.0f); }

template <typename T>
std::vector<std::vector<T>> Split(const T* values, int count, int depth) {
  std::vector<std::vector<T>> out;
  out.reserve(count);
  for (int i = 0; i < count; ++i) out.emplace_back(values + i * depth, values + (i + 1) * depth);
  return out;
}

}  // namespace

template <typename T>
MultichannelXcorr<T>::MultichannelXcorr(int num_reference_channels,
                                        int num_probe_channels, int max_lag,
                                        float forgetting_factor)
    : num_reference_channels_(num_reference_channels),
      num_probe_channels_(num_probe_channels),
      depth_(max_lag + 1),
      forgetting_factor_(forgetting_factor),
      reference_offset_(num_reference_channels * 2 * depth_),
      probe_offset_(reference_offset_ +
                    num_reference_channels * num_reference_channels * depth_) {
  const int memory_depth = max_lag + 1;
  // A max_lag of -1 gives 0 and stops here, ahead of the check on max_lag itself.
  CHECK(memory_depth > 0);
  CHECK(num_reference_channels_ > 0);
  CHECK(num_probe_channels_ > 0);
  CHECK(max_lag >= 0);
  CHECK(forgetting_factor > 0);
  CHECK(forgetting_factor < 1);
  // With 2 references, 1 probe and max_lag 2 the depth is 3: histories take 2 * 2 * 3 = 12 values,
  // reference correlations 12 more from offset 12, and probe correlations 6 from offset 24, 30 in
  // all.
  values_.assign(probe_offset_ + num_reference_channels_ * num_probe_channels_ * depth_, T());
  activity_.assign(num_reference_channels_, Activity{memory_depth, -1});
  Reset();
}

template <typename T>
void MultichannelXcorr<T>::Reset() {
  std::fill(values_.begin(), values_.end(), T());
  // position_ may stay where it is, since an all-zero history reads the same from any start.
  immodest_updates_left_ = 0;
  for (auto& a : activity_) a.countdown = -1;
}

template <typename T>
std::vector<std::vector<T>> MultichannelXcorr<T>::reference_correlation() const {
  return Split(reference_correlation_data(),
               num_reference_channels_ * num_reference_channels_, depth_);
}

template <typename T>
std::vector<std::vector<T>> MultichannelXcorr<T>::probe_correlation() const {
  return Split(probe_correlation_data(), num_reference_channels_ * num_probe_channels_,
               depth_);
}

template <typename T>
bool MultichannelXcorr<T>::Update(const T* x, const bool* active, const T* y) {
  const int n = num_reference_channels_;
  const int depth = depth_;
  // Steps backwards, so that reading forwards from position_ goes from newest to oldest. At depth
  // 3 it runs 0, 2, 1, 0.
  position_ = (position_ == 0 ? depth : position_) - 1;
  if (immodest_updates_left_ > 0) --immodest_updates_left_;
  bool settled = true;
  for (int i = 0; i < n; ++i) {
    T* history = values_.data() + i * 2 * depth;
    // The second copy spares readers the wrap: at depth 3 and position 2 the lags are at 2, 3 and
    // 4. Conjugating here leaves the row loops a plain product.
    history[position_] = history[position_ + depth] = Conjugate(x[i]);
    if constexpr (std::is_same_v<T, std::complex<float>>) {
      // Set after the decrement above, so the count reaches 0 exactly depth updates later, when
      // this value is overwritten.
      if (!complex_lanes::AllModest(&x[i], 1)) immodest_updates_left_ = depth;
    }
    Activity& a = activity_[i];
    if (active[i]) {
      if (a.countdown != -1) --a.countdown;
    } else {
      // At depth 3 this sets 2; the next active updates give 1, 0 and -1, and the last of them
      // moves the matrices again.
      a.countdown = a.memory_depth - 1;
    }
    if (a.countdown >= 0) settled = false;
  }
  if (!settled) return false;

  DecayAndAddRows(x, n, reference_correlation_at(0));
  // Lag 0 of a channel with itself is a squared magnitude; clearing the imaginary part removes any
  // rounding residue.
  for (int i = 0; i < n; ++i) ZeroImag(reference_correlation_at(i + i * n));
  DecayAndAddRows(y, num_probe_channels_, probe_correlation_at(0));
  return true;
}

template <typename T>
void MultichannelXcorr<T>::DecayAndAddRows(const T* a, int rows, T* c) {
  if constexpr (std::is_same_v<T, std::complex<float>>) {
    if (DecayAndAddRowsInPairs(a, rows, c)) return;
  }
  const float lambda = forgetting_factor_;
  const float gain = 1.0f - lambda;
  const int n = num_reference_channels_;
  for (int i = 0; i < rows; ++i) {
    const T ai = gain * a[i];
    for (int j = 0; j < n; ++j) {
      DecayAndAdd(lambda, ai, reference_history(j), depth_, c + (j + i * n) * depth_);
    }
  }
}

template <typename T>
bool MultichannelXcorr<T>::DecayAndAddRowsInPairs(const T* a, int rows, T* c) {
  if constexpr (std::is_same_v<T, std::complex<float>>) {
    using namespace complex_lanes;
    const float lambda = forgetting_factor_;
    const float gain = 1.0f - lambda;
    const int n = num_reference_channels_;
    const int depth = depth_;
    if (!histories_modest()) return false;
    // All rows are tested before the first store, because a fallback after a partial pass would
    // decay some vectors twice.
    for (int i = 0; i < rows; ++i) {
      const T ai = gain * a[i];
      if (!AllModest(&ai, 1)) return false;
    }
    const Float4 decay{lambda, lambda, lambda, lambda};
    for (int i = 0; i < rows; ++i) {
      const T ai = gain * a[i];
      const Float4 a_re = RealParts(ai);
      const Float4 a_im = ImaginaryParts(ai);
      for (int j = 0; j < n; ++j) {
        const T* h = reference_history(j);
        T* cj = c + (j + i * n) * depth;
        int k = 0;
        for (; k + 2 <= depth; k += 2) {
          StorePair(decay * LoadPair(cj + k) + PlainProducts(a_re, a_im, LoadPair(h + k)),
                    cj + k);
        }
        // An odd depth leaves one value: at depth 5 the pairs start at 0 and 2, and 4 is done
        // here.
        for (; k < depth; ++k) cj[k] = lambda * cj[k] + Multiply(ai, h[k]);
      }
    }
    return true;
  }
  return false;
}

// The template bodies are in this source file, so a further element type needs its own
// instantiation here.
template class MultichannelXcorr<float>;
template class MultichannelXcorr<std::complex<float>>;

}  // namespace lumo_audio_conch
