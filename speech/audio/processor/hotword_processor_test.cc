// The hotword detector (over scripted library results and over the real library with
// tone models) and the hotword processor (over fake detectors).
#include "speech/audio/processor/hotword_processor.h"

#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/test/scoped_log_capture.h"
#include "base/test/test_mock_time_task_runner.h"
#include "gtest/gtest.h"
#include "speech/audio/processor/hotword_detector.h"
#include "speech/micro/micro_hotword.h"
#include "speech/micro/micro_multichannel.h"
#include "speech/micro/testing/tone_hotword_data.h"

namespace speech {
namespace audio {
namespace {

using micro::HotwordPhraseResult;
using micro::MicroHotwordResult;
using micro::MicroMultiChannelHotwordResults;
using micro::SpeakerIdDetails;

// Most detector tests send blocks of exactly this size, so that one block makes one library call.
constexpr int kChunk = 160;  // The tone models' chunk: 10 ms at 16 kHz.

std::string ToneModel(bool speaker_id = false) {
  micro::test::ToneHotwordOptions options;
  options.speaker_id = speaker_id;
  std::vector<uint8_t> bytes = micro::test::BuildToneHotwordData(options);
  return std::string(bytes.begin(), bytes.end());
}

const std::string& SharedToneModel() {
  // Built once on first use and never deleted, so no destructor runs at exit while other static
  // objects are going away.
  static const std::string* model = new std::string(ToneModel());
  return *model;
}

// One planar int16 block of |frames| frames (silence unless |samples| is given).
std::unique_ptr<AudioBuffer> Block(int channels, int frames, int64_t timestamp = 1000,
                                   const std::vector<int16_t>& samples = {}) {
  auto buffer = AudioBuffer::Create(BufferFormat(SampleFormat::PlanarInt16, channels, 16000),
                                    frames, timestamp);
  for (int c = 0; c < channels; ++c) {
    for (int f = 0; f < frames; ++f) {
      // Every channel gets the same samples. A non-empty |samples| must hold at least |frames|
      // values, because the index is not checked.
      buffer->channel<int16_t>(c)[f] = samples.empty() ? 0 : samples[f];
    }
  }
  return buffer;
}

// What the library reports for one channel in one call.
struct ChannelScript {
  bool fired = false;
  // Passed to the detector as the phrase's score_falling flag.
  bool end_hint = false;
  bool low_confidence = false;
  // In units of 1/32768, so 24576 is reported as a score of 0.75.
  int32_t score = 0;
  int64_t start_time_ms = 0;
  float hotword_power = 0.0f;
  float background_power = 0.0f;
  std::string phrase;
  // The speaker fields below are used only when this is set; otherwise the result's
  // speakerid_details keeps its default.
  bool with_speaker = false;
  int32_t best_speaker = -1;
  std::vector<float> speaker_scores;
  int intervals = 0;
};
using CallScript = std::vector<ChannelScript>;  // One per channel.

// A detector whose library call returns prepared results, call by call; calls
// beyond the script report nothing fired.
class ScriptedDetector : public HotwordDetector {
 public:
  // The base class is built over a real tone model, so channel count, chunk size and strategy come
  // from the real library and only the detection call is scripted.
  ScriptedDetector(int channels, bool report_on_first_fire, const PipelineClock* clock,
                   const std::vector<HotwordSpeakerModel>& models = {},
                   const std::string& model = SharedToneModel(), bool cleaner_allowed = false)
      : HotwordDetector(model, models, 16000, 0.0f, report_on_first_fire, channels, true,
                        clock, cleaner_allowed) {}

  std::deque<CallScript> script;
  // Counts library calls rather than blocks, which lets tests see how audio is cut into chunks.
  int calls = 0;
  // Returned with every call until changed; unlike the channel results it is not taken from the
  // script.
  int32_t verdict = 0;

 protected:
  int32_t RunDetection(micro::OrvaneMultiChannelHotwordState* state,
                       const int16_t* const* channels, uint32_t samples, uint32_t* consumed,
                       MicroMultiChannelHotwordResults* results) override {
    ++calls;
    // Copied, because the front entry is removed next and the copy is then padded.
    CallScript call = script.empty() ? CallScript() : script.front();
    if (!script.empty()) script.pop_front();
    const int n = this->channels();
    // Pads the call to the detector's channel count, so channels the script leaves out report
    // nothing fired.
    call.resize(n);
    // The result structs hold bare pointers that the base class follows after this method returns,
    // so everything they point to lives in members. All vectors get their full size before the
    // loop takes addresses, since a later reallocation would leave those pointers dangling. The
    // data stays valid until the next call.
    results_.assign(n, MicroHotwordResult{});
    phrases_.assign(n, HotwordPhraseResult{});
    details_.assign(n, SpeakerIdDetails{});
    scores_.assign(n, {});
    intervals_.assign(n, {});
    phrase_text_.assign(n, {});
    for (int c = 0; c < n; ++c) {
      const ChannelScript& s = call[c];
      phrase_text_[c] = s.phrase;
      HotwordPhraseResult& p = phrases_[c];
      p.detected = s.fired;
      p.low_confidence = s.low_confidence ? 1 : 0;
      p.score = s.score;
      p.start_time_ms = s.start_time_ms;
      p.score_falling = s.end_hint;
      p.hotword_power = s.hotword_power;
      p.background_power = s.background_power;
      // Points into the member copy made above, not into |call|, which is destroyed on return.
      p.phrase = reinterpret_cast<const uint8_t*>(phrase_text_[c].data());
      p.phrase_size = static_cast<int32_t>(phrase_text_[c].size());
      MicroHotwordResult& r = results_[c];
      r.valid = 1;
      r.detected = s.fired;
      r.hotwords = &phrases_[c];
      r.num_hotwords = 1;
      if (s.with_speaker) {
        scores_[c] = s.speaker_scores;
        intervals_[c].resize(s.intervals);
        // Gives each interval a distinct left edge, 0.5, 1.5 and so on, so a test can tell whether
        // their order was kept.
        for (int i = 0; i < s.intervals; ++i) intervals_[c][i].left = 0.5f + i;
        SpeakerIdDetails& d = details_[c];
        // Passed on unchecked, so a script can also supply a negative index.
        d.best_speaker = s.best_speaker;
        d.speaker_detected = 1;
        d.above_adaptation = 1;
        d.scores = scores_[c].data();
        d.num_scores = static_cast<int32_t>(scores_[c].size());
        d.intervals = intervals_[c].data();
        d.num_intervals = s.intervals;
        r.speakerid_details = &d;
      }
    }
    results->results = results_.data();
    results->count = n;
    results->cleaner_verdict = verdict;
    *consumed = samples;
    // Milliseconds at 16 kHz: a 160-sample chunk gives 160 * 1000 / 16000 = 10.
    return static_cast<int32_t>(samples * 1000 / 16000);
  }

 private:
  std::vector<MicroHotwordResult> results_;
  std::vector<HotwordPhraseResult> phrases_;
  std::vector<SpeakerIdDetails> details_;
  std::vector<std::vector<float>> scores_;
  std::vector<std::vector<micro::ConfidenceInterval>> intervals_;
  std::vector<std::string> phrase_text_;
};

// The default score is 0.5 on the 1/32768 scale. |end_hint| is set by the tests in which the
// detector does not report on the first fire.
ChannelScript Fired(int32_t score = 16384, bool end_hint = false) {
  ChannelScript s;
  s.fired = true;
  s.score = score;
  s.end_hint = end_hint;
  return s;
}

class HotwordDetectorTest : public testing::Test {
 protected:
  // Runs one block of |frames| frames on |channels| channels; returns the context's
  // detection record.
  HotwordDetectionInfo Run(HotwordDetector* detector, int channels, int frames = kChunk) {
    // State and context are new for each block, so a record seen by the caller was written in this
    // block; whatever spans blocks is held by the detector.
    PipelineSharedState state(false);
    ProcessorContext context(Block(channels, frames, runner_->NowTicks().ToInternalValue()),
                             &state);
    // The block is stamped with its start time, then the clock moves by its length (160 / 16 = 10
    // ms), so processing happens when the block's last sample would have arrived. The division
    // drops fractions: 100 frames advance 6 ms.
    runner_->AdvanceMockTickClock(base::TimeDelta::FromMilliseconds(frames / 16));
    detector->Process(&context);
    return context.hotword_detection_info;
  }

  // Declared before clock_, which is initialized from this runner's tick clock and is destroyed
  // first.
  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_ =
      base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  PipelineClock clock_{runner_->GetMockTickClock()};
};

TEST_F(HotwordDetectorTest, ReportOnFirstFireReportsInTheFiringBlock) {
  ScriptedDetector detector(1, true, &clock_);
  ASSERT_TRUE(detector.has_model());
  // The arithmetic below relies on one block being exactly one chunk.
  ASSERT_EQ(detector.chunk_samples(), kChunk);
  ChannelScript fire = Fired(24576);
  fire.start_time_ms = 12;
  fire.hotword_power = 0.25f;
  fire.background_power = 0.01f;
  fire.phrase = "hey tone";
  // Three calls with nothing fired, then one in which the single channel fires.
  detector.script = {{}, {}, {}, {fire}};
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Run(&detector, 1).detected) << i;
  HotwordDetectionInfo info = Run(&detector, 1);
  ASSERT_TRUE(info.detected);
  // Four blocks of 160 frames: 640 / 16 − 12 ms, plus no wait.
  EXPECT_EQ(info.hotword_start_to_detected_ms, 640 / 16 - 12);
  EXPECT_FLOAT_EQ(info.hotword_score, 0.75f);
  EXPECT_FLOAT_EQ(info.hotword_power, 0.25f);
  EXPECT_FLOAT_EQ(info.background_power, 0.01f);
  EXPECT_EQ(info.model_text, "hey tone");
  EXPECT_EQ(info.detected_channels, std::vector<bool>({true}));
  EXPECT_EQ(info.processed_ms, 10);
  EXPECT_EQ(detector.wait_ms(), -1);  // Reported and reset.
}

TEST_F(HotwordDetectorTest, OneOfThreeChannelsWaitsSixtyMilliseconds) {
  // Both cases run the same audio and timing; only the confidence flag decides what happens when
  // the wait ends.
  struct Case {
    const char* label;
    bool low_confidence;
    bool reported;
  };
  const Case cases[] = {{"confident: reported with channel 0 only", false, true},
                        {"low confidence: silent reset", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedDetector detector(3, false, &clock_);
    ASSERT_EQ(detector.channels(), 3);
    ChannelScript fire = Fired(20000, true);
    fire.low_confidence = c.low_confidence;
    fire.hotword_power = 0.5f;
    // Channel 0 fires in the first call only. The later blocks use up the script and report
    // nothing, so the other two channels stay unmarked.
    detector.script = {{fire, {}, {}}};
    EXPECT_FALSE(Run(&detector, 3).detected);
    // The firing block starts the wait at 0; its own 10 ms are not counted.
    EXPECT_EQ(detector.wait_ms(), 0);
    // Five silent blocks bring the wait to 50 ms, still below kWaitForChannelsMs.
    for (int i = 1; i <= 5; ++i) {
      EXPECT_FALSE(Run(&detector, 3).detected) << i;
      EXPECT_EQ(detector.wait_ms(), 10 * i);
    }
    // The sixth silent block reaches 60 ms and ends the wait, with a report or with a silent
    // reset. In both cases wait_ms returns to -1.
    HotwordDetectionInfo info = Run(&detector, 3);
    EXPECT_EQ(info.detected, c.reported);
    EXPECT_EQ(detector.wait_ms(), -1);
    if (c.reported) {
      EXPECT_EQ(info.detected_channels, std::vector<bool>({true, false, false}));
      EXPECT_FLOAT_EQ(info.hotword_power, 0.5f);
    }
  }
}

TEST_F(HotwordDetectorTest, ChannelsFiringInSuccessiveBlocksReportAtTheLast) {
  ScriptedDetector detector(3, false, &clock_);
  ChannelScript first = Fired(30000, true);
  first.hotword_power = 1.5f;
  first.phrase = "first";
  ChannelScript second = Fired(31000, true);
  second.hotword_power = 2.5f;
  second.phrase = "second";
  // A different channel fires in each call, so the third block completes the set and the report
  // comes after 20 ms of waiting instead of 60.
  detector.script = {{first, {}, {}}, {{}, second, {}}, {{}, {}, second}};
  EXPECT_FALSE(Run(&detector, 3).detected);
  EXPECT_FALSE(Run(&detector, 3).detected);
  HotwordDetectionInfo info = Run(&detector, 3);
  ASSERT_TRUE(info.detected);
  EXPECT_EQ(info.detected_channels, std::vector<bool>({true, true, true}));
  // Power and text come from the channel that fired first, although the later ones have higher
  // scores and powers.
  EXPECT_FLOAT_EQ(info.hotword_power, 1.5f);
  EXPECT_EQ(info.model_text, "first");
  // Two blocks of wait were added to the first's start-to-detected time.
  EXPECT_EQ(info.hotword_start_to_detected_ms, 160 / 16 + 20);
}

TEST_F(HotwordDetectorTest, StrategyChoice) {
  struct Case {
    int channels;
    bool cleaner_allowed;
    bool cleaner_active;
    int library_channels;
  };
  // In these cases the cleaner runs only with exactly two channels and permission, and a request
  // for four channels is cut to three.
  const Case cases[] = {
      {1, true, false, 1}, {2, true, true, 2}, {2, false, false, 2},
      {3, true, false, 3}, {4, true, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels, cleaner allowed "
                                    << c.cleaner_allowed);
    // Must exist before the detector, because the strategy line is logged during construction.
    base::test::ScopedLogCapture log(false);
    ScriptedDetector detector(c.channels, false, &clock_, {}, SharedToneModel(),
                              c.cleaner_allowed);
    ASSERT_TRUE(detector.has_model());
    EXPECT_EQ(detector.cleaner_active(), c.cleaner_active);
    EXPECT_EQ(detector.channels(), c.library_channels);
    EXPECT_EQ(detector.library_data()->strategy, c.cleaner_active ? 2 : 0);
    EXPECT_TRUE(log.Contains(c.cleaner_active ? "Activating hotword cleaner strategy."
                                              : "Activating run-on-each-channel strategy."));
  }
}

TEST_F(HotwordDetectorTest, CleanerReportsInTheDetectingBlock) {
  ScriptedDetector detector(2, false, &clock_, {}, SharedToneModel(), true);
  ASSERT_TRUE(detector.cleaner_active());
  detector.verdict = 1;
  // Only channel 1 fires and the detector is not set to report on first fire, so without the
  // cleaner this block would start a wait for channel 0.
  detector.script = {{{}, Fired(20000, true)}};
  base::test::ScopedLogCapture log(false);
  HotwordDetectionInfo info = Run(&detector, 2);
  ASSERT_TRUE(info.detected);
  EXPECT_TRUE(info.cleaner_active);
  EXPECT_TRUE(info.fired_due_to_cleaner);
  EXPECT_EQ(info.mic_status, 1);
  // A healthy microphone marks every channel.
  EXPECT_EQ(info.detected_channels, std::vector<bool>({true, true}));
  EXPECT_TRUE(log.Contains("Hotword detected with mic status: HEALTHY"));
  EXPECT_TRUE(log.Contains("Reporting hotword detection with 0ms delay"));
}

TEST_F(HotwordDetectorTest, ShortInputIsCarriedOver) {
  ScriptedDetector detector(1, true, &clock_);
  // 100 and then 59 samples leave 159 buffered, one short of a chunk. The last block adds 1 + 320
  // + 5 = 326, making 485 in all: three chunks are processed and 5 samples carried over.
  Run(&detector, 1, 100);
  EXPECT_EQ(detector.calls, 0);
  Run(&detector, 1, 59);
  EXPECT_EQ(detector.calls, 0);
  Run(&detector, 1, 1 + 2 * kChunk + 5);
  EXPECT_EQ(detector.calls, 3);
}

TEST_F(HotwordDetectorTest, WholeBlockDetectedDropsTheRest) {
  ScriptedDetector detector(1, true, &clock_);
  detector.script = {{Fired()}};
  // The block holds three chunks and 10 spare samples. The first chunk fires, and the single call
  // shows that the other two never reached the library.
  HotwordDetectionInfo info = Run(&detector, 1, 3 * kChunk + 10);
  EXPECT_TRUE(info.detected);
  EXPECT_EQ(detector.calls, 1);
  // Nothing of the block was kept: the next chunk comes from new audio only.
  Run(&detector, 1, kChunk - 1);
  EXPECT_EQ(detector.calls, 1);
}

TEST_F(HotwordDetectorTest, SpeakerDetails) {
  const std::string model_bytes = ToneModel(true);
  std::vector<int16_t> utterance = micro::test::ToneSamples(1000.0, 8000.0, 16000);
  std::vector<int16_t> silence(8000, 0);
  // Puts 8000 samples of silence, half a second, on each side of the tone.
  utterance.insert(utterance.begin(), silence.begin(), silence.end());
  utterance.insert(utterance.end(), silence.begin(), silence.end());
  uint8_t* speaker_model = nullptr;
  uint32_t speaker_model_size = 0;
  // The speaker model is made from the same hotword model bytes that the detector loads below.
  ASSERT_EQ(micro::MicroHotwordCreateSpeakerModel(
                utterance.data(), static_cast<uint32_t>(utterance.size()), 16000,
                reinterpret_cast<const uint8_t*>(model_bytes.data()),
                static_cast<uint32_t>(model_bytes.size()), &speaker_model, &speaker_model_size),
            0);
  // Copied before the library's buffer is released; that buffer is returned with free, not delete.
  const std::string alice(reinterpret_cast<char*>(speaker_model), speaker_model_size);
  std::free(speaker_model);

  base::test::ScopedLogCapture log(false);
  // User 1 in the log is the index of bob, whose model is empty. The other two share one model,
  // which is enough because the scores are scripted.
  ScriptedDetector detector(1, true, &clock_, {{"alice", alice}, {"bob", ""}, {"carol", alice}},
                            model_bytes);
  ASSERT_TRUE(detector.has_model());
  EXPECT_TRUE(log.Contains("No speaker model for user 1"));
  EXPECT_EQ(log.CountContaining("No speaker model for user"), 1);
  EXPECT_TRUE(log.Contains("Enabling speaker-id"));

  ChannelScript fire = Fired();
  fire.with_speaker = true;
  fire.best_speaker = 2;
  // Scores are matched to users by index, so best_speaker 2 is carol with 0.875. The fourth score
  // has no user and must not appear in the map, while bob keeps an entry of 0.0 without a model.
  fire.speaker_scores = {0.25f, 0.0f, 0.875f, 0.5f};  // One more score than users.
  fire.intervals = 2;
  detector.script = {{fire}};
  HotwordDetectionInfo info = Run(&detector, 1);
  ASSERT_TRUE(info.detected);
  EXPECT_EQ(info.top_speaker, "carol");
  EXPECT_TRUE(info.speaker_detected);
  EXPECT_TRUE(info.should_adapt);
  EXPECT_FLOAT_EQ(info.speaker_score, 0.875f);
  EXPECT_EQ(info.speaker_scores,
            (std::map<std::string, float>{{"alice", 0.25f}, {"bob", 0.0f}, {"carol", 0.875f}}));
  ASSERT_EQ(info.confidence_intervals.size(), 2u);
  EXPECT_FLOAT_EQ(info.confidence_intervals[1].left, 1.5f);

  // A result whose best speaker is negative gives a zero score and a warning.
  fire.best_speaker = -1;
  // The same detector is used again, which works because the first report reset it. The log is
  // cleared so that the warning can only come from this block.
  detector.script = {{fire}};
  log.Clear();
  info = Run(&detector, 1);
  ASSERT_TRUE(info.detected);
  EXPECT_EQ(info.speaker_score, 0.0f);
  EXPECT_TRUE(info.top_speaker.empty());
  EXPECT_TRUE(log.Contains("the best_speaker should not be less than zero! The best_speaker is : -1"));
}

TEST_F(HotwordDetectorTest, ThresholdZeroKeepsTheModels) {
  struct Case {
    float threshold;
    uint16_t expected_q15;
  };
  micro::test::ToneHotwordOptions options;  // The model's own threshold is 0.5.
  // Thresholds are stored in units of 1/32768: 0.75 becomes 24576, while 0 leaves the model's
  // 16384, which is 0.5.
  const Case cases[] = {{0.0f, 16384}, {0.75f, 24576}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    HotwordDetector detector(SharedToneModel(), {}, 16000, c.threshold, true, 1, true, &clock_,
                             false);
    ASSERT_TRUE(detector.has_model());
    // Reads the value from the library's own data, since the detector has no accessor for the
    // threshold in use.
    const auto* scorer = detector.library_data()->detector_data->detector_data->scorer;
    EXPECT_EQ(scorer->hotwords[0].threshold, c.expected_q15);
  }
}

TEST_F(HotwordDetectorTest, RealLibraryDetectsATone) {
  // Uses the plain class, so the samples go through the real detection call.
  HotwordDetector detector(SharedToneModel(), {}, 16000, 0.0f, true, 1, true, &clock_, false);
  std::vector<int16_t> audio(16000 * 3, 0);
  micro::test::AddTone(&audio, 1000.0, 8000.0, 16000, 16000);
  int detections = 0;
  // Feeds three seconds as 300 blocks. Each has its own context, while the detector carries the
  // library state from one block to the next.
  for (size_t at = 0; at + kChunk <= audio.size(); at += kChunk) {
    std::vector<int16_t> block(audio.begin() + at, audio.begin() + at + kChunk);
    PipelineSharedState state(false);
    ProcessorContext context(Block(1, kChunk, 0, block), &state);
    detector.Process(&context);
    if (context.hotword_detection_info.detected) {
      ++detections;
      // |at| is the first sample of the detecting block, so a detection during the opening second
      // of silence fails here.
      EXPECT_GE(at, 16000u);
    }
  }
  EXPECT_GE(detections, 1);
}

// ---------------------------------------------------------------------------
// HotwordProcessor over fake detectors.

class FakeDetector : public HotwordDetector {
 public:
  // The base class still loads the tone model, so the inherited Reset acts on real library
  // objects, but Process below never runs detection on the audio.
  FakeDetector(const PipelineClock* clock, bool multi_channel, int channels)
      : HotwordDetector(SharedToneModel(), {}, 16000, 0.0f, true, channels, multi_channel,
                        clock, false) {}

  void Process(ProcessorContext* context) override {
    // A context without input is not counted, so |processed| is the number of blocks that carried
    // audio.
    if (!context->input) return;
    ++processed;
    if (fire_next) {
      context->hotword_detection_info.detected = true;
      context->hotword_detection_info.hotword_score = 0.5f;
      // Fires once per request. A request stays pending until a block with audio arrives, which
      // the stop-hotword test depends on.
      fire_next = false;
    }
  }
  void Reset() override {
    ++resets;
    HotwordDetector::Reset();
  }

  bool fire_next = false;
  int processed = 0;
  int resets = 0;
};

// Borrowed pointers: the processor owns the detectors, so these are valid only while that
// processor lives. Building again overwrites them, except |stop| when there is no stopword data.
struct FakeDetectors {
  FakeDetector* mic = nullptr;
  FakeDetector* stop = nullptr;
  FakeDetector* loopback = nullptr;
};

class FakeFactory : public HotwordDetectorFactory {
 public:
  explicit FakeFactory(FakeDetectors* out) : out_(out) {}
  std::unique_ptr<HotwordDetector> Create(const std::string& hotword_data,
                                          const std::vector<HotwordSpeakerModel>& models,
                                          int32_t sample_rate, float threshold,
                                          bool report_on_first_fire, int32_t channel_count,
                                          bool multi_channel, const PipelineClock* clock,
                                          bool cleaner_allowed) override {
    auto detector = std::make_unique<FakeDetector>(clock, multi_channel, channel_count);
    // The processor asks for a single-channel detector only for loopback; the other two are told
    // apart by their model data, which the fakes otherwise ignore.
    if (!multi_channel) {
      out_->loopback = detector.get();
    } else if (hotword_data == "stop") {
      out_->stop = detector.get();
    } else {
      out_->mic = detector.get();
    }
    // Moving ownership to the caller does not change the object's address, so the pointer stored
    // above stays valid.
    return detector;
  }

 private:
  FakeDetectors* out_;
};

class HotwordProcessorTest : public HotwordDetectorTest {
 protected:
  void Build(const std::string& stopword = "stop") {
    // Two microphone channels and one loopback channel, matching the blocks made by Step. Passing
    // "" for |stopword| leaves out the stop detector.
    processor_ = std::make_unique<HotwordProcessor>(
        "hotword", stopword, std::vector<HotwordSpeakerModel>{}, 0.0f, true, &clock_, 2, 1,
        false, std::make_unique<FakeFactory>(&fakes_));
  }

  // A microphone block (and a loopback block when |reference|).
  HotwordDetectionInfo Step(bool reference, bool input, ProcessorContext** kept = nullptr) {
    // The context is kept in a member so that tests can check afterwards what became of its input
    // and reference. Step does not move the clock.
    context_ = std::make_unique<ProcessorContext>(input ? Block(2, kChunk) : nullptr, &state_);
    if (reference) context_->reference = Block(1, kChunk);
    processor_->Process(context_.get());
    return context_->hotword_detection_info;
  }

  // Declared before context_, which holds a pointer to it and is therefore destroyed first.
  PipelineSharedState state_{false};
  FakeDetectors fakes_;
  std::unique_ptr<HotwordProcessor> processor_;
  std::unique_ptr<ProcessorContext> context_;
};

TEST_F(HotwordProcessorTest, LoopbackVeto) {
  struct Case {
    int64_t after_us;
    bool kept;
  };
  // The two sides of the 600 ms limit, one microsecond apart.
  const Case cases[] = {{599999, false}, {600000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after_us);
    // A new processor for each case, so the stored loopback time starts at -1 again.
    Build();
    fakes_.loopback->fire_next = true;
    // No microphone input, so the call ends once the loopback hit has been stored.
    Step(true, false);
    const int64_t loopback_time = runner_->NowTicks().ToInternalValue();
    EXPECT_EQ(processor_->last_loopback_detection_us(), loopback_time);
    runner_->AdvanceMockTickClock(base::TimeDelta::FromMicroseconds(c.after_us));
    fakes_.mic->fire_next = true;
    base::test::ScopedLogCapture log(false);
    HotwordDetectionInfo info = Step(false, true);
    EXPECT_EQ(info.detected, c.kept);
    if (c.kept) {
      EXPECT_EQ(processor_->last_loopback_detection_us(), -1);
    } else {
      // Clearing the record removes the fake's score of 0.5 along with the detected flag.
      EXPECT_EQ(info.hotword_score, 0.0f);
      EXPECT_TRUE(log.Contains("Ignore detected hotword, because hotword was detected in "
                               "loopback within 599999 microseconds."));
      // A dropped detection does not use up the loopback hit, so the window goes on covering later
      // blocks.
      EXPECT_EQ(processor_->last_loopback_detection_us(), loopback_time);
    }
  }
}

TEST_F(HotwordProcessorTest, ReferenceIsConsumedAndAsrActiveSkipsTheMicrophone) {
  Build();
  Step(true, false);
  EXPECT_EQ(context_->reference, nullptr);
  EXPECT_EQ(fakes_.loopback->processed, 1);
  EXPECT_EQ(fakes_.mic->processed, 0);

  state_.state = PipelineAsrState::ASR_ACTIVE;
  processor_->SetStopHotwordEnabled(true);
  // The microphone fake is ready to fire, so a call that reached it would show up as a detection.
  fakes_.mic->fire_next = true;
  EXPECT_FALSE(Step(true, true).detected);
  EXPECT_EQ(fakes_.loopback->processed, 2);
  EXPECT_EQ(fakes_.mic->processed, 0);
  EXPECT_EQ(fakes_.stop->processed, 0);
  // The early return comes before the input is lent to the stop detector, so the block remains in
  // the context.
  EXPECT_NE(context_->input, nullptr);
}

TEST_F(HotwordProcessorTest, StopHotword) {
  Build();
  ASSERT_NE(fakes_.stop, nullptr);
  // Set before the stop-hotword detector is enabled: the first step leaves the request pending and
  // the second one uses it.
  fakes_.stop->fire_next = true;
  Step(false, true);
  EXPECT_EQ(fakes_.stop->processed, 0);  // Not enabled yet.
  EXPECT_FALSE(context_->stop_hotword_detected);

  processor_->SetStopHotwordEnabled(true);
  // Later checks compare with this count, so they see only the resets made after enabling: one for
  // the trigger, one for switching off.
  const int resets = fakes_.stop->resets;
  base::test::ScopedLogCapture log(false);
  Step(false, true);
  EXPECT_TRUE(context_->stop_hotword_detected);
  EXPECT_NE(context_->input, nullptr);  // Moved back after the stop detector.
  EXPECT_EQ(fakes_.stop->resets, resets + 1);
  EXPECT_TRUE(log.Contains("STOP triggered"));

  processor_->SetStopHotwordEnabled(false);
  EXPECT_EQ(fakes_.stop->resets, resets + 2);
}

TEST_F(HotwordProcessorTest, NoStopwordDataBuildsNoStopDetector) {
  Build("");
  EXPECT_FALSE(processor_->has_stop_hotword_detector());
  // With no detector, enabling only sets the flag; Process tests the pointer as well and skips the
  // stop-hotword step.
  processor_->SetStopHotwordEnabled(true);
  Step(false, true);
  EXPECT_FALSE(context_->stop_hotword_detected);
}

TEST_F(HotwordProcessorTest, RejectedModelLogsOnceAndNeverDetects) {
  std::string damaged = SharedToneModel();
  // XOR with a nonzero value is certain to change the byte, and this one change is enough for the
  // library to reject the model.
  damaged[damaged.size() / 2] ^= 0x5A;
  base::test::ScopedLogCapture log(false);
  // The null factory selects real detectors, and the empty stopword data leaves just two of them
  // to fail.
  HotwordProcessor processor(damaged, "", {}, 0.0f, true, &clock_, 1, 1, false, nullptr);
  // One line per detector that could not be built (microphone and loopback).
  const int errors = static_cast<int>(log.MessagesAt(base::LOG_ERROR).size());
  EXPECT_EQ(errors, 2);

  std::vector<int16_t> audio(16000 * 3, 0);
  // The same tone is detected with the undamaged model in RealLibraryDetectsATone, so silence here
  // comes from the rejected model and not from the audio.
  micro::test::AddTone(&audio, 1000.0, 8000.0, 16000, 16000);
  for (size_t at = 0; at + kChunk <= audio.size(); at += kChunk) {
    std::vector<int16_t> block(audio.begin() + at, audio.begin() + at + kChunk);
    PipelineSharedState state(false);
    ProcessorContext context(Block(1, kChunk, 0, block), &state);
    // Fills the reference as well, so that the rejected loopback detector is also run on every
    // block.
    context.reference = Block(1, kChunk, 0, block);
    processor.Process(&context);
    EXPECT_FALSE(context.hotword_detection_info.detected);
  }
  // After 300 blocks through both detectors the count is unchanged: the error is logged at
  // construction and not repeated for each block.
  EXPECT_EQ(static_cast<int>(log.MessagesAt(base::LOG_ERROR).size()), errors);
}

}  // namespace
}  // namespace audio
}  // namespace speech
