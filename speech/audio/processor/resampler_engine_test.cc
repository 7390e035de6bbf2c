// The fixed-ratio converters and the windowed-sinc resampler, against independent
// double-precision references.
#include "speech/audio/processor/resampler_engine.h"

#include <cmath>
#include <random>
#include <vector>

#include "base/bind.h"
#include "gtest/gtest.h"

namespace speech {
namespace audio {
namespace {

// Parameters of one decimating stage, with its coefficients restated in double so the float
// kernels are checked against values they do not supply themselves.
struct StageCase {
  const char* label;
  int taps;
  int step;
  // Zeros placed ahead of the first sample. Each case uses (taps - 1) / 2, for example 8 for 17
  // taps, which centres the first window on input sample 0.
  int priming;
  int reserve;
  DecimatingStage::Kernel kernel;
  std::vector<double> coefficients;  // By window position.
};

// Expands half a filter into 2 * centre + 1 window positions by mirroring each offset around the
// centre. Offsets that are not listed stay zero: with centre 8, leaving out 3 makes positions 5
// and 11 zero.
std::vector<double> Symmetric(int centre, const std::vector<std::pair<int, double>>& taps) {
  std::vector<double> out(2 * centre + 1, 0.0);
  for (const auto& [offset, value] : taps) {
    out[centre + offset] = value;
    out[centre - offset] = value;
  }
  return out;
}

// Built once and shared by the tests. The order matters, because the cascade check picks its two
// stages by index, 2 for A and 3 for B.
const std::vector<StageCase>& Stages() {
  static const std::vector<StageCase> kStages = {
      {"48->16", 17, 3, 8, 32, Kernel48To16,
       Symmetric(8, {{0, 0.358154296875}, {1, 0.29522705078125}, {2, 0.14068603515625},
                     {4, -0.06640625}, {5, -0.0458373986184597}, {7, 0.03125},
                     {8, 0.03125}})},
      {"96->48", 19, 2, 9, 36, Kernel96To48,
       Symmetric(9, {{0, 0.48876953125}, {1, 0.30859375}, {3, -0.09716796875},
                     {5, 0.05126953125}, {7, -0.02783202938735485},
                     {9, 0.02783202938735485}})},
      {"96->16 A", 3, 2, 1, 4, Kernel96To16StageA, Symmetric(1, {{0, 0.5}, {1, 0.25}})},
      {"96->16 B", 25, 3, 12, 48, Kernel96To16StageB,
       Symmetric(12, {{0, 0.30078125}, {1, 0.2578125}, {2, 0.140625}, {3, 0.015625},
                      {4, -0.0625}, {5, -0.0625}, {6, -0.015625},
                      {7, 0.019531000405550003}, {8, 0.0390625}, {9, 0.0234375},
                      {12, -0.015625}})},
  };
  return kStages;
}

// A window holding a single 1.0 reduces the kernel's sum to one coefficient, so sliding it across
// every position exposes misplaced, missing or wrong taps.
TEST(TindleConverterTest, ImpulsesGiveTheCoefficients) {
  for (const StageCase& s : Stages()) {
    SCOPED_TRACE(s.label);
    for (int j = 0; j < s.taps; ++j) {
      std::vector<float> window(s.taps, 0.0f);
      window[j] = 1.0f;
      // Exact equality is possible because the other products are zero and add no rounding,
      // leaving the coefficient as a float.
      EXPECT_EQ(s.kernel(window.data()), static_cast<float>(s.coefficients[j])) << j;
    }
  }
}

double ClampD(double y) { return std::min(1.0, std::max(-1.0, y)); }

// Direct convolution of (priming zeros + input), clamped, in double.
std::vector<double> Reference(const StageCase& s, const std::vector<double>& input) {
  std::vector<double> stream(s.priming, 0.0);
  stream.insert(stream.end(), input.begin(), input.end());
  std::vector<double> out;
  // Only full windows count, so an unfinished one at the end gives no output. For the 48->16 case,
  // 480 samples plus 8 zeros give (488 - 17) / 3 + 1 = 158 outputs.
  for (size_t start = 0; start + s.taps <= stream.size(); start += s.step) {
    double y = 0;
    for (int j = 0; j < s.taps; ++j) y += s.coefficients[j] * stream[start + j];
    out.push_back(ClampD(y));
  }
  return out;
}

// The fixed seed makes the signal repeatable, so a failing index can be reproduced.
std::vector<float> RandomSignal(int n, unsigned seed, float amplitude = 0.6f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> out(n);
  for (float& v : out) v = dist(rng);
  return out;
}

// Feeds the same signal in random blocks of 1 to 100 samples, many too short to fill a window, so
// history carried between calls has to join up exactly as in one unbroken convolution.
TEST(TindleConverterTest, StagesMatchDirectConvolution) {
  for (const StageCase& s : Stages()) {
    SCOPED_TRACE(s.label);
    // Full-scale input matters here: the absolute coefficients of the longer filters sum to more
    // than 1, so outputs can reach the clamp.
    const std::vector<float> input = RandomSignal(5000, 7, 1.0f);
    DecimatingStage stage(s.taps, s.step, s.priming, s.reserve, s.kernel);
    std::vector<float> out;
    std::mt19937 rng(3);
    size_t pos = 0;
    while (pos < input.size()) {
      const int n = std::min<int>(input.size() - pos, 1 + rng() % 100);
      // With a step of at least 2 and less than a window carried over, n samples cannot yield more
      // than n outputs, so this capacity never limits the stage.
      std::vector<float> block(n + 2);
      const int got = stage.Process(input.data() + pos, n, block.data(), n + 2);
      out.insert(out.end(), block.begin(), block.begin() + got);
      pos += n;
    }
    const auto ref = Reference(s, std::vector<double>(input.begin(), input.end()));
    // The sizes must agree before the loop below indexes both vectors.
    ASSERT_EQ(out.size(), ref.size());
    for (size_t i = 0; i < ref.size(); ++i) ASSERT_NEAR(out[i], ref[i], 1e-6) << i;
  }
  // The cascade against the two references chained.
  const std::vector<float> input = RandomSignal(6000, 11);
  auto cascade = CreateTindleConverter(96000, 16000);
  std::vector<float> out(3000);
  const int got = cascade->Process(input.data(), 6000, out.data(), 3000);
  // Stage A turns 6000 samples into 3000, and stage B turns those into (3012 - 25) / 3 + 1 = 996.
  const auto mid = Reference(Stages()[2], std::vector<double>(input.begin(), input.end()));
  const auto ref = Reference(Stages()[3], mid);
  ASSERT_EQ(static_cast<size_t>(got), ref.size());
  for (int i = 0; i < got; ++i) ASSERT_NEAR(out[i], ref[i], 1e-6) << i;
}

// Follows the history length by hand through a long block, a steady block and a restart.
TEST(TindleConverterTest, CountsAfterReset) {
  auto converter = CreateTindleConverter(48000, 16000);
  std::vector<float> in = RandomSignal(480, 1), out(200);
  EXPECT_EQ(converter->PendingInputFrames(), 0);
  // 158 outputs advance the 488-sample stream by 474 and leave 14. Eight of these lie at or before
  // the centre of the next window, so 6 count as pending.
  EXPECT_EQ(converter->Process(in.data(), 480, out.data(), 200), 158);
  EXPECT_EQ(converter->PendingInputFrames(), 6);  // 14 samples of history.
  // The 14 samples held need 3 more to fill a 17-tap window.
  EXPECT_EQ(converter->InputFramesForOutput(1), 3);
  EXPECT_EQ(converter->Process(in.data(), 480, out.data(), 200), 160);

  // Back to 8 zeros: 5 samples make 13, 3 more make 16, and the next one completes the first
  // window.
  converter->Reset();
  EXPECT_EQ(converter->Process(in.data(), 5, out.data(), 200), 0);
  EXPECT_EQ(converter->Process(in.data(), 3, out.data(), 200), 0);  // 16 in total.
  EXPECT_EQ(converter->OutputFramesForInput(0), 0);
  EXPECT_EQ(converter->Process(in.data(), 1, out.data(), 200), 1);   // The 17th.
}

// The answers of both count methods depend on the history held, so random block sizes move the
// converter through many history lengths before each check.
TEST(TindleConverterTest, CountOperationsAgreeAtEveryHistory) {
  for (auto [in_rate, out_rate] : {std::pair{48000, 16000}, {96000, 48000}, {96000, 16000}}) {
    SCOPED_TRACE(in_rate * 100 + out_rate / 1000);
    auto converter = CreateTindleConverter(in_rate, out_rate);
    std::mt19937 rng(5);
    std::vector<float> out(4000);
    for (int round = 0; round < 300; ++round) {
      EXPECT_EQ(converter->InputFramesForOutput(0), 0);
      for (int m = 1; m < 40; ++m) {
        // Asking for m outputs and then offering exactly that much input must give m back, neither
        // one fewer nor one more.
        ASSERT_EQ(converter->OutputFramesForInput(converter->InputFramesForOutput(m)), m)
            << "m " << m;
      }
      const int n = 1 + rng() % 70;
      const auto in = RandomSignal(n, round);
      // This has to be asked before Process, which changes the history the answer depends on.
      const int expected = converter->OutputFramesForInput(n);
      ASSERT_EQ(converter->Process(in.data(), n, out.data(), 4000), expected);
    }
  }
}

TEST(TindleConverterTest, ConstantInputSettles) {
  // The 48->16 coefficients sum to about 1.1305, so 0.9 would settle near 1.017 and is clamped to
  // exactly 1. Those of 96->48 sum to about 1.0142, giving 0.9127 unclamped.
  const struct {
    int in_rate, out_rate;
    float expected;
    float tolerance;
  } kCases[] = {{48000, 16000, 1.0f, 0.0f}, {96000, 48000, 0.9127f, 0.0001f}};
  for (const auto& c : kCases) {
    auto converter = CreateTindleConverter(c.in_rate, c.out_rate);
    std::vector<float> in(960, 0.9f), out(960);
    const int got = converter->Process(in.data(), 960, out.data(), 960);
    EXPECT_NEAR(out[got - 1], c.expected, c.tolerance);
  }
  TindleResamplerEngineFactory factory;
  // An empty callback is enough, since no engine created here is asked to resample.
  const ResamplerReadCallback none;
  EXPECT_FALSE(factory.Create(48000, 48000, none));
  EXPECT_FALSE(factory.Create(44100, 16000, none));
  EXPECT_FALSE(factory.Create(96000, 8000, none));
  EXPECT_TRUE(factory.Create(96000, 16000, none));
}

TEST(WindowedSincTest, TablesMatchDoubleEvaluation) {
  // One ratio on each side of 1, to cover both forms of the scale below.
  for (double ratio : {44100.0 / 16000.0, 0.5}) {
    WindowedSincResampler resampler(ratio, 64, ResamplerReadCallback());
    // When downsampling, the cutoff also shrinks by the ratio, to keep what the lower output rate
    // cannot represent from folding back.
    const double scale = ratio > 1.0 ? 0.9 / ratio : 0.9;
    // There are 33 rows for 32 fractional steps: the extra row, at s = 1, gives the last step an
    // upper neighbour to interpolate towards.
    for (int i = 0; i <= 32; ++i) {
      for (int k = 0; k < 32; ++k) {
        const double s = i / 32.0;
        const double argument = (k - 16 - s) * M_PI;
        const double x = (k - s) / 32.0;
        const double window = 0.42 - 0.5 * std::cos(2 * M_PI * x) + 0.08 * std::cos(4 * M_PI * x);
        // sin(scale * a) / a tends to scale as a goes to 0. That happens at tap 16 of row 0 and
        // tap 17 of row 32.
        const double sinc = argument == 0 ? scale : std::sin(scale * argument) / argument;
        const double kernel = sinc * window;
        const int index = 32 * i + k;
        // The absolute term is needed where the expected value is zero or nearly so, as at the
        // window's edge, where 0.42 - 0.5 + 0.08 = 0.
        EXPECT_NEAR(resampler.window_table()[index], window, 1e-6 * std::fabs(window) + 1e-7);
        EXPECT_NEAR(resampler.kernel_table()[index], kernel, 1e-6 * std::fabs(kernel) + 1e-7);
        EXPECT_NEAR(resampler.sinc_table()[index], argument, 1e-6 * std::fabs(argument) + 1e-7);
      }
    }
  }
}

TEST(WindowedSincTest, EngineParameters) {
  WindowedSincEngineFactory factory;
  std::vector<float> source(10000, 0.0f);
  size_t pos = 0;
  // Each read moves the shared position on, so pos shows how much input the engines have pulled so
  // far.
  ResamplerReadCallback read = base::BindRepeating(
      [](std::vector<float>* src, size_t* p, int frames, float* d) {
        for (int i = 0; i < frames; ++i) d[i] = (*src)[(*p)++];
      },
      &source, &pos);
  auto down = factory.Create(44100, 16000, read);
  const auto& down_resampler = static_cast<WindowedSincEngine*>(down.get())->resampler();
  EXPECT_DOUBLE_EQ(down_resampler.ratio(), 2.75625);
  // 64 / 2.75625 is about 23.2, so one block yields 23 whole outputs.
  EXPECT_EQ(down_resampler.outputs_per_block(), 23);
  EXPECT_EQ(down_resampler.block_frames(), 64);
  // Input counts only in whole blocks: one frame short of 64 gives nothing.
  EXPECT_EQ(down->OutputFramesForInput(63), 0);
  EXPECT_EQ(down->OutputFramesForInput(64), 23);

  auto up = factory.Create(8000, 16000, read);
  const auto& up_resampler = static_cast<WindowedSincEngine*>(up.get())->resampler();
  EXPECT_EQ(up_resampler.outputs_per_block(), 128);
  EXPECT_EQ(up->PendingInputFrames(), 0.0);
  std::vector<float> out(10);
  up->Resample(64, 10, out.data());
  // Ten outputs need only about 5 input frames, yet the engine reads a whole block. Creating
  // engines and asking for counts has read nothing before this.
  EXPECT_EQ(pos, 64u);
  EXPECT_DOUBLE_EQ(up->PendingInputFrames(), 64 - 10 * 0.5);
  // Scale 0.9 at offset 0, tap 16: the kernel's centre is scale × window(0.5) = 0.9.
  EXPECT_NEAR(up_resampler.kernel_table()[16], 0.9, 1e-6);
  EXPECT_NEAR(down_resampler.kernel_table()[16], 0.9 / 2.75625, 1e-6);
  EXPECT_NEAR(0.9 / 2.75625, 0.3265, 1e-4);
}

}  // namespace
}  // namespace audio
}  // namespace speech
