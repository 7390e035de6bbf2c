/*
 * Runs one table through SplitString and SplitStringPiece, which must agree on every row. The rows
 * combine the whitespace and result options with empty, leading and trailing pieces.
 */
#include "base/strings/string_split.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using Pieces = std::vector<std::string>;

TEST(StringSplitTest, Table) {
  struct Case {
    const char* input;
    // A set of characters, not one string: ",;" splits "a;b,c" into three pieces.
    const char* separators;
    WhitespaceHandling whitespace;
    SplitResult result;
    // A lone separator gives two empty pieces, yet empty input gives none.
    Pieces pieces;
  } cases[] = {
      {"a,b,c", ",", KEEP_WHITESPACE, SPLIT_WANT_ALL, {"a", "b", "c"}},
      {"a,,b,", ",", KEEP_WHITESPACE, SPLIT_WANT_ALL, {"a", "", "b", ""}},
      {"a,,b,", ",", KEEP_WHITESPACE, SPLIT_WANT_NONEMPTY, {"a", "b"}},
      {" a , b ", ",", KEEP_WHITESPACE, SPLIT_WANT_ALL, {" a ", " b "}},
      {" a , b ", ",", TRIM_WHITESPACE, SPLIT_WANT_ALL, {"a", "b"}},
      {"a, ,b", ",", TRIM_WHITESPACE, SPLIT_WANT_NONEMPTY, {"a", "b"}},
      {"a, ,b", ",", TRIM_WHITESPACE, SPLIT_WANT_ALL, {"a", "", "b"}},
      {"a;b,c", ",;", KEEP_WHITESPACE, SPLIT_WANT_ALL, {"a", "b", "c"}},
      {"abc", ",", KEEP_WHITESPACE, SPLIT_WANT_ALL, {"abc"}},
      {",", ",", KEEP_WHITESPACE, SPLIT_WANT_ALL, {"", ""}},
      {"", ",", KEEP_WHITESPACE, SPLIT_WANT_ALL, {}},
      {"   ", ",", TRIM_WHITESPACE, SPLIT_WANT_NONEMPTY, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitString(c.input, c.separators, c.whitespace, c.result), c.pieces)
        << "\"" << c.input << "\"";
    std::vector<std::string_view> views =
        SplitStringPiece(c.input, c.separators, c.whitespace, c.result);
    // The views are copied into strings for the comparison; they point into the literal behind
    // c.input, which is still alive.
    EXPECT_EQ(Pieces(views.begin(), views.end()), c.pieces) << "\"" << c.input << "\"";
  }
}

}  // namespace
}  // namespace base
