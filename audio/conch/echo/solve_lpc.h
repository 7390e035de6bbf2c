// Solvers of the normal (Wiener) equations behind the subband erasers' per-bin echo
// filters, for float (magnitude eraser) and complex float (complex eraser) data.
// Pure functions of their arguments, apart from the process-wide counters of their
// rate-limited WARNING lines; they run on the owning eraser's thread.
#ifndef AUDIO_CONCH_ECHO_SOLVE_LPC_H_
#define AUDIO_CONCH_ECHO_SOLVE_LPC_H_

#include <complex>
#include <memory>
#include <vector>

namespace lumo_audio_conch {

// Methods of SolveMultichannelLpc.
enum LpcSolverType {
  kColPivHouseholderQr = 0,
  kFullPivHouseholderQr = 1,
  kTruncatedEigenInverse = 2,
  kRegularizedEigenInverse = 3,
};

inline float Conjugate(float v) { return v; }
inline std::complex<float> Conjugate(const std::complex<float>& v) { return std::conj(v); }

inline void ConjugateInPlace(std::vector<float>* /*v*/) {}
inline void ConjugateInPlace(std::vector<std::complex<float>>* v) {
  for (auto& x : *v) x = std::conj(x);
}

// Solves R z_c = conj(x_c) for |count| right-hand sides, R being the Hermitian
// Toeplitz matrix of the autocorrelation |r| (its length is the order p >= 1), and
// stores z_c in (*z)[c] (resized to p). Orders 1 to 3 use closed forms and always
// succeed; higher orders use the Levinson-Durbin recursion, which returns false on a
// breakdown and leaves the lower-order solution reached so far (zeros above it).
template <typename T>
bool SolveLpc(const std::vector<T>* x, int count, const std::vector<T>& r,
              std::vector<T>* z);

// Matrices and decompositions of SolveMultichannelLpc kept from one call to the next,
// so that repeated solves of one size allocate next to nothing. One per thread of use.
template <typename T>
struct LpcSolveScratch;
template <typename T>
std::shared_ptr<LpcSolveScratch<T>> MakeLpcSolveScratch();

// Solves the block normal equations of the active reference channels (reference power
// above 1e-12 of the largest). |r| holds num_reference_channels^2 autocorrelation
// vectors (k * num_reference_channels + l), |p| the cross-correlation vectors of probe
// j and reference k (j * num_reference_channels + k), |coefficients| one vector per
// (probe j, reference k) at the same position, each of the order's length. Only the
// coefficients of active references are overwritten (with conjugated results); with
// no active reference, an unknown |solver_type| or a failed decomposition nothing
// changes. Without |scratch| it allocates its matrices per call.
template <typename T>
void SolveMultichannelLpc(const std::vector<std::vector<T>>& p,
                          const std::vector<std::vector<T>>& r,
                          int num_reference_channels, int num_probe_channels,
                          float regularization, int solver_type,
                          std::vector<std::vector<T>>* coefficients,
                          LpcSolveScratch<T>* scratch = nullptr);

// The same with every set of vectors stored one after the other, |order| values each.
template <typename T>
void SolveMultichannelLpc(const T* p, const T* r, int order, int num_reference_channels,
                          int num_probe_channels, float regularization, int solver_type,
                          T* coefficients, LpcSolveScratch<T>* scratch);

// Internal steps, exposed for tests.
template <typename T>
T ToeplitzDeterminant(const std::vector<T>& r);
template <typename T>
std::vector<T> ToeplitzAdjugate(const std::vector<T>& r);

}  // namespace lumo_audio_conch

#endif  // AUDIO_CONCH_ECHO_SOLVE_LPC_H_
