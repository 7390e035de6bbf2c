#include "audio/conch/echo/solve_lpc.h"

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include <Eigen/Dense>

#include "audio/conch/echo/multichannel_xcorr.h"
#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"

namespace lumo_audio_conch {
namespace {

using C = std::complex<float>;

template <typename T>
using Matrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;

float RandomValue(std::mt19937* rng, float) {
  return std::normal_distribution<float>()(*rng);
}
C RandomValue(std::mt19937* rng, C) {
  std::normal_distribution<float> n;
  return C(n(*rng), n(*rng));
}

// Autocorrelation of a random moving-average process, with a little white noise so
// the Toeplitz matrix is well conditioned.
template <typename T>
std::vector<T> RandomAutocorrelation(std::mt19937* rng, int p) {
  const int length = 4000;
  std::vector<T> white(length + 2);
  for (T& v : white) v = RandomValue(rng, T());
  const T a = RandomValue(rng, T()) * 0.5f;
  std::vector<T> s(length);
  for (int t = 0; t < length; ++t) s[t] = white[t + 2] + a * white[t + 1];
  std::vector<T> r(p);
  for (int k = 0; k < p; ++k) {
    T sum = T();
    for (int t = k; t < length; ++t) sum += s[t] * Conjugate(s[t - k]);
    r[k] = sum / static_cast<float>(length);
  }
  r[0] = T(std::real(r[0]) * 1.05f);
  return r;
}

template <typename T>
Matrix<T> ToeplitzMatrix(const std::vector<T>& r) {
  const int p = static_cast<int>(r.size());
  Matrix<T> m(p, p);
  for (int i = 0; i < p; ++i) {
    for (int j = 0; j < p; ++j) m(i, j) = j >= i ? r[j - i] : Conjugate(r[i - j]);
  }
  m.diagonal() = m.diagonal().real().template cast<T>();
  return m;
}

// Float solves against Eigen's dense LU of the same Hermitian Toeplitz system; the
// bound is relative to the solution's size: 2e-4 for orders up to 12.
template <typename T>
void CheckAgainstEigen(unsigned seed) {
  std::mt19937 rng(seed);
  for (int p = 1; p <= 12; ++p) {
    for (int trial = 0; trial < 5; ++trial) {
      std::vector<T> r = RandomAutocorrelation<T>(&rng, p);
      const int count = 2;
      std::vector<std::vector<T>> x(count, std::vector<T>(p));
      for (auto& v : x) {
        for (T& e : v) e = RandomValue(&rng, T());
      }
      std::vector<std::vector<T>> z(count);
      ASSERT_TRUE(SolveLpc(x.data(), count, r, z.data())) << "order " << p;
      const Matrix<T> m = ToeplitzMatrix(r);
      for (int c = 0; c < count; ++c) {
        Matrix<T> y(p, 1);
        for (int i = 0; i < p; ++i) y(i, 0) = Conjugate(x[c][i]);
        const Matrix<T> expected = m.partialPivLu().solve(y);
        ASSERT_EQ(z[c].size(), static_cast<size_t>(p));
        for (int i = 0; i < p; ++i) {
          EXPECT_NEAR(std::abs(z[c][i] - expected(i, 0)), 0.0,
                      2e-4 * expected.norm())
              << "order " << p << " channel " << c << " tap " << i;
        }
      }
    }
  }
}

TEST(SolveLpcTest, MatchesDenseSolveFloat) { CheckAgainstEigen<float>(1); }
TEST(SolveLpcTest, MatchesDenseSolveComplex) { CheckAgainstEigen<C>(2); }

TEST(SolveLpcTest, ClosedFormHelpers) {
  std::mt19937 rng(3);
  for (int p = 1; p <= 3; ++p) {
    std::vector<C> r = RandomAutocorrelation<C>(&rng, p);
    const Matrix<C> m = ToeplitzMatrix(r);
    EXPECT_NEAR(std::abs(ToeplitzDeterminant(r) - m.determinant()), 0, 1e-4 * std::abs(m.determinant()));
    if (p == 3) {
      const std::vector<C> a = ToeplitzAdjugate(r);
      Matrix<C> adj(3, 3);
      adj << a[0], a[1], a[2], std::conj(a[1]), a[3], a[1], std::conj(a[2]), std::conj(a[1]), a[0];
      const Matrix<C> product = adj * m;
      const C det = ToeplitzDeterminant(r);
      EXPECT_NEAR((product - det * Matrix<C>::Identity(3, 3)).norm(), 0, 1e-4 * std::abs(det));
    }
  }
  EXPECT_DEATH(ToeplitzDeterminant(std::vector<float>(4, 1.0f)), "not implemented for orders > 3.");
}

TEST(SolveLpcTest, DocumentedCases) {
  struct Case {
    std::vector<float> r;
    std::vector<float> x;
    bool result;
    std::vector<float> z;
  } cases[] = {
      {{2.0f}, {3.0f}, true, {1.5f}},
      {{1.0f, 0.5f}, {1.0f, 0.0f}, true, {4.0f / 3, -2.0f / 3}},
      // Singular: 1e8 stands in for 1/det.
      {{1.0f, 1.0f}, {1.0f, 0.5f}, true, {0.5e8f, -0.5e8f}},
      {{1.0f, 1.0f, 1.0f}, {0.0f, 0.0f, 0.0f}, true, {0.0f, 0.0f, 0.0f}},
      // Breaks down at iteration 1 (scale 0) and keeps the order-1 solution.
      {{2.0f, 2.0f, 0.5f, 0.1f}, {1.0f, 2.0f, 3.0f, 4.0f}, false, {0.5f, 0.0f, 0.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    std::vector<float> z;
    EXPECT_EQ(SolveLpc(&c.x, 1, c.r, &z), c.result) << "order " << c.r.size();
    ASSERT_EQ(z.size(), c.z.size());
    for (size_t i = 0; i < z.size(); ++i) EXPECT_NEAR(z[i], c.z[i], 1e-5f * (1 + std::fabs(c.z[i])));
  }
  // A complex order-1 solve divides by the complex r[0].
  std::vector<C> r = {C(1, 1)};
  std::vector<C> x = {C(2, 0)};
  std::vector<C> z;
  ASSERT_TRUE(SolveLpc(&x, 1, r, &z));
  EXPECT_NEAR(std::abs(z[0] - C(2, 0) / C(1, 1)), 0, 1e-6);
}

// A non-finite solution error ends the recursion at the lower order, where the
// unguarded update would have spread infinity and NaN over every coefficient.
TEST(SolveLpcTest, NonFiniteSolutionErrorKeepsLowerOrder) {
  std::vector<float> r = {4.0f, 1.0f, 0.5f, 0.25f, 0.1f};
  std::vector<float> x = {2.0f, INFINITY, 0.0f, 0.0f, 0.0f};
  std::vector<float> z;
  base::test::ScopedLogCapture capture(false);
  EXPECT_FALSE(SolveLpc(&x, 1, r, &z));
  ASSERT_EQ(z.size(), 5u);
  EXPECT_FLOAT_EQ(z[0], 0.5f);
  for (size_t i = 1; i < z.size(); ++i) EXPECT_EQ(z[i], 0.0f);
  // Each site logs its 1st, 101st, ... line, so only a site no other test uses is
  // certain to show here.
  EXPECT_TRUE(capture.Contains("Can not compute new set of solutions."));
}

TEST(SolveLpcTest, BreakdownWarningsAreRateLimited) {
  std::vector<float> r = {1.0f, 1.0f, 0.0f, 0.0f};
  std::vector<float> x = {1.0f, 0.0f, 0.0f, 0.0f};
  std::vector<float> z;
  base::test::ScopedLogCapture capture(false);
  for (int i = 0; i < 250; ++i) SolveLpc(&x, 1, r, &z);
  // Lines 1, 101 and 201 of every site, unless another test already used a site.
  EXPECT_LE(capture.CountContaining("Levinson-Durbin aborted prematurely"), 3);
  EXPECT_GE(capture.CountContaining("Levinson-Durbin aborted prematurely"), 2);
  EXPECT_LE(capture.CountContaining("Can not update backward vector. Scale is 1/0"), 3);
}

// Multichannel: correlations of signals made through known per-bin filters.
struct Scenario {
  int references, probes, order;
  std::vector<std::vector<C>> p;  // Cross-correlations.
  std::vector<std::vector<C>> r;  // Autocorrelations.
  std::vector<std::vector<C>> filters;  // Probe j, reference k at j * references + k.
};

Scenario MakeScenario(int references, int probes, int order, bool dependent,
                      unsigned seed, bool silent_first = false) {
  std::mt19937 rng(seed);
  Scenario s{references, probes, order, {}, {}, {}};
  s.filters.assign(probes * references, std::vector<C>(order));
  for (auto& f : s.filters) {
    for (C& v : f) v = RandomValue(&rng, C());
  }
  MultichannelXcorr<C> xcorr(references, probes, order - 1, 0.999f);
  std::vector<std::vector<C>> history(references, std::vector<C>(order));
  const bool active[3] = {true, true, true};
  for (int t = 0; t < 8000; ++t) {
    std::vector<C> x(references);
    for (int k = 0; k < references; ++k) {
      x[k] = dependent && k > 0 ? 2.0f * x[0] : RandomValue(&rng, C());
      if (silent_first && k == 0) x[k] = C();
      history[k].insert(history[k].begin(), x[k]);
      history[k].pop_back();
    }
    std::vector<C> y(probes);
    for (int j = 0; j < probes; ++j) {
      for (int k = 0; k < references; ++k) {
        for (int l = 0; l < order; ++l) y[j] += s.filters[j * references + k][l] * history[k][l];
      }
    }
    xcorr.Update(x.data(), active, y.data());
  }
  s.p = xcorr.probe_correlation();
  s.r = xcorr.reference_correlation();
  return s;
}

// The block system, built here independently: rows (k, m), columns (l, n) hold
// E x_l(t - n) conj(x_k(t - m)) = r_lk[m - n] (or conj(r_kl[n - m])).
void BuildSystem(const Scenario& s, Matrix<std::complex<double>>* a,
                 Matrix<std::complex<double>>* b) {
  const int n = s.references * s.order;
  a->resize(n, n);
  b->resize(n, s.probes);
  for (int k = 0; k < s.references; ++k) {
    for (int m = 0; m < s.order; ++m) {
      for (int l = 0; l < s.references; ++l) {
        for (int q = 0; q < s.order; ++q) {
          std::complex<float> v = q >= m ? s.r[k * s.references + l][q - m]
                                         : std::conj(s.r[l * s.references + k][m - q]);
          (*a)(k * s.order + m, l * s.order + q) = std::complex<double>(v);
        }
      }
      for (int j = 0; j < s.probes; ++j) {
        (*b)(k * s.order + m, j) = std::conj(std::complex<double>(s.p[j * s.references + k][m]));
      }
    }
  }
}

TEST(SolveMultichannelLpcTest, FullRankAgreesWithLdltAndRecoversFilters) {
  for (int references : {2, 3}) {
    Scenario s = MakeScenario(references, 2, 3, false, 10 + references);
    Matrix<std::complex<double>> a, b;
    BuildSystem(s, &a, &b);
    const Matrix<std::complex<double>> expected = a.ldlt().solve(b);
    struct Case {
      int type;
      float regularization;
      double tolerance;  // Relative to the solution's norm.
    } cases[] = {{0, 0.0f, 1e-3}, {1, 0.0f, 1e-3}, {0, 1e-3f, 1e-3}, {1, 1e-3f, 1e-3},
                 {2, 1e-4f, 1e-3}, {2, 0.0f, 1e-3}, {3, 1e-3f, 1e-2}, {3, 0.0f, 1e-3}};
    for (const Case& c : cases) {
      std::vector<std::vector<C>> coefficients(s.p.size(), std::vector<C>(s.order));
      SolveMultichannelLpc(s.p, s.r, references, 2, c.regularization, c.type, &coefficients);
      for (int j = 0; j < 2; ++j) {
        for (int k = 0; k < references; ++k) {
          for (int l = 0; l < s.order; ++l) {
            const C got = coefficients[j * references + k][l];
            const std::complex<double> want = std::conj(expected(k * s.order + l, j));
            EXPECT_NEAR(std::abs(std::complex<double>(got) - want), 0,
                        c.tolerance * expected.norm())
                << "references " << references << " type " << c.type << " reg "
                << c.regularization;
            EXPECT_NEAR(std::abs(got - s.filters[j * references + k][l]), 0, 2e-2)
                << "filter, type " << c.type;
          }
        }
      }
    }
  }
}

TEST(SolveMultichannelLpcTest, FloatAgreesWithDenseSolve) {
  // Real data: the magnitude eraser's form, where conjugation is the identity.
  std::mt19937 rng(21);
  MultichannelXcorr<float> xcorr(2, 1, 1, 0.99f);
  const bool active[2] = {true, true};
  float previous[2] = {0, 0};
  for (int t = 0; t < 4000; ++t) {
    float x[2] = {RandomValue(&rng, 0.0f), RandomValue(&rng, 0.0f)};
    float y = 0.5f * x[0] - 0.25f * previous[0] + 2.0f * x[1] + 0.1f * previous[1];
    xcorr.Update(x, active, &y);
    previous[0] = x[0];
    previous[1] = x[1];
  }
  for (int type = 0; type <= 3; ++type) {
    std::vector<std::vector<float>> coefficients(2, std::vector<float>(2));
    SolveMultichannelLpc(xcorr.probe_correlation(), xcorr.reference_correlation(), 2, 1,
                         type == 3 ? 1e-4f : 0.0f, type, &coefficients);
    EXPECT_NEAR(coefficients[0][0], 0.5f, 1e-3) << type;
    EXPECT_NEAR(coefficients[0][1], -0.25f, 1e-3) << type;
    EXPECT_NEAR(coefficients[1][0], 2.0f, 1e-3) << type;
    EXPECT_NEAR(coefficients[1][1], 0.1f, 1e-3) << type;
  }
}

TEST(SolveMultichannelLpcTest, RankDeficient) {
  Scenario s = MakeScenario(2, 2, 2, /*dependent=*/true, 30);
  Matrix<std::complex<double>> a, b;
  BuildSystem(s, &a, &b);
  // The decomposition fixes its rank when it is computed, so the threshold comes first.
  Eigen::CompleteOrthogonalDecomposition<Matrix<std::complex<double>>> cod(a.rows(), a.cols());
  cod.setThreshold(1e-4);
  cod.compute(a);
  ASSERT_EQ(cod.rank(), 2);
  const Matrix<std::complex<double>> pseudo = cod.solve(b);
  struct Case {
    int type;
    float regularization;
  } cases[] = {{0, 0.0f}, {1, 0.0f}, {0, 1e-4f}, {1, 1e-4f}, {2, 1e-4f}, {3, 0.0f}};
  for (const Case& c : cases) {
    std::vector<std::vector<C>> coefficients(4, std::vector<C>(2));
    SolveMultichannelLpc(s.p, s.r, 2, 2, c.regularization, c.type, &coefficients);
    Matrix<std::complex<double>> x(4, 2);
    for (int j = 0; j < 2; ++j) {
      for (int k = 0; k < 2; ++k) {
        for (int l = 0; l < 2; ++l) {
          const C v = coefficients[j * 2 + k][l];
          ASSERT_TRUE(std::isfinite(v.real()) && std::isfinite(v.imag())) << c.type;
          x(k * 2 + l, j) = std::conj(std::complex<double>(v));
        }
      }
    }
    // Every type finds a solution of the consistent system.
    EXPECT_LT((a * x - b).norm(), 1e-3 * b.norm()) << "type " << c.type;
    if (c.type == 2) {
      EXPECT_LT((x - pseudo).norm(), 1e-3 * pseudo.norm());
    }
  }
}

TEST(SolveMultichannelLpcTest, InactiveReferencesKeepCoefficients) {
  // Reference 0 silent: its power and every correlation with it vanish.
  Scenario s = MakeScenario(2, 1, 2, false, 40, /*silent_first=*/true);
  ASSERT_EQ(s.r[0][0], C());
  const C sentinel(7, -7);
  for (int type = 0; type <= 3; ++type) {
    std::vector<std::vector<C>> coefficients(2, std::vector<C>(2, sentinel));
    SolveMultichannelLpc(s.p, s.r, 2, 1, 0.0f, type, &coefficients);
    EXPECT_EQ(coefficients[0], std::vector<C>(2, sentinel)) << type;
    EXPECT_NEAR(std::abs(coefficients[1][0] - s.filters[1][0]), 0, 2e-2) << type;
  }
  // No active reference, or an unknown solver: nothing changes.
  std::vector<std::vector<C>> zero_r(4, std::vector<C>(2));
  std::vector<std::vector<C>> coefficients(2, std::vector<C>(2, sentinel));
  SolveMultichannelLpc(s.p, zero_r, 2, 1, 0.0f, 0, &coefficients);
  SolveMultichannelLpc(s.p, s.r, 2, 1, 0.0f, 7, &coefficients);
  EXPECT_EQ(coefficients, std::vector<std::vector<C>>(2, std::vector<C>(2, sentinel)));
}

// A zero eigenvalue with no regularisation is 0/0 in the regularised inverse; it must
// count as 0 so that the coefficients stay finite.
TEST(SolveMultichannelLpcTest, RegularizedInverseOfZeroEigenvalueIsZero) {
  // Two identical references, one tap: A = [[1, 1], [1, 1]], eigenvalues 2 and 0.
  std::vector<std::vector<float>> r(4, std::vector<float>{1.0f});
  std::vector<std::vector<float>> p(2, std::vector<float>{1.0f});
  std::vector<std::vector<float>> coefficients(2, std::vector<float>(1, 5.0f));
  SolveMultichannelLpc(p, r, 2, 1, 0.0f, kRegularizedEigenInverse, &coefficients);
  EXPECT_NEAR(coefficients[0][0], 0.5f, 1e-5);
  EXPECT_NEAR(coefficients[1][0], 0.5f, 1e-5);
}

}  // namespace
}  // namespace lumo_audio_conch
