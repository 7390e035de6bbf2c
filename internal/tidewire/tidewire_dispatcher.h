// The contract between the push dispatchers and the push handlers. A handler
// registers for an application id together with the one sender id that may push to
// it; from then on it receives the registration token of that application id and
// every data message addressed to it from that sender. Messages from any other sender
// are dropped by the dispatcher with a WARNING naming the application id.
//
// Dispatchers call their listeners only on the thread that created them (the
// manager thread). Listeners are borrowed and must outlive their registration.
#ifndef INTERNAL_TIDEWIRE_TIDEWIRE_DISPATCHER_H_
#define INTERNAL_TIDEWIRE_TIDEWIRE_DISPATCHER_H_

#include <string>
#include <utility>
#include <vector>

namespace vocari_client {

class TidewireDispatcher {
 public:
  using AppData = std::vector<std::pair<std::string, std::string>>;

  class Listener {
   public:
    // One pushed data message: its application id, sender, key/value pairs in wire
    // order and raw payload.
    virtual void OnMessageReceived(const std::string& app_id, const std::string& from,
                                   const AppData& app_data, const std::string& raw_data) = 0;
    // The token of a successful registration.
    virtual void OnIidTokenReceived(const std::string& token) = 0;
    virtual ~Listener() = default;
  };

  // A second registration of |app_id| has no effect.
  virtual void RegisterListener(const std::string& app_id, const std::string& sender_id,
                                Listener* listener) = 0;
  // Deliveries still on their way to the listener are dropped.
  virtual void UnregisterListener(const std::string& app_id) = 0;
  virtual ~TidewireDispatcher() = default;
};

}  // namespace vocari_client

#endif  // INTERNAL_TIDEWIRE_TIDEWIRE_DISPATCHER_H_
