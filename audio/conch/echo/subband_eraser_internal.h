// Helpers shared by the subband eraser implementations.
#ifndef AUDIO_CONCH_ECHO_SUBBAND_ERASER_INTERNAL_H_
#define AUDIO_CONCH_ECHO_SUBBAND_ERASER_INTERNAL_H_

#include <cmath>
#include <complex>
#include <vector>

namespace lumo_audio_conch {
namespace internal {

inline bool IsFinite(float v) { return std::isfinite(v); }
inline bool IsFinite(const std::complex<float>& v) {
  return std::isfinite(v.real()) && std::isfinite(v.imag());
}

template <typename T>
bool AllFinite(const std::vector<T>& v) {
  for (const T& x : v) {
    if (!IsFinite(x)) return false;
  }
  return true;
}

// |X|^2, infinite when either part is.
inline float Power(const std::complex<float>& x) {
  if (std::isinf(x.real()) || std::isinf(x.imag())) return INFINITY;
  return x.real() * x.real() + x.imag() * x.imag();
}

}  // namespace internal
}  // namespace lumo_audio_conch

#endif  // AUDIO_CONCH_ECHO_SUBBAND_ERASER_INTERNAL_H_
