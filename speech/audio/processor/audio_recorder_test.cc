// The recorder and snapshot recording, checked on the files with soxi and sox.
#include "speech/audio/processor/audio_recorder.h"

#include <sys/stat.h>

#include <memory>
#include <set>
#include <string>

#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"
#include "speech/audio/base/testing/audio_test_tools.h"
#include "speech/audio/base/testing/require_tools.h"
#include "speech/audio/processor/power_evaluator.h"
#include "speech/audio/processor/processor_context.h"

namespace speech {
namespace audio {
namespace {

using test::RunTool;
using test::ScopedTestDir;

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Fills the buffer with a byte counter that wraps at 256. Read as floats those bytes would be
// arbitrary values, so interleaved float blocks are overwritten with 0.25, a peak that sox can
// report exactly.
std::unique_ptr<AudioBuffer> Block(SampleFormat format, int channels, int frames) {
  auto buffer = AudioBuffer::Create(BufferFormat(format, channels, 16000), frames, 0);
  for (int i = 0; i < buffer->data_size(); ++i) buffer->data()[i] = static_cast<uint8_t>(i);
  if (format == SampleFormat::InterleavedFloat32) {
    for (int i = 0; i < frames * channels; ++i) buffer->channel<float>(0)[i] = 0.25f;
  }
  return buffer;
}

// The result keeps its trailing newline, so callers compare with strings such as "160\n".
std::string Soxi(const std::string& option, const std::string& path) {
  const auto result = RunTool({"soxi", option, path}, 30);
  EXPECT_EQ(result.exit_code, 0) << result.errors;
  return result.output;
}

class AudioRecorderTest : public ::testing::Test {
 protected:
  // The directory is checked first because with an empty path Append would name files directly
  // under "/". A failure or skip raised here keeps the test body from running.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    REQUIRE_TOOLS("soxi", "sox");
  }
  ScopedTestDir dir_;
};

TEST_F(AudioRecorderTest, MicFileFirstLoopbackOnlyAfterLoopbackBlock) {
  const std::string base = dir_.Append("rec");
  PipelineSharedState state(false);
  {
    AudioRecorder recorder(base, "mics");
    ProcessorContext mic(Block(SampleFormat::InterleavedInt16, 2, 160), &state);
    recorder.Write(&mic);
    // The file exists as soon as its writer is made, so this can be checked while recording. The
    // soxi checks wait until the recorder is gone, since the sizes are filled in only at close.
    EXPECT_TRUE(Exists(base + "-mics-audio.wav"));
    EXPECT_FALSE(Exists(base + "-mics-loopback.wav"));
    // A null input must leave the microphone file alone, which is why it still has 160 frames
    // below.
    ProcessorContext loop(nullptr, &state);
    loop.reference = Block(SampleFormat::InterleavedInt32, 1, 160);
    recorder.Write(&loop);
    EXPECT_TRUE(Exists(base + "-mics-loopback.wav"));
  }
  EXPECT_EQ(Soxi("-c", base + "-mics-audio.wav"), "2\n");
  EXPECT_EQ(Soxi("-s", base + "-mics-audio.wav"), "160\n");
  EXPECT_EQ(Soxi("-b", base + "-mics-audio.wav"), "16\n");
  EXPECT_EQ(Soxi("-b", base + "-mics-loopback.wav"), "32\n");
  EXPECT_EQ(Soxi("-e", base + "-mics-loopback.wav"), "Signed Integer PCM\n");
}

TEST_F(AudioRecorderTest, FloatBuffersGiveFloatFileAndRestartTruncates) {
  const std::string base = dir_.Append("rec");
  const std::string path = base + "-high_pass-audio.wav";
  PipelineSharedState state(false);
  {
    AudioRecorder recorder(base, "high_pass");
    // Each pass uses a new context, yet all three blocks go to the recorder's one writer: 3 x 160
    // = 480 frames.
    for (int i = 0; i < 3; ++i) {
      ProcessorContext mic(Block(SampleFormat::InterleavedFloat32, 1, 160), &state);
      recorder.Write(&mic);
    }
  }
  EXPECT_EQ(Soxi("-e", path), "Floating Point PCM\n");
  EXPECT_EQ(Soxi("-s", path), "480\n");
  // The "-n" output discards the audio, and the stat effect prints its report on stderr, hence the
  // search in errors.
  const auto stat = RunTool({"sox", path, "-n", "stat"}, 30);
  EXPECT_EQ(stat.exit_code, 0);
  EXPECT_NE(stat.errors.find("Maximum amplitude:     0.250000"), std::string::npos)
      << stat.errors;
  {
    // The same base and snapshot names give the same path, which is truncated on opening: 160
    // frames remain, not 640.
    AudioRecorder again(base, "high_pass");
    ProcessorContext mic(Block(SampleFormat::InterleavedFloat32, 1, 160), &state);
    again.Write(&mic);
  }
  EXPECT_EQ(Soxi("-s", path), "160\n");
}

TEST_F(AudioRecorderTest, MissingDirectoryLogsWriterErrorWithoutCrash) {
  base::test::ScopedLogCapture logs;
  const std::string base = dir_.Append("missing/rec");
  PipelineSharedState state(false);
  {
    AudioRecorder recorder(base, "alsa");
    ProcessorContext mic(Block(SampleFormat::InterleavedInt16, 1, 160), &state);
    recorder.Write(&mic);
    // The second write finds the writer already made and is dropped quietly, since the recorder
    // ignores the false result.
    recorder.Write(&mic);
  }
  EXPECT_TRUE(logs.Contains("Starting a new recording at " + base + "-alsa-audio.wav"));
  EXPECT_TRUE(logs.Contains("Failed to open file " + base + "-alsa-audio.wav"));
  EXPECT_FALSE(Exists(base + "-alsa-audio.wav"));
}

// An empty set of names is expected to let both stages record, while {"eraser"} leaves the "mics"
// stage without a file.
TEST_F(AudioRecorderTest, SnapshotRecordingChoosesStages) {
  const struct {
    std::set<std::string> names;
    bool mics_records;
    bool eraser_records;
  } kCases[] = {
      {{}, true, true},
      {{"eraser"}, false, true},
  };
  int run = 0;
  for (const auto& c : kCases) {
    // A new base for each case keeps files of the first run from being taken for files of the
    // second.
    const std::string base = dir_.Append("run" + std::to_string(run++));
    PipelineSharedState state(false);
    ProcessorContextSnapshot mics("mics", "");
    ProcessorContextSnapshot eraser("eraser", "");
    mics.StartRecording(base, c.names);
    eraser.StartRecording(base, c.names);
    // Recording needs no enabling.
    ProcessorContext block(Block(SampleFormat::InterleavedInt16, 1, 160), &state);
    mics.Process(&block);
    eraser.Process(&block);
    mics.StopRecording();
    eraser.StopRecording();
    EXPECT_EQ(Exists(base + "-mics-audio.wav"), c.mics_records);
    EXPECT_EQ(Exists(base + "-eraser-audio.wav"), c.eraser_records);
    // Recording alone must not add power values to the shared state.
    EXPECT_TRUE(state.powers.empty());
  }
}

}  // namespace
}  // namespace audio
}  // namespace speech
