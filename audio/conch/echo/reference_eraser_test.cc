/*
 * Feeds synthetic noise to the STFT front end and fixed spectra to the per-bin erasers, and checks
 * sample counts, cross-faded flushing, bit-exact output and finite results. The ReferenceEraser
 * tests work on int32 samples, where the expected counts follow from a 2048-sample frame moved by
 * 512 samples. The later tests skip the transforms and hand spectra straight to FrameEraser and
 * SubbandEraserBank, which treat the highest bin apart from the others. Input and settings come
 * from seeded helpers, so two erasers built alike can be compared sample by sample.
 */
#include "audio/conch/echo/reference_eraser.h"

#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <vector>

#include "audio/conch/echo/frame_eraser.h"
#include "audio/conch/echo/lpc_eraser_config.h"
#include "audio/conch/echo/stft_threshold.h"
#include "audio/conch/echo/subband_eraser_bank.h"
#include "gtest/gtest.h"

namespace lumo_audio_conch {
namespace {

using C = std::complex<float>;

// Shared settings for the tests; a hop_factor of 4 goes with the 2048-sample frame and 512-sample
// advance expected below. The pinned hashes depend on these values too, so a change here means new
// expectations. More than one reference selects the larger update_rate_sec, 1.5 instead of 0.5.
EchoCancellerConfig FrontEndConfig(int references = 1, int probes = 1) {
  EchoCancellerConfig config(references, probes);
  config.order = 4;
  config.forgetting_factor = 0.995f;
  config.update_rate_sec = references == 1 ? 0.5f : 1.5f;
  config.hop_factor = 4;
  return config;
}

// The same seed and amplitude repeat the same samples within one standard library: mt19937's
// sequence is fixed by the standard, the distribution's mapping is not. The default amplitude of
// 2^24 leaves 7 bits of headroom in int32, which the echo scene needs when it adds filtered
// references to a probe.
std::vector<int32_t> Noise(int n, unsigned seed, int32_t amplitude = 1 << 24) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int32_t> v(-amplitude, amplitude);
  std::vector<int32_t> out(n);
  for (int32_t& x : out) x = v(rng);
  return out;
}

TEST(ReferenceEraserTest, FrontEndGeometryAndOutputBlocks) {
  ReferenceEraser eraser(16000, 8000, FrontEndConfig());
  EXPECT_EQ(eraser.frame_size(), 2048);
  EXPECT_EQ(eraser.frame_advance(), 512);
  EXPECT_EQ(eraser.num_bins(), 1025);
  EXPECT_EQ(eraser.clean_capacity(), 512 + 8000);
  std::vector<int32_t> ref = Noise(8000, 1), probe = Noise(8000, 2);
  // Fewer samples than a frame give nothing.
  EXPECT_EQ(eraser.ProcessSamples({ref.data()}, {probe.data()}, 2047), 0);
  // The 2047 samples above stay buffered, so the single sample of the first call completes a frame
  // and releases 512 clean samples.
  int total = 0;
  int offset = 2047;
  for (int n : {1, 511, 512, 1000, 3000}) {
    const int out = eraser.ProcessSamples({ref.data() + offset}, {probe.data() + offset}, n);
    EXPECT_EQ(out % 512, 0) << n;
    total += out;
    offset += n;
  }
  // One frame needs 2048 samples and each further one 512. Here offset ends at 7071, so (7071 -
  // 2048) / 512 = 9 further frames follow the first and total is 10 * 512 = 5120, however the
  // input was cut into calls.
  EXPECT_EQ(total, (offset - 2048) / 512 * 512 + 512);
}

TEST(ReferenceEraserTest, FlushReturnsHeldSamplesCrossFaded) {
  EchoCancellerConfig config = FrontEndConfig();
  ReferenceEraser faded(16000, 8000, config);
  // A twin with the same configuration and input, flushed without the fade, supplies the erased
  // samples from which the faded result is predicted.
  ReferenceEraser plain(16000, 8000, config);
  EXPECT_EQ(faded.Flush(true, true), 0);  // Nothing held.
  std::vector<int32_t> ref = Noise(8000, 5), probe = Noise(8000, 3);
  for (int k : {1, 3}) {
    faded.Reset();
    plain.Reset();
    // Exactly k frames plus 300 samples that fill no further frame. For k = 3 that is 3372 samples
    // in, 1536 out and 1836 left for Flush.
    const int n = 2048 + (k - 1) * 512 + 300;
    ASSERT_EQ(faded.ProcessSamples({ref.data()}, {probe.data()}, n), k * 512);
    ASSERT_EQ(plain.ProcessSamples({ref.data()}, {probe.data()}, n), k * 512);
    const int flushed = faded.Flush(true, true);
    EXPECT_EQ(flushed, n - k * 512) << "the raw samples still held";
    EXPECT_LE(flushed, faded.max_flushed_size());
    ASSERT_EQ(plain.Flush(false, true), flushed);
    const int32_t* tail = faded.clean_samples()[0];
    const int32_t* erased = plain.clean_samples()[0];
    // Overlap-add still holds frame minus advance, 1536 samples, of erased output after the last
    // frame; the 300 samples behind them were in no frame and exist only raw.
    const int e = 2048 - 512;
    float w = 0;
    for (int i = 0; i < flushed; ++i) {
      // The k * 512 samples already returned are skipped, so index i of the flushed block lines up
      // with the same moment of the probe.
      const int32_t raw = probe[k * 512 + i];
      if (i < e) {
        // The erased tail faded into the raw probe, within float rounding.
        const double expected = (1.0 - w) * erased[i] + static_cast<double>(w) * raw;
        ASSERT_NEAR(tail[i], expected, 2 + 1e-6 * (std::abs(erased[i]) + std::abs(raw))) << i;
        // The weight grows in float steps of 1/1536 from 0, so the first sample is purely erased
        // and the last faded one is 1535/1536 raw. That leaves no jump where the raw samples
        // begin.
        w += 1.0f / e;
      } else {
        ASSERT_EQ(tail[i], raw) << i;
        ASSERT_EQ(erased[i], raw) << i;
      }
    }
    EXPECT_EQ(faded.Flush(true, true), 0);  // Flush resets.
  }
  // Without the raw samples only the erased tail comes back.
  faded.ProcessSamples({ref.data()}, {probe.data()}, 3000);
  // 3000 samples make two frames and 1024 clean samples, so 1976 are held; 1536 come back and the
  // 440 raw ones behind them are dropped.
  EXPECT_EQ(faded.Flush(true, false), 2048 - 512);
}

// The erasers' output over a fixed echo scene, pinned by a hash of every sample, so a
// change in how the per-bin work is laid out cannot move a single bit. The values were
// taken on x86-64, where no multiply-add is fused; other targets may round differently.
#if defined(__x86_64__)
TEST(ReferenceEraserTest, OutputIsBitExactOverAFixedScene) {
  struct Case {
    int references, probes;
    bool complex, lpc;
    uint64_t hash;
  } cases[] = {
      {1, 1, true, true, 8703915267351527103ull},
      {1, 1, false, true, 13508660073303870845ull},
      {2, 2, true, true, 12001693982749508546ull},
      {2, 1, false, true, 1763975529142380716ull},
      {1, 2, true, true, 17479211459695346614ull},
      {1, 1, true, false, 3617158186555215182ull},
  };
  const int n = 16000;
  std::vector<std::vector<int32_t>> refs = {Noise(n, 11), Noise(n, 12, 1 << 22)};
  for (const Case& c : cases) {
    EchoCancellerConfig config = FrontEndConfig(c.references, c.probes);
    config.complex_eraser = c.complex;
    config.lpc_eraser = c.lpc;
    // The capacity equals the block length of 1600 passed on each call below.
    ReferenceEraser eraser(16000, 1600, config);
    // Each probe hears every reference through a short filter of its own, over a
    // quiet near end.
    std::vector<std::vector<int32_t>> probes(c.probes, Noise(n, 20 + c.probes, 1 << 18));
    // Both probes start from the same near-end noise, since the vector constructor copies one
    // Noise result; only the echo added here tells them apart.
    for (int j = 0; j < c.probes; ++j) {
      for (int k = 0; k < c.references; ++k) {
        // The longest delay is 17 + 5 * 1 = 22 samples, so starting at 40 keeps every index into
        // refs above zero.
        for (int i = 40; i < n; ++i) {
          probes[j][i] += refs[k][i - 3 - j] / (2 + k) - refs[k][i - 17 - 5 * k] / (5 + j);
        }
      }
    }
    // Exclusive-or followed by a multiply makes the hash depend on the order of samples, not just
    // on their values.
    uint64_t hash = 14695981039346656037ull;
    for (int offset = 0; offset < n; offset += 1600) {
      std::vector<int32_t*> r, y;
      for (int k = 0; k < c.references; ++k) r.push_back(refs[k].data() + offset);
      // Ten blocks of 1600 give 28 frames, so 14336 samples per probe enter the hash. The tail is
      // not flushed and stays out of it.
      for (int j = 0; j < c.probes; ++j) y.push_back(probes[j].data() + offset);
      const int out = eraser.ProcessSamples(r, y, 1600);
      for (int j = 0; j < c.probes; ++j) {
        for (int i = 0; i < out; ++i) {
          // The cast to uint32_t comes before the widening to 64 bits, so a negative sample is not
          // sign-extended into the upper half. With two probes the channels alternate block by
          // block, so another block length would change the hash even for equal output.
          hash = (hash ^ static_cast<uint32_t>(eraser.clean_samples()[j][i])) * 1099511628211ull;
        }
      }
    }
    EXPECT_EQ(hash, c.hash) << c.references << "x" << c.probes
                            << (c.complex ? " complex" : " magnitude")
                            << (c.lpc ? "" : " frame eraser");
  }
}
#endif

TEST(FrameEraserTest, ErasesIdenticalProbe) {
  const int bins = 64;
  FrameEraser eraser(bins);
  std::mt19937 rng(4);
  std::normal_distribution<float> n;
  std::vector<C> r(bins + 1), out(bins + 1, C(9, 9));
  // The offset of 3 on the real part keeps most reference bins well away from zero power, where
  // the filter could not cancel the probe.
  for (C& v : r) v = C(n(rng) + 3, n(rng));
  // Reference and probe are the same buffer, so a single frame must already cancel fully, without
  // any earlier adaptation.
  eraser.Process(r.data(), r.data(), out.data());
  for (int k = 0; k < bins; ++k) EXPECT_NEAR(std::abs(out[k]), 0, 1e-4) << k;
  EXPECT_EQ(out[bins], C(9, 9));  // The highest bin is not processed.
}

// Silent, DC and full-scale bins: every spectral eraser keeps its output finite. A
// silent reference bin has zero power; the frame eraser's filter there is 0.
TEST(SpectralErasersTest, FiniteOnExtremeBins) {
  const int bins = 33;
  // The 64-point transform has 33 bins. The erasers are built for the lower 32, hence the bins - 1
  // in thresholds, constructor and checks.
  LpcEraserConfig config = MakeLpcEraserConfig(FrontEndConfig());
  StftThreshold threshold(16000, 64);
  std::vector<float> thresholds(bins - 1);
  for (int i = 0; i < bins - 1; ++i) thresholds[i] = threshold.GetThreshold(i);
  std::vector<std::unique_ptr<SpectralEraser>> erasers;
  erasers.push_back(std::make_unique<FrameEraser>(bins - 1));
  erasers.push_back(std::make_unique<SubbandEraserBank<float>>(config, thresholds));
  erasers.push_back(std::make_unique<SubbandEraserBank<C>>(config, thresholds));
  // About 4.4e12. Its power, near 1.9e25, fits in a float, but a product of two such powers would
  // pass the float maximum of 3.4e38.
  const float full = 2048.0f * 2147483647.0f;  // A full-scale bin without scaling.
  struct Case {
    const char* name;
    C reference, probe;
  } cases[] = {
      {"silent", C(), C(0.5f, 0.25f)},
      {"silent both", C(), C()},
      {"dc", C(1.0f, 0), C(0.3f, 0)},
      {"full scale", C(full, 0), C(full, -full)},
      {"full scale unit", C(1024.0f, 1024.0f), C(-1024.0f, 0)},
  };
  for (auto& eraser : erasers) {
    for (const Case& c : cases) {
      // Starts each case without the filters and statistics of the one before, so a failure
      // belongs to the named case alone.
      eraser->Reset();
      std::vector<C> r(bins, c.reference), y(bins, c.probe), out(bins);
      // Many frames of a constant input let recursive statistics build up, so a value that breaks
      // down late is also caught.
      for (int frame = 0; frame < 60; ++frame) {
        eraser->Process(r.data(), y.data(), out.data());
        for (int k = 0; k < bins - 1; ++k) {
          ASSERT_TRUE(std::isfinite(out[k].real()) && std::isfinite(out[k].imag()))
              << c.name << " frame " << frame << " bin " << k;
        }
      }
    }
  }
}

TEST(SubbandEraserBankTest, AdaptationAndHighestBin) {
  LpcEraserConfig config = MakeLpcEraserConfig(FrontEndConfig(1, 2));
  SubbandEraserBank<C> bank(config, std::vector<float>(4, 0.0f));
  EXPECT_TRUE(bank.IsAdapting());
  bank.SetAdaptation(false);
  EXPECT_FALSE(bank.IsAdapting());
  // Four thresholds mean four processed bins plus the highest one. The two probes lie side by side
  // within each bin, so indices 0 to 7 are the processed bins and 8 and 9 the highest bin of
  // either probe.
  std::vector<C> r(5, C(1, 1)), y(10, C(2, 3)), out(10, C(7, 7));
  bank.Process(r.data(), y.data(), out.data());
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], C(2, 3));  // Zero filters pass.
  // The real part is still the 7 put there beforehand, not the probe's 2, which shows that the
  // probe is not copied into this bin.
  EXPECT_EQ(out[8], C(7, 0));  // Highest bin: imaginary parts zeroed only.
  EXPECT_EQ(out[9], C(7, 0));
}

}  // namespace
}  // namespace lumo_audio_conch
