// The playout eraser with the real echo canceller: the edge cases of its state
// machine, the fixes for long probe blocks, short references and foreign clocks, and
// conservation of the microphone audio over random block sequences.
#include "speech/audio/processor/playout_eraser.h"

#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/test/scoped_log_capture.h"
#include "base/test/test_mock_time_task_runner.h"
#include "gtest/gtest.h"

namespace speech {
namespace audio {
namespace {

// Runs the eraser against a mock tick clock, with synthetic blocks whose capture timestamps are
// derived from that clock. The fixture's helpers wrap one microphone or loopback block at a time
// in a context, process it, and return whatever input the eraser left there. A table of small
// scenarios then pins down thresholds, log messages and counts. Last, random sequences track the
// microphone frames from intake to output, pending or dropped. The clock, shared state and random
// generator live as long as the fixture, so they carry over from one scenario to the next, and
// time is therefore taken relative to the current reading.
constexpr int kRate = 16000;

// The helpers and state are public because the case lambdas reach them through a PlayoutEraserTest
// pointer from inside a derived test class, where protected access through a base pointer does not
// compile.
class PlayoutEraserTest : public testing::Test {

 public:
  // An empty |bands| becomes one full band per reference channel. Calling this again constructs
  // the new eraser before the assignment destroys the old one; counters kept in the eraser
  // restart, while clock, shared state and generator go on.
  void Build(int reference_channels = 1, std::vector<EraserBand> bands = {},
             double threshold = -90.0) {
    if (bands.empty()) bands.assign(reference_channels, EraserBand{});
    eraser_ = std::make_unique<PlayoutEraser>(&snapshots_, &clock_, std::move(bands), threshold);
  }

  int64_t Now() const { return runner_->NowTicks().ToInternalValue(); }
  // Moves the tick clock only and runs no posted tasks. |clock_| reads the same clock, so the
  // eraser sees the new time at its next block.
  void Advance(int64_t us) {
    runner_->AdvanceMockTickClock(base::TimeDelta::FromMicroseconds(us));
  }

  // A PlanarInt32 block; |fill| gives sample f of channel c.
  static std::unique_ptr<AudioBuffer> Make(int channels, int frames, int64_t timestamp,
                                           const std::function<int32_t(int, int)>& fill) {
    auto buffer = AudioBuffer::Create(BufferFormat(SampleFormat::PlanarInt32, channels, kRate),
                                      frames, timestamp);
    for (int c = 0; c < channels; ++c) {
      // Fills one whole channel before the next, so a |fill| with side effects sees the frames of
      // channel 0 in order first.
      for (int f = 0; f < frames; ++f) buffer->channel<int32_t>(c)[f] = fill(f, c);
    }
    return buffer;
  }
  static std::unique_ptr<AudioBuffer> Constant(int channels, int frames, int64_t timestamp,
                                               int32_t value) {
    return Make(channels, frames, timestamp, [value](int, int) { return value; });
  }
  std::unique_ptr<AudioBuffer> Noise(int channels, int frames, int64_t timestamp,
                                     double amplitude = 1e8) {
    // At the default amplitude the int32 limit lies about 21 standard deviations out (2.147e9 /
    // 1e8), so the conversion has ample headroom.
    std::normal_distribution<double> normal(0.0, amplitude);
    return Make(channels, frames, timestamp,
                [&](int, int) { return static_cast<int32_t>(normal(rng_)); });
  }

  // Runs one block; returns the output input (may be null).
  std::unique_ptr<AudioBuffer> Probe(std::unique_ptr<AudioBuffer> probe) {
    ProcessorContext context(std::move(probe), &state_);
    eraser_->Process(&context);
    // The output replaces the input inside the context, and since it is a member of a local, it
    // needs an explicit move to outlive it.
    return std::move(context.input);
  }
  std::unique_ptr<AudioBuffer> Reference(std::unique_ptr<AudioBuffer> reference) {
    ProcessorContext context(nullptr, &state_);
    context.reference = std::move(reference);
    eraser_->Process(&context);
    // Returns the input, not the reference: a loopback block can release microphone audio that was
    // waiting for it.
    return std::move(context.input);
  }

  // Loud reference and probe in 10 ms steps from |start| for |blocks| blocks; the
  // clock follows. Returns the first block at which |until| holds, or -1.
  int Stream(int64_t start, int blocks, int reference_channels = 1,
             const std::function<bool()>& until = nullptr) {
    for (int i = 0; i < blocks; ++i) {
      const int64_t ts = start + i * 10000;
      // The reference goes first so that the probe of the same time span finds its counterpart
      // already taken in.
      Reference(Noise(reference_channels, 160, ts));
      Probe(Noise(1, 160, ts));
      Advance(10000);
      // Checked after the clock has moved on, so the step that made |until| true ran at Now() -
      // 10000.
      if (until && until()) return i;
    }
    return -1;
  }

  // Declaration order matters: the clock is built from the runner, and the eraser, which borrows
  // the clock and the snapshot set, is declared after both and so destroyed before them.
  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_ =
      base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  PipelineClock clock_{runner_->GetMockTickClock()};
  std::set<ProcessorContextSnapshot*> snapshots_;
  PipelineSharedState state_{false};
  std::unique_ptr<PlayoutEraser> eraser_;
  // The fixed seed starts the same sequence for each test, but the cases of one table share it:
  // adding or moving a case changes the noise of those after it.
  std::mt19937 rng_{1234};
};

TEST_F(PlayoutEraserTest, RingBuffer) {
  TimestampedRingBuffer ring(3);
  for (int i = 0; i < 4; ++i) ring.Push(i, 100 + i);  // 0 is overwritten.
  EXPECT_EQ(ring.size(), 3);
  EXPECT_EQ(ring.oldest_timestamp(), 101);
  int32_t out[2];
  // Takes 1 and 2 and leaves only 3, so the drop of 5 below has to stop at the single sample
  // present.
  ring.Pop(2, out);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 2);
  ring.DropOldest(5);
  EXPECT_TRUE(ring.empty());
  // The expected message is a regular expression, hence the escaped parentheses. The ring is empty
  // here, so even one sample is too many.
  EXPECT_DEATH(ring.Pop(1, out), "num_samples <= src->size\\(\\)");
}

TEST_F(PlayoutEraserTest, EdgeCases) {
  struct Case {
    const char* label;
    std::function<void(PlayoutEraserTest*)> run;
  };
  const Case cases[] = {
      {"the first probe is passed on unchanged once 10 ms have accumulated",
       [](PlayoutEraserTest* t) {
         t->Build();
         base::test::ScopedLogCapture log(false);
         // 160 frames last 10 ms, so a block stamped 10 ms ago ends exactly at the clock.
         const int64_t ts = t->Now() - 10000;
         auto out = t->Probe(Constant(1, 160, ts, 12345));
         ASSERT_NE(out, nullptr);
         EXPECT_EQ(out->frame_count(), 160);
         EXPECT_EQ(out->timestamp(), ts);
         EXPECT_EQ(out->channel<int32_t>(0)[159], 12345);
         EXPECT_TRUE(log.Contains("[ALIGN] Initialize playout eraser"));
         EXPECT_EQ(t->snapshots_.size(), 1u);
         EXPECT_EQ((*t->snapshots_.begin())->name(), "eraser_input");
       }},
      {"a lone 5 ms probe gives no input; the next block releases both, stamped at "
       "E - P x 1e6 / rate",
       [](PlayoutEraserTest* t) {
         t->Build();
         const int64_t ts = t->Now() - 15000;
         EXPECT_EQ(t->Probe(Constant(1, 80, ts, 1)), nullptr);
         EXPECT_EQ(t->eraser_->pending_frames(), 80);
         // The second block carries the stamp ts + 5000, but the output also contains the 80 older
         // frames, so its stamp has to be counted back from the end of the newest block.
         auto out = t->Probe(Constant(1, 160, ts + 5000, 2));
         ASSERT_NE(out, nullptr);
         EXPECT_EQ(out->frame_count(), 240);
         // E = ts + 15 ms, P = 240 frames = 15 ms.
         EXPECT_EQ(out->timestamp(), ts);
         EXPECT_EQ(out->channel<int32_t>(0)[79], 1);
         EXPECT_EQ(out->channel<int32_t>(0)[80], 2);
       }},
      {"references before the first probe are dropped, their time kept",
       [](PlayoutEraserTest* t) {
         t->Build();
         base::test::ScopedLogCapture log(false);
         const int64_t ts = t->Now() - 10000;
         EXPECT_EQ(t->Reference(t->Noise(1, 160, ts)), nullptr);
         EXPECT_TRUE(log.Contains("[ALIGN] Discard reference buffer received before we "
                                  "received the first probe buffer"));
         EXPECT_EQ(t->eraser_->first_reference_time_us(), ts);
         t->Reference(t->Noise(1, 160, ts + 10000));
         EXPECT_EQ(t->eraser_->first_reference_time_us(), ts);
       }},
      {"no matching before T + 250 ms", [](PlayoutEraserTest* t) {
         t->Build();
         const int64_t start = t->Now();
         // A probe must come first, otherwise the references below would be discarded. It also
         // makes |start| the first reference time T, from which the hold-off runs.
         t->Probe(t->Noise(1, 160, start - 10000));
         int first_non_passing = -1;
         for (int i = 0; i < 40 && first_non_passing < 0; ++i) {
           t->Reference(t->Noise(1, 160, start + i * 10000));
           t->Probe(t->Noise(1, 160, start + i * 10000));
           t->Advance(10000);
           // Looked at after both calls: the reference brings the eraser to waiting, and the probe
           // of the same turn takes it on to matching.
           if (t->eraser_->state() != PlayoutEraser::PASSING_THROUGH) first_non_passing = i;
         }
         // Turn 25 is the first at T + 250 ms, as 25 x 10 ms = 250 ms; turn 24 is still at 240 ms.
         EXPECT_EQ(first_non_passing, 25);
         EXPECT_EQ(t->eraser_->state(), PlayoutEraser::MATCHING);
       }},
      {"reference drift of 5,000 us is accepted, 5,001 us realigns",
       [](PlayoutEraserTest* t) {
         for (int64_t drift : {5000, 5001, -5000, -5001}) {
           SCOPED_TRACE(drift);
           t->Build();
           const int64_t start = t->Now();
           t->Stream(start, 30);
           ASSERT_EQ(t->eraser_->state(), PlayoutEraser::MATCHING);
           base::test::ScopedLogCapture log(false);
           // Thirty blocks of 10 ms put the next reference due at start + 300 ms, so |drift| is
           // exactly its deviation. The log capture opens after the stream and sees this block
           // alone.
           t->Reference(t->Noise(1, 160, start + 30 * 10000 + drift));
           const bool realigned = std::abs(drift) > 5000;
           EXPECT_EQ(t->eraser_->state() == PlayoutEraser::PASSING_THROUGH, realigned);
           EXPECT_EQ(log.Contains("[ALIGN] Reference buffer timestamp drifted by " +
                                  std::to_string(drift) + " micro seconds. Will realign."),
                     realigned);
         }
       }},
      {"801 ms behind drops blocks until 801 ms are skipped", [](PlayoutEraserTest* t) {
         t->Build();
         base::test::ScopedLogCapture log(false);
         // The delay runs from the block's start stamp: measured from its end, this 10 ms block
         // would be only 791 ms behind.
         EXPECT_EQ(t->Probe(Constant(1, 160, t->Now() - 801000, 1)), nullptr);
         EXPECT_TRUE(log.Contains("[ALIGN] Processing pipeline behind by 801ms. Will realign."));
         EXPECT_EQ(t->eraser_->flush_ms_left(), 801);
         int dropped = 0;
         while (!t->Probe(Constant(1, 160, t->Now() - 10000, 1))) {
           ++dropped;
           t->Advance(10000);
           // Keeps a flush that never finishes from looping forever.
           ASSERT_LT(dropped, 200);
         }
         EXPECT_EQ(dropped, 81);  // 81 blocks of 10 ms cover 801 ms.
         // The late block that triggered the flush is lost too: 1 + 81 blocks. After 80 blocks 1
         // ms is still left to skip, and it costs the whole 81st block.
         EXPECT_EQ(t->eraser_->dropped_frames(), 82 * 160);
       }},
      {"a quiet reference never matches and logs at the first and every 60,000th check",
       [](PlayoutEraserTest* t) {
         t->Build();
         base::test::ScopedLogCapture log(false);
         const int64_t start = t->Now();
         t->Probe(Constant(1, 160, start - 10000, 7));
         const char kQuiet[] = "[ALIGN] Reference or probe sound is too quiet.";
         int checks = 0;
         // Bounded by loudness checks rather than blocks, because not each block leads to a check.
         for (int i = 0; checks <= 60000; ++i) {
           const int64_t ts = start + i * 10000;
           t->Reference(Constant(1, 160, ts, 0));
           // Sampled between the two calls: the probe triggers the loudness check, which puts the
           // state back to passing through before the turn ends.
           const bool waiting = t->eraser_->state() == PlayoutEraser::WAITING_FOR_PROBE_OR_REF;
           t->Probe(Constant(1, 160, ts, 7));
           t->Advance(10000);
           if (waiting) {
             ++checks;
             EXPECT_EQ(t->eraser_->state(), PlayoutEraser::PASSING_THROUGH);
             if (checks == 1 || checks == 60000) {
               EXPECT_EQ(log.CountContaining(kQuiet), 1);
             }
             // The message comes at check 1 and then at check 60001, so the count must still be 1
             // at check 60000.
             if (checks == 60001) {
               EXPECT_EQ(log.CountContaining(kQuiet), 2);
             }
           }
           ASSERT_NE(t->eraser_->state(), PlayoutEraser::MATCHING);
         }
       }},
      {"matching without erasing returns to PASSING_THROUGH at the first step after 4 s",
       [](PlayoutEraserTest* t) {
         t->Build();
         const int64_t start = t->Now();
         t->Stream(start, 26);
         ASSERT_EQ(t->eraser_->state(), PlayoutEraser::MATCHING);
         const int64_t match_start = t->Now() - 10000;  // Entered during the last block.
         base::test::ScopedLogCapture log(false);
         // Probe and reference are independent noise, so there is no echo to find. 500 blocks last
         // 5 s, enough to go past the 4 s limit.
         const int left = t->Stream(start + 26 * 10000, 500, 1, [t] {
           return t->eraser_->state() != PlayoutEraser::MATCHING;
         });
         ASSERT_GE(left, 0);
         EXPECT_TRUE(log.Contains("[ALIGN] Alignment took too long. Will realign."));
         // The step that left ran with the clock more than 4 s after match start.
         const int64_t step_time = t->Now() - 10000;
         EXPECT_GE(step_time - match_start, 4000001);
         // Steps are 10 ms apart, so the elapsed time is a multiple of 10,000 µs. Exactly
         // 4,000,000 is not yet too long, and 4,010,000 is the one multiple these bounds admit.
         EXPECT_LT(step_time - match_start, 4000001 + 10000);
       }},
      {"band cases pick the channel mapping; one channel updates every 0.5 s",
       [](PlayoutEraserTest* t) {
         struct Band {
           int channels;
           std::vector<EraserBand> bands;
           int mapping;
           float update_rate;
         };
         // Mapping 1 is expected as soon as the two bands differ at either edge. The empty list
         // gets two full bands from Build and so counts as equal. A single channel gives 0 even
         // with a narrowed band.
         const Band bands[] = {
             {2, {{0.0f, 0.5f}, {0.0f, 0.5f}}, 0, 1.5f},
             {2, {}, 0, 1.5f},
             {2, {{0.0f, 0.5f}, {0.1f, 0.5f}}, 1, 1.5f},
             {2, {{0.0f, 0.4f}, {0.0f, 0.5f}}, 1, 1.5f},
             {1, {{0.1f, 0.5f}}, 0, 0.5f},
         };
         for (const Band& b : bands) {
           SCOPED_TRACE(testing::Message() << b.channels << " channels, "
                                           << b.bands.size() << " bands");
           t->Build(b.channels, b.bands);
           // 30 blocks go past the 250 ms hold-off, so a canceller exists and the two
           // configuration getters are meaningful.
           t->Stream(t->Now(), 30, b.channels);
           ASSERT_EQ(t->eraser_->state(), PlayoutEraser::MATCHING);
           EXPECT_EQ(t->eraser_->channel_mapping(), b.mapping);
           EXPECT_EQ(t->eraser_->update_rate_sec(), b.update_rate);
         }
       }},
      {"a 120 ms probe block while waiting: no fatal check, audio kept",
       [](PlayoutEraserTest* t) {
         t->Build();
         const int64_t start = t->Now();
         t->Probe(Constant(1, 160, start - 10000, 1));
         // Feeds references only: without a probe no loudness check runs, and the eraser stays
         // waiting.
         for (int i = 0; i < 26; ++i) {
           t->Reference(Constant(1, 160, start + i * 10000, 0));
           t->Advance(10000);
         }
         // Quiet references after the hold-off: the eraser waits with a probe ring to fill.
         ASSERT_EQ(t->eraser_->state(), PlayoutEraser::WAITING_FOR_PROBE_OR_REF);
         // Both counts start with the 10 ms block above, whose output was not looked at but which
         // is passed on at once.
         int64_t in = 160, out = 160;
         for (int i = 0; i < 5; ++i) {
           // 1920 frames are 120 ms, more than twice the 50 ms limit of a piece, so one call has
           // to go through several pieces.
           auto block = Constant(1, 1920, t->Now() - 120000, 3);
           in += 1920;
           auto output = t->Probe(std::move(block));
           if (output) out += output->frame_count();
           t->Advance(120000);
         }
         // Dropped frames are left out of the sum on purpose: a single lost frame makes this fail.
         EXPECT_EQ(out + t->eraser_->pending_frames(), in);
       }},
      {"a mono reference with two channels configured is dropped, audio kept",
       [](PlayoutEraserTest* t) {
         t->Build(2);
         base::test::ScopedLogCapture log(false);
         const int64_t start = t->Now();
         int64_t out = 0;
         // 40 blocks last 400 ms, well past the hold-off, so staying in PASSING_THROUGH is due to
         // the channel mismatch and not to the wait.
         for (int i = 0; i < 40; ++i) {
           t->Reference(t->Noise(1, 160, start + i * 10000));
           auto output = t->Probe(t->Noise(1, 160, start + i * 10000));
           if (output) out += output->frame_count();
           t->Advance(10000);
           EXPECT_EQ(t->eraser_->state(), PlayoutEraser::PASSING_THROUGH);
         }
         EXPECT_EQ(out, 40 * 160);
         EXPECT_EQ(log.CountContaining("[ALIGN] reference buffer has 1 channel(s), 2 configured"),
                   1);
       }},
      {"a probe stamped an hour behind is taken as unstamped, audio kept",
       [](PlayoutEraserTest* t) {
         // Two hours of uptime keep a stamp from an hour ago above zero.
         t->Advance(int64_t{2} * 3600 * 1000000);
         t->Build();
         base::test::ScopedLogCapture log(false);
         int64_t out = 0;
         for (int i = 0; i < 10; ++i) {
           auto output =
               t->Probe(Constant(1, 160, t->Now() - int64_t{3600} * 1000000, 5));
           ASSERT_NE(output, nullptr);
           EXPECT_EQ(output->timestamp(), kUnsetTimestamp);
           out += output->frame_count();
           t->Advance(10000);
         }
         EXPECT_EQ(out, 1600);
         EXPECT_EQ(t->eraser_->flush_ms_left(), 0);
         EXPECT_EQ(t->eraser_->dropped_frames(), 0);
         EXPECT_EQ(log.CountContaining("ms behind the pipeline clock, taken as unstamped"), 1);
         // Within the bound, the usual behind-check holds.
         EXPECT_EQ(t->Probe(Constant(1, 160, t->Now() - 59 * 1000000, 5)), nullptr);
         EXPECT_GT(t->eraser_->flush_ms_left(), 58000);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A failed ASSERT inside a case returns from its lambda only, so the remaining cases still
    // run.
    c.run(this);
    eraser_.reset();
    // The set holds raw pointers to snapshots owned by the eraser. Emptying it leaves no stale
    // entry for the next case.
    snapshots_.clear();
  }
}

// Random block sequences: nothing aborts, and the microphone audio is conserved.
TEST_F(PlayoutEraserTest, ConservationOverRandomSequences) {
  // Summed over all seeds and checked at the end, so that the test cannot pass on sequences that
  // merely pass audio through.
  int matching_steps = 0;
  int64_t dropped = 0;
  for (int seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const int reference_channels = 1 + seed % 2;
    Build(reference_channels);
    const int64_t origin = Now();
    int64_t probe_pos = 0;       // Frames of the probe stream so far.
    int64_t reference_pos = 0;   // Frames of the reference stream so far.
    // Stays in effect once raised, and each increase of 6000 exceeds the 5000 µs of drift the
    // eraser accepts.
    int64_t reference_skew = 0;  // µs added to reference stamps (drift).
    int64_t input = 0, output = 0;
    bool loud = true;
    // Capture times of frames taken in and not yet handed on, while known.
    std::deque<int64_t> model;
    // Cleared when frames are dropped, since the test cannot tell which ones went. Only the
    // timestamp check pauses; the frame counts go on.
    bool model_known = true;
    std::normal_distribution<double> normal(0.0, 1.0);
    // Starts with one element so that the lookup in the probe has something to read before any
    // reference was made.
    std::vector<double> far(1);  // Reference history for the echo in the probe.
    bool jump_after_next_probe = false;

    auto stamp = [&](int64_t pos) { return origin + pos * 1000000 / kRate; };
    // Microphone audio may come out of any call, loopback blocks included.
    auto take = [&](std::unique_ptr<AudioBuffer> out, int step) {
      if (!out) return;
      // Counted before the model is consulted, because conservation must hold even while the
      // capture times are unknown.
      output += out->frame_count();
      if (!model_known) return;
      ASSERT_GE(model.size(), static_cast<size_t>(out->frame_count()));
      if (out->timestamp() != kUnsetTimestamp) {
        // The formula works in whole microseconds: a frame lasts 62.5 µs.
        EXPECT_NEAR(out->timestamp(), model.front(), 1) << "step " << step;
      }
      // Unstamped output also uses up its entries, otherwise the later stamps would be compared
      // with the wrong frames.
      model.erase(model.begin(), model.begin() + out->frame_count());
    };
    for (int step = 0; step < 2000; ++step) {
      // Values 0 to 6 are the rare events, 3.5 % of the steps; the rest become an audio block.
      int kind = std::uniform_int_distribution<int>(0, 199)(rng);
      // Random sizes, but the two streams stay within 100 ms of each other.
      if (kind >= 7) kind = reference_pos <= probe_pos + 1600 ? 7 : 50;
      if (kind < 2) {
        eraser_->Realign();
      } else if (kind < 5) {
        loud = !loud;
      } else if (kind < 6) {
        reference_skew += 6000;  // Drift.
      } else if (kind < 7) {
        // The pipeline falls behind; capture goes on at the clock's pace.
        Advance(900000);
        jump_after_next_probe = true;
      } else if (kind < 50) {
        const int frames = std::uniform_int_distribution<int>(16, 1920)(rng);
        const bool unstamped = std::uniform_int_distribution<int>(0, 49)(rng) == 0;
        const double amplitude = loud ? 2e8 : 0.0;
        auto block = Make(reference_channels, frames,
                          unstamped ? kUnsetTimestamp : stamp(reference_pos) + reference_skew,
                          [&](int f, int c) {
                            const double x = amplitude * normal(rng);
                            if (c == 0) far.push_back(x);
                            return static_cast<int32_t>(x);
                          });
        reference_pos += frames;
        take(Reference(std::move(block)), step);
      } else {
        const int frames = std::uniform_int_distribution<int>(16, 1920)(rng);
        const bool unstamped = std::uniform_int_distribution<int>(0, 49)(rng) == 0;
        const int64_t ts = stamp(probe_pos);
        auto block = Make(1, frames, unstamped ? kUnsetTimestamp : ts, [&](int f, int) {
          const size_t back = far.size() > 90 ? far.size() - 90 : 0;
          return static_cast<int32_t>(0.5 * far[back] + 1e6 * normal(rng));
        });
        probe_pos += frames;
        // A block cannot arrive before its last frame was captured, so the clock is moved up to
        // the block's end if it lags, and never back.
        if (Now() < ts + frames * 1000000 / kRate) {
          Advance(ts + frames * 1000000 / kRate - Now());
        }
        input += frames;
        const int64_t dropped_before = eraser_->dropped_frames();
        auto out = Probe(std::move(block));
        // Must come before the model is extended: the times of a block that caused a drop are not
        // added.
        if (eraser_->dropped_frames() != dropped_before) model_known = false;
        if (model_known) {
          // Added before the output is taken, as that output may already contain frames of this
          // very block.
          for (int f = 0; f < frames; ++f) model.push_back(ts + f * 1000000 / kRate);
        }
        take(std::move(out), step);
        // With nothing pending, the true list of waiting frames is empty whatever was dropped, so
        // the model can start afresh.
        if (eraser_->pending_frames() == 0) {
          model.clear();
          model_known = true;
        }
        if (jump_after_next_probe) {
          jump_after_next_probe = false;
          // The capture time that went by without blocks, in frames: 900 ms give 14,400. Moving
          // both positions by it keeps their distance, and the skipped frames never count as
          // input.
          const int64_t gap = (Now() - stamp(probe_pos)) * kRate / 1000000;
          if (gap > 0) {
            probe_pos += gap;
            reference_pos += gap;
            // Frames from before the gap are still waiting, while output stamps are counted back
            // from the newest block's end, so the two would disagree across the gap.
            if (eraser_->pending_frames() != 0) model_known = false;
          }
        }
      }
      if (eraser_->state() == PlayoutEraser::MATCHING) ++matching_steps;
      // Bounds the history; the 1000 samples kept are well above the 90 the probe looks back.
      if (far.size() > 20000) far.erase(far.begin(), far.end() - 1000);
      // The invariant of the whole test: each microphone frame taken in was handed on, is pending
      // or was counted as dropped. Asserting it at each step names the first one that breaks it.
      ASSERT_EQ(output + eraser_->pending_frames() + eraser_->dropped_frames(), input)
          << "step " << step;
    }
    // Everything still pending must be real audio: after a realign it all waits in
    // the output.
    dropped += eraser_->dropped_frames();
    eraser_->Realign();
    EXPECT_EQ(eraser_->pending_frames(), eraser_->output_frames());
  }
  // The sequences did reach the canceller and the documented drops.
  EXPECT_GT(matching_steps, 50);
  EXPECT_GT(dropped, 0);
}

}  // namespace
}  // namespace audio
}  // namespace speech
