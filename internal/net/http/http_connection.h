// The HTTP connection interface through which every HTTP exchange of the library
// goes: a factory that makes connections, a connection for one request and its
// response, and the delegate through which a connection reports back.
//
// Ownership: the caller of HttpConnectionFactory::Create owns the connection until
// it calls Close, which destroys it. The delegate is borrowed and must stay valid
// until OnConnectionDestroyed.
//
// Calling order: SetRequest, any AddHeader, at most one of SetUploadContent /
// SetChunkedUploadContentType, the enabling calls; then Start; then UploadData for
// a chunked body and any Pause / Resume; Close always, exactly once. Operations
// meant for before Start are a programming error after it.
//
// Results: exactly one of OnCompleteResponse (any HTTP status, 4xx and 5xx
// included) or OnNetworkError, unless Close came first; then OnConnectionDestroyed
// from inside Close. Error codes: -1 for a failure the connection detects itself
// (a response or an upload beyond its bound included), otherwise the HTTP client
// library's own positive code (a connect, stall or total time-out among them).
//
// Threading: the user calls every operation from one thread of its own. Results
// of a started exchange arrive on the connection's worker thread; failures found
// inside Create, AddHeader or Start arrive synchronously on the calling thread.
// OnConnectionDestroyed runs inside Close on the caller's thread, after the worker
// has stopped. Close must not be called from a worker-thread callback.
//
// Header text: the status line ("HTTP/1.0", "HTTP/1.1", "HTTP/2.0" or "HTTP/0.9",
// a blank, the code, then a blank and the reason if any), then one line per
// field, each line ended by NUL, and one more NUL after the last line. Build an
// HttpResponseHeaders from it to read fields.
#ifndef INTERNAL_NET_HTTP_HTTP_CONNECTION_H_
#define INTERNAL_NET_HTTP_HTTP_CONNECTION_H_

#include <cstddef>
#include <string>

#include "base/time/time.h"

namespace vocari_client {
namespace net {

class HttpConnection {
 public:
  enum Method {
    GET = 0,
    POST = 1,
    HEAD = 2,
  };

  class Delegate {
   public:
    // The header text, once, before the first OnPartialResponse; only when
    // EnableHeaderResponse was called and the response has a body.
    virtual void OnHeaderResponse(const std::string& headers) = 0;
    // One piece of the body, in order; only with EnablePartialResponse.
    virtual void OnPartialResponse(const std::string& data) = 0;
    // The exchange finished. |http_status| is 0 when no response arrived;
    // |headers| is empty when they could not be parsed; |body| is empty with
    // partial responses.
    virtual void OnCompleteResponse(int http_status, const std::string& headers,
                                    const std::string& body) = 0;
    // The same result with the strings handed over, so that a delegate keeping
    // the body takes it without a copy. Connections report through this one; by
    // default it forwards to OnCompleteResponse.
    virtual void OnCompleteResponseWithBody(int http_status, std::string&& headers,
                                            std::string&& body) {
      OnCompleteResponse(http_status, headers, body);
    }
    // The exchange failed; no other result follows.
    virtual void OnNetworkError(int error_code, const std::string& message) = 0;
    // The last call from the connection, from inside Close.
    virtual void OnConnectionDestroyed() = 0;
    virtual ~Delegate() = default;
  };

  virtual void SetRequest(const std::string& url, Method method) = 0;
  // Headers go out in the order given.
  virtual void AddHeader(const std::string& name, const std::string& value) = 0;
  // A body known in full; switches chunked upload off.
  virtual void SetUploadContent(const std::string& content, const std::string& content_type) = 0;
  // The body will be streamed with UploadData; drops any body set before.
  virtual void SetChunkedUploadContentType(const std::string& content_type) = 0;
  virtual void EnableHeaderResponse() = 0;
  virtual void EnablePartialResponse() = 0;
  // Bounds of one exchange; a zero field keeps the connection's own bound.
  struct Limits {
    // A collected body (partial responses off) longer than this ends the
    // exchange with OnNetworkError.
    size_t max_body_bytes = 0;
    // The whole exchange, for one-shot requests; streams leave it zero.
    base::TimeDelta total_timeout;
    // No byte in either direction for this long ends the exchange; for a link
    // that is silent by design while another carries the traffic.
    base::TimeDelta stall_timeout;
    // Fewer bytes a second than this, both directions together, for the whole
    // stall span end the exchange as a stall does; for a stream expected to carry
    // more than a trickle whenever it is not paused, so that a peer cannot hold it
    // with a byte now and then.
    size_t min_bytes_per_second = 0;
  };
  // Before Start. A connection without bounds of its own ignores it.
  virtual void SetLimits(const Limits& limits) {}
  // Begins the exchange; returns at once.
  virtual void Start() = 0;
  // Stops taking response data until Resume.
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  // Ends the exchange if it still runs and destroys the connection; blocks until
  // the worker has stopped.
  virtual void Close() = 0;
  // Appends a piece of a chunked body; |is_last_chunk| ends it. Data may come
  // before the transfer asks for it; data after the last chunk is ignored. Data
  // beyond what the connection holds for a peer that stopped reading ends the
  // exchange with OnNetworkError.
  virtual void UploadData(const std::string& data, bool is_last_chunk) = 0;

 protected:
  // Only Close destroys a connection.
  virtual ~HttpConnection() = default;
};

class HttpConnectionFactory {
 public:
  // A new connection in state NEW that reports to |delegate|. A connection that
  // cannot be set up may report OnNetworkError already inside Create; it is
  // still returned and must be closed.
  virtual HttpConnection* Create(HttpConnection::Delegate* delegate) = 0;
  virtual ~HttpConnectionFactory() = default;
};

}  // namespace net
}  // namespace vocari_client

#endif  // INTERNAL_NET_HTTP_HTTP_CONNECTION_H_
