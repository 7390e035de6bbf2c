/*
 * Runs one exchange with the speech service and repeats it while its failures are worth retrying.
 * Start() posts Attempt(), which opens a new sonder_client_ and sends the subclass's requests. The
 * delegate calls that end an exchange lead into EndAttempt(), which either schedules another
 * Attempt() or passes the outcome to RunCallback(). A non-empty done_callback_ also marks that the
 * outcome is still unreported.
 */
#include "internal/vocari/users/enrollment/enrollment_sonder_client.h"

#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "internal/sonderclient/sonder_client_config.h"
#include "internal/vocari/users/enrollment_sonder_config.h"
#include "speech/audio/base/audio_buffer.h"

namespace vocari_client {

const net::BackoffEntry::Policy EnrollmentSonderClient::kRetryPolicy = {
    0,        // num_errors_to_ignore
    2000,     // initial_delay_ms
    2.0,      // multiply_factor
    0.1,      // jitter_factor
    30000,    // maximum_backoff_ms
    -1,       // entry_lifetime_ms
    false,    // always_use_initial_delay
};

EnrollmentSonderClient::EnrollmentSonderClient(
    base::scoped_refptr<base::SequencedTaskRunner> task_runner, const InternalConfig& config,
    vocari::TransportFactory* transport_factory, const std::string& access_token,
    DoneCallback done, int32_t max_retries, const base::TickClock* tick_clock)
    : task_runner_(std::move(task_runner)),
      config_(config),
      backoff_entry_(&kRetryPolicy, tick_clock),
      max_retries_(max_retries),
      transport_factory_(transport_factory),
      access_token_(access_token),
      done_callback_(std::move(done)) {}

// Members are destroyed in reverse order, so weak_factory_ cuts off the task and delegate pointers
// before sonder_client_ goes.
EnrollmentSonderClient::~EnrollmentSonderClient() = default;

void EnrollmentSonderClient::Start() {
  LOG(INFO) << "Starting client ...";
  task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("Start"),
                         base::BindOnce(&EnrollmentSonderClient::Attempt,
                                        weak_factory_.GetWeakPtr()));
}

void EnrollmentSonderClient::Attempt() {
  // A retry that falls due after a cancellation sends nothing.
  if (cancelled_) return;
  vocari::SonderClientConfig client_config;
  BuildConfig(&client_config);
  sonder_client_.reset();
  sonder_client_ = std::make_unique<vocari::SonderClient>(
      weak_factory_.GetWeakPtr(), transport_factory_, client_config, GetPreamble());
  // Overrides write through sonder_client(), so the client must exist by now, and their requests
  // must precede the end-of-data mark.
  SendRequests();
  sonder_client_->SendEndOfData();
}

void EnrollmentSonderClient::OnSonderDoneSuccess() {
  LOG(INFO) << "Done with success";
  done_success_ = true;
  EndAttempt();
}

void EnrollmentSonderClient::OnSonderError(int error_code) {
  LOG(ERROR) << "Sonder error:" << error_code;
  // 500 allows another try, 499 does not. This overwrites a flag the subclass may have set from a
  // reply.
  retryable_ = error_code > 499;
  EndAttempt();
}

void EnrollmentSonderClient::OnCommunicationError(const std::string& error_code,
                                                  const std::string& message) {
  LOG(ERROR) << "Communication error: " << message << ", sonder error code= " << error_code;
  retryable_ = true;
  EndAttempt();
}

void EnrollmentSonderClient::OnConnectionClosed() {
  LOG(INFO) << "Connection closed";
  EndAttempt();
}

void EnrollmentSonderClient::EndAttempt() {
  // Endings of an exchange that is already over (its close after a success, for
  // instance) find no client and change nothing.
  if (!sonder_client_) return;
  sonder_client_.reset();
  if (!done_callback_) return;
  // failure_count() equals the retries scheduled so far: with max_retries_ at 3, counts 0, 1 and 2
  // allow another attempt and 3 does not, so at most four run. IsSuccessful() is virtual, so a
  // service success that misses the subclass's own condition can still be retried.
  if (!IsSuccessful() && !cancelled_ && backoff_entry_.failure_count() < max_retries_ &&
      retryable_) {
    RetryAfterDelay();
  } else {
    RunCallback();
  }
}

void EnrollmentSonderClient::RetryAfterDelay() {
  // Cleared so that a next attempt that merely closes is not retried because of this failure.
  retryable_ = false;
  // The failure is recorded first because the release time depends on it: about 2 s, then 4 s,
  // then 8 s.
  backoff_entry_.InformOfRequest(false);
  const base::TimeDelta delay = backoff_entry_.GetTimeUntilRelease();
  LOG(INFO) << "Retrying after " << delay << ". Error Count:" << backoff_entry_.failure_count();
  task_runner_->PostDelayedTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("RetryAfterDelay"),
                                base::BindOnce(&EnrollmentSonderClient::Attempt,
                                               weak_factory_.GetWeakPtr()),
                                delay);
}

void EnrollmentSonderClient::RunCallback() {
  if (!done_callback_) {
    LOG(WARNING) << "Missing callback";
    return;
  }
  // Emptying the member before the call keeps the report to one: a later Cancel() or EndAttempt()
  // finds no callback.
  DoneCallback done = std::move(done_callback_);
  // The owner may destroy this client inside the callback.
  std::move(done).Run(IsSuccessful());
}

void EnrollmentSonderClient::Cancel() {
  if (!done_callback_) {
    LOG(INFO) << "Ignoring cancel due to empty callback";
    return;
  }
  // Set before the exchange is cancelled, so that an ending this brings about cannot start a
  // retry. During a retry delay there is no client to cancel.
  cancelled_ = true;
  if (sonder_client_) sonder_client_->Cancel();
  RunCallback();
}

bool EnrollmentSonderClient::IsSuccessful() { return done_success_ && !cancelled_; }

std::unique_ptr<EnrollmentFetchResult> EnrollmentSonderClient::GetResult() { return nullptr; }

// With no override, an attempt carries just its configuration, any preamble and the end-of-data
// mark.
void EnrollmentSonderClient::SendRequests() {}

void EnrollmentSonderClient::BuildConfig(vocari::SonderClientConfig* config) {
  BuildEnrollmentSonderConfig(config_, access_token_, config);
}

std::unique_ptr<speech::audio::AudioBuffer> EnrollmentSonderClient::GetPreamble() {
  return nullptr;
}

}  // namespace vocari_client
