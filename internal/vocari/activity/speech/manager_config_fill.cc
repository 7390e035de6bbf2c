/*
 * Copies a fixed set of manager settings field by field into a client configuration that the
 * caller owns; fields not named here keep the value the caller gave them.
 */
#include "internal/vocari/activity/speech/manager_config_fill.h"

#include "internal/sonderclient/sonder_client_config.h"
#include "internal/vocari/config/internal_config.h"

namespace vocari_client {

void FillFromManagerConfig(const InternalConfig& manager_config,
                           vocari::SonderClientConfig* config) {
  config->enable_sonder_request_debugging = manager_config.enable_sonder_request_debugging;
  config->backend_type = static_cast<int32_t>(manager_config.backend_type);
  config->server_uri = manager_config.server_uri;
  config->sonder_grpc_server_uri = manager_config.sonder_grpc_server_uri;
  config->user_agent = manager_config.user_agent;
  config->device_info = manager_config.device_info;
  config->locale = manager_config.locale;
  config->factory_locale = manager_config.factory_locale;
  // The source is named device_id here, and surface_type_string in the next assignment, so a
  // search for one name misses the other side.
  config->identifier_string = manager_config.device_id;
  config->surface_name = manager_config.surface_type_string;
  config->no_data_timeout_ms = manager_config.sonder_no_data_timeout_ms;
}

}  // namespace vocari_client
