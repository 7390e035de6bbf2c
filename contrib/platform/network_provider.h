// The platform's own view of the device's network connection.
//
// Owned by the platform bundle; borrowed by its users. GetConnectivityState may be
// called from any thread.
#ifndef CONTRIB_PLATFORM_NETWORK_PROVIDER_H_
#define CONTRIB_PLATFORM_NETWORK_PROVIDER_H_

#include <cstdint>

namespace vocari {

// The numbers are those of the connection status of the network layer.
enum class ConnectivityState : int32_t {
  UNKNOWN = 0,  // The platform cannot tell.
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
};

}  // namespace vocari

#endif  // CONTRIB_PLATFORM_NETWORK_PROVIDER_H_
