// Told by the scheduler module of every delayed action it stores, re-arms, triggers
// or removes; the alarm/timer manager implements it to keep its alarms and timers.
//
// Calls arrive on whichever thread runs the scheduler module's operation (the
// activity thread, "EventSchedulerThread" or the manager's runner), with the
// module's lock held: an implementation copies what it needs and re-posts to its
// own thread, and never calls back into the module from inside a call.
#ifndef INTERNAL_VOCARI_ACTION_TIME_DELAYED_ACTION_OBSERVER_H_
#define INTERNAL_VOCARI_ACTION_TIME_DELAYED_ACTION_OBSERVER_H_

namespace vocari {
namespace api {
class ConversationDelta;
namespace core_types {
class DelayedAction;
}  // namespace core_types
}  // namespace api
}  // namespace vocari

namespace vocari_client {

class DelayedActionObserver {
 public:
  // The action was stored or re-armed (also when disabled). |delta| is the
  // conversation delta that came with the service's request, or null.
  virtual void OnDelayedActionUpdated(const vocari::api::core_types::DelayedAction& action,
                                      const vocari::api::ConversationDelta* delta) = 0;
  // The action fell due; a one-off action is then forgotten without a removal call.
  virtual void OnDelayedActionTriggered(const vocari::api::core_types::DelayedAction& action) = 0;
  // The action was removed on request, expired, or replaced by a request that could
  // not be scheduled.
  virtual void OnDelayedActionRemoved(const vocari::api::core_types::DelayedAction& action) = 0;

  virtual ~DelayedActionObserver() = default;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTION_TIME_DELAYED_ACTION_OBSERVER_H_
