// FrontendComputeFeatures per 10 ms frame at 16 kHz: 40 channels, log output, spectral
// subtraction, PCAN in fixed point, AGC off and on.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "speech/micro/frontend/frontend.h"

namespace speech {
namespace micro {
namespace {

// Each iteration pushes one 10 ms step of 160 samples and drains the frames that become ready, so
// the reported time covers FrontendAddSamples and FrontendAdvance too. Both stacker contexts are
// 0, so a stack is a single frame of 40 features.
void BM_FrontendFrame(benchmark::State& bench) {
  FrontendConfig c{};
  c.frame_step_ms = 10;
  c.frame_size_ms = 25;
  c.window_preemp = 0.97f;
  c.stacker_left_context = 0;
  c.stacker_right_context = 0;
  c.OBSOLETE_stacker_step = 1;
  c.filterbank_config = FilterbankConfig{12, 40, 7500.0f, 125.0f, 1, 0};
  c.spectral_subtraction_config = SpectralSubtractionConfig{0.04f, 0.05f, 1, 10, 0.0f};
  c.auto_gain_control_config =
      AutoGainControlConfig{static_cast<int32_t>(bench.range(0)), 30.0f, 10.0f, 10, 100.0f, 10};
  c.auto_scale_fft_input = 1;
  c.pcan_auto_gain_control_config = PcanAutoGainControlConfig{2, 0.95f, 0.001f, 21};
  c.apply_log_to_filterbank_output = 1;
  MemoryArena arena;
  MemoryArena::InitGrowable(&arena);
  // Setup stays ahead of the timed loop, so deriving the tables is not part of the result.
  FrontendData* data = FrontendDataAlloc(&c, 16000, -1, -1, nullptr, &arena);
  FrontendState* state = FrontendStateAlloc(0, data, nullptr, &arena);
  std::vector<int16_t> audio(16000);
  for (size_t i = 0; i < audio.size(); ++i) {
    audio[i] = static_cast<int16_t>(9000 * std::sin(0.2 * i) * std::sin(0.001 * i));
  }
  size_t at = 0;
  for (auto _ : bench) {
    // The 16000 samples hold exactly 100 steps, after which reading restarts at 0. The state is
    // not reset, so the frontend sees one endless stream.
    if (at + 160 > audio.size()) at = 0;
    FrontendAddSamples(audio.data() + at, 160, data, state);
    at += 160;
    while (FrontendComputeFeatures(data, state)) FrontendAdvance(data, state);
  }
  bench.SetLabel(bench.range(0) ? "AGC on" : "AGC off");
  MemoryArena::Release(&arena);
}
// The argument becomes the first AGC field and also picks the label.
BENCHMARK(BM_FrontendFrame)->Arg(0)->Arg(1);

}  // namespace
}  // namespace micro
}  // namespace speech
