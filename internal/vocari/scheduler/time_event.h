// The record of something that must happen at a point in time: an alarm, a running
// or paused timer, a hold, or a delayed action. A plain value: every holder owns its
// copy, and copies share only the bound state of the callback. Not locked; each
// thread works on its own copy.
#ifndef INTERNAL_VOCARI_SCHEDULER_TIME_EVENT_H_
#define INTERNAL_VOCARI_SCHEDULER_TIME_EVENT_H_

#include <cstdint>
#include <ostream>
#include <string>

#include "base/callback.h"
#include "base/time/time.h"
#include "internal/vocari/scheduler/time_event_type.h"

namespace vocari_client {

// The wall-clock pattern of a repeating or dated event: a date or a recurrence,
// never both. -1 marks an unset field; a mask of 0 does not repeat.
struct SchedulePattern {
  SchedulePattern() = default;
  SchedulePattern(int32_t hour, int32_t minute, int32_t second, int32_t recurrence_mask);
  SchedulePattern(int32_t hour, int32_t minute, int32_t second, int32_t month, int32_t day,
                  int32_t year);

  int32_t hour = -1;
  int32_t minute = -1;
  int32_t second = -1;
  int32_t month = -1;
  int32_t day = -1;
  int32_t year = -1;
  // Bit 0 Sunday ... bit 6 Saturday.
  int32_t recurrence_mask = 0;
};

struct AlarmSchedule : public SchedulePattern {
  using SchedulePattern::SchedulePattern;

  // The alarm is snoozed; cleared when a recurring alarm re-arms.
  bool snoozed = false;
  // Rings through the media-alarm activity instead of the built-in sound.
  bool media_alarm = false;
};

class TimeEvent;
using TimeEventCallback = base::RepeatingCallback<void(const TimeEvent&)>;

class TimeEvent {
 public:
  TimeEvent();
  // An alarm.
  TimeEvent(const std::string& id, base::Time fire_time, const std::string& label,
            const AlarmSchedule& alarm_schedule, TimeEventCallback callback);
  // A running timer.
  TimeEvent(const std::string& id, base::Time fire_time, const std::string& label,
            base::TimeDelta original_duration, base::Time last_updated,
            TimeEventCallback callback);
  // A paused timer: inactive, no fire time, no callback.
  TimeEvent(const std::string& id, const std::string& label, base::TimeDelta original_duration,
            base::TimeDelta remaining_duration, base::Time last_updated);
  // A hold, due now (read from the wall clock).
  TimeEvent(const std::string& id, TimeEventCallback callback, base::TimeDelta hold_duration);
  // A generic delayed action.
  TimeEvent(const std::string& id, base::Time fire_time, TimeEventCallback callback);
  // A generic delayed action scheduled by time of day.
  TimeEvent(const std::string& id, base::Time fire_time, const SchedulePattern& action_schedule,
            TimeEventCallback callback);

  TimeEvent(const TimeEvent& other);
  TimeEvent& operator=(const TimeEvent& other);
  // Takes over id, label and callback (the source keeps empty ones) and copies the
  // rest.
  TimeEvent& operator=(TimeEvent&& other);
  ~TimeEvent();

  // Equal ids; nothing else is compared.
  bool operator==(const TimeEvent& other) const { return id == other.id; }

  // Takes the callback out and runs it with this event; false when there was none.
  bool RunCallback();

  std::string id;
  bool active = false;
  base::Time fire_time;
  SchedulePattern action_schedule;
  TimeEventCallback callback;
  std::string label;
  TimeEventType type = TimeEventType::NONE;
  AlarmSchedule alarm_schedule;
  base::TimeDelta original_duration;
  base::TimeDelta remaining_duration;
  base::TimeDelta hold_duration;
  base::Time last_updated;
};

// Server times in Unix milliseconds, saturating at the 64-bit limits.
base::Time TimeFromUnixMillis(int64_t ms);

// Characters 4 to 7 of |id| (empty for ids of four characters or fewer).
std::string TimeEventIdExcerpt(const std::string& id);

// The excerpt, a tab, and the event's type, time and state.
std::ostream& operator<<(std::ostream& out, const TimeEvent& event);

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_SCHEDULER_TIME_EVENT_H_
