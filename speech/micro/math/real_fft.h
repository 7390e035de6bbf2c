// Real-input FFTs with all memory taken from a memory arena: a 16-bit fixed-point build
// written here and a float build over Debian's KISS FFT (kiss_fftr). A configuration
// (the size) is a separate record so that several states can be made for one size.
//
// Scaling: the 16-bit forward transform yields X[k]/N and forward then inverse yields
// x/N (every stage is scaled by 1/radix with rounding); the float build does not scale,
// so forward then inverse yields N·x. The 16-bit build takes powers of two from 2 up;
// the float build any even size. Odd sizes print "Real FFT optimization must be even.\n"
// and the state allocation returns null; a 16-bit size that is even but not a power of
// two prints "Real FFT size must be a power of two.\n" and also returns null.
//
// Alloc/Init functions return the record (the given one or one from the arena) or null.
// Forward and inverse transforms allocate nothing. One user of a state at a time.
#ifndef SPEECH_MICRO_MATH_REAL_FFT_H_
#define SPEECH_MICRO_MATH_REAL_FFT_H_

#include <cstdint>

#include "speech/micro/data/memory_arena.h"

namespace speech {
namespace micro {

struct Int16Complex {
  int16_t real;
  int16_t imag;
};

struct FloatComplex {
  float real;
  float imag;
};

struct Int16RealFftConfig {
  int32_t fft_size;
};
using Int16RealFftInverseConfig = Int16RealFftConfig;

struct Int16RealFftState {
  int32_t fft_size;
  int16_t* input;          // fft_size samples.
  int32_t num_bins;        // fft_size / 2 + 1.
  Int16Complex* output;    // num_bins bins.
  int32_t memory_length;   // In int16 units; 0 when the size is not supported.
  void* memory;            // Twiddles and work space of the transform.
};

struct Int16RealFftInverseState {
  int32_t num_bins;
  Int16Complex* input;
  int32_t fft_size;
  int16_t* output;
  int32_t memory_length;
  void* memory;
};

struct FloatRealFftConfig {
  int32_t fft_size;
};
using FloatRealFftInverseConfig = FloatRealFftConfig;

struct FloatRealFftState {
  int32_t fft_size;
  float* input;
  int32_t num_bins;
  FloatComplex* output;
  int32_t memory_length;  // In 4-byte units.
  void* memory;           // The kiss_fftr configuration.
};

struct FloatRealFftInverseState {
  int32_t num_bins;
  FloatComplex* input;
  int32_t fft_size;
  float* output;
  int32_t memory_length;
  void* memory;
};

Int16RealFftConfig* Int16RealFftConfigInit(int32_t fft_size, Int16RealFftConfig* config,
                                           MemoryArena* arena);
Int16RealFftState* Int16RealFftStateAlloc(const Int16RealFftConfig* config,
                                          Int16RealFftState* state, MemoryArena* arena);
void Int16RealFftForward(const Int16RealFftConfig* config, Int16RealFftState* state);
void Int16RealFftStateReset(Int16RealFftState* state);
Int16RealFftInverseConfig* Int16RealFftInverseConfigInit(int32_t fft_size,
                                                         Int16RealFftInverseConfig* config,
                                                         MemoryArena* arena);
Int16RealFftInverseState* Int16RealFftInverseStateAlloc(const Int16RealFftInverseConfig* config,
                                                        Int16RealFftInverseState* state,
                                                        MemoryArena* arena);
void Int16RealFftInverse(const Int16RealFftInverseConfig* config, Int16RealFftInverseState* state);
void Int16RealFftInverseStateReset(Int16RealFftInverseState* state);

FloatRealFftConfig* FloatRealFftConfigInit(int32_t fft_size, FloatRealFftConfig* config,
                                           MemoryArena* arena);
FloatRealFftState* FloatRealFftStateAlloc(const FloatRealFftConfig* config,
                                          FloatRealFftState* state, MemoryArena* arena);
void FloatRealFftForward(const FloatRealFftConfig* config, FloatRealFftState* state);
void FloatRealFftStateReset(FloatRealFftState* state);
FloatRealFftInverseConfig* FloatRealFftInverseConfigInit(int32_t fft_size,
                                                         FloatRealFftInverseConfig* config,
                                                         MemoryArena* arena);
FloatRealFftInverseState* FloatRealFftInverseStateAlloc(const FloatRealFftInverseConfig* config,
                                                        FloatRealFftInverseState* state,
                                                        MemoryArena* arena);
void FloatRealFftInverse(const FloatRealFftInverseConfig* config, FloatRealFftInverseState* state);
void FloatRealFftInverseStateReset(FloatRealFftInverseState* state);

}  // namespace micro
}  // namespace speech

#endif  // SPEECH_MICRO_MATH_REAL_FFT_H_
