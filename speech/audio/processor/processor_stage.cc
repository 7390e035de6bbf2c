/*
 * Keeps a list of owned stages and drives the enabled ones in turn on one context. A chain is
 * itself a stage, so chains can nest.
 */
#include "speech/audio/processor/processor_stage.h"

#include <utility>

namespace speech {
namespace audio {

ProcessorChain::ProcessorChain() = default;

// Popped one by one because a vector does not fix the order in which its own destructor destroys
// the elements.
ProcessorChain::~ProcessorChain() {
  while (!entries_.empty()) entries_.pop_back();
}

void ProcessorChain::Add(std::unique_ptr<ProcessorStage> stage, const std::string& name,
                         bool enabled) {
  entries_.push_back(Entry{std::move(stage), name, enabled});
}

bool ProcessorChain::SetEnabled(const std::string& name, bool enabled) {
  bool found = false;
  for (Entry& entry : entries_) {
    if (entry.name != name) continue;
    entry.enabled = enabled;
    found = true;
  }
  return found;
}

// Reaches only the entries already present; a stage added later does not get this callback.
void ProcessorChain::RegisterSnapshotCallback(const std::string& name,
                                              SnapshotCallback callback) {
  for (Entry& entry : entries_) entry.stage->RegisterSnapshotCallback(name, callback);
}

void ProcessorChain::EnableSnapshotCallback(const std::string& name) {
  for (Entry& entry : entries_) entry.stage->EnableSnapshotCallback(name);
}

void ProcessorChain::Process(ProcessorContext* context) {
  for (Entry& entry : entries_) {
    if (entry.enabled) entry.stage->Process(context);
  }
}

}  // namespace audio
}  // namespace speech
