/*
 * Answers a delay request with one response sent back to whoever asked. Start binds the local
 * endpoint and hands datagrams to OnReceive, which checks the packet, stamps a reply with the
 * clock and sends it. No state is kept between requests, so the requester has to judge an answer
 * by the times inside it.
 */
#include "internal/vocari/action/common_clock/time_sync_responder.h"

#include <algorithm>
#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "internal/net/base/net_errors_posix.h"
#include "internal/net/socket/udp_socket_wrapper.h"
#include "internal/vocari/action/common_clock/time_sync_packet.h"

namespace vocari_client {

TimeSyncResponder::TimeSyncResponder(const net::IPEndpoint& local, Clock clock)
    : local_(local),
      clock_(std::move(clock)),
      pool_(base::MakeRefCounted<net::IOBufferPool>(static_cast<int>(kTimeSyncPacketSize))),
      socket_(std::make_unique<net::UdpSocketWrapper>(pool_)) {}

// socket_ and pool_ stay null here, so a fake must override Start.
TimeSyncResponder::TimeSyncResponder() : local_(), clock_() {}

TimeSyncResponder::~TimeSyncResponder() = default;

bool TimeSyncResponder::Start() {
  if (!socket_->Bind(local_))
    return false;
  if (socket_->SetDscp(kTimeSyncDscp) != net::OK)
    LOG(WARNING) << "Failed to set DSCP";
  socket_->StartReceiving(
      base::BindRepeating(&TimeSyncResponder::OnReceive, base::Unretained(this)),
      base::OnceCallback<void(int)>());
  return true;
}

void TimeSyncResponder::OnReceive(base::scoped_refptr<net::IOBuffer> buffer, int length,
                                  const net::IPEndpoint& sender) {
  TimeSyncPacket request;
  // A negative length becomes 0, since the cast would otherwise turn it into a huge size that
  // passes the length check.
  if (!request.Read(buffer->data(), static_cast<size_t>(std::max(length, 0)))) {
    LOG(WARNING) << "Invalid time sync packet";
    return;
  }
  if (request.type != TimeSyncPacket::kDelayRequest) {
    LOG(WARNING) << "Unhandled time sync packet";
    return;
  }
  TimeSyncPacket response;
  response.type = TimeSyncPacket::kDelayResponse;
  // Sent back unchanged: the requester computes its round trip from this value and keeps no list
  // of pending requests.
  response.request_time = request.request_time;
  response.response_time = clock_.Run();
  base::scoped_refptr<net::IOBuffer> reply = pool_->Get();
  if (reply && response.Write(reply->data(), kTimeSyncPacketSize))
    socket_->SendTo(reply, static_cast<int>(kTimeSyncPacketSize), sender);
}

}  // namespace vocari_client
