// Keeps every scheduled time event of the device in one ordered queue and fires each
// when it falls due, on the thread "EventSchedulerThread": firing runs the event's
// callback with the event. Recurring alarms and delayed actions re-arm themselves.
// Additions, removals and discarded expired events are published on the monitoring
// bus as TimeEventSchedulerEvents ("TimeEventScheduler").
//
// Owned by the manager. Any thread may call the interface; one lock guards the queue
// and is held for each whole operation (publishing included). Callbacks run on the
// scheduler's thread after the lock is released, so they may call back in. Wake-ups
// reach the scheduler only through a liveness token that the destructor clears, so a
// wake-up that runs after destruction (a power hook, a test runner) does nothing.
//
// Wake-ups are delays on the monotonic clock towards wall-clock fire times. When the
// wall clock is set (OnWallClockStepped, reported by the detector that Create starts)
// every wake-up armed before is void and each active event is armed again; a wake-up
// that comes before the time it was armed for finds nothing due and is armed again.
// An event that was truly missed (the device asleep, the clock not yet set) still
// follows the lateness rule of PopDueEvent.
#ifndef INTERNAL_VOCARI_SCHEDULER_TIME_EVENT_SCHEDULER_H_
#define INTERNAL_VOCARI_SCHEDULER_TIME_EVENT_SCHEDULER_H_

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/synchronization/lock.h"
#include "base/threading/thread.h"
#include "base/time/time.h"
#include "internal/vocari/scheduler/time_event.h"

namespace base {
class Clock;
class SequencedTaskRunner;
}  // namespace base

namespace vocari_client {

class PowerTaskRunnerFactory;
class WallClockStepDetector;

namespace monitoring {
class EventPublisher;
class MetricsManager;
}  // namespace monitoring

class TimeEventScheduler {
 public:
  // With the default clock and a detector of wall-clock steps.
  static std::unique_ptr<TimeEventScheduler> Create(monitoring::MetricsManager* metrics_manager,
                                                    PowerTaskRunnerFactory* task_runner_factory);

  // Starts "EventSchedulerThread" and takes its power-managed runner from
  // |task_runner_factory|. |clock| must outlive the scheduler.
  TimeEventScheduler(monitoring::MetricsManager* metrics_manager,
                     PowerTaskRunnerFactory* task_runner_factory,
                     const base::Clock* clock);
  TimeEventScheduler(const TimeEventScheduler&) = delete;
  TimeEventScheduler& operator=(const TimeEventScheduler&) = delete;
  virtual ~TimeEventScheduler();

  // Copies of the queued events, in queue order.
  virtual std::vector<TimeEvent> GetAllEvents();
  // Copies of the queued events of |type|; logs the queue and the time till the next
  // event.
  virtual std::vector<TimeEvent> GetEventsOfType(TimeEventType type);
  // Removes the event with |id| (published as removed); false when none is queued.
  virtual bool RemoveEvent(const std::string& id);
  // Replaces any event with the same id, queues |event| and arms a wake-up when it is
  // active. With |update_only|, an id that is not queued gives false and changes
  // nothing.
  virtual bool AddOrUpdateEvent(const TimeEvent& event, bool update_only);
  // Drops every queued event; nothing is published.
  virtual void ClearAll();
  // The head when it is active and due within 50 ms; re-arms a recurring event; an
  // event more than 5 s overdue is discarded (published as removed). Null otherwise.
  virtual std::unique_ptr<TimeEvent> PopDueEvent();

  const base::Clock* GetClock() const { return clock_; }

  // The wall clock was set: arms every active event again and then runs the step
  // observers. Any thread.
  void OnWallClockStepped();
  // |observer| runs on the reporting thread after each step until removed; any
  // thread but the observer's own. RemoveWallClockStepObserver returns once no run of
  // it is in progress.
  int AddWallClockStepObserver(std::function<void()> observer);
  void RemoveWallClockStepObserver(int id);

 private:
  class Liveness;

  // Both with |lock_| held.
  bool RemoveEventLocked(const std::string& id);
  void InsertLocked(const TimeEvent& event);
  void LogQueueLocked();
  void Publish(int32_t action, const TimeEvent& event);

  // With |lock_| held.
  void ScheduleTimeEventFireAt(base::Time fire_time);
  void ScheduleTimeEventFireAtGeneration(base::Time fire_time, uint64_t generation);
  void OnTimeEventFire(base::Time armed_for, uint64_t generation);

  const base::Clock* const clock_;
  base::Lock lock_;
  std::list<TimeEvent> events_;
  std::unique_ptr<monitoring::EventPublisher> publisher_;
  base::Thread thread_;
  base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  const base::scoped_refptr<Liveness> liveness_;
  // Counts wall-clock steps; a wake-up armed before the latest one is void.
  uint64_t generation_ = 0;
  // Guards the observers; held while they run.
  base::Lock observers_lock_;
  std::map<int, std::function<void()>> step_observers_;
  int next_observer_id_ = 1;
  std::unique_ptr<WallClockStepDetector> step_detector_;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_SCHEDULER_TIME_EVENT_SCHEDULER_H_
