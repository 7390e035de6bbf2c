// Registers the device with the home-device registration service: one
// RegisterRequest (installation id, client id, client certificate chain, model,
// manufacturer and push token) posted as protobuf to the registration URL as soon as
// the network is connected, retried with exponential back-off (one minute, doubling,
// at most one hour) until the service answers 200.
//
// Owned by the home-device registration handler, which makes a new one for every
// push token. Created, used and destroyed on one sequenced thread; every response,
// status change and callback arrives there. The connection status checker, the HTTP
// connection factory and the auth provider are borrowed and outlive it.
//
// Failures (an HTTP status other than 200, a network error) are logged at WARNING and
// retried; retries never stop while the object exists. Destruction drops a retry
// still queued and closes a request in flight.
#ifndef INTERNAL_TIDEWIRE_DOVECOTE_DOVECOTE_REGISTER_H_
#define INTERNAL_TIDEWIRE_DOVECOTE_DOVECOTE_REGISTER_H_

#include <memory>
#include <string>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "internal/net/base/backoff_entry.h"
#include "internal/net/http/http_connection.h"
#include "internal/net/status/connection_status_checker.h"
#include "shared/utils/net/http_connection_wrapper.h"

namespace base {
class TickClock;
}  // namespace base

namespace vocari {
class AuthProvider;
class NetworkProvider;
}  // namespace vocari

namespace vocari_client {

class DovecoteRegister : public vocari::HttpConnectionWrapper::Delegate,
                         public net::ConnectionStatusChecker::Observer {
 public:
  // The retry policy: 60 s, doubling, up to 10 % shorter at random, at most one hour.
  static const net::BackoffEntry::Policy kBackoffPolicy;

  // |url| is the complete registration URL. |done_callback| runs once after the
  // service accepted the registration; |first_attempt_callback| (may be empty) once
  // after the first answer or network error, whatever it was. Both are posted to the
  // creating thread. |network_provider| is accepted for the platform's sake and not
  // used. |clock| (tests; null: the real one) times the back-off.
  DovecoteRegister(vocari::NetworkProvider* network_provider,
                   net::HttpConnectionFactory* http_connection_factory,
                   vocari::AuthProvider* auth_provider, const std::string& device_id,
                   const std::string& device_model, const std::string& manufacturer,
                   const std::string& iid_token, const std::string& url,
                   net::ConnectionStatusChecker* connection_status_checker,
                   base::OnceClosure done_callback, base::OnceClosure first_attempt_callback,
                   const base::TickClock* clock = nullptr);
  DovecoteRegister(const DovecoteRegister&) = delete;
  DovecoteRegister& operator=(const DovecoteRegister&) = delete;
  ~DovecoteRegister() override;

  // vocari::HttpConnectionWrapper::Delegate:
  void OnHeaderResponse(vocari::HttpConnectionWrapper* wrapper,
                        const std::string& headers) override {}
  void OnPartialResponse(vocari::HttpConnectionWrapper* wrapper,
                         const std::string& data) override {}
  void OnCompleteResponse(vocari::HttpConnectionWrapper* wrapper, int http_status,
                          const std::string& headers, const std::string& body) override;
  // |message| is not used.
  void OnNetworkError(vocari::HttpConnectionWrapper* wrapper, int error_code,
                      const std::string& message) override;

  // net::ConnectionStatusChecker::Observer: CONNECTED resets the back-off and sends at
  // once when a send is due; any other status makes a scheduled retry stale, so the
  // next send waits for CONNECTED.
  void OnConnectionStatusChanged(net::ConnectionStatus old_status,
                                 net::ConnectionStatus new_status) override;

 private:
  // Sends only when |attempt| is the current generation and a send is due.
  void SendRegisterRequest(unsigned attempt);
  void ScheduleRetry();
  void PostFirstAttemptCallback();

  // True while a request still has to be sent.
  bool pending_ = true;
  // Scheduling generations: a delayed retry of an older one sends nothing.
  unsigned attempt_ = 0;
  net::HttpConnectionFactory* const http_connection_factory_;
  vocari::AuthProvider* const auth_provider_;
  const std::string device_id_;
  const std::string device_model_;
  const std::string manufacturer_;
  const std::string iid_token_;
  const std::string url_;
  net::ConnectionStatusChecker* const connection_status_checker_;
  base::OnceClosure done_callback_;
  base::OnceClosure first_attempt_callback_;
  const base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  net::BackoffEntry backoff_;
  // The current attempt's request, or null.
  std::unique_ptr<vocari::HttpConnectionWrapper> connection_;
  base::WeakPtrFactory<DovecoteRegister> weak_factory_{this};  // Last member.
};

}  // namespace vocari_client

#endif  // INTERNAL_TIDEWIRE_DOVECOTE_DOVECOTE_REGISTER_H_
