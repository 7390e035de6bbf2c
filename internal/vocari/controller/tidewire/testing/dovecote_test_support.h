// Test support for the home-device registration handler against the real account
// code: the token endpoint's stand-in playing its grants (token requests pointed at
// it while it lives), device material for the reference auth provider, and the
// signed-in accounts themselves (reference auth and system providers, the real auth
// manager on its own thread) over a platform's file provider. Header-only.
#ifndef INTERNAL_VOCARI_CONTROLLER_TIDEWIRE_TESTING_DOVECOTE_TEST_SUPPORT_H_
#define INTERNAL_VOCARI_CONTROLLER_TIDEWIRE_TESTING_DOVECOTE_TEST_SUPPORT_H_

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "contrib/platform/auth/auth_provider_impl.h"
#include "contrib/platform/platform_api.h"
#include "contrib/platform/utils/system_provider_impl.h"
#include "internal/net/http/http_connection.h"
#include "shared/auth/auth_manager.h"
#include "shared/auth/identity_client.h"
#include "shared/auth/testing/device_material.h"
#include "shared/auth/testing/token_endpoint_server.h"

namespace vocari_client {
namespace test {

// The auth code the token stand-in refuses ("invalid_grant"); any other is exchanged.
inline constexpr char kRefusedAuthCode[] = "4/MARKER-REFUSED-CODE";

// The token endpoint's stand-in and the device material for |client_id|.
class TokenStandIn {
 public:
  // Null, with the reason in |*error|, on failure.
  static std::unique_ptr<TokenStandIn> Start(const std::string& client_id, std::string* error) {
    std::unique_ptr<TokenStandIn> stand_in(new TokenStandIn());
    stand_in->material_ = vocari::test::DeviceMaterial::Make(error);
    if (!stand_in->material_) return nullptr;
    stand_in->server_ = vocari::test::TokenEndpointServer::Start(error);
    if (!stand_in->server_) return nullptr;
    stand_in->server_->AddRule([](const vocari::test::TokenEndpointRequest& request)
                                   -> std::optional<vocari::test::TokenEndpointReply> {
      auto code = request.form.find("code");
      if (code == request.form.end() || code->second != kRefusedAuthCode) return std::nullopt;
      vocari::test::TokenEndpointReply reply;
      reply.status = 400;
      reply.body = R"({"error":"invalid_grant"})";
      return reply;
    });
    vocari::test::TokenEndpointGrants grants;
    grants.client_id = client_id;
    stand_in->server_->EnableGrants(grants);
    vocari::SetTokenEndpointUrlForTesting(stand_in->server_->url());
    return stand_in;
  }
  ~TokenStandIn() { vocari::SetTokenEndpointUrlForTesting(std::string()); }

  const vocari::test::DeviceMaterial& material() const { return *material_; }
  // The stand-in's CA, to be trusted by the code under test.
  const std::string& ca_certificate_pem() const { return server_->ca_certificate_pem(); }
  vocari::test::TokenEndpointServer* server() const { return server_.get(); }

 private:
  TokenStandIn() = default;
  std::unique_ptr<vocari::test::DeviceMaterial> material_;
  std::unique_ptr<vocari::test::TokenEndpointServer> server_;
};

// Keeps every user list the auth manager hands over. Thread-safe.
class RecordingAuthDelegate : public vocari::AuthDelegate {
 public:
  net::ConnectionStatus GetConnectionStatus() override { return net::ConnectionStatus::CONNECTED; }
  void UpdateTokens(const std::vector<vocari::AuthToken>& tokens) override {
    std::lock_guard<std::mutex> hold(lock_);
    users_.clear();
    for (const vocari::AuthToken& token : tokens) users_.push_back(token.user_id);
    ++updates_;
  }
  void OnStoredUsersLoaded() override {}

  // The ids of the latest list.
  std::vector<std::string> users() const {
    std::lock_guard<std::mutex> hold(lock_);
    return users_;
  }
  int updates() const {
    std::lock_guard<std::mutex> hold(lock_);
    return updates_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> users_;
  int updates_ = 0;
};

// The reference auth and system providers over |platform|'s file provider and the
// auth manager over them. |platform| outlives the accounts and should hand out
// auth_provider() as its own.
struct Accounts {
  Accounts(const TokenStandIn& tokens, const std::string& client_id,
           vocari::PlatformApi* platform, net::HttpConnectionFactory* factory,
           const std::string& dir)
      : auth_provider(tokens.material().ConfigText(client_id), platform),
        system_provider(R"({"platform_config":{"mic_state_path":")" + dir + R"(/mic_state"}})"),
        auth_manager(&auth_provider, factory, platform->GetFileProvider(), &system_provider,
                     &delegate, nullptr) {}

  vocari::AuthProviderImpl auth_provider;
  vocari::SystemProviderImpl system_provider;
  RecordingAuthDelegate delegate;
  vocari::AuthManager auth_manager;
};

}  // namespace test
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_TIDEWIRE_TESTING_DOVECOTE_TEST_SUPPORT_H_
