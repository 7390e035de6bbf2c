/*
 * Keeps this device's audio clock convertible to a time shared with other devices on the local
 * network. It answers time sync packets through a responder, and asks through a callback which
 * host is the clock source whenever the address changes, auth tokens appear or the source falls
 * silent. The answer returns through SetClockSource and makes this device either the source itself
 * or a client with a requester. Network and token handling runs on the IO task runner; lock_
 * guards only the source flag and the requester, which ConvertToCommonTime reads.
 */
#include "internal/vocari/action/common_clock/common_clock_io.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "internal/vocari/action/common_clock/time_sync_packet.h"
#include "internal/vocari/action/common_clock/time_sync_requester.h"
#include "internal/vocari/action/common_clock/time_sync_responder.h"
#include "shared/utils/log_helpers.h"

namespace vocari_client {

namespace {

std::string AddressForLog(const net::IPAddress& address) {
  return vocari::IsPiiLoggingEnabled() ? address.ToString() : "[Redacted PII]";
}

}  // namespace

std::unique_ptr<TimeSyncRequester> CommonClockIo::Factory::CreateRequester(
    const net::IPEndpoint& source, Clock clock) {
  return std::make_unique<TimeSyncRequester>(source, std::move(clock));
}

std::unique_ptr<TimeSyncResponder> CommonClockIo::Factory::CreateResponder(
    const net::IPEndpoint& local, Clock clock) {
  return std::make_unique<TimeSyncResponder>(local, std::move(clock));
}

CommonClockIo::CommonClockIo(net::ConnectionStatusChecker* checker,
                             net::AddressTracker* tracker,
                             Clock clock,
                             base::scoped_refptr<base::SingleThreadTaskRunner> io_task_runner,
                             RequestSourceCallback request_source_callback,
                             std::unique_ptr<Factory> factory)
    : checker_(checker),
      tracker_(tracker),
      clock_(std::move(clock)),
      io_task_runner_(std::move(io_task_runner)),
      request_source_callback_(std::move(request_source_callback)),
      factory_(factory ? std::move(factory) : std::make_unique<Factory>()) {
  // Setup is posted so that observers are registered and the responder starts on the IO runner.
  // The weak pointer drops the task if the object is gone by then, and initialized_ then stays
  // false, so the destructor removes no observers.
  io_task_runner_->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("CommonClockIo"),
      base::BindOnce(&CommonClockIo::Initialize, weak_factory_.GetWeakPtr()));
}

CommonClockIo::~CommonClockIo() {
  if (initialized_) {
    tracker_->RemoveObserver(this);
    checker_->RemoveObserver(this);
  }
  responder_.reset();
  {
    std::lock_guard<std::mutex> hold(lock_);
    requester_.reset();
  }
  weak_factory_.InvalidateWeakPtrs();
  watchdog_.Stop();
}

void CommonClockIo::Initialize() {
  initialized_ = true;
  tracker_->AddObserver(this);
  // Every address, IPv6 with the socket's IPv4 fallback.
  responder_ = factory_->CreateResponder(
      net::IPEndpoint(net::IPAddress::IPv6AllZeros(), kTimeSyncPort), clock_);
  responder_->Start();
  checker_->AddObserver(this);
  // Feeds in the present status as if it had just changed, so a connection that is already up is
  // handled without waiting for the next notification.
  OnConnectionStatusChanged(net::ConnectionStatus::UNKNOWN, checker_->GetConnectionStatus());
}

void CommonClockIo::OnConnectionStatusChanged(net::ConnectionStatus old_status,
                                              net::ConnectionStatus new_status) {
  if (new_status == net::ConnectionStatus::CONNECTED) {
    const net::IPAddress address = tracker_->GetLocalAddress();
    LOG(INFO) << "Received CONNECTED notification. IP Address: " << AddressForLog(address);
    // A reconnect with the same address keeps the current source and just re-arms the watchdog,
    // which asks again if no response comes. A new address, or no outstanding request, asks at
    // once.
    if (!source_requested_ || !(address == local_address_)) {
      local_address_ = address;
      RecomputeHostFragment();
      RequestClockSource(kReasonNewConnection);
    } else {
      StartWatchdog("OnConnectionStatusChanged");
    }
  } else {
    watchdog_.Stop();
  }
  last_status_ = new_status;
}

void CommonClockIo::OnAddressChanged() {
  // Changes while disconnected can be ignored because the CONNECTED handler reads the address
  // again.
  if (last_status_ != net::ConnectionStatus::CONNECTED)
    return;
  const net::IPAddress address = tracker_->GetLocalAddress();
  LOG(INFO) << "Received AddressChanged notification. New address: " << AddressForLog(address);
  if (address == local_address_)
    return;
  local_address_ = address;
  RecomputeHostFragment();
  RequestClockSource(kReasonNewConnection);
}

// Keeps the host bits, those the netmask leaves clear. With an address byte 37 and a mask byte 240
// the result is 37 & 15 = 5; a mask byte of 255 gives 0. An empty fragment means unknown and
// blocks requests.
void CommonClockIo::RecomputeHostFragment() {
  const net::IPAddress netmask = tracker_->GetNetmask();
  // The address and the netmask are read apart and may belong to different families.
  if (netmask.empty() || netmask.size() != local_address_.size()) {
    host_fragment_ = net::IPAddress();
    return;
  }
  std::vector<uint8_t> bytes(local_address_.size());
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<uint8_t>(local_address_.bytes()[i] & ~netmask.bytes()[i]);
  host_fragment_ = net::IPAddress(bytes.data(), bytes.size());
}

void CommonClockIo::RequestClockSource(int reason) {
  if (!have_auth_tokens_) {
    LOG(INFO) << "Don't request common clock source, since we do not have user "
              << "auth tokens";
    return;
  }
  if (host_fragment_.empty()) {
    LOG(INFO) << "Don't request common clock source, since our host IP fragment"
              << " is not known";
    return;
  }
  if (clock_.Run() == 0) {
    LOG(INFO) << "Don't request common clock source, since this device may not"
              << " support audio timestamps";
    return;
  }
  // Set only once all three conditions hold. A refused first request leaves it false, so the next
  // CONNECTED notification tries again even if the address is unchanged.
  source_requested_ = true;
  request_source_callback_.Run(host_fragment_, reason);
}

void CommonClockIo::SetClockSource(const net::IPAddress& fragment) {
  io_task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("SetClockSource"),
                            base::BindOnce(&CommonClockIo::SetClockSourceOnIoThread,
                                           weak_factory_.GetWeakPtr(), fragment));
}

void CommonClockIo::SetClockSourceOnIoThread(const net::IPAddress& fragment) {
  if (fragment.empty()) {
    // No source was given. Clearing the flag makes the next CONNECTED notification ask again; the
    // present role and requester stay as they are.
    source_requested_ = false;
    return;
  }
  const net::IPAddress netmask = tracker_->GetNetmask();
  // All three must have one length: the combination runs byte by byte over them.
  if (netmask.size() != fragment.size() || local_address_.size() != fragment.size()) {
    LOG(ERROR) << "IP host fragment is a different size from local IP";
    source_requested_ = false;
    return;
  }
  // Joins this device's network bits with the source's host bits. With mask byte 240, local byte
  // 40 and fragment byte 5, the source byte is (240 & 40) | 5 = 37.
  std::vector<uint8_t> bytes(fragment.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>((netmask.bytes()[i] & local_address_.bytes()[i]) |
                                    fragment.bytes()[i]);
  }
  const net::IPAddress source(bytes.data(), bytes.size());
  // The fragment was this device's own, so it is the source: it needs no requester, and no
  // watchdog since there is no one to wait for.
  if (source == local_address_) {
    watchdog_.Stop();
    std::lock_guard<std::mutex> hold(lock_);
    is_source_ = true;
    requester_.reset();
    return;
  }
  TimeSyncRequester* requester = nullptr;
  {
    std::lock_guard<std::mutex> hold(lock_);
    is_source_ = false;
    requester_ = factory_->CreateRequester(net::IPEndpoint(source, kTimeSyncPort), clock_);
    requester = requester_.get();
  }
  requester->SetResponseCallback(
      base::BindRepeating(&CommonClockIo::OnTimeSyncResponse, weak_factory_.GetWeakPtr()));
  if (requester->Start())
    LOG(INFO) << "Started time sync requester";
  else
    LOG(INFO) << "Failed to start time sync requester";
  // While disconnected the watchdog stays off; the next CONNECTED notification starts it.
  if (last_status_ == net::ConnectionStatus::CONNECTED)
    StartWatchdog("SetClockSourceOnIoThread");
}

void CommonClockIo::StartWatchdog(const char* posted_from) {
  watchdog_.Start(FROM_HERE_WITH_EXPLICIT_FUNCTION(posted_from), kWatchdogDelay,
                  base::BindOnce(&CommonClockIo::OnWatchdogExpired, base::Unretained(this)));
}

void CommonClockIo::OnWatchdogExpired() {
  RequestClockSource(kReasonWatchdog);
  LOG(INFO) << "Request for common clock source timed out. Requesting again.";
}

// Each response pushes the deadline back, so the watchdog expires only after a full delay of
// silence. A response that arrives while it is stopped does nothing.
void CommonClockIo::OnTimeSyncResponse(int64_t round_trip) {
  if (watchdog_.IsRunning())
    watchdog_.Reset();
}

// Common time is local minus the estimated offset: local 1000 with offset 200 gives 800. The
// source's own clock is the common time, with error 0. On false the outputs are left untouched.
bool CommonClockIo::ConvertToCommonTime(int64_t local, int64_t* common, int64_t* error) {
  std::lock_guard<std::mutex> hold(lock_);
  if (is_source_) {
    *common = local;
    *error = 0;
    return true;
  }
  int64_t offset = 0;
  double estimate_error = 0;
  if (!requester_ || !requester_->GetEstimate(&offset, &estimate_error))
    return false;
  int64_t result = 0;
  // Rejects a difference that overflows and an error too large for int64_t. The negated comparison
  // also catches NaN, which compares false with everything.
  if (__builtin_sub_overflow(local, offset, &result) || !(estimate_error < 9.2e18))
    return false;
  *common = result;
  *error = static_cast<int64_t>(estimate_error);
  return true;
}

void CommonClockIo::OnNewAuthTokens(const std::vector<vocari::AuthToken>& tokens) {
  if (!io_task_runner_->RunsTasksInCurrentSequence()) {
    io_task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnNewAuthTokens"),
                              base::BindOnce(&CommonClockIo::OnNewAuthTokens,
                                             weak_factory_.GetWeakPtr(), tokens));
    return;
  }
  if (tokens.empty()) {
    have_auth_tokens_ = false;
    return;
  }
  // Only the step from no tokens to some triggers a request; refreshed tokens do not. An empty
  // list resets this, so the next non-empty one asks again.
  if (have_auth_tokens_)
    return;
  have_auth_tokens_ = true;
  RequestClockSource(kReasonNewConnection);
}

}  // namespace vocari_client
