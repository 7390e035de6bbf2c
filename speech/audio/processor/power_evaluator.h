// PowerEvaluator keeps an exponentially smoothed mean-square power and a decaying
// peak of a stream of blocks. ProcessorContextSnapshot is the stage the pipeline
// places after each interesting step: when enabled it measures the block's
// microphone and loopback levels into the shared state's power map and streams the
// block as debug events to its callback; it can also record what it sees.
//
// Both are owned by their chain (or by the stage that uses them) and run on the
// processing thread. A non-positive window and an empty snapshot name are
// programming errors (CHECK).
#ifndef SPEECH_AUDIO_PROCESSOR_POWER_EVALUATOR_H_
#define SPEECH_AUDIO_PROCESSOR_POWER_EVALUATOR_H_

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "speech/audio/processor/processor_context.h"
#include "speech/audio/processor/processor_stage.h"

namespace speech {
namespace audio {

class AudioRecorder;

class PowerEvaluator : public ProcessorStage {
 public:
  // |channels| selects the input channels to measure; empty means all.
  PowerEvaluator(const std::vector<int>& channels, double window_size_ms);
  ~PowerEvaluator() override;

  // Measures the context's input; a block without input changes nothing.
  void Process(ProcessorContext* context) override;

  // 10 × log10 of the smoothed power and of the peak; negative infinity at 0.
  float power_db() const;
  float peak_db() const;

 private:
  double power_ = 0.0;
  double peak_ = 0.0;
  const double window_size_ms_;
  const std::vector<int> channels_;
};

class ProcessorContextSnapshot : public ProcessorStage {
 public:
  // The stage's name is |name|, followed by "-" and |suffix| when one is given.
  ProcessorContextSnapshot(const std::string& name, const std::string& suffix);
  ~ProcessorContextSnapshot() override;

  // Keeps |callback| when |name| is this stage's base name or full name.
  void RegisterSnapshotCallback(const std::string& name,
                                SnapshotCallback callback) override;
  // Enables measuring and events for a matching name; nothing disables again.
  void EnableSnapshotCallback(const std::string& name) override;
  void Process(ProcessorContext* context) override;

  // Records from now on, unless |names| is non-empty and names neither the base
  // name nor the full name. Replaces any earlier recorder.
  void StartRecording(const std::string& base_name, const std::set<std::string>& names);
  void StopRecording();

  const std::string& name() const { return name_; }
  bool enabled() const { return enabled_; }

 private:
  bool Matches(const std::string& name) const;

  bool enabled_ = false;
  const std::string context_name_base_;
  const std::string name_;
  PowerEvaluator input_power_;
  PowerEvaluator reference_power_;
  std::unique_ptr<AudioRecorder> recorder_;
  std::string registered_name_;
  bool header_sent_ = false;
  SnapshotCallback callback_;
};

// The power record stored for |name|, created with four -100.0 values when the name
// has none yet.
PowerRecord LookupPower(PipelineSharedState* state, const std::string& name);

}  // namespace audio
}  // namespace speech

#endif  // SPEECH_AUDIO_PROCESSOR_POWER_EVALUATOR_H_
