// CurlHttpConnection against nginx over TLS (HTTP/1.1 and HTTP/2), trusting a test
// CA through the root-store seam.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/net/certificates/cert_reader.h"
#include "internal/net/curl/curl_http_connection.h"
#include "internal/net/testing/nginx_server.h"
#include "internal/net/testing/raw_http_server.h"
#include "internal/net/testing/test_certificate_authority.h"
#include "shared/utils/power/power_manager.h"

namespace vocari_client {
namespace net {
namespace {

using test::NginxServer;
using test::RawHttpServer;
using test::TestCertificate;
using test::TestCertificateAuthority;
using test::TestKeyType;

// Records what one connection reports. OnCompleteResponse and OnNetworkError both fill in their
// result under lock_ before they notify, so once Wait() has returned true the test reads those
// fields without the lock. The callbacks write straight into the object, so it has to outlive the
// connection's Close().
class ResultDelegate : public HttpConnection::Delegate {
 public:
  void OnHeaderResponse(const std::string& headers) override { ++header_calls; }
  void OnPartialResponse(const std::string& data) override {}
  void OnCompleteResponse(int http_status, const std::string& headers,
                          const std::string& body) override {
    std::lock_guard<std::mutex> hold(lock_);
    status = http_status;
    this->headers = headers;
    this->body = body;
    done = true;
    changed_.notify_all();
  }
  void OnNetworkError(int error_code, const std::string& message) override {
    std::lock_guard<std::mutex> hold(lock_);
    this->error_code = error_code;
    done = true;
    changed_.notify_all();
  }
  void OnConnectionDestroyed() override { destroyed = true; }
  bool Wait() {
    std::unique_lock<std::mutex> hold(lock_);
    // The predicate covers a result that arrives before the wait starts as well as spurious
    // wakeups. After 20 seconds without a result Wait() returns false, so a stuck transfer fails
    // the test instead of hanging it.
    return changed_.wait_for(hold, std::chrono::seconds(20), [&] { return done; });
  }

  int header_calls = 0;
  // Stays -1 unless OnCompleteResponse runs, which lets a test tell a failed transfer from one
  // that got a response.
  int status = -1;
  std::string headers;
  std::string body;
  int error_code = 0;
  bool done = false;
  bool destroyed = false;

 private:
  std::mutex lock_;
  std::condition_variable changed_;
};

// The inode of the TCP socket of this process connected to |port| on 127.0.0.1,
// from /proc/net/tcp; 0 when there is none.
unsigned long SocketInodeConnectedTo(int port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  // Drops the line of column titles.
  std::getline(tcp, line);
  char remote_port[8];
  // The kernel prints ports as four upper-case hex digits, so port 8443 is looked up as "20FB".
  snprintf(remote_port, sizeof(remote_port), "%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmit, uid, timeout;
    unsigned long inode = 0;
    // The queue pair and the timer pair are each joined by a colon and read as one word, which
    // makes the inode the tenth field.
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmit >> uid >> timeout >>
        inode;
    if (remote == std::string("0100007F:") + remote_port && state == "01") return inode;
  }
  return 0;
}

// The descriptor of this process for socket |inode|, or -1.
int DescriptorOfSocket(unsigned long inode) {
  const std::string target = "socket:[" + std::to_string(inode) + "]";
  DIR* dir = opendir("/proc/self/fd");
  int found = -1;
  while (dirent* entry = readdir(dir)) {
    char link[64] = {};
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    // readlink() adds no terminator, so the zeroed array and the size minus one keep the text
    // terminated. The entries "." and ".." are not links, fail here and are skipped.
    if (readlink(path.c_str(), link, sizeof(link) - 1) > 0 && target == link) {
      found = atoi(entry->d_name);
    }
  }
  closedir(dir);
  return found;
}

// The authority and its two certificates are made once for the suite, while the root override, the
// redirect target and nginx are set up again for each test. Tests usually go through Run(), which
// takes one connection from Create() to Close().
class CurlTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    // The suite keeps a raw static pointer, so ownership leaves the smart pointer here and ends
    // with the delete in TearDownTestSuite().
    authority_ = TestCertificateAuthority::Create(TestKeyType::kEcP256, "Vocari Test CA", &error)
                     .release();
    ASSERT_TRUE(authority_) << error;
    ASSERT_TRUE(authority_->IssueServerCertificate({"localhost", "127.0.0.1"},
                                                   TestKeyType::kEcP256, &by_ip_, &error))
        << error;
    ASSERT_TRUE(authority_->IssueServerCertificate({"localhost"}, TestKeyType::kEcP256,
                                                   &by_name_, &error))
        << error;
  }
  static void TearDownTestSuite() {
    delete authority_;
    authority_ = nullptr;
  }

  void SetUp() override {
    // Installed anew for each test, because a test may put another authority in its place and
    // TearDown() clears the override.
    CertReader::SetRootCertificatesForTesting(authority_->certificate_pem());
    // Has to run before StartNginx(), which writes this server's URL into the /to-http directive.
    // It answers every request with 200, so a client that followed the redirect would succeed and
    // show up in the connection count.
    redirect_target_ = RawHttpServer::Start(
        [](const RawHttpServer::Request&, const RawHttpServer::Writer& write) {
          write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        });
    ASSERT_TRUE(redirect_target_);
    nginx_ = StartNginx(by_ip_);
    ASSERT_TRUE(nginx_);
  }
  void TearDown() override { CertReader::ClearRootCertificatesForTesting(); }

  std::unique_ptr<NginxServer> StartNginx(const TestCertificate& certificate) {
    NginxServer::Options options;
    options.certificate_path = certificate.certificate_path;
    options.key_path = certificate.key_path;
    options.server_directives =
        "    location = /hello { return 200 \"hello\"; }\n"
        "    location = /generate_204 { return 204; }\n"
        "    location = /error { return 500 \"bad\"; }\n"
        "    location = /upload { return 200 \"uploaded\"; }\n"
        "    location = /to-http { return 302 " + redirect_target_->Url("/") + "; }\n";
    options.files = {{"big.bin", std::string(2 * 1024 * 1024, 'b')}};
    std::string error;
    auto nginx = NginxServer::Start(options, &error);
    // A function that returns a value cannot use ASSERT_TRUE, so a failed start is recorded here
    // and the caller checks the returned pointer.
    EXPECT_TRUE(nginx) << error;
    return nginx;
  }

  // Runs one request to completion; returns the delegate's record.
  void Run(const std::string& url, HttpConnection::Method method, ResultDelegate* delegate,
           bool chunked_body = false) {
    HttpConnection* connection = factory_.Create(delegate);
    connection->SetRequest(url, method);
    connection->EnableHeaderResponse();
    if (chunked_body) connection->SetChunkedUploadContentType("application/octet-stream");
    connection->Start();
    if (chunked_body) {
      // Sends 4000 bytes in four pieces after Start(); the flag is true only for i == 3 and marks
      // the last piece.
      for (int i = 0; i < 4; ++i) connection->UploadData(std::string(1000, 'u'), i == 3);
    }
    ASSERT_TRUE(delegate->Wait());
    connection->Close();
    // Read straight after Close(), so the connection must have delivered OnConnectionDestroyed by
    // the time Close() returns.
    EXPECT_TRUE(delegate->destroyed);
  }

  static TestCertificateAuthority* authority_;
  static TestCertificate by_ip_;
  static TestCertificate by_name_;
  // power_ points to power_manager_ and factory_ points to power_. Members are destroyed in
  // reverse order, so this sequence keeps each one alive for as long as its user.
  vocari_client::PowerManager power_manager_{nullptr};
  vocari_client::PowerTaskRunnerFactory power_{&power_manager_};
  CurlHttpConnectionFactory factory_{&power_};
  std::unique_ptr<RawHttpServer> redirect_target_;
  std::unique_ptr<NginxServer> nginx_;
};

TestCertificateAuthority* CurlTlsTest::authority_ = nullptr;
TestCertificate CurlTlsTest::by_ip_;
TestCertificate CurlTlsTest::by_name_;

// Runs seven cases over each version. OnHeaderResponse is expected once when the response has a
// body and not at all for HEAD or 204, even though the final headers are still delivered. A null
// body, as for the 404 page nginx generates, leaves the text unchecked.
TEST_F(CurlTlsTest, MethodsAndStatusesOverBothVersions) {
  const struct Case {
    const char* path;
    HttpConnection::Method method;
    int status;
    const char* body;
    int header_calls;
  } cases[] = {
      {"/hello", HttpConnection::GET, 200, "hello", 1},
      {"/hello", HttpConnection::POST, 200, "hello", 1},
      {"/hello", HttpConnection::HEAD, 200, "", 0},
      {"/generate_204", HttpConnection::HEAD, 204, "", 0},
      {"/generate_204", HttpConnection::GET, 204, "", 0},
      {"/missing", HttpConnection::GET, 404, nullptr, 1},
      {"/error", HttpConnection::GET, 500, "bad", 1},
  };
  for (bool http2 : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(http2 ? "h2 " : "h1 ") + c.path + " " +
                   std::to_string(c.method));
      ResultDelegate delegate;
      Run(nginx_->Url(http2, "localhost", c.path), c.method, &delegate);
      EXPECT_EQ(delegate.error_code, 0);
      EXPECT_EQ(delegate.status, c.status);
      if (c.body) {
        EXPECT_EQ(delegate.body, c.body);
      }
      EXPECT_EQ(delegate.header_calls, c.header_calls);
      const std::string expected_start =
          std::string(http2 ? "HTTP/2.0 " : "HTTP/1.1 ") + std::to_string(c.status);
      // rfind() with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(delegate.headers.rfind(expected_start, 0), 0u) << delegate.headers;
      // HTTP/2 has no reason phrase, so "OK" is expected only over HTTP/1.1.
      if (!http2 && c.status == 200) {
        EXPECT_EQ(delegate.headers.rfind("HTTP/1.1 200 OK", 0), 0u);
      }
    }
  }
}

// HTTP/2 has no chunked transfer coding, so the pieces handed to UploadData() must travel as
// ordinary data frames and still end the request.
TEST_F(CurlTlsTest, ChunkedUploadOverHttp2Completes) {
  ResultDelegate delegate;
  Run(nginx_->Url(true, "localhost", "/upload"), HttpConnection::POST, &delegate, true);
  EXPECT_EQ(delegate.error_code, 0);
  EXPECT_EQ(delegate.status, 200);
  EXPECT_EQ(delegate.body, "uploaded");
}

TEST_F(CurlTlsTest, UntrustedAuthorityIsAVerificationError) {
  std::string error;
  auto other = TestCertificateAuthority::Create(TestKeyType::kEcP256, "Other CA", &error);
  ASSERT_TRUE(other) << error;
  // nginx still presents the certificate issued by authority_, which no longer chains to an
  // installed root.
  CertReader::SetRootCertificatesForTesting(other->certificate_pem());
  ResultDelegate delegate;
  Run(nginx_->Url(false, "localhost", "/hello"), HttpConnection::GET, &delegate);
  EXPECT_EQ(delegate.error_code, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(delegate.status, -1);
}

TEST_F(CurlTlsTest, IpLiteralIsCheckedAgainstTheCertificatesAddresses) {
  ResultDelegate with_ip;
  Run(nginx_->Url(false, "127.0.0.1", "/hello"), HttpConnection::GET, &with_ip);
  EXPECT_EQ(with_ip.error_code, 0);
  EXPECT_EQ(with_ip.status, 200);

  auto name_only = StartNginx(by_name_);
  ASSERT_TRUE(name_only);
  ResultDelegate without_ip;
  Run(name_only->Url(false, "127.0.0.1", "/hello"), HttpConnection::GET, &without_ip);
  EXPECT_EQ(without_ip.error_code, CURLE_PEER_FAILED_VERIFICATION);
  ResultDelegate by_name;
  // The same server is accepted by name, which shows that the failure above came from the address
  // and not from the chain.
  Run(name_only->Url(false, "localhost", "/hello"), HttpConnection::GET, &by_name);
  EXPECT_EQ(by_name.status, 200);
}

TEST_F(CurlTlsTest, RedirectToPlainHttpIsRefusedUnfollowed) {
  ResultDelegate delegate;
  Run(nginx_->Url(false, "localhost", "/to-http"), HttpConnection::GET, &delegate);
  EXPECT_NE(delegate.error_code, 0);
  // An error code alone could also come from a redirect that was followed and then failed; zero
  // connections proves that nothing reached the plain HTTP server.
  EXPECT_EQ(redirect_target_->connections(), 0);
}

TEST_F(CurlTlsTest, ConnectionSocketIsCloseOnExecAndBundleParsedOnce) {
  // Earlier tests in the process may have built the store too, so only the difference counts.
  const size_t builds_before = SharedRootStoreBuildCountForTesting();
  ResultDelegate delegate;
  // Run() would close the connection before returning, and the socket has to be inspected while it
  // is still open.
  HttpConnection* connection = factory_.Create(&delegate);
  connection->SetRequest(nginx_->Url(false, "localhost", "/hello"), HttpConnection::GET);
  connection->Start();
  ASSERT_TRUE(delegate.Wait());
  // The finished connection is still cached inside the transfer until Close.
  const unsigned long inode = SocketInodeConnectedTo(nginx_->http1_port());
  ASSERT_NE(inode, 0u);
  const int fd = DescriptorOfSocket(inode);
  ASSERT_GE(fd, 0);
  // Without this flag a program started by exec would inherit the open socket.
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  connection->Close();

  for (int i = 0; i < 4; ++i) {
    ResultDelegate more;
    // Alternates HTTP/1.1 and HTTP/2, so the single build is shown to serve both versions.
    Run(nginx_->Url(i % 2 == 1, "localhost", "/hello"), HttpConnection::GET, &more);
    EXPECT_EQ(more.status, 200);
  }
  // The seam dropped the store in SetUp; five connections built it once.
  EXPECT_EQ(SharedRootStoreBuildCountForTesting(), builds_before + 1);
}

}  // namespace
}  // namespace net
}  // namespace vocari_client
