/*
 * Fills a caller-provided buffer with a Hann window sampled at half-step offsets, which makes it
 * symmetric.
 */
#include "speech/micro/math/window.h"

#include <cmath>
#include <cstdint>

namespace speech {
namespace micro {

void ComputeHannWindow(int size, int type, void* out, int root) {
  if (size < 1) return;
  const float step = static_cast<float>(2.0 * M_PI / static_cast<double>(static_cast<float>(size)));
  for (int n = 0; n < size; ++n) {
    const float angle = static_cast<float>((n + 0.5) * static_cast<double>(step));
    float w = 0.5f - 0.5f * cosf(angle);
    if (root) w = sqrtf(w);
    if (type == kHannWindowFloat) {
      static_cast<float*>(out)[n] = w;
    } else if (type == kHannWindowInt16) {
      // Rounds to the nearest step of 1/4096, so a weight of 1 is stored as 4096.
      static_cast<int16_t*>(out)[n] = static_cast<int16_t>(floorf(w * 4096.0f + 0.5f));
    }
  }
}

}  // namespace micro
}  // namespace speech
