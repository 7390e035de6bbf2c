#include "base/rand_util.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(RandUtilTest, RandBytesFillsEveryByte) {
  // With 64 random bytes, the chance that any given position stays at its sentinel in
  // all ten rounds is 256^-10: a position that is never written shows at once.
  uint8_t seen_change[64] = {};
  for (int round = 0; round < 10; ++round) {
    uint8_t buf[64];
    std::fill(std::begin(buf), std::end(buf), 0xA5);
    RandBytes(buf, sizeof(buf));
    for (size_t i = 0; i < sizeof(buf); ++i) seen_change[i] |= buf[i] != 0xA5;
  }
  for (uint8_t changed : seen_change) EXPECT_TRUE(changed);
  EXPECT_EQ(RandBytesAsString(0), "");
  EXPECT_EQ(RandBytesAsString(300).size(), 300u);
  EXPECT_NE(RandBytesAsString(16), RandBytesAsString(16));
}

TEST(RandUtilTest, RandIntStaysInRangeAndReachesBothEnds) {
  std::set<int> seen;
  for (int i = 0; i < 1000; ++i) {
    const int v = RandInt(-2, 2);
    ASSERT_GE(v, -2);
    ASSERT_LE(v, 2);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(RandInt(7, 7), 7);
  // The full int range must not overflow the range computation.
  for (int i = 0; i < 100; ++i)
    RandInt(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
}

TEST(RandUtilTest, RandGeneratorStaysBelowRange) {
  for (uint64_t range : {uint64_t{1}, uint64_t{3}, uint64_t{1} << 63, ~uint64_t{0}}) {
    for (int i = 0; i < 200; ++i) ASSERT_LT(RandGenerator(range), range);
  }
}

TEST(RandUtilTest, RandDoubleIsA53BitFractionInUnitInterval) {
  double sum = 0;
  for (int i = 0; i < 2000; ++i) {
    const double d = RandDouble();
    ASSERT_GE(d, 0.0);
    ASSERT_LT(d, 1.0);
    const double scaled = std::ldexp(d, 53);
    ASSERT_EQ(scaled, std::floor(scaled));  // A multiple of 2^-53.
    sum += d;
  }
  // Mean of 2000 uniform draws: 0.5 with a standard deviation of about 0.0065.
  EXPECT_NEAR(sum / 2000, 0.5, 0.05);
}

TEST(RandUtilDeathTest, BadRangesAreProgrammingErrors) {
  EXPECT_DEATH(RandInt(2, 1), "Check failed");
  EXPECT_DEATH(RandGenerator(0), "Check failed");
}

}  // namespace
}  // namespace base
