/*
 * Puts one-send-at-a-time sending and a continuous receive loop on top of a UDPSocketPosix.
 * StartReceiving posts Receive, which takes a pool buffer per datagram; immediate results go
 * straight to HandleReceiveResult, pending ones come back through OnReceiveComplete, which then
 * continues with Receive. receiving_ holds what the caller wants, while receive_loop_running_
 * tells whether a step is still posted, pending or running, so that there is one loop at a time.
 * Tasks and completions are bound to weak pointers and lapse with the wrapper.
 */
#include "internal/net/socket/udp_socket_wrapper.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/threading/sequenced_task_runner_handle.h"
#include "internal/net/base/net_errors_posix.h"

namespace vocari_client {
namespace net {

UdpSocketWrapper::UdpSocketWrapper(base::scoped_refptr<IOBufferPool> pool)
    : UdpSocketWrapper(std::move(pool), std::make_unique<UDPSocketPosix>()) {}

UdpSocketWrapper::UdpSocketWrapper(base::scoped_refptr<IOBufferPool> pool,
                                   std::unique_ptr<UDPSocketPosix> socket)
    : pool_(std::move(pool)), socket_(std::move(socket)) {
  CHECK(pool_);
  CHECK(socket_);
}

// Members are destroyed in reverse order, so the weak pointers become invalid before socket_ goes
// away.
UdpSocketWrapper::~UdpSocketWrapper() = default;

// Only remembered here, because the option needs a descriptor and Bind is what opens it.
void UdpSocketWrapper::AllowAddressReuse() { allow_address_reuse_ = true; }

int UdpSocketWrapper::Open(AddressFamily address_family) {
  return socket_->Open(address_family);
}

bool UdpSocketWrapper::Bind(const IPEndpoint& address) {
  IPEndpoint bind_address = address;
  int rv = socket_->Open(address.GetFamily());
  if (rv == ERR_ADDRESS_UNREACHABLE && address.address().IsIPv6()) {
    const IPAddress& ip = address.address();
    bool fall_back = false;
    if (ip == IPAddress::IPv6AllZeros()) {
      bind_address = IPEndpoint(IPAddress::IPv4AllZeros(), address.port());
      fall_back = true;
    } else if (ip.IsIPv4MappedIPv6()) {
      bind_address = IPEndpoint(ConvertIPv4MappedIPv6ToIPv4(ip), address.port());
      fall_back = true;
    }
    if (fall_back) {
      LOG(INFO) << "IPv6 is not supported on this device. Falling back to IPv4.";
      // Replaces the first error, so the check below judges the IPv4 attempt.
      rv = socket_->Open(ADDRESS_FAMILY_IPV4);
    }
  }
  if (rv != OK) {
    LOG(ERROR) << "Failed to open UDP socket: " << ErrorToString(rv);
    return false;
  }
  // Has to come between Open and Bind, since the option affects only a later bind.
  if (allow_address_reuse_) {
    rv = socket_->AllowAddressReuse();
    if (rv != OK) {
      LOG(ERROR) << "Failed to allow address reuse: " << ErrorToString(rv);
      return false;
    }
  }
  rv = socket_->Bind(bind_address);
  if (rv != OK) {
    LOG(ERROR) << "Failed to bind UDP socket: " << ErrorToString(rv);
    return false;
  }
  return true;
}

int UdpSocketWrapper::SetDscp(int dscp) { return socket_->SetDiffServCodePoint(dscp); }

int UdpSocketWrapper::GetLocalAddress(IPEndpoint* address) {
  return socket_->GetLocalAddress(address);
}

bool UdpSocketWrapper::SendTo(base::scoped_refptr<IOBuffer> buffer, int length,
                              const IPEndpoint& address) {
  if (send_pending_) return false;
  send_pending_ = true;
  // Taken before the call because the order in which arguments are evaluated is not fixed: the
  // move into the callback could empty buffer first.
  IOBuffer* raw = buffer.get();
  // The completion holds the buffer, so it lives until the send ends.
  const int rv = socket_->SendTo(
      raw, length, &address,
      base::BindOnce(&UdpSocketWrapper::OnSendComplete, weak_factory_.GetWeakPtr(),
                     std::move(buffer)));
  // The completion runs only for a pending send, so the flag is cleared here for every other
  // result.
  if (rv != ERR_IO_PENDING) {
    send_pending_ = false;
    if (rv < 0) VLOG(1) << "UDP send error: " << ErrorToString(rv);
  }
  // A short count is a failure: 60 of 100 bytes gives false. A pending send counts as success, and
  // its later error is only logged.
  return rv == length || rv == ERR_IO_PENDING;
}

void UdpSocketWrapper::OnSendComplete(base::scoped_refptr<IOBuffer> buffer, int result) {
  if (result < 0) VLOG(1) << "UDP send error: " << ErrorToString(result);
  send_pending_ = false;
}

void UdpSocketWrapper::StartReceiving(ReceiveCallback on_receive, ReceiveErrorCallback on_error) {
  on_receive_ = std::move(on_receive);
  on_error_ = std::move(on_error);
  // While receiving, a repeated call only swaps the callbacks.
  if (receiving_) return;
  receiving_ = true;
  // A loop that has not yet noticed an earlier stop simply goes on.
  if (receive_loop_running_) return;
  // Set before the task runs, so a stop and restart in between does not post a second loop.
  receive_loop_running_ = true;
  base::SequencedTaskRunnerHandle::Get()->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("StartReceiving"),
      base::BindOnce(&UdpSocketWrapper::Receive, weak_factory_.GetWeakPtr()));
}

// A pending receive is not cancelled. It keeps its buffer until a datagram or error completes it,
// and OnReceiveComplete then discards the result.
void UdpSocketWrapper::StopReceiving() { receiving_ = false; }

void UdpSocketWrapper::Receive() {
  if (!receiving_) {
    receive_loop_running_ = false;
    return;
  }
  base::WeakPtr<UdpSocketWrapper> self = weak_factory_.GetWeakPtr();
  for (int handled = 0; handled < kMaxDatagramsPerTask; ++handled) {
    current_buffer_ = pool_->Get();
    // With no free buffer the burst ends, and the task posted below tries again.
    if (!current_buffer_) break;
    const int rv = socket_->RecvFrom(
        current_buffer_.get(), pool_->buffer_size(), &sender_,
        base::BindOnce(&UdpSocketWrapper::OnReceiveComplete, weak_factory_.GetWeakPtr()));
    // The loop stays marked as running; OnReceiveComplete carries it on, so nothing is posted
    // here.
    if (rv == ERR_IO_PENDING) return;
    HandleReceiveResult(rv);
    // Must precede the read of receiving_, which would otherwise touch a destroyed object.
    if (!self) return;  // A callback destroyed the wrapper.
    if (!receiving_) {
      receive_loop_running_ = false;
      return;
    }
  }
  // Let other tasks of this thread run between bursts.
  base::SequencedTaskRunnerHandle::Get()->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("Receive"),
      base::BindOnce(&UdpSocketWrapper::Receive, weak_factory_.GetWeakPtr()));
}

void UdpSocketWrapper::OnReceiveComplete(int result) {
  if (!receiving_) {
    current_buffer_ = nullptr;
    receive_loop_running_ = false;
    return;
  }
  base::WeakPtr<UdpSocketWrapper> self = weak_factory_.GetWeakPtr();
  HandleReceiveResult(result);
  if (!self) return;
  if (receiving_) {
    Receive();
  } else {
    receive_loop_running_ = false;
  }
}

void UdpSocketWrapper::HandleReceiveResult(int result) {
  // The buffer goes to the consumer; the wrapper keeps no reference to it.
  base::scoped_refptr<IOBuffer> buffer = std::move(current_buffer_);
  // Zero is a valid result: an empty datagram is delivered with length 0.
  if (result >= 0) {
    // A copy runs, so the callback may replace itself through StartReceiving.
    ReceiveCallback on_receive = on_receive_;
    // sender_ is overwritten by the next receive, so a consumer that needs the address later has
    // to copy it.
    if (!on_receive.is_null()) on_receive.Run(std::move(buffer), result, sender_);
    return;
  }
  LOG(ERROR) << "UDP receive error: " << ErrorToString(result);
  // Running it consumes the callback, so a second error is only logged until StartReceiving sets a
  // new one.
  if (!on_error_.is_null()) std::move(on_error_).Run(result);
}

}  // namespace net
}  // namespace vocari_client
