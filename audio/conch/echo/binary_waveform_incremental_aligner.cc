/*
 * Turns samples into slope bits and collects them until a whole segment is ready, then hands the
 * reference segment and the current channel's segment to the correlator. GetLag searches the
 * accumulated correlation for a single strongest lag. Between calls the reference and every
 * channel hold the same number of pending bits, so they are appended and cleared together.
 */
#include "audio/conch/echo/binary_waveform_incremental_aligner.h"

#include <algorithm>
#include <cstdlib>

#include "base/logging.h"

namespace lumo_audio_conch {
namespace {

// Smallest power of two that is at least 320 and at least a twentieth of the lag, rounded up. A
// lag of 160 gives 512; 10241 needs 513 and gives 1024.
int SegmentSize(int max_lag) {
  const int wanted = std::max((max_lag + 19) / 20, 320);
  int size = 1;
  while (size < wanted) size *= 2;
  return size;
}

// Appends one slope bit per sample: 1 when not falling.
void AppendBits(const int32_t* x, int begin, int end, int32_t* last,
                std::vector<uint8_t>* bits) {
  for (int i = begin; i < end; ++i) {
    bits->push_back(x[i] >= *last ? 1 : 0);
    *last = x[i];
  }
}

}  // namespace

// Member order matters: the segment size is set before max_lag_samples_, which rounds the lag up
// to whole segments, at least one, and both size the correlator.
BinaryWaveformIncrementalAligner::BinaryWaveformIncrementalAligner(int max_lag,
                                                                   int num_channels,
                                                                   int min_samples_for_lag,
                                                                   int reset_samples)
    : num_samples_per_segment_(SegmentSize(max_lag)),
      num_channels_(num_channels),
      min_samples_for_lag_(min_samples_for_lag),
      reset_samples_(reset_samples),
      max_lag_samples_(std::max(1, (max_lag + num_samples_per_segment_ - 1) /
                                       num_samples_per_segment_) *
                       num_samples_per_segment_),
      probe_bits_(num_channels),
      last_probe_samples_(num_channels, 0),
      correlator_(std::make_unique<IncrementalCorrelator>(
          max_lag_samples_ / num_samples_per_segment_, num_samples_per_segment_)) {
  CHECK(num_channels > 0);
  reference_bits_.reserve(num_samples_per_segment_);
  for (auto& bits : probe_bits_) bits.reserve(num_samples_per_segment_);
}

void BinaryWaveformIncrementalAligner::AddSamplesImpl(
    const int32_t* reference, int reference_count, const std::vector<const int32_t*>& probe,
    int num_probe_channels, int n) {
  if (reference_count == 0) return;
  CHECK_GE(num_probe_channels, num_channels_);
  // Checked once per call, before the new samples, so a long call can run past reset_samples_.
  // With one channel the switch just restarts the correlation on it.
  if (correlator_->samples() >= reset_samples_) {
    VLOG(2) << "probe samples : " << correlator_->samples()
            << " reset samples: " << reset_samples_;
    NextChannel();
  }
  const int segment = num_samples_per_segment_;
  const int pending = static_cast<int>(reference_bits_.size());
  const int complete = (pending + n) / segment;
  int used = 0;
  if (complete >= 1) {
    std::vector<uint8_t>& channel_bits = probe_bits_[channel_];
    for (int s = 0; s < complete; ++s) {
      // Pending bits shorten the first segment. With 100 pending and n = 1100, the ends are 412
      // and 924, and 176 samples are left over.
      const int end = used + segment - static_cast<int>(reference_bits_.size());
      AppendBits(reference, used, end, &last_reference_sample_, &reference_bits_);
      AppendBits(probe[channel_], used, end, &last_probe_samples_[channel_], &channel_bits);
      correlator_->AddSegment(reference_bits_, channel_bits);
      reference_bits_.clear();
      channel_bits.clear();
      used = end;
    }
    // The other channels' old bits belong to samples the reference has now used up; keeping them
    // would shift those channels against the reference.
    for (auto& bits : probe_bits_) bits.clear();
  }
  AppendBits(reference, used, n, &last_reference_sample_, &reference_bits_);
  // Every channel keeps its tail, so after a switch the new channel has as many pending bits as
  // the reference.
  for (int c = 0; c < num_channels_; ++c) {
    AppendBits(probe[c], used, n, &last_probe_samples_[c], &probe_bits_[c]);
  }
}

void BinaryWaveformIncrementalAligner::ResetImpl() {
  reference_bits_.clear();
  correlator_->Reset();
  last_reference_sample_ = 0;
  for (int c = 0; c < num_channels_; ++c) {
    probe_bits_[c].clear();
    last_probe_samples_[c] = 0;
  }
}

void BinaryWaveformIncrementalAligner::NextChannel() {
  correlator_->Clear();
  channel_ = (channel_ + 1) % num_channels_;
}

float BinaryWaveformIncrementalAligner::GetLag(int32_t* lag) {
  *lag = 0;
  const int32_t samples = correlator_->samples();
  if (samples < min_samples_for_lag_) {
    VLOG(1) << "Cannot find lag because we don't have enough samples:  " << samples;
    return 0.0f;
  }
  const std::vector<int32_t>& correlation = correlator_->correlation();
  size_t best = 0;
  for (size_t i = 1; i < correlation.size(); ++i) {
    // Comparing magnitudes lets a strong negative correlation win too.
    if (std::abs(correlation[i]) > std::abs(correlation[best])) best = i;
  }
  const int32_t peak = std::abs(correlation[best]);
  const auto peaks = std::count_if(correlation.begin(), correlation.end(),
                                   [peak](int32_t v) { return std::abs(v) == peak; });
  // The count includes the best lag itself, so 2 means a tie; a correlation of all zeros ends here
  // as well.
  if (peaks >= 2) {
    VLOG(1) << "More than 1 peak found. Returning a lag of 0 with confidence 0";
    return 0.0f;
  }
  *lag = static_cast<int32_t>(best);
  const float confidence = static_cast<float>(peak) / static_cast<float>(samples);
  VLOG(1) << "lag = " << *lag << ", confidence= " << confidence;
  return confidence;
}

}  // namespace lumo_audio_conch
