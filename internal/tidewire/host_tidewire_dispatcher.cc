/*
 * Sorts listeners by application id into two maps, active and pending, and lets Connect decide
 * which one an id enters. Fresh registrations and the replay in OnConnectionStatusChanged both go
 * through Connect, so they follow the same rule. Deliveries run the other way: from the host's
 * thread through a posted task to a lookup in the active map, and from there to the listener.
 */
#include "internal/tidewire/host_tidewire_dispatcher.h"

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/threading/thread_task_runner_handle.h"
#include "internal/vocari/controller/glint_api_delegate.h"
#include "internal/vocari/controller/libvocari_runtime.h"

namespace vocari_client {

HostTidewireDispatcher::HostTidewireDispatcher(LibvocariRuntime* service_registry)
    : service_registry_(service_registry),
      owner_task_runner_(base::ThreadTaskRunnerHandle::Get()),
      connection_status_checker_(service_registry->GetConnectionStatusChecker()),
      weak_this_(weak_factory_.GetWeakPtr()) {
  connection_status_checker_->AddObserver(this);
}

HostTidewireDispatcher::~HostTidewireDispatcher() {
  // Observing ends first, so no status change can hand a pending id to the host during teardown.
  // The ids are copied out because UnregisterListener erases from the map that the loop would
  // otherwise be walking.
  connection_status_checker_->RemoveObserver(this);
  std::vector<std::string> active;
  for (const auto& entry : active_listeners_) active.push_back(entry.first);
  for (const std::string& app_id : active) UnregisterListener(app_id);
}

void HostTidewireDispatcher::RegisterListener(const std::string& app_id,
                                              const std::string& sender_id, Listener* listener) {
  // The first registration of an id wins: a second call, even with another sender id or listener,
  // changes nothing while the id is active or pending.
  if (active_listeners_.count(app_id) || pending_listeners_.count(app_id)) return;
  Connect(app_id, sender_id, listener);
}

void HostTidewireDispatcher::Connect(const std::string& app_id, const std::string& sender_id,
                                     Listener* listener) {
  if (connection_status_checker_->GetConnectionStatus() == net::ConnectionStatus::CONNECTED) {
    LOG(INFO) << "Connecting to TIDEWIRE with app_id " << app_id;
    // The entry goes in before the host is told, so a token or message delivered from inside
    // RegisterPushListener already finds its listener.
    active_listeners_.emplace(app_id, Entry{sender_id, listener});
    service_registry_->GetGlintApiDelegate()->RegisterPushListener(app_id, sender_id, this);
    pending_listeners_.erase(app_id);
    return;
  }
  LOG(INFO) << "Tried to register relayon listener for app_id: " << app_id
            << ", but internet isn't connected.";
  // emplace keeps an entry that is already there, so a replay that finds the connection gone again
  // leaves the id waiting unchanged.
  pending_listeners_.emplace(app_id, Entry{sender_id, listener});
}

void HostTidewireDispatcher::OnConnectionStatusChanged(net::ConnectionStatus old_status,
                                                       net::ConnectionStatus new_status) {
  if (new_status != net::ConnectionStatus::CONNECTED) return;
  // Walks a copy because Connect erases each id it activates from pending_listeners_, which would
  // invalidate the iterator of a loop over the map itself.
  const std::map<std::string, Entry> pending = pending_listeners_;
  for (const auto& entry : pending) {
    Connect(entry.first, entry.second.sender_id, entry.second.listener);
  }
}

// The host is asked even about an id that is merely pending. If it refuses, the active entry stays
// and its listener can still be called, so the listener must remain valid; the pending entry goes
// either way.
void HostTidewireDispatcher::UnregisterListener(const std::string& app_id) {
  LOG(INFO) << "Removing TIDEWIRE connection for app_id " << app_id;
  if (service_registry_->GetGlintApiDelegate()->UnregisterPushListener(app_id)) {
    active_listeners_.erase(app_id);
  } else {
    LOG(WARNING) << "Failed to unregister listener with app_id " << app_id;
  }
  pending_listeners_.erase(app_id);
}

void HostTidewireDispatcher::OnIidToken(const std::string& app_id, const std::string& token) {
  // A call on the owner thread reaches the listener before it returns. From another thread the
  // arguments are copied into a task, which enters this method again and then passes this check.
  if (!owner_task_runner_->RunsTasksInCurrentSequence()) {
    owner_task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnIidToken"),
                                 base::BindOnce(&HostTidewireDispatcher::OnIidToken,
                                                weak_this_, app_id, token));
    return;
  }
  auto it = active_listeners_.find(app_id);
  // Also reached when the id was unregistered between the host's call and the posted task.
  if (it == active_listeners_.end()) {
    LOG(WARNING) << "Received unexpected iid_token for app_id: " << app_id;
    return;
  }
  it->second.listener->OnIidTokenReceived(token);
}

void HostTidewireDispatcher::OnMessage(
    const std::string& app_id, const std::string& from,
    const std::vector<std::pair<std::string, std::string>>& data) {
  if (!owner_task_runner_->RunsTasksInCurrentSequence()) {
    owner_task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnMessage"),
                                 base::BindOnce(&HostTidewireDispatcher::OnMessage,
                                                weak_this_, app_id, from, data));
    return;
  }
  auto it = active_listeners_.find(app_id);
  if (it == active_listeners_.end()) {
    LOG(WARNING) << "Received unexpected tidewire message for app_id: " << app_id;
    return;
  }
  if (from != it->second.sender_id) {
    LOG(WARNING) << "Dropped a TIDEWIRE message for app_id: " << app_id
                 << " from a sender other than the registered one.";
    return;
  }
  LOG(INFO) << "Received TIDEWIRE message";
  it->second.listener->OnMessageReceived(app_id, from, data, std::string());
}

}  // namespace vocari_client
