/*
 * Checks the analysis and synthesis transforms against each other, and the window, rounding and
 * threshold helpers against fixed values. The round trip feeds generated signals in chunks, drains
 * the frames that are ready, and compares the joined output hops with the input at the same index.
 * Other tests pin the spectrum layout, the buffer accounting and what flushing leaves in place.
 * The death tests match the text of the failed check, so rewording a check's condition can break
 * them.
 */
#include "audio/conch/echo/stft.h"

#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <vector>

#include "audio/conch/echo/stft_inverse.h"
#include "audio/conch/echo/stft_threshold.h"
#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"

namespace lumo_audio_conch {
namespace {

// The transform length is set equal to the frame length, and fields not assigned here keep the
// defaults of StftConfig.
StftConfig Config(int n, int a, int channels, int interleaved, float scale = 1.0f,
                  int window = kSqrtHann) {
  StftConfig c;
  c.frame_size_samples = n;
  c.fft_size_samples = n;
  c.frame_advance_samples = a;
  c.num_channels = channels;
  c.sample_scale = scale;
  c.window_type = window;
  c.bin_interleaved = interleaved;
  return c;
}

// Both kinds of signal stay far below 2^24, where float still holds every integer: the noise
// reaches 2^18 = 262144, and the harmonic sum times 1.0e5 stays below 300000. The seed affects
// only the noise.
std::vector<std::vector<int32_t>> MakeSignals(int channels, int length, bool speech_like,
                                              unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::vector<int32_t>> signals(channels, std::vector<int32_t>(length));
  for (int c = 0; c < channels; ++c) {
    if (speech_like) {
      // Harmonics of a gliding pitch under a syllable-rate envelope. Amplitudes stay
      // within float's exact integer range, so +-1 is a fair bound after the round trip.
      double phase = 0;
      for (int i = 0; i < length; ++i) {
        // The pitch differs by 20 Hz from channel to channel, so swapped channels would show up in
        // the comparison.
        const double pitch = 120 + 40 * std::sin(2 * M_PI * i / 8000.0) + 20 * c;
        // The phase is accumulated because the pitch changes with i; computing it as pitch times i
        // would bend the glide.
        phase += 2 * M_PI * pitch / 16000.0;
        const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 4 * i / 16000.0);
        double v = 0;
        for (int h = 1; h <= 10; ++h) v += std::sin(h * phase) / h;
        signals[c][i] = static_cast<int32_t>(envelope * v * 1.0e5);
      }
    } else {
      std::uniform_int_distribution<int32_t> value(-(1 << 18), 1 << 18);
      for (int32_t& v : signals[c]) v = value(rng);
    }
  }
  return signals;
}

TEST(StftWindowTest, ShapesAndChecks) {
  // The values are sin(pi * i / 4). Applied in both analysis and synthesis the window acts
  // squared, and at a hop of 2 the squares add up to one: 0 + 1 for samples 0 and 2, 0.5 + 0.5 for
  // samples 1 and 3.
  std::vector<float> w = MakeStftWindow(Config(4, 2, 1, 0));
  ASSERT_EQ(w.size(), 4u);
  EXPECT_FLOAT_EQ(w[0], 0.0f);
  EXPECT_FLOAT_EQ(w[1], 0.70710677f);
  EXPECT_FLOAT_EQ(w[2], 1.0f);
  EXPECT_FLOAT_EQ(w[3], 0.70710677f);
  std::vector<float> rect = MakeStftWindow(Config(8, 2, 1, 0, 1.0f, kRectangular));
  // This is 0.5. Four frames of 8 samples overlap at a hop of 2, and 4 * 0.5 * 0.5 = 1, so the
  // rectangular window also keeps unit gain.
  EXPECT_FLOAT_EQ(rect[3], std::sqrt(1.0f / 2.0f) / 1.4142135f);
  EXPECT_DEATH(MakeStftWindow(Config(6, 4, 1, 0)), "config.frame_size_samples % config.frame_advance_samples");
  // 6 is divisible by 2, so this gets past the check above; the frame then spans 3 hops, an odd
  // number.
  EXPECT_DEATH(MakeStftWindow(Config(6, 2, 1, 0)), "% 2");
}

// Halves round away from zero, values out of range and infinities clamp to 2147483646 or
// -2147483647, and NaN gives 0. The odd value near 11.5 million guards against rounding by adding
// 0.5 in float: floats are 1 apart there, so the tie would go to the even neighbour 11476502.
TEST(RoundToInt32Test, Table) {
  struct Case {
    float x;
    int32_t expected;
  } cases[] = {
      {2.5f, 3},
      {-2.5f, -3},
      {0.0f, 0},
      {1.4f, 1},
      {-1.4f, -1},
      {11476501.0f, 11476501},  // Odd and above 2^23: exact, not rounded up.
      {-11476501.0f, -11476501},
      {3.0e9f, 2147483646},
      {-3.0e9f, -2147483647},
      {2147483648.0f, 2147483646},
      {-2147483648.0f, -2147483647},
      {std::numeric_limits<float>::infinity(), 2147483646},
      {-std::numeric_limits<float>::infinity(), -2147483647},
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(RoundToInt32(c.x), c.expected) << c.x;
}

// Analysis followed by unchanged synthesis reconstructs the input from sample N - A on.
TEST(StftTest, ReconstructsAfterFirstOverlap) {
  struct Case {
    int n, a, channels, interleaved;
    bool speech_like;
    float scale;
  } cases[] = {
      {16, 8, 1, 0, false, 1.0f},        {16, 4, 1, 1, false, 1.0f},
      {64, 32, 3, 1, true, 1.0f},        {64, 16, 2, 0, true, 1.0f},
      {2048, 512, 2, 1, true, 0x1p-31f}, {2048, 1024, 1, 1, false, 0x1p-31f},
      {48, 12, 2, 1, false, 1.0f},  // Frame not a power of two: zero padding.
  };
  KissRealFftWrapperFactory factory;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "N " << c.n << " A " << c.a << " channels "
                                    << c.channels << " interleaved " << c.interleaved);
    StftConfig config = Config(c.n, c.a, c.channels, c.interleaved, c.scale);
    // 37 shares no factor with any hop in the table, so frame boundaries fall at changing places
    // within the chunks.
    const int chunk = 37;
    auto stft = Stft::Create(config, &factory, chunk);
    auto inverse = StftInverse::Create(config, &factory);
    const int length = 20 * c.n;
    auto input = MakeSignals(c.channels, length, c.speech_like, c.n + c.channels);
    std::vector<std::vector<int32_t>> output(c.channels);
    std::vector<std::complex<float>> spectrum(c.channels * stft->stft_frame_size());
    std::vector<std::vector<int32_t>> hop(c.channels, std::vector<int32_t>(c.a));
    std::vector<int32_t*> hop_ptrs;
    for (auto& h : hop) hop_ptrs.push_back(h.data());
    for (int start = 0; start + chunk <= length; start += chunk) {
      std::vector<const int32_t*> in;
      for (auto& s : input) in.push_back(s.data() + start);
      ASSERT_TRUE(stft->AddSamples(in, chunk));
      // One chunk can complete several frames: with N 16 and A 8, the first 37 samples hold frames
      // starting at 0, 8 and 16. Draining them all leaves at most N - 1 samples buffered, so the
      // next chunk fits.
      while (stft->ComputeFrame(spectrum.data())) {
        ASSERT_EQ(inverse->ProcessFrame(spectrum, hop_ptrs), c.a);
        for (int ch = 0; ch < c.channels; ++ch) {
          output[ch].insert(output[ch].end(), hop[ch].begin(), hop[ch].end());
        }
      }
    }
    // Without enough output the comparison below could pass while checking little or nothing.
    ASSERT_GT(output[0].size(), static_cast<size_t>(2 * c.n));
    for (int ch = 0; ch < c.channels; ++ch) {
      // Earlier samples lack some of their overlapping frames. With N 16 and A 4, sample 12 is the
      // first one covered by four frames, those starting at 0, 4, 8 and 12; sample 11 has only
      // three.
      for (size_t i = c.n - c.a; i < output[ch].size(); ++i) {
        ASSERT_NEAR(output[ch][i], input[ch][i], 1)
            << "channel " << ch << " sample " << i;
      }
    }
  }
}

TEST(StftTest, InterleavedLayout) {
  KissRealFftWrapperFactory factory;
  const int n = 8;
  auto planar = Stft::Create(Config(n, 4, 3, 0), &factory, n);
  auto interleaved = Stft::Create(Config(n, 4, 3, 1), &factory, n);
  auto signals = MakeSignals(3, n, false, 3);
  std::vector<const int32_t*> in = {signals[0].data(), signals[1].data(), signals[2].data()};
  ASSERT_TRUE(planar->AddSamples(in, n));
  ASSERT_TRUE(interleaved->AddSamples(in, n));
  const int bins = planar->stft_frame_size();
  ASSERT_EQ(bins, n / 2 + 1);
  std::vector<std::complex<float>> a(3 * bins), b(3 * bins);
  ASSERT_TRUE(planar->ComputeFrame(a.data()));
  ASSERT_TRUE(interleaved->ComputeFrame(b.data()));
  for (int c = 0; c < 3; ++c) {
    // Exact equality is fair because only the placement of the values differs. With 5 bins, bin 1
    // of channel 2 is a[11] in the planar layout and b[5] in the interleaved one.
    for (int bin = 0; bin < bins; ++bin) EXPECT_EQ(b[bin * 3 + c], a[c * bins + bin]);
  }
}

TEST(StftTest, BufferingOverflowAndFlush) {
  KissRealFftWrapperFactory factory;
  const int n = 16, a = 4, max_call = 10;
  auto stft = Stft::Create(Config(n, a, 2, 1), &factory, max_call);
  std::vector<int32_t> x(32), y(32);
  // Each value is its 1-based sample number, negated on the second channel, so flushed data shows
  // both its position and its channel.
  for (int i = 0; i < 32; ++i) {
    x[i] = i + 1;
    y[i] = -(i + 1);
  }
  std::vector<std::complex<float>> spectrum(2 * stft->stft_frame_size());
  // N - 1 samples give no frame, N give one.
  ASSERT_TRUE(stft->AddSamples(std::vector<const int32_t*>{x.data(), y.data()}, 10));
  ASSERT_TRUE(stft->AddSamples(std::vector<const int32_t*>{x.data() + 10, y.data() + 10}, 5));
  EXPECT_FALSE(stft->ComputeFrame(spectrum.data()));
  EXPECT_EQ(stft->flush_size(), 15);
  ASSERT_TRUE(stft->AddSamples(std::vector<const int32_t*>{x.data() + 15, y.data() + 15}, 1));
  EXPECT_TRUE(stft->ComputeFrame(spectrum.data()));
  EXPECT_FALSE(stft->ComputeFrame(spectrum.data()));
  // The frame consumed only one hop, samples 1 to 4, and 12 samples remain for the frames that
  // overlap it.
  EXPECT_EQ(stft->flush_size(), n - a);

  // Capacity max_call + N - 1 = 25; 12 + 14 does not fit.
  ASSERT_TRUE(stft->AddSamples(std::vector<const int32_t*>{x.data() + 16, y.data() + 16}, 2));
  {
    base::test::ScopedLogCapture capture(false);
    // 14 samples are buffered by now, and 14 more would make 28, above the capacity of 25.
    EXPECT_FALSE(stft->AddSamples(std::vector<const int32_t*>{x.data(), y.data()}, 14));
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_EQ(capture.messages()[0],
              "samples_per_channel=14 samples_in_channel_buffer_=14 "
              "channel_buffer_size_samples_=25");
  }
  // The refused call stored nothing, not even the part that would have fitted.
  EXPECT_EQ(stft->flush_size(), 14);
  std::vector<int32_t> fx(32), fy(32);
  EXPECT_EQ(stft->Flush({fx.data(), fy.data()}), 14);
  for (int i = 0; i < 14; ++i) {
    EXPECT_EQ(fx[i], 5 + i);  // Samples 5..18 are unconsumed.
    EXPECT_EQ(fy[i], -(5 + i));
  }
  EXPECT_EQ(stft->flush_size(), 14);  // Flushing keeps them.
  stft->Reset();
  EXPECT_EQ(stft->flush_size(), 0);
  // Two channels need two destinations; one pointer is fatal.
  EXPECT_DEATH(stft->Flush({fx.data()}), "");
}

TEST(StftInverseTest, FlushReturnsOverlap) {
  KissRealFftWrapperFactory factory;
  const int n = 8, a = 2;
  StftConfig config = Config(n, a, 1, 0);
  auto inverse = StftInverse::Create(config, &factory);
  std::vector<int32_t> out(n);
  EXPECT_EQ(inverse->Flush({out.data()}), 0);  // Before any frame.
  // The vector overload turns an empty spectrum into a null one, which returns before the inverse
  // counts as having output.
  EXPECT_EQ(inverse->ProcessFrame(std::vector<std::complex<float>>(), {out.data()}), 0);
  EXPECT_EQ(inverse->Flush({out.data()}), 0);  // An empty frame is no output.

  // A frame of a constant 1000 gives back its windowed tail as the overlap.
  auto stft = Stft::Create(config, &factory, n);
  std::vector<int32_t> ones(n, 1000);
  ASSERT_TRUE(stft->AddSamples(std::vector<const int32_t*>{ones.data()}, n));
  std::vector<std::complex<float>> spectrum(stft->stft_frame_size());
  ASSERT_TRUE(stft->ComputeFrame(spectrum.data()));
  ASSERT_EQ(inverse->ProcessFrame(spectrum, {out.data()}), a);
  const std::vector<float> w = MakeStftWindow(config);
  std::vector<int32_t> first(n), second(n);
  ASSERT_EQ(inverse->Flush({first.data()}), n - a);
  for (int j = 0; j < n - a; ++j) {
    // The window was applied once in analysis and once in synthesis, hence its square. The first
    // hop has already been emitted, so the pending part starts at window index a.
    EXPECT_NEAR(first[j], 1000 * w[a + j] * w[a + j], 1) << j;
  }
  // A second flush gives the same samples because flushing only reads the overlap.
  ASSERT_EQ(inverse->Flush({second.data()}), n - a);
  EXPECT_EQ(first, second);
  inverse->Reset();
  EXPECT_EQ(inverse->Flush({first.data()}), 0);
}

TEST(StftThresholdTest, Values) {
  struct Case {
    int rate, fft, bin;
    float expected_db;
  } cases[] = {
      {48000, 2048, 0, -28.4557f},
      {16000, 2048, 256, -37.066f},
  };
  for (const Case& c : cases) {
    StftThreshold threshold(c.rate, c.fft);
    EXPECT_NEAR(threshold.GetThresholdDb(c.bin), c.expected_db, 1e-3);
    EXPECT_NEAR(threshold.GetThreshold(c.bin), std::pow(10.0, c.expected_db / 10), 1e-5);
  }
  // The value is near 1e-3, so this tolerance pins it more tightly than the one in the loop.
  EXPECT_NEAR(StftThreshold(48000, 2048).GetThreshold(0), 0.001427, 1e-6);

  // 35.15625 Hz is bin 3 at 48 kHz with 4096 points: on the bound, so segment 0.
  StftThreshold fine(48000, 4096);
  EXPECT_NEAR(fine.GetThresholdDb(3), -23.689617f + 0.271139f * (35.15625f - 17.578125f),
              1e-4);
  // Every bin of a 16 kHz analysis is defined; 48 kHz's top index lies above 24 kHz.
  StftThreshold wide(16000, 2048);
  for (int b = 0; b <= 1025; ++b) EXPECT_TRUE(std::isfinite(wide.GetThreshold(b)));
  StftThreshold full(48000, 2048);
  // Bin 1025 would be 1025 * 23.4375 = 24023.4 Hz, above the last segment bound.
  EXPECT_DEATH(full.GetThreshold(1025), "segment_idx >= 0");
  EXPECT_DEATH(full.GetThreshold(-1), "bin_index >= 0");
  EXPECT_DEATH(StftThreshold(96000, 2048), "sample_rate_hz <= kMaxSampleRateHz");
}

}  // namespace
}  // namespace lumo_audio_conch
