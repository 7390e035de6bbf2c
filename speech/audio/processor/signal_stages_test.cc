// Channel selection, fixed and dynamic gains, the high-pass filter and automatic
// gain control.
#include "speech/audio/processor/signal_stages.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"

namespace speech {
namespace audio {
namespace {

// A buffer whose sample i of the sample block (per channel run for planar data)
// takes |values|[i]; values are given frame by frame, channel by channel.
template <typename T>
std::unique_ptr<AudioBuffer> Make(SampleFormat format, int channels, int rate,
                                  const std::vector<T>& values, int64_t timestamp = 77) {
  // Integer division: values that do not fill a last frame are dropped. Both layouts read the same
  // frame-by-frame list, so one set of values can be compared across layouts.
  const int frames = static_cast<int>(values.size()) / channels;
  auto buffer = AudioBuffer::Create(BufferFormat(format, channels, rate), frames, timestamp);
  for (int f = 0; f < frames; ++f) {
    for (int c = 0; c < channels; ++c) {
      if (IsInterleaved(format)) {
        buffer->channel<T>(0)[f * channels + c] = values[f * channels + c];
      } else {
        buffer->channel<T>(c)[f] = values[f * channels + c];
      }
    }
  }
  return buffer;
}

template <typename T>
T At(const AudioBuffer& buffer, int frame, int channel) {
  if (IsInterleaved(buffer.sample_format()))
    return buffer.channel<T>(0)[frame * buffer.channel_count() + channel];
  return buffer.channel<T>(channel)[frame];
}

TEST(ChannelSelectorTest, Table) {
  struct Case {
    const char* label;
    std::unique_ptr<AudioBuffer> input;
    std::vector<int> channels;
    std::vector<int32_t> expected;  // Frame by frame.
  };
  // The expected values also show the widening to 32 bits: int16 1 becomes 1 << 16 = 65536, and
  // float -0.5 becomes -0.5 × 2^31 = -1073741824. In the planar case the frames are (0.5, 0, -0.5)
  // and (0.25, 0, 0), so channels {2, 0} give -0.5, 0.5 and then 0, 0.25. The mono case shows that
  // a channel may be selected twice.
  Case cases[] = {
      {"{1} from interleaved stereo",
       Make<int32_t>(SampleFormat::InterleavedInt32, 2, 16000, {10, 11, 20, 21}), {1},
       {11, 21}},
      {"{0, 0} from mono", Make<int16_t>(SampleFormat::InterleavedInt16, 1, 16000, {1, -1}),
       {0, 0}, {65536, 65536, -65536, -65536}},
      {"{2, 0} from three planar float channels",
       Make<float>(SampleFormat::PlanarFloat32, 3, 48000, {0.5f, 0.0f, -0.5f, 0.25f, 0.0f, 0.0f}),
       {2, 0}, {-1073741824, 1073741824, 0, 536870912}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Rate and frame count are read first because the input is moved into the context and then
    // replaced by the stage.
    const int rate = c.input->sample_rate();
    const int frames = c.input->frame_count();
    ProcessorContext context(std::move(c.input), nullptr);
    ChannelSelector(c.channels).Process(&context);
    const AudioBuffer& out = *context.input;
    EXPECT_EQ(out.sample_format(), SampleFormat::InterleavedInt32);
    EXPECT_EQ(out.channel_count(), static_cast<int>(c.channels.size()));
    EXPECT_EQ(out.sample_rate(), rate);
    EXPECT_EQ(out.frame_count(), frames);
    EXPECT_EQ(out.timestamp(), 77);
    std::vector<int32_t> got(out.channel<int32_t>(0),
                             out.channel<int32_t>(0) + frames * out.channel_count());
    EXPECT_EQ(got, c.expected);
  }
}

// One overflow per sample type: 3000000000 stops at 2147483647, -40000 at -32768 and 1.2 at 1.0.
// The in-range samples -7 and -0.2 show that nothing else is altered; doubling a float is exact,
// so -0.4 can be compared with EXPECT_EQ.
TEST(GainTest, FixedGainTable) {
  FixedGainParams two;
  two.set_gain_multiplier(2.0f);
  {
    FixedGain gain(two);
    ProcessorContext context(
        Make<int32_t>(SampleFormat::InterleavedInt32, 1, 16000, {1500000000, -7}), nullptr);
    gain.Process(&context);
    EXPECT_EQ(At<int32_t>(*context.input, 0, 0), 2147483647);
    EXPECT_EQ(At<int32_t>(*context.input, 1, 0), -14);
  }
  {
    FixedGain gain(two);
    ProcessorContext context(Make<int16_t>(SampleFormat::InterleavedInt16, 1, 16000, {-20000}),
                             nullptr);
    gain.Process(&context);
    EXPECT_EQ(At<int16_t>(*context.input, 0, 0), -32768);
  }
  {
    FixedGain gain(two);
    ProcessorContext context(Make<float>(SampleFormat::PlanarFloat32, 1, 16000, {0.6f, -0.2f}),
                             nullptr);
    gain.Process(&context);
    EXPECT_EQ(At<float>(*context.input, 0, 0), 1.0f);
    EXPECT_EQ(At<float>(*context.input, 1, 0), -0.4f);
  }
}

// The frames are (100, 400), (-200, 800), (300, -600), or a thousandth of that for float. Looking
// at frames after the first catches a gain index that drifts along the interleaved run. With gains
// 2 and 0.5, frame 2 becomes (600, -300), and no result comes near a limit, so clamping cannot
// hide a wrong gain.
TEST(GainTest, PerChannelGainsOnEveryLayout) {
  const std::vector<float> gains = {2.0f, 0.5f};
  const SampleFormat kFormats[] = {SampleFormat::PlanarInt16, SampleFormat::InterleavedInt16,
                                   SampleFormat::PlanarInt32, SampleFormat::InterleavedInt32,
                                   SampleFormat::PlanarFloat32,
                                   SampleFormat::InterleavedFloat32};
  for (SampleFormat format : kFormats) {
    SCOPED_TRACE(SampleFormatName(format));
    std::unique_ptr<AudioBuffer> buffer;
    const bool is_float =
        format == SampleFormat::PlanarFloat32 || format == SampleFormat::InterleavedFloat32;
    if (is_float) {
      buffer = Make<float>(format, 2, 16000, {0.1f, 0.4f, -0.2f, 0.8f, 0.3f, -0.6f});
    } else if (BytesPerSample(format) == 2) {
      buffer = Make<int16_t>(format, 2, 16000, {100, 400, -200, 800, 300, -600});
    } else {
      buffer = Make<int32_t>(format, 2, 16000, {100, 400, -200, 800, 300, -600});
    }
    ApplyChannelGains(buffer.get(), gains);
    EXPECT_EQ(buffer->sample_format(), format);
    if (is_float) {
      EXPECT_FLOAT_EQ(At<float>(*buffer, 2, 0), 0.6f);
      EXPECT_FLOAT_EQ(At<float>(*buffer, 2, 1), -0.3f);
      EXPECT_FLOAT_EQ(At<float>(*buffer, 1, 1), 0.4f);
    } else if (BytesPerSample(format) == 2) {
      EXPECT_EQ(At<int16_t>(*buffer, 2, 0), 600);
      EXPECT_EQ(At<int16_t>(*buffer, 2, 1), -300);
      EXPECT_EQ(At<int16_t>(*buffer, 1, 0), -400);
    } else {
      EXPECT_EQ(At<int32_t>(*buffer, 2, 0), 600);
      EXPECT_EQ(At<int32_t>(*buffer, 2, 1), -300);
      EXPECT_EQ(At<int32_t>(*buffer, 1, 0), -400);
    }
  }
}

// The stereo block fixes two gains and the mono block then fails the size check. The pattern
// matches the text of the checked expression, with its parentheses escaped, so renaming
// channel_gains_ or rewording the check means changing this string too.
TEST(GainDeathTest, FixedGainChannelCountChangeIsFatal) {
  EXPECT_DEATH(
      {
        FixedGain gain{FixedGainParams()};
        ProcessorContext stereo(Make<float>(SampleFormat::PlanarFloat32, 2, 16000, {0, 0}),
                                nullptr);
        gain.Process(&stereo);
        ProcessorContext mono(Make<float>(SampleFormat::PlanarFloat32, 1, 16000, {0}), nullptr);
        gain.Process(&mono);
      },
      "channel_gains_.size\\(\\) == static_cast<size_t>\\(buffer->channel_count\\(\\)\\)");
}

TEST(GainTest, UnitDynamicGainLeavesSamplesButFixedGainClamps) {
  auto buffer = Make<float>(SampleFormat::InterleavedFloat32, 1, 16000, {1.5f, -3.0f});
  DynamicGain::ApplyGain(buffer.get(), 1.0f);
  EXPECT_EQ(At<float>(*buffer, 0, 0), 1.5f);
  EXPECT_EQ(At<float>(*buffer, 1, 0), -3.0f);
  // Braces are needed here: with parentheses the line would declare a function. FixedGain has no
  // shortcut for a unit gain, so the samples that ApplyGain left at 1.5 and -3.0 now pass through
  // the clamp.
  FixedGain unit{FixedGainParams()};
  ProcessorContext context(std::move(buffer), nullptr);
  unit.Process(&context);
  EXPECT_EQ(At<float>(*context.input, 0, 0), 1.0f);
  EXPECT_EQ(At<float>(*context.input, 1, 0), -1.0f);
}

// ---------------------------------------------------------------------------

TEST(HighPassFilterTest, Coefficients) {
  auto filter = HighPassFilter::Create(2, 125);
  ASSERT_TRUE(filter);
  ProcessorContext context(Make<float>(SampleFormat::InterleavedFloat32, 1, 16000, {0.0f}),
                           nullptr);
  filter->Process(&context);
  EXPECT_NEAR(filter->b0(), 0.965885, 1e-6);
  EXPECT_NEAR(filter->a1(), -1.930606, 1e-6);
  EXPECT_NEAR(filter->a2(), 0.932935, 1e-6);
  EXPECT_FALSE(filter->has_next_section());
}

// Steady-state gain in dB of |filter| for a sine of |freq| at 16 kHz.
double MeasureGainDb(HighPassFilter* filter, double freq, double amplitude = 0.5) {
  constexpr int kRate = 16000;
  constexpr int kBlock = 160;
  double in_energy = 0.0, out_energy = 0.0;
  const int blocks = 400;  // 4 s; the last 2 s are measured.
  for (int b = 0; b < blocks; ++b) {
    std::vector<float> samples(kBlock);
    for (int i = 0; i < kBlock; ++i) {
      // The sample number runs on across blocks, which keeps the sine free of phase jumps that
      // would add energy at other frequencies.
      const int n = b * kBlock + i;
      samples[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * freq * n / kRate));
    }
    ProcessorContext context(Make<float>(SampleFormat::InterleavedFloat32, 1, kRate, samples),
                             nullptr);
    filter->Process(&context);
    // Blocks from the first half are filtered but not counted, so the start-up transient has died
    // away. |samples| still holds the unfiltered input, because Make copies it.
    if (b < blocks / 2) continue;
    for (int i = 0; i < kBlock; ++i) {
      in_energy += samples[i] * samples[i];
      const float y = context.input->channel<float>(0)[i];
      out_energy += y * y;
    }
  }
  // The ratio is one of energies, so the factor is 10; it equals 20 × log10 of the amplitude
  // ratio.
  return 10.0 * std::log10(out_energy / in_energy);
}

TEST(HighPassFilterTest, MagnitudeResponseMatchesAnalytic) {
  const double kCutoff = 125.0, kRate = 16000.0;
  for (double f : {50.0, 125.0, 250.0, 1000.0, 4000.0}) {
    SCOPED_TRACE(f);
    auto filter = HighPassFilter::Create(2, 125);
    // The bilinear transform maps frequencies through the tangent, so the analog Butterworth
    // response is evaluated on a ratio of tangents instead of f / cutoff. At 50 Hz the ratio is
    // about 2.5 and its fourth power about 39, giving -10 × log10(40) = -16 dB; at the cutoff the
    // ratio is 1, giving -3.01 dB.
    const double ratio = std::tan(M_PI * kCutoff / kRate) / std::tan(M_PI * f / kRate);
    const double expected = 20.0 * std::log10(1.0 / std::sqrt(1.0 + std::pow(ratio, 4)));
    EXPECT_NEAR(MeasureGainDb(filter.get(), f), expected, 0.05);
    if (f == 125.0) {
      EXPECT_NEAR(expected, -3.01, 0.01);
    }
  }
  auto fourth = HighPassFilter::Create(4, 125);
  ASSERT_TRUE(fourth);
  EXPECT_TRUE(fourth->has_next_section());
  // Two equal sections in series double the loss in dB, so the cutoff sits at -6.02 instead of
  // -3.01.
  EXPECT_NEAR(MeasureGainDb(fourth.get(), 125.0), -6.02, 0.1);
  EXPECT_FALSE(HighPassFilter::Create(3, 125));
  EXPECT_FALSE(HighPassFilter::Create(1, 125));
}

// The numerator taps 1, -2, 1 sum to zero, so a constant input must fade out; 100 blocks of 160
// samples are one second of it. The fade is continuous only if the state survives from one block
// to the next. The second half sends a sine of amplitude 1.0 through the pass band to show that
// the output clamp does not cost level.
TEST(HighPassFilterTest, DcDecaysAndFullScaleSinePasses) {
  auto filter = HighPassFilter::Create(2, 125);
  float last = 1.0f;
  for (int b = 0; b < 100; ++b) {
    ProcessorContext context(
        Make<float>(SampleFormat::PlanarFloat32, 1, 16000, std::vector<float>(160, 0.5f)),
        nullptr);
    filter->Process(&context);
    last = context.input->channel<float>(0)[159];
  }
  EXPECT_NEAR(last, 0.0f, 1e-5);

  auto sine_filter = HighPassFilter::Create(2, 125);
  EXPECT_NEAR(MeasureGainDb(sine_filter.get(), 4000.0, 1.0), 0.0, 0.05);
}

TEST(HighPassFilterTest, OutputFormatsAndRateChangeResets) {
  const struct {
    SampleFormat in;
    SampleFormat out;
  } kCases[] = {{SampleFormat::InterleavedInt32, SampleFormat::InterleavedFloat32},
                {SampleFormat::PlanarInt16, SampleFormat::PlanarFloat32}};
  // Integer input must come out as float in the layout it had. The first case is interleaved and
  // the second planar.
  for (const auto& c : kCases) {
    auto filter = HighPassFilter::Create(2, 125);
    std::unique_ptr<AudioBuffer> buffer =
        BytesPerSample(c.in) == 2
            ? Make<int16_t>(c.in, 2, 16000, {1000, 2000, 3000, 4000})
            : Make<int32_t>(c.in, 2, 16000, {1 << 20, 1 << 21, 1 << 22, 1 << 23});
    ProcessorContext context(std::move(buffer), nullptr);
    filter->Process(&context);
    EXPECT_EQ(context.input->sample_format(), c.out);
    EXPECT_EQ(context.input->frame_count(), 2);
  }

  // Same input after a rate change: the state was reset, so the first output equals
  // b0 × x of the new coefficients, as for a fresh filter.
  auto filter = HighPassFilter::Create(2, 125);
  // Three blocks of a constant leave non-zero history in the filter, so a missing reset would show
  // in the next output.
  for (int i = 0; i < 3; ++i) {
    ProcessorContext context(
        Make<float>(SampleFormat::PlanarFloat32, 1, 16000, std::vector<float>(16, 0.5f)),
        nullptr);
    filter->Process(&context);
  }
  ProcessorContext at_48k(Make<float>(SampleFormat::PlanarFloat32, 1, 48000, {0.5f}), nullptr);
  filter->Process(&at_48k);
  auto fresh = HighPassFilter::Create(2, 125);
  ProcessorContext fresh_48k(Make<float>(SampleFormat::PlanarFloat32, 1, 48000, {0.5f}),
                             nullptr);
  fresh->Process(&fresh_48k);
  // Exact equality is justified because both filters compute the same sample from the same
  // coefficients and a zero state.
  EXPECT_EQ(At<float>(*at_48k.input, 0, 0), At<float>(*fresh_48k.input, 0, 0));
  EXPECT_FLOAT_EQ(At<float>(*at_48k.input, 0, 0), fresh->b0() * 0.5f);
}

// ---------------------------------------------------------------------------

PipelineParams GainParams(bool with_fixed, float fixed, int64_t pre_trigger_ms = 1200) {
  PipelineParams params;
  params.set_output_sample_rate(16000);
  PipelineAsrParams* asr = params.mutable_asr_params();
  asr->set_pre_trigger_audio_ms(pre_trigger_ms);
  // Without this call the fixed-gain message is absent, which ComputeAsrGain tells apart from one
  // that is present with the value 0.
  if (with_fixed) asr->mutable_fixed_gain_control_params()->set_gain_multiplier(fixed);
  DynamicSignalScalarParams* dyn = asr->mutable_asr_dynamic_gain_control_params();
  dyn->set_target_level(0.1f);
  dyn->set_min_gain(1.0f);
  dyn->set_max_gain(512.0f);
  return params;
}

// ComputeAsrGain reads the detection info but neither the input nor the shared state, so both may
// be null. The total is 4 × 0.1 / 0.01 = 40 and the part left to apply is 40 / 4 = 10; the log
// line reports both. A missing fixed gain and a power of exactly 0 each return 1 before any gain
// is computed.
TEST(DynamicGainTest, WorkedExampleAndWithoutFixedGain) {
  base::test::ScopedLogCapture logs;
  const PipelineParams params = GainParams(true, 4.0f);
  DynamicGain gain(&params, 2);
  ProcessorContext context(nullptr, nullptr);
  context.hotword_detection_info.hotword_power = 0.0001f;
  EXPECT_FLOAT_EQ(gain.ComputeAsrGain(context), 10.0f);
  EXPECT_TRUE(logs.Contains("ASR gain: 40, hotword fixed gain: 4, asr_dynamic_gain: 10"));

  const PipelineParams no_fixed = GainParams(false, 0.0f);
  DynamicGain without(&no_fixed, 2);
  EXPECT_EQ(without.ComputeAsrGain(context), 1.0f);
  context.hotword_detection_info.hotword_power = 0.0f;
  EXPECT_EQ(gain.ComputeAsrGain(context), 1.0f);
}

TEST(DynamicGainTest, FaultyInputsFallBackToUnitGain) {
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  const float kInf = std::numeric_limits<float>::infinity();
  const struct {
    const char* label;
    float fixed_gain;
    float power;
  } kCases[] = {
      {"fixed gain 0", 0.0f, 0.0001f},
      {"negative power", 4.0f, -1e-4f},
      {"NaN power", 4.0f, kNaN},
      {"infinite power", 4.0f, kInf},
      {"NaN fixed gain", kNaN, 0.0001f},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // A new capture for each case keeps the count of warnings at one. Zero power is not in the
    // table because it returns 1 without a warning.
    base::test::ScopedLogCapture logs;
    const PipelineParams params = GainParams(true, c.fixed_gain);
    DynamicGain gain(&params, 1);
    PipelineSharedState state(false);
    ProcessorContext context(
        Make<int16_t>(SampleFormat::InterleavedInt16, 1, 16000, {1000, -1000, 0}), &state);
    context.hotword_detection_info.detected = true;
    context.hotword_detection_info.hotword_power = c.power;
    gain.Process(&context);
    EXPECT_EQ(state.asr_gain, 1.0f);
    EXPECT_EQ(logs.MessagesAt(base::LOG_WARNING).size(), 1u);
    // A gain of exactly 1 takes the early return in ApplyGain, so the samples must be identical.
    EXPECT_EQ(At<int16_t>(*context.input, 0, 0), 1000);
    EXPECT_EQ(At<int16_t>(*context.input, 1, 0), -1000);
    EXPECT_EQ(At<int16_t>(*context.input, 2, 0), 0);
  }
  // A negative fixed gain is kept: the overall gain is then min_gain.
  const PipelineParams negative = GainParams(true, -2.0f);
  DynamicGain gain(&negative, 1);
  ProcessorContext context(nullptr, nullptr);
  context.hotword_detection_info.hotword_power = 0.0001f;
  // Traced: the total is -2 × 0.1 / 0.01 = -20, raised to the minimum of 1, and 1 / -2 = -0.5.
  EXPECT_FLOAT_EQ(gain.ComputeAsrGain(context), -0.5f);
}

// Relies on the initial state of PipelineSharedState(false) being one in which Process queues
// audio. The 130 blocks hold 20800 frames, while 153600 bytes at 8 bytes per stereo frame hold
// 19200, so 1600 frames must have been dropped.
TEST(DynamicGainTest, QueueCapacity) {
  const PipelineParams params = GainParams(true, 4.0f, 1200);
  DynamicGain gain(&params, 2);
  EXPECT_EQ(gain.queue_capacity_bytes(), 153600);
  PipelineSharedState state(false);
  for (int i = 0; i < 130; ++i) {  // 1.3 s of 10 ms blocks.
    ProcessorContext context(
        Make<int16_t>(SampleFormat::InterleavedInt16, 2, 16000, std::vector<int16_t>(320, 1)),
        &state);
    gain.Process(&context);
  }
  EXPECT_EQ(gain.queued_frames(), 19200);

  // With a capacity of 0 the queue is still expected to hold the latest block. The blocks contain
  // 0, 1 and 2, so the released sample must be 2, widened to 2 << 16.
  const PipelineParams zero = GainParams(true, 4.0f, 0);
  DynamicGain latest_only(&zero, 1);
  EXPECT_EQ(latest_only.queue_capacity_bytes(), 0);
  for (int i = 0; i < 3; ++i) {
    ProcessorContext context(
        Make<int16_t>(SampleFormat::InterleavedInt16, 1, 16000,
                      std::vector<int16_t>(160, static_cast<int16_t>(i))),
        &state);
    latest_only.Process(&context);
  }
  ProcessorContext trigger(nullptr, &state);
  latest_only.TakeQueuedAudio(&trigger);
  ASSERT_TRUE(trigger.asr_output);
  EXPECT_EQ(trigger.asr_output->frame_count(), 160);
  EXPECT_EQ(At<int32_t>(*trigger.asr_output, 0, 0), 2 << 16);
}

TEST(DynamicGainDeathTest, QueueBeyondIntIsFatal) {
  // 48 kHz, 8 channels, 2,000,000 ms: 3,072,000,000 bytes, beyond the queue's int.
  PipelineParams params = GainParams(true, 4.0f, 2000000);
  params.set_output_sample_rate(48000);
  // The size is checked in the constructor's initialiser list, so building the stage is enough to
  // fail and no audio is needed.
  EXPECT_DEATH(DynamicGain(&params, 8), "pre-trigger queue of 3072000000 bytes");
}

// The stored gain of 3 turns 100 into 300 in the two states where speech capture is active, while
// the hotword-only state queues the block and leaves it at 100. No detection is set, so asr_output
// must stay null.
TEST(DynamicGainTest, ProcessByState) {
  const PipelineParams params = GainParams(true, 4.0f);
  const struct {
    PipelineAsrState state;
    bool queues;
    int16_t out;
  } kCases[] = {
      {PipelineAsrState::HOTWORD_ACTIVE, true, 100},
      {PipelineAsrState::HOTWORD_AND_ASR_ACTIVE, true, 300},
      {PipelineAsrState::ASR_ACTIVE, false, 300},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    DynamicGain gain(&params, 1);
    PipelineSharedState state(false);
    state.state = c.state;
    state.asr_gain = 3.0f;
    ProcessorContext context(
        Make<int16_t>(SampleFormat::InterleavedInt16, 1, 16000, {100, 100}), &state);
    const AudioBuffer* before = context.input.get();
    gain.Process(&context);
    // The same buffer in its original format shows that scaling is done in place and that the
    // 32-bit conversion for the queue does not touch the input.
    EXPECT_EQ(context.input.get(), before);
    EXPECT_EQ(context.input->sample_format(), SampleFormat::InterleavedInt16);
    EXPECT_EQ(At<int16_t>(*context.input, 0, 0), c.out);
    EXPECT_EQ(gain.queued_frames(), c.queues ? 2 : 0);
    EXPECT_FALSE(context.asr_output);
  }
}

TEST(DynamicGainTest, TriggerAppliesStoresAndReleases) {
  const PipelineParams params = GainParams(true, 4.0f);
  PipelineSharedState state(false);
  // Covers both ways to release the queue: a detection handled by Process together with its block,
  // and TakeQueuedAudio called without any input.
  for (bool from_outside : {false, true}) {
    SCOPED_TRACE(from_outside);
    DynamicGain gain(&params, 1);
    for (int64_t ts : {1000, 11000}) {
      ProcessorContext context(
          Make<int16_t>(SampleFormat::InterleavedInt16, 1, 16000, {10, 20}, ts), &state);
      gain.Process(&context);
    }
    ProcessorContext trigger(from_outside
                                 ? nullptr
                                 : Make<int16_t>(SampleFormat::InterleavedInt16, 1, 16000, {30}),
                             &state);
    trigger.hotword_detection_info.detected = !from_outside;
    trigger.hotword_detection_info.hotword_power = 0.0001f;  // Gain 10.
    if (from_outside) {
      gain.TakeQueuedAudio(&trigger);
    } else {
      gain.Process(&trigger);
      // Integer scaling truncates, so a computed gain even slightly below 10 would give 299 here.
      EXPECT_EQ(At<int16_t>(*trigger.input, 0, 0), 300);
    }
    EXPECT_FLOAT_EQ(state.asr_gain, 10.0f);
    ASSERT_TRUE(trigger.asr_output);
    EXPECT_EQ(trigger.asr_output->sample_format(), SampleFormat::InterleavedInt32);
    // Two queued blocks of two frames each; the triggering sample 30 is not among them. The
    // timestamp is that of the oldest block, and the samples 10 and 20 come out multiplied by 10
    // and widened by 16 bits.
    EXPECT_EQ(trigger.asr_output->frame_count(), 4);
    EXPECT_EQ(trigger.asr_output->timestamp(), 1000);
    EXPECT_EQ(At<int32_t>(*trigger.asr_output, 0, 0), 100 << 16);
    EXPECT_EQ(At<int32_t>(*trigger.asr_output, 3, 0), 200 << 16);
    EXPECT_EQ(gain.queued_frames(), 0);
  }
}

// ---------------------------------------------------------------------------

AutoGainControlParams AgcParams() {
  AutoGainControlParams params;
  return params;  // Defaults: lookahead 10 ms, max gain 128, compression 0.333333.
}

TEST(AutoGainControlTest, ImpulseIsDelayedAndScaled) {
  AutoGainControl agc(AgcParams());
  std::vector<float> samples(480, 0.0f);
  samples[5] = 0.001f;
  ProcessorContext context(Make<float>(SampleFormat::InterleavedFloat32, 1, 16000, samples),
                           nullptr);
  agc.Process(&context);
  EXPECT_EQ(agc.delay_in_frames(), 160);
  // Only the impulse comes out, 160 frames late.
  const float* out = context.input->channel<float>(0);
  for (int i = 0; i < 480; ++i) {
    if (i == 165) {
      EXPECT_GT(out[i], 0.0f);
    } else {
      EXPECT_EQ(out[i], 0.0f) << i;
    }
  }
  // The gain in force at frame 165, in closed form rather than frame by frame. The
  // first buffer sets the level to its mean power normalised by max_gain² / target_rms²:
  // L0 = 0.001² / 480 × 128² / 0.01² = 0.3413, and the gain law 128 × L^(-c/2) gives
  // 153.11. Each silent frame lets the level fall by (1 - release), so the target grows
  // by rho = (1 - release)^(-c/2) per frame; the impulse (normalised energy 163.84) lifts
  // the level by attack × (163.84 - level), and from there the target is T1 × rho^n.
  // The gain is a one-pole average of the target, so g(165) = q^165 × g0 plus two
  // geometric series, with q = 1 - k: about 150.84.
  const AutoGainControlParams p = AgcParams();
  const double rate = 16000.0, c = p.compression(), max_gain = p.max_gain();
  const double attack = 1.0 - std::exp(-1.0 / (p.attack_time_sec() * rate));
  const double release = 1.0 - std::exp(-1.0 / (p.release_time_sec() * rate));
  const double k = 1.0 - std::exp(-1.0 / (p.gain_time_sec() * rate));
  const double q = 1.0 - k;
  const double norm = max_gain * max_gain / (p.target_rms() * p.target_rms());
  // Leaves out the 1e-12 that the stage adds to the level; next to levels of about 0.3 and above
  // it is too small to matter.
  auto gain_law = [&](double level) { return max_gain * std::pow(level, -c / 2); };
  const double level0 = 0.001 * 0.001 / 480 * norm;
  // Frames 0 to 4 are silent, so the level has been released five times when the impulse arrives.
  const double before = level0 * std::pow(1.0 - release, 5);
  const double t0 = gain_law(level0);
  const double t1 = gain_law(before + attack * (0.001 * 0.001 * norm - before));
  const double rho = std::pow(1.0 - release, -c / 2);
  // Output 165 uses the gain after 165 updates, those of frames 0 to 164. The first term is what
  // remains of the starting gain, the second sums the rising targets of the five silent frames,
  // and the third sums the 160 targets from the impulse onwards, each weighted by how often q has
  // been applied since.
  const double g = std::pow(q, 165) * t0 +
                   k * t0 * rho * std::pow(q, 164) * (std::pow(rho / q, 5) - 1) / (rho / q - 1) +
                   k * t1 * (std::pow(q, 160) - std::pow(rho, 160)) / (q - rho);
  EXPECT_NEAR(g, 150.84, 0.01);  // The figure worked out by hand above.
  // The relative tolerance of 1e-4 leaves room for the rounding of 165 single-precision updates.
  EXPECT_NEAR(out[165], g * 0.001, g * 0.001 * 1e-4);
}

// From a quieter start the gain settles where the gain law puts the signal's power per
// channel: max_gain × (max_gain × rms / target_rms)^(-compression).
TEST(AutoGainControlTest, ConvergesForConstantEnergy) {
  AutoGainControlParams p = AgcParams();
  const struct {
    const char* label;
    int channels;
    float amplitude;
    double gain;  // 128 × (128 × rms / 0.01)^(-0.333333).
  } kCases[] = {
      {"DC at the target level", 1, 0.01f, 25.3985},  // 128^(2/3).
      {"DC", 1, 0.05f, 14.8531},                      // 128 / 640^(1/3).
      {"sine and cosine", 2, 0.05f, 16.6721},         // rms 0.05 / sqrt(2) per channel.
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    AutoGainControl agc(p);
    double phase = 0;
    float last_out = 0.0f;
    for (int b = 0; b < 501; ++b) {  // 10 ms at a tenth of the amplitude, then 5 s.
      // The first block sets the starting level. At full amplitude the gain would begin at its
      // final value and the test would show no adaptation.
      const float a = b == 0 ? c.amplitude / 10 : c.amplitude;
      std::vector<float> samples;
      for (int i = 0; i < 160; ++i) {
        if (c.channels == 1) {
          samples.push_back(a);
        } else {
          samples.push_back(static_cast<float>(a * std::sin(phase)));
          samples.push_back(static_cast<float>(a * std::cos(phase)));
          phase += 2 * M_PI * 1000 / 16000;
        }
      }
      ProcessorContext context(
          Make<float>(SampleFormat::InterleavedFloat32, c.channels, 16000, samples), nullptr);
      agc.Process(&context);
      last_out = At<float>(*context.input, 159, 0);
    }
    EXPECT_NEAR(agc.gain(), c.gain, 1e-4 * c.gain);
    if (c.channels == 1) {
      // Checked for mono alone, where the input is constant and the look-ahead delay makes no
      // difference to the output.
      EXPECT_NEAR(last_out, c.gain * c.amplitude, 1e-4 * c.gain * c.amplitude);
    }
  }
}

// The tracked level follows a step with the attack and release time constants.
TEST(AutoGainControlTest, AttackAndReleaseTimeConstants) {
  AutoGainControlParams p = AgcParams();
  AutoGainControl agc(p);
  const int kRate = 16000;
  // Uses the same |agc| in every call, so a change of amplitude between calls is a step within one
  // stream. One level is recorded per 10 ms block.
  auto run_ms = [&](float amplitude, int ms, std::vector<float>* levels) {
    for (int b = 0; b < ms / 10; ++b) {
      ProcessorContext context(Make<float>(SampleFormat::InterleavedFloat32, 1, kRate,
                                           std::vector<float>(160, amplitude)),
                               nullptr);
      agc.Process(&context);
      // Read the level back through the gain law from the settled gain.
      levels->push_back(std::pow(agc.gain() / p.max_gain(), 1.0 / (-0.5 * p.compression())));
    }
  };
  std::vector<float> warmup, rise, fall;
  run_ms(0.01f, 3000, &warmup);
  const double low = warmup.back();
  run_ms(0.1f, 4000, &rise);
  const double high = rise.back();
  // A tenfold amplitude is a hundredfold power, so the level should rise from about 16384 to
  // 1638400; a factor of 50 shows that both runs have settled far enough.
  ASSERT_GT(high, low * 50);
  // Finds when the level has covered 63.2% of the way, the share a one-pole filter reaches after
  // one time constant. Entry i is taken at the end of its block, hence i + 1. If the level is
  // never reached, -1 makes the comparison fail.
  auto crossing_ms = [](const std::vector<float>& levels, double from, double to) {
    const double target = from + 0.632 * (to - from);
    for (size_t i = 0; i < levels.size(); ++i) {
      if ((to > from && levels[i] >= target) || (to < from && levels[i] <= target))
        return (i + 1) * 10.0;
    }
    return -1.0;
  };
  EXPECT_NEAR(crossing_ms(rise, low, high), 250.0, 250.0 * 0.05);
  run_ms(0.01f, 6000, &fall);
  // The last level of the run serves as the end point, since a one-pole release approaches the
  // lower level without quite reaching it.
  EXPECT_NEAR(crossing_ms(fall, high, fall.back()), 750.0, 750.0 * 0.05);
}

TEST(AutoGainControlTest, LayoutsAgreeAndReconfigureZeroesDelayLine) {
  std::vector<float> interleaved;
  for (int i = 0; i < 320; ++i) interleaved.push_back(0.001f * (i % 17) - 0.008f);
  AutoGainControl a(AgcParams()), b(AgcParams());
  ProcessorContext ci(Make<float>(SampleFormat::InterleavedFloat32, 2, 16000, interleaved),
                      nullptr);
  ProcessorContext cp(Make<float>(SampleFormat::PlanarFloat32, 2, 16000, interleaved), nullptr);
  a.Process(&ci);
  b.Process(&cp);
  for (int f = 0; f < 160; ++f) {
    for (int c = 0; c < 2; ++c) EXPECT_EQ(At<float>(*ci.input, f, c), At<float>(*cp.input, f, c));
  }
  // A channel change: the first delay_in_frames outputs are zeros again.
  ProcessorContext mono(Make<float>(SampleFormat::InterleavedFloat32, 1, 16000,
                                    std::vector<float>(200, 0.5f)),
                        nullptr);
  // By now the delay line of |a| is full of stereo samples. Silence for 160 frames shows that they
  // were cleared and not played into the mono stream, and frame 160 then carries the first mono
  // sample.
  a.Process(&mono);
  for (int f = 0; f < 160; ++f) EXPECT_EQ(At<float>(*mono.input, f, 0), 0.0f) << f;
  EXPECT_GT(At<float>(*mono.input, 160, 0), 0.0f);
  // A rate change likewise.
  ProcessorContext fast(Make<float>(SampleFormat::InterleavedFloat32, 1, 48000,
                                    std::vector<float>(480, 0.5f)),
                        nullptr);
  a.Process(&fast);
  // The look-ahead is fixed in seconds, so 10 ms is 480 frames at 48 kHz, which is as long as this
  // block; its whole output is therefore silent.
  EXPECT_EQ(a.delay_in_frames(), 480);
  for (int f = 0; f < 480; ++f) EXPECT_EQ(At<float>(*fast.input, f, 0), 0.0f) << f;
}

// The constructor accepts both settings; the checks run when the first block triggers Reconfigure,
// so each case has to process a sample. A look-ahead of 0.00001 s at 16 kHz is 0.16 frames,
// truncated to 0. A maximum gain of 0 makes the first gain 0 × a finite power = 0, which is not
// positive.
TEST(AutoGainControlDeathTest, ConfigurationErrors) {
  AutoGainControlParams short_lookahead;
  short_lookahead.set_lookahead_sec(0.00001f);
  EXPECT_DEATH(
      {
        AutoGainControl agc(short_lookahead);
        ProcessorContext c(Make<float>(SampleFormat::PlanarFloat32, 1, 16000, {0.1f}), nullptr);
        agc.Process(&c);
      },
      "delay_in_frames > 0");
  AutoGainControlParams no_gain;
  no_gain.set_max_gain(0.0f);
  EXPECT_DEATH(
      {
        AutoGainControl agc(no_gain);
        ProcessorContext c(Make<float>(SampleFormat::PlanarFloat32, 1, 16000, {0.1f}), nullptr);
        agc.Process(&c);
      },
      "gain_ > 0.0");
}

}  // namespace
}  // namespace audio
}  // namespace speech
