/*
 * Merges two sources into one connection status: the platform's reading, polled by a timer, and
 * the result of an HTTP check, used while the platform answers UNKNOWN. Timer ticks, poller
 * results and address changes lead either to UpdateConnectionStatus or to a new check.
 * UpdateConnectionStatus stores the value under the lock and notifies observers of real changes.
 * Timer and poller are created and destroyed on the checker's task runner, and the constructor
 * waits for that setup, so poller_ is fixed before another thread can call in.
 */
#include "internal/net/status/connection_status_checker_impl.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/sequenced_task_runner_handle.h"
#include "internal/net/status/http_connection_poller.h"

namespace vocari_client {
namespace net {
namespace {

ConnectionStatus FromPlatform(vocari::ConnectivityState state) {
  // The platform uses the same numbers; anything else is a platform that cannot
  // tell.
  const int32_t value = static_cast<int32_t>(state);
  // For example 6 becomes CONNECTED, while 7 or -1 becomes UNKNOWN and so leaves the answer to the
  // HTTP check.
  return value >= 0 && value <= static_cast<int32_t>(ConnectionStatus::CONNECTED)
             ? static_cast<ConnectionStatus>(value)
             : ConnectionStatus::UNKNOWN;
}

}  // namespace

std::string ConnectionStatusCheckerImpl::CheckUrlForHost(const std::string& check_host) {
  return "https://" + check_host + "/generate_204";
}

ConnectionStatusCheckerImpl::ConnectionStatusCheckerImpl(AddressTracker* address_tracker,
                                                         vocari::NetworkProvider* network_provider,
                                                         HttpConnectionFactory* factory,
                                                         const std::string& check_host)
    : ConnectionStatusCheckerImpl(address_tracker, network_provider, factory, check_host,
                                  nullptr) {}

ConnectionStatusCheckerImpl::ConnectionStatusCheckerImpl(
    AddressTracker* address_tracker, vocari::NetworkProvider* network_provider,
    HttpConnectionFactory* factory, const std::string& check_host,
    base::scoped_refptr<base::SequencedTaskRunner> task_runner)
    : task_runner_(std::move(task_runner)),
      address_tracker_(address_tracker),
      network_provider_(network_provider),
      factory_(factory),
      check_url_(CheckUrlForHost(check_host)),
      observers_(base::MakeRefCounted<
                 base::ObserverListThreadSafe<ConnectionStatusChecker::Observer>>()),
      status_(FromPlatform(network_provider->GetConnectivityState())) {
  // Without a given runner the checker starts a thread of its own and uses that thread's runner
  // from here on.
  if (!task_runner_) {
    thread_ = std::make_unique<base::Thread>("ConnectionStatusChecker");
    CHECK(thread_->Start());
    task_runner_ = thread_->task_runner();
  }
  // On the runner's own thread setup must run directly: posting it and then waiting would block
  // the one thread able to run it.
  if (task_runner_->RunsTasksInCurrentSequence()) {
    InitOnThread();
    return;
  }
  base::WaitableEvent initialized;
  task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("InitOnThread"),
                         base::BindOnce(
                             [](ConnectionStatusCheckerImpl* checker, base::WaitableEvent* done) {
                               checker->InitOnThread();
                               done->Signal();
                             },
                             base::Unretained(this), &initialized));
  // The posted task uses this object and the event on this stack, so the constructor may not
  // return before the signal.
  initialized.Wait();
}

ConnectionStatusCheckerImpl::~ConnectionStatusCheckerImpl() {
  // Shutdown runs on the checker's sequence in both branches, since timer and weak pointers belong
  // to it.
  if (task_runner_->RunsTasksInCurrentSequence()) {
    ShutdownOnThread();
  } else {
    task_runner_->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("~ConnectionStatusCheckerImpl"),
        base::BindOnce(&ConnectionStatusCheckerImpl::ShutdownOnThread, base::Unretained(this)));
  }
  if (thread_) thread_->Stop();  // Runs the shutdown task, then joins.
}

void ConnectionStatusCheckerImpl::InitOnThread() {
  timer_ = std::make_unique<base::RepeatingTimer>();
  // The first tick comes after a full interval. Until then status_ holds the reading taken in the
  // constructor.
  timer_->Start(FROM_HERE_WITH_EXPLICIT_FUNCTION("InitOnThread"),
                base::Seconds(kPlatformPollSeconds),
                base::BindRepeating(&ConnectionStatusCheckerImpl::PollPlatform,
                                    base::Unretained(this)));
  // Without a factory poller_ stays null, which the other methods test before using it.
  if (factory_) {
    if (address_tracker_) address_tracker_->AddObserver(this);
    poller_ = std::make_unique<HttpConnectionPoller>(
        factory_,
        base::BindRepeating(&ConnectionStatusCheckerImpl::OnPollerResult,
                            weak_factory_.GetWeakPtr()),
        check_url_);
  }
}

void ConnectionStatusCheckerImpl::ShutdownOnThread() {
  // The timer and the address observer go first, as both lead to poller_->Check(). Invalidating
  // the weak pointers last drops results that are still on their way.
  timer_.reset();
  if (factory_ && address_tracker_) address_tracker_->RemoveObserver(this);
  if (poller_) poller_->Cancel();
  poller_.reset();
  weak_factory_.InvalidateWeakPtrs();
}

void ConnectionStatusCheckerImpl::PollPlatform() {
  const ConnectionStatus state = FromPlatform(network_provider_->GetConnectivityState());
  // An unchanged reading ends here. The flag is needed because last_platform_state_ starts as
  // UNKNOWN: a first UNKNOWN reading would otherwise look unchanged and never bring in the
  // poller's answer.
  if (!first_reading_pending_ && state == last_platform_state_) return;
  first_reading_pending_ = false;
  last_platform_state_ = state;
  if (state == ConnectionStatus::UNKNOWN && poller_) {
    // Publishes the poller's present answer at once, then asks for a fresh one, which arrives
    // through OnPollerResult.
    UpdateConnectionStatus(poller_->IsConnected() ? ConnectionStatus::CONNECTED : ConnectionStatus::DISCONNECTED_FROM_INTERNET);
    poller_->Check();
  } else {
    UpdateConnectionStatus(state);
  }
}

void ConnectionStatusCheckerImpl::OnPollerResult(bool connected) {
  // The platform's view wins whenever it knows.
  if (last_platform_state_ != ConnectionStatus::UNKNOWN || !poller_) return;
  UpdateConnectionStatus(connected ? ConnectionStatus::CONNECTED : ConnectionStatus::DISCONNECTED_FROM_INTERNET);
}

void ConnectionStatusCheckerImpl::OnAddressChanged() {
  // A new address may mean a different network, so the check runs now instead of at the poller's
  // next turn.
  if (poller_) poller_->Check();
}

void ConnectionStatusCheckerImpl::UpdateConnectionStatus(ConnectionStatus new_status) {
  ConnectionStatus old_status;
  {
    // Reads the old value and stores the new one in one step. The lock is released before logging
    // and notifying, so neither runs while holding it.
    base::AutoLock hold(lock_);
    old_status = status_;
    status_ = new_status;
  }
  // Repeated values stop here, so observers hear of changes only.
  if (old_status == new_status) return;
  LOG(INFO) << "ConnectionStatus changed from: " << old_status << " to: " << new_status;
  observers_->Notify(FROM_HERE_WITH_EXPLICIT_FUNCTION("UpdateConnectionStatus"),
                     &ConnectionStatusChecker::Observer::OnConnectionStatusChanged, old_status,
                     new_status);
}

ConnectionStatus ConnectionStatusCheckerImpl::GetConnectionStatus() {
  ConnectionStatus status;
  {
    base::AutoLock hold(lock_);
    status = status_;
  }
  // Covers the time before the first platform tick, when status_ can still be UNKNOWN although the
  // poller has an answer. Without a poller UNKNOWN is returned as it is.
  if (status != ConnectionStatus::UNKNOWN || !poller_) return status;
  return poller_->IsConnected() ? ConnectionStatus::CONNECTED : ConnectionStatus::DISCONNECTED_FROM_INTERNET;
}

void ConnectionStatusCheckerImpl::AddObserver(ConnectionStatusChecker::Observer* observer) {
  // Notifications are posted to the adding thread's runner; without one there is nowhere to
  // deliver them.
  if (!base::SequencedTaskRunnerHandle::IsSet()) return;
  observers_->AddObserver(observer);
}

void ConnectionStatusCheckerImpl::RemoveObserver(ConnectionStatusChecker::Observer* observer) {
  observers_->RemoveObserver(observer);
}

void ConnectionStatusCheckerImpl::CheckNow() {
  // Called from elsewhere, the method posts itself to the checker's runner and returns without
  // waiting; the second run gets past this test and starts the check.
  if (!task_runner_->RunsTasksInCurrentSequence()) {
    // Unretained: the destructor stops the thread only after every posted task.
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("CheckNow"),
                           base::BindOnce(&ConnectionStatusCheckerImpl::CheckNow,
                                          base::Unretained(this)));
    return;
  }
  if (poller_) poller_->Check();
}

}  // namespace net
}  // namespace vocari_client
