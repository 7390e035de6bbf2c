/*
 * Checks the counting rule as a string of seven results for each n, and the personal data switch
 * through off, on and off again.
 */
#include "shared/utils/log_helpers.h"

#include <string>

#include "gtest/gtest.h"

namespace vocari {
namespace {

TEST(ShouldLogEveryNTest, FirstCallThenEveryNth) {
  struct Case {
    unsigned n;
    const char* expected;  // One letter per call: t true, f false.
  } cases[] = {
      {3, "tfftfft"},
      {1, "ttttttt"},
      {0, "fffffff"},
  };
  for (const Case& c : cases) {
    unsigned counter = 0;
    std::string got;
    for (int i = 0; i < 7; ++i) got += ShouldLogEveryN(&counter, c.n) ? 't' : 'f';
    EXPECT_EQ(got, c.expected) << "n=" << c.n;
    // With n = 0 the function returns before it increments, so the counter stays at 0.
    EXPECT_EQ(counter, c.n == 0 ? 0u : 7u) << "n=" << c.n;
  }
}

TEST(PiiLoggingTest, OffUntilSwitchedOn) {
  EXPECT_FALSE(IsPiiLoggingEnabled());
  SetPiiLoggingEnabled(true);
  EXPECT_TRUE(IsPiiLoggingEnabled());
  // The flag belongs to the whole process, so it is put back for tests that run later.
  SetPiiLoggingEnabled(false);
  EXPECT_FALSE(IsPiiLoggingEnabled());
}

}  // namespace
}  // namespace vocari
