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
