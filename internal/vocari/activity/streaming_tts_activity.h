// Speaks a text outside a conversation turn: asks the speech service to synthesize a
// `TtsServiceRequest`, waits for the complete audio, then asks for the foreground and
// plays it through a TTS player. When the service fails it plays the built-in spoken
// error response instead. The caller's done callback runs exactly once: with the
// player's outcome, or false when the activity ends without playing (stopped, an
// empty result, destroyed early).
//
// Owned by the activity manager; lives on the activity thread, where the client's
// callbacks and the player's completion arrive (bound to the activity's weak
// pointer). The transport factory, the audio output manager, the metrics manager and
// the resource manager are borrowed and outlive it.
#ifndef INTERNAL_VOCARI_ACTIVITY_STREAMING_TTS_ACTIVITY_H_
#define INTERNAL_VOCARI_ACTIVITY_STREAMING_TTS_ACTIVITY_H_

#include <memory>
#include <string>

#include "base/callback.h"
#include "base/memory/weak_ptr.h"
#include "internal/sonderclient/proto/synthesizer.pb.h"
#include "internal/sonderclient/sonder_client.h"
#include "internal/sonderclient/sonder_client_config.h"
#include "internal/sonderclient/tts_result.h"
#include "internal/vocari/activity/activity.h"

namespace vocari_client {

class AudioFocusHolder;
class AudioOutputManager;
class ResourceManager;
class TtsPlayer;
struct InternalConfig;

namespace monitoring {
class MetricsManager;
}  // namespace monitoring

class StreamingTtsActivity : public Activity, public vocari::SonderClient::Delegate {
 public:
  static constexpr char kName[] = "StreamingTtsActivity";
  // The general spoken error response among the resources.
  static constexpr int kGeneralErrorResource = 1000;

  // Asks for Opus-in-Ogg audio and fills in the language from |config| (or "en-US")
  // when the request has none.
  StreamingTtsActivity(const InternalConfig& config, const vocari::SonderClientConfig& client_config,
                       const speech::sonder::TtsServiceRequest& tts_request,
                       vocari::TransportFactory* transport_factory,
                       AudioOutputManager* audio_output_manager,
                       monitoring::MetricsManager* metrics_manager,
                       ResourceManager* resource_manager, base::OnceCallback<void(bool)> done);
  ~StreamingTtsActivity() override;

  // Activity:
  void Start() override;
  void Stop(StopReason reason) override;
  void Abort() override;
  void BecomeForeground(AnswerCallback done) override;
  // Ends the activity (it does not resume); |done| gets true once playback stopped.
  void Pause(AnswerCallback done) override;

  // vocari::SonderClient::Delegate:
  void OnConnectionUp() override {}
  void OnConnectionRetry() override {}
  void OnSonderMessage(const speech::sonder::SonderResponse&) override {}
  void OnSpeechStart() override {}
  void OnSpeechEnd() override {}
  void OnDeviceSelectionDecision(const speech::sonder::DeviceSelectionDecision&) override {}
  void OnFinalRecognitionResult(const vocari::RecognitionResult&) override {}
  void OnIntermediateRecognitionResult(const vocari::RecognitionResult&) override {}
  void OnPartialTtsResult() override {}
  void OnCompleteTtsResult(const vocari::TtsResult& result) override;
  void OnVocariOutput(const speech::sonder::VocariOutput&) override {}
  void OnSonderDoneSuccess() override;
  void OnSonderError(int error_code) override;
  void OnCommunicationError(const std::string& error_code, const std::string& message) override;
  void OnConnectionClosed() override {}

  const speech::sonder::TtsServiceRequest& tts_request() const { return tts_request_; }

 private:
  void PlayErrorResponse();
  void OnPlaybackDone(bool completed);
  // Answers the caller (once) and the pending pause, and reports done.
  void Finish(bool completed);

  const vocari::SonderClientConfig client_config_;
  speech::sonder::TtsServiceRequest tts_request_;
  vocari::TransportFactory* const transport_factory_;
  std::unique_ptr<vocari::SonderClient> client_;
  std::unique_ptr<TtsPlayer> tts_player_;
  AudioOutputManager* const audio_output_manager_;
  std::unique_ptr<AudioFocusHolder> focus_holder_;
  ResourceManager* const resource_manager_;
  vocari::TtsResult result_;
  base::OnceCallback<void(bool)> done_;
  AnswerCallback pause_callback_;
  base::WeakPtrFactory<StreamingTtsActivity> weak_factory_{this};  // Last member.
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTIVITY_STREAMING_TTS_ACTIVITY_H_
