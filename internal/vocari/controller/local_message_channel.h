// Local messages between devices of one household: the peer port, the completion of
// a peer's host fragment with this device's network, and the channel that sends
// serialized GenericLocalMessages to peers over UDP and hands received ones to its
// observers.
//
// The channel lives on the I/O thread: every method, every send and every observer
// call runs there. It owns its socket, which may be absent (then nothing is sent), and
// shares a buffer pool whose buffer size bounds a message: one that fills a whole
// buffer or more is refused with an ERROR line, never written past a buffer. On the
// receiving side a datagram that fills a whole buffer may have been cut short by the
// socket, so it is dropped like one that does not parse (a verbose line each); the
// receive loop goes on.
#ifndef INTERNAL_VOCARI_CONTROLLER_LOCAL_MESSAGE_CHANNEL_H_
#define INTERNAL_VOCARI_CONTROLLER_LOCAL_MESSAGE_CHANNEL_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/single_thread_task_runner.h"
#include "internal/net/base/address_util_posix.h"
#include "internal/net/base/io_buffer.h"

namespace vocari_client {

class GenericLocalMessage;

namespace net {
class UdpSocketWrapper;
}  // namespace net

// The UDP port of every peer's local messages.
uint16_t GetPeerUdpPort();

// (local AND netmask) OR fragment, byte by byte. When the three differ in length:
// the ERROR line "IP host fragment is a different size from local IP" and an empty
// address.
net::IPAddress CombineHostFragment(const net::IPAddress& fragment,
                                   const net::IPAddress& local,
                                   const net::IPAddress& netmask);

// Ten zero bytes, two 0xFF bytes, then the four IPv4 bytes. |address| must be IPv4.
net::IPAddress ConvertIPv4ToIPv4MappedIPv6(const net::IPAddress& address);

class LocalMessageChannel {
 public:
  // Bytes of one pool buffer of a channel made by Create: a datagram of this size or
  // more is refused when sending and dropped when received.
  static constexpr int kBufferSize = 1024;

  class Observer {
   public:
    // One call per received datagram that parses, with the sender's address.
    virtual void OnLocalMessage(const net::IPAddress& sender,
                                const GenericLocalMessage& message) = 0;
    virtual ~Observer() = default;
  };

  // On the I/O thread: a channel whose socket is bound to |address| and the peer port
  // (address reuse on; close-on-exec, as every socket of the library), with a pool of
  // kBufferSize-byte buffers, receiving at once. When the socket cannot be bound the
  // channel has no socket (an ERROR line): it sends and receives nothing.
  static std::unique_ptr<LocalMessageChannel> Create(
      base::scoped_refptr<base::SingleThreadTaskRunner> task_runner,
      const net::IPAddress& address);

  // |socket| may be null. Receiving starts when a socket is given.
  LocalMessageChannel(base::scoped_refptr<base::SingleThreadTaskRunner> task_runner,
                      base::scoped_refptr<net::IOBufferPool> pool,
                      std::unique_ptr<net::UdpSocketWrapper> socket);
  LocalMessageChannel(const LocalMessageChannel&) = delete;
  LocalMessageChannel& operator=(const LocalMessageChannel&) = delete;
  ~LocalMessageChannel();

  void AddObserver(Observer* observer);
  // Safe from inside OnLocalMessage.
  void RemoveObserver(Observer* observer);

  // Sends |message| to each endpoint in order. False, sending nothing, without a
  // socket or when the message does not fit a pool buffer with a byte to spare (with
  // an ERROR line).
  bool Send(const GenericLocalMessage& message, const std::vector<net::IPEndpoint>& peers);

  bool has_socket() const { return socket_ != nullptr; }
  const base::scoped_refptr<base::SingleThreadTaskRunner>& task_runner() const {
    return task_runner_;
  }

 private:
  void OnReceive(base::scoped_refptr<net::IOBuffer> buffer, int length,
                 const net::IPEndpoint& sender);

  const base::scoped_refptr<base::SingleThreadTaskRunner> task_runner_;
  const base::scoped_refptr<net::IOBufferPool> pool_;
  std::unique_ptr<net::UdpSocketWrapper> socket_;
  base::WeakPtrFactory<LocalMessageChannel> weak_factory_{this};
  std::vector<Observer*> observers_;
  int iteration_depth_ = 0;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_LOCAL_MESSAGE_CHANNEL_H_
