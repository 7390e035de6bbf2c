// States of the echo canceller, shared with its coarse aligner.
#ifndef AUDIO_CONCH_ECHO_ERASER_STATE_H_
#define AUDIO_CONCH_ECHO_ERASER_STATE_H_

namespace lumo_audio_conch {

enum class EraserState : int {
  kPassingThrough = 0,
  kAligning = 1,
  kErasing = 2,
  kErasingAndAligning = 3,
};

// "Passing-through.", "Aligning", "Erasing", "Erasing and Aligning".
const char* EraserStateName(EraserState state);

}  // namespace lumo_audio_conch

#endif  // AUDIO_CONCH_ECHO_ERASER_STATE_H_
