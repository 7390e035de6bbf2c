/*
 * Keeps events in a sorted queue and fires them through delayed tasks on a thread of its own.
 * Adding an active event posts a wake-up for its time; the wake-up pops at most one due event,
 * queues its next recurrence and runs the callback with the queue unlocked. Wake-ups are not tied
 * to events, so removing an event leaves its wake-up posted, to find whatever is due by then. A
 * generation number makes wake-ups from before a clock step stale, and a shared token cuts posted
 * tasks off from a destroyed scheduler.
 */
#include "internal/vocari/scheduler/time_event_scheduler.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/sequenced_task_runner.h"
#include "base/time/clock.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "internal/vocari/monitoring/monitoring_event.h"
#include "internal/vocari/scheduler/recurrence_util.h"
#include "internal/vocari/scheduler/wall_clock_step_detector.h"
#include "shared/utils/log_helpers.h"
#include "shared/utils/power/power_manager.h"

namespace vocari_client {

namespace {

// Before 2000-02-01 08:00:00 UTC the wall clock is taken as not yet set.
constexpr int64_t kClockSetUnixSeconds = 949392000;
constexpr base::TimeDelta kClockRetry = base::TimeDelta::FromSeconds(10);
// How early a wake-up may come: an event less than this far ahead counts as due.
constexpr base::TimeDelta kDueWindow = base::TimeDelta::FromMilliseconds(50);
// An event popped later than this is dropped instead of fired.
constexpr base::TimeDelta kMaxLateness = base::TimeDelta::FromSeconds(5);

// Active events first, then by fire time.
bool ComesBefore(const TimeEvent& a, const TimeEvent& b) {
  // Active events must lead because PopDueEvent looks at the front only. A paused timer has a null
  // fire time and would otherwise sort first and hold up everything behind it.
  if (a.active != b.active)
    return a.active;
  return a.fire_time < b.fire_time;
}

void LogEventLine(const TimeEvent& event, const std::string& message) {
  if (vocari::IsPiiLoggingEnabled())
    LOG(INFO) << "Event " << TimeEventIdExcerpt(event.id) << " " << message;
}

int64_t WholeMilliseconds(base::TimeDelta delta) {
  return delta.InMicroseconds() / 1000;
}

}  // namespace

// Lets posted wake-ups reach the scheduler while it lives and nothing afterwards.
// A wake-up holds the token's lock while it runs, so the destructor waits for one in
// progress.
class TimeEventScheduler::Liveness : public base::RefCountedThreadSafe<Liveness> {
 public:
  explicit Liveness(TimeEventScheduler* scheduler) : scheduler_(scheduler) {}

  void Clear() {
    base::AutoLock hold(lock_);
    scheduler_ = nullptr;
  }
  void Fire(base::Time armed_for, uint64_t generation) {
    base::AutoLock hold(lock_);
    if (scheduler_)
      scheduler_->OnTimeEventFire(armed_for, generation);
  }
  void Schedule(base::Time fire_time, uint64_t generation) {
    base::AutoLock hold(lock_);
    if (!scheduler_)
      return;
    // Token lock first, queue lock second. Code holding the queue lock must not take the token's
    // lock, or the two could deadlock.
    base::AutoLock queue(scheduler_->lock_);
    scheduler_->ScheduleTimeEventFireAtGeneration(fire_time, generation);
  }
  void Stepped() {
    base::AutoLock hold(lock_);
    if (scheduler_)
      scheduler_->OnWallClockStepped();
  }

 private:
  friend class base::RefCountedThreadSafe<Liveness>;
  ~Liveness() = default;

  base::Lock lock_;
  // Not owned, and null after Clear. Posted tasks hold references to the token, so it may outlive
  // the scheduler.
  TimeEventScheduler* scheduler_;
};

// static
std::unique_ptr<TimeEventScheduler> TimeEventScheduler::Create(
    monitoring::MetricsManager* metrics_manager,
    PowerTaskRunnerFactory* task_runner_factory) {
  auto scheduler = std::make_unique<TimeEventScheduler>(metrics_manager, task_runner_factory,
                                                        base::DefaultClock::GetInstance());
  // The detector's callback captures the token and not the scheduler, so a step reported late
  // finds a null pointer and does nothing.
  base::scoped_refptr<Liveness> liveness = scheduler->liveness_;
  // A scheduler built directly through the constructor has no detector; its wake-ups are then
  // re-armed only if OnWallClockStepped is called in some other way.
  scheduler->step_detector_ =
      WallClockStepDetector::Create([liveness] { liveness->Stepped(); });
  return scheduler;
}

TimeEventScheduler::TimeEventScheduler(monitoring::MetricsManager* metrics_manager,
                                       PowerTaskRunnerFactory* task_runner_factory,
                                       const base::Clock* clock)
    : clock_(clock),
      publisher_(metrics_manager->CreatePublisher<monitoring::TimeEventSchedulerEvent>(
          "TimeEventScheduler")),
      thread_("EventSchedulerThread"),
      liveness_(base::MakeRefCounted<Liveness>(this)) {
  // The thread must be running before its task runner is wrapped below. Without it nothing could
  // fire, so a failed start ends the process.
  CHECK(thread_.Start());
  task_runner_ = task_runner_factory->CreateTaskRunner(
      thread_.task_runner(), PowerTaskRunnerFactory::kPowerManaged, "TimeEventScheduler",
      base::TimeDelta());
}

TimeEventScheduler::~TimeEventScheduler() {
  // The order matters. The source of step reports goes first; Clear then waits for a wake-up in
  // progress and turns away later ones; the runner is released before the thread beneath it stops.
  step_detector_.reset();
  liveness_->Clear();
  task_runner_ = nullptr;
  thread_.Stop();
}

std::vector<TimeEvent> TimeEventScheduler::GetAllEvents() {
  base::AutoLock hold(lock_);
  return std::vector<TimeEvent>(events_.begin(), events_.end());
}

// Besides filtering, this logs the whole queue and the time to its front event, whatever type was
// asked for.
std::vector<TimeEvent> TimeEventScheduler::GetEventsOfType(TimeEventType type) {
  base::AutoLock hold(lock_);
  std::vector<TimeEvent> matching;
  for (const TimeEvent& event : events_) {
    if (event.type == type)
      matching.push_back(event);
  }
  if (!events_.empty()) {
    LogQueueLocked();
    // The front is the next event to fire only if some event is active. Overdue and paused events
    // give a negative difference, which is logged as 0.
    base::TimeDelta till = events_.front().fire_time - clock_->Now();
    if (till < base::TimeDelta())
      till = base::TimeDelta();
    LOG(INFO) << "Time till next event: " << WholeMilliseconds(till) << "ms";
  }
  return matching;
}

bool TimeEventScheduler::RemoveEvent(const std::string& id) {
  base::AutoLock hold(lock_);
  return RemoveEventLocked(id);
}

// The caller holds lock_. Ids are unique in the queue, since adding removes the old entry first
// and a recurrence is inserted only after its predecessor was popped; the first match is thus the
// only one.
bool TimeEventScheduler::RemoveEventLocked(const std::string& id) {
  for (auto it = events_.begin(); it != events_.end(); ++it) {
    if (it->id != id)
      continue;
    Publish(monitoring::TimeEventSchedulerEvent::REMOVED, *it);
    events_.erase(it);
    return true;
  }
  return false;
}

// An update is a removal and a new insertion, so a changed fire time or state moves the event to
// its right place, and a REMOVED record precedes the ADDED one. With |update_only| an unknown id
// changes nothing.
bool TimeEventScheduler::AddOrUpdateEvent(const TimeEvent& event, bool update_only) {
  base::AutoLock hold(lock_);
  const bool removed = RemoveEventLocked(event.id);
  if (!removed && update_only)
    return false;
  InsertLocked(event);
  if (event.active)
    ScheduleTimeEventFireAt(event.fire_time);
  Publish(event.alarm_schedule.snoozed ? monitoring::TimeEventSchedulerEvent::FLAGGED_ALARM_ADDED
                                       : monitoring::TimeEventSchedulerEvent::ADDED,
          event);
  return true;
}

void TimeEventScheduler::InsertLocked(const TimeEvent& event) {
  // After every event equal to it, so equal events keep their insertion order.
  auto it = events_.begin();
  while (it != events_.end() && !ComesBefore(event, *it))
    ++it;
  events_.insert(it, event);
}

// Unlike RemoveEvent, this publishes nothing. Wake-ups already posted find the queue empty and
// stop.
void TimeEventScheduler::ClearAll() {
  base::AutoLock hold(lock_);
  events_.clear();
}

std::unique_ptr<TimeEvent> TimeEventScheduler::PopDueEvent() {
  base::AutoLock hold(lock_);
  LogQueueLocked();
  if (events_.empty())
    return nullptr;

  TimeEvent head = events_.front();
  base::TimeDelta till = head.fire_time - clock_->Now();
  if (till < base::TimeDelta())
    till = base::TimeDelta();
  // With 49 ms left the event is taken, with 50 ms it stays at the front. An inactive front means
  // that no active event is queued at all.
  if (!head.active || till >= kDueWindow) {
    LogEventLine(head, std::string("is not active (") + (head.active ? "enabled" : "disabled") +
                           " / " + std::to_string(WholeMilliseconds(till)) +
                           "ms till fire_time)");
    return nullptr;
  }
  events_.pop_front();

  TimeEvent next;
  // Done before the lateness test, so a recurring alarm that is discarded today still comes on its
  // next day. The head's callback has not run yet and is carried into the copy.
  if (GetNextRecurrence(head, clock_, &next)) {
    if (vocari::IsPiiLoggingEnabled())
      LOG(INFO) << "Rescheduling event: " << head.id;
    InsertLocked(next);
    ScheduleTimeEventFireAt(next.fire_time);
  }

  // Exactly 5 seconds late still fires. Anything later is dropped, so a long-overdue alarm does
  // not ring out of the blue.
  if (clock_->Now() - head.fire_time <= kMaxLateness) {
    LogEventLine(head, "is active!");
    return std::make_unique<TimeEvent>(head);
  }
  LogEventLine(head, "is active but expired, discarding.");
  Publish(monitoring::TimeEventSchedulerEvent::REMOVED, head);
  return nullptr;
}

// The caller holds lock_. The early return avoids formatting every event when INFO logging is off.
void TimeEventScheduler::LogQueueLocked() {
  if (!LOG_IS_ON(INFO))
    return;
  LOG(INFO) << "There are " << events_.size() << " events on the queue.";
  for (const TimeEvent& event : events_)
    LOG(INFO) << event;
}

void TimeEventScheduler::Publish(int32_t action, const TimeEvent& event) {
  publisher_->Publish(
      std::make_unique<monitoring::TimeEventSchedulerEvent>(action, event.type, event.id));
}

// The caller holds lock_, which guards generation_ and keeps the number matched to the queue being
// armed.
void TimeEventScheduler::ScheduleTimeEventFireAt(base::Time fire_time) {
  ScheduleTimeEventFireAtGeneration(fire_time, generation_);
}

void TimeEventScheduler::ScheduleTimeEventFireAtGeneration(base::Time fire_time,
                                                           uint64_t generation) {
  // The runner is null once the destructor has released it. An old generation means a retry posted
  // before a clock step, which OnWallClockStepped has already replaced.
  if (!task_runner_ || generation != generation_)
    return;
  // Measured from an unset clock, the delay could be decades too long. The request is repeated
  // every 10 seconds with its generation until the clock is plausible, and only then is the real
  // delay computed.
  if (clock_->Now() < base::Time::FromUnixSeconds(kClockSetUnixSeconds)) {
    task_runner_->PostDelayedTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("ScheduleTimeEventFireAt"),
        base::BindOnce(&Liveness::Schedule, liveness_, fire_time, generation), kClockRetry);
    return;
  }
  base::TimeDelta delay = fire_time - clock_->Now();
  // A time already past is posted without delay; PopDueEvent then decides whether it is still
  // recent enough to fire.
  if (delay < base::TimeDelta())
    delay = base::TimeDelta();
  task_runner_->PostDelayedTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("OnTimeEventFire"),
      base::BindOnce(&Liveness::Fire, liveness_, fire_time, generation), delay);
}

void TimeEventScheduler::OnWallClockStepped() {
  {
    base::AutoLock hold(lock_);
    LOG(INFO) << "The wall clock was set; re-arming " << events_.size() << " events.";
    // Raised before the loop, so the new wake-ups carry the new number and all earlier ones are
    // ignored. If the clock jumps 30 minutes forward, an alarm that was an hour away needs a
    // wake-up in 30 minutes; the old one would come half an hour late.
    ++generation_;
    for (const TimeEvent& event : events_) {
      if (event.active)
        ScheduleTimeEventFireAt(event.fire_time);
    }
  }
  // The queue lock is free by now, so an observer may read or change events. It must not add or
  // remove observers, as this lock is held during the calls.
  base::AutoLock hold(observers_lock_);
  for (const auto& observer : step_observers_)
    observer.second();
}

int TimeEventScheduler::AddWallClockStepObserver(std::function<void()> observer) {
  base::AutoLock hold(observers_lock_);
  const int id = next_observer_id_++;
  step_observers_.emplace(id, std::move(observer));
  return id;
}

// Waits for a round of notifications in progress, so once this returns the observer is not running
// and will not be called again. An unknown id is ignored.
void TimeEventScheduler::RemoveWallClockStepObserver(int id) {
  base::AutoLock hold(observers_lock_);
  step_observers_.erase(id);
}

void TimeEventScheduler::OnTimeEventFire(base::Time armed_for, uint64_t generation) {
  {
    base::AutoLock hold(lock_);
    // Armed before the wall clock was last set: the re-armed wake-up stands instead.
    if (generation != generation_)
      return;
  }
  // PopDueEvent takes lock_ itself, hence the inner scope above. A step reported through the token
  // cannot slip in between, because this wake-up holds the token's lock.
  std::unique_ptr<TimeEvent> event = PopDueEvent();
  if (!event) {
    // Early: the wall clock went back without a report. Armed again for the same
    // time; one that comes on time or late and finds nothing due stops here.
    base::AutoLock hold(lock_);
    if (armed_for - clock_->Now() >= kDueWindow)
      ScheduleTimeEventFireAt(armed_for);
    return;
  }
  // No queue lock is held here, so the callback may add or remove events. It must not destroy the
  // scheduler, whose destructor waits for this very wake-up to finish.
  TimeEvent copy = *event;
  const bool ran = copy.RunCallback();
  LogEventLine(copy, ran ? "Firing!" : "Already fired.");
}

}  // namespace vocari_client
