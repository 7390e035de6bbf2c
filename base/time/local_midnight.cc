#include "base/time/local_midnight.h"

#include <cstdint>

namespace base {
namespace {

int64_t LocalDayKey(Time time) {
  Time::Exploded e;
  time.LocalExplode(&e);
  return static_cast<int64_t>(e.year) * 10000 + e.month * 100 + e.day_of_month;
}

}  // namespace

Time LocalMidnight(Time time) {
  const int64_t today = LocalDayKey(time);
  // Whole seconds may round a sub-second instant into the neighbouring day.
  int64_t first = time.ToUnixSeconds();
  if (LocalDayKey(Time::FromUnixSeconds(first)) > today)
    first -= 1;
  else if (LocalDayKey(Time::FromUnixSeconds(first)) < today)
    first += 1;
  // The local date never goes back as time goes on, so the day's first second is
  // found by bisection; no time zone keeps one date for two whole days.
  int64_t before = first - 2 * 24 * 3600;
  while (first - before > 1) {
    const int64_t middle = before + (first - before) / 2;
    if (LocalDayKey(Time::FromUnixSeconds(middle)) >= today)
      first = middle;
    else
      before = middle;
  }
  return Time::FromUnixSeconds(first);
}

}  // namespace base
