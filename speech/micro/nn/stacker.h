// Cuts network inputs out of the frontend's feature buffer: a stack of consecutive
// feature frames (left context, the current frame, right context), copied either
// plainly (oldest frame first) or rearranged into the patch layout of the network's
// first layer. Stackers are built once from the hotword data, are read-only
// afterwards and may be shared by every detector state; a cursor belongs to one state
// and one processing step. Nothing here allocates after StackerCreate.
#ifndef SPEECH_MICRO_NN_STACKER_H_
#define SPEECH_MICRO_NN_STACKER_H_

#include <cstdint>

#include "speech/micro/data/frontend_config.h"
#include "speech/micro/data/memory_arena.h"
#include "speech/micro/data/network_config.h"
#include "speech/micro/frontend/frontend.h"

namespace speech {
namespace micro {

struct StackerPatchLayout {
  uint8_t num_row_patches;
  uint8_t num_col_patches;
  uint16_t padded_patch_size;
  uint16_t group_stride;
  uint8_t patch_rows;
  uint8_t patch_cols;
  uint8_t stride_rows;
  uint8_t stride_cols;
};

struct FrontendToNNStacker {
  StackerPatchLayout* layout;  // Null: frames are copied plainly.
  int16_t left_context;
  int16_t right_context;
  int32_t step;  // Frames between consecutive process steps, at least 1.
  int32_t rewind_steps;
  int32_t process_steps;
  int32_t num_channels;  // Feature values per frame.
};

// Where the steps of one processing call read from in the feature buffer.
struct StackerCursor {
  const FrontendToNNStacker* stacker;
  const int16_t* features;  // The feature ring's storage.
  int64_t capacity;         // Values in the ring before it wraps.
  int64_t start;            // Ring index of step 0's first value.
};

// Null, after one stderr line, for negative contexts, rewind_steps below 0,
// process_steps below 1, contexts whose frontend contexts would overflow, or fewer
// than one feature channel. |input| may be null: the frontend's own contexts are used.
FrontendToNNStacker* StackerCreate(const FrontendToNNInputConfig* input,
                                   const FrontendConfig* frontend, uint8_t patch_rows,
                                   uint8_t patch_cols, uint8_t stride_rows,
                                   uint8_t stride_cols, MemoryArena* arena);

// The int16 values StackerCopyStep writes at most (the extent of one stack).
int64_t StackerCopySize(const FrontendToNNStacker* stacker);

// The frontend contexts that cover every step of every stacker; -1 each for none.
void StackerFrontendContexts(const FrontendToNNStacker* const* stackers, int32_t count,
                             int32_t* left_context, int32_t* right_context);

// A cursor for this processing call, |rewind| frames back from the read position.
StackerCursor StackerPrepare(const FrontendToNNStacker* stacker, const FrontendData* data,
                             const FrontendState* state, int32_t rewind);

// Copies step |step_index|'s stack into |destination| (StackerCopySize values).
void StackerCopyStep(const StackerCursor* cursor, int32_t step_index, int16_t* destination);

}  // namespace micro
}  // namespace speech

#endif  // SPEECH_MICRO_NN_STACKER_H_
