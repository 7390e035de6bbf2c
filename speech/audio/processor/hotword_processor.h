// HotwordProcessor is the stage at the end of the pipeline's second chain that
// decides whether the hotword was spoken. It owns up to three detectors made by one
// factory: the microphone detector (up to three channels), the stop-hotword detector
// (a second model, run only while enabled) and the loopback detector (the hotword on
// the device's own playback, first channel only). A microphone detection within
// 600 ms after a loopback detection is dropped: the device heard itself.
//
// Owned by its chain; runs on the processing thread, without locks. The clock is
// borrowed and must outlive the processor.
#ifndef SPEECH_AUDIO_PROCESSOR_HOTWORD_PROCESSOR_H_
#define SPEECH_AUDIO_PROCESSOR_HOTWORD_PROCESSOR_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "speech/audio/processor/hotword_detector.h"
#include "speech/audio/processor/processor_stage.h"

namespace speech {
namespace audio {

class HotwordProcessor : public ProcessorStage {
 public:
  // Every detector runs at this rate.
  static constexpr int32_t kSampleRate = 16000;
  // A microphone detection this soon (µs) after a loopback detection is dropped.
  static constexpr int64_t kLoopbackVetoUs = 600000;

  // |factory| may be null: the default factory is used.
  HotwordProcessor(const std::string& hotword_data, const std::string& stopword_data,
                   const std::vector<HotwordSpeakerModel>& speaker_models, float threshold,
                   bool report_on_first_fire, const PipelineClock* clock,
                   int32_t mic_channel_count, int32_t loopback_channel_count,
                   bool cleaner_allowed, std::unique_ptr<HotwordDetectorFactory> factory);
  HotwordProcessor(const HotwordProcessor&) = delete;
  HotwordProcessor& operator=(const HotwordProcessor&) = delete;
  // Releases the factory, then the loopback, stop-hotword and microphone detectors.
  ~HotwordProcessor() override;

  void RegisterSnapshotCallback(const std::string& name, SnapshotCallback callback) override {}
  void EnableSnapshotCallback(const std::string& name) override {}

  // Consumes the context's reference; reads input; writes hotword_detection_info and
  // stop_hotword_detected.
  void Process(ProcessorContext* context) override;

  // False also resets the stop-hotword detector.
  void SetStopHotwordEnabled(bool enabled);

  bool stop_hotword_enabled() const { return stop_hotword_enabled_; }
  bool has_stop_hotword_detector() const { return stop_hotword_detector_ != nullptr; }
  int64_t last_loopback_detection_us() const { return last_loopback_detection_us_; }

 private:
  const bool report_on_first_fire_;
  std::unique_ptr<HotwordDetector> microphone_detector_;
  std::unique_ptr<HotwordDetector> stop_hotword_detector_;
  std::unique_ptr<HotwordDetector> loopback_detector_;
  int64_t last_loopback_detection_us_ = -1;
  bool stop_hotword_enabled_ = false;
  std::unique_ptr<HotwordDetectorFactory> factory_;
  const PipelineClock* const clock_;
};

}  // namespace audio
}  // namespace speech

#endif  // SPEECH_AUDIO_PROCESSOR_HOTWORD_PROCESSOR_H_
