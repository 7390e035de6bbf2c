/*
 * Tries each connect, read or write at once on a non-blocking descriptor and turns to the message
 * loop only when the call would block. The pending operation then keeps its callback, and a read
 * or write its buffer, until a ready event brings a final result; the watch is stopped, the state
 * cleared and the callback run last. Connect and write share one watcher and one callback, and a
 * flag tells which of them a writable event serves. Open comes before Connect, and Close returns
 * the object to its unopened state.
 */
#include "internal/net/socket/socket_posix.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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
namespace {

// The watch is persistent: it fires until stopped, so a spurious wake-up needs no new watch, and a
// path that finishes an operation has to stop it.
bool WatchFileDescriptor(int fd, base::MessagePumpForIO::Mode mode,
                         base::MessagePumpForIO::FdWatchController* controller,
                         base::MessagePumpForIO::FdWatcher* watcher) {
  return base::CurrentIOThread::Get()->WatchFileDescriptor(fd, /*persistent=*/true, mode,
                                                           controller, watcher);
}

}  // namespace

int MapConnectError(int os_error) {
  switch (os_error) {
    case EACCES:
      return ERR_NETWORK_ACCESS_DENIED;
    case EINPROGRESS:
      return ERR_IO_PENDING;
    case ETIMEDOUT:
      return ERR_CONNECTION_TIMED_OUT;
    default: {
      // Narrows the catch-all ERR_FAILED to ERR_CONNECTION_FAILED; a more specific mapping passes
      // through unchanged.
      const int net_error = MapSystemError(os_error);
      return net_error == ERR_FAILED ? ERR_CONNECTION_FAILED : net_error;
    }
  }
}

SocketPosix::SocketPosix()
    : read_socket_watcher_(FROM_HERE_WITH_EXPLICIT_FUNCTION("SocketPosix")),
      write_socket_watcher_(FROM_HERE_WITH_EXPLICIT_FUNCTION("SocketPosix")) {}

SocketPosix::~SocketPosix() { Close(); }

// An AF_UNIX socket does not speak TCP, hence protocol 0 for it. On failure the descriptor stays
// -1, so Open may be called again.
int SocketPosix::Open(int address_family) {
  DCHECK_EQ(-1, socket_fd_);
  // Close-on-exec: a program this process starts must not inherit the connection.
  // Non-blocking from the start: no descriptor flag calls per connection.
  socket_fd_ = socket(address_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                      address_family == AF_UNIX ? 0 : IPPROTO_TCP);
  if (socket_fd_ < 0) {
    // Saved first, since logging may change errno.
    const int err = errno;
    PLOG(ERROR) << "socket() returned an error, errno=" << err;
    return MapSystemError(err);
  }
  return OK;
}

int SocketPosix::Connect(const SockaddrStorage& address, CompletionOnceCallback callback) {
  CHECK(write_callback_.is_null());
  DCHECK_NE(-1, socket_fd_);
  DCHECK(!waiting_connect_);

  peer_address_ = std::make_unique<SockaddrStorage>(address);

  if (HANDLE_EINTR(connect(socket_fd_, peer_address_->addr, peer_address_->addr_len)) == 0) {
    return OK;
  }
  int rv = MapConnectError(errno);
  if (rv != ERR_IO_PENDING) return rv;

  if (!WatchFileDescriptor(socket_fd_, base::MessagePumpForIO::WATCH_WRITE,
                           &write_socket_watcher_, this)) {
    const int err = errno;
    PLOG(ERROR) << "WatchFileDescriptor failed on connect, errno " << err;
    return MapSystemError(err);
  }

  // A refusal can arrive before the watch was in place; it would then never be
  // announced.
  rv = GetConnectResult();
  // OK does not mean connected here: SO_ERROR is also 0 while the handshake runs, so the writable
  // event decides.
  if (rv != OK && rv != ERR_IO_PENDING) {
    write_socket_watcher_.StopWatchingFileDescriptor();
    return rv;
  }

  // Kept only once nothing can fail any more, so a caller that gets an error never has its
  // callback run as well.
  write_callback_ = std::move(callback);
  waiting_connect_ = true;
  return ERR_IO_PENDING;
}

// Reading SO_ERROR also clears it, so a failure is seen by one call only; a later call would give
// OK.
int SocketPosix::GetConnectResult() {
  int os_error = 0;
  socklen_t len = sizeof(os_error);
  if (getsockopt(socket_fd_, SOL_SOCKET, SO_ERROR, &os_error, &len) < 0) os_error = errno;
  return os_error == 0 ? OK : MapConnectError(os_error);
}

int SocketPosix::Read(IOBuffer* buf, int buf_len, CompletionOnceCallback callback) {
  CHECK(read_callback_.is_null());
  DCHECK_NE(-1, socket_fd_);
  DCHECK(buf);
  DCHECK_GT(buf_len, 0);

  const int rv = DoRead(buf, buf_len);
  if (rv != ERR_IO_PENDING) return rv;

  if (!WatchFileDescriptor(socket_fd_, base::MessagePumpForIO::WATCH_READ,
                           &read_socket_watcher_, this)) {
    const int err = errno;
    PLOG(ERROR) << "WatchFileDescriptor failed on read, errno " << err;
    return MapSystemError(err);
  }

  read_buf_ = buf;
  read_buf_len_ = buf_len;
  read_callback_ = std::move(callback);
  return ERR_IO_PENDING;
}

int SocketPosix::DoRead(IOBuffer* buf, int buf_len) {
  const ssize_t rv = HANDLE_EINTR(read(socket_fd_, buf->data(), buf_len));
  return rv >= 0 ? static_cast<int>(rv) : MapSystemError(errno);
}

void SocketPosix::ReadCompleted() {
  const int rv = DoRead(read_buf_.get(), read_buf_len_);
  if (rv == ERR_IO_PENDING) return;

  // The watch must stop before the callback runs: it would keep firing with no read to serve, and
  // OnFileCanReadWithoutBlocking() expects a callback to be set.
  read_socket_watcher_.StopWatchingFileDescriptor();
  read_buf_ = nullptr;
  read_buf_len_ = 0;
  // Moved out first: the callback may start another read or destroy |this|.
  std::move(read_callback_).Run(rv);
}

int SocketPosix::Write(IOBuffer* buf, int buf_len, CompletionOnceCallback callback) {
  CHECK(write_callback_.is_null());
  DCHECK_NE(-1, socket_fd_);
  DCHECK(!waiting_connect_);
  DCHECK(buf);
  DCHECK_GT(buf_len, 0);

  // A short send is a final result: if 1000 of 17408 bytes go out, 1000 is returned and the caller
  // sends the rest.
  const int rv = DoWrite(buf->data(), buf_len);
  if (rv != ERR_IO_PENDING) return rv;

  if (!WatchFileDescriptor(socket_fd_, base::MessagePumpForIO::WATCH_WRITE,
                           &write_socket_watcher_, this)) {
    const int err = errno;
    PLOG(ERROR) << "WatchFileDescriptor failed on write, errno " << err;
    return MapSystemError(err);
  }

  write_buf_ = buf;
  write_buf_len_ = buf_len;
  write_callback_ = std::move(callback);
  return ERR_IO_PENDING;
}

int SocketPosix::WriteNow(const char* data, int len) {
  // A pending write has earlier bytes still to send, and sending now would overtake them.
  DCHECK(write_callback_.is_null());
  DCHECK_NE(-1, socket_fd_);
  DCHECK_GT(len, 0);
  return DoWrite(data, len);
}

int SocketPosix::DoWrite(const char* data, int len) {
  // MSG_NOSIGNAL: a peer that has gone gives EPIPE, not a process-killing signal.
  const ssize_t rv = HANDLE_EINTR(send(socket_fd_, data, len, MSG_NOSIGNAL));
  return rv >= 0 ? static_cast<int>(rv) : MapSystemError(errno);
}

void SocketPosix::WriteCompleted() {
  const int rv = DoWrite(write_buf_->data(), write_buf_len_);
  if (rv == ERR_IO_PENDING) return;

  write_socket_watcher_.StopWatchingFileDescriptor();
  write_buf_ = nullptr;
  write_buf_len_ = 0;
  std::move(write_callback_).Run(rv);
}

void SocketPosix::ConnectCompleted() {
  const int rv = GetConnectResult();
  if (rv == ERR_IO_PENDING) return;

  write_socket_watcher_.StopWatchingFileDescriptor();
  // Cleared before the callback, which may start a write at once; Write() does not accept a
  // connect in progress.
  waiting_connect_ = false;
  std::move(write_callback_).Run(rv);
}

bool SocketPosix::IsConnected() const {
  if (socket_fd_ == -1) return false;
  char c;
  // Peeking leaves the byte for the next read. If the peer sends 3 bytes and closes, this stays
  // true until those 3 are read. The descriptor must be non-blocking, or an idle connection would
  // block here.
  const ssize_t rv = HANDLE_EINTR(recv(socket_fd_, &c, 1, MSG_PEEK));
  if (rv > 0) return true;
  if (rv == 0) return false;  // The peer closed and every byte was read.
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

bool SocketPosix::SetNoDelay(bool no_delay) {
  if (socket_fd_ == -1) return false;
  const int on = no_delay ? 1 : 0;
  return setsockopt(socket_fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0;
}

int SocketPosix::WaitFor(bool for_read, base::TimeDelta timeout) {
  if (socket_fd_ == -1) return ERR_SOCKET_NOT_CONNECTED;

  // poll rather than select: select's descriptor sets stop at FD_SETSIZE, and a
  // busy process may well hand out higher descriptors.
  pollfd pfd = {};
  pfd.fd = socket_fd_;
  pfd.events = static_cast<short>((for_read ? POLLIN : POLLOUT) | POLLPRI);

  timespec ts = {};
  const timespec* ts_ptr = nullptr;
  if (!timeout.is_max()) {
    // A negative time becomes zero, which makes this a single check without waiting; ppoll would
    // reject a negative one.
    const base::TimeDelta bounded = timeout < base::TimeDelta() ? base::TimeDelta() : timeout;
    ts.tv_sec = static_cast<time_t>(bounded.InSeconds());
    // The part below a second, in nanoseconds: 1.5 s gives 1 in tv_sec and 500000 us * 1000 =
    // 500000000 here.
    ts.tv_nsec = static_cast<long>(
        (bounded - base::Seconds(bounded.InSeconds())).InMicroseconds() * 1000);
    ts_ptr = &ts;
  }
  // Retried with the same time-out, as a signal rarely interrupts this wait.
  const int rv = HANDLE_EINTR(ppoll(&pfd, 1, ts_ptr, nullptr));
  if (rv > 0) return OK;  // Ready, or POLLERR / POLLHUP / POLLPRI.
  if (rv == 0) return ERR_TIMED_OUT;
  return ERR_FAILED;
}

int SocketPosix::CompletePendingWrite(base::TimeDelta timeout) {
  // A pending connect uses the same callback slot, so the flag is needed to tell it from a write.
  if (write_callback_.is_null() || waiting_connect_) return ERR_UNEXPECTED;
  const int rv = WaitFor(/*for_read=*/false, timeout);
  if (rv != OK) return rv;
  WriteCompleted();
  return OK;
}

void SocketPosix::Close() {
  if (socket_fd_ == -1) return;

  // Both watches end before the descriptor is closed, as its number may be given to another file
  // at once.
  read_socket_watcher_.StopWatchingFileDescriptor();
  write_socket_watcher_.StopWatchingFileDescriptor();

  read_buf_ = nullptr;
  read_buf_len_ = 0;
  read_callback_.Reset();
  write_buf_ = nullptr;
  write_buf_len_ = 0;
  write_callback_.Reset();
  waiting_connect_ = false;
  peer_address_.reset();

  // Not retried after EINTR: on Linux the descriptor is already released then, and a second close
  // could hit one that another thread has just opened.
  if (IGNORE_EINTR(close(socket_fd_)) < 0) {
    const int err = errno;
    PLOG(ERROR) << "close() returned an error, errno=" << err;
  }
  socket_fd_ = -1;
}

void SocketPosix::OnFileCanReadWithoutBlocking(int fd) {
  DCHECK(!read_callback_.is_null());
  ReadCompleted();
}

void SocketPosix::OnFileCanWriteWithoutBlocking(int fd) {
  DCHECK(!write_callback_.is_null());
  if (waiting_connect_) {
    ConnectCompleted();
  } else {
    WriteCompleted();
  }
}

TcpStreamSocket::TcpStreamSocket(std::unique_ptr<SocketPosix> socket)
    : socket_(std::move(socket)) {
  // The result is ignored: without the option the stream still works, only with Nagle's delay.
  if (socket_) socket_->SetNoDelay(true);
}

TcpStreamSocket::~TcpStreamSocket() = default;

bool TcpStreamSocket::IsConnected() const { return socket_ && socket_->IsConnected(); }

int TcpStreamSocket::Read(IOBuffer* buf, int buf_len, CompletionOnceCallback callback) {
  if (!IsConnected()) return ERR_SOCKET_NOT_CONNECTED;
  return socket_->Read(buf, buf_len, std::move(callback));
}

int TcpStreamSocket::Write(IOBuffer* buf, int buf_len, CompletionOnceCallback callback) {
  if (!IsConnected()) return ERR_SOCKET_NOT_CONNECTED;
  return socket_->Write(buf, buf_len, std::move(callback));
}

int TcpStreamSocket::WriteNow(const char* data, int len) {
  if (!IsConnected()) return ERR_SOCKET_NOT_CONNECTED;
  return socket_->WriteNow(data, len);
}

int TcpStreamSocket::WaitFor(bool for_read, base::TimeDelta timeout) {
  // Without this check a closed peer with nothing left to read would count as readable and give
  // OK.
  if (!IsConnected()) return ERR_SOCKET_NOT_CONNECTED;
  return socket_->WaitFor(for_read, timeout);
}

int TcpStreamSocket::CompletePendingWrite(base::TimeDelta timeout) {
  if (!socket_) return ERR_SOCKET_NOT_CONNECTED;
  return socket_->CompletePendingWrite(timeout);
}

}  // namespace net
}  // namespace vocari_client
