/*
 * Checks scoring against hand-computed decisions, a brute-force path search and a tiny network run
 * through HotwordDetect. Config turns vectors into the raw structs that HotwordScorerCreate reads.
 * From the scorer a test creates a state and feeds it outputs in order, because smoothing, the
 * window and the previous score carry over from call to call. Thresholds and scores are Q15, so
 * 0.5 is 16384. Scorers and states are released with their arena, not one by one.
 */
#include "speech/micro/nn/hotword_scorer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/micro/data/testing/stderr_capture.h"
#include "speech/micro/nn/output_functions.h"

namespace speech {
namespace micro {
namespace {

// A DeepHotwordConfig over vectors, target ids stored little-endian at an odd address.
class Config {
 public:
  // The -1 defaults of the two lower thresholds convert to 0 in Q15, which cannot exceed the
  // hotword's threshold and so passes creation; DecisionBands expects such a lower band to be
  // empty.
  struct Hotword {
    float threshold = 0.5f;
    float lower = -1.0f;
    float enrollment = -1.0f;
    std::vector<int16_t> ids;
    int16_t score_target = -1;
  };
  // config_ holds raw pointers into the member vectors. A copied Config would still point into the
  // original, so build it in place and keep it alive through HotwordScorerCreate.
  Config(std::vector<Hotword> hotwords, std::vector<TargetConfig> targets, int32_t window)
      : targets_(std::move(targets)) {
    ids_.resize(hotwords.size());
    for (size_t k = 0; k < hotwords.size(); ++k) {
      // One spare byte in front, then two for each id: two ids take 5 bytes. The ids start at
      // data() + 1, which is odd for an evenly aligned block, so the scorer cannot rely on int16
      // alignment.
      ids_[k].assign(1 + 2 * hotwords[k].ids.size(), 0);
      for (size_t i = 0; i < hotwords[k].ids.size(); ++i) {
        ids_[k][1 + 2 * i] = static_cast<uint8_t>(hotwords[k].ids[i]);
        // Going through uint16_t makes the shift unsigned: -1 becomes 0xFFFF and is stored as FF
        // FF.
        ids_[k][2 + 2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(hotwords[k].ids[i]) >> 8);
      }
      HotwordConfig c;
      memset(&c, 0, sizeof(c));
      c.threshold = hotwords[k].threshold;
      c.lower_threshold = hotwords[k].lower;
      c.enrollment_threshold = hotwords[k].enrollment;
      c.num_targets = static_cast<int16_t>(hotwords[k].ids.size());
      c.target_ids = ids_[k].data() + 1;
      c.score_target_id = hotwords[k].score_target;
      c.phrase = reinterpret_cast<const uint8_t*>("ok");
      c.phrase_size = 2;
      hotwords_.push_back(c);
    }
    memset(&config_, 0, sizeof(config_));
    config_.num_hotwords = static_cast<int32_t>(hotwords_.size());
    // Taken after the loop, because push_back may move hotwords_ to a new block while it grows.
    config_.hotwords = hotwords_.data();
    config_.num_targets = static_cast<int32_t>(targets_.size());
    config_.targets = targets_.data();
    config_.sliding_window_size = window;
  }
  DeepHotwordConfig* get() { return &config_; }

 private:
  std::vector<std::vector<uint8_t>> ids_;
  std::vector<HotwordConfig> hotwords_;
  std::vector<TargetConfig> targets_;
  DeepHotwordConfig config_;
};

class HotwordScorerTest : public ::testing::Test {
 protected:
  HotwordScorerTest() { MemoryArena::InitGrowable(&arena_); }
  ~HotwordScorerTest() override { MemoryArena::Release(&arena_); }
  MemoryArena arena_;
};

// Covers truncation, clamping at both ends and NaN: 0.99999 × 32768 is about 32767.67 and gives
// 32767, while 1.0 gives 32768, which fits because the result is unsigned.
TEST_F(HotwordScorerTest, ThresholdConversion) {
  struct Case {
    float value;
    bool ok;
    uint16_t q15;
  };
  const Case cases[] = {{0.5f, true, 16384}, {-0.25f, true, 0}, {0.99999f, true, 32767},
                        {1.0f, true, 32768},  {2.0f, true, 65535}, {1e9f, true, 65535},
                        {NAN, false, 7}};
  for (const Case& c : cases) {
    // Starts at 7 so that the NaN case can show that a refused value leaves the output untouched.
    uint16_t q15 = 7;
    EXPECT_EQ(ConvertThresholdQ15(c.value, &q15), c.ok) << c.value;
    EXPECT_EQ(q15, c.q15) << c.value;
  }
}

TEST_F(HotwordScorerTest, RefusesMalformedConfigs) {
  using H = Config::Hotword;
  struct Case {
    const char* name;
    std::vector<H> hotwords;
    std::vector<TargetConfig> targets;
    int32_t window;
    int32_t frames_per_output;
    // The whole expected stderr text; empty for the refusals that print nothing.
    std::string message;
  };
  const std::vector<TargetConfig> two = {{1, 0.0f}, {1, 0.0f}};
  const Case cases[] = {
      {"target id past the targets", {H{0.5f, -1, -1, {0, 2}, -1}}, two, 10, 1, "Hotword 0 names target 2 of 2\n"},
      {"negative target id", {H{0.5f, -1, -1, {-1}, -1}}, two, 10, 1, "Hotword 0 names target -1 of 2\n"},
      {"score target past the targets", {H{0.5f, -1, -1, {0}, 2}}, two, 10, 1, "Hotword 0 scores target 2 of 2\n"},
      {"no targets", {H{0.5f, -1, -1, {}, -1}}, two, 10, 1, "Hotword 0 has no targets\n"},
      {"window too long", {H{0.5f, -1, -1, {0}, -1}}, two, 70000, 1, "Scorer window of 70000 outputs is longer than 65535\n"},
      {"NaN threshold", {H{NAN, -1, -1, {0}, -1}}, two, 10, 1, "Invalid threshold of hotword 0\n"},
      {"NaN target threshold", {H{0.5f, -1, -1, {0}, -1}}, {{1, NAN}}, 10, 1, "Invalid threshold of target 0\n"},
      {"lower above the threshold", {H{0.5f, 0.6f, -1, {0}, -1}}, two, 10, 1, ""},
      {"enrollment above the threshold", {H{0.5f, -1, 0.7f, {0}, -1}}, two, 10, 1, ""},
      {"no frames per output", {H{0.5f, -1, -1, {0}, -1}}, two, 10, 0, "Invalid frames per output 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config(c.hotwords, c.targets, c.window);
    // Starts non-null, so the check below passes only if the call itself returned null.
    HotwordScorer* scorer = reinterpret_cast<HotwordScorer*>(1);
    const std::string err = test::CaptureStderr(
        [&] { scorer = HotwordScorerCreate(10, c.frames_per_output, config.get(), &arena_); });
    EXPECT_EQ(scorer, nullptr);
    EXPECT_EQ(err, c.message);
  }
  Config fits({H{0.5f, -1, -1, {0, 1}, -1}}, two, 10);
  HotwordScorer* scorer = HotwordScorerCreate(10, 1, fits.get(), &arena_);
  ASSERT_NE(scorer, nullptr);
  EXPECT_TRUE(HotwordScorerFitsOutputs(scorer, 2));
  // Scoring takes one score per target, so a scorer with 2 targets must not be paired with a
  // network of 1 output.
  const std::string err = test::CaptureStderr([&] { EXPECT_FALSE(HotwordScorerFitsOutputs(scorer, 1)); });
  EXPECT_EQ(err, "Scorer has 2 targets but its network only 1 outputs\n");
}

// One network output for a single hotword and the result expected right after it. The state
// carries over, so the order of steps matters.
struct Step {
  std::vector<uint16_t> scores;
  int detected;
  int32_t score;
  int low_confidence;
  int falling;
};

void RunSteps(HotwordScorer* scorer, HotwordScorerState* state, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("output " + std::to_string(i));
    int32_t count = 0;
    HotwordPhraseResult* results = nullptr;
    int32_t* lengths = nullptr;
    // The step number serves as the frame. With a single hotword the return value and the result's
    // detected flag must agree.
    const int any = HotwordScorerScore(steps[i].scores.data(), static_cast<int64_t>(i), scorer,
                                       state, &count, &results, &lengths);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(any, steps[i].detected);
    EXPECT_EQ(results[0].detected, steps[i].detected);
    EXPECT_EQ(results[0].score, steps[i].score);
    EXPECT_EQ(results[0].low_confidence, steps[i].low_confidence);
    EXPECT_EQ(results[0].score_falling, steps[i].falling);
  }
}

TEST_F(HotwordScorerTest, DecisionBands) {
  using H = Config::Hotword;
  const std::vector<TargetConfig> one = {{1, 0.0f}};
  {
    SCOPED_TRACE("empty lower band: only scores at the threshold detect");
    Config config({H{0.5f, -1, -1, {0}, -1}}, one, 4);
    HotwordScorer* scorer = HotwordScorerCreate(10, 1, config.get(), &arena_);
    ASSERT_NE(scorer, nullptr);
    HotwordScorerState* state = HotwordScorerStateCreate(scorer, &arena_);
    // 16384 itself detects, so the comparison includes the threshold, and 18000 detects although
    // it falls. 12000 and 11000 fall as well but give nothing, as there is no lower band.
    RunSteps(scorer, state,
             {{{10000}, 0, 10000, 0, 0}, {{16384}, 1, 16384, 0, 0}, {{20000}, 1, 20000, 0, 0},
              {{18000}, 1, 18000, 0, 1}, {{12000}, 0, 12000, 0, 1}, {{11000}, 0, 11000, 0, 1}});
  }
  {
    SCOPED_TRACE("lower band detects falling scores while the previous one is in it");
    // 0.25 is 8192, so the lower band runs from 8192 to just under 16384.
    Config config({H{0.5f, 0.25f, -1, {0}, -1}}, one, 4);
    HotwordScorer* scorer = HotwordScorerCreate(10, 1, config.get(), &arena_);
    ASSERT_NE(scorer, nullptr);
    HotwordScorerState* state = HotwordScorerStateCreate(scorer, &arena_);
    // The previous score decides: 10000 detects because it fell from 12000, which was in the band.
    // 9500 follows 9000 but rises, so low_confidence is set without a detection, and falling stays
    // 1. 5000 is under the band and still detects, since 9500 was in it; 4000 does not, since 5000
    // was not.
    RunSteps(scorer, state,
             {{{12000}, 0, 12000, 0, 0}, {{10000}, 1, 10000, 1, 1}, {{9000}, 1, 9000, 1, 1},
              {{9500}, 0, 9500, 1, 1}, {{5000}, 1, 5000, 1, 1}, {{4000}, 0, 4000, 0, 1}});
  }
}

TEST_F(HotwordScorerTest, WindowEdgeCases) {
  using H = Config::Hotword;
  {
    SCOPED_TRACE("window shorter than one output gives 1");
    // The config's window is in frames: 2 frames at 3 frames per output would be 0 outputs, and is
    // raised to 1.
    Config config({H{0.5f, -1, -1, {0, 1}, -1}}, {{1, 0.0f}, {1, 0.0f}}, 2);
    HotwordScorer* scorer = HotwordScorerCreate(10, 3, config.get(), &arena_);
    ASSERT_NE(scorer, nullptr);
    EXPECT_EQ(scorer->window, 1);
  }
  {
    SCOPED_TRACE("3 targets over 2 outputs");
    Config config({H{0.5f, -1, -1, {0, 1, 2}, -1}}, {{1, 0.0f}, {1, 0.0f}, {1, 0.0f}}, 2);
    HotwordScorer* scorer = HotwordScorerCreate(10, 1, config.get(), &arena_);
    ASSERT_NE(scorer, nullptr);
    HotwordScorerState* state = HotwordScorerStateCreate(scorer, &arena_);
    int32_t count;
    HotwordPhraseResult* results;
    int32_t* lengths;
    const uint16_t scores[3] = {30000, 30000, 30000};
    // Four calls over a window of 2 outputs cover it both filling and full. Three targets never
    // fit, so the score stays 0 even at 30000 each and the alignment falls back to the current
    // frame.
    for (int64_t frame = 5; frame < 9; ++frame) {
      EXPECT_EQ(HotwordScorerScore(scores, frame, scorer, state, &count, &results, &lengths), 0);
      EXPECT_EQ(results[0].score, 0);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(results[0].alignment->frames[i], frame);
    }
  }
  {
    SCOPED_TRACE("score_target_id 1 reports target 1; alignment from the path");
    // A window of 4 frames at 2 per output is 2 outputs. With score target 1 the score is that
    // target's own 12345, not the path product 12345 × 20000 >> 15 = 7534; the alignment still
    // follows the path.
    Config config({H{0.9f, -1, -1, {0, 1}, 1}}, {{1, 0.0f}, {1, 0.0f}}, 4);
    HotwordScorer* scorer = HotwordScorerCreate(10, 2, config.get(), &arena_);
    ASSERT_NE(scorer, nullptr);
    ASSERT_EQ(scorer->window, 2);
    HotwordScorerState* state = HotwordScorerStateCreate(scorer, &arena_);
    int32_t count;
    HotwordPhraseResult* results;
    int32_t* lengths;
    const uint16_t a[2] = {20000, 100};
    const uint16_t b[2] = {50, 12345};
    HotwordScorerScore(a, 100, scorer, state, &count, &results, &lengths);
    HotwordScorerScore(b, 102, scorer, state, &count, &results, &lengths);
    EXPECT_EQ(results[0].score, 12345);
    EXPECT_EQ(results[0].alignment->frames[0], 100);  // Target 0 peaked one output back.
    EXPECT_EQ(results[0].alignment->frames[1], 102);
    // Target 0 lies one output back, so the hotword spans 2 outputs of 2 frames. It starts at
    // frame 100, 1000 ms, and ends one output past the newest frame, at 1040 ms.
    EXPECT_EQ(lengths[0], 2 * 2);
    EXPECT_EQ(results[0].start_time_ms, 10 * (102 - 2));
    EXPECT_EQ(results[0].end_time_ms, 10 * (102 + 2));
  }
}

TEST_F(HotwordScorerTest, SmoothingAveragesAndLongWindowsStayBounded) {
  using H = Config::Hotword;
  // Target 0 averages 3 outputs; target 1's window of 8 is longer than the scorer's 2.
  Config config({H{0.99f, -1, -1, {0}, -1}}, {{3, 0.0f}, {8, 0.6f}}, 2);
  HotwordScorer* scorer = HotwordScorerCreate(10, 1, config.get(), &arena_);
  ASSERT_NE(scorer, nullptr);
  HotwordScorerState* state = HotwordScorerStateCreate(scorer, &arena_);
  int32_t count;
  HotwordPhraseResult* results;
  int32_t* lengths;
  // The sum is divided by the full window from the first output on: 3000 / 3 = 1000, then 2000,
  // then 3000. A short history therefore lowers the smoothed score.
  const uint16_t expected0[] = {1000, 2000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000};
  for (int i = 0; i < 10; ++i) {
    const uint16_t scores[2] = {3000, 65535};
    HotwordScorerScore(scores, i, scorer, state, &count, &results, &lengths);
    // After a call the newest smoothed value lies one slot above index, wrapping at the window of
    // 2.
    EXPECT_EQ(state->targets[0].smoothed[(state->index + 1) % 2], expected0[i]) << i;
    // Below 0.6 until 3 of 8 outputs are in; never above the largest score.
    const uint16_t t1 = state->targets[1].smoothed[(state->index + 1) % 2];
    // 0.6 is 19660. Two outputs give 65535 × 2 / 8 = 16383, which is below it and stored as 0;
    // three give 24575 and are kept.
    EXPECT_EQ(t1, i + 1 >= 3 ? 65535 * std::min(i + 1, 8) / 8 : 0) << i;
  }
}

// Brute force over every monotone choice of target positions, with the same
// truncating products, preferring later positions from the last target back.
struct Brute {
  const std::vector<std::vector<uint16_t>>* s;  // [target][position], oldest first.
  // Best prefix value of targets 0..i with target i at a position ≤ q; sets *at to
  // the latest position achieving it.
  // Products are compared whole and truncated only when kept.
  uint32_t Best(int i, int q, int* at) const {
    uint32_t best = 0;
    *at = 0;
    for (int p = 0; p <= q; ++p) {
      uint32_t v;
      if (i == 0) {
        v = (*s)[0][static_cast<size_t>(p)];
      } else {
        int unused;
        // Best returns at most 65535, and 65535 × 65535 still fits 32 unsigned bits, so whole
        // products can be compared.
        v = Best(i - 1, p, &unused) * (*s)[static_cast<size_t>(i)][static_cast<size_t>(p)];
      }
      // Using >= moves ties to the later position; when all values are zero the result is q.
      if (v >= best) {
        best = v;
        *at = p;
      }
    }
    // Target 0 contributes a plain score, so it is not shifted. For later targets the shift
    // restores Q15, and the cap is needed because scores reach almost 2.0: 65535 × 65535 >> 15 is
    // 131068.
    return i == 0 ? best : std::min<uint32_t>(65535, best >> 15);
  }
};

// Tries 2 to 4 targets, windows of 1 to 6 outputs, 1 to 3 frames per output and up to 10 outputs,
// so that windows are met part-filled and full. The fixed seed repeats the same trials on every
// run.
TEST_F(HotwordScorerTest, PathSearchEqualsBruteForce) {
  std::mt19937 rng(9);
  for (int trial = 0; trial < 300; ++trial) {
    const int n = 2 + static_cast<int>(rng() % 3);
    const int window = 1 + static_cast<int>(rng() % 6);
    const int b = 1 + static_cast<int>(rng() % 3);
    const int outputs = 1 + static_cast<int>(rng() % 10);
    std::vector<TargetConfig> targets(static_cast<size_t>(n), TargetConfig{static_cast<int16_t>(b), 0.0f});
    std::vector<int16_t> ids(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) ids[static_cast<size_t>(i)] = static_cast<int16_t>(i);
    // Windows are configured in frames: b frames smooth over a single output, leaving the scores
    // unchanged, and window * b frames hold |window| outputs.
    Config config({Config::Hotword{0.5f, -1, -1, ids, -1}}, targets, window * b);
    MemoryArena arena;
    MemoryArena::InitGrowable(&arena);
    HotwordScorer* scorer = HotwordScorerCreate(10, b, config.get(), &arena);
    ASSERT_NE(scorer, nullptr);
    HotwordScorerState* state = HotwordScorerStateCreate(scorer, &arena);
    std::vector<std::vector<uint16_t>> history(static_cast<size_t>(n));
    // Few distinct values so that ties occur.
    const uint16_t kValues[] = {0, 8192, 16384, 32767, 32768, 40000, 65535};
    for (int o = 0; o < outputs; ++o) {
      std::vector<uint16_t> scores(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) {
        scores[static_cast<size_t>(i)] = kValues[rng() % 7];
        history[static_cast<size_t>(i)].push_back(scores[static_cast<size_t>(i)]);
      }
      int32_t count;
      HotwordPhraseResult* results;
      int32_t* lengths;
      const int64_t frame = 1000 + o * b;
      HotwordScorerScore(scores.data(), frame, scorer, state, &count, &results, &lengths);
      const int filled = std::min(o + 1, window);
      if (n > filled) {
        EXPECT_EQ(results[0].score, 0);
        continue;
      }
      std::vector<std::vector<uint16_t>> s(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i)
        s[static_cast<size_t>(i)].assign(history[static_cast<size_t>(i)].end() - filled, history[static_cast<size_t>(i)].end());
      Brute brute{&s};
      int at = 0;
      // The last target is pinned to the newest output, so the search covers just the targets
      // before it. Their Q15 result is then multiplied by the last target's newest score.
      const uint32_t prefix = brute.Best(n - 2, filled - 1, &at);
      const uint32_t g = std::min<uint32_t>(65535, (s[static_cast<size_t>(n - 1)][static_cast<size_t>(filled - 1)] * prefix) >> 15);
      ASSERT_EQ(results[0].score, static_cast<int32_t>(g)) << "trial " << trial << " output " << o;
      std::vector<int> positions(static_cast<size_t>(n), filled - 1);
      // Walks back from the last target. The position of target i + 1 limits target i, so
      // positions never run backwards, though two targets may share an output.
      for (int i = n - 2; i >= 0; --i) {
        brute.Best(i, positions[static_cast<size_t>(i + 1)], &at);
        positions[static_cast<size_t>(i)] = at;
      }
      for (int i = 0; i < n; ++i) {
        EXPECT_EQ(results[0].alignment->frames[i], frame + (positions[static_cast<size_t>(i)] + 1 - filled) * b)
            << "trial " << trial << " target " << i;
      }
      const int q0 = positions[0];
      const int h = q0 < 0 ? filled : filled - q0;  // Smoothing window of 1 output.
      // With filled 4, target 0 at position 1 and b 2, h is 3 outputs: the length is 6 frames and
      // the start is frame - 4, target 0's own frame.
      EXPECT_EQ(lengths[0], h * b);
      EXPECT_EQ(results[0].start_time_ms, 10 * (frame - b * (h - 1)));
      EXPECT_EQ(results[0].end_time_ms, 10 * (frame + b));
    }
    MemoryArena::Release(&arena);
  }
}


// A 4 → 4 → 1 network whose last layer always gives |score|; the last layer waits for
// |delay| outputs of the first.
struct TinyNetwork {
  // All weights are zero, so a layer gives just its biases: 640 / 64 = 10 from the first layer's
  // nodes, and |score| from the last, which is not rescaled.
  TinyNetwork(int32_t score, int16_t delay) {
    for (int k = 0; k < 4; ++k) {
      const int32_t first_bias = 640;
      memcpy(bias0 + 4 * k, &first_bias, 4);  // Little-endian host, as the tests run on.
    }
    memcpy(bias1, &score, 4);
    memset(layers, 0, sizeof(layers));
    layers[0] = LayerConfig{};
    layers[0].weights_size = 16;
    layers[0].weights = weights;
    layers[0].biases_size = 4;
    layers[0].biases = bias0;
    layers[0].output_scale = 64;
    layers[0].input_dimension = 4;
    layers[0].output_dimension = 4;
    layers[0].weights_stride = 4;
    layers[0].bytes_per_weight = 1;
    layers[0].bytes_per_bias = 4;
    layers[1] = layers[0];
    layers[1].biases_size = 1;
    layers[1].biases = bias1;
    layers[1].input_dimension = delay > 1 ? 4 * delay : 4;
    layers[1].output_dimension = 1;
    // The 12 inputs of the delayed layer are rounded up to 16 for the dot product, so its row
    // needs 16 weights.
    layers[1].weights_stride = 16;
    layers[1].weights_size = 16;
    layers[1].delay_before_output = delay;
    memset(&config, 0, sizeof(config));
    config.num_layers = 2;
    config.layers = layers;
    config.output_function = kOutputCopy;
  }
  uint8_t weights[64] = {};
  // The geometry check counts biases rounded up to 8 int32 values, hence 32 bytes for 4 biases as
  // well as for 1.
  uint8_t bias0[32] = {};
  uint8_t bias1[32] = {};
  LayerConfig layers[2];
  NeuralNetConfig config;
};

TEST_F(HotwordScorerTest, DetectRunsEveryProcessStep) {
  struct Case {
    const char* name;
    int32_t score;
    int16_t delay;
    int status;
    int expected;
    int32_t outputs_scored;
  };
  const Case cases[] = {
      {"detects on the first step and stops", 30000, 0, 0, 1, 1},
      {"no detection over three outputs", 100, 0, 5, 0, 3},
      {"no output reports with the status", 30000, 3, 5, 5, 0},
      {"no output and no status", 30000, 3, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TinyNetwork tiny(c.score, c.delay);
    MicroNeuralNet* net = MicroNeuralNetCreate(1, &tiny.config, &arena_);
    ASSERT_NE(net, nullptr);
    FrontendConfig frontend;
    memset(&frontend, 0, sizeof(frontend));
    frontend.filterbank_config.channels = 4;
    FrontendToNNInputConfig input;
    // With delay 3 the stacker gives 2 steps, one too few for the last layer, so no output
    // appears. The other cases get 3 steps with an output each.
    input.stacker = {0, 0, 1, 0, c.delay == 3 ? 2 : 3};
    FrontendToNNStacker* stacker = StackerCreate(&input, &frontend, 0, 0, 0, 0, &arena_);
    ASSERT_NE(stacker, nullptr);
    MicroNeuralNetState* net_state = MicroNeuralNetStateCreate(stacker, net, &arena_);
    ASSERT_NE(net_state, nullptr);
    Config config({Config::Hotword{0.5f, -1, -1, {0}, -1}}, {{1, 0.0f}}, 8);
    HotwordScorer* scorer = HotwordScorerCreate(10, 1, config.get(), &arena_);
    ASSERT_NE(scorer, nullptr);
    HotwordScorerState* scorer_state = HotwordScorerStateCreate(scorer, &arena_);
    std::vector<int16_t> features(32, 3);
    FrontendData data;
    memset(&data, 0, sizeof(data));
    FrontendState frontend_state;
    memset(&frontend_state, 0, sizeof(frontend_state));
    frontend_state.features.capacity = 32;
    frontend_state.features.data = features.data();
    std::vector<int16_t> net_input(4);
    // The -1 stays unless the call reports, which lets the last case show that nothing was
    // written.
    int32_t count = -1;
    HotwordPhraseResult* results = nullptr;
    int32_t* lengths = nullptr;
    EXPECT_EQ(HotwordDetect(50, &data, net, scorer, stacker, 1, c.status, &frontend_state,
                            net_state, scorer_state, net_input.data(), &count, &results,
                            &lengths),
              c.expected);
    // The window of 8 is longer than any case, so filled equals the number of scored outputs; 1
    // shows that a detection ended the loop early.
    EXPECT_EQ(scorer_state->filled, c.outputs_scored);
    EXPECT_EQ(scorer_state->enrollment_mode, 1);
    const bool reported = c.outputs_scored > 0 || c.expected != 0;
    EXPECT_EQ(count, reported ? 1 : -1);
    if (reported) {
      EXPECT_EQ(results, scorer_state->results);
      EXPECT_EQ(results[0].detected, c.expected == 1 ? 1 : 0);
    }
  }
}

}  // namespace
}  // namespace micro
}  // namespace speech
