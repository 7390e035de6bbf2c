// Sends one HttpRequest and repeats it after a back-off delay until it gets HTTP
// status 200 or runs out of allowed retries, then hands the last response to its
// completion callback.
//
// Reference counted on one thread (the creating one, which must have a task
// runner); every attempt holds a reference, so the retrier lives until its last
// attempt finished even when its creator drops it. All work and the callback run
// on the creating thread. Cancel stops the callback and every attempt not yet sent:
// an attempt already under way finishes and its result is ignored, a scheduled
// retry is dropped.
#ifndef INTERNAL_NET_HTTP_HTTP_REQUEST_RETRIER_H_
#define INTERNAL_NET_HTTP_HTTP_REQUEST_RETRIER_H_

#include <optional>
#include <string>

#include "base/memory/ref_counted.h"
#include "base/task/sequenced_task_runner.h"
#include "internal/net/base/backoff_entry.h"
#include "shared/utils/net/http_connection_utils.h"

namespace base {
class TickClock;
}

namespace vocari_client {
namespace net {

class HttpRequestRetrier : public base::RefCounted<HttpRequestRetrier> {
 public:
  // |bearer_token|: when present, every attempt goes through
  // SendHttpRequestWithBearerToken (an empty token still sends none).
  // |max_retries|: when present, at most |max_retries| + 1 attempts.
  // |tick_clock|: the back-off clock (null: the real one).
  static base::scoped_refptr<HttpRequestRetrier> Create(
      const vocari::HttpRequest& request, vocari::HttpResponseCallback callback,
      BackoffEntry::Policy policy, std::optional<std::string> bearer_token = std::nullopt,
      std::optional<int> max_retries = std::nullopt, const base::TickClock* tick_clock = nullptr);

  HttpRequestRetrier(const HttpRequestRetrier&) = delete;
  HttpRequestRetrier& operator=(const HttpRequestRetrier&) = delete;

  // Sends the first attempt; called once.
  void Start();
  // The callback will never run and no further attempt is sent.
  void Cancel();

  // Result of one attempt; public for binding.
  void OnceDone(vocari::HttpResponse response);

 private:
  friend class base::RefCounted<HttpRequestRetrier>;

  HttpRequestRetrier(const vocari::HttpRequest& request, vocari::HttpResponseCallback callback,
                     BackoffEntry::Policy policy, std::optional<std::string> bearer_token,
                     std::optional<int> max_retries, const base::TickClock* tick_clock);
  ~HttpRequestRetrier();

  void SendAttempt();

  const vocari::HttpRequest request_;
  vocari::HttpResponseCallback callback_;
  const BackoffEntry::Policy policy_;
  BackoffEntry backoff_entry_;
  const std::optional<std::string> bearer_token_;
  const std::optional<int> max_retries_;
  bool cancelled_ = false;
  const base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
};

}  // namespace net
}  // namespace vocari_client

#endif  // INTERNAL_NET_HTTP_HTTP_REQUEST_RETRIER_H_
