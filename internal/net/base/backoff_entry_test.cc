/*
 * Drives BackoffEntry through runs of failures and successes and compares the resulting release
 * times with worked-out delays. Apart from the last test, time comes from a hand-advanced clock
 * that stands still between calls, so delays can be checked for exact equality. A test adjusts a
 * shared baseline policy, builds an entry that keeps pointers to that policy and to the clock,
 * reports outcomes, then reads the remaining wait and the reject decision. The policy therefore
 * has to be declared before the entry and outlive it.
 */
#include "internal/net/base/backoff_entry.h"

#include <limits>

#include "base/time/clock.h"
#include "gtest/gtest.h"

namespace vocari_client {
namespace net {
namespace {

using base::Milliseconds;
using base::Seconds;
using base::TimeDelta;

// Baseline with no jitter, cap or ignored errors, so failures in a row give 1 s, 2 s, 4 s. Policy
// has no default member values, so a field not set here would be read uninitialised.
BackoffEntry::Policy MakePolicy() {
  BackoffEntry::Policy policy;
  policy.num_errors_to_ignore = 0;
  policy.initial_delay_ms = 1000;
  policy.multiply_factor = 2.0;
  policy.jitter_factor = 0.0;
  policy.maximum_backoff_ms = -1;
  policy.entry_lifetime_ms = -1;
  policy.always_use_initial_delay = false;
  return policy;
}

class BackoffEntryTest : public testing::Test {
 protected:
  // Time 0 would be indistinguishable from "no release time": start well after it.
  BackoffEntryTest() { clock_.Advance(base::Hours(1)); }

  // Entries hold a pointer to this clock. Time advanced in one loop pass carries over into the
  // next pass of the same test.
  base::SimpleTestTickClock clock_;
};

TEST_F(BackoffEntryTest, DoublesAndASuccessLowersTheCountByOne) {
  const BackoffEntry::Policy policy = MakePolicy();
  BackoffEntry entry(&policy, &clock_);
  EXPECT_FALSE(entry.ShouldRejectRequest());
  EXPECT_EQ(TimeDelta(), entry.GetTimeUntilRelease());

  // Failure n waits 1000 * 2^(n-1) ms from the moment it is reported.
  const TimeDelta kExpected[] = {Seconds(1), Seconds(2), Seconds(4)};
  for (const TimeDelta expected : kExpected) {
    entry.InformOfRequest(false);
    EXPECT_TRUE(entry.ShouldRejectRequest());
    EXPECT_EQ(expected, entry.GetTimeUntilRelease());
    // Lands exactly on the release time. The comparison in ShouldRejectRequest() is strict, so a
    // request at that very instant is already allowed.
    clock_.Advance(expected);
    EXPECT_FALSE(entry.ShouldRejectRequest());
  }
  EXPECT_EQ(3, entry.failure_count());

  entry.InformOfRequest(true);
  EXPECT_EQ(2, entry.failure_count());
  EXPECT_FALSE(entry.ShouldRejectRequest());
  // The success took the count from 3 to 2, so this failure makes it 3 again and costs 1000 * 2^2
  // ms, not the 1 s of a fresh start.
  entry.InformOfRequest(false);
  EXPECT_EQ(3, entry.failure_count());
  EXPECT_EQ(Seconds(4), entry.GetTimeUntilRelease());

  // Called with 4 s still pending. Reset() has to clear the release time as well as the count, or
  // the next failure would keep the later, old time instead of 1 s.
  entry.Reset();
  EXPECT_EQ(0, entry.failure_count());
  EXPECT_FALSE(entry.ShouldRejectRequest());
  entry.InformOfRequest(false);
  EXPECT_EQ(Seconds(1), entry.GetTimeUntilRelease());
}

TEST_F(BackoffEntryTest, IgnoredErrorsAndInitialDelay) {
  // Delay after each of four failures in a row, with no time passing.
  struct Case {
    bool always_use_initial_delay;
    TimeDelta delays[4];
  };
  // With two errors ignored, the effective counts are 0, 0, 1, 2. The initial-delay flag adds one
  // to each, giving 1, 1, 2, 3 and so 1, 1, 2 and 4 s.
  const Case kCases[] = {
      {false, {TimeDelta(), TimeDelta(), Seconds(1), Seconds(2)}},
      {true, {Seconds(1), Seconds(1), Seconds(2), Seconds(4)}},
  };
  for (const Case& c : kCases) {
    BackoffEntry::Policy policy = MakePolicy();
    policy.num_errors_to_ignore = 2;
    policy.always_use_initial_delay = c.always_use_initial_delay;
    BackoffEntry entry(&policy, &clock_);
    for (int i = 0; i < 4; ++i) {
      entry.InformOfRequest(false);
      EXPECT_EQ(c.delays[i], entry.GetTimeUntilRelease())
          << "failure " << i + 1 << " always=" << c.always_use_initial_delay;
      EXPECT_EQ(c.delays[i].is_positive(), entry.ShouldRejectRequest());
    }
  }
}

TEST_F(BackoffEntryTest, InitialDelayKeepsRequestsApartAfterSuccess) {
  BackoffEntry::Policy policy = MakePolicy();
  policy.always_use_initial_delay = true;
  BackoffEntry entry(&policy, &clock_);
  for (int i = 0; i < 3; ++i) {
    entry.InformOfRequest(true);
    // The count is lowered only while above zero, so repeated successes build up no credit against
    // later failures.
    EXPECT_EQ(0, entry.failure_count());
    EXPECT_EQ(Seconds(1), entry.GetTimeUntilRelease());
    clock_.Advance(Seconds(1));
    EXPECT_FALSE(entry.ShouldRejectRequest());
  }
}

TEST_F(BackoffEntryTest, SuccessNeverBringsTheReleaseTimeForward) {
  for (bool always : {false, true}) {
    BackoffEntry::Policy policy = MakePolicy();
    policy.always_use_initial_delay = always;
    BackoffEntry entry(&policy, &clock_);
    for (int i = 0; i < 4; ++i) entry.InformOfRequest(false);
    const TimeDelta before = entry.GetTimeUntilRelease();
    // Four failures give 8 s, or 16 s with the flag. The wait must exceed the 1 s a success may
    // ask for, otherwise the equality below would prove nothing.
    ASSERT_GT(before, Seconds(1));
    entry.InformOfRequest(true);
    EXPECT_EQ(before, entry.GetTimeUntilRelease()) << always;
    EXPECT_TRUE(entry.ShouldRejectRequest());
  }
}

TEST_F(BackoffEntryTest, CapOfZeroReleasesNow) {
  BackoffEntry::Policy policy = MakePolicy();
  // Zero is a real cap, unlike a negative value: the release time is clamped to now, however high
  // the count climbs.
  policy.maximum_backoff_ms = 0;
  BackoffEntry entry(&policy, &clock_);
  for (int i = 0; i < 5; ++i) {
    entry.InformOfRequest(false);
    EXPECT_EQ(TimeDelta(), entry.GetTimeUntilRelease());
    EXPECT_FALSE(entry.ShouldRejectRequest());
  }
}

TEST_F(BackoffEntryTest, HugeFailureCountSaturatesAndNeverWraps) {
  struct Case {
    int64_t maximum_backoff_ms;
    double jitter_factor;
    TimeDelta expected;
  };
  // The same subtraction GetTimeUntilRelease() performs once the release time has saturated. It
  // holds for all cases because the clock never moves in this test.
  const TimeDelta until_max = base::TimeTicks::Max() - clock_.NowTicks();
  const Case kCases[] = {
      {-1, 0.0, until_max},
      {-1, 0.5, until_max},  // inf - inf * jitter is NaN: also the largest delay.
      {5000, 0.0, Seconds(5)},
      {std::numeric_limits<int64_t>::max(), 0.0, until_max},  // The cap overflows.
  };
  for (const Case& c : kCases) {
    BackoffEntry::Policy policy = MakePolicy();
    policy.maximum_backoff_ms = c.maximum_backoff_ms;
    policy.jitter_factor = c.jitter_factor;
    BackoffEntry entry(&policy, &clock_);
    // Past 2^1024 the double delay is infinite; stop well beyond that.
    for (int i = 0; i < 1100; ++i) {
      entry.InformOfRequest(false);
      const TimeDelta until = entry.GetTimeUntilRelease();
      // Checked after every failure because the limits are crossed midway: without jitter, failure
      // 45 is the first whose milliseconds no longer fit in 64-bit microseconds.
      ASSERT_FALSE(until.is_negative()) << i;
    }
    EXPECT_EQ(c.expected, entry.GetTimeUntilRelease()) << c.maximum_backoff_ms;
    EXPECT_TRUE(entry.ShouldRejectRequest());
  }
}

TEST_F(BackoffEntryTest, JitterShortensByAtMostTheFactor) {
  BackoffEntry::Policy policy = MakePolicy();
  policy.jitter_factor = 0.5;
  TimeDelta shortest = TimeDelta::Max();
  TimeDelta longest;
  for (int i = 0; i < 2000; ++i) {
    // A fresh entry per sample: on a standing clock, a reused one would keep its longest delay,
    // since release times never move back.
    BackoffEntry entry(&policy, &clock_);
    entry.InformOfRequest(false);
    entry.InformOfRequest(false);  // Unjittered: 2000 ms.
    const TimeDelta delay = entry.GetTimeUntilRelease();
    // In (50 %, 100 %] before rounding to whole milliseconds.
    ASSERT_LE(delay, Milliseconds(2000));
    // A random draw of 0.25 gives 2000 - 2000 * 0.25 * 0.5 = 1750 ms. The first failure's delay is
    // at most 1000 ms, so it cannot hide the second's.
    ASSERT_GE(delay, Milliseconds(1000));
    ASSERT_EQ(TimeDelta(), delay % Milliseconds(1));
    shortest = std::min(shortest, delay);
    longest = std::max(longest, delay);
  }
  // The jitter is applied at all.
  EXPECT_LT(shortest, longest);
}

TEST_F(BackoffEntryTest, TimeUntilReleaseIsExactlyZeroOncePassed) {
  const BackoffEntry::Policy policy = MakePolicy();
  BackoffEntry entry(&policy, &clock_);
  entry.InformOfRequest(false);
  clock_.Advance(Milliseconds(999));
  EXPECT_EQ(Milliseconds(1), entry.GetTimeUntilRelease());
  EXPECT_TRUE(entry.ShouldRejectRequest());
  // Exactly at the release time, 1 ms past it and a year past it: the wait stays zero and never
  // turns negative.
  for (TimeDelta step : {Milliseconds(1), Milliseconds(1), base::Days(365)}) {
    clock_.Advance(step);
    EXPECT_EQ(TimeDelta(), entry.GetTimeUntilRelease());
    EXPECT_FALSE(entry.ShouldRejectRequest());
  }
}

TEST(BackoffEntryRealClockTest, ReadsTheMonotonicClockWithoutOne) {
  BackoffEntry::Policy policy = MakePolicy();
  // An hour is long enough that the real time passing between the calls cannot reach the release
  // time.
  policy.initial_delay_ms = 60 * 60 * 1000;
  BackoffEntry entry(&policy);
  entry.InformOfRequest(false);
  EXPECT_TRUE(entry.ShouldRejectRequest());
  const TimeDelta until = entry.GetTimeUntilRelease();
  EXPECT_LE(until, base::Hours(1));
  // Real time moves on between the calls, so a minute of slack replaces an exact comparison.
  EXPECT_GT(until, base::Hours(1) - base::Minutes(1));
}

}  // namespace
}  // namespace net
}  // namespace vocari_client
