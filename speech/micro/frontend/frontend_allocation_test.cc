// Frame processing allocates nothing: this binary counts every operator new and every
// malloc, calloc and realloc made by the code linked into it (the C allocations through
// the linker's --wrap) while the frontend runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "speech/micro/frontend/frontend.h"
#include "speech/micro/testing/allocation_counter.h"

namespace speech {
namespace micro {
namespace {

TEST(FrontendAllocationTest, FrameProcessingAllocatesNothing) {
  // The counter works.
  g_counting = true;
  std::vector<int>* probe = new std::vector<int>(3);
  void* raw = malloc(8);
  g_counting = false;
  KeepAllocation(probe);
  KeepAllocation(raw);
  delete probe;
  free(raw);
  EXPECT_GE(g_allocations, 3);

  FrontendConfig c{};
  c.frame_step_ms = 10;
  c.frame_size_ms = 25;
  c.window_preemp = 0.97f;
  c.stacker_left_context = 3;
  c.stacker_right_context = 1;
  c.OBSOLETE_stacker_step = 1;
  c.filterbank_config = FilterbankConfig{12, 40, 7500.0f, 125.0f, 1, 0};
  c.spectral_subtraction_config = SpectralSubtractionConfig{0.04f, 0.05f, 1, 10, 0.0f};
  c.auto_gain_control_config = AutoGainControlConfig{1, 30.0f, 10.0f, 10, 100.0f, 10};
  c.auto_scale_fft_input = 1;
  c.pcan_auto_gain_control_config = PcanAutoGainControlConfig{2, 0.95f, 0.001f, 21};
  c.apply_log_to_filterbank_output = 1;
  MemoryArena arena;
  MemoryArena::InitGrowable(&arena);
  FrontendData* data = FrontendDataAlloc(&c, 16000, -1, -1, nullptr, &arena);
  ASSERT_NE(data, nullptr);
  FrontendState* state = FrontendStateAlloc(5, data, nullptr, &arena);
  ASSERT_NE(state, nullptr);
  std::vector<int16_t> audio(16000);
  for (size_t i = 0; i < audio.size(); ++i) {
    audio[i] = static_cast<int16_t>(9000 * std::sin(0.2 * i) * std::sin(0.001 * i));
  }
  int frames = 0;
  g_allocations = 0;
  g_counting = true;
  size_t at = 0;
  while (at < audio.size()) {
    at += FrontendAddSamples(audio.data() + at, 160, data, state);
    while (FrontendComputeFeatures(data, state)) {
      ++frames;
      FrontendAdvance(data, state);
      if (frames % 7 == 0) FrontendRewind(data, state);
    }
  }
  g_counting = false;
  EXPECT_EQ(g_allocations, 0);
  EXPECT_GT(frames, 90);
  MemoryArena::Release(&arena);
}

}  // namespace
}  // namespace micro
}  // namespace speech
