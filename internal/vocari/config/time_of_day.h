// Wall-clock values of the alarm and timer manager, with the printed forms its
// messages use. Plain values; printing does not validate.
#ifndef INTERNAL_VOCARI_CONFIG_TIME_OF_DAY_H_
#define INTERNAL_VOCARI_CONFIG_TIME_OF_DAY_H_

#include <cstdint>
#include <ostream>

namespace vocari_client {

struct TimeOfDay {
  int32_t hour = 0;
  int32_t minute = 0;
  int32_t second = 0;
};

struct Date {
  int32_t year = 0;
  int32_t month = 0;
  int32_t day = 0;
};

// "Time of day { hour: 7, minute: 5, second: 0 }"
std::ostream& operator<<(std::ostream& out, const TimeOfDay& time_of_day);
// "Date { year: 2019, month: 2, day: 29 }"
std::ostream& operator<<(std::ostream& out, const Date& date);

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONFIG_TIME_OF_DAY_H_
