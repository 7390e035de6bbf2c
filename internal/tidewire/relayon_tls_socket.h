// The Kestrel connection's byte stream: a TLS stream over TCP to a host and port.
// Connect resolves the host and tries each resolved endpoint in turn (TCP connect,
// then the TLS handshake with the certificate checked against the built-in roots and
// the host name); Read and Write are asynchronous. Every wait of the connect is
// bounded (RelayonTlsSocketOptions): the resolution runs on a helper thread of its
// own, so a resolver that hangs never holds the push thread; each endpoint's TCP
// connect and TLS handshake give up on their own time-outs, and the next endpoint
// is tried. Sockets keep TCP keep-alive on. Every failure reaches the caller
// as a RelayonError of domain "RelayonTlsSocket" with the code "ConnectFailed",
// "ReadFailed" or "WriteFailed"; a Read or Write before a connect succeeded fails
// the same way ("Socket not connected") instead of touching a missing socket.
//
// Owned by the Kestrel connection handler. Lives on a thread with an I/O loop (the
// push client's); all callbacks run there, always from a task of their own, never
// inside the call. Completions are bound to weak pointers: once the socket is
// destroyed none of its callbacks runs.
#ifndef INTERNAL_TIDEWIRE_RELAYON_TLS_SOCKET_H_
#define INTERNAL_TIDEWIRE_RELAYON_TLS_SOCKET_H_

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/single_thread_task_runner.h"
#include "base/time/time.h"
#include "base/timer/timer.h"
#include "internal/net/base/address_util_posix.h"
#include "internal/net/base/io_buffer.h"
#include "internal/relayon/push_socket.h"

namespace vocari_client {
namespace net {
class SocketPosix;
class TlsStreamSocket;
}  // namespace net

namespace tidewire {

struct RelayonTlsSocketOptions {
  // Name resolution ends with "ConnectFailed" after this; the resolver's thread is
  // left to finish on its own.
  base::TimeDelta resolve_timeout = base::Seconds(15);
  // Each endpoint's TCP connect, in place of the kernel's SYN retries (about two
  // minutes).
  base::TimeDelta connect_timeout = base::Seconds(10);
  // Each endpoint's TLS handshake.
  base::TimeDelta handshake_timeout = base::Seconds(10);
  // Test only: resolves in place of the system resolver (on the helper thread);
  // false when the name does not resolve.
  std::function<bool(const std::string& host, int port, std::vector<net::IPEndpoint>* endpoints)>
      resolver_for_testing;
};

// One attempt at one resolved endpoint: opens a socket, connects it, and runs the TLS
// handshake for |host| over it. Completes once, with the connected TLS socket or with
// null (the reason is logged). Destroying it abandons the attempt silently.
class EndpointConnectRequest {
 public:
  using Callback = base::OnceCallback<void(std::unique_ptr<net::TlsStreamSocket>)>;

  EndpointConnectRequest(const std::string& host, const net::IPEndpoint& endpoint,
                         const RelayonTlsSocketOptions& options);
  EndpointConnectRequest(const EndpointConnectRequest&) = delete;
  EndpointConnectRequest& operator=(const EndpointConnectRequest&) = delete;
  ~EndpointConnectRequest();

  void Run(Callback callback);
  const net::IPEndpoint& endpoint() const { return endpoint_; }

 private:
  void OnTcpConnected(int result);
  void OnTcpConnectTimeout();
  void OnTlsConnected(std::unique_ptr<net::TlsStreamSocket> socket);
  void Complete(std::unique_ptr<net::TlsStreamSocket> socket);

  const std::string host_;
  const net::IPEndpoint endpoint_;
  const RelayonTlsSocketOptions options_;
  Callback callback_;
  std::unique_ptr<net::SocketPosix> socket_;
  base::OneShotTimer connect_timer_;
  base::scoped_refptr<base::SingleThreadTaskRunner> task_runner_;
  base::WeakPtrFactory<EndpointConnectRequest> weak_factory_{this};
};

class RelayonTlsSocket : public relayon::PushSocket {
 public:
  explicit RelayonTlsSocket(const RelayonTlsSocketOptions& options = RelayonTlsSocketOptions());
  RelayonTlsSocket(const RelayonTlsSocket&) = delete;
  RelayonTlsSocket& operator=(const RelayonTlsSocket&) = delete;
  ~RelayonTlsSocket() override;

  // relayon::PushSocket:
  void Connect(const std::string& host, int port, ConnectCallback callback) override;
  void Read(char* buffer, int length, ReadCallback callback) override;
  void Write(const char* buffer, int length, WriteCallback callback) override;

 private:
  enum State { IDLE = 0, CONNECTING = 1, CONNECTED = 2 };

  void OnResolved(const std::string& host, bool resolved, std::vector<net::IPEndpoint> endpoints);
  void OnResolveTimeout(const std::string& host);
  void ConnectNextEndpoint();
  void OnConnectRequestComplete(std::unique_ptr<net::TlsStreamSocket> socket);
  static std::unique_ptr<relayon::RelayonError> ReportError(const std::string& code,
                                                            const std::string& message);
  void OnReadComplete(int result);
  void DoWrite();
  void OnWriteComplete(int result);

  const RelayonTlsSocketOptions options_;
  std::unique_ptr<net::TlsStreamSocket> socket_;
  State state_ = IDLE;
  bool resolving_ = false;
  base::OneShotTimer resolve_timer_;
  std::deque<std::unique_ptr<EndpointConnectRequest>> pending_requests_;
  ConnectCallback connect_callback_;
  ReadCallback read_callback_;
  WriteCallback write_callback_;
  base::scoped_refptr<net::WrappedIOBuffer> read_buffer_;
  base::scoped_refptr<net::WrappedIOBuffer> write_buffer_;
  const char* write_data_ = nullptr;
  int write_remaining_ = 0;
  base::scoped_refptr<base::SingleThreadTaskRunner> task_runner_;
  base::WeakPtrFactory<RelayonTlsSocket> weak_factory_{this};
};

// Makes a RelayonTlsSocket on each call; the push dispatcher hands it to the client.
class RelayonTlsSocketFactoryImpl : public relayon::RelayonTlsSocketFactory {
 public:
  explicit RelayonTlsSocketFactoryImpl(
      const RelayonTlsSocketOptions& options = RelayonTlsSocketOptions())
      : options_(options) {}
  std::unique_ptr<relayon::PushSocket> CreateSocket() override;

 private:
  const RelayonTlsSocketOptions options_;
};

}  // namespace tidewire
}  // namespace vocari_client

#endif  // INTERNAL_TIDEWIRE_RELAYON_TLS_SOCKET_H_
