// Per-bin building blocks of the correlation estimators and the subband erasers: a
// newest-first window over the latest values of one signal, and the weighted sums and
// dot products over it, as plain loops over contiguous values (no ring index to wrap,
// no division per lag). Plain values, used from the owner's thread; nothing allocates
// after construction.
#ifndef AUDIO_CONCH_ECHO_LAG_WINDOW_H_
#define AUDIO_CONCH_ECHO_LAG_WINDOW_H_

#include <algorithm>
#include <complex>
#include <vector>

namespace lumo_audio_conch {

// The last depth() values pushed, readable as one contiguous run from the newest.
// Every value is stored twice, |depth| apart, so the run never wraps and a lag is a
// plain index.
template <typename T>
class LagWindow {
 public:
  // |depth| >= 1; starts as |depth| zeros.
  explicit LagWindow(int depth) : depth_(depth), values_(2 * depth, T()) {}

  // The oldest value drops out.
  void Push(const T& v) {
    position_ = (position_ == 0 ? depth_ : position_) - 1;
    values_[position_] = v;
    values_[position_ + depth_] = v;
  }

  // depth() values: [0] the newest, [depth() - 1] the oldest.
  const T* newest() const { return values_.data() + position_; }
  int depth() const { return depth_; }

  // Back to |depth| zeros.
  void Clear() { std::fill(values_.begin(), values_.end(), T()); }

 private:
  int depth_;
  int position_ = 0;
  std::vector<T> values_;
};

// c[k] = lambda * c[k] + a * b[k] for k < n.
template <typename T>
inline void DecayAndAdd(float lambda, const T& a, const T* b, int n, T* c) {
  for (int k = 0; k < n; ++k) c[k] = lambda * c[k] + a * b[k];
}

// sum + a[0] * b[0] + a[1] * b[1] + ... + a[n - 1] * b[n - 1], added in that order.
template <typename T>
inline T AddDotProduct(T sum, const T* a, const T* b, int n) {
  for (int k = 0; k < n; ++k) sum += a[k] * b[k];
  return sum;
}

}  // namespace lumo_audio_conch

#endif  // AUDIO_CONCH_ECHO_LAG_WINDOW_H_
