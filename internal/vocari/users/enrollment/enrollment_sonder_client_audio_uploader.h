// The enrollment client that uploads one recorded utterance ("audio-logging"): the
// hotword preamble first, then the audio that followed it, FLAC-encoded. It keeps
// its buffers, so every attempt sends the same audio.
#ifndef INTERNAL_VOCARI_USERS_ENROLLMENT_ENROLLMENT_SONDER_CLIENT_AUDIO_UPLOADER_H_
#define INTERNAL_VOCARI_USERS_ENROLLMENT_ENROLLMENT_SONDER_CLIENT_AUDIO_UPLOADER_H_

#include <memory>
#include <string>
#include <vector>

#include "internal/vocari/users/enrollment/enrollment_sonder_client.h"

namespace vocari_client {

class EnrollmentSonderClientAudioUploader : public EnrollmentSonderClient {
 public:
  EnrollmentSonderClientAudioUploader(
      base::scoped_refptr<base::SequencedTaskRunner> task_runner, const InternalConfig& config,
      vocari::TransportFactory* transport_factory, const std::string& access_token,
      std::unique_ptr<speech::audio::AudioBuffer> preamble,
      std::vector<std::unique_ptr<speech::audio::AudioBuffer>> audio, DoneCallback done,
      const base::TickClock* tick_clock);
  ~EnrollmentSonderClientAudioUploader() override;

 protected:
  void SendRequests() override;
  void BuildConfig(vocari::SonderClientConfig* config) override;
  std::unique_ptr<speech::audio::AudioBuffer> GetPreamble() override;

 private:
  const std::unique_ptr<speech::audio::AudioBuffer> preamble_;
  const std::vector<std::unique_ptr<speech::audio::AudioBuffer>> audio_;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_USERS_ENROLLMENT_ENROLLMENT_SONDER_CLIENT_AUDIO_UPLOADER_H_
