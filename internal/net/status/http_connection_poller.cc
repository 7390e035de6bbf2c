/*
 * Runs connectivity checks one at a time and turns their results into a single connected flag. A
 * check starts from the task posted by the constructor, from a timer tick or from a direct call,
 * and ends in a reply, a network error or a time-out unless it is cancelled. Each of these results
 * drops the connection, updates the failure count and sets the timer's period, which decides when
 * the next check starts.
 */
#include "internal/net/status/http_connection_poller.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/threading/sequenced_task_runner_handle.h"

namespace vocari_client {
namespace net {

HttpConnectionPoller::HttpConnectionPoller(HttpConnectionFactory* factory,
                                           ResultCallback callback, std::string check_url)
    : task_runner_(base::SequencedTaskRunnerHandle::Get()),
      factory_(factory),
      callback_(std::move(callback)),
      check_url_(std::move(check_url)) {
  task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("HttpConnectionPoller"),
                         base::BindOnce(&HttpConnectionPoller::Check,
                                        weak_factory_.GetWeakPtr()));
}

HttpConnectionPoller::~HttpConnectionPoller() = default;

void HttpConnectionPoller::Check() {
  // The timer keeps ticking during a check, so with a 1 s period and a 12 s time-out many ticks
  // end here.
  if (wrapper_) return;
  VLOG(1) << "Connectivity check: url=" << check_url_;
  wrapper_ = std::make_unique<vocari::HttpConnectionWrapper>(0, this, factory_, task_runner_);
  HttpConnection* connection = wrapper_->connection();
  CHECK(connection);
  connection->SetRequest(check_url_, HttpConnection::HEAD);
  connection->Start();
  // Failure counts of 0, 1, 2 and 3 give 3, 6, 12 and 12 s.
  const int timeout_seconds =
      kBaseTimeoutSeconds * (1 << std::min(failure_count_, 2));
  timeout_.Start(FROM_HERE_WITH_EXPLICIT_FUNCTION("Check"), base::Seconds(timeout_seconds),
                 base::BindOnce(&HttpConnectionPoller::OnTimeout, weak_factory_.GetWeakPtr()));
}

bool HttpConnectionPoller::IsConnected() {
  base::AutoLock hold(lock_);
  return connected_;
}

void HttpConnectionPoller::Cancel() {
  if (!wrapper_) return;
  LOG(INFO) << "Cancel connectivity check in progress";
  EndCheck();
}

void HttpConnectionPoller::OnCompleteResponse(vocari::HttpConnectionWrapper* wrapper,
                                              int http_status, const std::string& headers,
                                              const std::string& body) {
  EndCheck();
  if (http_status < 400) {
    VLOG(1) << "Connectivity check succeeded";
    failure_count_ = 0;
    SetConnected(true);
    UpdateTimerDelay(kSuccessPeriodSeconds);
    return;
  }
  char message[64];
  snprintf(message, sizeof(message), "HTTP error code returned: %d", http_status);
  HandleFailure(message);
}

void HttpConnectionPoller::OnNetworkError(vocari::HttpConnectionWrapper* wrapper, int error_code,
                                          const std::string& message) {
  HandleFailure(message);
}

void HttpConnectionPoller::OnTimeout() { HandleFailure("Connection timed out."); }

void HttpConnectionPoller::HandleFailure(const std::string& message) {
  // Logged before EndCheck, which destroys the wrapper that may own |message|.
  VLOG(2) << "Connection error: " << message;
  EndCheck();
  // Failures one to three leave the flag alone; the fourth makes the count 4 and clears it.
  // Putting the count back to 3 lets later failures take the same path without the count growing,
  // until a success sets it to 0.
  if (++failure_count_ > kMaxFailureCount) {
    failure_count_ = kMaxFailureCount;
    SetConnected(false);
  }
  UpdateTimerDelay(kFailurePeriodSeconds);
}

void HttpConnectionPoller::EndCheck() {
  // Closing the connection drops whatever it still relays.
  wrapper_.reset();
  timeout_.Stop();
}

void HttpConnectionPoller::SetConnected(bool connected) {
  {
    base::AutoLock hold(lock_);
    if (connected_ == connected) return;
    connected_ = connected;
  }
  // The lock is released by now, so the callback may call IsConnected without deadlock.
  LOG(INFO) << "Global connection is: " << (connected ? "Up" : "Down");
  callback_.Run(connected);
}

void HttpConnectionPoller::UpdateTimerDelay(int seconds) {
  // A timer already at this period keeps its phase: a successful check on demand at 10 s leaves
  // the next one at 60 s.
  if (timer_.IsRunning() && timer_.GetCurrentDelay() == base::Seconds(seconds)) return;
  timer_.Start(FROM_HERE_WITH_EXPLICIT_FUNCTION("UpdateTimerDelay"), base::Seconds(seconds),
               base::BindRepeating(&HttpConnectionPoller::Check, base::Unretained(this)));
}

}  // namespace net
}  // namespace vocari_client
