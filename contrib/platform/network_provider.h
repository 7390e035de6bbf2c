// The state of the device's network connection, as the platform sees it, and the
// platform's mDNS responder. Owned by the `PlatformApi`; any thread.
#ifndef CONTRIB_PLATFORM_NETWORK_PROVIDER_H_
#define CONTRIB_PLATFORM_NETWORK_PROVIDER_H_

#include <cstdint>

namespace vocari {

class MdnsResponder;

enum class ConnectivityState : int32_t {
  UNKNOWN = 0,
  WIFI_NOT_CONFIGURED = 1,
  DISCONNECTED_FROM_WIFI = 2,
  DISCONNECTED_FROM_INTERNET = 3,
  WIFI_ERROR = 4,
  CONNECTING = 5,
  CONNECTED = 6,
};

class NetworkProvider {
 public:
  virtual ~NetworkProvider() = default;
  virtual ConnectivityState GetConnectivityState() = 0;
  // Owned by the provider; null when the platform has none.
  virtual MdnsResponder* GetMdnsResponder() = 0;
};

}  // namespace vocari

#endif  // CONTRIB_PLATFORM_NETWORK_PROVIDER_H_
