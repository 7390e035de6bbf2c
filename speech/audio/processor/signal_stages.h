// The simple signal stages of the processing pipeline: channel selection, fixed
// gains, the high-pass filter and the two ASR gain stages (the dynamic gain with its
// pre-trigger queue, and automatic gain control).
//
// Each is owned by its chain and runs on the processing thread; nothing locks. A
// stage whose buffer is absent does nothing. Configuration errors (a FixedGain that
// sees its channel count change, an automatic gain control with a look-ahead under
// one frame or a non-positive first gain, a pre-trigger queue beyond the queue's
// size limit) are fatal checks.
#ifndef SPEECH_AUDIO_PROCESSOR_SIGNAL_STAGES_H_
#define SPEECH_AUDIO_PROCESSOR_SIGNAL_STAGES_H_

#include <memory>
#include <vector>

#include "speech/audio/base/audio_buffer_queue.h"
#include "speech/audio/processor/pipeline_params.pb.h"
#include "speech/audio/processor/processor_context.h"
#include "speech/audio/processor/processor_stage.h"

namespace speech {
namespace audio {

// Multiplies channel c of |buffer| by |gains|[c] in place: integers in double
// precision, saturated and truncated toward zero (NaN gives 0); floats in single
// precision, clamped to [-1, 1]. |gains| holds one gain per channel.
void ApplyChannelGains(AudioBuffer* buffer, const std::vector<float>& gains);

// Keeps the configured input channels, in the given order.
class ChannelSelector : public ProcessorStage {
 public:
  explicit ChannelSelector(const std::vector<int>& channels,
                           SampleFormat target_format = SampleFormat::InterleavedInt32);
  void Process(ProcessorContext* context) override;

 private:
  const std::vector<int> channels_;
  const SampleFormat target_format_;
};

// A constant gain on every channel; the channel count is fixed by the first buffer.
class FixedGain : public ProcessorStage {
 public:
  explicit FixedGain(const FixedGainParams& params);
  void Process(ProcessorContext* context) override;

 private:
  const float gain_multiplier_;
  std::vector<float> channel_gains_;
};

// A second-order Butterworth high-pass section; two chained sections make the
// fourth-order filter. Output is float (interleaved input stays interleaved).
class HighPassFilter : public ProcessorStage {
 public:
  // Order 2 gives one section, order 4 two; any other order gives null.
  static std::unique_ptr<HighPassFilter> Create(int order, int cutoff_hz);

  explicit HighPassFilter(int cutoff_hz);
  ~HighPassFilter() override;
  void Process(ProcessorContext* context) override;

  float b0() const { return b0_; }
  float a1() const { return a1_; }
  float a2() const { return a2_; }
  bool has_next_section() const { return next_ != nullptr; }

 private:
  void Reconfigure(int sample_rate, int channel_count);

  const int cutoff_hz_;
  int sample_rate_ = 0;
  int channel_count_ = 0;
  float b0_ = 0.0f;
  float a1_ = 0.0f;
  float a2_ = 0.0f;
  // Per channel: scaled input delayed one and two samples, output delayed one and two.
  std::vector<float> state_;
  std::unique_ptr<HighPassFilter> next_;
};

// The ASR gain computed once per trigger from the hotword's power, and the queue of
// recent audio released as pre-trigger audio when speech capture starts.
class DynamicGain : public ProcessorStage {
 public:
  // |params| is the pipeline's stored copy and must outlive the stage.
  DynamicGain(const PipelineParams* params, int channel_count);
  ~DynamicGain() override;
  void Process(ProcessorContext* context) override;

  // The gain for a trigger with the context's detection info (see the .cc for the
  // cases that give 1.0).
  float ComputeAsrGain(const ProcessorContext& context) const;
  // Moves the whole queue, with |gain| applied, into the context's asr_output.
  void ReleaseQueuedAudio(ProcessorContext* context, float gain);
  // ComputeAsrGain, stored as the shared state's asr_gain, then ReleaseQueuedAudio.
  void TakeQueuedAudio(ProcessorContext* context);

  // One gain for all channels; exactly 1.0 leaves the samples untouched.
  static void ApplyGain(AudioBuffer* buffer, float gain);

  int queue_capacity_bytes() const { return capacity_bytes_; }
  int queued_frames() const { return queue_->frame_count(); }

 private:
  const PipelineParams* const params_;
  const BufferFormat queue_format_;
  const int capacity_bytes_;
  std::unique_ptr<AudioBufferQueue> queue_;
};

// A continuously adapting compressor with look-ahead, in single precision.
class AutoGainControl : public ProcessorStage {
 public:
  explicit AutoGainControl(const AutoGainControlParams& params);
  ~AutoGainControl() override;
  void Process(ProcessorContext* context) override;

  float gain() const { return gain_; }
  float level() const { return level_; }
  float power_scale() const { return power_scale_; }
  int delay_in_frames() const {
    return channel_count_ ? static_cast<int>(delay_line_.size()) / channel_count_ : 0;
  }

 private:
  void Reconfigure(const AudioBuffer& buffer);

  const float target_rms_;
  const float max_gain_;
  const float lookahead_sec_;
  const float release_time_sec_;
  const float attack_time_sec_;
  const float gain_time_sec_;
  const float exponent_;
  float gain_coefficient_ = 0.0f;
  int channel_count_ = 0;
  int sample_rate_ = 0;
  float level_ = 0.0f;
  float gain_ = 0.0f;
  int delay_position_ = 0;
  float power_scale_ = 0.0f;
  float frame_energy_ = 0.0f;
  float attack_coefficient_ = 0.0f;
  float release_coefficient_ = 0.0f;
  std::vector<float> delay_line_;
};

}  // namespace audio
}  // namespace speech

#endif  // SPEECH_AUDIO_PROCESSOR_SIGNAL_STAGES_H_
