#include "base/time/time.h"

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "base/time/clock.h"

namespace base {
namespace {

// Pins the process time zone for the test's lifetime.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    const char* old = getenv("TZ");
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (had_old_) setenv("TZ", old_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  bool had_old_ = false;
  std::string old_;
};

TEST(TimeDeltaTest, ConversionsAndSaturation) {
  EXPECT_EQ(Seconds(2).InMilliseconds(), 2000);
  EXPECT_EQ(Milliseconds(1500).InSeconds(), 1);
  EXPECT_EQ(Microseconds(1001).InMillisecondsRoundedUp(), 2);
  EXPECT_DOUBLE_EQ(Milliseconds(250).InSecondsF(), 0.25);
  EXPECT_EQ(TimeDelta::FromSecondsD(1.5), Milliseconds(1500));
  EXPECT_TRUE((TimeDelta::Max() + Seconds(1)).is_max());
  EXPECT_TRUE((TimeDelta::Max() * 2).is_max());
  EXPECT_TRUE((TimeDelta::Min() - Seconds(1)).is_min());
  EXPECT_TRUE((TimeDelta::Max() * -1).is_min());
  EXPECT_TRUE(TimeDelta::FromDays(int64_t{1} << 60).is_max());
  EXPECT_TRUE((-TimeDelta::Min()).is_max());
  EXPECT_EQ(Seconds(10) / 4, Milliseconds(2500));
  EXPECT_EQ(Seconds(10).IntDiv(Seconds(3)), 3);
  EXPECT_EQ(TimeDelta::FromSecondsD(0.0 / 0.0), TimeDelta());
}

TEST(TimeTicksTest, MonotonicAndSaturating) {
  TimeTicks a = TimeTicks::Now();
  TimeTicks b = TimeTicks::Now();
  EXPECT_LE(a, b);
  EXPECT_TRUE((TimeTicks::Max() + Seconds(1)).is_max());
  EXPECT_EQ((a + Seconds(3)) - a, Seconds(3));
}

TEST(TimeTest, UnixConversions) {
  Time t = Time::FromUnixMillis(1700000000123);
  EXPECT_EQ(t.ToUnixMillis(), 1700000000123);
  EXPECT_EQ(t.ToUnixSeconds(), 1700000000);
  EXPECT_EQ(Time::FromTimeT(-1).ToTimeT(), -1);
  EXPECT_EQ(Time::FromUnixMillis(-1).ToUnixSeconds(), -1);  // Floors before the epoch.
}

TEST(TimeTest, ExplodeRoundTripAndRejectedDates) {
  ScopedTimeZone tz("America/New_York");
  struct Case {
    int year, month, day, hour, minute, second;
    bool local;
    bool ok;
  } cases[] = {
      {2024, 2, 29, 12, 0, 0, true, true},    // Leap day.
      {2023, 2, 29, 12, 0, 0, true, false},   // Not a leap year.
      {2026, 2, 31, 8, 0, 0, true, false},    // 31 February.
      {2026, 4, 31, 8, 0, 0, false, false},   // 31 April, UTC too.
      {2026, 3, 8, 2, 30, 0, true, false},    // Skipped by the spring-forward change.
      {2026, 3, 8, 2, 30, 0, false, true},    // UTC has no gap.
      {2026, 3, 8, 3, 30, 0, true, true},
      {2026, 13, 1, 0, 0, 0, true, false},
      {2026, 1, 1, 24, 0, 0, true, false},
  };
  for (const Case& c : cases) {
    Time::Exploded e;
    e.year = c.year;
    e.month = c.month;
    e.day_of_month = c.day;
    e.hour = c.hour;
    e.minute = c.minute;
    e.second = c.second;
    Time t;
    bool ok = c.local ? Time::FromLocalExploded(e, &t) : Time::FromUTCExploded(e, &t);
    EXPECT_EQ(ok, c.ok) << c.year << "-" << c.month << "-" << c.day << " " << c.hour;
    if (!ok) {
      EXPECT_TRUE(t.is_null());
      continue;
    }
    Time::Exploded back;
    if (c.local) t.LocalExplode(&back); else t.UTCExplode(&back);
    EXPECT_EQ(back.day_of_month, c.day);
    EXPECT_EQ(back.hour, c.hour);
  }
}

TEST(TimeTest, ExplodeBeforeTheEpochFloorsTheMillisecond) {
  struct Case {
    int64_t us;  // From the epoch.
    int second;
    int millisecond;
  } cases[] = {
      {-1, 59, 999},
      {-999, 59, 999},
      {-1000, 59, 999},
      {-1001, 59, 998},
      {-999999, 59, 0},
      {-1000000, 59, 0},
      {-1000001, 58, 999},
      {1, 0, 0},
      {1999, 0, 1},
  };
  for (const Case& c : cases) {
    Time::Exploded e;
    (Time::UnixEpoch() + Microseconds(c.us)).UTCExplode(&e);
    EXPECT_EQ(e.second, c.second) << c.us;
    EXPECT_EQ(e.millisecond, c.millisecond) << c.us;
    EXPECT_EQ(e.year, c.us < 0 ? 1969 : 1970) << c.us;
  }
}

// The last second before the epoch is a real instant in every zone, although
// mktime answers it with its error value.
TEST(TimeTest, OneSecondBeforeTheEpochInEveryZone) {
  struct Case {
    const char* zone;
    int year, month, day, hour, minute, second;
  } cases[] = {
      {"UTC", 1969, 12, 31, 23, 59, 59},
      {"Europe/Berlin", 1970, 1, 1, 0, 59, 59},
      {"America/New_York", 1969, 12, 31, 18, 59, 59},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    ScopedTimeZone tz(c.zone);
    Time::Exploded e;
    e.year = c.year;
    e.month = c.month;
    e.day_of_month = c.day;
    e.hour = c.hour;
    e.minute = c.minute;
    e.second = c.second;
    Time t;
    ASSERT_TRUE(Time::FromLocalExploded(e, &t));
    EXPECT_EQ(t.ToUnixSeconds(), -1);
    e.second -= 1;
    ASSERT_TRUE(Time::FromLocalExploded(e, &t));
    EXPECT_EQ(t.ToUnixSeconds(), -2);
  }
}

// The hour repeated when daylight saving ends names two instants; the earlier
// one is returned whatever was converted before.
TEST(TimeTest, RepeatedLocalTimeIsTheEarlierInstant) {
  struct Case {
    const char* zone;
    int year, month, day, hour, minute;
    int64_t expected_unix_seconds;
  } cases[] = {
      // 01:30 EDT (05:30Z), not 01:30 EST (06:30Z).
      {"America/New_York", 2026, 11, 1, 1, 30, 1793511000},
      // 02:30 CEST (00:30Z), not 02:30 CET (01:30Z).
      {"Europe/Berlin", 2026, 10, 25, 2, 30, 1792888200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    ScopedTimeZone tz(c.zone);
    // Conversions in summer and in winter leave glibc's cached offset either way.
    for (int primer_month : {7, 1, 12, 11}) {
      SCOPED_TRACE(primer_month);
      Time::Exploded primer;
      primer.year = c.year;
      primer.month = primer_month;
      primer.day_of_month = 15;
      primer.hour = 12;
      Time ignored;
      ASSERT_TRUE(Time::FromLocalExploded(primer, &ignored));
      Time::Exploded e;
      e.year = c.year;
      e.month = c.month;
      e.day_of_month = c.day;
      e.hour = c.hour;
      e.minute = c.minute;
      Time t;
      ASSERT_TRUE(Time::FromLocalExploded(e, &t));
      EXPECT_EQ(t.ToUnixSeconds(), c.expected_unix_seconds);
    }
  }
}

TEST(TimeTest, UtcExplodeKnownInstant) {
  Time::Exploded e;
  Time::FromUnixMillis(1700000000123).UTCExplode(&e);
  EXPECT_EQ(e.year, 2023);
  EXPECT_EQ(e.month, 11);
  EXPECT_EQ(e.day_of_month, 14);
  EXPECT_EQ(e.day_of_week, 2);
  EXPECT_EQ(e.hour, 22);
  EXPECT_EQ(e.minute, 13);
  EXPECT_EQ(e.second, 20);
  EXPECT_EQ(e.millisecond, 123);
}

// Instants past 2038 (where a 32-bit time_t ends) and around the epoch survive every
// conversion: Unix seconds and milliseconds, the UTC and local calendar forms, and the
// printed form.
TEST(TimeTest, InstantsPast2038RoundTripEveryConversion) {
  struct Case {
    int64_t us;  // From the epoch.
    int year, month, day, day_of_week, hour, minute, second, millisecond;
    const char* printed;
  } cases[] = {
      {2147483647LL * 1000000, 2038, 1, 19, 2, 3, 14, 7, 0, "2038-01-19 03:14:07.000 UTC"},
      {2147483648LL * 1000000, 2038, 1, 19, 2, 3, 14, 8, 0, "2038-01-19 03:14:08.000 UTC"},
      {2208988800LL * 1000000, 2040, 1, 1, 0, 0, 0, 0, 0, "2040-01-01 00:00:00.000 UTC"},
      {4107542400LL * 1000000, 2100, 3, 1, 1, 0, 0, 0, 0, "2100-03-01 00:00:00.000 UTC"},
      {2200000000LL * 1000000 + 250000, 2039, 9, 18, 0, 23, 6, 40, 250,
       "2039-09-18 23:06:40.250 UTC"},
      {-1, 1969, 12, 31, 3, 23, 59, 59, 999, "1969-12-31 23:59:59.999 UTC"},
  };
  for (const char* zone : {"UTC", "Europe/Berlin", "America/New_York"}) {
    ScopedTimeZone tz(zone);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << zone << " " << c.printed);
      const Time t = Time::UnixEpoch() + Microseconds(c.us);
      const int64_t seconds = c.us >= 0 ? c.us / 1000000 : (c.us + 1) / 1000000 - 1;
      EXPECT_EQ(t.ToUnixSeconds(), seconds);
      EXPECT_EQ(Time::FromUnixSeconds(seconds), t - Microseconds(c.us - seconds * 1000000));
      const int64_t millis = c.us >= 0 ? c.us / 1000 : (c.us + 1) / 1000 - 1;
      EXPECT_EQ(t.ToUnixMillis(), millis);
      EXPECT_EQ(Time::FromUnixMillis(millis).ToUnixMillis(), millis);

      Time::Exploded e;
      t.UTCExplode(&e);
      EXPECT_EQ(e.year, c.year);
      EXPECT_EQ(e.month, c.month);
      EXPECT_EQ(e.day_of_month, c.day);
      EXPECT_EQ(e.day_of_week, c.day_of_week);
      EXPECT_EQ(e.hour, c.hour);
      EXPECT_EQ(e.minute, c.minute);
      EXPECT_EQ(e.second, c.second);
      EXPECT_EQ(e.millisecond, c.millisecond);
      Time back;
      ASSERT_TRUE(Time::FromUTCExploded(e, &back));
      EXPECT_EQ(back, Time::FromUnixMillis(millis));

      Time::Exploded local;
      t.LocalExplode(&local);
      // No zone is more than a day from UTC: the local date is never a wrapped one.
      EXPECT_LE(std::abs(local.year - c.year), 1);
      ASSERT_TRUE(Time::FromLocalExploded(local, &back));
      EXPECT_EQ(back, Time::FromUnixMillis(millis));

      std::ostringstream printed;
      printed << t;
      EXPECT_EQ(printed.str(), c.printed);
    }
  }
}

// The calendar arithmetic agrees with libc over the whole range of a 32-bit time_t
// (1901 to 2038: leap years, the 2000 century rule, the epoch), in steps that land on
// every time of day.
TEST(TimeTest, UtcCalendarAgreesWithLibc) {
  for (int64_t seconds = std::numeric_limits<int32_t>::min();
       seconds <= std::numeric_limits<int32_t>::max(); seconds += 7777777) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    ASSERT_TRUE(gmtime_r(&t, &tm));
    Time::Exploded e;
    Time::FromUnixSeconds(seconds).UTCExplode(&e);
    ASSERT_EQ(e.year, tm.tm_year + 1900) << seconds;
    ASSERT_EQ(e.month, tm.tm_mon + 1) << seconds;
    ASSERT_EQ(e.day_of_month, tm.tm_mday) << seconds;
    ASSERT_EQ(e.day_of_week, tm.tm_wday) << seconds;
    ASSERT_EQ(e.hour * 3600 + e.minute * 60 + e.second,
              tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec)
        << seconds;
  }
}

// Where time_t cannot hold an instant or a span, it saturates instead of wrapping.
TEST(TimeTest, ToTimeTSaturates) {
  const Time past_2038 = Time::FromUnixSeconds(2200000000);
  if (sizeof(time_t) == 4) {
    EXPECT_EQ(past_2038.ToTimeT(), std::numeric_limits<time_t>::max());
    EXPECT_EQ(Time::FromUnixSeconds(-2200000000).ToTimeT(), std::numeric_limits<time_t>::min());
  } else {
    EXPECT_EQ(static_cast<int64_t>(past_2038.ToTimeT()), 2200000000);
  }
  EXPECT_EQ(Time::Max().ToTimeT(), std::numeric_limits<time_t>::max());
  EXPECT_EQ(Time::Min().ToTimeT(), std::numeric_limits<time_t>::min());
  // Spans too: a century-long wait stays a long one.
  EXPECT_GT(TimeDelta::FromDays(36525).ToTimeSpec().tv_sec, time_t{2000000000});
  EXPECT_EQ(static_cast<int64_t>(TimeDelta::Max().ToTimeSpec().tv_sec),
            std::min<int64_t>(std::numeric_limits<int64_t>::max() / kMicrosecondsPerSecond,
                              std::numeric_limits<time_t>::max()));
}

// The infinite ends explode without overflow (the sanitizer build checks), far out on
// their side of the calendar.
TEST(TimeTest, ExplodingTheInfiniteEndsIsDefined) {
  for (bool local : {false, true}) {
    Time::Exploded e;
    local ? Time::Min().LocalExplode(&e) : Time::Min().UTCExplode(&e);
    EXPECT_LT(e.year, -200000000);
    EXPECT_TRUE(e.HasValidValues());
    local ? Time::Max().LocalExplode(&e) : Time::Max().UTCExplode(&e);
    EXPECT_GT(e.year, 200000000);
    EXPECT_TRUE(e.HasValidValues());
  }
}

TEST(ClockTest, TestClocksAdvance) {
  SimpleTestTickClock ticks;
  ticks.Advance(Seconds(5));
  EXPECT_EQ(ticks.NowTicks() - TimeTicks(), Seconds(5));
  SimpleTestClock clock;
  clock.SetNow(Time::FromUnixSeconds(100));
  clock.Advance(Milliseconds(500));
  EXPECT_EQ(clock.Now().ToUnixMillis(), 100500);
}

}  // namespace
}  // namespace base
