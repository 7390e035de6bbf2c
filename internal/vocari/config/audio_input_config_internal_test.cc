/*
 * Checks how audio-input settings are derived and compared, with a fake platform in place of real
 * audio. Build wraps the JSON of one source into a whole configuration, parses it and runs
 * BuildAudioInputSettings against a FakePlatform whose capture and loopback channel counts the
 * test picks. The fakes own one another from the platform down to the streams, so the raw pointers
 * they hand out stay valid while the platform lives. The remaining tests need no platform and call
 * the gain function or the operators directly.
 */
#include "internal/vocari/config/audio_input_config_internal.h"

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/test/scoped_log_capture.h"
#include "contrib/platform/audio/audio_input.h"
#include "contrib/platform/audio/audio_output.h"
#include "contrib/platform/platform_api.h"
#include "gtest/gtest.h"
#include "internal/vocari/config/config_string.h"

namespace vocari_client {
namespace {

using speech::audio::BufferFormat;
using speech::audio::SampleFormat;

// A stream that only reports a format.
class FakeInput : public vocari::AudioInput {
 public:
  explicit FakeInput(int32_t channels) : channels_(channels) {}
  // Only the last value varies, and it is the one the settings code reads. The 16000 in the
  // expected formats is therefore the builder's own constant, not this one passed through.
  void GetFormat(vocari::PlatformAudioFormat* format) override {
    *format = {16000, 1, channels_};
  }
  void AddObserver(Observer*) override {}
  void RemoveObserver(Observer*) override {}

 private:
  const int32_t channels_;
};

// Keeps its stream by value and lends out a pointer to it, so the pointer is never null and the
// caller must not delete it.
class FakeInputProvider : public vocari::AudioInputProvider {
 public:
  explicit FakeInputProvider(int32_t channels) : input_(channels) {}
  vocari::AudioInput* GetAudioInput() override { return &input_; }
  int64_t GetCurrentTimeUs() override { return 0; }

 private:
  FakeInput input_;
};

// Stands in for the output side, of which the settings code asks only for the loopback input. The
// other overrides answer with null, false or nothing.
class FakeOutputProvider : public vocari::AudioOutputProvider {
 public:
  // |loopback_channels| 0: no loopback input.
  explicit FakeOutputProvider(int32_t loopback_channels)
      : loopback_(loopback_channels ? std::make_unique<FakeInput>(loopback_channels) : nullptr) {}
  std::unique_ptr<vocari::AudioOutput> CreateAudioOutput(
      vocari::OutputStreamType, const vocari::OutputStreamFormat&) override {
    return nullptr;
  }
  std::vector<vocari::OutputStreamEncoding> GetSupportedStreamFormats() override { return {}; }
  // Null when the count given was 0, which sends the builder down the path that leaves
  // loopback_channel_count alone.
  vocari::AudioInput* GetLoopbackInput() override { return loopback_.get(); }
  bool ReservedQuery() override { return false; }
  vocari::VolumeControl* GetVolumeControl() override { return nullptr; }
  void RegisterAudioEmittingStateCallback(EmittingStateCallback) override {}

 private:
  std::unique_ptr<FakeInput> loopback_;
};

// Only the two audio providers are real objects; the others are null because
// BuildAudioInputSettings never asks for them.
class FakePlatform : public vocari::PlatformApi {
 public:
  FakePlatform(int32_t capture_channels, int32_t loopback_channels)
      : input_(capture_channels), output_(loopback_channels) {}
  vocari::AudioInputProvider* GetAudioInputProvider() override { return &input_; }
  vocari::AudioOutputProvider* GetAudioOutputProvider() override { return &output_; }
  vocari::AuthProvider* GetAuthProvider() override { return nullptr; }
  vocari::FileProvider* GetFileProvider() override { return nullptr; }
  vocari::NetworkProvider* GetNetworkProvider() override { return nullptr; }
  vocari::SystemProvider* GetSystemProvider() override { return nullptr; }

 private:
  FakeInputProvider input_;
  FakeOutputProvider output_;
};

// |source| must be a complete JSON object, braces included. The list always gets this one element,
// which meets the builder's demand for at least one source.
std::string WithSource(const std::string& source) {
  return R"({"device": {"model_id": "m"}, "internal": {"disable_log_files": true},
             "audio_input": {"sources": [)" +
         source + "]}}";
}

// By default the platform captures two channels and has no loopback input. The settings are
// returned by value, so they outlive the configuration and the platform, which end with the call.
AudioInputSettings Build(const std::string& source, int32_t capture_channels = 2,
                         int32_t loopback_channels = 0) {
  const UserConfig config(WithSource(source));
  // This can't be an ASSERT, which returns without a value and so doesn't compile in a function
  // that returns one.
  EXPECT_TRUE(config.is_valid());
  FakePlatform platform(capture_channels, loopback_channels);
  AudioInputSettings settings;
  BuildAudioInputSettings(&settings, config, &platform);
  return settings;
}

// Pins the values of a record that no build has touched. The input format is all zero here, unlike
// after a build, which always sets the sample format and rate.
TEST(AudioInputSettingsTest, Defaults) {
  const AudioInputSettings s;
  EXPECT_EQ(s.input_format, BufferFormat(SampleFormat::PlanarInt16, 0, 0));
  EXPECT_EQ(s.mic_type, 1);
  EXPECT_EQ(s.raw_logging_seconds, -1);
  EXPECT_EQ(s.fixed_gain_multiplier, 0);
  EXPECT_EQ(s.pipeline_asr_param_26, 1200);
  EXPECT_EQ(s.loopback_channel_count, 2);
  EXPECT_EQ(s.audio_encoding_type, "FLAC");
  EXPECT_EQ(s.encoding_bitrate_kbps, 24);
  EXPECT_EQ(s.realign_reference_power_threshold, -90.0);
  EXPECT_TRUE(s.enable_asr_dynamic_gain && s.use_high_pass_filter && s.pipeline_switch &&
              s.enable_asr_mode);
}

// For -40, x is 94 + 40 - 95.4 = 38.6 and 10^1.93 is about 85.1, hence 85. At 0 and 10 x would be
// negative and at -1.4 it is about 0, so all three give 1. Finite values that are far too low
// saturate, but negative infinity gives 1, because a non-finite sensitivity is replaced by 0
// before the gain is computed.
TEST(AudioInputSettingsTest, FixedGainFromSensitivity) {
  struct Case {
    double sensitivity;
    int32_t gain;
  } const cases[] = {
      {0.0, 1},
      {-26.0, 17},
      {-40.0, 85},
      {-1.4, 1},
      {10.0, 1},
      {-1000.0, std::numeric_limits<int32_t>::max()},
      {-1e300, std::numeric_limits<int32_t>::max()},
      {std::nan(""), 1},
      {std::numeric_limits<double>::infinity(), 1},
      {-std::numeric_limits<double>::infinity(), 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ComputeFixedGainMultiplier(c.sensitivity), c.gain) << c.sensitivity;
  }
}

TEST(AudioInputSettingsTest, BuildFromTheSourceAndThePlatform) {
  // Must exist before Build runs, or the log line checked at the end would be missed.
  base::test::ScopedLogCapture capture(/*also_print=*/false);
  const AudioInputSettings s = Build(
      R"({"mic_type": "NEAR_FIELD", "mic_manufacturer": "acme", "mic_model": "m1",
          "mic_version": "v2", "mic_sensitivity": -26, "disable_hotword": true,
          "enable_eraser": true, "enable_eraser_toggling": true,
          "enable_hotword_cleaner": true, "enable_stopword": true,
          "ref_channel_effective_bands": [100, 200.5, 300, 400]})");
  // NEAR_FIELD maps to 0, which differs from the record's default of 1, so the value must have
  // come from the source.
  EXPECT_EQ(s.mic_type, 0);
  EXPECT_EQ(s.mic_manufacturer, "acme");
  EXPECT_EQ(s.mic_model, "m1");
  EXPECT_EQ(s.microphone_version, "v2");
  EXPECT_EQ(s.fixed_gain_multiplier, 17);
  EXPECT_TRUE(s.disable_hotword);
  EXPECT_TRUE(s.eraser_enabled);
  EXPECT_TRUE(s.eraser_toggling_enabled);
  EXPECT_TRUE(s.enable_hotword_cleaner);
  EXPECT_TRUE(s.enable_stopword);
  // An ASSERT, since the next two lines index the vector and must not run if it is shorter.
  ASSERT_EQ(s.ref_channel_effective_bands.size(), 2u);
  EXPECT_EQ(s.ref_channel_effective_bands[0], std::make_pair(100.0f, 200.5f));
  EXPECT_EQ(s.ref_channel_effective_bands[1], std::make_pair(300.0f, 400.0f));
  // The source selects no channels, so the 2 is the capture count that Build uses by default.
  EXPECT_EQ(s.input_format, BufferFormat(SampleFormat::InterleavedInt16, 2, 16000));
  // The sensitivity is logged as a float, which prints as -26 with no decimals.
  EXPECT_TRUE(capture.Contains("Mic sensitivity: -26, fixed gain: 17"));
}

// The source asks for toggling without the eraser, so the builder masks the request.
TEST(AudioInputSettingsTest, TogglingNeedsTheEraser) {
  EXPECT_FALSE(Build(R"({"enable_eraser_toggling": true})").eraser_toggling_enabled);
}

// Row one: three selected channels win over a capture count of 2, and the missing loopback leaves
// the default of 2. Row two takes the capture count, and row three takes both counts from the
// platform. In row four the selection [1] means one channel, not a count taken from the stream's
// 8, while the loopback count of 1 still replaces the default: a selection affects the input
// format only.
TEST(AudioInputSettingsTest, ChannelCounts) {
  struct Case {
    const char* source;
    int32_t capture_channels;
    int32_t loopback_channels;
    int expected_channels;
    int32_t expected_loopback;
  } const cases[] = {
      {R"({"selected_channels": [0, 2, 5]})", 2, 0, 3, 2},
      {"{}", 2, 0, 2, 2},
      {"{}", 6, 4, 6, 4},
      {R"({"selected_channels": [1]})", 8, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const AudioInputSettings s = Build(c.source, c.capture_channels, c.loopback_channels);
    EXPECT_EQ(s.input_format,
              BufferFormat(SampleFormat::InterleavedInt16, c.expected_channels, 16000));
    EXPECT_EQ(s.loopback_channel_count, c.expected_loopback);
  }
}

// Each row changes one member and says whether the operators must notice. The new value has to
// differ from the default: otherwise a compared row would fail and an uncompared one would prove
// nothing. A member that joins or leaves the comparison needs its row changed too.
TEST(AudioInputSettingsTest, EqualityCoversOnlyTheChainMembers) {
  using Change = std::function<void(AudioInputSettings*)>;
  struct Case {
    const char* member;
    Change change;
    bool compared;
  } const cases[] = {
      {"input_format.sample_format",
       [](AudioInputSettings* s) {
         // BufferFormat is rebuilt whole, but each of the three format rows moves just one
         // component away from PlanarInt16, 0, 0. Leaving one component out of the comparison
         // would thus fail exactly one row.
         s->input_format = BufferFormat(SampleFormat::InterleavedInt16, 0, 0);
       },
       true},
      {"input_format.channel_count",
       [](AudioInputSettings* s) { s->input_format = BufferFormat(SampleFormat::PlanarInt16, 1, 0); },
       true},
      {"input_format.sample_rate",
       [](AudioInputSettings* s) {
         s->input_format = BufferFormat(SampleFormat::PlanarInt16, 0, 16000);
       },
       true},
      {"pipeline_switch", [](AudioInputSettings* s) { s->pipeline_switch = false; }, true},
      {"selected_channels", [](AudioInputSettings* s) { s->selected_channels = {0}; }, true},
      {"enable_stopword", [](AudioInputSettings* s) { s->enable_stopword = true; }, true},
      {"eraser_enabled", [](AudioInputSettings* s) { s->eraser_enabled = true; }, true},
      {"eraser_toggling_enabled", [](AudioInputSettings* s) { s->eraser_toggling_enabled = true; },
       true},
      {"enable_asr_mode", [](AudioInputSettings* s) { s->enable_asr_mode = false; }, true},
      {"force_loopback_input", [](AudioInputSettings* s) { s->force_loopback_input = true; }, true},
      {"loopback_channel_count", [](AudioInputSettings* s) { s->loopback_channel_count = 4; }, true},
      {"use_high_pass_filter", [](AudioInputSettings* s) { s->use_high_pass_filter = false; }, true},
      {"fixed_gain_multiplier", [](AudioInputSettings* s) { s->fixed_gain_multiplier = 17; }, true},
      {"enable_asr_dynamic_gain", [](AudioInputSettings* s) { s->enable_asr_dynamic_gain = false; },
       true},
      {"pipeline_asr_param_26", [](AudioInputSettings* s) { s->pipeline_asr_param_26 = 2000; }, true},
      {"pipeline_asr_callback_contexts",
       [](AudioInputSettings* s) { s->pipeline_asr_callback_contexts = {"x"}; }, true},
      {"disable_hotword", [](AudioInputSettings* s) { s->disable_hotword = true; }, false},
      {"mic_type", [](AudioInputSettings* s) { s->mic_type = 0; }, false},
      {"raw_logging_seconds", [](AudioInputSettings* s) { s->raw_logging_seconds = 5; }, false},
      {"ref_channel_effective_bands",
       [](AudioInputSettings* s) { s->ref_channel_effective_bands = {{1.0f, 2.0f}}; }, false},
      {"max_feedback_report_data_ms",
       [](AudioInputSettings* s) { s->max_feedback_report_data_ms = 9; }, false},
      {"mic_manufacturer", [](AudioInputSettings* s) { s->mic_manufacturer = "a"; }, false},
      {"mic_model", [](AudioInputSettings* s) { s->mic_model = "a"; }, false},
      {"microphone_version", [](AudioInputSettings* s) { s->microphone_version = "a"; }, false},
      {"enable_hotword_cleaner", [](AudioInputSettings* s) { s->enable_hotword_cleaner = true; },
       false},
      {"audio_encoding_type", [](AudioInputSettings* s) { s->audio_encoding_type = "OPUS"; }, false},
      {"encoding_bitrate_kbps", [](AudioInputSettings* s) { s->encoding_bitrate_kbps = 32; }, false},
      {"realign_reference_power_threshold",
       [](AudioInputSettings* s) { s->realign_reference_power_threshold = -60.0; }, false},
  };
  // The baseline: untouched records are equal, so an inequality below comes from the one changed
  // member.
  EXPECT_TRUE(AudioInputSettings() == AudioInputSettings());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    AudioInputSettings changed;
    c.change(&changed);
    // Both operators are checked against a fresh record, so they must also disagree with each
    // other on every row.
    EXPECT_EQ(changed == AudioInputSettings(), !c.compared);
    EXPECT_EQ(changed != AudioInputSettings(), c.compared);
  }
}

}  // namespace
}  // namespace vocari_client
