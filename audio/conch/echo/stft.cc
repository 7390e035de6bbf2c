/*
 * Turns buffered int32 audio into windowed spectra and rounds floats back to int32. Samples are
 * scaled to float on entry and appended to one contiguous region per channel; computing a frame
 * transforms the oldest whole frame of every channel, then moves a read offset forward by the hop
 * without shifting data. The next append reclaims that consumed space. Callers should therefore
 * compute frames until false is returned before adding more, since the buffer is sized for one
 * full call on top of an incomplete frame.
 */
#include "audio/conch/echo/stft.h"

#include <cmath>
#include <cstring>

#include "audio/conch/common/window.h"
#include "base/logging.h"

namespace lumo_audio_conch {

std::vector<float> MakeStftWindow(const StftConfig& config) {
  CHECK(0 == config.frame_size_samples % config.frame_advance_samples);
  CHECK(0 == (config.frame_size_samples / config.frame_advance_samples) % 2);
  const float ratio =
      static_cast<float>(config.frame_size_samples / config.frame_advance_samples);
  // The window is applied twice, at analysis and synthesis, so its square must sum to 1 over the R
  // overlapping frames. For 2048/512, R is 4 and the gain is sqrt(0.5): the four periodic Hann
  // values sum to 2, times 0.5 gives 1. The rectangular window is 0.5 throughout, and 4 * 0.25 is
  // again 1.
  const float gain = std::sqrt(1.0f / (0.5f * ratio));
  std::vector<float> window;
  if (config.window_type == kRectangular) {
    window.assign(config.frame_size_samples, gain / 1.4142135f);
  } else {
    CHECK_EQ(config.window_type, kSqrtHann);
    window = MakePeriodicHannWindow(config.frame_size_samples);
    for (float& w : window) w = gain * std::sqrt(w);
  }
  return window;
}

int32_t RoundToInt32(float x) {
  // NaN would otherwise take the negative branch and become a full-scale sample.
  if (std::isnan(x)) return 0;
  // The half is added in double: in float, x + 0.5 rounds up every odd integer from
  // 2^23 on, so a sample passed through unchanged would come out one too large.
  const double v = x;
  if (x > 0) {
    // The largest float below 2^31 is 2147483520, so adding the half can't push the cast out of
    // range. The cast truncates toward zero, hence 2.5 gives 3 and, in the branch below, -2.5
    // gives -3.
    if (v < 2147483648.0) return static_cast<int32_t>(v + 0.5);
    return 2147483646;
  }
  if (v > -2147483648.0) return static_cast<int32_t>(v - 0.5);
  return -2147483647;
}

std::unique_ptr<Stft> Stft::Create(const StftConfig& config,
                                   RealFftWrapperFactory* fft_factory,
                                   int max_samples_per_call) {
  CHECK(config.IsValid());
  return std::make_unique<Stft>(config, MakeStftWindow(config),
                                fft_factory->CreateForward(config.fft_size_samples),
                                max_samples_per_call);
}

Stft::Stft(const StftConfig& config, std::vector<float> window,
           std::unique_ptr<RealFftWrapper> fft_wrapper, int max_samples_per_call)
    : frame_size_samples_(config.frame_size_samples),
      frame_advance_samples_(config.frame_advance_samples),
      num_channels_(config.num_channels),
      sample_scale_(config.sample_scale),
      fft_wrapper_(std::move(fft_wrapper)),
      fft_input_size_(fft_wrapper_ ? fft_wrapper_->input_size() : 0),
      channel_buffer_size_samples_(max_samples_per_call + config.frame_size_samples - 1),
      analysis_window_(std::move(window)),
      stft_frame_size_(fft_wrapper_ ? fft_wrapper_->output_size() : 0),
      bin_interleaved_(config.bin_interleaved) {
  CHECK(config.IsValid());
  // The initializers use size 0 for a null wrapper so that control reaches this check instead of
  // dereferencing it.
  CHECK(fft_wrapper_.get());
  CHECK_EQ(analysis_window_.size(), static_cast<size_t>(frame_size_samples_));
  CHECK_GE(fft_input_size_, frame_size_samples_);
  sample_store_.assign(static_cast<size_t>(num_channels_) * channel_buffer_size_samples_,
                       0.0f);
  // These pointers alias sample_store_, which must not be resized after this point or they would
  // dangle.
  channel_buffers_.resize(num_channels_);
  for (int c = 0; c < num_channels_; ++c) {
    channel_buffers_[c] = sample_store_.data() + c * channel_buffer_size_samples_;
  }
  // ComputeFrame overwrites only the first frame_size_samples_ entries; the zero padding of a
  // longer FFT comes from this fill.
  fft_input_.assign(fft_input_size_, 0.0f);
  spectrum_scratch_.assign(stft_frame_size_, std::complex<float>());
}

// Shared by both overloads, because a vector of int32_t* does not convert to a vector of const
// int32_t*.
template <typename Ptr>
bool Stft::AddSamplesImpl(const std::vector<Ptr>& time_samples,
                          int samples_per_channel) {
  // The read offset can be left out of this test, as the compaction below moves the unread samples
  // to the front before anything is written.
  if (samples_in_channel_buffer_ + samples_per_channel > channel_buffer_size_samples_) {
    LOG(ERROR) << "samples_per_channel=" << samples_per_channel << " "
               << "samples_in_channel_buffer_=" << samples_in_channel_buffer_ << " "
               << "channel_buffer_size_samples_=" << channel_buffer_size_samples_;
    return false;
  }
  CHECK_GE(time_samples.size(), static_cast<size_t>(num_channels_));
  if (read_offset_ != 0) {
    for (int c = 0; c < num_channels_; ++c) {
      // Source and destination can overlap: after one 2048-sample frame with hop 512, 1536 samples
      // move from 512 to 0.
      std::memmove(channel_buffers_[c], channel_buffers_[c] + read_offset_,
                   sizeof(float) * samples_in_channel_buffer_);
    }
    read_offset_ = 0;
  }
  for (int c = 0; c < num_channels_; ++c) {
    float* dst = channel_buffers_[c] + samples_in_channel_buffer_;
    const int32_t* src = time_samples[c];
    for (int i = 0; i < samples_per_channel; ++i) {
      dst[i] = static_cast<float>(src[i]) * sample_scale_;
    }
  }
  samples_in_channel_buffer_ += samples_per_channel;
  return true;
}

bool Stft::AddSamples(const std::vector<const int32_t*>& time_samples,
                      int samples_per_channel) {
  return AddSamplesImpl(time_samples, samples_per_channel);
}

bool Stft::AddSamples(const std::vector<int32_t*>& time_samples,
                      int samples_per_channel) {
  return AddSamplesImpl(time_samples, samples_per_channel);
}

bool Stft::ComputeFrame(std::complex<float>* spectrum) {
  if (samples_in_channel_buffer_ < frame_size_samples_) return false;
  // With one channel both layouts are identical, so the scratch copy is skipped. With two, bin 3
  // of channel 1 lands at 3 * 2 + 1 = 7.
  const bool interleave = bin_interleaved_ == 1 && num_channels_ > 1;
  for (int c = 0; c < num_channels_; ++c) {
    const float* src = channel_buffers_[c] + read_offset_;
    for (int k = 0; k < frame_size_samples_; ++k) {
      fft_input_[k] = src[k] * analysis_window_[k];
    }
    if (interleave) {
      fft_wrapper_->Transform(fft_input_.data(), spectrum_scratch_.data());
      for (int b = 0; b < stft_frame_size_; ++b) {
        spectrum[b * num_channels_ + c] = spectrum_scratch_[b];
      }
    } else {
      fft_wrapper_->Transform(fft_input_.data(), spectrum + c * stft_frame_size_);
    }
  }
  // Count and offset change by the same amount, so their sum, the end of the valid data, stays
  // put. This happens once per frame, after every channel has been read.
  samples_in_channel_buffer_ -= frame_advance_samples_;
  read_offset_ += frame_advance_samples_;
  return true;
}

// Each destination needs room for flush_size() samples. Nothing is consumed, so a second call
// writes the same values. At scale 2^-31 an input of 2147483647 becomes 1.0 in float and returns
// as 2147483646 through saturation.
int Stft::Flush(const std::vector<int32_t*>& time_samples) {
  CHECK_EQ(time_samples.size(), static_cast<size_t>(num_channels_));
  const float inverse_scale = 1.0f / sample_scale_;
  for (int c = 0; c < num_channels_; ++c) {
    const float* src = channel_buffers_[c] + read_offset_;
    for (int i = 0; i < samples_in_channel_buffer_; ++i) {
      time_samples[c][i] = RoundToInt32(inverse_scale * src[i]);
    }
  }
  return samples_in_channel_buffer_;
}

// Zeroing the two counters discards the buffered audio; a whole frame of new samples is then
// needed before ComputeFrame succeeds.
void Stft::Reset() {
  samples_in_channel_buffer_ = 0;
  read_offset_ = 0;
  std::fill(sample_store_.begin(), sample_store_.end(), 0.0f);
  std::fill(fft_input_.begin(), fft_input_.end(), 0.0f);
}

}  // namespace lumo_audio_conch
