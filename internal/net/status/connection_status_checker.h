// The library's single answer to whether the device is online, and the observer
// interface through which components hear about changes. The implementation (over the
// platform's network state and an HTTP connectivity check) is registered in the
// runtime registry; components borrow it from there.
//
// GetConnectionStatus may be called on any thread. An observer is called on the task
// runner of the thread that added it.
#ifndef INTERNAL_NET_STATUS_CONNECTION_STATUS_CHECKER_H_
#define INTERNAL_NET_STATUS_CONNECTION_STATUS_CHECKER_H_

#include <cstdint>
#include <ostream>

namespace vocari_client {
namespace net {

enum class ConnectionStatus : int32_t {
  UNKNOWN = 0,
  WIFI_NOT_CONFIGURED = 1,
  DISCONNECTED_FROM_WIFI = 2,
  DISCONNECTED_FROM_INTERNET = 3,
  WIFI_ERROR = 4,
  CONNECTING = 5,
  CONNECTED = 6,
};

// The value's name; an out-of-range value gives an empty text.
inline const char* ConnectionStatusToString(ConnectionStatus status) {
  switch (status) {
    case ConnectionStatus::UNKNOWN: return "UNKNOWN";
    case ConnectionStatus::WIFI_NOT_CONFIGURED: return "WIFI_NOT_CONFIGURED";
    case ConnectionStatus::DISCONNECTED_FROM_WIFI: return "DISCONNECTED_FROM_WIFI";
    case ConnectionStatus::DISCONNECTED_FROM_INTERNET: return "DISCONNECTED_FROM_INTERNET";
    case ConnectionStatus::WIFI_ERROR: return "WIFI_ERROR";
    case ConnectionStatus::CONNECTING: return "CONNECTING";
    case ConnectionStatus::CONNECTED: return "CONNECTED";
  }
  return "";
}

inline std::ostream& operator<<(std::ostream& out, ConnectionStatus status) {
  return out << ConnectionStatusToString(status);
}

class ConnectionStatusChecker {
 public:
  class Observer {
   public:
    virtual void OnConnectionStatusChanged(ConnectionStatus old_status,
                                           ConnectionStatus new_status) = 0;
    virtual ~Observer() = default;
  };

  virtual ~ConnectionStatusChecker() = default;
  virtual ConnectionStatus GetConnectionStatus() = 0;
  // The observer is called on the task runner of the calling thread; a thread without
  // a task runner cannot add one (the call is ignored).
  virtual void AddObserver(Observer* observer) = 0;
  virtual void RemoveObserver(Observer* observer) = 0;
  // Starts a connectivity check at once, where the implementation has one.
  virtual void CheckNow() = 0;
};

}  // namespace net
}  // namespace vocari_client

#endif  // INTERNAL_NET_STATUS_CONNECTION_STATUS_CHECKER_H_
