// The mic failure detector on two-channel tones at fixed levels.
#include "speech/audio/processor/mic_failure_detector.h"

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"

namespace speech {
namespace audio {
namespace {

// 10 ms of 1 kHz tones at 16 kHz, channel c at |dbfs[c]| peak level, interleaved
// float (the detector turns it into PlanarInt32). 160 frames hold whole periods,
// so every block is the same.
std::unique_ptr<AudioBuffer> ToneBlock(const std::vector<double>& dbfs) {
  const int channels = static_cast<int>(dbfs.size());
  auto buffer =
      AudioBuffer::Create(BufferFormat(SampleFormat::InterleavedFloat32, channels, 16000), 160, 0);
  for (int f = 0; f < 160; ++f) {
    for (int c = 0; c < channels; ++c) {
      // A level of -20 gives amplitude 0.1. Levels of -200 or lower give exact zeros, which the
      // silence cases rely on to reach a power of minus infinity.
      const double amplitude = dbfs[c] <= -200 ? 0.0 : std::pow(10.0, dbfs[c] / 20.0);
      // Interleaved samples all sit behind channel 0's pointer, so with two channels frame 3 of
      // channel 1 is at index 7.
      buffer->channel<float>(0)[f * channels + c] =
          static_cast<float>(amplitude * std::sin(2 * M_PI * 1000.0 * f / 16000.0));
    }
  }
  return buffer;
}

// Runs blocks until the shared state is marked or |max_blocks| have run; returns the
// number of blocks run (the failing block included).
int RunUntilFailure(MicFailureDetector* detector, PipelineSharedState* state,
                    const AudioBuffer& block, int max_blocks) {
  for (int i = 1; i <= max_blocks; ++i) {
    // Process converts and may overwrite its input, so each round gets a fresh clone and |block|
    // stays as built.
    ProcessorContext context(block.Clone(), state);
    detector->Process(&context);
    if (state->mic_failure_detected) return i;
  }
  // No failure within |max_blocks|; real counts start at 1, so -1 can't be mistaken for one.
  return -1;
}

// The 16 dB gap is over the 15 dB limit from the start, so elapsed time alone sets the moment of
// failure: 60,000 ms in 10 ms blocks is block 6000. The limit of 6100 leaves room to notice a late
// decision.
TEST(MicFailureDetectorTest, LouderChannelFailsAtSixtySeconds) {
  base::test::ScopedLogCapture logs(false);
  MicFailureDetector detector("vocari", false, false);
  PipelineSharedState state(false);
  const auto block = ToneBlock({-20.0, -36.0});
  EXPECT_EQ(RunUntilFailure(&detector, &state, *block, 6100), 6000);  // 60,000 ms.
  const auto errors = logs.MessagesAt(base::LOG_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("[vocari] Channel 0 has failed. Powers ", 0), 0u) << errors[0];
  const auto health = detector.GetMicHealth();
  EXPECT_EQ(health.healthy, (std::vector<bool>{false, true}));
  // Both channels carry the same sine, so the gap between peak levels is also the gap between
  // powers: -20 minus -36.
  EXPECT_NEAR(health.power_diff, 16.0f, 0.01f);
  ASSERT_EQ(health.power_db.size(), 2u);
  EXPECT_GT(health.power_db[0], health.power_db[1]);
}

// A gap of 14.9 dB lies just under the normal limit of 15 and well over the fast limit of 4. The
// normal run lasts twice its minimum time, so only the gap can be what holds it back.
TEST(MicFailureDetectorTest, ThresholdsByMode) {
  base::test::ScopedLogCapture logs(false);
  const auto block = ToneBlock({-20.0, -34.9});
  {
    MicFailureDetector normal("vocari", false, false);
    PipelineSharedState state(false);
    EXPECT_EQ(RunUntilFailure(&normal, &state, *block, 12000), -1);  // 120 s.
    EXPECT_EQ(normal.GetMicHealth().healthy, (std::vector<bool>{true, true}));
  }
  {
    MicFailureDetector fast("vocari", true, false);
    PipelineSharedState state(false);
    EXPECT_EQ(RunUntilFailure(&fast, &state, *block, 200), 100);  // 1,000 ms.
  }
}

TEST(MicFailureDetectorTest, ReplaceModeCopiesHealthyChannel) {
  base::test::ScopedLogCapture logs(false);
  MicFailureDetector detector("vocari", true, true);
  PipelineSharedState state(false);
  const auto block = ToneBlock({-40.0, -20.0});  // Channel 1 is louder.
  ASSERT_EQ(RunUntilFailure(&detector, &state, *block, 200), 100);
  // The channels differ by 30 dB going in, so equal samples coming out can only be the result of
  // the copy. The failure was declared in an earlier block, which shows that replacement goes on
  // afterwards.
  for (int i = 0; i < 3; ++i) {
    auto later = ToneBlock({-40.0, -10.0});
    ProcessorContext context(std::move(later), &state);
    detector.Process(&context);
    const AudioBuffer& out = *context.input;
    ASSERT_EQ(out.sample_format(), SampleFormat::PlanarInt32);
    for (int f = 0; f < out.frame_count(); ++f)
      ASSERT_EQ(out.channel<int32_t>(1)[f], out.channel<int32_t>(0)[f]) << f;
  }
  EXPECT_EQ(logs.MessagesAt(base::LOG_ERROR).size(), 1u);  // Declared once.
}

// Each case runs 150 blocks, or 1,500 ms, past the fast minimum of 1,000 ms, so a missing failure
// isn't for lack of time. With 1, 3 or 4 channels Update returns before it creates any record,
// hence the empty vectors and the initial power_diff of 0.
TEST(MicFailureDetectorTest, OtherChannelCountsAndSilence) {
  for (int channels : {1, 3, 4}) {
    SCOPED_TRACE(channels);
    MicFailureDetector detector("vocari", true, false);
    PipelineSharedState state(false);
    const auto block = ToneBlock(std::vector<double>(channels, -20.0));
    EXPECT_EQ(RunUntilFailure(&detector, &state, *block, 150), -1);
    const auto health = detector.GetMicHealth();
    EXPECT_EQ(health.power_diff, 0.0f);
    EXPECT_TRUE(health.healthy.empty());
    EXPECT_TRUE(health.power_db.empty());
  }
  {
    MicFailureDetector detector("vocari", true, false);
    PipelineSharedState state(false);
    const auto silent = ToneBlock({-300.0, -300.0});
    EXPECT_EQ(RunUntilFailure(&detector, &state, *silent, 150), -1);
    const auto health = detector.GetMicHealth();
    EXPECT_EQ(health.power_db[0], -std::numeric_limits<float>::infinity());
    EXPECT_EQ(health.healthy, (std::vector<bool>{true, true}));
  }
  {
    // Kept as designed: against a silent channel the working one is the louder and
    // is the one declared failed.
    base::test::ScopedLogCapture logs(false);
    MicFailureDetector detector("vocari", true, false);
    PipelineSharedState state(false);
    // One level is minus infinity and the other finite, so the difference is infinite and passes
    // any limit; the decision comes as soon as the fast minimum is reached, at block 100.
    const auto one_silent = ToneBlock({-300.0, -30.0});
    EXPECT_EQ(RunUntilFailure(&detector, &state, *one_silent, 150), 100);
    EXPECT_EQ(detector.GetMicHealth().healthy, (std::vector<bool>{true, false}));
  }
}

// A summary is due when the counter is a multiple of 10,000 before it is raised, so on two-channel
// blocks 1 and 10001. The 2 dB gap keeps both channels healthy although the run passes 60 seconds.
TEST(MicFailureDetectorTest, SummaryCadence) {
  base::test::ScopedLogCapture logs(false);
  MicFailureDetector detector("vocari", false, false);
  PipelineSharedState state(false);
  const auto mono = ToneBlock({-20.0});
  ProcessorContext mono_context(mono->Clone(), &state);
  detector.Process(&mono_context);  // Not counted: not two channels.
  const auto block = ToneBlock({-20.0, -22.0});
  auto summaries = [&] { return logs.CountContaining("MicFailureDetector [vocari]: healthy="); };
  for (int i = 1; i <= 10001; ++i) {
    ProcessorContext context(block->Clone(), &state);
    detector.Process(&context);
    // Block 10000 is the last one before the second summary, so the count must still be 1 here.
    if (i == 1 || i == 10000) {
      EXPECT_EQ(summaries(), 1) << i;
    }
  }
  EXPECT_EQ(summaries(), 2);
  EXPECT_TRUE(logs.Contains("MicFailureDetector [vocari]: healthy=1, power0="));
}

}  // namespace
}  // namespace audio
}  // namespace speech
