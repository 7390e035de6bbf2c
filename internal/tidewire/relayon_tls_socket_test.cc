// RelayonTlsSocket and RelayonHttpClient against local TLS peers on loopback.
#include "internal/tidewire/relayon_tls_socket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/threading/thread_task_runner_handle.h"
#include "base/test/run_loop.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "internal/net/certificates/cert_reader.h"
#include "internal/net/curl/curl_http_connection.h"
#include "internal/net/testing/local_peer_process.h"
#include "internal/net/testing/raw_http_server.h"
#include "internal/net/testing/test_certificate_authority.h"
#include "internal/tidewire/relayon_http_client.h"

namespace vocari_client {
namespace tidewire {
namespace {

using net::test::RawHttpServer;
using net::test::TestCertificate;
using net::test::TestCertificateAuthority;
using net::test::TestKeyType;
using relayon::PushHttpClient;
using relayon::RelayonError;

// Two authorities, each with one server certificate. The suite installs the first authority as the
// root, so a server using the second pair completes TCP but fails certificate verification. Both
// certificates name the same hosts, which leaves the issuer as the difference between them.
struct Certificates {
  std::unique_ptr<TestCertificateAuthority> ca;
  std::unique_ptr<TestCertificateAuthority> untrusted_ca;
  TestCertificate server;
  TestCertificate untrusted_server;
};

// What one asynchronous call reported. Callbacks hold a plain pointer to it, so it has to outlive
// the callback or the socket that holds the callback. An empty code means success only once ran is
// true, because a call that has not completed looks the same; count exposes a second completion.
struct Outcome {
  bool ran = false;
  int count = 0;
  int result = 0;
  std::string code;
  std::string message;
};

class RelayonTlsSocketTest : public ::testing::Test {
 public:
  // Runs once for the suite, and the tests share the result through certs_. A failed ASSERT here
  // returns early and leaves certs_ partly filled, so SetUp looks at it again before each test.
  static void SetUpTestSuite() {
    certs_ = new Certificates();
    std::string error;
    certs_->ca = TestCertificateAuthority::Create(TestKeyType::kEcP256, "Push Test CA", &error);
    ASSERT_TRUE(certs_->ca) << error;
    certs_->untrusted_ca =
        TestCertificateAuthority::Create(TestKeyType::kEcP256, "Untrusted CA", &error);
    ASSERT_TRUE(certs_->untrusted_ca) << error;
    // The names cover both spellings the tests connect with, since the host given to Connect is
    // also the name the certificate is checked against.
    ASSERT_TRUE(certs_->ca->IssueServerCertificate({"localhost", "127.0.0.1"},
                                                   TestKeyType::kEcP256, &certs_->server, &error))
        << error;
    ASSERT_TRUE(certs_->untrusted_ca->IssueServerCertificate(
        {"localhost", "127.0.0.1"}, TestKeyType::kEcP256, &certs_->untrusted_server, &error))
        << error;
  }
  // Resets the pointer after the delete so that nothing can later mistake the freed certificates
  // for live ones; SetUp tests it for null.
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  // Makes the trusted authority the root for this test. The setting is process-wide rather than
  // tied to the fixture, so TearDown has to undo it. The ASSERT comes first because the next line
  // dereferences ca; when it fails, gtest skips the test body but still runs TearDown.
  void SetUp() override {
    ASSERT_TRUE(certs_ && certs_->ca);
    net::CertReader::SetRootCertificatesForTesting(certs_->ca->certificate_pem());
  }
  void TearDown() override { net::CertReader::ClearRootCertificatesForTesting(); }

  // A byte-stream server over TLS running |handler| per connection.
  std::unique_ptr<RawHttpServer> StartStream(RawHttpServer::StreamHandler handler,
                                             bool trusted = true) {
    // With trusted false the server presents a certificate whose issuer was not installed as a
    // root, so a client that checks the chain has to refuse the handshake.
    const TestCertificate& cert = trusted ? certs_->server : certs_->untrusted_server;
    std::string error;
    auto server = RawHttpServer::StartTlsStream(cert.certificate_path, cert.key_path,
                                                std::move(handler), &error);
    // EXPECT cannot leave a function that returns a value, so a failed start comes back as null
    // and each caller asserts on the pointer before using it.
    EXPECT_TRUE(server) << error;
    return server;
  }

  // Also serves as the callback for Write, which likewise reports nothing but an optional error. A
  // null error is stored as an empty code and message.
  static relayon::PushSocket::ConnectCallback RecordConnect(Outcome* out) {
    return base::BindOnce(
        [](Outcome* out, std::unique_ptr<RelayonError> error) {
          out->ran = true;
          ++out->count;
          out->code = error ? error->code : "";
          out->message = error ? error->message : "";
        },
        out);
  }
  // Like RecordConnect, but keeps the byte count too: positive for data, 0 when the peer closed,
  // and -1 together with a code on failure.
  static relayon::PushSocket::ReadCallback RecordRead(Outcome* out) {
    return base::BindOnce(
        [](Outcome* out, int result, std::unique_ptr<RelayonError> error) {
          out->ran = true;
          ++out->count;
          out->result = result;
          out->code = error ? error->code : "";
          out->message = error ? error->message : "";
        },
        out);
  }

  // A connected socket to |server| under |host|.
  std::unique_ptr<RelayonTlsSocket> Connected(const RawHttpServer& server,
                                              const std::string& host = "127.0.0.1") {
    // Uses default options, so the waits are the 10 and 15 second ones. The loop is run here until
    // the callback fires, and the local Outcome is finished with by the time the socket is handed
    // to the test.
    auto socket = std::make_unique<RelayonTlsSocket>();
    Outcome connect;
    socket->Connect(host, server.port(), RecordConnect(&connect));
    EXPECT_TRUE(base::test::RunUntil([&] { return connect.ran; }));
    EXPECT_EQ(connect.code, "") << connect.message;
    return socket;
  }

  // The socket needs a thread with an I/O loop, which this provides on the test's own thread. As a
  // fixture member it exists before the sockets made in a test body and is destroyed after them.
  // Completions run only while a test turns the loop, which lets tests check that nothing ran
  // inside a call.
  base::test::TaskEnvironment env_{base::test::TaskEnvironment::MainThreadType::IO};
  static Certificates* certs_;
};

Certificates* RelayonTlsSocketTest::certs_ = nullptr;

// Runs the loop for |delay| of real time: for completions that must not arrive.
void RunFor(base::TimeDelta delay) {
  // The loop's own limit lies 30 s beyond the delay, so the posted quit ends it and not the limit:
  // for 200 ms the limit is 30.2 s.
  base::test::RunLoop loop(delay + base::Seconds(30));
  base::ThreadTaskRunnerHandle::Get()->PostDelayedTask(FROM_HERE, loop.QuitClosure(), delay);
  loop.Run();
}

// Blocks the server thread until the client goes or |seconds| pass.
void HoldUntilClose(RawHttpServer::Stream& stream, int seconds) {
  std::string ignored;
  const base::TimeTicks deadline = base::TimeTicks::Now() + base::Seconds(seconds);
  while (base::TimeTicks::Now() < deadline) {
    const base::TimeTicks before = base::TimeTicks::Now();
    // A failed ReadSome can mean a time-out or a closed stream, and the elapsed time tells them
    // apart. A time-out takes about 100 ms and the loop goes on; a failure after, say, 2 ms is
    // under the 90 ms mark and counts as a close. The 10 ms between the two figures absorbs timer
    // rounding.
    if (!stream.ReadSome(&ignored, 4096, base::Milliseconds(100)) &&
        base::TimeTicks::Now() - before < base::Milliseconds(90)) {
      return;
    }
  }
}

TEST_F(RelayonTlsSocketTest, LocalhostFallsBackToTheEndpointThatAccepts) {
  auto server = StartStream([](RawHttpServer::Stream& stream) {
    stream.Write("hello");
    HoldUntilClose(stream, 10);
  });
  ASSERT_TRUE(server);
  base::test::ScopedLogCapture log(false);
  // Raised for the connect, whose progress lines are checked below, and put back to 0 before the
  // checks because the level is global and would carry over into later tests.
  base::SetVlogLevel(1);
  auto socket = std::make_unique<RelayonTlsSocket>();
  Outcome connect;
  socket->Connect("localhost", server->port(), RecordConnect(&connect));
  EXPECT_FALSE(connect.ran);  // Never inside Connect.
  ASSERT_TRUE(base::test::RunUntil([&] { return connect.ran; }));
  // Drains what is still queued after the first completion, so a second one would raise count
  // above 1 before it is checked.
  env_.RunUntilIdle();
  base::SetVlogLevel(0);
  EXPECT_EQ(connect.count, 1);
  EXPECT_EQ(connect.code, "") << connect.message;
  // The server listens on 127.0.0.1 only: an IPv6 endpoint, when the resolver gave
  // one, was refused and the next one tried.
  const std::string v6 = "[::1]:" + std::to_string(server->port());
  // Conditional because a machine without an IPv6 entry for localhost never tries ::1. When it was
  // tried, its failure must be logged, while the connect as a whole still succeeds.
  if (log.Contains("Running RELAYON TLS connection request for endpoint: " + v6)) {
    EXPECT_TRUE(log.Contains("Failed to establish TLS connection with endpoint: " + v6));
  }
  EXPECT_TRUE(log.Contains("Successfully established TLS connection with endpoint: 127.0.0.1:" +
                           std::to_string(server->port())));

  char buffer[16];
  Outcome read;
  socket->Read(buffer, sizeof(buffer), RecordRead(&read));
  ASSERT_TRUE(base::test::RunUntil([&] { return read.ran; }));
  ASSERT_EQ(read.result, 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
}

// The caller gets the same message whichever stage rejected the endpoint; the reason for a single
// endpoint goes to the log. Each case therefore compares the summary text and checks that the
// callback ran exactly once.
TEST_F(RelayonTlsSocketTest, ConnectFailures) {
  auto untrusted = StartStream([](RawHttpServer::Stream&) {}, /*trusted=*/false);
  ASSERT_TRUE(untrusted);
  const int closed_port = net::test::PickUnusedLoopbackPort();
  struct Case {
    const char* what;
    std::string host;
    int port;
    std::string message;
  } cases[] = {
      {"untrusted certificate", "127.0.0.1", untrusted->port(),
       "Failed to connect to all IPEndpoints"},
      {"name not in the certificate", "127.0.0.2", untrusted->port(),
       "Failed to connect to all IPEndpoints"},
      {"nothing listening", "127.0.0.1", closed_port, "Failed to connect to all IPEndpoints"},
  };
  for (const Case& c : cases) {
    RelayonTlsSocket socket;
    Outcome connect;
    socket.Connect(c.host, c.port, RecordConnect(&connect));
    ASSERT_TRUE(base::test::RunUntil([&] { return connect.ran; })) << c.what;
    env_.RunUntilIdle();
    EXPECT_EQ(connect.count, 1) << c.what;
    EXPECT_EQ(connect.code, "ConnectFailed") << c.what;
    EXPECT_EQ(connect.message, c.message) << c.what;
  }
}

TEST_F(RelayonTlsSocketTest, UnresolvableHostFailsOnALaterTask) {
  // The resolver may be slow or absent here; only a prompt answer is a fair test.
  const std::string host = "no-such-host.invalid";
  // Asks the system resolver directly, on another thread, to find out whether it answers promptly.
  // The return code is not examined. The host is captured by value because the lookup may outlast
  // the test body.
  auto probe = std::async(std::launch::async, [host] {
    struct addrinfo* result = nullptr;
    const int rv = getaddrinfo(host.c_str(), "443", nullptr, &result);
    if (result)
      freeaddrinfo(result);
    return rv;
  });
  if (probe.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // The destructor of a future from std::async blocks until its task ends. Moving it into a
    // detached thread lets the skip return at once while the slow lookup finishes there.
    std::thread([f = std::move(probe)]() mutable { f.wait(); }).detach();
    GTEST_SKIP() << "the resolver did not answer for " << host << " within 5 s";
  }
  RelayonTlsSocket socket;
  Outcome connect;
  socket.Connect(host, 443, RecordConnect(&connect));
  // Even a lookup that fails quickly must not run the callback inside Connect, so the caller can
  // finish its own setup first.
  EXPECT_FALSE(connect.ran);
  ASSERT_TRUE(base::test::RunUntil([&] { return connect.ran; }));
  EXPECT_EQ(connect.code, "ConnectFailed");
  EXPECT_EQ(connect.message, "Failed to get address info for host=" + host);
}

TEST_F(RelayonTlsSocketTest, PeerCloseReadsZeroAndUnconnectedSocketsFail) {
  // The handler returns right after writing, which ends the connection. The client should see one
  // byte of data and then an orderly end.
  auto server = StartStream([](RawHttpServer::Stream& stream) { stream.Write("x"); });
  ASSERT_TRUE(server);
  auto socket = Connected(*server);
  char buffer[8];
  std::string received;
  // TLS is a byte stream, so data may arrive in pieces of any size; the loop gathers them until a
  // read gives 0. Here that is a read of 1 and then a read of 0, and the 0 must come without an
  // error code.
  for (;;) {
    Outcome read;
    socket->Read(buffer, sizeof(buffer), RecordRead(&read));
    ASSERT_TRUE(base::test::RunUntil([&] { return read.ran; }));
    ASSERT_EQ(read.code, "") << read.message;
    if (read.result == 0)
      break;
    received.append(buffer, static_cast<size_t>(read.result));
  }
  EXPECT_EQ(received, "x");

  // Reads and writes on a socket that never connected must still answer through their callbacks,
  // on a later task. This is why ran is checked before the loop turns and the codes after it.
  RelayonTlsSocket unconnected;
  Outcome read, write;
  unconnected.Read(buffer, sizeof(buffer), RecordRead(&read));
  unconnected.Write("abc", 3, RecordConnect(&write));
  EXPECT_FALSE(read.ran);
  EXPECT_FALSE(write.ran);
  env_.RunUntilIdle();
  EXPECT_EQ(read.result, -1);
  EXPECT_EQ(read.code, "ReadFailed");
  EXPECT_EQ(read.message, "Socket not connected");
  EXPECT_EQ(write.code, "WriteFailed");
  EXPECT_EQ(write.message, "Socket not connected");
}

// Writes far more than socket buffers normally hold, so the socket has to send in parts and wait
// for the peer in between. The caller must still see one completion, and the bytes must arrive
// whole and in order.
TEST_F(RelayonTlsSocketTest, LargeWriteToASlowReaderCompletesOnce) {
  constexpr size_t kSize = 8 * 1024 * 1024;
  // Shared between the server's thread and the test's, hence atomic. Both are declared ahead of
  // the server, whose handler refers to them, so they are destroyed after it.
  std::atomic<size_t> received{0};
  std::atomic<bool> intact{true};
  auto server = StartStream([&received, &intact](RawHttpServer::Stream& stream) {
    std::string chunk;
    size_t at = 0;
    while (at < kSize) {
      chunk.clear();
      if (!stream.ReadSome(&chunk, 64 * 1024, base::Seconds(20)))
        return;
      for (size_t i = 0; i < chunk.size(); ++i) {
        // Compares by position in the whole stream, with at carrying the offset across chunks. The
        // period 251 does not divide the usual power-of-two sizes: offset 65536 holds 65536 % 251
        // = 25, so a lost or repeated 64 KiB block shifts the pattern and shows up. Both sides
        // cast to char the same way, so values above 127 still match.
        if (chunk[i] != static_cast<char>((at + i) % 251))
          intact = false;
      }
      at += chunk.size();
      received = at;
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // A slow reader.
    }
    // Sent only after the full 8 MiB was read. If a read fails earlier, the handler returns
    // without it.
    stream.Write("k");
  });
  ASSERT_TRUE(server);
  auto socket = Connected(*server);
  std::string data(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i)
    data[i] = static_cast<char>(i % 251);
  Outcome write;
  // The socket is given a bare pointer, so data has to stay alive and unchanged until the callback
  // runs.
  socket->Write(data.data(), static_cast<int>(data.size()), RecordConnect(&write));
  ASSERT_TRUE(base::test::RunUntil([&] { return write.ran; }, base::Seconds(60)));
  char ack;
  Outcome read;
  // A finished write means the bytes were handed over locally, not that the peer has read them.
  // Waiting for the server's one-byte reply puts the checks of received and intact after its last
  // update.
  socket->Read(&ack, 1, RecordRead(&read));
  ASSERT_TRUE(base::test::RunUntil([&] { return read.ran; }, base::Seconds(60)));
  env_.RunUntilIdle();
  EXPECT_EQ(write.count, 1);
  EXPECT_EQ(write.code, "") << write.message;
  EXPECT_EQ(received.load(), kSize);
  EXPECT_TRUE(intact.load());
}

// Destroys a socket at several stages of its work, then turns the loop to show that the pending
// callback is dropped rather than run with an error.
TEST_F(RelayonTlsSocketTest, DestroyedSocketRunsNothing) {
  auto server = StartStream([](RawHttpServer::Stream& stream) { HoldUntilClose(stream, 10); });
  ASSERT_TRUE(server);
  // During the connect: before anything ran, and, against a listener that never
  // answers the handshake, after a few turns of the loop.
  int silent_port = 0;
  // Nothing accepts on this descriptor. The kernel still completes the TCP connect from the
  // backlog, so the client gets as far as the handshake and waits there.
  const int silent_fd = net::test::ListenOnLoopback(4, &silent_port);
  ASSERT_GE(silent_fd, 0);
  // The real server appears only with 0 turns, as further turns could let its connect succeed. The
  // silent port cannot finish a handshake, so stopping after 0, 1 or 3 turns lands at different
  // points of the attempt.
  struct Case {
    int port;
    int turns;
  } cases[] = {{server->port(), 0}, {silent_port, 0}, {silent_port, 1}, {silent_port, 3}};
  for (const Case& c : cases) {
    auto socket = std::make_unique<RelayonTlsSocket>();
    Outcome connect;
    socket->Connect("127.0.0.1", c.port, RecordConnect(&connect));
    for (int i = 0; i < c.turns; ++i)
      env_.RunUntilIdle();
    // Confirms that the connect was still pending; otherwise the check after the reset would prove
    // nothing.
    ASSERT_FALSE(connect.ran);
    socket.reset();
    // Real time rather than a drain of the queue, because the result of the resolver's helper
    // thread may be posted back after the socket is gone.
    RunFor(base::Milliseconds(200));
    EXPECT_FALSE(connect.ran) << c.port << " " << c.turns;
  }
  close(silent_fd);
  // During a read and during a write.
  {
    auto socket = Connected(*server);
    char buffer[4];
    Outcome read;
    // The server sends nothing, so this read stays pending. The buffer is declared outside the
    // socket's lifetime and remains valid through the reset.
    socket->Read(buffer, sizeof(buffer), RecordRead(&read));
    socket.reset();
    env_.RunUntilIdle();
    EXPECT_FALSE(read.ran);
  }
  {
    auto socket = Connected(*server);
    const std::string data(1 << 20, 'w');
    Outcome write;
    // Completion comes from a later task even when the first bytes can be sent at once, so
    // resetting before the loop turns must suppress it.
    socket->Write(data.data(), static_cast<int>(data.size()), RecordConnect(&write));
    socket.reset();
    env_.RunUntilIdle();
    EXPECT_FALSE(write.ran);
  }
}

// The descriptor of the connection to |port| seen from this process, or -1.
int FindClientDescriptor(int port) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir)
    return -1;
  int found = -1;
  while (dirent* entry = readdir(dir)) {
    const int fd = atoi(entry->d_name);
    if (fd <= 2)
      continue;
    sockaddr_storage peer;
    socklen_t length = sizeof(peer);
    // Fails for files, for the directory stream's own descriptor and for listening sockets, which
    // have no peer; those are passed over.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
      continue;
    if (peer.ss_family == AF_INET &&
        ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port) == port) {
      found = fd;
    }
  }
  closedir(dir);
  return found;
}

// Checks options on the real descriptor, since the socket class does not expose it. Close-on-exec
// keeps a child process from inheriting the connection and holding it open.
TEST_F(RelayonTlsSocketTest, DescriptorIsCloseOnExecWithKeepAlive) {
  auto server = StartStream([](RawHttpServer::Stream& stream) { HoldUntilClose(stream, 10); });
  ASSERT_TRUE(server);
  auto socket = Connected(*server);
  const int fd = FindClientDescriptor(server->port());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  int keep_alive = 0;
  socklen_t length = sizeof(keep_alive);
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keep_alive, &length), 0);
  EXPECT_EQ(keep_alive, 1);
}

// Covers two of the three limits, the TCP connect and the name resolution, each lowered to 300 ms.
// The handshake limit keeps its default because neither case gets that far.
TEST_F(RelayonTlsSocketTest, EachWaitOfTheConnectIsBounded) {
  // A listener whose accept queue is full drops every further SYN: the kernel would
  // retry for about two minutes.
  int port = 0;
  const int listener = net::test::ListenOnLoopback(0, &port);
  ASSERT_GE(listener, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  std::vector<int> fillers;
  // With a backlog of 0, Linux queues one connection, so three attempts are enough to fill it.
  // They are non-blocking, so connect returns at once, and its result is ignored because an
  // attempt still in progress serves as well. The descriptors stay open to keep the queue full.
  for (int i = 0; i < 3; ++i) {
    const int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(filler, 0);
    connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    fillers.push_back(filler);
  }
  // A resolver that never answers (until the test lets it go).
  std::promise<void> release;
  // Shared and captured by value, so the resolver's thread can go on waiting on it after the
  // socket that started it is gone.
  std::shared_future<void> released = release.get_future().share();

  RelayonTlsSocketOptions options;
  options.connect_timeout = base::Milliseconds(300);
  options.resolve_timeout = base::Milliseconds(300);
  // A null resolver selects the system one, which handles the numeric address. In the second case
  // resolution never yields an endpoint, so the port goes unused. The log text separates a
  // time-out from a plain failure, which the caller's message does not.
  const struct {
    const char* what;
    std::string host;
    std::function<bool(const std::string&, int, std::vector<net::IPEndpoint>*)> resolver;
    std::string message;
    std::string log;
  } cases[] = {
      {"SYNs dropped", "127.0.0.1", nullptr, "Failed to connect to all IPEndpoints",
       "Failed to connect to endpoint: 127.0.0.1:" + std::to_string(port) + " within 300 ms"},
      {"resolver hangs", "push.test",
       [released](const std::string&, int, std::vector<net::IPEndpoint>*) {
         released.wait();
         return false;
       },
       "Failed to get address info for host=push.test",
       "Name resolution of host=push.test did not finish within 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::test::ScopedLogCapture log(false);
    options.resolver_for_testing = c.resolver;
    RelayonTlsSocket socket(options);
    Outcome connect;
    const base::TimeTicks before = base::TimeTicks::Now();
    socket.Connect(c.host, port, RecordConnect(&connect));
    ASSERT_TRUE(base::test::RunUntil([&] { return connect.ran; }));
    // Far below the kernel's and the resolver's own waits, with room for a loaded
    // machine.
    EXPECT_LT(base::TimeTicks::Now() - before, base::Seconds(10));
    env_.RunUntilIdle();
    EXPECT_EQ(connect.count, 1);
    EXPECT_EQ(connect.code, "ConnectFailed");
    EXPECT_EQ(connect.message, c.message);
    EXPECT_TRUE(log.Contains(c.log));
  }
  // Lets the helper thread finish. If an ASSERT returns before this line, destroying the promise
  // also makes the future ready, so the thread is released either way.
  release.set_value();
  for (int filler : fillers)
    close(filler);
  close(listener);
}

TEST_F(RelayonTlsSocketTest, HttpClientAnswers) {
  std::string error;
  auto server = RawHttpServer::StartTls(
      certs_->server.certificate_path, certs_->server.key_path,
      [](const RawHttpServer::Request& request, const RawHttpServer::Writer& write) {
        // Content-Length 7 matches the body "missing". The reply is a 404 to show that an HTTP
        // error status arrives as an ordinary response with error left null.
        write("HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\nConnection: close\r\n\r\nmissing");
      },
      &error);
  ASSERT_TRUE(server) << error;
  net::CurlHttpConnectionFactory factory(nullptr);
  RelayonHttpClient client(&factory);

  std::vector<std::unique_ptr<PushHttpClient::Response>> responses;
  // Makes a fresh callback for each Send, since a OnceCallback can be used once. Responses are
  // appended in order of arrival, so index 0 belongs to the first request and index 1 to the
  // refused one.
  auto record = [&responses]() {
    return base::BindOnce(
        [](std::vector<std::unique_ptr<PushHttpClient::Response>>* out,
           std::unique_ptr<PushHttpClient::Response> response) {
          out->push_back(std::move(response));
        },
        &responses);
  };
  PushHttpClient::Request request;
  request.url = server->Url("/iid/register");
  request.body = "app=a&sender=1";
  request.content_type = "application/x-www-form-urlencoded";
  request.headers = {{"Authorization", "TidLogin 1:2"}, {"X-Second", "two"}};
  client.Send(request, record());
  ASSERT_TRUE(base::test::RunUntil([&] { return responses.size() == 1; }));
  EXPECT_EQ(responses[0]->status, 404);
  EXPECT_EQ(responses[0]->status_text, "Not Found");
  EXPECT_EQ(responses[0]->body, "missing");
  EXPECT_FALSE(responses[0]->error);
  // The server opens a record for a next request on the connection too.
  std::vector<RawHttpServer::Request> seen;
  for (const RawHttpServer::Request& r : server->requests()) {
    // The record opened for a possible next request has an empty method until something arrives,
    // so skipping those leaves the one request really sent.
    if (!r.method.empty())
      seen.push_back(r);
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "app=a&sender=1");
  EXPECT_EQ(RawHttpServer::HeaderValue(seen[0].head, "Content-Type"),
            "application/x-www-form-urlencoded");
  EXPECT_EQ(RawHttpServer::HeaderValue(seen[0].head, "Authorization"), "tidlogin 1:2");
  EXPECT_EQ(RawHttpServer::HeaderValue(seen[0].head, "X-Second"), "two");
  const size_t authorization = seen[0].head.find("Authorization:");
  const size_t second = seen[0].head.find("X-Second:");
  ASSERT_NE(authorization, std::string::npos) << seen[0].head;
  // Needed before the order is compared: npos is the largest size_t, so a missing second header
  // would make the comparison pass.
  ASSERT_NE(second, std::string::npos) << seen[0].head;
  EXPECT_LT(authorization, second);

  // Nothing listening: a transport failure, not an HTTP status.
  request.url = "https://127.0.0.1:" + std::to_string(net::test::PickUnusedLoopbackPort()) + "/";
  client.Send(request, record());
  ASSERT_TRUE(base::test::RunUntil([&] { return responses.size() == 2; }));
  EXPECT_EQ(responses[1]->status, 0);
  EXPECT_EQ(responses[1]->body, "");
  ASSERT_TRUE(responses[1]->error);
  EXPECT_EQ(responses[1]->error->domain, "RelayonHttpClient");
  EXPECT_EQ(responses[1]->error->code, "NetworkError");
  // A match at position 0 makes this a test for the prefix; the number after it is not fixed,
  // except that it must not be 0.
  EXPECT_EQ(responses[1]->error->message.rfind("error_code=", 0), 0u);
  EXPECT_NE(responses[1]->error->message, "error_code=0");

  // A reply that arrives after the client is gone runs nothing.
  {
    // The client is destroyed at the end of this scope with its request still outstanding. The
    // factory and responses outlive it, so a stray callback would show up as a third entry.
    RelayonHttpClient gone(&factory);
    request.url = server->Url("/late");
    gone.Send(request, record());
  }
  ASSERT_TRUE(server->WaitForRequests(
      [](const std::vector<RawHttpServer::Request>& records) {
        int complete = 0;
        for (const RawHttpServer::Request& r : records)
          complete += r.complete ? 1 : 0;
        // Two, because the server sees the first request and the late one; the refused request
        // went to another port. Waiting for this proves that the late request was really sent, so
        // the silence afterwards means something.
        return complete == 2;
      },
      base::Seconds(20)));
  RunFor(base::Milliseconds(500));
  EXPECT_EQ(responses.size(), 2u);
}

}  // namespace
}  // namespace tidewire
}  // namespace vocari_client
