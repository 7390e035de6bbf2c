/*
 * Process passes the reference to the loopback detector first and stores the time of a hit, then
 * runs the microphone detector over the input, and after it the stop-hotword detector while that
 * is enabled. The stored time outlives the call, so a detection in a later block can still be
 * compared with it and cleared. The detectors report through the context they are given, which is
 * why loopback and stop-hotword audio travel in temporary contexts whose results cannot mix with
 * the microphone's.
 */
#include "speech/audio/processor/hotword_processor.h"

#include <utility>

#include "base/logging.h"

namespace speech {
namespace audio {

HotwordProcessor::HotwordProcessor(const std::string& hotword_data,
                                   const std::string& stopword_data,
                                   const std::vector<HotwordSpeakerModel>& speaker_models,
                                   float threshold, bool report_on_first_fire,
                                   const PipelineClock* clock, int32_t mic_channel_count,
                                   int32_t loopback_channel_count, bool cleaner_allowed,
                                   std::unique_ptr<HotwordDetectorFactory> factory)
    : report_on_first_fire_(report_on_first_fire),
      factory_(factory ? std::move(factory) : std::make_unique<HotwordDetectorFactory>()),
      clock_(clock) {
  microphone_detector_ =
      factory_->Create(hotword_data, speaker_models, kSampleRate, threshold,
                       report_on_first_fire_, mic_channel_count, true, clock_, cleaner_allowed);
  // Without stopword data the pointer stays null, so each later use tests it.
  if (!stopword_data.empty()) {
    stop_hotword_detector_ = factory_->Create(stopword_data, {}, kSampleRate, 0.0f, true,
                                              mic_channel_count, true, clock_, false);
  }
  loopback_detector_ = factory_->Create(hotword_data, {}, kSampleRate, threshold,
                                        report_on_first_fire_, loopback_channel_count, false,
                                        clock_, false);
}

HotwordProcessor::~HotwordProcessor() {
  factory_.reset();
  loopback_detector_.reset();
  stop_hotword_detector_.reset();
  microphone_detector_.reset();
}

void HotwordProcessor::SetStopHotwordEnabled(bool enabled) {
  stop_hotword_enabled_ = enabled;
  // Audio buffered before the switch-off must not be joined to audio that arrives after the next
  // switch-on.
  if (!enabled && stop_hotword_detector_) stop_hotword_detector_->Reset();
}

void HotwordProcessor::Process(ProcessorContext* context) {
  if (context->reference) {
    // The scratch state keeps the loopback run away from the pipeline's shared state.
    PipelineSharedState scratch_state(false);
    ProcessorContext loopback(std::move(context->reference), &scratch_state);
    loopback_detector_->Process(&loopback);
    const HotwordDetectionInfo& info = loopback.hotword_detection_info;
    if (info.detected) {
      LOG(INFO) << "Detected hotword in loopback with hotword score: " << info.hotword_score
                << ", hotword power: " << info.hotword_power
                << ", background power:" << info.background_power;
      last_loopback_detection_us_ = clock_->NowMicros();
    }
  }

  // Loopback audio has been handled by now, so playback hits are recorded even without microphone
  // input or while ASR is active.
  if (!context->input) return;
  if (context->state && context->state->state == PipelineAsrState::ASR_ACTIVE) return;

  microphone_detector_->Process(context);
  if (stop_hotword_enabled_ && stop_hotword_detector_) {
    ProcessorContext stop(std::move(context->input), context->state);
    stop_hotword_detector_->Process(&stop);
    if (stop.hotword_detection_info.detected) {
      LOG(INFO) << "STOP triggered";
      context->stop_hotword_detected = true;
      stop_hotword_detector_->Reset();
    }
    // Later users of the context still need the audio, so the buffer goes back whether or not the
    // stop hotword fired.
    context->input = std::move(stop.input);
  }

  HotwordDetectionInfo& info = context->hotword_detection_info;
  if (!info.detected) return;
  LOG(INFO) << "Detected hotword in microphone audio with hotword score: " << info.hotword_score
            << ", hotword power: " << info.hotword_power
            << ", background power:" << info.background_power
            << ", hotword start to detected ms:" << info.hotword_start_to_detected_ms;
  if (last_loopback_detection_us_ != -1) {
    // The subtraction is unsigned: 599999 is below the limit and drops the detection, 600000 keeps
    // it. A clock reading earlier than the stored time wraps to a huge distance and also keeps it.
    const uint64_t d =
        static_cast<uint64_t>(clock_->NowMicros()) - static_cast<uint64_t>(last_loopback_detection_us_);
    if (d < static_cast<uint64_t>(kLoopbackVetoUs)) {
      info.Clear();
      LOG(INFO) << "Ignore detected hotword, because hotword was detected in loopback within "
                << d << " microseconds.";
      // Returning here leaves the stored time in place, so another detection inside the same
      // window is dropped too; only a kept detection clears it.
      return;
    }
  }
  last_loopback_detection_us_ = -1;
}

}  // namespace audio
}  // namespace speech
