// The signed-in users of the device as the conversation sees them: who is signed in,
// in which order, with which access token, speaker-id models and enrollment data.
//
// Only the getters other components read so far are declared; they answer as a
// device with nobody signed in. The class is filled in with the user data it keeps
// later, and its getters stay virtual so that tests can fake the signed-in users with
// a subclass.
//
// Owned by the manager implementation; borrowed by the sessions and modules, which it
// outlives. The getters may be called from any thread.
#ifndef INTERNAL_VOCARI_USERS_USER_INFO_MANAGER_H_
#define INTERNAL_VOCARI_USERS_USER_INFO_MANAGER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "shared/auth/auth_types.h"

namespace vocari_client {

class UserInfoManager {
 public:
  UserInfoManager(const UserInfoManager&) = delete;
  UserInfoManager& operator=(const UserInfoManager&) = delete;
  virtual ~UserInfoManager() = default;

  // The token record of the signed-in user at |index| (user id and access token);
  // an empty record when |index| is out of range.
  virtual vocari::AuthToken GetAuthTokenAt(int32_t /*index*/) { return vocari::AuthToken(); }

  // The access tokens of all signed-in users, in user order; empty when nobody is
  // signed in.
  virtual std::vector<std::string> GetAccessTokens() { return {}; }

 protected:
  // Starts nothing; the fakes of the tests derive from it.
  UserInfoManager() = default;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_USERS_USER_INFO_MANAGER_H_
