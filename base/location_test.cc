/*
 * Checks which call site the location macros record and how it prints.
 */
#include "base/location.h"

#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

// Returns a copy, since the default argument's temporary dies with the caller's full expression.
Location WhereAmI(const Location& from_here = FROM_HERE) {
  return from_here;
}

TEST(LocationTest, FromHereNamesTheCallerAndExplicitNamesAreKept) {
  const Location here = FROM_HERE;
  // TestBody is the method gtest's TEST macro defines.
  EXPECT_STREQ(here.function_name(), "TestBody");
  EXPECT_NE(std::string(here.file_name()).find("location_test.cc"), std::string::npos);
  // Keep this exactly three lines below the capture.
  EXPECT_EQ(here.line_number(), __LINE__ - 3);

  const Location named = FROM_HERE_WITH_EXPLICIT_FUNCTION("Start");
  EXPECT_STREQ(named.function_name(), "Start");
  EXPECT_EQ(named.ToString().rfind("Start@", 0), 0u) << named.ToString();

  // As a default argument, FROM_HERE is the call site.
  EXPECT_EQ(WhereAmI().line_number(), __LINE__);
  EXPECT_EQ(Location().ToString(), "pc:unknown");
}

}  // namespace
}  // namespace base
