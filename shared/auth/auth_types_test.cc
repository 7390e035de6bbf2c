/*
 * Checks the printed names of both result enumerations and the equality of tokens. The name tests
 * print through the stream operators, which covers the operator and the switch behind it in one
 * step.
 */
#include "shared/auth/auth_types.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "shared/auth/identity_client.h"

namespace vocari {
namespace {

template <typename T>
std::string Print(T value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

TEST(AuthTypesTest, AddUserResultNames) {
  const struct {
    int value;
    const char* name;
  } cases[] = {{0, "SUCCESS"},
               {1, "BAD_AUTH_CODE"},
               {2, "NETWORK_ERROR"},
               {3, "UNRECOGNIZED_ERROR"},
               {7, "UNRECOGNIZED_ERROR"}};
  // The cast of 7 is well defined because the enumeration has int as its fixed underlying type; it
  // has to take the default branch.
  for (const auto& c : cases) {
    EXPECT_EQ(Print(static_cast<AddUserResult>(c.value)), c.name) << c.value;
  }
}

TEST(AuthTypesTest, IdentityErrorNames) {
  const char* const names[] = {"NO_ERROR",
                               "NETWORK_UNAVAILABLE",
                               "SERVER_UNAVAILABLE",
                               "SERVER_TEMPORARY_ERROR",
                               "INCOMPLETE_EXECUTION",
                               "INVALID_SERVER_RESPONSE",
                               "RETRY_WITH_RESPONSE",
                               "CLIENT_ERROR_RESPONSE",
                               "INVALID_GRANT_RESPONSE",
                               ""};
  // Runs to 9, one past the last enumerator, so the empty entry checks the return after the
  // switch. A new enumerator needs both the list and this bound extended.
  for (int value = 0; value <= 9; ++value) {
    EXPECT_EQ(Print(static_cast<IdentityError>(value)), names[value]) << value;
  }
}

TEST(AuthTypesTest, AuthTokenComparesMemberWise) {
  const AuthToken a{"user", "token"};
  EXPECT_EQ(a, (AuthToken{"user", "token"}));
  EXPECT_NE(a, (AuthToken{"user", "other"}));
  EXPECT_NE(a, (AuthToken{"other", "token"}));
}

}  // namespace
}  // namespace vocari
