/*
 * Gives each enumerator its own return in a switch without a default, so an unlisted value reaches
 * the last return with the stream untouched.
 */
#include "internal/vocari/scheduler/time_event_type.h"

namespace vocari_client {

std::ostream& operator<<(std::ostream& out, TimeEventType type) {
  switch (type) {
    case TimeEventType::NONE: return out << "NONE";
    case TimeEventType::ALARM: return out << "ALARM";
    case TimeEventType::HOLD: return out << "HOLD";
    case TimeEventType::TIMER: return out << "TIMER";
    case TimeEventType::GENERIC_ACTION: return out << "GENERIC_ACTION";
  }
  return out;
}

}  // namespace vocari_client
