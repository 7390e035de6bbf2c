// The home-device registration handler with real components: the real auth manager
// (reference file, auth and system providers in a temporary directory, test-made
// P-256 device material, the token endpoint's stand-in playing its grants), libcurl
// over TLS, and a raw HTTP/1.1 server on loopback standing in for the registration
// service and the callback target. Pushes come through a recording dispatcher.
// Every wait is bounded.
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "contrib/platform/auth/auth_test_support.h"
#include "internal/net/certificates/cert_reader.h"
#include "internal/net/curl/curl_http_connection.h"
#include "internal/net/testing/raw_http_server.h"
#include "internal/net/testing/test_certificate_authority.h"
#include "internal/tidewire/dovecote/device_message.pb.h"
#include "internal/tidewire/dovecote/device_registration.pb.h"
#include "internal/tidewire/dovecote/user_credentials.pb.h"
#include "internal/tidewire/testing/fake_connection_status_checker.h"
#include "internal/tidewire/testing/push_stand_ins.h"
#include "internal/vocari/controller/testing/test_libvocari_runtime.h"
#include "internal/vocari/controller/tidewire/dovecote_tidewire_handler.h"
#include "internal/vocari/controller/tidewire/testing/dovecote_test_support.h"
#include "internal/vocari/controller/tidewire/testing/handler_test_support.h"

namespace vocari_client {
namespace {

namespace device = home::dovecote::proto::device;
namespace registration = zephra::dongle::aerolink::api::deviceregistration;
using net::test::RawHttpServer;

constexpr char kClientId[] = "client-it";
constexpr char kDevice[] = "0123456789abcdef0123456789abcdef";
constexpr char kPrefix[] = "type.dovecote.test";
// The tests append "unlinkuser" or "unregister" and compare the whole request target, so a change
// to the handler's path shows up here.
constexpr char kBasePath[] = "/glint/aerolink/deviceregistration/";

// Used both to label the sign-in push and to check request_type_url in the reply, which must echo
// the pushed type unchanged.
std::string AddType() {
  return std::string(kPrefix) + "/home.dovecote.proto.device.AddOrReplaceUserCredentials";
}

// Builds the raw bytes of a sign-in push. An empty callback_url or a null routing leaves that
// field unset rather than set to an empty string. The message id is derived from the user, so user
// 42 gives "message-42" and a reply can be matched to its push.
std::string SignIn(uint64_t user_id, const std::string& code, const std::string& callback_url,
                   const std::string* routing) {
  device::AddOrReplaceUserCredentials credentials;
  credentials.set_user_id(user_id);
  credentials.set_auth_code(code);
  credentials.set_other_id(5);
  device::TidewireMessage message;
  message.set_type_url(AddType());
  // The credentials travel as serialized bytes inside the envelope, so the handler has two parses
  // to do: the envelope first, then the payload its type URL names.
  message.set_message(credentials.SerializeAsString());
  message.set_message_id("message-" + std::to_string(user_id));
  if (!callback_url.empty()) message.set_callback_url(callback_url);
  if (routing) message.set_routing_destination(*routing);
  return message.SerializeAsString();
}

// Carries no callback URL and no message id, so a sign-out gives the handler no address to reply
// to.
std::string SignOut(uint64_t user_id) {
  device::RemoveUserCredentials credentials;
  credentials.set_user_id(user_id);
  device::TidewireMessage message;
  message.set_type_url(std::string(kPrefix) + "/home.dovecote.proto.device.RemoveUserCredentials");
  message.set_message(credentials.SerializeAsString());
  return message.SerializeAsString();
}

class DovecoteHandlerCurlTest : public testing::Test {
 protected:
  // The order matters: the certificates must exist before the server starts, the server must have
  // its port before the service host is set, and the platform must exist before the accounts that
  // use it. Each step that can fail asserts, so a later step doesn't run on a null pointer.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    std::string error;
    tokens_ = test::TokenStandIn::Start(kClientId, &error);
    ASSERT_TRUE(tokens_) << error;
    ca_ = net::test::TestCertificateAuthority::Create(net::test::TestKeyType::kEcP256,
                                                      "Dovecote CA", &error);
    ASSERT_TRUE(ca_) << error;
    ASSERT_TRUE(ca_->IssueServerCertificate({"127.0.0.1"}, net::test::TestKeyType::kEcP256,
                                            &cert_, &error))
        << error;
    net::CertReader::SetRootCertificatesForTesting(ca_->certificate_pem() + "\n" +
                                                   tokens_->ca_certificate_pem());
    // Unlinks with the token "tok-fail" and everything under "/fail" get 500.
    server_ = RawHttpServer::StartTls(
        cert_.certificate_path, cert_.key_path,
        [](const RawHttpServer::Request& request, const RawHttpServer::Writer& write) {
          // rfind with position 0 is a prefix test: "/fail/x" matches, while "/callback/fail" does
          // not. The header is compared as a whole value, including the lower-case scheme.
          const bool fail = request.target.rfind("/fail", 0) == 0 ||
                            RawHttpServer::HeaderValue(request.head, "authorization") ==
                                "bearer tok-fail";
          // The body "oops" is four bytes, matching its Content-Length, and it comes back in the
          // handler's error log, where a test looks for it. Closing after each answer means that
          // each request opens a connection of its own.
          write(fail ? "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n"
                       "Connection: close\r\n\r\noops"
                     : "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        },
        &error);
    ASSERT_TRUE(server_) << error;
    // The host includes the port, which is known only once the server is running.
    UseServiceHost("127.0.0.1:" + std::to_string(server_->port()));

    platform_ = std::make_unique<test::FilesAndNetworkPlatform>(dir_.path());
    accounts_ = std::make_unique<test::Accounts>(*tokens_, kClientId, platform_.get(), &curl_,
                                                 dir_.path());
    // The accounts need the platform when they are built and the platform needs their auth
    // provider, so this half of the cycle is closed afterwards. A handler must not be made before
    // this point.
    platform_->set_auth_provider(&accounts_->auth_provider);
    runtime_.SetConnectionStatusChecker(&checker_);
    config_.libvocari_id = kDevice;
    config_.device_info.device_model = "Model One";
    config_.device_info.manufacturer = "orvane";
    config_.backend_type = ReleaseType::PRODUCTION;
  }

  // The handler goes first because it holds a pointer to the auth manager inside the accounts.
  // Tasks left behind by either one then run while the server and the task environment still
  // exist. The test roots are set through static calls, so they are cleared here to keep them out
  // of later tests.
  void TearDown() override {
    handler_.reset();
    accounts_.reset();
    env_.RunUntilIdle();
    server_.reset();
    net::CertReader::ClearRootCertificatesForTesting();
  }

  // May be called again in the middle of a test to point a live handler at another host, which
  // works because the handler looks the host up when it sends.
  void UseServiceHost(const std::string& host) {
    DovecoteServiceSettings settings;
    settings.first_production_host = host;
    settings.type_url_prefix = kPrefix;
    // Plain assignment would construct the new scoped settings before destroying the old ones.
    // Resetting first keeps the two from overlapping.
    settings_.reset();
    settings_ = std::make_unique<ScopedDovecoteServiceSettings>(settings);
  }

  // Passing false gives the handler a null auth manager, a case it has to cope with. The last
  // argument is a null closure, since these tests don't watch the first registration attempt.
  void MakeHandler(bool with_auth_manager = true) {
    handler_ = std::make_unique<DovecoteTidewireHandler>(
        platform_.get(), &runtime_, config_,
        with_auth_manager ? &accounts_->auth_manager : nullptr, &curl_, &dispatcher_,
        base::OnceClosure());
  }

  // Hands the push straight to the handler on the test thread, so the recording dispatcher takes
  // no part in delivery.
  void Push(const std::string& raw_data) {
    handler_->OnMessageReceived(DovecoteTidewireHandler::kAppId, "749708704966", {}, raw_data);
  }

  bool RunUntil(const std::function<bool()>& condition) { return test::RunUntil(env_, condition); }

  // Whole requests the server took, in order.
  std::vector<RawHttpServer::Request> Requests() const {
    std::vector<RawHttpServer::Request> whole;
    for (const RawHttpServer::Request& request : server_->requests()) {
      // Entries that are still incomplete are skipped, so a count of one means one request whose
      // body can be parsed.
      if (request.complete) whole.push_back(request);
    }
    return whole;
  }

  // Looks at what the auth manager has told its delegate. Users are compared as decimal text, and
  // because that news arrives on a task, a positive answer usually has to be waited for.
  bool SignedIn(const std::string& user) const {
    for (const std::string& id : accounts_->delegate.users()) {
      if (id == user) return true;
    }
    return false;
  }

  // No auth code or token the stand-in issued shows in the log.
  void ExpectNoSecretsLogged() {
    // The sign-in codes in these tests share this text, as in "4/MARKER-CODE-42", so one substring
    // covers them without listing each code.
    EXPECT_EQ(log_.CountContaining("MARKER-CODE"), 0);
    EXPECT_EQ(log_.CountContaining("MARKER-REFUSED"), 0);
    for (const std::string& secret : tokens_->server()->issued_secrets()) {
      EXPECT_EQ(log_.CountContaining(secret), 0) << secret;
    }
  }

  // Members are destroyed in reverse order, so the task environment, declared first, outlives
  // everything that may still post to it.
  base::test::TaskEnvironment env_;
  base::test::ScopedLogCapture log_{false};
  vocari::test::TempDir dir_;
  std::unique_ptr<test::TokenStandIn> tokens_;
  std::unique_ptr<net::test::TestCertificateAuthority> ca_;
  net::test::TestCertificate cert_;
  std::unique_ptr<RawHttpServer> server_;
  std::unique_ptr<ScopedDovecoteServiceSettings> settings_;
  net::CurlHttpConnectionFactory curl_{nullptr};
  std::unique_ptr<test::FilesAndNetworkPlatform> platform_;
  std::unique_ptr<test::Accounts> accounts_;
  test::FakeConnectionStatusChecker checker_;
  test::TestLibvocariRuntime runtime_;
  test::RecordingDispatcher dispatcher_;
  InternalConfig config_;
  // Declared last so that it is destroyed first: it was given pointers to the platform, runtime,
  // connection factory and dispatcher above.
  std::unique_ptr<DovecoteTidewireHandler> handler_;
};

TEST_F(DovecoteHandlerCurlTest, SignInIsAnsweredAtTheCallbackUrl) {
  const std::string route = "route-7";
  // The largest id is 2^64 - 1. Had it passed through a signed type on the way to text it would
  // read "-1", so the expected string proves the full unsigned range survives. A null routing
  // means that no routing header may be sent.
  const struct {
    const char* what;
    uint64_t user_id;
    const char* user_text;
    const std::string* routing;
  } kCases[] = {
      {"largest user id, routed", UINT64_MAX, "18446744073709551615", &route},
      {"small user id, no routing", 42, "42", nullptr},
  };
  MakeHandler();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // The server keeps its requests across cases, so the old count is also the index of the one
    // request this case adds.
    const size_t before = Requests().size();
    const std::string callback = server_->Url("/callback/" + std::to_string(c.user_id));
    Push(SignIn(c.user_id, "4/MARKER-CODE-" + std::to_string(c.user_id), callback, c.routing));
    // Both conditions are needed: the log line shows that the handler saw its post answered, and
    // the count shows that the server took exactly one new request.
    ASSERT_TRUE(RunUntil([&] {
      return log_.Contains("Successful post to server after after auth token was received.") &&
             Requests().size() == before + 1;
    }));
    // Without this, the next case's wait could be met by the line this case logged.
    log_.Clear();
    // The auth manager tells its delegate on a task of its own.
    EXPECT_TRUE(RunUntil([&] { return SignedIn(c.user_text); }));
    // Requests() returns a temporary vector, so the element is copied out before the vector goes
    // away.
    const RawHttpServer::Request request = Requests()[before];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/callback/" + std::to_string(c.user_id));
    EXPECT_EQ(RawHttpServer::HeaderValue(request.head, "content-type"), "application/x-protobuf");
    EXPECT_EQ(RawHttpServer::HeaderValue(request.head, "authorization"), "");
    EXPECT_EQ(RawHttpServer::HeaderValue(request.head, "x-marlpit-routing-destination"),
              c.routing ? *c.routing : "");
    // The value check above expects "" when there is no routing, which an empty header would also
    // satisfy. Searching the raw head tells a missing header from an empty one and checks the
    // spelling sent.
    EXPECT_EQ(request.head.find("X-Marlpit-Routing-Destination") != std::string::npos,
              c.routing != nullptr);

    device::TidewireMessageReply reply;
    ASSERT_TRUE(reply.ParseFromString(request.body));
    EXPECT_EQ(reply.message_id(), "message-" + std::to_string(c.user_id));
    EXPECT_EQ(reply.request_type_url(), AddType());
    EXPECT_EQ(reply.type_url(),
              std::string(kPrefix) + "/home.dovecote.proto.device.AddOrReplaceUserCredentialsReply");
    EXPECT_FALSE(reply.has_status());
    EXPECT_EQ(reply.device_id(), kDevice);
    EXPECT_EQ(reply.device_model(), "Model One");
    EXPECT_EQ(reply.client_id(), kClientId);
    device::AddOrReplaceUserCredentialsReply result;
    // The outcome sits in a second message packed inside the reply, mirroring the way the push was
    // wrapped.
    ASSERT_TRUE(result.ParseFromString(reply.message()));
    EXPECT_EQ(result.result(), device::AddOrReplaceUserCredentialsReply::CREDENTIALS_RESULT_SUCCESS);
  }
  ExpectNoSecretsLogged();
}

// A refused code must still produce a reply. The "Successful post" line speaks only of delivery to
// the callback URL, while the failure itself is in the payload.
TEST_F(DovecoteHandlerCurlTest, RefusedCodeIsAnsweredWithFailure) {
  MakeHandler();
  Push(SignIn(9, test::kRefusedAuthCode, server_->Url("/callback/9"), nullptr));
  ASSERT_TRUE(RunUntil([&] {
    return log_.Contains("Successful post to server after after auth token was received.");
  }));
  EXPECT_EQ(log_.CountContaining(
                "Error exchanging the auth code for a refresh token: BAD_AUTH_CODE"),
            1);
  ASSERT_EQ(Requests().size(), 1u);
  device::TidewireMessageReply reply;
  ASSERT_TRUE(reply.ParseFromString(Requests()[0].body));
  device::AddOrReplaceUserCredentialsReply result;
  ASSERT_TRUE(result.ParseFromString(reply.message()));
  EXPECT_EQ(result.result(), device::AddOrReplaceUserCredentialsReply::CREDENTIALS_RESULT_FAILURE);
  EXPECT_FALSE(SignedIn("9"));
  ExpectNoSecretsLogged();
}

// A missing callback URL costs only the reply: the code is still exchanged and the user is still
// signed in.
TEST_F(DovecoteHandlerCurlTest, SignInWithoutCallbackUrlSendsNoReply) {
  MakeHandler();
  Push(SignIn(11, "4/MARKER-CODE-11", "", nullptr));
  ASSERT_TRUE(RunUntil([&] {
    return log_.Contains("Expected to receive a callback url in the TidewireMessage proto.");
  }));
  EXPECT_TRUE(RunUntil([&] { return SignedIn("11"); }));
  // Checked after the sign-in has completed, so a reply posted before then would have had its
  // chance to appear.
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(log_.CountContaining("Sending Response to the Dovecote server"), 0);

  // Signing out takes the user away again.
  Push(SignOut(11));
  ASSERT_TRUE(RunUntil([&] { return !SignedIn("11"); }));
  EXPECT_TRUE(Requests().empty());
  ExpectNoSecretsLogged();
}

// With a null auth manager the handler still answers the callback, with a failure result, so the
// service is not left waiting.
TEST_F(DovecoteHandlerCurlTest, WithoutAuthManagerNobodyIsSignedInAndTheServiceHearsFailure) {
  MakeHandler(/*with_auth_manager=*/false);
  Push(SignIn(12, "4/MARKER-CODE-12", server_->Url("/callback/12"), nullptr));
  ASSERT_TRUE(RunUntil([&] {
    return log_.Contains("Successful post to server after after auth token was received.");
  }));
  EXPECT_EQ(log_.CountContaining("No auth manager: credentials for app_id: "
                                 "com.orvane.vocari.cloud sign nobody in."),
            1);
  ASSERT_EQ(Requests().size(), 1u);
  device::TidewireMessageReply reply;
  ASSERT_TRUE(reply.ParseFromString(Requests()[0].body));
  device::AddOrReplaceUserCredentialsReply result;
  ASSERT_TRUE(result.ParseFromString(reply.message()));
  EXPECT_EQ(result.result(), device::AddOrReplaceUserCredentialsReply::CREDENTIALS_RESULT_FAILURE);

  Push(SignOut(12));
  // No request is expected from this sign-out, so the loop is drained instead, giving any task the
  // push may have posted a chance to run before the checks.
  env_.RunUntilIdle();
  EXPECT_EQ(log_.CountContaining("No auth manager: credentials for app_id: "
                                 "com.orvane.vocari.cloud sign nobody out."),
            1);
  // The code was never offered to the token endpoint, so the failure was decided without any
  // exchange.
  EXPECT_TRUE(tokens_->server()->requests().empty());
  EXPECT_FALSE(SignedIn("12"));
}

// Expects one unlink per user plus one unregister: two users make three requests, and no users
// still make one. The completion must run once, after all of them.
TEST_F(DovecoteHandlerCurlTest, UnlinksEveryUserAndUnregisters) {
  const struct {
    const char* what;
    std::vector<vocari::AuthToken> users;
    bool factory_reset;
    const char* log_line;
  } kCases[] = {
      {"two users, factory reset", {{"1", "tok-a"}, {"2", "tok-b"}}, true,
       "Unregistering with Dovecote due to FDR."},
      {"two users, other reason", {{"1", "tok-a"}, {"2", "tok-b"}}, false,
       "Unregistering with Dovecote for unknown reason."},
      {"no users", {}, true, "Unregistering with Dovecote due to FDR."},
  };
  MakeHandler();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    log_.Clear();
    const size_t before = Requests().size();
    int done = 0;
    // Starts at -1, which no count can equal, so a completion that never ran can't pass for one
    // that saw zero successes.
    int successes_at_done = -1;
    const std::thread::id test_thread = std::this_thread::get_id();
    handler_->UnlinkUsersAndUnregister(
        c.users, c.factory_reset, base::BindOnce([&] {
          // The successes are counted inside the completion, not after the wait, which proves that
          // the answers were handled before it ran. For two users that is 2 + 1 = 3.
          ++done;
          EXPECT_EQ(std::this_thread::get_id(), test_thread);
          successes_at_done = log_.CountContaining("Unlinking user successful.") +
                              log_.CountContaining("Unregister with Dovecote successful.");
        }));
    // Checked before any task has run, so the reason must be logged within the call itself.
    EXPECT_EQ(log_.CountContaining(c.log_line), 1);
    ASSERT_TRUE(RunUntil([&] { return done == 1; }));
    // The wait ends at the first completion. Draining the loop afterwards would let a second one
    // run and be caught by the next check.
    env_.RunUntilIdle();
    EXPECT_EQ(done, 1);
    EXPECT_EQ(successes_at_done, static_cast<int>(c.users.size()) + 1);

    const std::vector<RawHttpServer::Request> all = Requests();
    ASSERT_EQ(all.size(), before + c.users.size() + 1);
    std::vector<std::string> bearers;
    int unregisters = 0;
    for (size_t i = before; i < all.size(); ++i) {
      const RawHttpServer::Request& request = all[i];
      EXPECT_EQ(request.method, "POST");
      EXPECT_EQ(RawHttpServer::HeaderValue(request.head, "content-type"),
                "application/x-protobuf");
      // Requests may arrive in any order, so each is sorted by its target, and a target that is
      // neither of the two fails the test.
      if (request.target == std::string(kBasePath) + "unlinkuser") {
        bearers.push_back(RawHttpServer::HeaderValue(request.head, "authorization"));
        registration::UnlinkUserRequest unlink;
        ASSERT_TRUE(unlink.ParseFromString(request.body));
        EXPECT_EQ(unlink.device_id().id(), kDevice);
        EXPECT_EQ(unlink.device_id().client_id(), kClientId);
      } else {
        ASSERT_EQ(request.target, std::string(kBasePath) + "unregister");
        ++unregisters;
        EXPECT_EQ(RawHttpServer::HeaderValue(request.head, "authorization"), "");
        registration::UnregisterRequest unregister;
        ASSERT_TRUE(unregister.ParseFromString(request.body));
        EXPECT_EQ(unregister.device_id().id(), kDevice);
        EXPECT_EQ(unregister.device_id().client_id(), kClientId);
        // An unset field reads back as its default value, so presence is checked separately from
        // the value.
        EXPECT_TRUE(unregister.has_reason());
        EXPECT_EQ(unregister.reason(), c.factory_reset ? registration::REASON_FACTORY_RESET
                                                       : registration::REASON_UNKNOWN);
      }
    }
    EXPECT_EQ(unregisters, 1);
    // Sorting removes the arrival order. The expected list is built in table order and isn't
    // sorted, so a new case must list its tokens in ascending order.
    std::sort(bearers.begin(), bearers.end());
    std::vector<std::string> expected;
    for (const vocari::AuthToken& user : c.users) expected.push_back("bearer " + user.token);
    EXPECT_EQ(bearers, expected);
  }
  EXPECT_EQ(log_.CountContaining("tok-"), 0);
}

TEST_F(DovecoteHandlerCurlTest, CompletionRunsOnceAlsoWhenRequestsFail) {
  MakeHandler();
  int done = 0;
  handler_->UnlinkUsersAndUnregister({{"1", "tok-fail"}, {"2", "tok-b"}}, true,
                                     base::BindOnce([](int* n) { ++*n; }, &done));
  ASSERT_TRUE(RunUntil([&] { return done == 1; }));
  // The two numbers separate the failure kinds: the transfer itself worked, hence error code 0,
  // and the server answered 500. The other user's unlink and the unregister must go on regardless.
  EXPECT_EQ(log_.CountContaining("Error in the HTTP request to unlink user. Error code=0, "
                                 "HTTP status=500, Response=oops"),
            1);
  EXPECT_EQ(log_.CountContaining("Unlinking user successful."), 1);
  EXPECT_EQ(log_.CountContaining("Unregister with Dovecote successful."), 1);

  // A service nobody listens at: every request fails to connect.
  std::string closed_host;
  {
    std::string error;
    // Started only to obtain a port. The server is destroyed at the end of this block, leaving an
    // address that refuses connections.
    auto gone = RawHttpServer::StartTls(
        cert_.certificate_path, cert_.key_path,
        [](const RawHttpServer::Request&, const RawHttpServer::Writer&) {}, &error);
    ASSERT_TRUE(gone) << error;
    closed_host = "127.0.0.1:" + std::to_string(gone->port());
  }
  // The handler made at the start of the test is kept, so this also relies on it reading the host
  // for each request.
  UseServiceHost(closed_host);
  log_.Clear();
  done = 0;
  handler_->UnlinkUsersAndUnregister({{"1", "tok-a"}, {"2", "tok-b"}}, false,
                                     base::BindOnce([](int* n) { ++*n; }, &done));
  ASSERT_TRUE(RunUntil([&] { return done == 1; }));
  env_.RunUntilIdle();
  EXPECT_EQ(done, 1);
  EXPECT_EQ(log_.CountContaining("Error in the HTTP request to unlink user. Error code="), 2);
  EXPECT_EQ(log_.CountContaining("Error in the HTTP request to unregister with Dovecote. "
                                 "Error code="),
            1);
  // Two unlinks and one unregister fail before any HTTP answer exists, so all three report -1 as
  // their status.
  EXPECT_EQ(log_.CountContaining("HTTP status=-1"), 3);
}

}  // namespace
}  // namespace vocari_client
