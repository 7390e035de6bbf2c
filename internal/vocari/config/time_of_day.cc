/*
 * Prints the fields with the stream's own formatting and no padding or range check, so minute 5
 * appears as 5 and minute 61 as 61.
 */
#include "internal/vocari/config/time_of_day.h"

namespace vocari_client {

std::ostream& operator<<(std::ostream& out, const TimeOfDay& time_of_day) {
  return out << "Time of day { hour: " << time_of_day.hour << ", minute: " << time_of_day.minute
             << ", second: " << time_of_day.second << " }";
}

std::ostream& operator<<(std::ostream& out, const Date& date) {
  return out << "Date { year: " << date.year << ", month: " << date.month
             << ", day: " << date.day << " }";
}

}  // namespace vocari_client
