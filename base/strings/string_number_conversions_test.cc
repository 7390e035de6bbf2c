/*
 * Checks both halves of the parsing contract: the returned bool and the value left in the output
 * on failure. The larger sets of cases are tables whose rows hold an input and what it must give.
 * Formatting and hex encoding are also checked by reading their output back through the matching
 * parser.
 */
#include "base/strings/string_number_conversions.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace base {
namespace {

// The limits are tested in pairs: 2147483647 parses and 2147483648 saturates, and likewise at the
// negative end.
TEST(StringNumberConversionsTest, StringToInt) {
  constexpr int kMax = std::numeric_limits<int>::max();
  constexpr int kMin = std::numeric_limits<int>::min();
  struct Case {
    const char* input;
    bool ok;
    int value;  // The best guess stored whatever the result.
  } cases[] = {
      {"0", true, 0},
      {"42", true, 42},
      {"+42", true, 42},
      {"-42", true, -42},
      {"-0", true, 0},
      {"007", true, 7},
      {"2147483647", true, kMax},
      {"-2147483648", true, kMin},
      {"2147483648", false, kMax},
      {"-2147483649", false, kMin},
      {"99999999999999999999", false, kMax},
      {"", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"+-1", false, 0},
      {"--1", false, 0},
      {" 42", false, 42},
      {"\t\n42", false, 42},
      {"42 ", false, 42},
      {"- 42", false, 0},
      {"42abc", false, 42},
      {"abc", false, 0},
      {"1.5", false, 1},
      {"0x10", false, 0},
  };
  for (const Case& c : cases) {
    // No row expects 12345, so a call that stored nothing would be noticed.
    int value = 12345;
    EXPECT_EQ(StringToInt(c.input, &value), c.ok) << "\"" << c.input << "\"";
    EXPECT_EQ(value, c.value) << "\"" << c.input << "\"";
  }
}

TEST(StringNumberConversionsTest, StringToOtherIntegerTypes) {
  int64_t i64 = 0;
  EXPECT_TRUE(StringToInt64("-9223372036854775808", &i64));
  EXPECT_EQ(i64, std::numeric_limits<int64_t>::min());
  // One above the maximum: the result is false and the output is pinned to the limit.
  EXPECT_FALSE(StringToInt64("9223372036854775808", &i64));
  EXPECT_EQ(i64, std::numeric_limits<int64_t>::max());

  uint64_t u64 = 1;
  EXPECT_TRUE(StringToUint64("18446744073709551615", &u64));
  EXPECT_EQ(u64, std::numeric_limits<uint64_t>::max());
  EXPECT_FALSE(StringToUint64("18446744073709551616", &u64));
  EXPECT_EQ(u64, std::numeric_limits<uint64_t>::max());
  EXPECT_FALSE(StringToUint64("-1", &u64));
  // The previous call left the maximum here, so reading 0 proves that a refused '-' overwrites the
  // output.
  EXPECT_EQ(u64, 0u);
  EXPECT_TRUE(StringToUint64("+7", &u64));
  EXPECT_EQ(u64, 7u);

  unsigned u = 1;
  EXPECT_FALSE(StringToUint("4294967296", &u));
  EXPECT_EQ(u, std::numeric_limits<unsigned>::max());
  // Even a negative zero is refused for unsigned types.
  EXPECT_FALSE(StringToUint("-0", &u));

  size_t s = 0;
  EXPECT_TRUE(StringToSizeT("123", &s));
  EXPECT_EQ(s, 123u);
}

// Exact comparison is right here, since the literal and the parsed text both round to the same
// nearest double. Overflow must give a signed infinity and underflow 0, each with a false result.
TEST(StringNumberConversionsTest, StringToDouble) {
  const double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* input;
    bool ok;
    double value;
  } cases[] = {
      {"0", true, 0},
      {"1.5", true, 1.5},
      {"-1.5", true, -1.5},
      {"+.5", true, 0.5},
      {"2.", true, 2},
      {"1e-7", true, 1e-7},
      {"1E+20", true, 1e20},
      {"1e400", false, kInf},
      {"-1e400", false, -kInf},
      {"1e-400", false, 0},
      {"", false, 0},
      {".", false, 0},
      {"-", false, 0},
      {"+-1", false, 0},
      {" 1.5", false, 1.5},
      {"1.5 ", false, 1.5},
      {"1.5x", false, 1.5},
      {"inf", false, 0},
      {"nan", false, 0},
      {"0x1p3", false, 0},
  };
  for (const Case& c : cases) {
    // No row expects 99, so an output left unwritten shows up as a mismatch.
    double value = 99;
    EXPECT_EQ(StringToDouble(c.input, &value), c.ok) << "\"" << c.input << "\"";
    EXPECT_EQ(value, c.value) << "\"" << c.input << "\"";
  }
}

TEST(StringNumberConversionsTest, NumberToString) {
  // Written as a subtraction because 2147483648 does not fit an int; negating that literal would
  // pick a wider overload.
  EXPECT_EQ(NumberToString(-2147483647 - 1), "-2147483648");
  EXPECT_EQ(NumberToString(18446744073709551615ull), "18446744073709551615");
  struct Case {
    double value;
    const char* text;
  } cases[] = {{0.1, "0.1"}, {1.0, "1"}, {-2.5, "-2.5"}, {1e20, "1e+20"},
               {-0.0, "-0"}, {1.0 / 3, "0.3333333333333333"}};
  // Comparing text tells "-0" from "0", which comparing the doubles would not.
  for (const Case& c : cases) EXPECT_EQ(NumberToString(c.value), c.text);
  EXPECT_EQ(NumberToString(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(NumberToString(std::nan("")), "nan");
  // The shortest form still reads back to the same bits.
  for (double v : {0.1 + 0.2, 123456.789e-300, 5e-324, 1.7976931348623157e308}) {
    double back = 0;
    // The list includes 5e-324, the smallest positive double, and the largest finite one; neither
    // may be reported as out of range.
    ASSERT_TRUE(StringToDouble(NumberToString(v), &back)) << NumberToString(v);
    EXPECT_EQ(back, v);
  }
}

TEST(StringNumberConversionsTest, HexEncodeAndDecodeRoundTrip) {
  // The explicit length is needed because the first byte is NUL and would otherwise end the
  // literal at once.
  const std::string bytes("\x00\x01\x7f\x80\xab\xff", 6);
  EXPECT_EQ(HexEncode(bytes), "00017F80ABFF");
  EXPECT_EQ(HexEncodeLower(bytes), "00017f80abff");
  // A null pointer is allowed when the size is 0.
  EXPECT_EQ(HexEncode(nullptr, 0), "");

  std::string decoded;
  ASSERT_TRUE(HexStringToString("00017F80abFF", &decoded));
  EXPECT_EQ(decoded, bytes);
  std::vector<uint8_t> vec;
  ASSERT_TRUE(HexStringToBytes(HexEncodeLower(bytes), &vec));
  EXPECT_EQ(std::string(vec.begin(), vec.end()), bytes);
  // Empty input is valid, and it must clear the six bytes left in vec by the decode above.
  EXPECT_TRUE(HexStringToBytes("", &vec));
  EXPECT_TRUE(vec.empty());
}

TEST(StringNumberConversionsTest, HexDecodeIsStrict) {
  struct Case {
    const char* input;
    // Counts the whole pairs decoded before the fault. In "01 02" the first pair gives one byte,
    // then the pair " 0" fails; in "0x01" the very first pair is bad.
    size_t bytes_before_fault;
  } cases[] = {
      {"0", 0},       // Odd length.
      {"abc", 1},     // Odd length after one good pair.
      {"0g", 0},      // Not a hex digit.
      {"01 02", 1},   // White space.
      {"0x01", 0},    // No prefix.
      {"-1", 0},      // No sign.
      {"0102zz", 2},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    EXPECT_FALSE(HexStringToBytes(c.input, &out)) << c.input;
    EXPECT_EQ(out.size(), c.bytes_before_fault) << c.input;
  }
}

// The magnitude 80000000 is one above the int maximum, so it saturates when positive but is
// exactly the minimum with a '-'. A bare "0x" has its prefix consumed and then no digits, so it
// fails with 0.
TEST(StringNumberConversionsTest, HexStringToInt) {
  struct Case {
    const char* input;
    bool ok;
    int value;
  } cases[] = {
      {"ff", true, 255},          {"0xFF", true, 255},
      {"0X1f", true, 31},         {"-0x10", true, -16},
      {"+a", true, 10},           {"7fffffff", true, 2147483647},
      {"80000000", false, 2147483647}, {"-80000000", true, -2147483647 - 1},
      {"0x", false, 0},           {"", false, 0},
      {"g", false, 0},            {"1g", false, 1},
      {" 1", false, 1},
  };
  for (const Case& c : cases) {
    // A value that no row expects, to expose an output never written.
    int value = 99;
    EXPECT_EQ(HexStringToInt(c.input, &value), c.ok) << c.input;
    EXPECT_EQ(value, c.value) << c.input;
  }
}

}  // namespace
}  // namespace base
