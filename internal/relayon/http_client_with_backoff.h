// Sends the push client's HTTP requests with a retry budget and an exponential
// back-off of their own each, and delivers exactly one final response per request
// unless it is cancelled.
//
// Owned by the push client; the PushHttpClient and the retry predicate are borrowed
// and must outlive it. Cancelling a request (one, all, or by destruction) also ends
// its attempt in flight, so no transfer outlives it. Lives on the push client's thread: SendRequest, the HTTP
// client's completions and the retry tasks (posted to the current thread's runner)
// all run there, and the final callback runs there. Completions and retry tasks are
// bound to weak pointers, invalidated by CancelAllRequests and destruction.
//
// A request that runs out of attempts ends with its last response and an error
// {"", status, "REACHED_MAX_RETRIES"} wrapping the last transport error, if any.
// Response bodies are never logged: they carry credentials.
#ifndef INTERNAL_RELAYON_HTTP_CLIENT_WITH_BACKOFF_H_
#define INTERNAL_RELAYON_HTTP_CLIENT_WITH_BACKOFF_H_

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "base/callback.h"
#include "base/memory/weak_ptr.h"
#include "internal/relayon/push_http_client.h"
#include "internal/relayon/relayon_backoff_entry.h"

namespace base {
class TickClock;
}  // namespace base

namespace vocari_client {
namespace relayon {

class HttpClientWithBackoff {
 public:
  class RetryPredicate {
   public:
    virtual bool ShouldRetry(const PushHttpClient::Response& response) = 0;
    virtual ~RetryPredicate() = default;
  };

  using ResponseCallback = PushHttpClient::ResponseCallback;

  // Without a predicate only transport failures are retried. |tick_clock|, when not
  // null, is the back-off entries' clock; it must outlive this object.
  HttpClientWithBackoff(PushHttpClient* http_client,
                        const RelayonBackoffEntry::Policy& policy,
                        const base::TickClock* tick_clock = nullptr);
  HttpClientWithBackoff(PushHttpClient* http_client,
                        const RelayonBackoffEntry::Policy& policy,
                        RetryPredicate* retry_predicate,
                        const base::TickClock* tick_clock = nullptr);
  HttpClientWithBackoff(const HttpClientWithBackoff&) = delete;
  HttpClientWithBackoff& operator=(const HttpClientWithBackoff&) = delete;
  ~HttpClientWithBackoff();

  // Starts the first attempt before returning; ids are 0, 1, 2, ... per instance.
  int64_t SendRequest(const PushHttpClient::Request& request,
                      int32_t max_retries,
                      ResponseCallback callback);
  // True when the request was active; its callback then never runs.
  bool CancelRequest(int64_t request_id);
  // Drops every request; responses and retries on their way are dropped silently.
  void CancelAllRequests();

  size_t active_request_count() const { return active_requests_.size(); }

 private:
  struct ActiveRequest {
    ActiveRequest(const PushHttpClient::Request& request,
                  int32_t max_retries,
                  const RelayonBackoffEntry::Policy* policy,
                  const base::TickClock* tick_clock,
                  ResponseCallback callback);
    ~ActiveRequest();

    PushHttpClient::Request request;
    int32_t max_retries;
    RelayonBackoffEntry backoff_entry;
    ResponseCallback callback;
    // Ends the attempt in flight; null between attempts.
    base::OnceClosure cancel_attempt;
  };

  void SendAttempt(int64_t request_id);
  void OnResponse(int64_t request_id, std::unique_ptr<PushHttpClient::Response> response);
  void ScheduleRetryForRequest(int64_t request_id,
                               ActiveRequest* record,
                               std::unique_ptr<PushHttpClient::Response> response);
  void RetryRequest(int64_t request_id);
  void FinishRequest(int64_t request_id, std::unique_ptr<PushHttpClient::Response> response);

  PushHttpClient* const http_client_;
  const RelayonBackoffEntry::Policy policy_;
  const base::TickClock* const tick_clock_;
  int64_t next_request_id_ = 0;
  std::unordered_map<int64_t, std::unique_ptr<ActiveRequest>> active_requests_;
  RetryPredicate* const retry_predicate_;
  base::WeakPtrFactory<HttpClientWithBackoff> weak_factory_{this};
};

}  // namespace relayon
}  // namespace vocari_client

#endif  // INTERNAL_RELAYON_HTTP_CLIENT_WITH_BACKOFF_H_
