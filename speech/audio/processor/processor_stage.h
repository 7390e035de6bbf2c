// The stage interface of the audio processing pipeline and the chain that runs
// stages in order.
//
// Stages are owned by their chain, chains by the pipeline. Everything runs on the
// audio input processor's processing thread, block by block, without locks.
#ifndef SPEECH_AUDIO_PROCESSOR_PROCESSOR_STAGE_H_
#define SPEECH_AUDIO_PROCESSOR_PROCESSOR_STAGE_H_

#include <memory>
#include <string>
#include <vector>

#include "base/callback.h"

namespace speech {
namespace audio {

namespace event {
class PipelineAsrEvent;
}  // namespace event

struct ProcessorContext;

// Takes ownership of one debug event. May be empty.
using SnapshotCallback =
    base::RepeatingCallback<void(std::unique_ptr<event::PipelineAsrEvent>)>;

class ProcessorStage {
 public:
  virtual ~ProcessorStage() = default;

  // Only the chain and the stages that stream debug events override these.
  virtual void RegisterSnapshotCallback(const std::string& name,
                                        SnapshotCallback callback) {}
  virtual void EnableSnapshotCallback(const std::string& name) {}

  // Processes one block. A stage whose buffer is absent does nothing.
  virtual void Process(ProcessorContext* context) = 0;
};

// Owns its stages and runs the enabled ones in the order they were added.
class ProcessorChain : public ProcessorStage {
 public:
  ProcessorChain();
  ProcessorChain(const ProcessorChain&) = delete;
  ProcessorChain& operator=(const ProcessorChain&) = delete;
  // Destroys the stages from the last added to the first.
  ~ProcessorChain() override;

  void Add(std::unique_ptr<ProcessorStage> stage, const std::string& name, bool enabled);

  // Sets the enabled flag of every entry named |name|; false when there is none.
  bool SetEnabled(const std::string& name, bool enabled);

  // Forwarded to every entry, enabled or not.
  void RegisterSnapshotCallback(const std::string& name,
                                SnapshotCallback callback) override;
  void EnableSnapshotCallback(const std::string& name) override;

  // Runs the enabled entries in order on the same context.
  void Process(ProcessorContext* context) override;

 private:
  struct Entry {
    std::unique_ptr<ProcessorStage> stage;
    std::string name;
    bool enabled;
  };
  std::vector<Entry> entries_;
};

}  // namespace audio
}  // namespace speech

#endif  // SPEECH_AUDIO_PROCESSOR_PROCESSOR_STAGE_H_
