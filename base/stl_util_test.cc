/*
 * Runs ContainsKey on a map, a set and a vector, covering both the find() branch and the linear
 * search.
 */
#include "base/stl_util.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(StlUtilTest, ContainsKey) {
  const std::map<std::string, int> m = {{"a", 1}};
  // The literal converts to std::string, so find() is still chosen.
  EXPECT_TRUE(ContainsKey(m, "a"));
  EXPECT_FALSE(ContainsKey(m, "b"));
  const std::set<int> s = {3};
  EXPECT_TRUE(ContainsKey(s, 3));
  const std::vector<int> v = {1, 2};
  EXPECT_TRUE(ContainsKey(v, 2));
  EXPECT_FALSE(ContainsKey(v, 5));
}

}  // namespace
}  // namespace base
