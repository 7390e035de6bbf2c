// Estimates the lag of the probe behind the reference from a growing stream of both,
// without storing them. Owned by the echo canceller and called from its thread.
#ifndef AUDIO_CONCH_ECHO_REFERENCE_ALIGNER_H_
#define AUDIO_CONCH_ECHO_REFERENCE_ALIGNER_H_

#include <cstdint>
#include <vector>

namespace lumo_audio_conch {

class ReferenceAligner {
 public:
  virtual ~ReferenceAligner() = default;

  // Writes the lag in samples (the probe follows the reference) and returns the
  // confidence, 0 when there is no estimate yet or no unique peak.
  virtual float GetLag(int32_t* lag) = 0;
  // Restarts the correlation on the next probe channel.
  virtual void NextChannel() = 0;
  // Index into the probe pointers the caller passes.
  virtual int32_t current_channel() const = 0;

  // |reference_count| must equal |samples_per_channel|.
  void AddSamples(const int32_t* reference, int reference_count,
                  const std::vector<const int32_t*>& probe, int num_probe_channels,
                  int samples_per_channel);
  void Reset();

  // Samples per channel fed since the last reset; the echo canceller sets it to 0
  // after discarding the aligned part of its buffers.
  int32_t num_samples() const { return num_samples_; }
  void set_num_samples(int32_t n) { num_samples_ = n; }

 protected:
  virtual void AddSamplesImpl(const int32_t* reference, int reference_count,
                              const std::vector<const int32_t*>& probe,
                              int num_probe_channels, int samples_per_channel) = 0;
  virtual void ResetImpl() = 0;

 private:
  int32_t num_samples_ = 0;
};

}  // namespace lumo_audio_conch

#endif  // AUDIO_CONCH_ECHO_REFERENCE_ALIGNER_H_
