/*
 * Holds the process-wide service settings and fills each client configuration from them. The
 * configuration copies its endpoints, so a later swap of the settings does not reach one that
 * already exists.
 */
#include "internal/relayon/relayon_client_config.h"

#include "base/no_destructor.h"

namespace vocari_client {
namespace relayon {

namespace {

RelayonServiceSettings& MutableSettings() {
  // Built on first use and not destroyed at exit, so references to it stay valid.
  static base::NoDestructor<RelayonServiceSettings> settings;
  return *settings;
}

}  // namespace

const RelayonServiceSettings& GetRelayonServiceSettings() {
  return MutableSettings();
}

ScopedRelayonServiceSettings::ScopedRelayonServiceSettings(
    const RelayonServiceSettings& settings)
    : previous_(MutableSettings()) {
  // previous_ has already copied the old values, which the destructor puts back; nested overrides
  // must therefore end in reverse order.
  MutableSettings() = settings;
}

ScopedRelayonServiceSettings::~ScopedRelayonServiceSettings() {
  MutableSettings() = previous_;
}

RelayonClientConfig::RelayonClientConfig(ServerEnvironment environment,
                                         const std::string& store_path,
                                         const std::string& login_request_id)
    : store_path(store_path),
      login_request_id(login_request_id),
      checkin_url(GetRelayonServiceSettings().checkin_url),
      registration_url(GetRelayonServiceSettings().registration_url) {
  const bool production = environment == ServerEnvironment::PRODUCTION;
  kestrel_host = production ? GetRelayonServiceSettings().production_kestrel_host
                            : GetRelayonServiceSettings().staging_kestrel_host;
  kestrel_port = production ? 5228 : 5229;
}

}  // namespace relayon
}  // namespace vocari_client
