/*
 * Checks the verifier from config conversion through accumulation, training and scoring, using
 * small vectors whose norms and quotients can be worked out by hand. A fixture builds a verifier,
 * a state and its slots in one arena, and its helpers reset the state before each train or score
 * so that a single output forms the vector. Tests that need several outputs call the accumulate
 * helper directly. The network-driven step is not exercised here.
 */
#include "speech/micro/nn/speaker_verifier.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "speech/micro/data/testing/stderr_capture.h"

namespace speech {
namespace micro {
namespace {

// Ties the arena's release to scope, so verifiers, states and activations made from it must not be
// used after the object is gone.
class Arena {
 public:
  Arena() { MemoryArena::InitGrowable(&arena_); }
  ~Arena() { MemoryArena::Release(&arena_); }
  MemoryArena* get() { return &arena_; }

 private:
  MemoryArena arena_;
};

DeepVerifierConfig Config(int32_t dvector_type = 0) {
  DeepVerifierConfig c{};
  c.id = 77;
  c.threshold = 0.5f;
  c.dvector_type = dvector_type;
  c.OBSOLETE_rewind_frames = -1;
  c.OBSOLETE_unstacked_rewind_frames = -1;
  c.adaptation_threshold = 0.75f;
  c.authentication_threshold = 0.9f;
  return c;
}

// A verifier, a state of |length| values and |slots| slots.
struct Fixture {
  // The creation results are not checked here, so the config and sizes passed in must be valid
  // ones. The slots themselves live in the vector, which is sized before their addresses are
  // handed out; only their activations come from the arena.
  explicit Fixture(int32_t length, int32_t slots = 2, DeepVerifierConfig config = Config()) {
    verifier = SpeakerVerifierCreate(&config, arena.get());
    state = SpeakerVerifierStateCreate(verifier, length, slots, arena.get());
    slot_array.resize(static_cast<size_t>(slots));
    for (auto& s : slot_array) SpeakerModelSlotCreate(verifier, state, &s, arena.get());
  }
  // Accumulates one output with every value |v|, or the given values.
  void Accumulate(const std::vector<int16_t>& values) {
    // Accumulation reads as many scores as the state's length, so values must hold at least that
    // many.
    std::vector<uint16_t> scores(values.size());
    for (size_t i = 0; i < values.size(); ++i) scores[i] = static_cast<uint16_t>(values[i]);
    SpeakerVerifierAccumulate(scores.data(), verifier, state);
  }
  void Train(int32_t slot, const std::vector<int16_t>& values) {
    // The reset clears the state but not the slot, so repeated calls for one slot extend its
    // running mean.
    SpeakerVerifierStateReset(state);
    Accumulate(values);
    SpeakerVerifierTrain(verifier, state, &slot_array[slot], nullptr);
  }
  void Score(const std::vector<int16_t>& values) {
    SpeakerVerifierStateReset(state);
    Accumulate(values);
    SpeakerVerifierScore(verifier, slot_array.data(), state);
  }
  Arena arena;
  SpeakerVerifier* verifier = nullptr;
  SpeakerVerifierState* state = nullptr;
  std::vector<SpeakerModelSlot> slot_array;
};

TEST(SpeakerVerifierTest, ConvertsThresholdsToQ8AndRefusesWhatCannotRun) {
  struct Case {
    const char* name;
    float threshold;
    int32_t dvector_type;
    bool created;
    uint16_t q8;
    const char* message;
  } cases[] = {
      {"half", 0.5f, 0, true, 128, ""},
      {"negative", -0.25f, 1, true, 0, ""},
      {"beyond 16 bits", 300.0f, 2, true, 65535, ""},
      {"NaN", NAN, 0, false, 0, "Invalid threshold in DeepVerifierConfig.\n"},
      {"type 3", 0.5f, 3, false, 0, "Invalid dvector type: 3\n"},
      {"type -1", 0.5f, -1, false, 0, "Invalid dvector type: -1\n"},
  };
  // The message is compared on success too, where the empty string asserts that nothing was
  // printed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Arena arena;
    DeepVerifierConfig config = Config(c.dvector_type);
    config.threshold = c.threshold;
    SpeakerVerifier* v = nullptr;
    const std::string err =
        test::CaptureStderr([&] { v = SpeakerVerifierCreate(&config, arena.get()); });
    EXPECT_EQ(v != nullptr, c.created);
    EXPECT_EQ(err, c.message);
    if (v) {
      EXPECT_EQ(v->threshold, c.q8);
    }
  }
}

TEST(SpeakerVerifierTest, IntervalBoundsConvertAndNaNRefuses) {
  Arena arena;
  // The values cover both clamps and an exact one: -1 becomes 0, 1000 becomes 65535, and 0.5
  // becomes 128, which returns as exactly 0.5 in the state.
  ConfidenceIntervalConfig intervals[2] = {{4, -1.0f, 0.5f}, {5, 0.5f, 1000.0f}};
  DeepVerifierConfig config = Config();
  config.num_intervals = 2;
  config.intervals = intervals;
  SpeakerVerifier* v = SpeakerVerifierCreate(&config, arena.get());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->intervals[0].left, 0);
  EXPECT_EQ(v->intervals[0].right, 128);
  EXPECT_EQ(v->intervals[1].right, 65535);
  SpeakerVerifierState* s = SpeakerVerifierStateCreate(v, 8, 1, arena.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->details.intervals[1].label, 5);
  EXPECT_FLOAT_EQ(s->details.intervals[0].right, 0.5f);

  // config still points at this array, so the next creation sees the edit. Interval 0 converts
  // first without trouble, and the single message names the field of interval 1.
  intervals[1].left_boundary_inclusive = NAN;
  EXPECT_EQ(test::CaptureStderr([&] { EXPECT_EQ(SpeakerVerifierCreate(&config, arena.get()), nullptr); }),
            "Invalid left_boundary_inclusive in DeepVerifierConfig.\n");
}

TEST(SpeakerVerifierTest, OnlyTrainedSlotsAreCandidatesAndTiesGoToTheLaterSlot) {
  Fixture f(8);
  // The norm is exact, sqrt(100 + 400 + 400) = 30, so scoring the vector against itself gives 900
  // × 256 / 900 = 256, or 1.0.
  const std::vector<int16_t> v = {10, 20, 0, 20, 0, 0, 0, 0};
  f.Train(1, v);
  f.Score(v);
  EXPECT_EQ(f.state->details.scores[0], 0.0f);
  EXPECT_EQ(f.state->details.scores[1], 1.0f);
  EXPECT_EQ(f.state->details.best_speaker, 1);
  EXPECT_EQ(f.state->details.speaker_detected, 1);

  // Now both slots reach 256, and best_speaker stays 1 because a later equal score replaces an
  // earlier one.
  f.Train(0, v);
  f.Score(v);
  EXPECT_EQ(f.state->details.scores[0], 1.0f);
  EXPECT_EQ(f.state->details.best_speaker, 1);
}

TEST(SpeakerVerifierTest, CosineInQ8) {
  struct Case {
    const char* name;
    std::vector<int16_t> model;
    std::vector<int16_t> probe;
    float score;
    int32_t detected;
  } cases[] = {
      // Norms that are whole numbers: the rounded square roots are exact.
      {"equal", {2, -4, 0, 4, 0, 0, 0, 0}, {2, -4, 0, 4, 0, 0, 0, 0}, 1.0f, 1},
      // Norm 100.7 rounds up to 101 on both sides: 10140 × 256 / 10201 = 254.
      {"equal, rounded norms", {3, -7, 100, 1, 0, 0, 0, 9}, {3, -7, 100, 1, 0, 0, 0, 9},
       254.0f / 256.0f, 1},
      {"orthogonal", {50, 0, 0, 0, 0, 0, 0, 0}, {0, 50, 0, 0, 0, 0, 0, 0}, 0.0f, 0},
      {"opposite", {50, 20, 0, 0, 0, 0, 0, 0}, {-50, -20, 0, 0, 0, 0, 0, 0}, 0.0f, 0},
      {"half", {100, 0, 0, 0, 0, 0, 0, 0}, {100, 100, 100, 100, 0, 0, 0, 0}, 0.5f, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(8, 1);
    // The half case lands exactly on the default threshold: 10000 × 256 / (200 × 100) = 128
    // against 128, so it also shows that the threshold is inclusive.
    f.Train(0, c.model);
    f.Score(c.probe);
    EXPECT_FLOAT_EQ(f.state->details.scores[0], c.score);
    // Holds for the zero scores as well: the only trained slot is named best even when nothing is
    // detected.
    EXPECT_EQ(f.state->details.best_speaker, 0);
    EXPECT_EQ(f.state->details.speaker_detected, c.detected);
  }
}

TEST(SpeakerVerifierTest, TrainingIsARunningMean) {
  Fixture f(8, 1);
  const float expected_confidence[] = {0.5f, 2.0f / 3.0f, 0.75f};
  const int8_t expected_value[] = {30, 45, 60};
  int i = 0;
  for (int16_t v : {30, 60, 90}) {
    // Each round contributes one output, so the vector is v itself and the averaging seen here
    // happens in the slot alone.
    SpeakerVerifierStateReset(f.state);
    f.Accumulate(std::vector<int16_t>(8, v));
    float confidence = -1;
    SpeakerVerifierTrain(f.verifier, f.state, &f.slot_array[0], &confidence);
    EXPECT_FLOAT_EQ(confidence, expected_confidence[i]);
    EXPECT_EQ(f.slot_array[0].activations[3], expected_value[i]);
    ++i;
  }
  EXPECT_EQ(f.slot_array[0].model.train_count, 3);
  EXPECT_EQ(f.slot_array[0].model.magnitude, 170);  // sqrt(8 × 60²) = 169.7, rounded.
}

TEST(SpeakerVerifierTest, DvectorTypes) {
  struct Case {
    int32_t type;
    int8_t expected;
  } cases[] = {{0, 20}, {1, 35}, {2, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Fixture f(8, 1, Config(c.type));
    // The mean is (20 + 35 + 5 + 20) / 4 = 20 and the maximum 35.
    for (int16_t v : {20, 35, 5, 20}) f.Accumulate(std::vector<int16_t>(8, v));
    // The loop ends on 20, which is also the mean, so one more output of 5 makes the last value
    // distinct.
    if (c.type == 2) f.Accumulate(std::vector<int16_t>(8, 5));
    EXPECT_EQ(SpeakerVerifierDvector(c.type, f.state)[7], c.expected);
  }
}

TEST(SpeakerVerifierTest, NoOutputLeavesDetailsResetAndSlotUntouched) {
  Fixture f(8, 1);
  SpeakerVerifierStateReset(f.state);
  SpeakerVerifierScore(f.verifier, f.slot_array.data(), f.state);
  EXPECT_EQ(f.state->details.best_speaker, -1);
  // Starts at a value training cannot return, to show that the confidence is written even without
  // an output.
  float confidence = -1;
  SpeakerVerifierTrain(f.verifier, f.state, &f.slot_array[0], &confidence);
  EXPECT_EQ(confidence, 0.0f);
  EXPECT_EQ(f.slot_array[0].model.train_count, 0);
  EXPECT_EQ(f.slot_array[0].model.magnitude, 1);
}

// 300 outputs of 127 wrapped a 16-bit sum; the mean must stay 127.
TEST(SpeakerVerifierTest, LongExtremeAccumulationKeepsTheExactMean) {
  Fixture f(8, 1);
  for (int i = 0; i < 300; ++i) f.Accumulate(std::vector<int16_t>(8, i % 2 ? 127 : -128));
  // The exact mean is -0.5; truncation toward zero gives 0, where rounding down would give -1.
  EXPECT_EQ(SpeakerVerifierDvector(0, f.state)[0], 0);  // (150 × 127 − 150 × 128) / 300.
  SpeakerVerifierStateReset(f.state);
  for (int i = 0; i < 300; ++i) f.Accumulate(std::vector<int16_t>(8, 127));
  EXPECT_EQ(SpeakerVerifierDvector(0, f.state)[0], 127);
}

// 2048 values of 127: dot × 256 = 2^33 overflowed 32 bits.
TEST(SpeakerVerifierTest, LongVectorsScoreExactly) {
  const int32_t n = 2048;
  Fixture f(n, 1);
  std::vector<int16_t> model(n, 127), probe(n, 127);
  for (int32_t k = 0; k < n / 2; ++k) probe[k] = 0;
  f.Train(0, model);
  f.Score(model);
  // The model norm 5747.4 is rounded to 5747, whose square 33028009 is below the dot product
  // 33032192, so this result depends on the clamp to 256.
  EXPECT_FLOAT_EQ(f.state->details.scores[0], 1.0f);
  f.Score(probe);
  // cos = 1/sqrt(2) = 0.7071 → q = 181.
  EXPECT_FLOAT_EQ(f.state->details.scores[0], 181.0f / 256.0f);
}

}  // namespace
}  // namespace micro
}  // namespace speech
