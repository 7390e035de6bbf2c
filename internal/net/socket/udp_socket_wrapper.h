// A small datagram interface for the features that exchange packets with peer
// devices (shared clock, synchronized playback, ducking): open or bind with a
// fallback from IPv6 to IPv4, address reuse, DSCP marking, one send in flight,
// and a receive loop that fills buffers from an IOBufferPool and hands every
// datagram to a callback.
//
// Owns its UDPSocketPosix and holds a reference to the pool. Lives on one thread
// that runs an I/O message loop: every method is called there and the callbacks
// run there. Destroying the wrapper cancels everything pending: no callback runs
// afterwards.
//
// Failures: Bind and SendTo return false (Bind with an error line); the other
// operations return a net error. Receive errors are logged and reported once
// through the receive-error callback; the loop goes on.
#ifndef INTERNAL_NET_SOCKET_UDP_SOCKET_WRAPPER_H_
#define INTERNAL_NET_SOCKET_UDP_SOCKET_WRAPPER_H_

#include <memory>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "internal/net/base/address_util_posix.h"
#include "internal/net/base/io_buffer.h"
#include "internal/net/socket/udp_socket_posix.h"

namespace vocari_client {
namespace net {

class UdpSocketWrapper {
 public:
  // Runs for every datagram: the buffer holding it, its length and its sender.
  // The buffer returns to the pool once every reference to it is dropped.
  using ReceiveCallback = base::RepeatingCallback<void(
      base::scoped_refptr<IOBuffer> buffer, int length, const IPEndpoint& sender)>;
  // Runs with the error of the first failed receive after StartReceiving.
  using ReceiveErrorCallback = base::OnceCallback<void(int error)>;

  // Datagrams received synchronously in one task before the loop lets other
  // tasks run.
  static constexpr int kMaxDatagramsPerTask = 20;

  // Receives into buffers of |pool| (its buffer size is the receive size).
  explicit UdpSocketWrapper(base::scoped_refptr<IOBufferPool> pool);
  // For tests: works over |socket| instead of a socket of its own.
  UdpSocketWrapper(base::scoped_refptr<IOBufferPool> pool, std::unique_ptr<UDPSocketPosix> socket);
  UdpSocketWrapper(const UdpSocketWrapper&) = delete;
  UdpSocketWrapper& operator=(const UdpSocketWrapper&) = delete;
  virtual ~UdpSocketWrapper();

  // Applied by the next Bind.
  virtual void AllowAddressReuse();
  // Opens the socket without binding it; the system picks a port at the first
  // send.
  virtual int Open(AddressFamily address_family);
  // Opens the socket for |address|'s family and binds it. Where the system has
  // no IPv6, the unspecified and IPv4-mapped IPv6 addresses fall back to their
  // IPv4 forms on the same port.
  virtual bool Bind(const IPEndpoint& address);
  virtual int SetDscp(int dscp);
  virtual int GetLocalAddress(IPEndpoint* address);
  // Sends one datagram. False at once while an earlier send is still pending,
  // and when the datagram could not be sent whole; the caller is not told how a
  // pending send ends.
  virtual bool SendTo(base::scoped_refptr<IOBuffer> buffer, int length,
                      const IPEndpoint& address);
  // Starts (or resumes) the receive loop; replaces earlier callbacks.
  virtual void StartReceiving(ReceiveCallback on_receive, ReceiveErrorCallback on_error);
  // The loop stops at its next step.
  virtual void StopReceiving();

 private:
  void OnSendComplete(base::scoped_refptr<IOBuffer> buffer, int result);
  void Receive();
  void OnReceiveComplete(int result);
  void HandleReceiveResult(int result);

  const base::scoped_refptr<IOBufferPool> pool_;
  const std::unique_ptr<UDPSocketPosix> socket_;

  IPEndpoint sender_;
  base::scoped_refptr<IOBuffer> current_buffer_;

  bool allow_address_reuse_ = false;
  bool send_pending_ = false;
  bool receiving_ = false;
  bool receive_loop_running_ = false;

  ReceiveCallback on_receive_;
  ReceiveErrorCallback on_error_;

  base::WeakPtrFactory<UdpSocketWrapper> weak_factory_{this};  // Last member.
};

}  // namespace net
}  // namespace vocari_client

#endif  // INTERNAL_NET_SOCKET_UDP_SOCKET_WRAPPER_H_
