/*
 * Builds Hann windows: one function computes the points in place, the other allocates the vector
 * and has the first fill it.
 */
#include "audio/conch/common/window.h"

#include <cmath>

#include "base/logging.h"

namespace lumo_audio_conch {

void FillPeriodicHannWindow(std::vector<float>* window) {
  CHECK(!window->empty());
  constexpr double kTwoPi = 6.283185307179586;
  const double size = static_cast<double>(window->size());
  for (size_t n = 0; n < window->size(); ++n) {
    (*window)[n] = static_cast<float>(0.5 * (1.0 - std::cos(kTwoPi * n / size)));
  }
}

std::vector<float> MakePeriodicHannWindow(int size) {
  // Comes before the cast, which would turn a negative size into a huge one.
  CHECK(size > 0);
  std::vector<float> window(static_cast<size_t>(size));
  FillPeriodicHannWindow(&window);
  return window;
}

}  // namespace lumo_audio_conch
