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
  ts.tv_sec = static_cast<time_t>(us / kMicrosecondsPerSecond);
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
Time Time::FromTimeT(time_t t) {
  if (t == 0) return Time();
  return Time(time_internal::SaturatedMul(t, kMicrosecondsPerSecond));
}
time_t Time::ToTimeT() const {
  if (is_max()) return std::numeric_limits<time_t>::max();
  if (is_min()) return std::numeric_limits<time_t>::min();
  // Floor division, so instants before the epoch round towards the past.
  int64_t s = us_ / kMicrosecondsPerSecond;
  if (us_ < 0 && us_ % kMicrosecondsPerSecond != 0) --s;
  return static_cast<time_t>(s);
}
Time Time::FromJavaTime(int64_t ms) {
  return Time(time_internal::SaturatedMul(ms, kMicrosecondsPerMillisecond));
}
int64_t Time::ToJavaTime() const {
  if (is_max()) return std::numeric_limits<int64_t>::max();
  if (is_min()) return std::numeric_limits<int64_t>::min();
  int64_t ms = us_ / kMicrosecondsPerMillisecond;
  if (us_ < 0 && us_ % kMicrosecondsPerMillisecond != 0) --ms;
  return ms;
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
  const time_t seconds = ToTimeT();
  // Floor division, as ToTimeT does: 1 µs before the epoch is 23:59:59.999.
  int64_t ms = us_ / kMicrosecondsPerMillisecond;
  if (us_ < 0 && us_ % kMicrosecondsPerMillisecond != 0) --ms;
  int64_t ms_in_second = ms % 1000;
  if (ms_in_second < 0) ms_in_second += 1000;
  struct tm tm {};
  if (is_local) {
    localtime_r(&seconds, &tm);
  } else {
    gmtime_r(&seconds, &tm);
  }
  exploded->year = tm.tm_year + 1900;
  exploded->month = tm.tm_mon + 1;
  exploded->day_of_week = tm.tm_wday;
  exploded->day_of_month = tm.tm_mday;
  exploded->hour = tm.tm_hour;
  exploded->minute = tm.tm_min;
  exploded->second = tm.tm_sec;
  exploded->millisecond = static_cast<int>(ms_in_second);
}

void Time::LocalExplode(Exploded* exploded) const { Explode(true, exploded); }
void Time::UTCExplode(Exploded* exploded) const { Explode(false, exploded); }

bool Time::FromExploded(bool is_local, const Exploded& exploded, Time* time) {
  *time = Time();
  // day_of_week is an output of Explode; callers commonly leave it unset.
  Exploded checked = exploded;
  checked.day_of_week = 0;
  if (!checked.HasValidValues()) return false;

  struct tm fields {};
  fields.tm_year = exploded.year - 1900;
  fields.tm_mon = exploded.month - 1;
  fields.tm_mday = exploded.day_of_month;
  fields.tm_hour = exploded.hour;
  fields.tm_min = exploded.minute;
  fields.tm_sec = exploded.second;

  // -1 is both mktime's failure and the instant one second before the epoch;
  // a successful call always fills tm_wday, so a sentinel there tells them apart.
  auto convert = [&](int isdst, time_t* out) {
    struct tm tm = fields;
    tm.tm_isdst = isdst;
    tm.tm_wday = -1;
    const time_t t = is_local ? mktime(&tm) : timegm(&tm);
    if (t == static_cast<time_t>(-1) && tm.tm_wday == -1) return false;
    *out = t;
    return true;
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
  if (is_local) {
    for (int isdst : {0, 1}) {
      time_t candidate;
      if (convert(isdst, &candidate) && candidate < seconds && names_the_fields(candidate)) {
        seconds = candidate;
      }
    }
  }
  Time result(time_internal::SaturatedAdd(
      time_internal::SaturatedMul(seconds, kMicrosecondsPerSecond),
      exploded.millisecond * kMicrosecondsPerMillisecond));

  // mktime normalises silently (31 February → 3 March; a skipped local hour moves).
  // Round-trip to reject every input that named no real instant.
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
