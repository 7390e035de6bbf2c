/*
 * Copies windows of feature frames out of the frontend's ring buffer into a network's input,
 * either as one flat run or rearranged into patches. Creation checks the configured contexts and
 * fixes the layout, and the later code relies on those bounds. For each detection a cursor is
 * prepared once from the ring's read position, then one copy is made per step. Positions are
 * counted in single values, not frames, and wrap at the ring's capacity.
 */
#include "speech/micro/nn/stacker.h"

#include <cstdio>

namespace speech {
namespace micro {
namespace {

// Expects v to be non-negative and m positive: RoundUp(25, 4) is 28.
int64_t RoundUp(int64_t v, int64_t m) { return (v + m - 1) / m * m; }

// Saturating non-negative arithmetic for the size checks.
int64_t Mul(int64_t a, int64_t b) {
  // An overflow becomes INT64_MAX and stays there through a further Add, or a Mul by at least 1,
  // so one comparison with INT32_MAX at the end catches it.
  int64_t r;
  return __builtin_mul_overflow(a, b, &r) ? INT64_MAX : r;
}
int64_t Add(int64_t a, int64_t b) {
  int64_t r;
  return __builtin_add_overflow(a, b, &r) ? INT64_MAX : r;
}

int64_t Wrap(int64_t index, int64_t capacity) {
  // The remainder takes the sign of the index, so a negative one needs the correction: -3 with
  // capacity 10 gives 7. The capacity must not be 0.
  const int64_t r = index % capacity;
  return r < 0 ? r + capacity : r;
}

}  // namespace

FrontendToNNStacker* StackerCreate(const FrontendToNNInputConfig* input,
                                   const FrontendConfig* frontend, uint8_t patch_rows,
                                   uint8_t patch_cols, uint8_t stride_rows,
                                   uint8_t stride_cols, MemoryArena* arena) {
  // These defaults describe a single window with the frontend's own contexts and apply when no
  // input config is given.
  int64_t left = frontend->stacker_left_context;
  int64_t right = frontend->stacker_right_context;
  int64_t step = 1;
  int64_t rewind_steps = 0;
  int64_t process_steps = 1;
  if (input != nullptr) {
    left = input->stacker.stacked_frame_left_context;
    right = input->stacker.stacked_frame_right_context;
    step = input->stacker.stacked_frame_step <= 0 ? 1 : input->stacker.stacked_frame_step;
    rewind_steps = input->stacker.rewind_steps;
    process_steps = input->stacker.process_steps;
  }
  const int64_t channels = frontend->filterbank_config.channels;
  // The contexts come from a data file; each sum below becomes a frontend context
  // or a buffer offset, so it must stay a small non-negative int32.
  const char* invalid = nullptr;
  // The contexts are stored as int16, hence the tighter limit than for the other fields.
  if (left < 0 || right < 0 || left > INT16_MAX || right > INT16_MAX) {
    invalid = "stacked_frame_left_context/stacked_frame_right_context";
  } else if (rewind_steps < 0) {
    invalid = "rewind_steps";
  } else if (process_steps < 1) {
    invalid = "process_steps";
  } else if (channels < 1) {
    invalid = "channels";
  } else {
    // Every factor may be as large as an int32, so a product of three overflows
    // 64 bits; the terms saturate instead (all are non-negative here).
    const int64_t s = step;
    // The terms bound, in order, the reach to the left, the reach to the right, the values in one
    // window, the left reach in values and the span of all steps in values. With contexts 5 and 5
    // and 40 channels, a window is 11 × 40 = 440 values.
    if (Add(left, Mul(s, rewind_steps)) > INT32_MAX ||
        Add(right, Mul(process_steps - 1, s)) > INT32_MAX ||
        Mul(left + right + 1, channels) > INT32_MAX ||
        Mul(Add(left, Mul(s, rewind_steps)), channels) > INT32_MAX ||
        Mul(Mul(Add(process_steps, rewind_steps), s), channels) > INT32_MAX) {
      invalid = "stacker contexts";
    }
  }
  if (invalid != nullptr) {
    fprintf(stderr, "Invalid %s in FrontendToNNInputConfig.\n", invalid);
    return nullptr;
  }
  auto* stacker = static_cast<FrontendToNNStacker*>(
      MemoryArena::Allocate(arena, 16, sizeof(FrontendToNNStacker), 1));
  if (stacker == nullptr) return nullptr;
  stacker->left_context = static_cast<int16_t>(left);
  stacker->right_context = static_cast<int16_t>(right);
  stacker->step = static_cast<int32_t>(step);
  stacker->rewind_steps = static_cast<int32_t>(rewind_steps);
  stacker->process_steps = static_cast<int32_t>(process_steps);
  stacker->num_channels = static_cast<int32_t>(channels);
  // Without patches the layout pointer stays unset, which is what selects the flat copy in
  // StackerCopySize and StackerCopyStep.
  if (patch_rows == 0) return stacker;

  auto* layout = static_cast<StackerPatchLayout*>(
      MemoryArena::Allocate(arena, 16, sizeof(StackerPatchLayout), 1));
  if (layout == nullptr) return nullptr;
  stacker->layout = layout;
  const int64_t frames = left + right + 1;
  int64_t pr = patch_rows;
  int64_t pc = patch_cols;
  int64_t sr = stride_rows;
  int64_t sc = stride_cols;
  // Accepts patches that cover the full window height or that do not overlap. Testing pc for 0
  // also protects the division of the channels below.
  if (pc == 0 || (frames != pr && (pr != sr || pc != sc))) return stacker;  // Empty.
  if (pc != sc && frames == pr) {
    // Transposed: one patch per channel holding that channel over every frame.
    pr = sr = frames;
    pc = sc = 1;
  }
  if (pr > UINT8_MAX) return stacker;  // Cannot be described; stays empty.
  // A 5 × 5 patch holds 25 values and takes up 32, so that each patch starts at a multiple of 8.
  const int64_t padded = RoundUp(RoundUp(pr * pc, 4), 8);
  const int64_t col_patches = channels / pc;
  const int64_t row_patches = frames / pr;
  if (col_patches > UINT8_MAX || row_patches > UINT8_MAX || padded > UINT16_MAX ||
      padded * col_patches > UINT16_MAX) {
    // The layout's counts are 8 and 16 bits wide; a shape beyond them is refused
    // rather than copied with truncated counts.
    fprintf(stderr, "Invalid patch layout in FrontendToNNInputConfig.\n");
    return nullptr;
  }
  layout->patch_rows = static_cast<uint8_t>(pr);
  layout->patch_cols = static_cast<uint8_t>(pc);
  layout->stride_rows = static_cast<uint8_t>(sr);
  layout->stride_cols = static_cast<uint8_t>(sc);
  layout->num_col_patches = static_cast<uint8_t>(col_patches);
  layout->num_row_patches = static_cast<uint8_t>(row_patches);
  layout->padded_patch_size = static_cast<uint16_t>(padded);
  layout->group_stride = static_cast<uint16_t>(padded * col_patches);
  return stacker;
}

int64_t StackerCopySize(const FrontendToNNStacker* stacker) {
  if (stacker->layout == nullptr) {
    // Widened before adding and multiplying, so the arithmetic is done in 64 bits.
    return (static_cast<int64_t>(stacker->left_context) + stacker->right_context + 1) *
           stacker->num_channels;
  }
  // Counts the padding too: with 3 frames of 40 channels and 3 × 8 patches, 5 patches of 24 make
  // 120. The destination needs room for this many values.
  return static_cast<int64_t>(stacker->layout->num_row_patches) *
         stacker->layout->group_stride;
}

void StackerFrontendContexts(const FrontendToNNStacker* const* stackers, int32_t count,
                             int32_t* left_context, int32_t* right_context) {
  // With no stackers both results stay -1. Any created stacker raises them to at least 0.
  int64_t left = -1;
  int64_t right = -1;
  for (int32_t i = 0; i < count; ++i) {
    const FrontendToNNStacker* s = stackers[i];
    // The first step starts rewind_steps back and the last lies process_steps - rewind_steps - 1
    // steps ahead. With contexts 5 and 2, step 3, rewind 1 and 4 steps, the left reach is 5 + 3 =
    // 8 and the right reach 2 + 2 × 3 = 8.
    const int64_t l = s->left_context + static_cast<int64_t>(s->step) * s->rewind_steps;
    int64_t r = s->right_context +
                (static_cast<int64_t>(s->process_steps) - s->rewind_steps - 1) * s->step;
    // When the rewind covers all steps the last window may end before the current frame, and then
    // no right context is needed.
    if (r < 0) r = 0;
    if (l > left) left = l;
    if (r > right) right = r;
  }
  *left_context = static_cast<int32_t>(left);
  *right_context = static_cast<int32_t>(right);
}

StackerCursor StackerPrepare(const FrontendToNNStacker* stacker, const FrontendData* data,
                             const FrontendState* state, int32_t rewind) {
  StackerCursor cursor;
  cursor.stacker = stacker;
  cursor.features = state->features.data;
  cursor.capacity = state->features.capacity;
  const int64_t n = stacker->num_channels;
  // Offset in frames from the read position to the first window. It is negative when the rewind
  // reaches behind that position: -2 frames of 40 channels from read 40 in a ring of 1000 gives 40
  // - 80 = -40, wrapped to 960.
  const int64_t frames = static_cast<int64_t>(data->left_context) - stacker->left_context -
                         static_cast<int64_t>(stacker->step) * stacker->rewind_steps -
                         rewind;
  cursor.start = Wrap(static_cast<int64_t>(state->features.read) + frames * n,
                      cursor.capacity);
  return cursor;
}

void StackerCopyStep(const StackerCursor* cursor, int32_t step_index, int16_t* destination) {
  const FrontendToNNStacker* s = cursor->stacker;
  const int64_t n = s->num_channels;
  const int64_t capacity = cursor->capacity;
  // Each step is located from the cursor's fixed start, so copying leaves the cursor unchanged and
  // steps can be copied in any order.
  int64_t source =
      Wrap(cursor->start + static_cast<int64_t>(step_index) * s->step * n, capacity);
  const StackerPatchLayout* layout = s->layout;
  if (layout == nullptr) {
    const int64_t count = (static_cast<int64_t>(s->left_context) + s->right_context + 1) * n;
    for (int64_t i = 0; i < count; ++i) {
      destination[i] = cursor->features[source];
      // Wraps value by value, because a window may run across the end of the ring.
      if (++source == capacity) source = 0;
    }
    return;
  }
  const int64_t pr = layout->patch_rows;
  const int64_t pc = layout->patch_cols;
  const int64_t h = layout->padded_patch_size;
  for (int64_t g = 0; g < layout->num_row_patches; ++g) {
    for (int64_t r = 0; r < pr; ++r) {
      int64_t value = source;
      for (int64_t k = 0; k < layout->num_col_patches; ++k) {
        for (int64_t u = 0; u < pc; ++u) {
          // Places each patch's values next to each other. With 2 × 2 patches over 4 channels a
          // patch takes 8 values, so the second row's third channel, source offset 6, goes to 0 +
          // 1 × 8 + 1 × 2 + 0 = 10. Padding positions are not written and keep what the
          // destination held.
          destination[g * layout->group_stride + k * h + r * pc + u] =
              cursor->features[value];
          if (++value == capacity) value = 0;
        }
      }
      // Moves past the values this row has read, for example 8 × 5 = 40.
      source = Wrap(source + pc * layout->num_col_patches, capacity);
    }
  }
}

}  // namespace micro
}  // namespace speech
