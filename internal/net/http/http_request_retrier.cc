/*
 * Runs the retry loop as a chain of callbacks: SendAttempt hands the request to a send helper, the
 * helper's completion enters OnceDone, and OnceDone either posts SendAttempt again after the
 * back-off delay or runs the caller's callback. Between those steps only the references bound into
 * the callbacks are sure to keep the object alive. Both steps check the cancelled flag first, and
 * the failure count of the back-off entry doubles as the retry counter.
 */
#include "internal/net/http/http_request_retrier.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/threading/sequenced_task_runner_handle.h"

namespace vocari_client {
namespace net {
namespace {

// A query string or fragment can carry a credential: logs get what comes before.
std::string UrlForLog(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

}  // namespace

base::scoped_refptr<HttpRequestRetrier> HttpRequestRetrier::Create(
    const vocari::HttpRequest& request, vocari::HttpResponseCallback callback,
    BackoffEntry::Policy policy, std::optional<std::string> bearer_token,
    std::optional<int> max_retries, const base::TickClock* tick_clock) {
  return base::scoped_refptr<HttpRequestRetrier>(
      new HttpRequestRetrier(request, std::move(callback), policy, std::move(bearer_token),
                             max_retries, tick_clock));
}

// The back-off entry receives the address of the member policy_, not of the parameter, so policy_
// must stay declared before backoff_entry_ and live as long as it.
HttpRequestRetrier::HttpRequestRetrier(const vocari::HttpRequest& request,
                                       vocari::HttpResponseCallback callback,
                                       BackoffEntry::Policy policy,
                                       std::optional<std::string> bearer_token,
                                       std::optional<int> max_retries,
                                       const base::TickClock* tick_clock)
    : request_(request),
      callback_(std::move(callback)),
      policy_(policy),
      backoff_entry_(&policy_, tick_clock),
      bearer_token_(std::move(bearer_token)),
      max_retries_(max_retries),
      task_runner_(base::SequencedTaskRunnerHandle::Get()) {}

HttpRequestRetrier::~HttpRequestRetrier() = default;

void HttpRequestRetrier::Start() { SendAttempt(); }

void HttpRequestRetrier::Cancel() { cancelled_ = true; }

void HttpRequestRetrier::SendAttempt() {
  // A retry scheduled before Cancel keeps the retrier alive; it must not go out, or a
  // cancelled download would still reach the network after its owner is gone.
  if (cancelled_) return;
  // The attempt holds a reference until its result has been handled.
  vocari::HttpResponseCallback done =
      base::BindOnce(&HttpRequestRetrier::OnceDone, base::scoped_refptr<HttpRequestRetrier>(this));
  if (bearer_token_) {
    vocari::SendHttpRequestWithBearerToken(request_, *bearer_token_, std::move(done));
  } else {
    vocari::SendHttpRequest(request_, std::move(done));
  }
}

void HttpRequestRetrier::OnceDone(vocari::HttpResponse response) {
  if (cancelled_) return;
  // Only 200 ends the loop early: a 204 or a 404 is repeated just like a 503 or a failed
  // connection.
  const bool success = response.network_error_code == 0 && response.http_status == 200;
  if (!success) {
    // The count is read before this failure is recorded. With a maximum of 1, the first failure
    // sees 0 and retries, the second sees 1 and gives up.
    if (!max_retries_ || backoff_entry_.failure_count() < *max_retries_) {
      // Recorded before the delay is read, because the delay follows from the failures counted so
      // far.
      backoff_entry_.InformOfRequest(false);
      const base::TimeDelta delay = backoff_entry_.GetTimeUntilRelease();
      task_runner_->PostDelayedTask(
          FROM_HERE_WITH_EXPLICIT_FUNCTION("OnceDone"),
          base::BindOnce(&HttpRequestRetrier::SendAttempt,
                         base::scoped_refptr<HttpRequestRetrier>(this)),
          delay);
      LOG(INFO) << "Retrying http request to " << UrlForLog(request_.url) << " (attempt "
                << backoff_entry_.failure_count() << ")"
                << " with backoff " << delay.InSecondsF() << " s";
      return;
    }
    LOG(INFO) << "Hit maximum number of retries to " << UrlForLog(request_.url);
  }
  // Success and exhausted retries both arrive here, so the caller has to inspect the response to
  // tell them apart.
  backoff_entry_.Reset();
  if (!callback_.is_null()) std::move(callback_).Run(std::move(response));
}

}  // namespace net
}  // namespace vocari_client
