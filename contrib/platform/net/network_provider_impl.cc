/*
 * Answers connectivity queries by matching a state file's single word against a table, and lends
 * out the mDNS responder it owns. The file path is settled once, in the constructor, while the
 * word is read anew on each query. No state is kept between queries, so a changed file shows in
 * the next answer.
 */
#include "contrib/platform/net/network_provider_impl.h"

#include <utility>

#include "contrib/core/file_utils.h"
#include "contrib/platform/net/bonjour/bonjour_mdns_responder.h"

namespace vocari {

NetworkProviderImpl::NetworkProviderImpl(const std::string& config_text)
    : NetworkProviderImpl(config_text, std::make_unique<BonjourMdnsResponder>()) {}

// The path initialiser reads config_, so config_ must stay declared before connection_status_path_
// in the class.
NetworkProviderImpl::NetworkProviderImpl(const std::string& config_text,
                                         std::unique_ptr<MdnsResponder> responder)
    : config_(config_text, "platform_config"),
      connection_status_path_(config_.GetString(
          "connection_status_path", core::GetConfigDirectory() + "/vocari/network_state")),
      mdns_responder_(std::move(responder)) {}

NetworkProviderImpl::~NetworkProviderImpl() { mdns_responder_.reset(); }

ConnectivityState NetworkProviderImpl::GetConnectivityState() {
  static const struct {
    const char* word;
    ConnectivityState state;
  } kWords[] = {
      {"WIFI_NOT_CONFIGURED", ConnectivityState::WIFI_NOT_CONFIGURED},
      {"DISCONNECTED_FROM_WIFI", ConnectivityState::DISCONNECTED_FROM_WIFI},
      {"DISCONNECTED_FROM_INTERNET", ConnectivityState::DISCONNECTED_FROM_INTERNET},
      {"WIFI_ERROR", ConnectivityState::WIFI_ERROR},
      {"CONNECTING", ConnectivityState::CONNECTING},
      {"CONNECTED", ConnectivityState::CONNECTED},
  };
  // Trimming lets "CONNECTED\n" match, while "CONNECTED remark" keeps its inner space, equals no
  // entry and falls through to UNKNOWN.
  const std::string word = core::ReadFileToString(connection_status_path_, /*trim=*/true);
  for (const auto& entry : kWords) {
    if (word == entry.word) return entry.state;
  }
  return ConnectivityState::UNKNOWN;
}

MdnsResponder* NetworkProviderImpl::GetMdnsResponder() { return mdns_responder_.get(); }

}  // namespace vocari
