/*
 * Sends one boolean setting to the service and counts the attempt as good only when a reply
 * carries an update result. The overrides name the service, send the request and turn the reply
 * into confirmed_, which IsSuccessful combines with the base class's own verdict.
 */
#include "internal/vocari/users/enrollment/enrollment_sonder_client_settings.h"

#include <utility>

#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/proto/update_settings_ui.pb.h"
#include "internal/sonderclient/sonder_client_config.h"

namespace vocari_client {

namespace {

constexpr int32_t kMaxRetries = 3;

}  // namespace

EnrollmentSonderClientSettings::EnrollmentSonderClientSettings(
    base::scoped_refptr<base::SequencedTaskRunner> task_runner, const InternalConfig& config,
    vocari::TransportFactory* transport_factory, const std::string& access_token, bool value,
    DoneCallback done, const base::TickClock* tick_clock)
    : EnrollmentSonderClient(std::move(task_runner), config, transport_factory, access_token,
                             std::move(done), kMaxRetries, tick_clock),
      value_(value) {}

EnrollmentSonderClientSettings::~EnrollmentSonderClientSettings() = default;

void EnrollmentSonderClientSettings::BuildConfig(vocari::SonderClientConfig* config) {
  // Runs first, so that the two names set below are the ones that stay.
  EnrollmentSonderClient::BuildConfig(config);
  config->service_name = "vocari-settings";
  config->application_id = "service-api";
}

void EnrollmentSonderClientSettings::SendRequests() {
  sonder_client()->SendUpdateSettingsUiRequest(value_);
}

void EnrollmentSonderClientSettings::OnSonderMessage(
    const speech::sonder::SonderResponse& response) {
  if (response.HasExtension(vocari::ui::update_settings_ui_response)) {
    confirmed_ = response.GetExtension(vocari::ui::update_settings_ui_response).has_update_result();
  } else {
    // A closing status lacks the extension as well and so also marks the attempt retryable; after
    // a confirmed update this leads to no second attempt.
    set_retryable(true);
  }
}

bool EnrollmentSonderClientSettings::IsSuccessful() {
  return EnrollmentSonderClient::IsSuccessful() && confirmed_;
}

}  // namespace vocari_client
