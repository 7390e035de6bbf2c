/*
 * Resets a speech client configuration and fills in what the enrollment exchanges have in common,
 * copying from the internal configuration and adding two fixed packet limits. Because the record
 * is reset first, a caller must set its own service name and payload items after this call.
 */
#include "internal/vocari/users/enrollment_sonder_config.h"

#include "internal/sonderclient/sonder_client_config.h"
#include "internal/vocari/config/internal_config.h"

namespace vocari_client {

namespace {

constexpr int32_t kPacketDurationMs = 100;
constexpr int32_t kMaxPacketBytes = 3072;

}  // namespace

void BuildEnrollmentSonderConfig(const InternalConfig& config, const std::string& access_token,
                                 vocari::SonderClientConfig* out) {
  *out = vocari::SonderClientConfig();
  out->request_id.clear();
  out->packet_duration_ms = kPacketDurationMs;
  out->max_packet_bytes = kMaxPacketBytes;
  out->enable_sonder_request_debugging = false;
  out->server_uri = config.server_uri;
  out->sonder_grpc_server_uri = config.sonder_grpc_server_uri;
  out->user_agent = config.user_agent;
  out->trigger_application_id = config.trigger_application_id;
  out->device_info = config.device_info;
  out->backend_type = static_cast<int32_t>(config.backend_type);
  // An empty token leaves the list empty, so that no blank credential is added.
  if (!access_token.empty()) out->access_tokens.push_back(access_token);
  out->identifier_string = config.device_id;
  // Set without looking at the values copied from |config|; checking those is up to the caller.
  out->is_valid = true;
  out->recognizer_domain = config.surface_selector;
  // One entry, also when the id is empty.
  out->experiment_ids.push_back(GetServerExperimentId(config));
  out->locale = config.locale;
  out->no_data_timeout_ms = config.sonder_no_data_timeout_ms;
}

}  // namespace vocari_client
