// Test support: a connection-status checker whose status the test sets. Observers
// are kept in a list and told of a change synchronously, inside Change, on the
// calling thread. Observers may be added and removed from any thread. Header-only.
#ifndef INTERNAL_TIDEWIRE_TESTING_FAKE_CONNECTION_STATUS_CHECKER_H_
#define INTERNAL_TIDEWIRE_TESTING_FAKE_CONNECTION_STATUS_CHECKER_H_

#include <algorithm>
#include <mutex>
#include <vector>

#include "internal/net/status/connection_status_checker.h"

namespace vocari_client {
namespace test {

class FakeConnectionStatusChecker : public net::ConnectionStatusChecker {
 public:
  explicit FakeConnectionStatusChecker(
      net::ConnectionStatus status = net::ConnectionStatus::CONNECTED)
      : status_(status) {}

  net::ConnectionStatus GetConnectionStatus() override {
    std::lock_guard<std::mutex> hold(lock_);
    return status_;
  }
  void AddObserver(Observer* observer) override {
    std::lock_guard<std::mutex> hold(lock_);
    observers_.push_back(observer);
  }
  void RemoveObserver(Observer* observer) override {
    std::lock_guard<std::mutex> hold(lock_);
    observers_.erase(std::remove(observers_.begin(), observers_.end(), observer),
                     observers_.end());
  }
  void CheckNow() override {}

  // Sets the status and tells every observer, old status first.
  void Change(net::ConnectionStatus status) {
    net::ConnectionStatus old_status;
    std::vector<Observer*> observers;
    {
      std::lock_guard<std::mutex> hold(lock_);
      old_status = status_;
      status_ = status;
      observers = observers_;
    }
    for (Observer* observer : observers) observer->OnConnectionStatusChanged(old_status, status);
  }

  size_t observer_count() const {
    std::lock_guard<std::mutex> hold(lock_);
    return observers_.size();
  }

 private:
  mutable std::mutex lock_;
  net::ConnectionStatus status_;
  std::vector<Observer*> observers_;
};

}  // namespace test
}  // namespace vocari_client

#endif  // INTERNAL_TIDEWIRE_TESTING_FAKE_CONNECTION_STATUS_CHECKER_H_
