// Per-bin echo eraser of the STFT-domain reference eraser. It models the echo in one
// frequency bin of every probe channel as a short linear filter over the current and
// previous frames of the same bin of the reference channels, keeps correlation
// statistics, recomputes the filter from time to time and removes the predicted echo.
//
// Two flavours with one structure: T = float is the magnitude eraser (statistics on
// bin magnitudes, the probe scaled by a real gain), T = complex<float> the complex
// eraser (the prediction is subtracted). Owned by the reference eraser and called
// from the echo canceller's thread. Process allocates nothing, except on the frames
// where the coefficients are recomputed with more than one reference channel or an
// order above 3.
#ifndef AUDIO_CONCH_ECHO_SUBBAND_ERASER_H_
#define AUDIO_CONCH_ECHO_SUBBAND_ERASER_H_

#include <complex>
#include <memory>

#include "audio/conch/echo/lpc_eraser_config.h"

namespace lumo_audio_conch {

template <typename T>
class SubbandEraser {
 public:
  SubbandEraser(int update_rate, int num_probe_channels);
  virtual ~SubbandEraser() = default;
  SubbandEraser(const SubbandEraser&) = delete;
  SubbandEraser& operator=(const SubbandEraser&) = delete;

  // |reference| holds this bin's value of every reference channel, |probe| that of
  // every probe channel; |output| receives one value per probe channel.
  void Process(const std::complex<float>* reference, const std::complex<float>* probe,
               std::complex<float>* output);

  // Adaptation back on, counters to zero, statistics and coefficients cleared; the
  // fast start (three early updates) repeats.
  void Reset();

  // While off, statistics stop moving but prediction continues with the last
  // coefficients.
  void set_adaptation_enabled(bool enabled) { adaptation_enabled_ = enabled; }
  bool adaptation_enabled() const { return adaptation_enabled_; }
  int num_updates() const { return num_updates_; }
  int frames_since_update() const { return frames_since_update_; }

 protected:
  // Feeds the statistics; true when they moved (the frame counts toward an update).
  virtual bool Update(const std::complex<float>* reference,
                      const std::complex<float>* probe) = 0;
  // The predicted echo, one value per probe channel.
  virtual const T* Estimate() = 0;
  virtual void UpdateCoefficients() = 0;
  virtual void ResetEstimator() = 0;

  const int num_probe_channels_;
  const int update_rate_;
  const int early_update_interval_;
  bool adaptation_enabled_ = true;
  int frames_since_update_ = 0;
  int num_updates_ = 0;
};

template <typename T>
struct MultichannelEraserScratch;

// A single-channel eraser for one reference and one probe channel, else a
// multichannel one whose reference-power threshold is scaled by 0.001 (or 0 with the
// column-pivoting QR solver), working in |scratch| when given.
template <typename T>
std::unique_ptr<SubbandEraser<T>> CreateSubbandEraser(
    const LpcEraserConfig& config,
    const std::shared_ptr<MultichannelEraserScratch<T>>& scratch = nullptr);

extern template class SubbandEraser<float>;
extern template class SubbandEraser<std::complex<float>>;
extern template std::unique_ptr<SubbandEraser<float>> CreateSubbandEraser<float>(
    const LpcEraserConfig&, const std::shared_ptr<MultichannelEraserScratch<float>>&);
extern template std::unique_ptr<SubbandEraser<std::complex<float>>>
CreateSubbandEraser<std::complex<float>>(
    const LpcEraserConfig&, const std::shared_ptr<MultichannelEraserScratch<std::complex<float>>>&);

using MagnitudeSubbandEraser = SubbandEraser<float>;
using ComplexSubbandEraser = SubbandEraser<std::complex<float>>;

}  // namespace lumo_audio_conch

#endif  // AUDIO_CONCH_ECHO_SUBBAND_ERASER_H_
