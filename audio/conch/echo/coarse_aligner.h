// Lines up the echo canceller's reference and probe streams by their capture
// timestamps before the fine alignment runs, and notices gaps in either stream. It
// owns no audio: it tracks how many buffered samples of each stream belong to which
// time and tells the echo canceller which samples to discard, and when to realign.
// Owned by the echo canceller and called from its thread.
#ifndef AUDIO_CONCH_ECHO_COARSE_ALIGNER_H_
#define AUDIO_CONCH_ECHO_COARSE_ALIGNER_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "audio/conch/echo/eraser_state.h"

namespace lumo_audio_conch {

class CoarseAligner {
 public:
  enum class State : int {
    kWaitingForProbeToAlign = 0,
    kWaitingForReferenceToAlign = 1,
    kInSync = 2,
  };

  // Instructions for the echo canceller, carried out in order.
  enum Action : int {
    kFlushProbe = 0,
    kFlushReference = 1,
    kFlushEraser = 2,
    kResetAligner = 3,
    kRealign = 4,
    kSkipProcessing = 5,
  };

  struct Block {
    int64_t timestamp = -1;
    int32_t num_samples = 0;
  };

  struct TimestampTracker {
    Block current_block;
    bool gap = false;
    int32_t num_samples_to_flush = 0;
    int64_t expected_timestamp = -1;
    int32_t samples_since_anchor = 0;
    int64_t anchor_timestamp = -1;
    bool needs_init = true;
  };

  explicit CoarseAligner(int sample_rate_hz);

  void Reset();

  // After buffering |n| reference samples.
  void AddReference(int n, std::optional<int64_t> timestamp, EraserState eraser_state);

  // After buffering |n| probe samples; the actions are to be carried out before the
  // next call. Sets |*out_of_sync| (and returns nothing) when the streams would have to
  // be lined up again while the echo canceller is erasing, which it cannot do: the
  // caller then starts over.
  std::vector<Action> AddProbe(int n, std::optional<int64_t> timestamp,
                               EraserState eraser_state, bool* out_of_sync);

  void NotifyProbeFlushed(int n);
  void NotifyReferenceFlushed(int n);

  State state() const { return state_; }
  const TimestampTracker& reference_tracker() const { return reference_tracker_; }
  const TimestampTracker& probe_tracker() const { return probe_tracker_; }

  static const char* StateName(State state);

 private:
  int64_t Duration(int64_t n) const;
  int64_t SamplesIn(int64_t us) const;
  void UpdateTracker(int n, int64_t ts, TimestampTracker* tracker);
  void FlushTracker(int n, TimestampTracker* tracker);
  void Trim(int64_t t, TimestampTracker* tracker);
  void AlignTo(int64_t t);
  void AddAction(Action action, std::vector<Action>* actions);
  void AddReferenceFlush(std::vector<Action>* actions);
  std::vector<Action> GapActions(EraserState eraser_state);
  void CheckNoExpectations(const char* what) const;

  const int sample_rate_hz_;
  State state_ = State::kWaitingForReferenceToAlign;
  bool expecting_reference_flush_ = false;
  bool expecting_probe_flush_ = false;
  TimestampTracker reference_tracker_;
  TimestampTracker probe_tracker_;
};

}  // namespace lumo_audio_conch

#endif  // AUDIO_CONCH_ECHO_COARSE_ALIGNER_H_
