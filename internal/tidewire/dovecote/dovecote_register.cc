/*
 * Posts a device registration and keeps retrying until the service answers 200. Sends start from a
 * connection status change, which the constructor imitates once with the current status, or from a
 * delayed retry; both go through SendRegisterRequest. Two shared fields decide whether it sends:
 * pending_ says that a request is due, and attempt_ must equal the number the caller was given,
 * which turns older queued retries into no-ops. Results come back as delegate calls from the
 * connection wrapper, where 200 ends the cycle and other results go to ScheduleRetry, which makes
 * a request due again.
 */
#include "internal/tidewire/dovecote/dovecote_register.h"

#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/threading/sequenced_task_runner_handle.h"
#include "contrib/platform/auth_provider.h"
#include "internal/tidewire/dovecote/device_registration.pb.h"
#include "shared/utils/net/http_connection_utils.h"

namespace vocari_client {

namespace registration = zephra::dongle::aerolink::api::deviceregistration;

// Failure number n waits about 60000 * 2^(n-1) ms: 60 s, 120 s, 240 s and so on; the seventh is
// nominally 3840 s and meets the 3600 s cap. With no errors ignored, the first failure already
// waits.
const net::BackoffEntry::Policy DovecoteRegister::kBackoffPolicy = {
    0,        // num_errors_to_ignore
    60000,    // initial_delay_ms
    2.0,      // multiply_factor
    0.1,      // jitter_factor
    3600000,  // maximum_backoff_ms
    -1,       // entry_lifetime_ms
    false,    // always_use_initial_delay
};

DovecoteRegister::DovecoteRegister(vocari::NetworkProvider* network_provider,
                                   net::HttpConnectionFactory* http_connection_factory,
                                   vocari::AuthProvider* auth_provider,
                                   const std::string& device_id, const std::string& device_model,
                                   const std::string& manufacturer, const std::string& iid_token,
                                   const std::string& url,
                                   net::ConnectionStatusChecker* connection_status_checker,
                                   base::OnceClosure done_callback,
                                   base::OnceClosure first_attempt_callback,
                                   const base::TickClock* clock)
    : http_connection_factory_(http_connection_factory),
      auth_provider_(auth_provider),
      device_id_(device_id),
      device_model_(device_model),
      manufacturer_(manufacturer),
      iid_token_(iid_token),
      url_(url),
      connection_status_checker_(connection_status_checker),
      done_callback_(std::move(done_callback)),
      first_attempt_callback_(std::move(first_attempt_callback)),
      task_runner_(base::SequencedTaskRunnerHandle::Get()),
      backoff_(&kBackoffPolicy, clock) {
  // When already connected, this sends the first request before the constructor returns, so it
  // relies on the members being initialised by now; otherwise it only logs and waits for a change.
  OnConnectionStatusChanged(net::ConnectionStatus::UNKNOWN,
                            connection_status_checker_->GetConnectionStatus());
  connection_status_checker_->AddObserver(this);
}

DovecoteRegister::~DovecoteRegister() {
  // Callbacks already posted are not bound to this object and still run after it is gone; those
  // not yet posted are dropped with it.
  connection_status_checker_->RemoveObserver(this);
  weak_factory_.InvalidateWeakPtrs();
  connection_.reset();
}

void DovecoteRegister::OnConnectionStatusChanged(net::ConnectionStatus old_status,
                                                 net::ConnectionStatus new_status) {
  if (new_status == net::ConnectionStatus::CONNECTED) {
    backoff_.Reset();
    // The new number outdates a queued retry, which would otherwise send a second request later.
    // While a request is in flight, or after success, pending_ is false and the call below sends
    // nothing.
    ++attempt_;
    SendRegisterRequest(attempt_);
    return;
  }
  LOG(INFO) << "Waiting for internet connectivity to register with DOVECOTE server.";
  // Only the number changes: pending_ keeps its value, so a request that was due is still due at
  // the next CONNECTED.
  ++attempt_;
}

void DovecoteRegister::SendRegisterRequest(unsigned attempt) {
  if (attempt != attempt_ || !pending_) return;
  pending_ = false;
  // The new wrapper replaces (and closes) the previous attempt's.
  connection_ = std::make_unique<vocari::HttpConnectionWrapper>(0, this, http_connection_factory_,
                                                                task_runner_);
  net::HttpConnection* connection = connection_->connection();
  connection->SetRequest(url_, net::HttpConnection::POST);

  registration::RegisterRequest request;
  registration::DeviceId* device_id = request.mutable_device_id();
  device_id->set_id(device_id_);
  device_id->set_client_id(auth_provider_->GetClientId());
  registration::AuthenticationInfo* authentication = request.mutable_authentication_info();
  // Asked for on each attempt, so a renewed chain is picked up by the next retry. {A, B, C} gives
  // certificate "A" and certificate_chain "B;C"; a single entry leaves certificate_chain unset,
  // and an empty chain leaves both unset.
  const std::vector<std::string> chain = auth_provider_->GetClientCertificateChain();
  if (!chain.empty()) authentication->set_certificate(chain.front());
  if (chain.size() > 1) {
    std::string rest;
    for (size_t i = 1; i < chain.size(); ++i) {
      if (i > 1) rest += ";";
      rest += chain[i];
    }
    authentication->set_certificate_chain(rest);
  }
  registration::DeviceInfo* device_info = request.mutable_device_info();
  device_info->set_device_model(device_model_);
  device_info->set_manufacturer(manufacturer_);
  request.mutable_tidewire_channels()->set_iid_token(iid_token_);

  connection->SetUploadContent(request.SerializeAsString(), "application/x-protobuf");
  // A service that never answers ends the attempt in error, so the back-off retries
  // instead of waiting for ever with nothing pending.
  connection->SetLimits(vocari::OneShotRequestLimits());
  connection->Start();
}

void DovecoteRegister::PostFirstAttemptCallback() {
  // Moving the callback out below leaves it null, so this test also stops later attempts from
  // posting it again.
  if (!first_attempt_callback_) return;
  task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("NotifyFirstAttemptDone"),
                         std::move(first_attempt_callback_));
}

void DovecoteRegister::OnCompleteResponse(vocari::HttpConnectionWrapper* wrapper,
                                          int http_status, const std::string& headers,
                                          const std::string& body) {
  PostFirstAttemptCallback();
  if (http_status == 200) {
    LOG(INFO) << "Registered with DOVECOTE.";
    pending_ = false;
    if (done_callback_) {
      task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnCompleteResponse"),
                             std::move(done_callback_));
    }
    // The wrapper is calling us; it touches nothing of itself after this returns.
    connection_.reset();
    return;
  }
  LOG(WARNING) << "Error connection to DOVECOTE server.  Status: " << http_status
               << " Response: " << body;
  ScheduleRetry();
}

void DovecoteRegister::OnNetworkError(vocari::HttpConnectionWrapper* wrapper, int error_code,
                                      const std::string& message) {
  PostFirstAttemptCallback();
  LOG(WARNING) << "Network error when connecting to dovecote url (" << url_
               << ") : " << error_code;
  ScheduleRetry();
}

void DovecoteRegister::ScheduleRetry() {
  // The failure must be counted before GetTimeUntilRelease is read, since counting it sets the
  // wait.
  backoff_.InformOfRequest(false);
  pending_ = true;
  // Raised before it is bound below, so the task carries the current number. If request 1 fails,
  // the retry is bound to 2; a disconnect then makes attempt_ 3, and the task returns without
  // sending.
  ++attempt_;
  task_runner_->PostDelayedTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("ScheduleRetry"),
      base::BindOnce(&DovecoteRegister::SendRegisterRequest, weak_factory_.GetWeakPtr(),
                     attempt_),
      backoff_.GetTimeUntilRelease());
}

}  // namespace vocari_client
