/*
 * Takes one connection through TCP connect and TLS handshake, then reads and writes on the TLS
 * stream. Connect's callback is kept until the handshake succeeds or FailConnect reports a
 * failure. A read or write issued before then fails with ERR_SOCKET_NOT_CONNECTED. There is one
 * slot for read state and one for write state, so at most one of each may be outstanding, though a
 * read and a write can overlap. The caller's buffers are wrapped, not copied, and must stay valid
 * until the callback runs.
 */
#include "internal/relayon/testing/tls_test_push_socket.h"

#include <sys/socket.h>

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/threading/thread_task_runner_handle.h"
#include "internal/net/base/address_util_posix.h"
#include "internal/net/base/net_errors_posix.h"
#include "internal/net/socket/socket_posix.h"
#include "internal/net/socket/tls_stream_socket.h"

namespace vocari_client {
namespace relayon {
namespace test {

namespace {

constexpr char kDomain[] = "RelayonTlsSocket";

}  // namespace

TlsTestPushSocket::TlsTestPushSocket() = default;
TlsTestPushSocket::~TlsTestPushSocket() = default;

void TlsTestPushSocket::Connect(const std::string& host, int port, ConnectCallback callback) {
  connect_callback_ = std::move(callback);
  net::IPAddress address;
  net::SockaddrStorage storage;
  if (!address.AssignFromIPLiteral(host) ||
      !net::IPEndpoint(address, static_cast<uint16_t>(port))
           .ToSockAddr(storage.addr, &storage.addr_len)) {
    FailConnect("Not an IP literal: " + host);
    return;
  }
  tcp_socket_ = std::make_unique<net::SocketPosix>();
  int rv = tcp_socket_->Open(address.IsIPv4() ? AF_INET : AF_INET6);
  if (rv == net::OK) {
    rv = tcp_socket_->Connect(storage,
                              base::BindOnce(&TlsTestPushSocket::OnTcpConnected,
                                             weak_factory_.GetWeakPtr(), host));
  }
  // A failed Open, an immediate connect error and an immediate success all take the same path as
  // an asynchronous result.
  if (rv != net::ERR_IO_PENDING)
    OnTcpConnected(host, rv);
}

void TlsTestPushSocket::OnTcpConnected(std::string host, int result) {
  if (result != net::OK) {
    FailConnect("TCP connect failed. rv=" + std::to_string(result));
    return;
  }
  // Ownership of the TCP socket passes to the TLS layer, so tcp_socket_ is null from here on. The
  // IP literal doubles as the host given to the handshake.
  net::TlsStreamSocket::Connect(
      std::make_unique<net::TcpStreamSocket>(std::move(tcp_socket_)), host,
      base::BindOnce(&TlsTestPushSocket::OnTlsConnected, weak_factory_.GetWeakPtr()));
}

void TlsTestPushSocket::OnTlsConnected(std::unique_ptr<net::TlsStreamSocket> socket) {
  if (!socket) {
    FailConnect("TLS handshake failed");
    return;
  }
  socket_ = std::move(socket);
  std::move(connect_callback_).Run(nullptr);
}

void TlsTestPushSocket::FailConnect(const std::string& message) {
  // Always on a later task, never inside Connect.
  base::ThreadTaskRunnerHandle::Get()->PostTask(
      FROM_HERE,
      base::BindOnce(
          [](base::WeakPtr<TlsTestPushSocket> self, std::unique_ptr<RelayonError> error) {
            // The weak pointer is a plain argument here, not a method's receiver, so the task runs
            // even after the socket is gone and has to test it.
            if (self && self->connect_callback_)
              std::move(self->connect_callback_).Run(std::move(error));
          },
          weak_factory_.GetWeakPtr(),
          RelayonError::Create(FROM_HERE, kDomain, "ConnectFailed", message)));
}

void TlsTestPushSocket::Read(char* buffer, int length, ReadCallback callback) {
  read_callback_ = std::move(callback);
  read_buffer_ = base::MakeRefCounted<net::WrappedIOBuffer>(buffer, length);
  const int rv =
      socket_ ? socket_->Read(read_buffer_.get(), length,
                              base::BindOnce(&TlsTestPushSocket::OnReadComplete,
                                             weak_factory_.GetWeakPtr()))
              : net::ERR_SOCKET_NOT_CONNECTED;
  // A result that is available at once is posted, so the callback never runs inside Read.
  if (rv != net::ERR_IO_PENDING) {
    base::ThreadTaskRunnerHandle::Get()->PostTask(
        FROM_HERE,
        base::BindOnce(&TlsTestPushSocket::OnReadComplete, weak_factory_.GetWeakPtr(), rv));
  }
}

void TlsTestPushSocket::OnReadComplete(int result) {
  // Both the wrapper and the stored callback are released before the callback runs, because it may
  // start another read and fill them again.
  read_buffer_ = nullptr;
  ReadCallback callback = std::move(read_callback_);
  if (result < 0) {
    std::move(callback).Run(
        -1, RelayonError::Create(FROM_HERE, kDomain, "ReadFailed",
                                 "RELAYON TLS socket read failed. rv=" + std::to_string(result)));
    return;
  }
  // A result of 0 is passed on as 0 bytes without an error, not as a failure.
  std::move(callback).Run(result, nullptr);
}

void TlsTestPushSocket::Write(const char* buffer, int length, WriteCallback callback) {
  write_callback_ = std::move(callback);
  write_data_ = buffer;
  write_remaining_ = length;
  // Posting the first attempt lets DoWrite handle an immediate result directly without running the
  // callback inside Write.
  base::ThreadTaskRunnerHandle::Get()->PostTask(
      FROM_HERE, base::BindOnce(&TlsTestPushSocket::DoWrite, weak_factory_.GetWeakPtr()));
}

void TlsTestPushSocket::DoWrite() {
  write_buffer_ = base::MakeRefCounted<net::WrappedIOBuffer>(write_data_, write_remaining_);
  const int rv =
      socket_ ? socket_->Write(write_buffer_.get(), write_remaining_,
                               base::BindOnce(&TlsTestPushSocket::OnWriteComplete,
                                              weak_factory_.GetWeakPtr()))
              : net::ERR_SOCKET_NOT_CONNECTED;
  if (rv != net::ERR_IO_PENDING)
    OnWriteComplete(rv);
}

void TlsTestPushSocket::OnWriteComplete(int result) {
  write_buffer_ = nullptr;
  // 0 counts as a failure too, since retrying without progress could go on forever. A result above
  // the remainder would make write_remaining_ negative.
  if (result <= 0 || result > write_remaining_) {
    WriteCallback callback = std::move(write_callback_);
    std::move(callback).Run(RelayonError::Create(
        FROM_HERE, kDomain, "WriteFailed",
        "RELAYON TLS socket write failed. rv=" + std::to_string(result)));
    return;
  }
  // A partial write continues with the rest: if 60 of 100 bytes are accepted, DoWrite runs again
  // for the last 40. The callback runs once, after the whole buffer has gone or on the first
  // failure.
  write_data_ += result;
  write_remaining_ -= result;
  if (write_remaining_ > 0) {
    DoWrite();
    return;
  }
  WriteCallback callback = std::move(write_callback_);
  std::move(callback).Run(nullptr);
}

std::unique_ptr<PushSocket> TlsTestSocketFactory::CreateSocket() {
  ++sockets_created_;
  return std::make_unique<TlsTestPushSocket>();
}

}  // namespace test
}  // namespace relayon
}  // namespace vocari_client
