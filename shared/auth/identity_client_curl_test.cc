// The identity client through the libcurl factory against the loopback HTTPS
// stand-in of the token endpoint: real TLS, bounded time.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/test/run_loop.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "base/test/test_mock_time_task_runner.h"
#include "base/threading/sequenced_task_runner_handle.h"
#include "internal/net/certificates/cert_reader.h"
#include "internal/net/curl/curl_http_connection.h"
#include "internal/net/testing/test_certificate_authority.h"
#include "shared/auth/identity_client.h"
#include "shared/auth/testing/token_endpoint_server.h"
#include "shared/utils/net/http_connection_utils.h"
#include "shared/utils/power/power_manager.h"

namespace vocari {
namespace {

using test::TokenEndpointReply;
using test::TokenEndpointServer;
using vocari_client::net::CertReader;
using vocari_client::net::ConnectionStatus;
using vocari_client::net::CurlHttpConnectionFactory;

// Reports a connection at all times, so that each attempt reaches the real network stack. The
// client calls nothing else on its delegate, hence the empty overrides.
class ConnectedDelegate : public AuthDelegate {
 public:
  ConnectionStatus GetConnectionStatus() override { return ConnectionStatus::CONNECTED; }
  void UpdateTokens(const std::vector<AuthToken>&) override {}
  void OnStoredUsersLoaded() override {}
};

struct Reply {
  IdentityError error;
  std::string body;
};

// Binds a raw pointer, so the optional must still exist when the posted reply runs. It stays empty
// until then, which is what the wait conditions test.
IdentityClient::ReplyCallback Store(std::optional<Reply>* out) {
  return base::BindOnce(
      [](std::optional<Reply>* out, IdentityError error, const std::string& body) {
        *out = Reply{error, body};
      },
      out);
}

// Drives a mock-time owner runner while the connection's real worker answers:
// runs what is due, then |step| (say, a fast-forward), until |done| or |bound| of
// real time has passed.
bool DriveMockRunner(base::TestMockTimeTaskRunner* runner, const std::function<bool()>& done,
                     base::TimeDelta step, base::TimeDelta bound) {
  // The deadline is on the real clock, whereas |step| moves only the runner's mock clock.
  const base::TimeTicks deadline = base::TimeTicks::Now() + bound;
  while (base::TimeTicks::Now() < deadline) {
    // Due tasks run before the check because the reply itself arrives as a posted task. The check
    // precedes the step, so mock time stops advancing as soon as the condition holds.
    runner->RunUntilIdle();
    if (done()) return true;
    // A zero step leaves mock time alone, which lets a caller inspect the state before a back-off
    // has elapsed.
    if (!step.is_zero()) runner->FastForwardBy(step);
    // Waits for the worker thread, not for the client's timers.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The values contain "/", "+", "=" and a space, all of which need escaping. The map sorts by name,
// so client_assertion leads the encoded body although it is written last here.
const FormFields kForm = {{"grant_type", "refresh_token"},
                          {"refresh_token", "1//r+t/="},
                          {"client_assertion", "a b/c"}};
// Traced from kForm: the space in "a b/c" becomes %20 rather than "+", and "1//r+t/=" becomes
// 1%2F%2Fr%2Bt%2F%3D.
constexpr char kBody[] =
    "client_assertion=a%20b%2Fc&grant_type=refresh_token&refresh_token=1%2F%2Fr%2Bt%2F%3D";

// Gives each test its own server, makes that server's CA the trusted root and points the token
// endpoint at it. Both settings are static and outlast the fixture, so TearDown has to undo them
// for the tests that follow.
class IdentityClientCurlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    server_ = TokenEndpointServer::Start(&error);
    // Ends the set-up on failure, before the lines below dereference the server.
    ASSERT_TRUE(server_) << error;
    CertReader::SetRootCertificatesForTesting(server_->ca_certificate_pem());
    SetTokenEndpointUrlForTesting(server_->url());
  }
  void TearDown() override {
    SetTokenEndpointUrlForTesting("");
    CertReader::ClearRootCertificatesForTesting();
  }

  // Runs one client on real time until it replies, within a bound.
  std::optional<Reply> RunClient() {
    // Declared before the client so that it is destroyed after it.
    std::optional<Reply> reply;
    IdentityClient client(&delegate_, base::SequencedTaskRunnerHandle::Get(), &factory_,
                          GetTokenEndpointUrl(), kForm, Store(&reply), "AccessTokenFetcher");
    // ASSERT macros cannot be used in a function that returns a value. A timeout therefore returns
    // an empty optional, and the callers assert on that.
    EXPECT_TRUE(base::test::RunUntil([&] { return reply.has_value(); }, base::Seconds(20)));
    return reply;
  }

  // The order of these members matters: the connection factory points to the power factory, which
  // points to the manager. Destruction runs in reverse, so each user goes before what it uses, and
  // the task environment goes last.
  base::test::TaskEnvironment env_;
  ConnectedDelegate delegate_;
  vocari_client::PowerManager power_manager_{nullptr};
  vocari_client::PowerTaskRunnerFactory power_{&power_manager_};
  CurlHttpConnectionFactory factory_{&power_};
  std::unique_ptr<TokenEndpointServer> server_;
};

TEST_F(IdentityClientCurlTest, SendsTheFormAndPassesRepliesUnchanged) {
  const struct {
    int status;
    IdentityError error;
  } cases[] = {{200, IdentityError::NO_ERROR},
               {449, IdentityError::RETRY_WITH_RESPONSE},
               {400, IdentityError::CLIENT_ERROR_RESPONSE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    TokenEndpointReply scripted;
    scripted.status = c.status;
    // The doubled backslash puts a JSON escape of six plain characters into the body. A client
    // that parsed and rewrote the JSON would fail the comparison below.
    scripted.body = "{\"challenge\":\"c-" + std::to_string(c.status) + "\",\"x\":\"\\u00e9\"}";
    server_->AddReply(scripted);
    // The server keeps its requests across the rounds, so the count is relative. Exactly one more
    // request shows that none of these three statuses is retried.
    const size_t before = server_->requests().size();
    std::optional<Reply> reply = RunClient();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error, c.error);
    EXPECT_EQ(reply->body, scripted.body);
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& request = requests.back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/oauth2/v4/token");
    EXPECT_EQ(request.content_type, "application/x-www-form-urlencoded");
    EXPECT_FALSE(request.has_authorization);
    EXPECT_EQ(request.body, kBody);
    // The line above checks the raw bytes; this one checks that they decode back to the original
    // fields.
    EXPECT_EQ(request.form, kForm);
  }
}

TEST_F(IdentityClientCurlTest, ConnectionClosedMidReplyIsRetried) {
  TokenEndpointReply broken;
  broken.status = 200;
  broken.body = "{\"access_token\":\"half-of-it\"}";
  // The status is 200, but the cut connection has to surface as a network error, so the partial
  // body is never handed on as a success.
  broken.close_mid_reply = true;
  server_->AddReply(broken);
  TokenEndpointReply good;
  good.body = "{\"ok\":true}";
  server_->AddReply(good);
  base::test::ScopedLogCapture log;
  std::optional<Reply> reply = RunClient();  // Real back-off of about a second.
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->error, IdentityError::NO_ERROR);
  EXPECT_EQ(reply->body, good.body);
  EXPECT_EQ(server_->requests().size(), 2u);
  EXPECT_TRUE(log.Contains("AccessTokenFetcher: Network error when connection to auth url: "));
  // The partial token must stay out of the log on the failure path as well.
  EXPECT_FALSE(log.Contains("half-of-it"));
}

TEST_F(IdentityClientCurlTest, ServerErrorThenSuccessOnMockTime) {
  TokenEndpointReply busy;
  busy.status = 500;
  busy.body = "busy";
  server_->AddReply(busy);
  TokenEndpointReply good;
  good.body = "{\"access_token\":\"t\"}";
  server_->AddReply(good);
  // The owner's runner is on mock time; the connection's worker is real.
  auto runner = base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  std::optional<Reply> reply;
  // The back-off gets the runner's mock clock, so the delay it computes and the time at which the
  // retry falls due advance together.
  IdentityClient client(&delegate_, runner, &factory_, GetTokenEndpointUrl(), kForm,
                        Store(&reply), "AccessTokenFetcher", runner->GetMockTickClock());
  // The first reply comes in real time; then the back-off is skipped.
  ASSERT_TRUE(DriveMockRunner(
      runner.get(),
      [&] { return server_->requests().size() == 1 && runner->HasPendingTask(); },
      base::TimeDelta(), base::Seconds(20)));
  // Mock time has not moved yet, so no retry can have run; a reply here would mean that the 500
  // had ended the exchange.
  EXPECT_FALSE(reply.has_value());
  // Enough for the first back-off, which is 1000 ms at most because jitter only shortens it.
  runner->FastForwardBy(base::Seconds(1));
  ASSERT_TRUE(DriveMockRunner(runner.get(), [&] { return reply.has_value(); },
                              base::TimeDelta(), base::Seconds(20)));
  EXPECT_EQ(reply->error, IdentityError::NO_ERROR);
  EXPECT_EQ(reply->body, good.body);
  EXPECT_EQ(server_->requests().size(), 2u);
}

TEST_F(IdentityClientCurlTest, UntrustedServerCertificateIsANetworkError) {
  std::string error;
  auto other = vocari_client::net::test::TestCertificateAuthority::Create(
      vocari_client::net::test::TestKeyType::kEcP256, "Other CA", &error);
  ASSERT_TRUE(other) << error;
  // Replaces the root installed by SetUp, so the server's certificate no longer chains to a
  // trusted one.
  CertReader::SetRootCertificatesForTesting(other->certificate_pem());
  TokenEndpointReply ok;
  ok.body = "{}";
  // The server is ready to answer any request, so a client that skipped verification would end in
  // NO_ERROR and fail the test.
  server_->set_default_reply(ok);
  base::test::ScopedLogCapture log;
  auto runner = base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  std::optional<Reply> reply;
  IdentityClient client(&delegate_, runner, &factory_, GetTokenEndpointUrl(), kForm,
                        Store(&reply), "RefreshTokenFetcher", runner->GetMockTickClock());
  // Steps of 500 ms pass the two back-offs, about 1 s and 4 s, in some ten rounds, with only a few
  // milliseconds of real sleep in each.
  ASSERT_TRUE(DriveMockRunner(runner.get(), [&] { return reply.has_value(); },
                              base::Milliseconds(500), base::Seconds(30)));
  EXPECT_EQ(reply->error, IdentityError::NETWORK_UNAVAILABLE);
  EXPECT_EQ(reply->body, "");
  EXPECT_TRUE(server_->requests().empty());  // No request got through the handshake.
  // One line per attempt. The error is logged before ScheduleRetry decides whether to give up, so
  // the last failure counts too.
  EXPECT_EQ(log.CountContaining("RefreshTokenFetcher: Network error when connection to auth url: "),
            3);
}

TEST_F(IdentityClientCurlTest, ReplyBeyondTheBodyCapIsANetworkErrorAndRetried) {
  // Below the connection's own cap, above the one every one-shot request sets.
  TokenEndpointReply oversized;
  // The JSON around the filler adds 17 characters in front and 2 behind, which puts the body 19
  // bytes over the cap.
  oversized.body = "{\"access_token\":\"" + std::string(kDefaultMaxResponseBytes, 'a') + "\"}";
  server_->AddReply(oversized);
  TokenEndpointReply good;
  good.body = "{\"access_token\":\"t\"}";
  server_->AddReply(good);
  base::test::ScopedLogCapture log;
  auto runner = base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  std::optional<Reply> reply;
  IdentityClient client(&delegate_, runner, &factory_, GetTokenEndpointUrl(), kForm,
                        Store(&reply), "AccessTokenFetcher", runner->GetMockTickClock());
  ASSERT_TRUE(DriveMockRunner(runner.get(), [&] { return reply.has_value(); },
                              base::Milliseconds(500), base::Seconds(60)));
  EXPECT_EQ(reply->error, IdentityError::NO_ERROR);
  // Compares inside EXPECT_TRUE so that a mismatch prints a size instead of a body that may be as
  // long as the cap.
  EXPECT_TRUE(reply->body == good.body) << reply->body.size() << " bytes";
  EXPECT_EQ(server_->requests().size(), 2u);
  // The tripped cap must arrive once through OnNetworkError, not as a completed response with a
  // truncated body.
  EXPECT_EQ(log.CountContaining("AccessTokenFetcher: Network error when connection to auth url: "),
            1);
}

}  // namespace
}  // namespace vocari
