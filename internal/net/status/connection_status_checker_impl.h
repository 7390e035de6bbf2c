// ConnectionStatusChecker of this library. Combines the platform's own view of the
// network, read from the network provider every 3 s, with an HTTP connectivity
// check (HttpConnectionPoller) that decides whenever the platform answers ConnectionStatus::UNKNOWN.
// Every change is logged ("ConnectionStatus changed from: ...") and delivered to
// the observers.
//
// Runs on its own thread "ConnectionStatusChecker": the timer, the poller and
// the address-change notifications live there; the constructor returns once it is
// initialised there, and the destructor joins it. The public methods may be called
// from any thread; CheckNow is handed to the checker thread. The address tracker,
// network provider and factory are borrowed and outlive the checker; without a
// factory there is no HTTP check and ConnectionStatus::UNKNOWN stays ConnectionStatus::UNKNOWN.
#ifndef INTERNAL_NET_STATUS_CONNECTION_STATUS_CHECKER_IMPL_H_
#define INTERNAL_NET_STATUS_CONNECTION_STATUS_CHECKER_IMPL_H_

#include <memory>
#include <string>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/observer_list_threadsafe.h"
#include "base/synchronization/lock.h"
#include "base/task/sequenced_task_runner.h"
#include "base/threading/thread.h"
#include "base/timer/timer.h"
#include "contrib/platform/network_provider.h"
#include "internal/net/base/address_tracker.h"
#include "internal/net/http/http_connection.h"
#include "internal/net/status/connection_status_checker.h"

namespace vocari_client {
namespace net {

class HttpConnectionPoller;

class ConnectionStatusCheckerImpl : public ConnectionStatusChecker,
                                    public AddressTracker::Observer {
 public:
  // The connectivity-check URL used unless a setting gives another host.
  static constexpr const char* kDefaultCheckHost = "connectivitycheck.gstatic.com";
  static constexpr int kPlatformPollSeconds = 3;

  // "https://" + |check_host| + "/generate_204".
  static std::string CheckUrlForHost(const std::string& check_host);

  ConnectionStatusCheckerImpl(AddressTracker* address_tracker,
                              vocari::NetworkProvider* network_provider,
                              HttpConnectionFactory* factory,
                              const std::string& check_host = kDefaultCheckHost);
  // For tests: runs on |task_runner|, which must be the calling thread's (a
  // mock-time runner), instead of a thread of its own.
  ConnectionStatusCheckerImpl(AddressTracker* address_tracker,
                              vocari::NetworkProvider* network_provider,
                              HttpConnectionFactory* factory, const std::string& check_host,
                              base::scoped_refptr<base::SequencedTaskRunner> task_runner);
  ConnectionStatusCheckerImpl(const ConnectionStatusCheckerImpl&) = delete;
  ConnectionStatusCheckerImpl& operator=(const ConnectionStatusCheckerImpl&) = delete;
  ~ConnectionStatusCheckerImpl() override;

  // ConnectionStatusChecker:
  ConnectionStatus GetConnectionStatus() override;
  void AddObserver(ConnectionStatusChecker::Observer* observer) override;
  void RemoveObserver(ConnectionStatusChecker::Observer* observer) override;
  void CheckNow() override;

  // AddressTracker::Observer:
  void OnAddressChanged() override;

 private:
  void InitOnThread();
  void ShutdownOnThread();
  void PollPlatform();
  void OnPollerResult(bool connected);
  void UpdateConnectionStatus(ConnectionStatus new_status);

  std::unique_ptr<base::Thread> thread_;  // Absent with a test runner.
  base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  AddressTracker* const address_tracker_;
  vocari::NetworkProvider* const network_provider_;
  HttpConnectionFactory* const factory_;
  const std::string check_url_;
  const base::scoped_refptr<base::ObserverListThreadSafe<ConnectionStatusChecker::Observer>>
      observers_;
  // Set on the checker thread before the constructor returns, reset in the
  // destructor after that thread's last use of it.
  std::unique_ptr<HttpConnectionPoller> poller_;
  std::unique_ptr<base::RepeatingTimer> timer_;
  ConnectionStatus last_platform_state_ = ConnectionStatus::UNKNOWN;
  bool first_reading_pending_ = true;
  base::Lock lock_;
  ConnectionStatus status_;  // Guarded by |lock_|.
  base::WeakPtrFactory<ConnectionStatusCheckerImpl> weak_factory_{this};  // Last member.
};

}  // namespace net
}  // namespace vocari_client

#endif  // INTERNAL_NET_STATUS_CONNECTION_STATUS_CHECKER_IMPL_H_
