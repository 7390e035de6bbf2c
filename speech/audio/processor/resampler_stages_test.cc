// The resampler stages: timestamps, buffering, layout changes, and block-split
// invariance of every engine driven through a stage.
#include "speech/audio/processor/resampler_stages.h"

#include <cmath>
#include <random>
#include <vector>

#include "gtest/gtest.h"

namespace speech {
namespace audio {
namespace {

// Takes the frame count from the first channel, so there must be at least one channel and all must
// have equal length.
std::unique_ptr<AudioBuffer> Planar(const std::vector<std::vector<float>>& channels, int rate,
                                    int64_t timestamp) {
  const int frames = static_cast<int>(channels[0].size());
  auto buffer = AudioBuffer::Create(
      BufferFormat(SampleFormat::PlanarFloat32, static_cast<int>(channels.size()), rate), frames,
      timestamp);
  for (size_t c = 0; c < channels.size(); ++c)
    std::copy(channels[c].begin(), channels[c].end(), buffer->channel<float>(c));
  return buffer;
}

// The start index keeps the phase continuous across blocks: block b of 441 samples starts at b *
// 441 and carries on where the previous one stopped.
std::vector<float> Tone(double freq, int rate, int start, int n, double amplitude = 0.5) {
  std::vector<float> out(n);
  for (int i = 0; i < n; ++i)
    out[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * freq * (start + i) / rate));
  return out;
}

std::unique_ptr<Resampler> MakeResampler(int output_rate) {
  return std::make_unique<Resampler>(output_rate, CreateResamplerEngineFactories());
}

// Runs |input| through a fresh stage in blocks of the given sizes; returns channel 0.
std::vector<float> RunBlocks(int in_rate, int out_rate, const std::vector<float>& input,
                             const std::vector<int>& sizes) {
  // A new stage for each run, so no history from an earlier run can affect the comparison.
  auto stage = MakeResampler(out_rate);
  std::vector<float> out;
  size_t pos = 0;
  for (int size : sizes) {
    std::vector<float> block(input.begin() + pos, input.begin() + pos + size);
    pos += size;
    // Timestamps are all 0 because only the samples are compared.
    auto result = stage->Resample(Planar({block}, in_rate, 0));
    // A short block may give no output. Its samples stay queued in the stage and show up in a
    // later result.
    if (result) {
      out.insert(out.end(), result->channel<float>(0),
                 result->channel<float>(0) + result->frame_count());
    }
  }
  return out;
}

// Runs the same noise once as a single block and once in random pieces of 1 to 1000 samples. The
// output must not depend on where the input was cut, for the fixed-ratio and windowed-sinc engines
// alike.
TEST(ResamplerStageTest, BlockSplitInvariance) {
  const struct {
    int in_rate, out_rate;
  } kCases[] = {{48000, 16000}, {96000, 48000}, {96000, 16000}, {44100, 16000}, {8000, 16000}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in_rate);
    std::mt19937 rng(c.in_rate);
    std::uniform_real_distribution<float> dist(-0.8f, 0.8f);
    std::vector<float> input(40000);
    for (float& v : input) v = dist(rng);
    std::vector<int> sizes;
    int total = 0;
    while (total < 40000) {
      // The last piece is trimmed so that the sizes add up to exactly 40000.
      const int size = std::min<int>(40000 - total, 1 + rng() % 1000);
      sizes.push_back(size);
      total += size;
    }
    const auto whole = RunBlocks(c.in_rate, c.out_rate, input, {40000});
    const auto split = RunBlocks(c.in_rate, c.out_rate, input, sizes);
    // The two runs may end at different lengths, so only their common part is compared. This bound
    // stops a split run that produced very little from passing.
    ASSERT_GT(split.size(), whole.size() * 9 / 10);
    const size_t common = std::min(whole.size(), split.size());
    // Exact equality, not a tolerance: both runs must do the same float operations in the same
    // order.
    for (size_t i = 0; i < common; ++i) ASSERT_EQ(whole[i], split[i]) << i;
  }
}

TEST(ResamplerStageTest, FixedRatioTimestamps) {
  auto stage = MakeResampler(16000);
  const int64_t T = 5000000;
  auto first = stage->Resample(Planar({Tone(1000, 48000, 0, 480)}, 48000, T));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->frame_count(), 158);
  // The first output is centred on the first input sample, so it carries that sample's time
  // unchanged.
  EXPECT_EQ(first->timestamp(), T);
  EXPECT_EQ(first->sample_format(), SampleFormat::PlanarFloat32);
  EXPECT_EQ(first->sample_rate(), 16000);
  auto second = stage->Resample(Planar({Tone(1000, 48000, 480, 480)}, 48000, T + 10000));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->frame_count(), 160);
  // The 6 frames still pending put the next output 6 / 48000 s, or 125 microseconds, before this
  // block. The first 158 outputs agree: 158 / 16000 s is 9875 microseconds.
  EXPECT_EQ(second->timestamp(), T + 9875);
  EXPECT_EQ(stage->pending_buffer_count(), 0u);  // The engine took every frame.
}

// The windowed-sinc engine works in reads of 64 frames, so the first 32 only wait in the queue and
// the next 32 release 23 outputs.
TEST(ResamplerStageTest, WindowedSincWaitsForWholeRead) {
  auto stage = MakeResampler(16000);
  PipelineSharedState state(false);
  ProcessorContext first(Planar({Tone(1000, 44100, 0, 32)}, 44100, 1000), &state);
  stage->Process(&first);
  // Process has replaced the input with a null result, so later stages see no audio for this
  // block.
  EXPECT_FALSE(first.input);
  ProcessorContext second(Planar({Tone(1000, 44100, 32, 32)}, 44100, 1725), &state);
  stage->Process(&second);
  ASSERT_TRUE(second.input);
  EXPECT_EQ(second.input->frame_count(), 23);
  EXPECT_EQ(second.input->timestamp(), 1000);  // Stamped from the first block.
}

// Three cases in which stale state could leak: a change of channel count, a missing timestamp and
// an explicit reset.
TEST(ResamplerStageTest, ChannelChangeUnsetTimestampsAndReset) {
  auto stage = MakeResampler(16000);
  // Too short for an output: it stays queued.
  EXPECT_FALSE(stage->Resample(
      Planar({std::vector<float>(5, 0.1f), std::vector<float>(5, 0.2f)}, 48000, 1000)));
  // With 8 priming zeros, 5 frames make 13 samples, short of the 17 that one output needs.
  EXPECT_EQ(stage->pending_buffer_count(), 1u);
  auto mono = stage->Resample(Planar({std::vector<float>(480, 0.1f)}, 48000, 777777));
  ASSERT_TRUE(mono);
  EXPECT_EQ(mono->channel_count(), 1);
  // The rebuild empties the queue before the front timestamp is chosen, so the mono block supplies
  // its own time rather than the stereo block's 1000.
  EXPECT_EQ(mono->timestamp(), 777777);
  EXPECT_EQ(mono->frame_count(), 158);  // Nothing of the stereo audio remains.

  auto fresh = MakeResampler(16000);
  auto unstamped =
      fresh->Resample(Planar({std::vector<float>(480, 0.1f)}, 48000, kUnsetTimestamp));
  ASSERT_TRUE(unstamped);
  // The unset mark must pass through as it is, with no offset added to it.
  EXPECT_EQ(unstamped->timestamp(), kUnsetTimestamp);

  // Reset drops buffered audio: the next block is filtered as after construction.
  auto a = MakeResampler(16000);
  // These 10 frames complete one window and leave 15 samples of history. If they survived the
  // reset, the next 480 frames would give 160 outputs instead of 158.
  a->Resample(Planar({std::vector<float>(10, 0.5f)}, 48000, 0));
  a->Reset();
  auto after_reset = a->Resample(Planar({std::vector<float>(480, 0.3f)}, 48000, 0));
  auto b = MakeResampler(16000);
  auto reference = b->Resample(Planar({std::vector<float>(480, 0.3f)}, 48000, 0));
  ASSERT_EQ(after_reset->frame_count(), reference->frame_count());
  for (int i = 0; i < reference->frame_count(); ++i)
    EXPECT_EQ(after_reset->channel<float>(0)[i], reference->channel<float>(0)[i]);
}

// Amplitude of the |freq| component of |x| at 16 kHz.
double Amplitude(const float* x, int n, double freq) {
  double ss = 0, sc = 0;
  for (int i = 0; i < n; ++i) {
    ss += x[i] * std::sin(2 * M_PI * freq * i / 16000.0);
    sc += x[i] * std::cos(2 * M_PI * freq * i / 16000.0);
  }
  return 2 * std::sqrt(ss * ss + sc * sc) / n;
}

// Puts a different tone in each channel, so mixed-up cursors or shared engine state would show as
// the wrong tone in a channel.
TEST(ResamplerStageTest, FifoStaysBoundedAndChannelsIndependent) {
  auto stage = MakeResampler(16000);
  std::vector<float> left, right;
  for (int b = 0; b < 200; ++b) {
    auto out = stage->Resample(Planar(
        {Tone(500, 44100, b * 441, 441), Tone(3000, 44100, b * 441, 441)}, 44100, b * 10000));
    // Blocks must be dropped as they are read; a queue that kept them would hold 200 by the end.
    EXPECT_LE(stage->pending_buffer_count(), 2u);
    if (!out) continue;
    left.insert(left.end(), out->channel<float>(0), out->channel<float>(0) + out->frame_count());
    right.insert(right.end(), out->channel<float>(1),
                 out->channel<float>(1) + out->frame_count());
  }
  // 1,600 samples (whole periods of both tones) from the steady part.
  ASSERT_GT(left.size(), 3000u);
  // 1600 samples hold 50 periods of 500 Hz and 300 periods of 3000 Hz, so neither tone disturbs
  // the measurement of the other.
  EXPECT_NEAR(Amplitude(left.data() + 1000, 1600, 500), 0.5, 0.01);
  // Crosstalk must stay below 1% of the tone's 0.5 amplitude.
  EXPECT_LT(Amplitude(left.data() + 1000, 1600, 3000), 0.005);
  EXPECT_NEAR(Amplitude(right.data() + 1000, 1600, 3000), 0.5, 0.01);
  EXPECT_LT(Amplitude(right.data() + 1000, 1600, 500), 0.005);
}

// Neither rate has a fixed-ratio converter, so this covers the windowed-sinc engine both
// downsampling and upsampling.
TEST(ResamplerStageTest, ToneKeepsFrequencyAndLevel) {
  for (int in_rate : {44100, 8000}) {
    SCOPED_TRACE(in_rate);
    auto stage = MakeResampler(16000);
    std::vector<float> out;
    // Ten milliseconds: 441 or 80 frames. Neither is a multiple of 64, so frames are left over
    // between calls.
    const int block = in_rate / 100;
    for (int b = 0; b < 100; ++b) {
      auto result = stage->Resample(Planar({Tone(1000, in_rate, b * block, block)}, in_rate, 0));
      if (result)
        out.insert(out.end(), result->channel<float>(0),
                   result->channel<float>(0) + result->frame_count());
    }
    ASSERT_GT(out.size(), 12000u);
    // Fit the steady part against sin/cos at 1 kHz: amplitude and residual.
    double ss = 0, sc = 0, energy = 0;
    // Skips the start, where the filter still sees the zeros before the signal, and a margin at
    // the end.
    const size_t start = 2000, end = out.size() - 100;
    for (size_t i = start; i < end; ++i) {
      ss += out[i] * std::sin(2 * M_PI * 1000 * i / 16000.0);
      sc += out[i] * std::cos(2 * M_PI * 1000 * i / 16000.0);
      energy += out[i] * out[i];
    }
    const double n = end - start;
    const double amplitude = 2 * std::sqrt(ss * ss + sc * sc) / n;
    // 0.1 dB allows a level error of a little over 1%.
    EXPECT_NEAR(20 * std::log10(amplitude / 0.5), 0.0, 0.1);
    // Nearly all energy sits at 1 kHz.
    EXPECT_NEAR(energy / n, amplitude * amplitude / 2, 0.01 * amplitude * amplitude / 2);
  }
}

// Takes one loopback stage through three rates in turn, so each change has to discard the
// resampler built for the rate before.
TEST(LoopbackResamplerTest, PassThroughAndRebuild) {
  LoopbackResampler loopback;
  PipelineSharedState state(false);
  auto interleaved = AudioBuffer::Create(BufferFormat(SampleFormat::InterleavedInt16, 2, 16000),
                                         160, 42);
  // Every sample is distinct, so a mistake in splitting the channels would show. The largest, 319
  // * 50 = 15950, fits in 16 bits.
  for (int i = 0; i < 320; ++i) interleaved->channel<int16_t>(0)[i] = static_cast<int16_t>(i * 50);
  ProcessorContext context(nullptr, &state);
  context.reference = std::move(interleaved);
  loopback.Process(&context);
  ASSERT_TRUE(context.reference);
  // No resampling is needed at 16000 Hz, but the conversion to planar float still happens.
  EXPECT_EQ(context.reference->sample_format(), SampleFormat::PlanarFloat32);
  EXPECT_EQ(context.reference->frame_count(), 160);
  EXPECT_EQ(context.reference->timestamp(), 42);
  // Frame 3 of channel 1 is interleaved sample 3 * 2 + 1 = 7.
  EXPECT_EQ(context.reference->channel<float>(1)[3],
            sample_conversion::Int16ToFloat(static_cast<int16_t>(7 * 50)));

  ProcessorContext at_48k(nullptr, &state);
  at_48k.reference = Planar({std::vector<float>(480, 0.2f)}, 48000, 0);
  loopback.Process(&at_48k);
  ASSERT_TRUE(at_48k.reference);
  EXPECT_EQ(at_48k.reference->sample_rate(), 16000);
  EXPECT_EQ(at_48k.reference->frame_count(), 158);  // A fresh resampler.

  ProcessorContext at_44k(nullptr, &state);
  at_44k.reference = Planar({std::vector<float>(441, 0.2f)}, 44100, 0);
  loopback.Process(&at_44k);
  ASSERT_TRUE(at_44k.reference);
  // 441 frames hold six whole reads of 64, each giving 23 outputs; the other 57 frames wait.
  EXPECT_EQ(at_44k.reference->frame_count(), 23 * 6);  // Rebuilt: nothing of 48 kHz left.

  // Without a reference the stage returns at once, so the microphone input keeps its rate.
  ProcessorContext mic_only(Planar({std::vector<float>(10, 0.f)}, 48000, 0), &state);
  loopback.Process(&mic_only);
  EXPECT_EQ(mic_only.input->sample_rate(), 48000);
}

}  // namespace
}  // namespace audio
}  // namespace speech
