// The gRPC transport factory as its users see it, without gRPC's headers: one
// bidirectional stream per exchange over a channel of its own.
#ifndef INTERNAL_SONDERCLIENT_TRANSPORT_GRPC_TRANSPORT_FACTORY_H_
#define INTERNAL_SONDERCLIENT_TRANSPORT_GRPC_TRANSPORT_FACTORY_H_

#include <memory>
#include <string>

#include "base/time/time.h"
#include "internal/sonderclient/transport/payload_framing.h"
#include "internal/sonderclient/transport/transport.h"

namespace vocari {

struct GrpcTransportSettings {
  // How long opening an exchange waits for the channel to become ready.
  base::TimeDelta connect_deadline = base::Seconds(10);
  // The largest response message the channel accepts.
  int max_receive_message_bytes = kDefaultMaxSonderFrameBytes;
  // Keep-alive pings on the exchange's connection: one goes out after this long, and
  // a ping not answered within the timeout ends the call ("UNAVAILABLE"), so a
  // connection that died without a word (a roam, an access point that rebooted) is
  // noticed even while nothing is being sent.
  base::TimeDelta keepalive_time = base::Seconds(20);
  base::TimeDelta keepalive_timeout = base::Seconds(10);
  // Requests written on the exchange's write thread wait in a queue of at most this
  // many bytes; a service that stops reading fills it, and the request that would
  // overflow it ends the exchange ("UNAVAILABLE"). A lone request larger than this
  // still goes. Sized far above the audio of a long question.
  size_t max_queued_request_bytes = 2 * 1024 * 1024;
  // Responses read but not yet handled on the user thread; the next read waits until
  // one is taken, so a slow user thread holds the service back through gRPC's own
  // flow control instead of piling responses up.
  int max_unhandled_responses = 2;
  // Test only: this loopback target ("127.0.0.1:port", "[::1]:port" or
  // "localhost:port") is reached in plaintext, and its calls carry no token.
  // Any other target, and a non-loopback value here, uses TLS.
  std::string plaintext_test_target;
};

// True for "127.x.y.z:port", "[::1]:port" and "localhost:port".
bool IsLoopbackTarget(const std::string& address);

// A factory with the default settings. Its TLS channel credentials are built once,
// from one read of the trusted roots, and shared by every channel it makes and by
// every other factory alive in the process while the roots stay the same.
std::unique_ptr<TransportFactory> CreateGrpcTransportFactory();
std::unique_ptr<TransportFactory> CreateGrpcTransportFactory(const GrpcTransportSettings& settings);

// The name of a gRPC status code as handed to the stream handler ("?" for OK and
// any unknown code).
const char* GrpcStatusName(int code);

}  // namespace vocari

#endif  // INTERNAL_SONDERCLIENT_TRANSPORT_GRPC_TRANSPORT_FACTORY_H_
