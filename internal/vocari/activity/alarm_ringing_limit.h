// How long an alarm or timer may ring before its activity gives up.
#ifndef INTERNAL_VOCARI_ACTIVITY_ALARM_RINGING_LIMIT_H_
#define INTERNAL_VOCARI_ACTIVITY_ALARM_RINGING_LIMIT_H_

#include <cstdint>

#include "base/time/time.h"

namespace vocari_client {

class TimeEvent;

// The event's own ringing duration when it is not zero; otherwise
// |default_ring_duration_ms|, saturated to the largest (or smallest) time span when
// it does not fit a microsecond count.
base::TimeDelta GetAlarmRingingLimit(const TimeEvent& event, int64_t default_ring_duration_ms);

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTIVITY_ALARM_RINGING_LIMIT_H_
