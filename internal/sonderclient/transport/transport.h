// One exchange with the speech service: request envelopes go up, response
// envelopes come down. This base holds the exchange's state machine and keeps late
// events away from a completed exchange; a concrete transport (gRPC stream or HTTP
// stream pair) only opens the connection, writes requests, and hands parsed
// responses and errors back to the base on the thread that created it.
//
// Ownership: the speech-service client owns one transport per exchange and makes
// it through a borrowed TransportFactory. The StreamHandler is borrowed and must
// outlive the transport.
//
// Threading: a transport lives on the thread that constructed it (the user
// thread); every method below and every handler call runs there. Concrete
// transports that read on a thread of their own post their events back first.
//
// Failures reach the handler once, as HandleCommunicationError; nothing follows
// it. Late events are logged at WARNING and dropped. Constructing a transport
// without a handler is a programming error.
#ifndef INTERNAL_SONDERCLIENT_TRANSPORT_TRANSPORT_H_
#define INTERNAL_SONDERCLIENT_TRANSPORT_TRANSPORT_H_

#include <memory>
#include <string>

#include "base/memory/ref_counted.h"
#include "base/task/sequenced_task_runner.h"

namespace speech {
namespace sonder {
class SonderRequest;
class SonderResponse;
}  // namespace sonder
}  // namespace speech

namespace vocari {

class Transport {
 public:
  // The exchange's states, held as a number.
  enum State {
    NEW = 0,              // Constructed, not started.
    STARTED = 1,          // Start ran; no request sent yet.
    STREAMING = 2,        // The first request has been sent.
    UPSTREAM_CLOSED = 3,  // A request carrying end of data went; later ones are dropped.
    COMPLETED = 4,        // Final response or reported error; everything after is dropped.
  };

  // Implemented by the speech-service clients; called on the user thread.
  class StreamHandler {
   public:
    virtual ~StreamHandler() = default;
    // The stream is open; at most once per transport.
    virtual void OnConnectionUp() = 0;
    // The transport reconnects and will resend what it has sent.
    virtual void OnConnectionRetry() = 0;
    // One response, in arrival order.
    virtual void HandleResponse(const speech::sonder::SonderResponse& response) = 0;
    // The exchange failed; no further responses follow. |error_code| is a gRPC
    // status name, the service's code from an HTTP header, or empty.
    virtual void HandleCommunicationError(const std::string& error_code,
                                          const std::string& message) = 0;
  };

  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  virtual ~Transport();

  // State becomes STARTED, then the concrete transport opens its connection.
  void Start();
  // Sends |request| unless the upstream is closed or the exchange completed. The
  // first request never counts as the last, even when it carries end of data.
  void Send(const speech::sonder::SonderRequest& request);

  int state() const { return state_; }

  // True when the exchange travels without TLS (only ever to a loopback stand-in):
  // then no access token may go with it, in the call's credentials or in a request.
  virtual bool IsPlaintext() const { return false; }

 protected:
  explicit Transport(StreamHandler* stream_handler);

  // Opens the connection.
  virtual void DoStart() = 0;
  // Writes one request.
  virtual void DoSend(const speech::sonder::SonderRequest& request, bool is_first,
                      bool is_last) = 0;

  // For the concrete transports, on the user thread.
  void OnResponse(const speech::sonder::SonderResponse& response);
  void OnConnectionUp();
  void OnRetry();
  void OnHttpError(const std::string& error_code, const std::string& message);

  bool CalledOnUserThread() const;
  const base::scoped_refptr<base::SequencedTaskRunner>& user_task_runner() const {
    return user_task_runner_;
  }

 private:
  const base::scoped_refptr<base::SequencedTaskRunner> user_task_runner_;
  StreamHandler* const stream_handler_;
  int state_ = NEW;
  bool connection_up_reported_ = false;
};

// Makes one transport per exchange.
class TransportFactory {
 public:
  virtual ~TransportFactory() = default;
  // A transport for |stream_handler| (borrowed) to |server_address|; whether
  // |access_token| is used depends on the transport.
  virtual std::unique_ptr<Transport> Create(Transport::StreamHandler* stream_handler,
                                            const std::string& server_address,
                                            const std::string& access_token) = 0;
};

}  // namespace vocari

#endif  // INTERNAL_SONDERCLIENT_TRANSPORT_TRANSPORT_H_
