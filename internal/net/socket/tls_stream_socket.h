// The library's TLS client connection over a connected TcpStreamSocket.
//
// Every connection verifies the server against the built-in root certificates
// (the shared root store of net_certificates) and the expected host: a DNS name
// is sent as SNI and checked against the certificate's names, an IP literal
// (IPv4 or IPv6) is checked against its IP addresses and sends no SNI. Only four
// ECDHE-GCM suites are offered and the protocol stops at TLS 1.2, so that cipher
// list governs every connection. Reads and writes are asynchronous, with the net
// error conventions.
//
// Threading: Connect must be called on a thread with an I/O message loop; the
// socket is created, used and destroyed there, and all callbacks run there.
//
// Ownership: during the handshake the socket owns itself (through its pending
// handshake deadline); afterwards the caller owns it. A handshake that does not
// finish within Options::handshake_timeout ends the connect with ERR_TIMED_OUT
// and frees the socket; a socket whose loop is destroyed during the handshake is
// freed with the loop, and its connect callback never runs.
//
// Closing: destroying a connected socket first sends every byte a Write
// accepted and the rest of a write still pending, then the close alert. This
// blocks the thread for at most Options::close_timeout, however little the
// peer reads; what has not gone by then is dropped.
#ifndef INTERNAL_NET_SOCKET_TLS_STREAM_SOCKET_H_
#define INTERNAL_NET_SOCKET_TLS_STREAM_SOCKET_H_

#include <memory>
#include <string>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/single_thread_task_runner.h"
#include "base/time/time.h"
#include "internal/net/base/io_buffer.h"
#include "internal/net/socket/socket_bio_adapter.h"
#include "internal/net/socket/socket_posix.h"

// OpenSSL's types, declared here so that this header does not pull OpenSSL in.
struct ssl_st;
struct ssl_ctx_st;

namespace vocari_client {
namespace net {

class TlsStreamSocket : public SocketBIOAdapter::Delegate {
 public:
  // Gets the connected socket, or null on any failure (the reason is logged).
  using ConnectCallback = base::OnceCallback<void(std::unique_ptr<TlsStreamSocket>)>;

  struct Options {
    // Bound on the handshake, from Connect to the server's Finished message.
    base::TimeDelta handshake_timeout = base::Seconds(10);
    // Bound on the blocking close in the destructor.
    base::TimeDelta close_timeout = base::Seconds(8);
  };

  // Starts a TLS connection to |host| (a DNS name or an IP literal) over
  // |socket|. |callback| runs once, on the calling thread, with the connected
  // socket or with null. A set-up failure (context, cipher list, root
  // certificates, empty host) runs it with null before Connect returns; the
  // handshake's outcome, or its deadline, arrives later.
  static void Connect(std::unique_ptr<TcpStreamSocket> socket, const std::string& host,
                      ConnectCallback callback);
  static void Connect(std::unique_ptr<TcpStreamSocket> socket, const std::string& host,
                      const Options& options, ConnectCallback callback);

  TlsStreamSocket(const TlsStreamSocket&) = delete;
  TlsStreamSocket& operator=(const TlsStreamSocket&) = delete;
  // Sends what was accepted and the close alert (bounded, see the file
  // comment), then releases the TLS state and the stream socket.
  ~TlsStreamSocket() override;

  // Bytes read (> 0), 0 at the peer's close alert, ERR_IO_PENDING with
  // |callback| to get the result, or ERR_SSL_PROTOCOL_ERROR. One read may be
  // pending; a new one replaces the pending one.
  int Read(IOBuffer* buf, int buf_len, CompletionOnceCallback callback);

  // Bytes accepted (> 0), ERR_IO_PENDING, or ERR_SSL_PROTOCOL_ERROR. One write
  // may be pending; a new one replaces the pending one.
  int Write(IOBuffer* buf, int buf_len, CompletionOnceCallback callback);

  // SocketBIOAdapter::Delegate. Both run the same handler: the handshake while
  // handshaking, otherwise the pending read first.
  void OnReadReady() override;
  void OnWriteReady() override;

 private:
  enum State { NOT_CONNECTED = 0, HANDSHAKING = 1, CONNECTED = 2 };

  struct SslDeleter {
    void operator()(ssl_st* ssl) const;
  };
  struct SslCtxDeleter {
    void operator()(ssl_ctx_st* ctx) const;
  };

  // Owner of a socket during its handshake: held by the deadline task, so that
  // the socket goes with that task when its loop is destroyed first.
  struct PendingConnect {
    std::unique_ptr<TlsStreamSocket> socket;
    ConnectCallback callback;
  };

  explicit TlsStreamSocket(const Options& options);

  // Sets up the context and connection and posts the first handshake step.
  // ERR_IO_PENDING or ERR_UNEXPECTED.
  int Init(std::unique_ptr<TcpStreamSocket> socket, const std::string& host);
  static void OnConnectDone(std::unique_ptr<TlsStreamSocket> socket, ConnectCallback callback,
                            int result);
  static void OnHandshakeDeadline(std::unique_ptr<PendingConnect> pending);
  // Hands the socket and |result| to the connect callback; may destroy |this|.
  void FinishConnect(int result);

  void DoHandshake();
  int DoRead(IOBuffer* buf, int buf_len);
  // SSL_write; ERR_IO_PENDING when it wants to write.
  int DoWrite(IOBuffer* buf, int buf_len);
  void OnNotification();
  void RetryPendingWrite();
  // The bounded close; see the file comment.
  void Shutdown();
  // Logs why the close gave up sending |what|.
  void ReportCloseFailure(int net_error, const char* what);
  // Logs the error and drains OpenSSL's error queue; returns |net_error|.
  int ReportError(int ssl_error, int net_error);

  const Options options_;
  std::unique_ptr<TcpStreamSocket> socket_;
  std::unique_ptr<SocketBIOAdapter> bio_adapter_;
  std::unique_ptr<ssl_ctx_st, SslCtxDeleter> ssl_ctx_;
  std::unique_ptr<ssl_st, SslDeleter> ssl_;
  State state_ = NOT_CONNECTED;

  // Set while handshaking; owned by the pending deadline task.
  PendingConnect* pending_connect_ = nullptr;

  base::scoped_refptr<IOBuffer> read_buf_;
  int read_buf_len_ = 0;
  CompletionOnceCallback read_callback_;

  base::scoped_refptr<IOBuffer> write_buf_;
  int write_buf_len_ = 0;
  CompletionOnceCallback write_callback_;
  // A retry of the pending write is posted and not yet run.
  bool write_retry_posted_ = false;

  base::scoped_refptr<base::SingleThreadTaskRunner> task_runner_;
  base::WeakPtrFactory<TlsStreamSocket> weak_factory_{this};
};

}  // namespace net
}  // namespace vocari_client

#endif  // INTERNAL_NET_SOCKET_TLS_STREAM_SOCKET_H_
