// A non-blocking datagram socket on the I/O message loop.
//
// UDPSocketPosix opens an AF_INET or AF_INET6 datagram socket, binds or connects
// it, and receives and sends one datagram per call. A receive or send that would
// block completes later through the loop's descriptor watching.
//
// Results: a byte count for RecvFrom and SendTo (a datagram longer than the
// buffer is cut to it), OK for the others, ERR_IO_PENDING when the callback will
// get the result later, another negative net error otherwise.
//
// Threading: a socket lives on one thread that runs an I/O message loop; every
// method is called there and every callback runs there. A callback is moved out
// of the socket before it runs, so it may start the next operation or destroy
// the socket. At most one receive and one send may be pending at a time;
// starting a second one is a programming error (CHECK). Buffers of pending
// operations are held until they complete.
//
// The operations are virtual so that tests can stand a scripted socket in.
#ifndef INTERNAL_NET_SOCKET_UDP_SOCKET_POSIX_H_
#define INTERNAL_NET_SOCKET_UDP_SOCKET_POSIX_H_

#include <memory>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/message_loop/message_pump_for_io.h"
#include "internal/net/base/address_util_posix.h"
#include "internal/net/base/io_buffer.h"

namespace vocari_client {
namespace net {

class UDPSocketPosix {
 public:
  // Gets the final result of an operation that returned ERR_IO_PENDING.
  using CompletionCallback = base::OnceCallback<void(int)>;

  UDPSocketPosix();
  UDPSocketPosix(const UDPSocketPosix&) = delete;
  UDPSocketPosix& operator=(const UDPSocketPosix&) = delete;
  // Closes the socket; pending callbacks never run.
  virtual ~UDPSocketPosix();

  // Creates a non-blocking, close-on-exec datagram socket of |address_family|.
  virtual int Open(AddressFamily address_family);

  // Binds to |address|. ERR_ADDRESS_INVALID when it cannot be converted.
  virtual int Bind(const IPEndpoint& address);

  // Sets the default destination; lets the system choose route and source
  // address. Sends nothing.
  virtual int Connect(const IPEndpoint& address);

  // The bound address, cached after the first successful call.
  // ERR_SOCKET_NOT_CONNECTED before a successful Bind or Connect.
  virtual int GetLocalAddress(IPEndpoint* address);

  // Receives one datagram of up to |buf_len| bytes into |buf| and its sender into
  // |address| (may be null). Both are kept until the operation completes.
  virtual int RecvFrom(IOBuffer* buf, int buf_len, IPEndpoint* address,
                       CompletionCallback callback);

  // Sends |buf_len| bytes of |buf| to |address|, or, when |address| is null, on
  // the connected socket.
  virtual int SendTo(IOBuffer* buf, int buf_len, const IPEndpoint* address,
                     CompletionCallback callback);

  // SO_REUSEADDR, for the next Bind.
  virtual int AllowAddressReuse();

  // Marks outgoing datagrams with |dscp| (0-63) in the traffic-class byte; -1
  // leaves the marking alone.
  virtual int SetDiffServCodePoint(int dscp);

  // Drops pending operations without running their callbacks and closes the
  // descriptor. A close that fails (other than being interrupted) is fatal.
  virtual void Close();

  bool is_connected() const { return is_connected_; }
  int socket_fd() const { return socket_; }

 private:
  class ReadWatcher : public base::MessagePumpForIO::FdWatcher {
   public:
    explicit ReadWatcher(UDPSocketPosix* socket) : socket_(socket) {}
    void OnFileCanReadWithoutBlocking(int fd) override;
    void OnFileCanWriteWithoutBlocking(int fd) override {}

   private:
    UDPSocketPosix* const socket_;
  };

  class WriteWatcher : public base::MessagePumpForIO::FdWatcher {
   public:
    explicit WriteWatcher(UDPSocketPosix* socket) : socket_(socket) {}
    void OnFileCanReadWithoutBlocking(int fd) override {}
    void OnFileCanWriteWithoutBlocking(int fd) override;

   private:
    UDPSocketPosix* const socket_;
  };

  int InternalRecvFrom(IOBuffer* buf, int buf_len, IPEndpoint* address);
  int InternalSendTo(IOBuffer* buf, int buf_len, const IPEndpoint* address);
  void DidCompleteRead();
  void DidCompleteWrite();

  int socket_ = -1;
  int addr_family_ = 0;
  bool is_connected_ = false;

  std::unique_ptr<IPEndpoint> local_address_;
  std::unique_ptr<IPEndpoint> remote_address_;

  base::MessagePumpForIO::FdWatchController read_socket_watcher_;
  base::MessagePumpForIO::FdWatchController write_socket_watcher_;
  ReadWatcher read_watcher_{this};
  WriteWatcher write_watcher_{this};

  base::scoped_refptr<IOBuffer> read_buf_;
  int read_buf_len_ = 0;
  IPEndpoint* recv_from_address_ = nullptr;
  CompletionCallback read_callback_;

  base::scoped_refptr<IOBuffer> write_buf_;
  int write_buf_len_ = 0;
  std::unique_ptr<IPEndpoint> send_to_address_;
  CompletionCallback write_callback_;
};

}  // namespace net
}  // namespace vocari_client

#endif  // INTERNAL_NET_SOCKET_UDP_SOCKET_POSIX_H_
