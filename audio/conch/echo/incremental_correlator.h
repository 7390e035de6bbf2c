// Integer cross-correlation per lag between a reference and a probe bit stream,
// accumulated segment by segment with FFTs. Lags 0 .. num_segments x segment - 1;
// the reference spectra of the last num_segments + 1 segments are kept and recycled.
#ifndef AUDIO_CONCH_ECHO_INCREMENTAL_CORRELATOR_H_
#define AUDIO_CONCH_ECHO_INCREMENTAL_CORRELATOR_H_

#include <complex>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

struct kiss_fft_state;

namespace lumo_audio_conch {

class IncrementalCorrelator {
 public:
  IncrementalCorrelator(int num_segments, int num_samples_per_segment);
  ~IncrementalCorrelator();
  IncrementalCorrelator(const IncrementalCorrelator&) = delete;
  IncrementalCorrelator& operator=(const IncrementalCorrelator&) = delete;

  // Both hold exactly one segment of bits (1: +1, 0: -1).
  void AddSegment(const std::vector<uint8_t>& reference_bits,
                  const std::vector<uint8_t>& probe_bits);

  // Forgets everything, reference history included.
  void Reset();
  // Zeroes the correlation and the count only.
  void Clear();

  int32_t samples() const { return samples_; }
  const std::vector<int32_t>& correlation() const { return correlation_; }
  int fft_size() const { return fft_size_; }
  int num_segments() const { return num_segments_; }

 private:
  void Transform(const std::vector<uint8_t>& bits, std::complex<float>* out);

  const int num_segments_;
  const int num_samples_per_segment_;
  const int fft_size_;
  kiss_fft_state* fft_;
  int32_t samples_ = 0;
  std::deque<std::unique_ptr<std::complex<float>[]>> reference_spectra_;
  std::vector<std::complex<float>> probe_spectrum_;
  std::vector<std::complex<float>> fft_input_;
  std::vector<std::complex<float>> fft_output_;
  std::vector<int32_t> correlation_;
};

}  // namespace lumo_audio_conch

#endif  // AUDIO_CONCH_ECHO_INCREMENTAL_CORRELATOR_H_
