// Turns the conversation outputs the speech service sends during one turn into
// executed client actions. Outputs are kept in arrival order and handled strictly one
// at a time: each output's delta becomes an action queue that the action processor
// fills and that runs to its end before the next output is taken. Along the way the
// handler tells the TTS queue how many "tts.OUTPUT" operations to expect, publishes
// the spoken text, the event id and the conversation key as speech events (publisher
// "VocariOutputHandler"), and remembers what the outputs ask of the microphone. When
// actions fail or the session gives up, it plays an error clip chosen by the device's
// connectivity.
//
// Owned by the speech session, one per turn. The runtime, resource manager, action
// processor, audio output manager and TTS queue are borrowed and outlive it.
// Single-threaded: every call runs on the session's thread ("ActivityThread"); the
// completions of the action queue and of the error clip come back there through the
// handler's weak pointer, so none arrives after destruction.
//
// The done callback runs exactly once, the first time the handler is done; the error
// callback at most once, when actions of an output failed, with whether an error clip
// should be played.
#ifndef INTERNAL_VOCARI_ACTIVITY_SPEECH_VOCARI_OUTPUT_HANDLER_H_
#define INTERNAL_VOCARI_ACTIVITY_SPEECH_VOCARI_OUTPUT_HANDLER_H_

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "internal/sonderclient/proto/vocari.pb.h"
#include "internal/vocari/action/action_result.h"

namespace vocari {
namespace api {
class ConversationDelta;
}  // namespace api
}  // namespace vocari

namespace vocari_client {

class ActionProcessor;
class ActionQueue;
class AudioOutputManager;
class AudioOutputStreamOwner;
class LibvocariRuntime;
class ResourceManager;
class TtsQueue;

namespace monitoring {
class EventPublisher;
}  // namespace monitoring

// What the outputs of a turn ask the session to do once the turn is over.
enum class ActionResolution : int32_t {
  COMPLETE_TURN = 0,
  RECONNECT = 1,
  REOPEN_MIC = 2,
  REOPEN_MAGIC_MIC = 3,
};

// "COMPLETE_TURN", "RECONNECT", "REOPEN_MIC", "REOPEN_MAGIC_MIC"; nothing otherwise.
std::ostream& operator<<(std::ostream& out, ActionResolution resolution);

class VocariOutputHandler {
 public:
  using DoneCallback = base::OnceClosure;
  // Gets whether an error clip should be played.
  using ErrorCallback = base::OnceCallback<void(bool report_error)>;

  // |tts_queue| null means the interaction may not speak. |error_tts_enabled| says
  // whether an error clip may be played at all.
  VocariOutputHandler(std::string interaction_name, LibvocariRuntime* runtime,
                      ResourceManager* resource_manager, ActionProcessor* action_processor,
                      AudioOutputManager* audio_output_manager, TtsQueue* tts_queue,
                      bool error_tts_enabled, DoneCallback done_callback,
                      ErrorCallback error_callback);
  VocariOutputHandler(const VocariOutputHandler&) = delete;
  VocariOutputHandler& operator=(const VocariOutputHandler&) = delete;
  ~VocariOutputHandler();

  // Accepts the next output of the turn; ignored once cancelled.
  void OnVocariOutput(const speech::sonder::VocariOutput& output, const std::string& user_id);
  // The exchange ended: no further output will come, even if the last one announced
  // more. Closes the intake; the handler is then done once the outputs received so far
  // are handled.
  void OnExchangeEnded();
  // Stops all work: resets the TTS queue, interrupts the running queue, stops an error
  // clip, then plays an error clip when |report_error| allows one (else publishes
  // CANCELLED). No effect when already cancelled or once done.
  void Cancel(bool report_error);

  bool HasReceivedAllVocariOutput() const;
  bool HasVocariOutput() const;
  bool HasHotwordTimeout() const { return has_hotword_timeout_; }
  bool HasHotwordMistriggered() const { return has_hotword_mistriggered_; }
  ActionResolution GetActionResolution() const { return action_resolution_; }
  // No queue runs, no clip plays, and every received output has been handled (or the
  // handler was cancelled, or none was ever handled).
  bool IsDone() const;
  std::string ToString() const;

 private:
  void SwitchToNextVocariOutputIfReady();
  void UpdateActionResolution(const vocari::api::ConversationDelta& delta);
  void OnActionQueueFinished(const std::vector<ActionResult>& results);
  bool HasFinishedHandlingAllVocariOutput() const;
  void RunDoneCallbackIfDone();
  void PlayErrorClip();
  void OnErrorTtsFinished();
  void Publish(int32_t type, const std::string& text);

  const std::string interaction_name_;
  LibvocariRuntime* const runtime_;
  ResourceManager* const resource_manager_;
  ActionProcessor* const action_processor_;
  AudioOutputManager* const audio_output_manager_;
  DoneCallback done_callback_;
  ErrorCallback error_callback_;
  base::scoped_refptr<ActionQueue> action_queue_;
  std::unique_ptr<speech::sonder::VocariOutput> vocari_output_;
  std::unique_ptr<AudioOutputStreamOwner> audio_output_stream_;
  TtsQueue* const tts_queue_;
  const bool error_tts_enabled_;
  bool is_cancelled_ = false;
  bool has_received_all_vocari_output_ = false;
  std::string user_id_;
  std::vector<speech::sonder::VocariOutput> vocari_output_queue_;
  size_t current_vocari_output_idx_ = 0;
  ActionResolution action_resolution_ = ActionResolution::COMPLETE_TURN;
  bool has_conversation_terminated_ = false;
  bool has_hotword_timeout_ = false;
  bool has_hotword_mistriggered_ = false;
  std::string event_id_;
  std::string conversation_key_;
  bool busy_handling_vocari_output_ = false;
  std::unique_ptr<monitoring::EventPublisher> speech_event_publisher_;
  base::WeakPtrFactory<VocariOutputHandler> weak_factory_{this};  // Last member.
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTIVITY_SPEECH_VOCARI_OUTPUT_HANDLER_H_
