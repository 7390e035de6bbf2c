/*
 * Translates between the push library's request and response types and those of the one-shot HTTP
 * helper. Send fills a helper request and passes along the caller's callback; OnResponseReceived
 * later turns the helper's answer into a Response and runs that callback. Nothing about a request
 * is kept in the object, so several can be under way at once.
 */
#include "internal/tidewire/relayon_http_client.h"

#include <memory>
#include <string>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "internal/net/http/http_response_headers.h"
#include "shared/utils/net/http_connection_utils.h"

namespace vocari_client {
namespace tidewire {

RelayonHttpClient::RelayonHttpClient(net::HttpConnectionFactory* factory) : factory_(factory) {}

RelayonHttpClient::~RelayonHttpClient() = default;

base::OnceClosure RelayonHttpClient::Send(const Request& request, ResponseCallback callback) {
  vocari::HttpRequest http_request;
  http_request.factory = factory_;
  http_request.url = request.url;
  http_request.method = net::HttpConnection::POST;
  http_request.content_length = -1;
  http_request.content_type = request.content_type;
  http_request.body = request.body;
  http_request.headers = request.headers;
  // The caller's callback travels inside the bound one, so it is discarded with it when the weak
  // pointer is dead.
  return vocari::SendHttpRequest(http_request,
                          base::BindOnce(&RelayonHttpClient::OnResponseReceived,
                                         weak_factory_.GetWeakPtr(), std::move(callback)));
}

void RelayonHttpClient::OnResponseReceived(ResponseCallback callback,
                                           vocari::HttpResponse response) {
  auto record = std::make_unique<Response>();
  // Only the transport code decides: a 404 with code 0 takes the other branch and keeps its status
  // and body.
  if (response.network_error_code != 0) {
    record->status = 0;
    record->error = relayon::RelayonError::Create(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("OnResponseReceived"), "RelayonHttpClient",
        "NetworkError", "error_code=" + std::to_string(response.network_error_code));
  } else {
    record->status = response.http_status;
    record->status_text = net::GetHttpReasonPhrase(response.http_status);
    record->body = std::move(response.body);
  }
  // The record is non-null on both paths.
  std::move(callback).Run(std::move(record));
}

}  // namespace tidewire
}  // namespace vocari_client
