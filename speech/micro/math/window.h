// The Hann window of the frontend, as float or as Q12 int16. Any thread.
#ifndef SPEECH_MICRO_MATH_WINDOW_H_
#define SPEECH_MICRO_MATH_WINDOW_H_

namespace speech {
namespace micro {

enum HannWindowType { kHannWindowFloat = 0, kHannWindowInt16 = 1 };

// Writes |size| values (float for type 0, Q12 int16 for type 1; nothing for another
// type or a size below 1) of w(n) = 0.5 − 0.5 cos(2π (n + 0.5) / size), square-rooted
// when |root| is nonzero.
void ComputeHannWindow(int size, int type, void* out, int root);

}  // namespace micro
}  // namespace speech

#endif  // SPEECH_MICRO_MATH_WINDOW_H_
