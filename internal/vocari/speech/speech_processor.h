// The speech processor sits between the audio front end and the conversation layer:
// it owns the audio input processor and receives all its events, turns a pipeline
// that enters speech capture into a speech activity request for the activity
// manager, forwards recognition audio to the activity manager and to the host's
// recognition-audio observers, publishes speech events of its own ("SpeechProcessor":
// STARTED, STOPPED, AUDIO_CAPTURE_ERROR) and offers the activities the speech input
// controller (microphone reopen, back to hotwording, stop word). It also runs the
// host's simulated triggers, feedback-audio uploads, recordings and test input.
//
// Ownership: created by the manager's first reconfiguration and owned by the manager.
// Every pointer given to the constructor is borrowed and must outlive the processor.
// The audio input processor, the transport factory, the speech event publisher and
// the feedback uploader in progress belong to it.
//
// Threads: all state lives on the processor task runner ("ActivityThread").
// A public operation called elsewhere re-posts itself there, named after itself and
// bound to the processor's weak pointer, so a call arriving after shutdown is
// dropped. `Shutdown` is synchronous: from another thread it waits until the
// shutdown step has run there (it returns at once when that thread no longer takes
// tasks). The audio input processor's events arrive as posted tasks on the processor
// thread. Destroying a processor that was not shut down shuts it down first.
//
// Failures: missing collaborators are fatal checks naming the member; run-time
// refusals (listening off, a feedback upload that cannot run, a reopen that cannot
// be served) are log lines, and a pending reopen is answered false.
#ifndef INTERNAL_VOCARI_SPEECH_SPEECH_PROCESSOR_H_
#define INTERNAL_VOCARI_SPEECH_SPEECH_PROCESSOR_H_

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/sequenced_task_runner.h"
#include "contrib/platform/audio/audio_input.h"
#include "internal/vocari/audio_input/audio_input_processor.h"
#include "internal/vocari/audio_input/pipeline_state.h"
#include "internal/vocari/config/internal_config.h"
#include "internal/vocari/speech/speech_input_controller.h"

namespace base {
class OneShotTimer;
}  // namespace base

namespace speech {
namespace audio {
class AudioBuffer;
namespace event {
class PipelineAsrEvent;
}  // namespace event
}  // namespace audio
}  // namespace speech

namespace vocari {
class PlatformApi;
class TransportFactory;
}  // namespace vocari

namespace vocari_client {

namespace monitoring {
class EventPublisher;
}  // namespace monitoring

class ActivityManager;
class AsrAudioInput;
class AudioFeedbackUploader;
class AudioFocusHolder;
class LibvocariRuntime;
class ResourceManager;
class UserInfoManager;
struct SpeechActivityRequest;

// One event of the recognition pipeline in the form the manager's collaborator seam
// forwards to the host's debug callback.
class PipelineAsrEvent {
 public:
  virtual ~PipelineAsrEvent() = default;
  // False when the event has no text form.
  virtual bool ToText(std::string* out) const = 0;
};

// The manager's seam form of the pipeline-event forwarder: (event kind, event).
using PipelineAsrEventForwarder =
    base::RepeatingCallback<void(int32_t, std::shared_ptr<const PipelineAsrEvent>)>;

class SpeechProcessor : public AudioInputProcessorEventHandler, public SpeechInputController {
 public:
  // Receives the pipeline's debug events: (context name, event), on the processor
  // thread.
  using AsrEventCallback = base::RepeatingCallback<void(
      const std::string&, std::unique_ptr<speech::audio::event::PipelineAsrEvent>)>;

  // How long a microphone reopen may take before it is answered false.
  static constexpr int64_t kMicReopenTimeoutUs = 3000000;

  // Every pointer must be set and |asr_event_callback| non-null (fatal checks).
  // Publishes STARTED.
  SpeechProcessor(base::scoped_refptr<base::SequencedTaskRunner> processor_task_runner,
                  LibvocariRuntime* vocari_runtime, vocari::PlatformApi* platform_api,
                  ActivityManager* activity_manager, ResourceManager* resource_manager,
                  const InternalConfig& config, UserInfoManager* user_info_manager,
                  AsrAudioInput* asr_audio_input, AsrEventCallback asr_event_callback);
  SpeechProcessor(const SpeechProcessor&) = delete;
  SpeechProcessor& operator=(const SpeechProcessor&) = delete;
  ~SpeechProcessor() override;

  // Operations of the manager.
  // Creates the audio input processor and, when |listening|, starts it. |reconfigured|
  // (must be set) runs with the listening value after every applied configuration;
  // |done| runs with |listening| once capture started, or at once when listening is
  // off, when the processor was already started or after shutdown.
  virtual void Start(bool listening, base::RepeatingCallback<void(bool)> reconfigured,
                     base::OnceCallback<void(bool)> done);
  // Blocks the caller until the shutdown step has run on the processor thread.
  virtual void Shutdown();
  // |done| runs once the audio input processor applied the configuration.
  virtual void Reconfigure(const InternalConfig& config, bool listening, base::OnceClosure done);
  // Borrowed, never removed; receives the echo-erased microphone audio.
  virtual void AddErasedAudioInputObserver(vocari::AudioInput::Observer* observer);
  virtual void EnablePipelineAsrEventCallbacks();
  virtual void SimulateMicrophoneTap(bool can_interrupt);
  // |mode| 1 simulates a non-interrupting trigger, any other a hot gesture.
  virtual void StartVocariInteractionWithFaceId(int32_t mode, const std::string& user_id,
                                                float score);
  virtual void StartVocariInteractionWithRemoteMic(const std::string& unused);
  virtual void StartVocariInteractionInStorybooksMode();
  virtual void UploadFeedbackAudioData(const std::string& feedback_id);
  // Null-safe weak pointer to the speech input controller; dies at shutdown.
  virtual base::WeakPtr<SpeechInputController> GetSpeechInputController();

  // Debugging.
  // Records the pipeline snapshots |names| to files below |base_name|; stops after
  // |duration_s| seconds when that is 1 or more.
  virtual void StartRecording(const std::string& base_name, const std::set<std::string>& names,
                              int32_t duration_s);
  virtual void StopRecording();
  // Borrowed; replaces the platform's microphone input (null: back to the platform's).
  virtual void SetAudioInputForTest(vocari::AudioInput* audio_input);

  // AudioInputProcessorEventHandler, on the processor thread.
  void OnInputError() override;
  void OnPipelineStateChanged(PipelineStateChange change,
                              std::unique_ptr<speech::audio::AudioBuffer> hotword_audio) override;
  void OnAsrAudio(std::unique_ptr<speech::audio::AudioBuffer> audio) override;
  void OnStopHotwordDetected() override;
  void OnPipelineAsrEvent(const std::string& context_name,
                          std::unique_ptr<speech::audio::event::PipelineAsrEvent> event) override;
  void OnMagicMicAsrBargedIn() override;

  // SpeechInputController.
  void ScheduleReopenMicrophone(std::unique_ptr<AudioFocusHolder> focus,
                                MicReopenResolution resolution, const std::string& user_id,
                                ReopenCallback callback) override;
  void ReturnToHotwordingState() override;
  void SetStopwordState(bool enable) override;

  // For tests, on the processor thread.
  AudioInputProcessor* audio_input_processor_for_test() const {
    return audio_input_processor_.get();
  }
  // The models the audio input processor would get now.
  HotwordingConfig hotwording_config_for_test() const { return *BuildHotwordingConfig(); }

 protected:
  // For fakes of the manager's tests: a processor that starts and owns nothing and
  // whose operations must all be overridden before use.
  SpeechProcessor();

 private:
  bool OnProcessorThread() const;
  // Posts |task| to the processor thread under |name|; false when it was refused.
  bool PostToProcessorThread(const char* name, base::OnceClosure task);
  void ShutdownOnProcessorThread();
  std::unique_ptr<HotwordingConfig> BuildHotwordingConfig() const;
  void HandleTrigger(const PipelineStateChange& change, bool was_mic_reopen, bool interrupting,
                     std::unique_ptr<speech::audio::AudioBuffer> preamble);
  void AbortMicReopen(const char* reason);
  void SimulateTrigger(SimulatedTrigger trigger);
  void OnFeedbackUploadDone();

  base::scoped_refptr<base::SequencedTaskRunner> processor_task_runner_;
  LibvocariRuntime* vocari_runtime_ = nullptr;
  vocari::PlatformApi* platform_api_ = nullptr;
  ActivityManager* activity_manager_ = nullptr;
  ResourceManager* resource_manager_ = nullptr;
  InternalConfig config_;
  UserInfoManager* user_info_manager_ = nullptr;
  base::WaitableEvent shutdown_event_{base::WaitableEvent::ResetPolicy::MANUAL,
                                      base::WaitableEvent::InitialState::NOT_SIGNALED};
  std::unique_ptr<AudioInputProcessor> audio_input_processor_;
  std::vector<vocari::AudioInput::Observer*> erased_audio_observers_;
  AsrAudioInput* asr_audio_input_ = nullptr;
  AsrEventCallback asr_event_callback_;
  PipelineAsrState pipeline_state_ = PipelineAsrState::HOTWORD_ACTIVE;
  std::unique_ptr<AudioFocusHolder> pending_audio_focus_;
  std::unique_ptr<vocari::TransportFactory> transport_factory_;
  std::unique_ptr<AudioFeedbackUploader> feedback_uploader_;
  bool started_ = false;
  bool shut_down_ = false;
  bool listening_enabled_ = false;
  bool mic_reopen_pending_ = false;
  std::string mic_reopen_user_id_;
  ReopenCallback mic_reopen_callback_;
  // Made on the processor thread at its first use and destroyed there at shutdown,
  // since a timer belongs to the thread it ran on.
  std::unique_ptr<base::OneShotTimer> mic_reopen_timer_;
  std::unique_ptr<monitoring::EventPublisher> speech_event_publisher_;
  const std::string feedback_user_id_ = "Unknown";
  std::string face_id_user_id_ = "Unknown";
  float face_id_score_ = -1.0f;
  unsigned asr_without_activity_count_ = 0;
  base::WeakPtrFactory<SpeechProcessor> weak_factory_{this};  // Last member.
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_SPEECH_SPEECH_PROCESSOR_H_
