// The processing pipeline: chain composition, speech-capture transitions, the
// pre-trigger audio, the debug events, the power lookup, realignment and the
// selected-channel check.
#include "speech/audio/processor/pipeline_asr.h"

#include <memory>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/test_mock_time_task_runner.h"
#include "gtest/gtest.h"
#include "speech/audio/processor/hotword_processor.h"
#include "speech/audio/processor/pipeline_asr_event.pb.h"
#include "speech/audio/processor/playout_eraser.h"
#include "speech/audio/processor/resampler_stages.h"
#include "speech/audio/processor/testing/block_feeder.h"
#include "speech/micro/testing/tone_hotword_data.h"

namespace speech {
namespace audio {
namespace {

// The names every composition test subscribes to. A name whose stage a configuration doesn't build
// adds nothing to the result, so one list serves all cases, and the order here has no effect on
// the order that SnapshotOrder returns.
const char* const kSnapshotNames[] = {
    "alsa",   "mics",         "failure_detector", "resampler", "loopback_resampler",
    "eraser_input", "eraser", "pre_gain",         "high_pass", "post_gain"};

// Copies the model bytes into a string because the hotword and stopword fields are set from one.
// The iterator-range constructor keeps zero bytes, which a C-string constructor would cut at.
std::string ToneModel() {
  std::vector<uint8_t> bytes = micro::test::BuildToneHotwordData({});
  return std::string(bytes.begin(), bytes.end());
}

// Each pipeline made here reads the runner's mock clock, so time stands still until a test
// advances it. The pipeline doesn't own that clock; the runner is a fixture member and so outlives
// the pipelines, which are locals of the test bodies.
class PipelineAsrTest : public testing::Test {
 protected:
  // Leaves asr_params unset on purpose: a test that needs them calls mutable_asr_params(), so
  // absent parameters and present but empty ones can be tested apart.
  static PipelineParams Params(int input_rate = 16000, int output_rate = 16000,
                               int channels = 2) {
    PipelineParams params;
    params.set_name("test");
    params.set_input_sample_rate(input_rate);
    params.set_output_sample_rate(output_rate);
    params.set_input_channel_count(channels);
    return params;
  }

  // Hands back a pipeline that has already had its one Init call, so tests can send blocks at
  // once. A fatal check inside Init therefore fires in here.
  std::unique_ptr<PipelineAsr> Make(const PipelineParams& params) {
    auto pipeline = std::make_unique<PipelineAsr>(runner_->GetMockTickClock());
    pipeline->Init(params);
    return pipeline;
  }

  // A 10 ms interleaved block of |channels| channels at |rate|, stamped now − 10 ms.
  std::unique_ptr<AudioBuffer> Block(int channels = 2, int rate = 16000, int16_t value = 1000) {
    // A hundredth of the rate is 10 ms of frames: 160 at 16000 and 480 at 48000.
    const int frames = rate / 100;
    // Timestamps are in microseconds, so subtracting 10000 dates the first frame 10 ms back and
    // the block ends exactly at the present mock time.
    auto buffer = AudioBuffer::Create(BufferFormat(SampleFormat::InterleavedInt16, channels, rate),
                                      frames, runner_->NowTicks().ToInternalValue() - 10000);
    // Interleaved samples lie in one run behind channel 0, so the loop covers frames times
    // channels: 320 values for a stereo block at 16000.
    for (int i = 0; i < frames * channels; ++i) buffer->channel<int16_t>(0)[i] = value;
    return buffer;
  }

  // Snapshot names in the order one microphone block and one loopback block pass
  // them.
  std::vector<std::string> SnapshotOrder(PipelineAsr* pipeline, int channels, int rate) {
    // The list is shared with the callbacks because the pipeline keeps them after this function
    // returns; a reference to a local vector would dangle on the next block.
    auto seen = std::make_shared<std::vector<std::string>>();
    for (const char* name : kSnapshotNames) {
      pipeline->RegisterSnapshotCallback(
          name, base::BindRepeating(
                    [](std::shared_ptr<std::vector<std::string>> seen, std::string name,
                       std::unique_ptr<event::PipelineAsrEvent> event) {
                      // Only process-call events add a name, so an event of another kind from the
                      // same snapshot can't put an extra entry in the order.
                      if (event->has_process_call()) seen->push_back(name);
                    },
                    seen, std::string(name)));
      pipeline->EnableSnapshotCallback(name);
    }
    // One microphone block yields the whole order. The expected lists still contain
    // loopback_resampler, since microphone audio passes that snapshot too.
    pipeline->ProcessInput(Block(channels, rate));
    runner_->AdvanceMockTickClock(base::Milliseconds(10));
    return *seen;
  }

  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_ =
      base::MakeRefCounted<base::TestMockTimeTaskRunner>();
};

// Shows which parameters add or remove stages. The recorded names are compared as whole vectors,
// so a missing, extra or swapped snapshot fails the case, and the two flags cover parts that leave
// no snapshot of their own.
TEST_F(PipelineAsrTest, ChainComposition) {
  struct Case {
    const char* label;
    // Applied to a fresh Params() for each case, so a row states only how it differs from two
    // channels at 16000 in and out, and no edit leaks into the next row.
    std::function<void(PipelineParams*)> edit;
    std::vector<std::string> order;
    bool eraser_present;
    bool hotword_processor;
  };
  const Case cases[] = {
      {"no asr_params, equal rates", [](PipelineParams* p) { p->clear_asr_params(); },
       {"alsa", "mics", "failure_detector", "loopback_resampler", "high_pass"}, false, false},
      {"48 kHz in, 16 kHz out",
       [](PipelineParams* p) {
         // Unequal rates are what bring in the resampler snapshot, between failure_detector and
         // loopback_resampler. The other rows keep equal rates and don't list it.
         p->set_input_sample_rate(48000);
         p->mutable_asr_params();
       },
       {"alsa", "mics", "failure_detector", "resampler", "loopback_resampler", "high_pass"},
       false, false},
      {"eraser built but disabled",
       [](PipelineParams* p) { p->mutable_asr_params()->set_reference_channel_count(2); },
       {"alsa", "mics", "failure_detector", "loopback_resampler", "high_pass"}, true, false},
      {"eraser enabled, gains, no high-pass filter",
       [](PipelineParams* p) {
         // The row above sets only the reference channel count: that makes eraser_present() true
         // but adds no snapshot. The enabled flag set here is what brings eraser_input and eraser
         // into the chain.
         PipelineAsrParams* asr = p->mutable_asr_params();
         asr->set_reference_channel_count(2);
         asr->set_playout_eraser_enabled(true);
         // The filter is on by default, which is why high_pass appears even in the row without
         // asr_params; it has to be switched off explicitly to leave the chain.
         asr->set_use_high_pass_filter(false);
         // Each fixed gain brings its own snapshot, pre_gain for this one and post_gain for the
         // next. The multipliers don't matter to the order.
         asr->mutable_pre_gain_fixed_gain_control_params()->set_gain_multiplier(2.0f);
         asr->mutable_fixed_gain_control_params()->set_gain_multiplier(0.5f);
       },
       {"alsa", "mics", "failure_detector", "loopback_resampler", "eraser_input", "eraser",
        "pre_gain", "post_gain"},
       true, false},
      {"hotword data builds the hotword processor",
       [](PipelineParams* p) { p->mutable_asr_params()->set_hotword_data(ToneModel()); },
       {"alsa", "mics", "failure_detector", "loopback_resampler", "high_pass"}, false, true},
      {"asr_always_on with hotword data builds none",
       [](PipelineParams* p) {
         // The same model as in the row above, so the null hotword processor expected here can
         // only come from asr_always_on.
         p->mutable_asr_params()->set_hotword_data(ToneModel());
         p->mutable_asr_params()->set_asr_always_on(true);
       },
       {"alsa", "mics", "failure_detector", "loopback_resampler", "high_pass"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PipelineParams params = Params();
    c.edit(&params);
    auto pipeline = Make(params);
    // The block must arrive at the rate the case configured, which is 48000 in the resampling row,
    // so the rate is read back from the edited parameters.
    EXPECT_EQ(SnapshotOrder(pipeline.get(), 2, params.input_sample_rate()), c.order);
    EXPECT_EQ(pipeline->eraser_present(), c.eraser_present);
    EXPECT_EQ(pipeline->hotword_processor() != nullptr, c.hotword_processor);
  }
}

// Reads the getters before any audio has passed, then sends one loopback and one microphone block.
// The initial trigger source is ALWAYS_ON even though the state is HOTWORD_ACTIVE, so the source
// alone doesn't tell whether capture is running.
TEST_F(PipelineAsrTest, DefaultsWithoutAsrParams) {
  auto pipeline = Make(Params());
  EXPECT_EQ(pipeline->state(), PipelineAsr::State::HOTWORD_ACTIVE);
  EXPECT_EQ(pipeline->trigger_source(), AsrTriggerSource::ALWAYS_ON);
  EXPECT_EQ(pipeline->resampler(), nullptr);
  // Without a dynamic-gain stage there is no queue to take from, so the result is null and not an
  // empty buffer.
  EXPECT_EQ(pipeline->TakePreTriggerAudio(), nullptr);
  PowerRecord record;
  // Seeded with a value other than -100 so that the check below proves GetPower wrote the record.
  // The call returns true even for a name that was never measured.
  record.input_power_db = 3.0f;
  EXPECT_TRUE(pipeline->GetPower("never_measured", &record));
  EXPECT_EQ(record.input_power_db, -100.0f);
  EXPECT_EQ(record.input_peak_db, -100.0f);
  EXPECT_EQ(record.reference_power_db, -100.0f);
  EXPECT_EQ(record.reference_peak_db, -100.0f);
  const vocari_client::MicHealthReport health = pipeline->GetMicHealth();
  EXPECT_EQ(health.power_diff, 0.0f);
  // A loopback block gives nothing back and never starts speech capture.
  PipelineAsr::Output out = pipeline->ProcessReference(Block(2));
  EXPECT_EQ(out.first, nullptr);
  EXPECT_EQ(out.second, nullptr);
  out = pipeline->ProcessInput(Block(2));
  ASSERT_NE(out.first, nullptr);
  EXPECT_EQ(out.first->sample_format(), SampleFormat::InterleavedInt16);
  EXPECT_EQ(out.first->channel_count(), 2);
}

// Only the dynamic gain keeps a pre-trigger queue, so whether TakePreTriggerAudio returns audio
// reveals which gain stage was built. The first pipeline has automatic gain alone; the second has
// both sets of parameters and must still return audio.
TEST_F(PipelineAsrTest, DynamicGainWinsOverAutomaticGain) {
  PipelineParams params = Params();
  PipelineAsrParams* asr = params.mutable_asr_params();
  asr->mutable_auto_gain_control_params();
  // At 16000 the queue length of 100 ms is 1600 frames, so the single 160-frame block sent below
  // fits and comes back whole.
  asr->set_pre_trigger_audio_ms(100);
  auto agc_only = Make(params);
  agc_only->ProcessInput(Block());
  EXPECT_EQ(agc_only->TakePreTriggerAudio(), nullptr);

  asr->mutable_asr_dynamic_gain_control_params();
  auto both = Make(params);
  both->ProcessInput(Block());
  auto pre_trigger = both->TakePreTriggerAudio();
  ASSERT_NE(pre_trigger, nullptr);
  EXPECT_EQ(pre_trigger->sample_format(), SampleFormat::InterleavedInt16);
  EXPECT_EQ(pre_trigger->frame_count(), 160);
  EXPECT_EQ(both->asr_gain(), 1.0f);
}

// Walks the capture state machine. MAGIC_MIC and STORYBOOKS lead to HOTWORD_AND_ASR_ACTIVE, the
// other triggers here to ASR_ACTIVE. Once in ASR_ACTIVE, the first two are refused: state and
// source both stay as they were, which is why those rows expect the MICROPHONE_TAP used to get
// there.
TEST_F(PipelineAsrTest, SetAsrTriggered) {
  using S = PipelineAsr::State;
  using T = AsrTriggerSource;
  struct Case {
    S from;
    T trigger;
    S to;
    T source;
    bool refused;
  };
  const Case cases[] = {
      {S::HOTWORD_ACTIVE, T::MICROPHONE_TAP, S::ASR_ACTIVE, T::MICROPHONE_TAP, false},
      {S::HOTWORD_ACTIVE, T::CONTINUED_CONVERSATION, S::ASR_ACTIVE, T::CONTINUED_CONVERSATION,
       false},
      {S::ASR_ACTIVE, T::NONINTERRUPTING, S::ASR_ACTIVE, T::NONINTERRUPTING, false},
      {S::HOTWORD_ACTIVE, T::HOTGESTURE, S::ASR_ACTIVE, T::HOTGESTURE, false},
      {S::HOTWORD_ACTIVE, T::MAGIC_MIC, S::HOTWORD_AND_ASR_ACTIVE, T::MAGIC_MIC, false},
      {S::HOTWORD_AND_ASR_ACTIVE, T::STORYBOOKS, S::HOTWORD_AND_ASR_ACTIVE, T::STORYBOOKS,
       false},
      {S::ASR_ACTIVE, T::MAGIC_MIC, S::ASR_ACTIVE, T::MICROPHONE_TAP, true},
      {S::ASR_ACTIVE, T::STORYBOOKS, S::ASR_ACTIVE, T::MICROPHONE_TAP, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " + " << c.trigger);
    PipelineParams params = Params();
    params.mutable_asr_params();
    auto pipeline = Make(params);
    // The starting state can be reached only through the public calls, so a trigger known to lead
    // there is sent first. The ASSERT below stops the test if that setup fails, because the row's
    // expectations would then mean nothing.
    if (c.from == S::ASR_ACTIVE) pipeline->SetAsrTriggered(T::MICROPHONE_TAP);
    if (c.from == S::HOTWORD_AND_ASR_ACTIVE) pipeline->SetAsrTriggered(T::MAGIC_MIC);
    ASSERT_EQ(pipeline->state(), c.from);
    // Opened after the setup trigger so that only messages from the transition under test are
    // captured.
    base::test::ScopedLogCapture log(false);
    pipeline->SetAsrTriggered(c.trigger);
    EXPECT_EQ(pipeline->state(), c.to);
    EXPECT_EQ(pipeline->trigger_source(), c.source);
    // Compared with the flag instead of merely expected, so an accepted transition that logs the
    // refusal fails as well.
    EXPECT_EQ(log.Contains("Cannot transition from HOTWORD_AND_ASR_ACTIVE -> ASR_ACTIVE"),
              c.refused);
    // Must lead back from every end state in the table, including the one left by a refused
    // trigger.
    pipeline->ReturnToHotwording();
    EXPECT_EQ(pipeline->state(), S::HOTWORD_ACTIVE);
  }

  // With asr_always_on neither a trigger nor a return to hotwording has a lasting effect: the
  // pipeline ends in ASR_ACTIVE with source ALWAYS_ON.
  PipelineParams always_on = Params();
  always_on.mutable_asr_params()->set_asr_always_on(true);
  auto pipeline = Make(always_on);
  pipeline->SetAsrTriggered(T::MAGIC_MIC);
  pipeline->ReturnToHotwording();
  EXPECT_EQ(pipeline->state(), S::ASR_ACTIVE);
  EXPECT_EQ(pipeline->trigger_source(), T::ALWAYS_ON);
}

// Feeds a tone that the model detects and checks that the audio released with the detection ends
// exactly where the regular output begins, so that a recognizer given both in turn hears no gap
// and no repeat.
TEST_F(PipelineAsrTest, DetectionReleasesContiguousPreTriggerAudio) {
  PipelineParams params = Params(16000, 16000, 1);
  PipelineAsrParams* asr = params.mutable_asr_params();
  asr->set_hotword_data(ToneModel());
  // 2000 ms at 16000 is room for 32000 frames. It has to exceed the 16000 frames that the length
  // check below asks for.
  asr->set_pre_trigger_audio_ms(2000);
  asr->mutable_asr_dynamic_gain_control_params();
  auto pipeline = Make(params);

  // Three seconds, 48000 samples, silent until the tone is added.
  std::vector<int16_t> audio(16000 * 3, 0);
  micro::test::AddTone(&audio, 1000.0, 8000.0, 16000, 16000);
  test::FeederStream mic;
  mic.channels = {test::ToFullScale(audio)};
  test::BlockFeeder feeder(std::move(mic), {}, runner_->GetMockTickClock());
  std::unique_ptr<AudioBuffer> pre_trigger;
  int64_t detection_output_ts = 0;
  // Stops at the first release and leaves the rest of the stream in the feeder; the check after
  // the detection needs one more block from it.
  while (feeder.HasNext() && !pre_trigger) {
    // The clock moves by one block length per block, which keeps mock time in step with the audio
    // being fed.
    runner_->AdvanceMockTickClock(base::Milliseconds(10));
    PipelineAsr::Output out = pipeline->ProcessInput(feeder.NextMic());
    if (out.second) {
      pre_trigger = std::move(out.second);
      // The block that completes the detection still gives its own output, and its timestamp is
      // the point the released audio has to reach.
      ASSERT_NE(out.first, nullptr);
      detection_output_ts = out.first->timestamp();
    }
  }
  ASSERT_NE(pre_trigger, nullptr);
  EXPECT_EQ(pipeline->state(), PipelineAsr::State::ASR_ACTIVE);
  EXPECT_EQ(pipeline->trigger_source(), AsrTriggerSource::HOTWORD);
  EXPECT_TRUE(pipeline->hotword_detection_info().detected);
  EXPECT_EQ(pre_trigger->sample_format(), SampleFormat::InterleavedInt16);
  EXPECT_GT(pre_trigger->frame_count(), 16000);  // Includes the tone's first second.
  // Start time plus duration in microseconds: 16000 frames would add 1000000. The frame count is
  // widened first, because 32000 frames times 1000000 is far beyond 32 bits.
  EXPECT_EQ(pre_trigger->timestamp() + int64_t{pre_trigger->frame_count()} * 1000000 / 16000,
            detection_output_ts);
  // Later blocks are plain output; the queue is not released twice.
  runner_->AdvanceMockTickClock(base::Milliseconds(10));
  PipelineAsr::Output out = pipeline->ProcessInput(feeder.NextMic());
  EXPECT_NE(out.first, nullptr);
  EXPECT_EQ(out.second, nullptr);
}

// Records the complete event stream and compares it in order. A microphone or loopback block gives
// a process call followed by an output, a realignment gives one event of its own, and the header
// comes once, ahead of all of them.
TEST_F(PipelineAsrTest, EventOrder) {
  PipelineParams params = Params();
  params.mutable_asr_params()->set_reference_channel_count(2);
  params.mutable_asr_params()->set_playout_eraser_enabled(true);
  auto pipeline = Make(params);
  // Although this block is the pipeline's first, the list below still opens with a header: it
  // waits for a callback to receive it instead of being used up here.
  pipeline->ProcessInput(Block());  // Before the callback: no events.
  auto events = std::make_shared<std::vector<std::unique_ptr<event::PipelineAsrEvent>>>();
  pipeline->RegisterSnapshotCallback(
      "pipeline_asr",
      base::BindRepeating(
          [](std::shared_ptr<std::vector<std::unique_ptr<event::PipelineAsrEvent>>> events,
             std::unique_ptr<event::PipelineAsrEvent> event) {
            // The callback receives ownership of each event, so storing it by move keeps it alive
            // for the checks after the last block.
            events->push_back(std::move(event));
          },
          events));
  runner_->AdvanceMockTickClock(base::Milliseconds(10));
  pipeline->ProcessInput(Block());
  pipeline->ProcessReference(Block());
  pipeline->RealignEraser();
  // Changes the state between blocks so that the last output event can be told apart from the
  // first: it has to report the state at its own block, HOTWORD_AND_ASR_ACTIVE.
  pipeline->SetAsrTriggered(AsrTriggerSource::STORYBOOKS);
  // Opened after the trigger, so the message expected at the end comes from processing the last
  // block and not from SetAsrTriggered.
  base::test::ScopedLogCapture log(false);
  pipeline->ProcessInput(Block());

  std::vector<int> cases;
  for (const auto& e : *events) cases.push_back(e->event_case());
  using E = event::PipelineAsrEvent;
  // Positions used below: 0 is the header, 1 and 2 the microphone block, 3 and 4 the loopback
  // block, 5 the realignment, 6 and 7 the last microphone block.
  EXPECT_EQ(cases, (std::vector<int>{E::kHeader, E::kProcessCall, E::kOutput, E::kProcessCall,
                                     E::kOutput, E::kRealignCall, E::kProcessCall, E::kOutput}));
  const E& header = *(*events)[0];
  EXPECT_EQ(header.header().name(), "pipeline_asr");
  EXPECT_EQ(header.header().params().name(), "test");
  const event::Output& first = (*events)[2]->output();
  EXPECT_EQ(first.pipeline_state(), event::HOTWORD_ACTIVE);
  EXPECT_EQ(first.trigger_source(), event::ALWAYS_ON);
  EXPECT_TRUE(first.has_output_audio());
  ASSERT_EQ(first.alignment_stats_size(), 1);
  EXPECT_FALSE((*events)[4]->output().has_output_audio());  // The loopback block.
  const event::Output& last = (*events)[7]->output();
  EXPECT_EQ(last.pipeline_state(), event::HOTWORD_AND_ASR_ACTIVE);
  // The event doesn't carry STORYBOOKS: the output reports MICROPHONE_TAP in its place and the
  // substitution is logged.
  EXPECT_EQ(last.trigger_source(), event::MICROPHONE_TAP);
  EXPECT_TRUE(log.Contains("Invalid AsrTriggerSource: STORYBOOKS"));
}

// Leaves a remainder in both resamplers, then checks that RealignEraser drops it. Audio buffered
// before a realignment would otherwise be joined to audio that comes after it.
TEST_F(PipelineAsrTest, RealignEraserResetsBothResamplers) {
  PipelineParams params = Params(48000, 16000, 2);
  params.mutable_asr_params()->set_reference_channel_count(2);
  params.mutable_asr_params()->set_playout_eraser_enabled(true);
  auto pipeline = Make(params);
  // Runs both streams for 50 ms first, so that the realignment meets resamplers in use and not
  // fresh ones.
  for (int i = 0; i < 5; ++i) {
    runner_->AdvanceMockTickClock(base::Milliseconds(10));
    pipeline->ProcessInput(Block(2, 48000));
    pipeline->ProcessReference(Block(2, 48000));
  }
  // One frame cannot make an output frame: it stays buffered.
  auto frame = [this] {
    // Going from 48000 to 16000 takes three input frames per output frame, so one is too few. It
    // is stamped with the present time, which is where the last 10 ms block ended, so it continues
    // the stream without a gap.
    return AudioBuffer::Create(BufferFormat(SampleFormat::InterleavedInt16, 2, 48000), 1,
                               runner_->NowTicks().ToInternalValue());
  };
  pipeline->ProcessInput(frame());
  pipeline->ProcessReference(frame());
  ASSERT_NE(pipeline->resampler(), nullptr);
  ASSERT_NE(pipeline->loopback_resampler()->resampler(), nullptr);
  // Both counts must be above zero before the call; without that, the zeros checked afterwards
  // would prove nothing.
  EXPECT_GT(pipeline->resampler()->pending_buffer_count(), 0u);
  EXPECT_GT(pipeline->loopback_resampler()->resampler()->pending_buffer_count(), 0u);
  base::test::ScopedLogCapture log(false);
  pipeline->RealignEraser();
  EXPECT_EQ(pipeline->resampler()->pending_buffer_count(), 0u);
  EXPECT_EQ(pipeline->loopback_resampler()->resampler()->pending_buffer_count(), 0u);
  EXPECT_TRUE(log.Contains("[ALIGN] Realign eraser"));
  EXPECT_TRUE(log.Contains("[ALIGN] Realign playout eraser"));
}

// With three capture channels the valid indices are 0 to 2. One bad index discards the whole
// selection: {0, 3} gives three output channels, not the single channel 0.
TEST_F(PipelineAsrTest, SelectedChannels) {
  struct Case {
    std::vector<int> selected;
    int output_channels;
    bool error;
  };
  const Case cases[] = {
      {{}, 3, false}, {{2, 0}, 2, false}, {{0, 3}, 3, true}, {{-1}, 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.selected.size() << " selected");
    PipelineParams params = Params(16000, 16000, 3);
    for (int index : c.selected) params.add_selected_channels(index);
    base::test::ScopedLogCapture log(false);
    auto pipeline = Make(params);
    // Exactly one error line for a bad selection and none for a good or empty one.
    EXPECT_EQ(log.MessagesAt(base::LOG_ERROR).size(), c.error ? 1u : 0u);
    if (c.error) {
      // In both error rows the last index is the bad one, 3 and -1, so back() names the channel
      // the message must mention.
      EXPECT_TRUE(log.Contains("Selected channel " + std::to_string(c.selected.back())));
    }
    PipelineAsr::Output out = pipeline->ProcessInput(Block(3));
    ASSERT_NE(out.first, nullptr);
    EXPECT_EQ(out.first->channel_count(), c.output_channels);
  }
  // Called directly to show what channel counts can't: the order of a valid list is kept. The next
  // check takes the lowest index out of range, equal to the count.
  EXPECT_EQ(CheckSelectedChannels({1, 0}, 2), (std::vector<int>{1, 0}));
  EXPECT_TRUE(CheckSelectedChannels({2}, 2).empty());
}

// The statement runs in a child process, so the abort in Init doesn't end the test run; the
// pattern is matched against what that process writes to stderr.
TEST_F(PipelineAsrTest, ZeroInputChannelsIsFatal) {
  EXPECT_DEATH(Make(Params(16000, 16000, 0)), "input_channel_count_");
}

// The stop flag describes the latest block only and isn't latched, so the test reads it after each
// block and once more at the end of the stream.
TEST_F(PipelineAsrTest, StopHotwordFlagFollowsTheLastBlock) {
  PipelineParams params = Params(16000, 16000, 1);
  params.mutable_asr_params()->set_hotword_data(ToneModel());
  // The same model serves as hotword and stopword, so a single tone can set off both.
  params.mutable_asr_params()->set_stopword_data(ToneModel());
  auto pipeline = Make(params);
  base::test::ScopedLogCapture log(false);
  pipeline->SetStopHotwordEnabled(true);
  EXPECT_TRUE(log.Contains("Set Stop hotword enabled state to: 1"));
  EXPECT_TRUE(pipeline->hotword_processor()->stop_hotword_enabled());
  std::vector<int16_t> audio(16000 * 3, 0);
  micro::test::AddTone(&audio, 1000.0, 8000.0, 16000, 16000);
  test::FeederStream mic;
  mic.channels = {test::ToFullScale(audio)};
  test::BlockFeeder feeder(std::move(mic), {}, runner_->GetMockTickClock());
  int stop_blocks = 0;
  // Unlike the detection test, this loop runs the stream to its end, because the final expectation
  // needs silent blocks after the tone.
  while (feeder.HasNext()) {
    runner_->AdvanceMockTickClock(base::Milliseconds(10));
    pipeline->ProcessInput(feeder.NextMic());
    if (pipeline->stop_hotword_detected()) ++stop_blocks;
    // The tone can also start speech capture through the hotword; going back at once keeps the
    // following blocks in the hotword state.
    if (pipeline->state() == PipelineAsr::State::ASR_ACTIVE) pipeline->ReturnToHotwording();
  }
  EXPECT_GE(stop_blocks, 1);
  EXPECT_TRUE(log.Contains("STOP triggered"));
  EXPECT_FALSE(pipeline->stop_hotword_detected());  // The last block was silent.
}

}  // namespace
}  // namespace audio
}  // namespace speech
