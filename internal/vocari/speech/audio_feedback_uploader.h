// AudioFeedbackUploader: uploads the audio kept for one feedback report as one
// exchange with the speech service under the service name "audio-writer". The
// first buffer fixes the exchange's format and creates an ordinary speech-service
// client that streams the audio FLAC-encoded, with the report's id as its
// audio-writer id. The end of the exchange, whichever way it comes, runs the done
// callback once.
//
// Ownership: owned by the speech processor, which runs at most one upload at a
// time and deletes the uploader from the done callback. The transport factory is
// borrowed and must outlive the uploader.
//
// Threading: lives on the speech processor's thread; every method and every client
// callback (always a posted task, bound to the uploader's weak pointer) runs there.
//
// Failures: server and transport failures end the upload with an ERROR line; it is
// not retried, and the done callback does not say how the upload ended. A buffer
// whose format differs from the first is dropped with a WARNING, since the FLAC
// stream of one exchange has one format.
#ifndef INTERNAL_VOCARI_SPEECH_AUDIO_FEEDBACK_UPLOADER_H_
#define INTERNAL_VOCARI_SPEECH_AUDIO_FEEDBACK_UPLOADER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/callback.h"
#include "base/memory/weak_ptr.h"
#include "internal/sonderclient/sonder_client.h"
#include "internal/vocari/config/internal_config.h"

namespace speech {
namespace audio {
class AudioBuffer;
}  // namespace audio
}  // namespace speech

namespace vocari {
class TransportFactory;
}  // namespace vocari

namespace vocari_client {

class AudioFeedbackUploader : public vocari::SonderClient::Delegate {
 public:
  // Stores its arguments; nothing is sent before the first buffer.
  AudioFeedbackUploader(const std::string& feedback_id, const InternalConfig& manager_config,
                        vocari::TransportFactory* transport_factory,
                        const std::string& access_token, base::OnceClosure done);
  AudioFeedbackUploader(const AudioFeedbackUploader&) = delete;
  AudioFeedbackUploader& operator=(const AudioFeedbackUploader&) = delete;
  // Drops callbacks still on their way and the done callback, which does not run.
  ~AudioFeedbackUploader() override;

  // Dropped once finished. The first buffer creates the client.
  void SendAudio(std::unique_ptr<speech::audio::AudioBuffer> buffer);
  // Ends the audio and the data of the exchange; later audio is dropped. Without a
  // client only marks the upload finished, and no done callback follows.
  void Finish();

  // The configuration of the exchange whose first buffer has |sample_rate_hz| and
  // |num_channels|.
  static vocari::SonderClientConfig BuildConfig(const std::string& feedback_id,
                                                const InternalConfig& manager_config,
                                                const std::string& access_token,
                                                int sample_rate_hz, int num_channels);

  bool finished() const { return finished_; }

  // vocari::SonderClient::Delegate:
  void OnConnectionUp() override {}
  void OnConnectionRetry() override {}
  void OnSonderMessage(const speech::sonder::SonderResponse& /*response*/) override {}
  void OnSpeechStart() override {}
  void OnSpeechEnd() override {}
  void OnDeviceSelectionDecision(
      const speech::sonder::DeviceSelectionDecision& /*decision*/) override {}
  void OnFinalRecognitionResult(const vocari::RecognitionResult& /*result*/) override {}
  void OnIntermediateRecognitionResult(const vocari::RecognitionResult& /*result*/) override {}
  void OnPartialTtsResult() override {}
  void OnCompleteTtsResult(const vocari::TtsResult& result) override;
  void OnVocariOutput(const speech::sonder::VocariOutput& output) override;
  void OnSonderDoneSuccess() override;
  void OnSonderError(int error_code) override;
  void OnCommunicationError(const std::string& error_code, const std::string& message) override;
  void OnConnectionClosed() override;

 private:
  void EndUpload();

  const std::string feedback_id_;
  const InternalConfig manager_config_;
  vocari::TransportFactory* const transport_factory_;
  const std::string access_token_;  // Secret: never logged.
  base::OnceClosure done_;
  bool finished_ = false;
  std::unique_ptr<vocari::SonderClientInterface> client_;
  int32_t sample_format_ = 0;
  int32_t channel_count_ = 0;
  int32_t sample_rate_ = 0;
  base::WeakPtrFactory<AudioFeedbackUploader> weak_factory_{this};  // Last member.
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_SPEECH_AUDIO_FEEDBACK_UPLOADER_H_
