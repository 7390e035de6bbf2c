/*
 * Feeds feedback audio into a single speech-service client and tears that client down when the
 * exchange ends. SendAudio creates the client and passes on buffers of the same format, Finish
 * closes the sending side but leaves the client in place, and the callbacks that end an exchange
 * meet in EndUpload, which drops the client and runs done_. The flag finished_ ties these
 * together: once Finish or EndUpload has set it, further audio and a second Finish are turned
 * away.
 */
#include "internal/vocari/speech/audio_feedback_uploader.h"

#include <utility>

#include "base/guid.h"
#include "base/logging.h"
#include "internal/sonderclient/sonder_client_config.h"
#include "speech/audio/base/audio_buffer.h"

namespace vocari_client {

namespace {

constexpr char kAudioWriterServiceName[] = "audio-writer";
constexpr int32_t kPacketDurationMs = 100;
constexpr int32_t kMaxPacketBytes = 3072;

}  // namespace

AudioFeedbackUploader::AudioFeedbackUploader(const std::string& feedback_id,
                                             const InternalConfig& manager_config,
                                             vocari::TransportFactory* transport_factory,
                                             const std::string& access_token,
                                             base::OnceClosure done)
    : feedback_id_(feedback_id),
      manager_config_(manager_config),
      transport_factory_(transport_factory),
      access_token_(access_token),
      done_(std::move(done)) {}

AudioFeedbackUploader::~AudioFeedbackUploader() {
  // Callbacks of the client that are still queued must not reach a dead uploader.
  weak_factory_.InvalidateWeakPtrs();
  client_.reset();
}

// static
vocari::SonderClientConfig AudioFeedbackUploader::BuildConfig(const std::string& feedback_id,
                                                              const InternalConfig& manager_config,
                                                              const std::string& access_token,
                                                              int sample_rate_hz,
                                                              int num_channels) {
  vocari::SonderClientConfig config;
  // New for each configuration; the report itself is named by audio_writer_id below.
  config.request_id = base::GenerateGUID();
  config.sample_rate_hz = sample_rate_hz;
  config.num_channels = num_channels;
  config.flac_encoding_enabled = true;
  config.packet_duration_ms = kPacketDurationMs;
  config.max_packet_bytes = kMaxPacketBytes;
  config.enable_sonder_request_debugging = false;
  config.server_uri = manager_config.server_uri;
  config.sonder_grpc_server_uri = manager_config.sonder_grpc_server_uri;
  config.user_agent = manager_config.user_agent;
  config.trigger_application_id = manager_config.trigger_application_id;
  config.device_info = manager_config.device_info;
  config.backend_type = static_cast<int32_t>(manager_config.backend_type);
  config.identifier_string = manager_config.device_id;
  config.recognizer_domain = manager_config.audio_input.mic_type;
  config.service_name = kAudioWriterServiceName;
  config.access_tokens = {access_token};
  config.audio_writer_id = feedback_id;
  config.no_data_timeout_ms = manager_config.sonder_no_data_timeout_ms;
  config.is_valid = true;
  return config;
}

void AudioFeedbackUploader::SendAudio(std::unique_ptr<speech::audio::AudioBuffer> buffer) {
  // A null buffer is turned away before the client exists, so it can never fix the format.
  if (finished_ || !buffer) return;
  if (!client_) {
    // Remembered before the buffer is moved away, for comparison with later ones. After a first
    // buffer of 16000 Hz and one channel, a 48000 Hz buffer is dropped, and the next one at 16000
    // Hz is sent again.
    sample_format_ = static_cast<int32_t>(buffer->sample_format());
    channel_count_ = buffer->channel_count();
    sample_rate_ = buffer->sample_rate();
    client_ = std::make_unique<vocari::SonderClient>(
        weak_factory_.GetWeakPtr(), transport_factory_,
        BuildConfig(feedback_id_, manager_config_, access_token_, sample_rate_, channel_count_),
        nullptr);
  } else if (static_cast<int32_t>(buffer->sample_format()) != sample_format_ ||
             buffer->channel_count() != channel_count_ || buffer->sample_rate() != sample_rate_) {
    // The feedback window may span a reconfiguration; the exchange's FLAC stream
    // cannot change its format, so such a buffer is left out.
    LOG(WARNING) << "Dropping feedback audio whose format differs from the first buffer";
    return;
  }
  client_->SendAudioBuffer(std::move(buffer));
}

void AudioFeedbackUploader::Finish() {
  if (finished_) return;
  if (client_) {
    client_->SetEndOfAudio();
    client_->SendEndOfData();
  }
  // The client is kept, because the outcome of the exchange still has to arrive through its
  // callbacks and reach EndUpload.
  finished_ = true;
}

void AudioFeedbackUploader::OnCompleteTtsResult(const vocari::TtsResult& /*result*/) {
  // Only logged: an unexpected result neither ends the upload nor changes its state.
  LOG(WARNING) << "Received unexpected TTS result";
}

void AudioFeedbackUploader::OnVocariOutput(const speech::sonder::VocariOutput& /*output*/) {
  LOG(WARNING) << "Received unexpected VocariOutput result";
}

void AudioFeedbackUploader::OnSonderDoneSuccess() {
  LOG(INFO) << "Feedback audio has been uploaded successfully";
  EndUpload();
}

void AudioFeedbackUploader::OnSonderError(int error_code) {
  LOG(ERROR) << "Sonder error: " << error_code;
  EndUpload();
}

void AudioFeedbackUploader::OnCommunicationError(const std::string& error_code,
                                                 const std::string& message) {
  LOG(ERROR) << "Communication error: " << message << ", Sonder error code= " << error_code;
  EndUpload();
}

// Ends the upload even if no success or error came first, so nobody is left waiting on a closed
// connection.
void AudioFeedbackUploader::OnConnectionClosed() {
  LOG(INFO) << "OnConnectionClosed";
  EndUpload();
}

// Tolerates a second ending callback on a live uploader: the client is already null and running
// done_ has emptied it, so nothing happens twice.
void AudioFeedbackUploader::EndUpload() {
  finished_ = true;
  // Done before the callback, while this object still exists.
  client_.reset();
  // The callback usually deletes this uploader: nothing of it is touched after.
  if (done_) std::move(done_).Run();
}

}  // namespace vocari_client
