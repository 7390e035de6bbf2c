#include "internal/tidewire/relayon_tls_socket.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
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

EndpointConnectRequest::EndpointConnectRequest(const std::string& host,
                                               const net::IPEndpoint& endpoint)
    : host_(host),
      endpoint_(endpoint),
      socket_(std::make_unique<net::SocketPosix>()),
      task_runner_(base::ThreadTaskRunnerHandle::Get()) {}

EndpointConnectRequest::~EndpointConnectRequest() = default;

void EndpointConnectRequest::Run(Callback callback) {
  callback_ = std::move(callback);
  const std::string endpoint_text = endpoint_.ToString();
  VLOG(1) << "Running RELAYON TLS connection request for endpoint: " << endpoint_text;
  if (socket_->Open(net::ToSocketAddressFamily(endpoint_.GetFamily())) != net::OK) {
    LOG(ERROR) << "Failed to open socket for endpoint: " << endpoint_text;
    Complete(nullptr);
    return;
  }
  net::SockaddrStorage address;
  if (!endpoint_.ToSockAddr(address.addr, &address.addr_len)) {
    LOG(ERROR) << "Failed to get sockaddr from endpoint: " << endpoint_text;
    Complete(nullptr);
    return;
  }
  const int rv = socket_->Connect(
      address, base::BindOnce(&EndpointConnectRequest::OnTcpConnected, weak_factory_.GetWeakPtr()));
  if (rv != net::ERR_IO_PENDING)
    OnTcpConnected(rv);
}

void EndpointConnectRequest::OnTcpConnected(int result) {
  if (result != net::OK) {
    LOG(ERROR) << "Failed to connect to endpoint: " << endpoint_.ToString() << " rv=" << result;
    Complete(nullptr);
    return;
  }
  net::TlsStreamSocket::Connect(
      std::make_unique<net::TcpStreamSocket>(std::move(socket_)), host_,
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
            if (self && self->callback_)
              std::move(self->callback_).Run(std::move(socket));
          },
          weak_factory_.GetWeakPtr(), std::move(socket)));
}

RelayonTlsSocket::RelayonTlsSocket() : task_runner_(base::ThreadTaskRunnerHandle::Get()) {}

RelayonTlsSocket::~RelayonTlsSocket() = default;

void RelayonTlsSocket::Connect(const std::string& host, int port, ConnectCallback callback) {
  VLOG(1) << "Connecting RELAYON TLS socket to host=" << host << " port=" << port;
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_flags = AI_NUMERICSERV;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = 0;
  std::vector<net::IPEndpoint> endpoints;
  if (!net::ResolveHost(host, port, hints, &endpoints) || endpoints.empty()) {
    std::unique_ptr<RelayonError> error =
        ReportError("ConnectFailed", "Failed to get address info for host=" + host);
    task_runner_->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("Connect"),
        base::BindOnce(
            [](base::WeakPtr<RelayonTlsSocket> self, ConnectCallback callback,
               std::unique_ptr<RelayonError> error) {
              if (self)
                std::move(callback).Run(std::move(error));
            },
            weak_factory_.GetWeakPtr(), std::move(callback), std::move(error)));
    return;
  }
  state_ = CONNECTING;
  connect_callback_ = std::move(callback);
  for (const net::IPEndpoint& endpoint : endpoints)
    pending_requests_.push_back(std::make_unique<EndpointConnectRequest>(host, endpoint));
  task_runner_->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("Connect"),
      base::BindOnce(&RelayonTlsSocket::ConnectNextEndpoint, weak_factory_.GetWeakPtr()));
}

void RelayonTlsSocket::ConnectNextEndpoint() {
  if (pending_requests_.empty()) {
    std::unique_ptr<RelayonError> error =
        ReportError("ConnectFailed", "Failed to connect to all IPEndpoints");
    state_ = IDLE;
    pending_requests_.clear();
    std::move(connect_callback_).Run(std::move(error));
    return;
  }
  pending_requests_.front()->Run(base::BindOnce(&RelayonTlsSocket::OnConnectRequestComplete,
                                                weak_factory_.GetWeakPtr()));
}

void RelayonTlsSocket::OnConnectRequestComplete(std::unique_ptr<net::TlsStreamSocket> socket) {
  const std::string endpoint = pending_requests_.front()->endpoint().ToString();
  if (socket) {
    VLOG(1) << "Successfully established TLS connection with endpoint: " << endpoint;
    state_ = CONNECTED;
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

void RelayonTlsSocket::Read(char* buffer, int length, ReadCallback callback) {
  read_callback_ = std::move(callback);
  if (!socket_) {
    task_runner_->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("Read"),
        base::BindOnce(
            [](base::WeakPtr<RelayonTlsSocket> self) {
              if (!self)
                return;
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
  if (rv != net::ERR_IO_PENDING) {
    task_runner_->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("Read"),
        base::BindOnce(&RelayonTlsSocket::OnReadComplete, weak_factory_.GetWeakPtr(), rv));
  }
}

void RelayonTlsSocket::OnReadComplete(int result) {
  read_buffer_ = nullptr;
  ReadCallback callback = std::move(read_callback_);
  if (result < 0) {
    std::move(callback).Run(
        -1, ReportError("ReadFailed", "RELAYON TLS socket read failed. rv=" + std::to_string(result)));
    return;
  }
  VLOG(1) << "RELAYON TLS socket read completed successfully. rv=" << result;
  std::move(callback).Run(result, nullptr);
}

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
  if (result == write_remaining_) {
    VLOG(1) << "Successfully wrote all bytes to RELAYON TLS socket";
    write_buffer_ = nullptr;
    WriteCallback callback = std::move(write_callback_);
    std::move(callback).Run(nullptr);
    return;
  }
  write_data_ += result;
  write_remaining_ -= result;
  write_buffer_ = base::MakeRefCounted<net::WrappedIOBuffer>(write_data_, write_remaining_);
  DoWrite();
}

std::unique_ptr<relayon::PushSocket> RelayonTlsSocketFactoryImpl::CreateSocket() {
  return std::make_unique<RelayonTlsSocket>();
}

}  // namespace tidewire
}  // namespace vocari_client
