// The alarm part of the alarm and timer manager's event record, as the host sees it.
// A plain value: default construction gives zeros and empty members.
#ifndef INTERNAL_VOCARI_CONFIG_ALARM_TIMER_STATE_H_
#define INTERNAL_VOCARI_CONFIG_ALARM_TIMER_STATE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace vocari_client {

struct AlarmTimerState {
  int64_t alarm_id = 0;                  // The event id the host sees.
  int32_t state = 0;                     // The alarm state.
  std::vector<int32_t> recurrence_days;  // Weekdays on which the alarm repeats.
  int64_t fire_time = 0;                 // Milliseconds since 1970-01-01 UTC.
  std::string label;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONFIG_ALARM_TIMER_STATE_H_
