// The audio input processor over driven fake platform streams, on the mock-time task
// runner (which drives the timers, the throttle and the wall times), with the real
// pipeline fed tone bursts and, where a state must be forced, a scripted pipeline.
#include "internal/vocari/audio_input/audio_input_processor.h"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bind.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/test_mock_time_task_runner.h"
#include "base/threading/platform_thread.h"
#include "gtest/gtest.h"
#include "internal/vocari/audio_input/testing/fake_audio_input.h"
#include "internal/vocari/controller/glint_api_delegate.h"
#include "internal/vocari/controller/testing/test_libvocari_runtime.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "speech/audio/base/testing/audio_test_tools.h"
#include "speech/audio/base/testing/require_tools.h"
#include "speech/audio/processor/pipeline_asr_event.pb.h"
#include "speech/audio/processor/testing/block_feeder.h"
#include "speech/audio/processor/testing/capture_signals.h"
#include "speech/micro/testing/tone_hotword_data.h"

namespace vocari_client {
namespace {

using speech::audio::AudioBuffer;
using speech::audio::BufferFormat;
using speech::audio::PipelineAsr;
using speech::audio::SampleFormat;
using State = PipelineAsr::State;

constexpr int kRate = 16000;
// Far above zero, because the processor treats stamps of zero and below as unset.
constexpr int64_t kStartUs = 5000000000;  // Platform timestamps of the test (µs).

// Records every event, in order.
class RecordingHandler : public AudioInputProcessorEventHandler {
 public:
  // One state change with the audio that came with it; |hotword_audio| is null for triggers that
  // carry none.
  struct Change {
    PipelineStateChange change;
    std::unique_ptr<AudioBuffer> hotword_audio;
  };
  void OnInputError() override { log.push_back("error"); }
  void OnPipelineStateChanged(PipelineStateChange change,
                              std::unique_ptr<AudioBuffer> hotword_audio) override {
    log.push_back("state");
    changes.push_back({std::move(change), std::move(hotword_audio)});
  }
  void OnAsrAudio(std::unique_ptr<AudioBuffer> audio) override {
    log.push_back("asr");
    asr_audio.push_back(std::move(audio));
  }
  void OnStopHotwordDetected() override { log.push_back("stop"); }
  void OnPipelineAsrEvent(const std::string& name,
                          std::unique_ptr<speech::audio::event::PipelineAsrEvent> event) override {
    log.push_back("event:" + name);
  }
  void OnMagicMicAsrBargedIn() override { log.push_back("barge"); }

  int Count(const std::string& what) const {
    int n = 0;
    for (const auto& e : log) n += e == what;
    return n;
  }

  // One short token per event, across all event kinds, so a test can check their relative order as
  // well as their number. The payloads of "state" and "asr" are kept beside it in |changes| and
  // |asr_audio|, each in arrival order.
  std::vector<std::string> log;
  std::vector<Change> changes;
  std::vector<std::unique_ptr<AudioBuffer>> asr_audio;
  // Declared last so that it is destroyed first: weak pointers go dead before the vectors the
  // events write to.
  base::WeakPtrFactory<RecordingHandler> weak_factory{this};
};

class FakeRecorder : public MetricsRecorder {
 public:
  void RecordEvent(const std::string& name, int64_t time_ms) override {
    events.push_back({name, {}});
  }
  void AddField(const std::string& name, int64_t value) override {
    // Fields belong to the most recent event, so RecordEvent() has to come first; on an empty list
    // back() would be undefined. Setting a name twice keeps the later value.
    events.back().second[name] = value;
  }
  void DeclareHistogram(const std::string& name, int32_t, int32_t, int32_t, int32_t) override {}
  void AddHistogramSample(const std::string& name, int32_t sample) override {
    samples[name].push_back(sample);
  }
  void Upload(int32_t flag) override { ++uploads; }

  std::vector<std::pair<std::string, std::map<std::string, int64_t>>> events;
  std::map<std::string, std::vector<int32_t>> samples;
  int uploads = 0;
};

class FakeGlint : public GlintApiDelegate {
 public:
  MetricsRecorder* CreateMetricsRecorder() override {
    // Null stands for a delegate that has no recorder to give, a case the processor has to
    // survive.
    if (!give_recorders) return nullptr;
    recorders.push_back(std::make_unique<FakeRecorder>());
    // The caller gets a bare pointer while this fake keeps ownership. The recorders sit behind
    // unique_ptr, so the pointers stay valid when the vector grows, and the events can still be
    // read after the processor is gone.
    return recorders.back().get();
  }
  void RecordMetric(const std::string& name, int32_t kind, int32_t value) override {
    metrics.push_back(name);
  }
  void ReportInputDelay(float delay_us) override { delays.push_back(delay_us); }
  void ReportEraserAlignment(const EraserAlignmentReport& report) override {
    alignments.push_back(report);
  }

  // All events of every recorder, in order.
  std::vector<std::pair<std::string, std::map<std::string, int64_t>>> AllEvents() const {
    std::vector<std::pair<std::string, std::map<std::string, int64_t>>> all;
    for (const auto& r : recorders) all.insert(all.end(), r->events.begin(), r->events.end());
    return all;
  }

  bool give_recorders = true;
  std::vector<std::unique_ptr<FakeRecorder>> recorders;
  std::vector<std::string> metrics;
  std::vector<float> delays;
  std::vector<EraserAlignmentReport> alignments;
};

// A pipeline whose state the test sets; audio passes through unchanged.
class ScriptedPipeline : public PipelineAsr {
 public:
  explicit ScriptedPipeline(const base::TickClock* clock) : PipelineAsr(clock) {}
  void Init(const speech::audio::PipelineParams& params) override {
    PipelineAsr::Init(params);
    // Keeps a copy for the tests to inspect; |this->| is needed because the argument has the same
    // name as the member.
    this->params = params;
  }
  Output ProcessInput(std::unique_ptr<AudioBuffer> input) override {
    ++inputs;
    // The first sample serves as a block's identity, letting a test tell which blocks arrived and
    // which were dropped. It is read as int16_t, so the blocks reaching this pipeline must be
    // 16-bit.
    first_samples.push_back(input->channel<int16_t>(0)[0]);
    return {input->ConvertTo(SampleFormat::InterleavedInt16), nullptr};
  }
  Output ProcessReference(std::unique_ptr<AudioBuffer> reference) override {
    ++references;
    return {nullptr, nullptr};
  }
  void RealignEraser() override { ++realigns; }
  // The getters below return whatever the test last stored. Nothing in this class changes those
  // fields, so triggers and audio do not move the state by themselves.
  State state() const override { return scripted_state; }
  AsrTriggerSource trigger_source() const override { return scripted_source; }
  EraserStats eraser_stats() const override { return scripted_stats; }
  MicHealthReport GetMicHealth() const override { return scripted_health; }
  bool stop_hotword_detected() const override { return scripted_stop; }

  // The counters and scripted values belong to one instance. After a restart the new pipeline
  // starts again from these defaults, and a test must set its script once more.
  speech::audio::PipelineParams params;
  int inputs = 0;
  std::vector<int16_t> first_samples;  // Of each input block, in order.
  int references = 0;
  int realigns = 0;
  State scripted_state = State::HOTWORD_ACTIVE;
  AsrTriggerSource scripted_source = AsrTriggerSource::HOTWORD;
  EraserStats scripted_stats;
  MicHealthReport scripted_health;
  bool scripted_stop = false;
};

// True when a thread of this process is named |name| (as /proc keeps it).
bool HasThread(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return false;
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    // The name is read from each task's comm entry. A thread that ends between readdir() and this
    // open just fails to open and is skipped, as does an entry without such a file.
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    if (comm && std::getline(comm, line) && line == name) found = true;
  }
  closedir(dir);
  return found;
}

// The model data travels as a std::string of raw bytes; building it from iterators keeps embedded
// zero bytes.
std::string ToneModel() {
  std::vector<uint8_t> bytes = speech::micro::test::BuildToneHotwordData({});
  return std::string(bytes.begin(), bytes.end());
}

class AudioInputProcessorTest : public testing::Test {
 protected:
  AudioInputProcessorTest() {
    runtime_.SetMetricsManager(&metrics_manager_);
    settings_.input_format = BufferFormat(SampleFormat::InterleavedInt16, 2, kRate);
    settings_.fixed_gain_multiplier = 1;
    settings_.enable_asr_dynamic_gain = true;
    // Reaches the pipeline as the pre-trigger audio length in milliseconds, as
    // StartBuildsTheParameters checks.
    settings_.pipeline_asr_param_26 = 500;
  }
  ~AudioInputProcessorTest() override {
    // The processor goes first, then the runner drains what it left behind. Those tasks may hold
    // raw pointers to fixture members, so they must run while the members still exist.
    processor_.reset();
    runner_->RunUntilIdle();
  }

  void Make(bool scripted = false, bool with_glint = false) {
    if (with_glint) runtime_.SetGlintApiDelegate(&glint_);
    // Left null unless |scripted| is set, in which case the processor builds the real pipeline.
    AudioInputProcessor::PipelineFactory factory;
    if (scripted) {
      factory = base::BindRepeating(
          [](AudioInputProcessorTest* t) -> std::unique_ptr<PipelineAsr> {
            auto pipeline = std::make_unique<ScriptedPipeline>(t->runner_->GetMockTickClock());
            // Runs again for every pipeline the processor builds, so scripted_ refers to the
            // newest one. A pointer saved before a restart may only be compared, not dereferenced.
            t->scripted_ = pipeline.get();
            return pipeline;
          },
          base::Unretained(this));
    }
    // The processor takes ownership of a copy, so a test can keep using hotwording_ for a later
    // Make() or Reconfigure().
    auto config = std::make_unique<HotwordingConfig>(hotwording_);
    processor_ = std::make_unique<AudioInputProcessor>(
        settings_, std::move(config), &runtime_, &platform_,
        base::BindRepeating([](std::vector<bool>* calls, bool v) { calls->push_back(v); },
                            &reconfigure_calls_),
        handler_.weak_factory.GetWeakPtr(), runner_, runner_, runner_->GetMockTickClock(),
        runner_->GetMockClock(), factory);
  }
  void MakeAndStart(bool scripted = false, bool with_glint = false) {
    Make(scripted, with_glint);
    processor_->Start(base::BindOnce([] {}));
    // Start() finishes its work on the runner. Only after this drain are scripted_ set and the
    // streams observed.
    runner_->RunUntilIdle();
  }

  // One 10 ms block on the microphone, stamped |timestamp| (platform µs).
  void Mic(int64_t timestamp, int16_t value = 100, vocari::AudioInput* input = nullptr) {
    auto buffer = AudioBuffer::Create(BufferFormat(SampleFormat::InterleavedInt16, 2, kRate), 160,
                                      0);
    for (int i = 0; i < 320; ++i) buffer->channel<int16_t>(0)[i] = value;
    (input ? static_cast<test::FakeAudioInput*>(input) : &mic_)->Deliver(*buffer, timestamp);
    runner_->RunUntilIdle();
  }
  // Like Mic(), for the loopback stream. The block is counted by the scripted pipeline only while
  // the processor is listening to that stream.
  void Loopback(int64_t timestamp) {
    auto buffer = AudioBuffer::Create(BufferFormat(SampleFormat::InterleavedInt16, 2, kRate), 160,
                                      0);
    for (int i = 0; i < 320; ++i) buffer->channel<int16_t>(0)[i] = 50;
    loopback_.Deliver(*buffer, timestamp);
    runner_->RunUntilIdle();
  }
  // The mono-or-stereo tone stream: 16-bit samples, both channels alike.
  void FeedTone(double seconds_before, double tone_seconds, double seconds_after) {
    // Whole blocks only: FeedTone(1.0, 1.0, 0.3) makes 36800 samples, which is 230 blocks with the
    // tone in blocks 100 to 199. A remainder shorter than 160 samples is not delivered.
    const int total = static_cast<int>((seconds_before + tone_seconds + seconds_after) * kRate);
    std::vector<int16_t> audio(total, 0);
    speech::micro::test::AddTone(&audio, 1000.0, 8000.0, static_cast<int>(seconds_before * kRate),
                                 static_cast<int>(tone_seconds * kRate));
    for (int at = 0; at + 160 <= total; at += 160) {
      auto buffer =
          AudioBuffer::Create(BufferFormat(SampleFormat::InterleavedInt16, 2, kRate), 160, 0);
      for (int f = 0; f < 160; ++f) {
        buffer->channel<int16_t>(0)[2 * f] = audio[at + f];
        buffer->channel<int16_t>(0)[2 * f + 1] = audio[at + f];
      }
      // Mock clock and stamps advance together by one block, so latencies and durations measured
      // on the clock agree with the audio. next_ts_ carries over between calls, which keeps a
      // second FeedTone() free of a timestamp gap.
      runner_->AdvanceMockTickClock(base::TimeDelta::FromMilliseconds(10));
      mic_.Deliver(*buffer, next_ts_);
      next_ts_ += 10000;
      runner_->RunUntilIdle();
    }
  }
  // A variable's value as the registry's values document shows it (strings
  // unquoted).
  std::string Variable(const std::string& name) {
    std::string json;
    metrics_manager_.GetVariableValuesJson(&json);
    const nlohmann::json doc = nlohmann::json::parse(json);
    // A distinct marker, so a variable that was never registered fails a comparison with a
    // readable message instead of an exception from at().
    if (!doc.contains(name)) return "<missing>";
    const nlohmann::json& value = doc.at(name);
    return value.is_string() ? value.get<std::string>() : value.dump();
  }

  // First among the members and so destroyed last, after the processor and everything else that
  // may still refer to the runner or its clocks.
  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_ =
      base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  monitoring::MetricsManager metrics_manager_;
  test::TestLibvocariRuntime runtime_;
  FakeGlint glint_;
  test::FakeAudioInput mic_{vocari::PlatformAudioFormat{kRate, 0, 2}};
  test::FakeAudioInput loopback_{vocari::PlatformAudioFormat{kRate, 0, 2}};
  test::FakeAudioInputProvider input_provider_{&mic_};
  test::FakeLoopbackOutputProvider output_provider_{&loopback_};
  test::FakeCapturePlatformApi platform_{&input_provider_, &output_provider_};
  AudioInputSettings settings_;
  HotwordingConfig hotwording_;
  RecordingHandler handler_;
  std::vector<bool> reconfigure_calls_;
  // Owned by the processor; null until a scripted pipeline has been built.
  ScriptedPipeline* scripted_ = nullptr;
  std::unique_ptr<AudioInputProcessor> processor_;
  // Stamp of the next block of FeedTone(). Mic() leaves it alone, so tests that call Mic() advance
  // it by hand where they need to.
  int64_t next_ts_ = kStartUs;
};

// Follows the settings and the hotwording configuration into the PipelineParams that the scripted
// pipeline received in Init(). Both have to be filled in before MakeAndStart(), because the
// processor works from copies.
TEST_F(AudioInputProcessorTest, StartBuildsTheParameters) {
  settings_.ref_channel_effective_bands = {{0.0f, 0.5f}, {0.1f, 0.4f}};
  settings_.enable_stopword = true;
  hotwording_.hotword_data = "hot";
  hotwording_.stopword_data = "stop";
  hotwording_.speaker_id_models = {{"alice", "m1"}, {"bob", ""}};
  base::test::ScopedLogCapture log(false);
  MakeAndStart(true);
  ASSERT_NE(scripted_, nullptr);
  const speech::audio::PipelineParams& p = scripted_->params;
  EXPECT_EQ(p.name(), "PipelineAsr");
  EXPECT_EQ(p.input_sample_rate(), kRate);
  EXPECT_EQ(p.output_sample_rate(), kRate);
  // No channels were selected in the settings, so both channels of the stereo input are passed on
  // as selected.
  EXPECT_EQ(p.input_channel_count(), 2);
  EXPECT_EQ(p.selected_channels_size(), 2);
  EXPECT_EQ(p.asr_params().asr_dynamic_gain_control_params().max_gain(), 512.0f);
  EXPECT_EQ(p.asr_params().pre_trigger_audio_ms(), 500);
  EXPECT_EQ(p.asr_params().reference_channel_count(), 2);
  EXPECT_EQ(p.asr_params().ref_channel_effective_bands_size(), 2);
  EXPECT_EQ(p.asr_params().stopword_data(), "stop");
  // Both entries are passed on, bob's included, though his model string has no content.
  EXPECT_EQ(p.asr_params().speaker_id_models_size(), 2);
  EXPECT_TRUE(log.Contains("Added stopword data to audio pipeline."));
  EXPECT_TRUE(log.Contains("Audio pipeline params: PipelineParams(PipelineAsr"));
  EXPECT_TRUE(log.Contains("Audio output emitting state processing enabled"));
  EXPECT_EQ(mic_.observer_count(), 1);
  EXPECT_EQ(loopback_.observer_count(), 0);  // No eraser configured.
}

// The stop word needs both its model data and the setting that enables it. Each case leaves out
// one of the two and expects the log line that names the reason.
TEST_F(AudioInputProcessorTest, StopwordLines) {
  struct Case {
    std::string stopword;
    bool enable;
    const char* line;
  };
  const Case cases[] = {
      {"", true, "Stopword data unavailable, disabling stopword."},
      {"stop", false, "Stopword data available, disabling due to audio config."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    hotwording_.stopword_data = c.stopword;
    settings_.enable_stopword = c.enable;
    base::test::ScopedLogCapture log(false);
    MakeAndStart();
    EXPECT_TRUE(log.Contains(c.line));
    // SetStopwordState does nothing without the model in the pipeline.
    processor_->SetStopwordState(true);
    EXPECT_FALSE(log.Contains("Set Stop hotword enabled state"));
    // Each case needs a processor of its own, since the settings are read when it is built. The
    // old one goes before |log| leaves scope and before the next Make().
    processor_.reset();
  }
}

// Compares the pipeline before and after Reconfigure() to see whether it was rebuilt. A difference
// in a compared field rebuilds it and reports true; stopping reports false and keeps the pipeline
// object; equal settings, or differences in the ignored fields alone, do neither. The completion
// callback runs in all four cases.
TEST_F(AudioInputProcessorTest, ReconfigureTable) {
  struct Case {
    const char* label;
    std::function<void(AudioInputSettings*)> edit;
    bool is_listening;
    bool restarted;
    // The values expected from the reconfigure callback, in order; empty when it must not be
    // called.
    std::vector<bool> callbacks;
  };
  const Case cases[] = {
      {"equal settings", [](AudioInputSettings*) {}, true, false, {}},
      {"only ignored fields",
       [](AudioInputSettings* s) {
         s->max_feedback_report_data_ms = 3000;
         s->ref_channel_effective_bands = {{0.1f, 0.5f}};
         s->enable_hotword_cleaner = true;
         s->realign_reference_power_threshold = -50.0;
       },
       true, false, {}},
      {"a compared field", [](AudioInputSettings* s) { s->use_high_pass_filter = false; }, true,
       true, {true}},
      {"not listening", [](AudioInputSettings*) {}, false, false, {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MakeAndStart();
    PipelineAsr* before = processor_->pipeline_for_test();
    reconfigure_calls_.clear();
    AudioInputSettings settings = settings_;
    c.edit(&settings);
    std::vector<int> order;
    processor_->Reconfigure(settings, std::make_unique<HotwordingConfig>(hotwording_),
                            c.is_listening,
                            base::BindOnce([](std::vector<int>* o) { o->push_back(1); }, &order));
    runner_->RunUntilIdle();
    EXPECT_EQ(order, std::vector<int>{1});
    EXPECT_EQ(reconfigure_calls_, c.callbacks);
    // Restarting shows as a new pipeline object. When listening stops, the old object stays in
    // place, and running_for_test() and the observer count show the difference.
    EXPECT_EQ(processor_->pipeline_for_test() != before, c.restarted);
    EXPECT_EQ(processor_->running_for_test(), c.is_listening);
    EXPECT_EQ(mic_.observer_count(), c.is_listening ? 1 : 0);
    if (!c.restarted && c.is_listening) {
      // The old values stay in force.
      EXPECT_EQ(processor_->settings_for_test().max_feedback_report_data_ms, 0);
    }
    processor_.reset();
  }
}

// Two Reconfigure() calls made before the runner gets a turn result in a single restart with the
// last settings, yet both completion callbacks run, in call order.
TEST_F(AudioInputProcessorTest, ReconfigureCallsCollapse) {
  MakeAndStart();
  std::vector<int> order;
  AudioInputSettings first = settings_;
  first.use_high_pass_filter = false;
  AudioInputSettings second = settings_;
  second.fixed_gain_multiplier = 4;
  processor_->Reconfigure(first, std::make_unique<HotwordingConfig>(hotwording_), true,
                          base::BindOnce([](std::vector<int>* o) { o->push_back(1); }, &order));
  processor_->Reconfigure(second, std::make_unique<HotwordingConfig>(hotwording_), true,
                          base::BindOnce([](std::vector<int>* o) { o->push_back(2); }, &order));
  base::test::ScopedLogCapture log(false);
  runner_->RunUntilIdle();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(reconfigure_calls_, std::vector<bool>{true});
  EXPECT_EQ(log.CountContaining("Beginning AudioInputProcessor reconfigure."), 1);
  EXPECT_EQ(processor_->settings_for_test().fixed_gain_multiplier, 4);
  // The second request replaces the first instead of merging with it: the gain is 4, and the
  // high-pass filter switched off only in |first| is still on.
  EXPECT_TRUE(processor_->settings_for_test().use_high_pass_filter);
}

TEST_F(AudioInputProcessorTest, SelectedChannels) {
  struct Case {
    std::vector<int32_t> selected;
    std::vector<int> expected;
    bool error;
  };
  // Channel 5 does not exist in a two-channel input. The whole selection is then given up in
  // favour of all channels: {0, 5} becomes {0, 1}, not {0}.
  const Case cases[] = {{{}, {0, 1}, false}, {{1}, {1}, false}, {{0, 5}, {0, 1}, true}};
  for (const Case& c : cases) {
    settings_.selected_channels = c.selected;
    base::test::ScopedLogCapture log(false);
    MakeAndStart();
    EXPECT_EQ(processor_->selected_channels_for_test(), c.expected);
    EXPECT_EQ(log.Contains("Selected channel 5"), c.error);
    processor_.reset();
  }
}

// Each statement runs in a child process, so the fixture survives. The pattern must match the
// failure message, which ties each death to the expected check and not to some other crash.
TEST_F(AudioInputProcessorTest, ConstructionChecks) {
  auto make = [this](LibvocariRuntime* runtime, vocari::PlatformApi* platform, bool config) {
    AudioInputProcessor processor(
        settings_, config ? std::make_unique<HotwordingConfig>() : nullptr, runtime, platform,
        base::BindRepeating([](bool) {}), handler_.weak_factory.GetWeakPtr(), runner_, runner_,
        runner_->GetMockTickClock(), runner_->GetMockClock(), {});
  };
  EXPECT_DEATH(make(nullptr, &platform_, true), "vocari_runtime_");
  EXPECT_DEATH(make(&runtime_, nullptr, true), "platform_api_");
  EXPECT_DEATH(make(&runtime_, &platform_, false), "hotwording_config_");
  // With the eraser on, a loopback stream is required. All constructor arguments are valid in this
  // case; what is lacking is the provider's loopback input.
  settings_.eraser_enabled = true;
  test::FakeLoopbackOutputProvider no_loopback(nullptr);
  test::FakeCapturePlatformApi platform(&input_provider_, &no_loopback);
  EXPECT_DEATH(
      {
        AudioInputProcessor processor(
            settings_, std::make_unique<HotwordingConfig>(), &runtime_, &platform,
            base::BindRepeating([](bool) {}), handler_.weak_factory.GetWeakPtr(), runner_,
            runner_, runner_->GetMockTickClock(), runner_->GetMockClock(), {});
        processor.Start(base::BindOnce([] {}));
      },
      "loopback_");
}

TEST_F(AudioInputProcessorTest, ReconfigureWithoutConfigurationIsFatal) {
  MakeAndStart();
  EXPECT_DEATH(
      {
        processor_->Reconfigure(settings_, nullptr, true, base::BindOnce([] {}));
        runner_->RunUntilIdle();
      },
      "hotwording_config");
}

// Counts events per context. The "pipeline_asr" events flow at once, while "mics" events have to
// be enabled, and that enabling does not survive a new pipeline.
TEST_F(AudioInputProcessorTest, PipelineEvents) {
  settings_.pipeline_asr_callback_contexts = {"pipeline_asr", "mics"};
  MakeAndStart();
  Mic(kStartUs);
  // The input events flow once registered; snapshot events only once enabled.
  EXPECT_EQ(handler_.Count("event:pipeline_asr"), 3);  // Header, process call, output.
  EXPECT_EQ(handler_.Count("event:mics"), 0);
  processor_->EnablePipelineAsrEvents();
  Mic(kStartUs + 10000);
  // The second block adds only its process call and its output, 3 + 2 = 5, because this context
  // has already sent its header. "mics" sends its first header now.
  EXPECT_EQ(handler_.Count("event:pipeline_asr"), 5);
  EXPECT_EQ(handler_.Count("event:mics"), 2);  // Header, process call.
  // A new pipeline registers its callbacks again, disabled.
  settings_.use_high_pass_filter = false;
  processor_->Reconfigure(settings_, std::make_unique<HotwordingConfig>(hotwording_), true,
                          base::BindOnce([] {}));
  runner_->RunUntilIdle();
  Mic(kStartUs + 20000);
  // Still 2: the block went through the new pipeline, whose "mics" callback has not been enabled.
  EXPECT_EQ(handler_.Count("event:mics"), 2);
}

// The whole path with the real pipeline: silence, a tone the model detects, capture, and back to
// waiting for the hotword after the end of speech.
TEST_F(AudioInputProcessorTest, ToneBurstStartsSpeechCapture) {
  hotwording_.hotword_data = ToneModel();
  MakeAndStart();
  FeedTone(1.0, 1.0, 0.3);
  runner_->RunUntilIdle();
  ASSERT_EQ(handler_.Count("state"), 1);
  const RecordingHandler::Change& c = handler_.changes[0];
  EXPECT_EQ(c.change.state, State::ASR_ACTIVE);
  EXPECT_EQ(c.change.source, AsrTriggerSource::HOTWORD);
  EXPECT_TRUE(c.change.hotword_detection_info.detected);
  ASSERT_NE(c.hotword_audio, nullptr);  // The pre-trigger audio.
  EXPECT_GE(c.change.hotword_latency_ms, 0);
  EXPECT_GT(c.change.hotword_duration_ms, 0);
  EXPECT_EQ(Variable("Hotword count"), "1");
  EXPECT_EQ(Variable("Pipeline state"), "Listening to user query");
  // One OnAsrAudio per block from the detection on, until the end of speech.
  const int asr_before = handler_.Count("asr");
  EXPECT_GT(asr_before, 0);
  FeedTone(0.1, 0.0, 0.0);
  // 0.1 s of silence is ten blocks, each giving one OnAsrAudio while capture is active.
  EXPECT_EQ(handler_.Count("asr"), asr_before + 10);
  processor_->NotifyEndOfSpeech();
  runner_->RunUntilIdle();
  EXPECT_EQ(handler_.Count("state"), 2);
  EXPECT_EQ(handler_.changes[1].change.state, State::HOTWORD_ACTIVE);
  FeedTone(0.1, 0.0, 0.0);
  // The same ten blocks add nothing now that the pipeline waits for the hotword again.
  EXPECT_EQ(handler_.Count("asr"), asr_before + 10);
}

// The same audio as in the test above is still recognized, but with ASR mode off it is only
// logged: no event reaches the handler and the pipeline's state does not change.
TEST_F(AudioInputProcessorTest, AsrOffModeIgnoresTheHotword) {
  hotwording_.hotword_data = ToneModel();
  settings_.enable_asr_mode = false;
  MakeAndStart();
  base::test::ScopedLogCapture log(false);
  FeedTone(1.0, 1.0, 0.3);
  runner_->RunUntilIdle();
  EXPECT_TRUE(log.Contains("Recognized hotword, ignoring in ASR-off mode"));
  EXPECT_EQ(handler_.Count("state"), 0);
  EXPECT_EQ(handler_.Count("asr"), 0);
  EXPECT_EQ(processor_->pipeline_for_test()->state(), State::HOTWORD_ACTIVE);
}

// The microphone stays silent in the first half, so the log holds nothing but trigger events and
// its exact size can be checked: state, then barge and state.
TEST_F(AudioInputProcessorTest, BargeInAndTriggers) {
  MakeAndStart(false, true);
  processor_->SimulateHotwordEvent(SimulatedTrigger::MAGIC_MIC);
  runner_->RunUntilIdle();
  ASSERT_EQ(handler_.changes.size(), 1u);
  EXPECT_EQ(handler_.changes[0].change.state, State::HOTWORD_AND_ASR_ACTIVE);
  processor_->SimulateHotwordEvent(SimulatedTrigger::MICROPHONE_TAP);
  runner_->RunUntilIdle();
  ASSERT_EQ(handler_.log.size(), 3u);
  // The barge-in is announced before the state change that it causes, and that change also carries
  // the flag.
  EXPECT_EQ(handler_.log[1], "barge");
  EXPECT_EQ(handler_.log[2], "state");
  EXPECT_TRUE(handler_.changes[1].change.magic_mic_barged_in);
  EXPECT_EQ(glint_.metrics, std::vector<std::string>{"Glint.Vocari.MagicMicAsrBargedIn"});
  // The next end of speech is swallowed; the one after ends the turn.
  processor_->NotifyEndOfSpeech();
  runner_->RunUntilIdle();
  EXPECT_EQ(handler_.Count("state"), 2);
  processor_->NotifyEndOfSpeech();
  runner_->RunUntilIdle();
  EXPECT_EQ(handler_.Count("state"), 3);
  // Both the magic mic trigger and the tap count as hotwords.
  EXPECT_EQ(Variable("Hotword count"), "2");

  // NONINTERRUPTING carries the pre-trigger audio, other triggers none;
  // CONTINUED_CONVERSATION is not counted.
  struct Case {
    SimulatedTrigger trigger;
    bool audio;
    const char* count;
  };
  const Case cases[] = {{SimulatedTrigger::NONINTERRUPTING, true, "3"},
                        {SimulatedTrigger::MICROPHONE_TAP, false, "4"},
                        {SimulatedTrigger::CONTINUED_CONVERSATION, false, "4"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.trigger));
    // 50 ms of audio before each trigger, so that the pre-trigger buffer has something to hand
    // over and a null buffer really comes from the kind of trigger.
    for (int i = 0; i < 5; ++i) {
      runner_->AdvanceMockTickClock(base::TimeDelta::FromMilliseconds(10));
      Mic(next_ts_ += 10000);
    }
    const size_t changes = handler_.changes.size();
    processor_->SimulateHotwordEvent(c.trigger);
    runner_->RunUntilIdle();
    ASSERT_EQ(handler_.changes.size(), changes + 1);
    EXPECT_EQ(handler_.changes.back().hotword_audio != nullptr, c.audio);
    EXPECT_EQ(Variable("Hotword count"), c.count);
    // Ends the turn, so that the next trigger starts from HOTWORD_ACTIVE and again produces
    // exactly one state change.
    processor_->NotifyEndOfSpeech();
    runner_->RunUntilIdle();
  }
}

// Three situations in which triggers must stay silent: before Start(), after a Reconfigure() that
// stops listening, and once the handler's weak pointers are invalid.
TEST_F(AudioInputProcessorTest, NothingBeforeStartOrAfterStopOrWithoutHandler) {
  Make();
  processor_->SimulateHotwordEvent(SimulatedTrigger::MICROPHONE_TAP);
  processor_->NotifyEndOfSpeech();
  runner_->RunUntilIdle();
  EXPECT_TRUE(handler_.log.empty());
  processor_->Start(base::BindOnce([] {}));
  processor_->Reconfigure(settings_, std::make_unique<HotwordingConfig>(hotwording_), false,
                          base::BindOnce([] {}));
  runner_->RunUntilIdle();
  processor_->SimulateHotwordEvent(SimulatedTrigger::MICROPHONE_TAP);
  Mic(next_ts_);
  runner_->RunUntilIdle();
  EXPECT_TRUE(handler_.log.empty());

  // Events posted for a handler that is gone are dropped.
  processor_->Reconfigure(settings_, std::make_unique<HotwordingConfig>(hotwording_), true,
                          base::BindOnce([] {}));
  runner_->RunUntilIdle();
  processor_->SimulateHotwordEvent(SimulatedTrigger::MICROPHONE_TAP);
  // The trigger is already under way when the pointers are invalidated. Its event finds no handler
  // when the runner gets to it, so the log stays empty.
  handler_.weak_factory.InvalidateWeakPtrs();
  runner_->RunUntilIdle();
  EXPECT_TRUE(handler_.log.empty());
}

// A jump of more than one second between stamps rebuilds the pipeline. The limit is exclusive:
// 1000000 µs is tolerated, 1000001 µs is not.
TEST_F(AudioInputProcessorTest, TimestampGapRestarts) {
  struct Case {
    int64_t gap;
    bool restart;
  };
  for (const Case& c : {Case{1000000, false}, Case{1000001, true}}) {
    SCOPED_TRACE(c.gap);
    MakeAndStart(true);
    ScriptedPipeline* first = scripted_;
    reconfigure_calls_.clear();
    Mic(kStartUs);
    Mic(kStartUs + c.gap);
    EXPECT_EQ(scripted_ != first, c.restart);
    EXPECT_EQ(reconfigure_calls_, c.restart ? std::vector<bool>{true} : std::vector<bool>{});
    // The block that reveals the gap is not lost: the new pipeline has processed it, so its count
    // is 1. Without a restart the one pipeline has seen both blocks.
    EXPECT_EQ(scripted_->inputs, c.restart ? 1 : 2);  // The second buffer: new pipeline.
    EXPECT_EQ(mic_.observer_count(), 1);
    processor_.reset();
  }
  // Unset timestamps (0 and negative) neither cause nor prevent a restart.
  MakeAndStart(true);
  ScriptedPipeline* first = scripted_;
  Mic(kStartUs);
  Mic(0);
  Mic(-5);
  // Measured from kStartUs, the last real stamp, the step is 900000 µs and within the limit. Had
  // an unset stamp been remembered, the step would be about 5000 s and would restart.
  Mic(kStartUs + 900000);
  EXPECT_EQ(scripted_, first);
  // One microsecond over the limit, counted from the previous real stamp.
  Mic(kStartUs + 900000 + 1000001);
  EXPECT_NE(scripted_, first);
}

// Error code 1 is handled as an overrun: the eraser is realigned and a counter rises, with no
// event for the handler. The other codes, here 0 and 7, reach the handler as input errors. The
// eraser is on so that the loopback stream is observed as well.
TEST_F(AudioInputProcessorTest, OverrunAndError) {
  settings_.eraser_enabled = true;
  MakeAndStart(true);
  mic_.DeliverError(1);
  loopback_.DeliverError(1);
  runner_->RunUntilIdle();
  EXPECT_EQ(scripted_->realigns, 2);
  EXPECT_EQ(Variable("Audio capture overrun count"), "2");
  mic_.DeliverError(0);
  loopback_.DeliverError(7);
  runner_->RunUntilIdle();
  EXPECT_EQ(handler_.Count("error"), 2);
  // Neither kind of error stops the processor.
  EXPECT_TRUE(processor_->running_for_test());
}

// When the output reports that it is silent, the loopback is dropped only after 10 s without an
// emitting report, and only if toggling is allowed and the loopback is not forced. Whether it is
// in use shows in whether a delivered block raises the pipeline's reference count.
TEST_F(AudioInputProcessorTest, EmittingStateDebounce) {
  struct Case {
    const char* label;
    bool toggling;
    bool force;
    bool restart_first;
    int64_t emitting_after_ms;  // -1: no emitting report.
    bool dropped_after_10s;
  };
  const Case cases[] = {
      {"report within 10 s keeps the loopback", true, false, false, 9999, false},
      {"10 s without a report drops it", true, false, false, -1, true},
      {"force_loopback_input keeps it", true, true, false, -1, false},
      {"toggling disabled keeps it", false, false, false, -1, false},
      {"after a gap restart too", true, false, true, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    settings_.eraser_enabled = true;
    settings_.eraser_toggling_enabled = c.toggling;
    settings_.force_loopback_input = c.force;
    MakeAndStart(true);
    if (c.restart_first) {
      Mic(kStartUs);
      // A gap of 2 s forces a restart, so the debounce is exercised on a pipeline that was not the
      // first one.
      Mic(kStartUs + 2000000);
      ASSERT_EQ(reconfigure_calls_.size(), 1u);
    }
    output_provider_.ReportEmitting(false);
    runner_->RunUntilIdle();
    if (c.emitting_after_ms >= 0) {
      // One millisecond before the 10 s are over, so the emitting report has to cancel a timer
      // that is still pending.
      runner_->FastForwardBy(base::TimeDelta::FromMilliseconds(c.emitting_after_ms));
      output_provider_.ReportEmitting(true);
      runner_->RunUntilIdle();
    }
    // Well past the 10 s: a pending drop takes effect here, while a cancelled one must stay away.
    runner_->FastForwardBy(base::TimeDelta::FromSeconds(11));
    // Read only now, after any restart, because scripted_ and its counters change with the
    // pipeline.
    const int before = scripted_->references;
    Loopback(kStartUs);
    EXPECT_EQ(scripted_->references == before, c.dropped_after_10s);
    // The next emitting report brings the loopback back.
    output_provider_.ReportEmitting(true);
    runner_->RunUntilIdle();
    Loopback(kStartUs + 10000);
    EXPECT_GT(scripted_->references, before);
    processor_.reset();
    // Keeps the assertion on exactly one reconfigure call valid for the next case.
    reconfigure_calls_.clear();
  }
}

// The observer gets each processed block even though no speech is being captured, and the feedback
// window keeps the most recent audio up to the configured length.
TEST_F(AudioInputProcessorTest, FeedbackWindowAndErasedAudioObservers) {
  settings_.max_feedback_report_data_ms = 2000;
  MakeAndStart();
  struct Counter : vocari::AudioInput::Observer {
    void OnAudioData(const vocari::AudioInputBuffer& block, int64_t timestamp) override {
      ++blocks;
      frames += block.GetFrameCount();
    }
    void OnError(int32_t) override {}
    void OnStopped() override {}
    int blocks = 0;
    int frames = 0;
  } observer;
  processor_->AddErasedAudioInputObserver(&observer);
  for (int i = 0; i < 30; ++i) {
    // 1600 frames are 100 ms, so 30 blocks are 3 s of audio against a window of 2 s.
    auto buffer =
        AudioBuffer::Create(BufferFormat(SampleFormat::InterleavedInt16, 2, kRate), 1600, 0);
    for (int s = 0; s < 3200; ++s) buffer->channel<int16_t>(0)[s] = static_cast<int16_t>(i);
    runner_->AdvanceMockTickClock(base::TimeDelta::FromMilliseconds(100));
    mic_.Deliver(*buffer, kStartUs + i * 100000);
    runner_->RunUntilIdle();
  }
  EXPECT_EQ(observer.blocks, 30);
  EXPECT_EQ(handler_.Count("asr"), 0);  // HOTWORD_ACTIVE.
  std::vector<std::unique_ptr<AudioBuffer>> window;
  processor_->GetFeedbackAudio(&window);
  // 2000 ms / 100 ms = 20 blocks. The oldest ten were pushed out, leaving numbers 10 to 29.
  ASSERT_EQ(window.size(), 20u);
  EXPECT_EQ(window.front()->timestamp(), kStartUs + 10 * 100000);
  EXPECT_EQ(window.back()->timestamp(), kStartUs + 29 * 100000);
  std::vector<std::unique_ptr<AudioBuffer>> again;
  processor_->GetFeedbackAudio(&again);
  // Reading hands the buffers over and leaves the window empty.
  EXPECT_TRUE(again.empty());
}

// A processing thread that does not keep up (here: one that runs nothing while five
// seconds of capture arrive) gets the newest two seconds; the older audio is dropped
// with WARNINGs that count it, and what waits never grows past the bound.
TEST_F(AudioInputProcessorTest, CaptureAheadOfAStalledProcessorDropsTheOldestAudio) {
  MakeAndStart(true);
  base::test::ScopedLogCapture log(false);
  auto buffer = AudioBuffer::Create(BufferFormat(SampleFormat::InterleavedInt16, 2, kRate), 160, 0);
  size_t most_pending = 0;
  for (int16_t i = 0; i < 500; ++i) {
    for (int s = 0; s < 320; ++s) buffer->channel<int16_t>(0)[s] = i;
    // Delivered directly and not through Mic(), which would drain the runner after each block. The
    // stamp 0 counts as unset and so plays no part in gap detection.
    mic_.Deliver(*buffer, 0);
    most_pending = std::max(most_pending, runner_->GetPendingTaskCount());
  }
  EXPECT_LE(most_pending, 200u + 5u);  // Two seconds of 10 ms blocks, and timers.
  runner_->RunUntilIdle();
  // 500 blocks of 10 ms came in and the newest 200 remain. Blocks 0 to 299 were dropped, so the
  // first sample seen is 300 and the last 499.
  ASSERT_EQ(scripted_->first_samples.size(), 200u);
  EXPECT_EQ(scripted_->first_samples.front(), 300);
  EXPECT_EQ(scripted_->first_samples.back(), 499);
  const std::vector<std::string> warnings = log.MessagesAt(base::LOG_WARNING);
  // The warnings are spaced out: 300 dropped blocks produce three lines, among them one at the
  // first drop and one 200 drops later, at 201 blocks or 2010 ms.
  EXPECT_EQ(warnings.size(), 3u) << ::testing::PrintToString(warnings);
  EXPECT_EQ(log.CountContaining("Audio processing is behind: dropped the oldest microphone audio "
                                "(1 blocks, 10 ms so far)"), 1);
  EXPECT_EQ(log.CountContaining("Audio processing is behind: dropped the oldest microphone audio "
                                "(201 blocks, 2010 ms so far)"), 1);
  // Caught up: every block is processed again.
  mic_.Deliver(*buffer, 0);
  runner_->RunUntilIdle();
  EXPECT_EQ(scripted_->first_samples.size(), 201u);
}

// Feeds eraser statistics through the scripted pipeline and reads them back from the variables and
// the delegate. The order of the cases matters, as the dropped count depends on going from aligned
// to lost.
TEST_F(AudioInputProcessorTest, MonitoringTable) {
  MakeAndStart(true, true);
  struct Case {
    const char* label;
    EraserStats stats;
    const char* alignment;
    bool nan_delay;
    float delay_us;
  };
  EraserStats aligned;
  aligned.aligned = true;
  aligned.matching = true;
  aligned.lag_samples = 160;
  // 160 samples at 16000 Hz are 0.01 s, the 10000 µs expected as the reported delay.
  aligned.confidence = 0.5f;
  aligned.probe_power_db = {-42.5f};
  aligned.suppression_level_db = {10.0f};
  // Still flagged as aligned, so the variable shows the lag, but the delay is reported as NaN
  // because a confidence of 0 gives it no weight.
  EraserStats zero_confidence = aligned;
  zero_confidence.confidence = 0.0f;
  EraserStats lost;
  const Case cases[] = {
      {"aligned: 160 samples at 16 kHz", aligned, "160 (0.500000)", false, 10000.0f},
      {"alignment lost", lost, "Not aligned", true, 0.0f},
      {"aligned with confidence 0", zero_confidence, "160 (0.000000)", true, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    scripted_->scripted_stats = c.stats;
    // Longer than the 250 ms throttle, so each case's block leads to a fresh reading of the
    // statistics.
    runner_->AdvanceMockTickClock(base::TimeDelta::FromMilliseconds(300));
    Mic(next_ts_ += 10000);
    EXPECT_EQ(Variable("Alignment"), c.alignment);
    ASSERT_FALSE(glint_.delays.empty());
    if (c.nan_delay) {
      EXPECT_TRUE(std::isnan(glint_.delays.back()));
    } else {
      EXPECT_FLOAT_EQ(glint_.delays.back(), c.delay_us);
    }
  }
  // Only the step from aligned to lost counts as a drop; becoming aligned again in the third case
  // does not.
  EXPECT_EQ(Variable("Alignment dropped count"), "1");
  EXPECT_EQ(Variable("Mics volume (dBFS)"), "-42.50");
  // Derived from the probe power less the suppression: -42.5 - 10 = -52.5 dB.
  EXPECT_EQ(Variable("Post-eraser volume (dBFS)"), "-52.50");
  EXPECT_EQ(Variable("Pipeline state"), "Waiting for \"Ok, Orvane\"");
  EXPECT_EQ(glint_.alignments.size(), 3u);
}

// Repeated calls with the same value are logged but not recorded again: two enables, one detection
// and two disables leave three events.
TEST_F(AudioInputProcessorTest, StopHotwordMetrics) {
  hotwording_.stopword_data = "stop";
  settings_.enable_stopword = true;
  MakeAndStart(true, true);
  base::test::ScopedLogCapture log(false);
  processor_->SetStopwordState(true);
  processor_->SetStopwordState(true);
  EXPECT_EQ(log.CountContaining("Stop hotword re-enabled"), 1);
  // Only this step moves the mock clock between enabling and disabling, so it alone makes up the
  // 1500 ms duration checked at the end.
  runner_->FastForwardBy(base::TimeDelta::FromMilliseconds(1500));
  scripted_->scripted_stop = true;
  Mic(next_ts_);
  EXPECT_EQ(handler_.Count("stop"), 1);
  processor_->SetStopwordState(false);
  processor_->SetStopwordState(false);
  EXPECT_EQ(log.CountContaining("Trying to re-disable stop hotword."), 1);
  std::vector<std::string> names;
  for (const auto& e : glint_.AllEvents()) names.push_back(e.first);
  EXPECT_EQ(names, (std::vector<std::string>{"Vocari.Audio.Hotword.StopEnabled",
                                             "Vocari.Audio.Hotword.StopDetected",
                                             "Vocari.Audio.Hotword.StopDisabled"}));
  const auto events = glint_.AllEvents();
  EXPECT_EQ(events[2].second.at("duration"), 1500);
}

// Runs one five-minute health period without a recorder and one with it. The second has to upload
// one event per channel, with values scaled by 100 and limited to the int32_t range.
TEST_F(AudioInputProcessorTest, MicHealthUpload) {
  glint_.give_recorders = false;
  MakeAndStart(true, true);
  MicHealthReport report;
  report.power_diff = 3.0f;
  report.healthy = {true, false};
  report.power_db = {-20.0f, -std::numeric_limits<float>::infinity()};
  scripted_->scripted_health = report;
  Mic(next_ts_);
  // No recorder at the first tick: nothing is uploaded, the statistics keep on.
  runner_->FastForwardBy(base::TimeDelta::FromSeconds(300));
  EXPECT_TRUE(glint_.recorders.empty());
  glint_.give_recorders = true;
  processor_->SetAudioInputForTest(nullptr);  // Only logs: platform audio is on.
  // A recorder appears with the next reset (an eraser-on event resets it too).
  processor_->Reconfigure(settings_, std::make_unique<HotwordingConfig>(hotwording_), true,
                          base::BindOnce([] {}));
  runner_->RunUntilIdle();
  EXPECT_TRUE(glint_.recorders.empty());  // Equal settings: nothing restarted.
  // A compared field has to differ for a restart, and the restart is what asks the delegate for a
  // recorder again.
  settings_.fixed_gain_multiplier = 2;
  processor_->Reconfigure(settings_, std::make_unique<HotwordingConfig>(hotwording_), true,
                          base::BindOnce([] {}));
  runner_->RunUntilIdle();
  ASSERT_FALSE(glint_.recorders.empty());
  // The restart built a new scripted pipeline with an empty report, so the report has to be set on
  // that one too.
  scripted_->scripted_health = report;
  Mic(next_ts_ + 10000);
  // The tick comes 300 s after the restart, which is why the durations below are 300000 ms.
  runner_->FastForwardBy(base::TimeDelta::FromSeconds(300));
  std::vector<std::map<std::string, int64_t>> health;
  for (const auto& e : glint_.AllEvents()) {
    if (e.first == "Glint.Vocari.Audio.MicrophoneHealth") health.push_back(e.second);
  }
  ASSERT_EQ(health.size(), 2u);
  EXPECT_EQ(health[0].at("channel"), 0);
  // Stored as an integer in hundredths: -20.0 dB becomes -2000, and the power difference of 3.0
  // becomes 300.
  EXPECT_EQ(health[0].at("max_power_db"), -2000);
  EXPECT_EQ(health[0].at("stats_duration_ms"), 300000);
  EXPECT_EQ(health[1].at("unhealthy_count"), 1);
  // The second channel was unhealthy in the only report of this period, so the whole period counts
  // as unhealthy.
  EXPECT_EQ(health[1].at("unhealthy_duration_ms"), 300000);
  // A silent channel reads −inf: saturated, not undefined.
  EXPECT_EQ(health[1].at("max_power_db"), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(health[1].at("max_power_diff"), 300);
}

// The real pipeline on the echo scenario: the eraser aligns, then an overrun realigns
// it and the loss of alignment is counted once.
TEST_F(AudioInputProcessorTest, EchoScenarioAlignsAndAnOverrunDropsIt) {
  REQUIRE_TOOLS("espeak-ng", "sox");
  lumo_audio_conch::test::EchoScenario scenario;
  std::string error;
  ASSERT_TRUE(lumo_audio_conch::test::MakeEchoScenario(10, 4.0, &scenario, &error)) << error;
  speech::audio::test::Signals s;
  speech::audio::test::MakeSignals(scenario, speech::audio::test::Tone::kNone, &s);
  settings_.eraser_enabled = true;
  MakeAndStart(false, true);
  speech::audio::test::BlockFeeder feeder({s.mic, kRate, SampleFormat::InterleavedInt16},
                                          {s.loopback, kRate, SampleFormat::InterleavedInt16},
                                          runner_->GetMockTickClock());
  // The platform stamps with the pipeline's clock here (the mock tick clock).
  for (int i = 0; i < 300 && feeder.HasNext(); ++i) {
    runner_->AdvanceMockTickClock(base::TimeDelta::FromMilliseconds(10));
    auto reference = feeder.NextLoopback();
    auto mic = feeder.NextMic();
    loopback_.Deliver(*reference, reference->timestamp());
    mic_.Deliver(*mic, mic->timestamp());
    runner_->RunUntilIdle();
  }
  EXPECT_NE(Variable("Alignment"), "Not aligned");
  EXPECT_EQ(Variable("Alignment dropped count"), "0");
  // Code 1 is the overrun, which makes the eraser throw away its alignment and start over.
  mic_.DeliverError(1);
  runner_->RunUntilIdle();
  // The eraser passes through from the next block on; the statistics are read again
  // once the 250 ms throttle allows (realigning takes the 250 ms hold-off and then
  // some 350 ms, so these blocks stay unaligned).
  for (int i = 0; i < 30 && feeder.HasNext(); ++i) {
    runner_->AdvanceMockTickClock(base::TimeDelta::FromMilliseconds(10));
    auto reference = feeder.NextLoopback();
    auto mic = feeder.NextMic();
    loopback_.Deliver(*reference, reference->timestamp());
    mic_.Deliver(*mic, mic->timestamp());
    runner_->RunUntilIdle();
  }
  EXPECT_EQ(Variable("Alignment dropped count"), "1");
  EXPECT_EQ(Variable("Alignment"), "Not aligned");
  EXPECT_EQ(Variable("Audio capture overrun count"), "1");
}

// Fractions are cut off toward zero, values out of range stop at the nearest limit, and NaN
// becomes 0. A plain cast is undefined in C++ for the out-of-range and NaN rows.
TEST(SaturatingToInt32Test, Table) {
  struct Case {
    double in;
    int32_t out;
  };
  const Case cases[] = {
      {12.9, 12},
      {-12.9, -12},
      {3.4028235e38, std::numeric_limits<int32_t>::max()},
      {-3.4028235e38, std::numeric_limits<int32_t>::min()},
      {INFINITY, std::numeric_limits<int32_t>::max()},
      {-INFINITY, std::numeric_limits<int32_t>::min()},
      {NAN, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(SaturatingToInt32(c.in), c.out) << c.in;
}

// Records the microphone context and checks the file with external tools, so the WAV header is
// judged by a separate reader.
TEST_F(AudioInputProcessorTest, RecordingWritesWavFiles) {
  REQUIRE_TOOLS("soxi");
  MakeAndStart();
  speech::audio::test::ScopedTestDir dir;
  const std::string base_name = dir.Append("rec");
  processor_->StartRecording(base_name, {"mics", "eraser"});
  for (int i = 0; i < 50; ++i) {
    runner_->AdvanceMockTickClock(base::TimeDelta::FromMilliseconds(10));
    Mic(kStartUs + i * 10000);
  }
  processor_->StopRecording();
  // Drains the runner before the file is opened, so work posted by the recording calls is done.
  runner_->RunUntilIdle();
  const std::string path = base_name + "-mics-audio.wav";
  auto r = speech::audio::test::RunTool({"soxi", "-r", path});
  EXPECT_EQ(r.exit_code, 0) << r.errors;
  EXPECT_EQ(r.output, "16000\n");
  r = speech::audio::test::RunTool({"soxi", "-c", path});
  EXPECT_EQ(r.output, "2\n");
  r = speech::audio::test::RunTool({"soxi", "-s", path});
  // soxi counts samples per channel: 50 blocks of 160 frames are 8000, not 16000.
  EXPECT_EQ(r.output, "8000\n");
  // Makes sox read the file to its end, beyond the header fields checked above.
  r = speech::audio::test::RunTool({"sox", path, "-n", "stat"});
  EXPECT_EQ(r.exit_code, 0);
}

// Real threads: the processor's own thread, platform deliveries from other threads,
// destruction while they run.
TEST(AudioInputProcessorThreadTest, DestroyWhilePlatformThreadsDeliver) {
  monitoring::MetricsManager metrics_manager;
  test::TestLibvocariRuntime runtime;
  runtime.SetMetricsManager(&metrics_manager);
  test::FakeAudioInput mic(vocari::PlatformAudioFormat{kRate, 0, 2});
  test::FakeAudioInputProvider input_provider(&mic);
  test::FakeLoopbackOutputProvider output_provider(nullptr);
  test::FakeCapturePlatformApi platform(&input_provider, &output_provider);
  AudioInputSettings settings;
  settings.input_format = BufferFormat(SampleFormat::InterleavedInt16, 2, kRate);
  base::Thread handler_thread("handler");
  ASSERT_TRUE(handler_thread.Start());
  RecordingHandler handler;
  std::atomic<bool> stop{false};
  {
    auto processor = std::make_unique<AudioInputProcessor>(
        settings, std::make_unique<HotwordingConfig>(), &runtime, &platform,
        base::BindRepeating([](bool) {}), handler.weak_factory.GetWeakPtr(),
        handler_thread.task_runner());
    processor->Start(base::BindOnce([] {}));
    std::thread deliver([&] {
      auto buffer =
          AudioBuffer::Create(BufferFormat(SampleFormat::InterleavedInt16, 2, kRate), 160, 0);
      std::memset(buffer->data(), 0, buffer->data_size());
      int64_t ts = kStartUs;
      while (!stop) {
        mic.Deliver(*buffer, ts += 10000);
        // kStartUs is a multiple of 20000 and the stamps step by 10000, so the reports alternate
        // between false and true and keep the emitting state changing.
        output_provider.ReportEmitting(ts % 20000 == 0);
        std::this_thread::yield();
      }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Start() takes effect on another thread. Waiting for the observer ensures that the
    // destruction below meets deliveries that really reach the processor; the deadline keeps a
    // failed start from hanging the test.
    while (mic.observer_count() == 0 && std::chrono::steady_clock::now() < deadline) {
      base::PlatformThread::Sleep(base::TimeDelta::FromMilliseconds(1));
    }
    // Linux keeps at most 15 characters of a thread name, so the expected name is cut to that
    // length. It has to be checked before the reset.
    EXPECT_TRUE(HasThread("AudioInputProce"));
    // The delivering thread is still running here on purpose; |stop| is set only afterwards. The
    // count of 0 then shows that the destructor unregistered the observer before it returned.
    processor.reset();
    EXPECT_EQ(mic.observer_count(), 0);
    stop = true;
    deliver.join();
  }
  // Invalidated on the handler thread, where the weak pointers are dereferenced. Stop() then joins
  // it, which keeps the raw pointer valid and lets this thread read the log without a lock.
  handler_thread.task_runner()->PostTask(
      FROM_HERE, base::BindOnce([](RecordingHandler* h) { h->weak_factory.InvalidateWeakPtrs(); },
                                base::Unretained(&handler)));
  handler_thread.Stop();
  // Nothing reached the handler after the processor was gone: it was HOTWORD_ACTIVE
  // all along, so nothing at all.
  EXPECT_TRUE(handler.log.empty());
}

}  // namespace
}  // namespace vocari_client
