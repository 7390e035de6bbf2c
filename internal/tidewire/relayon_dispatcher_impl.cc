/*
 * Splits the work between two threads that talk through posted tasks. Registrations go from the
 * owner thread to the client thread, where a RelayonAppConnection answers the push client; tokens
 * and messages come back as tasks holding a weak pointer to the owner-side ListenerProxy. The
 * constructor posts the client's creation before anything else and the destructor posts its
 * teardown last, so the tasks in between find the client in place. The connection status decides
 * when the client runs, apart from which ids are registered.
 */
#include "internal/tidewire/relayon_dispatcher_impl.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/threading/thread_task_runner_handle.h"
#include "contrib/platform/network_provider.h"
#include "contrib/platform/platform_api.h"
#include "internal/relayon/relayon_client_impl.h"
#include "internal/tidewire/relayon_file_storage.h"
#include "internal/tidewire/relayon_http_client.h"
#include "internal/tidewire/relayon_tls_socket.h"
#include "internal/vocari/controller/libvocari_runtime.h"

namespace vocari_client {
namespace {

// Runs on the owner thread, the one where proxies are destroyed, so the check and the call that
// follows can't be split by an unregistration from elsewhere.
void DeliverMessage(base::WeakPtr<ListenerProxy> proxy, const std::string& category,
                    const std::string& from, const TidewireDispatcher::AppData& app_data,
                    const std::string& raw_data) {
  if (!proxy) return;
  proxy->listener()->OnMessageReceived(category, from, app_data, raw_data);
}

void DeliverToken(base::WeakPtr<ListenerProxy> proxy, const std::string& token) {
  if (!proxy) return;
  proxy->listener()->OnIidTokenReceived(token);
}

}  // namespace

ListenerProxy::ListenerProxy(TidewireDispatcher::Listener* listener,
                             base::scoped_refptr<base::SingleThreadTaskRunner> owner_task_runner)
    : listener_(listener), owner_task_runner_(std::move(owner_task_runner)) {}

ListenerProxy::~ListenerProxy() = default;

// Has to be constructed on the client thread: the current thread's runner is kept and later
// carries the retries.
RelayonAppConnection::RelayonAppConnection(
    const std::string& app_id, const std::string& sender_id,
    base::scoped_refptr<base::SingleThreadTaskRunner> owner_task_runner,
    relayon::RelayonClient* client, base::WeakPtr<ListenerProxy> proxy,
    const relayon::RelayonBackoffEntry::Policy* backoff_policy, const base::TickClock* tick_clock)
    : app_id_(app_id),
      sender_id_(sender_id),
      owner_task_runner_(std::move(owner_task_runner)),
      client_task_runner_(base::ThreadTaskRunnerHandle::Get()),
      client_(client),
      proxy_(std::move(proxy)),
      backoff_(backoff_policy, tick_clock) {}

RelayonAppConnection::~RelayonAppConnection() = default;

void RelayonAppConnection::Register() {
  // Also disarms a retry that fires after another attempt has succeeded.
  if (registered_) return;
  // When the client asks for a registration while a retry is waiting, this attempt takes its
  // place; otherwise the retry would send a second request later.
  CancelPendingRetry();
  LOG(INFO) << "relayon client registing app_id=" << app_id_ << " , sender_id=" << sender_id_;
  // Bound through weak_factory_, not retry_factory_, so cancelling a retry doesn't discard the
  // answer to a request already under way. Destroying the connection does discard it.
  client_->Register(app_id_, std::string(), sender_id_,
                    base::BindOnce(&RelayonAppConnection::RegistrationCallback,
                                   weak_factory_.GetWeakPtr()));
}

// The factory stays usable: pointers given out earlier go dead, and the next failure can take a
// new one.
void RelayonAppConnection::CancelPendingRetry() { retry_factory_.InvalidateWeakPtrs(); }

// A null error means success. A failure schedules another Register, while a success posts the
// token to the owner thread.
void RelayonAppConnection::RegistrationCallback(const std::string& token,
                                                const relayon::RelayonError* error) {
  if (error) {
    LOG(WARNING) << "Failed to register with the relayon client with app_id: " << app_id_
                 << " Domain: " << error->domain << " Code: " << error->code
                 << " Message: " << error->message;
    // Some refusals come back at once; without a pause of its own the connection
    // would ask the registration endpoint in a tight loop.
    backoff_.InformOfRequest(false);
    // Leaves at most one retry waiting, even if two requests were under way and both failed.
    CancelPendingRetry();
    // The delay is read after the failure was recorded, so it already includes the wait this
    // failure adds.
    client_task_runner_->PostDelayedTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("ScheduleRetry"),
        base::BindOnce(&RelayonAppConnection::Register, retry_factory_.GetWeakPtr()),
        backoff_.GetTimeUntilRelease());
    return;
  }
  backoff_.InformOfRequest(true);
  registered_ = true;
  owner_task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("RegistrationCallback"),
                               base::BindOnce(&DeliverToken, proxy_, token));
}

void RelayonAppConnection::OnMessageRecv(const relayon::PushMessage& message) {
  LOG(INFO) << "Received TIDEWIRE message for app_id: " << message.category;
  // Checked on the client thread against the connection's own constant sender id, so a message
  // from another sender causes no task on the owner thread.
  if (message.from != sender_id_) {
    LOG(WARNING) << "Dropped a TIDEWIRE message for app_id: " << app_id_
                 << " from a sender other than the registered one.";
    return;
  }
  owner_task_runner_->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("OnMessageRecv"),
      base::BindOnce(&DeliverMessage, proxy_, message.category, message.from, message.app_data,
                     message.raw_data));
}

// Logs and changes nothing: registered_ keeps its value, and retries come from
// RegistrationCallback alone.
void RelayonAppConnection::OnError(const relayon::RelayonError& error) {
  LOG(WARNING) << "Error for app_id: " << app_id_ << " Domain: " << error.domain
               << " Code: " << error.code << " Message: " << error.message;
}

RelayonDispatcherImpl::RelayonDispatcherImpl(
    vocari::PlatformApi* platform_api, LibvocariRuntime* service_registry, int environment,
    net::HttpConnectionFactory* http_connection_factory,
    const UserConfig::InternalSection& internal_settings,
    const UserConfig::PushServerOverrides& push_server_overrides, ClientFactory client_factory)
    : platform_api_(platform_api),
      connection_status_checker_(service_registry->GetConnectionStatusChecker()),
      http_connection_factory_(http_connection_factory),
      owner_task_runner_(base::ThreadTaskRunnerHandle::Get()),
      client_factory_(std::move(client_factory)) {
  base::Thread::Options options(base::MessagePumpType::IO, 0);
  // Without this thread no task below would ever run, so a failed start ends the process.
  CHECK(io_thread_.StartWithOptions(options)) << "io_thread_.StartWithOptions(options)";
  client_task_runner_ = io_thread_.task_runner();
  // The first task on the client thread. Later registrations queue behind it, so they may be
  // posted before the client exists. The settings are copied into the task because the caller's
  // references may be gone by the time it runs.
  client_task_runner_->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("RelayonDispatcherImpl"),
      base::BindOnce(&RelayonDispatcherImpl::StartOnClientThread, base::Unretained(this),
                     environment, internal_settings, push_server_overrides));
}

// The teardown task and all earlier ones hold a bare pointer to this object, so Stop has to wait
// for the thread to finish before any member is destroyed.
RelayonDispatcherImpl::~RelayonDispatcherImpl() {
  client_task_runner_->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("~RelayonDispatcherImpl"),
      base::BindOnce(&RelayonDispatcherImpl::ShutDownOnClientThread, base::Unretained(this)));
  io_thread_.Stop();
  // Cleared after the client thread has ended, when it can post no more deliveries. Those already
  // queued on the owner thread find their proxy gone and do nothing.
  listeners_.clear();
}

void RelayonDispatcherImpl::StartOnClientThread(
    int environment, UserConfig::InternalSection internal_settings,
    UserConfig::PushServerOverrides push_server_overrides) {
  config_ = std::make_unique<relayon::RelayonClientConfig>(
      environment == 1 ? relayon::ServerEnvironment::STAGING
                       : relayon::ServerEnvironment::PRODUCTION,
      "vocari/relayon_store", "");
  // Read without a presence check, unlike the overrides below, so the setting must have a value by
  // now.
  config_->heartbeat_interval_ms = internal_settings.relayon_heartbeat_interval_ms.value();
  // Each override stands alone: with a kestrel_host and no kestrel_port, the new host is used with
  // the port the configuration already had. All are applied before the client is made from the
  // configuration.
  if (push_server_overrides.checkin_url.has_value()) {
    config_->checkin_url = push_server_overrides.checkin_url.value();
  }
  if (push_server_overrides.registration_url.has_value()) {
    config_->registration_url = push_server_overrides.registration_url.value();
  }
  if (push_server_overrides.kestrel_host.has_value()) {
    config_->kestrel_host = push_server_overrides.kestrel_host.value();
  }
  if (push_server_overrides.kestrel_port.has_value()) {
    config_->kestrel_port = static_cast<uint16_t>(push_server_overrides.kestrel_port.value());
  }
  if (client_factory_) {
    client_ = client_factory_.Run(*config_);
  } else {
    client_ = std::make_unique<relayon::RelayonClientImpl>(
        *config_, std::make_unique<tidewire::RelayonFileStorage>(platform_api_->GetFileProvider()),
        std::make_unique<tidewire::RelayonHttpClient>(http_connection_factory_),
        std::make_unique<tidewire::RelayonTlsSocketFactoryImpl>());
  }
  // Subscribed first, then the checker's own current status: the checker tells
  // only of changes, so a CONNECTED it decided before this point (by its poll,
  // with no state file to read) is heard here or never. A change between the two
  // arrives as a notification and finds the client already in its state.
  connection_status_checker_->AddObserver(this);
  // Called directly for the status that holds now. Anything but CONNECTED takes the stop path,
  // which merely logs because started_ is still false.
  OnConnectionStatusChanged(net::ConnectionStatus::UNKNOWN,
                            connection_status_checker_->GetConnectionStatus());
}

// started_ pairs the calls to the client: for CONNECTED, CONNECTED, CONNECTING, UNKNOWN it gets
// one Start and one Stop. Every status other than CONNECTED counts as disconnected.
void RelayonDispatcherImpl::OnConnectionStatusChanged(net::ConnectionStatus old_status,
                                                      net::ConnectionStatus new_status) {
  if (new_status == net::ConnectionStatus::CONNECTED) {
    LOG(INFO) << "Trying start relayon client";
    if (!started_) {
      started_ = true;
      client_->Start();
    }
    return;
  }
  LOG(INFO) << "Trying stop relayon client";
  if (started_) {
    started_ = false;
    // The client refuses registrations while stopped; its next login asks again.
    for (auto& connection : connections_) connection.second->CancelPendingRetry();
    client_->Stop();
  }
}

void RelayonDispatcherImpl::RegisterListener(const std::string& app_id,
                                             const std::string& sender_id, Listener* listener) {
  // A second registration of an id is ignored, and the first listener stays until
  // UnregisterListener.
  if (listeners_.count(app_id)) return;
  auto proxy = std::make_unique<ListenerProxy>(listener, owner_task_runner_);
  // Taken while the local pointer still owns the proxy; after the move below it is null.
  base::WeakPtr<ListenerProxy> weak = proxy->GetWeakPtr();
  listeners_[app_id] = std::move(proxy);
  client_task_runner_->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("RegisterListener"),
      base::BindOnce(&RelayonDispatcherImpl::AddConnectionOnClientThread, base::Unretained(this),
                     app_id, sender_id, weak));
}

// The id has no connection yet at this point: the owner thread refuses duplicates, and a repeated
// register, unregister, register arrives here as add, remove, add in that order.
void RelayonDispatcherImpl::AddConnectionOnClientThread(const std::string& app_id,
                                                        const std::string& sender_id,
                                                        base::WeakPtr<ListenerProxy> proxy) {
  // The connection keeps a pointer into config_, so config_ must not be replaced while connections
  // exist.
  auto connection = std::make_unique<RelayonAppConnection>(
      app_id, sender_id, owner_task_runner_, client_.get(), std::move(proxy),
      &config_->backoff_policy);
  if (!connection->registered()) {
    LOG(INFO) << "Connecting to TIDEWIRE with app_id " << app_id;
    client_->AddListener(app_id, connection.get());
  }
  connections_[app_id] = std::move(connection);
}

void RelayonDispatcherImpl::UnregisterListener(const std::string& app_id) {
  // Erased at once on the owner thread, so the listener gets nothing more after this call, even
  // though the client thread may keep the connection a little longer.
  listeners_.erase(app_id);
  client_task_runner_->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("UnregisterListener"),
      base::BindOnce(&RelayonDispatcherImpl::RemoveConnectionOnClientThread,
                     base::Unretained(this), app_id));
}

void RelayonDispatcherImpl::RemoveConnectionOnClientThread(const std::string& app_id) {
  auto it = connections_.find(app_id);
  // Reached for an id that was never registered, since the owner side posts the removal without
  // checking.
  if (it == connections_.end()) {
    LOG(WARNING) << "The app_id: " << app_id << " has not been registered.";
    return;
  }
  LOG(INFO) << "Removing TIDEWIRE connection for app_id " << app_id;
  // The client was given a raw pointer to the connection, so it has to let go before the
  // connection is destroyed. Destruction then drops a waiting retry and a registration answer
  // still to come.
  client_->RemoveListener(app_id);
  connections_.erase(it);
}

void RelayonDispatcherImpl::ShutDownOnClientThread() {
  // The client goes before the connections because it holds raw pointers to them as listeners. A
  // connection's destructor makes no use of the client.
  client_.reset();
  connection_status_checker_->RemoveObserver(this);
  connections_.clear();
}

}  // namespace vocari_client
