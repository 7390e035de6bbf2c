/*
 * Turns a service request into a call on a handler the host supplied, in two stages that lock
 * differently. Looking up a handler and building its action happen under the lock; running the
 * action happens later, without it, through a bare pointer. That works because the map gains
 * handlers but gives none up before the dispatcher is destroyed. Context reports walk the same
 * map, so what the service is told about and what it can invoke stay in step.
 */
#include "internal/vocari/action/ha2/device_action_dispatcher.h"

#include <utility>

#include "base/logging.h"
#include "internal/vocari/config/action_context.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "internal/vocari/monitoring/monitoring_event.h"
#include "shared/proto/device_actions_handler_context.pb.h"
#include "shared/proto/device_actions_response_args.pb.h"
#include "shared/proto/vocari_sdk_device_params.pb.h"

namespace vocari_client {

namespace {

constexpr char kDeviceControlType[] = "device_control";

// Carries one resolved request to the action queue. The payload is a copy, so the action does not
// depend on the context or the parsed arguments it was built from, while the handler stays owned
// by the dispatcher, which must outlive the action.
class DeviceActionExecuteAction : public Action {
 public:
  DeviceActionExecuteAction(DeviceActionHandler* handler, std::string payload)
      : handler_(handler), payload_(std::move(payload)) {}

  void Execute(ActionDoneCallback done) override {
    // The host does the work; nothing comes back from it.
    handler_->HandleDeviceAction(payload_);
    done.Run(ActionResult{OK, ""});
  }

 private:
  DeviceActionHandler* const handler_;
  const std::string payload_;
};

}  // namespace

DeviceActionDispatcher::DeviceActionDispatcher(monitoring::MetricsManager* metrics_manager)
    : publisher_(metrics_manager->CreatePublisher<monitoring::DeviceActionEvent>(
          "DeviceActionDispatcher")) {}

DeviceActionDispatcher::DeviceActionDispatcher() = default;

DeviceActionDispatcher::~DeviceActionDispatcher() = default;

void DeviceActionDispatcher::SetDeviceModel(const std::string& device_model_id,
                                            int32_t device_model_revision) {
  base::AutoLock hold(lock_);
  device_model_id_ = device_model_id;
  device_model_revision_ = device_model_revision;
}

std::unique_ptr<DeviceActionHandler> DeviceActionDispatcher::RegisterHandler(
    const std::string& action_type, std::unique_ptr<DeviceActionHandler> handler) {
  CHECK(handler);
  base::AutoLock hold(lock_);
  if (handlers_.count(action_type)) {
    LOG(ERROR) << "Failed to register handler: action_type \"" << action_type
               << "\" is already registered.";
    // Ownership goes back to the caller untouched, and the map still holds the first handler. A
    // null result therefore means success, the reverse of what a pointer result usually suggests.
    return handler;
  }
  handlers_[action_type] = std::move(handler);
  return nullptr;
}

std::string DeviceActionDispatcher::GetName() {
  return "sdk_actions";
}

std::vector<ActionDescriptor> DeviceActionDispatcher::GetSupportedActions() {
  return {ActionDescriptor("sdk_actions.EXECUTE", 1, "", "", false)};
}

std::vector<ModuleContext> DeviceActionDispatcher::GetModuleContexts() {
  base::AutoLock hold(lock_);
  CHECK(!device_model_id_.empty());
  vocari::api::params::VocariSdkDeviceParams device_params;
  device_params.set_device_model_id(device_model_id_);
  device_params.set_device_model_revision(device_model_revision_);
  vocari::api::params::DeviceActionsHandlerContext handler_contexts;
  for (const auto& entry : handlers_) {
    // Runs host code with lock_ held, so an implementation must not call back into the dispatcher.
    const std::string context = entry.second->GetHandlerContext();
    vocari::api::params::DeviceActionsHandlerContext::HandlerContext* item =
        handler_contexts.add_handler_contexts();
    item->set_action_type(entry.first);
    item->set_context(context);
    // Exact, case-sensitive match. Without such a handler the field stays unset rather than set to
    // an empty string.
    if (entry.first == kDeviceControlType)
      device_params.set_device_control_context(context);
  }
  return {ModuleContext::FromMessage("vcri.vocari.sdk.device.params", device_params),
          ModuleContext::FromMessage("sdk_actions", handler_contexts)};
}

std::unique_ptr<Action> DeviceActionDispatcher::CreateAction(const std::string& action_name,
                                                             const ActionContext& context) {
  vocari::api::client_op::DeviceActionsResponseArgs args;
  if (!GetActionArgs(context, "device_actions_response", &args)) {
    LOG(WARNING) << "Invalid device action arg.";
    return nullptr;
  }
  DeviceActionHandler* handler = nullptr;
  {
    base::AutoLock hold(lock_);
    auto it = handlers_.find(args.action_type());
    if (it != handlers_.end())
      handler = it->second.get();
    // Null when the protected default constructor was used. Publishing comes before the null check
    // on the handler, so requests for unregistered types are recorded as well.
    if (publisher_) {
      publisher_->Publish(std::make_unique<monitoring::DeviceActionEvent>(
          args.action_type(), args.device_action_json()));
    }
  }
  if (!handler) {
    LOG(WARNING) << "No handler found for action_type: " << args.action_type();
    return nullptr;
  }
  return std::make_unique<DeviceActionExecuteAction>(handler, args.device_action_json());
}

}  // namespace vocari_client
