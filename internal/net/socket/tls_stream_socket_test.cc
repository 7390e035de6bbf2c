#include "internal/net/socket/tls_stream_socket.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <thread>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/logging.h"
#include "base/test/run_loop.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "base/time/time.h"
#include "internal/net/base/address_util_posix.h"
#include "internal/net/base/io_buffer.h"
#include "internal/net/base/net_errors_posix.h"
#include "internal/net/certificates/cert_reader.h"
#include "internal/net/socket/socket_posix.h"
#include "internal/net/testing/local_peer_process.h"
#include "internal/net/testing/openssl_server.h"
#include "internal/net/testing/test_certificate_authority.h"

namespace vocari_client {
namespace net {
namespace {

using ::testing::HasSubstr;
using test::LocalPeerProcess;
using test::OpensslServerOptions;
using test::TestCertificate;
using test::TestCertificateAuthority;
using test::TestKeyType;

constexpr base::TimeDelta kTimeout = base::Seconds(30);
constexpr int kMiB = 1024 * 1024;

const char* const kSuites[] = {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384",
                               "ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384"};

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// Certificates shared by the tests of one process: a trusted CA with server
// certificates, and a CA that is never trusted.
struct Certificates {
  std::unique_ptr<TestCertificateAuthority> ca;
  std::unique_ptr<TestCertificateAuthority> untrusted_ca;
  TestCertificate ec_localhost;
  TestCertificate rsa_localhost;
  TestCertificate ec_other_host;
  TestCertificate untrusted_localhost;
};

class TlsStreamSocketTest : public ::testing::Test {
 protected:
  base::test::TaskEnvironment env_{base::test::TaskEnvironment::MainThreadType::IO};

  static void SetUpTestSuite() {
    certs_ = new Certificates();
    std::string error;
    certs_->ca = TestCertificateAuthority::Create(TestKeyType::kEcP256, "Vocari Test CA", &error);
    ASSERT_TRUE(certs_->ca) << error;
    certs_->untrusted_ca =
        TestCertificateAuthority::Create(TestKeyType::kEcP256, "Untrusted Test CA", &error);
    ASSERT_TRUE(certs_->untrusted_ca) << error;
    ASSERT_TRUE(certs_->ca->IssueServerCertificate({"localhost"}, TestKeyType::kEcP256,
                                                   &certs_->ec_localhost, &error))
        << error;
    ASSERT_TRUE(certs_->ca->IssueServerCertificate({"localhost"}, TestKeyType::kRsa2048,
                                                   &certs_->rsa_localhost, &error))
        << error;
    ASSERT_TRUE(certs_->ca->IssueServerCertificate({"other.example"}, TestKeyType::kEcP256,
                                                   &certs_->ec_other_host, &error))
        << error;
    ASSERT_TRUE(certs_->untrusted_ca->IssueServerCertificate(
        {"localhost"}, TestKeyType::kEcP256, &certs_->untrusted_localhost, &error))
        << error;
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(certs_ && certs_->ca);
    CertReader::SetRootCertificatesForTesting(certs_->ca->certificate_pem());
  }
  void TearDown() override {
    CertReader::ClearRootCertificatesForTesting();
    base::SetVModule("");
  }

  std::unique_ptr<LocalPeerProcess> StartServer(const TestCertificate& cert,
                                                OpensslServerOptions options = {}) {
    options.certificate_path = cert.certificate_path;
    options.key_path = cert.key_path;
    std::string error;
    auto server = test::StartOpensslServer(options, &error);
    EXPECT_TRUE(server) << error;
    return server;
  }

  // A TCP connection to the server, wrapped for TLS.
  std::unique_ptr<TcpStreamSocket> ConnectTcp(int port) {
    auto socket = std::make_unique<SocketPosix>();
    EXPECT_EQ(socket->Open(AF_INET), OK);
    IPAddress ip;
    EXPECT_TRUE(ip.AssignFromIPLiteral("127.0.0.1"));
    SockaddrStorage address;
    EXPECT_TRUE(IPEndpoint(ip, static_cast<uint16_t>(port)).ToSockAddr(address.addr,
                                                                       &address.addr_len));
    std::optional<int> result;
    int rv = socket->Connect(address,
                             base::BindOnce([](std::optional<int>* r, int v) { *r = v; },
                                            base::Unretained(&result)));
    if (rv == ERR_IO_PENDING) {
      EXPECT_TRUE(base::test::RunUntil([&] { return result.has_value(); }, kTimeout));
      rv = result.value_or(ERR_IO_PENDING);
    }
    EXPECT_EQ(rv, OK);
    last_fd_ = socket->socket_fd();
    return std::make_unique<TcpStreamSocket>(std::move(socket));
  }

  // Runs TlsStreamSocket::Connect to completion; null when it failed.
  std::unique_ptr<TlsStreamSocket> ConnectTls(int port, const std::string& host,
                                              const TlsStreamSocket::Options& options = {}) {
    bool done = false;
    std::unique_ptr<TlsStreamSocket> connected;
    TlsStreamSocket::Connect(
        ConnectTcp(port), host, options,
        base::BindOnce(
            [](bool* done, std::unique_ptr<TlsStreamSocket>* out,
               std::unique_ptr<TlsStreamSocket> socket) {
              *out = std::move(socket);
              *done = true;
            },
            base::Unretained(&done), base::Unretained(&connected)));
    EXPECT_TRUE(base::test::RunUntil([&] { return done; }, kTimeout));
    return connected;
  }

  // Writes until a write stays pending (the peer has stopped reading).
  void FillUntilWritePending(TlsStreamSocket* socket, std::optional<int>* result,
                             base::scoped_refptr<IOBuffer>* buffer) {
    *buffer = base::MakeRefCounted<IOBuffer>(64 * 1024);
    memset((*buffer)->data(), 'f', 64 * 1024);
    for (int i = 0; i < 10000; ++i) {
      const int rv = socket->Write(buffer->get(), 64 * 1024,
                                   base::BindOnce([](std::optional<int>* r, int v) { *r = v; },
                                                  base::Unretained(result)));
      if (rv == ERR_IO_PENDING) return;
      ASSERT_EQ(rv, 64 * 1024);
    }
    FAIL() << "writes never stayed pending";
  }

  static Certificates* certs_;
  // Descriptor of the last TCP connection, for the kernel's byte counts.
  int last_fd_ = -1;
};

Certificates* TlsStreamSocketTest::certs_ = nullptr;

TEST_F(TlsStreamSocketTest, NegotiatesTls12WithOneOfTheFourSuites) {
  // Without -quiet, s_server prints the cipher and the session it negotiated.
  for (const TestCertificate* cert : {&certs_->ec_localhost, &certs_->rsa_localhost}) {
    OpensslServerOptions options;
    options.quiet = false;
    auto server = StartServer(*cert, options);
    ASSERT_TRUE(server);
    auto socket = ConnectTls(server->port(), "localhost");
    ASSERT_TRUE(socket);
    ASSERT_TRUE(server->WaitForStdout("-----END SSL SESSION PARAMETERS-----", kTimeout));
    ASSERT_TRUE(server->WaitForStdout("CIPHER is ", kTimeout));
    const std::string out = server->Stdout();
    const size_t at = out.find("CIPHER is ") + strlen("CIPHER is ");
    const std::string cipher = out.substr(at, out.find('\n', at) - at);
    EXPECT_THAT(kSuites, ::testing::Contains(cipher));

    // The session's protocol, as openssl itself reads it.
    const size_t begin = out.find("-----BEGIN SSL SESSION PARAMETERS-----");
    const size_t end = out.find("-----END SSL SESSION PARAMETERS-----");
    const std::string session_path = certs_->ca->directory() + "/session.pem";
    std::ofstream(session_path) << out.substr(begin, end - begin) +
                                       "-----END SSL SESSION PARAMETERS-----\n";
    std::string session;
    ASSERT_EQ(test::RunProcess({"openssl", "sess_id", "-in", session_path, "-noout", "-text"},
                               kTimeout, &session),
              0)
        << session;
    unlink(session_path.c_str());
    EXPECT_THAT(session, HasSubstr("TLSv1.2"));
    EXPECT_THAT(session, HasSubstr(cipher));
  }
}

// Keeps a read pending on |socket| until |expected| bytes have arrived, while
// writing |data| to it, each side continuing from its own completions.
class DuplexTransfer {
 public:
  DuplexTransfer(TlsStreamSocket* socket, size_t expected, const std::string& data)
      : socket_(socket),
        expected_(expected),
        data_(data),
        read_buf_(base::MakeRefCounted<IOBuffer>(32 * 1024)),
        write_buf_(base::MakeRefCounted<IOBuffer>(48 * 1024)) {}

  void Start() {
    ReadMore();
    WriteMore();
  }
  bool finished() const { return failed_ || (received_.size() >= expected_ && sent_ >= data_.size()); }
  bool failed() const { return failed_; }
  const std::string& received() const { return received_; }
  size_t sent() const { return sent_; }

 private:
  void ReadMore() {
    while (!failed_ && received_.size() < expected_) {
      const int rv = socket_->Read(read_buf_.get(), 32 * 1024,
                                   base::BindOnce(&DuplexTransfer::OnRead, base::Unretained(this)));
      if (rv == ERR_IO_PENDING) return;
      HandleRead(rv);
    }
  }
  void OnRead(int rv) {
    HandleRead(rv);
    ReadMore();
  }
  void HandleRead(int rv) {
    if (rv <= 0) {
      failed_ = true;
      return;
    }
    received_.append(read_buf_->data(), rv);
  }

  void WriteMore() {
    while (!failed_ && sent_ < data_.size()) {
      const int len = static_cast<int>(std::min<size_t>(48 * 1024, data_.size() - sent_));
      memcpy(write_buf_->data(), data_.data() + sent_, len);
      const int rv = socket_->Write(write_buf_.get(), len,
                                    base::BindOnce(&DuplexTransfer::OnWrite, base::Unretained(this)));
      if (rv == ERR_IO_PENDING) return;
      HandleWrite(rv);
    }
  }
  void OnWrite(int rv) {
    HandleWrite(rv);
    WriteMore();
  }
  void HandleWrite(int rv) {
    if (rv <= 0) {
      failed_ = true;
      return;
    }
    sent_ += rv;
  }

  TlsStreamSocket* const socket_;
  const size_t expected_;
  const std::string& data_;
  base::scoped_refptr<IOBuffer> read_buf_;
  base::scoped_refptr<IOBuffer> write_buf_;
  std::string received_;
  size_t sent_ = 0;
  bool failed_ = false;
};

TEST_F(TlsStreamSocketTest, CarriesOneMebibyteEachWayAtOnce) {
  const std::string down = RandomBytes(kMiB, 1);
  const std::string up = RandomBytes(kMiB, 2);
  OpensslServerOptions options;
  options.stdin_data = down;  // s_server sends its input and prints what it receives.
  auto server = StartServer(certs_->ec_localhost, options);
  ASSERT_TRUE(server);
  auto socket = ConnectTls(server->port(), "localhost");
  ASSERT_TRUE(socket);

  // A read stays pending the whole time the writes go on: neither direction
  // may wait for the other.
  DuplexTransfer transfer(socket.get(), down.size(), up);
  transfer.Start();
  ASSERT_TRUE(base::test::RunUntil([&] { return transfer.finished(); }, kTimeout))
      << "received " << transfer.received().size() << ", sent " << transfer.sent()
      << ", server got " << server->Stdout().size();
  EXPECT_FALSE(transfer.failed());
  EXPECT_TRUE(transfer.received() == down);
  EXPECT_EQ(transfer.sent(), up.size());
  ASSERT_TRUE(server->WaitForStdoutSize(up.size(), kTimeout));
  EXPECT_TRUE(server->Stdout() == up);
}

TEST_F(TlsStreamSocketTest, RefusesServersItCannotTrust) {
  const struct Case {
    const char* name;
    const TestCertificate* cert;
    std::string host;
    std::vector<std::string> logged;
  } cases[] = {
      {"certificate for another host", &certs_->ec_other_host, "localhost",
       {"Server certificate validation failed: hostname mismatch",
        "Failed to connect TlsStreamSocket. rv=-107"}},
      {"CA not installed", &certs_->untrusted_localhost, "localhost",
       {"Server certificate validation failed: ", "Failed to connect TlsStreamSocket. rv=-107"}},
      {"empty host", &certs_->ec_localhost, "", {"Failed to connect TlsStreamSocket. rv=-9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer(*c.cert);
    ASSERT_TRUE(server);
    base::test::ScopedLogCapture capture;
    EXPECT_FALSE(ConnectTls(server->port(), c.host));
    for (const std::string& line : c.logged) EXPECT_TRUE(capture.Contains(line)) << line;
    // One report for the one failure: the socket that never connected is
    // destroyed without a shutdown of its own.
    EXPECT_EQ(capture.CountContaining("TlsStreamSocket hit error. rv="), 1);
    EXPECT_EQ(capture.CountContaining("BoringSsl error queue:"), 1);
  }
}

TEST_F(TlsStreamSocketTest, RootBundleWithoutCertificatesEndsConnectWithUnexpected) {
  CertReader::SetRootCertificatesForTesting("no certificates here\n");
  auto server = StartServer(certs_->ec_localhost);
  ASSERT_TRUE(server);
  base::test::ScopedLogCapture capture;
  bool done = false;
  TlsStreamSocket::Connect(ConnectTcp(server->port()), "localhost",
                           base::BindOnce(
                               [](bool* done, std::unique_ptr<TlsStreamSocket> socket) {
                                 EXPECT_FALSE(socket);
                                 *done = true;
                               },
                               base::Unretained(&done)));
  EXPECT_TRUE(done);  // Set-up failures answer before Connect returns.
  EXPECT_TRUE(capture.Contains("Could not load any root certificates"));
  EXPECT_TRUE(capture.Contains("TlsStreamSocket hit error. rv=-9"));
  EXPECT_TRUE(capture.Contains("Failed to connect TlsStreamSocket. rv=-9"));
}

TEST_F(TlsStreamSocketTest, RefusesServersOutsideTheFourSuites) {
  const struct Case {
    const char* name;
    const TestCertificate* cert;
    std::vector<std::string> server_args;
  } cases[] = {
      {"RSA key exchange", &certs_->rsa_localhost,
       {"-cipher", "AES128-GCM-SHA256", "-no_tls1_3"}},
      {"CBC", &certs_->rsa_localhost, {"-cipher", "ECDHE-RSA-AES128-SHA256", "-no_tls1_3"}},
      {"TLS 1.3 only", &certs_->ec_localhost, {"-tls1_3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpensslServerOptions options;
    options.extra_args = c.server_args;
    auto server = StartServer(*c.cert, options);
    ASSERT_TRUE(server);
    base::test::ScopedLogCapture capture;
    EXPECT_FALSE(ConnectTls(server->port(), "localhost"));
    EXPECT_TRUE(capture.Contains("TlsStreamSocket hit error. rv=-107"));
    EXPECT_TRUE(capture.Contains("BoringSsl error queue:"));
    EXPECT_TRUE(capture.Contains("Failed to connect TlsStreamSocket. rv=-107"));
    EXPECT_EQ(capture.CountContaining("TlsStreamSocket hit error. rv="), 1);
  }
}

TEST_F(TlsStreamSocketTest, CloseAlertEndsTheStream) {
  // At verbose level 3 the info callback reports the handshake and the alert.
  base::SetVModule("tls_stream_socket=3");
  base::test::ScopedLogCapture capture;
  auto server = StartServer(certs_->ec_localhost);
  ASSERT_TRUE(server);
  auto socket = ConnectTls(server->port(), "localhost");
  ASSERT_TRUE(socket);
  EXPECT_TRUE(capture.Contains("TlsStreamSocket connected successfully"));
  EXPECT_TRUE(capture.Contains("TLS progress info: handshake_start"));
  EXPECT_TRUE(capture.Contains("handshake_done, with status: 1"));

  auto buf = base::MakeRefCounted<IOBuffer>(64);
  std::optional<int> result;
  int rv = socket->Read(buf.get(), 64,
                        base::BindOnce([](std::optional<int>* r, int v) { *r = v; },
                                       base::Unretained(&result)));
  ASSERT_EQ(rv, ERR_IO_PENDING);
  server->CloseStdin();  // s_server answers the end of its input with its close alert.
  ASSERT_TRUE(base::test::RunUntil([&] { return result.has_value(); }, kTimeout));
  EXPECT_EQ(*result, 0);
  EXPECT_TRUE(capture.Contains("SSL_read() detected end of stream"));
  EXPECT_TRUE(capture.Contains("alert, with status: 256, reason: warning/close notify"));
}

TEST_F(TlsStreamSocketTest, KilledServerGivesProtocolError) {
  auto server = StartServer(certs_->ec_localhost);
  ASSERT_TRUE(server);
  auto socket = ConnectTls(server->port(), "localhost");
  ASSERT_TRUE(socket);
  auto buf = base::MakeRefCounted<IOBuffer>(64);
  std::optional<int> result;
  ASSERT_EQ(socket->Read(buf.get(), 64,
                         base::BindOnce([](std::optional<int>* r, int v) { *r = v; },
                                        base::Unretained(&result))),
            ERR_IO_PENDING);
  base::test::ScopedLogCapture capture;
  server->Kill();
  ASSERT_TRUE(base::test::RunUntil([&] { return result.has_value(); }, kTimeout));
  EXPECT_EQ(*result, ERR_SSL_PROTOCOL_ERROR);
  EXPECT_TRUE(capture.Contains("BIORead failed with net error code=-100"));
  EXPECT_TRUE(capture.Contains("TlsStreamSocket hit error. rv=-107"));

  // The error is final for reads, and the socket still closes cleanly.
  EXPECT_EQ(socket->Read(buf.get(), 64, CompletionOnceCallback()), ERR_SSL_PROTOCOL_ERROR);
  socket.reset();
}

TEST_F(TlsStreamSocketTest, WriteReadyWithReadWaitingCompletesNothing) {
  auto server = StartServer(certs_->ec_localhost);
  ASSERT_TRUE(server);
  auto socket = ConnectTls(server->port(), "localhost");
  ASSERT_TRUE(socket);

  auto read_buf = base::MakeRefCounted<IOBuffer>(64);
  std::optional<int> read_result;
  ASSERT_EQ(socket->Read(read_buf.get(), 64,
                         base::BindOnce([](std::optional<int>* r, int v) { *r = v; },
                                        base::Unretained(&read_result))),
            ERR_IO_PENDING);
  ASSERT_TRUE(server->Pause());
  std::optional<int> write_result;
  base::scoped_refptr<IOBuffer> write_buf;
  FillUntilWritePending(socket.get(), &write_result, &write_buf);

  socket->OnWriteReady();
  env_.RunUntilIdle();
  EXPECT_FALSE(read_result.has_value());
  EXPECT_FALSE(write_result.has_value());

  // Once the peer reads again the write completes, although the read still
  // waits for data that never comes.
  ASSERT_TRUE(server->Resume());
  ASSERT_TRUE(base::test::RunUntil([&] { return write_result.has_value(); }, kTimeout));
  EXPECT_EQ(*write_result, 64 * 1024);
  EXPECT_FALSE(read_result.has_value());
}

TEST_F(TlsStreamSocketTest, CallbackMayDestroyItsSocket) {
  // A completion deletes the socket from inside the chain of socket, adapter
  // and TLS notifications; AddressSanitizer reports any later use, and a late
  // task or socket completion must find nothing to call.
  for (bool write_side : {false, true}) {
    SCOPED_TRACE(write_side ? "write completes" : "read completes");
    OpensslServerOptions options;
    if (!write_side) options.stdin_data = "hello";
    auto server = StartServer(certs_->ec_localhost, options);
    ASSERT_TRUE(server);
    std::unique_ptr<TlsStreamSocket> socket = ConnectTls(server->port(), "localhost");
    ASSERT_TRUE(socket);

    std::optional<int> result;
    auto destroy = [&](int rv) {
      result = rv;
      socket.reset();
    };
    auto buf = base::MakeRefCounted<IOBuffer>(64 * 1024);
    memset(buf->data(), 'd', 64 * 1024);
    if (write_side) {
      // A read stays pending as well, so its callback must never run.
      auto read_buf = base::MakeRefCounted<IOBuffer>(64);
      std::optional<int> read_result;
      ASSERT_EQ(socket->Read(read_buf.get(), 64,
                             base::BindOnce([](std::optional<int>* r, int v) { *r = v; },
                                            base::Unretained(&read_result))),
                ERR_IO_PENDING);
      ASSERT_TRUE(server->Pause());
      int rv = 0;
      for (int i = 0; i < 10000; ++i) {
        rv = socket->Write(buf.get(), 64 * 1024,
                           base::BindOnce([&destroy](int r) { destroy(r); }));
        if (rv != 64 * 1024) break;
      }
      ASSERT_EQ(rv, ERR_IO_PENDING);
      ASSERT_TRUE(server->Resume());
      ASSERT_TRUE(base::test::RunUntil([&] { return result.has_value(); }, kTimeout));
      EXPECT_EQ(*result, 64 * 1024);
      EXPECT_FALSE(read_result.has_value());
    } else {
      const int rv =
          socket->Read(buf.get(), 64 * 1024, base::BindOnce([&destroy](int r) { destroy(r); }));
      if (rv != ERR_IO_PENDING) {
        destroy(rv);  // The data had already arrived.
      } else {
        ASSERT_TRUE(base::test::RunUntil([&] { return result.has_value(); }, kTimeout));
      }
      EXPECT_EQ(*result, 5);
      EXPECT_EQ(std::string(buf->data(), 5), "hello");
    }
    EXPECT_FALSE(socket);
    env_.RunUntilIdle();
  }
}

// Bytes the kernel has taken from the TCP socket |fd| so far: acknowledged plus
// still queued. Read twice around the queue size so that an acknowledgement in
// between cannot skew the sum.
uint64_t BytesTakenByKernel(int fd) {
  for (;;) {
    tcp_info before = {}, after = {};
    socklen_t len = sizeof(before);
    getsockopt(fd, IPPROTO_TCP, TCP_INFO, &before, &len);
    int queued = 0;
    ioctl(fd, SIOCOUTQ, &queued);
    len = sizeof(after);
    getsockopt(fd, IPPROTO_TCP, TCP_INFO, &after, &len);
    if (before.tcpi_bytes_acked == after.tcpi_bytes_acked) {
      return after.tcpi_bytes_acked + static_cast<uint64_t>(queued);
    }
  }
}

// Whether TCP_INFO reports the byte counters BytesTakenByKernel reads. User-mode
// emulators (qemu-user) hand back only the start of the structure.
bool TcpInfoHasByteCounters() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  tcp_info info = {};
  socklen_t len = sizeof(info);
  const bool ok = getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
                  len >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked);
  close(fd);
  return ok;
}

TEST_F(TlsStreamSocketTest, DestroyingWhileThePeerDoesNotReadIsBounded) {
  if (!TcpInfoHasByteCounters()) {
    GTEST_SKIP() << "TCP_INFO carries no byte counters here (a user-mode emulator "
                    "truncates it).";
  }
  // Record overhead of the negotiated AES-GCM suites: header 5, nonce 8, tag 16.
  constexpr int kRecordOverhead = 29;
  constexpr int kRing = 17408;
  TlsStreamSocket::Options options;
  options.close_timeout = base::Milliseconds(400);
  const struct Case {
    const char* name;
    bool fill_ring_exactly;
  } cases[] = {
      // The close alert finds the ring full and waits for room that never comes.
      {"close alert waits for room", true},
      // The rest of a pending application write waits for room before the alert.
      {"application write pending", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer(certs_->ec_localhost);
    ASSERT_TRUE(server);
    auto socket = ConnectTls(server->port(), "localhost", options);
    ASSERT_TRUE(socket);
    const int fd = last_fd_;
    ASSERT_TRUE(server->Pause());

    std::optional<int> write_result;
    base::scoped_refptr<IOBuffer> write_buf;
    if (c.fill_ring_exactly) {
      // The ring is empty after the handshake. Full records go out until the
      // kernel stops taking them; then records sized to the ring's room fill it
      // without leaving a write pending.
      uint64_t bio_bytes = BytesTakenByKernel(fd);
      auto ring_used = [&] { return static_cast<int>(bio_bytes - BytesTakenByKernel(fd)); };
      write_buf = base::MakeRefCounted<IOBuffer>(16384);
      memset(write_buf->data(), 'r', 16384);
      auto write = [&](int len) {
        EXPECT_EQ(socket->Write(write_buf.get(), len, CompletionOnceCallback()), len);
        bio_bytes += len + kRecordOverhead;
      };
      for (int i = 0; i < 10000 && ring_used() == 0; ++i) write(16384);
      const int room = kRing - ring_used();
      ASSERT_GE(room, 2 * kRecordOverhead);
      const int second = std::min(16384 + kRecordOverhead, room - kRecordOverhead - 1);
      if (room - second > 0) write(room - second - kRecordOverhead);
      write(second - kRecordOverhead);
      ASSERT_EQ(ring_used(), kRing);
    } else {
      FillUntilWritePending(socket.get(), &write_result, &write_buf);
    }

    base::test::ScopedLogCapture capture;
    const base::TimeTicks start = base::TimeTicks::Now();
    socket.reset();
    const base::TimeDelta elapsed = base::TimeTicks::Now() - start;
    // The close waits for the whole bound, and not much longer.
    EXPECT_GE(elapsed, options.close_timeout - base::Milliseconds(5));
    EXPECT_LT(elapsed, options.close_timeout + base::Seconds(3));
    EXPECT_TRUE(capture.Contains("Closing TlsStreamSocket: "));
    EXPECT_FALSE(write_result.has_value());
  }
}

// A TLS server on a thread of its own: accepts one connection, completes the
// handshake, waits until told to read, then reads to the end and records how the
// stream ended. Every blocking call is bounded.
class ReadingPeer {
 public:
  ReadingPeer(const TestCertificate& cert) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listen_fd_, 1) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(ctx_, cert.certificate_path.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, cert.key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
      port_ = 0;
      return;
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~ReadingPeer() {
    StartReading();
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
    SSL_CTX_free(ctx_);
  }

  int port() const { return port_; }
  void StartReading() {
    std::lock_guard<std::mutex> lock(mutex_);
    read_ = true;
    changed_.notify_all();
  }
  // Waits for the end of the stream; false after |timeout|.
  bool WaitForEnd(base::TimeDelta timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::microseconds(timeout.InMicroseconds()),
                             [this] { return ended_; });
  }
  size_t received() const { return received_; }
  bool saw_close_alert() const { return saw_close_alert_; }

 private:
  void Serve() {
    pollfd pfd = {listen_fd_, POLLIN, 0};
    if (poll(&pfd, 1, 30000) != 1) return Finish();
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return Finish();
    const timeval timeout = {30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [this] { return read_; });
      }
      std::vector<char> buf(64 * 1024);
      for (;;) {
        const int rv = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
        if (rv <= 0) {
          saw_close_alert_ = SSL_get_error(ssl, rv) == SSL_ERROR_ZERO_RETURN;
          break;
        }
        received_ += static_cast<size_t>(rv);
      }
    }
    SSL_free(ssl);
    close(fd);
    Finish();
  }
  void Finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  int listen_fd_ = -1;
  int port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool read_ = false;
  bool ended_ = false;
  // Written by the peer's thread before |ended_|, read after WaitForEnd.
  size_t received_ = 0;
  bool saw_close_alert_ = false;
};

TEST_F(TlsStreamSocketTest, DestroyingDeliversEveryAcceptedByteAndTheCloseAlert) {
  ReadingPeer peer(certs_->ec_localhost);
  ASSERT_NE(peer.port(), 0);
  TlsStreamSocket::Options options;
  options.close_timeout = base::Seconds(20);
  auto socket = ConnectTls(peer.port(), "localhost", options);
  ASSERT_TRUE(socket);

  // The peer does not read yet: writes fill the kernel's buffers and the
  // adapter's ring until one stays pending.
  auto buf = base::MakeRefCounted<IOBuffer>(64 * 1024);
  memset(buf->data(), 'a', 64 * 1024);
  size_t accepted = 0;
  std::optional<int> pending_result;
  int rv = 0;
  for (int i = 0; i < 10000; ++i) {
    rv = socket->Write(buf.get(), 64 * 1024,
                       base::BindOnce([](std::optional<int>* r, int v) { *r = v; },
                                      base::Unretained(&pending_result)));
    if (rv <= 0) break;
    accepted += static_cast<size_t>(rv);
  }
  ASSERT_EQ(rv, ERR_IO_PENDING);

  peer.StartReading();
  const base::TimeTicks start = base::TimeTicks::Now();
  socket.reset();
  EXPECT_LT(base::TimeTicks::Now() - start, options.close_timeout);
  ASSERT_TRUE(peer.WaitForEnd(kTimeout));
  // Every accepted byte, and the pending write, which the close completes so
  // that no half record precedes the alert.
  EXPECT_EQ(peer.received(), accepted + 64 * 1024);
  EXPECT_TRUE(peer.saw_close_alert());
  EXPECT_FALSE(pending_result.has_value());
}

TEST_F(TlsStreamSocketTest, SendsTheHostNameForTheServerToPickItsCertificate) {
  // The default certificate names another host; the one for "localhost" is
  // given only to clients that ask for that name.
  OpensslServerOptions options;
  options.extra_args = {"-servername", "localhost", "-cert2", certs_->ec_localhost.certificate_path,
                        "-key2", certs_->ec_localhost.key_path};
  auto server = StartServer(certs_->ec_other_host, options);
  ASSERT_TRUE(server);
  base::test::ScopedLogCapture capture;
  EXPECT_TRUE(ConnectTls(server->port(), "localhost"));
  EXPECT_FALSE(capture.Contains("hostname mismatch"));
}

TEST_F(TlsStreamSocketTest, IpLiteralsAreCheckedAsAddresses) {
  std::string error;
  TestCertificate ip_cert;
  ASSERT_TRUE(certs_->ca->IssueServerCertificate({"127.0.0.1"}, TestKeyType::kEcP256, &ip_cert,
                                                 &error))
      << error;
  const struct Case {
    const char* name;
    const TestCertificate* cert;
    bool connects;
  } cases[] = {
      {"certificate names the address", &ip_cert, true},
      {"certificate names only localhost", &certs_->ec_localhost, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A client that sent any name would hit the fatal name mismatch; one that
    // sends none gets the default certificate.
    OpensslServerOptions options;
    options.extra_args = {"-servername", "other.example", "-servername_fatal",
                          "-cert2", certs_->ec_other_host.certificate_path,
                          "-key2", certs_->ec_other_host.key_path};
    auto server = StartServer(*c.cert, options);
    ASSERT_TRUE(server);
    base::test::ScopedLogCapture capture;
    auto socket = ConnectTls(server->port(), "127.0.0.1");
    EXPECT_EQ(static_cast<bool>(socket), c.connects);
    if (!c.connects) {
      EXPECT_TRUE(capture.Contains("Server certificate validation failed: IP address mismatch"));
    }
  }
}

// A TCP listener that never accepts: the kernel completes TCP connections to
// it, but no TLS server ever answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(fd_, 4) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~SilentListener() { close(fd_); }
  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(TlsStreamSocketTest, SilentServerEndsTheConnectAtTheHandshakeDeadline) {
  SilentListener listener;
  ASSERT_NE(listener.port(), 0);
  TlsStreamSocket::Options options;
  options.handshake_timeout = base::Milliseconds(200);
  base::test::ScopedLogCapture capture;
  const base::TimeTicks start = base::TimeTicks::Now();
  EXPECT_FALSE(ConnectTls(listener.port(), "localhost", options));
  EXPECT_GE(base::TimeTicks::Now() - start, options.handshake_timeout);
  EXPECT_TRUE(capture.Contains("TLS handshake did not finish within 200 ms"));
  EXPECT_TRUE(capture.Contains("Failed to connect TlsStreamSocket. rv=-7"));

  // The socket is gone with its descriptor: the server side sees the end.
  const int fd = accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(fd, 0);
  const timeval timeout = {30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  char buf[4096];
  ssize_t rv;
  while ((rv = read(fd, buf, sizeof(buf))) > 0) {
  }
  EXPECT_EQ(rv, 0);
  close(fd);
}

TEST_F(TlsStreamSocketTest, HandshakingSocketGoesWithItsLoop) {
  SilentListener listener;
  ASSERT_NE(listener.port(), 0);
  bool callback_ran = false;
  // A loop of its own, on a thread of its own, destroyed mid-handshake.
  std::thread thread([&] {
    base::test::TaskEnvironment env(base::test::TaskEnvironment::MainThreadType::IO);
    TlsStreamSocket::Connect(ConnectTcp(listener.port()), "localhost",
                             base::BindOnce([](bool* ran, std::unique_ptr<TlsStreamSocket>) {
                               *ran = true;
                             }, base::Unretained(&callback_ran)));
    env.RunUntilIdle();  // The ClientHello goes out.
  });
  thread.join();
  EXPECT_FALSE(callback_ran);

  // The descriptor was closed with the loop: the server side reads the
  // ClientHello, then the end. (LeakSanitizer checks the rest at exit.)
  const int fd = accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(fd, 0);
  const timeval timeout = {30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  char buf[4096];
  ssize_t rv;
  size_t total = 0;
  while ((rv = read(fd, buf, sizeof(buf))) > 0) total += static_cast<size_t>(rv);
  EXPECT_EQ(rv, 0);
  EXPECT_GT(total, 0u);
  close(fd);
}

TEST_F(TlsStreamSocketTest, ManyConnectsShareOneRootStore) {
  auto server = StartServer(certs_->ec_localhost);
  ASSERT_TRUE(server);
  const size_t builds = SharedRootStoreBuildCountForTesting();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // s_server serves one client at a time: each socket goes before the next.
    EXPECT_TRUE(ConnectTls(server->port(), "localhost"));
  }
  // SetUp installed the test roots, which dropped any earlier store.
  EXPECT_EQ(SharedRootStoreBuildCountForTesting(), builds + 1);
}

// Connections share their settings, yet each trusts the roots in force when it
// starts: a change of roots reaches the next connect, either way.
TEST_F(TlsStreamSocketTest, ChangedRootsReachTheNextConnect) {
  auto server = StartServer(certs_->untrusted_localhost);
  ASSERT_TRUE(server);
  base::test::ScopedLogCapture capture;
  EXPECT_FALSE(ConnectTls(server->port(), "localhost"));
  CertReader::SetRootCertificatesForTesting(certs_->untrusted_ca->certificate_pem());
  EXPECT_TRUE(ConnectTls(server->port(), "localhost"));
  CertReader::SetRootCertificatesForTesting(certs_->ca->certificate_pem());
  EXPECT_FALSE(ConnectTls(server->port(), "localhost"));
}

}  // namespace
}  // namespace net
}  // namespace vocari_client
