// GrpcTransport carries one speech-service exchange over one bidirectional gRPC
// stream ("/orvane.internal.speech.SonderAllgate/Vocari"), each envelope wrapped
// as the bytes of a one-field message.
//
// Threading: the stream is finished and every handler call is made on the user
// thread (the thread that constructed the transport), which never waits for the
// service to connect: Start returns at once. A second thread, "gRPCWriteThread",
// opens the call ahead of every request (requests sent meanwhile wait there behind
// the open). A thread named "gRPCNetworkThread", one per transport, bounds that open
// by the connect deadline, then only blocks in reads and posts what it reads to the
// user thread through a weak pointer; it reads the next response only once the user
// thread has taken all but a few, so a slow user thread slows the service through
// gRPC's flow control. Requests are serialized on the user thread and written by the
// write thread through a byte-bounded queue:
// a service that stops reading blocks that thread, never the user thread, so the
// user thread's own time-outs still run and their cancel ends the call.
//
// Security: every channel uses TLS with the trusted roots, verifying the peer
// certificate and host name, and the call carries the access token as a bearer
// credential. Only the factory's loopback plaintext test target goes without TLS,
// and then without the token.
//
// Failures reach the handler as HandleCommunicationError with a gRPC status name:
// a connection attempt that fails, refused or in its handshake ("UNAVAILABLE", at
// once), a call not open within the connect deadline, its channel not ready or the
// call not yet made ("DEADLINE_EXCEEDED"), an
// undecodable response ("INVALID_ARGUMENT"), or the call's final non-OK status,
// collected as soon as the service closes its side (a caller that sends nothing
// more still hears how the exchange ended), a request queue that overflows because
// the service stopped reading ("UNAVAILABLE"), or a keep-alive ping left unanswered
// ("UNAVAILABLE", from gRPC). At most one failure is reported per exchange.
// Destruction cancels the call, joins the network and write threads and calls the
// handler no more.
//
// Process-wide: the first factory turns off abseil's lock-order checks (the
// deadlock-detection graph of absl::Mutex, which gRPC's locks use): a debugging aid
// whose graph otherwise grows with every exchange for the life of the process.
#ifndef INTERNAL_SONDERCLIENT_TRANSPORT_GRPC_TRANSPORT_H_
#define INTERNAL_SONDERCLIENT_TRANSPORT_GRPC_TRANSPORT_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include <grpcpp/grpcpp.h>

#include "base/memory/weak_ptr.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/thread.h"
#include "internal/sonderclient/proto/sonder_allgate.grpc.pb.h"
#include "internal/sonderclient/transport/grpc_transport_factory.h"
#include "internal/sonderclient/transport/transport.h"

namespace vocari {

// What a channel is made from: the factory's settings and its shared TLS
// credentials.
struct SonderChannelConfig {
  GrpcTransportSettings settings;
  std::shared_ptr<grpc::ChannelCredentials> tls_credentials;
};

struct SonderChannel {
  std::shared_ptr<grpc::Channel> channel;
  bool secure = true;  // False only for the loopback plaintext test target.
};

// A channel of its own (its own connection) to |address|.
SonderChannel CreateSonderChannel(const std::string& address, const SonderChannelConfig& config);

class GrpcTransport : public Transport {
 public:
  GrpcTransport(StreamHandler* stream_handler, const std::string& server_address,
                const std::string& access_token, const SonderChannelConfig& config);
  ~GrpcTransport() override;

  // Test only: waits until the read loop has ended (the service closed the
  // stream or the call failed). False when |timeout| ran out first.
  bool WaitForDownstreamClosedForTesting(base::TimeDelta timeout);

  // Transport:
  bool IsPlaintext() const override { return !channel_.secure; }

 private:
  using Stream = grpc::ClientReaderWriter<orvane::internal::speech::SerializedSonderRequest,
                                          orvane::internal::speech::SerializedSonderResponse>;

  // Transport:
  void DoStart() override;
  void DoSend(const speech::sonder::SonderRequest& request, bool is_first, bool is_last) override;

  // Write thread: waits for the channel and makes the call.
  void OpenStream();
  void OnStreamOpened();
  // Network thread: waits for the open until |deadline|, ending it when that passes,
  // then runs the read loop on an open call.
  void BoundOpenThenRead(std::chrono::steady_clock::time_point deadline);
  void RunReadLoop();  // Network thread.
  // Network thread: waits until the user thread has taken enough of the posted
  // responses, or the transport is closed.
  void WaitForRoomToRead();
  void OnReadResponse(const speech::sonder::SonderResponse& response);
  void WriteRequest(std::unique_ptr<orvane::internal::speech::SerializedSonderRequest> wrapped,
                    size_t size);  // Write thread.
  // Stops the reader's waits, for the user thread and for the open (closed is set
  // first).
  void WakeReader();
  // Lets every queued write finish (each fails at once on an ended call) and joins
  // the write thread.
  void StopWriter();
  void FinishStream();
  void HandleGrpcError(int code, const std::string& message);

  const std::string access_token_;
  const base::TimeDelta connect_deadline_;
  const size_t max_queued_request_bytes_;
  const int max_unhandled_responses_;
  SonderChannel channel_;
  std::unique_ptr<orvane::internal::speech::SonderAllgate::Stub> stub_;
  std::shared_ptr<grpc::ClientContext> context_;
  std::shared_ptr<Stream> stream_;
  base::Thread network_thread_;
  base::Thread write_thread_;
  // Bytes of requests posted to the write thread and not yet written.
  std::atomic<size_t> queued_request_bytes_{0};
  // A write failed: the call has ended, and the writes queued behind it are dropped.
  std::atomic<bool> write_failed_{false};
  // Responses posted to the user thread and not yet handled there; guarded by
  // |read_lock_|, which the reader's wait for room and its wait for the open also use.
  std::mutex read_lock_;
  std::condition_variable read_room_;
  int unhandled_responses_ = 0;
  // The write thread is done opening, and whether it made the call (|stream_| is set
  // then); guarded by |read_lock_|. The user thread reads |stream_| only after it
  // joined the write thread.
  bool open_done_ = false;
  bool stream_opened_ = false;
  std::atomic<bool> closed_{false};
  // The read loop failed on its own (an undecodable response) and cancelled the
  // call; the call's CANCELLED status is then not reported.
  std::atomic<bool> local_error_{false};
  bool destroying_ = false;
  // A failure went to the handler; the call's own status is not reported again.
  bool error_reported_ = false;
  // DoStart ran: the open and the network thread's task are under way or over.
  bool started_ = false;
  // FinishStream ran to its end.
  bool finished_ = false;
  // The read loop has stopped reading: the call's status has arrived, and it only
  // remains for the loop to post and signal its end.
  std::atomic<bool> reading_ended_{false};
  base::WaitableEvent read_loop_done_;
  base::WeakPtr<GrpcTransport> weak_this_;  // Made on the user thread, copied by the reader.
  base::WeakPtrFactory<GrpcTransport> weak_factory_{this};  // Last member.
};

class GrpcTransportFactory : public TransportFactory {
 public:
  explicit GrpcTransportFactory(const GrpcTransportSettings& settings = GrpcTransportSettings());
  ~GrpcTransportFactory() override;

  std::unique_ptr<Transport> Create(Transport::StreamHandler* stream_handler,
                                    const std::string& server_address,
                                    const std::string& access_token) override;

  const SonderChannelConfig& channel_config() const { return config_; }

 private:
  SonderChannelConfig config_;
};

}  // namespace vocari

#endif  // INTERNAL_SONDERCLIENT_TRANSPORT_GRPC_TRANSPORT_H_
