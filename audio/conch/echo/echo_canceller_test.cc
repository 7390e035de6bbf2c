/*
 * Exercises the canceller's call contract with seeded noise and constant signals instead of
 * speech. Most probes are built as a delayed, attenuated copy of the reference, so the correct lag
 * and the expected output are known in advance. Each step feeds the reference first and then the
 * probe, and copies what either call released before making the next one, since the output
 * pointers are reused. The central rule under test is conservation: after a final switch to
 * pass-through, as many samples have come out as probe samples went in, whatever the state changes
 * in between.
 */
#include "audio/conch/echo/echo_canceller.h"

#include <cmath>
#include <random>
#include <vector>

#include "base/logging.h"
#include "gtest/gtest.h"

namespace lumo_audio_conch {
namespace {

// The audio front-end's configuration.
EchoCancellerConfig FrontEndConfig(int references, int probes) {
  EchoCancellerConfig config(references, probes);
  config.order = 4;
  config.forgetting_factor = 0.995f;
  config.update_rate_sec = references == 1 ? 0.5f : 1.5f;
  // With the default frame of 0.128 s, or 2048 samples at 16 kHz, this gives a hop of 512 samples,
  // the step that the alignment test checks.
  config.hop_factor = 4;
  // The list starts out as {0}, so without the clear a single probe would be offered to the
  // aligner twice.
  config.probe_channels_to_align.clear();
  for (int c = 0; c < probes; ++c) config.probe_channels_to_align.push_back(c);
  return config;
}

// At 16 kHz the 500 ms capacities are 8000 samples each, the figure that the overflow tests below
// count against.
std::unique_ptr<EchoCanceller> Make(const EchoCancellerConfig& config, int ref_ms = 500) {
  return std::make_unique<EchoCanceller>(16000, ref_ms, 500, 10, 0.2f, config);
}

// The same seed gives the same samples with a given standard library, so failures can be repeated.
// The default amplitude is one eighth of full scale.
std::vector<int32_t> Noise(int n, unsigned seed, int32_t amplitude = 1 << 28) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int32_t> v(-amplitude, amplitude);
  std::vector<int32_t> out(n);
  for (int32_t& x : out) x = v(rng);
  return out;
}

// Feeds equal chunks of one reference and one probe channel and collects the output.
struct Runner {
  // Not owned, so the canceller has to outlive the runner.
  EchoCanceller* ec;
  std::vector<int32_t> output;
  int Reference(const int32_t* ref, int n) {
    const int out = ec->AddReference({ref}, n);
    Collect(out);
    return out;
  }
  int Probe(const int32_t* probe, int n) {
    const int out = ec->ProcessProbeSamples({probe}, n);
    Collect(out);
    return out;
  }
  // Has to run before the next call on the canceller, which may overwrite the samples behind
  // erased_channels().
  void Collect(int n) {
    output.insert(output.end(), ec->erased_channels()[0], ec->erased_channels()[0] + n);
  }
};

TEST(EchoCancellerTest, StartsPassingThroughWithFinitePowerFigures) {
  auto ec = Make(FrontEndConfig(1, 1));
  EXPECT_EQ(ec->state(), EraserState::kPassingThrough);
  EXPECT_EQ(ec->max_ref_capacity(), 8000);
  EXPECT_EQ(ec->max_probe_capacity(), 8000);
  // 10 * log10(2^62) is 186.6386, so this value corresponds to a power of 0.01. A true zero would
  // give minus infinity.
  EXPECT_NEAR(ec->GetProbePowerDb(), -206.6386f, 1e-3);
  EXPECT_EQ(ec->GetSuppressionLevelDb(), 0.0f);
  EXPECT_EQ(ec->SwitchToPassingThrough(), 0);
  // Zero-sample calls change nothing.
  std::vector<int32_t> x(160, 5);
  EXPECT_EQ(ec->AddReference({x.data()}, 0), 0);
  EXPECT_EQ(ec->ProcessProbeSamples({x.data()}, 0), 0);
  EXPECT_EQ(ec->state(), EraserState::kPassingThrough);
  // A probe before any reference passes straight through.
  EXPECT_EQ(ec->ProcessProbeSamples({x.data()}, 160), 160);
  EXPECT_EQ(ec->erased_channels()[0][159], 5);
  // One sample above the capacity of 8000. The death test runs the statement in a child process,
  // so the canceller here is unaffected.
  EXPECT_DEATH(ec->ProcessProbeSamples({x.data()}, 8001), "samples_per_channel <= max_probe_capacity_");
}

TEST(EchoCancellerTest, LargeReferenceCapacityStartsAtTenSecondsAndDoubles) {
  auto ec = Make(FrontEndConfig(1, 1), 30000);
  EXPECT_EQ(ec->max_ref_capacity(), 480000);
  EXPECT_EQ(ec->reference_capacity(), 160000);
  std::vector<int32_t> x(200000, 1);
  ec->AddReference({x.data()}, 100000);
  EXPECT_EQ(ec->reference_capacity(), 160000);
  // The total of 200000 no longer fits in 160000, so the capacity doubles to 320000.
  ec->AddReference({x.data()}, 100000);
  EXPECT_EQ(ec->reference_capacity(), 320000);
  // Now 400000 samples are needed. Doubling again would give 640000, but the maximum of 480000
  // caps it.
  ec->AddReference({x.data()}, 200000);
  EXPECT_EQ(ec->reference_capacity(), 480000);
}

TEST(EchoCancellerTest, AlignsAndPassesTheLagUnerased) {
  const int lag = 100;
  auto ec = Make(FrontEndConfig(1, 1));
  Runner run{ec.get(), {}};
  const int total = 16000 * 2;
  std::vector<int32_t> ref = Noise(total, 1);
  std::vector<int32_t> probe(total, 0);
  for (int i = lag; i < total; ++i) probe[i] = ref[i - lag] / 4;
  int aligned_at = -1;
  for (int i = 0; i < total; i += 160) {
    run.Reference(ref.data() + i, 160);
    // The first reference already ends pass-through, so from here on the state is either aligning
    // or erasing.
    EXPECT_EQ(ec->state(), ec->alignment_result().aligned ? EraserState::kErasing
                                                          : EraserState::kAligning);
    // Taken after the reference call, so it counts everything released before the probe call that
    // completes the alignment.
    const size_t before = run.output.size();
    const int out = run.Probe(probe.data() + i, 160);

    if (ec->state() == EraserState::kErasing && aligned_at < 0) {
      aligned_at = i + 160;
      EXPECT_EQ(before, 0u) << "no output while aligning";
      // The first |lag| samples go out unerased, then whole hops of erased audio.
      ASSERT_GE(out, lag);
      EXPECT_EQ((out - lag) % 512, 0);
      for (int j = 0; j < lag; ++j) ASSERT_EQ(run.output[j], probe[j]);
    }
  }
  ASSERT_GT(aligned_at, 0);
  // aligned_at counts the probe samples fed so far. It moves in chunks of 160, so the earliest
  // value that passes is 5440.
  EXPECT_GE(aligned_at, 4800 + 512);
  EXPECT_TRUE(ec->alignment_result().aligned);
  EXPECT_EQ(ec->alignment_result().lag_samples, lag);
  EXPECT_GT(ec->alignment_result().confidence, 0.9f);
  EXPECT_EQ(ec->alignment_result().probe_channel, 0);
  EXPECT_TRUE(std::isfinite(ec->GetSuppressionLevelDb()));
  EXPECT_GT(ec->GetSuppressionLevelDb(), 10.0f);
}

TEST(EchoCancellerTest, ProbeBufferFillsWhileAligning) {
  auto ec = Make(FrontEndConfig(1, 1));
  Runner run{ec.get(), {}};
  // Constant signals never align; the probe leaves only when its buffer runs full.
  std::vector<int32_t> flat(8000, 77);
  int in = 0;
  // 60 chunks make 9600 samples. The buffer of 8000 is exactly full after chunk 50, and chunk 51
  // is the first that has to push samples out.
  for (int i = 0; i < 60; ++i) {
    run.Reference(flat.data(), 160);
    run.Probe(flat.data(), 160);
    in += 160;
    if (in <= 8000) {
      EXPECT_TRUE(run.output.empty()) << in;
    }
  }
  EXPECT_EQ(ec->state(), EraserState::kAligning);
  EXPECT_FALSE(run.output.empty());
  // The drained samples are only counted, not collected, so run.output keeps its size and the
  // order in which the two operands are evaluated does not matter.
  EXPECT_EQ(run.output.size() + ec->SwitchToPassingThrough(), static_cast<size_t>(in));
}

TEST(EchoCancellerTest, ReferenceOverflowWhileErasingDrainsAndRealigns) {
  auto ec = Make(FrontEndConfig(1, 1));
  Runner run{ec.get(), {}};
  const int total = 16000;
  std::vector<int32_t> ref = Noise(total + 8000, 2);
  std::vector<int32_t> probe(total, 0);
  for (int i = 50; i < total; ++i) probe[i] = ref[i - 50] / 2;
  int in = 0;
  for (int i = 0; i < total; i += 160) {
    run.Reference(ref.data() + i, 160);
    run.Probe(probe.data() + i, 160);
    in += 160;
  }
  ASSERT_EQ(ec->state(), EraserState::kErasing);
  const size_t held = in - run.output.size();
  // Without samples held back, the drain checked below would have nothing to prove.
  EXPECT_GT(held, 0u);
  // References with no probe pile up until one no longer fits.
  for (int i = 0; i < 49; ++i) EXPECT_EQ(run.Reference(ref.data() + i * 160, 160), 0);
  const int drained = run.Reference(ref.data(), 400);
  EXPECT_EQ(static_cast<size_t>(drained), held);
  // The overflowing reference is not refused: the held probe is flushed and the search for an
  // alignment starts again.
  EXPECT_EQ(ec->state(), EraserState::kAligning);
  EXPECT_EQ(run.output.size(), static_cast<size_t>(in));
}

TEST(EchoCancellerTest, SwitchToPassingThroughDrainsEverything) {
  auto ec = Make(FrontEndConfig(1, 1));
  std::vector<int32_t> x = Noise(1600, 3);
  ec->AddReference({x.data()}, 1600);
  // 1600 samples are too few to align, so the probe stays buffered. It is identical to the
  // reference, so any erasing would show in the comparison below.
  EXPECT_EQ(ec->ProcessProbeSamples({x.data()}, 1600), 0);
  EXPECT_EQ(ec->SwitchToPassingThrough(), 1600);
  for (int i = 0; i < 1600; ++i) ASSERT_EQ(ec->erased_channels()[0][i], x[i]);
  EXPECT_EQ(ec->state(), EraserState::kPassingThrough);
}

// Random call sequences never abort, and every probe sample comes out exactly once:
// pass-through stretches are bit-exact, and near-end impulses keep their positions.
TEST(EchoCancellerTest, ConservationUnderRandomCalls) {
  for (unsigned seed = 1; seed <= 8; ++seed) {
    // Even seeds run with the coarse aligner and with timestamps, odd seeds without either.
    const bool coarse = seed % 2 == 0;
    EchoCancellerConfig config = FrontEndConfig(1, 1);
    config.use_coarse_aligner = coarse;
    auto ec = Make(config);
    std::mt19937 rng(seed);
    const int total = 16000 * 6;
    std::vector<int32_t> ref = Noise(total, seed + 100, 1 << 26);
    std::vector<int32_t> probe(total, 0);
    const int lag = 40 + seed * 20;
    for (int i = lag; i < total; ++i) probe[i] = ref[i - lag] / 4;
    std::vector<int> markers;
    // The spacing is no multiple of the chunk or hop size, so the impulses land at varying
    // positions within a hop. At 2^30 they stand far above the echo, which peaks at 2^24.
    for (int i = 3000; i < total; i += 3797) {
      probe[i] = 1 << 30;
      markers.push_back(i);
    }
    std::vector<int32_t> output;
    auto collect = [&](int n) {
      output.insert(output.end(), ec->erased_channels()[0], ec->erased_channels()[0] + n);
    };
    int64_t ts = 5000000;
    int pos = 0;
    while (pos < total) {
      std::uniform_int_distribution<int> pick(0, 99);
      const int kind = pick(rng);
      int n;
      if (kind < 5) {
        n = 0;
      } else if (kind < 8) {
        // 8000 is exactly the buffer capacity, the largest chunk a call accepts.
        n = std::min(8000, total - pos);
      } else {
        n = std::min(std::uniform_int_distribution<int>(1, 1200)(rng), total - pos);
      }
      std::optional<int64_t> stamp;
      if (coarse && pick(rng) >= 10) stamp = ts;
      // The stamp for this round is already taken, so the jump of 20 ms first shows in the next
      // round.
      if (coarse && pick(rng) < 3) ts += 20000;  // A gap.
      collect(ec->AddReference({ref.data() + pos}, n, stamp));
      collect(ec->ProcessProbeSamples({probe.data() + pos}, n, stamp));
      // One sample lasts 62.5 µs. The product needs 64 bits, since 8000 samples already give
      // 8000000000.
      ts += static_cast<int64_t>(n) * 1000000 / 16000;
      pos += n;
      // Restarts the canceller at arbitrary points, so that alignment also has to begin in the
      // middle of the stream.
      if (pick(rng) < 2) collect(ec->SwitchToPassingThrough());
      ASSERT_TRUE(std::isfinite(ec->GetProbePowerDb()));
      ASSERT_TRUE(std::isfinite(ec->GetSuppressionLevelDb()));
    }
    collect(ec->SwitchToPassingThrough());
    // Fatal on a mismatch, because the marker loop indexes the output by probe position.
    ASSERT_EQ(output.size(), probe.size()) << "seed " << seed;
    for (int m : markers) {
      // The impulse stays the loudest sample of its neighbourhood.
      int best = m - 20;
      for (int i = m - 20; i <= m + 20; ++i) {
        // Widening first keeps the absolute value of INT32_MIN representable.
        if (std::abs(static_cast<int64_t>(output[i])) > std::abs(static_cast<int64_t>(output[best]))) best = i;
      }
      EXPECT_EQ(best, m) << "seed " << seed;
    }
  }
}

// After alignment the reference falls silent while the near end keeps talking: the
// output keeps the near end within 1 dB for every eraser kind and solver, so no NaN
// turned into lost signal.
TEST(EchoCancellerTest, SilentReferenceKeepsNearEnd) {
  struct Case {
    const char* name;
    int references;
    bool lpc, complex;
    int solver;
  } cases[] = {
      {"complex lpc", 1, true, true, 0},     {"magnitude lpc", 1, true, false, 0},
      {"frame eraser", 1, false, false, 0},  {"stereo solver 0", 2, true, true, 0},
      {"stereo solver 1", 2, true, true, 1}, {"stereo solver 2", 2, true, true, 2},
      {"stereo solver 3", 2, true, true, 3}, {"stereo magnitude 3", 2, true, false, 3},
  };
  for (const Case& c : cases) {
    EchoCancellerConfig config = FrontEndConfig(c.references, 1);
    config.lpc_eraser = c.lpc;
    config.complex_eraser = c.complex;
    config.solver_type = c.solver;
    config.regularization = 0.0f;
    // Two references would otherwise default to sum and difference. This keeps the two independent
    // noises in separate channels.
    config.channel_mapping = EchoCancellerConfig::IDENTITY;
    auto ec = Make(config);
    const int total = 16000 * 4;
    std::vector<int32_t> ref0 = Noise(total, 7, 1 << 27);
    std::vector<int32_t> ref1 = Noise(total, 8, 1 << 27);
    std::vector<int32_t> near = Noise(total, 9, 1 << 22);
    const int silent_from = 16000 * 2;
    std::vector<int32_t> probe(total);
    for (int i = 0; i < total; ++i) {
      if (i >= silent_from) ref0[i] = ref1[i] = 0;
      // With a single reference, ref1 still sounds in the probe as echo the canceller is never
      // given. Both echoes end 64 samples after silent_from.
      const int64_t echo = i >= 64 ? (static_cast<int64_t>(ref0[i - 64]) + ref1[i - 64]) / 3 : 0;
      probe[i] = static_cast<int32_t>(echo + near[i]);
    }
    std::vector<int32_t> output;
    for (int i = 0; i < total; i += 160) {
      std::vector<const int32_t*> refs = {ref0.data() + i};
      if (c.references == 2) refs.push_back(ref1.data() + i);
      int n = ec->AddReference(refs, 160);
      output.insert(output.end(), ec->erased_channels()[0], ec->erased_channels()[0] + n);
      n = ec->ProcessProbeSamples({probe.data() + i}, 160);
      output.insert(output.end(), ec->erased_channels()[0], ec->erased_channels()[0] + n);
      ASSERT_TRUE(std::isfinite(ec->GetProbePowerDb())) << c.name;
      ASSERT_TRUE(std::isfinite(ec->GetSuppressionLevelDb())) << c.name;
    }
    // A canceller still passing the probe through would keep the near end trivially, so the level
    // check only counts while erasing.
    ASSERT_EQ(ec->state(), EraserState::kErasing) << c.name;
    // Compare the last second of output with the near end it should carry.
    double out_power = 0, near_power = 0;
    const size_t end = output.size();
    // Makes the compared last second begin more than 2048 samples, one frame, after the reference
    // fell silent.
    ASSERT_GT(end, static_cast<size_t>(silent_from + 16000 + 2048));
    for (size_t i = end - 16000; i < end; ++i) {
      out_power += static_cast<double>(output[i]) * output[i];
      near_power += static_cast<double>(near[i]) * near[i];
    }
    // A tolerance of 1 dB allows power ratios from about 0.79 to 1.26.
    EXPECT_NEAR(10 * std::log10(out_power / near_power), 0.0, 1.0) << c.name;
  }
}

TEST(EchoCancellerTest, FullScaleAndDcKeepPowerFiguresFinite) {
  // The square of INT32_MIN is 2^62, the 0 dB point of the power figures.
  for (int32_t value : {INT32_MAX, INT32_MIN, 1 << 20}) {
    auto ec = Make(FrontEndConfig(1, 1));
    std::vector<int32_t> x(160, value);
    std::vector<int32_t> noise = Noise(16000 * 2, 4, INT32_MAX);
    for (int i = 0; i < 16000 * 2; i += 160) {
      // For 1 << 20 the reference is the same constant as the probe. The full-scale constants are
      // paired with full-scale noise instead.
      const int32_t* ref = value == (1 << 20) ? x.data() : noise.data() + i;
      ec->AddReference({ref}, 160);
      ec->ProcessProbeSamples({x.data()}, 160);
      ASSERT_TRUE(std::isfinite(ec->GetProbePowerDb()));
      ASSERT_TRUE(std::isfinite(ec->GetSuppressionLevelDb()));
    }
  }
}

}  // namespace
}  // namespace lumo_audio_conch
