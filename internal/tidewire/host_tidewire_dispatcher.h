// The push dispatcher for hosts that run a push client of their own and expose it
// through their Glint API delegate: it registers the handlers' application ids with
// the host (once the connection-status checker reports CONNECTED) and relays the
// tokens and messages the host delivers. No thread or client of its own.
//
// Created, used and destroyed on the owner (manager) thread, where every map access
// and every listener call happens. The host may call OnIidToken and OnMessage on any
// thread; such calls are re-posted to the owner thread bound to a weak pointer, so
// none runs after destruction. A message whose sender is not the sender id registered
// for its application id is dropped with a WARNING naming the application id.
#ifndef INTERNAL_TIDEWIRE_HOST_TIDEWIRE_DISPATCHER_H_
#define INTERNAL_TIDEWIRE_HOST_TIDEWIRE_DISPATCHER_H_

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/single_thread_task_runner.h"
#include "internal/net/status/connection_status_checker.h"
#include "internal/tidewire/tidewire_dispatcher.h"

namespace vocari_client {

class LibvocariRuntime;

// The callbacks a host's push service reports to; any thread.
class HostPushDelegate {
 public:
  virtual void OnIidToken(const std::string& app_id, const std::string& token) = 0;
  virtual void OnMessage(const std::string& app_id, const std::string& from,
                         const std::vector<std::pair<std::string, std::string>>& data) = 0;
  virtual ~HostPushDelegate() = default;
};

class HostTidewireDispatcher : public TidewireDispatcher,
                               public HostPushDelegate,
                               public net::ConnectionStatusChecker::Observer {
 public:
  // |service_registry| is borrowed and outlives the dispatcher; its Glint API delegate
  // is looked up at each use and must be registered.
  explicit HostTidewireDispatcher(LibvocariRuntime* service_registry);
  HostTidewireDispatcher(const HostTidewireDispatcher&) = delete;
  HostTidewireDispatcher& operator=(const HostTidewireDispatcher&) = delete;
  // Unregisters every active id with the host.
  ~HostTidewireDispatcher() override;

  // TidewireDispatcher:
  void RegisterListener(const std::string& app_id, const std::string& sender_id,
                        Listener* listener) override;
  void UnregisterListener(const std::string& app_id) override;

  // HostPushDelegate:
  void OnIidToken(const std::string& app_id, const std::string& token) override;
  void OnMessage(const std::string& app_id, const std::string& from,
                 const std::vector<std::pair<std::string, std::string>>& data) override;

  // net::ConnectionStatusChecker::Observer:
  void OnConnectionStatusChanged(net::ConnectionStatus old_status,
                                 net::ConnectionStatus new_status) override;

 private:
  struct Entry {
    std::string sender_id;
    Listener* listener;
  };

  void Connect(const std::string& app_id, const std::string& sender_id, Listener* listener);

  LibvocariRuntime* const service_registry_;
  const base::scoped_refptr<base::SingleThreadTaskRunner> owner_task_runner_;
  net::ConnectionStatusChecker* const connection_status_checker_;
  std::map<std::string, Entry> active_listeners_;
  std::map<std::string, Entry> pending_listeners_;
  base::WeakPtrFactory<HostTidewireDispatcher> weak_factory_{this};
  // Made once on the owner thread and only copied by host threads: a factory asked
  // for its first weak pointer on two threads at once could make two flags and
  // invalidate only the one it kept.
  const base::WeakPtr<HostTidewireDispatcher> weak_this_;  // Last member.
};

}  // namespace vocari_client

#endif  // INTERNAL_TIDEWIRE_HOST_TIDEWIRE_DISPATCHER_H_
