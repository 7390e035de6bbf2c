/*
 * Sets up an exchange whose whole message sits in its configuration: the inherited Attempt() calls
 * BuildConfig(), then an empty SendRequests(), and ends the data. As zero retries are allowed, the
 * first ending goes straight to the done callback, even after a retryable error.
 */
#include "internal/vocari/users/enrollment/enrollment_sonder_client_arbiter.h"

#include <utility>

#include "internal/sonderclient/proto/arbiter.pb.h"
#include "internal/sonderclient/sonder_client_config.h"

namespace vocari_client {

EnrollmentSonderClientArbiter::EnrollmentSonderClientArbiter(
    base::scoped_refptr<base::SequencedTaskRunner> task_runner, const InternalConfig& config,
    vocari::TransportFactory* transport_factory, const std::string& access_token,
    DoneCallback done, const base::TickClock* tick_clock)
    : EnrollmentSonderClient(std::move(task_runner), config, transport_factory, access_token,
                             std::move(done), /*max_retries=*/0, tick_clock) {}

EnrollmentSonderClientArbiter::~EnrollmentSonderClientArbiter() = default;

void EnrollmentSonderClientArbiter::BuildConfig(vocari::SonderClientConfig* config) {
  // The common part goes in first so that the values below win over it.
  EnrollmentSonderClient::BuildConfig(config);
  config->service_name = "arbiter";
  config->application_id = "service-api";
  config->has_device_selection_input = true;
  speech::sonder::DeviceSelectionInput& input = config->device_selection_input;
  // Starts from an empty message, so just the three values below are set; both powers are
  // constants, not measurements.
  input.Clear();
  input.set_hotword_power(1.0f);
  input.set_background_power(0.0f);
  input.set_request_kind(speech::sonder::REQUEST_KIND_1);
}

}  // namespace vocari_client
