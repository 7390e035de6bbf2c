/*
 * Solves small dense complex systems by Householder QR with column pivoting, in buffers that
 * LinearSolverStateAlloc must have provided first. ComplexQrSolve copies a leading block of the
 * input into the state, Factorise reduces it in place and returns a rank, and back substitution
 * runs only when that rank equals the block size; otherwise a smaller block is copied afresh and
 * tried. A solve rewrites the buffer contents it reads, so nothing carries over from the previous
 * one.
 */
#include "speech/micro/math/portable/complex_float.h"

#include <cmath>
#include <cstring>

namespace speech {
namespace micro {
namespace {

using Complex = std::complex<float>;

// An absolute floor, whereas kRankTolerance is relative to the first diagonal entry. With
// |R[0][0]| = 2 the rank limit is 2e-5, so a diagonal of 1.5e-5 gets a reflection yet is not
// counted.
constexpr float kNegligibleNorm = 1e-5f;
constexpr float kRankTolerance = 1e-5f;

float SegmentNorm(const Complex* column, int32_t from, int32_t n) {
  float norm = 0.0f;
  // Accumulating through hypot avoids squares that could overflow or underflow in float.
  for (int32_t i = from; i < n; ++i) norm = std::hypot(norm, std::abs(column[i]));
  return norm;
}

// Factorises the n × n matrix in state->matrix in place (R above the diagonal, real
// diagonal), applying the same reflections to |rhs|; returns the rank.
int32_t Factorise(int32_t n, LinearSolverState* s, Complex* rhs) {
  Complex* m = s->matrix;
  for (int32_t j = 0; j < n; ++j) s->permutation[j] = j;
  for (int32_t k = 0; k < n; ++k) {
    // The next pivot: the largest remaining column norm, the first of equals.
    int32_t pivot = k;
    for (int32_t j = k; j < n; ++j) {
      s->norms[j] = SegmentNorm(m + j * n, k, n);
      if (s->norms[j] > s->norms[pivot]) pivot = j;
    }
    if (pivot != k) {
      // Whole columns move, including the finished rows of R above k, so that R keeps matching the
      // permutation.
      for (int32_t i = 0; i < n; ++i) std::swap(m[k * n + i], m[pivot * n + i]);
      std::swap(s->permutation[k], s->permutation[pivot]);
      std::swap(s->norms[k], s->norms[pivot]);
    }
    Complex* column = m + k * n;
    const float norm = s->norms[k];
    if (norm < kNegligibleNorm) {
      column[k] = 0.0f;
      continue;
    }
    // A reflection H = I - tau v v^H with v[k] = 1 and H^H x = beta e_k, beta real.
    const Complex alpha = column[k];
    // Beta takes the sign opposite to the real part of alpha, so alpha - beta cannot cancel. For
    // the column (3, 4), beta = -5, tau = 1.6 and v = (1, 0.5), which maps the column to (-5, 0).
    const float beta = alpha.real() >= 0.0f ? -norm : norm;
    const Complex tau = (Complex(beta) - alpha) / beta;
    const Complex scale = Complex(1.0f) / (alpha - beta);
    for (int32_t i = k + 1; i < n; ++i) column[i] *= scale;
    auto reflect = [&](Complex* y) {
      Complex dot = y[k];
      for (int32_t i = k + 1; i < n; ++i) dot += std::conj(column[i]) * y[i];
      const Complex f = std::conj(tau) * dot;
      y[k] -= f;
      for (int32_t i = k + 1; i < n; ++i) y[i] -= f * column[i];
    };
    for (int32_t j = k + 1; j < n; ++j) reflect(m + j * n);
    reflect(rhs);
    column[k] = beta;
    // These slots held v for the reflections above, so they are cleared last.
    for (int32_t i = k + 1; i < n; ++i) column[i] = 0.0f;
  }
  const float limit = kRankTolerance * std::fabs(m[0].real());
  int32_t rank = n;
  for (int32_t k = 0; k < n; ++k) {
    // A skipped column has a zero diagonal and drops out here even when the limit is itself zero.
    if (std::fabs(m[k * n + k].real()) <= limit) --rank;
  }
  return rank;
}

}  // namespace

LinearSolverState* LinearSolverStateAlloc(int32_t n, LinearSolverState* state,
                                          MemoryArena* arena) {
  // The upper bound matches the fixed y[256] in ComplexQrSolve.
  if (n < 1 || n > 256) return nullptr;
  if (!state) {
    state = static_cast<LinearSolverState*>(
        MemoryArena::Allocate(arena, 16, sizeof(LinearSolverState), 1));
  }
  if (!state) return nullptr;
  const uint32_t un = static_cast<uint32_t>(n);
  state->n = static_cast<int16_t>(n);
  state->matrix = static_cast<Complex*>(MemoryArena::Allocate(arena, 16, un * un * sizeof(Complex), 1));
  state->work = static_cast<Complex*>(MemoryArena::Allocate(arena, 16, un * sizeof(Complex), 1));
  state->permutation = static_cast<int32_t*>(MemoryArena::Allocate(arena, 16, un * 4, 1));
  state->norms = static_cast<float*>(MemoryArena::Allocate(arena, 16, un * 4, 1));
  if (!state->matrix || !state->work || !state->permutation || !state->norms) return nullptr;
  LinearSolverStateReset(state);
  return state;
}

void LinearSolverStateReset(LinearSolverState* state) {
  const size_t n = static_cast<size_t>(state->n);
  memset(static_cast<void*>(state->matrix), 0, n * n * sizeof(Complex));
  memset(static_cast<void*>(state->work), 0, n * sizeof(Complex));
  memset(state->permutation, 0, n * 4);
  memset(state->norms, 0, n * 4);
  state->rank = 0;
}

bool ComplexQrSolve(const Complex* a, const Complex* b, int32_t n, LinearSolverState* s,
                    Complex* x) {
  if (n < 1 || n > s->n) return false;
  for (int32_t q = n; q >= 1;) {
    // The leading q × q system of a.
    for (int32_t j = 0; j < q; ++j) {
      // The copy is packed with stride q, as Factorise expects, while a keeps stride n.
      for (int32_t i = 0; i < q; ++i) s->matrix[j * q + i] = a[j * n + i];
      s->work[j] = b[j];
    }
    const int32_t rank = Factorise(q, s, s->work);
    s->rank = rank;
    if (rank == q) {
      // Back substitution on R y = Q^H b, then x = P y.
      Complex y[256];
      for (int32_t k = q - 1; k >= 0; --k) {
        Complex sum = s->work[k];
        for (int32_t j = k + 1; j < q; ++j) sum -= s->matrix[j * q + k] * y[j];
        const float d = s->matrix[k * q + k].real();
        // A NaN diagonal fails the comparison in the rank count and so passes as full rank; it is
        // caught here, before x is written.
        if (d == 0.0f || !std::isfinite(d)) return false;
        y[k] = sum / d;
        if (!std::isfinite(y[k].real()) || !std::isfinite(y[k].imag())) return false;
      }
      for (int32_t i = 0; i < n; ++i) x[i] = 0.0f;
      for (int32_t k = 0; k < q; ++k) x[s->permutation[k]] = y[k];
      return true;
    }
    q = rank;
  }
  for (int32_t i = 0; i < n; ++i) x[i] = 0.0f;
  s->rank = 0;
  return true;
}

}  // namespace micro
}  // namespace speech
