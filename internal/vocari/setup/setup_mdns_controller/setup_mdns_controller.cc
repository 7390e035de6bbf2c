/*
 * Keeps one advertised service in step with the connection status and the user count through a
 * small state machine. A status change or an elapsed back-off leads to an add, a changed count to
 * an update of the TXT record. Each request's callback posts its result to the task runner, where
 * the current state tells which request it answers. REGISTERING and UPDATING block further
 * requests, so at most one is out at a time; count changes meanwhile only raise
 * txt_record_version_, and comparing it with the version sent shows whether another update is due.
 * Losing the connection does not withdraw the service.
 */
#include "internal/vocari/setup/setup_mdns_controller/setup_mdns_controller.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/sequenced_task_runner.h"
#include "contrib/platform/auth_provider.h"
#include "contrib/platform/network_provider.h"
#include "internal/vocari/controller/libvocari_runtime.h"

namespace vocari_client {

// Before jitter, failures in a row wait 1, 2, 4, 8, 16 and 32 s; the seventh would wait 64 s and
// is held at the 60 s maximum.
const net::BackoffEntry::Policy SetupMdnsController::kBackoffPolicy = {
    /*num_errors_to_ignore=*/0,
    /*initial_delay_ms=*/1000,
    /*multiply_factor=*/2.0,
    /*jitter_factor=*/0.1,
    /*maximum_backoff_ms=*/60000,
    /*entry_lifetime_ms=*/-1,
    /*always_use_initial_delay=*/false,
};

// What a result needs to find its way back from any thread. The version is the one current when
// the request was made, not when the answer comes.
struct SetupMdnsController::ResultContext {
  base::scoped_refptr<base::SequencedTaskRunner> task_runner;
  base::WeakPtr<SetupMdnsController> controller;
  int64_t txt_record_version;
};

const char* SetupMdnsController::StateToString(int state) {
  switch (state) {
    case UNREGISTERED: return "UNREGISTERED";
    case REGISTERING: return "REGISTERING";
    case REGISTERED: return "REGISTERED";
    case UPDATING: return "UPDATING";
    case DISABLED: return "DISABLED";
  }
  return "INVALID";
}

void SetupMdnsController::AppendTxtEntry(const std::string& key, const std::string& value,
                                         std::string* txt_record) {
  if (value.empty()) {
    LOG(WARNING) << "Skipping empty Mdns TXT record entry. key=" << key;
    return;
  }
  const std::string entry = key + "=" + value;
  // The limit covers key, "=" and value, so a two-letter key leaves 252 bytes for its value.
  if (entry.size() > kMaxTxtEntryLength) {
    LOG(ERROR) << "Mdns TXT record entry exceeds maximum length. key=" << key
               << " length of value=" << value.size();
    return;
  }
  // The length has to fit this single byte, which the check above ensures. For example "gi=lib" is
  // stored as the byte 6 followed by its six characters.
  txt_record->push_back(static_cast<char>(entry.size()));
  txt_record->append(entry);
}

SetupMdnsController::SetupMdnsController(
    vocari::NetworkProvider* network_provider, vocari::AuthProvider* auth_provider,
    LibvocariRuntime* runtime, const std::string& library_id, const DeviceInfo& device_info,
    int user_count, base::scoped_refptr<base::SequencedTaskRunner> task_runner,
    const base::TickClock* tick_clock)
    : mdns_responder_(network_provider->GetMdnsResponder()),
      auth_provider_(auth_provider),
      runtime_(runtime),
      library_id_(library_id),
      device_info_(device_info),
      user_count_(static_cast<uint32_t>(user_count)),
      backoff_(&kBackoffPolicy, tick_clock),
      task_runner_(std::move(task_runner)) {
  CHECK(mdns_responder_) << "mdns_responder_";
  runtime_->GetConnectionStatusChecker()->AddObserver(this);
  // Tries the first add without waiting for a status change; the two arguments are ignored. The
  // members, weak_factory_ included, are ready by now, so the request can carry a weak pointer.
  OnConnectionStatusChanged(net::ConnectionStatus::UNKNOWN, net::ConnectionStatus::UNKNOWN);
}

SetupMdnsController::SetupMdnsController() : backoff_(&kBackoffPolicy, nullptr) {}

SetupMdnsController::~SetupMdnsController() {
  if (!runtime_) return;  // A fake: nothing was started.
  // UPDATING is reached only from REGISTERED, so the service is advertised there
  // too; leaving it behind would keep a stale record and make a later controller's
  // registration fail as a duplicate.
  if (state_ == REGISTERING || state_ == REGISTERED || state_ == UPDATING) {
    // In REGISTERING the result is still outstanding, but the add may already have taken effect,
    // so the service is removed then too.
    LOG(INFO) << "Removing mdns setup service from responder";
    mdns_responder_->RemoveService(kServiceType, kInstanceName);
  }
  runtime_->GetConnectionStatusChecker()->RemoveObserver(this);
}

void SetupMdnsController::OnConnectionStatusChanged(net::ConnectionStatus old_status,
                                                    net::ConnectionStatus new_status) {
  TryAddService();
}

void SetupMdnsController::SetUserCount(int user_count) {
  // A null runtime_ marks a fake made by the protected constructor, which has nothing to update.
  if (!runtime_) return;
  const uint32_t count = static_cast<uint32_t>(user_count);
  if (count == user_count_) {
    VLOG(1) << "Incoming user count matches existing. Skipping update";
    return;
  }
  user_count_ = count;
  // The old version stands for what was last sent. If the update cannot go out now, the raised
  // version remains, and the result handler of the running request notices the difference.
  const int64_t old_version = txt_record_version_;
  ++txt_record_version_;
  UpdateTxtRecordIfNeeded(old_version);
}

// Reads the auth provider and the count anew for each request. Entries go out in the order written
// here, and an empty value drops its entry, so a record may hold fewer than seven; "su" is present
// even for a count of 0.
std::string SetupMdnsController::BuildTxtRecord() const {
  std::string record;
  AppendTxtEntry("cf", auth_provider_->GetLeafCertificateThumbprint(), &record);
  AppendTxtEntry("gi", library_id_, &record);
  AppendTxtEntry("su", std::to_string(user_count_), &record);
  AppendTxtEntry("ci", auth_provider_->GetClientId(), &record);
  AppendTxtEntry("3i", device_info_.oem_device_id, &record);
  AppendTxtEntry("3m", device_info_.device_model_id, &record);
  AppendTxtEntry("3n", device_info_.display_name, &record);
  return record;
}

// Called by the constructor, on status changes and by the delayed retry, so it checks all
// conditions itself. The state check prevents a second add while one is running, and the back-off
// check keeps a flapping connection from cutting the wait short.
void SetupMdnsController::TryAddService() {
  const net::ConnectionStatus status = runtime_->GetConnectionStatus();
  if (state_ == UNREGISTERED && status == net::ConnectionStatus::CONNECTED &&
      !backoff_.ShouldRejectRequest()) {
    LOG(INFO) << "Adding mdns setup service to the responder";
    state_ = REGISTERING;
    mdns_responder_->AddService(kServiceType, kInstanceName, kPort, BuildTxtRecord(),
                                MakeResultCallback(txt_record_version_));
    return;
  }
  VLOG(1) << "Ignoring connection status change. current_status=" << static_cast<int>(status)
          << " state_=" << StateToString(state_);
}

// |txt_record_version_in| is the version the caller takes as already sent; nothing goes out when
// it equals the current one.
void SetupMdnsController::UpdateTxtRecordIfNeeded(int64_t txt_record_version_in) {
  if (state_ == REGISTERED && !backoff_.ShouldRejectRequest() &&
      txt_record_version_in != txt_record_version_) {
    LOG(INFO) << "Updating mdns setup service with new data. user_count=" << user_count_;
    state_ = UPDATING;
    mdns_responder_->UpdateTxtRecord(kServiceType, kInstanceName, BuildTxtRecord(),
                                     MakeResultCallback(txt_record_version_));
    return;
  }
  VLOG(1) << "Cannot update txt record in state=" << StateToString(state_)
          << " txt_record_version_in=" << txt_record_version_in
          << " current_txt_record_version=" << txt_record_version_;
}

vocari::MdnsResultCallback SetupMdnsController::MakeResultCallback(int64_t txt_record_version) {
  auto* context =
      new ResultContext{task_runner_, weak_factory_.GetWeakPtr(), txt_record_version};
  return vocari::MdnsResultCallback(
      context, &SetupMdnsController::OnResultReceived,
      [](void* data) { delete static_cast<ResultContext*>(data); });
}

// static
void SetupMdnsController::OnResultReceived(void* data, int32_t status,
                                           const std::string& message) {
  auto* context = static_cast<ResultContext*>(data);
  // The weak pointer is only copied here, never followed, as this may be another thread. It is
  // checked when the task runs on the controller's task runner, and the call is dropped if the
  // controller is gone.
  context->task_runner->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("OnResultReceived"),
      base::BindOnce(&SetupMdnsController::HandleResult, context->controller, status, message,
                     context->txt_record_version));
}

// A result does not say which request it belongs to; the state does, since only one can be out. In
// the other states a result is ignored.
void SetupMdnsController::HandleResult(int32_t status, const std::string& message,
                                       int64_t txt_record_version) {
  if (state_ == UPDATING) {
    HandleUpdateTxtRecordResult(status, message, txt_record_version);
  } else if (state_ == REGISTERING) {
    HandleAddServiceResult(status, message, txt_record_version);
  }
}

namespace {

// A status the responder interface does not define (a host's responder may send
// one) is treated as recoverable, so the controller never waits for good; the value
// goes into the ERROR line.
std::string UnknownStatusNote(int32_t status) {
  // Only the recoverable branches ask for this note, so success and permanent failure are already
  // ruled out.
  if (status == vocari::kMdnsFailedRetry) return "";
  return " (unknown result status " + std::to_string(status) + ")";
}

}  // namespace

void SetupMdnsController::HandleAddServiceResult(int32_t status, const std::string& message,
                                                 int64_t txt_record_version) {
  if (status == vocari::kMdnsSucceeded) {
    LOG(INFO) << "Add mdns setup service succeeded: " << message;
    state_ = REGISTERED;
    backoff_.Reset();
    // Catches up on changes made while the add was running. If it was sent with version 0 and
    // SetUserCount raised the version to 1, then 0 differs from 1 and an update follows at once;
    // with no change nothing is sent.
    UpdateTxtRecordIfNeeded(txt_record_version);
    return;
  }
  if (status == vocari::kMdnsFailedForGood) {
    LOG(ERROR) << "Adding mdns service hit non-retryable error: " << message;
    // No transition leads out of DISABLED: later status and count changes send nothing, and the
    // destructor has no service to remove.
    state_ = DISABLED;
    return;
  }
  // TryAddService adds only from UNREGISTERED, so the retry depends on this.
  state_ = UNREGISTERED;
  // The failure has to be recorded first, since it sets the release time from which the delay is
  // read.
  backoff_.InformOfRequest(false);
  const base::TimeDelta delay = backoff_.GetTimeUntilRelease();
  LOG(ERROR) << "Add mdns setup service hit recoverable error: " << message
             << UnknownStatusNote(status) << " retrying in " << delay;
  // If the connection is down when this task runs, it does nothing and the next status change
  // tries again.
  task_runner_->PostDelayedTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("HandleAddServiceResult"),
      base::BindOnce(&SetupMdnsController::TryAddService, weak_factory_.GetWeakPtr()), delay);
}

void SetupMdnsController::HandleUpdateTxtRecordResult(int32_t status,
                                                      const std::string& message,
                                                      int64_t txt_record_version) {
  // The service stays advertised whatever the update's result. This has to come before the calls
  // below, because UpdateTxtRecordIfNeeded sends only in REGISTERED.
  state_ = REGISTERED;
  if (status == vocari::kMdnsSucceeded) {
    LOG(INFO) << "Update mdns setup service succeeded: " << message;
    backoff_.Reset();
    UpdateTxtRecordIfNeeded(txt_record_version);
    return;
  }
  if (status == vocari::kMdnsFailedForGood) {
    LOG(ERROR) << "Update mdns service hit non-retryable error: " << message;
    backoff_.Reset();
    // The refused record is not sent again. Another update follows only if the count changed
    // meanwhile, for instance when version 3 was refused and the current one is 4; otherwise the
    // next SetUserCount triggers it.
    UpdateTxtRecordIfNeeded(txt_record_version);
    return;
  }
  // A count change during the wait is held back by the back-off but still stored, and the retry
  // builds its record anew, so it carries the latest count.
  backoff_.InformOfRequest(false);
  const base::TimeDelta delay = backoff_.GetTimeUntilRelease();
  LOG(ERROR) << "Update mdns setup service hit recoverable error: " << message
             << UnknownStatusNote(status) << " retrying in " << delay;
  // One below the current version, so the retry always differs and sends again.
  task_runner_->PostDelayedTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("HandleUpdateTxtRecordResult"),
      base::BindOnce(&SetupMdnsController::UpdateTxtRecordIfNeeded, weak_factory_.GetWeakPtr(),
                     txt_record_version_ - 1),
      delay);
}

}  // namespace vocari_client
