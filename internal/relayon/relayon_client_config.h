// Configuration of the push client: where to check in and register, the push
// connection's host, port and version byte, the heartbeat interval, the retry budget
// and the back-off policy. Plain value; the client copies it at construction.
#ifndef INTERNAL_RELAYON_RELAYON_CLIENT_CONFIG_H_
#define INTERNAL_RELAYON_RELAYON_CLIENT_CONFIG_H_

#include <cstdint>
#include <string>

#include "internal/relayon/relayon_backoff_entry.h"

namespace vocari_client {
namespace relayon {

enum class ServerEnvironment {
  STAGING = 0,     // Staging host, port 5229.
  PRODUCTION = 1,  // Production host, port 5228.
};

// The push service's endpoints. The service is the maker's; these defaults are
// placeholders that a deployment replaces. Read by the configuration constructor and
// the message helpers; replaced only before any push client exists.
struct RelayonServiceSettings {
  std::string checkin_url = "https://checkin.relayon.vocari.invalid/checkin";
  std::string registration_url = "https://register.relayon.vocari.invalid/iid/register";
  std::string production_kestrel_host = "kestrel.relayon.vocari.invalid";
  std::string staging_kestrel_host = "kestrel-staging.relayon.vocari.invalid";
  // The login domain of every login request.
  std::string login_domain = "relayon.vocari.invalid";
  // Where upstream event notifications are addressed.
  std::string event_tracker_url =
      "https://events.relayon.vocari.invalid/tidewire/tidewire.event_tracker";
};

const RelayonServiceSettings& GetRelayonServiceSettings();

// Replaces the service settings while it lives; tests use it to point the client at
// local stand-ins. Not for use while a push client runs.
class ScopedRelayonServiceSettings {
 public:
  explicit ScopedRelayonServiceSettings(const RelayonServiceSettings& settings);
  ScopedRelayonServiceSettings(const ScopedRelayonServiceSettings&) = delete;
  ScopedRelayonServiceSettings& operator=(const ScopedRelayonServiceSettings&) = delete;
  ~ScopedRelayonServiceSettings();

 private:
  RelayonServiceSettings previous_;
};

// The push connection's heartbeat interval unless configured otherwise; also the
// one used in place of a configured interval that is not positive.
constexpr int32_t kDefaultHeartbeatIntervalMs = 60000;

struct RelayonClientConfig {
  RelayonClientConfig(ServerEnvironment environment,
                      const std::string& store_path,
                      const std::string& login_request_id);

  // Storage key of the push store.
  std::string store_path;
  // Field 1 of every login request.
  std::string login_request_id;
  std::string checkin_url;
  std::string registration_url;
  std::string kestrel_host;
  uint16_t kestrel_port;
  // Protocol version byte sent first on the push connection.
  uint8_t kestrel_version = 42;
  int32_t heartbeat_interval_ms = kDefaultHeartbeatIntervalMs;
  // How long the push connection waits for the server's login response once the
  // login is on its way; a server that completes TLS and then stays silent is
  // dropped after it and reconnected with the back-off below.
  int32_t login_timeout_ms = 30000;
  // Retries allowed per HTTP request.
  int32_t max_retries = 5;
  RelayonBackoffEntry::Policy backoff_policy = {
      0,       // num_errors_to_ignore
      15000,   // initial_delay_ms
      2.0,     // multiply_factor
      0.5,     // jitter_factor
      300000,  // maximum_backoff_ms
      -1,      // entry_lifetime_ms
      false,   // always_use_initial_delay
  };
};

}  // namespace relayon
}  // namespace vocari_client

#endif  // INTERNAL_RELAYON_RELAYON_CLIENT_CONFIG_H_
