/*
 * Checks the ASCII string helpers, the UTF-8 validator and the printf-style formatters against
 * literal expected results. Tests with many similar inputs walk a table of cases in a loop, while
 * the others spell out each call. Much of the weight is on edge cases: empty input, bytes outside
 * ASCII, replaced text that looks like more input, and output too long for a stack buffer.
 */
#include "base/strings/string_util.h"

#include <gtest/gtest.h>

#include "base/strings/stringprintf.h"

namespace base {
namespace {

TEST(StringUtilTest, TrimWhitespaceASCII) {
  struct Case {
    const char* input;
    TrimPositions positions;
    const char* output;
  } cases[] = {
      {" \t\r\n\v\fa b \n", TRIM_ALL, "a b"},
      {"  a  ", TRIM_LEADING, "a  "},
      {"  a  ", TRIM_TRAILING, "  a"},
      {"  a  ", TRIM_NONE, "  a  "},
      {"   ", TRIM_ALL, ""},
      {"", TRIM_ALL, ""},
      {"\xC2\xA0x", TRIM_ALL, "\xC2\xA0x"},  // Non-ASCII space is not white space here.
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimWhitespaceASCII(c.input, c.positions), c.output) << c.input;
  }
  // The second argument is a set of characters, not a substring: both leading x's go, then the
  // trailing y and x, leaving "hi".
  EXPECT_EQ(TrimString("xxhixy", "xy"), "hi");
  EXPECT_EQ(TrimString("xxhixy", "xy", TRIM_LEADING), "hixy");
}

TEST(StringUtilTest, CaseHelpers) {
  // The last two bytes are one non-ASCII capital letter in UTF-8; they must pass through
  // unchanged.
  EXPECT_EQ(ToLowerASCII("MiXeD 123 \xC3\x84"), "mixed 123 \xC3\x84");
  EXPECT_EQ(ToUpperASCII("MiXeD 123"), "MIXED 123");
  EXPECT_TRUE(EqualsCaseInsensitiveASCII("Content-Type", "content-type"));
  EXPECT_FALSE(EqualsCaseInsensitiveASCII("abc", "abd"));
  EXPECT_FALSE(EqualsCaseInsensitiveASCII("abc", "ab"));

  EXPECT_TRUE(StartsWith("https://x", "https://"));
  EXPECT_FALSE(StartsWith("HTTPS://x", "https://"));
  EXPECT_TRUE(StartsWith("HTTPS://x", "https://", CompareCase::INSENSITIVE_ASCII));
  EXPECT_FALSE(StartsWith("ab", "abc"));
  EXPECT_TRUE(EndsWith("file.PAK", ".pak", CompareCase::INSENSITIVE_ASCII));
  EXPECT_FALSE(EndsWith("file.PAK", ".pak"));
  EXPECT_TRUE(EndsWith("x", ""));
}

TEST(StringUtilTest, JoinString) {
  EXPECT_EQ(JoinString(std::vector<std::string>{"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(JoinString(std::vector<std::string>{}, ", "), "");
  EXPECT_EQ(JoinString({"only"}, "-"), "only");
  // Two empty parts still get one separator between them.
  EXPECT_EQ(JoinString({"", ""}, "/"), "/");
}

TEST(StringUtilTest, ReplaceStringPlaceholders) {
  // The third entry is itself a placeholder, so a second scan of the output would turn it into
  // "one".
  const std::vector<std::string> subst = {"one", "two", "$1"};
  struct Case {
    const char* format;
    const char* output;
  } cases[] = {
      {"$1 and $2", "one and two"},
      {"$2$1$2", "twoonetwo"},
      {"$3", "$1"},            // Substituted text is not scanned again.
      {"cost: $$5", "cost: $5"},
      {"$4 stays", "$4 stays"},  // No fourth entry.
      {"$0 $a $", "$0 $a $"},
      {"no placeholders", "no placeholders"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReplaceStringPlaceholders(c.format, subst), c.output);
}

TEST(StringUtilTest, ReplaceSubstringsAfterOffset) {
  std::string s = "aaa-aaa";
  // Offset 2 leaves the first two letters alone; the third becomes "bb", and the three after the
  // dash become six b's.
  ReplaceSubstringsAfterOffset(&s, 2, "a", "bb");
  EXPECT_EQ(s, "aabb-bbbbbb");
  s = "abab";
  // Each replacement forms a new "ab" with what follows, so restarting from the front would end at
  // "bbaa".
  ReplaceSubstringsAfterOffset(&s, 0, "ab", "ba");
  EXPECT_EQ(s, "baba");
  ReplaceSubstringsAfterOffset(&s, 0, "", "x");
  EXPECT_EQ(s, "baba");
}

TEST(StringUtilTest, IsStringUTF8) {
  struct Case {
    const char* input;
    bool valid;
  } cases[] = {
      {"plain", true},
      {"\xC3\xA4", true},                 // U+00E4
      {"\xE2\x82\xAC", true},             // U+20AC
      {"\xF0\x9F\x98\x80", true},         // U+1F600
      {"\xC3", false},                    // Truncated.
      {"\x80", false},                    // Lone continuation byte.
      {"\xC0\xAF", false},                // Overlong.
      {"\xE0\x80\xAF", false},            // Overlong.
      {"\xED\xA0\x80", false},            // Surrogate U+D800.
      {"\xF4\x90\x80\x80", false},        // Above U+10FFFF.
      {"\xFF", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsStringUTF8(c.input), c.valid) << c.input;
}

TEST(StringPrintfTest, FormatsShortAndLongTexts) {
  EXPECT_EQ(StringPrintf("%d-%s-%.2f", 7, "x", 1.5), "7-x-1.50");
  const std::string long_text(1000, 'z');
  // The 1002 characters overflow the 256-byte stack buffer in StringAppendV, so this takes the
  // path that formats a second time into the resized string.
  EXPECT_EQ(StringPrintf("<%s>", long_text.c_str()), "<" + long_text + ">");
  std::string s = "a";
  StringAppendF(&s, "%05d", 42);
  // The long path must write after the six characters already in the string, not over them.
  StringAppendF(&s, "%s", long_text.c_str());
  EXPECT_EQ(s, "a00042" + long_text);
}

}  // namespace
}  // namespace base
