/*
 * Runs the echo cleaner over generated noise, synthesized speech and square waves, in both kinds
 * and both builds, and checks its derived settings, its error messages, how it paces input and
 * output, and how much echo it removes. The tests that process whole signals share one driver
 * loop, Clean(), which also counts the frames through the cross-spectrum calls. The numerical
 * parts are tested apart from the cleaner: the complex QR solver against Eigen, and block floating
 * point against double arithmetic.
 */
#include "speech/micro/echo_canceller_legacy/original_eraser.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "speech/micro/data/testing/stderr_capture.h"
#include "speech/micro/echo_canceller_legacy/portable_fixed/original_eraser.h"
#include "speech/micro/math/portable/complex_float.h"
#include "speech/audio/base/testing/require_tools.h"
#include "speech/micro/testing/tone_hotword_data.h"

namespace speech {
namespace micro {
namespace {

using Complex = std::complex<float>;

// Owns a growable arena and releases it at the end of the scope. The configs, states and solvers
// of a test get their memory from it, so they must not be used after it is gone.
class Arena {
 public:
  Arena() { MemoryArena::InitGrowable(&arena_); }
  ~Arena() { MemoryArena::Release(&arena_); }
  MemoryArena* get() { return &arena_; }

 private:
  MemoryArena arena_;
};

// Starts from the library's defaults and changes only kind and build, so at 16 kHz the tests run
// frames of 128 × 16 = 2048 samples unless they set more.
EraserOptions Options(int32_t kind, int32_t data_type = 0) {
  EraserOptions o;
  EraserOptionsInit(&o);
  o.eraser_type = kind;
  o.eraser_data_type = data_type;
  return o;
}

// Runs the cleaner over whole signals, asking for as much output as it has.
std::vector<int16_t> Clean(const EraserConfig* c, EraserState* s, const std::vector<int16_t>* ref,
                           const std::vector<int16_t>& mixed, int* frames = nullptr) {
  std::vector<int16_t> out;
  // Half of the default hop of 1024, so one frame's output takes at least two calls to fetch and
  // the pending-output path is used throughout.
  std::vector<int16_t> chunk(512);
  size_t at = 0;
  int ready = 0;
  std::vector<float> cross(2 * s->num_bins);
  // The bound ends the loop even if the cleaner keeps reporting progress without reaching the end
  // of the signal.
  for (int guard = 0; guard < 1000000; ++guard) {
    int32_t consumed = 0;
    // All remaining input is offered each time and the cleaner decides how much it takes. The
    // reference is read at the same offset, so it must be at least as long as the mixed signal.
    const int32_t left = static_cast<int32_t>(mixed.size() - at);
    const int32_t produced =
        EraserProcessSamples(ref ? ref->data() + at : nullptr, mixed.data() + at, left, c, s,
                             chunk.data(), 512, &consumed);
    // Adds at most 1 per call, so the total equals the number of frames only as long as no call
    // processes two of them.
    ready += EraserGetSubbandOutputs(s, s->num_bins, cross.data());
    // Fetching again without a new frame must give nothing, or a caller would use the same spectra
    // twice.
    EXPECT_EQ(EraserGetSubbandOutputs(s, s->num_bins, cross.data()), 0);
    out.insert(out.end(), chunk.begin(), chunk.begin() + produced);
    at += static_cast<size_t>(consumed);
    // Both counts have to be zero: a call that only drains pending output takes no input, and one
    // that only fills a frame returns no output.
    if (produced == 0 && consumed == 0) break;
  }
  if (frames) *frames = ready;
  return out;
}

TEST(OriginalEraserTest, DefaultsAt16kHz) {
  Arena arena;
  const EraserOptions o = Options(1);
  EraserConfig* c = EraserConfigInit(16000, &o, nullptr, arena.get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->hop, 1024);
  EXPECT_EQ(c->frame_size, 2048);
  EXPECT_EQ(c->forward_fft.fft_size, 2048);
  // The default weight delay of 768 ms is 12 hops of 64 ms, or three solve periods of 4 frames;
  // four sets are expected for it.
  EXPECT_EQ(c->subband.weight_sets, 4);
  EXPECT_EQ(c->subband.correlation.lags, 3);
  EXPECT_FLOAT_EQ(c->subband.correlation.forgetting_factor, 0.99f);
  EraserState* s = EraserStateAlloc(c, nullptr, arena.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->subband->num_subbands, 1024);
}

TEST(OriginalEraserTest, SixteenBitDefaultsAt16kHz) {
  Arena arena;
  const EraserOptions o = Options(1, 1);
  EraserConfig* c = EraserConfigInit(16000, &o, nullptr, arena.get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->hop, 1024);
  EXPECT_EQ(c->forward_fft16.fft_size, 2048);
  // 0.99 × 512 is 506.88, cut to 506. Cutting 0.01 × 512 = 5.12 would give 5, but 6 is expected,
  // so that the two factors add up to 512, which is one in Q9.
  EXPECT_EQ(c->subband.correlation.forgetting_factor_q9, 506);
  EXPECT_EQ(c->subband.correlation.one_minus_forgetting_factor_q9, 6);
  EraserState* s = EraserStateAlloc(c, nullptr, arena.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->subband->num_subbands, 1024);
  EXPECT_EQ(s->subband->weight_sets, 1);
}

TEST(OriginalEraserTest, RefusesOptionsItCannotRun) {
  // Each row spoils the defaults in one respect, and the 16-bit rows also switch the build. NaN
  // has its own row because comparisons with it are false, so a plain test for values below 0 or
  // above 1 would let it through.
  struct Case {
    const char* name;
    int32_t rate;
    void (*change)(EraserOptions*);
    // Compared as a whole, line ends included, so an extra line on stderr fails the case as well.
    const char* message;
  } cases[] = {
      {"frame of 0 samples", 16000, [](EraserOptions* o) { o->frame_ms = 0; },
       "speech/micro/echo_canceller_legacy/portable_float/original_eraser:18 "
       "CHECK_INT_GE(frame_size, 2)\nframe_size=0\n2=2\n"},
      {"frame not a power of two", 16000, [](EraserOptions* o) { o->frame_ms = 3; },
       "Invalid frame size 48 in the cleaner: not a power of two\n"},
      {"16-bit frame of 0 samples", 16000,
       [](EraserOptions* o) {
         o->frame_ms = 0;
         o->eraser_data_type = 1;
       },
       "speech/micro/echo_canceller_legacy/portable_fixed/original_eraser:11 "
       "CHECK_INT_GE(frame_size, 2)\nframe_size=0\n2=2\n"},
      {"16-bit build with 4 taps", 16000,
       [](EraserOptions* o) {
         // The tap limit exists in the 16-bit build only; the float build takes other tap counts,
         // so the data type has to change too.
         o->taps = 4;
         o->eraser_data_type = 1;
       },
       "The 16-bit cleaner solves 3 taps only: taps=4\n"},
      {"16-bit frame above 16384", 16000,
       [](EraserOptions* o) {
         // 2048 ms × 16 is 32768 samples, which is a power of two, so only the upper limit of the
         // 16-bit build refuses it.
         o->frame_ms = 2048;
         o->eraser_data_type = 1;
       },
       "Invalid frame size 32768 for the 16-bit cleaner: above 16384\n"},
      {"data type 2", 16000, [](EraserOptions* o) { o->eraser_data_type = 2; },
       "Invalid eraser_data_type in the cleaner options.\n"},
      {"kind 2", 16000, [](EraserOptions* o) { o->eraser_type = 2; },
       "Invalid eraser_type in the cleaner options.\n"},
      {"no taps", 16000, [](EraserOptions* o) { o->taps = 0; },
       "Invalid taps in the cleaner options.\n"},
      {"solve period 0", 16000, [](EraserOptions* o) { o->solve_period = 0; },
       "Invalid solve period in the cleaner options.\n"},
      {"forgetting factor NaN", 16000, [](EraserOptions* o) { o->forgetting_factor = NAN; },
       "Invalid forgetting factor in the cleaner options.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Arena arena;
    // Kind 1 matters here, since the limit on taps applies to the subband kind.
    EraserOptions o = Options(1);
    c.change(&o);
    EraserConfig* config = nullptr;
    EXPECT_EQ(test::CaptureStderr([&] { config = EraserConfigInit(c.rate, &o, nullptr, arena.get()); }),
              c.message);
    EXPECT_EQ(config, nullptr);
  }
}

// With nothing to predict from, no part of the mixed signal may be erased, so what remains is the
// error of the windows, transforms and overlap-add themselves.
TEST(OriginalEraserTest, SilentReferencePassesTheMixedSignal) {
  struct Case {
    int32_t kind;
    int32_t data_type;
    // The 16-bit transforms round at every stage (measured 126 and 25 against a noise
    // of amplitude 3000); kind 0 has no synthesis window to taper the error.
    int tolerance;
  } cases[] = {{0, 0, 4}, {1, 0, 4}, {0, 1, 160}, {1, 1, 40}};
  for (const Case& row : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << row.kind << ", build " << row.data_type);
    Arena arena;
    const EraserOptions o = Options(row.kind, row.data_type);
    EraserConfig* c = EraserConfigInit(16000, &o, nullptr, arena.get());
    EraserState* s = EraserStateAlloc(c, nullptr, arena.get());
    ASSERT_NE(s, nullptr);
    // Noise without energy at 8 kHz, since the Nyquist bin is never passed on.
    const std::vector<int16_t> noise = test::WhiteNoise(3000, 16000, 5);
    std::vector<int16_t> mixed(noise.size(), 0);
    for (size_t i = 1; i + 1 < noise.size(); ++i) {
      // The 1-2-1 weights cancel at half the sample rate: samples alternating between a and -a
      // give (-a + 2a - a) / 4 = 0. The sum is taken in int, and dividing by 4 brings it back into
      // the int16 range. The first and last samples stay zero for want of a neighbour.
      mixed[i] = static_cast<int16_t>((noise[i - 1] + 2 * noise[i] + noise[i + 1]) / 4);
    }
    int frames = 0;
    const std::vector<int16_t> out = Clean(c, s, nullptr, mixed, &frames);
    // Each frame hands out one hop; the last frame_size - hop samples stay pending.
    EXPECT_EQ(frames, (16000 - 2048) / 1024 + 1);
    // The first frame needs 2048 samples and each later one 1024 more: 13952 / 1024 gives 13, plus
    // 1 is 14 frames, or 14336 samples out.
    ASSERT_EQ(out.size(), static_cast<size_t>(frames) * 1024);
    // Windows that overlap-add to one: past the primed first hop, the output is the
    // input within rounding.
    int worst = 0;
    size_t worst_at = 0;
    // Output sample i is compared with input sample i, so a shift between the two would fail here,
    // not only a wrong level. The first hop is left out because no earlier frame overlaps it.
    for (size_t i = 1024; i < out.size(); ++i) {
      if (std::abs(out[i] - mixed[i]) > worst) {
        worst = std::abs(out[i] - mixed[i]);
        worst_at = i;
      }
    }
    EXPECT_LE(worst, row.tolerance) << worst_at;
  }
}

// Follows the counts call by call through two frames. The sample values play no part, so one noise
// signal serves as both reference and mixed signal.
TEST(OriginalEraserTest, OutputsPendingBlockInput) {
  Arena arena;
  const EraserOptions o = Options(1);
  EraserConfig* c = EraserConfigInit(16000, &o, nullptr, arena.get());
  EraserState* s = EraserStateAlloc(c, nullptr, arena.get());
  const std::vector<int16_t> x = test::WhiteNoise(1000, 4096, 9);
  std::vector<int16_t> out(4096);
  int32_t consumed = 0;
  // One sample short of a frame: everything is taken, but nothing can come out yet.
  EXPECT_EQ(EraserProcessSamples(x.data(), x.data(), 2047, c, s, out.data(), 100, &consumed), 0);
  EXPECT_EQ(consumed, 2047);
  EXPECT_EQ(EraserProcessSamples(x.data() + 2047, x.data() + 2047, 2049, c, s, out.data(), 100,
                                 &consumed),
            100);
  // Of the 2049 samples offered only the one that completes the frame is taken. The frame yields a
  // hop of 1024, of which 100 were asked for.
  EXPECT_EQ(consumed, 1);
  // 924 of this frame's hop are still pending: no input is taken until they are out.
  EXPECT_EQ(EraserProcessSamples(x.data() + 2048, x.data() + 2048, 2048, c, s, out.data(), 900,
                                 &consumed),
            900);
  EXPECT_EQ(consumed, 0);
  // Only 924 - 900 = 24 samples are left. The call returns fewer than requested rather than going
  // on to the next frame, and callers must expect that.
  EXPECT_EQ(EraserProcessSamples(x.data() + 2048, x.data() + 2048, 2048, c, s, out.data(), 900,
                                 &consumed),
            24);
  EXPECT_EQ(consumed, 0);
  // The next frame needs 1024 more samples, and hands out a hop again.
  EXPECT_EQ(EraserProcessSamples(x.data() + 2048, x.data() + 2048, 2048, c, s, out.data(), 900,
                                 &consumed),
            900);
  // The other half of the frame is kept from the previous one, so of the 2048 samples offered only
  // a hop is taken.
  EXPECT_EQ(consumed, 1024);
}

// Hermitian Toeplitz systems, full rank and not, against Eigen's pivoted QR.
TEST(ComplexQrTest, MatchesEigenOnHermitianToeplitzSystems) {
  using Matrix = Eigen::Matrix<std::complex<double>, Eigen::Dynamic, Eigen::Dynamic>;
  using Vector = Eigen::Matrix<std::complex<double>, Eigen::Dynamic, 1>;
  // The fixed seed gives the same 200 systems on each run, so a failing trial number can be
  // repeated.
  std::mt19937 rng(11);
  std::normal_distribution<float> g(0.0f, 1.0f);
  Arena arena;
  LinearSolverState* solver = LinearSolverStateAlloc(3, nullptr, arena.get());
  ASSERT_NE(solver, nullptr);
  for (int trial = 0; trial < 200; ++trial) {
    const int n = 3;
    // A correlation sequence: full rank from several random exponentials, rank one from
    // a single one.
    const bool deficient = trial % 4 == 3;
    // Every fourth trial, 50 of the 200, gets a rank-one matrix.
    std::vector<Complex> r(n, 0.0f);
    const int sources = deficient ? 1 : 4;
    std::vector<Complex> rhs_weights(n);
    for (int s = 0; s < sources; ++s) {
      const float theta = g(rng);
      const float power = 1.0f + std::fabs(g(rng));
      // A single source gives r[j] = p·e^(iθj), and the matrix built from it is p times the outer
      // product of one vector with itself, hence rank one. Four sources with different angles give
      // full rank for n = 3.
      for (int j = 0; j < n; ++j) r[j] += power * std::polar(1.0f, theta * j);
    }
    std::vector<Complex> a(n * n);
    Matrix m(n, n);
    for (int j = 0; j < n; ++j) {
      for (int i = 0; i < n; ++i) {
        // Stored by columns: a[j * n + i] is row i, column j. For example a[3] is r[1] and a[1] is
        // its conjugate, which makes the matrix Hermitian.
        a[j * n + i] = j >= i ? r[j - i] : std::conj(r[i - j]);
        m(i, j) = std::complex<double>(a[j * n + i]);
      }
    }
    // A right-hand side in the range of A, so both answers solve the system.
    Vector truth(n);
    for (int i = 0; i < n; ++i) truth(i) = std::complex<double>(g(rng), g(rng));
    const Vector b = m * truth;
    std::vector<Complex> bf(n), x(n);
    for (int i = 0; i < n; ++i) bf[i] = Complex(b(i));
    // The checks below use m and b, the double copies, so they hold even if the solver works in
    // place on its inputs.
    ASSERT_TRUE(ComplexQrSolve(a.data(), bf.data(), n, solver, x.data()));
    Eigen::ColPivHouseholderQR<Matrix> qr(m);
    // The entries were rounded to single precision before m was made, so a rank-one matrix has
    // tiny leftover pivots. Relative to the largest pivot, those below this threshold count as
    // zero.
    qr.setThreshold(1e-5);
    EXPECT_EQ(solver->rank, deficient ? 1 : static_cast<int>(qr.rank()));
    Vector ours(n);
    for (int i = 0; i < n; ++i) ours(i) = std::complex<double>(x[i]);
    const Vector eigen = qr.solve(b);
    // A rank-deficient system has many solutions and the two solvers may pick different ones, so
    // the answers are compared only at full rank.
    if (!deficient) {
      // Single against double precision: within the condition number's reach.
      Eigen::JacobiSVD<Matrix> svd(m);
      // The ratio of largest to smallest singular value tells how much rounding errors can grow:
      // at a ratio of 1000 the allowance is 0.001 times one plus the norm of the solution.
      const double cond = svd.singularValues()(0) / svd.singularValues()(n - 1);
      EXPECT_LT((ours - eigen).norm(), 1e-6 * cond * (1.0 + eigen.norm())) << trial;
    }
    // Either way the residual is small.
    EXPECT_LT((m * ours - b).norm(), 1e-3 * (1.0 + b.norm())) << trial;
  }
}

TEST(ComplexQrTest, ZeroSystemGivesZeroWeights) {
  Arena arena;
  LinearSolverState* solver = LinearSolverStateAlloc(3, nullptr, arena.get());
  // The right-hand side of ones cannot be reached by a zero matrix, yet the call must succeed. The
  // answer starts at 7, so a solver that leaves it untouched fails the last check.
  std::vector<Complex> a(9, 0.0f), b(3, 1.0f), x(3, 7.0f);
  ASSERT_TRUE(ComplexQrSolve(a.data(), b.data(), 3, solver, x.data()));
  EXPECT_EQ(solver->rank, 0);
  for (const Complex& v : x) EXPECT_EQ(v, Complex(0.0f));
}

// Speech played by the device (the reference) comes back through a short room
// response and a delay, on top of a near-end talker.
TEST(OriginalEraserTest, ErasesAnEchoOfSpeech) {
  REQUIRE_TOOLS("espeak-ng", "sox");
  std::vector<int16_t> speech;
  ASSERT_TRUE(test::SpokenText("the quick brown fox jumps over the lazy dog, and then the weather "
                               "turns cold and rainy over the hills for the rest of the week",
                               &speech));
  // The first coefficient is zero, so the echo starts 41 samples after the speech, about 2.6 ms
  // and far less than one frame.
  const std::vector<float> fir = {0.0f, 0.6f, -0.3f, 0.15f, 0.08f};
  const int delay = 40;
  const size_t n = speech.size();
  const std::vector<int16_t> near = test::WhiteNoise(60, static_cast<int32_t>(n), 17);
  std::vector<int16_t> mixed(n), echo(n, 0);
  for (size_t i = 0; i < n; ++i) {
    float e = 0;
    for (size_t k = 0; k < fir.size(); ++k) {
      // The index is unsigned, so the comparison must come first or it would wrap around. At i =
      // 41 and k = 1 it reaches speech[0].
      if (i >= delay + k) e += fir[k] * speech[i - delay - k];
    }
    echo[i] = static_cast<int16_t>(std::lround(e));
    // The sum is formed in int and clipped to the int16 range, as a loud echo plus the noise can
    // exceed it.
    mixed[i] = static_cast<int16_t>(std::max(-32768, std::min(32767, echo[i] + near[i])));
  }
  // ERLE over the second half (after adaptation): echo power over residual echo power.
  // Floors a few dB under the figures measured here (35.5 dB and 10.7 dB).
  struct Case {
    int32_t kind;
    int32_t data_type;
    double floor_db;
  } cases[] = {{1, 0, 32.0}, {0, 0, 8.0}, {1, 1, 20.0}, {0, 1, 8.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << ", build " << c.data_type);
    Arena arena;
    const EraserOptions o = Options(c.kind, c.data_type);
    EraserConfig* config = EraserConfigInit(16000, &o, nullptr, arena.get());
    EraserState* state = EraserStateAlloc(config, nullptr, arena.get());
    const std::vector<int16_t> out = Clean(config, state, &speech, mixed);
    double echo_power = 0, residual = 0;
    // The output is shorter than the input, because an unfinished last frame yields nothing, so
    // the loop is bounded by out.
    for (size_t i = n / 2; i < out.size(); ++i) {
      echo_power += double(echo[i]) * echo[i];
      // The near-end noise is meant to survive, so it is subtracted first. What remains is echo
      // left over plus any damage done to the noise.
      const double r = double(out[i]) - near[i];
      residual += r * r;
    }
    // Each 10 dB is a factor of ten in power, so a floor of 20 dB allows a residual of one
    // hundredth of the echo.
    const double erle = 10 * std::log10(echo_power / residual);
    EXPECT_GT(erle, c.floor_db);
    // The test report keeps the measured figure, since a pass shows only that it lies above the
    // floor.
    RecordProperty("erle_kind" + std::to_string(c.kind) + "_build" + std::to_string(c.data_type),
                   std::to_string(erle));
    printf("ERLE kind %d build %d: %.1f dB\n", c.kind, c.data_type, erle);
  }
}

// Block floating point against double arithmetic, over the int16 range and its limits.
TEST(FixedEraserTest, BlockFloatingPointKeepsThirtyBits) {
  using fixed_eraser::BfpAdd;
  using fixed_eraser::BfpFromWide;
  using fixed_eraser::BfpMultiply;
  auto value = [](const BfpComplex& v) {
    return std::complex<double>(fixed_eraser::BfpToDouble(v.re, v.exp),
                                fixed_eraser::BfpToDouble(v.im, v.exp));
  };
  // Each value is an integer times a power of two: -32768 with exponent 11 is -2^26. The 2^61 row
  // is far wider than the mantissas, so it has to be scaled down on entry.
  struct Case {
    int64_t are, aim;
    int32_t aexp;
    int64_t bre, bim;
    int32_t bexp;
  } cases[] = {
      {-32768, -32768, 11, -32768, 32767, 11},  // the largest spectra
      {1, 0, -4, 1, -1, -4},                    // the smallest
      {12345, -678, 3, -9, 4, -4},              // far apart
      {int64_t{1} << 61, -(int64_t{1} << 60), 0, 3, 5, 20},
      {0, 0, 0, 7, -7, 2},
  };
  for (const Case& c : cases) {
    const BfpComplex a = BfpFromWide(c.are, c.aim, c.aexp);
    const BfpComplex b = BfpFromWide(c.bre, c.bim, c.bexp);
    // The expected values come from the raw integers and not from a and b, so an error made in the
    // conversion itself is counted too.
    const std::complex<double> da(std::ldexp(double(c.are), c.aexp), std::ldexp(double(c.aim), c.aexp));
    const std::complex<double> db(std::ldexp(double(c.bre), c.bexp), std::ldexp(double(c.bim), c.bexp));
    for (const auto& [got, want] : {std::pair{value(a), da}, std::pair{value(BfpMultiply(a, b)), da * db},
                                    std::pair{value(BfpAdd(a, b)), da + db}}) {
      // The limit is relative to the size of the whole complex number, because both parts share
      // one exponent and the smaller part may lose low bits. Near 2^26 it allows an error of about
      // a quarter.
      EXPECT_LE(std::abs(got - want), std::abs(want) * std::ldexp(1.0, -28) + 1e-300)
          << c.are << " " << want;
    }
  }
  // A value decayed below 2^-100 is zero, so exponents never leave their range.
  EXPECT_EQ(BfpFromWide(1, 0, -71).exp, -100);
  // 2^-71 is held as 2^29 × 2^-100. Half of that would need the exponent -101 and becomes zero
  // instead.
  EXPECT_EQ(BfpFromWide(1, 0, -72).re, 0);
}

// Full-scale square waves through both 16-bit kinds: every sum that can pass int32 is
// taken wide (the sanitizer build checks), and the output stays in range.
TEST(FixedEraserTest, FullScaleInputIsDefined) {
  for (int32_t kind : {0, 1}) {
    SCOPED_TRACE(kind);
    Arena arena;
    EraserOptions o = Options(kind, 1);
    // Solves after each frame instead of every fourth, so the 14 frames put the solver to work on
    // extreme correlations more often.
    o.solve_period = 1;
    EraserConfig* c = EraserConfigInit(16000, &o, nullptr, arena.get());
    EraserState* s = EraserStateAlloc(c, nullptr, arena.get());
    ASSERT_NE(s, nullptr);
    std::vector<int16_t> ref(16000), mixed(16000);
    for (size_t i = 0; i < ref.size(); ++i) {
      // Blocks of 7 and of 5 samples: the signals jump between the int16 limits at different
      // rates, so they are neither equal nor simply opposite.
      ref[i] = (i / 7) % 2 ? 32767 : -32768;
      mixed[i] = (i / 5) % 2 ? -32768 : 32767;
    }
    int frames = 0;
    const std::vector<int16_t> out = Clean(c, s, &ref, mixed, &frames);
    EXPECT_EQ(frames, (16000 - 2048) / 1024 + 1);
  }
}

}  // namespace
}  // namespace micro
}  // namespace speech
