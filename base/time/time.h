// Time values: TimeDelta (a span), TimeTicks (monotonic instants) and Time (wall-clock
// instants), all in microseconds. Plain values; usable on any thread.
//
// TimeDelta arithmetic saturates: adding to or multiplying Max() stays Max(), and an
// overflowing result becomes Max() or Min() instead of wrapping.
#ifndef BASE_TIME_TIME_H_
#define BASE_TIME_TIME_H_

#include <cstdint>
#include <iosfwd>
#include <limits>
#include <string>
#include <type_traits>

struct timespec;
struct timeval;

namespace base {

namespace time_internal {
int64_t SaturatedAdd(int64_t a, int64_t b);
int64_t SaturatedSub(int64_t a, int64_t b);
int64_t SaturatedMul(int64_t a, int64_t b);
}  // namespace time_internal

constexpr int64_t kMicrosecondsPerMillisecond = 1000;
constexpr int64_t kMillisecondsPerSecond = 1000;
constexpr int64_t kMicrosecondsPerSecond = 1000 * 1000;
constexpr int64_t kMicrosecondsPerMinute = 60 * kMicrosecondsPerSecond;
constexpr int64_t kMicrosecondsPerHour = 60 * kMicrosecondsPerMinute;
constexpr int64_t kMicrosecondsPerDay = 24 * kMicrosecondsPerHour;
constexpr int64_t kNanosecondsPerMicrosecond = 1000;
constexpr int64_t kNanosecondsPerSecond = 1000 * 1000 * 1000;

class TimeDelta {
 public:
  constexpr TimeDelta() = default;

  static constexpr TimeDelta FromDays(int64_t d) { return FromMicrosecondsSat(d, kMicrosecondsPerDay); }
  static constexpr TimeDelta FromHours(int64_t h) { return FromMicrosecondsSat(h, kMicrosecondsPerHour); }
  static constexpr TimeDelta FromMinutes(int64_t m) { return FromMicrosecondsSat(m, kMicrosecondsPerMinute); }
  static constexpr TimeDelta FromSeconds(int64_t s) { return FromMicrosecondsSat(s, kMicrosecondsPerSecond); }
  static constexpr TimeDelta FromMilliseconds(int64_t ms) { return FromMicrosecondsSat(ms, kMicrosecondsPerMillisecond); }
  static constexpr TimeDelta FromMicroseconds(int64_t us) { return TimeDelta(us); }
  static constexpr TimeDelta FromNanoseconds(int64_t ns) { return TimeDelta(ns / kNanosecondsPerMicrosecond); }
  static TimeDelta FromSecondsD(double s);
  static TimeDelta FromMillisecondsD(double ms);
  static TimeDelta FromMicrosecondsD(double us);
  static TimeDelta FromTimeSpec(const timespec& ts);

  static constexpr TimeDelta Max() { return TimeDelta(std::numeric_limits<int64_t>::max()); }
  static constexpr TimeDelta Min() { return TimeDelta(std::numeric_limits<int64_t>::min()); }

  constexpr bool is_zero() const { return delta_ == 0; }
  constexpr bool is_max() const { return delta_ == std::numeric_limits<int64_t>::max(); }
  constexpr bool is_min() const { return delta_ == std::numeric_limits<int64_t>::min(); }
  constexpr bool is_inf() const { return is_max() || is_min(); }
  constexpr bool is_positive() const { return delta_ > 0; }
  constexpr bool is_negative() const { return delta_ < 0; }

  // Truncating conversions; Max()/Min() map to the type's extremes.
  int InDays() const;
  int InHours() const;
  int InMinutes() const;
  int64_t InSeconds() const;
  double InSecondsF() const;
  int64_t InMilliseconds() const;
  int64_t InMillisecondsRoundedUp() const;
  double InMillisecondsF() const;
  constexpr int64_t InMicroseconds() const { return delta_; }
  double InMicrosecondsF() const;
  int64_t InNanoseconds() const;
  timespec ToTimeSpec() const;

  TimeDelta operator+(TimeDelta o) const { return TimeDelta(time_internal::SaturatedAdd(delta_, o.delta_)); }
  TimeDelta operator-(TimeDelta o) const { return TimeDelta(time_internal::SaturatedSub(delta_, o.delta_)); }
  TimeDelta operator-() const { return delta_ == std::numeric_limits<int64_t>::min() ? Max() : TimeDelta(-delta_); }
  TimeDelta& operator+=(TimeDelta o) { return *this = *this + o; }
  TimeDelta& operator-=(TimeDelta o) { return *this = *this - o; }
  template <typename T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
  TimeDelta operator*(T a) const { return MulInt(static_cast<int64_t>(a)); }
  template <typename T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
  TimeDelta operator*(T a) const { return MulDouble(static_cast<double>(a)); }
  template <typename T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
  TimeDelta operator/(T a) const { return DivInt(static_cast<int64_t>(a)); }
  template <typename T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
  TimeDelta operator/(T a) const { return DivDouble(static_cast<double>(a)); }
  template <typename T>
  TimeDelta& operator*=(T a) { return *this = *this * a; }
  template <typename T>
  TimeDelta& operator/=(T a) { return *this = *this / a; }
  int64_t IntDiv(TimeDelta o) const;  // How many whole |o| fit.
  TimeDelta operator%(TimeDelta o) const { return TimeDelta(delta_ % o.delta_); }

  constexpr bool operator==(TimeDelta o) const { return delta_ == o.delta_; }
  constexpr bool operator!=(TimeDelta o) const { return delta_ != o.delta_; }
  constexpr bool operator<(TimeDelta o) const { return delta_ < o.delta_; }
  constexpr bool operator<=(TimeDelta o) const { return delta_ <= o.delta_; }
  constexpr bool operator>(TimeDelta o) const { return delta_ > o.delta_; }
  constexpr bool operator>=(TimeDelta o) const { return delta_ >= o.delta_; }

 private:
  TimeDelta MulInt(int64_t a) const;
  TimeDelta MulDouble(double a) const;
  TimeDelta DivInt(int64_t a) const;
  TimeDelta DivDouble(double a) const;
  static constexpr TimeDelta FromMicrosecondsSat(int64_t v, int64_t unit) {
    if (v > std::numeric_limits<int64_t>::max() / unit) return Max();
    if (v < std::numeric_limits<int64_t>::min() / unit) return Min();
    return TimeDelta(v * unit);
  }
  constexpr explicit TimeDelta(int64_t us) : delta_(us) {}
  int64_t delta_ = 0;
};

template <typename T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0>
TimeDelta operator*(T a, TimeDelta td) { return td * a; }
std::ostream& operator<<(std::ostream& os, TimeDelta delta);

// Convenience literals in the style of the rest of the code: Seconds(5), Milliseconds(20).
constexpr TimeDelta Days(int64_t n) { return TimeDelta::FromDays(n); }
constexpr TimeDelta Hours(int64_t n) { return TimeDelta::FromHours(n); }
constexpr TimeDelta Minutes(int64_t n) { return TimeDelta::FromMinutes(n); }
constexpr TimeDelta Seconds(int64_t n) { return TimeDelta::FromSeconds(n); }
constexpr TimeDelta Milliseconds(int64_t n) { return TimeDelta::FromMilliseconds(n); }
constexpr TimeDelta Microseconds(int64_t n) { return TimeDelta::FromMicroseconds(n); }

// Shared arithmetic of the two instant types.
template <class T>
class TimeBase {
 public:
  constexpr bool is_null() const { return us_ == 0; }
  constexpr bool is_max() const { return us_ == std::numeric_limits<int64_t>::max(); }
  constexpr bool is_min() const { return us_ == std::numeric_limits<int64_t>::min(); }
  constexpr bool is_inf() const { return is_max() || is_min(); }
  static constexpr T Max() { return T(std::numeric_limits<int64_t>::max()); }
  static constexpr T Min() { return T(std::numeric_limits<int64_t>::min()); }

  // Microseconds since this type's origin. Use only for storage and tests.
  constexpr int64_t ToInternalValue() const { return us_; }
  static constexpr T FromInternalValue(int64_t us) { return T(us); }
  TimeDelta since_origin() const { return TimeDelta::FromMicroseconds(us_); }

  T operator+(TimeDelta d) const { return T(time_internal::SaturatedAdd(us_, d.InMicroseconds())); }
  T operator-(TimeDelta d) const { return T(time_internal::SaturatedSub(us_, d.InMicroseconds())); }
  TimeDelta operator-(T o) const { return TimeDelta::FromMicroseconds(time_internal::SaturatedSub(us_, o.us_)); }
  T& operator+=(TimeDelta d) { return static_cast<T&>(*this) = *this + d; }
  T& operator-=(TimeDelta d) { return static_cast<T&>(*this) = *this - d; }

  constexpr bool operator==(T o) const { return us_ == o.us_; }
  constexpr bool operator!=(T o) const { return us_ != o.us_; }
  constexpr bool operator<(T o) const { return us_ < o.us_; }
  constexpr bool operator<=(T o) const { return us_ <= o.us_; }
  constexpr bool operator>(T o) const { return us_ > o.us_; }
  constexpr bool operator>=(T o) const { return us_ >= o.us_; }

 protected:
  constexpr explicit TimeBase(int64_t us) : us_(us) {}
  int64_t us_;
};

// A monotonic instant (CLOCK_MONOTONIC), for measuring spans and scheduling.
class TimeTicks : public TimeBase<TimeTicks> {
 public:
  constexpr TimeTicks() : TimeBase(0) {}
  static TimeTicks Now();
  static TimeTicks FromTimeSpec(const timespec& ts);

 private:
  friend class TimeBase<TimeTicks>;
  constexpr explicit TimeTicks(int64_t us) : TimeBase(us) {}
};
std::ostream& operator<<(std::ostream& os, TimeTicks ticks);

// A wall-clock instant in microseconds since the Unix epoch (UTC).
class Time : public TimeBase<Time> {
 public:
  // A calendar breakdown. month 1-12, day_of_week 0 (Sunday)-6, day_of_month 1-31.
  struct Exploded {
    int year = 0;
    int month = 0;
    int day_of_week = 0;
    int day_of_month = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
    // Checks ranges only, not whether the day exists in the month.
    bool HasValidValues() const;
  };

  constexpr Time() : TimeBase(0) {}
  static Time Now();
  static Time UnixEpoch() { return Time(0); }
  // Unix seconds, milliseconds and the calendar forms below are computed in 64-bit
  // integers, so they hold past 2038 where time_t has 32 bits. ToTimeT saturates at
  // time_t's limits there instead of wrapping.
  static Time FromTimeT(time_t t);
  time_t ToTimeT() const;
  static Time FromJavaTime(int64_t ms_since_epoch);  // Unix milliseconds.
  int64_t ToJavaTime() const;
  static Time FromDoubleT(double seconds);
  double ToDoubleT() const;
  static Time FromTimeSpec(const timespec& ts);
  static Time FromTimeVal(const timeval& tv);
  int64_t ToUnixMillis() const { return ToJavaTime(); }
  int64_t ToUnixSeconds() const;  // Floors before the epoch.
  static Time FromUnixMillis(int64_t ms) { return FromJavaTime(ms); }
  static Time FromUnixSeconds(int64_t s);

  // Explodes in local time or UTC. UTC uses the proleptic Gregorian calendar for
  // every instant. Local time comes from libc's zone rules where time_t can hold the
  // instant; beyond that (past 2038-01-19 03:14:07 UTC with a 32-bit time_t) the
  // zone's offset at the last instant time_t holds applies unchanged, so a local
  // date past 2038 is right up to later changes of the zone's rules, never wrapped.
  void LocalExplode(Exploded* exploded) const;
  void UTCExplode(Exploded* exploded) const;
  // Builds a Time from a breakdown. Fails (returns false, *time null) when the values
  // are out of range or name no real instant: 31 February, or a local time that a
  // daylight-saving change skips. Checked by exploding the result again. A local
  // time that occurs twice (the hour repeated when daylight saving ends) gives
  // the earlier of its two instants, always.
  static bool FromLocalExploded(const Exploded& exploded, Time* time);
  static bool FromUTCExploded(const Exploded& exploded, Time* time);

 private:
  friend class TimeBase<Time>;
  constexpr explicit Time(int64_t us) : TimeBase(us) {}
  static bool FromExploded(bool is_local, const Exploded& exploded, Time* time);
  void Explode(bool is_local, Exploded* exploded) const;
};
std::ostream& operator<<(std::ostream& os, Time time);

}  // namespace base

#endif  // BASE_TIME_TIME_H_
