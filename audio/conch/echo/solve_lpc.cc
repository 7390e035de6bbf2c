/*
 * Computes linear prediction coefficients from autocorrelations and cross-correlations, for float
 * and complex values. With one reference, SolveLpc uses closed forms up to order 3 and the
 * Levinson-Durbin recursion above that, sharing one autocorrelation among all channels. With
 * several references, SolveMultichannelLpc drops the near-silent ones, builds one block Toeplitz
 * system from the rest and solves it by pivoted QR or an eigenvalue inverse. Cross-correlations
 * are conjugated on the way in, and the multichannel path conjugates its result again.
 * Coefficients of dropped references, and all of them when no solution is found, keep the caller's
 * values.
 */
#include "audio/conch/echo/solve_lpc.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include <Eigen/Dense>
#include <Eigen/Eigenvalues>

#include "base/logging.h"
#include "shared/utils/log_helpers.h"

namespace lumo_audio_conch {

template <typename T>
using Matrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;

// Working storage that a caller can keep between solves, so that systems of unchanged size reuse
// the matrices' memory. Each solve overwrites it, so two solves must not use one scratch at the
// same time.
template <typename T>
struct LpcSolveScratch {
  // Zero-lag autocorrelation of each reference, indexed by its original channel number.
  std::vector<float> power;
  // Original numbers of the references kept, in ascending order. Position i here is block i of the
  // matrices, which is how results find their way back to the right channel.
  std::vector<int> active;
  Matrix<T> a;
  Matrix<T> b;
  // One column per probe channel, one block of order rows per active reference.
  Matrix<T> x;
  // Both decompositions keep their threshold between solves, so each use has to set it anew.
  Eigen::ColPivHouseholderQR<Matrix<T>> column_pivoting;
  Eigen::FullPivHouseholderQR<Matrix<T>> full_pivoting;
};

namespace {

// The counters passed with this are static locals of templates, so the float and complex versions
// count their messages separately.
constexpr unsigned kLogEveryN = 100;

// Overloads that let one template serve real and complex values. Norm is the squared magnitude,
// not the magnitude.
inline float Real(float v) { return v; }
inline float Real(const std::complex<float>& v) { return v.real(); }
inline float Norm(float v) { return v * v; }
inline float Norm(const std::complex<float>& v) { return std::norm(v); }

// One test on the squared magnitude covers both parts of a complex value. It also rejects finite
// values whose square overflows, from about 1.8e19 upwards.
template <typename T>
bool AllFinite(const T& v) {
  return std::isfinite(Norm(v));
}

// Forward and backward vectors of the Levinson-Durbin recursion: R f = e_first and
// R b = e_last at every stage.
template <typename T>
bool UpdateBackwardVector(int m, const T& eps, const std::vector<T>& f, std::vector<T>* b) {
  // The new backward vector is the old one shifted down by a tap, minus eps times the forward
  // vector, divided by s. As |eps| nears 1, s goes to 0 and the matrix of the next order becomes
  // singular. The test comes before any write, so b still holds the smaller order on failure.
  const float s = 1.0f - Norm(eps);
  if (std::fabs(s) < 1e-8f) {
    static unsigned scale_counter = 0;
    if (vocari::ShouldLogEveryN(&scale_counter, kLogEveryN)) {
      LOG(WARNING) << "Can not update backward vector. Scale is 1/" << s;
    }
    static unsigned failed_counter = 0;
    if (vocari::ShouldLogEveryN(&failed_counter, kLogEveryN)) {
      LOG(WARNING) << "Levinson-Durbin failed at iteration " << m;
    }
    return false;
  }
  const float inv_s = 1.0f / s;
  std::vector<T>& bv = *b;
  // The update works in place from the top index down, because each bv[k] needs the old bv[k - 1].
  // Going upwards would read values already replaced.
  bv[m] = bv[m - 1] * inv_s;
  for (int k = m - 1; k >= 1; --k) bv[k] = (bv[k - 1] - eps * f[k]) * inv_s;
  bv[0] = -(eps * inv_s) * f[0];
  return true;
}

// Extends the order-m solutions of every channel by one tap. A non-finite solution
// error would put NaN into the coefficients for good, so it ends the recursion like
// the other breakdowns and the order-m solutions stay.
template <typename T>
bool UpdateSolutions(int m, const std::vector<T>& r, const std::vector<T>& b,
                     const std::vector<std::vector<T>>& y, int count, std::vector<T>* z) {
  // Every channel is checked before any is changed. A single pass could fail on a later channel
  // with earlier ones already extended, leaving solutions of different orders.
  for (int c = 0; c < count; ++c) {
    T err = y[c][m];
    for (int i = 0; i < m; ++i) err -= z[c][i] * Conjugate(r[m - i]);
    if (!AllFinite(err)) {
      static unsigned counter = 0;
      if (vocari::ShouldLogEveryN(&counter, kLogEveryN)) {
        LOG(WARNING) << "Can not compute new set of solutions.";
      }
      return false;
    }
  }
  for (int c = 0; c < count; ++c) {
    // Recomputed from the still unchanged z[c]; the error is what equation m lacks when the new
    // tap is zero.
    T err = y[c][m];
    for (int i = 0; i < m; ++i) err -= z[c][i] * Conjugate(r[m - i]);
    // The matrix times b is zero except for a 1 in the last row, so adding err * b repairs
    // equation m and leaves the earlier equations satisfied.
    for (int i = 0; i < m; ++i) z[c][i] += err * b[i];
    z[c][m] = err * b[m];
  }
  return true;
}

// Solves R z = y for a Hermitian Toeplitz R given by its first row r, in order-squared steps per
// channel. Here r[0] must not be zero, as the first stage divides by it. When a later stage fails,
// z keeps the solution of the last complete order, with zeros in the remaining taps up to the full
// length.
template <typename T>
bool LevinsonDurbin(const std::vector<T>& r, const std::vector<std::vector<T>>& y,
                    int count, std::vector<T>* z) {
  const int p = static_cast<int>(r.size());
  std::vector<T> f(p, T());
  std::vector<T> b(p, T());
  f[0] = b[0] = T(1.0f) / r[0];
  for (int c = 0; c < count; ++c) {
    z[c].assign(p, T());
    z[c][0] = y[c][0] * b[0];
  }
  // With r = {2, 1, ...} and y = {4, 5, ...}, z starts as 2 and b as 0.5. At m = 1, eps is 0.5 and
  // s is 0.75, so b becomes {-1/3, 2/3}. The error is 5 - 2 * 1 = 3 and z becomes {1, 2}, which
  // satisfies both equations.
  for (int m = 1; m < p; ++m) {
    // The value that the first row gives for b shifted down by one tap. It should be zero, and the
    // update removes it with the forward vector.
    T eps = T();
    for (int k = 0; k < m; ++k) eps += r[k + 1] * b[k];
    if (!AllFinite(eps)) {
      static unsigned counter = 0;
      if (vocari::ShouldLogEveryN(&counter, kLogEveryN)) {
        LOG(WARNING) << "Cannot compute backward-error at iteration " << m;
      }
      return false;
    }
    // The order matters: b is extended from the old f, then f is derived from the new b, and the
    // solutions need the new b.
    if (!UpdateBackwardVector(m, eps, f, &b)) return false;
    // For a Hermitian Toeplitz matrix the forward vector is the backward one reversed and
    // conjugated, so no second recursion is needed.
    for (int k = 0; k <= m; ++k) f[k] = Conjugate(b[m - k]);
    if (!UpdateSolutions(m, r, b, y, count, z)) return false;
  }
  return true;
}

template <typename T>
void LogOrder3(const std::vector<T>& r, const T& y0, const T& y1, const T& y2,
               const std::vector<T>& z) {
  if (!VLOG_IS_ON(2)) return;
  VLOG(2) << "auto-corr = " << r[0] << ", " << r[1] << ", " << r[2];
  VLOG(2) << "cross-corr-conj = " << y0 << ", " << y1 << ", " << y2;
  VLOG(2) << "coefficients = " << z[0] << ", " << z[1] << ", " << z[2];
}


// A set of correlation vectors, one vector per index, stored either way.
template <typename T>
struct Vectors {
  // When nested is set it is used and flat is ignored. Otherwise flat holds the vectors back to
  // back, order values each, so that index 2 at order 4 starts at value 8.
  const std::vector<std::vector<T>>* nested;
  const T* flat;
  int order;

  const T* operator()(int index) const {
    return nested ? (*nested)[index].data() : flat + index * order;
  }
};

// Reference k's autocorrelation at r(k * num_reference_channels + k).
template <typename T>
void SelectActiveReferenceChannels(const Vectors<T>& r, int num_reference_channels,
                                   std::vector<float>* power, std::vector<int>* active) {
  float max_power = 0.0f;
  power->resize(num_reference_channels);
  for (int k = 0; k < num_reference_channels; ++k) {
    (*power)[k] = Real(r(k * num_reference_channels + k)[0]);
    max_power = std::max(max_power, (*power)[k]);
  }
  // The list is reused scratch and still holds the last solve's channels.
  active->clear();
  for (int k = 0; k < num_reference_channels; ++k) {
    // A nearly silent reference would add rows close to zero and make the system singular. With a
    // largest power of 1e6 the limit is 1e-6. The strict comparison also drops everything when all
    // powers are zero, and a NaN power fails it as well.
    if ((*power)[k] > 1e-12f * max_power) active->push_back(k);
  }
}

// The Toeplitz block of |first| above and on the diagonal and of conj(|second|) below.
template <typename T, typename Block>
void FillToeplitzBlock(const T* first, const T* second, int order, Block block) {
  for (int m = 0; m < order; ++m) {
    for (int n = 0; n < order; ++n) {
      // At order 2 the rows are {first[0], first[1]} and {conj(second[1]), first[0]}; second[0] is
      // not read. The block is passed by value but is a view, so the writes reach the large
      // matrix.
      block(m, n) = n >= m ? first[n - m] : Conjugate(second[m - n]);
    }
  }
}

// |p| and |r| map a vector's index to its first value.
template <typename T>
void BuildBlockNormalEquations(const Vectors<T>& p, const Vectors<T>& r,
                               int num_reference_channels, int num_probe_channels,
                               const std::vector<int>& active, int order, Matrix<T>* a,
                               Matrix<T>* b) {
  const int k_count = static_cast<int>(active.size());
  const int n = num_reference_channels;
  a->resize(k_count * order, k_count * order);
  b->resize(k_count * order, num_probe_channels);
  // Only blocks on and above the diagonal are built from correlations. The lower ones are copied
  // as adjoints, so the matrix is Hermitian across blocks without rounding differences.
  for (int i = 0; i < k_count; ++i) {
    for (int j = i; j < k_count; ++j) {
      // Correlations are looked up by original channel number, blocks by position in the active
      // list. With three references and active = {0, 2}, block (0, 1) comes from vectors 2 and 6.
      FillToeplitzBlock(r(active[i] * n + active[j]), r(active[j] * n + active[i]), order,
                        a->block(i * order, j * order, order, order));
      if (j > i) {
        a->block(j * order, i * order, order, order) =
            a->block(i * order, j * order, order, order).adjoint();
      }
    }
  }
  // The right-hand side has one column per probe, so all probes share one decomposition of the
  // matrix.
  for (int k = 0; k < k_count; ++k) {
    for (int l = 0; l < order; ++l) {
      for (int j = 0; j < num_probe_channels; ++j) {
        (*b)(k * order + l, j) = Conjugate(p(j * n + active[k])[l]);
      }
    }
  }
}

template <typename T>
std::string MatrixText(const Matrix<T>& m) {
  std::ostringstream out;
  out << m;
  return out.str();
}

// Eigen-decomposition of the Hermitian |a|: eigenvalues clamped at 0 and the
// eigenvector matrix. False when the solver reports no success.
bool DecomposeHermitian(const Matrix<std::complex<float>>& a, Eigen::VectorXf* lambda,
                        Matrix<std::complex<float>>* v) {
  // A general solver that gives no ordered eigenvalues; the code after it treats each eigenvalue
  // by itself and does not rely on an order.
  Eigen::ComplexEigenSolver<Matrix<std::complex<float>>> solver(a, true);
  if (solver.info() != Eigen::Success) return false;
  *lambda = solver.eigenvalues().real().cwiseMax(0.0f);
  *v = solver.eigenvectors();
  return true;
}

// Eigen returns complex results even for a real matrix. The matrix built here is symmetric, whose
// eigenvalues are real, so the real parts hold the decomposition.
bool DecomposeHermitian(const Matrix<float>& a, Eigen::VectorXf* lambda, Matrix<float>* v) {
  Eigen::EigenSolver<Matrix<float>> solver(a, true);
  if (solver.info() != Eigen::Success) return false;
  *lambda = solver.eigenvalues().real().cwiseMax(0.0f);
  *v = solver.eigenvectors().real();
  return true;
}

// Turns each eigenvalue into the factor used in place of its reciprocal. With tau = 1, eigenvalues
// 10 and 0.5 give 0.1 and 0 when truncated, but 10 / 101, about 0.099, and 0.5 / 1.25 = 0.4 when
// regularized.
Eigen::VectorXf InvertEigenvalues(const Eigen::VectorXf& lambda, float tau, int type) {
  Eigen::VectorXf g(lambda.size());
  for (int i = 0; i < lambda.size(); ++i) {
    const float l = lambda[i];
    if (type == kTruncatedEigenInverse) {
      // The strict comparison also keeps an eigenvalue of 0 from being inverted when tau is 0.
      g[i] = l > tau ? 1.0f / l : 0.0f;
    } else if (type == kRegularizedEigenInverse) {
      // A zero eigenvalue with no regularisation would give 0/0.
      const float denominator = tau * tau + l * l;
      g[i] = denominator == 0.0f ? 0.0f : l / denominator;
    } else {
      // SolveBlockSystem passes just the two types above; a new inverse type has to be added in
      // both places.
      LOG(FATAL) << "Unknown eigenvalue inverse type " << type;
    }
  }
  if (VLOG_IS_ON(2)) {
    VLOG(2) << "eigvals " << lambda.transpose();
    VLOG(2) << "eigvals_inv " << g.transpose();
  }
  return g;
}

// Builds the solution as V g V^H b. The adjoint can stand in for the inverse of V because
// eigenvectors of a Hermitian matrix can be chosen orthonormal. On failure the solution is not
// touched.
template <typename T>
bool SolveByEigenDecomposition(const Matrix<T>& a, const Matrix<T>& b, float x, int type,
                               Matrix<T>* solution) {
  Eigen::VectorXf lambda;
  Matrix<T> v;
  if (!DecomposeHermitian(a, &lambda, &v)) {
    VLOG(1) << "Eigenvalue decomposition not successful.";
    return false;
  }
  // The limit is relative to the largest eigenvalue, so x does not depend on signal level: x =
  // 0.01 and a largest eigenvalue of 200 give tau = 2. The size test avoids maxCoeff on an empty
  // vector, which Eigen does not allow.
  const float tau = lambda.size() ? x * lambda.maxCoeff() : 0.0f;
  const Eigen::VectorXf g = InvertEigenvalues(lambda, tau, type);
  *solution = v * g.cast<T>().asDiagonal() * (v.adjoint() * b);
  return true;
}

// The meaning of x depends on the solver: it sets the pivot threshold for the QR types and a
// fraction of the largest eigenvalue for the eigenvalue inverses.
template <typename T>
bool SolveBlockSystem(const Matrix<T>& a, const Matrix<T>& b, float x, int solver_type,
                      LpcSolveScratch<T>* scratch, Matrix<T>* solution) {
  const bool qr = solver_type == kColPivHouseholderQr || solver_type == kFullPivHouseholderQr;
  if (qr) {
    // From x = 1 upwards the threshold counts in units of rows times float epsilon: x = 10 with 8
    // rows gives about 9.5e-6. Eigen's rank test compares each pivot with this threshold times the
    // largest pivot.
    float threshold = 0.0f;
    if (x > 0.0f) {
      threshold = x < 1.0f ? x * b.cwiseAbs().maxCoeff()
                           : x * static_cast<float>(a.rows()) * 1.1920929e-07f;
    }
    // Full pivoting is used only with a positive x; otherwise that type takes the column-pivoting
    // branch with Eigen's own threshold.
    if (solver_type == kFullPivHouseholderQr && x > 0.0f) {
      auto& decomposition = scratch->full_pivoting;
      decomposition.compute(a);
      decomposition.setThreshold(threshold);
      *solution = decomposition.solve(b);
    } else {
      auto& decomposition = scratch->column_pivoting;
      decomposition.compute(a);
      if (x > 0.0f) {
        decomposition.setThreshold(threshold);
      } else {
        // The decomposition object outlives this call, so a threshold prescribed by an earlier
        // solve would stay in force without this reset.
        decomposition.setThreshold(Eigen::Default);
      }
      *solution = decomposition.solve(b);
    }
    return true;
  }
  if (solver_type == kTruncatedEigenInverse || solver_type == kRegularizedEigenInverse) {
    return SolveByEigenDecomposition(a, b, x, solver_type, solution);
  }
  // An unknown solver type leaves the solution unwritten, and the caller then keeps its old
  // coefficients.
  return false;
}

// |p| and |r| map a vector's index to its first value, |coefficients| to its first
// value to write.
template <typename T, typename Outputs>
void SolveBlockNormalEquations(const Vectors<T>& p, const Vectors<T>& r, int order,
                               int num_reference_channels, int num_probe_channels,
                               float regularization, int solver_type,
                               const Outputs& coefficients, LpcSolveScratch<T>* scratch) {
  std::vector<int>& active = scratch->active;
  SelectActiveReferenceChannels(r, num_reference_channels, &scratch->power, &active);
  // With all references silent there is nothing to solve, and the coefficients stay as they were.
  if (active.empty()) return;
  Matrix<T>& a = scratch->a;
  Matrix<T>& b = scratch->b;
  Matrix<T>& x = scratch->x;
  BuildBlockNormalEquations(p, r, num_reference_channels, num_probe_channels, active,
                               order, &a, &b);
  const bool solved = SolveBlockSystem(a, b, regularization, solver_type, scratch, &x);
  if (VLOG_IS_ON(2)) {
    VLOG(2) << "\nA = \n" << MatrixText(a);
    VLOG(2) << "\nb = \n" << MatrixText(b);
    if (solved) VLOG(2) << "\nx = \n" << MatrixText(x);
  }
  if (!solved) return;
  for (int j = 0; j < num_probe_channels; ++j) {
    for (size_t k = 0; k < active.size(); ++k) {
      // Maps the compact block back to the original channel. With two references of which only
      // number 1 is active, block 0 of probe 1 goes to vector 1 * 2 + 1 = 3, while vector 2 is
      // left alone.
      T* coefficient = coefficients(j * num_reference_channels + active[k]);
      for (int l = 0; l < order; ++l) {
        // The system was set up with conjugated cross-correlations, so its solution is the
        // conjugate of the coefficients wanted.
        coefficient[l] = Conjugate(x(static_cast<int>(k) * order + l, j));
      }
    }
  }
}

}  // namespace

// Determinant of the Hermitian Toeplitz matrix with first row r, for orders 1 to 3. The diagonal
// is taken as real. For r = {2, 1, 0} it is 2 * 4 + 2 * (1 * -2) = 4.
template <typename T>
T ToeplitzDeterminant(const std::vector<T>& r) {
  const float r0 = Real(r[0]);
  switch (r.size()) {
    case 1:
      return T(r0);
    case 2:
      return T(r0 * r0 - Norm(r[1]));
    case 3:
      return T(r0 * (r0 * r0 - Norm(r[2])) +
               2.0f * Real(r[1] * (r[1] * Conjugate(r[2]) - r0 * Conjugate(r[1]))));
    default:
      LOG(FATAL) << "not implemented for orders > 3.";
      return T();
  }
}

// Returns just the entries that symmetry does not supply: the first row and, at order 3, the
// middle element as fourth value. For r = {2, 1, 0} that is {3, -2, 1, 4}. Dividing by the
// determinant gives the inverse.
template <typename T>
std::vector<T> ToeplitzAdjugate(const std::vector<T>& r) {
  const T r0 = T(Real(r[0]));
  switch (r.size()) {
    case 1:
      return {T(1.0f)};
    case 2:
      return {r0, -r[1]};
    case 3:
      return {T(Real(r0 * r0) - Norm(r[1])), Conjugate(r[1]) * r[2] - r0 * r[1],
              r[1] * r[1] - r0 * r[2], T(Real(r0 * r0) - Norm(r[2]))};
    default:
      LOG(FATAL) << "not implemented for orders > 3.";
      return {};
  }
}

// Solves for count channels that share the autocorrelation r; x and z point to count vectors each,
// and each x needs at least as many values as r. False means that the recursion stopped early, in
// which case z still holds a lower-order solution padded with zeros.
template <typename T>
bool SolveLpc(const std::vector<T>* x, int count, const std::vector<T>& r,
              std::vector<T>* z) {
  const int p = static_cast<int>(r.size());
  CHECK_GE(p, 1);
  // The closed forms keep everything on the stack, so they allocate nothing once the
  // outputs have their size.
  if (p == 1) {
    const T inverse = T(1.0f) / r[0];
    for (int c = 0; c < count; ++c) {
      z[c].resize(1);
      z[c][0] = Conjugate(x[c][0]) * inverse;
    }
    return true;
  }
  if (p <= 3) {
    const T det = ToeplitzDeterminant(r);
    // A determinant of exactly zero, as for r = {1, 1}, gets a large finite factor, so the
    // division does not produce infinity.
    const T g = det == T() ? T(1e8f) : T(1.0f) / det;
    const float r0 = Real(r[0]);
    if (p == 2) {
      for (int c = 0; c < count; ++c) {
        const T y0 = Conjugate(x[c][0]);
        const T y1 = Conjugate(x[c][1]);
        z[c].resize(2);
        // The inverse's rows written out. With r = {2, 1} and y = {4, 5} the determinant is 3 and
        // the result is (8 - 5) / 3 = 1 and (-4 + 10) / 3 = 2.
        z[c][0] = g * (r0 * y0 - r[1] * y1);
        z[c][1] = g * (-Conjugate(r[1]) * y0 + r0 * y1);
      }
      return true;
    }
    // Same values as ToeplitzAdjugate, without its vector.
    const T adj[4] = {T(r0 * r0 - Norm(r[1])), Conjugate(r[1]) * r[2] - r0 * r[1],
                      r[1] * r[1] - r0 * r[2], T(r0 * r0 - Norm(r[2]))};
    // The four values fill all nine places: the last row is the first one reversed and conjugated,
    // and the middle row is conj(adj[1]), adj[3], adj[1].
    for (int c = 0; c < count; ++c) {
      const T y0 = Conjugate(x[c][0]);
      const T y1 = Conjugate(x[c][1]);
      const T y2 = Conjugate(x[c][2]);
      z[c].resize(3);
      z[c][0] = g * (adj[0] * y0 + adj[1] * y1 + adj[2] * y2);
      z[c][1] = g * (Conjugate(adj[1]) * y0 + adj[3] * y1 + adj[1] * y2);
      z[c][2] = g * (Conjugate(adj[2]) * y0 + Conjugate(adj[1]) * y1 + adj[0] * y2);
      LogOrder3(r, y0, y1, y2, z[c]);
    }
    return true;
  }
  // The recursion reads the conjugated values repeatedly, at every order, so they are stored once
  // per channel.
  std::vector<std::vector<T>> y(count);
  for (int c = 0; c < count; ++c) {
    y[c].resize(p);
    for (int i = 0; i < p; ++i) y[c][i] = Conjugate(x[c][i]);
  }
  if (!LevinsonDurbin(r, y, count, z)) {
    static unsigned counter = 0;
    if (vocari::ShouldLogEveryN(&counter, kLogEveryN)) {
      LOG(WARNING) << "Levinson-Durbin aborted prematurely, falling back to a lower "
                      "order LPC";
    }
    return false;
  }
  return true;
}

// The structure is defined in this source. A shared_ptr records how to destroy it here, so holders
// can release it without seeing the definition.
template <typename T>
std::shared_ptr<LpcSolveScratch<T>> MakeLpcSolveScratch() {
  return std::make_shared<LpcSolveScratch<T>>();
}

// Takes p at probe * references + reference and r at row * references + column. Without a scratch
// the call works on a local one and allocates its matrices anew.
template <typename T>
void SolveMultichannelLpc(const std::vector<std::vector<T>>& p,
                          const std::vector<std::vector<T>>& r,
                          int num_reference_channels, int num_probe_channels,
                          float regularization, int solver_type,
                          std::vector<std::vector<T>>* coefficients,
                          LpcSolveScratch<T>* scratch) {
  LpcSolveScratch<T> local;
  if (scratch == nullptr) scratch = &local;
  // The order comes from the first autocorrelation vector, so r must not be empty and the other
  // vectors need at least that length.
  const int order = static_cast<int>(r[0].size());
  // Only the coefficients that are written take the order's length.
  auto output = [&](int index) {
    std::vector<T>& coefficient = (*coefficients)[index];
    coefficient.resize(order);
    return coefficient.data();
  };
  SolveBlockNormalEquations(
      Vectors<T>{&p, nullptr, order}, Vectors<T>{&r, nullptr, order},
      order, num_reference_channels, num_probe_channels, regularization, solver_type, output,
      scratch);
}

// The same solve on contiguous arrays, with order values per vector. The output needs room for
// probes * references * order values; at order 4 with two references, probe 1 and reference 0
// start at value 8. Those of dropped references are not cleared.
template <typename T>
void SolveMultichannelLpc(const T* p, const T* r, int order, int num_reference_channels,
                          int num_probe_channels, float regularization, int solver_type,
                          T* coefficients, LpcSolveScratch<T>* scratch) {
  SolveBlockNormalEquations(
      Vectors<T>{nullptr, p, order}, Vectors<T>{nullptr, r, order},
      order, num_reference_channels, num_probe_channels, regularization, solver_type,
      [&](int index) { return coefficients + index * order; }, scratch);
}

// The template bodies are in this source, so other sources can link only against the types
// instantiated below. A new public template needs its line here as well.
#define INSTANTIATE_LPC(T)                                                            \
  template T ToeplitzDeterminant<T>(const std::vector<T>&);                           \
  template std::vector<T> ToeplitzAdjugate<T>(const std::vector<T>&);                 \
  template bool SolveLpc<T>(const std::vector<T>*, int, const std::vector<T>&,        \
                            std::vector<T>*);                                         \
  template void SolveMultichannelLpc<T>(                                              \
      const std::vector<std::vector<T>>&, const std::vector<std::vector<T>>&, int, int, \
      float, int, std::vector<std::vector<T>>*, LpcSolveScratch<T>*);           \
  template void SolveMultichannelLpc<T>(const T*, const T*, int, int, int, float, int, T*, \
                                        LpcSolveScratch<T>*);                        \
  template std::shared_ptr<LpcSolveScratch<T>> MakeLpcSolveScratch<T>();

INSTANTIATE_LPC(float)
using ComplexFloat = std::complex<float>;
INSTANTIATE_LPC(ComplexFloat)
#undef INSTANTIATE_LPC

}  // namespace lumo_audio_conch
