// PlayoutEraser removes what the device itself plays (the reference, from the
// loopback) from the microphone audio (the probe) before the hotword is scored and
// speech is captured. It keeps recent samples of both streams in timestamped rings,
// lines them up by their capture timestamps, and feeds equal-length, time-aligned
// blocks to the echo canceller, which finds the exact lag and erases the echo. While
// it cannot (no playback, playback too quiet, timestamps missing, drifting or from
// another clock, processing too far behind) it passes the microphone audio through
// unchanged. It publishes its alignment statistics into the shared state.
//
// Owned by the pipeline's first chain; runs on the processing thread, without locks.
// The clock and the pipeline's snapshot set are borrowed and must outlive the eraser.
// Popping more samples than a ring holds, and a state outside the three, are fatal
// checks.
#ifndef SPEECH_AUDIO_PROCESSOR_PLAYOUT_ERASER_H_
#define SPEECH_AUDIO_PROCESSOR_PLAYOUT_ERASER_H_

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "speech/audio/processor/power_evaluator.h"
#include "speech/audio/processor/processor_context.h"
#include "speech/audio/processor/processor_stage.h"

namespace lumo_audio_conch {
class EchoCanceller;
}  // namespace lumo_audio_conch

namespace speech {
namespace audio {

// A fixed-capacity ring of {sample, capture time}. Pushing into a full ring
// overwrites the oldest sample.
class TimestampedRingBuffer {
 public:
  struct Sample {
    int32_t sample;
    int64_t timestamp_us;
  };

  explicit TimestampedRingBuffer(int capacity);

  void Push(int32_t sample, int64_t timestamp_us);
  // Pops |num_samples| oldest samples into |out| (may be null: dropped). Popping more
  // than the ring holds is a fatal check.
  void Pop(int num_samples, int32_t* out);
  // Drops up to |k| oldest samples.
  void DropOldest(int k);

  int capacity() const { return capacity_; }
  int size() const { return count_; }
  int free_space() const { return capacity_ - count_; }
  bool empty() const { return count_ == 0; }
  int64_t oldest_timestamp() const { return storage_[head_].timestamp_us; }

 private:
  int capacity_;
  int head_ = 0;
  int count_ = 0;
  std::vector<Sample> storage_;
};

// {low, high} as fractions of the sample rate, 0 to 0.5.
struct EraserBand {
  float low = 0.0f;
  float high = 0.5f;
};

class PlayoutEraser : public ProcessorStage {
 public:
  enum State : int32_t {
    PASSING_THROUGH = 0,
    WAITING_FOR_PROBE_OR_REF = 1,
    MATCHING = 2,
  };

  // Probe blocks stamped this far (µs) behind the clock are taken as stamped in
  // another clock and handled as unstamped: counting them as a processing delay
  // would drop microphone audio for as long as the device has been up.
  static constexpr int64_t kDefaultForeignClockBoundUs = 60 * 1000 * 1000;

  // |snapshots| may be null; the "eraser_input" snapshot is added to it.
  PlayoutEraser(std::set<ProcessorContextSnapshot*>* snapshots, const PipelineClock* clock,
                std::vector<EraserBand> bands, double realign_power_threshold_db,
                int64_t foreign_clock_bound_us = kDefaultForeignClockBoundUs);
  PlayoutEraser(const PlayoutEraser&) = delete;
  PlayoutEraser& operator=(const PlayoutEraser&) = delete;
  ~PlayoutEraser() override;

  void RegisterSnapshotCallback(const std::string& name, SnapshotCallback callback) override;
  void EnableSnapshotCallback(const std::string& name) override;

  // Takes input and reference out of the context; puts back erased output (at most
  // 50 ms per probe piece) as input and the matched reference as reference; writes
  // the shared state's eraser_stats, audio_input_delay_ms and alignment_latency_ms.
  void Process(ProcessorContext* context) override;

  // Forgets the first reference time and passes through until the streams line up
  // again.
  void Realign();

  State state() const { return state_; }
  const EraserStats& stats() const { return stats_; }
  int32_t input_delay_ms() const { return input_delay_ms_; }
  int32_t alignment_latency_ms() const { return alignment_latency_ms_; }
  int32_t flush_ms_left() const { return flush_ms_left_; }
  // Probe frames taken in but not yet handed on.
  int32_t pending_frames() const { return pending_frames_; }
  // Probe frames dropped so far: by resets (new probe format, falling behind) and by
  // the flush after falling behind.
  int64_t dropped_frames() const { return dropped_frames_; }
  // Frames ready to be handed on (the shortest channel).
  int output_frames() const;
  int64_t first_reference_time_us() const { return first_reference_time_us_; }
  // The configuration the current echo canceller was built with (MATCHING only).
  int channel_mapping() const { return channel_mapping_; }
  float update_rate_sec() const { return update_rate_sec_; }
  static const char* StateName(State state);

 private:
  // One probe piece of at most 50 ms and/or one reference block.
  // Returns the output taken after the piece, if any.
  std::unique_ptr<AudioBuffer> ProcessPiece(std::unique_ptr<AudioBuffer> probe,
                                            std::unique_ptr<AudioBuffer> reference,
                                            ProcessorContext* context);
  bool DelayCheck(const AudioBuffer& probe);
  void Flush(int32_t ms);
  void RunStateMachine(std::unique_ptr<AudioBuffer> probe,
                       std::unique_ptr<AudioBuffer> reference);
  void PushProbe(const AudioBuffer& probe);
  bool PushReference(const AudioBuffer& reference);
  bool LoudEnough();
  bool MatchingStep();
  void PassThrough(int n);
  void PassThroughAll();
  void AppendOutput(const std::vector<std::vector<int32_t>>& channels);
  void AppendFromCanceller(int k, std::vector<std::vector<int32_t>>* list);
  void RefreshStats();
  std::unique_ptr<AudioBuffer> TakeOutput();
  void ChangeState(State state);
  void StopEchoCanceller();
  void StartEchoCanceller();
  void ResetRings();
  void Reset();
  int64_t FramesToUs(int64_t frames) const;

  std::unique_ptr<ProcessorContextSnapshot> input_snapshot_;
  std::unique_ptr<lumo_audio_conch::EchoCanceller> echo_canceller_;
  std::vector<std::vector<int32_t>> output_;
  std::unique_ptr<AudioBuffer> pending_reference_;
  BufferFormat probe_format_;
  bool probe_seen_ = false;
  int32_t input_delay_ms_ = 0;
  State state_ = PASSING_THROUGH;
  int32_t reference_frames_ = 0;
  int32_t flush_ms_left_ = 0;
  std::vector<TimestampedRingBuffer> reference_rings_;
  std::vector<TimestampedRingBuffer> probe_rings_;
  const PipelineClock* const clock_;
  PowerEvaluator reference_power_;
  const double realign_power_threshold_db_;
  int64_t first_reference_time_us_ = kUnsetTimestamp;
  int64_t reference_origin_us_ = kUnsetTimestamp;
  int64_t match_start_us_ = 0;
  int64_t probe_end_us_ = kUnsetTimestamp;
  int32_t pending_frames_ = 0;
  int64_t dropped_frames_ = 0;
  const int32_t reference_channel_count_;
  const std::vector<EraserBand> bands_;
  EraserStats stats_;
  int32_t alignment_latency_ms_ = 0;
  const int64_t foreign_clock_bound_us_;
  int channel_mapping_ = 0;
  float update_rate_sec_ = 0.0f;
  unsigned quiet_log_counter_ = 0;
  unsigned not_aligned_log_counter_ = 0;
  unsigned short_reference_log_counter_ = 0;
  unsigned foreign_clock_log_counter_ = 0;
  std::vector<std::vector<int32_t>> scratch_;  // Per-channel list of one step.
};

}  // namespace audio
}  // namespace speech

#endif  // SPEECH_AUDIO_PROCESSOR_PLAYOUT_ERASER_H_
