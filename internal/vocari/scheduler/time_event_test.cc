/*
 * Checks the event record and the recurrence functions without a scheduler. The first tests cover
 * printing, id excerpts, time conversion, and how equality, callbacks and moves behave. The
 * RecurrenceTest fixture then fixes the time zone to New York and puts a settable clock under the
 * functions that compute fire times, so results can be compared with exact local times, also
 * across daylight saving changes. Tests whose text says "today" or "tomorrow" build their times
 * from the real clock through LocalToday, because the printers are given no clock.
 */
#include "internal/vocari/scheduler/time_event.h"

#include <stdlib.h>
#include <time.h>

#include <limits>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/test/scoped_log_capture.h"
#include "base/time/clock.h"
#include "internal/vocari/scheduler/recurrence_util.h"
#include "shared/proto/datetime_type.pb.h"
#include "shared/proto/delayed_action.pb.h"
#include "shared/proto/duration_type.pb.h"

namespace vocari_client {
namespace {

std::string Print(const TimeEvent& event) {
  std::ostringstream out;
  out << event;
  return out.str();
}

// Today's local date at |hour|:|minute|:|second|, shifted by |days|.
base::Time LocalToday(int days, int hour, int minute, int second) {
  // Only the date is taken from the shifted time; the time of day is replaced by the arguments.
  base::Time::Exploded now;
  (base::Time::Now() + base::TimeDelta::FromDays(days)).LocalExplode(&now);
  base::Time time;
  EXPECT_TRUE(LocalDateTimeToTime(hour, minute, second, now.year, now.month, now.day_of_month,
                                  &time));
  return time;
}

TEST(TimeEventTest, Printers) {
  base::Time::Exploded two_days_ago;
  (base::Time::Now() - base::TimeDelta::FromDays(2)).LocalExplode(&two_days_ago);
  // Bits 1 and 5 are Monday and Friday, with Sunday as bit 0, which prints as "M F ".
  AlarmSchedule weekly(7, 5, 0, (1 << 1) | (1 << 5));
  TimeEvent disabled("abcdEFGHij", LocalToday(0, 9, 0, 0), base::BindRepeating([](
                                                                  const TimeEvent&) {}));
  disabled.active = false;
  TimeEvent unknown;
  // A value with no printer of its own must give the fallback text, the same as a default event.
  unknown.type = static_cast<TimeEventType>(7);

  // The id shows as its fifth to eighth characters: "id01ALRM" gives "ALRM" and "timer-1" gives
  // "r-1". Hours are taken modulo 12, so 12:30:05 prints as 0:30:05PM. Alarms leave out the
  // seconds, while timers and actions show them.
  const struct {
    const char* what;
    TimeEvent event;
    std::string text;
  } kCases[] = {
      {"default", TimeEvent(), "\tType not currently supported."},
      {"alarm without mask",
       TimeEvent("id01ALRM", LocalToday(1, 7, 5, 0), "", AlarmSchedule(), TimeEventCallback()),
       "ALRM\tALARM at 7:05AM tomorrow\t"},
      {"weekly alarm",
       TimeEvent("id01ALRM", LocalToday(1, 7, 5, 0), "", weekly, TimeEventCallback()),
       "ALRM\tALARM at 7:05AM tomorrow\tM F "},
      {"running timer",
       TimeEvent("timer-1", LocalToday(0, 12, 30, 5), "", base::TimeDelta(), base::Time(),
                 TimeEventCallback()),
       "r-1\tTIMER at 0:30:05PM today is enabled."},
      {"past timer",
       TimeEvent("timer-1", LocalToday(-2, 15, 0, 0), "", base::TimeDelta(), base::Time(),
                 TimeEventCallback()),
       "r-1\tTIMER at 3:00:00PM on " + std::to_string(two_days_ago.month) + "/" +
           std::to_string(two_days_ago.day_of_month) + " is enabled."},
      {"disabled action", disabled, "EFGH\tGENERIC_ACTION at 9:00:00AM today is disabled."},
      {"unknown type", unknown, "\tType not currently supported."},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(Print(c.event), c.text) << c.what;

  // The fire time depends on when the test runs, so only the two ends of the text are checked; "
  // today" is 6 characters long. The four-character id has an empty excerpt, so the text starts
  // with the tab.
  TimeEvent hold("HOLD", TimeEventCallback(), base::TimeDelta::FromSeconds(30));
  EXPECT_EQ(Print(hold).rfind("\tHOLD at ", 0), 0u);
  EXPECT_EQ(Print(hold).find(" today"), Print(hold).size() - 6);
}

TEST(TimeEventTest, IdExcerpts) {
  const struct {
    const char* id;
    const char* excerpt;
  } kCases[] = {{"", ""}, {"abcd", ""}, {"abcde", "e"}, {"abcdefgh", "efgh"},
                {"abcdefghijkl", "efgh"}};
  for (const auto& c : kCases)
    EXPECT_EQ(TimeEventIdExcerpt(c.id), c.excerpt) << c.id;
}

TEST(TimeEventTest, UnixMillisSaturate) {
  // Milliseconds are held as microseconds, so kMax / 1000 = 9223372036854775 is the largest count
  // that still fits after multiplying by 1000. One more would overflow and must give Max instead;
  // the negative side gives Min in the same way.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    int64_t ms;
    base::Time expected;
  } kCases[] = {
      {0, base::Time::UnixEpoch()},
      {1, base::Time::UnixEpoch() + base::TimeDelta::FromMilliseconds(1)},
      {-1, base::Time::UnixEpoch() - base::TimeDelta::FromMilliseconds(1)},
      {kMax, base::Time::Max()},
      {kMin, base::Time::Min()},
      {kMax / 1000 + 1, base::Time::Max()},
      {kMin / 1000 - 1, base::Time::Min()},
      {kMax / 1000, base::Time::UnixEpoch() + base::TimeDelta::FromMicroseconds(kMax / 1000 * 1000)},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(TimeFromUnixMillis(c.ms), c.expected) << c.ms;
}

TEST(TimeEventTest, EqualityCallbacksAndMoves) {
  TimeEvent a("same", base::Time::UnixEpoch(), TimeEventCallback());
  // Differs in fire time and label but has the same id, and still compares equal.
  TimeEvent b("same", base::Time::Max(), TimeEventCallback());
  b.label = "other";
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == TimeEvent("different", base::Time::UnixEpoch(), TimeEventCallback()));

  // Counts the runs and, through its use count, shows whether some callback still holds the bound
  // state.
  auto runs = std::make_shared<int>(0);
  TimeEvent event("event-1", base::Time::UnixEpoch(),
                  base::BindRepeating([](std::shared_ptr<int> runs,
                                         const TimeEvent&) { ++*runs; },
                                      runs));
  // Copied before the first run, so the copy keeps its own callback. The original runs once and
  // then returns false, the copy still runs, and the total is 2.
  TimeEvent copy = event;
  EXPECT_TRUE(event.RunCallback());
  EXPECT_FALSE(event.RunCallback());
  EXPECT_TRUE(copy.RunCallback());
  EXPECT_EQ(*runs, 2);
  copy = TimeEvent();
  event = TimeEvent();
  EXPECT_EQ(runs.use_count(), 1);  // The shared bound state is gone with the last copy.

  TimeEvent source("moved", base::Time::UnixEpoch(), base::BindRepeating([](const TimeEvent&) {}));
  source.label = "label";
  source.hold_duration = base::TimeDelta::FromSeconds(3);
  TimeEvent target;
  // A moved-from std::string has no guaranteed content, so the checks on |source| pin a promise of
  // the record itself: id, label and callback are empty after a move.
  target = std::move(source);
  EXPECT_EQ(target.id, "moved");
  EXPECT_EQ(target.label, "label");
  EXPECT_TRUE(target.callback);
  EXPECT_EQ(target.hold_duration, base::TimeDelta::FromSeconds(3));
  EXPECT_EQ(source.id, "");     // NOLINT(bugprone-use-after-move): the record's rule.
  EXPECT_EQ(source.label, "");  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(source.callback);
}

// Runs the recurrence tests in a fixed zone with daylight saving.
class RecurrenceTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("TZ");
    had_tz_ = old != nullptr;
    // Copied before setenv, which may invalidate the string getenv returned. |had_tz_| keeps an
    // unset variable apart from an empty one, so TearDown can restore either.
    if (had_tz_)
      old_tz_ = old;
    setenv("TZ", "America/New_York", 1);
    // Makes the C library read the changed TZ; TearDown does the same after restoring it.
    tzset();
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  // Local New York time.
  base::Time At(int year, int month, int day, int hour, int minute, int second = 0) {
    base::Time time;
    EXPECT_TRUE(LocalDateTimeToTime(hour, minute, second, year, month, day, &time));
    return time;
  }
  // Turns failure into a null time, so a test can expect "no occurrence" by comparing with
  // base::Time().
  base::Time Next(int hour, int minute, int second, int mask) {
    base::Time next;
    return GetNextOccurrence(&clock_, hour, minute, second, mask, &next) ? next : base::Time();
  }

  bool had_tz_ = false;
  std::string old_tz_;
  base::SimpleTestClock clock_;
};

TEST_F(RecurrenceTest, NextOccurrence) {
  // Wednesday 2026-06-10, 10:00:00.
  clock_.SetNow(At(2026, 6, 10, 10, 0));
  const int wednesday = 1 << 3;
  EXPECT_EQ(Next(12, 0, 0, wednesday), At(2026, 6, 10, 12, 0));
  // Noon is only 100 ms away, too close to be taken, so the alarm moves on a full week.
  clock_.SetNow(At(2026, 6, 10, 11, 59, 59) + base::TimeDelta::FromMilliseconds(900));
  EXPECT_EQ(Next(12, 0, 0, wednesday), At(2026, 6, 17, 12, 0));  // Within the margin.
  clock_.SetNow(At(2026, 6, 10, 13, 0));
  EXPECT_EQ(Next(12, 0, 0, wednesday), At(2026, 6, 17, 12, 0));  // An hour ago: k = 7.
  clock_.SetNow(At(2026, 6, 13, 20, 0));                          // A Saturday.
  // From Saturday (day 6) the search has to wrap round to Sunday (bit 0), which comes before
  // Monday.
  EXPECT_EQ(Next(8, 0, 0, (1 << 0) | (1 << 1)), At(2026, 6, 14, 8, 0));

  // 0 selects no day and 128 is bit 7, one past Saturday; both are refused. The logged day is 6
  // because the clock still reads Saturday.
  for (int mask : {0, 128}) {
    base::test::ScopedLogCapture log(false);
    EXPECT_EQ(Next(8, 0, 0, mask), base::Time()) << mask;
    EXPECT_TRUE(log.Contains("Recurrence bit-mask: " + std::to_string(mask) +
                             " or current day: 6 is out of range."));
  }
}

TEST_F(RecurrenceTest, DaylightSavingChanges) {
  // 2026-03-08 02:00 springs forward; 2026-11-01 02:00 falls back.
  const int daily = 0x7f;
  clock_.SetNow(At(2026, 3, 7, 12, 0));
  // From noon to 07:00 is 18 hours over this night and 20 over the one in the autumn, instead of
  // 19. Adding fixed 24-hour days to a time would miss by an hour.
  EXPECT_EQ(Next(7, 0, 0, daily), At(2026, 3, 8, 7, 0));
  clock_.SetNow(At(2026, 10, 31, 12, 0));
  EXPECT_EQ(Next(7, 0, 0, daily), At(2026, 11, 1, 7, 0));
  // 02:30 does not exist on 8 March: that day is skipped, not the alarm.
  clock_.SetNow(At(2026, 3, 7, 12, 0));
  EXPECT_EQ(Next(2, 30, 0, daily), At(2026, 3, 9, 2, 30));
  base::Time gap;
  EXPECT_FALSE(LocalDateTimeToTime(2, 30, 0, 2026, 3, 8, &gap));
  // 31 February is refused, not carried over into March.
  EXPECT_FALSE(LocalDateTimeToTime(10, 0, 0, 2026, 2, 31, &gap));
}

TEST_F(RecurrenceTest, NextRecurrence) {
  clock_.SetNow(At(2026, 6, 10, 10, 0));
  // Bit 4 is Thursday and the clock reads Wednesday 10 June, so the next alarm is on the 11th.
  AlarmSchedule schedule(9, 0, 0, 1 << 4);
  schedule.snoozed = true;
  schedule.media_alarm = true;
  auto runs = std::make_shared<int>(0);
  TimeEvent alarm("alarm-1", At(2026, 6, 10, 9, 0), "wake up", schedule,
                  base::BindRepeating([](std::shared_ptr<int> runs, const TimeEvent&) { ++*runs; },
                                      runs));
  TimeEvent next;
  ASSERT_TRUE(GetNextRecurrence(alarm, &clock_, &next));
  EXPECT_EQ(next.fire_time, At(2026, 6, 11, 9, 0));
  // A snooze belongs to one occurrence and is dropped, while the media flag, label and callback
  // carry over.
  EXPECT_FALSE(next.alarm_schedule.snoozed);
  EXPECT_TRUE(next.alarm_schedule.media_alarm);
  EXPECT_EQ(next.label, "wake up");
  EXPECT_TRUE(next.RunCallback());
  EXPECT_EQ(*runs, 1);

  TimeEvent action("action-1", At(2026, 6, 10, 9, 0), SchedulePattern(18, 0, 0, 0x7f),
                   TimeEventCallback());
  action.label = "stale";
  // |next| still holds the alarm from above with its label, so the empty label below shows that
  // neither the old content nor the action's "stale" gets through.
  ASSERT_TRUE(GetNextRecurrence(action, &clock_, &next));
  EXPECT_EQ(next.type, TimeEventType::GENERIC_ACTION);
  // 18:00 is still ahead at 10:00, so the next run is on the same day.
  EXPECT_EQ(next.fire_time, At(2026, 6, 10, 18, 0));
  EXPECT_EQ(next.label, "");
  EXPECT_FALSE(GetNextRecurrence(TimeEvent("once", base::Time(), TimeEventCallback()), &clock_,
                                 &next));
}

TEST_F(RecurrenceTest, DelayedActionFireTime) {
  clock_.SetNow(At(2026, 6, 10, 10, 0));
  using vocari::api::core_types::DelayedAction;
  DelayedAction both;
  both.mutable_fire_time()->set_seconds(1000);
  both.mutable_duration()->set_seconds(60);
  DelayedAction duration;
  duration.mutable_duration()->set_seconds(60);
  DelayedAction huge;
  // Adding this to the current time would overflow, so the result has to stop at Max.
  huge.mutable_duration()->set_seconds(std::numeric_limits<int64_t>::max());
  DelayedAction dated;
  dated.mutable_time_pattern()->set_hour(8);
  dated.mutable_date_pattern()->set_year(2026);
  dated.mutable_date_pattern()->set_month(7);
  dated.mutable_date_pattern()->set_day(1);
  DelayedAction recurring;
  recurring.mutable_time_pattern()->set_hour(8);
  recurring.mutable_recurrence()->add_days_of_week(4);  // Thursday.
  const struct {
    const char* what;
    DelayedAction action;
    base::Time expected;
  } kCases[] = {
      {"timestamp first", both, base::Time::UnixEpoch() + base::TimeDelta::FromSeconds(1000)},
      {"duration", duration, At(2026, 6, 10, 10, 1)},
      {"huge duration", huge, base::Time::Max()},
      {"date", dated, At(2026, 7, 1, 8, 0)},
      {"recurrence", recurring, At(2026, 6, 11, 8, 0)},
      {"nothing", DelayedAction(), base::Time()},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(ComputeDelayedActionFireTime(c.action, &clock_), c.expected) << c.what;

  vocari::api::Recurrence days;
  // Days 0, 6 and 31 set their bits; 32 and -1 don't fit a 32-bit mask and are ignored. Bit 31 is
  // the sign bit, so the expected value is built unsigned and then cast.
  for (int day : {0, 6, 31, 32, -1})
    days.add_days_of_week(day);
  EXPECT_EQ(RecurrenceToBitMask(days), static_cast<int32_t>(1u | (1u << 6) | (1u << 31)));
}

TEST_F(RecurrenceTest, EventTimeText) {
  // The flag adds the seconds. Midnight shows as hour 0, and 23 becomes 11 with PM.
  EXPECT_EQ(FormatEventTime(LocalToday(0, 0, 5, 0), false), "0:05AM today");
  EXPECT_EQ(FormatEventTime(LocalToday(1, 23, 59, 7), true), "11:59:07PM tomorrow");
}

}  // namespace
}  // namespace vocari_client
