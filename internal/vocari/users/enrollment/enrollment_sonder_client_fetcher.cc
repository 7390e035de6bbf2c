/*
 * Asks the service for the user's enrollment samples and keeps those that pass an age limit.
 * SendRequests() clears the previous findings and sends the query, OnSonderMessage() fills
 * samples_ and complete_, and the base consults IsSuccessful() when the exchange ends. An unusable
 * reply only marks the attempt as retryable; the retry itself waits for that ending.
 */
#include "internal/vocari/users/enrollment/enrollment_sonder_client_fetcher.h"

#include <utility>

#include "base/logging.h"
#include "internal/sonderclient/proto/enrollment_fetcher.pb.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/sonder_client_config.h"
#include "shared/proto/device_type.pb.h"

namespace vocari_client {

namespace sonder = speech::sonder;

EnrollmentSonderClientFetcher::EnrollmentSonderClientFetcher(
    base::scoped_refptr<base::SequencedTaskRunner> task_runner, const InternalConfig& config,
    vocari::TransportFactory* transport_factory, const std::string& access_token,
    const FetchParams& params, DoneCallback done, const base::TickClock* tick_clock)
    : EnrollmentSonderClient(std::move(task_runner), config, transport_factory, access_token,
                             std::move(done), params.max_retries, tick_clock),
      params_(params) {}

EnrollmentSonderClientFetcher::~EnrollmentSonderClientFetcher() = default;

void EnrollmentSonderClientFetcher::BuildConfig(vocari::SonderClientConfig* config) {
  EnrollmentSonderClient::BuildConfig(config);
  config->service_name = "enrollment-fetcher";
  // Has to follow the base call, which would otherwise fill the identifier in again.
  if (params_.omit_device_id) config->identifier_string.clear();
}

void EnrollmentSonderClientFetcher::SendRequests() {
  // Each attempt reports what its own reply held: a retried exchange must not
  // count the samples of an earlier reply again.
  samples_.clear();
  complete_ = false;

  sonder::SonderRequest request;
  sonder::EnrollmentFetcherRequest* fetch =
      request.MutableExtension(sonder::enrollment_fetcher_request);
  fetch->set_language_code(config().locale);
  fetch->mutable_surface_type()->set_type(vocari::api::core_types::SurfaceType::SURFACE_TYPE_6);
  fetch->set_enrollment_kind(sonder::VOICE_ENROLLMENT);
  sonder_client()->SendSonderRequest(request);
}

void EnrollmentSonderClientFetcher::OnSonderMessage(const sonder::SonderResponse& response) {
  // complete_ stays as it is, so such a message does not undo an earlier usable reply in the same
  // attempt.
  if (!response.HasExtension(sonder::enrollment_fetcher_response)) {
    set_retryable(true);
    return;
  }
  const sonder::EnrollmentFetcherResponse& reply =
      response.GetExtension(sonder::enrollment_fetcher_response);
  LOG(INFO) << "Num enrollment samples received: " << reply.audio_samples_size();
  for (const sonder::EnrollmentAudio& sample : reply.audio_samples()) {
    // A negative limit keeps everything. The limit is inclusive: with 60, ages 10 and 60 stay and
    // 90 is dropped.
    if (params_.max_utterance_age < 0 || sample.age() <= params_.max_utterance_age) {
      samples_.push_back({sample.utt_id(), sample.age()});
    }
  }
  LOG(INFO) << "Num enrollment samples filtered: " << samples_.size();
  complete_ = true;
  // With a limit set, finding nothing recent enough counts as incomplete, so even a service
  // success leads to a retry while any remain. Without a limit, an empty reply is a complete
  // answer. The test covers all samples gathered in this attempt, not just this reply's.
  if (params_.max_utterance_age >= 0 && samples_.empty()) {
    LOG(INFO) << "Will retry request due to utterance age criteria.";
    set_retryable(true);
    complete_ = false;
  }
  // A reply without debug info leaves the earlier value in place.
  if (reply.has_debug_info()) speaker_id_enabled_ = reply.debug_info().speaker_id_enabled();
}

bool EnrollmentSonderClientFetcher::IsSuccessful() {
  return EnrollmentSonderClient::IsSuccessful() && complete_;
}

std::unique_ptr<EnrollmentFetchResult> EnrollmentSonderClientFetcher::GetResult() {
  // Copies the findings, so it can be called more than once. Before a usable reply, complete is
  // false; it can be true even if the exchange was later cancelled or failed.
  auto result = std::make_unique<EnrollmentFetchResult>();
  result->complete = complete_;
  result->speaker_id_enabled = speaker_id_enabled_;
  result->samples = samples_;
  return result;
}

}  // namespace vocari_client
