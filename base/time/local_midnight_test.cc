#include "base/time/local_midnight.h"

#include <stdlib.h>
#include <time.h>

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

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

TEST(LocalMidnightTest, StartOfTheLocalDay) {
  struct Case {
    const char* zone;
    int64_t instant;
    int64_t midnight;
  } cases[] = {
      // 2026-06-15 12:34:56 EDT; the day starts at 04:00Z.
      {"America/New_York", 1781541296, 1781496000},
      // Midnight itself, and the second before it (the day before).
      {"America/New_York", 1781496000, 1781496000},
      {"America/New_York", 1781495999, 1781409600},
      {"UTC", 1600000000, 1599955200},
      // 2023-03-12 in Havana: 00:00 CST is skipped; the day starts at 01:00 CDT (05:00Z).
      {"America/Havana", 1678633200, 1678597200},
      // The next day starts at midnight again (04:00Z).
      {"America/Havana", 1678680000, 1678680000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.instant));
    ScopedTimeZone tz(c.zone);
    EXPECT_EQ(LocalMidnight(Time::FromUnixSeconds(c.instant)).ToUnixSeconds(), c.midnight);
    EXPECT_EQ(LocalMidnight(Time::FromUnixSeconds(c.instant) + TimeDelta::FromMilliseconds(250))
                  .ToUnixSeconds(),
              c.midnight);
  }
}

}  // namespace
}  // namespace base
