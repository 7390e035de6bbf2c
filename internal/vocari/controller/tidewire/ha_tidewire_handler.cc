/*
 * Turns pushed home-automation JSON into calls on the media manager. OnMessageReceived first moves
 * to the handler's own sequence, then gives the values keyed "request" to HandleRequest, which
 * walks inputs, commands, devices and executions. A matching execution carries its media
 * description as JSON text inside a string, so StartMedia parses a second time before it builds a
 * provider. ListOf and StringOf turn absent or mistyped members into empty values, which lets the
 * walk go on without error paths.
 */
#include "internal/vocari/controller/tidewire/ha_tidewire_handler.h"

#include <memory>
#include <optional>
#include <utility>

#include "base/bind.h"
#include "base/json/json_reader.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/threading/sequenced_task_runner_handle.h"
#include "base/values.h"
#include "internal/vocari/controller/libvocari_runtime.h"
#include "internal/vocari/controller/vocari_manager.h"
#include "internal/vocari/media/media_manager_impl.h"
#include "internal/vocari/media/tunewell/tunewell_media_provider.h"
#include "shared/utils/log_helpers.h"

namespace vocari_client {
namespace {

constexpr char kExecuteIntent[] = "action.devices.EXECUTE";
constexpr char kInitiateMedia[] = "action.devices.commands.InitiateMedia";

// A member of another JSON type reads as empty.
const base::Value::ListStorage& ListOf(const base::Value* dict, const char* key) {
  // Static because the function returns a reference: callers iterate over the list after the
  // return, when a plain local would be gone.
  static const base::Value::ListStorage kEmpty;
  if (!dict) return kEmpty;
  const base::Value* list = dict->FindListKey(key);
  return list ? list->GetList() : kEmpty;
}

// A missing member and an empty string look the same to the caller, so this suits only members for
// which both mean "nothing to do".
std::string StringOf(const base::Value* dict, const char* key) {
  if (!dict) return std::string();
  const std::string* value = dict->FindStringKey(key);
  return value ? *value : std::string();
}

}  // namespace

const char HaTidewireHandler::kAppId[] = "com.orvane.vocari.ha.tidewire";
const char HaTidewireHandler::kSenderId[] = "172050090599";

HaTidewireHandler::HaTidewireHandler(LibvocariRuntime* runtime, TidewireDispatcher* dispatcher,
                                     media::MediaManagerEntrypoint* media_manager,
                                     const media::MediaServiceOptions& options)
    : runtime_(runtime),
      dispatcher_(dispatcher),
      media_manager_(media_manager),
      options_(options),
      task_runner_(base::SequencedTaskRunnerHandle::Get()) {
  // Comes after the member initialisers, the weak factory's included, because the dispatcher may
  // use the listener from here on.
  dispatcher_->RegisterListener(kAppId, kSenderId, this);
}

HaTidewireHandler::~HaTidewireHandler() { dispatcher_->UnregisterListener(kAppId); }

void HaTidewireHandler::OnIidTokenReceived(const std::string& token) {
  if (!task_runner_->RunsTasksInCurrentSequence()) {
    // The task holds its own copy of the token and re-enters this method, where the sequence check
    // then passes.
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnIidTokenReceived"),
                           base::BindOnce(&HaTidewireHandler::OnIidTokenReceived,
                                          weak_factory_.GetWeakPtr(), token));
    return;
  }
  if (vocari::IsPiiLoggingEnabled()) LOG(INFO) << "iid_token: " << token;
}

void HaTidewireHandler::OnMessageReceived(const std::string& app_id, const std::string& from,
                                          const TidewireDispatcher::AppData& app_data,
                                          const std::string& raw_data) {
  if (!task_runner_->RunsTasksInCurrentSequence()) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnMessageReceived"),
                           base::BindOnce(&HaTidewireHandler::OnMessageReceived,
                                          weak_factory_.GetWeakPtr(), app_id, from, app_data,
                                          raw_data));
    return;
  }
  // Read after the hop and anew for each message, so the runtime and the manager are used on the
  // handler's sequence.
  const std::string device_id = runtime_->GetVocariManager()->GetDeviceId();
  for (const auto& pair : app_data) {
    if (pair.first == "request") HandleRequest(pair.second, device_id);
  }
}

void HaTidewireHandler::HandleRequest(const std::string& request, const std::string& device_id) {
  // Text that does not parse reads as an empty document.
  std::optional<base::Value> root = base::JSONReader::Read(request);
  // Points into root, as do the references ListOf returns below, so root has to live until the
  // walk ends.
  const base::Value* document = root && root->is_dict() ? &*root : nullptr;
  for (const base::Value& input : ListOf(document, "inputs")) {
    if (!input.is_dict() || StringOf(&input, "intent") != kExecuteIntent) continue;
    for (const base::Value& command : ListOf(input.FindDictKey("payload"), "commands")) {
      if (!command.is_dict()) continue;
      // Fetched before the device check because the warning reports its size, which counts entries
      // of any type or command.
      const base::Value::ListStorage& executions = ListOf(&command, "execution");
      bool targets_this_device = false;
      for (const base::Value& device : ListOf(&command, "devices")) {
        // Looked up directly and not through StringOf, so a missing or numeric id cannot match
        // even if device_id is empty.
        if (device.is_dict() && device.FindStringKey("id") &&
            *device.FindStringKey("id") == device_id) {
          targets_this_device = true;
          break;
        }
      }
      // A command with no device list counts as meant for nobody; it does not fall back to this
      // device.
      if (!targets_this_device) {
        LOG(WARNING) << "Not target device, skipping executions (" << executions.size() << ")";
        continue;
      }
      for (const base::Value& execution : executions) {
        if (!execution.is_dict() || StringOf(&execution, "command") != kInitiateMedia) continue;
        const std::string description =
            StringOf(execution.FindDictKey("params"), "mediaDescription");
        // Also skips absent params and a mediaDescription given as an object, since StringOf reads
        // both as empty.
        if (!description.empty()) StartMedia(description);
      }
    }
  }
}

// For {"item":{"itemId":"q1"},"glintToken":"g1"} the provider gets item id q1 and the
// authorization "playon=g1".
void HaTidewireHandler::StartMedia(const std::string& media_description) {
  std::optional<base::Value> root = base::JSONReader::Read(media_description);
  const base::Value* description = root && root->is_dict() ? &*root : nullptr;
  const std::string item_id = StringOf(description ? description->FindDictKey("item") : nullptr,
                                       "itemId");
  const std::string glint_token = StringOf(description, "glintToken");
  // The item id is required but the token is not: without one the provider still starts, with the
  // bare authorization "playon=".
  if (item_id.empty()) return;
  LOG(INFO) << "Starting Tunewell " << "item_id: " << item_id;
  media::MediaManagerImpl* manager = media_manager_->GetMediaManager();
  manager->Start(std::make_unique<media::TunewellMediaProvider>(
      runtime_->GetHttpConnectionFactory(), manager->task_runner(), item_id,
      "playon=" + glint_token, options_));
}

}  // namespace vocari_client
