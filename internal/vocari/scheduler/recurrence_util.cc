/*
 * Turns wall-clock descriptions into points in time by filling in a broken-down local time and
 * converting it; a local time that cannot be converted is a failure. GetNextOccurrence holds the
 * weekday search on which both GetNextRecurrence, for an event that repeats, and
 * ComputeDelayedActionFireTime, for a server's action, rely. Failures travel up as false or as the
 * null time. Nothing is kept between calls; the searches read the caller's clock, while
 * FormatEventTime compares with the system clock.
 */
#include "internal/vocari/scheduler/recurrence_util.h"

#include <cmath>
#include <limits>

#include "base/logging.h"
#include "base/strings/stringprintf.h"
#include "base/time/clock.h"
#include "internal/vocari/scheduler/time_event.h"
#include "shared/proto/datetime_type.pb.h"
#include "shared/proto/delayed_action.pb.h"

namespace vocari_client {

namespace {

// An occurrence within this margin of now is passed over. The scheduler may pop an event almost 50
// ms early; without the margin, an alarm popped at 06:59:59.960 would be armed again for 07:00:00
// of the same day and ring twice.
constexpr base::TimeDelta kOccurrenceMargin = base::TimeDelta::FromMilliseconds(200);
constexpr int kAllDaysMask = 0x7f;

// Puts a wall time on the date held in |exploded|, which is taken by value so that the caller can
// reuse its date.
bool ExplodedToTime(base::Time::Exploded exploded, int32_t hour, int32_t minute, int32_t second,
                    base::Time* out) {
  exploded.hour = hour;
  exploded.minute = minute;
  exploded.second = second;
  exploded.millisecond = 0;
  return base::Time::FromLocalExploded(exploded, out);
}

}  // namespace

// Order and duplicates do not matter, since each day only sets its bit: days 1, 3 and 3 give 2 + 8
// = 10.
int32_t RecurrenceToBitMask(const vocari::api::Recurrence& recurrence) {
  int32_t mask = 0;
  for (int32_t day : recurrence.days_of_week()) {
    // The range keeps the shift defined for 32 bits. Values 7 to 31 do set a bit, but the weekday
    // tests in GetNextOccurrence look at bits 0 to 6 only.
    if (day >= 0 && day <= 31)
      mask |= static_cast<int32_t>(1u << day);
  }
  return mask;
}

bool GetNextOccurrence(const base::Clock* clock, int32_t hour, int32_t minute, int32_t second,
                       int32_t recurrence_mask, base::Time* out) {
  const base::Time now = clock->Now();
  base::Time::Exploded today;
  now.LocalExplode(&today);
  const int weekday = today.day_of_week;

  base::Time candidate;
  // Today counts only if its bit is set, the wall time exists and it is still far enough ahead.
  // For 7:00 with today's bit set, a call at 06:00 returns today and a call at 08:00 goes on to
  // the search below.
  if ((recurrence_mask & (1 << weekday)) &&
      ExplodedToTime(today, hour, minute, second, &candidate) &&
      now + kOccurrenceMargin < candidate) {
    *out = candidate;
    return true;
  }
  // Bits above 6 do not make a mask usable: 0x80 is as empty as 0. Without this check such a mask
  // would run through the whole search for nothing.
  if ((recurrence_mask & kAllDaysMask) == 0 || weekday > 6) {
    LOG(ERROR) << "Recurrence bit-mask: " << recurrence_mask << " or current day: " << weekday
               << " is out of range.";
    return false;
  }

  // Noon of today never falls in a daylight-saving gap, so whole days can be added
  // from it and the wall time set on the target day.
  base::Time noon;
  if (!ExplodedToTime(today, 12, minute, second, &noon))
    return false;
  // A target day on which the wall time does not exist is skipped, so a recurring
  // event is not lost after a spring-forward night.
  int tries = 0;
  // Starts with tomorrow. On a Wednesday (3) with mask 2 (Monday), k = 5 is the first match, as (3
  // + 5) % 7 = 1. k = 7 serves a weekly event whose time today has passed, and the second week
  // gives a skipped day another chance.
  for (int k = 1; k <= 14 && tries < 8; ++k) {
    if (!(recurrence_mask & (1 << ((weekday + k) % 7))))
      continue;
    ++tries;
    base::Time::Exploded target;
    (noon + base::TimeDelta::FromDays(k)).LocalExplode(&target);
    if (ExplodedToTime(target, hour, minute, second, out))
      return true;
  }
  return false;
}

// The alarm pattern wins if both masks are set. |next| is written only on success, so a caller may
// test the result and ignore |next| otherwise.
bool GetNextRecurrence(const TimeEvent& event, const base::Clock* clock, TimeEvent* next) {
  base::Time fire_time;
  if (event.alarm_schedule.recurrence_mask != 0) {
    const AlarmSchedule& schedule = event.alarm_schedule;
    if (!GetNextOccurrence(clock, schedule.hour, schedule.minute, schedule.second,
                           schedule.recurrence_mask, &fire_time)) {
      return false;
    }
    *next = event;
    next->fire_time = fire_time;
    next->action_schedule = SchedulePattern();
    next->alarm_schedule.snoozed = false;
    return true;
  }
  if (event.action_schedule.recurrence_mask != 0) {
    const SchedulePattern& schedule = event.action_schedule;
    if (!GetNextOccurrence(clock, schedule.hour, schedule.minute, schedule.second,
                           schedule.recurrence_mask, &fire_time)) {
      return false;
    }
    // The callback is copied, so this must happen before RunCallback takes it out of |event|;
    // otherwise the next occurrence would have nothing to run.
    TimeEvent recurrence(event.id, fire_time, schedule, event.callback);
    // The constructor marks the event active, so the source's own state has to be restored.
    recurrence.active = event.active;
    *next = recurrence;
    return true;
  }
  return false;
}

bool LocalDateTimeToTime(int32_t hour, int32_t minute, int32_t second, int32_t year,
                         int32_t month, int32_t day, base::Time* out) {
  base::Time::Exploded exploded;
  exploded.year = year;
  exploded.month = month;
  exploded.day_of_month = day;
  return ExplodedToTime(exploded, hour, minute, second, out);
}

base::Time DelayedActionTimestampToTime(const vocari::api::core_types::DelayedAction& action) {
  const int64_t seconds = action.fire_time().seconds();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Keeps the product below from overflowing: up to 9223372036854775 seconds can be multiplied by
  // 1000, and one more gives Time::Max(). TimeFromUnixMillis guards its own product in the same
  // way.
  if (seconds > kMax / 1000)
    return base::Time::Max();
  if (seconds < kMin / 1000)
    return base::Time::Min();
  return TimeFromUnixMillis(seconds * 1000);
}

base::Time ComputeDelayedActionFireTime(const vocari::api::core_types::DelayedAction& action,
                                        const base::Clock* clock) {
  if (action.has_fire_time())
    return DelayedActionTimestampToTime(action);
  if (action.has_duration())
    return clock->Now() + base::TimeDelta::FromSeconds(action.duration().seconds());
  const vocari::api::TimeOfDay& time = action.time_pattern();
  base::Time result;
  if (action.has_date_pattern()) {
    const vocari::api::Date& date = action.date_pattern();
    if (!LocalDateTimeToTime(time.hour(), time.minute(), time.second(), date.year(),
                             date.month(), date.day(), &result)) {
      return base::Time();
    }
    return result;
  }
  // Without a recurrence the mask is 0, which GetNextOccurrence refuses, so an action that names
  // no time source ends as the null time.
  const int32_t mask = action.has_recurrence() ? RecurrenceToBitMask(action.recurrence()) : 0;
  if (!GetNextOccurrence(clock, time.hour(), time.minute(), time.second(), mask, &result))
    return base::Time();
  return result;
}

std::string FormatEventTime(base::Time time, bool with_seconds) {
  base::Time::Exploded exploded;
  time.LocalExplode(&exploded);
  // The remainder shows noon and midnight as hour 0: 12:30 gives 0:30PM and 00:05 gives 0:05AM.
  std::string text = base::StringPrintf("%d:%02d", exploded.hour % 12, exploded.minute);
  if (with_seconds)
    text += base::StringPrintf(":%02d", exploded.second);
  text += exploded.hour < 12 ? "AM" : "PM";

  base::Time::Exploded now;
  base::Time::Now().LocalExplode(&now);
  base::Time event_midnight;
  base::Time now_midnight;
  // Stays -1 if either midnight cannot be computed, for instance where the clocks change at
  // midnight; the text then falls back to the date.
  int64_t days = -1;
  // Midnights are compared, not the times themselves, so at 23:50 an event at 00:10 is tomorrow
  // although it is only 20 minutes away.
  if (ExplodedToTime(exploded, 0, 0, 0, &event_midnight) &&
      ExplodedToTime(now, 0, 0, 0, &now_midnight)) {
    // Rounded, so a 23- or 25-hour day still counts as one.
    days = std::llround(static_cast<double>((event_midnight - now_midnight).InMilliseconds()) /
                        86400000.0);
  }
  if (days == 0)
    text += " today";
  else if (days == 1)
    text += " tomorrow";
  else
    text += base::StringPrintf(" on %d/%d", exploded.month, exploded.day_of_month);
  return text;
}

}  // namespace vocari_client
