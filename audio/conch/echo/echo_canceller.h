// Removes the device's own sound output from the microphone signal. Receives the
// reference (loopback of the device's output) and the probe (microphones) as int32
// samples at full scale, finds the delay between them, erases the reference's
// contribution in the STFT domain and hands the cleaned probe back call by call.
// Until an alignment is found, and whenever its buffers cannot keep up, the probe
// passes through unchanged, so the output never stops and no sample is lost.
//
// Single-threaded: every call comes from the audio front-end's processing thread.
// Misuse (chunks above the capacities) is a fatal check; numerical trouble is logged.
#ifndef AUDIO_CONCH_ECHO_ECHO_CANCELLER_H_
#define AUDIO_CONCH_ECHO_ECHO_CANCELLER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "audio/conch/echo/block_sliding_average.h"
#include "audio/conch/echo/coarse_aligner.h"
#include "audio/conch/echo/echo_canceller_config.h"
#include "audio/conch/echo/eraser_state.h"
#include "audio/conch/echo/multichannel_circular_buffer.h"
#include "audio/conch/echo/reference_aligner.h"
#include "audio/conch/echo/reference_eraser.h"

namespace lumo_audio_conch {

class EchoCanceller {
 public:
  struct AlignmentResult {
    bool aligned = false;
    int32_t lag_samples = 0;
    float confidence = 0.0f;
    int32_t probe_channel = 0;
    int64_t aligner_sample_count = 0;
  };

  EchoCanceller(int32_t sample_rate_hz, int32_t max_ref_capacity_ms,
                int32_t max_probe_capacity_ms, int32_t max_probe_lag_ms,
                float min_alignment_confidence, const EchoCancellerConfig& config);
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  // Each returns the number of erased samples per channel this call produced, found at
  // the start of every pointer of erased_channels() until the next call. |timestamp|
  // (µs of the first sample) is used only by the coarse aligner.
  int AddReference(const std::vector<const int32_t*>& reference, int samples,
                   std::optional<int64_t> timestamp = std::nullopt);
  int ProcessProbeSamples(const std::vector<const int32_t*>& probe, int samples_per_channel,
                          std::optional<int64_t> timestamp = std::nullopt);
  // Drains everything buffered into the output and starts over in pass-through.
  int SwitchToPassingThrough();

  const std::vector<int32_t*>& erased_channels() const { return erased_channels_; }
  const AlignmentResult& alignment_result() const { return alignment_result_; }
  EraserState state() const { return state_; }

  // dB referred to 2^62 over the last second; finite from the start.
  float GetSuppressionLevelDb() const;
  float GetProbePowerDb() const;

  int max_ref_capacity() const { return max_ref_capacity_; }
  int max_probe_capacity() const { return max_probe_capacity_; }
  int reference_capacity() const { return reference_buffer_.capacity(); }
  const ReferenceAligner& aligner() const { return *aligner_; }

 private:
  void Reset();
  std::unique_ptr<ReferenceAligner> MakeAligner() const;
  void ReserveReference(int n);
  void PassProbeThrough(const std::vector<const int32_t*>& probe, int n);
  bool BufferProbe(const std::vector<const int32_t*>& probe, int n,
                   std::optional<int64_t> timestamp);
  void Align();
  bool RunAligner(const int32_t* reference, const std::vector<int32_t*>& probe, int n);
  void Erase();
  bool StartRealignment();
  void PassBufferedProbeThrough(int k);
  void PassNewProbeThrough(const std::vector<const int32_t*>& probe, int n);
  void FlushProbeToOutput(int k);
  void FlushReference(int k);
  void AppendEraserFlush();
  template <typename Ptr>
  void AppendToErased(const std::vector<Ptr>& channels, int n);
  void ClearErased();
  int erased_count() const { return static_cast<int>(erased_buffer_[0].size()); }

  const int32_t sample_rate_hz_;
  const int32_t num_reference_channels_;
  const int32_t num_probe_channels_;
  const std::vector<int32_t> probe_channels_to_align_;
  const int32_t initial_ref_capacity_;
  const int32_t max_ref_capacity_;
  const int32_t max_probe_capacity_;
  const int32_t max_probe_lag_ms_;
  const float min_alignment_confidence_;
  EraserState state_ = EraserState::kPassingThrough;
  MultichannelCircularBuffer reference_buffer_;
  MultichannelCircularBuffer probe_buffer_;
  std::unique_ptr<ReferenceAligner> aligner_;
  ReferenceEraser reference_eraser_;
  AlignmentResult alignment_result_;
  const int32_t max_clean_size_;
  std::vector<std::vector<int32_t>> erased_buffer_;
  std::vector<int32_t*> erased_channels_;
  int32_t pending_lag_ = -1;
  BlockSlidingAverage<float> probe_power_;
  BlockSlidingAverage<float> erased_power_;
  const bool use_coarse_aligner_;
  std::unique_ptr<CoarseAligner> coarse_aligner_;
  std::vector<const int32_t*> aligner_probe_;  // Scratch of RunAligner.
};

}  // namespace lumo_audio_conch

#endif  // AUDIO_CONCH_ECHO_ECHO_CANCELLER_H_
