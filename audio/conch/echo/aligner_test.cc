/*
 * Drives the aligner with seeded noise and flat signals and checks its geometry, the lag it
 * reports, its pending bits and its channel rotation. Feed cuts the signals into calls of a chosen
 * length, which matters because bits carry over between calls and rotation is decided only at the
 * start of a call. With the 16 kHz settings a segment is 512 samples, and the first one only fills
 * the history.
 */
#include "audio/conch/echo/binary_waveform_incremental_aligner.h"

#include <random>
#include <vector>

#include "gtest/gtest.h"

namespace lumo_audio_conch {
namespace {

// The seed makes a run repeatable, and different seeds give unrelated signals.
std::vector<int32_t> Noise(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int32_t> v(-(1 << 28), 1 << 28);
  std::vector<int32_t> out(n);
  for (int32_t& x : out) x = v(rng);
  return out;
}

// The echo canceller's aligner at 16 kHz.
std::unique_ptr<BinaryWaveformIncrementalAligner> Make(int channels = 1) {
  return std::make_unique<BinaryWaveformIncrementalAligner>(160, channels, 4800, 32000);
}

void Feed(ReferenceAligner* aligner, const std::vector<int32_t>& ref,
          const std::vector<std::vector<int32_t>>& probes, int begin, int end, int chunk) {
  for (int i = begin; i < end; i += chunk) {
    // The last call is shorter when the chunk does not divide the range.
    const int n = std::min(chunk, end - i);
    std::vector<const int32_t*> p;
    for (const auto& probe : probes) p.push_back(probe.data() + i);
    aligner->AddSamples(ref.data() + i, n, p, static_cast<int>(p.size()), n);
  }
}

TEST(AlignerTest, SixteenKilohertzGeometry) {
  auto aligner = Make();
  EXPECT_EQ(aligner->num_samples_per_segment(), 512);
  EXPECT_EQ(aligner->max_lag_samples(), 512);
  EXPECT_EQ(aligner->correlator().num_segments(), 1);
  EXPECT_EQ(aligner->correlator().fft_size(), 1024);
  EXPECT_EQ(aligner->correlator().correlation().size(), 512u);
  // Larger lags: segments of 1024 and lags rounded up to whole segments.
  BinaryWaveformIncrementalAligner wide(8000, 1, 4800, 32000);
  // 8000 / 20 = 400 rounds up to the power of two 512; 8000 samples of lag then need 16 segments,
  // or 8192.
  EXPECT_EQ(wide.num_samples_per_segment(), 512);
  EXPECT_EQ(wide.max_lag_samples(), 8192);
  BinaryWaveformIncrementalAligner longer(6401, 1, 4800, 32000);
  EXPECT_EQ(longer.num_samples_per_segment(), 512);
  // 10241 / 20 rounds up to 513, just past 512, so the segment doubles.
  BinaryWaveformIncrementalAligner longest(10241, 1, 4800, 32000);
  EXPECT_EQ(longest.num_samples_per_segment(), 1024);
}

TEST(AlignerTest, FindsDelay) {
  for (int d : {0, 1, 80, 160, 400, 511}) {
    auto aligner = Make();
    std::vector<int32_t> ref = Noise(16000, d + 1);
    std::vector<int32_t> probe(16000, 0);
    // Halving changes the level but hardly the slopes, so the bits still match at lag d.
    for (int i = d; i < 16000; ++i) probe[i] = ref[i - d] / 2;
    Feed(aligner.get(), ref, {probe}, 0, 16000, 160);
    int32_t lag = -1;
    const float confidence = aligner->GetLag(&lag);
    EXPECT_EQ(lag, d);
    EXPECT_GT(confidence, 0.9f) << d;
    EXPECT_EQ(aligner->num_samples(), 16000);
  }
}

TEST(AlignerTest, ConstantSignalsHaveNoPeak) {
  auto aligner = Make();
  // A signal that never falls gives only 1 bits, so no single lag stands out.
  std::vector<int32_t> flat(16000, 12345);
  Feed(aligner.get(), flat, {flat}, 0, 16000, 700);
  int32_t lag = -1;
  EXPECT_EQ(aligner->GetLag(&lag), 0.0f);
  EXPECT_EQ(lag, 0);
}

TEST(AlignerTest, HistoryFillsFirstAndSmallCallsOnlyAppend) {
  auto aligner = Make();
  std::vector<int32_t> ref = Noise(8000, 9);
  Feed(aligner.get(), ref, {ref}, 0, 100, 100);
  EXPECT_EQ(aligner->pending_bits(), 100);
  EXPECT_EQ(aligner->correlator().samples(), 0);
  Feed(aligner.get(), ref, {ref}, 100, 512, 412);  // First segment: history only.
  EXPECT_EQ(aligner->pending_bits(), 0);
  EXPECT_EQ(aligner->correlator().samples(), 0);
  Feed(aligner.get(), ref, {ref}, 512, 1100, 588);  // Second: the first correlated.
  EXPECT_EQ(aligner->correlator().samples(), 512);
  // 1100 samples hold two whole segments, so 76 bits wait.
  EXPECT_EQ(aligner->pending_bits(), 1100 - 1024);
  int32_t lag;
  EXPECT_EQ(aligner->GetLag(&lag), 0.0f);  // Below 4800 correlated samples.
  aligner->Reset();
  EXPECT_EQ(aligner->num_samples(), 0);
  EXPECT_EQ(aligner->pending_bits(), 0);
}

TEST(AlignerTest, ChannelRotation) {
  auto aligner = Make(3);
  // Each channel lasts 32 calls: 32768 samples, less at most one 512-sample history segment, reach
  // 32000, while 31 calls give at most 31744. The extra 4096 samples leave room for the fourth
  // switch, at call 129.
  const int total = 32000 * 4 + 4096;
  std::vector<int32_t> ref = Noise(total, 11);
  std::vector<std::vector<int32_t>> probes = {ref, Noise(total, 12), ref};
  std::vector<int> channels;
  for (int i = 0; i < total; i += 1024) {
    Feed(aligner.get(), ref, probes, i, i + 1024, 1024);
    if (channels.empty() || channels.back() != aligner->current_channel()) {
      channels.push_back(aligner->current_channel());
    }
  }
  EXPECT_EQ(channels, (std::vector<int>{0, 1, 2, 0, 1}));
}

}  // namespace
}  // namespace lumo_audio_conch
