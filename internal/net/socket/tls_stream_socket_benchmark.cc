// TLS over loopback: TlsStreamSocket (asynchronous, through the BIO adapter and
// its 17,408-byte ring) side by side with a plain blocking OpenSSL client, both
// against the same peers, with the same cipher suite and the same certificate
// checks.
//
//   bulk:       bytes read from a server that streams zeros, and bytes written to
//               a server that discards them (an OpenSSL server thread);
//   handshakes: TCP connect, full TLS handshake, close alert (openssl s_server);
//   trust:      the per-connection root set-up, parsed bundle against shared store.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/bind.h"
#include "base/message_loop/message_loop.h"
#include "base/message_loop/message_pump_type.h"
#include "base/posix/eintr_wrapper.h"
#include "base/time/time.h"
#include "internal/net/base/address_util_posix.h"
#include "internal/net/base/io_buffer.h"
#include "internal/net/base/net_errors_posix.h"
#include "internal/net/certificates/cert_reader.h"
#include "internal/net/socket/socket_posix.h"
#include "internal/net/socket/tls_stream_socket.h"
#include "internal/net/testing/openssl_server.h"
#include "internal/net/testing/test_certificate_authority.h"

namespace vocari_client {
namespace net {
namespace {

// The suite both clients end up with: the server offers only this one.
constexpr char kSuite[] = "ECDHE-ECDSA-AES128-GCM-SHA256";
constexpr char kClientCipherList[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384";
constexpr int kChunk = 16 * 1024;
constexpr int kBytesPerIteration = 4 * 1024 * 1024;

[[noreturn]] void Die(const std::string& why) {
  std::cerr << "tls benchmark set-up failed: " << why << "\n";
  std::exit(1);
}

// Process-wide fixture: the I/O loop, a test CA trusted through the seam, and the
// server for handshakes (openssl s_server). The bulk runs use StreamingPeer.
struct Environment {
  Environment() : loop(base::MessagePumpType::IO) {
    // The bulk peer and the plain client write through OpenSSL's socket BIO,
    // which uses write(): the other side closing first must give EPIPE, not end
    // the run with SIGPIPE. Every benchmark reaches this before its first socket.
    signal(SIGPIPE, SIG_IGN);
    std::string error;
    ca = test::TestCertificateAuthority::Create(test::TestKeyType::kEcP256, "Bench CA", &error);
    if (!ca) Die("creating the test CA: " + error);
    if (!ca->IssueServerCertificate({"localhost"}, test::TestKeyType::kEcP256, &cert, &error)) {
      Die("issuing the server certificate: " + error);
    }
    CertReader::SetRootCertificatesForTesting(ca->certificate_pem());

    handshakes = StartServer("/dev/null");  // Answers each handshake with a close alert.
    if (!handshakes) Die("starting the handshake server: " + last_error);

    plain_ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_cipher_list(plain_ctx, kClientCipherList);
    SSL_CTX_set_max_proto_version(plain_ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(plain_ctx, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM_set1_host(SSL_CTX_get0_param(plain_ctx), "localhost", 0);
    if (SSL_CTX_load_verify_locations(plain_ctx, ca->certificate_path().c_str(), nullptr) != 1) {
      Die("cannot load the CA");
    }
  }

  ~Environment() {
    SSL_CTX_free(plain_ctx);
    CertReader::ClearRootCertificatesForTesting();
  }

  // openssl s_server, with |stdin_path| as its input.
  std::unique_ptr<test::LocalPeerProcess> StartServer(const std::string& stdin_path) {
    test::OpensslServerOptions options;
    options.certificate_path = cert.certificate_path;
    options.key_path = cert.key_path;
    options.extra_args = {"-cipher", kSuite, "-no_tls1_3"};
    options.stdout_path = "/dev/null";
    options.stdin_path = stdin_path;
    return test::StartOpensslServer(options, &last_error);
  }

  bool RunUntil(const std::function<bool()>& condition) {
    if (condition()) return true;
    base::MessageLoop::RunState state;
    state.until = condition;
    state.deadline = base::TimeTicks::Now() + base::Seconds(30);
    loop.Run(&state);
    return condition();
  }

  base::MessageLoop loop;
  std::unique_ptr<test::TestCertificateAuthority> ca;
  test::TestCertificate cert;
  std::unique_ptr<test::LocalPeerProcess> handshakes;
  std::string last_error;
  SSL_CTX* plain_ctx = nullptr;
};

// Destroyed at exit, which stops the servers.
Environment& Env() {
  static Environment env;
  return env;
}

// Bound on every blocking call of the plain client: a server that stops
// answering ends the run with a named failure instead of hanging it.
constexpr int kPlainTimeoutSeconds = 30;

int ConnectBlocking(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) Die("socket() failed");
  const timeval timeout = {kPlainTimeoutSeconds, 0};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) != 0) {
    Die("setting the plain client's time-outs failed");
  }
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (HANDLE_EINTR(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr))) != 0) {
    Die("connect failed");
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  return fd;
}

std::unique_ptr<TlsStreamSocket> ConnectTls(int port) {
  Environment& env = Env();
  auto socket = std::make_unique<SocketPosix>();
  if (socket->Open(AF_INET) != OK) Die("open failed");
  IPAddress ip;
  ip.AssignFromIPLiteral("127.0.0.1");
  SockaddrStorage address;
  IPEndpoint(ip, static_cast<uint16_t>(port)).ToSockAddr(address.addr, &address.addr_len);
  std::optional<int> connected;
  int rv = socket->Connect(address, base::BindOnce([](std::optional<int>* r, int v) { *r = v; },
                                                   base::Unretained(&connected)));
  if (rv == ERR_IO_PENDING && env.RunUntil([&] { return connected.has_value(); })) {
    rv = *connected;
  }
  if (rv != OK) Die("TCP connect failed");

  bool done = false;
  std::unique_ptr<TlsStreamSocket> tls;
  TlsStreamSocket::Connect(
      std::make_unique<TcpStreamSocket>(std::move(socket)), "localhost",
      base::BindOnce(
          [](bool* done, std::unique_ptr<TlsStreamSocket>* out,
             std::unique_ptr<TlsStreamSocket> s) {
            *out = std::move(s);
            *done = true;
          },
          base::Unretained(&done), base::Unretained(&tls)));
  if (!env.RunUntil([&] { return done; }) || !tls) Die("TLS connect failed");
  return tls;
}

// A plain blocking client connection; SSL_free and close() end it.
SSL* ConnectPlain(int port, int* fd) {
  *fd = ConnectBlocking(port);
  SSL* ssl = SSL_new(Env().plain_ctx);
  SSL_set_fd(ssl, *fd);
  if (SSL_connect(ssl) != 1) Die("plain TLS connect failed or timed out");
  return ssl;
}

void ClosePlain(SSL* ssl, int fd) {
  SSL_shutdown(ssl);
  SSL_free(ssl);
  IGNORE_EINTR(close(fd));
}

// The bulk peer: a TLS server on a thread of this process that streams zeros to,
// or discards everything from, each client in turn. openssl s_server cannot be
// used here: while it streams its input it sometimes stops after one record and
// waits to read, as the client does, and the run would hang. Every blocking call
// of this peer is bounded, so it stops when asked.
class StreamingPeer {
 public:
  enum class Mode { kStream, kDiscard };

  explicit StreamingPeer(Mode mode) : mode_(mode) {
    Environment& env = Env();
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_set_cipher_list(ctx_, kSuite) != 1 ||
        SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate_file(ctx_, env.cert.certificate_path.c_str(), SSL_FILETYPE_PEM) !=
            1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, env.cert.key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
      Die("setting up the bulk peer's TLS context");
    }
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listen_fd_, 4) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      Die("listening for the bulk peer");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~StreamingPeer() {
    stop_ = true;
    thread_.join();
    IGNORE_EINTR(close(listen_fd_));
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }

 private:
  void Serve() {
    std::string buf(kChunk, '\0');
    while (!stop_) {
      pollfd pfd = {listen_fd_, POLLIN, 0};
      if (HANDLE_EINTR(poll(&pfd, 1, 100)) != 1) continue;
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const timeval timeout = {0, 100 * 1000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      // Each call either moves data or times out; a time-out only gives the
      // stop flag a look. Anything else ends the connection.
      auto keep_going = [&](int rv) {
        if (rv > 0) return true;
        const int error = SSL_get_error(ssl, rv);
        return !stop_ && (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE);
      };
      int rv;
      do {
        rv = SSL_accept(ssl);
      } while (rv != 1 && keep_going(rv));
      if (rv == 1) {
        do {
          rv = mode_ == Mode::kStream ? SSL_write(ssl, buf.data(), kChunk)
                                      : SSL_read(ssl, &buf[0], kChunk);
        } while (keep_going(rv));
      }
      ERR_clear_error();
      SSL_free(ssl);
      IGNORE_EINTR(close(fd));
    }
  }

  const Mode mode_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::unique_ptr<StreamingPeer> StartSource() {
  return std::make_unique<StreamingPeer>(StreamingPeer::Mode::kStream);
}

std::unique_ptr<StreamingPeer> StartSink() {
  return std::make_unique<StreamingPeer>(StreamingPeer::Mode::kDiscard);
}

void BM_TlsStreamSocketRead(benchmark::State& state) {
  Environment& env = Env();
  auto source = StartSource();
  auto socket = ConnectTls(source->port());
  auto buf = base::MakeRefCounted<IOBuffer>(kChunk);
  for (auto _ : state) {
    int64_t left = kBytesPerIteration;
    while (left > 0) {
      std::optional<int> result;
      int rv = socket->Read(buf.get(), kChunk, base::BindOnce([](std::optional<int>* r, int v) {
                                                  *r = v;
                                                }, base::Unretained(&result)));
      if (rv == ERR_IO_PENDING && env.RunUntil([&] { return result.has_value(); })) rv = *result;
      if (rv <= 0) Die("TlsStreamSocket read failed or timed out");
      left -= rv;
    }
  }
  state.SetBytesProcessed(state.iterations() * kBytesPerIteration);
}
BENCHMARK(BM_TlsStreamSocketRead)->UseRealTime();

void BM_PlainOpenSslRead(benchmark::State& state) {
  auto source = StartSource();
  int fd = -1;
  SSL* ssl = ConnectPlain(source->port(), &fd);
  state.SetLabel(SSL_get_cipher_name(ssl));
  std::string buf(kChunk, '\0');
  for (auto _ : state) {
    int64_t left = kBytesPerIteration;
    while (left > 0) {
      const int rv = SSL_read(ssl, &buf[0], kChunk);
      if (rv <= 0) Die("plain read failed or timed out");
      left -= rv;
    }
  }
  state.SetBytesProcessed(state.iterations() * kBytesPerIteration);
  ClosePlain(ssl, fd);
}
BENCHMARK(BM_PlainOpenSslRead)->UseRealTime();

void BM_TlsStreamSocketWrite(benchmark::State& state) {
  Environment& env = Env();
  auto sink = StartSink();
  auto socket = ConnectTls(sink->port());
  auto buf = base::MakeRefCounted<IOBuffer>(kChunk);
  memset(buf->data(), 'w', kChunk);
  for (auto _ : state) {
    int64_t left = kBytesPerIteration;
    while (left > 0) {
      std::optional<int> result;
      int rv = socket->Write(buf.get(), kChunk, base::BindOnce([](std::optional<int>* r, int v) {
                                                   *r = v;
                                                 }, base::Unretained(&result)));
      if (rv == ERR_IO_PENDING && env.RunUntil([&] { return result.has_value(); })) rv = *result;
      if (rv <= 0) Die("TlsStreamSocket write failed or timed out");
      left -= rv;
    }
  }
  state.SetBytesProcessed(state.iterations() * kBytesPerIteration);
}
BENCHMARK(BM_TlsStreamSocketWrite)->UseRealTime();

void BM_PlainOpenSslWrite(benchmark::State& state) {
  auto sink = StartSink();
  int fd = -1;
  SSL* ssl = ConnectPlain(sink->port(), &fd);
  state.SetLabel(SSL_get_cipher_name(ssl));
  std::string buf(kChunk, 'w');
  for (auto _ : state) {
    int64_t left = kBytesPerIteration;
    while (left > 0) {
      const int rv = SSL_write(ssl, buf.data(), kChunk);
      if (rv <= 0) Die("plain write failed or timed out");
      left -= rv;
    }
  }
  state.SetBytesProcessed(state.iterations() * kBytesPerIteration);
  ClosePlain(ssl, fd);
}
BENCHMARK(BM_PlainOpenSslWrite)->UseRealTime();

void BM_TlsStreamSocketHandshake(benchmark::State& state) {
  const int port = Env().handshakes->port();
  for (auto _ : state) {
    auto socket = ConnectTls(port);
    socket.reset();  // Sends the close alert.
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TlsStreamSocketHandshake)->UseRealTime();

void BM_PlainOpenSslHandshake(benchmark::State& state) {
  const int port = Env().handshakes->port();
  for (auto _ : state) {
    int fd = -1;
    SSL* ssl = ConnectPlain(port, &fd);
    ClosePlain(ssl, fd);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainOpenSslHandshake)->UseRealTime();

// The per-connection trust set-up of TlsStreamSocket with the built-in bundle:
// parse every root and add it to a fresh context.
void BM_CertReaderBuiltInBundle(benchmark::State& state) {
  CertReader::ClearRootCertificatesForTesting();
  for (auto _ : state) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    CertReader reader;
    benchmark::DoNotOptimize(reader.AddRootCertificates(ctx));
    SSL_CTX_free(ctx);
  }
  CertReader::SetRootCertificatesForTesting(Env().ca->certificate_pem());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CertReaderBuiltInBundle);

// The per-connection trust set-up of TlsStreamSocket today: a fresh context
// that takes a reference to the process's shared root store.
void BM_SharedRootStoreContext(benchmark::State& state) {
  CertReader::ClearRootCertificatesForTesting();
  for (auto _ : state) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    X509_STORE* store = AcquireSharedRootStore();
    if (!store) Die("no shared root store");
    SSL_CTX_set_cert_store(ctx, store);
    SSL_CTX_free(ctx);
  }
  CertReader::SetRootCertificatesForTesting(Env().ca->certificate_pem());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedRootStoreContext);

}  // namespace
}  // namespace net
}  // namespace vocari_client
