// Per-bin building blocks of the correlation estimators and the subband erasers: a
// newest-first window over the latest values of one signal, and the weighted sums and
// dot products over it, as plain loops over contiguous values (no ring index to wrap,
// no division per lag). Plain values, used from the owner's thread; nothing allocates
// after construction.
#ifndef AUDIO_CONCH_ECHO_LAG_WINDOW_H_
#define AUDIO_CONCH_ECHO_LAG_WINDOW_H_

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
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

inline float Multiply(float a, float b) { return a * b; }

// a * b, the same value as the language's complex product: its plain formula, and
// only where both parts of that come out NaN, the full product that recovers
// infinities. Written out, the compiler keeps the formula in registers instead of
// computing it twice over to test it.
inline std::complex<float> Multiply(const std::complex<float>& a,
                                    const std::complex<float>& b) {
  const float re = a.real() * b.real() - a.imag() * b.imag();
  const float im = a.real() * b.imag() + a.imag() * b.real();
  if (__builtin_expect(std::isnan(re) && std::isnan(im), 0)) return a * b;
  return {re, im};
}

inline float Conjugated(float v) { return v; }
inline std::complex<float> Conjugated(const std::complex<float>& v) { return std::conj(v); }

// c[k] = lambda * c[k] + a * b[k] for k < n.
template <typename T>
inline void DecayAndAdd(float lambda, const T& a, const T* b, int n, T* c) {
  for (int k = 0; k < n; ++k) c[k] = lambda * c[k] + Multiply(a, b[k]);
}

// sum + a[0] * b[0] + a[1] * b[1] + ... + a[n - 1] * b[n - 1], added in that order.
template <typename T>
inline T AddDotProduct(T sum, const T* a, const T* b, int n) {
  for (int k = 0; k < n; ++k) sum += Multiply(a[k], b[k]);
  return sum;
}

// The same over conj(b[k]).
template <typename T>
inline T AddConjugateDotProduct(T sum, const T* a, const T* b, int n) {
  for (int k = 0; k < n; ++k) sum += Multiply(a[k], Conjugated(b[k]));
  return sum;
}

// Complex values two at a time, as (re, im, re, im) in one vector register (SSE,
// NEON; plain code where neither is there). Every lane computes what the scalar code
// computes, operation for operation, so the results are the same bits.
namespace complex_lanes {

typedef float Float4 __attribute__((vector_size(16)));
typedef int32_t Int4 __attribute__((vector_size(16)));

inline Float4 LoadPair(const std::complex<float>* p) {
  Float4 v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

inline void StorePair(Float4 v, std::complex<float>* p) {
  std::memcpy(static_cast<void*>(p), &v, sizeof(v));
}

// The lanes of |v| in the order given, as one shuffle instruction.
template <int A, int B, int C, int D>
inline Float4 Shuffle(Float4 v) {
#if defined(__clang__)
  return __builtin_shufflevector(v, v, A, B, C, D);
#else
  return __builtin_shuffle(v, Int4{A, B, C, D});
#endif
}

inline Float4 SwapParts(Float4 v) { return Shuffle<1, 0, 3, 2>(v); }

// Flipping the sign bit is what negation does, bit for bit.
inline Float4 NegateRealParts(Float4 v) {
  return (Float4)((Int4)v ^ Int4{INT32_MIN, 0, INT32_MIN, 0});
}

// Conjugation flips the sign bit of the imaginary parts, as std::conj does.
inline Float4 ConjugatePair(Float4 v) {
  return (Float4)((Int4)v ^ Int4{0, INT32_MIN, 0, INT32_MIN});
}

// The products a * b of two pairs by the plain formula. |a_re| holds a's real parts
// in both lanes of each value, |a_im| its imaginary parts with the real lanes' sign
// flipped: real lanes a.re * b.re + (-(a.im * b.im)), the same bits as
// a.re * b.re - a.im * b.im; imaginary lanes a.re * b.im + a.im * b.re.
inline Float4 PlainProducts(Float4 a_re, Float4 a_im, Float4 b) {
  return a_re * b + a_im * SwapParts(b);
}

// Spreads of one value for PlainProducts.
inline Float4 RealParts(const std::complex<float>& a) {
  return Float4{a.real(), a.real(), a.real(), a.real()};
}
inline Float4 ImaginaryParts(const std::complex<float>& a) {
  return Float4{-a.imag(), a.imag(), -a.imag(), a.imag()};
}
// The same for the two values of a pair.
inline Float4 RealParts(Float4 a) { return Shuffle<0, 0, 2, 2>(a); }
inline Float4 ImaginaryParts(Float4 a) { return NegateRealParts(Shuffle<1, 1, 3, 3>(a)); }

// True when every part of the |count| values is below 2^60 in magnitude (so neither
// NaN nor infinite). No product of two such values overflows, so the plain formula
// never gives NaN and is then exactly the language's complex product (which differs
// from it only where both of its parts are NaN).
inline bool AllModest(const std::complex<float>* v, int count) {
  const float limit = 1152921504606846976.0f;  // 2^60.
  const Float4 limits{limit, limit, limit, limit};
  const Int4 magnitude{INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX};
  Int4 modest{-1, -1, -1, -1};
  int k = 0;
  for (; k + 2 <= count; k += 2) {
    modest &= (Float4)((Int4)LoadPair(v + k) & magnitude) < limits;
  }
  bool all = (modest[0] & modest[1] & modest[2] & modest[3]) != 0;
  for (; k < count; ++k) {
    all = all && std::fabs(v[k].real()) < limit && std::fabs(v[k].imag()) < limit;
  }
  return all;
}

}  // namespace complex_lanes

}  // namespace lumo_audio_conch

#endif  // AUDIO_CONCH_ECHO_LAG_WINDOW_H_
