// The speech processor: turns the audio pipeline's events into speech activities and
// owns the audio input pipeline. Created by the manager's first reconfiguration, owned
// by the manager and called on the manager thread; it works on the activity thread.
//
// Only the operations the manager calls are declared so far; the class itself is
// filled in here later.
#ifndef INTERNAL_VOCARI_SPEECH_SPEECH_PROCESSOR_H_
#define INTERNAL_VOCARI_SPEECH_SPEECH_PROCESSOR_H_

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "base/callback.h"
#include "base/memory/weak_ptr.h"
#include "contrib/platform/audio/audio_input.h"

namespace vocari_client {

class SpeechInputController;
struct InternalConfig;

// One event of the recognition pipeline as the host's debug callback sees it.
class PipelineAsrEvent {
 public:
  virtual ~PipelineAsrEvent() = default;
  // False when the event has no text form.
  virtual bool ToText(std::string* out) const = 0;
};

// Receives the pipeline's recognition events: (event kind, event). The event is
// shared so the call can move to the receiver's thread.
using PipelineAsrEventForwarder =
    base::RepeatingCallback<void(int32_t, std::shared_ptr<const PipelineAsrEvent>)>;

class SpeechProcessor {
 public:
  virtual ~SpeechProcessor() = default;

  // |reconfigured| runs with the listening value after every applied configuration;
  // |started| once the pipeline started.
  virtual void Start(bool listening, base::RepeatingCallback<void(bool)> reconfigured,
                     base::OnceCallback<void(bool)> started) = 0;
  // |done| runs once the configuration is applied.
  virtual void Reconfigure(const InternalConfig& config, bool listening,
                           base::OnceClosure done) = 0;
  // Borrowed; receives the echo-erased microphone audio.
  virtual void AddErasedAudioInputObserver(vocari::AudioInput::Observer* observer) = 0;
  virtual void EnablePipelineAsrEventCallbacks() = 0;
  virtual void UploadFeedbackAudioData(const std::string& feedback_id) = 0;
  virtual base::WeakPtr<SpeechInputController> GetSpeechInputController() = 0;

  // Debugging.
  // Records the pipeline taps |taps| to files below |base_path| for |duration_s|.
  virtual void StartRecording(const std::string& base_path, const std::set<std::string>& taps,
                              int32_t duration_s) = 0;
  virtual void StopRecording() = 0;
  virtual void SimulateMicrophoneTap(bool can_interrupt) = 0;

  // Starting a turn on demand, as if the hotword was heard.
  // The face id and score are kept for the turn.
  virtual void StartVocariInteractionWithFaceId(int32_t kind, const std::string& face_id,
                                                float score) = 0;
  virtual void StartVocariInteractionWithRemoteMic(const std::string& source) = 0;
  virtual void StartVocariInteractionInStorybooksMode() = 0;

  // Stops listening and ends the audio pipeline; blocks a caller on another thread
  // until done. The manager calls it before it deletes the processor.
  virtual void Shutdown() = 0;
  // Borrowed; replaces the platform's microphone input.
  virtual void SetAudioInputForTest(vocari::AudioInput* audio_input) = 0;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_SPEECH_SPEECH_PROCESSOR_H_
