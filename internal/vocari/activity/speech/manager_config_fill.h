// The one fill of a speech-service client configuration from the manager's internal
// configuration: debugging switch, backend, server addresses, user agent, device
// identity, locales, identifier string, surface name and the no-data time-out. Every
// builder of a client configuration (the turn's, the enrollment clients', the
// home-automation activity's) calls it. A free function without state; any thread may
// call it.
#ifndef INTERNAL_VOCARI_ACTIVITY_SPEECH_MANAGER_CONFIG_FILL_H_
#define INTERNAL_VOCARI_ACTIVITY_SPEECH_MANAGER_CONFIG_FILL_H_

namespace vocari {
struct SonderClientConfig;
}  // namespace vocari

namespace vocari_client {

struct InternalConfig;

void FillFromManagerConfig(const InternalConfig& manager_config,
                           vocari::SonderClientConfig* config);

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTIVITY_SPEECH_MANAGER_CONFIG_FILL_H_
