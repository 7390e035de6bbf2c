/*
 * Sends and receives UDP datagrams on a non-blocking socket without stalling the IO thread.
 * RecvFrom and SendTo try the system call at once and return its result directly; if it would
 * block, they store the request, watch the descriptor and return ERR_IO_PENDING. A later readiness
 * event reaches the matching watcher, which repeats the call through DidCompleteRead or
 * DidCompleteWrite and runs the callback. Open must come first, then socket options, then Bind or
 * Connect. One receive and one send may be pending at the same time.
 */
#include "internal/net/socket/udp_socket_posix.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/location.h"
#include "base/logging.h"
#include "base/posix/eintr_wrapper.h"
#include "base/task/current_thread.h"
#include "internal/net/base/net_errors_posix.h"

namespace vocari_client {
namespace net {

UDPSocketPosix::UDPSocketPosix()
    : read_socket_watcher_(FROM_HERE_WITH_EXPLICIT_FUNCTION("UDPSocketPosix")),
      write_socket_watcher_(FROM_HERE_WITH_EXPLICIT_FUNCTION("UDPSocketPosix")) {}

UDPSocketPosix::~UDPSocketPosix() { Close(); }

int UDPSocketPosix::Open(AddressFamily address_family) {
  DCHECK_EQ(socket_, -1);
  const int family = ToSocketAddressFamily(address_family);
  // Close-on-exec: a program this process starts must not inherit the socket.
  socket_ = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) return MapSystemError(errno);
  const int flags = fcntl(socket_, F_GETFL);
  if (flags == -1 || HANDLE_EINTR(fcntl(socket_, F_SETFL, flags | O_NONBLOCK)) == -1) {
    // Saved because the system calls inside Close can overwrite errno.
    const int err = errno;
    Close();
    return MapSystemError(err);
  }
  addr_family_ = family;
  return OK;
}

int UDPSocketPosix::Bind(const IPEndpoint& address) {
  DCHECK_NE(socket_, -1);
  SockaddrStorage storage;
  if (!address.ToSockAddr(storage.addr, &storage.addr_len)) return ERR_ADDRESS_INVALID;
  if (bind(socket_, storage.addr, storage.addr_len) < 0) return MapSystemError(errno);
  // Set here without a peer: GetLocalAddress needs this flag, and a bound socket already has a
  // local address to report.
  is_connected_ = true;
  local_address_.reset();
  return OK;
}

int UDPSocketPosix::Connect(const IPEndpoint& address) {
  DCHECK_NE(socket_, -1);
  SockaddrStorage storage;
  if (!address.ToSockAddr(storage.addr, &storage.addr_len)) return ERR_ADDRESS_INVALID;
  const int rv = HANDLE_EINTR(connect(socket_, storage.addr, storage.addr_len));
  if (rv < 0) {
    is_connected_ = false;
    return MapSystemError(errno);
  }
  remote_address_ = std::make_unique<IPEndpoint>(address);
  is_connected_ = true;
  // The connect may have chosen a source address.
  local_address_.reset();
  return OK;
}

// Asks the kernel once and caches the answer until the next successful Bind or Connect. After
// binding to port 0, this yields the port the kernel picked.
int UDPSocketPosix::GetLocalAddress(IPEndpoint* address) {
  DCHECK(address);
  if (!is_connected_) return ERR_SOCKET_NOT_CONNECTED;
  if (!local_address_) {
    SockaddrStorage storage;
    if (getsockname(socket_, storage.addr, &storage.addr_len) < 0) return MapSystemError(errno);
    auto endpoint = std::make_unique<IPEndpoint>();
    if (!endpoint->FromSockAddr(storage.addr, storage.addr_len)) return ERR_ADDRESS_INVALID;
    local_address_ = std::move(endpoint);
  }
  *address = *local_address_;
  return OK;
}

int UDPSocketPosix::RecvFrom(IOBuffer* buf, int buf_len, IPEndpoint* address,
                             CompletionCallback callback) {
  CHECK(read_callback_.is_null());
  DCHECK_NE(socket_, -1);
  DCHECK(buf);
  DCHECK_GT(buf_len, 0);

  const int rv = InternalRecvFrom(buf, buf_len, address);
  if (rv != ERR_IO_PENDING) return rv;

  // A persistent watch stays armed after it fires, so a wakeup that finds nothing to read needs no
  // new registration. Request state is stored only once the watch succeeds; on failure the caller
  // gets the error and the callback never runs.
  if (!base::CurrentIOThread::Get()->WatchFileDescriptor(
          socket_, /*persistent=*/true, base::MessagePumpForIO::WATCH_READ,
          &read_socket_watcher_, &read_watcher_)) {
    // Logging may change errno, so it is copied first.
    const int err = errno;
    PLOG(ERROR) << "WatchFileDescriptor failed on read";
    return MapSystemError(err);
  }

  read_buf_ = buf;
  read_buf_len_ = buf_len;
  // The pointer is kept, not the endpoint, so a non-null address must stay valid until the
  // callback runs or Close is called.
  recv_from_address_ = address;
  read_callback_ = std::move(callback);
  return ERR_IO_PENDING;
}

int UDPSocketPosix::SendTo(IOBuffer* buf, int buf_len, const IPEndpoint* address,
                           CompletionCallback callback) {
  CHECK(write_callback_.is_null());
  DCHECK_NE(socket_, -1);
  DCHECK(buf);
  DCHECK_GE(buf_len, 0);

  const int rv = InternalSendTo(buf, buf_len, address);
  if (rv != ERR_IO_PENDING) return rv;

  if (!base::CurrentIOThread::Get()->WatchFileDescriptor(
          socket_, /*persistent=*/true, base::MessagePumpForIO::WATCH_WRITE,
          &write_socket_watcher_, &write_watcher_)) {
    return MapSystemError(errno);
  }

  write_buf_ = buf;
  write_buf_len_ = buf_len;
  // Copied, unlike the receive address, so the caller's endpoint need not outlive this call. Null
  // leaves the field empty and the retry goes to the connected peer.
  if (address) send_to_address_ = std::make_unique<IPEndpoint>(*address);
  write_callback_ = std::move(callback);
  return ERR_IO_PENDING;
}

int UDPSocketPosix::InternalRecvFrom(IOBuffer* buf, int buf_len, IPEndpoint* address) {
  SockaddrStorage storage;
  const ssize_t bytes = HANDLE_EINTR(
      recvfrom(socket_, buf->data(), static_cast<size_t>(buf_len), 0, storage.addr,
               &storage.addr_len));
  if (bytes < 0) return MapSystemError(errno);
  // The datagram has already left the socket queue by now, so a failed address conversion loses
  // it.
  if (address && !address->FromSockAddr(storage.addr, storage.addr_len)) {
    return ERR_ADDRESS_INVALID;
  }
  // Zero is a valid result: an empty datagram arrived, not an end of stream.
  return static_cast<int>(bytes);
}

int UDPSocketPosix::InternalSendTo(IOBuffer* buf, int buf_len, const IPEndpoint* address) {
  SockaddrStorage storage;
  struct sockaddr* addr = nullptr;
  socklen_t addr_len = 0;
  if (address) {
    if (!address->ToSockAddr(storage.addr, &storage.addr_len)) return ERR_ADDRESS_INVALID;
    addr = storage.addr;
    addr_len = storage.addr_len;
  }
  const ssize_t bytes =
      HANDLE_EINTR(sendto(socket_, buf->data(), static_cast<size_t>(buf_len), 0, addr, addr_len));
  if (bytes < 0) return MapSystemError(errno);
  return static_cast<int>(bytes);
}

void UDPSocketPosix::DidCompleteRead() {
  const int rv = InternalRecvFrom(read_buf_.get(), read_buf_len_, recv_from_address_);
  if (rv == ERR_IO_PENDING) return;

  read_buf_ = nullptr;
  read_buf_len_ = 0;
  recv_from_address_ = nullptr;
  read_socket_watcher_.StopWatchingFileDescriptor();
  // Moved out first: the callback may start another receive or destroy |this|.
  std::move(read_callback_).Run(rv);
}

void UDPSocketPosix::DidCompleteWrite() {
  const int rv = InternalSendTo(write_buf_.get(), write_buf_len_, send_to_address_.get());
  if (rv == ERR_IO_PENDING) return;

  // The request is cleared before the callback runs, so a new SendTo made from inside it finds no
  // leftover buffer or destination.
  write_buf_ = nullptr;
  write_buf_len_ = 0;
  send_to_address_.reset();
  write_socket_watcher_.StopWatchingFileDescriptor();
  std::move(write_callback_).Run(rv);
}

// Call between Open and Bind, since the option is consulted when the address is bound.
int UDPSocketPosix::AllowAddressReuse() {
  DCHECK_NE(socket_, -1);
  const int on = 1;
  if (setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0) {
    return MapSystemError(errno);
  }
  return OK;
}

int UDPSocketPosix::SetDiffServCodePoint(int dscp) {
  // -1 means leave the current marking alone, and succeeds even with no open socket.
  if (dscp == -1) return OK;
  DCHECK_NE(socket_, -1);
  // The code point sits in the upper six bits of the traffic-class byte.
  const int traffic_class = dscp << 2;
  int rv = setsockopt(socket_, IPPROTO_IP, IP_TOS, &traffic_class, sizeof(traffic_class));
  // An IPv6 socket gets both options, but only the result of this second call is reported.
  if (addr_family_ == AF_INET6) {
    rv = setsockopt(socket_, IPPROTO_IPV6, IPV6_TCLASS, &traffic_class, sizeof(traffic_class));
  }
  return rv == 0 ? OK : MapSystemError(errno);
}

// Drops pending requests without running their callbacks. Repeated calls are harmless, so the
// destructor can follow an explicit Close.
void UDPSocketPosix::Close() {
  if (socket_ == -1) return;

  read_buf_ = nullptr;
  read_buf_len_ = 0;
  recv_from_address_ = nullptr;
  read_callback_.Reset();

  write_buf_ = nullptr;
  write_buf_len_ = 0;
  send_to_address_.reset();
  write_callback_.Reset();

  // Both watches must end before the descriptor is closed, because its number can be reused at
  // once by another open.
  read_socket_watcher_.StopWatchingFileDescriptor();
  write_socket_watcher_.StopWatchingFileDescriptor();

  CHECK(IGNORE_EINTR(close(socket_)) == 0);

  socket_ = -1;
  addr_family_ = 0;
  is_connected_ = false;
}

void UDPSocketPosix::ReadWatcher::OnFileCanReadWithoutBlocking(int fd) {
  // Ignores a wakeup with no receive pending, when read_buf_ is already cleared.
  if (!socket_->read_callback_.is_null()) socket_->DidCompleteRead();
}

void UDPSocketPosix::WriteWatcher::OnFileCanWriteWithoutBlocking(int fd) {
  if (!socket_->write_callback_.is_null()) socket_->DidCompleteWrite();
}

}  // namespace net
}  // namespace vocari_client
