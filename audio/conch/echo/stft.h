// STFT analysis of the echo canceller's reference eraser: buffers multichannel int32
// audio and, whenever a whole frame is buffered, produces one windowed, zero-padded
// real FFT per channel, then advances by the hop. Owned by the reference eraser and
// called from the echo canceller's thread. All buffers are allocated at
// construction; adding samples and computing frames allocate nothing.
#ifndef AUDIO_CONCH_ECHO_STFT_H_
#define AUDIO_CONCH_ECHO_STFT_H_

#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/conch/echo/kiss_fft_wrapper.h"
#include "audio/conch/echo/lpc_eraser_config.h"

namespace lumo_audio_conch {

enum StftWindowType {
  kSqrtHann = 0,
  kRectangular = 1,
};

// The analysis (and synthesis) window of |config|: frame size a multiple of the
// advance with an even ratio R (fatal checks otherwise), scaled by sqrt(2 / R) so that
// analysis followed by synthesis reconstructs the signal.
std::vector<float> MakeStftWindow(const StftConfig& config);

// Float to int32 with rounding half away from zero, saturating at +2147483646 and
// -2147483647. NaN gives 0.
int32_t RoundToInt32(float x);

class Stft {
 public:
  // |max_samples_per_call| is the most samples per channel one AddSamples call passes.
  static std::unique_ptr<Stft> Create(const StftConfig& config,
                                      RealFftWrapperFactory* fft_factory,
                                      int max_samples_per_call);

  Stft(const StftConfig& config, std::vector<float> window,
       std::unique_ptr<RealFftWrapper> fft_wrapper, int max_samples_per_call);
  Stft(const Stft&) = delete;
  Stft& operator=(const Stft&) = delete;

  // Appends one pointer's worth of samples per channel. Returns false (with an ERROR
  // line) and stores nothing when they do not fit.
  bool AddSamples(const std::vector<const int32_t*>& time_samples,
                  int samples_per_channel);
  bool AddSamples(const std::vector<int32_t*>& time_samples, int samples_per_channel);

  // Writes the next frame's spectra (num_channels x stft_frame_size() bins) when a
  // whole frame is buffered; false otherwise.
  bool ComputeFrame(std::complex<float>* spectrum);
  bool ComputeFrame(std::vector<std::complex<float>>* spectrum) {
    return ComputeFrame(spectrum->data());
  }

  // Writes the unconsumed samples, rescaled to int32, and returns their count per
  // channel. They stay buffered.
  int Flush(const std::vector<int32_t*>& time_samples);

  void Reset();

  int stft_frame_size() const { return stft_frame_size_; }
  int flush_size() const { return samples_in_channel_buffer_; }
  int num_channels() const { return num_channels_; }
  int fft_size() const { return fft_input_size_; }

 private:
  template <typename Ptr>
  bool AddSamplesImpl(const std::vector<Ptr>& time_samples, int samples_per_channel);

  const int frame_size_samples_;
  const int frame_advance_samples_;
  const int num_channels_;
  const float sample_scale_;
  std::unique_ptr<RealFftWrapper> fft_wrapper_;
  const int fft_input_size_;
  const int channel_buffer_size_samples_;
  std::vector<float> sample_store_;
  int samples_in_channel_buffer_ = 0;
  int read_offset_ = 0;
  std::vector<float*> channel_buffers_;
  std::vector<float> analysis_window_;
  std::vector<float> fft_input_;
  int stft_frame_size_;
  const int bin_interleaved_;
  std::vector<std::complex<float>> spectrum_scratch_;
};

}  // namespace lumo_audio_conch

#endif  // AUDIO_CONCH_ECHO_STFT_H_
