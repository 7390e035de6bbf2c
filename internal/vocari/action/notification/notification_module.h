// The action module "notification": keeps the ids of the notifications the service
// announced for the device ("notification.SET_NOTIFICATION",
// "notification.REMOVE_NOTIFICATION", "notification.REMOVE_ALL_NOTIFICATIONS"); each
// expires by itself (10 minutes, or at the time the service gives). The active ids
// go back to the service as a module context; the change between "some" and "none"
// is published on the bus (DeviceStateEvent 0 and 1, publisher
// "NotificationModule"); every removal is told to the host's manager delegate; the
// state is written after every change to "vocari/notification/notification_params"
// in the scrambled envelope.
//
// Owned by the manager; collaborators are borrowed and outlive it. Actions arrive on
// the activity thread, expiries run on |task_runner| (bound to a weak pointer, so
// none runs after the module is gone; the module is destroyed there). One mutex
// guards the state and is held across publishing, the delegate call and the save.
#ifndef INTERNAL_VOCARI_ACTION_NOTIFICATION_NOTIFICATION_MODULE_H_
#define INTERNAL_VOCARI_ACTION_NOTIFICATION_NOTIFICATION_MODULE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/synchronization/lock.h"
#include "internal/vocari/action/action.h"

namespace base {
class Clock;
class SequencedTaskRunner;
}  // namespace base

namespace vocari {
class FileProvider;
}  // namespace vocari

namespace vocari_client {

class LibvocariRuntime;
class VocariManagerInternal;

namespace monitoring {
class EventPublisher;
class MetricsManager;
}  // namespace monitoring

class NotificationModule : public ActionModule {
 public:
  static constexpr char kStoreKey[] = "vocari/notification/notification_params";

  // Reads and checks the stored state, but starts with no notification: expiry
  // times are not stored, and a restored notification could outlive its expiry.
  // |clock| (the default clock when null) must outlive the module.
  NotificationModule(vocari::FileProvider* file_provider,
                     VocariManagerInternal* vocari_manager_internal,
                     monitoring::MetricsManager* metrics_manager,
                     LibvocariRuntime* runtime,
                     base::scoped_refptr<base::SequencedTaskRunner> task_runner,
                     const base::Clock* clock = nullptr);
  NotificationModule(const NotificationModule&) = delete;
  NotificationModule& operator=(const NotificationModule&) = delete;
  ~NotificationModule() override;

  // One context {"notification", "vocari.api.params.NotificationParams", value} while
  // a notification is active; none otherwise.
  std::vector<ModuleContext> GetModuleContexts() override;
  std::string GetName() override;
  std::vector<ActionDescriptor> GetSupportedActions() override;
  // Reports before it returns; never returns a handle.
  std::unique_ptr<LegacyActionHandle> HandleAction(const std::string& action_name,
                                                   const ActionContext& context,
                                                   bool has_tts,
                                                   ReadyForTtsCallback ready_for_tts,
                                                   ActionDoneCallback done) override;
  // Removes every notification, clears the text and saves.
  void OnSoftReset() override;

 private:
  // All with |lock_| held.
  void SetNotificationLocked(const std::string& id, const std::string& text,
                             bool has_expiry, int64_t expiry_ms);
  // An empty id removes every notification.
  void RemoveNotificationLocked(const std::string& id);
  void SaveNotificationsLocked();
  std::string SerializeLocked() const;

  void RestoreNotifications();
  void OnExpiry(const std::string& id, uint64_t generation);

  vocari::FileProvider* const file_provider_;
  [[maybe_unused]] VocariManagerInternal* const vocari_manager_internal_;
  std::unique_ptr<monitoring::EventPublisher> publisher_;
  LibvocariRuntime* const runtime_;
  const base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  const base::Clock* const clock_;
  base::Lock lock_;
  std::set<std::string> notification_ids_;
  std::string notification_text_;
  // The latest expiry posted for each id; an older one does nothing when it runs.
  std::map<std::string, uint64_t> expiry_generations_;
  uint64_t next_generation_ = 1;
  base::WeakPtr<NotificationModule> weak_this_;
  base::WeakPtrFactory<NotificationModule> weak_factory_{this};
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTION_NOTIFICATION_NOTIFICATION_MODULE_H_
