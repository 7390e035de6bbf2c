// The push client (see relayon_client.h). Started, it checks in unless the store
// holds credentials, opens the Kestrel connection with them, asks every listener to
// register after each login, and answers registrations from the store when the
// sender id matches, else from the registration endpoint (one request per app id
// in flight; a different sender id aborts the earlier one).
//
// Owns the storage, the store, the HTTP client and the socket factory it is given.
// Lives on the thread that created it; registration callbacks are posted to that
// thread's runner. Every callback it hands out is bound to a weak pointer,
// invalidated by Stop and destruction, so nothing of it runs afterwards.
//
// A check-in reply that does not parse, or carries a login id or token of 0, is a
// failed check-in: every listener gets "RelayonDomain" / "CHECKIN_ERROR", nothing is
// stored and the client waits for the next Stop and Start. An empty registration
// token is refused ("REGISTRATION_ERROR"), never stored. Tokens are never logged.
#ifndef INTERNAL_RELAYON_RELAYON_CLIENT_IMPL_H_
#define INTERNAL_RELAYON_RELAYON_CLIENT_IMPL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/single_thread_task_runner.h"
#include "internal/relayon/http_client_with_backoff.h"
#include "internal/relayon/push_http_client.h"
#include "internal/relayon/push_socket.h"
#include "internal/relayon/push_storage.h"
#include "internal/relayon/relayon_client.h"
#include "internal/relayon/relayon_client_config.h"
#include "internal/relayon/relayon_store.h"

namespace base {
class TickClock;
}  // namespace base

namespace vocari_client {
namespace relayon {

class KestrelClient;

// Retries a registration reply that carries an error record or whose status may
// pass on a later attempt.
class RegistrationRetryPredicate : public HttpClientWithBackoff::RetryPredicate {
 public:
  bool ShouldRetry(const PushHttpClient::Response& response) override;
};

class RelayonClientImpl : public RelayonClient {
 public:
  enum class State {
    DISCONNECTED = 0,
    CONNECTING = 1,
    CONNECTED = 2,
  };

  // |tick_clock|, when not null, is the clock of every back-off entry (the HTTP
  // retries and the Kestrel reconnects); it must outlive the client.
  RelayonClientImpl(const RelayonClientConfig& config,
                    std::unique_ptr<PushStorage> storage,
                    std::unique_ptr<PushHttpClient> http_client,
                    std::unique_ptr<RelayonTlsSocketFactory> socket_factory,
                    const base::TickClock* tick_clock = nullptr);
  RelayonClientImpl(const RelayonClientImpl&) = delete;
  RelayonClientImpl& operator=(const RelayonClientImpl&) = delete;
  ~RelayonClientImpl() override;

  // RelayonClient:
  void Start() override;
  void Stop() override;
  void AddListener(const std::string& app_id, Listener* listener) override;
  bool RemoveListener(const std::string& app_id) override;
  void Register(const std::string& app_id,
                const std::string& cliv,
                const std::string& sender_id,
                RegistrationCallback callback) override;
  bool RemoveRegistration(const std::string& app_id) override;
  void NotifyEvent(const std::string& app_id,
                   const std::string& sender_id,
                   const std::string& iid_token,
                   const std::string& notify,
                   bool first_flag,
                   bool second_flag) override;

  State state() const { return state_; }

 private:
  using CheckinCallback = base::OnceCallback<void(uint64_t login_id, uint64_t login_token)>;

  struct ActiveRegistration {
    std::string sender_id;
    int64_t request_id = 0;
    std::vector<RegistrationCallback> callbacks;
  };

  void Checkin(uint64_t login_id, uint64_t login_token, CheckinCallback done);
  void OnCheckinResponse(CheckinCallback done, std::unique_ptr<PushHttpClient::Response> response);
  void ConnectKestrel(uint64_t login_id, uint64_t login_token);
  void OnKestrelConnected();
  void OnKestrelMessage(const PushMessage& message);
  void NotifyError(std::unique_ptr<RelayonError> error);

  void DoRegistrationRequest(RegistrationCallback callback,
                             const std::string& app_id,
                             const std::string& cliv,
                             const std::string& sender_id,
                             uint64_t login_id,
                             uint64_t login_token);
  void OnRegistrationResponse(const std::string& app_id,
                              std::unique_ptr<PushHttpClient::Response> response);
  void ScheduleRegistrationCallbacks(const std::string& token,
                                     std::unique_ptr<RelayonError> error,
                                     std::vector<RegistrationCallback> callbacks);
  void RunRegistrationCallbacks(const std::string& token,
                                std::unique_ptr<RelayonError> error,
                                std::vector<RegistrationCallback> callbacks);

  base::scoped_refptr<base::SingleThreadTaskRunner> task_runner_;
  State state_ = State::DISCONNECTED;
  uint64_t login_id_ = 0;
  uint64_t login_token_ = 0;
  std::string checkin_string_;
  const RelayonClientConfig config_;
  const base::TickClock* const tick_clock_;
  std::unique_ptr<PushStorage> storage_;
  std::unique_ptr<RelayonStore> store_;
  std::unique_ptr<PushHttpClient> http_client_;
  HttpClientWithBackoff checkin_http_client_;
  RegistrationRetryPredicate registration_retry_predicate_;
  HttpClientWithBackoff registration_http_client_;
  std::unordered_map<std::string, std::unique_ptr<ActiveRegistration>> pending_registrations_;
  std::unique_ptr<RelayonTlsSocketFactory> socket_factory_;
  std::unique_ptr<KestrelClient> kestrel_client_;
  std::unordered_map<std::string, Listener*> listeners_;
  base::WeakPtrFactory<RelayonClientImpl> weak_factory_{this};
};

}  // namespace relayon
}  // namespace vocari_client

#endif  // INTERNAL_RELAYON_RELAYON_CLIENT_IMPL_H_
