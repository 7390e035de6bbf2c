// PipelineAsr is the processing graph of the audio front-end. The audio input
// processor makes one per capture run, calls Init once, then hands it every
// microphone block (ProcessInput) and every loopback block (ProcessReference). Each
// block runs through two chains: the first conditions the captured audio (channel
// selection, microphone health, resampling, echo erasing against the loopback), the
// second shapes it for the hotword and the recognizer (gains, high-pass filter,
// hotword processor, ASR gain). The pipeline owns the shared state with the
// speech-capture state machine, returns the processed audio and any pre-trigger audio
// a trigger releases, and can stream PipelineAsrEvent debug messages.
//
// Owned by the audio input processor; every call runs on its processing thread and
// nothing locks. The operations the processor calls are virtual so that its tests can
// script a pipeline. An input channel count of 0 is a fatal check
// ("input_channel_count_"); a selected channel out of range is logged and all capture
// channels are used.
#ifndef SPEECH_AUDIO_PROCESSOR_PIPELINE_ASR_H_
#define SPEECH_AUDIO_PROCESSOR_PIPELINE_ASR_H_

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "speech/audio/processor/pipeline_params.pb.h"
#include "speech/audio/processor/processor_context.h"
#include "speech/audio/processor/processor_stage.h"

namespace base {
class TickClock;
}  // namespace base

namespace speech {
namespace audio {

class DynamicGain;
class HotwordProcessor;
class LoopbackResampler;
class MicFailureDetector;
class PlayoutEraser;
class ProcessorContextSnapshot;
class Resampler;

// The selected channels a pipeline uses for |input_channel_count| capture channels:
// |selected| when every index lies in [0, input_channel_count); otherwise one ERROR
// line naming the first index out of range and an empty list, which means every
// capture channel, in order.
std::vector<int> CheckSelectedChannels(const std::vector<int>& selected,
                                       int input_channel_count);

class PipelineAsr {
 public:
  using State = vocari_client::PipelineAsrState;
  // {processed input, released pre-trigger audio}; either may be absent.
  using Output = std::pair<std::unique_ptr<AudioBuffer>, std::unique_ptr<AudioBuffer>>;

  // Reads the real monotonic clock.
  PipelineAsr();
  // Reads |tick_clock| (not owned; must outlive the pipeline).
  explicit PipelineAsr(const base::TickClock* tick_clock);
  PipelineAsr(const PipelineAsr&) = delete;
  PipelineAsr& operator=(const PipelineAsr&) = delete;
  virtual ~PipelineAsr();

  virtual void Init(const PipelineParams& params);
  virtual Output ProcessInput(std::unique_ptr<AudioBuffer> input);
  virtual Output ProcessReference(std::unique_ptr<AudioBuffer> reference);

  // "pipeline_asr" replaces the input-event callback; other names go to the snapshot
  // stages of that name.
  virtual void RegisterSnapshotCallback(const std::string& name, SnapshotCallback callback);
  virtual void EnableSnapshotCallback(const std::string& name);
  virtual void StartRecording(const std::string& base_name, const std::set<std::string>& names);
  virtual void StopRecording();
  virtual void RealignEraser();
  virtual void SetAsrTriggered(AsrTriggerSource source);
  virtual void ReturnToHotwording();
  // The dynamic-gain queue as InterleavedInt16 (absent when empty or without that
  // stage), with the gain for a cleared detection applied.
  virtual std::unique_ptr<AudioBuffer> TakePreTriggerAudio();
  // The levels measured at snapshot |name| (four -100.0 for one never measured).
  virtual bool GetPower(const std::string& name, PowerRecord* record);

  virtual State state() const;
  virtual AsrTriggerSource trigger_source() const;
  virtual float asr_gain() const;
  virtual int32_t audio_input_delay_ms() const;
  virtual int32_t alignment_latency_ms() const;
  virtual bool stop_hotword_detected() const;
  virtual HotwordDetectionInfo hotword_detection_info() const;
  virtual EraserStats eraser_stats() const;
  virtual vocari_client::MicHealthReport GetMicHealth() const;
  virtual void SetStopHotwordEnabled(bool enabled);

  // For tests and the processor's monitoring.
  bool eraser_present() const { return eraser_present_; }
  bool eraser_enabled() const { return eraser_enabled_; }
  PlayoutEraser* playout_eraser() const { return playout_eraser_; }
  HotwordProcessor* hotword_processor() const { return hotword_processor_; }
  Resampler* resampler() const { return resampler_; }
  LoopbackResampler* loopback_resampler() const { return loopback_resampler_; }
  const std::set<ProcessorContextSnapshot*>& snapshots() const { return snapshots_; }
  const PipelineClock* clock() const { return clock_.get(); }

 private:
  Output Process(std::unique_ptr<ProcessorContext> context);
  void SendHeaderIfDue();
  void SendOutputEvent(const ProcessorContext& context);
  void AddSnapshot(ProcessorChain* chain, const std::string& name,
                   const std::string& entry_name = std::string(), bool enabled = true);

  int32_t input_channel_count_ = 0;
  int32_t input_sample_rate_ = 0;
  int32_t output_sample_rate_ = 0;
  std::unique_ptr<PipelineSharedState> shared_state_;
  std::vector<std::unique_ptr<ProcessorChain>> chains_;
  ProcessorChain* first_chain_ = nullptr;
  LoopbackResampler* loopback_resampler_ = nullptr;
  Resampler* resampler_ = nullptr;
  HotwordProcessor* hotword_processor_ = nullptr;
  PlayoutEraser* playout_eraser_ = nullptr;
  bool eraser_present_ = false;
  bool eraser_enabled_ = false;
  MicFailureDetector* mic_failure_detector_ = nullptr;
  DynamicGain* dynamic_gain_ = nullptr;
  std::set<ProcessorContextSnapshot*> snapshots_;
  bool owns_clock_ = true;
  std::unique_ptr<PipelineClock> clock_;
  SnapshotCallback input_event_callback_;
  bool header_sent_ = false;
  std::unique_ptr<PipelineParams> params_;
};

}  // namespace audio
}  // namespace speech

#endif  // SPEECH_AUDIO_PROCESSOR_PIPELINE_ASR_H_
