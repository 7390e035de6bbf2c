#include "internal/sonderclient/sonder_client_config.h"

namespace vocari {

// Out of line: the payload messages make the member-wise operations large.
SonderClientConfig::SonderClientConfig() = default;
SonderClientConfig::SonderClientConfig(const SonderClientConfig&) = default;
SonderClientConfig& SonderClientConfig::operator=(const SonderClientConfig&) = default;
SonderClientConfig::~SonderClientConfig() = default;

}  // namespace vocari
