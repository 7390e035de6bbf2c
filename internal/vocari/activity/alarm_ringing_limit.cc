/*
 * Chooses how long ringing may last: a zero hold_duration with a default of 60000 gives one
 * minute, and any other hold_duration wins.
 */
#include "internal/vocari/activity/alarm_ringing_limit.h"

#include "internal/vocari/scheduler/time_event.h"

namespace vocari_client {

base::TimeDelta GetAlarmRingingLimit(const TimeEvent& event, int64_t default_ring_duration_ms) {
  if (!event.hold_duration.is_zero()) return event.hold_duration;
  return base::TimeDelta::FromMilliseconds(default_ring_duration_ms);
}

}  // namespace vocari_client
