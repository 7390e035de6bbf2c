// The reference `NetworkProvider`. It does not inspect the network itself: the
// device's network daemon writes one word into a state file ("CONNECTED",
// "WIFI_ERROR", ...), which is read again on every query. It owns the platform's mDNS
// responder, whose thread runs from construction.
//
// Any thread.
#ifndef CONTRIB_PLATFORM_NET_NETWORK_PROVIDER_IMPL_H_
#define CONTRIB_PLATFORM_NET_NETWORK_PROVIDER_IMPL_H_

#include <memory>
#include <string>

#include "contrib/platform/mdns_responder.h"
#include "contrib/platform/network_provider.h"
#include "contrib/platform/utils/config_accessor.h"

namespace vocari {

class NetworkProviderImpl : public NetworkProvider {
 public:
  // |config_text| may set "connection_status_path" in its "platform_config" section;
  // the default is the configuration directory + "/vocari/network_state". The
  // responder is a `BonjourMdnsResponder`.
  explicit NetworkProviderImpl(const std::string& config_text);
  // With a responder of the caller's choosing (null: none).
  NetworkProviderImpl(const std::string& config_text, std::unique_ptr<MdnsResponder> responder);
  NetworkProviderImpl(const NetworkProviderImpl&) = delete;
  NetworkProviderImpl& operator=(const NetworkProviderImpl&) = delete;
  // Deletes the responder first.
  ~NetworkProviderImpl() override;

  // The trimmed file content compared in full, case-sensitively, with the six state
  // words; anything else (a missing file too) is UNKNOWN.
  ConnectivityState GetConnectivityState() override;
  MdnsResponder* GetMdnsResponder() override;

  const std::string& connection_status_path() const { return connection_status_path_; }

 private:
  const ConfigAccessor config_;
  const std::string connection_status_path_;
  std::unique_ptr<MdnsResponder> mdns_responder_;
};

}  // namespace vocari

#endif  // CONTRIB_PLATFORM_NET_NETWORK_PROVIDER_IMPL_H_
