/*
 * Sends protobuf messages to peers over UDP and hands received ones to observers, next to two
 * helpers that compute peer addresses. Create binds a socket and passes it to the constructor,
 * which starts receiving; from then on datagrams enter through OnReceive, are checked and parsed,
 * and go to the observers in the order they were added. Send and OnReceive apply the same size
 * limit, so a message one channel agrees to send is not dropped for its size by another with equal
 * buffers. The observer list may change while it is being walked, which |iteration_depth_| makes
 * possible.
 */
#include "internal/vocari/controller/local_message_channel.h"

#include <algorithm>
#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "internal/net/socket/udp_socket_wrapper.h"
#include "internal/vocari/controller/local_message.pb.h"

namespace vocari_client {

// Create binds to this port and senders address it on their peers, so devices must agree on the
// value to hear each other.
uint16_t GetPeerUdpPort() {
  return 10003;
}

net::IPAddress CombineHostFragment(const net::IPAddress& fragment,
                                   const net::IPAddress& local,
                                   const net::IPAddress& netmask) {
  // Two comparisons cover all three lengths, so the loop can index each array by the fragment's
  // size. Mixing IPv4 and IPv6 ends here.
  if (fragment.size() != netmask.size() || local.size() != fragment.size()) {
    LOG(ERROR) << "IP host fragment is a different size from local IP";
    return net::IPAddress();
  }
  std::vector<uint8_t> bytes(fragment.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>((local.bytes()[i] & netmask.bytes()[i]) |
                                    fragment.bytes()[i]);
  }
  return net::IPAddress(bytes.data(), bytes.size());
}

net::IPAddress ConvertIPv4ToIPv4MappedIPv6(const net::IPAddress& address) {
  CHECK(address.IsIPv4());
  std::vector<uint8_t> bytes(10, 0);
  bytes.push_back(0xFF);
  bytes.push_back(0xFF);
  bytes.insert(bytes.end(), address.bytes().begin(), address.bytes().end());
  return net::IPAddress(bytes.data(), bytes.size());
}

std::unique_ptr<LocalMessageChannel> LocalMessageChannel::Create(
    base::scoped_refptr<base::SingleThreadTaskRunner> task_runner,
    const net::IPAddress& address) {
  auto pool = base::MakeRefCounted<net::IOBufferPool>(kBufferSize);
  auto socket = std::make_unique<net::UdpSocketWrapper>(pool);
  // Must come before Bind, since address reuse has no effect on a bind that has already been made.
  socket->AllowAddressReuse();
  if (!socket->Bind(net::IPEndpoint(address, GetPeerUdpPort()))) {
    LOG(ERROR) << "Local messages: cannot bind the UDP socket; no local messages";
    // The caller still gets a channel, never null; without a socket its Send returns false.
    socket.reset();
  }
  return std::make_unique<LocalMessageChannel>(std::move(task_runner), std::move(pool),
                                               std::move(socket));
}

LocalMessageChannel::LocalMessageChannel(
    base::scoped_refptr<base::SingleThreadTaskRunner> task_runner,
    base::scoped_refptr<net::IOBufferPool> pool,
    std::unique_ptr<net::UdpSocketWrapper> socket)
    : task_runner_(std::move(task_runner)), pool_(std::move(pool)), socket_(std::move(socket)) {
  if (socket_) {
    // Started in the body because |weak_factory_| and |observers_| are declared after |socket_|
    // and are ready only now. The weak pointer keeps a late datagram from reaching a deleted
    // channel.
    socket_->StartReceiving(
        base::BindRepeating(&LocalMessageChannel::OnReceive, weak_factory_.GetWeakPtr()),
        base::OnceCallback<void(int)>());
  }
}

// Observers and weak pointers go first, so nothing the socket does while closing can call back
// into the channel or an observer.
LocalMessageChannel::~LocalMessageChannel() {
  observers_.clear();
  weak_factory_.InvalidateWeakPtrs();
  socket_.reset();
}

void LocalMessageChannel::AddObserver(Observer* observer) {
  if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end())
    observers_.push_back(observer);
}

// During a dispatch the entry is only cleared. Erasing it would shift the rest: if A in [A, B, C]
// removed itself at index 0, the loop would go on to index 1 and find C, skipping B.
void LocalMessageChannel::RemoveObserver(Observer* observer) {
  auto it = std::find(observers_.begin(), observers_.end(), observer);
  if (it == observers_.end())
    return;
  if (iteration_depth_ > 0)
    *it = nullptr;
  else
    observers_.erase(it);
}

bool LocalMessageChannel::Send(const GenericLocalMessage& message,
                               const std::vector<net::IPEndpoint>& peers) {
  if (!socket_)
    return false;
  // ByteSizeLong also caches the sizes that the serialization below relies on, so the message must
  // not change between the two.
  const size_t size = message.ByteSizeLong();
  if (size >= static_cast<size_t>(pool_->buffer_size())) {
    LOG(ERROR) << "Local message of " << size << " bytes exceeds the buffer size of "
               << pool_->buffer_size();
    return false;
  }
  for (const net::IPEndpoint& peer : peers) {
    // Each peer gets its own buffer. If the pool has none left, Send returns false although
    // earlier peers may already have been sent to.
    base::scoped_refptr<net::IOBuffer> buffer = pool_->Get();
    if (!buffer)
      return false;
    message.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(buffer->data()));
    socket_->SendTo(buffer, static_cast<int>(size), peer);
  }
  // True means that the message was handed to the socket for each peer, not that it arrived; an
  // empty peer list also gives true.
  return true;
}

// With 1024-byte buffers the longest accepted datagram is 1023 bytes, which matches the limit in
// Send. A negative length is dropped as well.
void LocalMessageChannel::OnReceive(base::scoped_refptr<net::IOBuffer> buffer, int length,
                                    const net::IPEndpoint& sender) {
  // A datagram that fills the whole buffer may have been truncated by the socket.
  if (length < 0 || length >= pool_->buffer_size()) {
    VLOG(1) << "Dropped a local message of " << length << " bytes: too large";
    return;
  }
  GenericLocalMessage message;
  if (!message.ParseFromArray(buffer->data(), length)) {
    VLOG(1) << "Dropped a local message that does not parse";
    return;
  }
  // A counter rather than a flag, so that a nested dispatch does not compact the list while an
  // outer loop is still walking it.
  ++iteration_depth_;
  // Walks by index and rereads the size because an observer may add another, which can reallocate
  // the vector. The new one is at the end and still gets this message. An observer must not delete
  // the channel here, as members are used after the call.
  for (size_t i = 0; i < observers_.size(); ++i) {
    if (observers_[i])
      observers_[i]->OnLocalMessage(sender.address(), message);
  }
  --iteration_depth_;
  // Cleared entries are removed once the outermost dispatch has finished and no index into the
  // list is in use.
  if (iteration_depth_ == 0)
    observers_.erase(std::remove(observers_.begin(), observers_.end(), nullptr), observers_.end());
}

}  // namespace vocari_client
