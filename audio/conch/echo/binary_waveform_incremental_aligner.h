// The echo canceller's aligner: reduces every signal to slope bits (rising or
// falling), correlates the reference bits with one probe channel's bits segment by
// segment and reports the lag with the largest absolute correlation; its confidence
// is that correlation over the number of correlated samples. After |reset_samples|
// correlated samples it moves on to the next probe channel.
#ifndef AUDIO_CONCH_ECHO_BINARY_WAVEFORM_INCREMENTAL_ALIGNER_H_
#define AUDIO_CONCH_ECHO_BINARY_WAVEFORM_INCREMENTAL_ALIGNER_H_

#include <memory>
#include <vector>

#include "audio/conch/echo/incremental_correlator.h"
#include "audio/conch/echo/reference_aligner.h"

namespace lumo_audio_conch {

class BinaryWaveformIncrementalAligner : public ReferenceAligner {
 public:
  BinaryWaveformIncrementalAligner(int max_lag, int num_channels, int min_samples_for_lag,
                                   int reset_samples);

  float GetLag(int32_t* lag) override;
  void NextChannel() override;
  int32_t current_channel() const override { return channel_; }

  int num_samples_per_segment() const { return num_samples_per_segment_; }
  int max_lag_samples() const { return max_lag_samples_; }
  const IncrementalCorrelator& correlator() const { return *correlator_; }
  int pending_bits() const { return static_cast<int>(reference_bits_.size()); }

 protected:
  void AddSamplesImpl(const int32_t* reference, int reference_count,
                      const std::vector<const int32_t*>& probe, int num_probe_channels,
                      int samples_per_channel) override;
  void ResetImpl() override;

 private:
  const int num_samples_per_segment_;
  const int num_channels_;
  const int min_samples_for_lag_;
  const int reset_samples_;
  const int max_lag_samples_;
  std::vector<uint8_t> reference_bits_;
  std::vector<std::vector<uint8_t>> probe_bits_;
  int channel_ = 0;
  int32_t last_reference_sample_ = 0;
  std::vector<int32_t> last_probe_samples_;
  std::unique_ptr<IncrementalCorrelator> correlator_;
};

}  // namespace lumo_audio_conch

#endif  // AUDIO_CONCH_ECHO_BINARY_WAVEFORM_INCREMENTAL_ALIGNER_H_
