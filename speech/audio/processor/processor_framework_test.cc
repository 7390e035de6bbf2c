// The stage chain, the per-block context, the shared state's transitions, the
// pipeline clock and the event helpers.
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/test/test_mock_time_task_runner.h"
#include "gtest/gtest.h"
#include "speech/audio/processor/pipeline_events.h"
#include "speech/audio/processor/processor_context.h"
#include "speech/audio/processor/processor_stage.h"

namespace speech {
namespace audio {
namespace {

// Records every call it receives into a shared log.
class LoggingStage : public ProcessorStage {
 public:
  LoggingStage(std::string tag, std::vector<std::string>* log) : tag_(tag), log_(log) {}
  // Logging from the destructor makes the order of destruction testable. The log is borrowed and
  // must outlive the stage.
  ~LoggingStage() override { log_->push_back(tag_ + ":destroyed"); }
  void RegisterSnapshotCallback(const std::string& name, SnapshotCallback) override {
    log_->push_back(tag_ + ":register " + name);
  }
  void EnableSnapshotCallback(const std::string& name) override {
    log_->push_back(tag_ + ":enable " + name);
  }
  void Process(ProcessorContext*) override { log_->push_back(tag_ + ":process"); }

 private:
  const std::string tag_;
  std::vector<std::string>* const log_;
};

// One log captures forwarding, processing and destruction, so a single comparison at the end
// checks both which stages were called and in what order.
TEST(ProcessorChainTest, DisabledEntrySkippedButForwardedAndDestroyedInReverse) {
  std::vector<std::string> log;
  {
    // The chain lives in an inner scope so that its stages are destroyed, and have logged it,
    // before the log is compared.
    ProcessorChain chain;
    chain.Add(std::make_unique<LoggingStage>("a", &log), "", true);
    // The name is the handle SetEnabled uses later; the other two entries have an empty one.
    // Starting disabled keeps b out of the first pass only.
    chain.Add(std::make_unique<LoggingStage>("b", &log), "EraserProcessor", false);
    chain.Add(std::make_unique<LoggingStage>("c", &log), "", true);
    chain.RegisterSnapshotCallback("mics", SnapshotCallback());
    chain.EnableSnapshotCallback("mics");
    // Null input and state are enough because LoggingStage ignores the context.
    ProcessorContext context(nullptr, nullptr);
    chain.Process(&context);
    // The result tells whether an entry of that name was found, so the unknown name on the next
    // line gives false and changes nothing in the second pass.
    EXPECT_TRUE(chain.SetEnabled("EraserProcessor", true));
    EXPECT_FALSE(chain.SetEnabled("missing", true));
    chain.Process(&context);
  }
  // The disabled stage b still receives the register and enable calls. It is missing from the
  // first pass, appears between a and c in the second, and destruction runs from last added to
  // first.
  EXPECT_EQ(log, (std::vector<std::string>{
                     "a:register mics", "b:register mics", "c:register mics",
                     "a:enable mics", "b:enable mics", "c:enable mics",
                     "a:process", "c:process",
                     "a:process", "b:process", "c:process",
                     "c:destroyed", "b:destroyed", "a:destroyed"}));
}

std::unique_ptr<AudioBuffer> MakeBuffer(SampleFormat format, int channels, int frames,
                                        int64_t timestamp = 0) {
  auto buffer = AudioBuffer::Create(BufferFormat(format, channels, 16000), frames, timestamp);
  // Zero bytes read as zero samples in the integer formats and in IEEE float alike, so one memset
  // serves each format.
  std::memset(buffer->data(), 0, buffer->data_size());
  return buffer;
}

TEST(ProcessorContextTest, ConvertKeepsObjectWhenFormatMatches) {
  PipelineSharedState state(false);
  ProcessorContext context(MakeBuffer(SampleFormat::InterleavedInt16, 2, 16), &state);
  // The address identifies the object, which shows that the matching conversion below neither
  // clones nor replaces it.
  const AudioBuffer* before = context.input.get();
  context.ConvertInput(SampleFormat::InterleavedInt16);
  EXPECT_EQ(context.input.get(), before);
  context.ConvertInput(SampleFormat::PlanarFloat32);
  ASSERT_TRUE(context.input);
  EXPECT_EQ(context.input->sample_format(), SampleFormat::PlanarFloat32);
  // Conversion changes layout and sample type but keeps the length.
  EXPECT_EQ(context.input->frame_count(), 16);

  context.ConvertAsrOutput(SampleFormat::InterleavedInt16);  // Absent: nothing.
  EXPECT_FALSE(context.asr_output);
  context.asr_output = MakeBuffer(SampleFormat::InterleavedInt32, 1, 8);
  context.ConvertAsrOutput(SampleFormat::InterleavedInt16);
  EXPECT_EQ(context.asr_output->sample_format(), SampleFormat::InterleavedInt16);

  EXPECT_FALSE(context.mic_failure_detected());
  context.set_mic_failure_detected(true);
  // The setter writes through to the shared state, so the flag outlives this block's context.
  EXPECT_TRUE(state.mic_failure_detected);
  // The context carries its own detection info, separate from the shared state's; here both fields
  // still hold their defaults.
  EXPECT_FALSE(context.hotword_detection_info.detected);
  EXPECT_EQ(context.hotword_detection_info.final_buffer_timestamp_us,
            std::numeric_limits<int64_t>::min());
}

// Walks one state through the transitions in sequence, then repeats the calls on an always-on
// state, where they must have no effect.
TEST(PipelineSharedStateTest, Transitions) {
  HotwordDetectionInfo info;
  info.detected = true;
  info.hotword_power = 0.25f;

  PipelineSharedState state(false);
  EXPECT_EQ(state.state, PipelineAsrState::HOTWORD_ACTIVE);
  // The default source is ALWAYS_ON even though this state was built with false, so the trigger
  // source alone does not tell the two modes apart.
  EXPECT_EQ(state.trigger_source, AsrTriggerSource::ALWAYS_ON);
  EXPECT_EQ(state.asr_gain, 1.0f);
  EXPECT_FALSE(state.IsAsrActive());

  state.StartHotwordAndAsr(AsrTriggerSource::MAGIC_MIC, HotwordDetectionInfo());
  EXPECT_EQ(state.state, PipelineAsrState::HOTWORD_AND_ASR_ACTIVE);
  EXPECT_FALSE(state.IsAsrActive());

  state.StartAsr(AsrTriggerSource::HOTWORD, info);
  EXPECT_EQ(state.state, PipelineAsrState::ASR_ACTIVE);
  EXPECT_EQ(state.trigger_source, AsrTriggerSource::HOTWORD);
  EXPECT_EQ(state.hotword_detection_info.hotword_power, 0.25f);
  EXPECT_TRUE(state.IsAsrActive());

  // The combined state can be entered straight from ASR_ACTIVE, without going back to hotwording.
  // This call also overwrites the detection info with a default one.
  state.StartHotwordAndAsr(AsrTriggerSource::STORYBOOKS, HotwordDetectionInfo());
  EXPECT_EQ(state.state, PipelineAsrState::HOTWORD_AND_ASR_ACTIVE);

  // Stores a detected info again after the previous call cleared it, so the last expectation of
  // this part really shows that returning to hotwording keeps it.
  state.StartAsr(AsrTriggerSource::MICROPHONE_TAP, info);
  state.ReturnToHotwording();
  EXPECT_EQ(state.state, PipelineAsrState::HOTWORD_ACTIVE);
  EXPECT_EQ(state.trigger_source, AsrTriggerSource::MICROPHONE_TAP);
  EXPECT_TRUE(state.hotword_detection_info.detected);

  PipelineSharedState always_on(true);
  EXPECT_EQ(always_on.state, PipelineAsrState::ASR_ACTIVE);
  // Three calls that would each change an ordinary state. The source and info passed here differ
  // from the defaults, so an ignored call can be told from one that took effect.
  always_on.ReturnToHotwording();
  always_on.StartHotwordAndAsr(AsrTriggerSource::MAGIC_MIC, info);
  always_on.StartAsr(AsrTriggerSource::HOTWORD, info);
  EXPECT_EQ(always_on.state, PipelineAsrState::ASR_ACTIVE);
  EXPECT_EQ(always_on.trigger_source, AsrTriggerSource::ALWAYS_ON);
  EXPECT_FALSE(always_on.hotword_detection_info.detected);
}

TEST(PipelineClockTest, ReadsMockTickClock) {
  auto runner = base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  // The clock borrows the runner's tick clock, so the runner is declared first and is released
  // after it.
  PipelineClock clock(runner->GetMockTickClock());
  const int64_t start = clock.NowMicros();
  runner->FastForwardBy(base::Milliseconds(25));
  EXPECT_EQ(clock.NowMicros() - start, 25000);
  // Moves the clock without running tasks. The difference is still taken from the first reading,
  // so 25 ms plus 7 µs gives 25007.
  runner->AdvanceMockTickClock(base::Microseconds(7));
  EXPECT_EQ(clock.NowMicros() - start, 25007);

  PipelineClock real;
  const int64_t a = real.NowMicros();
  // Greater or equal, because two readings may fall within the same microsecond.
  EXPECT_GE(real.NowMicros(), a);
}

// Checks that buffers become events with interleaved data, whatever their own layout, and that
// format, length and timestamp are carried over.
TEST(PipelineEventsTest, ToEventAudioBuffer) {
  // The lowest int64 goes through as a timestamp like the others: the event must still report the
  // field as present.
  const int64_t kUnset = std::numeric_limits<int64_t>::min();
  const struct {
    SampleFormat format;
    int channels;
    int frames;
    int64_t timestamp;
    event::SampleType type;
    // Channels times frames times sample size: 2 * 160 * 2 = 640 for the first case and 3 * 4 * 4
    // = 48 for the third.
    size_t bytes;
  } kCases[] = {
      {SampleFormat::PlanarInt16, 2, 160, 1234, event::INT16, 640},
      {SampleFormat::PlanarInt32, 2, 10, 5, event::INT32, 80},
      {SampleFormat::PlanarFloat32, 3, 4, kUnset, event::FLOAT32, 48},
      {SampleFormat::InterleavedInt16, 1, 3, 0, event::INT16, 6},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(SampleFormatName(c.format));
    auto buffer = AudioBuffer::Create(BufferFormat(c.format, c.channels, 16000), c.frames,
                                      c.timestamp);
    // Sample value = channel * 1000 + frame, so interleaving is visible.
    for (int ch = 0; ch < c.channels; ++ch) {
      for (int f = 0; f < c.frames; ++f) {
        const int value = ch * 1000 + f;
        const int interleaved_index = f * c.channels + ch;
        const bool planar = !IsInterleaved(c.format);
        // A planar buffer has one pointer per channel, indexed by frame; an interleaved one has a
        // single pointer, indexed across channels.
        const int index = planar ? f : interleaved_index;
        const int pointer = planar ? ch : 0;
        switch (c.format) {
          case SampleFormat::PlanarInt16:
          case SampleFormat::InterleavedInt16:
            buffer->channel<int16_t>(pointer)[index] = static_cast<int16_t>(value);
            break;
          case SampleFormat::PlanarInt32:
            buffer->channel<int32_t>(pointer)[index] = value;
            break;
          // Covers PlanarFloat32, the one remaining format in kCases. A new case with another
          // sample type needs its own branch.
          default:
            buffer->channel<float>(pointer)[index] = static_cast<float>(value);
            break;
        }
      }
    }
    const auto out = MakeEventAudioBuffer(*buffer);
    EXPECT_EQ(out->frame_count(), c.frames);
    EXPECT_EQ(out->timestamp_us(), c.timestamp);
    EXPECT_TRUE(out->has_timestamp_us());
    EXPECT_EQ(out->format().sample_rate(), 16000);
    EXPECT_EQ(out->format().channel_count(), c.channels);
    EXPECT_EQ(out->format().sample_type(), c.type);
    ASSERT_EQ(out->data().size(), c.bytes);
    // The last channel of the second frame.
    const int ch = c.channels - 1;
    // For three channels this is 1 * 3 + 2 = 5, where interleaved data holds 2001. Data left
    // planar, with 4 frames per channel, would hold channel 1, frame 1 there, which is 1001, so
    // the check tells the layouts apart.
    const int at = 1 * c.channels + ch;
    const int expected = ch * 1000 + 1;
    const char* data = out->data().data();
    if (c.type == event::INT16) {
      int16_t v;
      // Copied out because the event's data is a plain byte string, which promises no alignment
      // for wider types.
      std::memcpy(&v, data + at * 2, 2);
      EXPECT_EQ(v, expected);
    } else if (c.type == event::INT32) {
      int32_t v;
      std::memcpy(&v, data + at * 4, 4);
      EXPECT_EQ(v, expected);
    } else {
      float v;
      std::memcpy(&v, data + at * 4, 4);
      EXPECT_EQ(v, static_cast<float>(expected));
    }
  }
}

// Covers the four combinations of present and absent buffers. Even with neither, the event must
// still be a process call, only without its two fields.
TEST(PipelineEventsTest, ProcessCallWithEitherBufferAbsent) {
  const auto mic = MakeBuffer(SampleFormat::InterleavedInt16, 1, 4);
  const auto loop = MakeBuffer(SampleFormat::InterleavedInt32, 2, 4);
  const struct {
    const AudioBuffer* input;
    const AudioBuffer* reference;
  } kCases[] = {{mic.get(), nullptr}, {nullptr, loop.get()}, {mic.get(), loop.get()},
                {nullptr, nullptr}};
  for (const auto& c : kCases) {
    const auto event = MakeProcessCallEvent(c.input, c.reference);
    ASSERT_EQ(event->event_case(), event::PipelineAsrEvent::kProcessCall);
    EXPECT_EQ(event->process_call().has_input(), c.input != nullptr);
    EXPECT_EQ(event->process_call().has_reference(), c.reference != nullptr);
    if (c.reference) {
      // The loopback buffer is 32-bit while the microphone buffer is 16-bit, so this shows that
      // the reference is described by its own format.
      EXPECT_EQ(event->process_call().reference().format().sample_type(), event::INT32);
    }
  }
}

}  // namespace
}  // namespace audio
}  // namespace speech
