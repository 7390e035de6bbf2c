/*
 * Removes played-out sound from probe audio by pairing it with a reference stream by timestamp and
 * feeding both to an EchoCanceller. Process cuts long blocks into pieces; ProcessPiece checks
 * stamps and delay, then RunStateMachine buffers the audio in rings and passes the probe through,
 * lines the rings up or runs the canceller. Passed and erased samples alike go to output_, from
 * which TakeOutput cuts blocks. Their timestamps rest on pending_frames_, the probe frames taken
 * in and not yet handed out or dropped, so code that moves or drops probe frames has to keep that
 * count right.
 */
#include "speech/audio/processor/playout_eraser.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "audio/conch/echo/echo_canceller.h"
#include "base/logging.h"
#include "shared/utils/log_helpers.h"

namespace speech {
namespace audio {

namespace {

using lumo_audio_conch::EchoCanceller;
using lumo_audio_conch::EchoCancellerConfig;
using lumo_audio_conch::EraserState;

constexpr int kReferenceRingMs = 300;
constexpr int64_t kReferenceHoldOffUs = 250000;
// Compared with >=, so a drift of exactly 5000 microseconds is still accepted and 5001 is not.
constexpr int64_t kMaxReferenceDriftUs = 5001;
constexpr int32_t kMaxInputDelayMs = 800;
// Also compared with >=: alignment may take exactly four seconds and is given up one microsecond
// later.
constexpr int64_t kMatchTimeoutUs = 4000001;
constexpr unsigned kAlignLogEvery = 60000;
constexpr unsigned kWarningLogEvery = 1000;

// a - b, saturated.
int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) {
    // A difference overflows only when the operands have opposite signs, so the sign of b alone
    // tells which end was passed.
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

int32_t SaturateToInt32(int64_t v) {
  return static_cast<int32_t>(std::min<int64_t>(
      std::max<int64_t>(v, std::numeric_limits<int32_t>::min()),
      std::numeric_limits<int32_t>::max()));
}

// Samples in |us| microseconds at |rate|, clamped so that timestamps from far apart
// never overflow.
// Whole seconds and the remainder are scaled apart, so the product needs no 128-bit
// type (32-bit targets have none) and rounds toward zero as one division would.
int64_t SamplesIn(int64_t us, int rate) {
  constexpr int64_t kUsPerSecond = 1000000;
  const int64_t whole_seconds = us / kUsPerSecond;
  const int64_t rest = us % kUsPerSecond;
  int64_t n;
  // 2500000 us at 16000 Hz is 2 * 16000 plus 500000 * 16000 / 1000000, that is 32000 + 8000 =
  // 40000 samples. On overflow the sign of the true product picks the limit.
  if (__builtin_mul_overflow(whole_seconds, static_cast<int64_t>(rate), &n) ||
      __builtin_add_overflow(n, rest * rate / kUsPerSecond, &n)) {
    n = (us < 0) != (rate < 0) ? std::numeric_limits<int64_t>::min()
                               : std::numeric_limits<int64_t>::max();
  }
  // Only the upper end is cut to 32 bits, since the callers pass differences they have just found
  // to be positive. Adding one to the 64-bit result therefore cannot overflow.
  return std::min<int64_t>(n, std::numeric_limits<int32_t>::max());
}

// ts + i * 1000000 / rate for i = 0, 1, 2, ..., kept as quotient and remainder so
// that a sample costs an addition instead of a 64-bit division.
class SampleTimestamps {
 public:
  SampleTimestamps(int64_t ts, int rate)
      : rate_(rate), step_(1000000 / rate), step_remainder_(1000000 % rate), next_(ts) {}

  int64_t Next() {
    const int64_t t = next_;
    next_ += step_;
    remainder_ += step_remainder_;
    // The carry restores the microseconds that whole steps lose. At 48000 Hz the step is 20 with
    // remainder 40000, so from 0 the stamps run 0, 20, 41, 62, 83 and do not fall behind however
    // long the block is.
    if (remainder_ >= rate_) {
      ++next_;
      remainder_ -= rate_;
    }
    return t;
  }

 private:
  const int rate_;
  const int64_t step_;
  const int step_remainder_;
  int64_t next_;
  int remainder_ = 0;
};

}  // namespace

// At least one slot, so that head_ always has a valid position. storage_ is sized from capacity_,
// which therefore has to be declared before it.
TimestampedRingBuffer::TimestampedRingBuffer(int capacity)
    : capacity_(std::max(capacity, 1)), storage_(capacity_) {}

// Positions wrap by a comparison: a division per sample cost more than the copy.
void TimestampedRingBuffer::Push(int32_t sample, int64_t timestamp_us) {
  // A full ring overwrites its oldest sample and moves the head on, with count_ unchanged. For the
  // probe rings that would lose frames still counted in pending_frames_, so callers make room
  // first.
  if (count_ == capacity_) {
    storage_[head_] = {sample, timestamp_us};
    if (++head_ == capacity_) head_ = 0;
    return;
  }
  int tail = head_ + count_;
  if (tail >= capacity_) tail -= capacity_;
  storage_[tail] = {sample, timestamp_us};
  ++count_;
}

// Removes the oldest samples, copying them when out is given and merely discarding them when it is
// null. Asking for more than the ring holds aborts, so callers bound the count themselves.
void TimestampedRingBuffer::Pop(int num_samples, int32_t* out) {
  CHECK(num_samples <= size()) << "num_samples <= src->size() (" << num_samples << " vs. "
                               << size() << ")";
  for (int i = 0; i < num_samples; ++i) {
    if (out) out[i] = storage_[head_].sample;
    if (++head_ == capacity_) head_ = 0;
  }
  count_ -= num_samples;
}

// Unlike Pop, this accepts any k: a negative one drops nothing and one that is too large empties
// the ring.
void TimestampedRingBuffer::DropOldest(int k) { Pop(std::min(std::max(k, 0), count_), nullptr); }

// The number of bands sets the number of reference channels expected. It is read from the vector
// before bands_ takes it over, so reference_channel_count_ has to stay declared ahead of bands_.
PlayoutEraser::PlayoutEraser(std::set<ProcessorContextSnapshot*>* snapshots,
                             const PipelineClock* clock, std::vector<EraserBand> bands,
                             double realign_power_threshold_db, int64_t foreign_clock_bound_us)
    : input_snapshot_(std::make_unique<ProcessorContextSnapshot>("eraser_input", "")),
      clock_(clock),
      reference_power_({}, 100.0),
      realign_power_threshold_db_(realign_power_threshold_db),
      reference_channel_count_(static_cast<int32_t>(bands.size())),
      bands_(std::move(bands)),
      foreign_clock_bound_us_(foreign_clock_bound_us) {
  CHECK(clock_);
  // The set receives a raw pointer; the snapshot stays owned by this object and dies with it.
  if (snapshots) snapshots->insert(input_snapshot_.get());
}

PlayoutEraser::~PlayoutEraser() = default;

const char* PlayoutEraser::StateName(State state) {
  switch (state) {
    case PASSING_THROUGH:
      return "PASSING_THROUGH";
    case WAITING_FOR_PROBE_OR_REF:
      return "WAITING_FOR_PROBE_OR_REF";
    case MATCHING:
      return "MATCHING";
  }
  return "UNKNOWN";
}

void PlayoutEraser::RegisterSnapshotCallback(const std::string& name,
                                             SnapshotCallback callback) {
  input_snapshot_->RegisterSnapshotCallback(name, std::move(callback));
}

void PlayoutEraser::EnableSnapshotCallback(const std::string& name) {
  input_snapshot_->EnableSnapshotCallback(name);
}

// Uses the probe's sample rate for reference frames as well, and needs a probe to have set
// probe_format_, since the rate is the divisor. The result is rounded toward zero.
int64_t PlayoutEraser::FramesToUs(int64_t frames) const {
  return frames * 1000000 / probe_format_.sample_rate();
}

void PlayoutEraser::Realign() {
  LOG(INFO) << "[ALIGN] Realign playout eraser";
  // Forgetting the first reference restarts the hold-off: the next reference block sets a new
  // starting time, and matching cannot begin until kReferenceHoldOffUs after it.
  first_reference_time_us_ = kUnsetTimestamp;
  ChangeState(PASSING_THROUGH);
}

void PlayoutEraser::Process(ProcessorContext* context) {
  if (!context->input && !context->reference) return;
  context->ConvertInput(SampleFormat::PlanarInt32);
  // Taken here, the snapshot sees the whole converted block, before it is moved out of the context
  // and cut up.
  input_snapshot_->Process(context);
  std::unique_ptr<AudioBuffer> probe = std::move(context->input);
  std::unique_ptr<AudioBuffer> reference = std::move(context->reference);

  // The waiting state makes room for a probe block by passing through as many
  // buffered samples as the block holds, which the 100 ms ring can only do for
  // blocks of at most 50 ms; longer blocks go through in pieces of at most 50 ms.
  const int max_piece = probe ? probe->sample_rate() / 20 : 0;
  std::vector<std::unique_ptr<AudioBuffer>> outputs;
  // At 16000 Hz a piece is at most 800 frames, so a block of 2000 goes through as 800, 800 and
  // 400, the second stamped 50000 us after the first.
  if (probe && max_piece > 0 && probe->frame_count() > max_piece) {
    const int rate = probe->sample_rate();
    const int frames = probe->frame_count();
    for (int offset = 0; offset < frames; offset += max_piece) {
      const int length = std::min(max_piece, frames - offset);
      const int64_t ts = probe->timestamp() == kUnsetTimestamp
                             ? kUnsetTimestamp
                             : probe->timestamp() + static_cast<int64_t>(offset) * 1000000 / rate;
      auto piece = AudioBuffer::Create(probe->buffer_format(), length, ts);
      for (int c = 0; c < probe->channel_count(); ++c) {
        std::copy_n(probe->channel<int32_t>(c) + offset, length, piece->channel<int32_t>(c));
      }
      // The reference is not cut: all of it goes with the first piece, and later pieces meet what
      // is left of it in the rings.
      auto out = ProcessPiece(std::move(piece), offset == 0 ? std::move(reference) : nullptr,
                              context);
      if (out) outputs.push_back(std::move(out));
    }
  } else {
    auto out = ProcessPiece(std::move(probe), std::move(reference), context);
    if (out) outputs.push_back(std::move(out));
  }

  // With no output, context->input stays null, as it was moved out above. This is normal while the
  // canceller or output_ holds samples back.
  if (outputs.size() == 1) {
    context->input = std::move(outputs[0]);
  } else if (outputs.size() > 1) {
    int total = 0;
    for (const auto& out : outputs) total += out->frame_count();
    // Consecutive outputs become one block, so the first one's timestamp serves for the whole.
    auto joined =
        AudioBuffer::Create(outputs[0]->buffer_format(), total, outputs[0]->timestamp());
    int offset = 0;
    for (const auto& out : outputs) {
      for (int c = 0; c < out->channel_count(); ++c) {
        std::copy_n(out->channel<int32_t>(c), out->frame_count(),
                    joined->channel<int32_t>(c) + offset);
      }
      offset += out->frame_count();
    }
    context->input = std::move(joined);
  }
  // Set by MatchingStep to the reference samples it has just paired with the probe. Each step
  // replaces the last one's, and without a step the context is left with no reference.
  if (pending_reference_) context->reference = std::move(pending_reference_);
}

std::unique_ptr<AudioBuffer> PlayoutEraser::ProcessPiece(std::unique_ptr<AudioBuffer> probe,
                                                         std::unique_ptr<AudioBuffer> reference,
                                                         ProcessorContext* context) {
  bool process = true;
  if (probe) {
    if (!probe_seen_ || probe->buffer_format() != probe_format_) {
      // The new format has to be in place before Reset, which sizes the rings and output_ from it.
      probe_format_ = probe->buffer_format();
      probe_seen_ = true;
      LOG(INFO) << "[ALIGN] Initialize playout eraser, existing probe, reference and cleaned "
                   "frames will be dropped.";
      Reset();
    }
    const int64_t timestamp = probe->timestamp();
    // A stamp too far behind the pipeline clock is taken to come from another clock. The block is
    // then treated like an unstamped one: its audio is passed through, but its time is not used
    // for delay or alignment.
    const bool foreign =
        timestamp != kUnsetTimestamp &&
        SaturatingSub(clock_->NowMicros(), timestamp) > foreign_clock_bound_us_;
    if (timestamp == kUnsetTimestamp || foreign) {
      // Makes TakeOutput leave its blocks unstamped until a probe with a usable time arrives.
      probe_end_us_ = kUnsetTimestamp;
      pending_frames_ += probe->frame_count();
      if (!foreign) {
        LOG(WARNING) << "[ALIGN] probe buffer has no timestamp. Will realign.";
      } else if (vocari::ShouldLogEveryN(&foreign_clock_log_counter_, kWarningLogEvery)) {
        LOG(WARNING) << "[ALIGN] probe buffer stamped "
                     << SaturatingSub(clock_->NowMicros(), timestamp) / 1000
                     << "ms behind the pipeline clock, taken as unstamped. Will realign.";
      }
      // Comes before the state machine sees this block, so that older samples still in the
      // canceller and the rings reach output_ ahead of it.
      ChangeState(PASSING_THROUGH);
    } else {
      probe_end_us_ = timestamp + FramesToUs(probe->frame_count());
      if (DelayCheck(*probe)) {
        pending_frames_ += probe->frame_count();
      } else {
        // A dropped block never enters pending_frames_, while probe_end_us_ has already moved past
        // it, so later output is stamped correctly across the gap.
        dropped_frames_ += probe->frame_count();
        process = false;
      }
    }
  }

  if (reference) {
    if (reference->timestamp() == kUnsetTimestamp) {
      LOG(WARNING) << "[ALIGN] reference buffer has no timestamp. Will realign.";
      ChangeState(PASSING_THROUGH);
      reference.reset();
    } else if (reference->channel_count() < reference_channel_count_) {
      if (vocari::ShouldLogEveryN(&short_reference_log_counter_, kWarningLogEvery)) {
        LOG(WARNING) << "[ALIGN] reference buffer has " << reference->channel_count()
                     << " channel(s), " << reference_channel_count_
                     << " configured. Will realign.";
      }
      ChangeState(PASSING_THROUGH);
      reference.reset();
    } else {
      // Set even when the block is discarded below for want of a probe, so the hold-off counts
      // from the first usable reference and not from the first probe.
      if (first_reference_time_us_ == kUnsetTimestamp) {
        first_reference_time_us_ = reference->timestamp();
      }
      if (!probe_seen_) {
        LOG(INFO) << "[ALIGN] Discard reference buffer received before we received the first "
                     "probe buffer";
        reference.reset();
      } else {
        reference = reference->ConvertTo(SampleFormat::PlanarInt32);
        PipelineSharedState scratch_state(false);
        // The power meter works on a context's input, so the reference is lent to it as the input
        // of a temporary context and taken back afterwards.
        ProcessorContext measure(std::move(reference), &scratch_state);
        reference_power_.Process(&measure);
        reference = std::move(measure.input);
      }
    }
  }

  // When the delay check has dropped the probe, the reference that came with it is dropped too.
  if (process && (probe || reference)) RunStateMachine(std::move(probe), std::move(reference));

  if (context->state) {
    context->state->eraser_stats = stats_;
    context->state->audio_input_delay_ms = input_delay_ms_;
    context->state->alignment_latency_ms = alignment_latency_ms_;
  }
  return TakeOutput();
}

// Returns false when the block must be dropped. A delay of 800 ms is accepted; at 900 ms
// everything buffered is discarded along with this block, and the next 900 ms of probe are
// flushed, that is 90 blocks of 10 ms, before the delay is judged again.
bool PlayoutEraser::DelayCheck(const AudioBuffer& probe) {
  input_delay_ms_ =
      SaturateToInt32(SaturatingSub(clock_->NowMicros(), probe.timestamp()) / 1000);
  if (flush_ms_left_ >= 1) {
    Flush(probe.duration_ms());
    return false;
  }
  if (input_delay_ms_ > kMaxInputDelayMs) {
    LOG(WARNING) << "[ALIGN] Processing pipeline behind by " << input_delay_ms_
                 << "ms. Will realign.";
    flush_ms_left_ = input_delay_ms_;
    Reset();
    return false;
  }
  return true;
}

void PlayoutEraser::Flush(int32_t ms) {
  if (ms < 1 || flush_ms_left_ < 1) return;
  flush_ms_left_ -= ms;
  VLOG(2) << "[ALIGN] Flushing " << ms << "ms of probe, " << flush_ms_left_
          << "ms left to flush";
  // Each flushed block brings the pipeline nearer to real time, so the reported delay is lowered
  // by its length.
  input_delay_ms_ -= ms;
}

void PlayoutEraser::RunStateMachine(std::unique_ptr<AudioBuffer> probe,
                                    std::unique_ptr<AudioBuffer> reference) {
  switch (state_) {
    case PASSING_THROUGH:
      if (probe) {
        PushProbe(*probe);
        PassThroughAll();
      }
      if (reference) {
        // Reference blocks in the first 250 ms are dropped, so matching does not start on the very
        // beginning of playback.
        if (SaturatingSub(reference->timestamp(), first_reference_time_us_) < kReferenceHoldOffUs) {
          return;
        }
        // The block just pushed stays in the rings, as entering the waiting state does not clear
        // them.
        if (PushReference(*reference)) ChangeState(WAITING_FOR_PROBE_OR_REF);
      }
      return;

    case WAITING_FOR_PROBE_OR_REF: {
      if (probe) {
        if (probe_rings_[0].free_space() < probe->frame_count()) {
          // The oldest samples leave through output_, not by being overwritten, so no probe audio
          // is lost while waiting.
          PassThrough(probe->frame_count());
        }
        PushProbe(*probe);
      }
      if (reference) {
        if (reference_rings_[0].free_space() < reference->frame_count()) {
          for (auto& ring : reference_rings_) ring.DropOldest(reference->frame_count());
        }
        if (!PushReference(*reference)) return;
      }
      // Lining up compares the oldest sample on each side, so both rings need at least one.
      if (reference_rings_.empty() || probe_rings_.empty() || reference_rings_[0].empty() ||
          probe_rings_[0].empty()) {
        return;
      }
      const int rate = probe_format_.sample_rate();
      int64_t reference_time = reference_rings_[0].oldest_timestamp();
      const int64_t probe_time = probe_rings_[0].oldest_timestamp();
      if (reference_time < probe_time) {
        // The extra sample makes the reference start just after the probe. At 16000 Hz with the
        // reference 10000 us early, n is 160 and 161 samples go, leaving it about 62 us late. If
        // that would empty the ring, everything in it is older than needed and the state waits for
        // more.
        const int64_t n = SamplesIn(probe_time - reference_time, rate);
        if (n + 1 >= reference_rings_[0].size()) {
          for (auto& ring : reference_rings_) ring.DropOldest(ring.size());
          return;
        }
        for (auto& ring : reference_rings_) ring.DropOldest(static_cast<int>(n + 1));
        reference_time = reference_rings_[0].oldest_timestamp();
      }
      if (probe_time < reference_time) {
        const int64_t m = SamplesIn(reference_time - probe_time, rate);
        // Here the probe is early and its surplus is passed through unerased, all but one sample:
        // 10000 us at 16000 Hz gives m = 160, and 159 go. An offset under two samples is left as
        // it is.
        if (m >= 2) {
          if (m - 1 >= probe_rings_[0].size()) {
            PassThroughAll();
            return;
          }
          PassThrough(static_cast<int>(m - 1));
        }
      }
      // A quiet reference gives nothing to align on. Falling back empties the rings, and the next
      // reference block can start a new attempt at once because the hold-off has already run out.
      ChangeState(LoudEnough() ? MATCHING : PASSING_THROUGH);
      return;
    }

    case MATCHING: {
      // A block that does not fit is held until MatchingStep has drained the rings, then tried
      // again. Pushing it at once would overwrite samples not yet matched.
      std::unique_ptr<AudioBuffer> held_probe;
      std::unique_ptr<AudioBuffer> held_reference;
      if (probe) {
        if (probe_rings_[0].free_space() >= probe->frame_count()) {
          PushProbe(*probe);
        } else {
          held_probe = std::move(probe);
        }
      }
      if (reference) {
        if (reference_rings_[0].free_space() >= reference->frame_count()) {
          PushReference(*reference);
        } else {
          held_reference = std::move(reference);
        }
      }
      // PushReference may have changed the state through ChangeState, which has already sent the
      // buffered probe to output_. The held block is newer and has to follow it.
      if (state_ != MATCHING) {
        // The reference drifted: passing through now.
        if (held_probe) {
          PushProbe(*held_probe);
          PassThroughAll();
        }
        return;
      }

      const bool erasing = MatchingStep();
      // Measured from match_start_us_, but applied whenever the canceller is not erasing, so
      // losing alignment after that time ends the match at once.
      if (!erasing && clock_->NowMicros() - match_start_us_ >= kMatchTimeoutUs) {
        LOG(INFO) << "[ALIGN] Alignment took too long. Will realign.";
        ChangeState(PASSING_THROUGH);
        if (held_probe) {
          PushProbe(*held_probe);
          PassThroughAll();
        }
        return;
      }
      if (held_probe) {
        if (probe_rings_[0].free_space() >= held_probe->frame_count()) {
          PushProbe(*held_probe);
        } else {
          LOG(WARNING) << "[ALIGN] Probe buffer is too full. Will realign.";
          // Happens when the reference runs short and the probe ring stays full. The state change
          // empties that ring into output_ first, which both keeps the order and makes room for
          // the held block.
          ChangeState(PASSING_THROUGH);
          PushProbe(*held_probe);
          PassThroughAll();
          return;
        }
      }
      if (held_reference) {
        if (reference_rings_[0].free_space() >= held_reference->frame_count()) {
          PushReference(*held_reference);
        } else {
          LOG(WARNING) << "[ALIGN] Reference buffer is too full. Discard oldest frames. Will "
                          "realign.";
          // Dropping reference samples breaks the pairing with the probe, so the canceller is
          // stopped and the rings are lined up again from their timestamps.
          for (auto& ring : reference_rings_) ring.DropOldest(held_reference->frame_count());
          if (PushReference(*held_reference)) ChangeState(WAITING_FOR_PROBE_OR_REF);
        }
      }
      return;
    }
  }
  // Each case above returns, so this is reached only if state_ holds a value outside the enum.
  LOG(FATAL) << ": Illegal state_: " << static_cast<int>(state_);
}

void PlayoutEraser::PushProbe(const AudioBuffer& probe) {
  const int rate = probe.sample_rate();
  const int64_t ts = probe.timestamp();
  const int channels = std::min<int>(probe.channel_count(), probe_rings_.size());
  for (int c = 0; c < channels; ++c) {
    const int32_t* samples = probe.channel<int32_t>(c);
    SampleTimestamps timestamps(ts, rate);
    for (int i = 0; i < probe.frame_count(); ++i) {
      probe_rings_[c].Push(samples[i], timestamps.Next());
    }
  }
}

// Checks that the reference stream is continuous: each block should start where the frames since
// the first one end. At 16000 Hz after 1600 frames that is 100000 us past the origin; a block at
// 105000 is taken, one at 105001 is not. On false the state is already PASSING_THROUGH and the
// rings have been cleared, so callers must not go on matching.
bool PlayoutEraser::PushReference(const AudioBuffer& reference) {
  const int64_t ts = reference.timestamp();
  if (reference_origin_us_ == kUnsetTimestamp) reference_origin_us_ = ts;
  const int64_t expected = reference_origin_us_ + FramesToUs(reference_frames_);
  const int64_t drift = SaturatingSub(ts, expected);
  if (drift >= kMaxReferenceDriftUs || drift <= -kMaxReferenceDriftUs) {
    LOG(WARNING) << "[ALIGN] Reference buffer timestamp drifted by " << drift
                 << " micro seconds. Will realign.";
    ChangeState(PASSING_THROUGH);
    return false;
  }
  reference_frames_ += reference.frame_count();
  const int rate = probe_format_.sample_rate();
  const int channels = std::min<int>(reference_channel_count_, reference_rings_.size());
  for (int c = 0; c < channels; ++c) {
    const int32_t* samples = reference.channel<int32_t>(c);
    // Samples carry the block's own stamp, not the expected one, so tolerated jitter shows up in
    // the ring's timestamps.
    SampleTimestamps timestamps(ts, rate);
    for (int i = 0; i < reference.frame_count(); ++i) {
      reference_rings_[c].Push(samples[i], timestamps.Next());
    }
  }
  return true;
}

bool PlayoutEraser::LoudEnough() {
  if (reference_rings_.empty() || reference_rings_[0].empty()) return false;
  const double power_db = reference_power_.power_db();
  // The threshold itself counts as quiet. Only the reference's power is tested here.
  if (power_db > realign_power_threshold_db_) return true;
  if (vocari::ShouldLogEveryN(&quiet_log_counter_, kAlignLogEvery)) {
    LOG(INFO) << "[ALIGN] Reference or probe sound is too quiet. Do not realign. ref_power="
              << power_db;
  }
  return false;
}

void PlayoutEraser::AppendFromCanceller(int k, std::vector<std::vector<int32_t>>* list) {
  const std::vector<int32_t*>& erased = echo_canceller_->erased_channels();
  // Appends to what the list already holds, so results of several canceller calls can be gathered
  // in order.
  list->resize(erased.size());
  for (size_t c = 0; c < erased.size(); ++c) {
    (*list)[c].insert((*list)[c].end(), erased[c], erased[c] + k);
  }
}

bool PlayoutEraser::MatchingStep() {
  // With nothing to compare there is no verdict, and true keeps the caller from applying the
  // timeout on this call.
  if (reference_rings_[0].empty() || probe_rings_[0].empty()) return true;
  // Equal counts leave both sides, so the pairing set up in the waiting state holds. Whatever one
  // side has in excess stays for the next step.
  const int n = std::min(reference_rings_[0].size(), probe_rings_[0].size());
  const int rate = probe_format_.sample_rate();

  auto reference = AudioBuffer::Create(
      BufferFormat(SampleFormat::PlanarInt32, reference_channel_count_, rate), n,
      reference_rings_[0].oldest_timestamp());
  std::vector<const int32_t*> pointers(reference_channel_count_);
  for (int c = 0; c < reference_channel_count_; ++c) {
    reference_rings_[c].Pop(n, reference->channel<int32_t>(c));
    pointers[c] = reference->channel<int32_t>(c);
  }
  for (auto& list : scratch_) list.clear();
  int k = echo_canceller_->AddReference(pointers, n);
  // Adding reference can already release erased samples. They are older than those from the probe
  // call below and must be appended first.
  if (k > 0) AppendFromCanceller(k, &scratch_);

  auto probe = AudioBuffer::Create(probe_format_, n, probe_rings_[0].oldest_timestamp());
  pointers.resize(probe_format_.channel_count());
  for (int c = 0; c < probe_format_.channel_count(); ++c) {
    probe_rings_[c].Pop(n, probe->channel<int32_t>(c));
    pointers[c] = probe->channel<int32_t>(c);
  }
  k = echo_canceller_->ProcessProbeSamples(pointers, n);
  if (k > 0) AppendFromCanceller(k, &scratch_);
  if (!scratch_.empty() && !scratch_[0].empty()) AppendOutput(scratch_);

  bool erasing = echo_canceller_->state() == EraserState::kErasing;
  if (erasing) {
    // Zero means not yet aligned, so the time is recorded once per match and then kept while
    // erasing goes on.
    if (alignment_latency_ms_ == 0) {
      alignment_latency_ms_ =
          SaturateToInt32((clock_->NowMicros() - match_start_us_) / 1000);
    }
  } else if (vocari::ShouldLogEveryN(&not_aligned_log_counter_, kAlignLogEvery)) {
    LOG(INFO) << "[ALIGN] Eraser is not aligned";
  }
  pending_reference_ = std::move(reference);
  return erasing;
}

void PlayoutEraser::PassThrough(int n) {
  // n must not exceed the ring's fill, or Pop aborts. pending_frames_ is not changed, because the
  // samples only move on to output_.
  if (probe_rings_.empty() || n <= 0 || probe_rings_[0].empty()) return;
  std::vector<std::vector<int32_t>> list(probe_rings_.size(), std::vector<int32_t>(n));
  for (size_t c = 0; c < probe_rings_.size(); ++c) probe_rings_[c].Pop(n, list[c].data());
  AppendOutput(list);
}

void PlayoutEraser::PassThroughAll() {
  if (!probe_rings_.empty()) PassThrough(probe_rings_[0].size());
}

void PlayoutEraser::RefreshStats() {
  if (echo_canceller_) {
    const EchoCanceller::AlignmentResult& result = echo_canceller_->alignment_result();
    stats_.aligned = result.aligned;
    stats_.lag_samples = result.lag_samples;
    stats_.confidence = result.confidence;
    stats_.probe_channel = result.probe_channel;
    stats_.aligner_sample_count = result.aligner_sample_count;
    stats_.suppression_level_db = {echo_canceller_->GetSuppressionLevelDb()};
    stats_.probe_power_db = {echo_canceller_->GetProbePowerDb()};
  } else {
    stats_.aligned = false;
    stats_.lag_samples = 0;
    stats_.confidence = 0.0f;
    stats_.probe_channel = 0;
    stats_.aligner_sample_count = 0;
  }
}

void PlayoutEraser::AppendOutput(const std::vector<std::vector<int32_t>>& channels) {
  RefreshStats();
  if (output_.size() < channels.size()) output_.resize(channels.size());
  for (size_t c = 0; c < channels.size(); ++c) {
    output_[c].insert(output_[c].end(), channels[c].begin(), channels[c].end());
  }
}

int PlayoutEraser::output_frames() const {
  if (output_.empty()) return 0;
  size_t n = output_[0].size();
  for (const auto& channel : output_) n = std::min(n, channel.size());
  return static_cast<int>(n);
}

std::unique_ptr<AudioBuffer> PlayoutEraser::TakeOutput() {
  const int rate = probe_format_.sample_rate();
  const int channels = probe_format_.channel_count();
  // Also covers calls made before the first probe, when output_ has no channels to read.
  if (channels == 0 || rate == 0 || static_cast<int>(output_.size()) < channels) return nullptr;
  size_t n = output_[0].size();
  for (int c = 1; c < channels; ++c) n = std::min(n, output_[c].size());
  // Hands out between 10 and 50 ms per call. At 16000 Hz, 150 buffered frames wait for more, while
  // 1000 give a block of 800 and leave 200. The zero test matters for rates under 100, where the
  // lower bound becomes 0.
  if (n == 0 || n < static_cast<size_t>(rate / 100)) return nullptr;
  n = std::min(n, static_cast<size_t>(rate / 20));
  // Counts back from the end of the newest probe over all frames still inside, which gives the
  // time of the oldest one: with 1600 pending at 16000 Hz, 100000 us before that end. It must be
  // computed before n is subtracted.
  const int64_t ts = probe_end_us_ == kUnsetTimestamp ? kUnsetTimestamp
                                                      : probe_end_us_ - FramesToUs(pending_frames_);
  auto buffer = AudioBuffer::Create(probe_format_, static_cast<int>(n), ts);
  for (int c = 0; c < channels; ++c) {
    std::copy_n(output_[c].begin(), n, buffer->channel<int32_t>(c));
    output_[c].erase(output_[c].begin(), output_[c].begin() + n);
  }
  pending_frames_ -= static_cast<int32_t>(n);
  return buffer;
}

void PlayoutEraser::ChangeState(State state) {
  if (state == state_) return;
  if (state_ == MATCHING) alignment_latency_ms_ = 0;
  switch (state) {
    case PASSING_THROUGH:
      // The order matters: the canceller holds the oldest samples, the rings newer ones, and
      // ResetRings would count whatever is left in the probe rings as dropped.
      StopEchoCanceller();
      PassThroughAll();
      ResetRings();
      break;
    case WAITING_FOR_PROBE_OR_REF:
      // The rings are kept, since the waiting state lines up what they hold.
      StopEchoCanceller();
      break;
    case MATCHING:
      StartEchoCanceller();
      break;
    default:
      LOG(FATAL) << ": Illegal state_: " << static_cast<int>(state);
  }
  VLOG(2) << "Playout eraser change from state " << StateName(state_) << " to state "
          << StateName(state);
  state_ = state;
  stats_.matching = state == MATCHING;
}

void PlayoutEraser::StopEchoCanceller() {
  if (!echo_canceller_) return;
  // The canceller gives back the samples it still holds. Without appending them, audio would be
  // lost and pending_frames_ would stay too high, making all later timestamps too early.
  const int k = echo_canceller_->SwitchToPassingThrough();
  if (k > 0) {
    std::vector<std::vector<int32_t>> list;
    AppendFromCanceller(k, &list);
    AppendOutput(list);
  }
  echo_canceller_.reset();
}

void PlayoutEraser::StartEchoCanceller() {
  LOG(INFO) << "[ALIGN] Realign echo cancellers.";
  const int probe_channels = probe_format_.channel_count();
  EchoCancellerConfig config(reference_channel_count_, probe_channels);
  config.probe_channels_to_align.clear();
  for (int c = 0; c < probe_channels; ++c) config.probe_channels_to_align.push_back(c);
  config.update_rate_sec = reference_channel_count_ == 1 ? 0.5f : 1.5f;
  // True if a band leaves out part of 0 to 0.5. With two reference channels, bands {0, 0.5} and
  // {0.1, 0.5} select the sum and difference mapping, while two full bands keep the identity.
  const bool narrowed = std::any_of(bands_.begin(), bands_.end(), [](const EraserBand& b) {
    return b.low > 0.0f || b.high < 0.5f;
  });
  if (!bands_.empty() && reference_channel_count_ == 2 && narrowed) {
    LOG(INFO) << "Echo canceller using sum difference channel mapping";
    config.channel_mapping = EchoCancellerConfig::SUM_DIFFERENCE;
  } else {
    config.channel_mapping = EchoCancellerConfig::IDENTITY;
  }
  config.order = 4;
  config.forgetting_factor = 0.995f;
  config.hop_factor = 4;
  channel_mapping_ = config.channel_mapping;
  update_rate_sec_ = config.update_rate_sec;
  // A new canceller for each match, so nothing learned from an earlier alignment is carried over.
  echo_canceller_ = std::make_unique<EchoCanceller>(probe_format_.sample_rate(), 500, 500, 10,
                                                    0.2f, config);
  scratch_.assign(probe_channels, {});
  match_start_us_ = clock_->NowMicros();
  alignment_latency_ms_ = 0;
}

void PlayoutEraser::ResetRings() {
  // The next reference block sets a new origin, so its drift is zero by definition.
  reference_origin_us_ = kUnsetTimestamp;
  reference_frames_ = 0;
  const int rate = probe_format_.sample_rate();
  reference_rings_.assign(reference_channel_count_,
                          TimestampedRingBuffer(rate * kReferenceRingMs / 1000));
  if (!probe_rings_.empty()) {
    // Frames thrown away here have to leave the pending count, or output timestamps would lag
    // behind by their length.
    pending_frames_ -= probe_rings_[0].size();
    dropped_frames_ += probe_rings_[0].size();
  }
  probe_rings_.assign(probe_format_.channel_count(), TimestampedRingBuffer(rate / 10));
}

void PlayoutEraser::Reset() {
  // Must come first: it drops the buffered probe, which ChangeState would otherwise send to
  // output_. It is also needed when the state is already PASSING_THROUGH, because ChangeState then
  // does nothing.
  ResetRings();
  ChangeState(PASSING_THROUGH);
  // Includes the samples the canceller may just have given back, so the old audio is fully
  // discarded and accounted for.
  if (!output_.empty()) {
    pending_frames_ -= static_cast<int32_t>(output_[0].size());
    dropped_frames_ += output_[0].size();
  }
  output_.assign(probe_format_.channel_count(), {});
}

}  // namespace audio
}  // namespace speech
