// Power measurement and the snapshot stage's events, power map and recording choice.
#include "speech/audio/processor/power_evaluator.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/bind.h"
#include "gtest/gtest.h"
#include "speech/audio/processor/pipeline_asr_event.pb.h"

namespace speech {
namespace audio {
namespace {

// A 16 kHz float buffer with every sample of channel c at |values[c]|.
std::unique_ptr<AudioBuffer> Constant(const std::vector<float>& values, int frames,
                                      SampleFormat format = SampleFormat::InterleavedFloat32) {
  const int channels = static_cast<int>(values.size());
  auto buffer = AudioBuffer::Create(BufferFormat(format, channels, 16000), frames, 0);
  for (int c = 0; c < channels; ++c) {
    for (int f = 0; f < frames; ++f) {
      if (IsInterleaved(format)) {
        // Interleaved samples share one pointer, with the channels of a frame side by side: with
        // two channels, frame 3 of channel 1 is at index 7.
        buffer->channel<float>(0)[f * channels + c] = values[c];
      } else {
        buffer->channel<float>(c)[f] = values[c];
      }
    }
  }
  return buffer;
}

// Has no case for zero, so expectations of silence compare against negative infinity directly.
float Db(double v) { return static_cast<float>(10.0 * std::log10(v)); }

// Feeds one evaluator four blocks in a row, so each expectation builds on the state left by the
// blocks before it.
TEST(PowerEvaluatorTest, SmoothingAndPeakDecay) {
  PowerEvaluator evaluator({}, 100.0);
  PipelineSharedState state(false);
  ProcessorContext first(Constant({0.5f}, 160), &state);  // 10 ms, power 0.25.
  evaluator.Process(&first);
  // The share kept after 10 ms with a 100 ms window, about 0.905.
  const double a = std::exp(-0.1);
  // The average starts at 0, so the first block reaches only 1 - a of its power: about 0.0238, or
  // -16.24 dB.
  EXPECT_NEAR(evaluator.power_db(), Db((1 - a) * 0.25), 1e-4);
  // The peak takes the block's value at once, without smoothing: about -6.02 dB.
  EXPECT_NEAR(evaluator.peak_db(), Db(0.25), 1e-4);

  ProcessorContext quiet(Constant({0.0f}, 160), &state);
  evaluator.Process(&quiet);
  // Silence scales average and peak by the same a, so both drop by about 0.43 dB: the average to
  // about -16.67 dB, the peak to about -6.45 dB.
  EXPECT_NEAR(evaluator.power_db(), Db(a * (1 - a) * 0.25), 1e-4);
  EXPECT_NEAR(evaluator.peak_db(), Db(a * 0.25), 1e-4);

  // Under 1 ms: whole-millisecond duration 0, so nothing moves or decays.
  ProcessorContext tiny(Constant({0.0f}, 8), &state);
  // 8 frames at 16 kHz last 0.5 ms. With duration 0 the factor is exp(0) = 1, which gives the new
  // block no weight in the average and keeps the peak whole.
  evaluator.Process(&tiny);
  EXPECT_NEAR(evaluator.power_db(), Db(a * (1 - a) * 0.25), 1e-4);
  EXPECT_NEAR(evaluator.peak_db(), Db(a * 0.25), 1e-4);

  ProcessorContext none(nullptr, &state);
  evaluator.Process(&none);
  EXPECT_NEAR(evaluator.peak_db(), Db(a * 0.25), 1e-4);
}

// Samples of 0.5 and 0.1 have powers 0.25 and 0.01, so measuring both channels gives their mean,
// 0.13, while a single selected channel gives its own power. The last case selects from a planar
// buffer, where the channels lie apart.
TEST(PowerEvaluatorTest, ChannelSubsetAndSilence) {
  const struct {
    std::vector<int> channels;
    SampleFormat format;
    double mean;
  } kCases[] = {
      {{}, SampleFormat::InterleavedFloat32, (0.25 + 0.01) / 2},
      {{1}, SampleFormat::InterleavedFloat32, 0.01},
      {{0}, SampleFormat::PlanarFloat32, 0.25},
  };
  for (const auto& c : kCases) {
    PowerEvaluator evaluator(c.channels, 100.0);
    // The null state is fine here because the evaluator reads only the context's input.
    ProcessorContext context(Constant({0.5f, 0.1f}, 160, c.format), nullptr);
    evaluator.Process(&context);
    EXPECT_NEAR(evaluator.power_db(), Db((1 - std::exp(-0.1)) * c.mean), 1e-4);
    EXPECT_EQ(context.input->channel_count(), 2);  // The input itself is untouched.
  }
  PowerEvaluator silent({}, 100.0);
  ProcessorContext zeros(Constant({0.0f, 0.0f}, 160), nullptr);
  silent.Process(&zeros);
  // Compared exactly, since zero power returns the infinity itself and not a computed logarithm.
  EXPECT_EQ(silent.power_db(), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(silent.peak_db(), -std::numeric_limits<float>::infinity());
}

TEST(PowerEvaluatorDeathTest, ConfigurationErrors) {
  // The second argument is a regular expression matched against the failure output, which is why
  // the parentheses in the next expectation are escaped.
  EXPECT_DEATH(PowerEvaluator({}, 0.0), "window_size_ms_ > 0.0");
  EXPECT_DEATH(ProcessorContextSnapshot("", ""), "!context_name_base_.empty\\(\\)");
}

// Collects the events a snapshot emits. The callback holds a plain pointer to the sink, so the
// tests declare the sink before the snapshot, which makes it outlive the callback stored there.
struct EventSink {
  std::vector<std::unique_ptr<event::PipelineAsrEvent>> events;
  SnapshotCallback Callback() {
    return base::BindRepeating(
        [](EventSink* sink, std::unique_ptr<event::PipelineAsrEvent> e) {
          sink->events.push_back(std::move(e));
        },
        this);
  }
};

// Registering a callback is not enough: without enabling, Process returns before events and
// measurement.
TEST(SnapshotTest, NeverEnabledSendsAndWritesNothing) {
  EventSink sink;
  PipelineSharedState state(false);
  ProcessorContextSnapshot snapshot("mics", "");
  snapshot.RegisterSnapshotCallback("mics", sink.Callback());
  ProcessorContext context(Constant({0.5f}, 160), &state);
  snapshot.Process(&context);
  EXPECT_TRUE(sink.events.empty());
  EXPECT_TRUE(state.powers.empty());

  // Must follow the check that the map is empty, because the lookup itself inserts the entry that
  // the last expectation counts.
  const PowerRecord record = LookupPower(&state, "mics");
  EXPECT_EQ(record.input_power_db, -100.0f);
  EXPECT_EQ(record.input_peak_db, -100.0f);
  EXPECT_EQ(record.reference_power_db, -100.0f);
  EXPECT_EQ(record.reference_peak_db, -100.0f);
  EXPECT_EQ(state.powers.count("mics"), 1u);
}

TEST(SnapshotTest, NamesMatchBaseOrFullName) {
  ProcessorContextSnapshot snapshot("eraser", "input");
  EXPECT_EQ(snapshot.name(), "eraser-input");
  snapshot.EnableSnapshotCallback("other");
  EXPECT_FALSE(snapshot.enabled());
  snapshot.EnableSnapshotCallback("eraser-input");
  EXPECT_TRUE(snapshot.enabled());
  // A second stage is needed because the first is already enabled and would no longer show whether
  // the base name matches.
  ProcessorContextSnapshot by_base("eraser", "input");
  by_base.EnableSnapshotCallback("eraser");
  EXPECT_TRUE(by_base.enabled());
}

// Three blocks are processed, yet only two reach a callback. The expected events are the header
// and first call from the second block, then one call from the third.
TEST(SnapshotTest, HeaderOnceThenProcessCalls) {
  EventSink sink;
  PipelineSharedState state(false);
  ProcessorContextSnapshot snapshot("mics", "");
  snapshot.RegisterSnapshotCallback("other", sink.Callback());  // Ignored.
  snapshot.EnableSnapshotCallback("mics");
  ProcessorContext before(Constant({0.5f}, 160), &state);
  snapshot.Process(&before);  // No callback yet: measures only.
  EXPECT_TRUE(sink.events.empty());
  EXPECT_EQ(state.powers.count("mics"), 1u);

  snapshot.RegisterSnapshotCallback("mics", sink.Callback());
  ProcessorContext first(Constant({0.5f}, 160), &state);
  snapshot.Process(&first);
  // Replaces the callback but leaves header_sent_ set, so the next block sends only its process
  // call.
  snapshot.RegisterSnapshotCallback("mics", sink.Callback());  // Again: no new header.
  ProcessorContext second(Constant({0.5f}, 160), &state);
  snapshot.Process(&second);

  ASSERT_EQ(sink.events.size(), 3u);
  ASSERT_EQ(sink.events[0]->event_case(), event::PipelineAsrEvent::kHeader);
  EXPECT_EQ(sink.events[0]->header().name(), "mics");
  EXPECT_FALSE(sink.events[0]->header().has_params());
  EXPECT_EQ(sink.events[1]->event_case(), event::PipelineAsrEvent::kProcessCall);
  EXPECT_TRUE(sink.events[1]->process_call().has_input());
  EXPECT_EQ(sink.events[2]->event_case(), event::PipelineAsrEvent::kProcessCall);
}

// Sends a microphone block and then a loopback block through one stage, to show that each meter
// keeps its levels while the other side is measured.
TEST(SnapshotTest, LoopbackOnlyBlockAndSilence) {
  EventSink sink;
  PipelineSharedState state(false);
  ProcessorContextSnapshot snapshot("loopback_resampler", "");
  snapshot.RegisterSnapshotCallback("loopback_resampler", sink.Callback());
  snapshot.EnableSnapshotCallback("loopback_resampler");

  ProcessorContext mic(Constant({0.0f}, 160), &state);  // Silence.
  snapshot.Process(&mic);
  const PowerRecord after_mic = state.powers.at("loopback_resampler");
  const float kNegInf = -std::numeric_limits<float>::infinity();
  EXPECT_EQ(after_mic.input_power_db, kNegInf);
  EXPECT_EQ(after_mic.input_peak_db, kNegInf);
  EXPECT_EQ(after_mic.reference_power_db, kNegInf);  // Never measured: 0 power.

  ProcessorContext loop(nullptr, &state);
  loop.reference = Constant({0.5f, 0.5f}, 160);
  // The address is taken beforehand so that the later comparison proves the same object came back,
  // not a copy.
  const AudioBuffer* reference = loop.reference.get();
  snapshot.Process(&loop);
  EXPECT_EQ(loop.reference.get(), reference);  // Handed back unchanged.
  // One header and two process calls; index 2 is therefore the loopback block's call.
  ASSERT_EQ(sink.events.size(), 3u);
  EXPECT_FALSE(sink.events[2]->process_call().has_input());
  EXPECT_TRUE(sink.events[2]->process_call().has_reference());
  const PowerRecord after_loop = state.powers.at("loopback_resampler");
  // The second block has no input, so the input meter keeps its silent reading. Equal infinities
  // compare equal, so exact comparison works.
  EXPECT_EQ(after_loop.input_power_db, after_mic.input_power_db);
  EXPECT_EQ(after_loop.input_peak_db, after_mic.input_peak_db);
  // The earlier reference peak was 0, so the block's own 0.25 wins without decay, giving about
  // -6.02 dB.
  EXPECT_NEAR(after_loop.reference_peak_db, Db(0.25), 1e-4);
}

}  // namespace
}  // namespace audio
}  // namespace speech
