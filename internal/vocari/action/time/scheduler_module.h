// The action module "scheduler": keeps the delayed actions the speech service hands
// to the device ("scheduler.SET", "scheduler.REMOVE", "scheduler.OVERRIDE_FALLBACK")
// and makes each fire at its time. A due action is reported to the service as the
// client input "scheduler.TRIGGER" in a voiceless interaction; its fallback client
// operation, when it has one, runs 6 s later unless the service overrides it. Every
// change is reported to the service ("scheduler.UPDATE", "scheduler.REMOVE"), saved
// through the module persist store and told to the DelayedActionObserver.
//
// Actions fire through the power manager when one is given (tasks on |task_runner|,
// handed to the host's wake-up hook when it has one), otherwise as events of the
// time-event scheduler, whose clock is "now" in both modes.
//
// Owned by the manager; every collaborator is borrowed and must outlive the module.
// Operations arrive on the activity thread (actions), "EventSchedulerThread"
// (time events) and |task_runner| (power-manager tasks, fallbacks; the module is
// created and destroyed there). One non-recursive lock guards the action tables and
// is held across observer calls, voiceless inputs, saves and publishing. Posted tasks
// hold a weak pointer and the time-event callbacks a liveness token that the
// destructor clears, so nothing reaches a destroyed module.
#ifndef INTERNAL_VOCARI_ACTION_TIME_SCHEDULER_MODULE_H_
#define INTERNAL_VOCARI_ACTION_TIME_SCHEDULER_MODULE_H_

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/synchronization/lock.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "internal/vocari/action/action.h"
#include "shared/proto/client_op.pb.h"
#include "shared/proto/delayed_action.pb.h"

namespace base {
class SequencedTaskRunner;
}  // namespace base

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace vocari {
namespace api {
class ConversationDelta;
}  // namespace api
}  // namespace vocari

namespace vocari_client {

class DelayedActionObserver;
class ModulePersistStore;
class PowerManager;
class TimeEvent;
class TimeEventScheduler;
class VocariManagerInternal;

namespace monitoring {
class EventPublisher;
class MetricsManager;
}  // namespace monitoring

class SchedulerModule : public ActionModule {
 public:
  // The action types the module announces, in this order.
  static const char* const kSupportedTypes[6];

  // |power_manager| may be null (time-event scheduler mode). Restores the stored
  // actions at once: future ones are armed, one-off actions more than 5 s overdue
  // are reported removed and dropped, overdue recurring ones are re-armed at their
  // next occurrence, disabled ones are kept unarmed.
  SchedulerModule(VocariManagerInternal* vocari_manager_internal,
                  DelayedActionObserver* observer,
                  TimeEventScheduler* time_event_scheduler,
                  ModulePersistStore* persist_store,
                  PowerManager* power_manager,
                  base::scoped_refptr<base::SequencedTaskRunner> task_runner,
                  monitoring::MetricsManager* metrics_manager);
  SchedulerModule(const SchedulerModule&) = delete;
  SchedulerModule& operator=(const SchedulerModule&) = delete;
  ~SchedulerModule() override;

  // One context {"scheduler", "vocari.api.params.SchedulerParams", value}: every
  // stored action in id order and the supported types.
  std::vector<ModuleContext> GetModuleContexts() override;
  std::string GetName() override;
  std::vector<ActionDescriptor> GetSupportedActions() override;
  // "scheduler.SET" gives a handle whose Run stores and arms the action; REMOVE and
  // OVERRIDE_FALLBACK report at once. Missing arguments report
  // {INVALID_ARGUMENT, "No action in arguments"}, other names
  // {UNIMPLEMENTED, "Unknown action: <name>"}.
  std::unique_ptr<LegacyActionHandle> HandleAction(const std::string& action_name,
                                                   const ActionContext& context,
                                                   bool has_tts,
                                                   ReadyForTtsCallback ready_for_tts,
                                                   ActionDoneCallback done) override;
  // Forgets every action and pending fallback, tells the observer of each removed
  // action and saves the empty state. Queued events and posted tasks are left; they
  // find their action gone.
  void OnSoftReset() override;

 private:
  class Liveness;
  class SetActionHandle;

  using DelayedAction = vocari::api::core_types::DelayedAction;

  void Restore();

  // The service's requests.
  ActionResult SetDelayedAction(const DelayedAction& action,
                                const vocari::api::ConversationDelta* delta);
  ActionResult RemoveDelayedAction(const std::string& id);
  ActionResult OverrideFallbackAction(const std::string& id);

  enum class ScheduleOutcome {
    kScheduled,
    // No fire time, duration or time of day: nothing is touched.
    kNoTime,
    // More than 5 s overdue, or refused by the time-event scheduler: nothing new
    // is stored.
    kDropped,
  };

  // The rest run with |lock_| held.
  ScheduleOutcome ScheduleDelayedAction(const DelayedAction& action,
                                        const vocari::api::ConversationDelta* delta);
  bool ScheduleWithTimeEventScheduler(const std::string& id, base::Time fire_time);
  void ScheduleActionWithPowerManager(const std::string& id, base::Time fire_time);
  // Posts the power-managed wake-up of |id| for |fire_time|; nothing is published.
  void ArmPowerManagerWakeUp(const std::string& id, base::Time fire_time);
  void TriggerDelayedAction(const std::string& id);
  void AfterDelayedActionTriggered(const std::string& id);
  // The next occurrence of a recurring action after now; false when none exists.
  bool GetNextActionOccurrence(const DelayedAction& action, base::Time* next) const;

  // With |lock_| held, by the liveness token on "EventSchedulerThread".
  void OnTimeEventFired(const TimeEvent& event);
  void OnPowerManagerTaskFired(const std::string& id, base::Time expected, uint64_t generation);
  // On the module's runner after the wall clock was set: the power-managed wake-ups
  // posted before are void, every enabled action is armed again.
  void OnWallClockStepped();
  void ExecuteFallbackAction(const std::string& id);

  void SendSchedulerInput(const std::string& input_name,
                          const std::string& description,
                          const google::protobuf::MessageLite& params);
  void SendUpdate(const DelayedAction& action, const vocari::api::ConversationDelta* delta);
  void SendRemove(const DelayedAction& action);
  void Save();
  void Publish(int32_t action, const std::string& id);
  std::vector<ModuleContext> BuildModuleContexts();
  bool UsesPowerManager() const { return power_manager_ != nullptr; }
  base::Time Now() const;

  VocariManagerInternal* const vocari_manager_internal_;
  DelayedActionObserver* const observer_;
  TimeEventScheduler* const time_event_scheduler_;
  ModulePersistStore* const persist_store_;
  PowerManager* const power_manager_;
  const base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  std::map<std::string, DelayedAction> delayed_actions_;
  std::map<std::string, vocari::api::ClientOp> fallback_actions_;
  // Lives in the liveness token, which the time-event callbacks share.
  const base::scoped_refptr<Liveness> liveness_;
  base::Lock& lock_;
  std::unique_ptr<monitoring::EventPublisher> publisher_;
  // The thread that saves while holding |lock_|; the store's call back into
  // GetModuleContexts then must not take the lock again.
  std::atomic<base::PlatformThreadId> saving_thread_{0};
  // Counts wall-clock steps; a power-managed wake-up posted before the latest is void.
  uint64_t wake_up_generation_ = 0;
  int step_observer_id_ = 0;
  // Copied for every posted task: the factory itself is touched once, here.
  base::WeakPtr<SchedulerModule> weak_this_;
  base::WeakPtrFactory<SchedulerModule> weak_factory_{this};
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTION_TIME_SCHEDULER_MODULE_H_
