// The fetchers and the refresher with real components: the reference auth provider
// with test-made P-256 material, libcurl over TLS, and the loopback stand-in of
// the token endpoint playing its grants. The owner runner is on mock time so the
// back-offs and refresh delays pass at once; every wait is bounded.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/json/json_reader.h"
#include "base/logging.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "base/test/test_mock_time_task_runner.h"
#include "contrib/platform/auth/auth_provider_impl.h"
#include "contrib/platform/auth/auth_test_support.h"
#include "internal/net/certificates/cert_reader.h"
#include "internal/net/curl/curl_http_connection.h"
#include "shared/auth/access_token_refresher.h"
#include "shared/auth/refresh_token_fetcher.h"
#include "shared/auth/testing/device_material.h"
#include "shared/auth/testing/token_endpoint_server.h"
#include "shared/utils/power/power_manager.h"

namespace vocari {
namespace {

using test::DriveMockRunner;
using test::TokenEndpointServer;
using vocari_client::net::CertReader;
using vocari_client::net::ConnectionStatus;
using vocari_client::net::CurlHttpConnectionFactory;

// The id goes both into the provider's configuration and into the server's grants, which compare
// it with the assertion's "sub"; two different values would turn each grant into "invalid_client".
constexpr char kClientId[] = "client-it";
constexpr char kAuthCode[] = "4/MARKER-CODE";

// Reports a working connection on every call and drops token updates, so the test sees results
// solely through the callbacks given to the fetcher and the refresher.
class ConnectedDelegate : public AuthDelegate {
 public:
  ConnectionStatus GetConnectionStatus() override { return ConnectionStatus::CONNECTED; }
  void UpdateTokens(const std::vector<AuthToken>&) override {}
  void OnStoredUsersLoaded() override {}
};

struct Exchange {
  IdentityError error;
  std::string key_id, refresh_token, challenge, access_token;
  int32_t validity;
};

struct Report {
  bool valid;
  std::string access_token, refresh_token;
};

// Returns "<missing>" when the payload is no JSON object or lacks a string of that name. An empty
// result therefore means the member was there and empty, which the "jti" check on the first
// refresh depends on.
std::string Member(const std::string& payload, const char* name) {
  const std::optional<base::Value> value = base::JSONReader::Read(payload);
  const std::string* member = value && value->is_dict() ? value->FindStringKey(name) : nullptr;
  return member ? *member : "<missing>";
}

// Five requests are expected: the code exchange, a refresh refused for its challenge, refresh 1
// that rotates the refresh token, refresh 2 that keeps it, and refresh 3 that finds the grant
// revoked. The refused challenge is retried inside the refresher, so the four refresh requests
// yield three reports.
TEST(TokenFetchersCurlTest, CodeExchangeThenRefreshesUntilTheGrantIsRevoked) {
  base::test::TaskEnvironment env;
  test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string error;
  auto material = test::DeviceMaterial::Make(&error);
  ASSERT_TRUE(material) << error;
  auto server = TokenEndpointServer::Start(&error);
  ASSERT_TRUE(server) << error;
  test::TokenEndpointGrants grants;
  grants.client_id = kClientId;
  grants.expires_in = 2;
  grants.rotate_on_refresh = 1;
  grants.refreshes_before_revoke = 2;
  // EnableGrants takes its argument by value, so the fields have to be filled in before this call.
  server->EnableGrants(grants);
  // The server's certificate comes from its own CA, so this override and the endpoint URL must
  // both be in place before the first connection.
  CertReader::SetRootCertificatesForTesting(server->ca_certificate_pem());
  SetTokenEndpointUrlForTesting(server->url());

  // Verbose logging is turned on before the capture starts, so the scan for secrets at the end
  // covers the detailed messages too.
  base::SetVlogLevel(1);
  base::test::ScopedLogCapture log;
  {
    // The inner scope destroys the provider, the factory and the refresher while the test endpoint
    // and root certificates are still set; the log capture outlives them.
    test::TestPlatform platform(dir.path() + "/store/");
    AuthProviderImpl provider(material->ConfigText(kClientId), &platform);
    ConnectedDelegate delegate;
    // Each of these three objects gets a pointer to the one before, so the declaration order makes
    // the factory go first on destruction.
    vocari_client::PowerManager power_manager(nullptr);
    vocari_client::PowerTaskRunnerFactory power(&power_manager);
    CurlHttpConnectionFactory factory(&power);
    auto runner = base::MakeRefCounted<base::TestMockTimeTaskRunner>();

    std::optional<Exchange> exchange;
    // The callback writes through a raw pointer to the optional, which is declared earlier and so
    // outlives the fetcher.
    auto fetcher = std::make_unique<RefreshTokenFetcher>(
        &delegate, runner, &factory, &provider, kAuthCode,
        base::BindOnce(
            [](std::optional<Exchange>* out, IdentityError e, const std::string& key,
               const std::string& refresh, const std::string& challenge,
               const std::string& access, int32_t validity) {
              *out = Exchange{e, key, refresh, challenge, access, validity};
            },
            &exchange),
        runner->GetMockTickClock());
    ASSERT_TRUE(DriveMockRunner(runner.get(), [&] { return exchange.has_value(); },
                                base::Milliseconds(100), base::Seconds(30)));
    fetcher.reset();
    ASSERT_EQ(exchange->error, IdentityError::NO_ERROR);
    EXPECT_FALSE(exchange->key_id.empty());
    EXPECT_EQ(exchange->validity, 2);
    // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
    // test.
    EXPECT_EQ(exchange->refresh_token.rfind("1//MARKER-REFRESH-", 0), 0u);

    // As a user restored from storage: no challenge known, so the first
    // refresh meets "invalid_challenge".
    std::vector<Report> reports;
    AccessTokenRefresher refresher(
        &delegate, runner, &factory, &provider, exchange->key_id, exchange->refresh_token, "", 0,
        base::BindRepeating(
            [](std::vector<Report>* out, bool valid, const std::string& access,
               const std::string& refresh) { out->push_back({valid, access, refresh}); },
            &reports),
        runner->GetMockTickClock());
    ASSERT_TRUE(DriveMockRunner(runner.get(), [&] { return reports.size() >= 3; },
                                base::Milliseconds(250), base::Seconds(60)));
    // Nothing more after the revocation.
    runner->FastForwardBy(base::Hours(1));
    runner->RunUntilIdle();

    // Tokens live 2 seconds, so an hour of mock time gives a refresher that had not stopped ample
    // chance to add a fourth report.
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_TRUE(reports[0].valid);
    EXPECT_EQ(reports[0].access_token.rfind("ya29.MARKER-ACCESS-", 0), 0u);
    EXPECT_EQ(reports[0].refresh_token.rfind("1//MARKER-REFRESH-", 0), 0u);
    EXPECT_NE(reports[0].refresh_token, exchange->refresh_token);
    EXPECT_TRUE(reports[1].valid);
    EXPECT_NE(reports[1].access_token, reports[0].access_token);
    // An empty refresh token in a valid report means the old one stays in use; requests 3 and 4
    // below both carry the token from the first report.
    EXPECT_EQ(reports[1].refresh_token, "");
    EXPECT_FALSE(reports[2].valid);
    EXPECT_EQ(reports[2].access_token, "");

    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].form.at("grant_type"), "authorization_code");
    EXPECT_EQ(requests[0].form.at("code"), kAuthCode);
    for (const auto& request : requests) {
      // The client identifies itself by the signed assertion in the form body, not by a header.
      EXPECT_FALSE(request.has_authorization);
      EXPECT_EQ(Member(request.assertion_payload, "sub"), kClientId);
      EXPECT_EQ(Member(request.assertion_payload, "aud"), server->url());
    }
    EXPECT_EQ(Member(requests[1].assertion_payload, "jti"), "");
    EXPECT_EQ(requests[1].form.at("refresh_token"), exchange->refresh_token);
    // The challenge of the "invalid_challenge" reply, then the ones that follow.
    EXPECT_NE(Member(requests[2].assertion_payload, "jti"), "");
    // A value other than the exchange's challenge shows that the refresher took it from the
    // refusal, since the earlier one was never handed to it.
    EXPECT_NE(Member(requests[2].assertion_payload, "jti"), exchange->challenge);
    EXPECT_EQ(Member(requests[2].assertion_payload, "iss"), exchange->key_id);
    // A refused challenge does not use up the refresh token, so the retry sends the same one.
    EXPECT_EQ(requests[2].form.at("refresh_token"), exchange->refresh_token);
    EXPECT_EQ(requests[3].form.at("refresh_token"), reports[0].refresh_token);
    EXPECT_EQ(requests[4].form.at("refresh_token"), reports[0].refresh_token);

    std::vector<std::string> secrets = server->issued_secrets();
    // The authorization code is chosen by the test, not issued by the server, so issued_secrets()
    // lacks it.
    secrets.push_back("MARKER-CODE");
    for (const auto& request : requests) {
      secrets.push_back(request.form.at("client_assertion"));
      const std::string& jwt = request.form.at("client_assertion");
      // A log line holding just the signature would not match the whole assertion, so that part is
      // searched for separately. For "h.p.s" the last dot is at 3 and the substring from 4 is "s".
      secrets.push_back(jwt.substr(jwt.rfind('.') + 1));  // The signature alone.
    }
    for (const std::string& secret : secrets) {
      EXPECT_FALSE(log.Contains(secret)) << secret;
    }
  }
  // These settings are global and would otherwise carry over into later tests in the process.
  base::SetVlogLevel(0);
  SetTokenEndpointUrlForTesting("");
  CertReader::ClearRootCertificatesForTesting();
}

}  // namespace
}  // namespace vocari
