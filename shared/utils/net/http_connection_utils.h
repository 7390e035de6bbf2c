// One fully described HTTP request (HttpRequest) sent with one call, and its
// result (HttpResponse) handed to a callback.
//
// SendHttpRequest and SendHttpRequestWithBearerToken return at once; the callback
// runs exactly once, later, on the calling thread, which must have a sequenced
// task runner, unless the request is cancelled first: through the closure they
// return, or when the calling thread's message loop ends before the answer. Either
// way the request is closed (its transfer stopped, its worker joined) and the
// callback is destroyed unrun. Every request is bounded in time and in the size of
// its reply; a bound that trips arrives as a network error. HTTP error statuses
// arrive with error code 0; the caller judges the status.
#ifndef SHARED_UTILS_NET_HTTP_CONNECTION_UTILS_H_
#define SHARED_UTILS_NET_HTTP_CONNECTION_UTILS_H_

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/callback.h"
#include "base/time/time.h"
#include "internal/net/http/http_connection.h"

namespace vocari {

// Far above the largest reply of the services the library asks (JSON and protobuf
// answers of a few kilobytes); downloads of larger data set their own bound.
constexpr size_t kDefaultMaxResponseBytes = 4 * 1024 * 1024;
// From connect to the last byte of the reply.
constexpr base::TimeDelta kDefaultHttpRequestTimeout = base::Minutes(5);

// The bounds of a one-shot request as a connection takes them: the reply body cap
// and the whole exchange's time (connect and stall bounds are the connection's
// own). For requests that drive their connection themselves.
vocari_client::net::HttpConnection::Limits OneShotRequestLimits(
    size_t max_response_bytes = kDefaultMaxResponseBytes,
    base::TimeDelta timeout = kDefaultHttpRequestTimeout);

struct HttpRequest {
  vocari_client::net::HttpConnectionFactory* factory = nullptr;  // Borrowed.
  std::string url;
  vocari_client::net::HttpConnection::Method method = vocari_client::net::HttpConnection::GET;
  // Sent as "Content-length" only when above 0.
  int32_t content_length = -1;
  std::string content_type;
  // Sent, with the content type, only when not empty.
  std::string body;
  // Sent in this order.
  std::vector<std::pair<std::string, std::string>> headers;
  // A longer reply body ends the request with a network error.
  size_t max_response_bytes = kDefaultMaxResponseBytes;
  // The whole exchange; past it the request ends with a network error.
  base::TimeDelta timeout = kDefaultHttpRequestTimeout;
};

struct HttpResponse {
  // 0 when a response arrived, else the connection's error code.
  int32_t network_error_code = 0;
  // -1 after a network error.
  int32_t http_status = 0;
  // Name → value, from header text whose lines end in line feeds. The library's
  // own connection ends its lines with NUL, so with it this map stays empty: read
  // fields with HttpResponseHeaders from the header text instead.
  std::map<std::string, std::string> headers;
  // The body, or the error message after a network error.
  std::string body;
};

// "HTTP status: ", the headers one per line, "\nresponse:\n" and the body.
std::ostream& operator<<(std::ostream& out, const HttpResponse& response);

using HttpResponseCallback = base::OnceCallback<void(HttpResponse)>;

// The returned closure, run on the calling thread, cancels the request; once the
// callback has run it does nothing. Callers that never cancel may drop it.
base::OnceClosure SendHttpRequest(const HttpRequest& request, HttpResponseCallback callback);

// As SendHttpRequest, with "Authorization: Bearer <token>" when |token| is not
// empty.
base::OnceClosure SendHttpRequestWithBearerToken(const HttpRequest& request,
                                                 const std::string& token,
                                                 HttpResponseCallback callback);

}  // namespace vocari

#endif  // SHARED_UTILS_NET_HTTP_CONNECTION_UTILS_H_
