// Conversation turns without microphone audio: the device sends a conversation
// payload (a typed query, a preset, a client input, ...) and handles the response
// like any other turn. Two activities share the pattern of the speech turn: each
// owns a session made by the session factory, builds its client configuration with
// the configuration builder and ends in completion or a reopened microphone, whose
// turn it hands to a new speech recognition activity through the activity manager.
//
// - `UserInitiatedVoicelessActivity`: the user started it. It waits for the
//   foreground, publishes its speech events and sends the client discourse context
//   and the extra requests after the start.
// - `VoicelessActivity`: everything else. It runs in the background, publishes
//   nothing, and takes the foreground only when its response brings speech that the
//   interaction may play (it then has a TTS queue).
//
// Both answer their caller's done callback exactly once: when they finish, or with
// false (and an ERROR line) when they are destroyed first.
//
// Owned by the activity manager; live on the activity thread, where every session
// callback and posted task runs (bound to the activity's weak pointer). The
// configuration builder, the TTS queue cache, the session factory and the activity
// manager are borrowed and outlive them.
#ifndef INTERNAL_VOCARI_ACTIVITY_VOICELESS_ACTIVITY_H_
#define INTERNAL_VOCARI_ACTIVITY_VOICELESS_ACTIVITY_H_

#include <memory>
#include <string>
#include <vector>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "internal/sonderclient/sonder_client_config.h"
#include "internal/vocari/activity/activity.h"
#include "internal/vocari/activity/speech/sonder_session.h"
#include "internal/vocari/speech/speech_activity_request.h"

namespace vocari_client {

class ActivityManager;
class AudioFocusHolder;
class SonderClientConfigBuilder;
class SonderSessionFactory;
class SpeechInputController;
class TtsQueue;
class TtsQueueCache;
class VocariInputBuilder;

namespace monitoring {
class EventPublisher;
class MetricsManager;
}  // namespace monitoring

// What both voiceless activities share: the session, the optional TTS queue, the end
// of a session with its mic reopen, and the single answer to the caller.
class VoicelessActivityBase : public Activity, public SonderSession::Delegate {
 public:
  ~VoicelessActivityBase() override;

  // Activity:
  // Cancels a running session (as a barge-in for BARGE_IN); the session's done then
  // finishes the activity. Otherwise finishes at once.
  void Stop(StopReason reason) override;
  void Abort() override;
  // Refused.
  void Pause(AnswerCallback done) override;

  // SonderSession::Delegate:
  void OnSonderSessionDone(bool success, MicReopenResolution mic_reopen_resolution,
                           std::string user_id) override;

 protected:
  // |tts_queue_cache| null: no TTS queue (the interaction may not speak).
  VoicelessActivityBase(std::string name,
                        base::WeakPtr<SpeechInputController> speech_input_controller,
                        SpeechActivityRequest request, SonderClientConfigBuilder* config_builder,
                        const std::string& application_id_override,
                        const std::string& trigger_application_id_override,
                        std::unique_ptr<VocariInputBuilder> input_builder,
                        const std::vector<std::string>& extra_requests,
                        TtsQueueCache* tts_queue_cache, SonderSessionFactory* session_factory,
                        ActivityManager* activity_manager, base::OnceClosure start_notification,
                        base::OnceCallback<void(bool)> done, bool error_tts_enabled);

  // Fills |config| for this turn.
  void BuildConfig(vocari::SonderClientConfig* config);
  void RunStartNotification();
  // Logs the count, then sends every extra request that parses.
  void SendExtraRequests(vocari::SonderClientInterface* client);

  const SpeechActivityRequest& request() const { return request_; }
  TtsQueue* tts_queue() const { return tts_queue_.get(); }
  SonderSession* session() const { return session_.get(); }

 private:
  void ReopenMicrophone(std::unique_ptr<AudioFocusHolder> focus, MicReopenResolution resolution,
                        const std::string& user_id);
  void OnMicReopened(bool success, SpeechActivityRequest request);
  void Finish();

  base::WeakPtr<SpeechInputController> speech_input_controller_;
  SpeechActivityRequest request_;
  SonderClientConfigBuilder* const config_builder_;
  const std::string application_id_override_;
  const std::string trigger_application_id_override_;
  std::unique_ptr<VocariInputBuilder> input_builder_;
  const std::vector<std::string> extra_requests_;
  ActivityManager* const activity_manager_;
  base::OnceClosure start_notification_;
  base::OnceCallback<void(bool)> done_;
  std::unique_ptr<TtsQueue> tts_queue_;
  std::unique_ptr<SonderSession> session_;
  bool success_ = false;
  const base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  base::WeakPtrFactory<VoicelessActivityBase> weak_factory_{this};  // Last member.
};

class UserInitiatedVoicelessActivity : public VoicelessActivityBase {
 public:
  static constexpr char kName[] = "UserInitiatedVoicelessActivity";

  // |input_builder| may be null; |client_discourse_context| (a serialized request)
  // may be empty; |start_notification| and |done| may be empty.
  UserInitiatedVoicelessActivity(base::WeakPtr<SpeechInputController> speech_input_controller,
                                 SpeechActivityRequest request,
                                 SonderClientConfigBuilder* config_builder,
                                 const std::string& application_id_override,
                                 const std::string& trigger_application_id_override,
                                 std::unique_ptr<VocariInputBuilder> input_builder,
                                 const std::string& client_discourse_context,
                                 const std::vector<std::string>& extra_requests,
                                 monitoring::MetricsManager* metrics_manager,
                                 TtsQueueCache* tts_queue_cache,
                                 SonderSessionFactory* session_factory,
                                 ActivityManager* activity_manager,
                                 base::OnceClosure start_notification,
                                 base::OnceCallback<void(bool)> done);
  ~UserInitiatedVoicelessActivity() override;

  // Activity:
  void Start() override;
  // Starts the turn: the session, then the discourse context, the extra requests and
  // the end of data.
  void BecomeForeground(AnswerCallback done) override;

  // SonderSession::Delegate:
  void PublishSpeechEvent(std::unique_ptr<monitoring::SpeechProcessorEvent> event) override;
  void OnAsrComplete() override {}
  void RequestForeground() override {}
  void OnStopping() override {}
  void UnblockBackgroundUI() override;

  // The configuration of the last turn started.
  const vocari::SonderClientConfig& client_config() const { return client_config_; }

 private:
  const std::string client_discourse_context_;
  std::unique_ptr<monitoring::EventPublisher> event_publisher_;
  vocari::SonderClientConfig client_config_;
};

class VoicelessActivity : public VoicelessActivityBase {
 public:
  static constexpr char kName[] = "VoicelessActivity";

  // |tts_queue_cache| is null when the interaction may not speak.
  VoicelessActivity(base::WeakPtr<SpeechInputController> speech_input_controller,
                    SpeechActivityRequest request, SonderClientConfigBuilder* config_builder,
                    const std::string& application_id_override,
                    const std::string& trigger_application_id_override,
                    std::unique_ptr<VocariInputBuilder> input_builder,
                    const std::vector<std::string>& extra_requests,
                    TtsQueueCache* tts_queue_cache, SonderSessionFactory* session_factory,
                    ActivityManager* activity_manager, base::OnceClosure start_notification,
                    base::OnceCallback<void(bool)> done);
  ~VoicelessActivity() override;

  // Activity:
  // Starts the turn in the background.
  void Start() override;
  void BecomeForeground(AnswerCallback done) override;

  // SonderSession::Delegate:
  void PublishSpeechEvent(std::unique_ptr<monitoring::SpeechProcessorEvent> event) override {}
  void OnAsrComplete() override {}
  // Asks for the foreground only with a TTS queue.
  void RequestForeground() override;
  void OnStopping() override {}
  void UnblockBackgroundUI() override {}
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTIVITY_VOICELESS_ACTIVITY_H_
