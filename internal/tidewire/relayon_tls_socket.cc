/*
 * Opens a TLS connection to a host and moves bytes over it, reporting through callbacks on the
 * thread that created the socket. Connect resolves the name on a separate thread, queues one
 * EndpointConnectRequest per address and runs them one after another until one yields a TLS
 * stream. Each request goes through TCP connect and then the handshake, and reports null on
 * failure. Read and Write then use the stream. Each has a single callback slot, so a caller must
 * wait for one read or write to finish before starting the next of the same kind.
 */
#include "internal/tidewire/relayon_tls_socket.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/threading/thread_task_runner_handle.h"
#include "internal/net/base/net_errors_posix.h"
#include "internal/net/socket/socket_posix.h"
#include "internal/net/socket/tls_stream_socket.h"

namespace vocari_client {
namespace tidewire {

using relayon::RelayonError;

// Must be built on a thread that has a task runner, because the result is posted back to it.
EndpointConnectRequest::EndpointConnectRequest(const std::string& host,
                                               const net::IPEndpoint& endpoint,
                                               const RelayonTlsSocketOptions& options)
    : host_(host),
      endpoint_(endpoint),
      options_(options),
      socket_(std::make_unique<net::SocketPosix>()),
      task_runner_(base::ThreadTaskRunnerHandle::Get()) {}

EndpointConnectRequest::~EndpointConnectRequest() = default;

void EndpointConnectRequest::Run(Callback callback) {
  callback_ = std::move(callback);
  const std::string endpoint_text = endpoint_.ToString();
  VLOG(1) << "Running RELAYON TLS connection request for endpoint: " << endpoint_text;
  // The descriptor exists only after Open, so this comes before the keep-alive option is set.
  if (socket_->Open(net::ToSocketAddressFamily(endpoint_.GetFamily())) != net::OK) {
    LOG(ERROR) << "Failed to open socket for endpoint: " << endpoint_text;
    Complete(nullptr);
    return;
  }
  // A peer that vanished (a roam, a rebooted access point) is noticed by TCP
  // itself, also while nothing is being written.
  const int keep_alive = 1;
  // Failing to set the option is only logged; the connection works without it.
  if (setsockopt(socket_->socket_fd(), SOL_SOCKET, SO_KEEPALIVE, &keep_alive,
                 sizeof(keep_alive)) != 0) {
    PLOG(WARNING) << "Failed to turn on TCP keep-alive for endpoint: " << endpoint_text;
  }
  net::SockaddrStorage address;
  if (!endpoint_.ToSockAddr(address.addr, &address.addr_len)) {
    LOG(ERROR) << "Failed to get sockaddr from endpoint: " << endpoint_text;
    Complete(nullptr);
    return;
  }
  const int rv = socket_->Connect(
      address, base::BindOnce(&EndpointConnectRequest::OnTcpConnected, weak_factory_.GetWeakPtr()));
  // An immediate result, good or bad, goes through the same handler as a late one, and the timer
  // is never started for it.
  if (rv != net::ERR_IO_PENDING) {
    OnTcpConnected(rv);
    return;
  }
  connect_timer_.Start(FROM_HERE, options_.connect_timeout,
                       base::BindOnce(&EndpointConnectRequest::OnTcpConnectTimeout,
                                      weak_factory_.GetWeakPtr()));
}

void EndpointConnectRequest::OnTcpConnectTimeout() {
  LOG(ERROR) << "Failed to connect to endpoint: " << endpoint_.ToString() << " within "
             << options_.connect_timeout.InMilliseconds() << " ms";
  // Closing the socket drops the pending connect; its callback never runs.
  socket_.reset();
  Complete(nullptr);
}

void EndpointConnectRequest::OnTcpConnected(int result) {
  // The timer covers the TCP phase only. Left running, it could fire during the handshake and
  // complete the request with null.
  connect_timer_.Stop();
  if (result != net::OK) {
    LOG(ERROR) << "Failed to connect to endpoint: " << endpoint_.ToString() << " rv=" << result;
    Complete(nullptr);
    return;
  }
  net::TlsStreamSocket::Options tls_options;
  // The handshake has a limit of its own, so one endpoint may use up the connect timeout and then
  // the handshake timeout as well.
  tls_options.handshake_timeout = options_.handshake_timeout;
  // Ownership of the TCP socket passes to the TLS layer here, and socket_ is null from now on.
  net::TlsStreamSocket::Connect(
      std::make_unique<net::TcpStreamSocket>(std::move(socket_)), host_, tls_options,
      base::BindOnce(&EndpointConnectRequest::OnTlsConnected, weak_factory_.GetWeakPtr()));
}

void EndpointConnectRequest::OnTlsConnected(std::unique_ptr<net::TlsStreamSocket> socket) {
  Complete(std::move(socket));
}

void EndpointConnectRequest::Complete(std::unique_ptr<net::TlsStreamSocket> socket) {
  // Always from a task of its own: the owner may destroy this request in the callback.
  task_runner_->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("Run"),
      base::BindOnce(
          [](base::WeakPtr<EndpointConnectRequest> self,
             std::unique_ptr<net::TlsStreamSocket> socket) {
            // The weak pointer covers a request destroyed before the task runs. Running the
            // callback empties it, so a second completion would do nothing.
            if (self && self->callback_)
              std::move(self->callback_).Run(std::move(socket));
          },
          weak_factory_.GetWeakPtr(), std::move(socket)));
}

RelayonTlsSocket::RelayonTlsSocket(const RelayonTlsSocketOptions& options)
    : options_(options), task_runner_(base::ThreadTaskRunnerHandle::Get()) {}

RelayonTlsSocket::~RelayonTlsSocket() = default;

void RelayonTlsSocket::Connect(const std::string& host, int port, ConnectCallback callback) {
  VLOG(1) << "Connecting RELAYON TLS socket to host=" << host << " port=" << port;
  state_ = CONNECTING;
  connect_callback_ = std::move(callback);
  // The answer and the timeout race for this flag. Whichever handler runs first clears it, and the
  // other then returns at once, so connect_callback_ runs only once.
  resolving_ = true;
  resolve_timer_.Start(FROM_HERE, options_.resolve_timeout,
                       base::BindOnce(&RelayonTlsSocket::OnResolveTimeout,
                                      weak_factory_.GetWeakPtr(), host));
  // The system resolver blocks for as long as it likes; it runs on a thread of its
  // own, and its answer comes back as a task (dropped once this socket is gone or
  // the wait has ended).
  std::thread([runner = task_runner_, self = weak_factory_.GetWeakPtr(), host, port,
               resolver = options_.resolver_for_testing] {
    // This thread may outlive the socket, so it works on captured copies only. The weak pointer is
    // just passed along here and is tested back on the runner's thread.
    std::vector<net::IPEndpoint> endpoints;
    bool resolved;
    if (resolver) {
      resolved = resolver(host, port, &endpoints);
    } else {
      struct addrinfo hints;
      // getaddrinfo requires the unused hint fields to be zero.
      std::memset(&hints, 0, sizeof(hints));
      // The port is already a number, so no service name is looked up. AF_UNSPEC below admits both
      // IPv4 and IPv6 addresses.
      hints.ai_flags = AI_NUMERICSERV;
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_protocol = 0;
      resolved = net::ResolveHost(host, port, hints, &endpoints);
    }
    runner->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("Connect"),
                     base::BindOnce(&RelayonTlsSocket::OnResolved, self, host, resolved,
                                    std::move(endpoints)));
  }).detach();
}

void RelayonTlsSocket::OnResolved(const std::string& host, bool resolved,
                                  std::vector<net::IPEndpoint> endpoints) {
  if (!resolving_)
    return;
  resolving_ = false;
  resolve_timer_.Stop();
  // A lookup that succeeds with no addresses counts as a failure too.
  if (!resolved || endpoints.empty()) {
    state_ = IDLE;
    std::unique_ptr<RelayonError> error =
        ReportError("ConnectFailed", "Failed to get address info for host=" + host);
    // State is reset before this call and no member is touched after it, so the callback finds the
    // socket idle.
    std::move(connect_callback_).Run(std::move(error));
    return;
  }
  // The addresses are queued in resolver order and only the front one is tried at a time. With A
  // and B, B starts only after A has failed and been removed.
  for (const net::IPEndpoint& endpoint : endpoints) {
    pending_requests_.push_back(
        std::make_unique<EndpointConnectRequest>(host, endpoint, options_));
  }
  ConnectNextEndpoint();
}

void RelayonTlsSocket::OnResolveTimeout(const std::string& host) {
  // The lookup thread cannot be cancelled. If its answer comes after this handler has run,
  // OnResolved finds the flag cleared and ignores it.
  if (!resolving_)
    return;
  resolving_ = false;
  LOG(ERROR) << "Name resolution of host=" << host << " did not finish within "
             << options_.resolve_timeout.InMilliseconds() << " ms";
  state_ = IDLE;
  std::move(connect_callback_)
      .Run(ReportError("ConnectFailed", "Failed to get address info for host=" + host));
}

void RelayonTlsSocket::ConnectNextEndpoint() {
  // An empty queue means that each address has failed, since OnResolved never calls this without
  // at least one.
  if (pending_requests_.empty()) {
    std::unique_ptr<RelayonError> error =
        ReportError("ConnectFailed", "Failed to connect to all IPEndpoints");
    state_ = IDLE;
    pending_requests_.clear();
    std::move(connect_callback_).Run(std::move(error));
    return;
  }
  // The request stays at the front while it runs, because the queue owns it and with it the socket
  // and timer of the attempt.
  pending_requests_.front()->Run(base::BindOnce(&RelayonTlsSocket::OnConnectRequestComplete,
                                                weak_factory_.GetWeakPtr()));
}

void RelayonTlsSocket::OnConnectRequestComplete(std::unique_ptr<net::TlsStreamSocket> socket) {
  // Copied first, because both paths below destroy the request it comes from.
  const std::string endpoint = pending_requests_.front()->endpoint().ToString();
  if (socket) {
    VLOG(1) << "Successfully established TLS connection with endpoint: " << endpoint;
    state_ = CONNECTED;
    // This destroys the request whose callback is running now. That works because Complete calls
    // it from a posted task that touches the request no more.
    pending_requests_.clear();
    socket_ = std::move(socket);
    std::move(connect_callback_).Run(nullptr);
    return;
  }
  LOG(ERROR) << "Failed to establish TLS connection with endpoint: " << endpoint;
  pending_requests_.pop_front();
  task_runner_->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("OnConnectRequestComplete"),
      base::BindOnce(&RelayonTlsSocket::ConnectNextEndpoint, weak_factory_.GetWeakPtr()));
}

// static
std::unique_ptr<RelayonError> RelayonTlsSocket::ReportError(const std::string& code,
                                                            const std::string& message) {
  LOG(ERROR) << "RelayonTlsSocket encountered error. code=" << code << " message=" << message;
  return RelayonError::Create(FROM_HERE_WITH_EXPLICIT_FUNCTION("ReportError"),
                              "RelayonTlsSocket", code, message);
}

// The buffer is wrapped, not copied, so the caller must keep it alive until the callback runs.
void RelayonTlsSocket::Read(char* buffer, int length, ReadCallback callback) {
  read_callback_ = std::move(callback);
  if (!socket_) {
    task_runner_->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("Read"),
        base::BindOnce(
            [](base::WeakPtr<RelayonTlsSocket> self) {
              if (!self)
                return;
              // Taken out of the member before it runs, so the callback can store a new one by
              // calling Read again.
              ReadCallback callback = std::move(self->read_callback_);
              std::move(callback).Run(-1, ReportError("ReadFailed", "Socket not connected"));
            },
            weak_factory_.GetWeakPtr()));
    return;
  }
  read_buffer_ = base::MakeRefCounted<net::WrappedIOBuffer>(buffer, length);
  const int rv = socket_->Read(
      read_buffer_.get(), length,
      base::BindOnce(&RelayonTlsSocket::OnReadComplete, weak_factory_.GetWeakPtr()));
  // A result that is ready at once is still delivered by a posted task, so the callback never runs
  // inside Read.
  if (rv != net::ERR_IO_PENDING) {
    task_runner_->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("Read"),
        base::BindOnce(&RelayonTlsSocket::OnReadComplete, weak_factory_.GetWeakPtr(), rv));
  }
}

void RelayonTlsSocket::OnReadComplete(int result) {
  read_buffer_ = nullptr;
  ReadCallback callback = std::move(read_callback_);
  // Only negative results are errors. A result of 0 reaches the caller as 0 with a null error.
  if (result < 0) {
    std::move(callback).Run(
        -1, ReportError("ReadFailed", "RELAYON TLS socket read failed. rv=" + std::to_string(result)));
    return;
  }
  VLOG(1) << "RELAYON TLS socket read completed successfully. rv=" << result;
  std::move(callback).Run(result, nullptr);
}

// Nothing is sent inside this call. The first attempt is posted, so even an immediate failure
// reaches the callback after Write has returned. The caller's bytes are not copied and must stay
// valid until then.
void RelayonTlsSocket::Write(const char* buffer, int length, WriteCallback callback) {
  write_callback_ = std::move(callback);
  write_data_ = buffer;
  write_remaining_ = length;
  write_buffer_ = base::MakeRefCounted<net::WrappedIOBuffer>(buffer, length);
  task_runner_->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("Write"),
      base::BindOnce(&RelayonTlsSocket::DoWrite, weak_factory_.GetWeakPtr()));
}

void RelayonTlsSocket::DoWrite() {
  // The check for a missing socket is made here, when the task runs, and not in Write.
  if (!socket_) {
    write_buffer_ = nullptr;
    WriteCallback callback = std::move(write_callback_);
    std::move(callback).Run(ReportError("WriteFailed", "Socket not connected"));
    return;
  }
  const int rv = socket_->Write(
      write_buffer_.get(), write_remaining_,
      base::BindOnce(&RelayonTlsSocket::OnWriteComplete, weak_factory_.GetWeakPtr()));
  if (rv != net::ERR_IO_PENDING)
    OnWriteComplete(rv);
}

void RelayonTlsSocket::OnWriteComplete(int result) {
  // A socket never accepts more than it was offered, nor nothing without an error;
  // either would loop for ever.
  if (result <= 0 || result > write_remaining_) {
    write_buffer_ = nullptr;
    WriteCallback callback = std::move(write_callback_);
    std::move(callback).Run(ReportError(
        "WriteFailed", "RELAYON TLS socket write failed. rv=" + std::to_string(result)));
    return;
  }
  // Success is reported only when the whole buffer has gone out, never for a part of it.
  if (result == write_remaining_) {
    VLOG(1) << "Successfully wrote all bytes to RELAYON TLS socket";
    write_buffer_ = nullptr;
    WriteCallback callback = std::move(write_callback_);
    std::move(callback).Run(nullptr);
    return;
  }
  // For a 10-byte write of which 4 are accepted, the pointer moves on by 4 and 6 remain. If the
  // next round accepts 6, the result equals the remainder and the write is done.
  write_data_ += result;
  write_remaining_ -= result;
  // The wrapper has a fixed start, so the rest of the data needs a new one.
  write_buffer_ = base::MakeRefCounted<net::WrappedIOBuffer>(write_data_, write_remaining_);
  DoWrite();
}

// Call this on the thread that will use the socket, because the constructor picks up the current
// thread's task runner for its callbacks.
std::unique_ptr<relayon::PushSocket> RelayonTlsSocketFactoryImpl::CreateSocket() {
  return std::make_unique<RelayonTlsSocket>(options_);
}

}  // namespace tidewire
}  // namespace vocari_client
