// DovecoteRegister over the library's libcurl connections against a raw HTTP/1.1
// server on loopback, over TLS with a test-CA certificate trusted through the seam.
// The registrar runs on a mock-time runner; every wait is bounded.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/test_mock_time_task_runner.h"
#include "internal/net/certificates/cert_reader.h"
#include "internal/net/curl/curl_http_connection.h"
#include "internal/net/testing/raw_http_server.h"
#include "internal/net/testing/test_certificate_authority.h"
#include "internal/tidewire/dovecote/device_registration.pb.h"
#include "internal/tidewire/dovecote/dovecote_register.h"
#include "internal/tidewire/testing/fake_connection_status_checker.h"
#include "shared/auth/testing/device_material.h"
#include "shared/auth/testing/fake_auth_provider.h"
#include "shared/proto/testing/schema_test_util.h"

namespace vocari_client {
namespace {

namespace registration = zephra::dongle::aerolink::api::deviceregistration;
using net::test::RawHttpServer;
using vocari::test::DriveMockRunner;

// Two entries are enough to fill both certificate fields. The client id is not overridden, so the
// body carries the base fake's "client-1".
class ChainAuthProvider : public vocari::test::FakeAuthProvider {
 public:
  std::vector<std::string> GetClientCertificateChain() override { return {"leaf", "root"}; }
};

// Mixes two clocks: the back-off and posted tasks follow the mock runner, while the sockets, TLS
// and the stall bound take real time. Waits therefore go through DriveMockRunner with a condition
// and a limit instead of a plain RunUntilIdle.
class DovecoteRegisterTlsTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ca_ = net::test::TestCertificateAuthority::Create(net::test::TestKeyType::kEcP256,
                                                      "Registration CA", &error);
    ASSERT_TRUE(ca_) << error;
    ASSERT_TRUE(ca_->IssueServerCertificate({"127.0.0.1"}, net::test::TestKeyType::kEcP256,
                                            &cert_, &error))
        << error;
    net::CertReader::SetRootCertificatesForTesting(ca_->certificate_pem());
  }
  void TearDown() override {
    // Drops what is still queued (relays of closed connections among it).
    runner_->ClearPendingTasks();
    // The test roots are set through a static call and outlast the fixture object, so they are
    // cleared here before another test can inherit them.
    net::CertReader::ClearRootCertificatesForTesting();
  }

  std::unique_ptr<DovecoteRegister> Make(const std::string& url) {
    return std::make_unique<DovecoteRegister>(
        nullptr, &factory_, &auth_, "0123456789abcdef0123456789abcdef", "Model One", "orvane",
        "iid-1", url, &checker_, base::BindOnce([](int* n) { ++*n; }, &done_),
        base::BindOnce([](int* n) { ++*n; }, &first_attempts_), runner_->GetMockTickClock());
  }

  std::unique_ptr<net::test::TestCertificateAuthority> ca_;
  net::test::TestCertificate cert_;
  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_ =
      base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  base::TestMockTimeTaskRunner::ScopedContext context_{runner_};
  base::test::ScopedLogCapture log_{false};
  // A short stall bound, so that a service that never answers ends the attempt soon.
  static net::CurlTransferSettings ShortStall() {
    net::CurlTransferSettings settings;
    settings.stall_timeout = base::Seconds(1);
    return settings;
  }
  // Uses the one-second stall bound from ShortStall, which must be a static function because it
  // runs while the fixture's members are still being initialised.
  net::CurlHttpConnectionFactory factory_{nullptr, ShortStall()};
  test::FakeConnectionStatusChecker checker_;
  ChainAuthProvider auth_;
  int done_ = 0;
  int first_attempts_ = 0;
};

TEST_F(DovecoteRegisterTlsTest, PostsTheRecordAndRetriesUntilAccepted) {
  // Counts the requests answered, so that the handler refuses the first and accepts each later
  // one.
  int answered = 0;
  std::string error;
  auto server = RawHttpServer::StartTls(
      cert_.certificate_path, cert_.key_path,
      [&answered](const RawHttpServer::Request&, const RawHttpServer::Writer& write) {
        // The first answer refuses, the second accepts.
        write(answered++ == 0
                  ? "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n"
                    "Connection: close\r\n\r\nbusy"
                  : "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      },
      &error);
  ASSERT_TRUE(server) << error;
  const std::string url = server->Url("/glint/aerolink/deviceregistration/register");
  auto registrar = Make(url);
  // No mock time is added here, so the queued retry cannot come due and the checks below see the
  // state between the two attempts. The later call steps by five seconds to get through the wait
  // of up to 60 s.
  ASSERT_TRUE(DriveMockRunner(runner_.get(), [&] { return first_attempts_ == 1; },
                              base::TimeDelta(), base::Seconds(30)));
  EXPECT_EQ(done_, 0);
  EXPECT_EQ(
      log_.CountContaining("Error connection to DOVECOTE server.  Status: 503 Response: busy"), 1);
  ASSERT_TRUE(DriveMockRunner(runner_.get(), [&] { return done_ == 1; }, base::Seconds(5),
                              base::Seconds(30)));
  // The accepted second attempt must not run the first-attempt callback again.
  EXPECT_EQ(first_attempts_, 1);

  // A connection's record is opened before its request arrives: keep whole ones.
  std::vector<RawHttpServer::Request> requests;
  for (const RawHttpServer::Request& request : server->requests()) {
    if (request.complete) requests.push_back(request);
  }
  ASSERT_EQ(requests.size(), 2u);
  for (const RawHttpServer::Request& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/glint/aerolink/deviceregistration/register");
    EXPECT_EQ(RawHttpServer::HeaderValue(request.head, "content-type"), "application/x-protobuf");
    // The registrar sets no authorization header; the client id and certificates travel in the
    // body.
    EXPECT_EQ(RawHttpServer::HeaderValue(request.head, "authorization"), "");
    registration::RegisterRequest body;
    ASSERT_TRUE(body.ParseFromString(request.body));
    EXPECT_TRUE(body.has_device_id() && body.has_authentication_info() &&
                body.has_device_info() && body.has_tidewire_channels());
    // Parsing with the generated class would still pass if a field number changed, as both ends
    // would change together. The raw decoding shows the numbers on the wire and so pins them.
    const vocari::schema_testing::DecodeRawResult raw =
        vocari::schema_testing::DecodeRaw(request.body);
    ASSERT_TRUE(raw.ok) << raw.error;
    // In message 2, field 2 holds the first certificate and field 5 the remaining ones, here the
    // single entry "root", so no semicolon appears.
    EXPECT_EQ(raw.text,
              "1 {\n  1: \"0123456789abcdef0123456789abcdef\"\n  2: \"client-1\"\n}\n"
              "2 {\n  2: \"leaf\"\n  5: \"root\"\n}\n"
              "3 {\n  1: \"Model One\"\n  2: \"orvane\"\n}\n"
              "4 {\n  1: \"iid-1\"\n}\n");
  }
}

TEST_F(DovecoteRegisterTlsTest, RefusedConnectionIsANetworkErrorAndRetried) {
  std::string url;
  {
    // A port that was just free and is closed again.
    auto server = RawHttpServer::StartTls(
        cert_.certificate_path, cert_.key_path,
        [](const RawHttpServer::Request&, const RawHttpServer::Writer&) {}, nullptr);
    ASSERT_TRUE(server);
    // Only the address is kept. The server is destroyed at the end of this block, so the registrar
    // connects to a port on which it no longer listens.
    url = server->Url("/glint/aerolink/deviceregistration/register");
  }
  auto registrar = Make(url);
  ASSERT_TRUE(DriveMockRunner(runner_.get(), [&] { return first_attempts_ == 1; },
                              base::TimeDelta(), base::Seconds(30)));
  // Stops before the error code, so the test does not depend on which code the refusal yields.
  EXPECT_EQ(log_.CountContaining("Network error when connecting to dovecote url (" + url + ") : "),
            1);
  EXPECT_EQ(done_, 0);
  // The failure to connect counts as the first error of the back-off, giving 60 s less up to 10 %.
  const base::TimeDelta wait = runner_->NextPendingTaskDelay();
  EXPECT_GE(wait, base::Seconds(54));
  EXPECT_LE(wait, base::Seconds(60));
}

// A service that accepts the request and never answers: the stall bound ends the
// attempt as a network error, and the back-off retry registers the device.
TEST_F(DovecoteRegisterTlsTest, UnansweredRequestEndsInErrorAndTheRetryRegisters) {
  // Declared before the server, so it outlives the handler that waits on it.
  base::WaitableEvent release;
  int requests = 0;
  std::string error;
  auto server = RawHttpServer::StartTls(
      cert_.certificate_path, cert_.key_path,
      [&](const RawHttpServer::Request&, const RawHttpServer::Writer& write) {
        if (requests++ == 0) {
          // Holds the first request open without writing anything. The 20 s exceed the 15 s limit
          // of the wait below, so the attempt has to be ended by the client's one-second stall
          // bound and not by the handler returning.
          release.TimedWait(base::Seconds(20));
          return;
        }
        write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      },
      &error);
  ASSERT_TRUE(server) << error;
  auto registrar = Make(server->Url("/glint/aerolink/deviceregistration/register"));
  ASSERT_TRUE(DriveMockRunner(runner_.get(), [&] { return first_attempts_ == 1; },
                              base::TimeDelta(), base::Seconds(15)));
  // 28 is libcurl's CURLE_OPERATION_TIMEDOUT, logged as the error code that OnNetworkError
  // received.
  EXPECT_EQ(log_.CountContaining(") : 28"), 1);  // Timed out.
  EXPECT_EQ(done_, 0);
  // Lets the held handler return now instead of after its full 20 s, before the retry makes its
  // own request.
  release.Signal();
  // Steps mock time past the back-off; the second request gets 200 at once, which shows that a
  // stalled attempt leaves the registrar able to finish.
  ASSERT_TRUE(DriveMockRunner(runner_.get(), [&] { return done_ == 1; }, base::Seconds(5),
                              base::Seconds(30)));
}

}  // namespace
}  // namespace vocari_client
