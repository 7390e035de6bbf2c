/*
 * Maps each add-user result to a fixed string; the stream operator goes through the same switch,
 * so printed text and name cannot differ.
 */
#include "shared/auth/auth_types.h"

namespace vocari {

const char* AddUserResultName(AddUserResult result) {
  switch (result) {
    case AddUserResult::SUCCESS:
      return "SUCCESS";
    case AddUserResult::BAD_AUTH_CODE:
      return "BAD_AUTH_CODE";
    case AddUserResult::NETWORK_ERROR:
      return "NETWORK_ERROR";
    default:
      return "UNRECOGNIZED_ERROR";
  }
}

std::ostream& operator<<(std::ostream& out, AddUserResult result) {
  return out << AddUserResultName(result);
}

}  // namespace vocari
