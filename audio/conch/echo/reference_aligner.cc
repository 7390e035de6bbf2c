/*
 * Keeps the sample count around the steps that derived classes supply: AddSamples rejects unequal
 * counts before changing anything, and Reset zeroes the count before calling ResetImpl.
 */
#include "audio/conch/echo/reference_aligner.h"

#include "base/logging.h"

namespace lumo_audio_conch {

void ReferenceAligner::AddSamples(const int32_t* reference, int reference_count,
                                  const std::vector<const int32_t*>& probe,
                                  int num_probe_channels, int samples_per_channel) {
  CHECK(reference_count == samples_per_channel)
      << "ref_samples.size() == probe_samples_per_channel";
  // Counted first, so num_samples() already includes this block inside AddSamplesImpl.
  num_samples_ += samples_per_channel;
  AddSamplesImpl(reference, reference_count, probe, num_probe_channels,
                 samples_per_channel);
}

void ReferenceAligner::Reset() {
  num_samples_ = 0;
  ResetImpl();
}

}  // namespace lumo_audio_conch
