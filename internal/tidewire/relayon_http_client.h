// The push library's HTTP client over the system's HTTP connection factory: each
// request goes out once as a POST through the one-shot request helper, and its answer
// comes back as the push library's response record. An HTTP error status is not an
// error here (the push library judges it); a transport failure is a record with
// status 0 and the error "RelayonHttpClient" / "NetworkError" / "error_code=N".
//
// Created, used and destroyed on one thread with a task runner (the push client's);
// callbacks run there. The factory is borrowed and must outlive the client. A reply
// that arrives after destruction is dropped without running the callback.
#ifndef INTERNAL_TIDEWIRE_RELAYON_HTTP_CLIENT_H_
#define INTERNAL_TIDEWIRE_RELAYON_HTTP_CLIENT_H_

#include "base/memory/weak_ptr.h"
#include "internal/relayon/push_http_client.h"

namespace vocari {
struct HttpResponse;
}  // namespace vocari

namespace vocari_client {
namespace net {
class HttpConnectionFactory;
}  // namespace net

namespace tidewire {

class RelayonHttpClient : public relayon::PushHttpClient {
 public:
  explicit RelayonHttpClient(net::HttpConnectionFactory* factory);
  RelayonHttpClient(const RelayonHttpClient&) = delete;
  RelayonHttpClient& operator=(const RelayonHttpClient&) = delete;
  ~RelayonHttpClient() override;

  // relayon::PushHttpClient:
  base::OnceClosure Send(const Request& request, ResponseCallback callback) override;

 private:
  void OnResponseReceived(ResponseCallback callback, vocari::HttpResponse response);

  net::HttpConnectionFactory* const factory_;
  base::WeakPtrFactory<RelayonHttpClient> weak_factory_{this};
};

}  // namespace tidewire
}  // namespace vocari_client

#endif  // INTERNAL_TIDEWIRE_RELAYON_HTTP_CLIENT_H_
