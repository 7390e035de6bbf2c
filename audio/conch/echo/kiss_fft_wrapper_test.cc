#include "audio/conch/echo/kiss_fft_wrapper.h"

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "gtest/gtest.h"

namespace lumo_audio_conch {
namespace {

TEST(ComputeFftSizeTest, NextPowerOfTwoAtLeastTwo) {
  struct Case {
    int frame_size, fft_size;
  } cases[] = {{1, 2}, {2, 2}, {3, 4}, {2048, 2048}, {2049, 4096}, {1 << 30, 1 << 30}};
  for (const Case& c : cases) EXPECT_EQ(ComputeFftSize(c.frame_size), c.fft_size);
  EXPECT_DEATH(ComputeFftSize(0), "frame_size > 0");
  EXPECT_DEATH(ComputeFftSize((1 << 30) + 1), "kMaxFrameSize");
}

// Tolerance: float transforms against a double DFT, relative to the signal's L2 norm
// times sqrt(P); errors grow like log2(P) * float epsilon.
TEST(KissRealFftWrapperTest, MatchesDoubleDftForEveryPowerOfTwo) {
  KissRealFftWrapperFactory factory;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (int p = 2; p <= 4096; p *= 2) {
    std::unique_ptr<RealFftWrapper> forward = factory.CreateForward(p);
    std::unique_ptr<RealFftInverseWrapper> inverse = factory.CreateInverse(p);
    ASSERT_EQ(forward->input_size(), p);
    ASSERT_EQ(forward->output_size(), p / 2 + 1);
    ASSERT_EQ(inverse->input_size(), p / 2 + 1);
    ASSERT_EQ(inverse->output_size(), p);
    std::vector<float> x(p);
    for (float& v : x) v = value(rng);
    std::vector<std::complex<float>> spectrum(p / 2 + 1);
    forward->Transform(x.data(), spectrum.data());
    const double tolerance = 1e-5 * std::sqrt(static_cast<double>(p)) * std::log2(2.0 * p);
    // exp(2 pi i m / p) for every m: the reference DFT then looks up (k * n mod p)
    // instead of calling sin and cos p * p times (slow under an emulator's soft float).
    std::vector<std::complex<double>> root(p);
    for (int m = 0; m < p; ++m) root[m] = std::polar(1.0, 2.0 * M_PI * m / p);
    for (int k = 0; k <= p / 2; ++k) {
      std::complex<double> expected;
      for (int n = 0; n < p; ++n) {
        expected += static_cast<double>(x[n]) * std::conj(root[(k * n) % p]);
      }
      ASSERT_NEAR(spectrum[k].real(), expected.real(), tolerance) << "P " << p << " bin " << k;
      ASSERT_NEAR(spectrum[k].imag(), expected.imag(), tolerance) << "P " << p << " bin " << k;
    }
    // The inverse of a spectrum is the double inverse DFT scaled by 1/P.
    std::vector<float> back(p);
    inverse->Transform(spectrum.data(), back.data());
    for (int n = 0; n < p; ++n) {
      double expected = 0;
      for (int k = 0; k <= p / 2; ++k) {
        const double weight = (k == 0 || k == p / 2) ? 1.0 : 2.0;
        const std::complex<double> s(spectrum[k].real(), k == 0 || k == p / 2 ? 0 : spectrum[k].imag());
        expected += weight * (s * root[(k * n) % p]).real();
      }
      expected /= p;
      ASSERT_NEAR(back[n], expected, 1e-5 * std::log2(2.0 * p)) << "P " << p << " n " << n;
      ASSERT_NEAR(back[n], x[n], 1e-5 * std::log2(2.0 * p));
    }
  }
}

}  // namespace
}  // namespace lumo_audio_conch
