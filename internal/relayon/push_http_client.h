// How the push library sends its HTTP requests (check-in and registration). Every
// request is a POST. Implemented by the system's HTTP adapter; used on the push
// client's thread, and the callback runs once, on that thread.
#ifndef INTERNAL_RELAYON_PUSH_HTTP_CLIENT_H_
#define INTERNAL_RELAYON_PUSH_HTTP_CLIENT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/callback.h"
#include "internal/relayon/relayon_error.h"

namespace vocari_client {
namespace relayon {

class PushHttpClient {
 public:
  struct Request {
    std::string url;
    // Always 0 here; the adapter does not read it.
    int32_t unused = 0;
    std::string body;
    std::string content_type;
    // Extra request headers.
    std::vector<std::pair<std::string, std::string>> headers;
  };

  struct Response {
    // The HTTP status; 0 when the transport failed.
    int32_t status = 0;
    std::string status_text;
    std::string body;
    // Set when the transport failed or the retries ran out.
    std::unique_ptr<RelayonError> error;
  };

  using ResponseCallback = base::OnceCallback<void(std::unique_ptr<Response>)>;

  virtual ~PushHttpClient() = default;

  // Returns a closure that, run on the same thread before the callback, ends the
  // request (its transfer stopped) and drops the callback; run later it does
  // nothing.
  virtual base::OnceClosure Send(const Request& request, ResponseCallback callback) = 0;
};

}  // namespace relayon
}  // namespace vocari_client

#endif  // INTERNAL_RELAYON_PUSH_HTTP_CLIENT_H_
