// Complex single-precision linear solves for the hotword cleaner: a Householder QR
// factorisation with column pivoting of a small square system, with its rank, and the
// solve built on it. The solver state is allocated once per cleaner (n × n at most);
// a solve allocates nothing. Any thread; a state is used by one caller at a time.
#ifndef SPEECH_MICRO_MATH_PORTABLE_COMPLEX_FLOAT_H_
#define SPEECH_MICRO_MATH_PORTABLE_COMPLEX_FLOAT_H_

#include <complex>
#include <cstdint>

#include "speech/micro/data/memory_arena.h"

namespace speech {
namespace micro {

struct LinearSolverState {
  int16_t n;
  std::complex<float>* matrix;  // n × n, column by column.
  std::complex<float>* work;    // n values.
  int32_t* permutation;         // n column indices.
  float* norms;                 // n column norms.
  int32_t rank;
};

// Null when |n| is below 1 or the arena is exhausted.
LinearSolverState* LinearSolverStateAlloc(int32_t n, LinearSolverState* state,
                                          MemoryArena* arena);
void LinearSolverStateReset(LinearSolverState* state);

// Solves a (column by column, n × n with n ≤ state->n) x = b. A column segment with
// norm below 1e-5 gets no reflection; the rank counts the diagonal entries above
// 1e-5 × |R[0][0]|. With rank q < n the leading q × q system is solved and the rest of
// x is zero; rank 0 gives zeros. Returns false, with |x| untouched, when back
// substitution meets a zero or non-finite diagonal or the result is not finite.
bool ComplexQrSolve(const std::complex<float>* a, const std::complex<float>* b, int32_t n,
                    LinearSolverState* state, std::complex<float>* x);

}  // namespace micro
}  // namespace speech

#endif  // SPEECH_MICRO_MATH_PORTABLE_COMPLEX_FLOAT_H_
