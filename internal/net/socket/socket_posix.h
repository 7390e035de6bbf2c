// Non-blocking TCP sockets on the I/O message loop.
//
// SocketPosix opens a descriptor, connects it, and reads and writes through it;
// an operation that would block completes later through the loop's descriptor
// watching. TcpStreamSocket owns one connected SocketPosix and checks the
// connection before every operation.
//
// Results: a byte count for reads and writes (0 from SocketPosix::Read: the peer
// closed), OK for connect and wait, ERR_IO_PENDING when the callback will get the
// result later, another negative net error otherwise.
//
// Threading: a socket lives on one thread that runs an I/O message loop. Connect,
// Read and Write must be called there, and their callbacks run there. Each
// callback is moved out of the socket before it runs, so it may start the next
// operation or destroy the socket. WaitFor blocks the calling thread.
//
// At most one read and one write-side operation (write or connect) may be pending
// at a time; starting a second one is a programming error (CHECK).
#ifndef INTERNAL_NET_SOCKET_SOCKET_POSIX_H_
#define INTERNAL_NET_SOCKET_SOCKET_POSIX_H_

#include <memory>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/message_loop/message_pump_for_io.h"
#include "base/time/time.h"
#include "internal/net/base/address_util_posix.h"
#include "internal/net/base/io_buffer.h"

namespace vocari_client {
namespace net {

// Completion callback of an asynchronous socket operation: gets the final result.
using CompletionOnceCallback = base::OnceCallback<void(int)>;

class SocketPosix : public base::MessagePumpForIO::FdWatcher {
 public:
  SocketPosix();
  SocketPosix(const SocketPosix&) = delete;
  SocketPosix& operator=(const SocketPosix&) = delete;
  // Closes the socket; a pending callback never runs.
  ~SocketPosix() override;

  // Creates a non-blocking, close-on-exec stream socket of |address_family|
  // (AF_INET, AF_INET6 or AF_UNIX).
  int Open(int address_family);

  // Connects to |address|: OK at once, ERR_IO_PENDING with |callback| to get the
  // result, or an error.
  int Connect(const SockaddrStorage& address, CompletionOnceCallback callback);

  // Reads up to |buf_len| bytes into |buf|. The buffer is kept alive until the
  // operation completes.
  int Read(IOBuffer* buf, int buf_len, CompletionOnceCallback callback);

  // Sends up to |buf_len| bytes of |buf|. A peer that has gone gives
  // ERR_CONNECTION_RESET, never SIGPIPE.
  int Write(IOBuffer* buf, int buf_len, CompletionOnceCallback callback);

  // One send of up to |len| bytes of |data|, which need not outlive the call:
  // the count sent, ERR_IO_PENDING when the socket takes nothing now (nothing
  // is kept or watched), or an error as from Write. Not while a write is pending.
  int WriteNow(const char* data, int len);

  // True while the descriptor is open and the peer has not closed.
  bool IsConnected() const;

  // Sets TCP_NODELAY. False when the socket is closed or the option fails.
  bool SetNoDelay(bool no_delay);

  // Blocks until the socket is readable (|for_read|) or writable, or has an
  // exceptional condition: OK. ERR_TIMED_OUT after |timeout|
  // (TimeDelta::Max(): no limit), ERR_SOCKET_NOT_CONNECTED when closed,
  // ERR_FAILED when the wait fails.
  int WaitFor(bool for_read, base::TimeDelta timeout);

  // Blocks until the socket is writable, for at most |timeout|, then retries
  // the pending write as the loop would, running its callback when the write
  // finishes: OK (the write may still be pending after a spurious wake-up),
  // ERR_TIMED_OUT, or ERR_UNEXPECTED when no write is pending. For a blocking
  // close, while the loop is not running.
  int CompletePendingWrite(base::TimeDelta timeout);

  // Stops both watches, drops pending operations without running their
  // callbacks, and closes the descriptor. Does nothing on a closed socket.
  void Close();

  int socket_fd() const { return socket_fd_; }

  // base::MessagePumpForIO::FdWatcher:
  void OnFileCanReadWithoutBlocking(int fd) override;
  void OnFileCanWriteWithoutBlocking(int fd) override;

 private:
  int DoRead(IOBuffer* buf, int buf_len);
  void ReadCompleted();
  int DoWrite(const char* data, int len);
  void WriteCompleted();
  void ConnectCompleted();
  // The socket's pending connect error, mapped.
  int GetConnectResult();

  int socket_fd_ = -1;

  base::MessagePumpForIO::FdWatchController read_socket_watcher_;
  base::scoped_refptr<IOBuffer> read_buf_;
  int read_buf_len_ = 0;
  CompletionOnceCallback read_callback_;

  base::MessagePumpForIO::FdWatchController write_socket_watcher_;
  base::scoped_refptr<IOBuffer> write_buf_;
  int write_buf_len_ = 0;
  // Serves a pending write or a pending connect.
  CompletionOnceCallback write_callback_;

  bool waiting_connect_ = false;

  // The address of the last Connect.
  std::unique_ptr<SockaddrStorage> peer_address_;
};

// Maps a connect() error number to a net error.
int MapConnectError(int os_error);

// A connected TCP stream: a SocketPosix that checks the connection before every
// operation. Owns its socket; used on the socket's thread. Because of the check,
// a read after the peer closed and every byte was read gives
// ERR_SOCKET_NOT_CONNECTED, never 0.
//
// The operations are virtual so that tests can stand a scripted stream in.
class TcpStreamSocket {
 public:
  // Takes a connected socket (null is allowed: every operation then fails) and
  // turns Nagle's algorithm off.
  explicit TcpStreamSocket(std::unique_ptr<SocketPosix> socket);
  TcpStreamSocket(const TcpStreamSocket&) = delete;
  TcpStreamSocket& operator=(const TcpStreamSocket&) = delete;
  virtual ~TcpStreamSocket();

  // As SocketPosix's, or ERR_SOCKET_NOT_CONNECTED when there is no socket or it
  // is not connected.
  virtual int Read(IOBuffer* buf, int buf_len, CompletionOnceCallback callback);
  virtual int Write(IOBuffer* buf, int buf_len, CompletionOnceCallback callback);
  virtual int WriteNow(const char* data, int len);
  virtual int WaitFor(bool for_read, base::TimeDelta timeout);
  // As SocketPosix's, or ERR_SOCKET_NOT_CONNECTED when there is no socket.
  // Unlike the others it does not need the peer to be connected: what it
  // completes was accepted while it was.
  virtual int CompletePendingWrite(base::TimeDelta timeout);

 private:
  bool IsConnected() const;

  std::unique_ptr<SocketPosix> socket_;
};

}  // namespace net
}  // namespace vocari_client

#endif  // INTERNAL_NET_SOCKET_SOCKET_POSIX_H_
