#include "base/time/time.h"

#include <sys/time.h>
#include <time.h>

#include <cmath>
#include <ostream>

namespace base {

namespace time_internal {

int64_t SaturatedAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max()
                 : std::numeric_limits<int64_t>::min();
  }
  return r;
}

int64_t SaturatedSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) {
    return b < 0 ? std::numeric_limits<int64_t>::max()
                 : std::numeric_limits<int64_t>::min();
  }
  return r;
}

int64_t SaturatedMul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) {
    return ((a < 0) != (b < 0)) ? std::numeric_limits<int64_t>::min()
                                : std::numeric_limits<int64_t>::max();
  }
  return r;
}

}  // namespace time_internal

namespace {

// Converts a double number of microseconds, saturating and mapping NaN to zero.
int64_t SaturatedFromDouble(double us) {
  if (std::isnan(us)) return 0;
  if (us >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  if (us <= static_cast<double>(std::numeric_limits<int64_t>::min())) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(us);
}

// Division rounding towards negative infinity.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The remainder that goes with FloorDiv, in [0, b) for positive b; never overflows,
// where a - FloorDiv(a, b) * b can for |a| near the int64 limits.
int64_t FloorMod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

constexpr int64_t kSecondsPerDay = 24 * 60 * 60;

int64_t SaturatedAddSeconds(int64_t a, int64_t b) { return time_internal::SaturatedAdd(a, b); }

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, in 64-bit
// integers whatever the width of time_t. Counts in 400-year eras of 146097 days,
// with years starting on 1 March so that the leap day ends a year.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = FloorDiv(year, 400);
  const int64_t year_of_era = year - era * 400;                            // [0, 399]
  const int64_t month_from_march = month > 2 ? month - 3 : month + 9;      // [0, 11]
  const int64_t day_of_year = (153 * month_from_march + 2) / 5 + day - 1;  // [0, 365]
  const int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;  // [0, 146096]
  return era * 146097 + day_of_era - 719468;  // 719468: 0000-03-01 to 1970-01-01.
}

struct CivilFields {
  int64_t year;
  int month, day, day_of_week, hour, minute, second;
};

// The inverse of DaysFromCivil, plus the time of day.
CivilFields CivilFromUnixSeconds(int64_t seconds) {
  const int64_t days = FloorDiv(seconds, kSecondsPerDay);
  const int64_t second_of_day = FloorMod(seconds, kSecondsPerDay);
  const int64_t shifted = days + 719468;
  const int64_t era = FloorDiv(shifted, 146097);
  const int64_t day_of_era = shifted - era * 146097;  // [0, 146096]
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t month_from_march = (5 * day_of_year + 2) / 153;
  CivilFields f;
  f.day = static_cast<int>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
  f.month = static_cast<int>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
  f.year = year_of_era + era * 400 + (f.month <= 2 ? 1 : 0);
  // 1970-01-01 was a Thursday (4).
  f.day_of_week = static_cast<int>(days + 4 - FloorDiv(days + 4, 7) * 7);
  f.hour = static_cast<int>(second_of_day / 3600);
  f.minute = static_cast<int>(second_of_day / 60 % 60);
  f.second = static_cast<int>(second_of_day % 60);
  return f;
}

bool FitsTimeT(int64_t seconds) {
  return seconds >= static_cast<int64_t>(std::numeric_limits<time_t>::min()) &&
         seconds <= static_cast<int64_t>(std::numeric_limits<time_t>::max());
}

// The local zone's offset from UTC at |seconds|, from libc where time_t holds the
// instant; beyond that, the offset at the last (or first) instant time_t holds.
int64_t LocalOffsetSeconds(int64_t seconds) {
  time_t t;
  if (FitsTimeT(seconds)) {
    t = static_cast<time_t>(seconds);
  } else {
    t = seconds > 0 ? std::numeric_limits<time_t>::max() : std::numeric_limits<time_t>::min();
  }
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return 0;
  return tm.tm_gmtoff;
}

// The instant a local wall time names, |as_utc| being its fields read as UTC.
// Through mktime where time_t holds the instant; beyond that, with the offset
// LocalOffsetSeconds gives there. Fails where mktime finds no instant.
bool LocalFromFields(const Time::Exploded& exploded, int64_t as_utc, int64_t* out) {
  // Every zone's offset lies within a day; a wall time that far inside time_t's
  // range names an instant time_t holds.
  if (!FitsTimeT(as_utc - kSecondsPerDay) || !FitsTimeT(as_utc + kSecondsPerDay)) {
    *out = as_utc - LocalOffsetSeconds(as_utc);
    return true;
  }
  struct tm fields {};
  fields.tm_year = exploded.year - 1900;
  fields.tm_mon = exploded.month - 1;
  fields.tm_mday = exploded.day_of_month;
  fields.tm_hour = exploded.hour;
  fields.tm_min = exploded.minute;
  fields.tm_sec = exploded.second;

  // -1 is both mktime's failure and the instant one second before the epoch;
  // a successful call always fills tm_wday, so a sentinel there tells them apart.
  auto convert = [&](int isdst, time_t* t) {
    struct tm tm = fields;
    tm.tm_isdst = isdst;
    tm.tm_wday = -1;
    *t = mktime(&tm);
    return !(*t == static_cast<time_t>(-1) && tm.tm_wday == -1);
  };
  // Which instant mktime picks for a local time that occurs twice (the hour
  // repeated when daylight saving ends) depends on what glibc saw last. Both
  // readings are tried, and the earlier of those that name the wall time given
  // wins, the same whatever came before.
  auto names_the_fields = [&](time_t t) {
    struct tm back {};
    if (!localtime_r(&t, &back)) return false;
    return back.tm_year == fields.tm_year && back.tm_mon == fields.tm_mon &&
           back.tm_mday == fields.tm_mday && back.tm_hour == fields.tm_hour &&
           back.tm_min == fields.tm_min && back.tm_sec == fields.tm_sec;
  };
  time_t seconds = 0;
  if (!convert(-1, &seconds)) return false;
  for (int isdst : {0, 1}) {
    time_t candidate;
    if (convert(isdst, &candidate) && candidate < seconds && names_the_fields(candidate)) {
      seconds = candidate;
    }
  }
  *out = seconds;
  return true;
}

int64_t ClockMicros(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kMicrosecondsPerSecond +
         ts.tv_nsec / kNanosecondsPerMicrosecond;
}

}  // namespace

// --- TimeDelta ---------------------------------------------------------------

TimeDelta TimeDelta::FromSecondsD(double s) {
  return TimeDelta(SaturatedFromDouble(s * kMicrosecondsPerSecond));
}
TimeDelta TimeDelta::FromMillisecondsD(double ms) {
  return TimeDelta(SaturatedFromDouble(ms * kMicrosecondsPerMillisecond));
}
TimeDelta TimeDelta::FromMicrosecondsD(double us) {
  return TimeDelta(SaturatedFromDouble(us));
}
TimeDelta TimeDelta::FromTimeSpec(const timespec& ts) {
  return TimeDelta(time_internal::SaturatedAdd(
      time_internal::SaturatedMul(ts.tv_sec, kMicrosecondsPerSecond),
      ts.tv_nsec / kNanosecondsPerMicrosecond));
}

int TimeDelta::InDays() const {
  if (is_max()) return std::numeric_limits<int>::max();
  if (is_min()) return std::numeric_limits<int>::min();
  return static_cast<int>(delta_ / kMicrosecondsPerDay);
}
int TimeDelta::InHours() const {
  if (is_max()) return std::numeric_limits<int>::max();
  if (is_min()) return std::numeric_limits<int>::min();
  return static_cast<int>(delta_ / kMicrosecondsPerHour);
}
int TimeDelta::InMinutes() const {
  if (is_max()) return std::numeric_limits<int>::max();
  if (is_min()) return std::numeric_limits<int>::min();
  return static_cast<int>(delta_ / kMicrosecondsPerMinute);
}
int64_t TimeDelta::InSeconds() const {
  if (is_max()) return std::numeric_limits<int64_t>::max();
  if (is_min()) return std::numeric_limits<int64_t>::min();
  return delta_ / kMicrosecondsPerSecond;
}
double TimeDelta::InSecondsF() const {
  if (is_max()) return std::numeric_limits<double>::infinity();
  if (is_min()) return -std::numeric_limits<double>::infinity();
  return static_cast<double>(delta_) / kMicrosecondsPerSecond;
}
int64_t TimeDelta::InMilliseconds() const {
  if (is_max()) return std::numeric_limits<int64_t>::max();
  if (is_min()) return std::numeric_limits<int64_t>::min();
  return delta_ / kMicrosecondsPerMillisecond;
}
int64_t TimeDelta::InMillisecondsRoundedUp() const {
  if (is_max()) return std::numeric_limits<int64_t>::max();
  if (is_min()) return std::numeric_limits<int64_t>::min();
  int64_t ms = delta_ / kMicrosecondsPerMillisecond;
  if (delta_ > 0 && delta_ % kMicrosecondsPerMillisecond != 0) ++ms;
  return ms;
}
double TimeDelta::InMillisecondsF() const {
  if (is_max()) return std::numeric_limits<double>::infinity();
  if (is_min()) return -std::numeric_limits<double>::infinity();
  return static_cast<double>(delta_) / kMicrosecondsPerMillisecond;
}
double TimeDelta::InMicrosecondsF() const {
  if (is_max()) return std::numeric_limits<double>::infinity();
  if (is_min()) return -std::numeric_limits<double>::infinity();
  return static_cast<double>(delta_);
}
int64_t TimeDelta::InNanoseconds() const {
  return time_internal::SaturatedMul(delta_, kNanosecondsPerMicrosecond);
}
timespec TimeDelta::ToTimeSpec() const {
  timespec ts;
  int64_t us = delta_ < 0 ? 0 : delta_;
  // A span longer than time_t holds (68 years with 32 bits) saturates.
  const int64_t seconds = us / kMicrosecondsPerSecond;
  if (seconds > static_cast<int64_t>(std::numeric_limits<time_t>::max())) {
    ts.tv_sec = std::numeric_limits<time_t>::max();
    ts.tv_nsec = 999999999;
    return ts;
  }
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>((us % kMicrosecondsPerSecond) * kNanosecondsPerMicrosecond);
  return ts;
}

TimeDelta TimeDelta::MulInt(int64_t a) const {
  // Max() and Min() stand for infinities and keep their magnitude.
  if (is_inf() && a != 0) return (a > 0) == is_max() ? Max() : Min();
  return TimeDelta(time_internal::SaturatedMul(delta_, a));
}
TimeDelta TimeDelta::MulDouble(double a) const {
  if (is_zero()) return TimeDelta();
  return TimeDelta(SaturatedFromDouble(static_cast<double>(delta_) * a));
}
TimeDelta TimeDelta::DivInt(int64_t a) const {
  if (a == 0) return delta_ >= 0 ? Max() : Min();
  if (a == -1 && is_min()) return Max();
  if (is_max()) return a > 0 ? Max() : Min();
  if (is_min()) return a > 0 ? Min() : Max();
  return TimeDelta(delta_ / a);
}
TimeDelta TimeDelta::DivDouble(double a) const {
  return TimeDelta(SaturatedFromDouble(static_cast<double>(delta_) / a));
}
int64_t TimeDelta::IntDiv(TimeDelta o) const {
  if (o.delta_ == 0) return delta_ >= 0 ? std::numeric_limits<int64_t>::max()
                                        : std::numeric_limits<int64_t>::min();
  if (o.delta_ == -1 && is_min()) return std::numeric_limits<int64_t>::max();
  return delta_ / o.delta_;
}

std::ostream& operator<<(std::ostream& os, TimeDelta delta) {
  return os << delta.InSecondsF() << " s";
}

// --- TimeTicks ---------------------------------------------------------------

TimeTicks TimeTicks::Now() { return TimeTicks(ClockMicros(CLOCK_MONOTONIC)); }
TimeTicks TimeTicks::FromTimeSpec(const timespec& ts) {
  return TimeTicks(TimeDelta::FromTimeSpec(ts).InMicroseconds());
}
std::ostream& operator<<(std::ostream& os, TimeTicks ticks) {
  return os << ticks.ToInternalValue() << " bogo-microseconds";
}

// --- Time --------------------------------------------------------------------

Time Time::Now() { return Time(ClockMicros(CLOCK_REALTIME)); }
Time Time::FromTimeT(time_t t) { return FromUnixSeconds(static_cast<int64_t>(t)); }
time_t Time::ToTimeT() const {
  // Saturates where time_t is narrower than the instant (32-bit targets past
  // 2038-01-19 03:14:07 UTC or before 1901-12-13): a wrapped value would name a
  // date a century away.
  const int64_t s = ToUnixSeconds();
  if (s > static_cast<int64_t>(std::numeric_limits<time_t>::max())) {
    return std::numeric_limits<time_t>::max();
  }
  if (s < static_cast<int64_t>(std::numeric_limits<time_t>::min())) {
    return std::numeric_limits<time_t>::min();
  }
  return static_cast<time_t>(s);
}
Time Time::FromUnixSeconds(int64_t s) {
  return Time(time_internal::SaturatedMul(s, kMicrosecondsPerSecond));
}
int64_t Time::ToUnixSeconds() const {
  if (is_max()) return std::numeric_limits<int64_t>::max();
  if (is_min()) return std::numeric_limits<int64_t>::min();
  return FloorDiv(us_, kMicrosecondsPerSecond);
}
Time Time::FromJavaTime(int64_t ms) {
  return Time(time_internal::SaturatedMul(ms, kMicrosecondsPerMillisecond));
}
int64_t Time::ToJavaTime() const {
  if (is_max()) return std::numeric_limits<int64_t>::max();
  if (is_min()) return std::numeric_limits<int64_t>::min();
  return FloorDiv(us_, kMicrosecondsPerMillisecond);
}
Time Time::FromDoubleT(double seconds) {
  return Time(SaturatedFromDouble(seconds * kMicrosecondsPerSecond));
}
double Time::ToDoubleT() const {
  return static_cast<double>(us_) / kMicrosecondsPerSecond;
}
Time Time::FromTimeSpec(const timespec& ts) {
  return Time(TimeDelta::FromTimeSpec(ts).InMicroseconds());
}
Time Time::FromTimeVal(const timeval& tv) {
  return Time(time_internal::SaturatedAdd(
      time_internal::SaturatedMul(tv.tv_sec, kMicrosecondsPerSecond), tv.tv_usec));
}

bool Time::Exploded::HasValidValues() const {
  return month >= 1 && month <= 12 && day_of_week >= 0 && day_of_week <= 6 &&
         day_of_month >= 1 && day_of_month <= 31 && hour >= 0 && hour <= 23 &&
         minute >= 0 && minute <= 59 && second >= 0 && second <= 60 &&
         millisecond >= 0 && millisecond <= 999;
}

void Time::Explode(bool is_local, Exploded* exploded) const {
  // Whole seconds and the millisecond within, both floored: 1 µs before the epoch
  // is 23:59:59.999.
  const int64_t ms = ToJavaTime();
  const int64_t seconds = FloorDiv(ms, kMillisecondsPerSecond);
  const int ms_in_second = static_cast<int>(FloorMod(ms, kMillisecondsPerSecond));
  int64_t wall_seconds = seconds;  // Seconds of the wall time, counted as if UTC.
  if (is_local) wall_seconds = SaturatedAddSeconds(seconds, LocalOffsetSeconds(seconds));
  CivilFields civil = CivilFromUnixSeconds(wall_seconds);
  exploded->year = static_cast<int>(civil.year);
  exploded->month = civil.month;
  exploded->day_of_week = civil.day_of_week;
  exploded->day_of_month = civil.day;
  exploded->hour = civil.hour;
  exploded->minute = civil.minute;
  exploded->second = civil.second;
  exploded->millisecond = ms_in_second;
}

void Time::LocalExplode(Exploded* exploded) const { Explode(true, exploded); }
void Time::UTCExplode(Exploded* exploded) const { Explode(false, exploded); }

bool Time::FromExploded(bool is_local, const Exploded& exploded, Time* time) {
  *time = Time();
  // day_of_week is an output of Explode; callers commonly leave it unset.
  Exploded checked = exploded;
  checked.day_of_week = 0;
  if (!checked.HasValidValues()) return false;

  // The fields read as UTC. Day and time-of-day overflow (31 February, second 60)
  // carry into the next unit here and are caught by the round trip below.
  const int64_t as_utc = DaysFromCivil(exploded.year, exploded.month, exploded.day_of_month) *
                             kSecondsPerDay +
                         exploded.hour * int64_t{3600} + exploded.minute * int64_t{60} +
                         exploded.second;
  int64_t seconds = as_utc;
  if (is_local && !LocalFromFields(exploded, as_utc, &seconds)) return false;
  Time result(time_internal::SaturatedAdd(
      time_internal::SaturatedMul(seconds, kMicrosecondsPerSecond),
      exploded.millisecond * kMicrosecondsPerMillisecond));

  // Reject every input that named no real instant (31 February; a local time that
  // a daylight-saving change skips) by exploding the result again.
  Exploded back;
  result.Explode(is_local, &back);
  if (back.year != exploded.year || back.month != exploded.month ||
      back.day_of_month != exploded.day_of_month || back.hour != exploded.hour ||
      back.minute != exploded.minute || back.second != exploded.second ||
      back.millisecond != exploded.millisecond) {
    return false;
  }
  *time = result;
  return true;
}

bool Time::FromLocalExploded(const Exploded& exploded, Time* time) {
  return FromExploded(true, exploded, time);
}
bool Time::FromUTCExploded(const Exploded& exploded, Time* time) {
  return FromExploded(false, exploded, time);
}

std::ostream& operator<<(std::ostream& os, Time time) {
  Time::Exploded e;
  time.UTCExplode(&e);
  char buf[64];
  snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d.%03d UTC", e.year, e.month,
           e.day_of_month, e.hour, e.minute, e.second, e.millisecond);
  return os << buf;
}

}  // namespace base
