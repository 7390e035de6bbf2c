/*
 * Builds, assigns, runs and prints the record of one scheduled event. Each constructor that takes
 * arguments sets the type that belongs to them and leaves fields of other kinds at their defaults,
 * so readers go by the type to know which fields matter. Running an event uses up its callback,
 * while copies made earlier keep theirs; the scheduler depends on this to re-arm a recurring event
 * before it runs the current one. Printing relies on FormatEventTime and shows only an excerpt of
 * the id.
 */
#include "internal/vocari/scheduler/time_event.h"

#include <limits>
#include <utility>

#include "internal/vocari/scheduler/recurrence_util.h"

namespace vocari_client {

// The date fields stay at -1, as a recurrence has no date.
SchedulePattern::SchedulePattern(int32_t hour, int32_t minute, int32_t second,
                                 int32_t recurrence_mask)
    : hour(hour), minute(minute), second(second), recurrence_mask(recurrence_mask) {}

// The mask stays 0, so GetNextRecurrence does not repeat a dated pattern. The date goes in as
// month, day, year, whereas LocalDateTimeToTime takes the year first; the types are equal, so the
// compiler will not catch a swap.
SchedulePattern::SchedulePattern(int32_t hour, int32_t minute, int32_t second, int32_t month,
                                 int32_t day, int32_t year)
    : hour(hour), minute(minute), second(second), month(month), day(day), year(year) {}

TimeEvent::TimeEvent() = default;

TimeEvent::TimeEvent(const std::string& id, base::Time fire_time, const std::string& label,
                     const AlarmSchedule& alarm_schedule, TimeEventCallback callback)
    : id(id),
      active(true),
      fire_time(fire_time),
      callback(std::move(callback)),
      label(label),
      type(TimeEventType::ALARM),
      alarm_schedule(alarm_schedule) {}

// The caller supplies both the fire time and the original duration; nothing here checks that they
// agree.
TimeEvent::TimeEvent(const std::string& id, base::Time fire_time, const std::string& label,
                     base::TimeDelta original_duration, base::Time last_updated,
                     TimeEventCallback callback)
    : id(id),
      active(true),
      fire_time(fire_time),
      callback(std::move(callback)),
      label(label),
      type(TimeEventType::TIMER),
      original_duration(original_duration),
      last_updated(last_updated) {}

// Being inactive, it queues behind the active events and gets no wake-up. To resume, the scheduler
// must be given an active event with the same id and a real fire time.
TimeEvent::TimeEvent(const std::string& id, const std::string& label,
                     base::TimeDelta original_duration, base::TimeDelta remaining_duration,
                     base::Time last_updated)
    : id(id),
      label(label),
      type(TimeEventType::TIMER),
      original_duration(original_duration),
      remaining_duration(remaining_duration),
      last_updated(last_updated) {}

// The hold duration is only carried along for the callback to read; it does not delay the fire
// time.
TimeEvent::TimeEvent(const std::string& id, TimeEventCallback callback,
                     base::TimeDelta hold_duration)
    : id(id),
      active(true),
      fire_time(base::Time::Now()),
      callback(std::move(callback)),
      type(TimeEventType::HOLD),
      hold_duration(hold_duration) {}

// The action schedule keeps its mask of 0, so the action runs once.
TimeEvent::TimeEvent(const std::string& id, base::Time fire_time, TimeEventCallback callback)
    : id(id),
      active(true),
      fire_time(fire_time),
      callback(std::move(callback)),
      type(TimeEventType::GENERIC_ACTION) {}

// The caller has to work out the first fire time. The pattern is kept so that GetNextRecurrence
// can find later ones, which it does only for a nonzero mask.
TimeEvent::TimeEvent(const std::string& id, base::Time fire_time,
                     const SchedulePattern& action_schedule, TimeEventCallback callback)
    : id(id),
      active(true),
      fire_time(fire_time),
      action_schedule(action_schedule),
      callback(std::move(callback)),
      type(TimeEventType::GENERIC_ACTION) {}

// With this declared and no move constructor, constructing from a temporary copies as well; only
// assignment can move.
TimeEvent::TimeEvent(const TimeEvent& other) = default;
TimeEvent& TimeEvent::operator=(const TimeEvent& other) = default;

TimeEvent& TimeEvent::operator=(TimeEvent&& other) {
  // Without this check a self-move would clear the event's own id, label and callback.
  if (this == &other)
    return *this;
  id = std::move(other.id);
  // A moved-from string is valid but its content is unspecified, so it is cleared to give the
  // source a known state. The label is treated the same way.
  other.id.clear();
  label = std::move(other.label);
  other.label.clear();
  callback = std::move(other.callback);
  other.callback.Reset();
  active = other.active;
  fire_time = other.fire_time;
  action_schedule = other.action_schedule;
  type = other.type;
  alarm_schedule = other.alarm_schedule;
  original_duration = other.original_duration;
  remaining_duration = other.remaining_duration;
  hold_duration = other.hold_duration;
  last_updated = other.last_updated;
  return *this;
}

TimeEvent::~TimeEvent() = default;

bool TimeEvent::RunCallback() {
  if (!callback)
    return false;
  // Taken out before the run, so a callback that runs this event again finds nothing and gets
  // false. The local copy also keeps the bound state alive until the call returns. The event
  // passed to the callback therefore carries an empty callback.
  TimeEventCallback taken = std::move(callback);
  callback.Reset();
  taken.Run(*this);
  return true;
}

base::Time TimeFromUnixMillis(int64_t ms) {
  // The base layer's times already count from the Unix epoch, so only the
  // millisecond product saturates.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The division truncates towards zero, so the bound itself can still be multiplied:
  // 9223372036854775 ms passes and the next value becomes Time::Max(). An ordinary 1500 ms becomes
  // 1500000 microseconds.
  if (ms > kMax / 1000)
    return base::Time::Max();
  if (ms < kMin / 1000)
    return base::Time::Min();
  return base::Time::UnixEpoch() + base::TimeDelta::FromMicroseconds(ms * 1000);
}

std::string TimeEventIdExcerpt(const std::string& id) {
  // The size test comes first because substr throws for a start beyond the end. A short tail is
  // cut off at the end: "abcdef" gives "ef".
  return id.size() > 4 ? id.substr(4, 4) : std::string();
}

std::ostream& operator<<(std::ostream& out, const TimeEvent& event) {
  out << TimeEventIdExcerpt(event.id) << '\t';
  // Printed for timers and generic actions only; the alarm and hold lines leave the state out.
  const char* state = event.active ? "enabled." : "disabled.";
  switch (event.type) {
    case TimeEventType::ALARM: {
      out << "ALARM at " << FormatEventTime(event.fire_time, false) << '\t';
      static const char* const kDays[] = {"Su", "M", "T", "W", "Th", "F", "Sa"};
      if (event.alarm_schedule.recurrence_mask != 0) {
        for (int day = 0; day < 7; ++day) {
          // Mask 42 (2 + 8 + 32) prints "M W F ". A mask of 0 prints no days, which marks an alarm
          // that does not repeat.
          if (event.alarm_schedule.recurrence_mask & (1 << day))
            out << kDays[day] << " ";
        }
      }
      break;
    }
    case TimeEventType::HOLD:
      out << "HOLD at " << FormatEventTime(event.fire_time, true);
      break;
    case TimeEventType::TIMER:
      out << "TIMER at " << FormatEventTime(event.fire_time, true) << " is " << state;
      break;
    case TimeEventType::GENERIC_ACTION:
      out << "GENERIC_ACTION at " << FormatEventTime(event.fire_time, true) << " is " << state;
      break;
    // A default-constructed event, whose type is NONE, ends here.
    default:
      out << "Type not currently supported.";
      break;
  }
  return out;
}

}  // namespace vocari_client
