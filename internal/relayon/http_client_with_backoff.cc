/*
 * Sends HTTP requests through a borrowed client and repeats failed ones after a growing or
 * policy-given delay, until one is accepted or its retries run out. Each request lives as a record
 * in active_requests_ under its id, and the attempt and retry steps pass only that id, looking the
 * record up again. SendAttempt leads to OnResponse, which either finishes the request or schedules
 * RetryRequest, which sends again. Removing a record is what cancels a request: its destructor
 * stops the attempt in flight, and later steps find no record and do nothing.
 */
#include "internal/relayon/http_client_with_backoff.h"

#include <string>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/threading/thread_task_runner_handle.h"
#include "internal/relayon/http_util.h"

namespace vocari_client {
namespace relayon {

HttpClientWithBackoff::ActiveRequest::ActiveRequest(const PushHttpClient::Request& request,
                                                    int32_t max_retries,
                                                    const RelayonBackoffEntry::Policy* policy,
                                                    const base::TickClock* tick_clock,
                                                    ResponseCallback callback)
    : request(request),
      max_retries(max_retries),
      backoff_entry(policy, tick_clock),
      callback(std::move(callback)) {}

HttpClientWithBackoff::ActiveRequest::~ActiveRequest() {
  // Set only while an attempt is in flight, since OnResponse clears it; during a backoff wait
  // there is nothing to cancel here.
  if (cancel_attempt) std::move(cancel_attempt).Run();
}

// Without a predicate, a response is retried exactly when it carries an error.
HttpClientWithBackoff::HttpClientWithBackoff(PushHttpClient* http_client,
                                             const RelayonBackoffEntry::Policy& policy,
                                             const base::TickClock* tick_clock)
    : HttpClientWithBackoff(http_client, policy, nullptr, tick_clock) {}

HttpClientWithBackoff::HttpClientWithBackoff(PushHttpClient* http_client,
                                             const RelayonBackoffEntry::Policy& policy,
                                             RetryPredicate* retry_predicate,
                                             const base::TickClock* tick_clock)
    : http_client_(http_client),
      policy_(policy),
      tick_clock_(tick_clock),
      retry_predicate_(retry_predicate) {}

HttpClientWithBackoff::~HttpClientWithBackoff() = default;

int64_t HttpClientWithBackoff::SendRequest(const PushHttpClient::Request& request,
                                           int32_t max_retries,
                                           ResponseCallback callback) {
  auto record = std::make_unique<ActiveRequest>(request, max_retries, &policy_, tick_clock_,
                                                std::move(callback));
  const int64_t request_id = next_request_id_++;
  // The record must be in the map before SendAttempt, which finds it by id.
  active_requests_[request_id] = std::move(record);
  SendAttempt(request_id);
  return request_id;
}

bool HttpClientWithBackoff::CancelRequest(int64_t request_id) {
  // Erasing destroys the callback without running it. The result is false for an id that was never
  // issued, has finished or was canceled before.
  return active_requests_.erase(request_id) > 0;
}

void HttpClientWithBackoff::CancelAllRequests() {
  VLOG(1) << "Canceling all active requests";
  active_requests_.clear();
  // Drops responses and delayed retries still bound to the old weak pointers. Requests sent later
  // get new pointers and new ids, so they are not affected.
  weak_factory_.InvalidateWeakPtrs();
}

void HttpClientWithBackoff::SendAttempt(int64_t request_id) {
  ActiveRequest& record = *active_requests_.at(request_id);
  VLOG(1) << "Sending request to url=" << record.request.url << " request_id=" << request_id;
  record.cancel_attempt =
      http_client_->Send(record.request, base::BindOnce(&HttpClientWithBackoff::OnResponse,
                                                        weak_factory_.GetWeakPtr(), request_id));
}

void HttpClientWithBackoff::OnResponse(int64_t request_id,
                                       std::unique_ptr<PushHttpClient::Response> response) {
  // A response can still arrive for a request that has been canceled, so a missing record is an
  // expected case.
  auto it = active_requests_.find(request_id);
  if (it == active_requests_.end()) {
    LOG(INFO) << "Ignoring response for request " << request_id
              << ". It must have been canceled.";
    return;
  }
  // Without this, erasing the record in FinishRequest would run the cancel closure for an attempt
  // that is already over.
  it->second->cancel_attempt.Reset();  // The attempt has ended.
  if (response->error) {
    LOG(ERROR) << "Received response with error. code=" << response->error->code
               << " message=" << response->error->message << " request_id=" << request_id;
  }
  // A predicate replaces the error check entirely: it may retry a response without an error or
  // accept one that has an error.
  const bool retry = retry_predicate_ ? retry_predicate_->ShouldRetry(*response)
                                      : response->error != nullptr;
  if (retry) {
    LOG(ERROR) << "Retrying request with http_status=" << response->status
               << " request_id=" << request_id << " request_status="
               << RegistrationStatusToString(http_util::ParseRegistrationStatus(*response));
    ScheduleRetryForRequest(request_id, it->second.get(), std::move(response));
    return;
  }
  VLOG(1) << "Received response for request_id=" << request_id
          << " http_status=" << response->status;
  FinishRequest(request_id, std::move(response));
}

void HttpClientWithBackoff::ScheduleRetryForRequest(
    int64_t request_id,
    ActiveRequest* record,
    std::unique_ptr<PushHttpClient::Response> response) {
  // The count equals the retries already scheduled, as each one records a failure below. With
  // max_retries 2, the failures at counts 0 and 1 are retried and the one at 2 ends the request,
  // three attempts in all; with 0 the first failure is final.
  if (record->backoff_entry.failure_count() >= record->max_retries) {
    LOG(ERROR) << "Max num retries hit for request_id=" << request_id
               << " max_num_retries=" << record->max_retries;
    // The caller receives the last response, with its HTTP status as the code of the added error.
    RelayonError::AddTo(&response->error, FROM_HERE, "", std::to_string(response->status),
                        "REACHED_MAX_RETRIES");
    FinishRequest(request_id, std::move(response));
    return;
  }
  // Must precede reading the delay, so that this failure already counts towards it.
  record->backoff_entry.InformOfRequest(false);
  const base::TimeDelta delay = record->backoff_entry.GetTimeUntilRelease();
  VLOG(2) << "Scheduling retry for request_id=" << request_id
          << " time_until_retry=" << delay.InSecondsF() << " s";
  base::ThreadTaskRunnerHandle::Get()->PostDelayedTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("ScheduleRetryForRequest"),
      base::BindOnce(&HttpClientWithBackoff::RetryRequest, weak_factory_.GetWeakPtr(),
                     request_id),
      delay);
}

void HttpClientWithBackoff::RetryRequest(int64_t request_id) {
  // The request may be canceled during the delay, and SendAttempt requires its record to exist.
  if (active_requests_.find(request_id) == active_requests_.end()) {
    LOG(INFO) << "Ignoring retry for request " << request_id << ". It must have been canceled.";
    return;
  }
  SendAttempt(request_id);
}

void HttpClientWithBackoff::FinishRequest(int64_t request_id,
                                          std::unique_ptr<PushHttpClient::Response> response) {
  auto it = active_requests_.find(request_id);
  // The callback is moved out and the record erased before it runs, so it may send or cancel
  // requests freely; no member is used after it.
  ResponseCallback callback = std::move(it->second->callback);
  active_requests_.erase(it);
  std::move(callback).Run(std::move(response));
}

}  // namespace relayon
}  // namespace vocari_client
