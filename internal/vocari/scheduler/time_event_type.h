// The kinds of scheduled time events: alarms, holds, timers and generic delayed
// actions. Plain enumeration with its log printer.
#ifndef INTERNAL_VOCARI_SCHEDULER_TIME_EVENT_TYPE_H_
#define INTERNAL_VOCARI_SCHEDULER_TIME_EVENT_TYPE_H_

#include <cstdint>
#include <ostream>

namespace vocari_client {

enum class TimeEventType : int32_t {
  NONE = 0,
  ALARM = 1,
  HOLD = 2,
  TIMER = 3,
  GENERIC_ACTION = 4,
};

// Writes the name ("ALARM"); a value outside 0 to 4 writes nothing.
std::ostream& operator<<(std::ostream& out, TimeEventType type);

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_SCHEDULER_TIME_EVENT_TYPE_H_
