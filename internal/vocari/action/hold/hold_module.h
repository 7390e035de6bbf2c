// The action module "hold": "hold.START_HOLD" puts the device on hold for the
// service by ringing a HOLD time event through the alarm machinery, "hold.STOP_HOLD"
// ends it (the push layer may send it too). A hold nobody stops ends by itself after
// 30 s with the general-error earcon; a hold stopped after more than 10 s ends with
// earcon 7. While a hold is active the module reports {"hold": HoldParams{true}} as
// its context, and start and end are published on the bus (DeviceStateEvent 2 and 3,
// publisher "HoldModule").
//
// Owned by the manager and created on its thread, whose runner carries the timeout
// and the earcon tasks (bound to a weak pointer, so none runs after the module is
// gone; the module is destroyed there). Actions arrive on the activity thread. One
// mutex serializes every operation; done callbacks are called after it is released.
#ifndef INTERNAL_VOCARI_ACTION_HOLD_HOLD_MODULE_H_
#define INTERNAL_VOCARI_ACTION_HOLD_HOLD_MODULE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/synchronization/lock.h"
#include "base/time/time.h"
#include "internal/vocari/action/action.h"

namespace base {
class Clock;
class SequencedTaskRunner;
}  // namespace base

namespace vocari_client {

class AlarmSoundPlayer;
class TimeEventScheduler;
class VocariManager;

namespace monitoring {
class EventPublisher;
class MetricsManager;
}  // namespace monitoring

class HoldModule : public ActionModule {
 public:
  // Every collaborator is borrowed and outlives the module. |clock| (the default
  // clock when null) must outlive it too.
  HoldModule(VocariManager* vocari_manager,
             TimeEventScheduler* scheduler,
             AlarmSoundPlayer* alarm_sound_player,
             monitoring::MetricsManager* metrics_manager,
             const base::Clock* clock = nullptr);
  HoldModule(const HoldModule&) = delete;
  HoldModule& operator=(const HoldModule&) = delete;
  ~HoldModule() override;

  std::vector<ModuleContext> GetModuleContexts() override;
  std::string GetName() override;
  std::vector<ActionDescriptor> GetSupportedActions() override;
  // START_HOLD marks the hold active, signals ready-for-speech and returns the handle
  // that starts it; STOP_HOLD and unknown names report at once.
  std::unique_ptr<LegacyActionHandle> HandleAction(const std::string& action_name,
                                                   const ActionContext& context,
                                                   bool has_tts,
                                                   ReadyForTtsCallback ready_for_tts,
                                                   ActionDoneCallback done) override;

 private:
  class HoldHandle;

  ActionResult StartHold();
  // With |lock_| held.
  ActionResult HandleStopHoldLocked();
  void StopHoldEventLocked();
  void OnHoldTimeout(uint64_t generation);
  void PlayStopEarcon(bool long_hold);

  VocariManager* const vocari_manager_;
  TimeEventScheduler* const scheduler_;
  AlarmSoundPlayer* const alarm_sound_player_;
  const base::Clock* const clock_;
  const base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  std::unique_ptr<monitoring::EventPublisher> publisher_;
  base::Lock lock_;
  bool hold_active_ = false;
  base::Time hold_start_time_;
  // Each successful start gets a new one; a timeout ends only the hold it was posted
  // for.
  uint64_t hold_generation_ = 0;
  base::WeakPtr<HoldModule> weak_this_;
  base::WeakPtrFactory<HoldModule> weak_factory_{this};
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTION_HOLD_HOLD_MODULE_H_
