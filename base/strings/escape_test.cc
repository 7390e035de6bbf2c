/*
 * Runs one table through both escape functions and expects the same encoding from each.
 */
#include "base/strings/escape.h"

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(EscapeTest, UnreservedKeptEverythingElseUpperCaseHex) {
  // The input is a std::string so that the case starting with a NUL byte keeps its three bytes.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a&b c", "a%26b%20c"},
      {"#?=/+%", "%23%3F%3D%2F%2B%25"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeUnreserved(c.in), c.out) << c.in;
    // Starts non-empty to show that earlier content survives.
    std::string appended = "x=";
    AppendEscapedUnreserved(c.in, &appended);
    EXPECT_EQ(appended, "x=" + c.out);
  }
}

}  // namespace
}  // namespace base
