// Keeps the Kestrel push connection of the device alive: logs in with the check-in
// credentials over its ConnectionHandler, answers server pings, runs a heartbeat
// with a missed-acknowledgement rule (at the configured interval when the login
// response names none; a configured interval that is not positive gives way to the
// default, with a WARNING), bounds the wait for the login response, hands every
// push data message to its owner as a PushMessage, and on any error stops the
// connection, schedules one reconnect with exponential back-off and then reports
// the error.
//
// Owned by the push client; owns its handler. Lives on the push client's thread: the
// handler's callbacks, the heartbeat timer and the reconnect task run there (the
// reconnect is posted to the current thread's runner). Weak pointers, invalidated by
// Stop and by destruction, keep stale callbacks and tasks away.
//
// Errors reach the error callback as RelayonError (domain "KestrelClientDomain" for
// the client's own, the handler's otherwise). Calling Initialize twice, Start with a
// zero login id or token, or connecting outside INITIALIZED are CHECKs.
#ifndef INTERNAL_RELAYON_KESTREL_CLIENT_H_
#define INTERNAL_RELAYON_KESTREL_CLIENT_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/callback.h"
#include "base/memory/weak_ptr.h"
#include "base/timer/timer.h"
#include "internal/relayon/connection_handler.h"
#include "internal/relayon/push_message.h"
#include "internal/relayon/relayon_backoff_entry.h"
#include "internal/relayon/relayon_error.h"

namespace base {
class TickClock;
}  // namespace base

namespace vocari_client {
namespace relayon {

class KestrelClient {
 public:
  enum State {
    UNINITIALIZED = 0,
    INITIALIZED = 1,
    CONNECTING = 2,
    CONNECTED = 3,
  };

  using MessageCallback = base::RepeatingCallback<void(const PushMessage&)>;
  using ErrorCallback = base::RepeatingCallback<void(std::unique_ptr<RelayonError>)>;

  // |tick_clock|, when not null, is the back-off entry's clock (tests pass the mock
  // runner's); it must outlive the client. |login_timeout| bounds the wait for the
  // login response, from the moment the login is written ("KESTREL_LOGIN_TIMEOUT").
  static constexpr base::TimeDelta kDefaultLoginTimeout = base::Seconds(30);

  KestrelClient(uint64_t talora_id,
                uint64_t security_token,
                const std::string& checkin_string,
                const std::string& host,
                uint16_t port,
                uint8_t version,
                const std::string& login_request_id,
                int32_t heartbeat_interval_ms,
                const RelayonBackoffEntry::Policy& backoff_policy,
                std::unique_ptr<ConnectionHandler> connection_handler,
                const base::TickClock* tick_clock = nullptr,
                base::TimeDelta login_timeout = kDefaultLoginTimeout);
  KestrelClient(const KestrelClient&) = delete;
  KestrelClient& operator=(const KestrelClient&) = delete;
  ~KestrelClient();

  void Initialize(MessageCallback message_callback, ErrorCallback error_callback);
  // Connects and logs in; |connected_callback| runs after each successful login.
  void Start(base::RepeatingClosure connected_callback);
  // Hands |message| to the handler whatever the state.
  void SendMessage(uint8_t tag, google::protobuf::MessageLite* message);
  // Ends the connection and cancels a scheduled reconnect; state INITIALIZED.
  void Stop();

  State state() const { return state_; }
  int32_t heartbeat_interval_ms() const { return heartbeat_interval_ms_; }

 private:
  void Connect();
  void BuildLogin(kestrel_proto::LoginRequest* request);
  void HandleMessage(uint8_t tag, std::unique_ptr<google::protobuf::MessageLite> message);
  void OnLoginSucceeded(const kestrel_proto::LoginResponse& response);
  void OnLoginTimeout();
  void StartHeartbeat(int32_t interval_ms);
  void OnHeartbeatTriggered();
  void KestrelClientError(std::unique_ptr<RelayonError> error);
  void RetryWithBackoff();

  MessageCallback message_callback_;
  ErrorCallback error_callback_;
  base::RepeatingClosure connected_callback_;
  State state_ = UNINITIALIZED;
  const uint64_t talora_id_;
  const uint64_t security_token_;
  const std::string checkin_string_;
  const std::string host_;
  const uint16_t port_;
  const uint8_t version_;
  const std::string login_request_id_;
  int32_t heartbeat_interval_ms_;
  bool heartbeat_ack_pending_ = false;
  const RelayonBackoffEntry::Policy backoff_policy_;
  RelayonBackoffEntry backoff_entry_;
  base::OneShotTimer heartbeat_timer_;
  const base::TimeDelta login_timeout_;
  base::OneShotTimer login_timer_;
  std::unique_ptr<ConnectionHandler> connection_handler_;
  base::WeakPtrFactory<KestrelClient> weak_factory_{this};
};

}  // namespace relayon
}  // namespace vocari_client

#endif  // INTERNAL_RELAYON_KESTREL_CLIENT_H_
