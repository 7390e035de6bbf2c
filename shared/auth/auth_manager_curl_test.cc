// The auth manager with real components: the reference file provider in a temporary
// directory, the reference auth and system providers with test-made P-256
// material, libcurl over TLS, and the loopback stand-in of the token endpoint
// playing its grants. The manager runs on a mock-time runner so refresh delays
// pass at once; every wait is bounded.
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/logging.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "base/test/test_mock_time_task_runner.h"
#include "contrib/platform/auth/auth_provider_impl.h"
#include "contrib/platform/auth/auth_test_support.h"
#include "contrib/platform/utils/system_provider_impl.h"
#include "internal/net/certificates/cert_reader.h"
#include "internal/net/curl/curl_http_connection.h"
#include "shared/auth/auth_manager.h"
#include "shared/auth/testing/device_material.h"
#include "shared/auth/testing/token_endpoint_server.h"
#include "shared/auth/token_store.pb.h"
#include "shared/utils/power/power_manager.h"

namespace vocari {
namespace {

using test::DriveMockRunner;
using test::TokenEndpointServer;
using vocari_client::net::CertReader;
using vocari_client::net::ConnectionStatus;
using vocari_client::net::CurlHttpConnectionFactory;

constexpr char kClientId[] = "client-it";
constexpr char kUser[] = "user-it@example";

// Stores whole lists rather than changes, so updates.back() is the manager's latest view of the
// signed-in users. No lock is needed because the manager runs on the runner that the test itself
// drives.
class RecordingDelegate : public AuthDelegate {
 public:
  ConnectionStatus GetConnectionStatus() override { return ConnectionStatus::CONNECTED; }
  void UpdateTokens(const std::vector<AuthToken>& tokens) override { updates.push_back(tokens); }
  void OnStoredUsersLoaded() override { ++loaded; }

  std::vector<std::vector<AuthToken>> updates;
  int loaded = 0;
};

class MockRunnerFactory : public vocari_client::PowerTaskRunnerFactory {
 public:
  explicit MockRunnerFactory(base::scoped_refptr<base::SequencedTaskRunner> runner)
      : PowerTaskRunnerFactory(nullptr), runner_(std::move(runner)) {}
  base::scoped_refptr<base::SequencedTaskRunner> CreateTaskRunner(
      base::scoped_refptr<base::SequencedTaskRunner> task_runner, int kind, const std::string&,
      base::TimeDelta) override {
    return kind == 1 ? runner_ : task_runner;
  }

 private:
  base::scoped_refptr<base::SequencedTaskRunner> runner_;
};

// Reads through the provider, so the bytes are what a manager would load. A failed parse is
// recorded but the store is still returned, and empty bytes parse as a store with no users, so
// callers that index users(0) need a user to be there.
vocari_client::auth::TokenStore ReadStore(FileProvider* files) {
  vocari_client::auth::TokenStore store;
  EXPECT_TRUE(store.ParseFromString(files->ReadSecureFile(AuthManager::kTokenStorePath)));
  return store;
}

TEST(AuthManagerCurlTest, SignInRestoreRotateAndSignOut) {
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
  grants.expires_in = 3600;
  grants.rotate_on_refresh = 1;
  // With both counts at 1, one restored manager meets both events: its first granted refresh
  // rotates the refresh token and the one after it is refused.
  grants.refreshes_before_revoke = 1;
  server->EnableGrants(grants);
  CertReader::SetRootCertificatesForTesting(server->ca_certificate_pem());
  SetTokenEndpointUrlForTesting(server->url());

  // Verbose messages are switched on so that the secret search at the end covers them too.
  base::SetVlogLevel(1);
  base::test::ScopedLogCapture log;
  {
    // The order of declarations matters: what a manager holds by pointer is declared before it and
    // so is destroyed after it.
    const std::string root = dir.path() + "/config/";
    test::TestPlatform platform(root);
    FileProvider* files = platform.GetFileProvider();
    AuthProviderImpl auth_provider(material->ConfigText(kClientId), &platform);
    SystemProviderImpl system_provider("{\"platform_config\":{\"mic_state_path\":\"" +
                                       dir.path() + "/mic_state\"}}");
    vocari_client::PowerManager power_manager(nullptr);
    vocari_client::PowerTaskRunnerFactory power(&power_manager);
    CurlHttpConnectionFactory factory(&power);
    auto runner = base::MakeRefCounted<base::TestMockTimeTaskRunner>();
    // Two runner factories are in play: the connections use the ordinary one, while only the
    // managers get the mock runner, so network work is not tied to mock time.
    MockRunnerFactory runners(runner);

    // Sign in.
    std::string key_id;
    {
      RecordingDelegate delegate;
      AuthManager manager(&auth_provider, &factory, files, &system_provider, &delegate, &runners,
                          runner->GetMockTickClock());
      std::optional<AddUserResult> result;
      manager.AddUser(kUser, "4/MARKER-CODE",
                      base::BindOnce([](std::optional<AddUserResult>* r,
                                        AddUserResult value) { *r = value; },
                                     &result));
      ASSERT_TRUE(DriveMockRunner(runner.get(), [&] { return result.has_value(); },
                                  base::TimeDelta(), base::Seconds(30)));
      EXPECT_EQ(*result, AddUserResult::SUCCESS);
      ASSERT_FALSE(delegate.updates.empty());
      ASSERT_EQ(delegate.updates.back().size(), 1u);
      EXPECT_EQ(delegate.updates.back()[0].user_id, kUser);

      struct stat info {};
      ASSERT_EQ(stat((root + AuthManager::kTokenStorePath).c_str(), &info), 0);
      // The mask drops the file-type bits; 0600 means that only the owner can read or write the
      // tokens.
      EXPECT_EQ(info.st_mode & 0777, 0600u);
      const auto store = ReadStore(files);
      ASSERT_EQ(store.users_size(), 1);
      EXPECT_EQ(store.users(0).user_id(), kUser);
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(store.users(0).refresh_token().rfind("1//MARKER-REFRESH-", 0), 0u);
      key_id = store.users(0).credential_key_id();
      EXPECT_FALSE(key_id.empty());
    }
    // Drops what the first manager left on the shared runner, such as a delayed refresh, so it
    // cannot mix with the second manager's tasks.
    runner->ClearPendingTasks();
    const std::string first_refresh_token = ReadStore(files).users(0).refresh_token();

    // A second manager restores the user and refreshes at once: its first
    // assertion carries no challenge, so the endpoint answers "invalid_challenge",
    // and the retry gets the token (and a rotated refresh token).
    RecordingDelegate delegate;
    AuthManager manager(&auth_provider, &factory, files, &system_provider, &delegate, &runners,
                        runner->GetMockTickClock());
    ASSERT_TRUE(DriveMockRunner(
        runner.get(), [&] { return !delegate.updates.empty() && !delegate.updates.back().empty(); },
        base::Seconds(1), base::Seconds(60)));
    EXPECT_EQ(delegate.loaded, 1);
    ASSERT_EQ(delegate.updates.back().size(), 1u);
    EXPECT_EQ(delegate.updates.back()[0].token.rfind("ya29.MARKER-ACCESS-", 0), 0u);
    // The access token and the rewritten file are separate results of one refresh, so the file is
    // polled on its own, read anew at each check.
    ASSERT_TRUE(DriveMockRunner(
        runner.get(),
        [&] { return ReadStore(files).users(0).refresh_token() != first_refresh_token; },
        base::TimeDelta(), base::Seconds(20)));
    EXPECT_EQ(ReadStore(files).users(0).credential_key_id(), key_id);

    // The next refresh, half an hour later, meets "invalid_grant": the user is
    // signed out, the entry and the key go, and with no user left the file too.
    ASSERT_TRUE(DriveMockRunner(
        runner.get(), [&] { return delegate.updates.back().empty(); }, base::Seconds(60),
        base::Seconds(60)));
    // The empty list ends the wait above, but the file may still be there at that moment; this
    // lets the work already due finish.
    runner->RunUntilIdle();
    struct stat info {};
    EXPECT_NE(stat((root + AuthManager::kTokenStorePath).c_str(), &info), 0);
    // The key is gone from the provider: it can no longer sign for this user.
    std::optional<int> status;
    // JwtCallback takes a plain pointer, a function to run and a function to free the pointer, so
    // the address of status travels in a heap object that the last lambda deletes.
    struct Box {
      std::optional<int>* status;
    };
    auth_provider.CreateCredentialAssertionJwt(
        key_id, {{"sub", kClientId}, {"aud", server->url()}, {"jti", ""}},
        AuthProvider::JwtCallback(
            new Box{&status},
            [](void* data, int s, const std::string&) { *static_cast<Box*>(data)->status = s; },
            [](void* data) { delete static_cast<Box*>(data); }));
    // An empty optional equals no value, so this also fails if the callback has not run by now.
    EXPECT_EQ(status, AuthProvider::kJwtFailed);

    std::vector<std::string> secrets = server->issued_secrets();
    secrets.push_back("MARKER-CODE");
    secrets.push_back(kUser);  // The personal-data switch is off.
    // Signed assertions are made on the client side and are not something the endpoint issues, so
    // they are gathered from the requests, where a form may lack the field.
    for (const auto& request : server->requests()) {
      const auto it = request.form.find("client_assertion");
      if (it != request.form.end()) secrets.push_back(it->second);
    }
    for (const std::string& secret : secrets) EXPECT_FALSE(log.Contains(secret)) << secret;
    runner->ClearPendingTasks();
  }
  // These settings belong to the process rather than to an object here, so they are put back for
  // later tests, after the block has destroyed the manager that used them.
  base::SetVlogLevel(0);
  SetTokenEndpointUrlForTesting("");
  CertReader::ClearRootCertificatesForTesting();
}

}  // namespace
}  // namespace vocari
