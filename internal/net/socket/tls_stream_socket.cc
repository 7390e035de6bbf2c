#include "internal/net/socket/tls_stream_socket.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <arpa/inet.h>

#include <sstream>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/synchronization/lock.h"
#include "internal/net/base/net_errors_posix.h"
#include "internal/net/certificates/cert_reader.h"

namespace vocari_client {
namespace net {
namespace {

// Only ECDHE key exchange with AES-GCM, all of them TLS 1.2 suites.
constexpr char kCipherList[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384";

// One TLS record of 16 KiB plus its overhead fits in each direction.
constexpr int kBufferSize = 17408;

bool IsIpLiteral(const std::string& host) {
  in6_addr addr6;
  in_addr addr4;
  return inet_pton(AF_INET, host.c_str(), &addr4) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &addr6) == 1;
}

int VerifyCallback(int preverify_ok, X509_STORE_CTX* store_ctx) {
  if (!preverify_ok) {
    LOG(ERROR) << "Server certificate validation failed: "
               << X509_verify_cert_error_string(X509_STORE_CTX_get_error(store_ctx));
  }
  return preverify_ok;
}

void InfoCallback(const SSL* ssl, int where, int ret) {
  static constexpr struct {
    int bit;
    const char* word;
  } kWords[] = {
      {SSL_CB_LOOP, "loop"},   {SSL_CB_EXIT, "exit"},
      {SSL_CB_READ, "read"},   {SSL_CB_WRITE, "write"},
      {SSL_CB_ALERT, "alert"}, {SSL_CB_HANDSHAKE_START, "handshake_start"},
      {SSL_CB_HANDSHAKE_DONE, "handshake_done"},
  };
  std::ostringstream line;
  line << "TLS progress info: ";
  bool first = true;
  for (const auto& w : kWords) {
    if (!(where & w.bit)) continue;
    if (!first) line << ",";
    line << w.word;
    first = false;
  }
  line << ", with status: " << ret;
  if (where & SSL_CB_ALERT) {
    line << ", reason: " << SSL_alert_type_string_long(ret) << "/"
         << SSL_alert_desc_string_long(ret);
  }
  VLOG(3) << line.str();
}

// The client context every connection shares, and the root store it was made with
// (the context holds a reference to it). Making a context costs more than the rest
// of a handshake on loopback (OpenSSL 3 fetches its algorithms for each one), and
// every connection's context is the same: what differs, the name to check, is set
// on the connection. Guarded by SharedContextLock(); never freed, as connections may
// hold references until the process ends.
base::Lock& SharedContextLock() {
  static base::Lock* lock = new base::Lock();
  return *lock;
}
SSL_CTX* g_client_context = nullptr;
X509_STORE* g_client_context_roots = nullptr;

// A new reference to the shared client context, or null. The context follows the
// shared root store: once that is rebuilt (the trusted roots changed), the next
// caller makes a new context with it.
SSL_CTX* AcquireClientContext() {
  // Trust the built-in roots only, never the system store. The store is the
  // process's shared one, parsed once.
  X509_STORE* roots = AcquireSharedRootStore();
  if (!roots) return nullptr;
  base::AutoLock lock(SharedContextLock());
  if (g_client_context && g_client_context_roots == roots) {
    // The context's own reference keeps the store; ours is not needed.
    X509_STORE_free(roots);
  } else {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context || SSL_CTX_set_cipher_list(context, kCipherList) != 1 ||
        // TLS 1.3 suites are not governed by the cipher list; stopping at TLS 1.2
        // keeps the list authoritative for every connection.
        SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION) != 1) {
      SSL_CTX_free(context);
      X509_STORE_free(roots);
      return nullptr;
    }
    // The context takes our reference. While it holds the store, no later store
    // can be made at the same address.
    SSL_CTX_set_cert_store(context, roots);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, &VerifyCallback);
    SSL_CTX_free(g_client_context);
    g_client_context = context;
    g_client_context_roots = roots;
  }
  SSL_CTX_up_ref(g_client_context);
  return g_client_context;
}

}  // namespace

void TlsStreamSocket::SslDeleter::operator()(SSL* ssl) const { SSL_free(ssl); }

void TlsStreamSocket::SslCtxDeleter::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

// static
void TlsStreamSocket::Connect(std::unique_ptr<TcpStreamSocket> socket, const std::string& host,
                              ConnectCallback callback) {
  Connect(std::move(socket), host, Options(), std::move(callback));
}

// static
void TlsStreamSocket::Connect(std::unique_ptr<TcpStreamSocket> socket, const std::string& host,
                              const Options& options, ConnectCallback callback) {
  auto pending = std::make_unique<PendingConnect>();
  pending->socket.reset(new TlsStreamSocket(options));
  pending->callback = std::move(callback);
  TlsStreamSocket* raw = pending->socket.get();
  const int rv = raw->Init(std::move(socket), host);
  if (rv != ERR_IO_PENDING) {
    OnConnectDone(std::move(pending->socket), std::move(pending->callback), rv);
    return;
  }
  // Until the handshake ends, the deadline task is the socket's only owner. If
  // the loop goes first, the task, and with it the socket, is destroyed.
  raw->pending_connect_ = pending.get();
  raw->task_runner_->PostDelayedTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("Connect"),
      base::BindOnce(&TlsStreamSocket::OnHandshakeDeadline, std::move(pending)),
      options.handshake_timeout);
}

// static
void TlsStreamSocket::OnHandshakeDeadline(std::unique_ptr<PendingConnect> pending) {
  if (!pending->socket) return;  // The handshake ended in time.
  LOG(ERROR) << "TLS handshake did not finish within "
             << pending->socket->options_.handshake_timeout.InMilliseconds() << " ms";
  pending->socket->state_ = NOT_CONNECTED;
  pending->socket->FinishConnect(ERR_TIMED_OUT);
}

void TlsStreamSocket::FinishConnect(int result) {
  PendingConnect* pending = pending_connect_;
  DCHECK(pending);
  pending_connect_ = nullptr;
  std::unique_ptr<TlsStreamSocket> self = std::move(pending->socket);
  OnConnectDone(std::move(self), std::move(pending->callback), result);
}

// static
void TlsStreamSocket::OnConnectDone(std::unique_ptr<TlsStreamSocket> socket,
                                    ConnectCallback callback, int result) {
  if (result != OK) {
    LOG(ERROR) << "Failed to connect TlsStreamSocket. rv=" << result;
    std::move(callback).Run(std::unique_ptr<TlsStreamSocket>());
    return;  // |socket| is destroyed here.
  }
  VLOG(1) << "TlsStreamSocket connected successfully";
  std::move(callback).Run(std::move(socket));
}

TlsStreamSocket::TlsStreamSocket(const Options& options)
    : options_(options), task_runner_(base::SingleThreadTaskRunner::GetCurrentDefault()) {
  // Idempotent and thread-safe; OpenSSL 3 would also do it on first use.
  OPENSSL_init_ssl(0, nullptr);
}

TlsStreamSocket::~TlsStreamSocket() {
  // Only an established connection has a session to close. One whose handshake
  // failed has nothing to say goodbye to; OpenSSL would refuse the shutdown
  // ("in init") and a second error report would follow the first.
  if (ssl_ && state_ == CONNECTED) Shutdown();
  weak_factory_.InvalidateWeakPtrs();
  // The members go in reverse order: task runner, callbacks and buffers, the TLS
  // connection, the context, the BIO adapter and last the stream socket.
}

int TlsStreamSocket::Init(std::unique_ptr<TcpStreamSocket> socket, const std::string& host) {
  ERR_clear_error();
  ssl_ctx_.reset(AcquireClientContext());
  if (!ssl_ctx_) return ReportError(SSL_ERROR_SSL, ERR_UNEXPECTED);

  // An empty name would switch the host check off altogether.
  if (host.empty()) return ReportError(SSL_ERROR_SSL, ERR_UNEXPECTED);

  ssl_.reset(SSL_new(ssl_ctx_.get()));
  if (!ssl_) return ReportError(SSL_ERROR_SSL, ERR_UNEXPECTED);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
  if (IsIpLiteral(host)) {
    // An address is checked against the certificate's IP addresses; SNI carries
    // host names only.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      return ReportError(SSL_ERROR_SSL, ERR_UNEXPECTED);
    }
  } else if (X509_VERIFY_PARAM_set1_host(param, host.data(), host.size()) != 1 ||
             // A server that picks its certificate by name needs the name.
             SSL_set_tlsext_host_name(ssl_.get(), host.c_str()) != 1) {
    return ReportError(SSL_ERROR_SSL, ERR_UNEXPECTED);
  }
  if (VLOG_IS_ON(3)) SSL_set_info_callback(ssl_.get(), &InfoCallback);

  socket_ = std::move(socket);
  bio_adapter_ = std::make_unique<SocketBIOAdapter>(socket_.get(), kBufferSize, kBufferSize, this);
  BIO* bio = bio_adapter_->bio();
  // Each of the two installs takes a reference of its own.
  BIO_up_ref(bio);
  SSL_set0_rbio(ssl_.get(), bio);
  BIO_up_ref(bio);
  SSL_set0_wbio(ssl_.get(), bio);
  SSL_set_connect_state(ssl_.get());

  state_ = HANDSHAKING;
  task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("Init"),
                         base::BindOnce(&TlsStreamSocket::DoHandshake, weak_factory_.GetWeakPtr()));
  return ERR_IO_PENDING;
}

void TlsStreamSocket::DoHandshake() {
  VLOG(1) << "Doing TLS handshake";
  ERR_clear_error();
  const int rv = SSL_do_handshake(ssl_.get());
  int result = OK;
  if (rv == 1) {
    VLOG(1) << "Handshake successful";
    state_ = CONNECTED;
  } else {
    const int ssl_error = SSL_get_error(ssl_.get(), rv);
    if (ssl_error == SSL_ERROR_WANT_READ || ssl_error == SSL_ERROR_WANT_WRITE) {
      VLOG(1) << "Waiting for asynchronous handshake to complete...";
      return;
    }
    result = ReportError(ssl_error, ERR_SSL_PROTOCOL_ERROR);
    state_ = NOT_CONNECTED;
  }
  // The connect callback gets or destroys |this|: nothing may follow.
  FinishConnect(result);
}

int TlsStreamSocket::Read(IOBuffer* buf, int buf_len, CompletionOnceCallback callback) {
  const int rv = DoRead(buf, buf_len);
  if (rv == ERR_IO_PENDING) {
    read_buf_ = buf;
    read_buf_len_ = buf_len;
    read_callback_ = std::move(callback);
  }
  return rv;
}

int TlsStreamSocket::DoRead(IOBuffer* buf, int buf_len) {
  ERR_clear_error();
  const int rv = SSL_read(ssl_.get(), buf->data(), buf_len);
  if (rv > 0) return rv;
  const int ssl_error = SSL_get_error(ssl_.get(), rv);
  if (ssl_error == SSL_ERROR_WANT_READ) return ERR_IO_PENDING;
  if (ssl_error == SSL_ERROR_ZERO_RETURN) {
    VLOG(1) << "SSL_read() detected end of stream";
    return 0;
  }
  return ReportError(ssl_error, ERR_SSL_PROTOCOL_ERROR);
}

int TlsStreamSocket::Write(IOBuffer* buf, int buf_len, CompletionOnceCallback callback) {
  const int rv = DoWrite(buf, buf_len);
  if (rv == ERR_IO_PENDING) {
    write_buf_ = buf;
    write_buf_len_ = buf_len;
    write_callback_ = std::move(callback);
  }
  return rv;
}

int TlsStreamSocket::DoWrite(IOBuffer* buf, int buf_len) {
  ERR_clear_error();
  const int rv = SSL_write(ssl_.get(), buf->data(), buf_len);
  if (rv > 0) return rv;
  const int ssl_error = SSL_get_error(ssl_.get(), rv);
  if (ssl_error == SSL_ERROR_WANT_WRITE) return ERR_IO_PENDING;
  return ReportError(ssl_error, ERR_SSL_PROTOCOL_ERROR);
}

void TlsStreamSocket::OnReadReady() { OnNotification(); }

void TlsStreamSocket::OnWriteReady() { OnNotification(); }

void TlsStreamSocket::OnNotification() {
  if (state_ == HANDSHAKING) {
    DoHandshake();
    return;
  }

  if (!read_callback_.is_null()) {
    // The read is served first and the write is not looked at in this call.
    // The notification may have been the write's, though, and no other one
    // comes while the ring stays free: retry the write from a task, so that a
    // pending write never waits for incoming data.
    if (!write_callback_.is_null() && !write_retry_posted_) {
      write_retry_posted_ = true;
      task_runner_->PostTask(
          FROM_HERE_WITH_EXPLICIT_FUNCTION("OnNotification"),
          base::BindOnce(&TlsStreamSocket::RetryPendingWrite, weak_factory_.GetWeakPtr()));
    }
    const int rv = DoRead(read_buf_.get(), read_buf_len_);
    if (rv == ERR_IO_PENDING) return;
    read_buf_ = nullptr;
    read_buf_len_ = 0;
    std::move(read_callback_).Run(rv);
    return;
  }

  if (!write_callback_.is_null()) {
    RetryPendingWrite();
    return;
  }

  LOG(ERROR) << "Received OnRead|WriteRead() notification with no async ssl operation "
                "pending. Ignoring notification...";
}

void TlsStreamSocket::RetryPendingWrite() {
  write_retry_posted_ = false;
  if (write_callback_.is_null()) return;
  const int rv = DoWrite(write_buf_.get(), write_buf_len_);
  if (rv == ERR_IO_PENDING) return;
  write_buf_ = nullptr;
  write_buf_len_ = 0;
  std::move(write_callback_).Run(rv);
}

void TlsStreamSocket::Shutdown() {
  const base::TimeTicks deadline = base::TimeTicks::Now() + options_.close_timeout;
  // From here on nothing is reported to this socket: it is going.
  bio_adapter_->StopNotifying();

  // A write that is still pending may have part of its record in the ring
  // already; finish the record, so the alert can follow it and the peer never
  // sees half a record.
  while (!write_callback_.is_null()) {
    ERR_clear_error();
    const int rv = SSL_write(ssl_.get(), write_buf_->data(), write_buf_len_);
    if (rv > 0) break;
    const int ssl_error = SSL_get_error(ssl_.get(), rv);
    if (ssl_error != SSL_ERROR_WANT_WRITE) {
      ReportError(ssl_error, ERR_SSL_PROTOCOL_ERROR);
      return;
    }
    const int progress = bio_adapter_->WaitForWriteProgress(deadline);
    if (progress != OK) return ReportCloseFailure(progress, "the pending write");

  }

  for (;;) {
    ERR_clear_error();
    // 0 or 1: the close alert is in the ring. The peer's own alert is not
    // awaited.
    const int rv = SSL_shutdown(ssl_.get());
    if (rv >= 0) break;
    const int ssl_error = SSL_get_error(ssl_.get(), rv);
    if (ssl_error != SSL_ERROR_WANT_WRITE) {
      ReportError(ssl_error, ERR_SSL_PROTOCOL_ERROR);
      return;
    }
    const int progress = bio_adapter_->WaitForWriteProgress(deadline);
    if (progress != OK) return ReportCloseFailure(progress, "the close alert");

  }

  // Every accepted byte and the alert still sit in the ring until sent.
  const int flushed = bio_adapter_->FlushWrites(deadline);
  if (flushed != OK) ReportCloseFailure(flushed, "the last bytes");
}

void TlsStreamSocket::ReportCloseFailure(int net_error, const char* what) {
  if (net_error == ERR_TIMED_OUT) {
    // The bound was reached: the peer stopped reading.
    LOG(WARNING) << "Closing TlsStreamSocket: the peer did not take " << what << " within "
                 << options_.close_timeout.InMilliseconds() << " ms";
  } else {
    // The connection is gone already, as when the peer closed first.
    VLOG(1) << "Closing TlsStreamSocket: " << what << " not sent, rv=" << net_error;
  }
}

int TlsStreamSocket::ReportError(int ssl_error, int net_error) {
  LOG(ERROR) << "TlsStreamSocket hit error. rv=" << net_error << " message=" << ssl_error;
  LOG(ERROR) << "BoringSsl error queue:";
  const char* data = nullptr;
  int flags = 0;
  while (unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    if ((flags & ERR_TXT_STRING) && data && *data) {
      LOG(ERROR) << text << ": " << data;
    } else {
      LOG(ERROR) << text;
    }
  }
  return net_error;
}

}  // namespace net
}  // namespace vocari_client
