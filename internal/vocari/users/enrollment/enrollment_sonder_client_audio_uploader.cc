/*
 * Sends stored audio through the attempt cycle of the base class. For each attempt the base asks
 * for the configuration, then the preamble, then the remaining audio. The buffers stay in
 * preamble_ and audio_, and the speech-service client receives clones, which lets a retry start
 * again from the beginning.
 */
#include "internal/vocari/users/enrollment/enrollment_sonder_client_audio_uploader.h"

#include <utility>

#include "base/logging.h"
#include "internal/sonderclient/sonder_client_config.h"
#include "speech/audio/base/audio_buffer.h"

namespace vocari_client {

namespace {

// Counts retries, not attempts: up to four uploads, with waits of about 2, 4 and 8 s between them.
constexpr int32_t kMaxRetries = 3;

}  // namespace

EnrollmentSonderClientAudioUploader::EnrollmentSonderClientAudioUploader(
    base::scoped_refptr<base::SequencedTaskRunner> task_runner, const InternalConfig& config,
    vocari::TransportFactory* transport_factory, const std::string& access_token,
    std::unique_ptr<speech::audio::AudioBuffer> preamble,
    std::vector<std::unique_ptr<speech::audio::AudioBuffer>> audio, DoneCallback done,
    const base::TickClock* tick_clock)
    : EnrollmentSonderClient(std::move(task_runner), config, transport_factory, access_token,
                             std::move(done), kMaxRetries, tick_clock),
      preamble_(std::move(preamble)),
      audio_(std::move(audio)) {}

EnrollmentSonderClientAudioUploader::~EnrollmentSonderClientAudioUploader() = default;

void EnrollmentSonderClientAudioUploader::BuildConfig(vocari::SonderClientConfig* config) {
  EnrollmentSonderClient::BuildConfig(config);
  // The declared format comes from the preamble alone; without one, the base's sample rate and
  // channel count stand.
  if (preamble_) {
    config->sample_rate_hz = preamble_->sample_rate();
    config->num_channels = preamble_->channel_count();
  }
  config->flac_encoding_enabled = true;
  config->service_name = "audio-logging";
  config->application_id = "speaker-id-enrollment";
  config->speaker_id_enrollment_mode = true;
}

std::unique_ptr<speech::audio::AudioBuffer> EnrollmentSonderClientAudioUploader::GetPreamble() {
  // The caller takes ownership of what is returned, so handing over preamble_ itself would leave a
  // retry without it.
  return preamble_ ? preamble_->Clone() : nullptr;
}

void EnrollmentSonderClientAudioUploader::SendRequests() {
  if (audio_.empty()) {
    LOG(INFO) << "Sending preamble data only";
    // No audio bytes still make the client send what it holds: the preamble.
    sonder_client()->SendAudioBytes(nullptr, 0);
  } else {
    LOG(INFO) << "Sending preamble and audio";
    for (const std::unique_ptr<speech::audio::AudioBuffer>& buffer : audio_) {
      // Null entries are skipped, and the vector order is the order of sending.
      if (buffer) sonder_client()->SendAudioBuffer(buffer->Clone());
    }
  }
  // Needed on both paths; the base marks the end of data only after this method returns.
  sonder_client()->SetEndOfAudio();
}

}  // namespace vocari_client
