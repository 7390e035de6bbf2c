// The push dispatcher over the library's own push client. It owns the client and runs
// it on its own thread "RelayonClientThread" (an I/O loop), together with one
// RelayonAppConnection per registered application id; it starts the client while the
// connection-status checker reports CONNECTED and stops it otherwise, and relays
// messages and registration tokens to the listeners on the thread that created it.
//
// Created and destroyed on the owner (manager) thread, where RegisterListener and
// UnregisterListener are called and every listener call runs. No lock: the listener
// proxies live on the owner thread, the client and the connections on the client
// thread, and everything between them is a posted task bound to a weak pointer, so
// deliveries after an unregistration (or the dispatcher's end) are dropped.
//
// A message whose sender is not the sender id registered for its application id is
// dropped with a WARNING naming the application id. A failed registration is retried
// after the client configuration's back-off (reset by a success) for as long as it
// fails; stopping the client cancels pending retries.
#ifndef INTERNAL_TIDEWIRE_RELAYON_DISPATCHER_IMPL_H_
#define INTERNAL_TIDEWIRE_RELAYON_DISPATCHER_IMPL_H_

#include <map>
#include <memory>
#include <string>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/single_thread_task_runner.h"
#include "base/threading/thread.h"
#include "base/time/clock.h"
#include "internal/net/http/http_connection.h"
#include "internal/net/status/connection_status_checker.h"
#include "internal/relayon/relayon_backoff_entry.h"
#include "internal/relayon/relayon_client.h"
#include "internal/relayon/relayon_client_config.h"
#include "internal/tidewire/tidewire_dispatcher.h"
#include "internal/vocari/config/config_string.h"

namespace vocari {
class PlatformApi;
}  // namespace vocari

namespace vocari_client {

class LibvocariRuntime;

// A listener as seen from the client thread: deliveries are posted to its owner
// runner bound to a weak pointer, so destroying the proxy drops them.
class ListenerProxy {
 public:
  ListenerProxy(TidewireDispatcher::Listener* listener,
                base::scoped_refptr<base::SingleThreadTaskRunner> owner_task_runner);
  ~ListenerProxy();

  TidewireDispatcher::Listener* listener() const { return listener_; }
  base::WeakPtr<ListenerProxy> GetWeakPtr() { return weak_factory_.GetWeakPtr(); }

 private:
  TidewireDispatcher::Listener* const listener_;
  const base::scoped_refptr<base::SingleThreadTaskRunner> owner_task_runner_;
  base::WeakPtrFactory<ListenerProxy> weak_factory_{this};
};

// The link between the push client and one application id's listener. Lives on the
// client thread (the thread that created it).
class RelayonAppConnection : public relayon::RelayonClient::Listener {
 public:
  // |client| is borrowed and outlives the connection; |backoff_policy| too. |tick_clock|
  // (null: the real one) spaces the re-registrations.
  RelayonAppConnection(const std::string& app_id, const std::string& sender_id,
                       base::scoped_refptr<base::SingleThreadTaskRunner> owner_task_runner,
                       relayon::RelayonClient* client, base::WeakPtr<ListenerProxy> proxy,
                       const relayon::RelayonBackoffEntry::Policy* backoff_policy,
                       const base::TickClock* tick_clock = nullptr);
  RelayonAppConnection(const RelayonAppConnection&) = delete;
  RelayonAppConnection& operator=(const RelayonAppConnection&) = delete;
  ~RelayonAppConnection() override;

  // relayon::RelayonClient::Listener:
  void OnMessageRecv(const relayon::PushMessage& message) override;
  void OnError(const relayon::RelayonError& error) override;
  // Registers unless registered already; a pending retry is replaced by this attempt.
  void Register() override;

  // Drops a pending re-registration (the client is stopping; its next login asks
  // every connection again).
  void CancelPendingRetry();
  bool registered() const { return registered_; }

 private:
  void RegistrationCallback(const std::string& token, const relayon::RelayonError* error);

  const std::string app_id_;
  const std::string sender_id_;
  bool registered_ = false;
  const base::scoped_refptr<base::SingleThreadTaskRunner> owner_task_runner_;
  const base::scoped_refptr<base::SingleThreadTaskRunner> client_task_runner_;
  relayon::RelayonClient* const client_;
  const base::WeakPtr<ListenerProxy> proxy_;
  relayon::RelayonBackoffEntry backoff_;
  base::WeakPtrFactory<RelayonAppConnection> retry_factory_{this};
  base::WeakPtrFactory<RelayonAppConnection> weak_factory_{this};  // Last member.
};

class RelayonDispatcherImpl : public TidewireDispatcher,
                              public net::ConnectionStatusChecker::Observer {
 public:
  // Makes the push client on the client thread; tests hand in their own.
  using ClientFactory = base::RepeatingCallback<std::unique_ptr<relayon::RelayonClient>(
      const relayon::RelayonClientConfig& config)>;

  // |platform_api|, |service_registry| (only its connection-status checker is taken) and
  // |http_connection_factory| are borrowed and outlive the dispatcher. |environment| 1
  // selects the staging endpoints, every other value production. Without
  // |client_factory| the library's client is made over the platform's files, the HTTP
  // factory and TLS sockets.
  RelayonDispatcherImpl(vocari::PlatformApi* platform_api, LibvocariRuntime* service_registry,
                        int environment, net::HttpConnectionFactory* http_connection_factory,
                        const UserConfig::InternalSection& internal_settings,
                        const UserConfig::PushServerOverrides& push_server_overrides,
                        ClientFactory client_factory = ClientFactory());
  RelayonDispatcherImpl(const RelayonDispatcherImpl&) = delete;
  RelayonDispatcherImpl& operator=(const RelayonDispatcherImpl&) = delete;
  // Destroys the client and the connections on the client thread, then stops it.
  ~RelayonDispatcherImpl() override;

  // TidewireDispatcher:
  void RegisterListener(const std::string& app_id, const std::string& sender_id,
                        Listener* listener) override;
  void UnregisterListener(const std::string& app_id) override;

  // net::ConnectionStatusChecker::Observer (client thread):
  void OnConnectionStatusChanged(net::ConnectionStatus old_status,
                                 net::ConnectionStatus new_status) override;

 private:
  void StartOnClientThread(int environment, UserConfig::InternalSection internal_settings,
                           UserConfig::PushServerOverrides push_server_overrides);
  void AddConnectionOnClientThread(const std::string& app_id, const std::string& sender_id,
                                   base::WeakPtr<ListenerProxy> proxy);
  void RemoveConnectionOnClientThread(const std::string& app_id);
  void ShutDownOnClientThread();

  vocari::PlatformApi* const platform_api_;
  net::ConnectionStatusChecker* const connection_status_checker_;
  net::HttpConnectionFactory* const http_connection_factory_;
  const base::scoped_refptr<base::SingleThreadTaskRunner> owner_task_runner_;
  const ClientFactory client_factory_;
  std::map<std::string, std::unique_ptr<RelayonAppConnection>> connections_;  // Client thread.
  std::map<std::string, std::unique_ptr<ListenerProxy>> listeners_;  // Owner thread.
  base::Thread io_thread_{"RelayonClientThread"};
  base::scoped_refptr<base::SingleThreadTaskRunner> client_task_runner_;
  std::unique_ptr<relayon::RelayonClient> client_;  // Client thread.
  std::unique_ptr<relayon::RelayonClientConfig> config_;  // Client thread; the back-off.
  bool started_ = false;  // Client thread.
};

}  // namespace vocari_client

#endif  // INTERNAL_TIDEWIRE_RELAYON_DISPATCHER_IMPL_H_
