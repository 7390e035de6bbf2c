// One spoken conversation turn, and the follow-up turns that a reopened microphone
// starts, from the accepted hotword until the last response has been handled. The
// activity owns the turn's session and TTS queue, forwards recognition audio to the
// session's client (holding what arrives before the client exists), publishes the
// session's speech events and, when a turn ends, either finishes or asks the speech
// processor to reopen the microphone for the next turn, which it then runs itself.
//
// Owned by the activity manager; lives on the activity thread, where every operation
// and every session callback runs. The builders, the audio output manager, the
// runtime, the TTS queue cache, the user info manager and the session factory are
// borrowed and outlive it; the speech input controller is reached through a weak
// pointer and may be gone. Posted work and the reopen answer are bound to the
// activity's weak pointer.
#ifndef INTERNAL_VOCARI_ACTIVITY_SPEECH_RECOGNITION_ACTIVITY_H_
#define INTERNAL_VOCARI_ACTIVITY_SPEECH_RECOGNITION_ACTIVITY_H_

#include <memory>
#include <string>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "internal/sonderclient/sonder_client_config.h"
#include "internal/vocari/activity/speech/sonder_session.h"
#include "internal/vocari/activity/speech_activity.h"
#include "internal/vocari/speech/speech_activity_request.h"

namespace vocari_client {

class AudioFocusHolder;
class AudioOutputManager;
class LibvocariRuntime;
class SonderClientConfigBuilder;
class SonderSessionFactory;
class SpeechInputController;
class TtsQueue;
class TtsQueueCache;
class UserInfoManager;
class VocariInputBuilder;

namespace monitoring {
class EventPublisher;
}  // namespace monitoring

class SpeechRecognitionActivity : public SpeechActivity, public SonderSession::Delegate {
 public:
  static constexpr char kName[] = "SpeechRecognitionActivity";

  // Prepares the first turn at once: a paused TTS queue under the activity id and an
  // unstarted session.
  SpeechRecognitionActivity(base::WeakPtr<SpeechInputController> speech_input_controller,
                            SonderClientConfigBuilder* config_builder,
                            SpeechActivityRequest request,
                            std::unique_ptr<VocariInputBuilder> input_builder,
                            AudioOutputManager* audio_output_manager, LibvocariRuntime* runtime,
                            TtsQueueCache* tts_queue_cache, UserInfoManager* user_info_manager,
                            SonderSessionFactory* session_factory);
  ~SpeechRecognitionActivity() override;

  // Activity:
  void Start() override;
  // A running session is cancelled (as a barge-in for BARGE_IN) and the activity
  // ends at the session's done; otherwise it ends at once.
  void Stop(StopReason reason) override;
  void Abort() override;
  void BecomeForeground(AnswerCallback done) override;
  // Refused.
  void Pause(AnswerCallback done) override;

  // SpeechActivity:
  void OnAsrAudioData(std::unique_ptr<speech::audio::AudioBuffer> buffer) override;
  void SendScreenContextRequests(const std::vector<std::string>& requests) override;

  // SonderSession::Delegate:
  void PublishSpeechEvent(std::unique_ptr<monitoring::SpeechProcessorEvent> event) override;
  void OnAsrComplete() override;
  // Already foreground when the turn's speech arrives: nothing to do.
  void RequestForeground() override {}
  void OnStopping() override;
  void OnSonderSessionDone(bool success, MicReopenResolution mic_reopen_resolution,
                           std::string user_id) override;
  void UnblockBackgroundUI() override;

 private:
  friend class SpeechRecognitionActivityTestPeer;

  void ResetSession(SpeechActivityRequest request);
  void StartSession();
  void UpdateSpeakerIdResult();
  void ReopenMicrophone(std::unique_ptr<AudioFocusHolder> focus,
                        MicReopenResolution resolution, const std::string& user_id);
  void OnMicReopened(bool success, SpeechActivityRequest request);

  base::WeakPtr<SpeechInputController> speech_input_controller_;
  SonderClientConfigBuilder* const config_builder_;
  std::unique_ptr<VocariInputBuilder> input_builder_;
  AudioOutputManager* const audio_output_manager_;
  LibvocariRuntime* const runtime_;
  TtsQueueCache* const tts_queue_cache_;
  UserInfoManager* const user_info_manager_;
  SonderSessionFactory* const session_factory_;
  // The current turn's request; replaced on every reopen.
  SpeechActivityRequest request_;
  std::unique_ptr<TtsQueue> tts_queue_;
  std::unique_ptr<SonderSession> session_;
  // Owned by the session; null before its start, after OnStopping and between turns.
  vocari::SonderClientInterface* client_ = nullptr;
  vocari::SonderClientConfig client_config_;
  // Recognition audio that arrived before the client existed, oldest first.
  std::vector<std::unique_ptr<speech::audio::AudioBuffer>> pending_audio_;
  std::unique_ptr<monitoring::EventPublisher> event_publisher_;
  const base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  base::WeakPtrFactory<SpeechRecognitionActivity> weak_factory_{this};  // Last member.
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTIVITY_SPEECH_RECOGNITION_ACTIVITY_H_
