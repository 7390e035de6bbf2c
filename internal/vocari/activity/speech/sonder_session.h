// SonderSession runs one conversation turn with the speech service. A speech activity
// gets it from the session factory, hands it the turn's client configuration and, for
// spoken turns, the preamble audio, and starts it. The session opens the streaming
// client (a SonderClient, or a LongformSonderClient for storybook reading) and returns
// it to the activity, which feeds it audio or requests; from then on the session
// receives every client callback. It turns them into speech events handed to its
// delegate, pushes TTS audio into the turn's TTS queue, passes conversation outputs
// to its output handler, follows multi-device election decisions, watches the
// exchange with a 500 ms watchdog, and reports the end of the turn with a
// microphone-reopen decision.
//
// Ownership: the delegate (the owning activity) owns the session and deletes it after
// OnSonderSessionDone. Everything passed to the constructor is borrowed and outlives
// the session. The session owns its client, output handler and preamble.
//
// Threading: single-threaded on the creating thread ("ActivityThread"). The client
// reaches the session through its weak pointer; the watchdog, the posted done
// notification and the output handler's callbacks all run there and are dropped once
// the session is gone. Time is read from the given tick clock.
//
// Failures end the turn through Stop: no network, no token where one is needed,
// service errors, transport errors, silence from the service and speech that the TTS
// queue refuses (past its caps: a communication error) each publish their event;
// every started turn ends with CONVERSATION_TURN_FINISHED and a posted
// OnSonderSessionDone once the output handler is done.
#ifndef INTERNAL_VOCARI_ACTIVITY_SPEECH_SONDER_SESSION_H_
#define INTERNAL_VOCARI_ACTIVITY_SPEECH_SONDER_SESSION_H_

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/single_thread_task_runner.h"
#include "base/time/time.h"
#include "base/timer/timer.h"
#include "internal/sonderclient/sonder_client.h"
#include "internal/sonderclient/sonder_client_config.h"

namespace base {
class TickClock;
}  // namespace base

namespace speech {
namespace audio {
class AudioBuffer;
}  // namespace audio
}  // namespace speech

namespace vocari_client {

class ActionProcessor;
class AudioOutputManager;
class ConversationContext;
class LibvocariRuntime;
class MultiDeviceDucking;
class ResourceManager;
class TtsQueue;
class UserInfoManager;
class VocariOutputHandler;

namespace monitoring {
class SpeechProcessorEvent;
}  // namespace monitoring

enum class MicReopenResolution : int32_t {
  DONT_REOPEN = 0,
  MAGIC_MIC = 1,
  OTHER = 2,
};

// "DONT_REOPEN", "MAGIC_MIC", "OTHER"; nothing for another value.
std::ostream& operator<<(std::ostream& out, MicReopenResolution resolution);

class SonderSession : public vocari::SonderClient::Delegate {
 public:
  enum class State : int32_t { NEW = 0, RUNNING = 1, STOPPING = 2, DONE = 3 };

  // Implemented by the speech activities; every call runs on the session's thread.
  class Delegate {
   public:
    // Takes the event and publishes it.
    virtual void PublishSpeechEvent(std::unique_ptr<monitoring::SpeechProcessorEvent> event) = 0;
    // Speech capture for this turn is over; at most once per session.
    virtual void OnAsrComplete() = 0;
    // The first TTS chunk arrived; at most once, and only with a TTS queue.
    virtual void RequestForeground() = 0;
    virtual void OnStopping() = 0;
    // The turn is finished; always posted, so the delegate may delete the session.
    virtual void OnSonderSessionDone(bool success, MicReopenResolution mic_reopen_resolution,
                                     std::string user_id) = 0;
    // An output asked for a follow-up (reconnect or microphone reopen).
    virtual void UnblockBackgroundUI() = 0;
    virtual ~Delegate() = default;
  };

  // |interaction_name| is the activity id under which the turn's TTS queue is
  // registered; it only goes to the output handler. |tts_queue| is null when the
  // interaction may not speak; |multi_device_ducking| is null without a local message
  // channel. |tick_clock| null means the process's default clock.
  SonderSession(Delegate* delegate, const std::string& interaction_name, std::string name,
                LibvocariRuntime* runtime, ResourceManager* resource_manager,
                ActionProcessor* action_processor, AudioOutputManager* audio_output_manager,
                UserInfoManager* user_info_manager, TtsQueue* tts_queue,
                ConversationContext* conversation_context, bool error_tts_enabled,
                vocari::TransportFactory* transport_factory,
                MultiDeviceDucking* multi_device_ducking,
                const base::TickClock* tick_clock = nullptr);
  SonderSession(const SonderSession&) = delete;
  SonderSession& operator=(const SonderSession&) = delete;
  ~SonderSession() override;

  // Takes the audio that preceded the trigger, replacing any earlier preamble.
  void SetPreambleAudio(std::unique_ptr<speech::audio::AudioBuffer> buffer);
  // Starts the turn. Returns the new client (owned by the session) or null when the
  // turn does not start (the session then ends through Stop).
  vocari::SonderClientInterface* Start(const vocari::SonderClientConfig& config);
  // False in NEW and DONE; true in STOPPING (nothing else happens); otherwise stops
  // the turn as cancelled (|ordinary|) or cancelled by barge-in and returns true.
  bool Cancel(bool report_error, bool ordinary);

  // vocari::SonderClient::Delegate:
  void OnConnectionUp() override;
  void OnConnectionRetry() override;
  void OnSonderMessage(const speech::sonder::SonderResponse& response) override;
  void OnSpeechStart() override;
  void OnSpeechEnd() override;
  void OnDeviceSelectionDecision(const speech::sonder::DeviceSelectionDecision& decision) override;
  void OnFinalRecognitionResult(const vocari::RecognitionResult& result) override;
  void OnIntermediateRecognitionResult(const vocari::RecognitionResult& result) override;
  void OnPartialTtsResult() override;
  void OnCompleteTtsResult(const vocari::TtsResult& tts_result) override;
  void OnVocariOutput(const speech::sonder::VocariOutput& output) override;
  void OnSonderDoneSuccess() override;
  void OnSonderError(int error_code) override;
  void OnCommunicationError(const std::string& error_code, const std::string& message) override;
  void OnConnectionClosed() override;

  std::string DebugString() const;
  State state() const { return state_; }
  // The turn resolution written so far (0: none).
  int32_t turn_resolution() const { return turn_resolution_; }

 private:
  void CheckTimeouts();
  void Stop(int32_t event_type, int32_t resolution, bool report_error);
  void HandleFinalResultIfReady(bool is_done);
  void CompleteExecutionIfPossible();
  void NotifyDone(bool success, MicReopenResolution resolution, std::string user_id);
  void NotifyAsrCompleteIfNeeded();
  void SetTurnResolution(int32_t resolution);
  void Touch();
  void Publish(int32_t type);
  void Publish(std::unique_ptr<monitoring::SpeechProcessorEvent> event);
  const std::string& Prefix() const { return log_prefix_; }

  Delegate* const delegate_;
  const std::string name_;
  const std::string log_prefix_;
  vocari::SonderClientConfig config_;
  std::string user_id_;
  std::unique_ptr<speech::audio::AudioBuffer> preamble_audio_;
  LibvocariRuntime* const runtime_;
  UserInfoManager* const user_info_manager_;
  TtsQueue* const tts_queue_;
  ConversationContext* const conversation_context_;
  vocari::TransportFactory* const transport_factory_;
  MultiDeviceDucking* const multi_device_ducking_;
  const base::TickClock* const tick_clock_;
  std::unique_ptr<VocariOutputHandler> output_handler_;
  std::unique_ptr<vocari::SonderClientInterface> client_;
  State state_ = State::NEW;
  bool has_final_result_ = false;
  bool asr_complete_notified_ = false;
  bool foreground_requested_ = false;
  bool device_selected_ = true;
  std::string error_message_;
  int32_t error_code_ = 0;
  int32_t turn_resolution_ = 0;
  base::TimeTicks last_activity_time_;
  base::RepeatingTimer watchdog_timer_;
  const base::scoped_refptr<base::SingleThreadTaskRunner> task_runner_;
  base::WeakPtrFactory<SonderSession> weak_factory_{this};  // Last member.
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTIVITY_SPEECH_SONDER_SESSION_H_
