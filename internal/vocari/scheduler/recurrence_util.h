// Wall-clock patterns to points in time and points in time to text: the weekday mask
// of recurring events, the next occurrence of a time of day, the next recurrence of
// an event, local dates, the fire time of a server's delayed action, and the short
// time text of the event log. All in the device's local time zone, with "now" read
// from the caller's clock. Free functions; any thread.
#ifndef INTERNAL_VOCARI_SCHEDULER_RECURRENCE_UTIL_H_
#define INTERNAL_VOCARI_SCHEDULER_RECURRENCE_UTIL_H_

#include <cstdint>
#include <string>

#include "base/time/time.h"

namespace base {
class Clock;
}  // namespace base

namespace vocari {
namespace api {
class Recurrence;
namespace core_types {
class DelayedAction;
}  // namespace core_types
}  // namespace api
}  // namespace vocari

namespace vocari_client {

class TimeEvent;

// Bit d for every listed weekday d (0 Sunday ... 6 Saturday); others count nothing.
int32_t RecurrenceToBitMask(const vocari::api::Recurrence& recurrence);

// The first moment more than 200 ms after now whose local time is hour:minute:second
// on a weekday of |recurrence_mask|. A day on which that wall time does not exist
// (a daylight-saving gap) is skipped. False, with an ERROR line, for an empty mask.
bool GetNextOccurrence(const base::Clock* clock, int32_t hour, int32_t minute, int32_t second,
                       int32_t recurrence_mask, base::Time* out);

// The next recurrence of a recurring alarm or delayed action; false when |event| does
// not recur or no occurrence could be computed.
bool GetNextRecurrence(const TimeEvent& event, const base::Clock* clock, TimeEvent* next);

// False when the local date and time does not exist or cannot be converted.
bool LocalDateTimeToTime(int32_t hour, int32_t minute, int32_t second, int32_t year,
                         int32_t month, int32_t day, base::Time* out);

base::Time DelayedActionTimestampToTime(const vocari::api::core_types::DelayedAction& action);

// The fire time from the timestamp, else the duration from now, else the date, else
// the recurrence; the null time when none gives one.
base::Time ComputeDelayedActionFireTime(const vocari::api::core_types::DelayedAction& action,
                                        const base::Clock* clock);

// "7:05AM tomorrow", "0:30:05PM today", "3:00PM on 6/1".
std::string FormatEventTime(base::Time time, bool with_seconds);

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_SCHEDULER_RECURRENCE_UTIL_H_
