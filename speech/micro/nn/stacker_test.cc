/*
 * Checks how stacks of feature frames are cut out of a ring, both plainly and in patch order.
 * Tests build a stacker from a small configuration, point a cursor at a fake ring whose values
 * name their own frame and channel, and compare the copied stack with one computed by index
 * arithmetic. Refused configurations and the combined frontend contexts are covered as well.
 * Stackers live in the fixture's arena, so they need no release of their own.
 */
#include "speech/micro/nn/stacker.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/micro/data/testing/stderr_capture.h"

namespace speech {
namespace micro {
namespace {

class StackerTest : public ::testing::Test {
 protected:
  StackerTest() { MemoryArena::InitGrowable(&arena_); }
  ~StackerTest() override { MemoryArena::Release(&arena_); }

  FrontendConfig Frontend(int32_t channels, int32_t left, int32_t right) {
    FrontendConfig config;
    memset(&config, 0, sizeof(config));
    config.filterbank_config.channels = channels;
    config.stacker_left_context = left;
    config.stacker_right_context = right;
    return config;
  }
  FrontendToNNInputConfig Input(int16_t left, int16_t right, int32_t step, int32_t rewind,
                                int32_t process) {
    FrontendToNNInputConfig input;
    // The order is left context, right context, step, rewind steps, process steps, so {2, 2, 1, 0,
    // 1} is a single step over five frames.
    input.stacker = {left, right, step, rewind, process};
    return input;
  }

  MemoryArena arena_;
};

TEST_F(StackerTest, PatchLayouts) {
  struct Case {
    const char* name;
    uint8_t pr, pc, sr, sc;
    bool has_layout;
    StackerPatchLayout expected;  // rows, cols, padded, stride, pr, pc, sr, sc
  };
  // Every stack here is 5 frames of 40 channels. Patches of 1 x 4 give 5 row patches and 40 / 4 =
  // 10 column patches; the 4 values of a patch are padded to 8, so a row group spans 10 * 8 = 80.
  // The transposed case is stored as 40 patches of 5 x 1, each padded to 8, spanning 320.
  const Case cases[] = {
      {"5 x 8 patches", 5, 8, 5, 8, true, {1, 5, 40, 200, 5, 8, 5, 8}},
      {"transposed", 5, 3, 5, 1, true, {1, 40, 8, 320, 5, 1, 5, 1}},
      {"no patch shape", 0, 8, 0, 8, false, {}},
      {"no columns", 5, 0, 5, 0, true, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"rows differ from the stack with overlapping strides", 3, 8, 2, 8, true, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"rows dividing the stack", 1, 4, 1, 4, true, {5, 10, 8, 80, 1, 4, 1, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FrontendConfig frontend = Frontend(40, 0, 0);
    const FrontendToNNInputConfig input = Input(2, 2, 1, 0, 1);
    FrontendToNNStacker* s = StackerCreate(&input, &frontend, c.pr, c.pc, c.sr, c.sc, &arena_);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->layout != nullptr, c.has_layout);
    if (!c.has_layout) {
      EXPECT_EQ(StackerCopySize(s), 200);
      continue;
    }
    // The fields leave no gaps between them, so a byte comparison sees field values only.
    EXPECT_EQ(memcmp(s->layout, &c.expected, sizeof(StackerPatchLayout)), 0)
        << int{s->layout->num_row_patches} << " " << int{s->layout->num_col_patches} << " "
        << s->layout->padded_patch_size << " " << s->layout->group_stride;
  }
}

// A ring of |frames| frames of |n| channels whose value encodes (frame, channel).
struct Ring {
  Ring(int32_t frames, int32_t n, int32_t read_frame, int32_t left_context) {
    values.resize(static_cast<size_t>(frames * n));
    // With fewer than 100 channels a value splits back into its frame and channel: 502 is channel
    // 2 of frame 5.
    for (int32_t f = 0; f < frames; ++f)
      for (int32_t c = 0; c < n; ++c) values[static_cast<size_t>(f * n + c)] = static_cast<int16_t>(f * 100 + c);
    memset(&data, 0, sizeof(data));
    memset(&state, 0, sizeof(state));
    data.left_context = left_context;
    // Capacity and read position count values, not frames: frame 8 of 3 channels is position 24.
    state.features.capacity = static_cast<uint32_t>(frames * n);
    state.features.read = static_cast<uint32_t>(read_frame * n);
    state.features.data = values.data();
  }
  std::vector<int16_t> values;
  FrontendData data;
  FrontendState state;
};

TEST_F(StackerTest, PlainCopyWrapsRewindsAndSteps) {
  // 10 frames of 3 channels; the reader is at frame 8 with 2 frames of left context.
  const FrontendConfig frontend = Frontend(3, 0, 0);
  const FrontendToNNInputConfig input = Input(1, 1, 2, 1, 3);
  FrontendToNNStacker* s = StackerCreate(&input, &frontend, 0, 0, 0, 0, &arena_);
  ASSERT_NE(s, nullptr);
  Ring ring(10, 3, 8, 3);
  struct Case {
    int32_t rewind;
    int32_t step;
    int first_frame;  // Oldest frame of the stack.
  };
  // Start: read 8 + left 3 − stacker left 1 − step 2 × rewind steps 1 = frame 8.
  const Case cases[] = {{0, 0, 8}, {0, 1, 0}, {0, 2, 2}, {2, 0, 6}, {9, 1, 1}, {9, 0, 9}};
  // A rewind of 9 puts step 0 at 8 - 9 = -1, which has to wrap to frame 9; step 1 then starts two
  // frames later, at frame 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rewind * 10 + c.step);
    const StackerCursor cursor = StackerPrepare(s, &ring.data, &ring.state, c.rewind);
    // Nothing in the ring is negative, so a slot the copy missed would show up as -1.
    std::vector<int16_t> out(9, -1);
    StackerCopyStep(&cursor, c.step, out.data());
    for (int f = 0; f < 3; ++f)
      for (int ch = 0; ch < 3; ++ch)
        EXPECT_EQ(out[static_cast<size_t>(f * 3 + ch)], ((c.first_frame + f) % 10) * 100 + ch);
  }
}

TEST_F(StackerTest, LayoutCopiesPlacePatches) {
  struct Case {
    const char* name;
    uint8_t pr, pc, sr, sc;
  };
  const Case cases[] = {{"5 x 8", 5, 8, 5, 8}, {"transposed", 5, 3, 5, 1}, {"1 x 4", 1, 4, 1, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FrontendConfig frontend = Frontend(40, 0, 0);
    const FrontendToNNInputConfig input = Input(2, 2, 1, 0, 1);
    FrontendToNNStacker* s = StackerCreate(&input, &frontend, c.pr, c.pc, c.sr, c.sc, &arena_);
    ASSERT_NE(s, nullptr);
    const StackerPatchLayout& l = *s->layout;
    // The read frame 5 plus the frontend's 2 frames of left context minus the stacker's 2 gives
    // frame 5 as the oldest.
    Ring ring(7, 40, 5, 2);  // The stack wraps: frames 5, 6, 0, 1, 2.
    const StackerCursor cursor = StackerPrepare(s, &ring.data, &ring.state, 0);
    std::vector<int16_t> out(static_cast<size_t>(StackerCopySize(s)), -7);
    StackerCopyStep(&cursor, 0, out.data());
    std::vector<int16_t> expected(out.size(), -7);  // Padding keeps what it held.
    for (int g = 0; g < l.num_row_patches; ++g)
      for (int r = 0; r < l.patch_rows; ++r)
        for (int k = 0; k < l.num_col_patches; ++k)
          for (int u = 0; u < l.patch_cols; ++u) {
            // Row groups do not overlap in these cases, so group g starts g * patch_rows frames
            // into the stack. For the transposed layout, row 3 of patch 2 comes from frame (5 + 3)
            // % 7 = 1 and lands at 2 * 8 + 3 = 19 with the value 102.
            const int frame = (5 + g * l.patch_rows + r) % 7;
            expected[static_cast<size_t>(g * l.group_stride + k * l.padded_patch_size + r * l.patch_cols + u)] =
                static_cast<int16_t>(frame * 100 + k * l.patch_cols + u);
          }
    EXPECT_EQ(out, expected);
  }
}

TEST_F(StackerTest, RefusesBadContexts) {
  struct Case {
    FrontendToNNInputConfig input;
    int32_t channels;
    const char* message;
  };
  // The last three cases are about overflow: 5 + INT32_MAX * 1 exceeds 32 bits on the left, 5 +
  // INT32_MAX * (INT32_MAX - 1) on the right, and 65535 frames of 1048576 channels make a stack of
  // about 6.9e10 values.
  const Case cases[] = {
      {Input(-1, 0, 1, 0, 1), 8, "Invalid stacked_frame_left_context/stacked_frame_right_context in FrontendToNNInputConfig.\n"},
      {Input(0, -3, 1, 0, 1), 8, "Invalid stacked_frame_left_context/stacked_frame_right_context in FrontendToNNInputConfig.\n"},
      {Input(0, 0, 1, -1, 1), 8, "Invalid rewind_steps in FrontendToNNInputConfig.\n"},
      {Input(0, 0, 1, 0, 0), 8, "Invalid process_steps in FrontendToNNInputConfig.\n"},
      {Input(0, 0, 1, 0, 1), 0, "Invalid channels in FrontendToNNInputConfig.\n"},
      {Input(5, 0, INT32_MAX, 1, 1), 8, "Invalid stacker contexts in FrontendToNNInputConfig.\n"},
      {Input(0, 5, INT32_MAX, 0, INT32_MAX), 8, "Invalid stacker contexts in FrontendToNNInputConfig.\n"},
      {Input(INT16_MAX, INT16_MAX, 1, 0, 1), 1 << 20, "Invalid stacker contexts in FrontendToNNInputConfig.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const FrontendConfig frontend = Frontend(c.channels, 0, 0);
    // A non-null start shows that the refusal really returned null.
    FrontendToNNStacker* s = reinterpret_cast<FrontendToNNStacker*>(1);
    const std::string err = test::CaptureStderr(
        [&] { s = StackerCreate(&c.input, &frontend, 0, 0, 0, 0, &arena_); });
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(err, c.message);
  }
}

TEST_F(StackerTest, FrontendContextsCoverEveryStep) {
  const FrontendConfig frontend = Frontend(8, 4, 1);
  const FrontendToNNInputConfig a = Input(3, 1, 2, 2, 4);  // left 3 + 4, right 1 + 2.
  const FrontendToNNInputConfig b = Input(9, 0, 1, 3, 1);  // left 12, right max(0, -3).
  FrontendToNNStacker* stackers[3] = {StackerCreate(&a, &frontend, 0, 0, 0, 0, &arena_),
                                      StackerCreate(&b, &frontend, 0, 0, 0, 0, &arena_),
                                      StackerCreate(nullptr, &frontend, 0, 0, 0, 0, &arena_)};
  int32_t left = 0, right = 0;
  // The largest need on each side wins: left out of 7, 12 and 4, right out of 3, 0 and 1.
  StackerFrontendContexts(stackers, 3, &left, &right);
  EXPECT_EQ(left, 12);
  EXPECT_EQ(right, 3);
  // With no stackers the earlier 12 and 3 have to be overwritten, not kept.
  StackerFrontendContexts(stackers, 0, &left, &right);
  EXPECT_EQ(left, -1);
  EXPECT_EQ(right, -1);
  // Without an input record the frontend's contexts are used with one step.
  EXPECT_EQ(stackers[2]->left_context, 4);
  EXPECT_EQ(stackers[2]->right_context, 1);
  EXPECT_EQ(StackerCopySize(stackers[2]), 48);
}

}  // namespace
}  // namespace micro
}  // namespace speech
