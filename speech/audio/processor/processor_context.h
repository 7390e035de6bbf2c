// The per-block record that travels through the pipeline's stages, the
// pipeline-wide state that outlives the blocks (with the speech-capture
// transitions), and the pipeline's clock.
//
// All of it lives on the audio input processor's processing thread; nothing locks.
// The pipeline owns the shared state and the clock; a context borrows the shared
// state for one block.
#ifndef SPEECH_AUDIO_PROCESSOR_PROCESSOR_CONTEXT_H_
#define SPEECH_AUDIO_PROCESSOR_PROCESSOR_CONTEXT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "internal/vocari/audio_input/pipeline_state.h"
#include "speech/audio/base/audio_buffer.h"

namespace base {
class TickClock;
}  // namespace base

namespace speech {
namespace audio {

using vocari_client::AsrTriggerSource;
using vocari_client::EraserStats;
using vocari_client::HotwordDetectionInfo;
using vocari_client::PipelineAsrState;
using vocari_client::PowerRecord;

// State shared by every stage of one pipeline.
struct PipelineSharedState {
  explicit PipelineSharedState(bool asr_always_on);
  PipelineSharedState(const PipelineSharedState&) = delete;
  PipelineSharedState& operator=(const PipelineSharedState&) = delete;
  ~PipelineSharedState();

  // Enter ASR_ACTIVE / HOTWORD_AND_ASR_ACTIVE with |source| and a copy of |info|.
  // Neither does anything when the state was built with |asr_always_on|.
  void StartAsr(AsrTriggerSource source, const HotwordDetectionInfo& info);
  void StartHotwordAndAsr(AsrTriggerSource source, const HotwordDetectionInfo& info);
  bool IsAsrActive() const { return state == PipelineAsrState::ASR_ACTIVE; }
  // Back to HOTWORD_ACTIVE, keeping the trigger source and detection info.
  void ReturnToHotwording();

  const bool asr_always_on;
  PipelineAsrState state;
  AsrTriggerSource trigger_source = AsrTriggerSource::ALWAYS_ON;
  std::map<std::string, PowerRecord> powers;
  HotwordDetectionInfo hotword_detection_info;
  float asr_gain = 1.0f;
  int32_t audio_input_delay_ms = 0;
  int32_t alignment_latency_ms = 0;
  bool mic_failure_detected = false;
  bool stop_hotword_detected = false;
  EraserStats eraser_stats;
};

// One block: microphone audio in |input|, loopback audio in |reference|.
struct ProcessorContext {
  ProcessorContext(std::unique_ptr<AudioBuffer> input, PipelineSharedState* state);
  ProcessorContext(const ProcessorContext&) = delete;
  ProcessorContext& operator=(const ProcessorContext&) = delete;
  ~ProcessorContext();

  // Replaces the buffer by a converted copy when its sample format differs; a
  // buffer already in |format| stays the same object.
  void ConvertInput(SampleFormat format);
  void ConvertAsrOutput(SampleFormat format);

  bool mic_failure_detected() const;
  void set_mic_failure_detected(bool detected);

  std::unique_ptr<AudioBuffer> input;
  std::unique_ptr<AudioBuffer> asr_output;
  std::unique_ptr<AudioBuffer> reference;
  PipelineSharedState* state;  // Not owned; may be null in stage tests.
  HotwordDetectionInfo hotword_detection_info;
  bool stop_hotword_detected = false;
};

// The pipeline's monotonic time source.
class PipelineClock {
 public:
  // Reads the real monotonic clock.
  PipelineClock();
  // Reads |tick_clock|, which must outlive this clock (tests pass a mock clock).
  explicit PipelineClock(const base::TickClock* tick_clock);
  PipelineClock(const PipelineClock&) = delete;
  PipelineClock& operator=(const PipelineClock&) = delete;
  virtual ~PipelineClock();

  virtual int64_t NowMicros() const;

 private:
  std::unique_ptr<base::TickClock> owned_clock_;
  const base::TickClock* tick_clock_;
};

}  // namespace audio
}  // namespace speech

#endif  // SPEECH_AUDIO_PROCESSOR_PROCESSOR_CONTEXT_H_
