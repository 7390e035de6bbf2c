/*
 * Combines the values stored for one enrollment with the arguments of a single exchange to build
 * the matching client. The stored values are shared or copied and never moved out, so the Create
 * methods can be called repeatedly and in any order. Nothing is sent until the caller starts the
 * returned client.
 */
#include "internal/vocari/users/enrollment/enrollment_sonder_client_factory.h"

#include <utility>

#include "internal/vocari/users/enrollment/enrollment_sonder_client_arbiter.h"
#include "internal/vocari/users/enrollment/enrollment_sonder_client_audio_uploader.h"
#include "internal/vocari/users/enrollment/enrollment_sonder_client_settings.h"
#include "speech/audio/base/audio_buffer.h"

namespace vocari_client {

// Takes over the transport factory but keeps just the pointer to the clock, which must therefore
// stay valid for as long as the clients use it.
EnrollmentSonderClientFactory::EnrollmentSonderClientFactory(
    base::scoped_refptr<base::SequencedTaskRunner> task_runner,
    std::unique_ptr<vocari::TransportFactory> transport_factory, const InternalConfig& config,
    const std::string& access_token, const base::TickClock* tick_clock)
    : task_runner_(std::move(task_runner)),
      transport_factory_(std::move(transport_factory)),
      config_(config),
      access_token_(access_token),
      tick_clock_(tick_clock) {}

EnrollmentSonderClientFactory::~EnrollmentSonderClientFactory() = default;

std::unique_ptr<EnrollmentSonderClient> EnrollmentSonderClientFactory::CreateAudioUploader(
    std::unique_ptr<speech::audio::AudioBuffer> preamble,
    std::vector<std::unique_ptr<speech::audio::AudioBuffer>> audio,
    EnrollmentSonderClient::DoneCallback done) {
  // The buffers move into the client, so the caller no longer has them afterwards. The caller must
  // keep the client until done runs: destroying it earlier drops its pending tasks and the
  // callback with them.
  return std::make_unique<EnrollmentSonderClientAudioUploader>(
      task_runner_, config_, transport_factory_.get(), access_token_, std::move(preamble),
      std::move(audio), std::move(done), tick_clock_);
}

std::unique_ptr<EnrollmentSonderClient> EnrollmentSonderClientFactory::CreateSettingsClient(
    bool value, EnrollmentSonderClient::DoneCallback done) {
  // The value is fixed at construction, so sending a different one takes a new client.
  return std::make_unique<EnrollmentSonderClientSettings>(task_runner_, config_,
                                                          transport_factory_.get(), access_token_,
                                                          value, std::move(done), tick_clock_);
}

std::unique_ptr<EnrollmentSonderClient> EnrollmentSonderClientFactory::CreateArbiterClient(
    EnrollmentSonderClient::DoneCallback done) {
  // Takes no retry limit because this kind fixes it at zero.
  return std::make_unique<EnrollmentSonderClientArbiter>(task_runner_, config_,
                                                         transport_factory_.get(), access_token_,
                                                         std::move(done), tick_clock_);
}

std::unique_ptr<EnrollmentSonderClient> EnrollmentSonderClientFactory::CreateFetcher(
    const EnrollmentSonderClientFetcher::FetchParams& params,
    EnrollmentSonderClient::DoneCallback done) {
  // Unlike the uploader and the arbiter client, the fetcher gets its retry limit from the caller,
  // in params, along with the age filter.
  return std::make_unique<EnrollmentSonderClientFetcher>(task_runner_, config_,
                                                         transport_factory_.get(), access_token_,
                                                         params, std::move(done), tick_clock_);
}

}  // namespace vocari_client
