// The 16-bit build of the hotword cleaner: the steps that differ from the float build.
// The public entry points (original_eraser.h) buffer the input, prime and hand out the
// output for both builds and call these for the build's own records and frames.
#ifndef SPEECH_MICRO_ECHO_CANCELLER_LEGACY_PORTABLE_FIXED_ORIGINAL_ERASER_H_
#define SPEECH_MICRO_ECHO_CANCELLER_LEGACY_PORTABLE_FIXED_ORIGINAL_ERASER_H_

#include <cstdint>

#include "speech/micro/data/memory_arena.h"
#include "speech/micro/echo_canceller_legacy/original_eraser.h"

namespace speech {
namespace micro {
namespace fixed_eraser {

// Refuses (a line on stderr, false) what the 16-bit build cannot run.
bool CheckOptions(const EraserOptions* options, int32_t frame_size);
// Fills the build's transforms, synthesis window and Q9 forgetting factors.
bool ConfigInit(const EraserOptions* options, EraserConfig* config, MemoryArena* arena);
bool StateAlloc(const EraserConfig* config, EraserState* state, MemoryArena* arena);
void StateReset(EraserState* state);
// One frame from the first frame_size samples of both input buffers; leaves the
// frame's time signal, windowed, added into the output accumulator.
void ProcessFrame(const EraserConfig* config, EraserState* state);
// Each bin's conj(R) × M as two floats, on the float build's scale.
void CopyCrossSpectra(const EraserState* state, float* out);

// Block floating point, exposed for tests.
BfpComplex BfpFromWide(int64_t re, int64_t im, int32_t exp);
BfpComplex BfpMultiply(BfpComplex a, BfpComplex b);
BfpComplex BfpAdd(BfpComplex a, BfpComplex b);
double BfpToDouble(int32_t mantissa, int32_t exp);

}  // namespace fixed_eraser
}  // namespace micro
}  // namespace speech

#endif  // SPEECH_MICRO_ECHO_CANCELLER_LEGACY_PORTABLE_FIXED_ORIGINAL_ERASER_H_
