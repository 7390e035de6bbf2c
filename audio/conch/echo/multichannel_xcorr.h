// Exponentially weighted auto- and cross-correlation matrices between several
// reference channels and several probe channels over lags 0 .. max_lag, updated one
// time step at a time and paused while any reference channel is inactive. The
// multichannel subband eraser keeps one per frequency bin, so all of its state lives
// in one block (histories, then reference correlations, then probe correlations) read
// front to back on every update. Single-threaded; Update allocates nothing.
#ifndef AUDIO_CONCH_ECHO_MULTICHANNEL_XCORR_H_
#define AUDIO_CONCH_ECHO_MULTICHANNEL_XCORR_H_

#include <complex>
#include <cstdint>
#include <vector>

namespace lumo_audio_conch {

template <typename T>
class MultichannelXcorr {
 public:
  MultichannelXcorr(int num_reference_channels, int num_probe_channels, int max_lag,
                    float forgetting_factor);

  // |x|: one value per reference channel, |active|: one bit per reference channel,
  // |y|: one value per probe channel. Returns true when the matrices moved, which
  // happens only once every reference channel has been active for the last
  // max_lag + 1 updates.
  bool Update(const T* x, const bool* active, const T* y);

  void Reset();

  // Values per correlation vector (max_lag + 1).
  int depth() const { return depth_; }

  // Complex values only: true when every history value is below 2^60 in magnitude in
  // both parts (see complex_lanes::AllModest). Kept up to date by Update.
  bool histories_modest() const { return immodest_updates_left_ == 0; }

  // The conjugates of reference |k|'s last depth() values, newest first.
  const T* reference_history(int k) const {
    return values_.data() + k * 2 * depth_ + position_;
  }

  // Vector j + i * num_reference_channels, (current reference i, delayed reference
  // j), at [(j + i * num_reference_channels) * depth()].
  const T* reference_correlation_data() const { return values_.data() + reference_offset_; }
  // Vector j + i * num_reference_channels, (probe i, delayed reference j), at
  // [(j + i * num_reference_channels) * depth()].
  const T* probe_correlation_data() const { return values_.data() + probe_offset_; }

  // Copies of the same vectors, one per entry.
  std::vector<std::vector<T>> reference_correlation() const;
  std::vector<std::vector<T>> probe_correlation() const;

 private:
  struct Activity {
    int memory_depth;
    int32_t countdown;  // -1: settled.
  };

  // For every row i < |rows| and reference j: vector j + i * num_reference_channels
  // of |c| decays and takes (1 - lambda) * a[i] times reference j's history.
  void DecayAndAddRows(const T* a, int rows, T* c);
  // The same over pairs of complex values; false, with nothing done, unless every
  // product is sure to be finite.
  bool DecayAndAddRowsInPairs(const T* a, int rows, T* c);

  T* reference_correlation_at(int index) { return values_.data() + reference_offset_ + index * depth_; }
  T* probe_correlation_at(int index) { return values_.data() + probe_offset_ + index * depth_; }

  const int num_reference_channels_;
  const int num_probe_channels_;
  const int depth_;
  const float forgetting_factor_;
  const int reference_offset_;
  const int probe_offset_;
  // Newest entry of every reference history. Each history is stored twice over,
  // depth_ apart, so that every lag is a plain index from the newest.
  int position_ = 0;
  // Updates until the last value that was not modest has left the histories.
  int immodest_updates_left_ = 0;
  std::vector<T> values_;
  std::vector<Activity> activity_;
};

extern template class MultichannelXcorr<float>;
extern template class MultichannelXcorr<std::complex<float>>;

}  // namespace lumo_audio_conch

#endif  // AUDIO_CONCH_ECHO_MULTICHANNEL_XCORR_H_
