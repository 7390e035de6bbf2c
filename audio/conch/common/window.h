// Window shapes shared by the echo canceller's analysis and synthesis stages.
#ifndef AUDIO_CONCH_COMMON_WINDOW_H_
#define AUDIO_CONCH_COMMON_WINDOW_H_

#include <vector>

namespace lumo_audio_conch {

// Fills the whole of |window| (which must not be empty) with the periodic Hann window
// 0.5 * (1 - cos(2*pi*n / N)), N being the window's length, computed in double.
void FillPeriodicHannWindow(std::vector<float>* window);

// A periodic Hann window of |size| (> 0) points.
std::vector<float> MakePeriodicHannWindow(int size);

}  // namespace lumo_audio_conch

#endif  // AUDIO_CONCH_COMMON_WINDOW_H_
