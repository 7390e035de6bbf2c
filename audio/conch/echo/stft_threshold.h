// A fixed, frequency-dependent power threshold per FFT bin: a six-segment polynomial
// in frequency (dB) plus a sample-rate offset. The reference eraser hands the values
// to its subband erasers as their reference-power threshold. Immutable after
// construction.
#ifndef AUDIO_CONCH_ECHO_STFT_THRESHOLD_H_
#define AUDIO_CONCH_ECHO_STFT_THRESHOLD_H_

namespace lumo_audio_conch {

class StftThreshold {
 public:
  static constexpr int kMaxSampleRateHz = 48000;

  // |sample_rate_hz| at most kMaxSampleRateHz; |fft_size| the padded FFT size.
  StftThreshold(int sample_rate_hz, int fft_size);

  // Linear power threshold of bin |bin_index| (0 .. fft_size / 2). The bin's
  // frequency must not exceed 24 kHz (a fatal check).
  float GetThreshold(int bin_index) const;

  // The threshold in dB, before conversion to linear power.
  float GetThresholdDb(int bin_index) const;

 private:
  float offset_db_;
  float bin_hz_;
  int num_fft_bins_;
};

}  // namespace lumo_audio_conch

#endif  // AUDIO_CONCH_ECHO_STFT_THRESHOLD_H_
