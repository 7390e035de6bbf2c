/*
 * Works on the audio block held in a ProcessorContext, either rewriting its samples in place or
 * swapping in a new buffer. The filter and the automatic gain carry samples from block to block,
 * and rebuild their coefficients and clear that memory when the rate or channel count changes. The
 * hotword path queues unscaled audio until a detection yields a gain, which scales the released
 * queue and is kept in the shared state for later blocks. Blocks must therefore arrive in stream
 * order, with one stage object per stream.
 */
#include "speech/audio/processor/signal_stages.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/logging.h"

namespace speech {
namespace audio {

namespace {

// Double holds the limits of int16_t and int32_t exactly, so the clamped value fits T and the cast
// is defined. With gain 2 the int32_t sample 1500000000 gives 3000000000 and comes out as
// 2147483647; -7 with gain 0.5 gives -3.5 and becomes -3.
template <typename T>
T ScaleInteger(T x, float gain) {
  constexpr double kLow = static_cast<double>(std::numeric_limits<T>::min());
  constexpr double kHigh = static_cast<double>(std::numeric_limits<T>::max());
  const double v = static_cast<double>(gain) * x;
  // NaN fails both comparisons of the clamp and would reach the cast, where converting it to an
  // integer is undefined.
  if (std::isnan(v)) return 0;
  return static_cast<T>(std::min(std::max(v, kLow), kHigh));
}

float ScaleFloat(float x, float gain) {
  const float v = x * gain;
  return std::min(std::max(v, -1.0f), 1.0f);
}

template <typename T, typename F>
void ApplyTyped(AudioBuffer* buffer, const std::vector<float>& gains, F scale) {
  const int channels = buffer->channel_count();
  const int frames = buffer->frame_count();
  if (IsInterleaved(buffer->sample_format())) {
    T* samples = buffer->channel<T>(0);
    const int count = frames * channels;
    // The index modulo the channel count is the channel: in stereo, sample 5 is channel 1 and
    // takes gains[1].
    for (int i = 0; i < count; ++i) samples[i] = scale(samples[i], gains[i % channels]);
  } else {
    for (int c = 0; c < channels; ++c) {
      T* samples = buffer->channel<T>(c);
      const float gain = gains[c];
      for (int f = 0; f < frames; ++f) samples[f] = scale(samples[f], gain);
    }
  }
}

// Changes the sample type but keeps the layout, so a planar block stays planar through the float
// stages.
SampleFormat FloatFormatFor(SampleFormat format) {
  return IsInterleaved(format) ? SampleFormat::InterleavedFloat32
                               : SampleFormat::PlanarFloat32;
}

// Visits every float sample of channel |c| in order.
template <typename F>
void ForEachChannelSample(AudioBuffer* buffer, int c, F f) {
  // The buffer must already be float. Interleaved data starts at offset c and steps by whole
  // frames: channel 1 of stereo visits samples 1, 3, 5.
  const int channels = buffer->channel_count();
  const int frames = buffer->frame_count();
  if (IsInterleaved(buffer->sample_format())) {
    float* samples = buffer->channel<float>(0) + c;
    for (int i = 0; i < frames; ++i) f(samples[i * channels]);
  } else {
    float* samples = buffer->channel<float>(c);
    for (int i = 0; i < frames; ++i) f(samples[i]);
  }
}

}  // namespace

void ApplyChannelGains(AudioBuffer* buffer, const std::vector<float>& gains) {
  // The loops index |gains| by channel without a bounds test, so a mismatch has to stop here.
  CHECK_EQ(static_cast<int>(gains.size()), buffer->channel_count());
  switch (buffer->sample_format()) {
    case SampleFormat::PlanarInt16:
    case SampleFormat::InterleavedInt16:
      ApplyTyped<int16_t>(buffer, gains, ScaleInteger<int16_t>);
      break;
    case SampleFormat::PlanarInt32:
    case SampleFormat::InterleavedInt32:
      ApplyTyped<int32_t>(buffer, gains, ScaleInteger<int32_t>);
      break;
    case SampleFormat::PlanarFloat32:
    case SampleFormat::InterleavedFloat32:
      ApplyTyped<float>(buffer, gains, ScaleFloat);
      break;
  }
}

// ---------------------------------------------------------------------------

ChannelSelector::ChannelSelector(const std::vector<int>& channels,
                                 SampleFormat target_format)
    : channels_(channels), target_format_(target_format) {}

void ChannelSelector::Process(ProcessorContext* context) {
  const AudioBuffer* in = context->input.get();
  if (!in) return;
  // The old buffer, which |in| points into, is released by the assignment after the converted one
  // has been built from it. |in| must not be used after this statement.
  context->input = AudioBuffer::CreateConverted(
      in->sample_format(), target_format_, in->channel_count(), channels_,
      in->sample_rate(), in->frame_count(), in->channels(), in->timestamp());
}

// ---------------------------------------------------------------------------

FixedGain::FixedGain(const FixedGainParams& params)
    : gain_multiplier_(params.gain_multiplier()) {}

void FixedGain::Process(ProcessorContext* context) {
  AudioBuffer* buffer = context->input.get();
  if (!buffer) return;
  if (channel_gains_.empty()) {
    channel_gains_.assign(buffer->channel_count(), gain_multiplier_);
  } else {
    CHECK_EQ(channel_gains_.size(), static_cast<size_t>(buffer->channel_count()));
  }
  ApplyChannelGains(buffer, channel_gains_);
}

// ---------------------------------------------------------------------------

std::unique_ptr<HighPassFilter> HighPassFilter::Create(int order, int cutoff_hz) {
  if (order != 2 && order != 4) return nullptr;
  auto filter = std::make_unique<HighPassFilter>(cutoff_hz);
  // Both sections share one cutoff, so their losses add up: about 3 dB each at the cutoff, 6 dB
  // together.
  if (order == 4) filter->next_ = std::make_unique<HighPassFilter>(cutoff_hz);
  return filter;
}

HighPassFilter::HighPassFilter(int cutoff_hz) : cutoff_hz_(cutoff_hz) {}
HighPassFilter::~HighPassFilter() = default;

// Bilinear-transform design with the cutoff prewarped by the tangent. The numerator is b0 × (1,
// -2, 1), so b0 is the one numerator coefficient stored. Clearing the state also drops the history
// of the old rate; a chained section reconfigures itself in its own Process.
void HighPassFilter::Reconfigure(int sample_rate, int channel_count) {
  sample_rate_ = sample_rate;
  channel_count_ = channel_count;
  constexpr double kSqrt2 = 1.4142135623730951;
  const float w = static_cast<float>(
      std::tan(static_cast<double>(static_cast<float>(cutoff_hz_)) * M_PI /
               static_cast<double>(static_cast<float>(sample_rate))));
  const float u = w * w;
  const float m = static_cast<float>((static_cast<double>(w) * kSqrt2 + u) + 1.0);
  b0_ = 1.0f / m;
  a1_ = (u - 1.0f) * 2.0f / m;
  a2_ = static_cast<float>((static_cast<double>(u) - static_cast<double>(w) * kSqrt2 + 1.0) /
                           static_cast<double>(m));
  state_.assign(static_cast<size_t>(channel_count) * 4, 0.0f);
}

void HighPassFilter::Process(ProcessorContext* context) {
  if (!context->input) return;
  // The chained section filters the block first, so this section's input is its float, clamped
  // output.
  if (next_) next_->Process(context);
  context->ConvertInput(FloatFormatFor(context->input->sample_format()));
  // Fetched after the conversion so that the pointer refers to the float buffer.
  AudioBuffer* buffer = context->input.get();
  if (buffer->sample_rate() != sample_rate_ || buffer->channel_count() != channel_count_)
    Reconfigure(buffer->sample_rate(), buffer->channel_count());
  for (int c = 0; c < channel_count_; ++c) {
    float* s = &state_[static_cast<size_t>(c) * 4];
    float s0 = s[0], s1 = s[1], y1 = s[2], y2 = s[3];
    ForEachChannelSample(buffer, c, [&](float& x) {
      const float t = b0_ * x;
      // s0 and s1 already contain b0, which makes this b0 × (x[n] - 2x[n-1] + x[n-2]) - a1 ×
      // y[n-1] - a2 × y[n-2]. The shifts below must move the older value before overwriting the
      // newer one.
      const float y = (s1 + (t - 2.0f * s0)) - a1_ * y1 - a2_ * y2;
      s1 = s0;
      y2 = y1;
      s0 = t;
      y1 = y;
      // Only the output is clamped; y1 keeps the unclamped value, so clipping does not disturb the
      // recursion.
      x = std::min(std::max(y, -1.0f), 1.0f);
    });
    s[0] = s0;
    s[1] = s1;
    s[2] = y1;
    s[3] = y2;
  }
}

// ---------------------------------------------------------------------------

namespace {

int QueueCapacityBytes(const PipelineParams& params, int channel_count) {
  // Computed in 64 bits, multiplying before dividing, with 4 bytes per queued sample: 16000 Hz ×
  // 1200 ms × 8 bytes / 1000 = 153600 bytes for stereo.
  const int64_t bytes = static_cast<int64_t>(params.output_sample_rate()) *
                        params.asr_params().pre_trigger_audio_ms() *
                        (4 * static_cast<int64_t>(channel_count)) / 1000;
  // The queue counts bytes in an int; larger settings are a configuration error.
  CHECK(bytes >= 0 && bytes <= std::numeric_limits<int>::max())
      << "pre-trigger queue of " << bytes << " bytes";
  return static_cast<int>(bytes);
}

}  // namespace

DynamicGain::DynamicGain(const PipelineParams* params, int channel_count)
    : params_(params),
      queue_format_(SampleFormat::InterleavedInt32, channel_count,
                    params->output_sample_rate()),
      capacity_bytes_(QueueCapacityBytes(*params, channel_count)),
      queue_(std::make_unique<AudioBufferQueue>(queue_format_, capacity_bytes_)) {
  queue_->SetEncoding(AudioBufferQueue::Encoding::kRaw);
}

DynamicGain::~DynamicGain() = default;

void DynamicGain::ApplyGain(AudioBuffer* buffer, float gain) {
  // Returning early for 1.0 also skips the clamp, which would turn a float sample of 1.5 into 1.0.
  if (!buffer || gain == 1.0f) return;
  ApplyChannelGains(buffer, std::vector<float>(buffer->channel_count(), gain));
}

float DynamicGain::ComputeAsrGain(const ProcessorContext& context) const {
  const float power = context.hotword_detection_info.hotword_power;
  const PipelineAsrParams& asr = params_->asr_params();
  if (power == 0.0f || !asr.has_asr_dynamic_gain_control_params() ||
      !asr.has_fixed_gain_control_params()) {
    return 1.0f;
  }
  const float g = asr.fixed_gain_control_params().gain_multiplier();
  const DynamicSignalScalarParams& dyn = asr.asr_dynamic_gain_control_params();
  // A fixed gain of 0 (the settings' value before the microphone sensitivity is
  // applied) or a power that is negative, NaN or infinite would make the gain
  // infinite or NaN, which wipes or saturates the recognition audio; fall back to 1.0.
  float gain = std::numeric_limits<float>::quiet_NaN();
  // Inputs that fail this test leave |gain| as NaN, so they share the fallback below with results
  // that overflow.
  if (std::isfinite(g) && g != 0.0f && std::isfinite(power) && power > 0.0f) {
    // The limits apply to the total gain e, and dividing by g then leaves the part still to be
    // applied. With g = 4, target 0.1 and power 0.0001, e is 0.4 / 0.01 = 40, which lies within
    // limits of 1 and 512, and the result is 10.
    const float e = (g * dyn.target_level()) / std::sqrt(power);
    gain = std::min(std::max(dyn.min_gain(), e), dyn.max_gain()) / g;
  }
  if (!std::isfinite(gain)) {
    LOG(WARNING) << "ASR gain not computable (hotword fixed gain: " << g
                 << ", hotword power: " << power << "); using 1";
    return 1.0f;
  }
  LOG(INFO) << "ASR gain: " << g * gain << ", hotword fixed gain: " << g
            << ", asr_dynamic_gain: " << gain;
  return gain;
}

void DynamicGain::ReleaseQueuedAudio(ProcessorContext* context, float gain) {
  const int frames = queue_->frame_count();
  if (frames <= 0) return;
  // The front timestamp has to be read before the pop empties the queue.
  auto buffer = AudioBuffer::Create(queue_format_, frames, queue_->front_timestamp());
  queue_->PopBytes(buffer->data(), frames * queue_format_.frame_size());
  ApplyGain(buffer.get(), gain);
  context->asr_output = std::move(buffer);
}

// Serves a trigger that arrives without an input block; unlike Process it accepts a null state and
// leaves the input alone.
void DynamicGain::TakeQueuedAudio(ProcessorContext* context) {
  const float gain = ComputeAsrGain(*context);
  if (context->state) context->state->asr_gain = gain;
  ReleaseQueuedAudio(context, gain);
}

void DynamicGain::Process(ProcessorContext* context) {
  if (!context->input) return;
  CHECK(context->state);
  if (context->hotword_detection_info.detected) {
    // The triggering block is scaled but not queued, so asr_output ends where the input begins and
    // no audio appears twice.
    const float gain = ComputeAsrGain(*context);
    context->state->asr_gain = gain;
    ApplyGain(context->input.get(), gain);
    ReleaseQueuedAudio(context, gain);
    return;
  }
  switch (context->state->state) {
    case PipelineAsrState::HOTWORD_ACTIVE:
      queue_->Push(context->input->ConvertTo(SampleFormat::InterleavedInt32));
      break;
    case PipelineAsrState::HOTWORD_AND_ASR_ACTIVE:
      // Queued before the gain is applied: the queue must hold unscaled audio, or the next trigger
      // would scale it a second time.
      queue_->Push(context->input->ConvertTo(SampleFormat::InterleavedInt32));
      ApplyGain(context->input.get(), context->state->asr_gain);
      break;
    case PipelineAsrState::ASR_ACTIVE:
      ApplyGain(context->input.get(), context->state->asr_gain);
      break;
  }
}

// ---------------------------------------------------------------------------

AutoGainControl::AutoGainControl(const AutoGainControlParams& params)
    : target_rms_(params.target_rms()),
      max_gain_(params.max_gain()),
      lookahead_sec_(params.lookahead_sec()),
      release_time_sec_(params.release_time_sec()),
      attack_time_sec_(params.attack_time_sec()),
      gain_time_sec_(params.gain_time_sec()),
      exponent_(-0.5f * params.compression()) {}

AutoGainControl::~AutoGainControl() = default;

void AutoGainControl::Reconfigure(const AudioBuffer& buffer) {
  channel_count_ = buffer.channel_count();
  sample_rate_ = buffer.sample_rate();
  const float rate = static_cast<float>(sample_rate_);
  // One-pole smoothing coefficients per frame: after the configured time, a step has been followed
  // to 1 - 1/e, about 63%.
  release_coefficient_ = 1.0f - expf(-1.0f / (release_time_sec_ * rate));
  attack_coefficient_ = 1.0f - expf(-1.0f / (attack_time_sec_ * rate));
  gain_coefficient_ = 1.0f - expf(-1.0f / (gain_time_sec_ * rate));
  const int delay_in_frames = static_cast<int>(lookahead_sec_ * rate);
  CHECK(delay_in_frames > 0);
  delay_line_.assign(static_cast<size_t>(delay_in_frames) * channel_count_, 0.0f);
  delay_position_ = 0;
  // Dividing by the channel count turns a frame's summed energy into a mean, so the level equals
  // (max_gain × rms / target_rms)².
  power_scale_ = max_gain_ * max_gain_ /
                 (target_rms_ * target_rms_ * static_cast<float>(channel_count_));
  float sum = 0.0f;
  const int count = buffer.frame_count() * channel_count_;
  if (IsInterleaved(buffer.sample_format())) {
    const float* samples = buffer.channel<float>(0);
    for (int i = 0; i < count; ++i) sum += samples[i] * samples[i];
  } else {
    for (int c = 0; c < channel_count_; ++c) {
      const float* samples = buffer.channel<float>(c);
      for (int f = 0; f < buffer.frame_count(); ++f) sum += samples[f] * samples[f];
    }
  }
  level_ = sum / static_cast<float>(buffer.frame_count()) * power_scale_;
  // The small offset keeps the power finite for silence: with max gain 128 and compression 1/3,
  // level 0 gives 128 × 100 = 12800. Starting from the first block's own level spares the gain a
  // long initial swing.
  gain_ = max_gain_ * powf(static_cast<float>(static_cast<double>(level_) + 1e-12), exponent_);
  CHECK(gain_ > 0.0);
  frame_energy_ = 0.0f;
}

void AutoGainControl::Process(ProcessorContext* context) {
  if (!context->input) return;
  context->ConvertInput(FloatFormatFor(context->input->sample_format()));
  AudioBuffer* buffer = context->input.get();
  if (buffer->channel_count() != channel_count_ || buffer->sample_rate() != sample_rate_)
    Reconfigure(*buffer);
  const bool interleaved = IsInterleaved(buffer->sample_format());
  const int channels = channel_count_;
  const int line_size = static_cast<int>(delay_line_.size());
  for (int f = 0; f < buffer->frame_count(); ++f) {
    for (int c = 0; c < channels; ++c) {
      float& x = interleaved ? buffer->channel<float>(0)[f * channels + c]
                             : buffer->channel<float>(c)[f];
      // Energy is taken from the incoming sample while the output comes from the delay line, so
      // the gain starts to react before a loud passage is heard. x is a reference into the buffer,
      // so it must be read and stored before it is overwritten.
      frame_energy_ += x * x;
      const float d = delay_line_[delay_position_];
      delay_line_[delay_position_] = x;
      if (++delay_position_ == line_size) delay_position_ = 0;
      x = gain_ * d;
    }
    const float e = power_scale_ * frame_energy_;
    // A rising level follows the attack time and a falling one the release time. The gain updated
    // from it takes effect with the next frame.
    level_ += (e > level_ ? attack_coefficient_ : release_coefficient_) * (e - level_);
    const float target =
        max_gain_ * powf(static_cast<float>(static_cast<double>(level_) + 1e-12), exponent_);
    frame_energy_ = 0.0f;
    gain_ += gain_coefficient_ * (target - gain_);
  }
}

}  // namespace audio
}  // namespace speech
