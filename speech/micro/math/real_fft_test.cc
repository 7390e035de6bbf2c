// The real FFTs against a double-precision DFT, against Debian's float kiss_fftr, and
// forward then inverse.
#include "speech/micro/math/real_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include <kissfft/kiss_fftr.h>

#include "speech/micro/data/testing/stderr_capture.h"

namespace speech {
namespace micro {
namespace {

using test::CaptureStderr;

// Ties a growable arena to a scope, so that it is released even when a failed ASSERT returns from
// the test early. Records taken from it must not be used after the scope ends.
class Arena {
 public:
  Arena() { MemoryArena::InitGrowable(&arena_); }
  ~Arena() { MemoryArena::Release(&arena_); }
  MemoryArena* get() { return &arena_; }

 private:
  MemoryArena arena_;
};

// Bins 0..n/2 of the DFT of |x|, in double precision.
std::vector<std::complex<double>> Dft(const std::vector<double>& x) {
  const size_t n = x.size();
  std::vector<std::complex<double>> twiddles(n);
  // One turn of the unit circle is tabulated once. The sum below reduces k * j modulo n to find
  // its factor: for n = 8, k = 3, j = 5 the product 15 picks entry 7. The cost still grows as n
  // squared, about 33.6 million products at 8192 points.
  for (size_t i = 0; i < n; ++i) twiddles[i] = std::polar(1.0, -2 * M_PI * i / n);
  std::vector<std::complex<double>> out(n / 2 + 1);
  for (size_t k = 0; k <= n / 2; ++k) {
    std::complex<double> sum = 0;
    for (size_t j = 0; j < n; ++j) sum += x[j] * twiddles[(k * j) % n];
    out[k] = sum;
  }
  return out;
}

// The three inputs stress different things: noise fills the whole spectrum, the sine gathers its
// energy around one frequency, and the full-scale square wave keeps every sample at an int16
// limit.
enum class Signal { kRandom, kSine, kFullScale };

// The seed matters only for kRandom; equal arguments give equal samples, so a failure can be
// reproduced.
std::vector<int16_t> MakeSignal(Signal signal, int n, uint32_t seed) {
  std::vector<int16_t> x(n);
  std::mt19937 rng(seed);
  for (int i = 0; i < n; ++i) {
    switch (signal) {
      case Signal::kRandom:
        // The remainder 0..65535 becomes signed before the subtraction, which would otherwise wrap
        // in unsigned arithmetic; the result covers -32768..32767.
        x[i] = static_cast<int16_t>(static_cast<int32_t>(rng() % 65536) - 32768);
        break;
      case Signal::kSine:
        // The integer n / 8 plus 0.3 puts the frequency between two bins, so neighbouring bins
        // receive energy too. At n = 512 that is 64.3 cycles; below n = 8 it is 0.3 of a cycle.
        x[i] = static_cast<int16_t>(std::lround(20000 * std::sin(2 * M_PI * (n / 8 + 0.3) * i / n)));
        break;
      case Signal::kFullScale:
        // Three samples low, then three high, a period of six that does not divide a power-of-two
        // size.
        x[i] = (i / 3) % 2 ? 32767 : -32768;
        break;
    }
  }
  return x;
}

// The stated bound in LSB for an N-point 16-bit transform: one LSB plus half an LSB
// per doubling of the size (each stage rounds once and its Q15 twiddles add a little;
// the measured worst case is 3 LSB at 8192 points, against a bound of 7.5).
double LsbBound(int n) { return 1.0 + 0.5 * std::log2(static_cast<double>(n)); }

// Each size is checked against two references, the double-precision DFT and the float kiss_fftr.
// Both are unscaled, so their bins are divided by n to match the 1/N scaling of the 16-bit
// transform.
TEST(Int16RealFftTest, ForwardMatchesDftAndKissFft) {
  for (int n = 2; n <= 8192; n *= 2) {
    Arena arena;
    Int16RealFftConfig* config = Int16RealFftConfigInit(n, nullptr, arena.get());
    Int16RealFftState* state = Int16RealFftStateAlloc(config, nullptr, arena.get());
    ASSERT_NE(state, nullptr) << n;
    ASSERT_EQ(state->num_bins, n / 2 + 1);
    size_t kiss_length = 0;
    // With no buffer given, this call only reports the bytes needed. The second call builds the
    // configuration inside kiss_memory, so the vector owns it and no kiss_fftr_free is needed.
    kiss_fftr_alloc(n, 0, nullptr, &kiss_length);
    std::vector<char> kiss_memory(kiss_length);
    kiss_fftr_cfg kiss = kiss_fftr_alloc(n, 0, kiss_memory.data(), &kiss_length);
    ASSERT_NE(kiss, nullptr);
    double worst = 0;
    for (Signal signal : {Signal::kRandom, Signal::kSine, Signal::kFullScale}) {
      const std::vector<int16_t> x = MakeSignal(signal, n, n);
      std::copy(x.begin(), x.end(), state->input);
      Int16RealFftForward(config, state);
      const auto dft = Dft(std::vector<double>(x.begin(), x.end()));
      std::vector<float> xf(x.begin(), x.end());
      std::vector<kiss_fft_cpx> kiss_out(n / 2 + 1);
      kiss_fftr(kiss, xf.data(), kiss_out.data());
      for (int k = 0; k <= n / 2; ++k) {
        const std::complex<double> expected = dft[k] / static_cast<double>(n);
        const double re_error = std::fabs(state->output[k].real - expected.real());
        const double im_error = std::fabs(state->output[k].imag - expected.imag());
        // Updated before the assertions, and from the DFT errors alone; the kiss_fftr differences
        // are bounded below but do not enter the printed figure.
        worst = std::max({worst, re_error, im_error});
        ASSERT_LE(re_error, LsbBound(n)) << "n=" << n << " k=" << k;
        ASSERT_LE(im_error, LsbBound(n)) << "n=" << n << " k=" << k;
        ASSERT_LE(std::fabs(state->output[k].real - kiss_out[k].r / n), LsbBound(n));
        ASSERT_LE(std::fabs(state->output[k].imag - kiss_out[k].i / n), LsbBound(n));
      }
      // For real input the first and last bins are purely real, so their imaginary parts must be
      // exactly zero rather than merely within the bound.
      EXPECT_EQ(state->output[0].imag, 0);
      EXPECT_EQ(state->output[n / 2].imag, 0);
    }
    printf("n=%d worst forward error %.2f LSB (bound %.1f)\n", n, worst, LsbBound(n));
  }
}

// Only the forward transform's scaling remains after the round trip: at n = 16 a sample of -32768
// should return as -2048, within 3 LSB.
TEST(Int16RealFftTest, ForwardThenInverseGivesXOverN) {
  for (int n = 2; n <= 8192; n *= 2) {
    Arena arena;
    Int16RealFftConfig* config = Int16RealFftConfigInit(n, nullptr, arena.get());
    Int16RealFftState* forward = Int16RealFftStateAlloc(config, nullptr, arena.get());
    Int16RealFftInverseConfig* inverse_config = Int16RealFftInverseConfigInit(n, nullptr, arena.get());
    Int16RealFftInverseState* inverse =
        Int16RealFftInverseStateAlloc(inverse_config, nullptr, arena.get());
    ASSERT_NE(forward, nullptr);
    ASSERT_NE(inverse, nullptr);
    for (Signal signal : {Signal::kRandom, Signal::kSine, Signal::kFullScale}) {
      // Seeding with n + 1 gives noise different from that of the forward test at the same size.
      const std::vector<int16_t> x = MakeSignal(signal, n, n + 1);
      std::copy(x.begin(), x.end(), forward->input);
      Int16RealFftForward(config, forward);
      std::copy(forward->output, forward->output + n / 2 + 1, inverse->input);
      Int16RealFftInverse(inverse_config, inverse);
      for (int i = 0; i < n; ++i) {
        ASSERT_LE(std::fabs(inverse->output[i] - static_cast<double>(x[i]) / n), LsbBound(n))
            << "n=" << n << " i=" << i;
      }
    }
    Int16RealFftStateReset(forward);
    Int16RealFftInverseStateReset(inverse);
    EXPECT_EQ(forward->input[n - 1], 0);
    EXPECT_EQ(inverse->output[n - 1], 0);
  }
}

// The configurations are filled in directly, so the messages come from the state allocations
// alone. Size 1 is a power of two but reports the parity message, which fixes the order of the two
// checks; 0 is even and gets the other one.
TEST(Int16RealFftTest, UnsupportedSizes) {
  Arena arena;
  struct Case {
    int32_t size;
    const char* message;
  } cases[] = {
      {1, "Real FFT optimization must be even.\n"},
      {401, "Real FFT optimization must be even.\n"},
      {400, "Real FFT size must be a power of two.\n"},
      {6, "Real FFT size must be a power of two.\n"},
      {0, "Real FFT size must be a power of two.\n"},
  };
  for (const Case& c : cases) {
    Int16RealFftConfig config{c.size};
    Int16RealFftState* state = nullptr;
    EXPECT_EQ(CaptureStderr([&] { state = Int16RealFftStateAlloc(&config, nullptr, arena.get()); }),
              c.message)
        << c.size;
    EXPECT_EQ(state, nullptr);
    Int16RealFftInverseState* inverse = nullptr;
    EXPECT_EQ(CaptureStderr(
                  [&] { inverse = Int16RealFftInverseStateAlloc(&config, nullptr, arena.get()); }),
              c.message);
    EXPECT_EQ(inverse, nullptr);
  }
}

// The sizes include 400, which the 16-bit build rejects.
TEST(FloatRealFftTest, MatchesDftAndRoundTripsToNTimesX) {
  for (int n : {2, 4, 16, 400, 512, 1024}) {
    Arena arena;
    FloatRealFftConfig* config = FloatRealFftConfigInit(n, nullptr, arena.get());
    FloatRealFftState* forward = FloatRealFftStateAlloc(config, nullptr, arena.get());
    FloatRealFftInverseState* inverse = FloatRealFftInverseStateAlloc(
        FloatRealFftInverseConfigInit(n, nullptr, arena.get()), nullptr, arena.get());
    ASSERT_NE(forward, nullptr) << n;
    ASSERT_NE(inverse, nullptr) << n;
    EXPECT_GT(forward->memory_length, 0);
    std::mt19937 rng(n);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<double> x(n);
    // The value is drawn as a float, so widening it for the reference and narrowing it again for
    // the transform loses nothing.
    for (int i = 0; i < n; ++i) forward->input[i] = static_cast<float>(x[i] = value(rng));
    FloatRealFftForward(config, forward);
    const auto dft = Dft(x);
    for (int k = 0; k <= n / 2; ++k) {
      // The transform is unscaled and a bin can reach n in magnitude, so the tolerance grows with
      // n: 0.004 at 400 points.
      EXPECT_NEAR(forward->output[k].real, dft[k].real(), 1e-5 * n) << n << " " << k;
      EXPECT_NEAR(forward->output[k].imag, dft[k].imag(), 1e-5 * n) << n << " " << k;
    }
    std::copy(forward->output, forward->output + n / 2 + 1, inverse->input);
    // The null configuration requires the inverse to work from its state alone; reading the
    // configuration there would break this test.
    FloatRealFftInverse(nullptr, inverse);
    double peak = 0;
    // The largest expected output, which makes the tolerance below relative to the peak instead of
    // to each sample, since some samples may be close to zero.
    for (double v : x) peak = std::max(peak, std::fabs(v) * n);
    for (int i = 0; i < n; ++i) {
      EXPECT_NEAR(inverse->output[i], n * x[i], 1e-5 * peak) << n << " " << i;
    }
    FloatRealFftStateReset(forward);
    EXPECT_EQ(forward->output[0].real, 0.0f);
  }
  Arena arena;
  FloatRealFftConfig odd{401};
  FloatRealFftState* state = nullptr;
  EXPECT_EQ(CaptureStderr([&] { state = FloatRealFftStateAlloc(&odd, nullptr, arena.get()); }),
            "Real FFT optimization must be even.\n");
  EXPECT_EQ(state, nullptr);
}

}  // namespace
}  // namespace micro
}  // namespace speech
