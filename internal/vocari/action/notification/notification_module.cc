/*
 * Turns three notification operations into changes of a set of ids and one text, both guarded by
 * lock_. HandleAction reads the arguments, sets or removes under the lock, and reports before it
 * returns. Setting also posts a delayed OnExpiry, which removes the id unless a newer set has
 * replaced its generation. Each set or removal publishes or notifies as needed and then writes the
 * whole state to the store file. Methods ending in Locked expect the caller to hold lock_.
 */
#include "internal/vocari/action/notification/notification_module.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/sequenced_task_runner.h"
#include "base/time/clock.h"
#include "contrib/platform/file_provider.h"
#include "internal/vocari/config/vocari_manager_delegate.h"
#include "internal/vocari/controller/libvocari_runtime.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "internal/vocari/monitoring/monitoring_event.h"
#include "shared/proto/notification_args.pb.h"
#include "shared/proto/notification_params.pb.h"
#include "shared/utils/scrambled_blob/scrambled_blob.h"

namespace vocari_client {
namespace {

using vocari::api::client_op::NotificationArgs;
using vocari::api::params::NotificationParams;

constexpr char kModuleName[] = "notification";
constexpr char kInvalidArgument[] = "Invalid argument for set notification";
// Used when the arguments carry no expiry time.
constexpr base::TimeDelta kDefaultExpiry = base::TimeDelta::FromMinutes(10);
// These two values are what DeviceStateEvent carries: 0 on each set, 1 whenever a removal leaves
// the set of ids empty.
constexpr int32_t kNotificationSet = 0;
constexpr int32_t kNoNotificationLeft = 1;

}  // namespace

constexpr char NotificationModule::kStoreKey[];

// The file provider, runtime and clock are kept as raw pointers and used by later calls, so they
// must outlive the module. A null |clock| selects the default clock.
NotificationModule::NotificationModule(vocari::FileProvider* file_provider,
                                       VocariManagerInternal* vocari_manager_internal,
                                       monitoring::MetricsManager* metrics_manager,
                                       LibvocariRuntime* runtime,
                                       base::scoped_refptr<base::SequencedTaskRunner> task_runner,
                                       const base::Clock* clock)
    : file_provider_(file_provider),
      vocari_manager_internal_(vocari_manager_internal),
      publisher_(metrics_manager->CreatePublisher<monitoring::DeviceStateEvent>(
          "NotificationModule")),
      runtime_(runtime),
      task_runner_(std::move(task_runner)),
      clock_(clock ? clock : base::DefaultClock::GetInstance()) {
  weak_this_ = weak_factory_.GetWeakPtr();
  RestoreNotifications();
}

NotificationModule::~NotificationModule() = default;

std::vector<ModuleContext> NotificationModule::GetModuleContexts() {
  base::AutoLock hold(lock_);
  // A stored text alone does not count: with no ids there is no context.
  if (notification_ids_.empty())
    return {};
  ModuleContext context;
  context.key = kModuleName;
  context.type_name = NotificationParams().GetTypeName();
  context.value = SerializeLocked();
  return {context};
}

std::string NotificationModule::GetName() {
  return kModuleName;
}

std::vector<ActionDescriptor> NotificationModule::GetSupportedActions() {
  // The names must match the ones HandleAction compares with.
  return {
      ActionDescriptor("notification.SET_NOTIFICATION", 1, "", "", false),
      ActionDescriptor("notification.REMOVE_ALL_NOTIFICATIONS", 1, "", "", false),
      ActionDescriptor("notification.REMOVE_NOTIFICATION", 1, "", "", false),
  };
}

// Each operation finishes inside this call, so there is no handle to run or interrupt later, and
// |ready_for_tts| is not used. Bad arguments and unknown names leave the state untouched.
std::unique_ptr<LegacyActionHandle> NotificationModule::HandleAction(
    const std::string& action_name, const ActionContext& context, bool has_tts,
    ReadyForTtsCallback ready_for_tts, ActionDoneCallback done) {
  ActionResult result;
  NotificationArgs args;
  if (action_name == "notification.SET_NOTIFICATION") {
    if (!GetActionArgs(context, "notification_set_args", &args)) {
      result = ActionResult{INVALID_ARGUMENT, kInvalidArgument};
    } else {
      base::AutoLock hold(lock_);
      SetNotificationLocked(args.notification_id(), args.field_7(), args.has_expiry_time_ms(),
                            args.expiry_time_ms());
    }
  } else if (action_name == "notification.REMOVE_ALL_NOTIFICATIONS") {
    base::AutoLock hold(lock_);
    RemoveNotificationLocked(std::string());
  } else if (action_name == "notification.REMOVE_NOTIFICATION") {
    if (!GetActionArgs(context, "notification_remove_args", &args)) {
      result = ActionResult{INVALID_ARGUMENT, kInvalidArgument};
    } else {
      base::AutoLock hold(lock_);
      RemoveNotificationLocked(args.notification_id());
    }
  } else {
    LOG(WARNING) << "Unable to handle action: " << action_name;
    result = ActionResult{UNIMPLEMENTED, "Unknown action: " + action_name};
  }
  // Runs after the AutoLock scopes above have ended, so a callback may call GetModuleContexts,
  // which takes lock_.
  done.Run(result);
  return nullptr;
}

void NotificationModule::OnSoftReset() {
  base::AutoLock hold(lock_);
  RemoveNotificationLocked(std::string());
  // The removal above saved the state with the old text still in it, so the text is cleared and
  // the state written again.
  notification_text_.clear();
  SaveNotificationsLocked();
}

void NotificationModule::SetNotificationLocked(const std::string& id, const std::string& text,
                                               bool has_expiry, int64_t expiry_ms) {
  publisher_->Publish(std::make_unique<monitoring::DeviceStateEvent>(kNotificationSet));
  notification_ids_.insert(id);
  // One text serves all ids; the latest set replaces it.
  notification_text_ = text;
  base::TimeDelta delay = kDefaultExpiry;
  if (has_expiry) {
    // Saturating; a time in the past expires at once.
    delay = base::Time::FromUnixMillis(expiry_ms) - clock_->Now();
    // With the clock at 5000 ms, an expiry of 7000 gives 2000 ms, and one of 3000 gives -2000,
    // raised to 0.
    if (delay < base::TimeDelta())
      delay = base::TimeDelta();
  }
  // A notification set again gets a new expiry; the earlier one no longer counts.
  const uint64_t generation = next_generation_++;
  // For example, an id set under generation 4 and again under 5 has two tasks pending; the map
  // holds 5, so the first returns from OnExpiry without effect.
  expiry_generations_[id] = generation;
  // The bound weak_this_ makes the task a no-op once the module is gone.
  task_runner_->PostDelayedTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("HandleSetNotification"),
      base::BindOnce(&NotificationModule::OnExpiry, weak_this_, id, generation), delay);
  SaveNotificationsLocked();
}

void NotificationModule::RemoveNotificationLocked(const std::string& id) {
  // An empty id means all of them. From {a, b}, removing a leaves b and publishes nothing;
  // removing the empty id clears both and publishes kNoNotificationLeft.
  if (id.empty()) {
    notification_ids_.clear();
  } else {
    notification_ids_.erase(id);
  }
  if (notification_ids_.empty())
    publisher_->Publish(std::make_unique<monitoring::DeviceStateEvent>(kNoNotificationLeft));
  // Called with lock_ held, and also when |id| was not in the set.
  runtime_->GetVocariManagerDelegate()->OnActionNotification(id);
  SaveNotificationsLocked();
}

// Runs as a task on task_runner_ and therefore takes lock_ itself.
void NotificationModule::OnExpiry(const std::string& id, uint64_t generation) {
  base::AutoLock hold(lock_);
  auto it = expiry_generations_.find(id);
  if (it == expiry_generations_.end() || it->second != generation)
    return;
  RemoveNotificationLocked(id);
}

// Shared by GetModuleContexts and the store file, so both carry the same message before the file's
// copy is wrapped.
std::string NotificationModule::SerializeLocked() const {
  NotificationParams params;
  for (const std::string& id : notification_ids_)
    params.add_notification_ids(id);
  // Written only when there is one, so that an empty state is an empty file.
  if (!notification_text_.empty())
    params.set_stored_text(notification_text_);
  return params.SerializeAsString();
}

void NotificationModule::SaveNotificationsLocked() {
  // The write's result is not acted on: the state in memory stays as it is.
  file_provider_->WriteFile(kStoreKey, vocari::WrapScrambledBlob(SerializeLocked(), file_provider_));
}

void NotificationModule::RestoreNotifications() {
  const std::string content = file_provider_->ReadFile(kStoreKey);
  if (content.empty()) {
    VLOG(1) << "Restore failed: File could not be read.";
    return;
  }
  const std::string payload = vocari::UnwrapScrambledBlob(content, file_provider_);
  NotificationParams params;
  if (!payload.empty() && !params.ParseFromString(payload))
    LOG(WARNING) << "Restore failed: Unable to parse NotificationParams.";
}

}  // namespace vocari_client
