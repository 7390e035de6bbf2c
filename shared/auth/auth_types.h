// The small types the account code shares with the rest of the library: the
// signed-in user record, the result of adding a user, and the interface through
// which the auth manager and the identity requests below it reach their owner.
#ifndef SHARED_AUTH_AUTH_TYPES_H_
#define SHARED_AUTH_AUTH_TYPES_H_

#include <ostream>
#include <string>
#include <vector>

#include "internal/net/status/connection_status_checker.h"

namespace vocari {

// One signed-in user and their current OAuth access token.
struct AuthToken {
  std::string user_id;
  std::string token;
};

inline bool operator==(const AuthToken& a, const AuthToken& b) {
  return a.user_id == b.user_id && a.token == b.token;
}
inline bool operator!=(const AuthToken& a, const AuthToken& b) { return !(a == b); }

enum class AddUserResult : int {
  SUCCESS = 0,
  BAD_AUTH_CODE = 1,
  NETWORK_ERROR = 2,
  UNRECOGNIZED_ERROR = 3,
};

// "SUCCESS", "BAD_AUTH_CODE", "NETWORK_ERROR"; "UNRECOGNIZED_ERROR" for any other
// value.
const char* AddUserResultName(AddUserResult result);
std::ostream& operator<<(std::ostream& out, AddUserResult result);

// Implemented by the owner of the auth manager. Called on the auth manager's
// thread.
class AuthDelegate {
 public:
  // Asked before every token request; only CONNECTED lets one go out.
  virtual vocari_client::net::ConnectionStatus GetConnectionStatus() = 0;
  // The whole current list; the receiver copies what it keeps.
  virtual void UpdateTokens(const std::vector<AuthToken>& tokens) = 0;
  // Once at start-up when stored users exist, before their tokens are fetched.
  virtual void OnStoredUsersLoaded() = 0;
  virtual ~AuthDelegate() = default;
};

}  // namespace vocari

#endif  // SHARED_AUTH_AUTH_TYPES_H_
