// Checks connectivity over HTTP: a HEAD request to the check URL, repeated every
// 60 s while checks succeed and every 1 s after a failure, plus checks on demand.
// The connected flag turns true at the first success and false only at the fourth
// failure in a row; each change is logged ("Global connection is: Up" / "Down")
// and handed to the result callback.
//
// Lives on the sequence that created it (the connection status checker's thread):
// every method but IsConnected is called there, and the callback runs there.
// IsConnected may be called from any thread.
#ifndef INTERNAL_NET_STATUS_HTTP_CONNECTION_POLLER_H_
#define INTERNAL_NET_STATUS_HTTP_CONNECTION_POLLER_H_

#include <memory>
#include <string>

#include "base/callback.h"
#include "base/memory/weak_ptr.h"
#include "base/synchronization/lock.h"
#include "base/task/sequenced_task_runner.h"
#include "base/timer/timer.h"
#include "internal/net/http/http_connection.h"
#include "shared/utils/net/http_connection_wrapper.h"

namespace vocari_client {
namespace net {

class HttpConnectionPoller : public vocari::HttpConnectionWrapper::Delegate {
 public:
  using ResultCallback = base::RepeatingCallback<void(bool connected)>;

  // Waits before a check without an answer counts as failed: 3 s, doubled after
  // each failure in a row, up to 12 s.
  static constexpr int kBaseTimeoutSeconds = 3;
  static constexpr int kSuccessPeriodSeconds = 60;
  static constexpr int kFailurePeriodSeconds = 1;
  static constexpr int kMaxFailureCount = 3;

  // |factory| is borrowed. Posts the first check at once.
  HttpConnectionPoller(HttpConnectionFactory* factory, ResultCallback callback,
                       std::string check_url);
  HttpConnectionPoller(const HttpConnectionPoller&) = delete;
  HttpConnectionPoller& operator=(const HttpConnectionPoller&) = delete;
  ~HttpConnectionPoller() override;

  // Runs one check unless one is in progress.
  void Check();
  bool IsConnected();
  // Stops a check in progress.
  void Cancel();

  // vocari::HttpConnectionWrapper::Delegate:
  void OnCompleteResponse(vocari::HttpConnectionWrapper* wrapper, int http_status,
                          const std::string& headers, const std::string& body) override;
  void OnNetworkError(vocari::HttpConnectionWrapper* wrapper, int error_code,
                      const std::string& message) override;

 private:
  void HandleFailure(const std::string& message);
  void OnTimeout();
  // Drops the check in progress and its time-out.
  void EndCheck();
  void SetConnected(bool connected);
  void UpdateTimerDelay(int seconds);

  const base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  HttpConnectionFactory* const factory_;
  const ResultCallback callback_;
  const std::string check_url_;
  base::RepeatingTimer timer_;
  std::unique_ptr<vocari::HttpConnectionWrapper> wrapper_;
  base::Lock lock_;
  bool connected_ = false;  // Guarded by |lock_|.
  int failure_count_ = 0;
  base::OneShotTimer timeout_;
  base::WeakPtrFactory<HttpConnectionPoller> weak_factory_{this};  // Last member.
};

}  // namespace net
}  // namespace vocari_client

#endif  // INTERNAL_NET_STATUS_HTTP_CONNECTION_POLLER_H_
