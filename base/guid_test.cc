/*
 * Checks the generator against the validator and the version 4 digits the validator ignores, then
 * runs the validator alone over a table of good and malformed texts.
 */
#include "base/guid.h"

#include <set>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(GUIDTest, GeneratedFormIsLowerCaseVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string guid = GenerateGUID();
    // Fatal on failure, because the fixed indexes below need all 36 characters.
    ASSERT_EQ(guid.size(), 36u) << guid;
    EXPECT_TRUE(IsValidGUID(guid)) << guid;
    for (char c : guid)
      EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << guid;
    // Index 14 opens the third group (8 + 1 + 4 + 1 characters precede it) and index 19 the
    // fourth.
    EXPECT_EQ(guid[14], '4') << guid;
    EXPECT_NE(std::string("89ab").find(guid[19]), std::string::npos) << guid;
    seen.insert(guid);
  }
  // The set drops duplicates, so one repeated GUID would leave 199.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(GUIDTest, IsValidGUID) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"01234567-89ab-4def-8123-456789abcdef", true},
      {"01234567-89AB-4DEF-8123-456789ABCDEF", true},
      {"01234567-89ab-4def-8123-456789abcde", false},    // Short.
      {"01234567-89ab-4def-8123-456789abcdef0", false},  // Long.
      {"0123456789ab-4def-8123-456789abcdef-", false},   // Dashes misplaced.
      {"01234567-89ab-4def-8123-456789abcdeg", false},   // Not hex.
      {"{1234567-89ab-4def-8123-456789abcdef", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidGUID(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace base
