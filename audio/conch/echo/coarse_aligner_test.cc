/*
 * Runs a CoarseAligner at 16 kHz through tables of reference and probe chunks, with and without
 * timestamps, and compares the returned actions with the expected ones. RunStep makes one call and
 * carries out the requested flushes at once, because the aligner stops the program if a flush it
 * asked for is still outstanding when more audio comes. A second test reads the trackers directly
 * and then breaks the call rules to reach those checks.
 */
#include "audio/conch/echo/coarse_aligner.h"

#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace lumo_audio_conch {
namespace {

using Action = CoarseAligner::Action;

// One call to the coarse aligner; the probe's flush actions are carried out the way the
// echo canceller does, and the actions are written as short names.
struct Step {
  char stream;  // 'R' reference, 'P' probe.
  int n;
  std::optional<int64_t> ts;
  EraserState eraser;
  const char* expected;  // Probe steps: the actions; "" for none.
};

// A reference step gives an empty text, since AddReference returns no actions; its row must
// therefore expect an empty string.
std::string RunStep(CoarseAligner* aligner, const Step& step, bool* out_of_sync) {
  *out_of_sync = false;
  if (step.stream == 'R') {
    aligner->AddReference(step.n, step.ts, step.eraser);
    return "";
  }
  std::string text;
  for (Action a : aligner->AddProbe(step.n, step.ts, step.eraser, out_of_sync)) {
    // Indexed by the enum's numeric value, so the names must stay in the order of Action: 0 is FP
    // and 5 is SKIP.
    static const char* const kNames[] = {"FP", "FR", "FE", "RA", "RL", "SKIP"};
    if (!text.empty()) text += " ";
    text += kNames[a];
    if (a == CoarseAligner::kFlushProbe) {
      // The count is read from the tracker when the action comes up, and the notification settles
      // it before the next step.
      aligner->NotifyProbeFlushed(aligner->probe_tracker().num_samples_to_flush);
    } else if (a == CoarseAligner::kFlushReference) {
      aligner->NotifyReferenceFlushed(aligner->reference_tracker().num_samples_to_flush);
    }
  }
  // An out-of-sync call returns no actions, which would look like an ordinary quiet step without
  // this marker.
  return *out_of_sync ? "OUT_OF_SYNC" : text;
}

// One second in microseconds. At 16 kHz 160 samples last 10000 us, so chunks of 160 that are 10000
// apart join without a gap.
constexpr int64_t T = 1000000;
constexpr EraserState kAligning = EraserState::kAligning;
constexpr EraserState kErasing = EraserState::kErasing;

// The first case shows that lateness is measured from the anchor, not from the chunk before. The
// probe at T + 13000 is 3000 us behind its due time and passes; the one at T + 23001 starts just 1
// us after that chunk's end, yet is 3001 us past the due T + 20000 and counts as a gap.
TEST(CoarseAlignerTest, CallTables) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"3000 us late is continuous, 3001 us a gap",
       {{'R', 160, T, kAligning, ""},
        {'P', 160, T, kAligning, "SKIP"},
        {'R', 160, T + 10000, kAligning, ""},
        {'P', 160, T + 13000, kAligning, ""},
        {'R', 160, T + 20000, kAligning, ""},
        {'P', 160, T + 23001, kAligning, "FR RA FP SKIP"},
        {'R', 160, T + 30000, kAligning, ""},
        {'P', 160, T + 33001, kAligning, ""}}},
      {"probe 50 ms after the reference flushes 800 reference samples",
       {{'R', 1600, T, kAligning, ""},
        {'P', 160, T + 50000, kAligning, "FR SKIP"},
        {'R', 160, T + 100000, kAligning, ""},
        {'P', 160, T + 60000, kAligning, ""}}},
      {"untimestamped probe before any timestamped one",
       {{'P', 160, std::nullopt, kAligning, "FP SKIP"},
        {'R', 320, std::nullopt, kAligning, ""},
        {'P', 160, std::nullopt, kAligning, "FR FP SKIP"},
        {'R', 160, T, kAligning, ""},
        {'P', 160, T, kAligning, "SKIP"},
        {'P', 160, std::nullopt, kAligning, ""}}},
      {"probe waits for a reference",
       {{'P', 160, T, kAligning, "SKIP"},
        {'P', 160, T + 10000, kAligning, "SKIP"},
        {'R', 160, T + 10000, kAligning, ""},
        {'P', 160, T + 20000, kAligning, "FP SKIP"},
        {'P', 160, T + 30000, kAligning, ""}}},
      {"gap while erasing",
       {{'R', 160, T, kErasing, ""},
        {'P', 160, T, kAligning, "SKIP"},
        {'R', 160, T + 10000, kErasing, ""},
        {'P', 160, T + 10000, kErasing, ""},
        {'R', 160, T + 40000, kErasing, ""},
        {'P', 160, T + 40000, kErasing, "FR FE FP RL SKIP"}}},
      {"a reference gap past the probe while erasing leaves the streams unaligned",
       {{'R', 160, 0, kAligning, ""},
        {'P', 160, 0, kAligning, "SKIP"},
        {'R', 160, 100000, kErasing, ""},
        {'P', 160, 10000, kErasing, "FR FE FP RL SKIP"},
        {'P', 160, 110000, kErasing, "OUT_OF_SYNC"}}},
      {"zero-sample calls do nothing",
       {{'R', 0, T, kAligning, ""}, {'P', 0, T, kAligning, ""}, {'P', 160, T, kAligning, "SKIP"}}},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh aligner, but its steps share it, so a changed row can alter what the
    // later rows should expect.
    CoarseAligner aligner(16000);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      bool out_of_sync;
      EXPECT_EQ(RunStep(&aligner, c.steps[i], &out_of_sync), c.steps[i].expected)
          << c.name << ", step " << i;
    }
  }
}

TEST(CoarseAlignerTest, TrackersAndFlushes) {
  CoarseAligner aligner(16000);
  aligner.AddReference(1600, T, kAligning);
  bool out_of_sync;
  // The probe starts 50 ms into the 100 ms of reference, and 50 ms at 16 samples per ms is 800.
  // The actions are not carried out here, so the tracker still shows the samples marked for
  // flushing.
  ASSERT_EQ(aligner.AddProbe(160, T + 50000, kAligning, &out_of_sync),
            (std::vector<Action>{CoarseAligner::kFlushReference, CoarseAligner::kSkipProcessing}));
  EXPECT_EQ(aligner.reference_tracker().num_samples_to_flush, 800);
  EXPECT_EQ(aligner.reference_tracker().current_block.num_samples, 800);
  EXPECT_EQ(aligner.reference_tracker().current_block.timestamp, T + 50000);
  EXPECT_EQ(aligner.state(), CoarseAligner::State::kInSync);
  // Flushing 160 more than marked takes them from the block and advances its time.
  aligner.NotifyReferenceFlushed(960);
  EXPECT_EQ(aligner.reference_tracker().num_samples_to_flush, 0);
  // Of the 960 samples, 800 settle the mark and 160 come off the block: 800 - 160 = 640, and 160
  // samples move its time on by 10000 us.
  EXPECT_EQ(aligner.reference_tracker().current_block.num_samples, 640);
  EXPECT_EQ(aligner.reference_tracker().current_block.timestamp, T + 60000);
  // Nothing is marked any more and 640 samples remain, so 641 is one too many.
  EXPECT_DEATH(aligner.NotifyReferenceFlushed(641), "num_flushed_samples_per_channel");
  // An expectation left unmet is a caller error.
  CoarseAligner pending(16000);
  pending.AddReference(320, std::nullopt, kAligning);
  // The returned flushes are dropped, so the reference flush is still owed when the next call
  // arrives.
  pending.AddProbe(160, std::nullopt, kAligning, &out_of_sync);
  EXPECT_DEATH(pending.AddReference(160, T, kAligning), "reference needs flushing");
  EXPECT_DEATH(CoarseAligner(0), "sample_rate_hz_ > 0");
}

}  // namespace
}  // namespace lumo_audio_conch
