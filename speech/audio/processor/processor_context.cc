/*
 * Switches the pipeline between hotword listening and speech capture, converts a block's buffers
 * in place and reads the time. A shared state built as always-on starts in capture, and the
 * transition calls then leave its state, trigger source and detection info alone. A context owns
 * its buffers but borrows the shared state, which the microphone-failure accessors require to be
 * non-null. The clock reads ticks through one pointer, whether it owns the tick source or borrows
 * it.
 */
#include "speech/audio/processor/processor_context.h"

#include <utility>

#include "base/logging.h"
#include "base/time/clock.h"

namespace speech {
namespace audio {

PipelineSharedState::PipelineSharedState(bool asr_always_on)
    : asr_always_on(asr_always_on),
      state(asr_always_on ? PipelineAsrState::ASR_ACTIVE
                          : PipelineAsrState::HOTWORD_ACTIVE) {}

PipelineSharedState::~PipelineSharedState() = default;

void PipelineSharedState::StartAsr(AsrTriggerSource source,
                                   const HotwordDetectionInfo& info) {
  if (asr_always_on) return;
  state = PipelineAsrState::ASR_ACTIVE;
  trigger_source = source;
  hotword_detection_info = info;
}

void PipelineSharedState::StartHotwordAndAsr(AsrTriggerSource source,
                                             const HotwordDetectionInfo& info) {
  if (asr_always_on) return;
  // IsAsrActive() returns false in this combined state, because it tests for ASR_ACTIVE alone.
  state = PipelineAsrState::HOTWORD_AND_ASR_ACTIVE;
  trigger_source = source;
  hotword_detection_info = info;
}

void PipelineSharedState::ReturnToHotwording() {
  if (asr_always_on) return;
  state = PipelineAsrState::HOTWORD_ACTIVE;
}

ProcessorContext::ProcessorContext(std::unique_ptr<AudioBuffer> input,
                                   PipelineSharedState* state)
    : input(std::move(input)), state(state) {}

ProcessorContext::~ProcessorContext() = default;

namespace {
// An absent buffer stays absent, so callers need not check for one first.
void ConvertBuffer(std::unique_ptr<AudioBuffer>* buffer, SampleFormat format) {
  // ConvertTo clones a buffer already in |format|; keep the object instead.
  if (*buffer && (*buffer)->sample_format() != format) *buffer = (*buffer)->ConvertTo(format);
}
}  // namespace

void ProcessorContext::ConvertInput(SampleFormat format) { ConvertBuffer(&input, format); }

void ProcessorContext::ConvertAsrOutput(SampleFormat format) {
  ConvertBuffer(&asr_output, format);
}

bool ProcessorContext::mic_failure_detected() const {
  CHECK(state);
  return state->mic_failure_detected;
}

void ProcessorContext::set_mic_failure_detected(bool detected) {
  CHECK(state);
  state->mic_failure_detected = detected;
}

// Relies on owned_clock_ being declared before tick_clock_: members are initialized in declaration
// order, so the pointer is taken from a clock that already exists.
PipelineClock::PipelineClock()
    : owned_clock_(std::make_unique<base::DefaultTickClock>()),
      tick_clock_(owned_clock_.get()) {}

PipelineClock::PipelineClock(const base::TickClock* tick_clock) : tick_clock_(tick_clock) {
  CHECK(tick_clock_);
}

PipelineClock::~PipelineClock() = default;

int64_t PipelineClock::NowMicros() const {
  // Microseconds from an arbitrary origin, so only differences between readings carry meaning.
  return tick_clock_->NowTicks().ToInternalValue();
}

}  // namespace audio
}  // namespace speech
