// One fully described HTTP request (HttpRequest) sent with one call, and its
// result (HttpResponse) handed to a callback.
//
// SendHttpRequest and SendHttpRequestWithBearerToken return at once; the callback
// runs exactly once, later, on the calling thread, which must have a sequenced
// task runner. The caller cannot cancel a request once sent; but when the calling
// thread's message loop ends before the answer, the request is closed with it (its
// transfer stopped, its worker joined) and the callback is destroyed unrun. HTTP
// error statuses arrive with error code 0; the caller judges the status.
#ifndef SHARED_UTILS_NET_HTTP_CONNECTION_UTILS_H_
#define SHARED_UTILS_NET_HTTP_CONNECTION_UTILS_H_

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/callback.h"
#include "internal/net/http/http_connection.h"

namespace vocari {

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

void SendHttpRequest(const HttpRequest& request, HttpResponseCallback callback);

// As SendHttpRequest, with "Authorization: Bearer <token>" when |token| is not
// empty.
void SendHttpRequestWithBearerToken(const HttpRequest& request, const std::string& token,
                                    HttpResponseCallback callback);

}  // namespace vocari

#endif  // SHARED_UTILS_NET_HTTP_CONNECTION_UTILS_H_
