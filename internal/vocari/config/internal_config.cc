/*
 * Defines the built-in endpoints and the rules that derive a value from the configuration record.
 * The functions read the record they are given and keep no state.
 */
#include "internal/vocari/config/internal_config.h"

namespace vocari_client {

// The header's extern declarations give these const arrays external linkage; without that include
// they would be local to this source.
const char kBuiltInSonderServerUri[] = "https://sonder.vocari.orvane.net/m/voice-search";
const char kBuiltInSonderGrpcServerUri[] = "sonder.vocari.orvane.net:443";
const char kBuiltInSheerlogUrl[] = "https://sheerlog.vocari.orvane.net/log";

std::ostream& operator<<(std::ostream& os, ReleaseType type) {
  switch (type) {
    case ReleaseType::UNSPECIFIED:
      return os << "UNSPECIFIED";
    case ReleaseType::ENG:
      return os << "ENG";
    case ReleaseType::BETA_TEAMFOOD:
      return os << "BETA_TEAMFOOD";
    case ReleaseType::BETA_DOGFOOD:
      return os << "BETA_DOGFOOD";
    case ReleaseType::PRODUCTION:
      return os << "PRODUCTION";
  }
  return os;
}

std::string GetServerExperimentId(const InternalConfig& config) {
  if (!config.vocari_server_experiment_id.empty()) return config.vocari_server_experiment_id;
  // An empty server_uri also differs from the built-in endpoint, so it yields the empty id held
  // here.
  if (config.server_uri != kBuiltInSonderServerUri) return config.vocari_server_experiment_id;
  switch (config.backend_type) {
    case ReleaseType::UNSPECIFIED:
    case ReleaseType::PRODUCTION:
      return "20500002";
    case ReleaseType::ENG:
    case ReleaseType::BETA_TEAMFOOD:
      return "20500001";
    case ReleaseType::BETA_DOGFOOD:
      return "20500004";
  }
  // Reached when backend_type holds a number without an enumerator, such as 9.
  return std::string();
}

std::string GetExtraExperimentId(const InternalConfig& config) {
  return config.extra_experiment_id;
}

bool AreDependentFlagsSet(const InternalConfig& config) {
  // With option 1 on, a single dependent switch left off makes the result false.
  return !config.dnd_option_1 ||
         (config.dnd_option_3 && config.dnd_option_2 && config.dnd_option_4);
}

}  // namespace vocari_client
