/*
 * Lines up a reference and a probe stream by their timestamps, in microseconds, working on sample
 * counts alone and telling the caller what to do through a list of actions. AddReference only
 * updates its tracker; AddProbe makes the decisions, trimming the stream that starts earlier and
 * asking for flushes. Each tracker splits its samples into older ones to flush and a current block
 * whose start time is known. A requested flush must be reported through the matching Notify method
 * before more samples are added, or CheckNoExpectations ends the process.
 */
#include "audio/conch/echo/coarse_aligner.h"

#include <algorithm>
#include <string>

#include "base/logging.h"

namespace lumo_audio_conch {
namespace {

// How late a timestamp may be before it counts as a gap; at 16 kHz this is 48 samples.
constexpr int64_t kMaxContinuityErrorUs = 3000;

std::string TimestampText(std::optional<int64_t> ts) {
  return ts ? std::to_string(*ts) : "invalid";
}

}  // namespace

const char* EraserStateName(EraserState state) {
  switch (state) {
    case EraserState::kPassingThrough:
      return "Passing-through.";
    case EraserState::kAligning:
      return "Aligning";
    case EraserState::kErasing:
      return "Erasing";
    case EraserState::kErasingAndAligning:
      return "Erasing and Aligning";
  }
  return "";
}

const char* CoarseAligner::StateName(State state) {
  switch (state) {
    case State::kWaitingForProbeToAlign:
      return "kWaitingForProbeToAlign";
    case State::kWaitingForReferenceToAlign:
      return "kWaitingForReferenceToAlign";
    case State::kInSync:
      return "kInSync";
  }
  return "";
}

CoarseAligner::CoarseAligner(int sample_rate_hz) : sample_rate_hz_(sample_rate_hz) {
  CHECK(sample_rate_hz_ > 0);
}

void CoarseAligner::Reset() {
  reference_tracker_ = TimestampTracker();
  probe_tracker_ = TimestampTracker();
  expecting_reference_flush_ = false;
  expecting_probe_flush_ = false;
  // Nothing can be aligned until reference samples with a known time arrive, so this is the
  // starting state.
  state_ = State::kWaitingForReferenceToAlign;
}

// Both conversions truncate, so a round trip can lose a sample: at 16 kHz one sample gives 62 us,
// and 62 us gives 0 samples.
int64_t CoarseAligner::Duration(int64_t n) const { return n * 1000000 / sample_rate_hz_; }
int64_t CoarseAligner::SamplesIn(int64_t us) const { return us * sample_rate_hz_ / 1000000; }

void CoarseAligner::UpdateTracker(int n, int64_t ts, TimestampTracker* tracker) {
  // The first block whose time is known sets the anchor that later expected times are counted
  // from.
  if (tracker->needs_init) {
    tracker->current_block = {ts, n};
    tracker->samples_since_anchor = n;
    tracker->anchor_timestamp = ts;
    tracker->gap = false;
    tracker->needs_init = false;
    tracker->expected_timestamp = ts + Duration(n);
    VLOG(2) << "Initializing; " << "timestamp " << ts << " num samples " << n
            << " expected timestamp " << tracker->expected_timestamp;
    return;
  }
  // Only late timestamps make a gap. After 160 samples at 16 kHz stamped 0, the next is expected
  // at 10000; 13000 still continues the block and 13001 starts a new one. Early stamps are treated
  // as continuous.
  if (ts > tracker->expected_timestamp + kMaxContinuityErrorUs) {
    VLOG(1) << "Audio Gap: " << "timestamp=" << ts
            << ", expected timestamp=" << tracker->expected_timestamp;
    tracker->gap = true;
    // The block before the gap cannot be joined to the new one, so all of it becomes due for
    // flushing.
    tracker->num_samples_to_flush += tracker->current_block.num_samples;
    tracker->current_block = {ts, n};
    tracker->samples_since_anchor = n;
    tracker->anchor_timestamp = ts;
    tracker->expected_timestamp = ts + Duration(n);
    return;
  }
  if (tracker->current_block.num_samples > 0) {
    tracker->current_block.num_samples += n;
  } else {
    // A flush may have emptied the block while the anchor stayed valid, so the block restarts at
    // this timestamp.
    tracker->current_block = {ts, n};
  }
  tracker->samples_since_anchor += n;
  // Computed from the anchor rather than by adding up durations, so truncation does not
  // accumulate: single samples at 16 kHz would otherwise lose 8 ms each second.
  tracker->expected_timestamp =
      tracker->anchor_timestamp + Duration(tracker->samples_since_anchor);
}

// Samples due for flushing are older than the current block, so they are used up first. With 100
// due and a block of 160, flushing 120 at 16 kHz leaves 140 in the block and moves its start by
// 1250 us.
void CoarseAligner::FlushTracker(int n, TimestampTracker* tracker) {
  CHECK(n <= tracker->num_samples_to_flush + tracker->current_block.num_samples)
      << "num_flushed_samples_per_channel <= timestamp_tracker->num_samples_to_flush + "
         "timestamp_tracker->current_block.num_samples";
  if (n <= tracker->num_samples_to_flush) {
    tracker->num_samples_to_flush -= n;
    return;
  }
  const int rest = n - tracker->num_samples_to_flush;
  tracker->num_samples_to_flush = 0;
  tracker->current_block.num_samples -= rest;
  if (tracker->current_block.num_samples == 0) {
    tracker->current_block.timestamp = -1;
  } else {
    tracker->current_block.timestamp += Duration(rest);
  }
}

void CoarseAligner::NotifyProbeFlushed(int n) {
  // Compared before FlushTracker lowers the count. Only a flush of exactly the amount due meets
  // the request; another count leaves the expectation set.
  if (expecting_probe_flush_ && n == probe_tracker_.num_samples_to_flush) {
    expecting_probe_flush_ = false;
  }
  FlushTracker(n, &probe_tracker_);
}

void CoarseAligner::NotifyReferenceFlushed(int n) {
  if (expecting_reference_flush_ && n == reference_tracker_.num_samples_to_flush) {
    expecting_reference_flush_ = false;
  }
  FlushTracker(n, &reference_tracker_);
}

// Moves the samples before |t| from the current block to those due for flushing. At 16 kHz, a
// block of 320 starting at 0 and trimmed to 5000 gives up 80 and keeps 240. A block starting after
// |t| is left as it is.
void CoarseAligner::Trim(int64_t t, TimestampTracker* tracker) {
  Block& block = tracker->current_block;
  if (block.num_samples <= 0 || t < block.timestamp) return;
  int64_t d = SamplesIn(t - block.timestamp);
  if (d >= block.num_samples) {
    d = block.num_samples;
  } else if (d == 0) {
    return;
  }
  block.num_samples -= static_cast<int32_t>(d);
  tracker->num_samples_to_flush += static_cast<int32_t>(d);
  // With no samples left the old anchor is dropped, and the next timestamp starts the tracker
  // afresh.
  if (block.num_samples == 0) {
    block.timestamp = -1;
    tracker->anchor_timestamp = -1;
    tracker->expected_timestamp = -1;
    tracker->samples_since_anchor = 0;
    tracker->needs_init = true;
  } else {
    block.timestamp += Duration(d);
  }
}

// |t| must be the start of one of the two current blocks; that stream stays whole and the other is
// trimmed to it. The new state depends on which block, if either, ran empty.
void CoarseAligner::AlignTo(int64_t t) {
  if (t != probe_tracker_.current_block.timestamp) {
    CHECK(t == reference_tracker_.current_block.timestamp) << "false";
    Trim(t, &probe_tracker_);
  } else {
    Trim(t, &reference_tracker_);
  }
  if (reference_tracker_.current_block.num_samples == 0) {
    state_ = State::kWaitingForReferenceToAlign;
  } else if (probe_tracker_.current_block.num_samples == 0) {
    state_ = State::kWaitingForProbeToAlign;
  } else {
    state_ = State::kInSync;
  }
}

// A flush request is remembered here, so flushes have to go through this method for the
// expectation check to work.
void CoarseAligner::AddAction(Action action, std::vector<Action>* actions) {
  actions->push_back(action);
  if (action == kFlushProbe) expecting_probe_flush_ = true;
  if (action == kFlushReference) expecting_reference_flush_ = true;
}

void CoarseAligner::AddReferenceFlush(std::vector<Action>* actions) {
  if (reference_tracker_.num_samples_to_flush <= 0) return;
  VLOG(1) << "Should flush " << reference_tracker_.num_samples_to_flush
          << " samples of reference";
  AddAction(kFlushReference, actions);
}

// Lists the actions after a gap met while in sync. AlignTo has to run first, since the counts it
// leaves decide which streams are flushed. Only kErasing also asks for kRealign, and
// kPassingThrough is fatal here.
std::vector<CoarseAligner::Action> CoarseAligner::GapActions(EraserState eraser_state) {
  std::vector<Action> actions;
  if (reference_tracker_.num_samples_to_flush > 0) AddAction(kFlushReference, &actions);
  switch (eraser_state) {
    case EraserState::kAligning:
      AddAction(kResetAligner, &actions);
      break;
    case EraserState::kErasing:
      AddAction(kFlushEraser, &actions);
      break;
    case EraserState::kErasingAndAligning:
      AddAction(kResetAligner, &actions);
      AddAction(kFlushEraser, &actions);
      break;
    case EraserState::kPassingThrough:
      CHECK(false);
  }
  if (probe_tracker_.num_samples_to_flush > 0) AddAction(kFlushProbe, &actions);
  if (eraser_state == EraserState::kErasing) AddAction(kRealign, &actions);
  AddAction(kSkipProcessing, &actions);
  return actions;
}

void CoarseAligner::CheckNoExpectations(const char* what) const {
  CHECK(!expecting_probe_flush_ && !expecting_reference_flush_)
      << what << (expecting_probe_flush_ ? " probe needs flushing " : "")
      << (expecting_reference_flush_ ? " reference needs flushing " : "");
}

void CoarseAligner::AddReference(int n, std::optional<int64_t> timestamp,
                                 EraserState eraser_state) {
  VLOG(2) << "Receiving " << n << " reference samples of timestamp: "
          << TimestampText(timestamp) << ", eraser state " << EraserStateName(eraser_state)
          << " aligner state " << StateName(state_);
  if (n <= 0) return;
  CheckNoExpectations("Reference samples received but");
  int64_t ts;
  if (!timestamp) {
    // Without a first timestamp these samples cannot be placed in time, so they are only counted
    // as due; a later AddProbe asks for the flush.
    if (reference_tracker_.needs_init) {
      CHECK(state_ == State::kWaitingForReferenceToAlign)
          << "state_ == State::kWaitingForReferenceToAlign";
      reference_tracker_.num_samples_to_flush += n;
      return;
    }
    // Samples without a timestamp are taken to follow directly on the previous ones.
    ts = reference_tracker_.expected_timestamp;
  } else {
    ts = *timestamp;
  }
  UpdateTracker(n, ts, &reference_tracker_);
}

std::vector<CoarseAligner::Action> CoarseAligner::AddProbe(int n,
                                                           std::optional<int64_t> timestamp,
                                                           EraserState eraser_state,
                                                           bool* out_of_sync) {
  *out_of_sync = false;
  VLOG(2) << "Receiving " << n << " probe samples of timestamp " << TimestampText(timestamp)
          << " eraser state " << EraserStateName(eraser_state) << " aligner state "
          << StateName(state_);
  std::vector<Action> actions;
  if (n <= 0) return actions;
  CheckNoExpectations("Probe samples received but");
  int64_t ts;
  if (!timestamp) {
    // A probe that has no known time cannot be aligned, so it is flushed whole, along with
    // reference samples already due.
    if (probe_tracker_.needs_init) {
      AddReferenceFlush(&actions);
      probe_tracker_.num_samples_to_flush += n;
      AddAction(kFlushProbe, &actions);
      AddAction(kSkipProcessing, &actions);
      return actions;
    }
    ts = probe_tracker_.expected_timestamp;
  } else {
    ts = *timestamp;
  }
  UpdateTracker(n, ts, &probe_tracker_);

  if (state_ == State::kInSync) {
    if (reference_tracker_.gap || probe_tracker_.gap) {
      VLOG(1) << "Audio gap ";
      // Realigns to the later of the new block starts when both streams have gaps, otherwise to
      // the one that has a gap.
      int64_t t = -1;
      if (reference_tracker_.gap) t = reference_tracker_.current_block.timestamp;
      if (probe_tracker_.gap) t = std::max(t, probe_tracker_.current_block.timestamp);
      AlignTo(t);
      actions = GapActions(eraser_state);
    }
    reference_tracker_.gap = false;
    probe_tracker_.gap = false;
    return actions;
  }
  // The probe's current block is kept while waiting for the reference; only samples already due
  // are flushed.
  if (state_ == State::kWaitingForReferenceToAlign &&
      reference_tracker_.current_block.num_samples == 0) {
    if (probe_tracker_.num_samples_to_flush > 0) AddAction(kFlushProbe, &actions);
    AddReferenceFlush(&actions);
    AddAction(kSkipProcessing, &actions);
    reference_tracker_.gap = false;
    probe_tracker_.gap = false;
    return actions;
  }
  // When waiting for the probe, the reference block is what the probe will be aligned to, so it
  // must hold samples.
  CHECK(state_ != State::kWaitingForProbeToAlign ||
        reference_tracker_.current_block.num_samples > 0)
      << "reference_tracker_.current_block.num_samples > 0";
  if (eraser_state == EraserState::kErasing) {
    // The streams must be lined up again, which would flush audio the eraser still
    // counts on. The echo canceller resynchronises instead.
    *out_of_sync = true;
    return {};
  }
  // The later start is the first moment both streams cover. With the reference at 0 and the probe
  // at 4000, 64 reference samples become due at 16 kHz.
  AlignTo(std::max(reference_tracker_.current_block.timestamp,
                   probe_tracker_.current_block.timestamp));
  AddReferenceFlush(&actions);
  if (probe_tracker_.num_samples_to_flush > 0) AddAction(kFlushProbe, &actions);
  AddAction(kSkipProcessing, &actions);
  reference_tracker_.gap = false;
  probe_tracker_.gap = false;
  return actions;
}

}  // namespace lumo_audio_conch
