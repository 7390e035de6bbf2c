#include "base/time/time.h"

#include <stdlib.h>
#include <time.h>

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
