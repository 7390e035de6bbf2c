// Detects a failed microphone of a two-microphone device from a large, lasting
// difference between the long-term levels of its two channels. The louder channel
// is declared failed, once per lifetime; the pipeline's shared state is marked, and
// optionally the failed channel is overwritten with a healthy one from then on.
//
// Owned by its chain; runs on the processing thread. Input with other than two
// channels is passed on (as PlanarInt32) without being measured.
#ifndef SPEECH_AUDIO_PROCESSOR_MIC_FAILURE_DETECTOR_H_
#define SPEECH_AUDIO_PROCESSOR_MIC_FAILURE_DETECTOR_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "speech/audio/processor/power_evaluator.h"
#include "speech/audio/processor/processor_stage.h"

namespace speech {
namespace audio {

class MicFailureDetector : public ProcessorStage {
 public:
  MicFailureDetector(const std::string& name, bool fast_mode, bool replace_failed_channel);
  ~MicFailureDetector() override;

  void Process(ProcessorContext* context) override;

  vocari_client::MicHealthReport GetMicHealth() const;

 private:
  struct ChannelRecord {
    explicit ChannelRecord(int channel);
    int channel;
    std::unique_ptr<PowerEvaluator> power_evaluator;
    float power_db = -1000.0f;
    bool healthy = true;
  };

  void Update(ProcessorContext* context);
  bool AllHealthy() const;

  const std::string name_;
  const bool fast_mode_;
  const bool replace_failed_channel_;
  std::vector<ChannelRecord> channels_;
  float power_diff_ = 0.0f;
  int64_t elapsed_ms_ = 0;
  int log_counter_ = 0;
};

}  // namespace audio
}  // namespace speech

#endif  // SPEECH_AUDIO_PROCESSOR_MIC_FAILURE_DETECTOR_H_
