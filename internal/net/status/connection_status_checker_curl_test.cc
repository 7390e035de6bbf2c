// ConnectionStatusCheckerImpl on its own thread with the libcurl factory, against
// real local peers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/logging.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/scoped_log_capture.h"
#include "base/threading/thread.h"
#include "internal/net/certificates/cert_reader.h"
#include "internal/net/curl/curl_http_connection.h"
#include "internal/net/status/connection_status_checker_impl.h"
#include "internal/net/testing/nginx_server.h"
#include "internal/net/testing/test_certificate_authority.h"
#include "shared/utils/power/power_manager.h"

namespace vocari_client {
namespace net {
namespace {

// A platform that cannot tell whether it is online, which leaves the decision to the HTTP check.
class UnknownPlatform : public vocari::NetworkProvider {
 public:
  vocari::MdnsResponder* GetMdnsResponder() override { return nullptr; }
  vocari::ConnectivityState GetConnectivityState() override {
    return vocari::ConnectivityState::UNKNOWN;
  }
};

class SignallingObserver : public ConnectionStatusChecker::Observer {
 public:
  void OnConnectionStatusChanged(ConnectionStatus, ConnectionStatus new_status) override {
    // Reacts to CONNECTED alone, so an earlier change from UNKNOWN to DISCONNECTED_FROM_INTERNET
    // does not end the wait.
    if (new_status == ConnectionStatus::CONNECTED) connected.Signal();
  }
  base::WaitableEvent connected;
};

// Polls |condition| every 20 ms for up to |limit|: these tests wait on real peers.
template <typename Condition>
bool WaitUntil(Condition condition, base::TimeDelta limit) {
  const base::TimeTicks end = base::TimeTicks::Now() + limit;
  while (base::TimeTicks::Now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Looks once more after the deadline, for a condition that became true during the last sleep.
  return condition();
}

TEST(ConnectionStatusCheckerCurlTest, HeadTo204OverTlsMeansUp) {
  std::string error;
  auto authority =
      test::TestCertificateAuthority::Create(test::TestKeyType::kEcP256, "Check CA", &error);
  ASSERT_TRUE(authority) << error;
  test::TestCertificate certificate;
  // The name must match the host in the checker's address below, or certificate verification
  // fails.
  ASSERT_TRUE(authority->IssueServerCertificate({"localhost"}, test::TestKeyType::kEcP256,
                                                &certificate, &error))
      << error;
  test::NginxServer::Options options;
  options.certificate_path = certificate.certificate_path;
  options.key_path = certificate.key_path;
  // Answers the exact path that CheckUrlForHost builds, with the empty 204 reply.
  options.server_directives = "    location = /generate_204 { return 204; }\n";
  auto nginx = test::NginxServer::Start(options, &error);
  ASSERT_TRUE(nginx) << error;
  // Installed before the checker exists, so that its first connection already accepts the test
  // authority's certificate.
  CertReader::SetRootCertificatesForTesting(authority->certificate_pem());

  base::test::ScopedLogCapture log;
  vocari_client::PowerManager power_manager(nullptr);
  vocari_client::PowerTaskRunnerFactory power(&power_manager);
  CurlHttpConnectionFactory factory(&power);
  UnknownPlatform platform;
  base::Thread observer_thread("Observer");
  ASSERT_TRUE(observer_thread.Start());
  SignallingObserver observer;
  {
    // The inner scope destroys the checker, and joins its thread, before the observer's thread
    // stops and before the borrowed factory and platform go away.
    ConnectionStatusCheckerImpl checker(nullptr, &platform, &factory,
                                        "localhost:" + std::to_string(nginx->http2_port()));
    base::WaitableEvent added;
    // The observer is added from a thread with a task runner, because notifications go to the
    // adding thread's runner and AddObserver ignores a thread that has none.
    observer_thread.task_runner()->PostTask(
        FROM_HERE, base::BindOnce(
                       [](ConnectionStatusChecker* c, SignallingObserver* o,
                          base::WaitableEvent* e) {
                         c->AddObserver(o);
                         e->Signal();
                       },
                       &checker, &observer, &added));
    added.Wait();
    EXPECT_TRUE(observer.connected.TimedWait(base::Seconds(20)));
    EXPECT_TRUE(log.Contains("Global connection is: Up"));
    EXPECT_EQ(checker.GetConnectionStatus(), ConnectionStatus::CONNECTED);
    checker.RemoveObserver(&observer);
  }
  // Joins the thread, so no notification can still be running when observer is destroyed.
  observer_thread.Stop();
  // The test root is shared by the whole process and must not carry over into other tests.
  CertReader::ClearRootCertificatesForTesting();
}

TEST(ConnectionStatusCheckerCurlTest, SilentListenerTimesOutAndCloseIsPrompt) {
  // Accepts at the TCP level (backlog) and never answers the TLS handshake.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address = {};
  // The port stays 0 for the system to choose; getsockname below reads the chosen one back for the
  // checker's address.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);

  base::SetVlogLevel(2);
  base::test::ScopedLogCapture log;
  vocari_client::PowerManager power_manager(nullptr);
  vocari_client::PowerTaskRunnerFactory power(&power_manager);
  CurlHttpConnectionFactory factory(&power);
  UnknownPlatform platform;
  // Held by pointer so that its destruction can be timed by itself further down.
  auto checker = std::make_unique<ConnectionStatusCheckerImpl>(
      nullptr, &platform, &factory, "127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  const base::TimeTicks start = base::TimeTicks::Now();
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("Connection error: Connection timed out."); },
                        base::Seconds(15)));
  const base::TimeDelta waited = base::TimeTicks::Now() - start;
  // The clock was read after the constructor returned, when the checker's thread may already be at
  // work, so the lower bound sits slightly under 3 s.
  EXPECT_GE(waited, base::Milliseconds(2900));
  EXPECT_LT(waited, base::Seconds(8));
  // Holds whether or not the first 3 s platform reading has happened: while the status is UNKNOWN,
  // GetConnectionStatus asks the poller, which has no connection.
  EXPECT_EQ(checker->GetConnectionStatus(), ConnectionStatus::DISCONNECTED_FROM_INTERNET);
  // The next check waits on the silent peer again, now for 6 s; closing does not
  // wait it out, nor the handshake, which never ends.
  ASSERT_TRUE(WaitUntil([&] { return log.CountContaining("Connectivity check: url=") >= 2; },
                        base::Seconds(15)));
  const base::TimeTicks closing = base::TimeTicks::Now();
  checker.reset();
  // The limit is below the 6 s of the running check, so a destructor that sat the check out would
  // fail here.
  EXPECT_LT(base::TimeTicks::Now() - closing, base::Seconds(5));
  // The log level is global, so it is put back for the tests that follow.
  base::SetVlogLevel(0);
  close(fd);
}

}  // namespace
}  // namespace net
}  // namespace vocari_client
